#include "tarnel_local/sync_transport.h"

#include <mutex>

#include "base/unicode.h"
#include "base/url.h"
#include "base/uuid.h"
#include "tarnel_local/files.h"
#include "tarnel_local/path_policy.h"

namespace desktop::tarnel_local {
namespace {

// The one HTTPS host a sync may reach; none until a build sets it.
#ifdef QUILL_SYNC_HOST
constexpr std::string_view kApprovedSyncHost = QUILL_SYNC_HOST;
#else
constexpr std::string_view kApprovedSyncHost;
#endif

std::string form(std::string_view s) {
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

bool lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

Result<std::string> check_server_url(std::string_view text) {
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
  const bool approved = u->scheme == "https" && !kApprovedSyncHost.empty() && host == kApprovedSyncHost &&
                        authority.find(':') == std::string_view::npos;
  const auto colon = authority.rfind(':');
  const bool explicit_port = colon != std::string_view::npos && colon + 1 < authority.size() &&
                             authority.substr(colon + 1).find_first_not_of("0123456789") == std::string_view::npos;
  const bool loopback = u->scheme == "http" && (host == "127.0.0.1" || host == "[::1]") && explicit_port && u->port;
  if (!approved && !loopback) return err("Sync accepts only the approved HTTPS server or explicit loopback tests");
  u->path.clear();
  std::string out = u->href();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

Result<std::string> check_session_token(std::string_view token) {
  if (token.empty() || token.size() > 4096) return err("Invalid Tarnel session token");
  for (unsigned char c : token)
    if (c <= 32 || c == 127) return err("Invalid Tarnel session token");
  return "Bearer " + std::string(token);
}

Result<std::string> sync_endpoint(std::string_view server, std::string_view project_id, SyncResource kind) {
  if (!is_uuid_text(project_id)) return err("Ungültige Projekt-ID");
  std::string s(server);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + "/api/tarnel/projects/" + std::string(project_id) + (kind == SyncResource::Files ? "/files" : "/file");
}

Result<std::string> sync_file_url(std::string_view server, std::string_view project_id, std::string_view path,
                                  std::uint64_t revision) {
  if (revision > 2'147'483'647) return err("Invalid sync revision");
  if (!check_sync_path(path)) return err("Invalid sync path");
  QUILL_TRY(std::string base, sync_endpoint(server, project_id, SyncResource::File));
  return base + "?path=" + form(path) + "&expectedRevision=" + std::to_string(revision);
}

Result<std::map<std::string, RemoteFile>> check_manifest(std::vector<RemoteFile> files) {
  std::map<std::string, RemoteFile> out;
  if (files.size() > 10'000) return err("Tarnel server returned an invalid manifest");
  for (auto& f : files) {
    if (f.path.find('\\') != std::string::npos) return err("Tarnel server returned an invalid manifest");
    auto n = normalize_sync_path(f.path);
    if (!n || f.size > kMaxProjectFile || !lower_hex64(f.sha256) || f.revision == 0 || f.revision > 2'147'483'647)
      return err("Tarnel server returned an invalid manifest");
    if (!out.emplace(*n, std::move(f)).second) return err("Tarnel server returned an invalid manifest");
  }
  return out;
}

Result<std::shared_ptr<http::Client>> sync_http_client() {
  static std::mutex mu;
  static std::shared_ptr<http::Client> client;
  std::lock_guard lock(mu);
  if (!client) {
    http::ClientOptions o;
    o.connect_timeout_ms = 10'000;
    o.total_timeout_ms = 900'000;
    o.proxy = http::ProxyMode::None;
    auto c = http::Client::create(o);
    if (!c) return err("Sync HTTP client is unavailable");
    client = *c;
  }
  return client;
}

}  // namespace desktop::tarnel_local
