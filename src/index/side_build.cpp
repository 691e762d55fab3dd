// Parts of a first indexing built beside the writer, each in a scratch file
// of its own on a thread of its own: the full-text index (feeding it costs as
// much as everything else a first indexing writes together) and the links
// with their indexes. Taking a finished table over is a plain copy of rows
// and index entries, with no tokenising and no sort.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "base/log.h"
#include "index/internal.h"

namespace desktop::index::detail {

namespace {

void remove_side_file(const fs::path& file) {
  std::error_code ec;
  for (auto suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(file.string() + suffix, ec);
}

// `name` in quotes; only ever names read from our own schema or fixed here.
std::string in_quotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

}  // namespace

SideFile::SideFile(const fs::path& vault_root, std::string_view file, std::string_view schema)
    : file_(vault_root / ".context" / ("index-" + std::string(file) + ".sqlite")), schema_(schema) {}

Result<sql::Db> SideFile::open(std::int64_t cache_kib, const std::vector<std::string>& ddl) {
  remove_side_file(file_);
  QUILL_TRY(auto side, sql::Db::open(file_, kIndexOpenFlags));
  for (const std::string& setting :
       {std::string("PRAGMA journal_mode = OFF"), std::string("PRAGMA synchronous = OFF"),
        "PRAGMA cache_size = -" + std::to_string(cache_kib)})
    QUILL_CHECK(side.exec(setting));
  for (const auto& statement : ddl) QUILL_CHECK(side.exec(statement));
  QUILL_CHECK(side.exec("BEGIN"));
  return side;
}

Status SideFile::copy_into(sql::Db& writer, const std::vector<std::string>& tables) {
  if (!attached_) {
    QUILL_TRY(auto st, writer.prepare("ATTACH DATABASE ?1 AS " + schema_));
    st.bind(1, file_.string());
    QUILL_CHECK(st.run());
    attached_ = &writer;
    // Read through once: not worth mapping into the process.
    QUILL_CHECK(writer.exec("PRAGMA " + schema_ + ".mmap_size = 0"));
  }
  for (const auto& t : tables)
    QUILL_CHECK(writer.exec("INSERT INTO main." + in_quotes(t) + " SELECT * FROM " + schema_ + "." + in_quotes(t)));
  return ok_status();
}

void SideFile::release() {
  bool detached = !attached_;
  if (attached_) {
    if (auto st = attached_->exec("DETACH DATABASE " + schema_); !st) {
      log::warn(log::kIndex, "[index] could not let the side file {} go: {}", schema_, st.error());
    } else {
      detached = true;
    }
    attached_ = nullptr;
  }
  // Giving a file of that size's blocks back takes a while: its last
  // descriptor is closed on the pool once its names are gone. Only when no
  // connection holds it, since a close would drop that connection's locks.
  const int fd = detached && closed_ ? ::open(file_.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  remove_side_file(file_);
  if (fd >= 0) blocking_pool().spawn([fd] { ::close(fd); });
}

Result<std::vector<std::string>> table_ddl(sql::Db& db, std::string_view table) {
  std::vector<std::string> out;
  QUILL_TRY(auto st, db.prepare("SELECT sql FROM main.sqlite_master WHERE tbl_name = ?1 AND sql IS NOT NULL "
                                "ORDER BY type = 'index', name"));
  st.bind(1, table);
  while (true) {
    QUILL_TRY(bool row, st.step());
    if (!row) break;
    out.push_back(st.text(0));
  }
  if (out.empty()) return err("the table " + std::string(table) + " is missing");
  return out;
}

// ---- the full-text index ----------------------------------------------------------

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
  std::unique_ptr<FtsSideBuild> side(new FtsSideBuild(db, vault_root));
  auto opened = side->file_.open(4096, {side_ddl});
  // The writer's table made anew, still empty: its module may hold the empty
  // table's layout on this connection, which the index taken over would
  // contradict; a new one reads nothing before then.
  auto made_anew = [&]() -> Status {
    if (!opened) return err(opened.error());
    if (auto bytes = FtsBufferForBatch::bytes_for(notes)) {
      QUILL_CHECK(FtsBufferForBatch::set(*opened, *bytes));
      side->buffered_ = true;
    }
    QUILL_CHECK(db.exec("DROP TABLE main.notes_fts"));
    return db.exec(ddl);
  }();
  if (!made_anew) {
    if (opened) {
      *opened = sql::Db();
      side->file_.connection_closed();
    }
    return err(made_anew.error());
  }
  FtsSideBuild* s = side.get();
  side->thread_.start(
      side->file_, std::move(*opened),
      [s](sql::Db& db, std::vector<Row>& batch) -> Status {
        QUILL_TRY(auto ins, cached(db, "INSERT INTO notes_fts (rowid, title, body) VALUES (?1, ?2, ?3)"));
        for (auto& row : batch) {
          ins->reset();
          ins->bind(1, row.rowid).bind_ref(2, row.title).bind_ref(3, row.body);
          QUILL_CHECK(ins->run());
        }
        s->inserted_ += batch.size();
        return ok_status();
      },
      [s](sql::Db& db) -> Status {
        // One segment for every later search to look into, as a first
        // indexing leaves it; the buffer setting is not kept in the file.
        if (s->inserted_) QUILL_CHECK(db.exec("INSERT INTO notes_fts(notes_fts) VALUES('optimize')"));
        if (s->buffered_) QUILL_CHECK(FtsBufferForBatch::set(db, FtsBufferForBatch::kDefault));
        return db.exec("COMMIT");
      });
  return side;
}

Status FtsSideBuild::add(std::int64_t rowid, std::string title, std::string body) {
  {
    QUILL_TRY(auto st, cached(writer_, "INSERT INTO main.notes_fts_content (id, c0, c1) VALUES (?1, ?2, ?3)"));
    st->bind(1, rowid).bind_ref(2, title).bind_ref(3, body);
    QUILL_CHECK(st->run());
  }
  const std::size_t bytes = title.size() + body.size() + 64;
  return thread_.push(Row{rowid, std::move(title), std::move(body)}, bytes);
}

Status FtsSideBuild::move_into(sql::Db& db) {
  if (auto built = thread_.join(); !built) return err("Couldn't build the full-text index: " + built.error());
  std::vector<std::string> tables;
  {
    QUILL_TRY(auto st, db.prepare("SELECT name FROM main.sqlite_master WHERE type = 'table' AND name LIKE "
                                  "'notes\\_fts\\_%' ESCAPE '\\' AND name <> 'notes_fts_content' ORDER BY name"));
    while (true) {
      QUILL_TRY(bool row, st.step());
      if (!row) break;
      tables.push_back(st.text(0));
    }
  }
  if (tables.empty()) return err("Couldn't build the full-text index: its tables are not as made");
  // The shadow tables of a table made anew are empty but for its settings,
  // which come over with the rest.
  for (const auto& t : tables) QUILL_CHECK(db.exec("DELETE FROM main." + in_quotes(t)));
  return file_.copy_into(db, tables);
}

// ---- the links ----------------------------------------------------------------------

namespace {

// Rows of links go in sets of this many.
constexpr std::size_t kLinkSet = 100;
// The side's page cache, in KiB: the target index takes its entries in no
// order, and stays in memory.
constexpr std::int64_t kLinkCacheKib = 32 * 1024;

}  // namespace

Result<std::unique_ptr<LinkSideBuild>> LinkSideBuild::start(sql::Db& db, const fs::path& vault_root,
                                                            const std::vector<std::string>& ids,
                                                            const std::vector<const std::string*>& paths) {
  QUILL_TRY(auto ddl, table_ddl(db, "links"));
  std::unique_ptr<LinkSideBuild> side(new LinkSideBuild(vault_root, ids, paths));
  QUILL_TRY(auto conn, side->file_.open(kLinkCacheKib, ddl));
  LinkSideBuild* s = side.get();
  side->thread_.start(
      side->file_, std::move(conn), [s](sql::Db& db, std::vector<Note>& notes) { return s->write(db, notes); },
      [s](sql::Db& db) { return s->finish(db); });
  return side;
}

Status LinkSideBuild::add(std::uint32_t k, std::optional<std::string> title_key, std::vector<Link> links) {
  std::size_t bytes = 64 + (title_key ? title_key->size() : 0);
  for (const auto& l : links) bytes += 64 + l.target.size() + l.text.size() + l.lookup.size();
  return thread_.push(Note{k, std::move(title_key), std::move(links)}, bytes);
}

void LinkSideBuild::name_notes() {
  if (named_) return;
  named_ = true;
  by_name_.reserve(paths_.size());
  for (std::uint32_t k = 0; k < paths_.size(); ++k) by_name_.try_emplace(link_keys(*paths_[k], std::nullopt).name, k);
}

Status LinkSideBuild::write(sql::Db& db, std::vector<Note>& notes) {
  name_notes();
  for (auto& note : notes) {
    if (note.title_key) by_title_.try_emplace(std::move(*note.title_key), note.k);
    for (auto& link : note.links) {
      const std::string* dst = nullptr;
      if (auto it = by_name_.find(std::string(link_name_key(link.lookup))); it != by_name_.end()) {
        dst = &ids_[it->second];
      } else {
        waiting_.emplace_back(next_id_ + static_cast<std::int64_t>(rows_.size()), std::move(link.lookup));
      }
      rows_.push_back(Row{std::move(link), note.k, dst});
    }
  }
  return flush(db, false);
}

Status LinkSideBuild::flush(sql::Db& db, bool all) {
  static const std::string set_sql = multi_row_sql(
      "INSERT INTO links (id, src_note_id, dst_note_id, dst_path_raw, link_text, position) VALUES ",
      "(?, ?, ?, ?, ?, ?)", kLinkSet);
  auto bind_row = [&](sql::Stmt& st, int b, const Row& r) {
    st.bind(b + 1, next_id_++).bind_ref(b + 2, ids_[r.src]);
    if (r.dst) {
      st.bind_ref(b + 3, *r.dst);
    } else {
      st.bind_null(b + 3);
    }
    st.bind_ref(b + 4, r.link.target).bind_ref(b + 5, r.link.text).bind(b + 6, r.link.position);
  };
  std::size_t i = 0;
  for (; i + kLinkSet <= rows_.size(); i += kLinkSet) {
    QUILL_TRY(auto st, cached(db, set_sql));
    for (std::size_t k = 0; k < kLinkSet; ++k) bind_row(*st, static_cast<int>(6 * k), rows_[i + k]);
    QUILL_CHECK(st->run());
  }
  for (; all && i < rows_.size(); ++i) {
    QUILL_TRY(auto st, cached(db,
                              "INSERT INTO links (id, src_note_id, dst_note_id, dst_path_raw, link_text, position) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    bind_row(*st, 0, rows_[i]);
    QUILL_CHECK(st->run());
  }
  rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(i));
  return ok_status();
}

Status LinkSideBuild::finish(sql::Db& db) {
  name_notes();
  QUILL_CHECK(flush(db, true));
  // What no file name matched goes by title, now that every title is known.
  QUILL_TRY(auto up, db.prepare("UPDATE links SET dst_note_id = ?1 WHERE id = ?2"));
  for (const auto& [id, lookup] : waiting_) {
    auto it = by_title_.find(lookup);
    if (it == by_title_.end()) continue;
    up.reset();
    up.bind_ref(1, ids_[it->second]).bind(2, id);
    QUILL_CHECK(up.run());
  }
  by_name_ = {};
  by_title_ = {};
  waiting_ = {};
  return db.exec("COMMIT");
}

Status LinkSideBuild::move_into(sql::Db& db) {
  if (auto built = thread_.join(); !built) return err("Couldn't write the links: " + built.error());
  return file_.copy_into(db, {"links"});
}

}  // namespace desktop::index::detail
