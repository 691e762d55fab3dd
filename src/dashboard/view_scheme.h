// The view scheme `pelmar-view`: what a dashboard frame loads. Hosts turn
// their transport into a `ViewRequest` and hand it to `ViewService::serve`
// with a one-shot responder; every route failure is the same 404.
//
//   /__pelmar/vault/<epoch>/<path>[?lease=<key>]   vault files (HTML under a lease)
//   /__pelmar/sdk.js                               the view client script
//   /__pelmar/template/<name>                      the built-in templates
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "dashboard/resources.h"
#include "dashboard/templates.h"

namespace desktop {
class App;
}

namespace desktop::dashboard {

inline constexpr unsigned MAX_VIEW_REQUESTS_IN_FLIGHT = 16;
inline constexpr std::size_t MAX_VIEW_QUERY_BYTES = 2048;
inline constexpr std::size_t MAX_VIEW_PATH_BYTES = 16384;

struct ViewRequest {
  std::string method;
  std::string path;                  // as the URI carries it, undecoded; "/" when it has none
  std::optional<std::string> query;  // the text after '?', absent without one
};

// The method and the path and query of an absolute URI ("scheme://host/p?q#f").
ViewRequest view_request_from_uri(std::string method, std::string_view uri);

struct ViewResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type first
  std::vector<std::uint8_t> body;

  std::string header(std::string_view name) const;
  std::string body_text() const { return std::string(body.begin(), body.end()); }
};

using ViewResponder = std::function<void(ViewResponse)>;
// Starts a task on the blocking pool; false when it could not be started.
using Spawner = std::function<bool(std::function<void()>)>;

// Test seams; empty in the program.
struct ViewHooks {
  ReadHooks read;
  std::function<void()> after_read;  // after the read and rewrites, before the second look at the session
};

// The public script CDNs and web-font hosts an HTML view may load from.
inline constexpr std::string_view kViewScriptCdns[] = {"https://cdn.jsdelivr.net", "https://unpkg.com",
                                                       "https://cdnjs.cloudflare.com"};
inline constexpr std::string_view kViewFontStylesheetHost = "https://fonts.googleapis.com";
inline constexpr std::string_view kViewFontFileHost = "https://fonts.gstatic.com";

// The content type served for a vault file, by its view extension.
std::string_view view_mime_type(std::string_view view_path);

// The value of the first query part that begins with "lease=", undecoded.
std::optional<std::string_view> find_lease_param(std::string_view query);

// Percent-decoding of the raw path: "invalid URL encoding" or
// "invalid URL path" (not UTF-8, or a control character).
Result<std::string> decode_view_path(std::string_view raw);

class ViewService {
 public:
  // `view_origins`: the sources under which this host's web view reaches the
  // scheme (the bare scheme source first), for both content policies.
  ViewService(App& app, std::vector<std::string> view_origins, AssetLookup assets, Spawner spawn = {});

  // The scheme handler: counts, then answers on the blocking pool (or with
  // 429 at once when 16 are in flight or the task cannot start).
  void serve(ViewRequest request, ViewResponder respond);

  // One accepted request, start to end (the task's body).
  ViewResponse answer(const ViewRequest& request);
  // The router for everything but the template route.
  Result<ViewResponse> build(const ViewRequest& request);

  // The origin of the app's own page, written into the client script: the
  // script hands its message port only to a parent of that origin.
  void set_app_origin(std::string origin);
  // The client script as served, with the app origin written in.
  const std::string& sdk_script() const { return sdk_script_; }

  ViewResponse view_response(int status, std::string_view content_type, std::vector<std::uint8_t> body) const;
  const std::string& strict_csp() const { return strict_csp_; }
  const std::string& html_csp() const { return html_csp_; }
  unsigned in_flight() const { return in_flight_.load(); }

  ViewHooks hooks;

 private:
  App& app_;
  AssetLookup assets_;
  Spawner spawn_;
  std::string strict_csp_;
  std::string html_csp_;
  std::string sdk_script_;
  std::atomic<unsigned> in_flight_{0};
};

}  // namespace desktop::dashboard
