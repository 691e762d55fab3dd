// The custom schemes of the GTK host: the app origin, vault files, dashboard
// views and the command bridge.
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/vault_files.h"

namespace desktop::shell::gtk {
namespace fs = std::filesystem;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Upper bound of 8 MiB (8388608 bytes) on one partial answer, because serve_asset reads the whole
// slice into memory before it replies. Whole-file answers stream and are not bound by it.
constexpr std::uint64_t kMaxRangeSlice = 8ull << 20;
// Checked after each chunk is added, so the collected body can pass 512 MiB by at most one 64 KiB
// read before serve_ipc refuses it.
constexpr gsize kMaxIpcBody = 512u << 20;

// Every answer of these handlers ends here. The response takes its own reference to `body`, so
// callers still release theirs afterwards. `length` must match what the stream will deliver, and
// an empty `type` sends no Content-Type at all.
void finish_stream(WebKitURISchemeRequest* r, int status, const std::string& type, GInputStream* body, gint64 length,
                   const Headers& headers) {
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header list replaces the response's headers, the type included.
  if (!type.empty()) soup_message_headers_replace(h, "Content-Type", type.c_str());
  // Appended, not replaced: a name listed twice goes out twice, so callers must not repeat
  // Content-Type here.
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  // The response takes over `h`, which is why it is not freed here.
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(r, resp);
  g_object_unref(resp);
}

// g_bytes_new copies the data, so `body` may be destroyed as soon as this returns even though
// WebKit reads the stream later.
void finish(WebKitURISchemeRequest* r, int status, const std::string& type, const std::vector<std::uint8_t>& body,
            const Headers& headers) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
  finish_stream(r, status, type, s, static_cast<gint64>(body.size()), headers);
  g_object_unref(s);
  g_bytes_unref(bytes);
}

void finish_text(WebKitURISchemeRequest* r, int status, std::string_view text, const Headers& headers = {}) {
  finish(r, status, "text/plain; charset=utf-8", std::vector<std::uint8_t>(text.begin(), text.end()), headers);
}

// A missing header and an empty one look the same to the caller: both give an empty string.
std::string header(WebKitURISchemeRequest* r, const char* name) {
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(r);
  if (!h) return {};
  const char* v = soup_message_headers_get_one(h, name);
  return v ? v : "";
}

std::string method(WebKitURISchemeRequest* r) {
  const char* m = webkit_uri_scheme_request_get_http_method(r);
  return m ? m : "GET";
}

// "localhost" must be the authority of every request of our schemes.
bool is_localhost(WebKitURISchemeRequest* r, const char* scheme) {
  const char* uri = webkit_uri_scheme_request_get_uri(r);
  const std::string prefix = std::string(scheme) + "://localhost/";
  return uri && std::string_view(uri).substr(0, prefix.size()) == prefix;
}

std::string_view uri_path(WebKitURISchemeRequest* r, const char* scheme) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(r);
  uri.remove_prefix(std::string(scheme).size() + 3 + std::string_view("localhost").size());
  return uri;
}

// Workers and worklets load without a web view; only this context's own
// (main) web view and its workers reach our handlers.
bool from_main_view(WebKitURISchemeRequest* r, WebKitWebView* main) {
  WebKitWebView* v = webkit_uri_scheme_request_get_web_view(r);
  return v == nullptr || v == main;
}

// The allowed origin is named in the answer, so Vary keeps a cache from reusing it for a different
// origin.
Headers cors(const std::string& origin) {
  return {{"Access-Control-Allow-Origin", origin}, {"Vary", "Origin"}};
}

}  // namespace

