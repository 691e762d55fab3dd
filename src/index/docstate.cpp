// Tables the front end's editor and the extraction worker own: collaborative
// document state (update log, snapshots, state vectors, disk bases), note UI
// state, extracted file text and the attachment hash cache. A rebuild never
// touches any of them.
#include <unordered_map>

#include "base/unicode.h"
#include "index/index.h"
#include "index/internal.h"

namespace desktop::index {

namespace {

// Gets its answer from the first column of the first row. A query that yields no row reads as 0,
// the same as a stored zero, while a failed prepare or step stays an error, so each caller decides
// whether to pass the failure on or fall back to a value.
Result<std::int64_t> single_i64(sql::Db& db, std::string_view sql) {
  QUILL_TRY(auto st, db.prepare(sql));
  QUILL_TRY(bool row, st.step());
  if (!row) return std::int64_t{0};
  return st.i64(0);
}

enum class Nulls { Refused, Allowed };

// A column that must hold text: anything else is a type error, as a typed
// read in the database layer would report it.
Status expect_text(const sql::Stmt& st, int col, std::string_view name, Nulls nulls = Nulls::Refused) {
  // SQLite leaves the column type undefined once a read has converted the value, so this check has
  // to come before the column is read, with the statement standing on a row.
  int t = sqlite3_column_type(st.raw(), col);
  if (t == SQLITE_TEXT || (t == SQLITE_NULL && nulls == Nulls::Allowed)) return {};
  return err("Invalid column type at index " + std::to_string(col) + ", name \"" + std::string(name) + "\"");
}

Status expect_int(const sql::Stmt& st, int col, std::string_view name) {
  if (sqlite3_column_type(st.raw(), col) == SQLITE_INTEGER) return {};
  return err("Invalid column type at index " + std::to_string(col) + ", name \"" + std::string(name) + "\"");
}

}  // namespace

// ---- update log, snapshots, state vectors -------------------------------------

Result<std::int64_t> append_update(sql::Db& db, std::string_view doc_id, std::span<const std::uint8_t> update) {
  // The column name is quoted because UPDATE is an SQL keyword. The rowid returned below belongs
  // to the connection's latest insert, so no other insert may run on this connection in between;
  // the index lock held by the caller sees to that.
  QUILL_TRY(auto st, db.prepare("INSERT INTO yjs_updates (doc_id, \"update\", created_at) VALUES (?1, ?2, ?3)"));
  st.bind(1, doc_id).bind_blob(2, update.data(), update.size()).bind(3, now_millis());
  QUILL_CHECK(st.run());
  return db.last_insert_rowid();
}

Status save_snapshot(sql::Db& db, std::string_view doc_id, std::span<const std::uint8_t> snapshot,
                     std::span<const std::uint8_t> state_vector, std::optional<std::int64_t> up_to) {
  // The new snapshot and the trimming of the log belong in one transaction: if the delete lasted
  // without the snapshot, the removed updates would exist nowhere.
  QUILL_TRY(auto tx, sql::Transaction::begin(db));
  // A document without a row starts at 1. A row made by save_state_vectors holds seq 0, so its
  // first real snapshot also gets 1; a stored 4 becomes 5.
  std::int64_t seq = 1;
  {
    QUILL_TRY(auto st, db.prepare("SELECT seq FROM yjs_snapshot WHERE doc_id = ?1"));
    st.bind(1, doc_id);
    QUILL_TRY(bool row, st.step());
    if (row) {
      QUILL_CHECK(expect_int(st, 0, "seq"));
      seq = st.i64(0) + 1;
    }
  }
  {
    QUILL_TRY(auto st, db.prepare(
                           "INSERT INTO yjs_snapshot (doc_id, snapshot, state_vector, seq) VALUES (?1, ?2, ?3, ?4) "
                           "ON CONFLICT(doc_id) DO UPDATE SET snapshot = excluded.snapshot, "
                           "state_vector = excluded.state_vector, seq = excluded.seq"));
    st.bind(1, doc_id)
        .bind_blob(2, snapshot.data(), snapshot.size())
        .bind_blob(3, state_vector.data(), state_vector.size())
        .bind(4, seq);
    QUILL_CHECK(st.run());
  }
  // Only updates the snapshot already covers may go. With ids 5, 6 and 7 in the log and up_to 6,
  // row 7 stays and is replayed on top of the snapshot by load_doc_state. Without up_to the whole
  // log is kept.
  if (up_to) {
    QUILL_TRY(auto st, db.prepare("DELETE FROM yjs_updates WHERE doc_id = ?1 AND id <= ?2"));
    st.bind(1, doc_id).bind(2, *up_to);
    QUILL_CHECK(st.run());
  }
  return tx.commit();
}

Status save_state_vectors(sql::Db& db, const std::vector<StateVectorEntry>& entries) {
  if (entries.empty()) return {};
  QUILL_TRY(auto tx, sql::Transaction::begin(db));
  // On conflict only the vector changes, so an existing snapshot and its seq survive. A new row
  // gets a NULL snapshot and seq 0, which means that a row in yjs_snapshot does not prove there is
  // a snapshot; readers have to test the column.
  QUILL_TRY(auto st, db.prepare(
                         "INSERT INTO yjs_snapshot (doc_id, snapshot, state_vector, seq) VALUES (?1, NULL, ?2, 0) "
                         "ON CONFLICT(doc_id) DO UPDATE SET state_vector = excluded.state_vector"));
  for (const auto& e : entries) {
    // The statement is prepared once and run for each entry. SQLite refuses new bindings on a
    // statement that has been stepped and not reset, so the reset comes before the binds; on the
    // first round it changes nothing.
    st.reset();
    st.bind(1, e.doc_id).bind_blob(2, e.state_vector.data(), e.state_vector.size());
    QUILL_CHECK(st.run());
  }
  return tx.commit();
}

Result<std::vector<StateVectorEntry>> list_state_vectors(sql::Db& db) {
  QUILL_TRY(auto st, db.prepare("SELECT doc_id, state_vector FROM yjs_snapshot WHERE state_vector IS NOT NULL"));
  std::vector<StateVectorEntry> out;
  while (true) {
    QUILL_TRY(bool row, st.step());
    if (!row) break;
    // One row whose doc_id is not text fails the whole list rather than being left out of it.
    QUILL_CHECK(expect_text(st, 0, "doc_id"));
    out.push_back({st.text(0), st.blob(1)});
  }
  return out;
}

Status upsert_disk_base(sql::Db& db, std::string_view doc_id, std::string_view sha256) {
  // A document has one base row: a later hash overwrites the earlier one, so no history of bases
  // is kept. load_disk_drift compares these hashes with those in notes.
  QUILL_TRY(auto st, db.prepare("INSERT INTO yjs_disk_base (doc_id, sha256, updated_at) VALUES (?1, ?2, ?3) "
                                "ON CONFLICT(doc_id) DO UPDATE SET sha256 = excluded.sha256, "
                                "updated_at = excluded.updated_at"));
  st.bind(1, doc_id).bind(2, sha256).bind(3, now_millis());
  return st.run();
}

Result<std::optional<std::string>> read_disk_base(sql::Db& db, std::string_view doc_id) {
  QUILL_TRY(auto st, db.prepare("SELECT sha256 FROM yjs_disk_base WHERE doc_id = ?1"));
  st.bind(1, doc_id);
  QUILL_TRY(bool row, st.step());
  if (!row) return std::optional<std::string>();
  return st.opt_text(0);
}

Result<std::vector<DocHistory>> crdt_history_by_doc(sql::Db& db) {
  // The inner queries give one row per document and source, and the outer one adds them up.
  // Updates of 10 and 20 bytes give (2, 30), a 100-byte snapshot gives (0, 100), and the result is
  // 2 updates and 130 bytes. State vectors are not counted, and a document that has only a vector
  // does not appear.
  QUILL_TRY(auto st, db.prepare(
                         "SELECT doc_id, SUM(n), SUM(b) FROM ("
                         " SELECT doc_id, COUNT(*) AS n, COALESCE(SUM(LENGTH(\"update\")), 0) AS b"
                         " FROM yjs_updates WHERE doc_id IS NOT NULL GROUP BY doc_id"
                         " UNION ALL"
                         " SELECT doc_id, 0 AS n, LENGTH(snapshot) AS b"
                         " FROM yjs_snapshot WHERE doc_id IS NOT NULL AND snapshot IS NOT NULL"
                         ") GROUP BY doc_id"));
  std::vector<DocHistory> out;
  while (true) {
    QUILL_TRY(bool row, st.step());
    if (!row) break;
    QUILL_CHECK(expect_text(st, 0, "doc_id"));
    out.push_back({st.text(0), st.i64(1), st.i64(2)});
  }
  return out;
}

// ---- clearing, loading, pruning ------------------------------------------------

Status clear_doc_state(sql::Db& db, std::string_view doc_id) {
  // The three deletes stand or fall together, so a document is not left with, say, a disk base but
  // no log. The note's row in note_ui_state is not touched here.
  QUILL_TRY(auto tx, sql::Transaction::begin(db));
  for (auto sql : {"DELETE FROM yjs_updates WHERE doc_id = ?1", "DELETE FROM yjs_snapshot WHERE doc_id = ?1",
                   "DELETE FROM yjs_disk_base WHERE doc_id = ?1"}) {
    QUILL_TRY(auto st, db.prepare(sql));
    st.bind(1, doc_id);
    QUILL_CHECK(st.run());
  }
  return tx.commit();
}

Result<bool> doc_has_state(sql::Db& db, std::string_view doc_id) {
  // Any row counts, even one from save_state_vectors that holds a vector and no snapshot, so this
  // can answer true while load_doc_state returns neither snapshot nor updates. A disk base alone
  // does not count as state.
  for (auto sql : {"SELECT EXISTS(SELECT 1 FROM yjs_updates WHERE doc_id = ?1)",
                   "SELECT EXISTS(SELECT 1 FROM yjs_snapshot WHERE doc_id = ?1)"}) {
    QUILL_TRY(auto st, db.prepare(sql));
    st.bind(1, doc_id);
    QUILL_TRY(bool row, st.step());
    if (row && st.i64(0) != 0) return true;
  }
  return false;
}

Result<DocState> load_doc_state(sql::Db& db, std::string_view doc_id) {
  DocState out;
  {
    // The snapshot and the log are read by two statements with no transaction around them. A
    // save_snapshot between the two could trim updates that the snapshot read here lacks, so the
    // caller's index lock must span the whole call.
    QUILL_TRY(auto st, db.prepare("SELECT snapshot FROM yjs_snapshot WHERE doc_id = ?1"));
    st.bind(1, doc_id);
    QUILL_TRY(bool row, st.step());
    if (row && !st.is_null(0)) out.snapshot = st.blob(0);
  }
  // Ascending ids give the updates in the order they were appended and leave the highest id in
  // last_update_id, the value that fits save_snapshot's up_to. With an empty log last_update_id
  // stays unset.
  QUILL_TRY(auto st, db.prepare("SELECT id, \"update\" FROM yjs_updates WHERE doc_id = ?1 ORDER BY id ASC"));
  st.bind(1, doc_id);
  while (true) {
    QUILL_TRY(bool row, st.step());
    if (!row) break;
    out.last_update_id = st.i64(0);
    out.updates.push_back(st.blob(1));
  }
  return out;
}

OrphanBytes orphan_crdt_bytes(sql::Db& db) {
  OrphanBytes out;
  // Needs _live_docs to be filled on this same connection, as prune_doc_state does. If the table
  // is missing the query fails and the sum becomes 0, so a 0 can mean either no orphans or no
  // answer.
  out.snapshots = single_i64(db,
                             "SELECT COALESCE(SUM(LENGTH(snapshot)), 0) FROM yjs_snapshot "
                             "WHERE doc_id NOT IN (SELECT doc_id FROM _live_docs)")
                      .value_or(0);
  out.updates = single_i64(db,
                           "SELECT COALESCE(SUM(LENGTH(\"update\")), 0) FROM yjs_updates "
                           "WHERE doc_id NOT IN (SELECT doc_id FROM _live_docs)")
                    .value_or(0);
  return out;
}

Result<PruneCounts> prune_doc_state(sql::Db& db, const std::vector<std::string>& live) {
  // Against an empty list every doc_id passes the NOT IN test, and the deletes below would wipe
  // the state of all documents.
  if (live.empty()) return err("refusing to prune CRDT rows against an empty live set");
  QUILL_TRY(auto tx, sql::Transaction::begin(db));
  QUILL_CHECK(detail::fill_temp_id_table(db, "_live_docs", "doc_id", live));
  // The sums have to be taken after the live list is filled and before the deletes, since
  // afterwards there are no orphan rows left to measure.
  OrphanBytes sums = orphan_crdt_bytes(db);
  PruneCounts counts;
  counts.orphan_bytes = sums.snapshots + sums.updates;
  const char* deletes[] = {
      "DELETE FROM yjs_snapshot WHERE doc_id NOT IN (SELECT doc_id FROM _live_docs)",
      "DELETE FROM yjs_updates WHERE doc_id NOT IN (SELECT doc_id FROM _live_docs)",
      "DELETE FROM note_ui_state WHERE doc_id NOT IN (SELECT doc_id FROM _live_docs)",
      "DELETE FROM yjs_disk_base WHERE doc_id NOT IN (SELECT doc_id FROM _live_docs)",
  };
  // The position in the array decides which count is set, so reordering the statements means
  // changing the indexes here. changes() reports on the latest statement only and is read before
  // the next one runs. docs_removed is the number of yjs_snapshot rows deleted; a document that
  // had only logged updates adds nothing to it.
  for (int i = 0; i < 4; ++i) {
    QUILL_TRY(auto st, db.prepare(deletes[i]));
    QUILL_CHECK(st.run());
    if (i == 0) counts.docs_removed = static_cast<std::uint64_t>(db.changes());
    if (i == 1) counts.updates_removed = static_cast<std::uint64_t>(db.changes());
  }
  // Dropped so that a later orphan_crdt_bytes on this connection does not measure against an
  // outdated list.
  QUILL_CHECK(db.exec("DROP TABLE IF EXISTS _live_docs"));
  QUILL_CHECK(tx.commit());
  return counts;
}

std::int64_t database_page_stats(sql::Db& db) {
  auto count = single_i64(db, "PRAGMA page_count");
  auto size = single_i64(db, "PRAGMA page_size");
  if (!size) return 0;
  // 1000 pages of 4096 bytes give 4,096,000. Free pages inside the file are part of page_count, so
  // deleting rows does not by itself lower this figure.
  return count.value_or(0) * *size;
}

Result<std::vector<DriftedDoc>> load_disk_drift(sql::Db& db, const std::vector<DriftEntry>& entries) {
  // Both tables are read once into maps, bases by document id and hashes by note path, so that
  // each entry costs two lookups instead of two queries.
  std::unordered_map<std::string, std::string> bases;
  std::unordered_map<std::string, std::string> hashes;
  {
    QUILL_TRY(auto st, db.prepare("SELECT doc_id, sha256 FROM yjs_disk_base"));
    while (true) {
      QUILL_TRY(bool row, st.step());
      if (!row) break;
      QUILL_CHECK(expect_text(st, 0, "doc_id"));
      QUILL_CHECK(expect_text(st, 1, "sha256"));
      bases.emplace(st.text(0), st.text(1));
    }
  }
  {
    // Notes without a hash stay out of the map, so the loop below passes over them: an unknown
    // hash is not taken for drift.
    QUILL_TRY(auto st, db.prepare("SELECT path, sha256 FROM notes WHERE sha256 IS NOT NULL AND sha256 != ''"));
    while (true) {
      QUILL_TRY(bool row, st.step());
      if (!row) break;
      QUILL_CHECK(expect_text(st, 1, "sha256"));
      hashes.emplace(st.text(0), st.text(1));
    }
  }
  std::vector<DriftedDoc> out;
  for (const auto& e : entries) {
    auto b = bases.find(e.doc_id);
    if (b == bases.end()) continue;
    auto h = hashes.find(e.path);
    // An entry is reported only when both hashes are known and differ. The hash handed back is the
    // one from notes, not the base, and the files themselves are not read.
    if (h == hashes.end() || h->second == b->second) continue;
    out.push_back({e.doc_id, e.path, h->second});
  }
  return out;
}

// ---- note UI state and index sizes --------------------------------------------

Result<std::optional<std::string>> load_note_ui_state(sql::Db& db, std::string_view doc_id) {
  QUILL_TRY(auto st, db.prepare("SELECT state FROM note_ui_state WHERE doc_id = ?1"));
  st.bind(1, doc_id);
  QUILL_TRY(bool row, st.step());
  if (!row) return std::optional<std::string>();
  // A NULL state is accepted here, unlike in the other text checks; a number or blob is still an
  // error.
  QUILL_CHECK(expect_text(st, 0, "state", Nulls::Allowed));
  return st.opt_text(0);
}

Status store_note_ui_state(sql::Db& db, std::string_view doc_id, std::string_view state) {
  QUILL_TRY(auto st, db.prepare("INSERT INTO note_ui_state (doc_id, state, updated_at) VALUES (?1, ?2, ?3) "
                                "ON CONFLICT(doc_id) DO UPDATE SET state = excluded.state, "
                                "updated_at = excluded.updated_at"));
  st.bind(1, doc_id).bind(2, state).bind(3, now_millis());
  return st.run();
}

Result<FileIndexSizes> file_index_sizes(sql::Db& db) {
  QUILL_TRY(auto files, single_i64(db, "SELECT COUNT(*) FROM files"));
  // LENGTH of a text value counts characters, and the cast to BLOB makes it count bytes: "é" is 1
  // character but 2 bytes in UTF-8. A text held both in file_text and in files_fts is counted in
  // both sums, since both take up space.
  QUILL_TRY(auto text, single_i64(db, "SELECT COALESCE(SUM(length(CAST(body AS BLOB))), 0) FROM file_text"));
  QUILL_TRY(auto fts, single_i64(db,
                                 "SELECT COALESCE(SUM(length(CAST(name AS BLOB)) + length(CAST(body AS BLOB))), 0) "
                                 "FROM files_fts"));
  return FileIndexSizes{files, fts + text};
}

// ---- file rows and extracted text ---------------------------------------------

Result<bool> store_extracted_text(sql::Db& db, std::string_view rel_path, std::string_view sha256,
                                  std::string_view body, std::string_view status, bool cache_text) {
  // The cached text, the file's row and the search row change in one transaction, so a search
  // cannot find text that the files row does not yet know of.
  QUILL_TRY(auto tx, sql::Transaction::begin(db));
  std::string id;
  std::int64_t rowid = 0;
  std::string path;
  {
    // The rowid is fetched along with the id because files_fts has no path or id of its own: a
    // search row belongs to the file that has the same rowid.
    QUILL_TRY(auto st, db.prepare("SELECT id, rowid, path FROM files WHERE path = ?1"));
    st.bind(1, rel_path);
    QUILL_TRY(bool row, st.step());
    if (!row) {
      tx.rollback();
      return false;
    }
    id = st.text(0);
    rowid = st.i64(1);
    path = st.text(2);
  }
  std::optional<std::string> text_key;
  if (cache_text) {
    auto chars = static_cast<std::int64_t>(unicode::char_count(body));
    // Texts are keyed by the hash of the content, so files with equal content share one row.
    // Storing the same hash again refreshes the text and its length but leaves created_at as it
    // was.
    QUILL_TRY(auto st, db.prepare("INSERT INTO file_text (sha256, chars, body, created_at) VALUES (?1, ?2, ?3, ?4) "
                                  "ON CONFLICT(sha256) DO UPDATE SET chars = excluded.chars, body = excluded.body"));
    st.bind(1, sha256).bind(2, chars).bind(3, body).bind(4, now_millis());
    QUILL_CHECK(st.run());
    text_key = std::string(sha256);
  }
  {
    // With cache_text false, text_key is unset, so the row records the hash and status but points
    // to no cached text. The body still goes into the search table below.
    QUILL_TRY(auto st, db.prepare("UPDATE files SET sha256 = ?1, text_sha = ?2, text_status = ?3, indexed_at = ?4 "
                                  "WHERE id = ?5"));
    st.bind(1, sha256).bind(2, text_key).bind(3, status).bind(4, now_millis()).bind(5, id);
    QUILL_CHECK(st.run());
  }
  // The search row holds the last path segment: "docs/a/report.pdf" gives "report.pdf", and a path
  // without a slash is used whole.
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  {
    // The old search row must go first, because the new one takes the same rowid. On a first
    // extraction this deletes nothing.
    QUILL_TRY(auto st, db.prepare("DELETE FROM files_fts WHERE rowid = ?1"));
    st.bind(1, rowid);
    QUILL_CHECK(st.run());
  }
  {
    QUILL_TRY(auto st, db.prepare("INSERT INTO files_fts (rowid, name, body) VALUES (?1, ?2, ?3)"));
    st.bind(1, rowid).bind(2, name).bind(3, body);
    QUILL_CHECK(st.run());
  }
  QUILL_CHECK(tx.commit());
  return true;
}

Status settle_file_text_index(sql::Db& db) {
  // An insert into the column named after the table is a command to the full-text module and adds
  // no row.
  QUILL_CHECK(db.exec("INSERT INTO files_fts(files_fts) VALUES('optimize')"));
  (void)sqlite3_db_release_memory(db.raw());
  return {};
}

Result<std::optional<std::string>> cached_file_text(sql::Db& db, std::string_view sha256) {
  QUILL_TRY(auto st, db.prepare("SELECT body FROM file_text WHERE sha256 = ?1"));
  st.bind(1, sha256);
  QUILL_TRY(bool row, st.step());
  // No row means the text was never cached, which callers can tell from a cached text that is
  // empty.
  if (!row) return std::optional<std::string>();
  if (sqlite3_column_type(st.raw(), 0) != SQLITE_TEXT) {
    return err("Invalid column type at index 0, name \"body\"");
  }
  return std::optional<std::string>(st.text(0));
}

Result<std::vector<FileRow>> list_file_rows(sql::Db& db) {
  // A missing size reads as 0 and a missing status as an empty string, while ext and kind keep
  // their absence.
  QUILL_TRY(auto st, db.prepare("SELECT id, path, ext, kind, COALESCE(size, 0), COALESCE(text_status, '') "
                                "FROM files ORDER BY path"));
  std::vector<FileRow> out;
  while (true) {
    QUILL_TRY(bool row, st.step());
    if (!row) break;
    out.push_back({st.text(0), st.text(1), st.opt_text(2), st.opt_text(3), st.i64(4), st.text(5)});
  }
  return out;
}

Result<std::optional<FileText>> get_file_text(sql::Db& db, std::string_view rel_path) {
  // The join goes through text_sha, not sha256, and is a left join, so a file whose text was not
  // cached still gives a row, with 0 characters and an empty text. Only an unknown path answers
  // none.
  QUILL_TRY(auto st, db.prepare("SELECT COALESCE(f.sha256, ''), COALESCE(f.text_status, ''), "
                                "COALESCE(t.chars, 0), COALESCE(t.body, '') "
                                "FROM files f LEFT JOIN file_text t ON t.sha256 = f.text_sha WHERE f.path = ?1"));
  st.bind(1, rel_path);
  QUILL_TRY(bool row, st.step());
  if (!row) return std::optional<FileText>();
  return std::optional<FileText>(FileText{std::string(rel_path), st.text(0), st.text(1), st.i64(2), st.text(3)});
}

// ---- attachment hash cache ----------------------------------------------------

Result<HashCache> load_attachment_hashes(sql::Db& db) {
  QUILL_TRY(auto st, db.prepare("SELECT path, size, mtime_ns, sha256 FROM attachment_hashes"));
  HashCache out;
  while (true) {
    QUILL_TRY(bool row, st.step());
    if (!row) break;
    // The columns are checked before they are read, and one row of the wrong type fails the whole
    // load instead of giving a partial cache.
    QUILL_CHECK(expect_text(st, 0, "path"));
    QUILL_CHECK(expect_int(st, 1, "size"));
    QUILL_CHECK(expect_int(st, 2, "mtime_ns"));
    QUILL_CHECK(expect_text(st, 3, "sha256"));
    out.emplace(st.text(0), HashEntry{st.i64(1), st.i64(2), st.text(3)});
  }
  return out;
}

Status save_attachment_hashes(sql::Db& db, const HashCache& entries) {
  QUILL_TRY(auto tx, sql::Transaction::begin(db));
  // The map replaces the table as a whole: a path missing from it is forgotten, and an empty map
  // empties the table. Callers must therefore pass the full cache, not just what changed. The
  // transaction keeps the delete from lasting without the inserts.
  QUILL_CHECK(db.exec("DELETE FROM attachment_hashes"));
  QUILL_TRY(auto st, db.prepare("INSERT INTO attachment_hashes (path, size, mtime_ns, sha256) VALUES (?1, ?2, ?3, ?4)"));
  for (const auto& [path, e] : entries) {
    st.reset();
    st.bind(1, path).bind(2, e.size).bind(3, e.mtime_ns).bind(4, e.sha256);
    QUILL_CHECK(st.run());
  }
  return tx.commit();
}

}  // namespace desktop::index
