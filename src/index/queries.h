// Read-side operations of the vault index: full-text search, tags,
// front-matter properties, note titles, wikilink targets, graph edges,
// backlinks and note facts; plus the two document batches that index notes
// under their document ids. Every operation runs on the locked index
// connection and answers the database layer's own error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/sqlite.h"

namespace desktop::index {

// ---- search ---------------------------------------------------------------

struct SearchHit {
  std::string id;
  std::string path;
  std::string title;
  std::string snippet;
  std::string kind;  // "note" or "file"
  std::optional<std::string> ext;
  double score = 0;  // bm25 rank (files +0.1); never serialised
};

inline constexpr std::size_t kSearchLimit = 100;

// Query text to FTS5 phrase-prefix terms `"word"*`. Only letters, digits,
// '-' and '_' survive; a word with no letter or digit gives no term.
std::vector<std::string> fts_query_terms(std::string_view query);

// Escapes the snippet as HTML text, then turns U+0001/U+0002 into marks.
std::string highlight_snippet(std::string_view snippet);

// Title of a file hit, derived from its path.
std::string file_hit_title(std::string_view path);

// Notes then files, stably sorted by score then path bytes, cut to 100.
std::vector<SearchHit> merge_search_hits(std::vector<SearchHit> notes, std::vector<SearchHit> files);

Result<std::vector<SearchHit>> search(sql::Db& db, std::string_view query);

// `bounded_snippet(table, column, open, close, ellipsis, tokens)`: the
// snippet chosen and marked the way the engine's snippet() does it: the same
// as the engine's over a column of at most `full_tokens` tokens; for a larger
// one, among the matches within the column's first `scan_bytes`, or, when
// none lies there, at the first match within `reach_bytes` (past that, the
// column's start).
struct SnippetLimits {
  int full_tokens = 20'000;
  int scan_bytes = 64 * 1024;
  int reach_bytes = 1024 * 1024;
};

// Adds `bounded_snippet` to the connection's full-text engine.
Status register_search_functions(sql::Db& db, const SnippetLimits& limits = {});

// The hits as the search command answers them (id, path, title, snippet,
// kind, ext), written out as `json_dump` would: building a JSON tree first
// costs about as much as a rare word's query.
std::string search_hits_json_text(const std::vector<SearchHit>& hits);

// ---- tags -----------------------------------------------------------------

struct TagCount {
  std::string name;
  std::int64_t count = 0;
};

inline constexpr std::int64_t kTagLimit = 500;

Result<std::vector<TagCount>> list_tag_counts(sql::Db& db, std::int64_t limit);
Json tag_counts_json(const std::vector<TagCount>& tags);

// ---- properties -----------------------------------------------------------

struct PropertyKeyCount {
  std::string key;
  std::uint64_t count = 0;
};

inline constexpr std::size_t kPropertyValueLimit = 200;

// Every stored front matter that parses as JSON, in the table's order.
Result<std::vector<Json>> frontmatter_values(sql::Db& db);

// The text one property item gives, none for null, arrays and objects.
std::optional<std::string> property_value_text(const Json& item);

std::vector<PropertyKeyCount> count_property_keys(const std::vector<Json>& values);
std::vector<std::string> collect_property_values(const std::vector<Json>& values, std::string_view key,
                                                 std::size_t limit);

Result<std::vector<PropertyKeyCount>> list_property_key_counts(sql::Db& db);
Result<std::vector<std::string>> distinct_property_values(sql::Db& db, std::string_view key, std::size_t limit);
Json property_key_counts_json(const std::vector<PropertyKeyCount>& keys);

// ---- notes, links, graph ----------------------------------------------------

struct NoteTitle {
  std::string id;
  std::string path;
  std::string title;
};

struct WikilinkTarget {
  std::string id;
  std::string path;
};

struct GraphEdge {
  std::string source;
  std::string target;
};

struct Backlink {
  std::string id;
  std::string path;
  std::string title;
  std::string link_text;
};

struct NoteMeta {
  std::string id;
  std::string path;
  std::string title;
  std::int64_t mtime = 0;
  std::string sha256;
  std::optional<std::string> frontmatter;
  std::vector<std::string> tags;
};

Result<std::vector<NoteTitle>> note_titles(sql::Db& db);

// The stem a wikilink's inner text names: before the first '|' and '#',
// trimmed, every trailing ".md" removed. Empty when nothing is left.
std::string wikilink_stem(std::string_view name);
// The part of the stem after its last '/'.
std::string_view wikilink_segment(std::string_view stem);
// `text` with '\', '%' and '_' escaped for LIKE ... ESCAPE '\'.
std::string like_escape(std::string_view text);

Result<std::optional<WikilinkTarget>> find_wikilink_target(sql::Db& db, std::string_view name);

Result<std::vector<GraphEdge>> query_graph_edges(sql::Db& db);
Result<std::vector<GraphEdge>> note_graph_edges(sql::Db& db, const std::vector<std::string>& note_ids);
Result<std::vector<Backlink>> query_backlinks(sql::Db& db, std::string_view note_id);
Result<std::optional<NoteMeta>> query_note_meta(sql::Db& db, std::string_view path);

// The graph commands' answer: [{source, target}, ...] in list order.
Json serialize_graph_edges(std::vector<GraphEdge> edges);

Json note_titles_json(const std::vector<NoteTitle>& titles);
// The same list, smaller: {folders: [...], notes: [folder index, file name, id,
// title or null when it is the name's stem, ...]} in list order. The page
// rebuilds each path as folder + "/" + name (the name alone in the root).
Json note_titles_compact_json(const std::vector<NoteTitle>& titles);
Json wikilink_target_json(const std::optional<WikilinkTarget>& target);
Json backlinks_json(const std::vector<Backlink>& links);
Json note_meta_json(const std::optional<NoteMeta>& meta);

// ---- document batches -----------------------------------------------------

struct BootstrapImportEntry {
  std::string doc_id;
  std::string rel_path;
  std::vector<std::uint8_t> snapshot;
  std::vector<std::uint8_t> state_vector;
  std::string sha256;
};

struct BootstrapImportFailure {
  std::size_t index = 0;  // position of the entry in the batch
  std::string doc_id;
  std::string reason;
};

struct MaterializeItem {
  std::string rel_path;
  std::optional<std::string> doc_id;
};

// One transaction: index each entry's note under its document id, then
// store snapshot and disk base of the accepted ones. Failures by entry, in
// entry order; an error fails the whole batch and leaves nothing behind.
Result<std::vector<BootstrapImportFailure>> import_bootstrap_batch(sql::Db& db, const std::filesystem::path& root,
                                                                   const std::vector<BootstrapImportEntry>& entries);

// One transaction: index each item's note and give it the item's document
// id. One `rebound` flag per item.
Result<std::vector<bool>> materialize_notes(sql::Db& db, const std::filesystem::path& root,
                                            const std::vector<MaterializeItem>& items);

}  // namespace desktop::index
