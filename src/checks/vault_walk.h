// One read-only inventory of the open vault for the checks and statistics:
// the index's note rows beside every file and folder found on disk. Notes are
// what the index knows, not what the extension says.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"

namespace desktop::checks {

namespace fs = std::filesystem;

struct WalkEntry {
  std::string path;        // vault-relative, '/'-joined
  std::uint64_t size = 0;  // bytes, as listed
  std::int64_t mtime = 0;  // ms since 1970, truncated; 0 before 1970
};

struct IndexNoteRow {
  std::string id;
  std::string path;
  std::string title;       // empty for NULL
  std::int64_t mtime = 0;  // whole seconds; 0 for NULL
};

struct VaultWalk {
  std::vector<WalkEntry> notes;
  std::vector<WalkEntry> attachments;
  std::vector<WalkEntry> other_files;
  std::vector<std::string> folders;
  std::vector<IndexNoteRow> rows;
  std::unordered_map<std::string, std::string> path_to_id;
  std::unordered_map<std::string, std::string> id_to_path;
};

// ---- index reads ----------------------------------------------------------------

Result<std::vector<IndexNoteRow>> list_note_rows(sql::Db& db);

struct UnresolvedLink {
  std::string src_note_id;
  std::string raw_target;  // empty for NULL
};
// Ordered by source note, then position.
Result<std::vector<UnresolvedLink>> unresolved_links(sql::Db& db);

Result<std::int64_t> tag_count(sql::Db& db);

// ---- the walk -------------------------------------------------------------------

// The walker's own name filter: the vault's ignored names without the
// portability test, so that unportable names reach the checks.
bool is_walk_skipped_name(std::string_view name);

// Visits every entry below the open directory `dir_fd` (owned here), depth
// first and without following links. Entries whose name `skip` accepts are
// left out. `visit` gets the entry's relative path, its own status and the
// directory fd with the raw name (for *at calls), and answers whether to go
// into a folder.
using WalkVisit = std::function<bool(const std::string& rel, const struct stat& st, int dir_fd, const char* raw)>;
void walk_entries(int dir_fd, const std::string& rel, const std::function<bool(std::string_view)>& skip,
                  const WalkVisit& visit);

// Walks the disk against rows already read; touches no index, never fails.
VaultWalk walk_vault_tree(const fs::path& root, std::vector<IndexNoteRow> rows);

// Reads the note rows, then walks. Fails only when the row query fails.
Result<VaultWalk> walk_vault(const fs::path& root, sql::Db& db);

// Milliseconds since 1970 of a file time, truncated; 0 before 1970.
std::int64_t millis_since_epoch(std::int64_t sec, std::int64_t nsec);

}  // namespace desktop::checks
