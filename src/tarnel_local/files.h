// Every reader and the one writer of files inside a bound project folder.
// Files are reached from the root's descriptor, one entry at a time, never
// through a link; only regular files are ever read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/pipe_io.h"

namespace desktop::tarnel_local {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxProjectFile = 104'857'600;
inline constexpr std::size_t kMaxModelText = 524'288;
inline constexpr std::size_t kMaxWalkEntries = 40'000;
inline constexpr std::size_t kMaxWalkFiles = 10'000;
inline constexpr std::uint64_t kMaxScanBytes = 2'147'483'648ull;

struct ProjectFileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};

struct ProjectScan {
  std::vector<ProjectFileEntry> files;
  std::uint64_t excluded = 0;
  // Counted in `excluded` for their kind (links, FIFOs…) or size, not their
  // name: something is there, so the sync must not take them for absent.
  std::vector<std::string> withheld;
};

struct ProjectFileDigest {
  std::uint64_t size = 0;
  std::string sha256;
};

struct ProjectTextFile {
  std::string path;
  std::string content;
  std::string sha256;
  std::uint64_t size = 0;
  bool truncated = false;
};

// {"path","content","sha256","size","truncated"}
Json text_file_to_json(const ProjectTextFile& f);

Result<std::string> write_project_file(const fs::path& root, std::string_view rel, std::string_view content,
                                       std::optional<std::string_view> expected_sha);
Result<ProjectScan> scan_project_files(const fs::path& folder);
Result<std::vector<std::string>> walk_project_files(const fs::path& root);
Result<platform::UniqueFd> open_project_file(const fs::path& root, std::string_view rel);
Result<ProjectFileDigest> read_project_file_bounded(const fs::path& root, std::string_view rel);
Result<ProjectTextFile> read_project_text(const fs::path& root, std::string_view rel);

// The valid UTF-8 of `kept` when the only fault is a character cut off at its
// end; nothing when some byte sequence is invalid.
std::optional<std::size_t> utf8_prefix_before_cut(std::string_view kept);

}  // namespace desktop::tarnel_local
