/*
 * Moves attachment bytes between the vault and an HTTP server. A download checks its path,
 * prepares the parent folders, streams the body into a temporary sibling while hashing it, and
 * renames that over the target once the close and the optional hash check succeed. An upload opens
 * the file, narrows it to a range if one is given, and feeds it to the client in small reads. Both
 * validate the caller's headers through build_header_map and ask client_source for a client after
 * the path and range checks.
 */
#include "docstate/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/ascii.h"
#include "base/hash.h"
#include "core/error.h"
#include "docstate/binary_files.h"
#include "vault/note_files.h"
#include "vault/vault.h"

namespace desktop::docstate::attachments {

namespace {

bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Shared by header names and the upload method. Bytes from 0x80 up are refused before isalnum sees
// them, as its answer for those depends on the locale.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c >= 0x80 || !is_tchar(c)) return false;
  return true;
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

}  // namespace

Result<std::shared_ptr<http::Client>> attachment_http_client() {
  // The result is allocated once and never freed, so later callers get the same client or the same
  // error text, and no static destructor drops it at exit.
  static std::once_flag once;
  static Result<std::shared_ptr<http::Client>>* outcome = nullptr;
  std::call_once(once, [] {
    auto made = http::Client::create(http::ClientOptions{});
    if (made) {
      outcome = new Result<std::shared_ptr<http::Client>>(std::move(*made));
    } else {
      outcome = new Result<std::shared_ptr<http::Client>>(err("HTTP client unavailable: " + made.error()));
    }
  });
  return *outcome;
}

Result<http::Headers> build_header_map(const Json& headers) {
  http::Headers out;
  if (headers.is_null()) return out;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    const std::string& name = it.key();
    if (!is_token(name)) return err("invalid header name: " + name);
    // A value that is not a JSON string, such as 5 or null, becomes an empty header value and is
    // not an error.
    std::string value = it->is_string() ? it->get<std::string>() : std::string();
    // Tab (0x09) is the one control character let through; a CR or LF would end the header line
    // early. Bytes from 0x80 up pass.
    for (unsigned char c : value)
      if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return err("invalid value for header " + name);
    bool replaced = false;
    // Names compare without case, so "Accept" and "accept" yield one header: the spelling met
    // first with the value met last.
    for (auto& [k, v] : out)
      if (ascii_iequals(k, name)) {
        v = value;
        replaced = true;
      }
    if (!replaced) out.emplace_back(name, std::move(value));
  }
  return out;
}

// ---- download ---------------------------------------------------------------

Result<Json> download_to_vault(const fs::path& root, const DownloadArgs& args, const ClientSource& client_source) {
  if (args.tree) {
    QUILL_CHECK(docstate::binary_files::check_tree_binary_path(args.rel_path));
  } else if (!vault::is_attachment_path(args.rel_path)) {
    return err(std::string(docstate::binary_files::kInvalidAttachmentPath));
  }
  // This creates missing parent folders, so they can remain even when a later step fails.
  QUILL_TRY(docstate::binary_files::WriteTarget target, docstate::binary_files::prepare_write_target(root, args.rel_path));
  fs::path tmp = vault::note_files::temp_sibling_path(target.parent, target.name);
  QUILL_TRY(std::shared_ptr<http::Client> client, client_source());
  QUILL_TRY(http::Headers caller_headers, build_header_map(args.headers));
  if (auto ok = http::check_http_url(args.url); !ok) return err("download failed: " + ok.error());

  std::string url = args.url;
  const std::string first_origin = http::url_origin(url);
  // hop counts the redirects already followed. With kMaxRedirects at 10, hops 0 to 9 may redirect;
  // a 3xx at hop 10 falls through to the status check and is reported as an HTTP error.
  for (int hop = 0;; ++hop) {
    http::Request req;
    req.method = "GET";
    req.url = url;
    // The caller's headers (tokens, keys) go only to the origin it named.
    if (http::url_origin(url) == first_origin) req.headers = caller_headers;

    int fd = -1;
    std::string file_error;
    http::CappedBody error_body;
    Sha256 digest;
    std::uint64_t bytes = 0;
    bool redirect = false;
    http::Handlers h;
    h.on_head = [&](const http::ResponseHead& head) {
      if (head.status >= 300 && head.status <= 399 && !head.redirect_url.empty() && hop < kMaxRedirects) {
        redirect = true;
        return http::BodyAction::Stop;
      }
      if (!is_2xx(head.status)) return http::BodyAction::Read;
      // Reached for a 2xx status only, so an error page is not written into the vault. O_NOFOLLOW
      // makes the open fail if the temporary name is a link.
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd < 0) {
        file_error = last_os_error();
        return http::BodyAction::Stop;
      }
      return http::BodyAction::Read;
    };
    int status_seen = 0;
    h.on_data = [&](std::span<const std::uint8_t> chunk) {
      // With no file open the chunk belongs to an error reply and is kept for the message.
      if (fd < 0) return error_body.add(chunk);
      digest.update(chunk.data(), chunk.size());
      bytes += chunk.size();
      std::size_t off = 0;
      // write may accept part of a chunk: after 3000 of 8000 bytes, off is 3000 and the next call
      // offers the other 5000.
      while (off < chunk.size()) {
        ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
        if (n < 0) {
          if (errno == EINTR) continue;
          file_error = last_os_error();
          return false;
        }
        off += static_cast<std::size_t>(n);
      }
      return true;
    };
    auto head = client->perform(req, h);
    auto drop_tmp = [&] {
      if (fd >= 0) ::close(fd);
      fd = -1;
      ::unlink(tmp.c_str());
    };
    if (!head) {
      bool had_file = fd >= 0;
      if (had_file) drop_tmp();
      // A failed local write also ends the transfer, so its text goes first; the client's error
      // would hide the cause.
      if (!file_error.empty()) return err(file_error);
      return err("download failed: " + head.error());
    }
    status_seen = head->status;
    if (redirect) {
      if (auto ok = http::check_http_url(head->redirect_url); !ok) return err("download failed: " + ok.error());
      url = head->redirect_url;
      continue;
    }
    if (!is_2xx(status_seen)) return err("download failed: HTTP " + std::to_string(status_seen) + " " + error_body.text());
    if (!file_error.empty()) {
      if (fd >= 0) drop_tmp();
      return err(file_error);
    }
    // A delayed write error may surface only at close, so the result is checked before the file
    // may replace the target.
    if (::close(fd) != 0) {
      std::string e = last_os_error();
      fd = -1;
      ::unlink(tmp.c_str());
      return err(e);
    }
    fd = -1;
    std::string sha = digest.hex();
    // An empty expected hash counts as none given, and hex case is ignored. On a mismatch the old
    // target is still intact, as the rename comes later.
    if (args.expected_sha256 && !args.expected_sha256->empty() && !ascii_iequals(sha, *args.expected_sha256)) {
      ::unlink(tmp.c_str());
      return err("downloaded bytes hash to " + sha + ", expected " + *args.expected_sha256);
    }
    // Both names are in the same folder, so the rename replaces an existing attachment in one
    // step.
    if (::rename(tmp.c_str(), target.path.c_str()) != 0) {
      std::string e = last_os_error();
      ::unlink(tmp.c_str());
      return err(e);
    }
    return Json{{"status", status_seen}, {"bytes", bytes}, {"sha256", sha}};
  }
}

