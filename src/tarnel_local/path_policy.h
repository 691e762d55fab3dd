// What a project folder may be, which names inside it are visible at all,
// which relative paths may be addressed and how they resolve, and whether a
// text holds credentials. Also the sync's path rules, shared with the watch.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace desktop::tarnel_local {

namespace fs = std::filesystem;

// True when the name is excluded (hidden, reserved, build output, secrets…).
bool check_path_segment(std::string_view name);

// The folder's canonical path when it may serve as a project root.
Result<fs::path> check_project_folder(const fs::path& folder);

Status check_relative_project_path(std::string_view rel);

// The base (canonical root) joined with the segments; every existing entry
// on the way is checked not to be a link.
Result<fs::path> resolve_project_path(const fs::path& root, std::string_view rel);

bool contains_credentials(std::string_view text);

// Components compared exactly; equality counts as inside.
bool path_inside(const fs::path& path, const fs::path& base);

// The sync's admission of a project-relative path and its canonical (NFC)
// spelling.
Status check_sync_path(std::string_view rel);
// The segments of a "/"-separated relative path, empty ones kept.
std::vector<std::string_view> split_path_segments(std::string_view rel);
Result<std::string> normalize_sync_path(std::string_view rel);

// The project-folder policy plus the reserved team folder.
Result<fs::path> resolve_sync_root(const fs::path& root);

}  // namespace desktop::tarnel_local
