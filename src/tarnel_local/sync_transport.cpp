#include "tarnel_local/sync_transport.h"

#include <mutex>

#include "base/record.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "tarnel_local/path_policy.h"

namespace desktop::tarnel_local {
namespace {

bool lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string without_trailing_slashes(const url::Url& u) {
  std::string s = u.href();
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string_view approved_sync_host() {
#ifdef QUILL_SYNC_HOST
  return QUILL_SYNC_HOST;
#else
  return {};
#endif
}

Result<url::Url> check_server_url(std::string_view text) { return check_server_url(text, approved_sync_host()); }

Result<url::Url> check_server_url(std::string_view text, std::string_view approved_host) {
  constexpr std::string_view kInvalid = "Invalid Tarnel server URL";
  if (text.empty() || text.size() > 512 || unicode::trim(text).size() != text.size() ||
      text.find_first_of("?#") != std::string_view::npos)
    return err(std::string(kInvalid));
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return err(std::string(kInvalid));
  const auto rest = text.substr(sep + 3);
  const auto slash = rest.find('/');
  const auto authority = rest.substr(0, slash);
  if (authority.empty() || authority.find_first_of("@%") != std::string_view::npos)
    return err("Tarnel server URL cannot contain user information");
  if (slash != std::string_view::npos && rest.substr(slash) != "/") return err("Tarnel server URL cannot contain a path");
  auto u = url::parse(text);
  if (!u) return err(std::string(kInvalid));
  if (!u->username.empty() || !u->password.empty() || u->query || u->fragment)
    return err("Tarnel server URL cannot contain credentials or query data");
  const std::string host = u->hostname();
  const bool approved = u->scheme == "https" && !approved_host.empty() && host == approved_host &&
                        authority.find(':') == std::string_view::npos;
  const auto colon = authority.rfind(':');
  const bool explicit_port = colon != std::string_view::npos && colon + 1 < authority.size() &&
                             authority.substr(colon + 1).find_first_not_of("0123456789") == std::string_view::npos;
  const bool loopback = u->scheme == "http" && (host == "127.0.0.1" || host == "[::1]") && explicit_port && u->port;
  if (!approved && !loopback) return err("Sync accepts only the approved HTTPS server or explicit loopback tests");
  u->path.clear();
  return *u;
}

Result<std::string> check_session_token(std::string_view token) {
  if (token.empty() || token.size() > 4096) return err("Invalid Tarnel session token");
  for (unsigned char c : token)
    if (c <= 32 || c == 127) return err("Invalid Tarnel session token");
  return "Bearer " + std::string(token);
}

std::string form_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<std::string> sync_endpoint(const url::Url& server, std::string_view project_id, SyncResource kind) {
  if (!is_uuid_text(project_id)) return err("Ungültige Projekt-ID");
  return without_trailing_slashes(server) + "/api/tarnel/projects/" + std::string(project_id) +
         (kind == SyncResource::Manifest ? "/files" : "/file");
}

Result<std::string> sync_file_url(const url::Url& server, std::string_view project_id, std::string_view path,
                                  std::uint64_t revision) {
  if (revision >= kSyncRevisionLimit) return err("Invalid sync revision");
  if (!check_sync_path(path)) return err("Invalid sync path");
  QUILL_TRY(std::string base, sync_endpoint(server, project_id, SyncResource::File));
  return base + "?path=" + form_encode(path) + "&expectedRevision=" + std::to_string(revision);
}

Result<std::vector<RemoteFile>> decode_manifest(std::string_view body) {
  QUILL_TRY(Json doc, parse_json_strict(body));
  if (!doc.is_object() || !doc.contains("files") || !doc["files"].is_array()) return err("invalid manifest");
  std::vector<RemoteFile> out;
  for (const auto& e : doc["files"]) {
    RemoteFile f;
    QUILL_CHECK(record::Reader("RemoteFile")
                    .required<std::string>("path", f.path, record::string_value)
                    .required<std::uint64_t>("size", f.size, record::u64_value)
                    .required<std::string>("sha256", f.sha256, record::string_value)
                    .required<std::uint64_t>("revision", f.revision, record::u64_value)
                    .read(e));
    out.push_back(std::move(f));
  }
  return out;
}

Result<ManifestMap> check_manifest(const std::vector<RemoteFile>& files) {
  ManifestMap out;
  if (files.size() > kMaxManifestFiles) return err("Server manifest exceeds its size limit");
  for (const auto& f : files) {
    if (f.path.find('\\') != std::string::npos) return err("Tarnel server returned an invalid manifest");
    auto n = normalize_sync_path(f.path);
    if (!n || f.size > kMaxSyncFileBytes || !lower_hex64(f.sha256) || f.revision == 0 ||
        f.revision >= kSyncRevisionLimit)
      return err("Tarnel server returned an invalid manifest");
    if (!out.emplace(*n, f).second) return err("Tarnel server returned an invalid manifest");
  }
  return out;
}

http::ClientOptions sync_client_options() {
  http::ClientOptions o;
  o.connect_timeout_ms = 10'000;
  o.total_timeout_ms = 900'000;
  o.proxy = http::ProxyMode::None;
  return o;
}

Result<std::shared_ptr<http::Client>> sync_http_client() {
  static std::mutex mu;
  static std::shared_ptr<http::Client> client;
  std::lock_guard lock(mu);
  if (!client) {
    auto c = http::Client::create(sync_client_options());
    if (!c) return err("Sync HTTP client is unavailable");
    client = *c;
  }
  return client;
}

}  // namespace desktop::tarnel_local
