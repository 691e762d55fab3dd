#include "tarnel_local/sync_transport.h"

#include <mutex>

#include "base/uuid.h"
#include "tarnel_local/files.h"
#include "tarnel_local/path_policy.h"

namespace desktop::tarnel_local {
namespace {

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

Result<std::string> check_server_url(std::string_view url) {
  std::string u(url);
  while (!u.empty() && u.back() == '/') u.pop_back();
  const std::string_view p = "http://127.0.0.1:";
  if (u.rfind(p, 0) != 0 || u.size() == p.size()) return err("Sync accepts only the approved HTTPS server or explicit loopback tests");
  for (char c : u.substr(p.size()))
    if (c < '0' || c > '9') return err("Invalid Tarnel server URL");
  return u;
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
