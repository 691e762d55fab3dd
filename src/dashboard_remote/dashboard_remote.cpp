/*
 * Decides which outside pages may open in the native dashboard view and which rectangles are
 * acceptable for it. A link has to be HTTPS, carry no credentials and fit a provider's domain and
 * port; navigation inside the view runs the same test and then also accepts the fixed sign-in
 * hosts. The provider list is settled on first use, so a later change of the environment has no
 * effect.
 */
#include "dashboard_remote/dashboard_remote.h"

#include <cmath>
#include <cstdlib>

#include "base/hash.h"
#include "base/record.h"
#include "base/test_hooks.h"

namespace desktop::dashboard_remote {
namespace {

constexpr const char* kProviderRefusal = "Use an HTTPS dashboard link from a supported provider";

bool host_in(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

// With test hooks on, a value such as "localhost:8443" adds one provider bound to that port. A
// malformed value leaves just the built-in ones.
std::vector<Provider> make_active() {
  std::vector<Provider> out = builtin_providers();
  if (!test_hooks_enabled()) return out;
  const char* stand_in = std::getenv("QUILL_TEST_DASHBOARD_PROVIDER");
  if (!stand_in) return out;
  std::string_view s(stand_in);
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return out;
  unsigned port = 0;
  for (char c : s.substr(colon + 1)) {
    // Testing the port before each multiplication keeps it at 655359 at most, so it cannot wrap.
    // An empty port stays 0 and is refused after the loop.
    if (c < '0' || c > '9' || port > 65535) return out;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return out;
  out.push_back(Provider{std::string(s.substr(0, colon)), static_cast<std::uint16_t>(port)});
  return out;
}

}  // namespace

const std::vector<Provider>& builtin_providers() {
  // The native view exists for the two AI-chat providers whose shared pages
  // refuse to be framed (the front end sends only those here); each comes
  // with its site- or artifact-hosting domain so navigation inside a shared
  // page stays possible. Other providers' pages are framed by the front end.
  static const std::vector<Provider> p = {
      {"claude.ai", std::nullopt},
      {"claude.site", std::nullopt},
      {"chatgpt.com", std::nullopt},
      {"chatgpt.site", std::nullopt},
  };
  return p;
}

const std::vector<std::string_view>& sign_in_hosts() {
  static const std::vector<std::string_view> h = {"accounts.google.com", "login.microsoftonline.com"};
  return h;
}

const std::vector<Provider>& active_providers() {
  static const std::vector<Provider> p = make_active();
  return p;
}

Result<url::Url> parse_dashboard_link(std::string_view text, const std::vector<Provider>& providers) {
  auto u = url::parse(text);
  if (!u) return err("Invalid dashboard link");
  // Requiring a domain rules out IP addresses. Text that does not parse gets a different message
  // from a link that is merely not accepted.
  if (text.size() > kMaxLinkBytes || u->scheme != "https" || !u->username.empty() || !u->password.empty() ||
      u->host_kind != url::HostKind::Domain)
    return err(kProviderRefusal);
  for (const auto& p : providers) {
    if (!host_in(*u->host, p.domain)) continue;
    // A provider with a port needs exactly that port; one without needs a URL whose parsed port is
    // absent. On a mismatch the search goes on, as a later entry may fit.
    if (p.port ? u->port == p.port : !u->port) return *u;
  }
  return err(kProviderRefusal);
}

bool allow_dashboard_navigation(std::string_view target, const std::vector<Provider>& providers) {
  if (parse_dashboard_link(target, providers)) return true;
  auto u = url::parse(target);
  if (!u || u->scheme != "https" || !u->username.empty() || !u->password.empty() || !u->host) return false;
  // Compared whole, unlike provider domains, so a subdomain of a sign-in host is refused.
  for (auto h : sign_in_hosts())
    if (*u->host == h) return true;
  return false;
}

// Checks the shape only and leaves the ranges to valid_bounds. Extra keys are allowed, so a
// rectangle with further members such as "top" still reads.
Result<platform::ViewBounds> read_bounds(const Json& v) {
  platform::ViewBounds b;
  record::Reader r("Bounds");
  r.required<double>("x", b.x, record::f64_value)
      .required<double>("y", b.y, record::f64_value)
      .required<double>("width", b.width, record::f64_value)
      .required<double>("height", b.height, record::f64_value)
      .allow_unknown_keys();
  QUILL_CHECK(r.read(v));
  return b;
}

bool valid_bounds(const platform::ViewBounds& b) {
  auto finite = [](double d) { return std::isfinite(d); };
  // Has to come first: comparisons with NaN are false, so a NaN x would slip past the test for
  // negative values.
  if (!finite(b.x) || !finite(b.y) || !finite(b.width) || !finite(b.height)) return false;
  if (b.x < 0 || b.y < 0) return false;
  // Both ends are included: 1 and 20000 pass, 0.5 does not. The upper limit also matters to
  // mounting, which parks a view at x = -20000: at the full width its right edge lies at 0, still
  // outside the window.
  return b.width >= 1 && b.width <= 20000 && b.height >= 1 && b.height <= 20000;
}

}  // namespace desktop::dashboard_remote
