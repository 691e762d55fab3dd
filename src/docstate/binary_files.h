// The vault's non-note files: single-file tests, reads and atomic writes, and
// the listings with their hash cache in the index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "index/index.h"

namespace desktop::docstate::binary_files {

namespace fs = std::filesystem;

inline constexpr std::string_view kInvalidTreeBinaryPath = "invalid tree binary path";
inline constexpr std::string_view kInvalidAttachmentPath = "invalid attachment path";

Status check_tree_binary_path(std::string_view rel);

Result<bool> binary_file_exists_at(const fs::path& root, std::string_view rel);

struct FileStat {
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;  // ms since 1970; none before
  std::optional<std::int64_t> created;
};
Result<FileStat> file_stat_at(const fs::path& root, std::string_view rel);
Json file_stat_json(const FileStat& s);

// A whole file read into memory: larger ones are refused while reading.
inline constexpr std::uint64_t kBinaryReadCap = 100ull * 1024 * 1024;
Result<std::vector<std::uint8_t>> read_binary_file_at(const fs::path& root, std::string_view rel);

// Where a vault write lands: the parent folders exist (created as needed,
// never through a link) and the name is valid text.
struct WriteTarget {
  fs::path path;
  fs::path parent;
  std::string name;
};
Result<WriteTarget> prepare_write_target(const fs::path& root, std::string_view rel);

// Temporary sibling, then one rename over the target.
Status write_vault_binary(const fs::path& root, std::string_view rel, std::span<const std::uint8_t> bytes);

// ---- listings -------------------------------------------------------------

bool is_vault_binary_path(std::string_view rel);

struct ListedFile {
  std::string rel_path;
  fs::path abs_path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

struct BinaryEntry {
  std::string rel_path;
  std::uint64_t size = 0;
  std::string sha256;
};

struct BinaryListing {
  std::vector<BinaryEntry> entries;
  index::HashCache cache;  // the listed files only
  bool changed = false;
};

// Which cached paths a listing speaks for.
enum class ListingScope { Binaries, Attachments };
bool in_scope(ListingScope scope, std::string_view rel);

Status walk_vault_binaries(const fs::path& root, const fs::path& folder,
                           const std::function<bool(std::string_view)>& filter, std::vector<ListedFile>& out);
// `loaded` is the cache as read before the walk; only entries in `scope`
// count when telling whether the listing changed it.
Result<BinaryListing> hash_listed_files(std::vector<ListedFile> files, const index::HashCache& loaded,
                                        ListingScope scope);
Result<BinaryListing> list_vault_binaries(const fs::path& root, const index::HashCache& loaded);
Result<BinaryListing> list_attachment_files(const fs::path& root, const index::HashCache& loaded);

// Replaces the cached entries of `scope` with the listing's and keeps the
// others; nothing is written when the listing changed nothing.
void store_attachment_hash_cache(index::IndexHandle& handle, const BinaryListing& listing, ListingScope scope);

Json serialize_binary_entries(const std::vector<BinaryEntry>& entries);

}  // namespace desktop::docstate::binary_files
