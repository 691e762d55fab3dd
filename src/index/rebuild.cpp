// Reconciling the file-derived tables with the disk (rebuild), and the upkeep
// after single file operations: removals, renames and `files` rows.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/pool.h"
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
using detail::parallel_for;

// What the index held at a path when the rebuild began; `seen` once the walk
// found the path again.
// Texts kept for the rebuild's life in a few large blocks: a vault's worth of
// snapshot rows costs a few allocations, not several per row.
class TextArena {
 public:
  std::string_view keep(std::string_view text) {
    if (text.size() > kBlock / 4) return big_.emplace_back(text);
    if (blocks_.empty() || used_ + text.size() > kBlock) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    return {at, text.size()};
  }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::deque<std::string> big_;
  std::size_t used_ = 0;
};

struct NoteSnap {
  std::string_view id;
  std::int64_t mtime = 0;
  std::int64_t rowid = 0;
  // The note's identity row, when it was recorded at the note's own path.
  std::optional<std::string_view> file_id;
  bool identity_row = false;  // any identity row for the document
  bool seen = false;
  std::size_t read_at = 0;  // place in the order the rows were read
};
struct FolderSnap {
  std::optional<std::string> parent;
  std::string name;
  bool seen = false;
};
struct FileSnap {
  FileSnapshotRow row;
  bool seen = false;
};

std::optional<std::string> parent_of(std::string_view rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(rel.substr(0, slash));
}

std::string_view name_view(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

std::string name_of(std::string_view rel) { return std::string(name_view(rel)); }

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
// folder; entries in walk order, each folder before what it holds.
enum class EntryKind { Dir, File, Other };

// Paths stay plain strings here: a vault's worth of entries would otherwise
// split every path into its components, most of them never looked at again.
struct WalkEntry {
  std::string abs;
  std::string rel;
  EntryKind kind = EntryKind::Other;
};

// `descend` false lists only `dir` itself, its folders not entered.
void walk(const std::string& dir, const std::string& rel_prefix, std::vector<WalkEntry>& out, bool descend = true) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;  // unreadable folders are skipped silently
  struct Name {
    std::string name;
    unsigned char type;
  };
  std::vector<Name> names;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back({std::string(name), e->d_type});
  }
  ::closedir(d);
  const bool slash_ends = !dir.empty() && dir.back() == '/';
  for (auto& e : names) {
    // A name that is not UTF-8 has no vault-relative form; leave it out.
    if (!unicode::is_valid_utf8(e.name)) continue;
    if (vault::is_ignored_name(e.name)) continue;
    std::string abs;
    abs.reserve(dir.size() + 1 + e.name.size());
    abs.append(dir);
    if (!slash_ends) abs.push_back('/');
    abs.append(e.name);
    EntryKind kind = EntryKind::Other;
    unsigned char t = e.type;
    if (t == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(abs.c_str(), &st) != 0) continue;
      t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (t == DT_DIR) kind = EntryKind::Dir;
    else if (t == DT_REG) kind = EntryKind::File;
    else continue;  // links and everything else are skipped
    std::string rel = rel_prefix.empty() ? std::move(e.name) : rel_prefix + "/" + e.name;
    if (kind == EntryKind::Dir) {
      out.push_back({abs, rel, kind});
      if (descend) walk(abs, rel, out);
    } else {
      out.push_back({std::move(abs), std::move(rel), kind});
    }
  }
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

