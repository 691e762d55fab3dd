// Attachment transfers: one HTTP download into the vault (hashed while it
// streams, moved into place only when it checks out) and one upload of a
// vault file or a byte range of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/http_client.h"
#include "base/json.h"
#include "base/result.h"

namespace desktop::docstate::attachments {

namespace fs = std::filesystem;

// The process-wide client (30 s connect, 1800 s overall); its creation is
// tried once and its failure kept as "HTTP client unavailable: {}".
Result<std::shared_ptr<http::Client>> attachment_http_client();

// A JSON object of header names to values → request headers.
Result<http::Headers> build_header_map(const Json& headers);

// Fetched only once the local checks passed, so a missing client never
// hides a path or range fault.
using ClientSource = std::function<Result<std::shared_ptr<http::Client>>()>;

struct DownloadArgs {
  std::string url;
  std::string rel_path;
  Json headers;  // object or null
  std::optional<std::string> expected_sha256;
  bool tree = false;
};
// {status, bytes, sha256}
Result<Json> download_to_vault(const fs::path& root, const DownloadArgs& args, const ClientSource& client_source);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
struct UploadArgs {
  std::string rel_path;
  std::string url;
  std::optional<std::string> method;
  Json headers;
  std::optional<ByteRange> range;
};
// {status, etag, error}
Result<Json> upload_from_vault(const fs::path& root, const UploadArgs& args, const ClientSource& client_source);

// Redirects a download follows at most.
inline constexpr int kMaxRedirects = 10;

}  // namespace desktop::docstate::attachments
