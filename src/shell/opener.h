#pragma once
// What the page may hand to the system opener besides web addresses: entries
// inside a vault that is open, never anything else on the disk.
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace desktop::shell {

// The real path of `path` when it exists and lies inside one of `scopes`
// (links resolved on both sides).
Result<std::filesystem::path> opener_target(const std::string& path, const std::vector<std::filesystem::path>& scopes);

// The paths of a reveal call: `paths` (a list) or `path` (one).
Result<std::vector<std::string>> reveal_paths(const Json& args);

// Whether the main web view may go to `url` itself: only the app's own schemes
// and the frame schemes it embeds; anything else (a link in a note, a form's
// target) would take the app's page away.
bool navigation_stays(const std::string& url);

}  // namespace desktop::shell