namespace {

// The walk's entries, and for each note its time and identity (looked at
// once, on the entry itself), made while the snapshots are read.
struct Found {
  std::vector<WalkEntry> entries;
  std::vector<std::size_t> notes;  // indexes into entries
  struct Stat {
    std::int64_t mtime = 0;
    std::optional<std::string> identity;
  };
  std::vector<Stat> stats;  // per note
};

Found find_on_disk(const fs::path& vault_root) {
  Found f;
  {
    // The top folders are walked side by side, then laid end to end in the
    // order one walk would have found them.
    std::vector<WalkEntry> top;
    walk(vault_root.native(), std::string(), top, false);
    std::vector<std::vector<WalkEntry>> below(top.size());
    parallel_for(top.size(), 1, [&](std::size_t i) {
      if (top[i].kind == EntryKind::Dir) walk(top[i].abs, top[i].rel, below[i]);
    });
    std::size_t total = top.size();
    for (const auto& b : below) total += b.size();
    f.entries.reserve(total);
    for (std::size_t i = 0; i < top.size(); ++i) {
      f.entries.push_back(std::move(top[i]));
      for (auto& e : below[i]) f.entries.push_back(std::move(e));
    }
  }
  for (std::size_t i = 0; i < f.entries.size(); ++i) {
    const auto& e = f.entries[i];
    if (e.kind == EntryKind::File && vault::has_extension_in(name_view(e.rel), vault::NOTE_EXTENSIONS))
      f.notes.push_back(i);
  }
  f.stats.resize(f.notes.size());
  // Each look goes through its folder, opened once per run of notes in it,
  // so the kernel does not resolve the whole path again for every note.
  struct Folder {
    std::string_view path;
    int fd = -1;
    ~Folder() {
      if (fd >= 0) ::close(fd);
    }
  };
  constexpr std::size_t kRun = 64;
  const std::size_t n = f.notes.size();
  parallel_for((n + kRun - 1) / kRun, 1, [&](std::size_t run) {
    Folder folder;
    for (std::size_t k = run * kRun; k < std::min(n, (run + 1) * kRun); ++k) {
      const std::string& native = f.entries[f.notes[k]].abs;
      auto& out = f.stats[k];
      const auto slash = native.rfind('/');
      const std::string_view dir = slash == std::string::npos ? std::string_view() : std::string_view(native).substr(0, slash);
      if (folder.fd < 0 || folder.path != dir) {
        if (folder.fd >= 0) ::close(folder.fd);
        folder.fd = dir.empty() ? -1 : ::open(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        folder.path = dir;
      }
      const int at = folder.fd >= 0 ? folder.fd : AT_FDCWD;
      const char* name = folder.fd >= 0 ? native.c_str() + slash + 1 : native.c_str();
      struct ::statx sx;
      if (::statx(at, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                  STATX_TYPE | STATX_INO | STATX_BTIME | STATX_MTIME, &sx) == 0 &&
          (sx.stx_mask & STATX_TYPE) && S_ISREG(sx.stx_mode) && (sx.stx_mask & STATX_MTIME)) {
        out.mtime = sx.stx_mtime.tv_sec < 0 ? 0 : static_cast<std::int64_t>(sx.stx_mtime.tv_sec);
        out.identity = detail::identity_of(sx);
        continue;
      }
      // Not a regular file by now: as before, through links.
      const fs::path abs(native);
      out.mtime = file_mtime_secs(abs);
      out.identity = file_identity(abs);
    }
  });
  return f;
}

// The background search of the disk; its result is waited for, also when the
// rebuild ends early, since it writes into the rebuild's own memory.
class FindOnDisk {
 public:
  explicit FindOnDisk(const fs::path& vault_root) : root_(vault_root) {
    blocking_pool().spawn([this] {
      Found f = find_on_disk(root_);
      std::lock_guard lock(mu_);
      found_ = std::move(f);
      cv_.notify_all();
    });
  }
  ~FindOnDisk() { detail::free_on_pool(get()); }
  FindOnDisk(const FindOnDisk&) = delete;
  FindOnDisk& operator=(const FindOnDisk&) = delete;
  Found& get() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return found_.has_value(); });
    return *found_;
  }

 private:
  fs::path root_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Found> found_;
};

using NoteJob = const std::string*;
using Gathered = detail::NoteFacts;

Gathered gather(NoteJob job) { return detail::gather_note_facts(fs::path(*job), nullptr, true); }

