// A value behind one mutex. A holder that leaves through an exception marks
// the lock poisoned, so later holders can report a lock "left broken".
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

namespace desktop {

template <class T>
class Locked {
 public:
  class Guard {
   public:
    explicit Guard(Locked& l) : l_(&l), lock_(l.mu_, std::defer_lock), exceptions_(std::uncaught_exceptions()) {
      l.waiting_.fetch_add(1, std::memory_order_relaxed);
      lock_.lock();
      l.waiting_.fetch_sub(1, std::memory_order_relaxed);
      l.held_.fetch_add(1, std::memory_order_relaxed);
    }
    Guard(Guard&&) noexcept = default;
    ~Guard() {
      if (l_ && std::uncaught_exceptions() > exceptions_) l_->poisoned_ = true;
    }
    T& operator*() { return l_->value_; }
    T* operator->() { return &l_->value_; }
    bool poisoned() const { return l_->poisoned_; }
    void clear_poison() { l_->poisoned_ = false; }

   private:
    Locked* l_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Locked() = default;
  explicit Locked(T v) : value_(std::move(v)) {}
  Guard lock() { return Guard(*this); }
  // How often the lock was taken: lets a test tell that steps which must
  // not be split ran under one hold.
  std::uint64_t times_held() const { return held_.load(std::memory_order_relaxed); }
  // How many threads wait for the lock right now: lets a test tell that a
  // thread reached the point where it blocks.
  std::uint64_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  T value_{};
  bool poisoned_ = false;
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> waiting_{0};
};

}  // namespace desktop
