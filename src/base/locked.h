// A value behind one mutex. A holder that leaves through an exception marks
// the lock poisoned, so later holders can report a lock "left broken".
#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace desktop {

template <class T>
class Locked {
 public:
  class Guard {
   public:
    explicit Guard(Locked& l) : l_(&l), lock_(l.mu_), exceptions_(std::uncaught_exceptions()) {}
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

 private:
  std::mutex mu_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace desktop
