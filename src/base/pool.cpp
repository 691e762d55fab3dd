/*
 * Runs queued tasks on permanent threads plus, in a growing pool, detached extra ones that leave
 * after idling too long. A new task joins a shared queue, and the most recently idle thread is
 * woken to look there. One mutex guards the queue, the idle list and the counters, and it is
 * released while a task runs. Ending the pool relies on `live_` reaching zero, since detached
 * threads cannot be joined.
 */
#include "base/pool.h"

#include <algorithm>
#include <chrono>

namespace desktop {

ThreadPool::ThreadPool(std::size_t min_threads, bool grow, std::size_t max_threads, int idle_ms)
    : max_(max_threads), idle_ms_(idle_ms), grow_(grow) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < min_threads; ++i) {
    ++live_;
    threads_.emplace_back([this] { worker(true); });
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    wake_all_idle();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // Extra threads are detached; wait until the last one has left.
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return live_ == 0; });
}

void ThreadPool::spawn(std::function<void()> task) {
  std::unique_lock lock(mu_);
  // The lock is released before the task runs, so the task may itself call `spawn`.
  if (closed_) {
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    return;
  }
  tasks_.push_back(std::move(task));
  if (!idle_.empty()) {
    Idle* next = idle_.back();
    // Taking the thread off the list under the lock keeps a second spawn from choosing it again
    // before it wakes.
    idle_.pop_back();
    next->woken = true;
    next->cv.notify_one();
  } else if (grow_ && live_ < max_) {
    ++live_;
    std::thread([this] { worker(false); }).detach();
  }
}

void ThreadPool::wake_all_idle() {
  for (Idle* i : idle_) {
    i->woken = true;
    i->cv.notify_one();
  }
  idle_.clear();
}

std::size_t ThreadPool::thread_count() {
  std::lock_guard lock(mu_);
  return live_;
}

void ThreadPool::worker(bool permanent) {
  std::unique_lock lock(mu_);
  Idle me;
  while (true) {
    if (tasks_.empty()) {
      if (stop_) break;
      me.woken = false;
      idle_.push_back(&me);
      if (permanent) {
        me.cv.wait(lock, [&] { return me.woken; });
      } else if (!me.cv.wait_for(lock, std::chrono::milliseconds(idle_ms_), [&] { return me.woken; })) {
        // The list points at this thread's stack, so the entry must go before the thread can
        // leave.
        idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
        // A task queued as the time ran out found this thread still listed.
        if (tasks_.empty()) break;
      }
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task's fault must not take the pool down.
    }
    task = nullptr;  // what it holds goes before the pool counts it done
    lock.lock();
    --running_;
    if (running_ == 0 && tasks_.empty()) done_cv_.notify_all();
  }
  --live_;
  // Notified with the lock held: a destructor waiting for `live_` to reach zero cannot go on and
  // destroy `done_cv_` during this call.
  done_cv_.notify_all();
}

bool ThreadPool::shut_down(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // A task that queues another does so while still counted in `running_`, so this condition cannot
  // hold between the two.
  if (!done_cv_.wait_until(lock, deadline, [&] { return running_ == 0 && tasks_.empty(); })) return false;
  stop_ = closed_ = true;
  wake_all_idle();
  // Joined without the lock, which workers need in order to leave; the move also leaves the
  // destructor nothing to join twice.
  std::vector<std::thread> permanent = std::move(threads_);
  lock.unlock();
  for (auto& t : permanent)
    if (t.joinable()) t.join();
  // Extra threads are detached: each counts itself out as it leaves.
  lock.lock();
  return done_cv_.wait_until(lock, deadline, [&] { return live_ == 0; });
}

ThreadPool& worker_pool() {
  // Never deleted, so static teardown does not wait for its threads.
  static auto* p = new ThreadPool(std::max(4u, std::thread::hardware_concurrency()), false);
  return *p;
}

ThreadPool& blocking_pool() {
  static auto* p = new ThreadPool(2, true);
  return *p;
}

}  // namespace desktop
