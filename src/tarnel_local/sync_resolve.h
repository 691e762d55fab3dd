// Settling one listed conflict: the three versions read afresh, proof that
// the user saw this very conflict, then the local version, the remote one
// or both kept, and the path's base entry written once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/result.h"
#include "core/dispatch.h"
#include "tarnel_local/bindings.h"
#include "tarnel_local/files.h"
#include "tarnel_local/sync.h"
#include "tarnel_local/sync_cancel.h"
#include "tarnel_local/sync_storage.h"
#include "tarnel_local/sync_transport.h"

namespace desktop::tarnel_local {

enum class ConflictChoice { Local, Remote, Both };
// The command's `choice`: "local", "remote" or "both".
Result<ConflictChoice> decode_choice(const Json& v);

struct ConflictResolution {
  enum class Kind { KeepLocal, KeepRemote, KeepBoth, KeepBothRemoteDeleted };
  Kind kind = Kind::KeepRemote;
  std::uint64_t expected_revision = 0;       // KeepLocal
  std::optional<std::string> local_sha256;  // the others
};

Result<const ProjectFileEntry*> find_local_entry(const std::vector<ProjectFileEntry>& files,
                                                 std::string_view canonical);
Status check_expected_remote_revision(const RemoteFile* remote, std::optional<std::uint64_t> expected);
Result<ConflictResolution> choose_conflict_resolution(ConflictChoice choice, const ProjectFileEntry* local,
                                                      const RemoteFile* remote, const BaseEntry* base,
                                                      bool read_only);

struct ConflictSibling {
  std::string rel;
  PlacedPath target;
};
Result<ConflictSibling> allocate_conflict_sibling(const std::filesystem::path& root, std::string_view rel);

// The local version under a fresh sibling name beside it, verified; answers
// the sibling's project-relative path.
Result<std::string> preserve_local_conflict_version(const Binding& binding, const std::filesystem::path& folder,
                                                    const ProjectFileEntry& local, std::string_view expected_sha,
                                                    SyncCancelCell& cancel);

struct ResolveRequest {
  std::string project_id;
  std::string expected_generation;
  std::string path;
  std::optional<std::uint64_t> expected_remote_revision;
  ConflictChoice choice = ConflictChoice::Remote;
  std::string server_url;
  std::string token;
  bool read_only = false;
};

Result<SyncSummary> resolve_project_conflict(const ResolveRequest& req, std::shared_ptr<http::Client> client = nullptr);

void register_sync_resolve_commands(CommandTable& t);

}  // namespace desktop::tarnel_local
