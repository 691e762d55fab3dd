/*
 * Emits one event through the shell for a burst of file changes in a watched project. The
 * watcher's callback puts paths into a bounded BatchQueue without waiting for room; a thread per
 * project filters them, notes relevant changes in WatchMarks and announces when these fall due. To
 * end a watch, dropping the watcher destroys its callback, which closes the sending side and lets
 * the thread return to be joined. The registry's lock guards the map of watches and is released
 * before a join.
 */
#include "tarnel_local/watch.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/locked.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "platform/recursive_watcher.h"
#include "platform/shell.h"
#include "tarnel_local/bindings.h"
#include "tarnel_local/path_policy.h"

namespace desktop::tarnel_local {

void WatchMarks::mark(SteadyClock::time_point now) {
  last_change_ = now;
  if (!first_pending_) first_pending_ = now;
}

// Due after a quiet spell, or once the first unannounced change is old enough. Without the second
// test a steady stream of changes would put the event off without end: were the quiet period 1 s
// and the longest delay 5 s, a change every half second would still be due after 5 s.
bool WatchMarks::due(SteadyClock::time_point now) const {
  if (!last_change_ || !first_pending_) return false;
  return now - *last_change_ >= kQuietPeriod || now - *first_pending_ >= kLongestDelay;
}

// Gives the time until due turns true, at least 0. The casts cut elapsed time to whole
// milliseconds, 1.9 ms to 1, so the wait comes out slightly long and the thread does not wake just
// before the due time.
std::chrono::milliseconds WatchMarks::wait(SteadyClock::time_point now) const {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (!last_change_ || !first_pending_) return kIdleWait;
  auto quiet = kQuietPeriod - duration_cast<milliseconds>(now - *last_change_);
  auto longest = kLongestDelay - duration_cast<milliseconds>(now - *first_pending_);
  return std::max(milliseconds(0), std::min(quiet, longest));
}

void WatchMarks::clear() {
  last_change_.reset();
  first_pending_.reset();
}

namespace {

namespace fs = std::filesystem;

struct WatchBatch {
  std::vector<fs::path> paths;
  // Set when the watcher asks for a rescan or names too many paths; the thread then counts the
  // batch as a relevant change without looking at paths.
  bool rescan = false;
};

// A bounded queue between the watcher's callback (never waits) and the
// watch thread.
class BatchQueue {
 public:
  enum class Sent { Yes, Full, Gone };
  enum class Got { Batch, Timeout, Disconnected };

