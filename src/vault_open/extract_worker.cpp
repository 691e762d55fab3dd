/*
 * Turns batches of file paths into hashed, extracted and stored texts on one background thread.
 * Batches arrive over a channel, wait in a JobQueue and go one at a time through extract_one_file,
 * whose stored paths an Announcer groups into events. When the queue runs dry, the loop sends what
 * is left to announce and prunes cached texts that no file refers to. The index is shared with
 * other threads, so its lock is held only for short lookups and writes, not while a file is read
 * or parsed. A stop flag, checked between jobs, ends the thread.
 */
#include "vault_open/extract_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <malloc.h>

#include <cerrno>

#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "core/error.h"
#include "extract/extract.h"
#include "platform/shell.h"
#include "vault/vault.h"

namespace desktop::vault_open::extract_worker {

namespace {

constexpr const char* kTarget = "desktop_lib::extract_worker";

struct Fd {
  // A negative value means nothing was opened and nothing is closed, so the early returns of
  // extract_one_file need no cleanup of their own.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// 0 means no limit.
std::uint64_t size_limit(extract::ExtractClass c) {
  using C = extract::ExtractClass;
  switch (c) {
    case C::Text:
    case C::Html: return extract::kTextInputLimit;
    case C::Docx:
    case C::Xlsx:
    case C::Pptx:
    case C::Zip: return extract::kArchiveInputLimit;
    // With no limit, extract_one_file keeps no content in memory and gives the extractor the path
    // with empty content.
    default: return 0;
  }
}

// Names the same classes that size_limit gives a limit. extract_one_file looks up the cache for
// each limited class, so one missing here would be looked up but never found through its own
// stored text.
bool cacheable(extract::ExtractClass c) {
  using C = extract::ExtractClass;
  return c == C::Text || c == C::Html || c == C::Docx || c == C::Xlsx || c == C::Pptx || c == C::Zip;
}

// Reads the open file to its end, hashing every byte; keeps at most
// `keep_max` bytes in `kept` (all of them when the file is no longer).
// Answers whether everything read was kept.
Result<bool> hash_and_read(int fd, std::uint64_t keep_max, Sha256& hash, std::string& kept) {
  char buf[64 * 1024];
  bool complete = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived; trying again loses nothing.
      if (errno == EINTR) continue;
      return err(last_os_error());
    }
    if (n == 0) break;
    hash.update(buf, static_cast<std::size_t>(n));
    if (complete) {
      // With keep_max 100000, a first read of 65536 bytes is kept; a second of the same size would
      // make 131072, so everything kept is dropped and its memory released. Hashing still goes on
      // to the end, because the hash must cover the whole file.
      if (kept.size() + static_cast<std::size_t>(n) <= keep_max) {
        kept.append(buf, static_cast<std::size_t>(n));
      } else {
        complete = false;
        kept.clear();
        kept.shrink_to_fit();
      }
    }
  }
  return complete;
}

}  // namespace

// ---- queue and announcements ------------------------------------------------------

void JobQueue::queue_jobs(std::vector<index::ExtractJob> batch) {
  for (auto& job : batch) {
    // insert copies the path into the set, so moving the job into the queue afterwards is fine. A
    // path already waiting is dropped and keeps its earlier place.
    if (!queued_.insert(job).second) continue;
    queue_.push_back(std::move(job));
  }
}

std::optional<index::ExtractJob> JobQueue::pop() {
  if (queue_.empty()) return std::nullopt;
  index::ExtractJob job = std::move(queue_.front());
  queue_.pop_front();
  // Forgotten when taken, not when finished: a file that changes again during its own extraction
  // can be queued once more.
  queued_.erase(job);
  return job;
}

bool Announcer::due(SteadyClock::time_point now) const {
  // With 19 paths waiting and 399 ms gone nothing is due; a 20th path or one more millisecond
  // makes it so.
  return pending_.size() > kAnnounceAbove || now - last_ >= kAnnounceEvery;
}

void Announcer::emit(SteadyClock::time_point now) {
  // Set even when nothing is waiting, so a stretch of skipped files does not make the next stored
  // path due at once.
  last_ = now;
  if (pending_.empty()) return;
  std::vector<std::string> paths = std::move(pending_);
  pending_.clear();
  send_(std::move(paths));
}

