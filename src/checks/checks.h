// The vault checks: one read-only health report over the open vault. Pure
// rules (names, path lengths, front matter, embeds, history) sit beside the
// run that gathers their findings into fixed results.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/sqlite.h"
#include "checks/vault_walk.h"
#include "index/index.h"

namespace desktop {
class CommandTable;
}

namespace desktop::checks {

inline constexpr std::size_t kItemCap = 25;
inline constexpr std::uint64_t kNoteReadLimit = 10'485'760;
inline constexpr std::uint64_t kEmbedScanLimit = 2'097'152;
inline constexpr std::size_t kMaxFrontMatter = 65'536;
inline constexpr std::size_t kLongPathChars = 200;
inline constexpr std::int64_t kHeavyHistoryBytes = 262'144;
inline constexpr std::int64_t kHeavyHistoryRatio = 20;
inline constexpr std::int64_t kHeavyHistoryUpdates = 257;

// Document id → vault-relative path of the documents the editor holds open.
using LiveDocs = std::unordered_map<std::string, std::string>;

struct CheckItem {
  std::string path;
  std::optional<std::string> doc_id;
  std::optional<std::string> detail;
  std::optional<std::int64_t> bytes;
  bool operator==(const CheckItem&) const = default;
};

struct CheckResult {
  std::string id;
  std::int64_t count = 0;
  std::optional<std::int64_t> bytes;
  std::vector<CheckItem> items;
};

struct VaultChecks {
  std::int64_t computed_at = 0;
  std::vector<CheckResult> results;  // the 15 ids of kCheckIds, in that order
  CheckResult linked_paths;
};

// The fixed order of `results`.
extern const std::vector<std::string_view> kCheckIds;

// One note file read for the text checks. Exactly one of text and reason.
struct NoteSource {
  std::string path;
  std::optional<std::string> text;
  std::optional<std::string> reason;  // "not valid UTF-8" | "contains NUL bytes"
  std::uint64_t size = 0;
  bool indexed = false;
};

// ---- result builders ------------------------------------------------------------

// Sorted by path, then detail (null first); count before the cut; bytes null.
CheckResult check_result(std::string_view id, std::vector<CheckItem> items);
// Sorted by bytes descending, then path; bytes = sum before the cut.
CheckResult check_result_with_bytes(std::string_view id, std::vector<CheckItem> items);

// ---- name, path and front-matter rules -----------------------------------------

std::optional<CheckItem> check_windows_name(std::string_view path);
std::optional<CheckItem> check_path_length(std::string_view path);
std::optional<CheckItem> check_front_matter(std::string_view path, std::string_view text);
inline std::optional<CheckItem> check_front_matter(const NoteSource& s) {
  return s.text ? check_front_matter(s.path, *s.text) : std::nullopt;
}

// The reason a note's bytes cannot be checked as text, or none.
std::optional<std::string> unusable_text_reason(std::string_view bytes);

// ---- embeds ----------------------------------------------------------------------

// Split on '/', drops empty and "." segments, applies "..".
std::string normalize_vault_path(std::string_view path);
// "%XX" decoded; the text unchanged when the result is not UTF-8.
std::string percent_decode(std::string_view text);

// Embed targets of one note, as written, distinct, in first-seen order: the
// wikilink embeds, then the image embeds.
std::vector<std::string> collect_embed_targets(std::string_view text);

struct EmbedNameSets {
  std::unordered_set<std::string> full_paths;
  std::unordered_set<std::string> file_names;
  std::unordered_set<std::string> note_names;
};
EmbedNameSets build_embed_name_sets(const VaultWalk& walk);
bool embed_target_found(const EmbedNameSets& sets, std::string_view note_path, std::string_view target);

// ---- history ---------------------------------------------------------------------

std::optional<std::string> resolve_doc_path(const std::string& doc_id,
                                            const std::unordered_map<std::string, std::string>& id_to_path,
                                            const LiveDocs& live);
bool is_heavy_history(std::int64_t bytes, std::int64_t updates, std::uint64_t file_size);
std::string heavy_history_detail(std::int64_t bytes, std::int64_t updates, std::uint64_t file_size);

// ---- the run ---------------------------------------------------------------------

// What the run needs of the index, read in one short hold of the index lock.
struct CheckIndexData {
  std::vector<IndexNoteRow> rows;
  std::vector<UnresolvedLink> unresolved;
  std::vector<index::DocHistory> history;
};
Result<CheckIndexData> read_check_index_data(sql::Db& db);

// Reads the note files one at a time: each text passes through every text
// check and is dropped before the next file is read.
VaultChecks compute_vault_checks(const fs::path& root, CheckIndexData data, const LiveDocs& live,
                                 std::int64_t computed_at);

// The whole report. The index lock is held only while the index is read; the
// disk walk and file reads run without it.
Result<VaultChecks> run_vault_checks(const fs::path& root, index::IndexHandle& handle, const LiveDocs& live);

// Entries of `.context/trash`, newest first.
CheckResult trash_check(const fs::path& root);
// Links below the root (never entered), outside ignored names.
CheckResult linked_paths_check(const fs::path& root);

// ---- JSON ------------------------------------------------------------------------

Json check_item_json(const CheckItem& item);
Json check_result_json(const CheckResult& r);
Json vault_checks_json(const VaultChecks& c);

// `liveDocs`: an object of document id → path text.
Result<LiveDocs> parse_live_docs(const Json& value);

// Adds the module's commands to the one dispatcher table.
void register_commands(CommandTable& t);

}  // namespace desktop::checks
