// Helpers shared by the index's source files; not for other modules.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/pool.h"
#include "base/sqlite.h"
#include "index/index.h"
#include "parse/parse.h"

namespace desktop::index::detail {

// Per-item undo for a batch of notes in one transaction. The full-text table
// writes its pending terms out at every savepoint, a segment per note, so a
// first pass runs without savepoints; an item that fails after it changed rows
// spoils that pass, and the batch is rolled back and run again with one
// savepoint per item.
class ItemUndo {
 public:
  static Result<ItemUndo> begin(sql::Db& db, bool savepoint, const char* name) {
    std::optional<sql::Savepoint> sp;
    if (savepoint) {
      QUILL_TRY(auto begun, sql::Savepoint::begin(db, name));
      sp.emplace(std::move(begun));
    }
    return ItemUndo(db, std::move(sp));
  }
  // The item failed: its rows are undone. False when the pass must be run again.
  bool failed() {
    if (sp_) {
      sp_->rollback();
      return true;
    }
    return sqlite3_total_changes64(db_->raw()) == changes_;
  }
  // The item's rows stay.
  Status keep() { return sp_ ? sp_->release() : Status{}; }

 private:
  ItemUndo(sql::Db& db, std::optional<sql::Savepoint> sp)
      : db_(&db), sp_(std::move(sp)), changes_(sqlite3_total_changes64(db.raw())) {}
  sql::Db* db_;
  std::optional<sql::Savepoint> sp_;
  std::int64_t changes_;
};

// Runs `pass(savepoints)` in a transaction and commits it: first without
// savepoints, then, when that pass answered false (an item failed midway) or
// failed, once more with them.
template <class Pass>
Status in_item_passes(sql::Db& db, Pass pass) {
  auto attempt = [&](bool savepoints) -> Result<bool> {
    QUILL_TRY(auto tx, sql::Transaction::begin(db));
    QUILL_TRY(bool whole, pass(savepoints));
    if (!whole) {
      tx.rollback();
      return false;
    }
    QUILL_CHECK(tx.commit());
    return true;
  };
  auto first = attempt(false);
  if (first && *first) return {};
  QUILL_TRY(bool whole, attempt(true));
  if (!whole) return err("a batch item could not be undone");
  return {};
}

// Runs `fn(i)` for i in [0, n) on the blocking pool, `chunk` at a time, and
// returns when all have run.
template <class Fn>
void parallel_for(std::size_t n, std::size_t chunk, Fn fn) {
  std::size_t hw = std::thread::hardware_concurrency();
  std::size_t tasks = std::min<std::size_t>(hw > 1 ? hw : 1, (n + chunk - 1) / chunk);
  if (tasks <= 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = tasks;
  auto body = [&] {
    for (std::size_t at; (at = next.fetch_add(chunk)) < n;)
      for (std::size_t i = at; i < std::min(n, at + chunk); ++i) fn(i);
    std::lock_guard lock(mu);
    if (--running == 0) cv.notify_all();
  };
  for (std::size_t t = 1; t < tasks; ++t) blocking_pool().spawn(body);
  body();
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return running == 0; });
}

// Lets a large structure go on the pool: freeing a vault's worth of small
// blocks is not worth the caller's wait.
template <class T>
void free_on_pool(T& v) {
  auto held = std::make_shared<T>(std::move(v));
  v = T();
  blocking_pool().spawn([held = std::move(held)]() mutable { held.reset(); });
}

// A statement kept on the connection, reset when the scope ends so that no
// half-stepped statement outlives its use.
class CachedStmt {
 public:
  explicit CachedStmt(sql::Stmt* s) : s_(s) {}
  CachedStmt(CachedStmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  CachedStmt(const CachedStmt&) = delete;
  CachedStmt& operator=(const CachedStmt&) = delete;
  CachedStmt& operator=(CachedStmt&&) = delete;
  ~CachedStmt() {
    if (s_) s_->reset();
  }
  sql::Stmt* operator->() { return s_; }
  sql::Stmt& operator*() { return *s_; }

 private:
  sql::Stmt* s_;
};

inline Result<CachedStmt> cached(sql::Db& db, std::string_view sql) {
  QUILL_TRY(auto* s, db.cached(sql));
  return CachedStmt(s);
}

// Whether a note of the index holds the id.
inline Result<bool> note_id_taken(sql::Db& db, std::string_view id) {
  QUILL_TRY(auto st, cached(db, "SELECT 1 FROM notes WHERE id = ?1"));
  st->bind(1, id);
  return st->step();
}

// "{head}{row}, {row}, ..." with `n` rows.
inline std::string multi_row_sql(std::string_view head, std::string_view row, std::size_t n) {
  std::string sql(head);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) sql += ", ";
    sql += row;
  }
  return sql;
}

