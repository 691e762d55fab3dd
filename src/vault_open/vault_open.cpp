/*
 * Opens a vault folder, makes it the session's current one and keeps its background work running.
 * open_vault_at does the core: it checks the folder, opens the index, starts the watcher and
 * extraction threads, and only then swaps root, index, watcher and epoch under the session lock. A
 * separate index thread reconciles the index with the files on disk and announces the result. The
 * epoch grows by one with each opening, so callers can tell whether the vault they meant is still
 * the open one. Creating, picking and reopening vaults all lead into the same path, and
 * close_vault_work stops the threads at shutdown.
 */
#include "vault_open/vault_open.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "base/ascii.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/error.h"
#include "core/state.h"
#include "platform/shell.h"
#include "vault/folder_safety.h"
#include "vault/note_files.h"
#include "vault/settings.h"
#include "vault/vault.h"
#include "vault_open/watcher.h"

namespace desktop {

using Clock = std::chrono::steady_clock;

namespace vault_open {

VaultWatcher::VaultWatcher(std::unique_ptr<platform::RecursiveWatcher> native, std::shared_ptr<std::atomic<bool>> stop,
                           std::thread thread, std::unique_ptr<vault_open::extract_worker::ExtractWorker> extractor)
    : native_(std::move(native)), stop_(std::move(stop)), thread_(std::move(thread)), extractor_(std::move(extractor)) {}

// The order matters. The debounce thread is stopped and joined first, as it feeds the extraction
// worker with jobs; the native watcher goes next, and the worker last, so no batch is under way
// when it ends.
VaultWatcher::~VaultWatcher() {
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
  native_.reset();
  extractor_.reset();
}

namespace {

constexpr const char* kTarget = log::kCommands;

std::optional<fs::path> home_folder() { return vault::folder_safety::home_folder(); }

// stat follows links, so a link that leads to a folder counts as one.
bool is_folder_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::int64_t unix_now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which would become a huge number once cast to
  // unsigned.
  return ms < 0 ? 0 : ms;
}

// Last vault first, each path once, at most ten.
void record_recent(vault::AppConfig& cfg, const VaultInfo& info) {
  cfg.last_vault = info.path;
  auto& list = cfg.recent_vaults;
  // Removing the old entry before inserting the new one moves a reopened vault to the front
  // instead of listing it twice. With ten others already listed, the insert makes eleven and the
  // oldest falls off.
  list.erase(std::remove_if(list.begin(), list.end(), [&](const vault::RecentVault& r) { return r.path == info.path; }),
             list.end());
  list.insert(list.begin(), vault::RecentVault{info.path, info.name, static_cast<std::uint64_t>(unix_now_ms())});
  if (list.size() > 10) list.resize(10);
}

}  // namespace

std::uint64_t whole_ms(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

VaultInfo vault_info(const fs::path& folder, std::uint64_t epoch) {
  VaultInfo info;
  info.path = display_path(folder);
  info.epoch = epoch;
  // The name is the last component without trailing separators: /home/notes/ gives notes. The raw
  // bytes are cut, not the display form, so that the check below sees the true bytes.
  std::string raw = folder.native();
  std::string stripped = raw;
  while (!stripped.empty() && (stripped.back() == '/' || stripped.back() == '\\')) stripped.pop_back();
  const auto cut = stripped.rfind('/');
  std::string last = cut == std::string::npos ? stripped : stripped.substr(cut + 1);
  // A last part of .. says nothing about the folder, and one that is not UTF-8 cannot go into JSON
  // as it is. Both fall back to the whole display path.
  if (!last.empty() && last != ".." && unicode::is_valid_utf8(last)) {
    info.name = last;
  } else {
    std::string whole = info.path;
    while (!whole.empty() && (whole.back() == '/' || whole.back() == '\\')) whole.pop_back();
    info.name = whole;
  }
  return info;
}

Json vault_info_json(const VaultInfo& info) {
  Json j = {{"path", info.path}, {"name", info.name}, {"epoch", info.epoch}};
  // Timing is present only after a real opening; get_last_vault answers without it.
  if (info.timing) {
    const auto& t = *info.timing;
    j["timing"] = {{"indexOpenMs", t.index_open_ms},
                   {"watcherMs", t.watcher_ms},
                   {"publishMs", t.publish_ms},
                   {"configMs", t.config_ms},
                   {"totalMs", t.total_ms}};
  }
  return j;
}

Json index_ready_json(const IndexReady& r) {
  return {{"path", r.path}, {"epoch", r.epoch}, {"ok", r.ok}, {"ms", r.ms}, {"skipped", r.skipped}};
}

void emit_index_ready(platform::Shell* shell, const IndexReady& r) {
  if (shell) shell->emit("index-ready", index_ready_json(r));
}

// ---- the index thread ------------------------------------------------------------

bool is_transient_index_error(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return lower.find("locked") != std::string::npos || lower.find("busy") != std::string::npos;
}

// Runs the attempt once and then up to kRebuildRetries more times, but only while the error reads
// as a busy index. Any other error is returned at once, and so is the last busy one. Sleeping is
// passed in, which lets the caller cut the waits short.
Result<index::RebuildReport> rebuild_with_retries(const std::function<Result<index::RebuildReport>()>& attempt,
                                                  const std::function<void(std::chrono::milliseconds)>& sleep,
                                                  const fs::path& folder) {
  auto result = attempt();
  for (int n = 1; n <= kRebuildRetries; ++n) {
    if (result) break;
    if (!is_transient_index_error(result.error())) break;
    log::warn(kTarget, "[index] rebuild found {} busy (attempt {}/{}) — retrying", display_path(folder), n,
              kRebuildRetries);
    // The wait doubles each time: 500 ms before the first retry, 1000 before the second, 2000
    // before the third.
    sleep(std::chrono::milliseconds(500 << (n - 1)));
    result = attempt();
  }
  return result;
}

IndexReady finish_reconcile(Result<index::RebuildReport> result, const fs::path& folder, std::uint64_t epoch,
                            const index::ExtractSender* jobs) {
  IndexReady ready;
  ready.path = display_path(folder);
  ready.epoch = epoch;
  if (!result) {
    log::error(kTarget, "[index] rebuild failed for {}: {}", display_path(folder), result.error());
    return ready;
  }
  auto& report = *result;
  if (report.skipped > 0)
    log::error(kTarget, "[index] rebuild of {} skipped {} unreadable note(s)", display_path(folder), report.skipped);
  index::enqueue_extraction(jobs, std::move(report.jobs));
  ready.skipped = report.skipped;
  // Some unreadable notes still leave a usable index: 3 skipped of 10 is ok, 10 of 10 is not. The
  // first test covers an empty vault, where 0 < 0 would be false.
  ready.ok = report.skipped == 0 || report.skipped < report.notes_on_disk;
  return ready;
}

namespace {

// The index threads of every opening: a pass of a vault opened before runs
// to its end and reports it; the shutdown stops and joins them all.
class IndexThreads {
 public:
  void keep(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> done, std::thread t) {
    // Finished threads are taken out under the lock but joined after it, so the list is free while
    // they wind down. Without this sweep each opening would leave one more ended thread until
    // shutdown.
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done->load()) {
          ended.push_back(std::move(it->thread));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
      threads_.push_back(Entry{std::move(stop), std::move(done), std::move(t)});
    }
    for (auto& e : ended) e.join();
  }
  void stop_and_join() {
    std::vector<Entry> all;
    {
      // Swapping the list out leaves keep free to use the lock while the joins wait.
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    // All flags are set before the first join, so the passes wind down side by side rather than
    // one after another.
    for (auto& e : all) e.stop->store(true);
    for (auto& e : all)
      if (e.thread.joinable()) e.thread.join();
  }

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> stop, done;
    std::thread thread;
  };
  std::mutex mu_;
  std::vector<Entry> threads_;
};

IndexThreads& index_threads() {
  static auto* t = new IndexThreads();  // joined at shutdown, never destroyed
  return *t;
}

// Marks the thread's end however it leaves.
struct DoneMark {
  std::shared_ptr<std::atomic<bool>> done;
  ~DoneMark() {
    if (done) done->store(true);
  }
};

}  // namespace

// Holds the index lock through the whole rebuild, its retries included, and gives it up before the
// jobs are queued and the result is announced. The extraction worker needs that same lock to store
// its texts.
void index_vault_in_background(IndexThreadArgs a) {
  // Declared first, so it is destroyed after the other locals. The flag is then set on the early
  // returns too, and keep can join the thread with hardly a wait.
  DoneMark mark{a.done};
  std::optional<Result<index::RebuildReport>> result;
  Clock::time_point t;
  {
    auto guard = a.index->lock();
    // A lock left broken: the opening goes on without a reconcile.
    if (guard.poisoned()) return;
    // Sent only once the lock is held: open_vault_at waits for this before it publishes the index.
    a.started.send(true);
    // Taken after the lock, so the reported time leaves out any wait for an earlier holder.
    t = Clock::now();
    const std::atomic<bool>* stop = a.stop.get();
    result.emplace(rebuild_with_retries([&] { return index::rebuild(*guard, a.folder, stop); },
                                        [stop](std::chrono::milliseconds d) {
                                          // A closing vault does not wait out its retries.
                                          const auto end = Clock::now() + d;
                                          // Sleeps in steps of 20 ms, so a closing vault is
                                          // noticed within about that time even during a wait of
                                          // seconds.
                                          while (Clock::now() < end && !(stop && stop->load()))
                                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                        },
                                        a.folder));
  }
  if (a.stop && a.stop->load()) return;  // the vault closed: nothing to report
  IndexReady ready = finish_reconcile(std::move(*result), a.folder, a.epoch, a.jobs ? &*a.jobs : nullptr);
  // Measured before the sweep of temporaries, so the figure covers the rebuild and the queueing of
  // its jobs only.
  ready.ms = whole_ms(Clock::now() - t);
  // Temporaries of writes that a crash cut short would stay forever.
  vault::note_files::remove_stale_temporaries(a.folder, vault::note_files::SweepDepth::Tree);
  emit_index_ready(a.shell, ready);
  // What the pass held (the page cache of a first indexing, the parsed notes,
  // the readers' heaps) is free by now, but the allocator would keep it. It is
  // handed back once the index is announced ready: walking the heap takes a
  // while after a large pass.
  ::malloc_trim(0);
}

// ---- opening -----------------------------------------------------------------------

Result<fs::path> typed_vault_folder(std::string_view typed, const std::optional<fs::path>& home) {
  fs::path folder(typed);
  if (typed == "~" || typed.substr(0, 2) == "~/") {
    if (!home) return err("Couldn't locate your home folder: HOME is not set");
    // The slashes after ~ must go: joining a path with an absolute right side replaces the left
    // one, so home joined with /notes would give /notes. Both ~/notes and ~//notes end up as notes
    // under home.
    std::string_view rest = typed.substr(1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    folder = rest.empty() ? *home : *home / fs::path(rest);
  }
  if (!folder.is_absolute())
    return err("Couldn't open the folder " + std::string(typed) + ": type its full path, starting with / or ~");
  return folder;
}

namespace {

// The index handles opened so far, by canonical vault folder: a new opening
// of a folder finds the handle whose index thread may still run a pass.
class OpenedIndexes {
 public:
  std::shared_ptr<index::IndexHandle> find(const fs::path& root) {
    std::lock_guard lock(mu_);
    auto it = by_root_.find(root);
    return it == by_root_.end() ? nullptr : it->second.lock();
  }
  void remember(const fs::path& root, const std::shared_ptr<index::IndexHandle>& handle) {
    std::lock_guard lock(mu_);
    // The map holds weak pointers, so it does not keep an index open after its last user is gone.
    // Expired entries are cleared here, which keeps the map from growing with each folder opened.
    std::erase_if(by_root_, [](const auto& e) { return e.second.expired(); });
    by_root_[root] = handle;
  }

 private:
  std::mutex mu_;
  std::map<fs::path, std::weak_ptr<index::IndexHandle>> by_root_;
};

OpenedIndexes& opened_indexes() {
  static OpenedIndexes* o = new OpenedIndexes();  // index threads may outlive main
  return *o;
}

// Resolving links gives one key to a folder reached by different paths. If that fails, the path as
// given serves as the key and the opening goes on.
fs::path canonical_or_given(const fs::path& folder) {
  std::error_code ec;
  fs::path c = fs::canonical(folder, ec);
  return ec ? folder : c;
}

}  // namespace

// Every step that can refuse the opening comes before the publish, so a failure there leaves the
// session on the vault it had. Saving the settings comes after it and can no longer undo the
// opening.
Result<VaultInfo> open_vault_at(App& app, fs::path folder) {
  // Preparation: nothing of the session changes before the publish.
  const auto home = home_folder();
  QUILL_CHECK(vault::folder_safety::check_vault_folder(folder, home));
  if (!is_folder_followed(folder))
    return err("Couldn't open the folder " + display_path(folder) +
               ": it isn't a folder (it may have been moved, renamed or deleted)");

  const auto t0 = Clock::now();
  std::shared_ptr<index::IndexHandle> handle;
  {
    // Opening a vault again: the index thread of the earlier opening holds
    // the index lock for the whole of a pass, and a first indexing writes
    // under a rollback journal that locks every other connection out until
    // it commits. The new connection waits for that pass instead of failing
    // as busy.
    const fs::path key = canonical_or_given(folder);
    // Declared before the guard, so the guard is destroyed first and the lock is released while
    // its handle still exists.
    std::shared_ptr<index::IndexHandle> earlier = opened_indexes().find(key);
    std::optional<index::IndexHandle::Guard> pass;
    if (earlier) pass.emplace(earlier->lock());
    QUILL_TRY(sql::Db db, index::open_index(folder));
    handle = index::make_index_handle(std::move(db));
    // Remembered while the earlier pass's lock is still held; the next opening of this folder will
    // wait on the new handle.
    opened_indexes().remember(key, handle);
  }
  OpenTiming timing;
  timing.index_open_ms = whole_ms(Clock::now() - t0);
  const auto t1 = Clock::now();

  // Watcher: on failure the new handle goes with this scope.
  auto [watch_tx, watch_rx] = Channel<vault_open::watcher::WatchMessage>::make();
  // Comes before the two threads are started, so an early return here has no thread to stop.
  QUILL_TRY(auto native, vault_open::watcher::start_native_watcher(folder, std::move(watch_tx)));
  auto extractor = vault_open::extract_worker::spawn_extract_worker(folder, handle, app.shell);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread debounce([rx = std::move(watch_rx), shell = app.shell, jobs = extractor->sender(), folder, stop,
                        index = handle]() mutable {
    // The context points at the lambda's own copy of the job sender and at the shared stop flag.
    // Both live as long as the loop, which runs inside this lambda.
    vault_open::watcher::BatchContext ctx{folder, index, shell, &jobs, stop.get()};
    vault_open::watcher::watch_debounce_loop(
        std::move(rx), *stop, [&](vault_open::watcher::WatchBatch b) { vault_open::watcher::process_watch_batch(ctx, std::move(b)); },
        [] { return Clock::now(); });
  });
  auto vw = std::make_shared<VaultWatcher>(std::move(native), stop, std::move(debounce), std::move(extractor));
  timing.watcher_ms = whole_ms(Clock::now() - t1);

  // Publish, under the session lock.
  const auto t3 = Clock::now();
  std::uint64_t epoch = 0;
  std::shared_ptr<VaultWatcher> previous_watcher;
  {
    auto session = vault::session(app).lock();
    // The new number is handed to the index thread now but stored in the session only with the
    // rest of the swap. Other threads see neither until the session lock is released.
    epoch = session->epoch + 1;
    auto [started_tx, started_rx] = one_shot<bool>();
    auto index_stop = std::make_shared<std::atomic<bool>>(false);
    auto index_done = std::make_shared<std::atomic<bool>>(false);
    IndexThreadArgs args{std::move(started_tx), vw->job_sender(), app.shell, folder, handle, epoch, index_stop,
                         index_done};
    index_threads().keep(index_stop, index_done, std::thread(index_vault_in_background, std::move(args)));
    // Waits until the index thread holds the index lock. Publishing the handle earlier would let a
    // reader take the lock first and see the index before its reconcile.
    started_rx.recv();

    std::optional<fs::path> previous_root = std::move(session->root);
    session->root = folder;
    session->index = handle;
    previous_watcher = std::move(session->watcher);
    previous_watcher.reset();  // stops and joins the previous vault's threads
    session->watcher = vw;
    session->epoch = epoch;

    // Scopes follow the open vault: the new folder only now that it is open,
    // the replaced one withdrawn.
    if (app.shell) {
      // Reopening the same folder must not withdraw the scope it is about to use, so only a
      // different previous root loses its own.
      if (previous_root && *previous_root != folder) app.shell->withdraw_vault_scope(*previous_root);
      app.shell->admit_vault_scope(folder);
    }
  }
  timing.publish_ms = whole_ms(Clock::now() - t3);
  const auto t4 = Clock::now();

  // Record: the vault is open whatever happens from here.
  VaultInfo info = vault_info(folder, epoch);
  auto change = vault::settings::update_settings(app, [&](vault::AppConfig& cfg) {
    record_recent(cfg, info);
    return true;
  });
  if (const auto& saved = change.saved; !saved)
    log::error(kTarget, "[open_vault] {} is open, but the settings were not saved: {}", display_path(folder),
               saved.error());
  timing.config_ms = whole_ms(Clock::now() - t4);
  timing.total_ms = whole_ms(Clock::now() - t0);
  info.timing = timing;
  log::info(kTarget, "[open_vault] {} — index_open {}ms watcher {}ms publish {}ms config {}ms total {}ms",
            display_path(folder), timing.index_open_ms, timing.watcher_ms, timing.publish_ms, timing.config_ms,
            timing.total_ms);
  // Sent after the session lock is released, with the same JSON that the command answers.
  if (app.shell) app.shell->emit("vault-opened", vault_info_json(info));
  return info;
}

Result<VaultInfo> open_vault_logged(App& app, fs::path folder) {
  // Taken now because the folder is moved into the call on the next line and is still needed for
  // the error message.
  const std::string shown = display_path(folder);
  auto r = open_vault_at(app, std::move(folder));
  if (!r) log::error(kTarget, "[open_vault] failed for {}: {}", shown, r.error());
  return r;
}

void close_vault_work(App& app) {
  // Index passes end first. One holds the index lock throughout, and the extraction worker, joined
  // with the watcher below, may be waiting for that lock.
  index_threads().stop_and_join();
  std::shared_ptr<VaultWatcher> watcher;
  {
    auto session = vault::session(app).lock();
    watcher = std::move(session->watcher);
  }
  // Joined outside the session lock: a batch under way may still want it.
  watcher.reset();
}

// ---- session readers -------------------------------------------------------------

std::uint64_t get_vault_epoch(App& app) {
  auto session = vault::session(app).lock();
  return session->epoch;
}

// The epoch is compared before the root is looked at, so a caller with an outdated epoch hears of
// the mismatch even when no vault is open. Without an epoch it gets the root of the vault open
// now, as a copy that stays valid after the lock is gone.
Result<fs::path> open_vault_root(App& app, std::optional<std::uint64_t> expected_epoch) {
  auto session = vault::session(app).lock();
  if (session.poisoned()) return err("Vault session is unavailable");
  if (expected_epoch && *expected_epoch != session->epoch)
    return err("vault-mismatch: caller pinned vault epoch " + std::to_string(*expected_epoch) + ", but epoch " +
               std::to_string(session->epoch) + " is open");
  if (!session->root) return err("no vault is open");
  return *session->root;
}

Result<std::string> vault_root_state(App& app, std::optional<std::uint64_t> expected_epoch) {
  QUILL_TRY(auto open, vault::with_open_vault(app, expected_epoch));
  // Only the root is needed from here. The index handle is let go first, so a slow answer from the
  // disk does not keep it alive.
  open.index.reset();
  struct stat st {};
  // stat follows links, so a root that is a link to a folder answers dir. Any failure of the call
  // answers missing.
  if (::stat(open.root.c_str(), &st) != 0) return std::string("missing");
  return std::string(S_ISDIR(st.st_mode) ? "dir" : "not-dir");
}

// Rebuilds on the caller's thread, once, with neither the retries nor the stop flag of the
// background pass. A busy index is therefore reported to the caller straight away.
Status rebuild_open_index(App& app, std::optional<std::uint64_t> expected_epoch) {
  QUILL_TRY(auto open, vault::with_open_vault(app, expected_epoch));
  std::uint64_t epoch = 0;
  std::optional<index::ExtractSender> jobs;
  {
    auto session = vault::session(app).lock();
    epoch = session->epoch;
    // Copies the job sender out, so the session lock is free during the rebuild, which may take
    // long.
    if (session->watcher) jobs.emplace(session->watcher->job_sender());
  }
  const auto start = Clock::now();
  std::optional<Result<index::RebuildReport>> result;
  {
    auto guard = open.index->lock();
    // The index lock ends with this block, before the jobs are queued for a worker that needs it.
    result.emplace(index::rebuild(*guard, open.root));
  }
  IndexReady ready;
  ready.path = display_path(open.root);
  ready.epoch = epoch;
  std::optional<std::string> failure;
  if (*result) {
    auto& report = **result;
    ready.skipped = report.skipped;
    ready.ok = report.skipped == 0 || report.skipped < report.notes_on_disk;
    index::enqueue_extraction(jobs ? &*jobs : nullptr, std::move(report.jobs));
  } else {
    // Kept aside so that index-ready is sent on failure as well; listeners learn that the pass has
    // ended before the caller gets the error.
    failure = result->error();
  }
  ready.ms = whole_ms(Clock::now() - start);
  emit_index_ready(app.shell, ready);
  if (failure) return err(*failure);
  return ok_status();
}

// ---- creating and picking ----------------------------------------------------------

std::optional<fs::path> free_vault_folder(const fs::path& parent, std::string_view name) {
  auto is_free = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) != 0;
  };
  fs::path first = parent / std::string(name);
  if (is_free(first)) return first;
  for (int n = 2; n <= 99; ++n) {
    fs::path p = parent / (std::string(name) + " " + std::to_string(n));
    if (is_free(p)) return p;
  }
  return std::nullopt;
}

