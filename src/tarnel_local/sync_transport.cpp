/*
 * Checks the inputs of a project sync and builds request parts from those that pass.
 * check_server_url returns a url::Url with its path emptied, which sync_endpoint and sync_file_url
 * extend. A manifest takes two steps: decode_manifest settles the JSON shape, then check_manifest
 * applies limits and path rules and keys the entries by canonical path. Failures come back as
 * error results, and apart from the shared HTTP client no state is kept.
 */
#include "tarnel_local/sync_transport.h"

#include <mutex>

#include "base/ascii.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "tarnel_local/path_policy.h"
#include "tarnel_local/sync.h"

#ifndef QUILL_SYNC_HOST
#define QUILL_SYNC_HOST ""
#endif

namespace desktop::tarnel_local {
namespace {

constexpr std::string_view kInvalidUrl = "Invalid Tarnel server URL";
constexpr std::string_view kUserInfo = "Tarnel server URL cannot contain user information";
constexpr std::string_view kHasPath = "Tarnel server URL cannot contain a path";
constexpr std::string_view kCredentials = "Tarnel server URL cannot contain credentials or query data";
constexpr std::string_view kNotApproved = "Sync accepts only the approved HTTPS server or explicit loopback tests";
constexpr std::string_view kInvalidToken = "Invalid Tarnel session token";
constexpr std::string_view kInvalidManifest = "Tarnel server returned an invalid manifest";

Error fail(std::string_view text) { return err(std::string(text)); }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Accepts both integer forms the JSON type can hold, since a non-negative number may be stored as
// signed. A negative or floating-point number gives nothing, and the cast comes after the sign
// test, so -1 cannot turn into a huge size.
std::optional<std::uint64_t> unsigned_of(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::string_view approved_sync_host() { return QUILL_SYNC_HOST; }

Result<url::Url> check_server_url(std::string_view text) { return check_server_url(text, approved_sync_host()); }

// Part of the check runs on the raw text, because the parsed URL no longer shows how the address
// was written. Accepted are https with the approved host and no written port, or http with a
// loopback address and a written port.
Result<url::Url> check_server_url(std::string_view text, std::string_view approved_host) {
  if (text.empty() || text.size() > 512 || !unicode::is_valid_utf8(text) || unicode::trim(text).size() != text.size() ||
      text.find_first_of("?#") != std::string_view::npos)
    return fail(kInvalidUrl);
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail(kInvalidUrl);
  const std::string_view rest = text.substr(sep + 3);
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  // An @ is refused even with nothing before it, a case the username and password tests below
  // could not see.
  if (authority.empty() || authority.find_first_of("@%") != std::string_view::npos) return fail(kUserInfo);
  // For rest "h/" slash is 1 and the size 2, so a single closing slash passes; "h/x" and "h//"
  // have size 3 and fail.
  if (slash != std::string_view::npos && slash + 1 != rest.size()) return fail(kHasPath);

  auto parsed = url::parse(text);
  if (!parsed) return fail(kInvalidUrl);
  url::Url u = std::move(*parsed);
  if (!u.username.empty() || !u.password.empty() || u.query || u.fragment) return fail(kCredentials);

  const std::string host = u.hostname();
  bool accepted = false;
  if (u.scheme == "https") {
    accepted = !approved_host.empty() && host == ascii_lower(approved_host) &&
               authority.find(':') == std::string_view::npos;
  } else if (u.scheme == "http") {
    // For "[::1]" without a port the last colon lies inside the brackets, and the remainder "1]"
    // fails all_digits. "[::1]:8080" leaves "8080", which passes that test.
    const auto colon = authority.rfind(':');
    accepted = (host == "127.0.0.1" || host == "[::1]") && colon != std::string_view::npos &&
               all_digits(authority.substr(colon + 1)) && u.port.has_value();  // the parser drops port 80
  }
  if (!accepted) return fail(kNotApproved);
  u.path.clear();
  return u;
}

Result<std::string> check_session_token(std::string_view token) {
  if (token.empty() || token.size() > 4096) return fail(kInvalidToken);
  // Visible ASCII only: no white space or control byte anywhere, and nothing
  // a header value could not carry as it is.
  for (unsigned char c : token)
    if (c <= 0x20 || c >= 0x7F) return fail(kInvalidToken);
  return "Bearer " + std::string(token);
}

Result<std::string> sync_endpoint(const url::Url& server, std::string_view project_id, SyncResource resource) {
  if (!is_uuid_text(project_id)) return err("Ungültige Projekt-ID");
  std::string base = server.href();
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The trailing slashes of base are gone by now, which keeps a double slash out of the joined
  // URL.
  std::string out = base + "/api/tarnel/projects/" + ascii_lower(project_id) +
                    (resource == SyncResource::Manifest ? "/files" : "/file");
  auto parsed = url::parse(out);
  if (!parsed) return err("Invalid Tarnel endpoint");
  return parsed->href();
}

// Works byte by byte, so a character of several bytes becomes several escapes: ü is C3 BC in UTF-8
// and gives %C3%BC. A slash becomes %2F.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Revision 0 passes, and the highest accepted one is 2147483647. The canonical form from
// normalize_sync_path serves just as a test; the query carries path as the caller wrote it.
Result<std::string> sync_file_url(const url::Url& server, std::string_view project_id, std::string_view path,
                                  std::uint64_t expected_revision) {
  if (expected_revision >= kSyncRevisionLimit) return err("Invalid sync revision");
  if (!normalize_sync_path(path)) return err("Invalid sync path");
  QUILL_TRY(std::string endpoint, sync_endpoint(server, project_id, SyncResource::File));
  return endpoint + "?path=" + form_encode(path) + "&expectedRevision=" + std::to_string(expected_revision);
}

Result<std::vector<RemoteFile>> decode_manifest(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed || !parsed->is_object()) return fail(kInvalidManifest);
  auto files = parsed->find("files");
  if (files == parsed->end() || !files->is_array()) return fail(kInvalidManifest);
  std::vector<RemoteFile> out;
  out.reserve(files->size());
  // One bad entry refuses the whole manifest, so a caller does not act on a partial file list.
  for (const auto& e : *files) {
    auto f = remote_file_from_json(e);
    if (!f) return fail(kInvalidManifest);
    out.push_back(std::move(*f));
  }
  return out;
}

// Checks shape and number type alone. A malformed hash or a revision of 0 passes here and is
// refused by check_manifest.
std::optional<RemoteFile> remote_file_from_json(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  auto path = e.find("path");
  auto size = e.find("size");
  auto sha = e.find("sha256");
  auto rev = e.find("revision");
  if (path == e.end() || size == e.end() || sha == e.end() || rev == e.end() || !path->is_string() ||
      !sha->is_string())
    return std::nullopt;
  auto size_v = unsigned_of(*size);
  auto rev_v = unsigned_of(*rev);
  if (!size_v || !rev_v) return std::nullopt;
  return RemoteFile{path->get<std::string>(), *size_v, sha->get<std::string>(), *rev_v};
}

Result<ManifestMap> check_manifest(const std::vector<RemoteFile>& files) {
  if (files.size() > kMaxManifestFiles) return err("Server manifest contains too many files");
  ManifestMap out;
  std::uint64_t total = 0;
  for (const auto& f : files) {
    auto canonical = normalize_sync_path(f.path);
    if (!canonical) return err("Server manifest contains an excluded path");
    if (!is_sha256_hex(f.sha256) || f.revision < 1 || f.revision > kMaxSyncRevision || f.size > kMaxSyncFileBytes)
      return err("Server manifest contains invalid file metadata");
    total += f.size;  // each size is at most 100 MiB, so no overflow below 10,000 entries
    // Twenty files at the 100 MiB limit sum to 2,097,152,000 bytes and pass; a twenty-first makes
    // 2,202,009,600 and fails. Exactly 2 GiB is accepted.
    if (total > kMaxManifestBytes) return err("Server manifest exceeds its size limit");
    // The key is the canonical path, while the entry keeps the server's spelling. Two spellings
    // with the same canonical form collide here instead of one entry hiding the other.
    auto [it, inserted] = out.try_emplace(std::move(*canonical), f);
    if (!inserted) return err("Server manifest contains duplicate paths");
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
  static std::once_flag once;
  static std::shared_ptr<http::Client> client;
  // call_once makes concurrent first callers wait for one creation. A failed creation leaves
  // client empty and still counts as done, so later calls return the error without trying again.
  std::call_once(once, [] {
    auto made = http::Client::create(sync_client_options());
    if (made) client = *made;
  });
  if (!client) return err("Sync HTTP client is unavailable");
  return client;
}

}  // namespace desktop::tarnel_local