void GtkHost::serve_app(WebKitURISchemeRequest* r) {
  if (!from_main_view(r, view_) || !is_localhost(r, kAppScheme)) {
    return finish_text(r, 403, "Forbidden");
  }
  const std::string m = method(r);
  if (m != "GET" && m != "HEAD") return finish_text(r, 405, "Method Not Allowed");
  const char* path = webkit_uri_scheme_request_get_path(r);
  auto asset = context_->serve(HostOrigins::gtk(), path ? path : "/");
  if (!asset) return finish_text(r, 404, "Not Found");
  Headers h{{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-cache"}};
  if (!asset->csp.empty()) h.emplace_back("Content-Security-Policy", asset->csp);
  finish(r, 200, asset->content_type, asset->body, h);
}

void GtkHost::serve_view(WebKitURISchemeRequest* r) {
  // Only the main web view and its frames: dashboard links live in a context
  // of their own that never registers this scheme.
  if (!from_main_view(r, view_) || !view_service_) return finish_text(r, 403, "Forbidden");
  const char* uri = webkit_uri_scheme_request_get_uri(r);
  auto request = dashboard::view_request_from_uri(method(r), uri ? uri : "");
  // The answer may come after this handler has returned, so the request is kept alive until then.
  // The reference is dropped in `done` once the answer is given, or below when `done` could not be
  // posted and will never run.
  g_object_ref(r);
  view_service_->serve(std::move(request), [this, r](dashboard::ViewResponse resp) {
    auto done = [r, resp = std::move(resp)] {
      Headers h;
      // finish gets the type as its own argument; copying it here too would send the header twice.
      for (const auto& [k, v] : resp.headers)
        if (k != "Content-Type") h.emplace_back(k, v);
      finish(r, resp.status, resp.header("Content-Type"), resp.body, h);
      g_object_unref(r);
    };
    if (on_main_thread()) return done();
    if (!run_on_main(std::move(done))) g_object_unref(r);
  });
}

void GtkHost::serve_asset(WebKitURISchemeRequest* r) {
  if (!from_main_view(r, view_) || !is_localhost(r, kAssetScheme)) {
    return finish_text(r, 403, "Forbidden");
  }
  // From here on refusals carry the CORS headers too, so the page's script can read their status
  // instead of seeing a bare network failure.
  const Headers base = cors(kAppOrigin);
  const std::string m = method(r);
  if (m != "GET" && m != "HEAD") return finish_text(r, 405, "Method Not Allowed", base);
  std::string_view raw = uri_path(r, kAssetScheme);
  // Cut while the path is still escaped: "/a%3Fb.png?v=2" becomes "/a%3Fb.png", and the question
  // mark that belongs to the file's name survives.
  raw = raw.substr(0, raw.find_first_of("?#"));
  auto file = vault_file_path(raw);
  if (!file) return finish_text(r, 404, "Not Found", base);

  // Only inside an admitted vault folder.
  std::optional<OpenedVaultFile> opened;
  // The first folder that opens the file wins, whatever earlier ones said. Otherwise one Forbidden
  // among the folders is enough for 403: Forbidden then not found gives 403, while not found
  // everywhere, or no admitted folder, gives 404.
  bool forbidden = false;
  for (const auto& root : vault_scopes()) {
    auto o = open_vault_file(root, *file);
    if (auto* f = std::get_if<OpenedVaultFile>(&o)) {
      opened = *f;
      break;
    }
    if (std::get<VaultFileError>(o) == VaultFileError::Forbidden) forbidden = true;
  }
  if (!opened) return finish_text(r, forbidden ? 403 : 404, forbidden ? "Forbidden" : "Not Found", base);

  std::string type(content_type_for(file->string()));
  // Only for the generic type is GLib asked, and by file name alone: no data is passed, so nothing
  // is read from the file. If either call returns null, the generic type stays.
  if (type == "application/octet-stream") {
    gboolean uncertain = FALSE;
    if (gchar* guess = g_content_type_guess(file->filename().c_str(), nullptr, 0, &uncertain)) {
      if (gchar* mime = g_content_type_get_mime_type(guess)) {
        type = mime;
        g_free(mime);
      }
      g_free(guess);
    }
  }
  Headers h = base;
  h.emplace_back("Accept-Ranges", "bytes");
  h.emplace_back("X-Content-Type-Options", "nosniff");

  // The open descriptor now belongs to this method, and each way out has to give it up exactly
  // once: the 416 answer and the slice close it themselves, the whole-file answer hands it to the
  // stream.
  const RangeAnswer range = parse_range(header(r, "Range"), opened->size);
  if (range.kind == RangeKind::Unsatisfiable) {
    ::close(opened->fd);
    h.emplace_back("Content-Range", fmt::format("bytes */{}", opened->size));
    return finish_text(r, 416, "Range Not Satisfiable", h);
  }
  if (range.kind == RangeKind::Partial) {
    // `end` is inclusive, hence the -1 in the cut. A range over all of a 20 MiB file (20971520
    // bytes) is cut to 0 through 8388607 and announced as "bytes 0-8388607/20971520".
    ByteRange b = range.range;
    // Open-ended ranges of large media are answered in slices; the player asks on.
    if (b.length() > kMaxRangeSlice) b.end = b.start + kMaxRangeSlice - 1;
    auto bytes = read_file_range(opened->fd, b.start, b.length());
    ::close(opened->fd);
    if (!bytes) return finish_text(r, 500, "Read failed", base);
    // The last position comes from the bytes actually read, not from `b.end`, so header and body
    // agree on a shorter read: 50 bytes from position 100 give "bytes 100-149".
    h.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", b.start, b.start + bytes->size() - 1, opened->size));
    return finish(r, 206, type, *bytes, h);
  }
  // The whole file streams from its descriptor (closed with the stream).
  GInputStream* s = g_unix_input_stream_new(opened->fd, TRUE);
  finish_stream(r, 200, type, s, static_cast<gint64>(opened->size), h);
  g_object_unref(s);
}

// Stricter than from_main_view: a request that has no web view, as from a worker, is refused here.
// The body is collected in full before the bridge sees the call.
void GtkHost::serve_ipc(WebKitURISchemeRequest* r) {
  // The bridge belongs to the main web view alone; the bridge itself checks
  // the document's origin and the request's Origin.
  if (webkit_uri_scheme_request_get_web_view(r) != view_ || !is_localhost(r, kIpcScheme) || !bridge_) {
    return finish_text(r, 403, "the command bridge serves only the app's own window");
  }
  const std::string origin = header(r, "Origin");
  Headers h;
  // `h` stays empty for a foreign origin, and the preflight branch below uses that as its test.
  // Other methods go on without CORS headers.
  if (bridge_->is_app_origin(origin)) h = cors(origin);
  const std::string m = method(r);
  if (m == "OPTIONS") {
    if (h.empty()) return finish_text(r, 403, "Forbidden");
    h.emplace_back("Access-Control-Allow-Methods", "POST");
    h.emplace_back("Access-Control-Allow-Headers", "Content-Type");
    h.emplace_back("Access-Control-Max-Age", "600");
    return finish(r, 204, "", {}, h);
  }
  if (m != "POST") return finish_text(r, 405, "Method Not Allowed", h);

  BridgeRequest req;
  req.path = std::string(uri_path(r, kIpcScheme));
  req.content_type = header(r, "Content-Type");
  req.origin = origin;
  // The label and the document address come from the host's own state, not from anything the
  // request says. The address is taken now, so a later navigation does not change what the bridge
  // checks.
  req.webview_label = context_->window.label;
  const char* doc = webkit_web_view_get_uri(view_);
  req.webview_uri = doc ? doc : "";
  // The body stream is ours to release, on the early 413 return as well as after the loop.
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(r)) {
    guint8 buf[65536];
    for (;;) {
      gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) break;
      req.body.insert(req.body.end(), buf, buf + n);
      if (req.body.size() > kMaxIpcBody) {
        g_object_unref(body);
        return finish_text(r, 413, "payload too large", h);
      }
    }
    g_object_unref(body);
  }

  // Same pairing as in serve_view: one reference for the pending answer, dropped after finish or
  // when posting fails. The early returns above come before it and owe no release.
  g_object_ref(r);
  // `mutable` lets the callback move `h` into `done`, so it can give a complete answer only once.
  bridge_->handle(std::move(req), [this, r, h](BridgeResponse resp) mutable {
    auto done = [r, h = std::move(h), resp = std::move(resp)]() mutable {
      // Script on another origin may read a custom header only if it is exposed. The page needs
      // this one to learn how many channel messages were sent ahead of the answer.
      h.emplace_back("Access-Control-Expose-Headers", std::string(kChannelMessagesHeader));
      h.emplace_back(std::string(kChannelMessagesHeader), std::to_string(resp.channel_messages));
      h.emplace_back("Cache-Control", "no-store");
      finish(r, resp.status, resp.content_type, resp.body, h);
      g_object_unref(r);
    };
    if (on_main_thread()) return done();
    // The loop gone: the page is gone too; the request just goes.
    if (!run_on_main(std::move(done))) g_object_unref(r);
  });
}

}  // namespace desktop::shell::gtk
