// The full-text table of a first indexing, built beside the writer. Feeding
// the text index is as costly as everything else a first indexing writes
// together; in a file of its own it runs on another core, and taking its
// finished tables over is a plain copy of rows, no tokenising.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "base/log.h"
#include "index/internal.h"

namespace desktop::index::detail {

namespace {

constexpr std::string_view kSchemaName = "fts_side";
// How much text may wait for the thread before the writer waits.
constexpr std::size_t kMaxQueuedBytes = 4 << 20;

fs::path side_file(const fs::path& vault_root) { return vault_root / ".context" / "index-fts-build.sqlite"; }

void remove_side_file(const fs::path& file) {
  std::error_code ec;
  for (auto suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(file.string() + suffix, ec);
}

}  // namespace

Result<std::unique_ptr<FtsSideBuild>> FtsSideBuild::start(sql::Db& db, const fs::path& vault_root,
                                                          std::size_t notes) {
  std::string ddl;
  {
    QUILL_TRY(auto st, db.prepare("SELECT sql FROM main.sqlite_master WHERE type = 'table' AND name = 'notes_fts'"));
    QUILL_TRY(bool row, st.step());
    if (!row || st.is_null(0)) return err("the full-text table is missing");
    ddl = st.text(0);
  }
  // The side keeps no copy of the text: the writer puts each row's text in
  // its own table's content as it goes, and only the index is taken over.
  const auto close = ddl.rfind(')');
  if (close == std::string::npos) return err("the full-text table's statement is not understood");
  const std::string side_ddl = ddl.substr(0, close) + ", content = ''" + ddl.substr(close);
  auto file = side_file(vault_root);
  // Left over from a first indexing that never ended.
  remove_side_file(file);
  auto opened = [&]() -> Result<sql::Db> {
    QUILL_TRY(auto side, sql::Db::open(file, kIndexOpenFlags));
    // A scratch file: nothing in it is worth a journal or a sync. The
    // writer's own commit is what makes the rows last.
    for (auto setting : {"PRAGMA journal_mode = OFF", "PRAGMA synchronous = OFF", "PRAGMA cache_size = -4096"})
      QUILL_CHECK(side.exec(setting));
    QUILL_CHECK(side.exec(side_ddl));
    QUILL_CHECK(side.exec("BEGIN"));
    return side;
  }();
  // The writer's table made anew, still empty: its module may hold the empty
  // table's layout on this connection, which the index taken over would
  // contradict; a new one reads nothing before then.
  auto made_anew = [&]() -> Status {
    if (!opened) return err(opened.error());
    QUILL_CHECK(db.exec("DROP TABLE main.notes_fts"));
    return db.exec(ddl);
  }();
  if (!made_anew) {
    remove_side_file(file);
    return err(made_anew.error());
  }
  std::unique_ptr<FtsSideBuild> side(new FtsSideBuild(db, std::move(file), notes));
  side->thread_ = std::thread([s = side.get(), db = std::move(*opened)]() mutable { s->run(db); });
  return side;
}

FtsSideBuild::FtsSideBuild(sql::Db& writer, fs::path file, std::size_t notes)
    : writer_(writer), file_(std::move(file)), notes_(notes) {}

FtsSideBuild::~FtsSideBuild() {
  {
    // Nothing will take the rows over: the thread need not finish them.
    std::lock_guard lock(mu_);
    abandoned_ = true;
  }
  stop();
  release();
}

void FtsSideBuild::stop() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  thread_done_ = true;
}

void FtsSideBuild::release() {
  bool detached = !attached_;
  if (attached_) {
    if (auto st = attached_->exec("DETACH DATABASE " + std::string(kSchemaName)); !st) {
      log::warn(log::kIndex, "[index] could not let the full-text build go: {}", st.error());
    } else {
      detached = true;
    }
    attached_ = nullptr;
  }
  // Giving a file of that size's blocks back takes a while: its last
  // descriptor is closed on the pool once its names are gone. Only when no
  // connection holds it, since a close would drop that connection's locks.
  const int fd = detached && thread_done_ ? ::open(file_.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  remove_side_file(file_);
  if (fd >= 0) blocking_pool().spawn([fd] { ::close(fd); });
}

Status FtsSideBuild::add(std::int64_t rowid, std::string title, std::string body) {
  {
    QUILL_TRY(auto st, cached(writer_, "INSERT INTO main.notes_fts_content (id, c0, c1) VALUES (?1, ?2, ?3)"));
    st->bind(1, rowid).bind_ref(2, title).bind_ref(3, body);
    QUILL_CHECK(st->run());
  }
  std::unique_lock lock(mu_);
  space_cv_.wait(lock, [&] { return error_ || queued_bytes_ < kMaxQueuedBytes; });
  if (error_) return err(*error_);
  queued_bytes_ += title.size() + body.size() + 64;
  queue_.push_back(Row{rowid, std::move(title), std::move(body)});
  if (queue_.size() == 1) ready_cv_.notify_one();
  return ok_status();
}

void FtsSideBuild::run(sql::Db& db) {
  auto done = build(db);
  std::lock_guard lock(mu_);
  if (!done) error_ = done.error();
  space_cv_.notify_all();
}

Status FtsSideBuild::build(sql::Db& db) {
  FtsBufferForBatch buffer(db, notes_);
  QUILL_TRY(auto ins, db.prepare("INSERT INTO notes_fts (rowid, title, body) VALUES (?1, ?2, ?3)"));
  std::vector<Row> batch;
  std::size_t inserted = 0;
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
    for (auto& row : batch) {
      ins.reset();
      ins.bind(1, row.rowid).bind_ref(2, row.title).bind_ref(3, row.body);
      QUILL_CHECK(ins.run());
    }
    inserted += batch.size();
    batch.clear();
  }
  // One segment for every later search to look into, as a first indexing
  // leaves it; the buffer setting is not kept in the file.
  if (inserted) QUILL_CHECK(db.exec("INSERT INTO notes_fts(notes_fts) VALUES('optimize')"));
  QUILL_CHECK(buffer.restore());
  return db.exec("COMMIT");
}

Status FtsSideBuild::move_into(sql::Db& db) {
  stop();
  {
    std::lock_guard lock(mu_);
    if (error_) return err("Couldn't build the full-text index: " + *error_);
  }
  {
    QUILL_TRY(auto st, db.prepare("ATTACH DATABASE ?1 AS " + std::string(kSchemaName)));
    st.bind(1, file_.string());
    QUILL_CHECK(st.run());
    attached_ = &db;
  }
  // Read through once: not worth mapping into the process.
  QUILL_CHECK(db.exec("PRAGMA fts_side.mmap_size = 0"));
  std::vector<std::string> tables;
  {
    QUILL_TRY(auto st, db.prepare("SELECT name FROM fts_side.sqlite_master WHERE type = 'table' AND name LIKE "
                                  "'notes\\_fts\\_%' ESCAPE '\\' ORDER BY name"));
    while (true) {
      QUILL_TRY(bool row, st.step());
      if (!row) break;
      tables.push_back(st.text(0));
    }
  }
  // The text stays: the writer wrote it.
  if (tables.empty() || std::count(tables.begin(), tables.end(), "notes_fts_content"))
    return err("Couldn't build the full-text index: its tables are not as made");
  for (const auto& t : tables) {
    // Names read from our own scratch file, made by the statement above.
    const std::string q = "\"" + t + "\"";
    QUILL_CHECK(db.exec("DELETE FROM main." + q));
    QUILL_CHECK(db.exec("INSERT INTO main." + q + " SELECT * FROM fts_side." + q));
  }
  return ok_status();
}

}  // namespace desktop::index::detail
