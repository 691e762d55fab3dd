// Reconciling the file-derived tables with the disk (rebuild), and the upkeep
// after single file operations: removals, renames and `files` rows.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "base/hash.h"
#include "base/log.h"
#include "base/unicode.h"
#include "extract/extract.h"
#include "index/index.h"
#include "index/internal.h"
#include "vault/vault.h"

namespace desktop::index {

namespace {

using detail::cached;

struct NoteSnap {
  std::string id;
  std::int64_t mtime = 0;
  std::int64_t rowid = 0;
};
struct FolderSnap {
  std::optional<std::string> parent;
  std::string name;
};

std::optional<std::string> parent_of(std::string_view rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(rel.substr(0, slash));
}

std::string name_of(std::string_view rel) {
  auto slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

Status write_folder_row(sql::Db& db, const std::string& rel) {
  if (rel.empty()) return {};
  std::string name = name_of(rel);
  if (!unicode::is_valid_utf8(name)) name.clear();
  QUILL_TRY(auto st, cached(db,
                            "INSERT INTO folders (id, parent_id, name, path) VALUES (?1, ?2, ?3, ?1) "
                            "ON CONFLICT(id) DO UPDATE SET parent_id=excluded.parent_id, name=excluded.name"));
  st->bind(1, rel).bind(2, parent_of(rel)).bind(3, name);
  return st->run();
}

// One recursive walk that never follows links and never enters an ignored
// folder. `visit` gets (absolute path, relative path, kind).
enum class EntryKind { Dir, File, Other };

template <class Visit>
Status walk(const fs::path& dir, const std::string& rel_prefix, Visit& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};  // unreadable folders are skipped silently
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), e->d_type});
  }
  ::closedir(d);
  for (auto& e : entries) {
    // A name that is not UTF-8 has no vault-relative form; leave it out.
    if (!unicode::is_valid_utf8(e.name)) continue;
    if (vault::is_ignored_name(e.name)) continue;
    fs::path abs = dir / e.name;
    EntryKind kind = EntryKind::Other;
    unsigned char t = e.type;
    if (t == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(abs.c_str(), &st) != 0) continue;
      t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (t == DT_DIR) kind = EntryKind::Dir;
    else if (t == DT_REG) kind = EntryKind::File;
    std::string rel = rel_prefix.empty() ? e.name : rel_prefix + "/" + e.name;
    QUILL_CHECK(visit(abs, rel, kind));
    if (kind == EntryKind::Dir) QUILL_CHECK(walk(abs, rel, visit));
  }
  return {};
}

Result<std::optional<FileSnapshotRow>> file_snapshot_at(sql::Db& db, const std::string& rel) {
  QUILL_TRY(auto st, cached(db, "SELECT id, size, mtime, text_status FROM files WHERE path = ?1"));
  st->bind(1, rel);
  QUILL_TRY(bool row, st->step());
  if (!row) return std::optional<FileSnapshotRow>();
  return std::optional<FileSnapshotRow>(FileSnapshotRow{st->text(0), st->opt_i64(1).value_or(-1),
                                                        st->opt_i64(2).value_or(-1), st->opt_text(3).value_or("")});
}

}  // namespace

Status upsert_folder_row(sql::Db& db, const fs::path& vault_root, const fs::path& folder) {
  QUILL_TRY(auto rel, vault::vault_relative_path(vault_root, folder));
  return write_folder_row(db, rel);
}

