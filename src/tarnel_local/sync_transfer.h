// The three transfers of a project sync on the wire (manifest, one file up,
// one file down) and the remote delete, each capped while bytes arrive,
// checked against the digest and revision the caller expects, and woken at
// once by the run's cancel cell.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/result.h"
#include "tarnel_local/bindings.h"
#include "tarnel_local/sync.h"
#include "tarnel_local/sync_cancel.h"
#include "tarnel_local/sync_storage.h"
#include "tarnel_local/sync_transport.h"

namespace desktop::tarnel_local {

inline constexpr std::size_t kMaxManifestBody = 16'777'216;
inline constexpr std::size_t kMaxUploadAnswer = 16'384;

inline constexpr std::string_view kSyncCancelled = "Sync was cancelled";

// Where a transfer goes: the checked server URL, the project id in lower
// case, the Authorization value and the shared client.
struct SyncWire {
  http::Client* client = nullptr;
  url::Url server;
  std::string project_id;
  std::string authorization;
  SyncCancelCell* cancel = nullptr;
};

struct LimitedBody {
  int status = 0;
  std::string bytes;
};

// One exchange whose body is read only for the statuses `accept` takes, and
// then only up to `limit` bytes; `no_answer` is the text when no head came.
Result<LimitedBody> read_limited_body(const SyncWire& w, const http::Request& req, std::size_t limit,
                                      const std::function<bool(int)>& accept, std::string_view no_answer);

// The bodies of the manifest (`{"files": [...]}`) and of an upload's answer
// (`{"file": {...}}`), before their checks against the plan.
Result<std::vector<RemoteFile>> parse_manifest(std::string_view body);
Result<RemoteFile> parse_upload_answer(std::string_view body);

Result<ManifestMap> fetch_manifest(const SyncWire& w);

enum class UploadOutcome { Uploaded, Conflict, SecretFound, LocalChanged };
struct UploadResult {
  UploadOutcome outcome = UploadOutcome::Conflict;
  RemoteFile file;  // the confirmation of Uploaded
};

// `local_path` as scanned; `server_path` the remote file's own path when the
// server lists it, else the canonical path.
Result<UploadResult> upload_project_file(const SyncWire& w, const Binding& binding, std::string_view local_path,
                                         std::string_view server_path, std::string_view planned_sha256,
                                         std::uint64_t expected_revision);

enum class DownloadOutcome { Staged, Conflict, SecretFound };

// Receives `remote` into `temp` (created here, exclusively; the caller
// removes it after every ending).
Result<DownloadOutcome> download_project_file(const SyncWire& w, const RemoteFile& remote, const PlacedPath& temp);

// Removes a temporary beside its target when the scope ends, through the
// folder descriptor it was made in (never a path that may lead elsewhere).
struct TempRemoval {
  const PlacedPath& at;
  ~TempRemoval();
};

enum class DeleteOutcome { Deleted, Refused };
Result<DeleteOutcome> delete_remote_file(const SyncWire& w, std::string_view server_path, std::uint64_t revision);

// Test seam: called at named points of a run ("scan", "path", "upload-body",
// "download-body") so a test can cancel or kill at an exact moment.
void set_sync_transfer_hook(std::function<void(std::string_view)> hook);
void sync_transfer_point(std::string_view name);

}  // namespace desktop::tarnel_local