// Empties the temporary one-column table `table` (created when missing) and
// fills it with `ids`; both names are fixed by the callers, never input.
inline Status fill_temp_id_table(sql::Db& db, std::string_view table, std::string_view column,
                                 const std::vector<std::string>& ids) {
  const std::string t(table), c(column);
  QUILL_CHECK(db.exec("CREATE TEMP TABLE IF NOT EXISTS " + t + " (" + c + " TEXT PRIMARY KEY);DELETE FROM " + t + ";"));
  QUILL_TRY(auto ins, db.prepare("INSERT OR IGNORE INTO " + t + " (" + c + ") VALUES (?1)"));
  for (const auto& id : ids) {
    ins.reset();
    ins.bind(1, id);
    QUILL_CHECK(ins.run());
  }
  return ok_status();
}

// A note's keys for link resolution: its file name without ".md", and its
// title, both lower-cased.
struct LinkKeys {
  std::string name;
  std::optional<std::string> title;
};
LinkKeys link_keys(std::string_view path, const std::optional<std::string_view>& title);

// Link resolution's lookup: notes by name key and by title (first note in
// table order keeps a key), and the target of a link's raw text.
struct LinkMaps {
  std::unordered_map<std::string, std::string> by_name;
  std::unordered_map<std::string, std::string> by_title;
  void add(const std::string& id, LinkKeys keys);
};
Result<LinkMaps> load_link_maps(sql::Db& db);
std::optional<std::string> link_target(const LinkMaps& maps, std::string_view raw);
// The same, as the id held in `maps`; null when nothing matches.
const std::string* link_target_in(const LinkMaps& maps, std::string_view raw);
// A link's raw text as resolution compares it with titles (alias and heading
// cut off, trimmed, lower-cased), and the part of that compared with names.
std::string link_lookup(std::string_view raw);
std::string_view link_name_key(std::string_view lookup);
// The target of a lookup already made.
const std::string* target_of_lookup(const LinkMaps& maps, const std::string& lookup);

// What indexing one note needs that no database row decides: the file's
// metadata and identity, its text's hash and its parse. Gathered on any
// thread, so a vault's notes can be read and parsed in parallel while one
// writer holds the index.
struct NoteFacts {
  fs::path abs;
  std::string fallback_title;
  std::int64_t mtime = 0;
  std::optional<std::string> identity;
  bool over_cap = false;  // indexed by title only, never read
  std::uint64_t size = 0;
  std::optional<std::string> read_error;
  std::string sha;
  std::optional<parse::ParsedNote> parsed;  // set unless over the cap or unreadable
  std::optional<LinkKeys> keys;             // of the title it is indexed with, when asked for
  std::vector<std::string> link_lookups;    // `link_lookup` of each parsed link's target, with the keys
};

// With `prepared` the file is not read: the caller vouches that it holds that text.
// `with_keys`: the link keys too, so a bulk writer need not work them out.
NoteFacts gather_note_facts(const fs::path& note, const PreparedNote* prepared = nullptr, bool with_keys = false);

// The full-text table's pending terms are kept in memory up to a size and
// then written out as a segment, which later merges fold together again. A
// large batch keeps more of them in memory, so it writes fewer segments and
// merges less; the default comes back after.
class FtsBufferForBatch {
 public:
  FtsBufferForBatch(sql::Db& db, std::size_t notes) : db_(db) {
    if (auto bytes = bytes_for(notes)) set_ = static_cast<bool>(set(db_, *bytes));
  }
  ~FtsBufferForBatch() { (void)restore(); }
  // Before the commit, so the setting is not kept in the file.
  Status restore() {
    if (!set_) return {};
    set_ = false;
    return set(db_, kDefault);
  }
  FtsBufferForBatch(const FtsBufferForBatch&) = delete;
  FtsBufferForBatch& operator=(const FtsBufferForBatch&) = delete;

