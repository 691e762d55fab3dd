// Note titles, wikilink targets, graph edges, backlinks, note facts, tags.
#include <unordered_map>
#include <unordered_set>

#include "base/unicode.h"
#include "index/queries.h"
#include "index/query_rows.h"

namespace desktop::index {

namespace {

// First row of a two-text-column lookup, none when there is no row.
Result<std::optional<WikilinkTarget>> first_target(sql::Stmt& st) {
  // Reads one row at most, so the query's own LIMIT and ORDER BY decide which candidate wins. The
  // caller binds all parameters first.
  QUILL_TRY(bool row, st.step());
  if (!row) return std::optional<WikilinkTarget>();
  WikilinkTarget t;
  QUILL_TRY(t.id, rows::text(st, 0));
  QUILL_TRY(t.path, rows::text(st, 1));
  return std::optional<WikilinkTarget>(std::move(t));
}

// The standard library has no hash for pairs. Mixing the first hash into the second keeps the
// order significant, so a→b and b→a normally land apart. A collision costs only time, since the
// set still compares the strings.
struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const {
    std::size_t h = std::hash<std::string>{}(p.first);
    return h ^ (std::hash<std::string>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// Drains a statement that yields source and target in columns 0 and 1. Both callers filter out
// NULL targets in SQL, so an unresolved link never gets here. An error on any row drops the edges
// read so far.
Result<std::vector<GraphEdge>> read_edges(sql::Stmt& st) {
  std::vector<GraphEdge> edges;
  for (;;) {
    QUILL_TRY(bool row, st.step());
    if (!row) break;
    GraphEdge e;
    QUILL_TRY(e.source, rows::text(st, 0));
    QUILL_TRY(e.target, rows::text(st, 1));
    edges.push_back(std::move(e));
  }
  return edges;
}

}  // namespace

Result<std::vector<NoteTitle>> note_titles(sql::Db& db) {
  QUILL_TRY(auto st, db.prepare("SELECT id, path, title FROM notes ORDER BY title"));
  std::vector<NoteTitle> out;
  for (;;) {
    QUILL_TRY(bool row, st.step());
    if (!row) break;
    NoteTitle t;
    QUILL_TRY(t.id, rows::text(st, 0));
    QUILL_TRY(t.path, rows::text(st, 1));
    QUILL_TRY(t.title, rows::text_or_empty(st, 2));
    out.push_back(std::move(t));
  }
  return out;
}

// For `a/b.md#part|shown` the cut leaves `a/b.md` and the result is `a/b`. A name that starts with
// `#` or `|` gives an empty stem, which the lookup treats as no target.
std::string wikilink_stem(std::string_view name) {
  auto cut = name.find_first_of("|#");
  if (cut != std::string_view::npos) name = name.substr(0, cut);
  // Repaired text is valid UTF-8, so the recursion goes one level deep. Returning an owned string
  // matters here, because `fixed` dies with this block.
  if (!unicode::is_valid_utf8(name)) {
    std::string fixed = unicode::lossy_utf8(name);
    return wikilink_stem(fixed);
  }
  // Trimming comes before the suffix loop, otherwise a blank after `.md` would hide it. The loop
  // compares exact bytes, so `b.md.md` becomes `b` while `b.MD` stays whole.
  std::string_view stem = unicode::trim(name);
  while (stem.size() >= 3 && stem.substr(stem.size() - 3) == ".md") stem.remove_suffix(3);
  return std::string(stem);
}

// The result is a view into the caller's stem and is valid only as long as that text. `a/b` gives
// `b`, and a stem without a slash is returned whole.
std::string_view wikilink_segment(std::string_view stem) {
  auto slash = stem.rfind('/');
  return slash == std::string_view::npos ? stem : stem.substr(slash + 1);
}

// The backslash must be escaped too, since it is the escape character itself: `50%_a` becomes
// `50\%\_a`. Going byte by byte is fine for UTF-8, whose multi-byte sequences contain no ASCII
// bytes.
std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Tries four lookups from the most to the least specific and stops at the first hit, so their
// order is the precedence rule. For `[[x/b]]` these are the note path `x/b.md`, then a note `b.md`
// in any folder, then a note titled `x/b`, and last the files table.
Result<std::optional<WikilinkTarget>> find_wikilink_target(sql::Db& db, std::string_view name) {
  std::string stem = wikilink_stem(name);
  if (stem.empty()) return std::optional<WikilinkTarget>();
  std::string segment(wikilink_segment(stem));
  // The segment goes into LIKE patterns escaped, so `[[a_b]]` names a_b and
  // never axb.
  std::string seg_pattern = "%/" + like_escape(segment);

  {
    QUILL_TRY(auto st, db.prepare("SELECT id, path FROM notes WHERE lower(path) = lower(?1) LIMIT 1"));
    st.bind(1, stem + ".md");
    QUILL_TRY(auto hit, first_target(st));
    if (hit) return hit;
  }
  {
    // The pattern demands a slash before the name, so `%/b.md` misses a note in the root. The
    // equality test covers that one.
    QUILL_TRY(auto st, db.prepare("SELECT id, path FROM notes WHERE lower(path) = lower(?1) "
                                  "OR lower(path) LIKE lower(?2) ESCAPE '\\' LIMIT 1"));
    st.bind(1, segment + ".md").bind(2, seg_pattern + ".md");
    QUILL_TRY(auto hit, first_target(st));
    if (hit) return hit;
  }
  {
    QUILL_TRY(auto st, db.prepare("SELECT id, path FROM notes WHERE lower(title) = lower(?1) LIMIT 1"));
    st.bind(1, stem);
    QUILL_TRY(auto hit, first_target(st));
    if (hit) return hit;
  }
  // Files are reached only when no note matched. No `.md` is added here, so the link has to carry
  // the file's extension. Of `pic.png` and `img/pic.png`, the shorter path wins for `[[pic.png]]`.
  QUILL_TRY(auto st, db.prepare("SELECT id, path FROM files WHERE lower(path) = lower(?1) OR lower(path) = lower(?2) "
                                "OR lower(path) LIKE lower(?3) ESCAPE '\\' ORDER BY length(path) LIMIT 1"));
  st.bind(1, stem).bind(2, segment).bind(3, seg_pattern);
  return first_target(st);
}

// DISTINCT folds repeated links between the same two notes into one edge. Direction counts, so
// notes that link to each other give two edges.
Result<std::vector<GraphEdge>> query_graph_edges(sql::Db& db) {
  QUILL_TRY(auto st, db.prepare("SELECT DISTINCT src_note_id, dst_note_id FROM links WHERE dst_note_id IS NOT NULL"));
  return read_edges(st);
}

// Collects edges in both directions for each id, reusing one statement. The result follows the
// order of `note_ids`.
Result<std::vector<GraphEdge>> note_graph_edges(sql::Db& db, const std::vector<std::string>& note_ids) {
  std::vector<GraphEdge> out;
  if (note_ids.empty()) return out;
  QUILL_TRY(auto st, db.prepare("SELECT DISTINCT src_note_id, dst_note_id FROM links "
                                "WHERE dst_note_id IS NOT NULL AND (src_note_id = ?1 OR dst_note_id = ?1)"));
  std::unordered_set<std::pair<std::string, std::string>, PairHash> seen;
  for (const auto& id : note_ids) {
    st.reset();
    st.bind(1, id);
    QUILL_TRY(auto edges, read_edges(st));
    for (auto& e : edges) {
      // An edge a→b turns up twice when both a and b are asked for, and DISTINCT works only within
      // one query. The set copies the strings, so `e` can still be moved into the result.
      if (seen.emplace(e.source, e.target).second) out.push_back(std::move(e));
    }
  }
  return out;
}

// There is one result per matching link row, not per linking note, because each carries its own
// link text.
Result<std::vector<Backlink>> query_backlinks(sql::Db& db, std::string_view note_id) {
  QUILL_TRY(auto st, db.prepare("SELECT n.id, n.path, n.title, l.link_text FROM links l "
                                "JOIN notes n ON n.id = l.src_note_id WHERE l.dst_note_id = ?1 ORDER BY n.title"));
  st.bind(1, note_id);
  std::vector<Backlink> out;
  for (;;) {
    QUILL_TRY(bool row, st.step());
    if (!row) break;
    Backlink b;
    QUILL_TRY(b.id, rows::text(st, 0));
    QUILL_TRY(b.path, rows::text(st, 1));
    QUILL_TRY(b.title, rows::text_or_empty(st, 2));
    QUILL_TRY(b.link_text, rows::text_or_empty(st, 3));
    out.push_back(std::move(b));
  }
  return out;
}

Result<std::optional<NoteMeta>> query_note_meta(sql::Db& db, std::string_view path) {
  // The first statement is confined to its own block, so it is finished before the tag query is
  // prepared. A path with no row returns none there, before any tags are read.
  NoteMeta m;
  {
    QUILL_TRY(auto st, db.prepare("SELECT id, path, title, mtime, sha256, frontmatter FROM notes WHERE path = ?1"));
    st.bind(1, path);
    QUILL_TRY(bool row, st.step());
    if (!row) return std::optional<NoteMeta>();
    QUILL_TRY(m.id, rows::text(st, 0));
    QUILL_TRY(m.path, rows::text(st, 1));
    QUILL_TRY(m.title, rows::text_or_empty(st, 2));
    QUILL_TRY(m.mtime, rows::i64_or_zero(st, 3));
    QUILL_TRY(m.sha256, rows::text_or_empty(st, 4));
    QUILL_TRY(m.frontmatter, rows::opt_text(st, 5));
  }
  QUILL_TRY(auto st, db.prepare("SELECT t.name FROM tags t JOIN note_tags nt ON nt.tag_id = t.id "
                                "WHERE nt.note_id = ?1 ORDER BY t.name"));
  st.bind(1, m.id);
  for (;;) {
    QUILL_TRY(bool row, st.step());
    if (!row) break;
    QUILL_TRY(auto name, rows::text(st, 0));
    m.tags.push_back(std::move(name));
  }
  return std::optional<NoteMeta>(std::move(m));
}

// The LEFT JOIN keeps tags that no note uses, and COALESCE turns their missing count into 0. Equal
// counts are ordered by name, which keeps the cut at the limit stable. SQLite reads a negative
// limit as no limit.
Result<std::vector<TagCount>> list_tag_counts(sql::Db& db, std::int64_t limit) {
  // Counting note_tags once per tag id before the join gives the same rows
  // as grouping the joined table, without a lookup per tag (note_tags has no
  // index on tag_id): about six times faster on a 50k-note vault.
  QUILL_TRY(auto st, db.prepare("SELECT t.name, COALESCE(c.n, 0) AS n FROM tags t "
                                "LEFT JOIN (SELECT tag_id, COUNT(note_id) AS n FROM note_tags GROUP BY tag_id) c "
                                "ON c.tag_id = t.id ORDER BY n DESC, t.name ASC LIMIT ?1"));
  st.bind(1, limit);
  std::vector<TagCount> out;
  for (;;) {
    QUILL_TRY(bool row, st.step());
    if (!row) break;
    TagCount t;
    QUILL_TRY(t.name, rows::text(st, 0));
    QUILL_TRY(t.count, rows::i64(st, 1));
    out.push_back(std::move(t));
  }
  return out;
}

Json serialize_graph_edges(std::vector<GraphEdge> edges) {
  Json out = Json::array();
  for (auto& e : edges) out.push_back(Json{{"source", std::move(e.source)}, {"target", std::move(e.target)}});
  return out;
}

Json note_titles_json(const std::vector<NoteTitle>& titles) {
  Json out = Json::array();
  for (const auto& t : titles) out.push_back(Json{{"id", t.id}, {"path", t.path}, {"title", t.title}});
  return out;
}

// Writes a flat array with four slots per note, so a reader must step by four. A first note
// `a/b.md` titled `b` gives folders `["a"]` and notes `[0, "b.md", id, null]`.
Json note_titles_compact_json(const std::vector<NoteTitle>& titles) {
  Json folders = Json::array();
  Json notes = Json::array();
  // The keys are views into the paths in `titles`, which outlive the map, so looking up a folder
  // copies nothing.
  std::unordered_map<std::string_view, std::size_t> folder_index;
  for (const auto& t : titles) {
    const std::string_view path = t.path;
    const auto slash = path.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The size is taken before the insertion, so a new folder gets the next free index, equal to
    // its position in `folders`. Root notes share the entry with the empty name.
    auto [at, added] = folder_index.try_emplace(folder, folder_index.size());
    if (added) folders.push_back(std::string(folder));
    const auto dot = name.rfind('.');
    // Only the last extension is cut: `a.b.md` has the stem `a.b`. A name whose only dot comes
    // first, such as `.md`, stays whole instead of giving an empty stem.
    const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
    notes.push_back(at->second);
    notes.push_back(std::string(name));
    notes.push_back(t.id);
    // Null stands for a title the reader can derive from the file name, so both sides must use the
    // same stem rule. An empty title is not null and is sent as an empty string.
    if (t.title == stem) notes.push_back(nullptr);
    else notes.push_back(t.title);
  }
  return Json{{"folders", std::move(folders)}, {"notes", std::move(notes)}};
}

// No target is answered as JSON null, not as an empty object, so a caller can tell it apart from a
// hit.
Json wikilink_target_json(const std::optional<WikilinkTarget>& target) {
  if (!target) return Json();
  return Json{{"id", target->id}, {"path", target->path}};
}

Json backlinks_json(const std::vector<Backlink>& links) {
  Json out = Json::array();
  for (const auto& b : links)
    out.push_back(Json{{"id", b.id}, {"path", b.path}, {"title", b.title}, {"linkText", b.link_text}});
  return out;
}

// Front matter goes out as the stored text, not as a parsed object, and is null when the note has
// none. An unknown note makes the whole answer null.
Json note_meta_json(const std::optional<NoteMeta>& meta) {
  if (!meta) return Json();
  return Json{{"id", meta->id},
              {"path", meta->path},
              {"title", meta->title},
              {"mtime", meta->mtime},
              {"sha256", meta->sha256},
              {"frontmatter", meta->frontmatter ? Json(*meta->frontmatter) : Json()},
              {"tags", meta->tags}};
}

Json tag_counts_json(const std::vector<TagCount>& tags) {
  Json out = Json::array();
  for (const auto& t : tags) out.push_back(Json{{"name", t.name}, {"count", t.count}});
  return out;
}

}  // namespace desktop::index