// Each outer round starts with an empty queue, since the inner loop leaves only when it is dry or
// the worker stops. A closed channel therefore ends the loop with no job left behind. The timeout
// on the wait lets an idle worker notice the stop flag.
void extract_worker_loop(JobReceiver rx, const std::atomic<bool>& stop, const WorkerHooks& hooks,
                         std::chrono::milliseconds wait) {
  Announcer announcer(hooks.announce, hooks.now());
  JobQueue queue;
  auto drain_waiting = [&] {
    while (auto more = rx.try_recv()) queue.queue_jobs(std::move(*more));
  };
  for (;;) {
    if (stop.load()) return;
    std::vector<index::ExtractJob> batch;
    RecvStatus st = rx.recv_timeout(wait, batch);
    if (st == RecvStatus::Disconnected) return;
    if (st == RecvStatus::Value) queue.queue_jobs(std::move(batch));
    drain_waiting();
    if (queue.empty()) continue;
    while (!queue.empty()) {
      if (stop.load()) return;
      index::ExtractJob job = *queue.pop();
      ExtractOutcome out = hooks.extract(job);
      if (out.kind == ExtractOutcome::Kind::Failed) {
        if (hooks.log_failure) hooks.log_failure(job, out.text);
      } else if (out.kind == ExtractOutcome::Kind::Stored) {
        announcer.add(std::move(out.text));
      }
      // Taking new batches between jobs lets their duplicates fold into paths still waiting, and
      // makes one long run of them before the prune.
      drain_waiting();
      auto now = hooks.now();
      if (announcer.due(now)) announcer.emit(now);
    }
    // Sent without asking due(), otherwise the last few paths of a run would wait for a later job.
    announcer.emit(hooks.now());
    if (hooks.prune) hooks.prune();
  }
}

// ---- one job ------------------------------------------------------------------------