  static constexpr std::int64_t kDefault = 1 << 20;
  // The size for about `notes` rows; none when the default is as large.
  static std::optional<std::int64_t> bytes_for(std::size_t notes) {
    constexpr std::int64_t kPerNote = 2048, kMax = 64 << 20;
    std::int64_t bytes = std::min(static_cast<std::int64_t>(notes) * kPerNote, kMax);
    if (bytes <= kDefault) return std::nullopt;
    return bytes;
  }
  static Status set(sql::Db& db, std::int64_t bytes) {
    QUILL_TRY(auto st, db.prepare("INSERT INTO notes_fts(notes_fts, rank) VALUES ('hashsize', ?1)"));
    st.bind(1, bytes);
    return st.run();
  }

 private:
  sql::Db& db_;
  bool set_ = false;
};

// A scratch database file beside the index, for a part of a first indexing
// built by a thread of its own: nothing in it is worth a journal or a sync,
// since the writer's own commit is what makes the rows last. The writer's
// tables take its tables over in one copy each, inside its transaction.
class SideFile {
 public:
  // `file`: "index-{file}.sqlite" in `.context`; `schema`: its name once attached.
  SideFile(const fs::path& vault_root, std::string_view file, std::string_view schema);
  SideFile(const SideFile&) = delete;
  SideFile& operator=(const SideFile&) = delete;
  ~SideFile() { release(); }

  // A connection on the file made anew (a left-over of a first indexing that
  // never ended goes first), its statements `ddl` run and a transaction begun.
  Result<sql::Db> open(std::int64_t cache_kib, const std::vector<std::string>& ddl);
  // Copies each table into the writer's one of the same name, which must be
  // empty and have the same indexes: the rows and their index entries go over
  // as they are, in order, with no sort. The side's connection has ended.
  Status copy_into(sql::Db& writer, const std::vector<std::string>& tables);
  // Once the writer's transaction has ended: detached, and the file let go.
  void release();
  // Set once the side's own connection is closed.
  void connection_closed() { closed_ = true; }

 private:
  fs::path file_;
  std::string schema_;
  sql::Db* attached_ = nullptr;  // the writer's connection, while the file is attached to it
  bool closed_ = false;
};

// The CREATE statements of `table` and of its indexes, as the writer's schema has them.
Result<std::vector<std::string>> table_ddl(sql::Db& db, std::string_view table);

// The thread of a side build, with its own connection: rows handed over by
// the writer, at most a bounded amount of them waiting, taken in batches in
// their order.
template <class Row>
class SideThread {
 public:
  using Consume = std::function<Status(sql::Db&, std::vector<Row>&)>;
  using Finish = std::function<Status(sql::Db&)>;
  SideThread() = default;
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;
  // Nothing will take the rows over: the thread need not finish them.
  ~SideThread() { stop(true); }

  // `db`: the thread's connection on `file`, closed when the thread ends.
  void start(SideFile& file, sql::Db db, Consume consume, Finish finish) {
    thread_ = std::thread([this, &file, db = std::move(db), consume = std::move(consume),
                           finish = std::move(finish)]() mutable {
      auto st = run(db, consume, finish);
      db = sql::Db();
      file.connection_closed();
      std::lock_guard lock(mu_);
      if (!st) error_ = st.error();
      space_cv_.notify_all();
    });
  }
  // Waits while the thread is far enough behind; fails once it has. On the
  // writer's thread only.
  Status push(Row row, std::size_t bytes) {
    std::unique_lock lock(mu_);
    space_cv_.wait(lock, [&] { return error_ || queued_bytes_ < kMaxQueuedBytes; });
    if (error_) return err(*error_);
    queued_bytes_ += bytes;
    queue_.push_back(std::move(row));
    if (queue_.size() == 1) ready_cv_.notify_one();
    return ok_status();
  }
  // No more rows: the thread finishes on its own.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_cv_.notify_all();
  }
  // Closes, waits for the thread and answers its failure.
  Status join() {
    stop(false);
    std::lock_guard lock(mu_);
    if (error_) return err(*error_);
    return ok_status();
  }

 private:
  // How much may wait for the thread before the writer waits.
  static constexpr std::size_t kMaxQueuedBytes = 4 << 20;

  void stop(bool abandon) {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      if (abandon) abandoned_ = true;
    }
    ready_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Status run(sql::Db& db, Consume& consume, Finish& finish) {
    std::vector<Row> batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        ready_cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (abandoned_) return err("abandoned");
        if (queue_.empty()) break;
        batch.swap(queue_);
        queued_bytes_ = 0;
      }
      space_cv_.notify_all();
      QUILL_CHECK(consume(db, batch));
      batch.clear();
    }
    return finish(db);
  }

  std::mutex mu_;
  std::condition_variable ready_cv_, space_cv_;
  std::vector<Row> queue_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false, abandoned_ = false;
  std::optional<std::string> error_;
  std::thread thread_;
};

