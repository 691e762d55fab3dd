/*
 * Answers the requests of dashboard frames on pool threads, with a cap on how many are accepted at
 * once. Control runs from serve to answer, which sends template paths to the template loader and
 * the rest to build, and turns a failed route into one plain 404. For a vault file, build checks
 * the vault, and the lease if it is HTML, then reads the file and checks again before the bytes go
 * out. The policies and the client script are prepared beforehand and read by the tasks without a
 * lock, so the app origin has to be set before requests are served.
 */
#include "dashboard/view_scheme.h"

#include "base/ascii.h"
#include "base/pool.h"
#include "base/unicode.h"
#include "dashboard/leases.h"
#include "dashboard/resources.h"
#include "dashboard/session.h"

namespace desktop::dashboard {
namespace {

constexpr std::string_view kTemplatePrefix = "/__pelmar/template/";
constexpr std::string_view kVaultPrefix = "/__pelmar/vault/";
constexpr std::string_view kSdkPath = "/__pelmar/sdk.js";

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Writes directives as "name source source; name source". One without sources is written as its
// bare name, which is how the strict policy gets a "sandbox" with no allowances.
std::string join_policy(const std::vector<std::pair<std::string, std::vector<std::string>>>& directives) {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& origins,
                              std::vector<std::string> tail) {
  head.insert(head.end(), origins.begin(), origins.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Turns a throw from the pool into false, so that serve can still send its refusal.
bool blocking_spawn(std::function<void()> task) {
  try {
    blocking_pool().spawn(std::move(task));
    return true;
  } catch (...) {
    return false;
  }
}

// One slot of the in-flight count, given back exactly once on whichever way
// the request ends.
class Slot {
 public:
  // Does not raise the count: serve has already done so, and the slot only takes over giving it
  // back.
  explicit Slot(std::atomic<unsigned>& counter) : counter_(&counter) {}
  ~Slot() { release(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  void release() {
    // Only the first call sees true and lowers the count. The destructor calls this too, which
    // covers a task that is dropped without having run.
    if (held_.exchange(false)) counter_->fetch_sub(1);
  }

 private:
  std::atomic<unsigned>* counter_;
  std::atomic<bool> held_{true};
};

// Shared by the task and by serve, so it lives until both have let go of it. The slot points into
// the service's counter, so the service must outlive it.
struct Pending {
  Pending(std::atomic<unsigned>& counter, ViewRequest r, ViewResponder a)
      : slot(counter), request(std::move(r)), respond(std::move(a)) {}
  Slot slot;
  ViewRequest request;
  ViewResponder respond;
  std::atomic<bool> claimed{false};
  // The task and the refusal path race for the one answer.
  bool claim() { return !claimed.exchange(true); }
};

}  // namespace

ViewRequest view_request_from_uri(std::string method, std::string_view uri) {
  ViewRequest r;
  r.method = std::move(method);
  auto frag = uri.find('#');
  if (frag != std::string_view::npos) uri = uri.substr(0, frag);
  std::string_view rest = uri;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    auto slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    r.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  r.path = rest.empty() ? "/" : std::string(rest);
  return r;
}

// Names are compared with exact case, and an absent header gives an empty string.
std::string ViewResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

std::string_view view_mime_type(std::string_view view_path) {
  const std::string ext = ascii_lower(view_extension(view_path));
  // Extensions are compared after lowering, so entries must be in lower case. The type also
  // selects the policy in view_response: only the first row leads to the HTML one.
  static const std::pair<std::vector<std::string_view>, std::string_view> kTable[] = {
      {{"htm", "html"}, "text/html; charset=utf-8"},
      {{"md", "markdown", "mdx", "txt", "csv", "tsv", "yml", "yaml", "toml", "xml", "sql", "py", "rs", "go", "sh"},
       "text/plain; charset=utf-8"},
      {{"json", "canvas"}, "application/json"},
      {{"svg"}, "image/svg+xml"},
      {{"png"}, "image/png"},
      {{"jpg", "jpeg", "jfif"}, "image/jpeg"},
      {{"gif"}, "image/gif"},
      {{"bmp"}, "image/bmp"},
      {{"ico"}, "image/x-icon"},
      {{"tif", "tiff"}, "image/tiff"},
      {{"webp"}, "image/webp"},
      {{"avif"}, "image/avif"},
      {{"heic"}, "image/heic"},
      {{"heif"}, "image/heif"},
      {{"pdf"}, "application/pdf"},
      {{"mp4", "m4v"}, "video/mp4"},
      {{"mov"}, "video/quicktime"},
      {{"webm"}, "video/webm"},
      {{"mp3"}, "audio/mpeg"},
      {{"wav"}, "audio/wav"},
      {{"m4a", "aac"}, "audio/mp4"},
      {{"ogg"}, "audio/ogg"},
      {{"flac"}, "audio/flac"},
  };
  for (const auto& [exts, type] : kTable)
    for (auto e : exts)
      if (e == ext) return type;
  // Together with the nosniff header, this keeps a browser from guessing a type for an unlisted
  // extension.
  return "application/octet-stream";
}

std::optional<std::string_view> find_lease_param(std::string_view query) {
  // Walks the parts between '&' signs: "a=1&lease=k7&lease=z" gives "k7". After a trailing '&' the
  // start equals the length, which substr accepts, and the last part is empty.
  for (std::size_t start = 0;;) {
    auto amp = query.find('&', start);
    std::string_view part = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (part.starts_with("lease=")) return part.substr(6);
    if (amp == std::string_view::npos) return std::nullopt;
    start = amp + 1;
  }
}

Result<std::string> decode_view_path(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it, while
    // "%41" passes and becomes 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= raw.size() || !hex(raw[i + 1]) || !hex(raw[i + 2])) return err("invalid URL encoding");
    out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
    i += 2;
  }
  if (!unicode::is_valid_utf8(out)) return err("invalid URL path");
  // Runs on the decoded text, so an escaped control character such as "%00" is caught. It goes by
  // code points because the bytes 0x80 to 0x9F also occur inside ordinary UTF-8 characters. The
  // call to next_code_point moves i on.
  for (std::size_t i = 0; i < out.size();) {
    char32_t c = unicode::next_code_point(out, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return err("invalid URL path");
  }
  return out;
}

ViewService::ViewService(App& app, std::vector<std::string> origins, AssetLookup assets, Spawner spawn)
    : app_(app), assets_(std::move(assets)), spawn_(spawn ? std::move(spawn) : Spawner(blocking_spawn)) {
  std::vector<std::string> cdns(std::begin(kViewScriptCdns), std::end(kViewScriptCdns));
  // The policy for whatever is not HTML, the 404 and 429 answers included. It allows no scripts,
  // so an SVG opened as a page of its own cannot run any.
  strict_csp_ = join_policy({
      {"default-src", {"'none'"}},
      {"script-src", {"'none'"}},
      {"style-src", {"'unsafe-inline'"}},
      {"img-src", with({"'self'"}, origins, {"data:", "blob:"})},
      {"font-src", {"data:"}},
      {"connect-src", {"'none'"}},
      {"frame-src", {"'none'"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},
      {"sandbox", {}},
  });
  // HTML views may run inline scripts and scripts from the listed CDNs, but connect-src refuses
  // fetch and similar calls. The sandbox leaves out allow-same-origin, so the page gets an opaque
  // origin and cannot reach into the page that embeds it.
  html_csp_ = join_policy({
      {"default-src", {"'none'"}},
      {"script-src", with(with({"'self'"}, origins, {"'unsafe-inline'"}), cdns, {})},
      {"style-src", with({"'self'"}, origins, {"'unsafe-inline'", std::string(kViewFontStylesheetHost)})},
      {"font-src", {std::string(kViewFontFileHost), "data:"}},
      {"img-src", with({"'self'"}, origins, {"data:", "blob:"})},
      {"media-src", with({"'self'"}, origins, {"data:", "blob:"})},
      {"connect-src", {"'none'"}},
      {"frame-src", {"'none'"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},
      {"sandbox", {"allow-scripts", "allow-popups"}},
  });
  // Prepares the script with an empty origin, so there is one to serve before the app's origin is
  // known.
  set_app_origin("");
}

void ViewService::set_app_origin(std::string origin) {
  // Only a plain origin goes into the script; anything else leaves it empty,
  // which the script's postMessage refuses, so the view stays offline.
  for (char c : origin) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '/' || c == '.' || c == '-';
    if (!plain) {
      origin.clear();
      break;
    }
  }
  static constexpr std::string_view kMarker = "__PELMAR_APP_ORIGIN__";
  // Starts from the unfilled script each time, so a later call can put in another origin. Only the
  // first marker is replaced.
  std::string script(view_sdk_script());
  if (auto at = script.find(kMarker); at != std::string::npos) script.replace(at, kMarker.size(), origin);
  sdk_script_ = std::move(script);
}

ViewResponse ViewService::view_response(int status, std::string_view content_type,
                                        std::vector<std::uint8_t> body) const {
  ViewResponse r;
  r.status = status;
  // Compares just the nine letters of the type, so a charset after it makes no difference.
  const bool html = content_type.substr(0, 9) == "text/html";
  r.headers = {{"Content-Type", std::string(content_type)},
               {"Content-Security-Policy", html ? html_csp_ : strict_csp_},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-store"},
               {"Referrer-Policy", "no-referrer"}};
  r.body = std::move(body);
  return r;
}

void ViewService::serve(ViewRequest request, ViewResponder respond) {
  // fetch_add returns the count before this request: 15 lets it in as the sixteenth, 16 refuses
  // it. A refused request is counted for a moment and must take its own addition back.
  const unsigned before = in_flight_.fetch_add(1);
  if (before >= MAX_VIEW_REQUESTS_IN_FLIGHT) {
    in_flight_.fetch_sub(1);
    respond(view_response(429, "text/plain", bytes_of("Too many view requests")));
    return;
  }
  // Held by a shared pointer because std::function needs a copyable task and Pending cannot be
  // copied.
  auto pending = std::make_shared<Pending>(in_flight_, std::move(request), std::move(respond));
  auto task = [this, pending] {
    if (!pending->claim()) return;
    ViewResponse r;
    try {
      r = answer(pending->request);
    } catch (...) {
      // A fault still answers, so the frame never waits for ever.
      r = view_response(404, "text/plain", bytes_of("View resource unavailable"));
    }
    // The slot is released after the responder returns, so the count covers delivery too. If the
    // responder throws, the slot's destructor gives it back.
    pending->respond(std::move(r));
    pending->slot.release();
  };
  if (spawn_(task)) return;
  // A spawner might report failure although the task runs after all; whichever side claims first
  // sends the one answer.
  if (!pending->claim()) return;
  pending->slot.release();
  pending->respond(view_response(429, "text/plain", bytes_of("Too many view requests")));
}

ViewResponse ViewService::answer(const ViewRequest& request) {
  Result<ViewResponse> r = err("");
  // Matched on the undecoded path, so a percent-encoded template name is not found. This route
  // needs no epoch and no lease.
  if (request.path.size() >= kTemplatePrefix.size() && request.path.starts_with(kTemplatePrefix)) {
    auto bytes =
        load_dashboard_template(request.method, std::string_view(request.path).substr(kTemplatePrefix.size()), assets_);
    if (bytes) r = view_response(200, "text/html; charset=utf-8", std::move(*bytes));
    else r = std::move(bytes).take_error();
  } else {
    r = build(request);
  }
  if (!r) return view_response(404, "text/plain", bytes_of("View resource unavailable"));
  return std::move(*r);
}

Result<ViewResponse> ViewService::build(const ViewRequest& request) {
  if (request.method != "GET") return err("unsupported view method");
  // The length limits apply to the raw text and come before decoding, so an oversized path is
  // never decoded.
  if (request.query && request.query->size() > MAX_VIEW_QUERY_BYTES) return err("view query too long");
  if (request.path.size() > MAX_VIEW_PATH_BYTES) return err("view path too long");
  QUILL_TRY(std::string path, decode_view_path(request.path));
  if (path == kSdkPath) return view_response(200, "application/javascript; charset=utf-8", bytes_of(sdk_script_));
  if (!path.starts_with(kVaultPrefix)) return err("missing view epoch");
  // "/__pelmar/vault/7/notes/a.html" splits at the first slash after the prefix into the epoch "7"
  // and the path "notes/a.html".
  std::string_view rest = std::string_view(path).substr(kVaultPrefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return err("missing view path");
  std::string_view epoch_text = rest.substr(0, slash);
  std::string view_path(rest.substr(slash + 1));

  if (epoch_text.empty()) return err("invalid view epoch");
  std::uint64_t epoch = 0;
  for (char c : epoch_text) {
    if (c < '0' || c > '9') return err("invalid view epoch");
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a next digit of 5 still fits
    // and gives UINT64_MAX, while 6 is refused.
    if (epoch > (UINT64_MAX - d) / 10) return err("invalid view epoch");
    epoch = epoch * 10 + d;
  }
  if (!is_view_asset(view_path)) return err("not a view asset");
  const bool html = is_html_view(view_path);
  std::string lease;
  // Only HTML needs a lease; other assets are served on the epoch alone.
  if (html) {
    auto found = request.query ? find_lease_param(*request.query) : std::nullopt;
    if (!found) return err("missing view lease");
    lease = std::string(*found);
    if (!check_view_mount(app_, lease, epoch, view_path)) return err("view is not mounted");
  }

  QUILL_TRY(auto root, pinned_root(app_, epoch));
  QUILL_TRY(auto file, resolve_view_resource(root, view_path));
  QUILL_TRY(auto bytes, read_view_resource(file, hooks.read));
  if (html) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A page that is not valid UTF-8 goes out byte for byte, without the rewrites.
    if (unicode::is_valid_utf8(text)) {
      std::string page(text);
      if (page.find("orla-quill-template-credit") != std::string::npos ||
          page.find("pelmar-template-credit") != std::string::npos)
        page = insert_before_head_end(page, CREDIT_HIDING_STYLE);
      // Can follow the credit style because that insertion puts a "</head>" back for this step to
      // find.
      page = inject_template_spacing(page);
      bytes.assign(page.begin(), page.end());
    }
  }
  if (hooks.after_read) hooks.after_read();

  // The vault may have been closed or swapped, or the lease ended, during the read, so both are
  // checked again and the bytes are dropped if either fails. The session guard is held until the
  // return, so the second check_view_mount, unlike the first, runs under it.
  auto session = vault::session(app_).lock();
  if (!same_vault(*session, epoch, root)) return err("vault changed");
  if (html && !check_view_mount(app_, lease, epoch, view_path)) return err("view is not mounted");
  return view_response(200, view_mime_type(view_path), std::move(bytes));
}

}  // namespace desktop::dashboard
