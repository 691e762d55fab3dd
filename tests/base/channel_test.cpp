#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/locked.h"
#include "base/pool.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, ValueAndDroppedSender) {
  auto [tx, rx] = one_shot<int>();
  std::thread t([tx = std::move(tx)]() mutable { tx.send(7); });
  EXPECT_EQ(rx.recv(), 7);
  t.join();

  auto [tx2, rx2] = one_shot<int>();
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx2.recv(), std::nullopt);

  auto [tx3, rx3] = one_shot<int>();
  bool timed_out = false;
  EXPECT_EQ(rx3.recv_for(10ms, &timed_out), std::nullopt);
  EXPECT_TRUE(timed_out);
}

TEST(Channel, TimeoutValueDisconnect) {
  auto [tx, rx] = Channel<int>::make();
  int v = 0;
  EXPECT_EQ(rx.recv_timeout(5ms, v), RecvStatus::Timeout);
  {
    auto tx2 = tx;
    tx2.send(1);
  }
  tx.send(2);
  EXPECT_EQ(rx.recv_timeout(5ms, v), RecvStatus::Value);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(rx.recv_timeout(5ms, v), RecvStatus::Value);
  EXPECT_EQ(v, 2);
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.recv_timeout(500ms, v), RecvStatus::Disconnected);
}

TEST(Locked, PoisonedWhenHolderThrows) {
  Locked<int> l(1);
  try {
    auto g = l.lock();
    *g = 2;
    throw std::runtime_error("fail");
  } catch (...) {
  }
  auto g = l.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 2);
}

TEST(ThreadPool, BlockingPoolGrowsForSlowTasks) {
  ThreadPool pool(1, true);
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 8; ++i)
    pool.spawn([&] {
      ++started;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  for (int i = 0; i < 2000 && started < 8; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(started.load(), 8);  // all run at once: none waits behind another
  release = true;
}

}  // namespace
}  // namespace desktop