// The full-text index of a first indexing, built in a side file while the
// writer fills the other tables and its full-text table's text. The writer's
// table, made anew at the start so that no state of the empty table stays
// cached on the writer's connection, then takes the index over.
class FtsSideBuild {
 public:
  // `db`: the writer's connection, inside its transaction, its full-text
  // table empty; `notes`: about how many rows will come.
  static Result<std::unique_ptr<FtsSideBuild>> start(sql::Db& db, const fs::path& vault_root, std::size_t notes);
  FtsSideBuild(const FtsSideBuild&) = delete;
  FtsSideBuild& operator=(const FtsSideBuild&) = delete;

  // Writes the row's text into the writer's table, then hands it to the
  // thread. On the writer's thread only.
  Status add(std::int64_t rowid, std::string title, std::string body);
  // No more rows: the thread merges what it built while the writer goes on.
  void close() { thread_.close(); }
  // Waits for the thread, then puts what it built in place of the writer's
  // full-text table. Only within the writer's transaction, before its commit.
  Status move_into(sql::Db& db);
  // Once the writer's transaction has ended: the side file is let go.
  void release() { file_.release(); }

 private:
  struct Row {
    std::int64_t rowid;
    std::string title, body;
  };
  FtsSideBuild(sql::Db& writer, const fs::path& vault_root) : writer_(writer), file_(vault_root, "fts-build", "fts_side") {}

  sql::Db& writer_;  // the text goes into its table's content as rows come
  SideFile file_;    // before the thread, so the thread ends first
  SideThread<Row> thread_;
  bool buffered_ = false;  // the side's table keeps a larger buffer than the default
  std::size_t inserted_ = 0;
};

// The links of a first indexing, resolved and written with their indexes into
// a side file while the writer goes on. Every note of the walk is new and has
// its document id from the start, so a link's target by file name is known
// when the link comes; a link that no file name matches waits for the titles
// of all notes written. A note left out (unreadable) may have held a name
// that links were resolved to: the caller then resolves all links again.
class LinkSideBuild {
 public:
  struct Link {
    std::string target, text;
    std::string lookup;  // the target as resolution compares it (`link_lookup`)
    std::int64_t position = 0;
  };
  // `ids[k]` is the document id the writer gives the note at `paths[k]`;
  // both outlive the build.
  static Result<std::unique_ptr<LinkSideBuild>> start(sql::Db& db, const fs::path& vault_root,
                                                      const std::vector<std::string>& ids,
                                                      const std::vector<const std::string*>& paths);
  LinkSideBuild(const LinkSideBuild&) = delete;
  LinkSideBuild& operator=(const LinkSideBuild&) = delete;

  // The note `k` as written: its title's link key and its links in order.
  Status add(std::uint32_t k, std::optional<std::string> title_key, std::vector<Link> links);
  void close() { thread_.close(); }
  // Waits for the thread and copies the links over; the writer's table is
  // empty and has its indexes.
  Status move_into(sql::Db& db);
  void release() { file_.release(); }

 private:
  struct Note {
    std::uint32_t k;
    std::optional<std::string> title_key;
    std::vector<Link> links;
  };
  struct Row {
    Link link;
    std::uint32_t src;
    const std::string* dst;  // null until a title matches
  };
  LinkSideBuild(const fs::path& vault_root, const std::vector<std::string>& ids,
                const std::vector<const std::string*>& paths)
      : ids_(ids), paths_(paths), file_(vault_root, "links-build", "links_side") {}
  void name_notes();
  Status write(sql::Db& db, std::vector<Note>& notes);
  Status flush(sql::Db& db, bool all);
  Status finish(sql::Db& db);

  const std::vector<std::string>& ids_;
  const std::vector<const std::string*>& paths_;
  // On the thread: notes by name key and by title key (the first one keeps
  // a key), rows not yet written, links that wait for the titles.
  bool named_ = false;
  std::unordered_map<std::string, std::uint32_t> by_name_, by_title_;
  std::vector<Row> rows_;
  std::vector<std::pair<std::int64_t, std::string>> waiting_;
  std::int64_t next_id_ = 1;
  SideFile file_;
  SideThread<Note> thread_;
};

