// The cancel signal of one sync run or resolution: a flag that wakes the
// HTTP wait and anyone waiting on the cell.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/http_client.h"

namespace desktop::tarnel_local {

class SyncCancelCell {
 public:
  void cancel() {
    {
      std::lock_guard lock(mu_);
      flag_.store(true);
    }
    abort_.abort();
    cv_.notify_all();
  }
  bool cancelled() const { return flag_.load(); }
  const std::atomic<bool>& flag() const { return flag_; }
  http::AbortSignal& abort_signal() { return abort_; }
  // True once cancelled, waiting at most `ms`.
  bool wait_for(std::chrono::milliseconds ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, ms, [&] { return flag_.load(); });
  }

 private:
  std::atomic<bool> flag_{false};
  http::AbortSignal abort_;
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace desktop::tarnel_local