// Reads and parses the walk's notes on reader threads of its own,
// a bounded stretch ahead of the one writer, which takes them in walk order.
// The writer never waits for a reader; readers wait when far enough ahead.
class Gatherer {
 public:
  explicit Gatherer(const std::vector<NoteJob>& jobs) : jobs_(jobs), results_(jobs.size()) {
    std::size_t hw = std::thread::hardware_concurrency();
    std::size_t threads = hw > 2 ? std::min<std::size_t>(hw - 1, kMaxThreads) : 1;
    if (jobs.size() < kInlineBelow) threads = 0;
    for (std::size_t t = 0; t < threads; ++t) readers_.emplace_back([this] { work(); });
  }
  Gatherer(const Gatherer&) = delete;
  Gatherer& operator=(const Gatherer&) = delete;
  ~Gatherer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    workers_cv_.notify_all();
    for (auto& t : readers_) t.join();
  }

  // The result for job `i`, taken over; called once per job, in order. When
  // it is not ready (the readers are short of processor time) the writer
  // reads it itself rather than wait; a reader's late copy is dropped.
  Gathered take(std::size_t i) {
    std::unique_lock lock(mu_);
    if (!results_[i]) {
      next_ = std::max(next_, i + 1);
      taken_ = i + 1;
      lock.unlock();
      Gathered g = gather(jobs_[i]);
      lock.lock();
      if (idle_workers_) workers_cv_.notify_all();
      return g;
    }
    Gathered g = std::move(*results_[i]);
    results_[i].reset();
    taken_ = i + 1;
    if (idle_workers_ && (taken_ % kWake == 0 || next_ < taken_ + kAhead / 2)) workers_cv_.notify_all();
    return g;
  }

 private:
  static constexpr std::size_t kMaxThreads = 8;
  static constexpr std::size_t kInlineBelow = 32;
  static constexpr std::size_t kAhead = 512;
  static constexpr std::size_t kWake = 64;

  void work() {
    // At the writer's own priority: lowered, the readers lost their share of a
    // busy machine to the other programs and left the writer to read for itself
    // (a first open with every other core taken: 0.68 to 0.86 of the raw load).
    std::unique_lock lock(mu_);
    for (;;) {
      if (!stop_ && next_ < jobs_.size() && next_ >= taken_ + kAhead) {
        ++idle_workers_;
        workers_cv_.wait(lock, [&] { return stop_ || next_ >= jobs_.size() || next_ < taken_ + kAhead; });
        --idle_workers_;
      }
      if (stop_ || next_ >= jobs_.size()) break;
      std::size_t i = next_++;
      lock.unlock();
      Gathered g = gather(jobs_[i]);
      lock.lock();
      if (i >= taken_) results_[i] = std::move(g);
    }
  }

  const std::vector<NoteJob>& jobs_;
  std::vector<std::optional<Gathered>> results_;
  std::mutex mu_;
  std::condition_variable workers_cv_;
  std::size_t next_ = 0, taken_ = 0, idle_workers_ = 0;
  std::vector<std::thread> readers_;
  bool stop_ = false;
};

// A first indexing writes the whole database once. In the write-ahead log it
// would be written twice (log, then checkpoint), so it runs with a rollback
// journal, which keeps no copy of pages that did not exist before; the log
// comes back after it. Only an index with no notes and no identities asks for
// it, and the switch fails harmlessly while another connection is open.
class JournalForFirstIndexing {
 public:
  explicit JournalForFirstIndexing(sql::Db& db) : db_(db) {
    auto st = db_.prepare("SELECT NOT EXISTS (SELECT 1 FROM notes) AND NOT EXISTS (SELECT 1 FROM note_file_identity)");
    if (!st || !st->step().value_or(false) || st->i64(0) == 0) return;
    st = sql::Stmt();
    auto mode = db_.prepare("PRAGMA journal_mode = DELETE");
    if (!mode || !mode->step().value_or(false) || mode->text_view(0) != "delete") return;
    switched_ = true;
    (void)db_.exec("PRAGMA synchronous = FULL");
  }
  ~JournalForFirstIndexing() {
    if (!switched_) return;
    (void)db_.exec("PRAGMA journal_mode = WAL");
    (void)db_.exec("PRAGMA synchronous = NORMAL");
  }
  JournalForFirstIndexing(const JournalForFirstIndexing&) = delete;
  JournalForFirstIndexing& operator=(const JournalForFirstIndexing&) = delete;

 private:
  sql::Db& db_;
  bool switched_ = false;
};

// The snapshots read every note's row: mapped into memory for the rebuild
// rather than copied in page by page, and unmapped after it.
class MapForReads {
 public:
  explicit MapForReads(sql::Db& db) : db_(db) { (void)db_.exec("PRAGMA mmap_size = 1073741824"); }
  ~MapForReads() { (void)db_.exec("PRAGMA mmap_size = 0"); }
  MapForReads(const MapForReads&) = delete;
  MapForReads& operator=(const MapForReads&) = delete;

