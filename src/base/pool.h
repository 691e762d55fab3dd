// The asynchronous run time: a fixed worker pool for command tasks and a
// blocking pool that grows on demand for work that can wait long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace desktop {

class ThreadPool {
 public:
  // `min_threads` start at once; with `grow` a task that finds no idle thread
  // starts a new one (idle extra threads end after `idle_ms`).
  ThreadPool(std::size_t min_threads, bool grow, std::size_t max_threads = 512, int idle_ms = 10'000);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // After shut_down the task runs on the caller's thread.
  void spawn(std::function<void()> task);
  std::size_t thread_count();

  // At the process's end: waits until every task, also those queued by the
  // tasks, has run, then ends and joins the pool's threads. False when tasks
  // still run at `deadline` (the threads are then left as they are).
  bool shut_down(std::chrono::steady_clock::time_point deadline);

 private:
  // An idle thread's own wake-up. A task goes to the thread idle the
  // shortest time: its core's caches and its heap still hold what the last
  // task used, and threads idle longest are the ones that run out their time.
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };
  void worker(bool permanent);
  void wake_all_idle();
  std::mutex mu_;
  std::vector<Idle*> idle_;  // most recently idle last
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t live_ = 0;
  std::size_t running_ = 0;
  std::size_t max_;
  int idle_ms_;
  bool grow_;
  bool stop_ = false;
  bool closed_ = false;
};

// The process's two pools, created on first use.
ThreadPool& worker_pool();
ThreadPool& blocking_pool();

}  // namespace desktop
