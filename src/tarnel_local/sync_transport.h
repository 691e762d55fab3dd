// Checks of what the sync sends to and accepts from the server: its URL,
// the session token, the endpoints and the manifest; the shared client.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/result.h"

namespace desktop::tarnel_local {

struct RemoteFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t revision = 0;
};

enum class SyncResource { Files, File };

Result<std::string> check_server_url(std::string_view url);
Result<std::string> check_session_token(std::string_view token);
Result<std::string> sync_endpoint(std::string_view server, std::string_view project_id, SyncResource kind);
Result<std::string> sync_file_url(std::string_view server, std::string_view project_id, std::string_view path,
                                  std::uint64_t revision);
Result<std::map<std::string, RemoteFile>> check_manifest(std::vector<RemoteFile> files);
Result<std::shared_ptr<http::Client>> sync_http_client();

}  // namespace desktop::tarnel_local
