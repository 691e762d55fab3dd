/*
 * Checks provider base URLs and builds request URLs from them. A base is tested twice, first as
 * raw text and then as the parsed URL, before the rule of its kind applies: a fixed kind must
 * match its known base, a local kind must be plain HTTP on a loopback address, and other kinds
 * need HTTPS. The endpoint join runs the same normalisation again on the stored base, so a request
 * URL never rests on an earlier check. The test overrides are shared state behind one mutex.
 */
#include "tarnel_provider/endpoint.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/test_hooks.h"
#include "base/unicode.h"

namespace desktop::tarnel_provider {

namespace {

constexpr std::string_view kInvalidUrl = "Invalid provider URL";
constexpr std::string_view kInvalidPath = "Invalid provider URL path";
constexpr std::string_view kNoCredentials = "Provider URLs cannot contain credentials, a query, or a fragment";

constexpr std::string_view kOpenRouterBase = "https://openrouter.ai/api/v1";
constexpr std::string_view kEuRouterBase = "https://api.eurouter.ai/api/v1";

std::mutex& bases_mu() {
  static std::mutex mu;
  return mu;
}
// The caller must hold bases_mu() while it uses the reference. Every kind but OpenRouter lands on
// the eurouter slot, so callers check is_fixed_kind first.
std::optional<std::string>& override_of(ProviderKind kind) {
  static std::optional<std::string> openrouter, eurouter;
  return kind == ProviderKind::OpenRouter ? openrouter : eurouter;
}

bool path_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// Allowed characters only, and no "." or ".." segment.
bool path_ok(std::string_view path) {
  // "%" is not in the allowed set, so an encoded dot segment such as "%2e%2e" is refused here,
  // before the segment check.
  for (char c : path)
    if (!path_char_ok(c)) return false;
  std::size_t start = 0;
  // The bound is inclusive so that the part after the last slash is tested too: "/a/.." yields "",
  // "a" and "..", and the last one fails.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Compares literal addresses without any name lookup, so "localhost" is not accepted.
bool is_loopback_host(const url::Url& u) {
  if (!u.host) return false;
  if (u.host_kind == url::HostKind::Ipv4) return *u.host == "127.0.0.1";
  if (u.host_kind == url::HostKind::Ipv6) return *u.host == "[::1]";
  return false;
}

}  // namespace

std::string fixed_base(ProviderKind kind) {
  if (!is_fixed_kind(kind)) return {};
  {
    std::lock_guard lock(bases_mu());
    // An override wins over the environment, which wins over the built-in base. The string is
    // copied out before the lock is released.
    if (auto& o = override_of(kind)) return *o;
  }
  if (test_hooks_enabled()) {
    const char* env = std::getenv(kind == ProviderKind::OpenRouter ? "QUILL_TEST_OPENROUTER_BASE"
                                                                   : "QUILL_TEST_EUROUTER_BASE");
    if (env && *env) return env;
  }
  return std::string(kind == ProviderKind::OpenRouter ? kOpenRouterBase : kEuRouterBase);
}

#if defined(QUILL_TEST_HOOKS_BUILT)
void set_fixed_base_for_tests(ProviderKind kind, std::string base) {
  if (!is_fixed_kind(kind)) return;
  std::lock_guard lock(bases_mu());
  if (base.empty()) {
    override_of(kind).reset();
  } else {
    override_of(kind) = std::move(base);
  }
}
#endif

// Only the parsed side loses its trailing slashes, so fixed must be given without one.
Status check_fixed_endpoint(const url::Url& parsed, std::string_view fixed) {
  if (parsed.scheme != "https" || strip_trailing_slashes(parsed.href()) != fixed)
    return err("This provider uses a fixed, verified HTTPS endpoint");
  return ok_status();
}

Result<std::string> normalize_provider_base_url(ProviderKind kind, std::string_view text) {
  if (text.empty() || text.size() > 2048) return err(std::string(kInvalidUrl));
  // Surrounding white space is refused, not trimmed away.
  if (!unicode::is_valid_utf8(text) || unicode::trim(text).size() != text.size()) return err(std::string(kInvalidUrl));
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return err(std::string(kInvalidUrl));
  auto rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) return err(std::string(kNoCredentials));
  // The raw path is checked before parsing because a URL parser may resolve dot segments and hide
  // them: "/api/../v1" could come back as "/v1". A "?" or "#" after the first slash fails here as
  // well; one directly after the host is caught below as a query or fragment.
  if (slash != std::string_view::npos && !path_ok(rest.substr(slash))) return err(std::string(kInvalidPath));

  auto parsed = url::parse(text);
  if (!parsed) return err(std::string(kInvalidUrl));
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->query || parsed->fragment)
    return err(std::string(kNoCredentials));
  if (!path_ok(parsed->pathname())) return err(std::string(kInvalidPath));

  if (is_fixed_kind(kind)) {
    QUILL_CHECK(check_fixed_endpoint(*parsed, fixed_base(kind)));
  } else if (is_local_kind(kind)) {
    if (parsed->scheme != "http" || !is_loopback_host(*parsed))
      return err("Local providers require HTTP on 127.0.0.1 or [::1]");
  } else {
    if (parsed->scheme != "https" || !parsed->host || parsed->host->empty())
      return err("Custom providers require a user-configured HTTPS URL");
  }
  return strip_trailing_slashes(parsed->href());
}

Result<std::string> provider_endpoint_url(const ProviderProfile& profile, std::string_view endpoint) {
  if (endpoint != "chat/completions" && endpoint != "models") return err("Unsupported provider endpoint");
  QUILL_TRY(std::string base, normalize_provider_base_url(profile.kind, profile.base_url));
  auto parsed = url::parse(base);
  if (!parsed) return err(std::string(kInvalidUrl));
  // The normalised base ends neither in "/" nor in a query: the endpoint
  // becomes one more path segment, scheme, host and port unchanged.
  return base + "/" + std::string(endpoint);
}

}  // namespace desktop::tarnel_provider