ExtractOutcome extract_one_file(const fs::path& vault_root, index::IndexHandle& index, const fs::path& job) {
  auto rel = vault::vault_relative_path(vault_root, job);
  if (!rel || rel->empty()) return ExtractOutcome::skipped();
  if (!vault::is_tree_binary_path(*rel)) return ExtractOutcome::skipped();

  // One open, never through a link; what it opened is what gets hashed and read.
  Fd f;
  // O_NOFOLLOW makes a link as last component fail with ELOOP. O_NONBLOCK keeps the open of a
  // named pipe from waiting for a writer; the regular-file check below then turns the pipe away.
  f.fd = ::open(job.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f.fd < 0) {
    // Gone, a link, or a folder: nothing to extract.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == EISDIR) return ExtractOutcome::skipped();
    return ExtractOutcome::failed(last_os_error());
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return ExtractOutcome::failed(last_os_error());
  if (!S_ISREG(st.st_mode)) return ExtractOutcome::skipped();
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  const std::string name = rel->substr(rel->rfind('/') == std::string::npos ? 0 : rel->rfind('/') + 1);
  const std::string ext = index::lowercase_extension(name).value_or("");
  const extract::ExtractClass cls = extract::extract_class(ext);
  const std::uint64_t limit = size_limit(cls);
  // The size from fstat is only a first look. The limit is passed on to hash_and_read as well, so
  // a file that grows in the meantime is caught there.
  const bool wants_content = limit != 0 && size <= limit;

  Sha256 hasher;
  std::string content;
  auto read = hash_and_read(f.fd, wants_content ? limit : 0, hasher, content);
  if (!read) return ExtractOutcome::failed(read.error());
  const std::string hash = hasher.hex();

  std::string text;
  std::string status;
  if (limit == 0) {
    auto r = extract::extract_text(job, ext, {});
    text = std::move(r.text);
    status = std::string(extract::text_status_name(r.status));
  } else if (!wants_content || !*read) {
    // Over the limit when looked at, or grown past it while being read.
    status = std::string(extract::text_status_name(extract::TextStatus::SkippedSize));
  } else {
    Result<std::optional<std::string>> cached = std::optional<std::string>();
    {
      // Looked up by content hash, so a renamed or copied file reuses the text. The lock ends with
      // this block, and a slow extraction does not hold up other users of the index.
      auto g = index.lock();
      cached = index::cached_file_text(*g, hash);
    }
    if (!cached) return ExtractOutcome::failed(cached.error());
    if (*cached) {
      text = std::move(**cached);
      status = std::string(extract::text_status_name(extract::TextStatus::Ok));
    } else {
      auto r = extract::extract_text(job, ext, content);
      text = std::move(r.text);
      status = std::string(extract::text_status_name(r.status));
    }
  }
  // Only a successful text is cached. A status such as SkippedSize is stored for the file, but not
  // offered to others with the same hash.
  const bool cache = cacheable(cls) && status == extract::text_status_name(extract::TextStatus::Ok);

  Result<bool> stored = false;
  {
    auto g = index.lock();
    stored = index::store_extracted_text(*g, *rel, hash, text, status, cache);
  }
  if (!stored) return ExtractOutcome::failed(stored.error());
  // Nothing was stored, so the path must not be announced.
  if (!*stored) return ExtractOutcome::skipped();
  return ExtractOutcome::stored(*rel);
}

void prune_cached_texts(index::IndexHandle& index) {
  auto g = index.lock();
  if (g.poisoned()) return;
  sql::Db& db = *g;
  // The IS NOT NULL is needed: in SQL, NOT IN over a list holding a NULL is never true, and a
  // single file without a text would stop all deletion.
  auto st = db.prepare(
      "DELETE FROM file_text\n"
      "WHERE sha256 NOT IN (SELECT text_sha FROM files WHERE text_sha IS NOT NULL)");
  if (!st) return;
  if (!st->run()) return;
  const int n = db.changes();
  if (n > 0) log::info(kTarget, "[extract] pruned {} orphaned cached texts", n);
}

void settle_after_run(index::IndexHandle& index) {
  {
    auto g = index.lock();
    if (g.poisoned()) return;
    if (auto st = index::settle_file_text_index(*g); !st)
      log::warn(kTarget, "[extract] could not merge the file-text index: {}", st.error());
  }
  // The run's texts, archives and parsed documents are free by now, but the
  // allocator would keep the pages.
  ::malloc_trim(0);
}

void emit_files_indexed(platform::Shell* shell, std::vector<std::string> paths) {
  if (!shell) return;
  shell->emit("files-indexed", Json{{"paths", std::move(paths)}});
}

// ---- the handle -----------------------------------------------------------------------

ExtractWorker::ExtractWorker(std::shared_ptr<std::atomic<bool>> stop, index::ExtractSender tx, std::thread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {
  tx_.emplace(std::move(tx));
}

ExtractWorker::~ExtractWorker() {
  // The flag must be set before the join, or the join would not end. It can still take as long as
  // the job in hand, or one receive timeout when idle.
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
  tx_.reset();
}

std::unique_ptr<ExtractWorker> spawn_extract_worker(const fs::path& vault_root,
                                                    std::shared_ptr<index::IndexHandle> index,
                                                    platform::Shell* shell) {
  auto [tx, rx] = Channel<std::vector<index::ExtractJob>>::make();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([rx = std::move(rx), stop, vault_root, index = std::move(index), shell]() mutable {
    // The hooks refer to locals of this thread function. That holds because the loop runs inside
    // it and returns before they go.
    WorkerHooks hooks;
    std::size_t since_dry = 0;  // jobs since the queue last ran dry
    hooks.extract = [&](const fs::path& job) {
      // Counts skipped and failed jobs too. A run of 32 jobs settles the index, one of 31 only
      // prunes; either way the count starts again at zero.
      ++since_dry;
      return extract_one_file(vault_root, *index, job);
    };
    hooks.announce = [shell](std::vector<std::string> paths) { emit_files_indexed(shell, std::move(paths)); };
    hooks.prune = [&] {
      prune_cached_texts(*index);
      // A first open's files, not the odd file saved later.
      if (since_dry >= kSettleAfter) settle_after_run(*index);
      since_dry = 0;
    };
    hooks.log_failure = [](const fs::path& job, const std::string& e) {
      log::warn(kTarget, "[extract] {} failed: {}", display_path(job), e);
    };
    hooks.now = [] { return SteadyClock::now(); };
    extract_worker_loop(std::move(rx), *stop, hooks);
  });
  return std::make_unique<ExtractWorker>(std::move(stop), std::move(tx), std::move(thread));
}

}  // namespace desktop::vault_open::extract_worker
