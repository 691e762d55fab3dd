// Copying files and folders across the border of the open vault: importing
// from anywhere into a vault folder under free names, and exporting a vault
// file or folder to a path outside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace desktop::notes::import_export {

namespace fs = std::filesystem;

struct ImportResult {
  std::vector<std::string> imported;  // vault-relative, one per imported source
  std::uint64_t files = 0;
  std::uint64_t skipped = 0;
};
Json import_result_json(const ImportResult& r);

// Markdown names end in ".md" ("a.MARKDOWN" -> "a.md"); others stay.
std::string import_file_name(std::string_view name);

// The first candidate among `name`, `{stem} 2{ext}` … `{stem} 10000{ext}` in
// `dest` with nothing at it (a link, even a broken one, counts as taken).
Result<std::string> free_import_name(const fs::path& root, std::string_view dest, std::string_view name,
                                     bool is_folder);

// Never fails as a whole: what cannot be imported counts in `skipped`.
ImportResult import_sources(const fs::path& root, std::string_view dest, const std::vector<std::string>& sources);

// Files named exactly "*.md" at or below `path` (links followed).
void collect_markdown_files(const fs::path& path, std::vector<fs::path>& out);

Status export_vault_path(const fs::path& root, std::string_view rel, const fs::path& dest);

}  // namespace desktop::notes::import_export
