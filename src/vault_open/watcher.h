// The vault watcher: native change notifications of the open vault are
// gathered into batches, classified from the disk, applied to the index in
// small locked chunks and announced to the front end as `files-changed`.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "index/index.h"
#include "platform/recursive_watcher.h"

namespace desktop {

namespace platform {
class Shell;
}

namespace vault_open::watcher {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using NowFn = std::function<SteadyClock::time_point()>;

inline constexpr std::chrono::milliseconds kDebounceWait{150};
inline constexpr std::chrono::seconds kMaxBatchAge{1};
inline constexpr std::size_t kChunk = 128;
inline constexpr std::chrono::milliseconds kChunkPause{2};

// One message of the watcher channel: the paths of one notification. A
// rescan notice (events were lost) carries no usable paths.
struct WatchMessage {
  std::vector<fs::path> paths;
  bool rescan = false;
};
using WatchSender = Channel<WatchMessage>::Sender;
using WatchReceiver = Channel<WatchMessage>::Receiver;

struct WatchBatch {
  std::set<fs::path> paths;
  bool rescan = false;
  bool empty() const { return paths.empty() && !rescan; }
};

// The pending set of the debounce thread and its one-second ceiling.
class WatchDebouncer {
 public:
  // Adds a message received at `now`; answers the batch when it has been
  // open for at least a second.
  std::optional<WatchBatch> add(WatchMessage msg, SteadyClock::time_point now);
  // The receive wait ran out: answers the pending batch, if any.
  std::optional<WatchBatch> timeout();

 private:
  WatchBatch take();
  WatchBatch pending_;
  std::optional<SteadyClock::time_point> first_;
};

// Moves a path reported under the canonical root to the same place under the
// vault root as the opening was given it.
fs::path remap_watch_path(const fs::path& vault_root, const fs::path& canonical_root, const fs::path& path);

// The native watcher's handler: forwards the paths of every notification
// (access notices only when they close a write), one list a message.
void forward_watch_event(const platform::WatchNotice& notice, const WatchSender& tx, const fs::path& vault_root,
                         const fs::path& canonical_root);

// Starts the native watcher on the vault root with `forward_watch_event`.
Result<std::unique_ptr<platform::RecursiveWatcher>> start_native_watcher(const fs::path& vault_root,
                                                                         WatchSender tx);

struct WatchEntry {
  fs::path abs;
  std::string rel;
  std::string kind;  // "modified", "removed", "tree"
  bool gone = false;
  bool is_file = false;
};

bool compare_watch_entries(const WatchEntry& a, const WatchEntry& b);

// Classifies the pending paths from the disk; sorted.
std::vector<WatchEntry> classify_watch_paths(const fs::path& vault_root, const std::set<fs::path>& paths);

std::vector<fs::path> tree_binary_paths(const std::vector<WatchEntry>& entries);

struct BatchContext {
  fs::path vault_root;
  std::shared_ptr<index::IndexHandle> index;
  platform::Shell* shell = nullptr;
  const index::ExtractSender* jobs = nullptr;
  const std::atomic<bool>* stop = nullptr;
};

// Handles one batch; true when it ran to its end (not abandoned).
bool process_watch_batch(const BatchContext& ctx, WatchBatch batch);

// The debounce thread's body. `process` handles one batch (normally
// `process_watch_batch`); `now` is the clock the one-second rule reads.
void watch_debounce_loop(WatchReceiver rx, const std::atomic<bool>& stop,
                         const std::function<void(WatchBatch)>& process, const NowFn& now,
                         std::chrono::milliseconds wait = kDebounceWait);

}  // namespace vault_open::watcher
}  // namespace desktop
