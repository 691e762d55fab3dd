// The asynchronous run time: a fixed worker pool for command tasks and a
// blocking pool that grows on demand for work that can wait long.
#pragma once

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

  void spawn(std::function<void()> task);
  std::size_t thread_count();

 private:
  void worker(bool permanent);
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  std::size_t max_;
  int idle_ms_;
  bool grow_;
  bool stop_ = false;
};

// The process's two pools, created on first use.
ThreadPool& worker_pool();
ThreadPool& blocking_pool();

}  // namespace desktop