Result<bool> upsert_file_row(sql::Db& db, std::string_view rel_path, const fs::path& abs_path,
                             const std::optional<FileSnapshotRow>& previous) {
  struct stat st;
  std::int64_t size = -1;
  std::int64_t mtime = 0;
  if (::stat(abs_path.c_str(), &st) == 0) {
    size = static_cast<std::int64_t>(st.st_size);
    mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
  }
  if (previous && previous->size == size && previous->mtime == mtime && previous->text_status != "pending") {
    return false;
  }
  std::string name = name_of(rel_path);
  if (!unicode::is_valid_utf8(name)) name.clear();
  auto ext = lowercase_extension(rel_path);
  std::string kind(extract::file_kind_name(ext ? std::string_view(*ext) : std::string_view()));
  std::string id = previous ? previous->id : uuid_v4();
  {
    QUILL_TRY(auto ins, cached(db,
                               "INSERT INTO files (id, path, ext, kind, size, mtime, sha256, text_sha, text_status, "
                               "indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, NULL, 'pending', NULL) "
                               "ON CONFLICT(id) DO UPDATE SET path = excluded.path, ext = excluded.ext, "
                               "kind = excluded.kind, size = excluded.size, mtime = excluded.mtime, sha256 = NULL, "
                               "text_sha = NULL, text_status = 'pending', indexed_at = NULL"));
    ins->bind(1, id).bind(2, rel_path).bind(3, ext).bind(4, kind).bind(5, size).bind(6, mtime);
    QUILL_CHECK(ins->run());
  }
  std::int64_t rowid = 0;
  {
    QUILL_TRY(auto q, cached(db, "SELECT rowid FROM files WHERE id = ?1"));
    q->bind(1, id);
    QUILL_TRY(bool row, q->step());
    if (!row) return err("Query returned no rows");
    rowid = q->i64(0);
  }
  {
    QUILL_TRY(auto del, cached(db, "DELETE FROM files_fts WHERE rowid = ?1"));
    del->bind(1, rowid);
    QUILL_CHECK(del->run());
  }
  QUILL_TRY(auto fts, cached(db, "INSERT INTO files_fts (rowid, name, body) VALUES (?1, ?2, '')"));
  fts->bind(1, rowid).bind(2, name);
  QUILL_CHECK(fts->run());
  return true;
}

Status delete_note_rows(sql::Db& db, std::string_view note_id, std::int64_t rowid) {
  {
    QUILL_TRY(auto st, cached(db, "DELETE FROM notes_fts WHERE rowid = ?1"));
    st->bind(1, rowid);
    QUILL_CHECK(st->run());
  }
  for (const char* sql : {"DELETE FROM note_tags WHERE note_id = ?1", "DELETE FROM links WHERE src_note_id = ?1",
                          "DELETE FROM notes WHERE id = ?1"}) {
    QUILL_TRY(auto st, cached(db, sql));
    st->bind(1, note_id);
    QUILL_CHECK(st->run());
  }
  return {};
}

Status delete_file_rows(sql::Db& db, std::string_view file_id) {
  std::optional<std::int64_t> rowid;
  {
    QUILL_TRY(auto st, cached(db, "SELECT rowid FROM files WHERE id = ?1"));
    st->bind(1, file_id);
    QUILL_TRY(bool row, st->step());
    if (row) rowid = st->i64(0);
  }
  if (rowid) {
    QUILL_TRY(auto st, cached(db, "DELETE FROM files_fts WHERE rowid = ?1"));
    st->bind(1, *rowid);
    QUILL_CHECK(st->run());
  }
  QUILL_TRY(auto st, cached(db, "DELETE FROM files WHERE id = ?1"));
  st->bind(1, file_id);
  return st->run();
}

void enqueue_extraction(const ExtractSender* sender, std::vector<ExtractJob> jobs) {
  if (!sender || jobs.empty()) return;
  (void)sender->send(std::move(jobs));
}

// ---- rebuild ------------------------------------------------------------------