Result<VaultInfo> create_vault(App& app, const fs::path& parent, std::string_view name) {
  const std::string trimmed(unicode::trim(name));
  // A separator would place the vault somewhere other than directly under the parent, and . or ..
  // would name the parent itself or the folder above it. The test runs on the trimmed name, so
  // blanks alone count as empty.
  if (trimmed.empty() || trimmed == "." || trimmed == ".." || trimmed.find('/') != std::string::npos ||
      trimmed.find('\\') != std::string::npos)
    return err("invalid vault name");
  auto folder = free_vault_folder(parent, trimmed);
  if (!folder) return err("a folder with that name already exists");
  // Checked before anything is created, so a refused place is left without a stray folder.
  QUILL_CHECK(vault::folder_safety::check_vault_folder(*folder, home_folder()));
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return err(io_error_with_context(io_context("create the folder", *folder), ec));
  return open_vault_logged(app, *folder);
}

// Has three outcomes: an error, an opened vault, or an empty optional when there is no shell to
// show a dialog or no folder was picked.
Result<std::optional<VaultInfo>> pick_vault(App& app) {
  if (!app.shell) return std::optional<VaultInfo>();
  auto picked = app.shell->dialogs().pick_folder(platform::DialogOptions{});
  if (!picked) return std::optional<VaultInfo>();
  auto path = platform::location_to_path(*picked);
  if (!path) return err("invalid folder: " + path.error());
  QUILL_TRY(VaultInfo info, open_vault_logged(app, *path));
  return std::optional<VaultInfo>(std::move(info));
}

