// Late indexing of large notes: the save answers once the file is written,
// the note's rows follow on a pool thread. One run per note at a time, so a
// note's saves reach the index in order; saves that arrive meanwhile fold
// into one, the newest text winning. Commands wait for what was queued
// before them (`IndexHandle::with_db`), so every answer after a save sees it.
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "base/hash.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/pool.h"
#include "index/index.h"

namespace desktop::index {

struct IndexHandle::Late {
  struct Job {
    fs::path root;
    std::string text;
    std::optional<FileStamp> written;
    std::optional<std::string> doc_id;
    // Disk bases of other documents whose saves this one replaced.
    std::vector<std::pair<std::string, std::string>> bases;
  };
  struct Entry {
    std::optional<Job> waiting;
    std::uint64_t waiting_since = 0;  // the first save folded into `waiting`
    std::uint64_t running = 0;        // the save the run in progress began with
    std::optional<FileStamp> running_stamp;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<fs::path, Entry> notes;
  std::uint64_t issued = 0;
};

IndexHandle::IndexHandle(sql::Db db) : db_(std::move(db)), late_(std::make_unique<Late>()) {}
IndexHandle::~IndexHandle() = default;

void IndexHandle::await_late() {
  std::unique_lock l(late_->mu);
  if (late_->notes.empty()) return;
  const std::uint64_t upto = late_->issued;
  late_->cv.wait(l, [&] {
    for (const auto& [_, e] : late_->notes)
      if ((e.running && e.running <= upto) || (e.waiting && e.waiting_since <= upto)) return false;
    return true;
  });
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

namespace {

void index_job(IndexHandle& handle, const fs::path& note, const IndexHandle::Late::Job& job) {
  std::optional<PreparedNote> prepared;
  if (job.written && job.text.size() <= kNoteBodyCap) prepared = prepare_note_text(note, job.text);
  const std::string sha = prepared ? prepared->sha256 : sha256_hex(job.text);
  auto db = handle.lock();
  if (db.poisoned()) return;
  Status s = [&]() -> Status {
    for (const auto& [id, base] : job.bases) QUILL_CHECK(upsert_disk_base(*db, id, base));
    if (job.doc_id) QUILL_CHECK(upsert_disk_base(*db, *job.doc_id, sha));
    const bool same = prepared && file_stamp(note) == job.written;
    return index_single_note(*db, job.root, note, same ? &*prepared : nullptr);
  }();
  if (!s) log::warn(log::kIndex, "[index] late index of {} failed: {}", display_path(note), s.error());
}

void run_late(const std::shared_ptr<IndexHandle>& handle, const fs::path& note) {
  auto& late = handle->late();
  while (true) {
    IndexHandle::Late::Job job;
    {
      std::lock_guard l(late.mu);
      auto it = late.notes.find(note);
      if (!it->second.waiting) {
        late.notes.erase(it);
        late.cv.notify_all();
        return;
      }
      auto& e = it->second;
      job = std::move(*e.waiting);
      e.waiting.reset();
      e.running = e.waiting_since;
      e.running_stamp = job.written;
    }
    index_job(*handle, note, job);
    {
      std::lock_guard l(late.mu);
      auto& e = late.notes.find(note)->second;
      e.running = 0;
      e.running_stamp.reset();
      late.cv.notify_all();
    }
  }
}

}  // namespace

void index_note_later(const std::shared_ptr<IndexHandle>& handle, const fs::path& vault_root, const fs::path& note,
                      std::string text, std::optional<FileStamp> written, std::optional<std::string> doc_id) {
  auto& late = handle->late();
  IndexHandle::Late::Job job{vault_root, std::move(text), written, std::move(doc_id), {}};
  std::optional<IndexHandle::Late::Job> replaced;
  bool start = false;
  {
    std::lock_guard l(late.mu);
    const std::uint64_t ticket = ++late.issued;
    auto [it, fresh] = late.notes.try_emplace(note);
    auto& e = it->second;
    start = fresh;
    if (e.waiting) {
      replaced = std::move(e.waiting);
      job.bases = std::move(replaced->bases);
    } else {
      e.waiting_since = ticket;
    }
    e.waiting = std::move(job);
    // Two documents saving one path is rare; the one replaced keeps its own base.
    if (replaced && replaced->doc_id && replaced->doc_id != e.waiting->doc_id)
      e.waiting->bases.emplace_back(*replaced->doc_id, sha256_hex(replaced->text));
  }
  if (start) blocking_pool().spawn([handle, note] { run_late(handle, note); });
}

bool late_index_holds(IndexHandle& handle, const fs::path& note) {
  auto& late = handle.late();
  const auto now = file_stamp(note);
  if (!now) return false;
  std::lock_guard l(late.mu);
  auto it = late.notes.find(note);
  if (it == late.notes.end()) return false;
  const auto& e = it->second;
  return (e.waiting && e.waiting->written == now) || (e.running && e.running_stamp == now);
}

}  // namespace desktop::index