Result<RebuildReport> rebuild(sql::Db& db, const fs::path& vault_root) {
  auto start = std::chrono::steady_clock::now();
  QUILL_TRY(auto tx, sql::Transaction::begin(db));

  std::unordered_map<std::string, NoteSnap> notes_snap;
  std::unordered_map<std::string, FolderSnap> folders_snap;
  std::unordered_map<std::string, FileSnapshotRow> files_snap;
  {
    QUILL_TRY(auto st, db.prepare("SELECT path, id, mtime, rowid FROM notes"));
    while (true) {
      QUILL_TRY(bool row, st.step());
      if (!row) break;
      notes_snap.emplace(st.text(0), NoteSnap{st.text(1), st.opt_i64(2).value_or(0), st.i64(3)});
    }
  }
  {
    QUILL_TRY(auto st, db.prepare("SELECT path, parent_id, name FROM folders"));
    while (true) {
      QUILL_TRY(bool row, st.step());
      if (!row) break;
      folders_snap.emplace(st.text(0), FolderSnap{st.opt_text(1), st.text(2)});
    }
  }
  {
    QUILL_TRY(auto st, db.prepare("SELECT path, id, size, mtime, text_status FROM files"));
    while (true) {
      QUILL_TRY(bool row, st.step());
      if (!row) break;
      files_snap.emplace(st.text(0), FileSnapshotRow{st.text(1), st.opt_i64(2).value_or(-1),
                                                     st.opt_i64(3).value_or(-1), st.opt_text(4).value_or("")});
    }
  }

  std::unordered_set<std::string> seen_notes, seen_files, seen_folders;
  RebuildReport report;
  std::size_t indexed = 0, folder_writes = 0, stale = 0;
  bool links_dirty = false, folders_deleted = false;

  auto visit = [&](const fs::path& abs, const std::string& rel, EntryKind kind) -> Status {
    if (kind == EntryKind::Dir) {
      std::string name = name_of(rel);
      auto parent = parent_of(rel);
      auto it = folders_snap.find(rel);
      bool unchanged = it != folders_snap.end() && it->second.parent == parent && it->second.name == name;
      seen_folders.insert(rel);
      if (!unchanged) {
        QUILL_CHECK(write_folder_row(db, rel));
        ++folder_writes;
      }
      return {};
    }
    if (kind != EntryKind::File) return {};
    if (vault::has_extension_in(name_of(rel), vault::NOTE_EXTENSIONS)) {
      std::int64_t mtime = file_mtime_secs(abs);
      seen_notes.insert(rel);
      auto it = notes_snap.find(rel);
      if (it == notes_snap.end()) {
        QUILL_TRY(auto outcome, skip_unreadable_note(index_note_file(db, vault_root, abs, std::nullopt), abs));
        if (outcome.kind == NoteIndexOutcome::Kind::Skipped) {
          ++report.skipped;
        } else {
          ++indexed;
          links_dirty = true;
        }
      } else if (it->second.mtime == mtime) {
        QUILL_CHECK(record_file_identity(db, it->second.id, rel, abs));
      } else {
        QUILL_TRY(auto outcome, skip_unreadable_note(index_note_file(db, vault_root, abs, it->second.id), abs));
        if (outcome.kind == NoteIndexOutcome::Kind::Skipped) {
          ++report.skipped;
        } else if (outcome.kind == NoteIndexOutcome::Kind::Indexed) {
          ++indexed;
          links_dirty = true;
        }
      }
      return {};
    }
    if (!vault::is_tree_binary_path(rel)) return {};
    auto it = files_snap.find(rel);
    std::optional<FileSnapshotRow> prev;
    if (it != files_snap.end()) prev = it->second;
    QUILL_TRY(bool changed, upsert_file_row(db, rel, abs, prev));
    if (changed) report.jobs.push_back(abs);
    seen_files.insert(rel);
    return {};
  };
  QUILL_CHECK(walk(vault_root, std::string(), visit));

  for (const auto& [path, snap] : notes_snap) {
    if (seen_notes.count(path)) continue;
    QUILL_TRY(auto now, note_id_at_path(db, path));
    // Gone, or taken over by another note during this walk.
    if (!now || *now != snap.id) continue;
    QUILL_CHECK(delete_note_rows(db, snap.id, snap.rowid));
    ++stale;
    links_dirty = true;
  }
  for (const auto& [path, snap] : files_snap) {
    if (seen_files.count(path)) continue;
    QUILL_CHECK(delete_file_rows(db, snap.id));
    ++stale;
  }
  {
    std::vector<std::string> gone;
    {
      QUILL_TRY(auto st, db.prepare("SELECT path FROM folders"));
      while (true) {
        QUILL_TRY(bool row, st.step());
        if (!row) break;
        std::string p = st.text(0);
        if (!seen_folders.count(p)) gone.push_back(std::move(p));
      }
    }
    QUILL_TRY(auto del, db.prepare("DELETE FROM folders WHERE path = ?1"));
    for (const auto& p : gone) {
      del.reset();
      del.bind(1, p);
      QUILL_CHECK(del.run());
      ++stale;
      folders_deleted = true;
    }
  }
  if (links_dirty) QUILL_CHECK(resolve_all_links(db));
  QUILL_CHECK(tx.commit());

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  log::info(log::kIndex, "[index] rebuild: {} notes, {} files to extract, {} folder writes, {} stale{}, {} ms", indexed,
            report.jobs.size(), folder_writes, stale, folders_deleted ? " (folders)" : "", ms);
  report.notes_on_disk = seen_notes.size();
  return report;
}