 private:
  sql::Db& db_;
};

// The page cache for the rebuild's writes, returned to the default after.
class CacheForBatch {
 public:
  CacheForBatch(sql::Db& db, std::size_t notes) : db_(db) {
    constexpr std::int64_t kPerNoteKib = 1, kMinKib = 2048, kMaxKib = 96 * 1024;
    if (auto st = db_.prepare("PRAGMA cache_size"); st && st->step().value_or(false)) before_ = st->i64(0);
    std::int64_t kib = std::clamp(static_cast<std::int64_t>(notes) * kPerNoteKib, kMinKib, kMaxKib);
    (void)db_.exec("PRAGMA cache_size = -" + std::to_string(kib));
  }
  ~CacheForBatch() {
    (void)db_.exec("PRAGMA cache_size = " + std::to_string(before_));
    (void)db_.exec("PRAGMA shrink_memory");
  }
  CacheForBatch(const CacheForBatch&) = delete;
  CacheForBatch& operator=(const CacheForBatch&) = delete;

 private:
  sql::Db& db_;
  std::int64_t before_ = -2000;
};

}  // namespace

Result<RebuildReport> rebuild(sql::Db& db, const fs::path& vault_root, const std::atomic<bool>* stop) {
  auto start = std::chrono::steady_clock::now();
  const auto changes_before = sqlite3_total_changes64(db.raw());
  RebuildReport report;
  std::size_t indexed = 0, folder_writes = 0, stale = 0;
  bool folders_deleted = false;
  {
    FindOnDisk disk(vault_root);
    MapForReads map(db);
    JournalForFirstIndexing journal(db);
    // The notes to read and, for a first indexing, their ids; kept while the
    // side builds below may look at them.
    std::vector<NoteJob> note_jobs;
    std::vector<std::string> new_ids;
    // Let go after the transaction ends and before the journal comes back.
    std::unique_ptr<detail::FtsSideBuild> fts_side;
    std::unique_ptr<detail::LinkSideBuild> links_side;
    QUILL_TRY(auto tx, sql::Transaction::begin(db));

    TextArena texts;
    std::unordered_map<std::string_view, NoteSnap> notes_snap;
    // The notes in the order they were read: identity rows mostly come in the
    // same order, so the next note is tried before the map.
    std::vector<std::pair<const std::string_view, NoteSnap>*> read_order;
    std::unordered_map<std::string, FolderSnap> folders_snap;
    std::unordered_map<std::string, FileSnap> files_snap;
    {
      {
        QUILL_TRY(auto count, db.prepare("SELECT count(*) FROM notes"));
        QUILL_TRY(bool row, count.step());
        if (row) {
          notes_snap.reserve(static_cast<std::size_t>(count.i64(0)));
          read_order.reserve(static_cast<std::size_t>(count.i64(0)));
        }
      }
      QUILL_TRY(auto st, db.prepare("SELECT path, id, mtime, rowid FROM notes"));
      while (true) {
        QUILL_TRY(bool row, st.step());
        if (!row) break;
        auto [it, added] = notes_snap.emplace(texts.keep(st.text_view(0)),
                                              NoteSnap{texts.keep(st.text_view(1)), st.opt_i64(2).value_or(0), st.i64(3)});
        if (added) {
          it->second.read_at = read_order.size();
          read_order.push_back(&*it);
        }
      }
    }
    std::unordered_set<std::string> identity_elsewhere;  // documents whose identity row names another path
    {
      // The identities as stored, so an unchanged one costs no statement.
      QUILL_TRY(auto st, db.prepare("SELECT doc_id, path, file_id FROM note_file_identity"));
      std::size_t next = 0;
      while (true) {
        QUILL_TRY(bool row, st.step());
        if (!row) break;
        const std::string_view path = st.text_view(1);
        NoteSnap* snap = nullptr;
        if (next < read_order.size() && read_order[next]->first == path) {
          snap = &read_order[next]->second;
          ++next;
        } else if (auto it = notes_snap.find(path); it != notes_snap.end()) {
          snap = &it->second;
          next = snap->read_at + 1;
        }
        if (snap && snap->id == st.text_view(0)) {
          snap->file_id = texts.keep(st.text_view(2));
          snap->identity_row = true;
        } else {
          identity_elsewhere.insert(st.text(0));
        }
      }
    }
    for (auto& [path, snap] : notes_snap)
      if (!snap.identity_row && !identity_elsewhere.empty() && identity_elsewhere.count(std::string(snap.id)))
        snap.identity_row = true;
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
        files_snap.emplace(st.text(0), FileSnap{FileSnapshotRow{st.text(1), st.opt_i64(2).value_or(-1),
                                                                st.opt_i64(3).value_or(-1), st.opt_text(4).value_or("")}});
      }
    }
    // A first indexing: nothing of the note tables there yet. It goes in bulk.
    bool fresh = notes_snap.empty();
    bool bulk = false;
    if (fresh) {
      QUILL_TRY(auto st, db.prepare("SELECT EXISTS (SELECT 1 FROM notes_fts), EXISTS (SELECT 1 FROM note_file_identity) "
                                    "OR EXISTS (SELECT 1 FROM links) OR EXISTS (SELECT 1 FROM note_tags)"));
      QUILL_TRY(bool row, st.step());
      fresh = row && st.i64(0) == 0;
      bulk = fresh && st.i64(1) == 0;
    }

    // Folders, files and notes are written in the walk's order; the notes
    // that are new or whose time moved are read and parsed ahead of the writer.
    Found& found = disk.get();
    auto& entries = found.entries;
    std::vector<NoteSnap*> note_snaps(found.notes.size(), nullptr);
    std::size_t to_index = 0;
    // The walk mostly finds the notes in the order they were first written.
    for (std::size_t k = 0, next = 0; k < found.notes.size(); ++k) {
      const auto& e = entries[found.notes[k]];
      NoteSnap* snap = nullptr;
      if (next < read_order.size() && read_order[next]->first == e.rel) {
        snap = &read_order[next]->second;
        ++next;
      } else if (auto it = notes_snap.find(e.rel); it != notes_snap.end()) {
        snap = &it->second;
        next = snap->read_at + 1;
      }
      note_snaps[k] = snap;
      if (!snap) ++to_index;
      if (!snap || snap->mtime != found.stats[k].mtime) note_jobs.push_back(&e.abs);
    }

    bool links_dirty = false;
    if (bulk) {
      new_ids = uuid_v4s(note_jobs.size());
      std::sort(new_ids.begin(), new_ids.end());
    }
    std::optional<CacheForBatch> cache;
    std::optional<detail::FtsBufferForBatch> fts_buffer;
    if (to_index >= 256) {
      cache.emplace(db, to_index);
      if (bulk) {
        // Without a side file the writer feeds its own table, as for fewer notes.
        if (auto side = detail::FtsSideBuild::start(db, vault_root, to_index)) {
          fts_side = std::move(*side);
        } else {
          log::warn(log::kIndex, "[index] full-text rows written in line: {}", side.error());
        }
        if (auto side = detail::LinkSideBuild::start(db, vault_root, new_ids, note_jobs)) {
          links_side = std::move(*side);
        } else {
          log::warn(log::kIndex, "[index] links written in line: {}", side.error());
        }
      }
      if (!fts_side) fts_buffer.emplace(db, to_index);
    }
    detail::NoteWriter writer(db, vault_root, fresh,
                              bulk ? detail::NoteWriter::Rows::Bulk : detail::NoteWriter::Rows::Batched);
    QUILL_CHECK(writer.begin(bulk ? &new_ids : nullptr));
    writer.send_fts_to(fts_side.get());
    writer.send_links_to(links_side.get());
    {
      Gatherer gatherer(note_jobs);
      std::size_t next_note = 0, next_job = 0;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        auto& e = entries[i];
        if (e.kind == EntryKind::Dir) {
          auto it = folders_snap.find(e.rel);
          bool unchanged = it != folders_snap.end() && it->second.parent == parent_of(e.rel) &&
                           it->second.name == name_view(e.rel);
          if (it != folders_snap.end()) it->second.seen = true;
          if (!unchanged) {
            QUILL_CHECK(write_folder_row(db, e.rel));
            ++folder_writes;
          }
          continue;
        }
        if (next_note < found.notes.size() && found.notes[next_note] == i) {
          if (stop && stop->load(std::memory_order_relaxed)) return err(std::string(kRebuildStopped));
          const std::size_t k = next_note++;
          NoteSnap* snap = note_snaps[k];
          ++report.notes_on_disk;
          if (snap) snap->seen = true;
          if (snap && snap->mtime == found.stats[k].mtime) {
            // Nothing is read; only the identity is refreshed, and written
            // only when it moved.
            const auto& now = found.stats[k].identity;
            if (now ? snap->file_id == *now : !snap->identity_row) continue;
            QUILL_CHECK(record_file_identity(db, snap->id, e.rel, fs::path(e.abs)));
            continue;
          }
          std::optional<std::string> known_id;
          if (snap) known_id = std::string(snap->id);
          const std::size_t job = next_job++;
          auto written = writer.write(gatherer.take(job), e.rel, known_id, job);
          QUILL_TRY(auto outcome, skip_unreadable_note(std::move(written), fs::path(e.abs)));
          if (outcome.kind == NoteIndexOutcome::Kind::Skipped) {
            ++report.skipped;
          } else if (!snap || outcome.kind == NoteIndexOutcome::Kind::Indexed) {
            // A note new to the index counts even when its text was known.
            ++indexed;
            links_dirty = true;
          }
          continue;
        }
        if (!vault::is_tree_binary_path(e.rel)) continue;
        auto it = files_snap.find(e.rel);
        std::optional<FileSnapshotRow> prev;
        if (it != files_snap.end()) {
          prev = it->second.row;
          it->second.seen = true;
        }
        QUILL_TRY(bool changed, upsert_file_row(db, e.rel, fs::path(e.abs), prev));
        if (changed) report.jobs.push_back(fs::path(e.abs));
      }
    }
    // The side builds finish theirs while the writer finishes its own.
    if (fts_side) fts_side->close();
    if (links_side) links_side->close();
    QUILL_CHECK(writer.finish());
    if (fts_side) QUILL_CHECK(fts_side->move_into(db));
    if (links_side) {
      QUILL_CHECK(links_side->move_into(db));
      // A note left out may have held a name its links were given.
      if (report.skipped > 0) QUILL_CHECK(resolve_all_links(db));
    }

    for (const auto& [path, snap] : notes_snap) {
      if (snap.seen) continue;
      QUILL_TRY(auto now, note_id_at_path(db, path));
      // Gone, or taken over by another note during this walk.
      if (!now || *now != snap.id) continue;
      QUILL_CHECK(delete_note_rows(db, snap.id, snap.rowid));
      ++stale;
      links_dirty = true;
    }
    for (const auto& [path, snap] : files_snap) {
      if (snap.seen) continue;
      QUILL_CHECK(delete_file_rows(db, snap.row.id));
      ++stale;
    }
    {
      // Read afresh: a folder written by this walk was not in the snapshot,
      // so only snapshot folders the walk did not see are gone.
      std::vector<std::string> gone;
      {
        QUILL_TRY(auto st, db.prepare("SELECT path FROM folders"));
        while (true) {
          QUILL_TRY(bool row, st.step());
          if (!row) break;
          auto it = folders_snap.find(std::string(st.text_view(0)));
          if (it != folders_snap.end() && !it->second.seen) gone.push_back(st.text(0));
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
    // In bulk the links went in resolved against every note written.
    if (links_dirty && !bulk) QUILL_CHECK(resolve_all_links(db));
    // A first indexing leaves the text index in many segments, each of which
    // every later search looks into; merged once here, while the batch's
    // page cache still holds them. A side build merged its own.
    if (bulk && indexed > 0 && !fts_side) QUILL_CHECK(db.exec("INSERT INTO notes_fts(notes_fts) VALUES('optimize')"));
    if (fts_buffer) QUILL_CHECK(fts_buffer->restore());
    QUILL_CHECK(tx.commit());
    if (fts_side) fts_side->release();
    if (links_side) links_side->release();
  }
  // A large rebuild leaves its pages in the log; move them into the database
  // and empty the log rather than keep it at that size.
  if (sqlite3_total_changes64(db.raw()) != changes_before) (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)");

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  log::info(log::kIndex, "[index] rebuild: {} notes, {} files to extract, {} folder writes, {} stale{}, {} ms", indexed,
            report.jobs.size(), folder_writes, stale, folders_deleted ? " (folders)" : "", ms);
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