// ---- upload -------------------------------------------------------------------

Result<Json> upload_from_vault(const fs::path& root, const UploadArgs& args, const ClientSource& client_source) {
  QUILL_TRY(fs::path path, vault::resolve_vault_path(root, args.rel_path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(last_os_error());
  // Checked before the open, which could block on a FIFO.
  if (!S_ISREG(st.st_mode)) return err("not a file");
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t offset = 0, length = size;
  if (args.range) {
    // The end is exclusive: 20..50 of a 100-byte file sends 30 bytes from offset 20. An empty
    // range such as 100..100 is accepted. Start needs no test against size, since start <= end <=
    // size.
    if (args.range->end < args.range->start || args.range->end > size) {
      return err("range " + std::to_string(args.range->start) + ".." + std::to_string(args.range->end) +
                 " is outside " + args.rel_path + " (" + std::to_string(size) + " bytes)");
    }
    offset = args.range->start;
    length = args.range->end - args.range->start;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(last_os_error());
  // Closes the descriptor on every return below. It must stay open through perform, because
  // read_body reads from it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (offset > 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return err(last_os_error());

  QUILL_TRY(std::shared_ptr<http::Client> client, client_source());
  std::string method = args.method.value_or("PUT");
  if (!is_token(method)) return err("invalid HTTP method: " + method);
  QUILL_TRY(http::Headers headers, build_header_map(args.headers));
  if (auto ok = http::check_http_url(args.url); !ok) return err("upload failed: " + ok.error());

  http::Request req;
  req.method = method;
  req.url = args.url;
  req.headers = std::move(headers);
  req.body_length = length;
  std::uint64_t left = length;
  req.read_body = [&](std::uint8_t* buf, std::size_t cap) -> std::int64_t {
    // The smallest of what is left, the client's buffer and 4096. With a large buffer, 10000 bytes
    // go out as 4096, 4096 and 1808, then 0 marks the end.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({left, cap, 4096}));
    if (want == 0) return 0;
    while (true) {
      ssize_t n = ::read(fd, buf, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      left -= static_cast<std::uint64_t>(n);
      return n;
    }
  };
  http::CappedBody body;
  http::Handlers h;
  h.on_head = [](const http::ResponseHead& head) { return is_2xx(head.status) ? http::BodyAction::Stop : http::BodyAction::Read; };
  h.on_data = [&](std::span<const std::uint8_t> chunk) { return body.add(chunk); };
  auto head = client->perform(req, h);
  if (!head) return err("upload failed: " + head.error());
  Json etag;
  if (auto e = head->header("etag")) {
    // An etag holding anything but tab and printable ASCII is reported as null, not as an error.
    bool visible = true;
    for (unsigned char c : *e)
      if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) visible = false;
    if (visible) etag = *e;
  }
  // A status outside 2xx is still a successful Result: the caller reads the status and finds the
  // reply text in error, which is null for 2xx.
  return Json{{"status", head->status}, {"etag", etag}, {"error", is_2xx(head->status) ? Json() : Json(body.text())}};
}

}  // namespace desktop::docstate::attachments