// ---- upkeep -------------------------------------------------------------------

namespace {

// Removes the note at `rel`, the notes under it and its folder rows; the ids
// of the removed notes are appended to `removed`.
Status remove_one_path(sql::Db& db, const std::string& rel, std::vector<std::string>& removed) {
  auto under = detail::under_bounds(rel);
  std::vector<std::pair<std::string, std::int64_t>> doomed;
  {
    QUILL_TRY(auto st, db.prepare("SELECT id, rowid FROM notes WHERE path = ?1"));
    st.bind(1, rel);
    QUILL_TRY(bool row, st.step());
    if (row) doomed.emplace_back(st.text(0), st.i64(1));
  }
  {
    QUILL_TRY(auto st, db.prepare("SELECT id, rowid FROM notes WHERE path >= ?1 AND path < ?2"));
    st.bind(1, under.lower).bind(2, under.upper);
    while (true) {
      QUILL_TRY(bool row, st.step());
      if (!row) break;
      doomed.emplace_back(st.text(0), st.i64(1));
    }
  }
  for (const auto& [id, rowid] : doomed) QUILL_CHECK(delete_note_rows(db, id, rowid));
  {
    QUILL_TRY(auto st, db.prepare("DELETE FROM folders WHERE id = ?1 OR (path >= ?2 AND path < ?3)"));
    st.bind(1, rel).bind(2, under.lower).bind(3, under.upper);
    QUILL_CHECK(st.run());
  }
  for (auto& d : doomed) removed.push_back(std::move(d.first));
  return {};
}

}  // namespace

Result<std::vector<PathFailure>> remove_index_paths(sql::Db& db, const fs::path& vault_root,
                                                    const std::vector<fs::path>& paths) {
  std::vector<PathFailure> failures;
  if (paths.empty()) return failures;
  QUILL_TRY(auto tx, sql::Transaction::begin(db));
  std::vector<std::string> removed;
  for (const auto& path : paths) {
    // Each path under its own savepoint, so a failure midway leaves none of
    // that path's deletions (and no link still pointing at a deleted note).
    QUILL_TRY(auto sp, sql::Savepoint::begin(db, "remove_path"));
    std::vector<std::string> mine;
    auto st = [&]() -> Status {
      QUILL_TRY(auto rel, detail::relative_path(vault_root, path));
      return remove_one_path(db, rel, mine);
    }();
    if (!st) {
      sp.rollback();
      failures.push_back({path, st.error()});
      continue;
    }
    QUILL_CHECK(sp.release());
    for (auto& id : mine) removed.push_back(std::move(id));
  }
  if (!removed.empty()) QUILL_CHECK(resolve_links(db, removed));
  QUILL_CHECK(tx.commit());
  return failures;
}

Status remove_index_path(sql::Db& db, const fs::path& vault_root, const fs::path& path) {
  QUILL_TRY(auto failures, remove_index_paths(db, vault_root, {path}));
  if (!failures.empty()) return err(failures.front().error);
  return {};
}

