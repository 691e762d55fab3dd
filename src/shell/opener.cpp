/*
 * Decides what may leave the app's page: which URLs and paths the system opener gets, and where
 * the web view itself may navigate. Both URL checks compare the lower-cased scheme from one
 * parser, so text without a valid scheme is refused. Paths are compared only after links are
 * resolved.
 */
#include "shell/opener.h"

#include <optional>

#include <fmt/format.h>

#include "base/ascii.h"

namespace desktop::shell {
namespace fs = std::filesystem;

namespace {

// The scheme of `url` in lower case: a letter, then letters, digits, '+', '-'
// or '.', up to the first ':'. Nothing for any other text.
std::optional<std::string> url_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character must be a letter: "h2:x" gives "h2", while "2h:x" gives nothing.
    if (!letter && (i == 0 || !other)) return std::nullopt;
    scheme.push_back(ascii_lower(c));
  }
  return scheme;
}

}  // namespace

bool opener_allows_url(std::string_view url) {
  auto scheme = url_scheme(url);
  return scheme && (*scheme == "http" || *scheme == "https" || *scheme == "mailto" || *scheme == "tel");
}

Result<fs::path> opener_target(const std::string& path, const std::vector<fs::path>& scopes) {
  const auto refused = [&] { return err(fmt::format("Not allowed to open path {}", path)); };
  if (path.empty() || path.find('\0') != std::string::npos) return refused();
  fs::path p(path);
  if (!p.is_absolute()) return refused();
  std::error_code ec;
  // Fails for a path that does not exist, which is then refused with the same message as a
  // forbidden one.
  const fs::path real = fs::canonical(p, ec);
  if (ec) return refused();
  for (const auto& scope : scopes) {
    const fs::path root = fs::canonical(scope, ec);
    // A scope that cannot be resolved is skipped, so the others still count.
    if (ec) continue;
    // With root /v, the file /v/a.md gives "a.md" and the root itself gives ".", both accepted;
    // /v2/a.md gives "../v2/a.md" and is refused, which a plain prefix comparison would let
    // through.
    const fs::path rel = real.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") return real;
  }
  return refused();
}

Result<std::vector<std::string>> reveal_paths(const Json& args) {
  std::vector<std::string> out;
  // A list under `paths` wins even when empty, and one entry that is not a string fails the whole
  // call.
  if (auto it = args.find("paths"); it != args.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_string()) return err("invalid args `paths` for command `reveal_item_in_dir`: expected a list of strings");
      out.push_back(p.get<std::string>());
    }
  } else if (auto one = args.find("path"); one != args.end() && one->is_string()) {
    out.push_back(one->get<std::string>());
  }
  if (out.empty())
    return err("invalid args `paths` for command `reveal_item_in_dir`: command reveal_item_in_dir missing required key paths");
  return out;
}

bool navigation_stays(const std::string& url) {
  auto scheme = url_scheme(url);
  if (!scheme) return false;
  if (*scheme == "about" || *scheme == "blob") return true;
  // The app's own pages only on its own host.
  static const char* const kOwn[] = {"quill", "pelmar-view", "asset", "ipc"};
  for (const char* own : kOwn)
    if (*scheme == own) return url.compare(scheme->size(), 3, "://") == 0;
  return false;
}

}  // namespace desktop::shell
