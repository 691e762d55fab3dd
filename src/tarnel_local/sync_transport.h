// The checks a project sync makes before any byte leaves the machine: the
// server address, the session token, the URLs of the project API and the
// server's manifest; and the one HTTP client every sync request uses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/result.h"
#include "base/url.h"

namespace desktop::tarnel_local {

inline constexpr std::size_t kMaxManifestFiles = 10'000;
inline constexpr std::uint64_t kMaxSyncFileBytes = 104'857'600;        // 100 MiB
inline constexpr std::uint64_t kMaxManifestBytes = 2'147'483'648ULL;   // 2 GiB
inline constexpr std::uint64_t kSyncRevisionLimit = 2'147'483'648ULL;  // 2^31, never reached

// The HTTPS host sync may talk to, fixed at build time ("" when none).
std::string_view approved_sync_host();

// The accepted server URL with its path emptied.
Result<url::Url> check_server_url(std::string_view text);
// The same against a given approved host.
Result<url::Url> check_server_url(std::string_view text, std::string_view approved_host);

// The Authorization header value ("Bearer " + token).
Result<std::string> check_session_token(std::string_view token);

enum class SyncResource { Manifest, File };
Result<std::string> sync_endpoint(const url::Url& server, std::string_view project_id, SyncResource resource);
// The file endpoint with `path` and `expectedRevision` as form-encoded query.
Result<std::string> sync_file_url(const url::Url& server, std::string_view project_id, std::string_view path,
                                  std::uint64_t expected_revision);

// application/x-www-form-urlencoded bytes: space as '+', alphanumerics and
// "*-._" kept, everything else percent-encoded.
std::string form_encode(std::string_view text);

struct RemoteFile {
  std::string path;  // as the server sent it
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t revision = 0;
};
// Canonical path to the server's entry.
using ManifestMap = std::map<std::string, RemoteFile>;

// Decodes a manifest body (`{"files": [...]}`); repeated keys and values of
// the wrong type or out of range are refused, members it does not know are
// passed over.
Result<std::vector<RemoteFile>> decode_manifest(std::string_view body);
// One file record (a manifest entry, or the `file` of an upload's answer);
// none when a member is missing or of the wrong type or range.
std::optional<RemoteFile> remote_file_from_json(const Json& v);
Result<ManifestMap> check_manifest(const std::vector<RemoteFile>& files);

// The option set of the sync client: no proxy, 10 s to connect, 900 s a request.
http::ClientOptions sync_client_options();
// Built once, on first use, and shared by every run.
Result<std::shared_ptr<http::Client>> sync_http_client();

}  // namespace desktop::tarnel_local