Status rename_index_path(sql::Db& db, const fs::path& vault_root, const fs::path& from, const fs::path& to) {
  QUILL_TRY(auto old_rel, detail::relative_path(vault_root, from));
  QUILL_TRY(auto new_rel, detail::relative_path(vault_root, to));
  QUILL_TRY(auto tx, sql::Transaction::begin(db));
  QUILL_TRY(auto update, db.prepare("UPDATE notes SET path = ?1 WHERE id = ?2"));
  QUILL_TRY(auto own, note_id_at_path(db, old_rel));
  if (own) {
    update.bind(1, new_rel).bind(2, *own);
    QUILL_CHECK(update.run());
    QUILL_CHECK(record_file_identity(db, *own, new_rel, to));
  }
  std::vector<std::pair<std::string, std::string>> below;
  {
    auto under = detail::under_bounds(old_rel);
    QUILL_TRY(auto st, db.prepare("SELECT id, path FROM notes WHERE path >= ?1 AND path < ?2"));
    st.bind(1, under.lower).bind(2, under.upper);
    while (true) {
      QUILL_TRY(bool row, st.step());
      if (!row) break;
      below.emplace_back(st.text(0), st.text(1));
    }
  }
  for (const auto& [id, old_path] : below) {
    std::string moved = new_rel + "/" + old_path.substr(old_rel.size() + 1);
    update.reset();
    update.bind(1, moved).bind(2, id);
    QUILL_CHECK(update.run());
    QUILL_CHECK(record_file_identity(db, id, moved, vault_root / moved));
  }
  QUILL_CHECK(resolve_all_links(db));
  return tx.commit();
}

Result<std::vector<ExtractJob>> sync_file_rows(sql::Db& db, const fs::path& vault_root,
                                               const std::vector<fs::path>& paths) {
  std::vector<ExtractJob> jobs;
  if (paths.empty()) return jobs;
  QUILL_TRY(auto tx, sql::Transaction::begin(db));
  for (const auto& path : paths) {
    auto rel = detail::relative_path(vault_root, path);
    if (!rel) continue;
    if (!vault::is_tree_binary_path(*rel)) continue;
    QUILL_TRY(auto prev, file_snapshot_at(db, *rel));
    // A row that fails midway is rolled back to its savepoint, not left half
    // written.
    QUILL_TRY(auto sp, sql::Savepoint::begin(db, "sync_file_row"));
    auto changed = upsert_file_row(db, *rel, path, prev);
    if (!changed) {
      sp.rollback();
      std::fprintf(stderr, "[index] file row failed for %s: %s\n", rel->c_str(), changed.error().c_str());
      continue;
    }
    QUILL_CHECK(sp.release());
    if (*changed) jobs.push_back(path);
  }
  QUILL_CHECK(tx.commit());
  return jobs;
}

Status remove_file_rows(sql::Db& db, const fs::path& vault_root, const std::vector<fs::path>& paths) {
  if (paths.empty()) return {};
  QUILL_TRY(auto tx, sql::Transaction::begin(db));
  for (const auto& path : paths) {
    auto rel = detail::relative_path(vault_root, path);
    if (!rel) continue;
    auto under = detail::under_bounds(*rel);
    std::vector<std::string> ids;
    {
      QUILL_TRY(auto st, db.prepare("SELECT id FROM files WHERE path = ?1 OR (path >= ?2 AND path < ?3)"));
      st.bind(1, *rel).bind(2, under.lower).bind(3, under.upper);
      while (true) {
        QUILL_TRY(bool row, st.step());
        if (!row) break;
        ids.push_back(st.text(0));
      }
    }
    for (const auto& id : ids) QUILL_CHECK(delete_file_rows(db, id));
  }
  return tx.commit();
}

Result<LinkCounts> link_counts(sql::Db& db) {
  QUILL_TRY(auto st, db.prepare("SELECT COUNT(dst_note_id), COUNT(*) - COUNT(dst_note_id) FROM links"));
  QUILL_TRY(bool row, st.step());
  if (!row) return LinkCounts{};
  return LinkCounts{st.i64(0), st.i64(1)};
}

}  // namespace desktop::index
