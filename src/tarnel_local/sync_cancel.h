// The cancel mark of one sync run: read by every step, set once by
// `cancel_sync_run`, and it wakes whatever the run is waiting on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/http_client.h"

namespace desktop::tarnel_local {

class SyncCancelCell {
 public:
  SyncCancelCell() = default;
  SyncCancelCell(const SyncCancelCell&) = delete;
  SyncCancelCell& operator=(const SyncCancelCell&) = delete;

  // Sets the mark, wakes every `wait_for` and stops the HTTP exchange in
  // flight. Later calls change nothing.
  void cancel();
  bool cancelled() const { return flag_.load(); }
  // For code that takes a plain flag (the HTTP client polls it too).
  const std::atomic<bool>& flag() const { return flag_; }
  // Handed to `http::Client::perform` so a waiting transfer wakes at once;
  // it tracks one exchange at a time, so a run's transfers take turns.
  http::AbortSignal& abort_signal() { return abort_; }
  // Waits at most `timeout`; true when the run was cancelled.
  bool wait_for(std::chrono::milliseconds timeout);
  // Waits until cancelled (true) or `done` answers true (false), at most
  // `timeout` (false). Whoever makes `done` true calls `wake` afterwards:
  // a worker raced against the cancel mark.
  bool wait_for(std::chrono::milliseconds timeout, const std::function<bool()>& done);
  void wake();

 private:
  std::atomic<bool> flag_{false};
  http::AbortSignal abort_;
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace desktop::tarnel_local
