// The vault's own trash `.context/trash/{stamp}/{path}`: writing recovery
// copies under a caller's stamp, and listing, reading, deleting and emptying
// them. Nothing here touches the index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace desktop::notes::trash {

namespace fs = std::filesystem;

inline constexpr std::string_view kTrashDir = ".context/trash";
inline constexpr std::size_t kListLimit = 5000;
inline constexpr std::uint64_t kReadCap = 10'485'760;

// Not empty; ASCII letters, digits, '-' and '_' only.
Status validate_trash_stamp(std::string_view stamp);

// T itself when nothing is at it, else "{stem} ({n}){ext}" for n = 2..999.
Result<std::string> free_trash_path(const fs::path& root, std::string_view trash_rel);

// Each answers the vault-relative trash path used. None ever replaces a copy
// already in the trash: a name taken meanwhile moves on to the next one.
Result<std::string> trash_note_file(const fs::path& root, std::string_view rel, std::string_view stamp);
Result<std::string> copy_into_trash(const fs::path& root, std::string_view rel, std::string_view stamp);
Result<std::string> write_trash_copy_file(const fs::path& root, std::string_view rel, std::string_view stamp,
                                          std::string_view content);

struct TrashCopy {
  std::string stamp;
  std::string rel_path;
  std::uint64_t bytes = 0;
  std::int64_t modified = 0;
};
Json trash_copies_json(const std::vector<TrashCopy>& copies);

struct EmptyTrashResult {
  std::int64_t files_removed = 0;
  std::int64_t bytes_freed = 0;
};
Json empty_trash_json(const EmptyTrashResult& r);

// Fails when `path` leaves `root`, or when an existing entry below the root
// on the way to it (the path itself included) is a link.
Status ensure_no_link_below(const fs::path& root, const fs::path& path);
Result<fs::path> recovery_copy_path(const fs::path& root, std::string_view stamp, std::string_view rel_path);

// Newest first, at most 5000.
Result<std::vector<TrashCopy>> list_recovery_copies(const fs::path& root);
Result<std::string> read_recovery_copy(const fs::path& root, std::string_view stamp, std::string_view rel_path);
Status delete_recovery_copy(const fs::path& root, std::string_view stamp, std::string_view rel_path);
Result<EmptyTrashResult> empty_vault_trash(const fs::path& root);

// Regular files and their bytes below `folder`; links are not entered.
std::pair<std::uint64_t, std::uint64_t> measure_tree(const fs::path& folder);

// The order of a listing: newest first, then stamp descending, then path.
bool copy_order(const TrashCopy& a, const TrashCopy& b);

}  // namespace desktop::notes::trash