// Writes notes into the index inside the caller's transaction, as
// `index_note_file` does, keeping the tag ids it has seen.
class NoteWriter {
 public:
  enum class Rows {
    Direct,   // every row at once
    Batched,  // the tag and link rows of new notes in sets
    // The note tables and identities started empty: identity and link rows
    // are held to the end and go in sorted and, links, already resolved, and
    // the tables' secondary indexes are built once after them.
    Bulk,
  };
  // `fresh`: the note tables were empty when the caller's transaction began.
  NoteWriter(sql::Db& db, const fs::path& vault_root, bool fresh, Rows rows);
  NoteWriter(const NoteWriter&) = delete;
  NoteWriter& operator=(const NoteWriter&) = delete;

  // Bulk: drops the secondary indexes that `finish` builds again; `ids`
  // (ascending, kept by the caller) are the ids of the new notes, the one
  // at `job` for the note written as that job.
  Status begin(const std::vector<std::string>* ids = nullptr);
  Result<NoteIndexOutcome> write(NoteFacts facts, std::string_view rel, const std::optional<std::string>& known_id,
                                 std::size_t job = kNoJob);
  static constexpr std::size_t kNoJob = static_cast<std::size_t>(-1);
  // Writes the tag and link rows still held (Bulk: the tag rows only).
  Status flush();
  // Writes every row still held; Bulk: resolves the links against the notes
  // as written and builds the indexes. Nothing may be written after it.
  Status finish();
  // Bulk: the full-text rows go to `side` instead of the writer's table.
  void send_fts_to(FtsSideBuild* side) { side_ = side; }
  // Bulk: the link rows go to `side`, which resolves them.
  void send_links_to(LinkSideBuild* side) { links_side_ = side; }

 private:
  Result<NoteIndexOutcome> title_only(NoteFacts& f, const std::string& rel, std::optional<std::string> doc_id,
                                      std::size_t job);
  // The note's title key and links to the link side build; its links are taken.
  Status send_links(std::size_t job, NoteFacts& f, std::string_view rel, const std::string& title);
  Result<std::int64_t> tag_id(const std::string& name);
  std::string make_id(std::size_t job);
  Status record_identity(const std::string& id, const std::string& rel, const std::optional<std::string>& identity,
                         bool new_id);
  Status flush_tags();
  Status flush_links();
  void hold_link(std::uint32_t src, parse::ParsedLink& link);

  // A link held for later. Its target is nearly always the start of its
  // text, and is then kept as that length only.
  struct LinkRow {
    std::uint32_t src = 0;  // into note_ids_
    std::uint32_t target_len = 0;
    std::int64_t position = 0;
    std::string text;
    std::string other_target;  // when the target is not the start of the text
    std::string_view target() const {
      return other_target.empty() ? std::string_view(text).substr(0, target_len) : std::string_view(other_target);
    }
  };
  struct IdentityRow {
    std::string doc_id;
    std::string path;
    std::string file_id;
  };
  sql::Db& db_;
  fs::path root_;
  bool fresh_;
  Rows rows_;
  std::unordered_map<std::string, std::int64_t> tag_ids_;
  std::vector<std::string> note_ids_;                         // of the notes whose rows are held
  std::vector<std::pair<std::uint32_t, std::int64_t>> note_tags_;  // (into note_ids_, tag id)
  std::vector<LinkRow> links_;
  std::vector<IdentityRow> identities_;
  std::vector<std::string> dropped_indexes_;  // their CREATE statements
  LinkMaps written_;  // Bulk: the notes written, in table order
  // Bulk: random ids handed out in ascending order, so that every key on a
  // note id grows at its end.
  const std::vector<std::string>* new_ids_ = nullptr;
  FtsSideBuild* side_ = nullptr;
  LinkSideBuild* links_side_ = nullptr;
  void note_written(const std::string& id, const NoteFacts& f, std::string_view rel, const std::string& title);
};

// The identity text of a statx record of a regular file; none without an
// inode or a birth time after 1970.
std::optional<std::string> identity_of(const struct ::statx& sx);

// The vault-relative path of `path`. A path that is not valid UTF-8 cannot be
// named by a vault-relative text without losing segments, so it is refused.
Result<std::string> relative_path(const fs::path& root, const fs::path& path);

// Bounds of the rows "under folder R" (stored path starts with R + '/'),
// compared byte for byte: path >= lower AND path < upper.
struct UnderBounds {
  std::string lower;
  std::string upper;
};
inline UnderBounds under_bounds(std::string_view rel) {
  // '0' is the byte after '/', so the range holds exactly the R/ prefix.
  return {std::string(rel) + "/", std::string(rel) + "0"};
}

}  // namespace desktop::index::detail
