// Batch indexing of note paths, link resolution (the one writer of
// `links.dst_note_id`) and changes of a note's document id.
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "base/unicode.h"
#include "index/index.h"
#include "index/internal.h"

namespace desktop::index {

namespace {

using detail::cached;

// Trailing ".md" removed as often as it occurs.
std::string_view strip_md(std::string_view s) {
  while (s.size() >= 3 && s.substr(s.size() - 3) == ".md") s.remove_suffix(3);
  return s;
}

std::string_view last_segment(std::string_view s) {
  auto slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

std::string lower(std::string_view s) {
  if (!unicode::is_valid_utf8(s)) return std::string(s);
  return unicode::to_lower(s);
}

// Steps `st`, whose columns `path_col` and the one after are a note's path
// and title, handing `fn` each row's link keys (the row stays current).
template <class Fn>
Status for_each_note_keys(sql::Stmt& st, int path_col, Fn&& fn) {
  while (true) {
    QUILL_TRY(bool row, st.step());
    if (!row) return {};
    std::optional<std::string_view> title;
    if (!st.is_null(path_col + 1)) title = st.text_view(path_col + 1);
    fn(detail::link_keys(st.text_view(path_col), title));
  }
}

}  // namespace

namespace detail {

std::string_view link_name_key(std::string_view lookup) { return strip_md(last_segment(lookup)); }

// A name match comes before a title match.
const std::string* target_of_lookup(const LinkMaps& maps, const std::string& lookup) {
  if (auto it = maps.by_name.find(std::string(link_name_key(lookup))); it != maps.by_name.end()) return &it->second;
  if (auto it = maps.by_title.find(lookup); it != maps.by_title.end()) return &it->second;
  return nullptr;
}

LinkKeys link_keys(std::string_view path, const std::optional<std::string_view>& title) {
  LinkKeys k;
  k.name = lower(strip_md(last_segment(path)));
  if (title) k.title = lower(*title);
  return k;
}

void LinkMaps::add(const std::string& id, LinkKeys keys) {
  // The first note added keeps a key.
  by_name.try_emplace(std::move(keys.name), id);
  if (keys.title) by_title.try_emplace(std::move(*keys.title), id);
}

Result<LinkMaps> load_link_maps(sql::Db& db) {
  LinkMaps maps;
  QUILL_TRY(auto st, db.prepare("SELECT id, path, title FROM notes"));
  // Table order: the note added first comes first.
  QUILL_CHECK(for_each_note_keys(st, 1, [&](LinkKeys keys) { maps.add(st.text(0), std::move(keys)); }));
  return maps;
}

std::optional<std::string> link_target(const LinkMaps& maps, std::string_view raw) {
  const std::string* id = link_target_in(maps, raw);
  return id ? std::optional<std::string>(*id) : std::nullopt;
}

std::string link_lookup(std::string_view raw) {
  auto bar = raw.find('|');
  if (bar != std::string_view::npos) raw = raw.substr(0, bar);
  auto hash = raw.find('#');
  if (hash != std::string_view::npos) raw = raw.substr(0, hash);
  return unicode::is_valid_utf8(raw) ? lower(unicode::trim(raw)) : std::string(raw);
}

const std::string* link_target_in(const LinkMaps& maps, std::string_view raw) {
  return target_of_lookup(maps, link_lookup(raw));
}

}  // namespace detail

namespace {

using detail::LinkMaps;
using detail::link_target;
using detail::load_link_maps;

// Targets that moved are written one statement a link, or, when many moved
// (a first rebuild resolves nearly all links), in one statement from a
// temporary table of the new targets.
Status write_targets(sql::Db& db, const std::vector<std::pair<std::int64_t, const std::optional<std::string>*>>& moved) {
  constexpr std::size_t kOneByOne = 256, kRowSet = 200;
  if (moved.size() < kOneByOne) {
    QUILL_TRY(auto up, cached(db, "UPDATE links SET dst_note_id = ?1 WHERE id = ?2 AND dst_note_id IS NOT ?1"));
    for (const auto& [id, target] : moved) {
      up->reset();
      up->bind(1, *target).bind(2, id);
      QUILL_CHECK(up->run());
    }
    return {};
  }
  QUILL_CHECK(db.exec("CREATE TEMP TABLE IF NOT EXISTS link_targets (id INTEGER PRIMARY KEY, target TEXT);"
                      "DELETE FROM link_targets;"));
  static const std::string set_sql = [] {
    std::string sql = "INSERT INTO link_targets (id, target) VALUES ";
    for (std::size_t i = 0; i < kRowSet; ++i) sql += i ? ", (?, ?)" : "(?, ?)";
    return sql;
  }();
  std::size_t i = 0;
  for (; i + kRowSet <= moved.size(); i += kRowSet) {
    QUILL_TRY(auto st, cached(db, set_sql));
    for (std::size_t k = 0; k < kRowSet; ++k)
      st->bind(static_cast<int>(2 * k + 1), moved[i + k].first).bind(static_cast<int>(2 * k + 2), *moved[i + k].second);
    QUILL_CHECK(st->run());
  }
  for (; i < moved.size(); ++i) {
    QUILL_TRY(auto st, cached(db, "INSERT INTO link_targets (id, target) VALUES (?1, ?2)"));
    st->bind(1, moved[i].first).bind(2, *moved[i].second);
    QUILL_CHECK(st->run());
  }
  QUILL_CHECK(db.exec("UPDATE links SET dst_note_id = t.target FROM temp.link_targets t "
                      "WHERE links.id = t.id AND links.dst_note_id IS NOT t.target;"
                      "DELETE FROM link_targets;"));
  return {};
}

Status resolve_selected(sql::Db& db, sql::Stmt& select) {
  QUILL_TRY(auto maps, load_link_maps(db));
  // Many links share a target text; each text is looked up once.
  std::unordered_map<std::string, std::optional<std::string>> by_raw;
  std::vector<std::pair<std::int64_t, const std::optional<std::string>*>> moved;
  while (true) {
    QUILL_TRY(bool row, select.step());
    if (!row) break;
    auto raw = select.text_view(1);
    auto it = by_raw.find(std::string(raw));
    if (it == by_raw.end()) it = by_raw.emplace(std::string(raw), link_target(maps, raw)).first;
    const auto& target = it->second;
    // A link whose target did not change is not written.
    bool same = select.is_null(2) ? !target : (target && select.text_view(2) == *target);
    if (!same) moved.emplace_back(select.i64(0), &target);
  }
  select.reset();
  return write_targets(db, moved);
}

}  // namespace

Status resolve_all_links(sql::Db& db) {
  QUILL_TRY(auto st, db.prepare("SELECT id, dst_path_raw, dst_note_id FROM links"));
  return resolve_selected(db, st);
}

namespace {

using KeySet = std::unordered_set<std::string>;

// The maps for the given keys alone: one pass over the notes that keeps, for
// each key asked for, the first note in table order, as the full maps would.
// Nothing of the other notes is kept, so a vault's worth of keys costs no
// allocation.
Result<LinkMaps> load_link_maps_for(sql::Db& db, const KeySet& names, const KeySet& titles) {
  LinkMaps maps;
  if (names.empty() && titles.empty()) return maps;
  QUILL_TRY(auto st, db.prepare("SELECT id, path, title FROM notes"));
  QUILL_CHECK(for_each_note_keys(st, 1, [&](detail::LinkKeys keys) {
    const bool name = names.count(keys.name) && !maps.by_name.count(keys.name);
    const bool by_title = keys.title && titles.count(*keys.title) && !maps.by_title.count(*keys.title);
    if (!name && !by_title) return;
    std::string id = st.text(0);
    if (name) maps.by_name.emplace(std::move(keys.name), id);
    if (by_title) maps.by_title.emplace(std::move(*keys.title), std::move(id));
  }));
  return maps;
}

struct LinkRow {
  std::int64_t id = 0;
  std::string lookup;  // `link_lookup` of the raw text
  std::optional<std::string> dst;
};

}  // namespace

// Only links a change of the touched notes can move are looked at: theirs,
// those that point at them, and unresolved ones that name one of them as it
// is now (any other was unresolved before and finds nothing new). A note
// saved in a large vault costs its own links, not the vault's.
Status resolve_links(sql::Db& db, const std::vector<std::string>& touched) {
  if (touched.empty()) return resolve_all_links(db);
  QUILL_CHECK(detail::fill_temp_id_table(db, "touched_notes", "id", touched));
  std::vector<LinkRow> rows;
  {
    QUILL_TRY(auto st, db.prepare("SELECT id, dst_path_raw, dst_note_id FROM links "
                                  "WHERE src_note_id IN (SELECT id FROM touched_notes) "
                                  "OR dst_note_id IN (SELECT id FROM touched_notes)"));
    while (true) {
      QUILL_TRY(bool row, st.step());
      if (!row) break;
      rows.push_back({st.i64(0), detail::link_lookup(st.text_view(1)), st.opt_text(2)});
    }
  }
  KeySet touched_names, touched_titles;
  {
    QUILL_TRY(auto st, db.prepare("SELECT path, title FROM notes WHERE id IN (SELECT id FROM touched_notes)"));
    QUILL_CHECK(for_each_note_keys(st, 0, [&](detail::LinkKeys keys) {
      touched_names.insert(std::move(keys.name));
      if (keys.title) touched_titles.insert(std::move(*keys.title));
    }));
  }
  if (!touched_names.empty() || !touched_titles.empty()) {
    QUILL_TRY(auto st, db.prepare("SELECT id, dst_path_raw FROM links WHERE dst_note_id IS NULL "
                                  "AND src_note_id NOT IN (SELECT id FROM touched_notes)"));
    std::unordered_map<std::string, std::optional<std::string>> seen;  // by raw text: its lookup when it names a touched note
    while (true) {
      QUILL_TRY(bool row, st.step());
      if (!row) break;
      std::string raw(st.text_view(1));
      auto it = seen.find(raw);
      if (it == seen.end()) {
        std::string lookup = detail::link_lookup(raw);
        const bool hit = touched_names.count(std::string(detail::link_name_key(lookup))) || touched_titles.count(lookup);
        it = seen.emplace(std::move(raw), hit ? std::optional<std::string>(std::move(lookup)) : std::nullopt).first;
      }
      if (it->second) rows.push_back({st.i64(0), *it->second, std::nullopt});
    }
  }
  if (rows.empty()) return {};
  KeySet names, titles;
  for (const auto& r : rows) {
    names.emplace(detail::link_name_key(r.lookup));
    titles.insert(r.lookup);
  }
  QUILL_TRY(auto maps, load_link_maps_for(db, names, titles));
  std::vector<std::pair<std::int64_t, const std::optional<std::string>*>> moved;
  std::unordered_map<std::string, std::optional<std::string>> by_lookup;
  for (const auto& r : rows) {
    auto it = by_lookup.find(r.lookup);
    if (it == by_lookup.end()) {
      const std::string* target = detail::target_of_lookup(maps, r.lookup);
      it = by_lookup.emplace(r.lookup, target ? std::optional<std::string>(*target) : std::nullopt).first;
    }
    if (it->second != r.dst) moved.emplace_back(r.id, &it->second);
  }
  return write_targets(db, moved);
}

namespace {

// `prepared` is the text of the one note in `notes`, when the caller has it.
Result<IndexNotesReport> index_notes_with(sql::Db& db, const fs::path& vault_root, const std::vector<fs::path>& notes,
                                          const PreparedNote* prepared) {
  IndexNotesReport report;
  if (notes.empty()) return report;
  auto start = std::chrono::steady_clock::now();
  QUILL_CHECK(detail::in_item_passes(db, [&](bool savepoints) -> Result<bool> {
    report = IndexNotesReport{};
    std::vector<std::string> touched;
    for (const auto& note : notes) {
      // A path that fails midway leaves none of its rows behind.
      QUILL_TRY(auto undo, detail::ItemUndo::begin(db, savepoints, "index_note"));
      auto outcome = [&]() -> Result<NoteIndexOutcome> {
        QUILL_TRY(auto rel, detail::relative_path(vault_root, note));
        QUILL_TRY(auto known, note_id_at_path(db, rel));
        return index_note_file(db, vault_root, note, known, notes.size() == 1 ? prepared : nullptr);
      }();
      if (!outcome) {
        if (!undo.failed()) return false;
        report.failures.push_back({note, outcome.error()});
        continue;
      }
      QUILL_CHECK(undo.keep());
      if (outcome->kind == NoteIndexOutcome::Kind::Unchanged) report.unchanged.push_back(note);
      if (outcome->kind == NoteIndexOutcome::Kind::Indexed) touched.push_back(std::move(outcome->doc_id));
    }
    if (!touched.empty()) QUILL_CHECK(resolve_links(db, touched));
    return true;
  }));
  if (notes.size() >= 50) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    log::info(log::kIndex, "[index] {}: {} files ({} unchanged) in {} ms ({:.2f} ms/file)", "index_notes", notes.size(),
              report.unchanged.size(), ms, static_cast<double>(ms) / static_cast<double>(notes.size()));
  }
  return report;
}

}  // namespace

Result<IndexNotesReport> index_notes(sql::Db& db, const fs::path& vault_root, const std::vector<fs::path>& notes) {
  return index_notes_with(db, vault_root, notes, nullptr);
}

Status index_single_note(sql::Db& db, const fs::path& vault_root, const fs::path& note,
                         const PreparedNote* prepared) {
  QUILL_TRY(auto report, index_notes_with(db, vault_root, {note}, prepared));
  if (!report.failures.empty()) return err(report.failures.front().error);
  return {};
}

// ---- note identity changes ----------------------------------------------------

namespace {

Status rekey(sql::Db& db, std::string_view old_id, std::string_view new_id) {
  {
    QUILL_TRY(auto st, db.prepare("UPDATE notes SET id = ?1 WHERE id = ?2"));
    QUILL_CHECK(st.bind(1, new_id).bind(2, old_id).run());
  }
  {
    QUILL_TRY(auto st, db.prepare("DELETE FROM note_file_identity WHERE doc_id = ?1"));
    QUILL_CHECK(st.bind(1, new_id).run());
  }
  for (auto sql : {"UPDATE note_file_identity SET doc_id = ?1 WHERE doc_id = ?2",
                   "UPDATE note_tags SET note_id = ?1 WHERE note_id = ?2",
                   "UPDATE links SET src_note_id = ?1 WHERE src_note_id = ?2"}) {
    QUILL_TRY(auto st, db.prepare(sql));
    QUILL_CHECK(st.bind(1, new_id).bind(2, old_id).run());
  }
  return {};
}

}  // namespace

Result<bool> change_note_id_in_transaction(sql::Db& db, std::string_view old_id, std::string_view new_id,
                                           std::vector<std::string>& touched) {
  if (old_id == new_id) return true;
  QUILL_TRY(bool taken, detail::note_id_taken(db, new_id));
  if (taken) return false;
  QUILL_CHECK(rekey(db, old_id, new_id));
  touched.emplace_back(new_id);
  return true;
}

Result<bool> change_note_id(sql::Db& db, std::string_view rel_path, std::string_view new_id) {
  QUILL_TRY(auto tx, sql::Transaction::begin(db));
  QUILL_TRY(auto current, note_id_at_path(db, rel_path));
  if (!current) return false;  // rolled back by `tx`
  if (*current == new_id) return true;
  QUILL_TRY(bool taken, detail::note_id_taken(db, new_id));
  if (taken) return false;
  QUILL_CHECK(rekey(db, *current, new_id));
  QUILL_CHECK(resolve_all_links(db));
  QUILL_CHECK(tx.commit());
  return true;
}

}  // namespace desktop::index