// With create set, an existing folder is opened just the same, since create_directories does not
// treat one as an error. Without it, a missing folder is refused before the settings are read.
Result<VaultInfo> open_vault_in_root(App& app, const fs::path& folder, bool create) {
  QUILL_CHECK(vault::folder_safety::check_vault_folder(folder, home_folder()));
  if (create) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return err(io_error_with_context(io_context("create the folder", folder), ec));
  } else if (!is_folder_followed(folder)) {
    return err("Couldn't find the vault folder " + display_path(folder) +
               " — it may have been moved, renamed or deleted");
  }
  vault::AppConfig cfg = vault::settings::load_settings(app);
  if (cfg.vaults_root) vault::link_current_vault(fs::path(*cfg.vaults_root), folder);
  return open_vault_logged(app, folder);
}

// Opens nothing. It describes the last recorded vault if its folder still exists, and the epoch it
// carries is that of the session at this moment, not of an opening of that vault.
std::optional<VaultInfo> get_last_vault(App& app) {
  vault::AppConfig cfg = vault::settings::load_settings(app);
  const std::uint64_t epoch = get_vault_epoch(app);
  if (!cfg.last_vault || !vault::settings::is_existing_folder(fs::path(*cfg.last_vault))) return std::nullopt;
  return vault_info(fs::path(*cfg.last_vault), epoch);
}

}  // namespace vault_open
}  // namespace desktop
