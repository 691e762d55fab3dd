#include "tarnel_local/sync_cancel.h"

namespace desktop::tarnel_local {

void SyncCancelCell::cancel() {
  {
    // Set under the lock so a waiter between its check and its sleep
    // cannot miss the wake-up.
    std::lock_guard lock(mu_);
    flag_.store(true);
  }
  cv_.notify_all();
  abort_.abort();
}

bool SyncCancelCell::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return flag_.load(); });
}

bool SyncCancelCell::wait_for(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return flag_.load() || done(); });
  return flag_.load();
}

void SyncCancelCell::wake() {
  // Taking the lock orders the caller's change before a waiter's check.
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

}  // namespace desktop::tarnel_local
