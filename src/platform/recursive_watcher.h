// Recursive folder watching on inotify: one watch per folder, folders that
// appear are watched as they appear, folders the caller skips are never
// watched. Used by the vault watcher and the project watch.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace desktop::platform {

enum class WatchKind {
  Create,
  Modify,      // content or metadata changed
  Remove,
  Rename,      // moved away (`from`) or moved in (`to`); each side reports its own path
  CloseWrite,  // a file opened for writing was closed
  Access,      // never produced by this layer (inotify access events are not asked for)
  Other,
};

struct WatchEvent {
  WatchKind kind = WatchKind::Other;
  std::vector<std::filesystem::path> paths;
  // The kernel dropped events (queue overflow) or a folder could not be
  // followed: what changed is unknown, `paths` holds the watched root only.
  bool rescan = false;
};

// One notification or one error of the facility. Called on the watcher's own
// thread; must not block for long.
struct WatchNotice {
  bool is_error = false;
  std::string error;  // when is_error
  WatchEvent event;
};
using WatchHandler = std::function<void(WatchNotice)>;

struct WatchOptions {
  // A folder below the root whose own name makes this true is not watched
  // and not entered. The root itself is always watched.
  std::function<bool(std::string_view name)> skip_folder;
};

class RecursiveWatcher {
 public:
  // Watches `root` and every folder below it. Fails with the operating
  // system's text when the facility cannot be created or the root cannot be
  // watched. Events are reported under `root` as given.
  static Result<std::unique_ptr<RecursiveWatcher>> start(const std::filesystem::path& root, WatchOptions options,
                                                         WatchHandler handler);
  // Stops the thread (joined) and closes the facility; no handler call runs
  // after it returns.
  ~RecursiveWatcher();
  RecursiveWatcher(const RecursiveWatcher&) = delete;
  RecursiveWatcher& operator=(const RecursiveWatcher&) = delete;

  // Folders watched now (for tests and diagnostics).
  std::size_t watch_count() const;

  struct Impl;

 private:
  explicit RecursiveWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop::platform
