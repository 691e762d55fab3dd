#include "shell/opener.h"

#include <cctype>

#include <fmt/format.h>

namespace desktop::shell {
namespace fs = std::filesystem;

Result<fs::path> opener_target(const std::string& path, const std::vector<fs::path>& scopes) {
  const auto refused = [&] { return err(fmt::format("Not allowed to open path {}", path)); };
  if (path.empty() || path.find('\0') != std::string::npos) return refused();
  fs::path p(path);
  if (!p.is_absolute()) return refused();
  std::error_code ec;
  const fs::path real = fs::canonical(p, ec);
  if (ec) return refused();
  for (const auto& scope : scopes) {
    const fs::path root = fs::canonical(scope, ec);
    if (ec) continue;
    const fs::path rel = real.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") return real;
  }
  return refused();
}

Result<std::vector<std::string>> reveal_paths(const Json& args) {
  std::vector<std::string> out;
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
  const auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (scheme == "about" || scheme == "blob") return true;
  // The app's own pages only on its own host.
  static const char* const kOwn[] = {"quill", "pelmar-view", "asset", "ipc"};
  for (const char* own : kOwn)
    if (scheme == own) return url.compare(colon, 3, "://") == 0;
  return false;
}

}  // namespace desktop::shell