  // A full queue drops the batch rather than blocking the callback, and the handler records the
  // loss in overflow.
  Sent try_send(WatchBatch b) {
    {
      std::lock_guard l(mu_);
      if (receiver_gone_) return Sent::Gone;
      if (q_.size() >= kWatchQueueBatches) return Sent::Full;
      q_.push_back(std::move(b));
    }
    cv_.notify_one();
    return Sent::Yes;
  }
  void close_sender() {
    {
      std::lock_guard l(mu_);
      sender_gone_ = true;
    }
    cv_.notify_all();
  }
  void close_receiver() {
    std::lock_guard l(mu_);
    receiver_gone_ = true;
    q_.clear();
  }
  // Queued batches are handed out before Disconnected is reported. The predicate covers wake-ups
  // without cause.
  Got recv_for(std::chrono::milliseconds d, WatchBatch& out) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, d, [&] { return !q_.empty() || sender_gone_; });
    if (!q_.empty()) {
      out = std::move(q_.front());
      q_.pop_front();
      return Got::Batch;
    }
    return sender_gone_ ? Got::Disconnected : Got::Timeout;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WatchBatch> q_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// Owned by the watcher's callback: when the watcher goes, so does the
// queue's sending side.
struct SenderToken {
  explicit SenderToken(std::shared_ptr<BatchQueue> queue) : q(std::move(queue)) {}
  // A copy would close the queue when it died while the original could still send, so sharing goes
  // through shared_ptr.
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  ~SenderToken() { q->close_sender(); }
  std::shared_ptr<BatchQueue> q;
};

}  // namespace

// Outside the unnamed namespace: the registry's Impl holds these, and a class
// of external linkage may not have fields of internal-linkage type.
namespace project_watch {
struct Watch {
  fs::path root;
  std::unique_ptr<platform::RecursiveWatcher> watcher;
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
};
}  // namespace project_watch

namespace {

using project_watch::Watch;

// Resetting the watcher closes the queue and wakes the thread, so join need not wait out the
// timeout. Must not run on the watch thread, which cannot join itself.
void end_watch(Watch& w) {
  w.stop->store(true);
  w.watcher.reset();
  if (w.thread.joinable()) w.thread.join();
}

struct ThreadState {
  // May be null, and then no event is emitted; otherwise it must outlive the thread.
  platform::Shell* shell;
  std::string id;  // lower-cased
  Binding binding;
  fs::path root;
  std::shared_ptr<BatchQueue> queue;
  std::shared_ptr<std::atomic<bool>> overflow;
  std::shared_ptr<std::atomic<bool>> stop;
};

bool relevant(const fs::path& root, const fs::path& path) {
  auto r = path.begin();
  for (auto q = root.begin(); q != root.end(); ++q, ++r) {
    if (q->empty()) continue;
    // Whole components are compared, so /p/ab does not count as inside /p/a.
    if (r == path.end() || *r != *q) return false;
  }
  std::string rel;
  for (; r != path.end(); ++r) {
    if (r->empty()) continue;
    if (!rel.empty()) rel += '/';
    rel += r->native();
  }
  // For root /p and path /p/src/a.c, rel is src/a.c. A change reported for the root itself leaves
  // rel empty and is ignored.
  if (rel.empty() || !unicode::is_valid_utf8(rel)) return false;
  return normalize_sync_path(rel).ok();
}

// The binding is read again because the project may have been bound anew since the watch began,
// and the event is then dropped. path_inside in both directions means the same folder.
void announce_if_still_bound(const ThreadState& t) {
  auto current = load_binding(t.binding.project_id);
  if (!current || current->generation != t.binding.generation || current->root != t.binding.root) return;
  auto root = resolve_sync_root(current->root);
  if (!root || !path_inside(*root, t.root) || !path_inside(t.root, *root)) return;
  Json payload = Json::object();
  payload["projectId"] = t.id;
  payload["generation"] = t.binding.generation;
  if (t.shell) t.shell->emit("tarnel-project-files-changed", payload);
}

void watch_thread(ThreadState t) {
  // Thread names hold 15 bytes; a failure to name it is no fault.
  pthread_setname_np(pthread_self(), std::string("tarnel-project-watch").substr(0, 15).c_str());
  WatchMarks marks;
  for (;;) {
    if (t.stop->load()) return;
    // overflow is set while the queue is full, so the waiting batches bring the thread back here
    // soon. exchange reads and clears in one step, so a loss noted in between is not wiped unseen.
    if (t.overflow->exchange(false)) marks.mark(SteadyClock::now());
    auto now = SteadyClock::now();
    if (marks.due(now)) {
      if (!t.stop->load()) announce_if_still_bound(t);
      // Cleared even when nothing was emitted; otherwise the marks would stay due, wait would
      // return 0 and the loop would spin.
      marks.clear();
    }
    WatchBatch batch;
    switch (t.queue->recv_for(marks.wait(SteadyClock::now()), batch)) {
      case BatchQueue::Got::Timeout: continue;
      case BatchQueue::Got::Disconnected: return;
      case BatchQueue::Got::Batch: break;
    }
    if (batch.rescan) {
      marks.mark(SteadyClock::now());
      continue;
    }
    for (const auto& p : batch.paths) {
      // One relevant path is enough, since the event names the project and not the files.
      if (relevant(t.root, p)) {
        marks.mark(SteadyClock::now());
        break;
      }
    }
  }
}

constexpr std::string_view kUnavailable = "Project watch state is unavailable";

}  // namespace

struct ProjectWatchRegistry::Impl {
  Locked<std::map<std::string, Watch>> watches;
};

ProjectWatchRegistry::ProjectWatchRegistry() : impl_(std::make_unique<Impl>()) {}
// Destroying a std::thread that is still joinable ends the program, so the watches are joined here
// first.
ProjectWatchRegistry::~ProjectWatchRegistry() { (void)unwatch_all(); }

ProjectWatchRegistry& project_watches() {
  static auto* registry = new ProjectWatchRegistry();  // threads may outlive static destruction
  return *registry;
}

Status ProjectWatchRegistry::watch(platform::Shell* shell, std::string_view project_id) {
  if (!is_uuid_text(project_id)) return err("Ungültige Projekt-ID");
  const std::string id = ascii_lower(project_id);
  QUILL_TRY(Binding binding, load_binding(id));
  QUILL_TRY(fs::path root, resolve_sync_root(binding.root));

  // Held until emplace, so two calls for the same project or folder cannot both pass the tests
  // below.
  auto w = impl_->watches.lock();
  if (w.poisoned()) return err(std::string(kUnavailable));
  if (w->count(id)) return err("This project is already being watched");
  for (const auto& [other, entry] : *w)
    if (path_inside(entry.root, root) && path_inside(root, entry.root))
      return err("This project folder is already watched through another project");
  if (w->size() >= kMaxWatches) return err("At most 20 projects can be watched at once");

  auto queue = std::make_shared<BatchQueue>();
  auto overflow = std::make_shared<std::atomic<bool>>(false);
  auto token = std::make_shared<SenderToken>(queue);
  platform::WatchOptions options;
  options.skip_folder = [](std::string_view name) { return check_path_segment(name); };
  auto handler = [token, overflow](platform::WatchNotice notice) {
    if (notice.is_error) return;
    const auto& ev = notice.event;
    WatchBatch batch;
    // Replacing a long path list by a rescan bounds what the queue can hold.
    if (ev.rescan || ev.paths.size() > kMaxBatchPaths) {
      batch.rescan = true;
    } else {
      if (ev.kind == platform::WatchKind::Access) return;
      batch.paths = ev.paths;
    }
    if (token->q->try_send(std::move(batch)) == BatchQueue::Sent::Full) overflow->store(true);
  };
  auto watcher = platform::RecursiveWatcher::start(root, std::move(options), std::move(handler));
  // From here the watcher's callback holds the remaining token, so its end closes the queue.
  token.reset();
  if (!watcher) {
    return std::move(watcher).take_error();
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Watch entry{root, std::move(*watcher), stop, {}};
  try {
    entry.thread = std::thread(watch_thread, ThreadState{shell, id, binding, root, queue, overflow, stop});
  } catch (...) {
    // No thread will receive, so batches are refused while the watcher is being stopped.
    queue->close_receiver();
    entry.watcher.reset();
    return err("Could not start the project file watcher");
  }
  w->emplace(id, std::move(entry));
  return ok_status();
}

Result<bool> ProjectWatchRegistry::unwatch(std::string_view project_id) {
  if (!is_uuid_text(project_id)) return err("Ungültige Projekt-ID");
  std::optional<Watch> taken;
  {
    auto w = impl_->watches.lock();
    if (w.poisoned()) return err(std::string(kUnavailable));
    auto it = w->find(ascii_lower(project_id));
    if (it == w->end()) return false;
    taken = std::move(it->second);
    w->erase(it);
  }
  // Runs after the lock is released, so other calls need not wait while the thread finishes.
  end_watch(*taken);
  return true;
}

Result<std::size_t> ProjectWatchRegistry::unwatch_all() {
  std::map<std::string, Watch> taken;
  {
    auto w = impl_->watches.lock();
    if (w.poisoned()) return err(std::string(kUnavailable));
    taken.swap(*w);
  }
  for (auto& [id, watch] : taken) end_watch(watch);
  return taken.size();
}

}  // namespace desktop::tarnel_local
