// Thread channels: a one-shot value and an unbounded multi-producer queue with
// receive time-outs. A sender that goes away without sending is observable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace desktop {

namespace detail {
// The state that both ends share, with `mu` guarding `value` and `sender_gone`. Receivers wait on
// `sender_gone` alone, and whether `value` is filled by then tells a delivery from a drop.
template <class T>
struct OneShotSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotSlot<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { drop(); }

  // Delivers the value; later calls do nothing.
  void send(T v) {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->value = std::move(v);
      // Set under the same lock as the value, so a receiver that sees the flag also finds the
      // value.
      s_->sender_gone = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }

 private:
  void drop() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->sender_gone = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::OneShotSlot<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotSlot<T>> s) : s_(std::move(s)) {}
  // Waits for the value; nullopt when the sender was dropped without one.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mu);
    // The predicate is checked before sleeping, so a value sent before this call is not missed,
    // and a spurious wake-up goes back to waiting.
    s_->cv.wait(lock, [&] { return s_->sender_gone; });
    return std::move(s_->value);
  }
  // nullopt on time-out too; `timed_out` tells which.
  std::optional<T> recv_for(std::chrono::milliseconds d, bool* timed_out = nullptr) {
    std::unique_lock lock(s_->mu);
    // Answers the flag's state at the deadline, so a sender that finishes just as time runs out
    // still counts as done.
    bool done = s_->cv.wait_for(lock, d, [&] { return s_->sender_gone; });
    if (timed_out) *timed_out = !done;
    if (!done) return std::nullopt;
    return std::move(s_->value);
  }

 private:
  std::shared_ptr<detail::OneShotSlot<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto s = std::make_shared<detail::OneShotSlot<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

enum class RecvStatus { Value, Timeout, Disconnected };

// Unbounded multi-producer queue. The receiver sees Disconnected once every
// sender is gone and the queue is empty.
template <class T>
class Channel {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> q;
    std::size_t senders = 0;
    bool receiver_gone = false;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
    // Goes through the counting constructor: copying a lone sender makes `senders` 2. The source
    // must not have been moved from, as its null state would be dereferenced.
    Sender(const Sender& o) : Sender(o.s_) {}
    // Takes over the source's place in the count, so `senders` stays the same; the emptied source
    // skips its decrement.
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mu);
        --s_->senders;
      }
      // Wakes a receiver waiting on an empty queue, which would otherwise not learn that the last
      // sender has left.
      s_->cv.notify_all();
    }
    // false when the receiver is gone.
    bool send(T v) const {
      {
        std::lock_guard lock(s_->mu);
        // Checked under the lock that ~Receiver takes, so no value enters the queue after it was
        // cleared.
        if (s_->receiver_gone) return false;
        s_->q.push_back(std::move(v));
      }
      s_->cv.notify_one();
      return true;
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard lock(s_->mu);
      s_->receiver_gone = true;
      s_->q.clear();
    }
    RecvStatus recv_timeout(std::chrono::milliseconds d, T& out) {
      std::unique_lock lock(s_->mu);
      bool ready = s_->cv.wait_for(lock, d, [&] { return !s_->q.empty() || s_->senders == 0; });
      // The queue is looked at before the sender count, so values left by departed senders come
      // out before Disconnected. `out` is untouched unless Value is returned.
      if (!s_->q.empty()) {
        out = std::move(s_->q.front());
        s_->q.pop_front();
        return RecvStatus::Value;
      }
      return ready ? RecvStatus::Disconnected : RecvStatus::Timeout;
    }
    std::optional<T> recv() {
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, [&] { return !s_->q.empty() || s_->senders == 0; });
      if (s_->q.empty()) return std::nullopt;
      T v = std::move(s_->q.front());
      s_->q.pop_front();
      return v;
    }
    std::optional<T> try_recv() {
      std::lock_guard lock(s_->mu);
      if (s_->q.empty()) return std::nullopt;
      T v = std::move(s_->q.front());
      s_->q.pop_front();
      return v;
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<Shared>();
    // Sender(s) has counted itself before the pair is returned, so the receiver's first wait
    // cannot take a count of 0 for a disconnect.
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace desktop
