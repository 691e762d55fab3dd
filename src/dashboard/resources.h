// Which vault files a dashboard can ever see, and the bounded, checked read
// of one of them: ordinary files with a known extension, reached without
// links, inside the vault root, outside ignored folders, at most 10 MiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace desktop::dashboard {

inline constexpr std::uint64_t MAX_VIEW_RESOURCE_BYTES = 10'485'760;

// The text after the last '.' of the whole path, or the whole path.
std::string_view view_extension(std::string_view view_path);
bool is_view_asset(std::string_view view_path);
bool is_html_view(std::string_view view_path);

// The canonical path of the file the view path names inside the vault.
Result<std::filesystem::path> resolve_view_resource(const std::filesystem::path& root, std::string_view view_path);

// Test seams of the read; empty in the program.
struct ReadHooks {
  std::function<void()> before_open;       // between the caller's resolution and the opening
  std::function<void()> after_size_check;  // between the size check and the read
};

// The file's bytes, at most MAX_VIEW_RESOURCE_BYTES.
Result<std::vector<std::uint8_t>> read_view_resource(const std::filesystem::path& file, const ReadHooks& hooks = {});

}  // namespace desktop::dashboard
