#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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

// `n` tasks that each hold their thread until `release`; answers how many
// had started within two seconds.
int spawn_held(ThreadPool& pool, int n, std::atomic<bool>& release) {
  auto started = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < n; ++i)
    pool.spawn([started, &release] {
      ++*started;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  for (int i = 0; i < 2000 && *started < n; ++i) std::this_thread::sleep_for(1ms);
  return started->load();
}

TEST(ThreadPool, BlockingPoolGrowsForSlowTasks) {
  ThreadPool pool(1, true);
  std::atomic<bool> release{false};
  EXPECT_EQ(spawn_held(pool, 8, release), 8);  // all run at once: none waits behind another
  release = true;
}

// A steady trickle of work keeps one thread warm: the threads a burst added
// end after their idle time instead of taking turns at the trickle forever.
TEST(ThreadPool, ATrickleOfTasksLetsTheBurstsThreadsEnd) {
  ThreadPool pool(1, true, 512, 100);
  std::atomic<bool> release{false};
  (void)spawn_held(pool, 6, release);
  const auto burst = pool.thread_count();
  release = true;
  ASSERT_GE(burst, 6u);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pool.thread_count() > 2 && std::chrono::steady_clock::now() < deadline) {
    std::atomic<bool> ran{false};
    pool.spawn([&] { ran = true; });
    while (!ran) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(pool.thread_count(), 2u);
}

// Shutting down runs dry what the pool holds, also work a task hands on, ends
// every thread, and from then on runs a task on its caller's thread.
TEST(ThreadPool, ShutDownRunsDryAndJoins) {
  for (bool grow : {false, true}) {
    ThreadPool pool(2, grow);
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i)
      pool.spawn([&] {
        std::this_thread::sleep_for(1ms);
        pool.spawn([&] { ++ran; });
        ++ran;
      });
    ASSERT_TRUE(pool.shut_down(std::chrono::steady_clock::now() + 10s)) << "grow " << grow;
    EXPECT_EQ(ran.load(), 40) << "grow " << grow;
    EXPECT_EQ(pool.thread_count(), 0u) << "grow " << grow;
    const auto caller = std::this_thread::get_id();
    std::thread::id where;
    pool.spawn([&] { where = std::this_thread::get_id(); });
    EXPECT_EQ(where, caller) << "grow " << grow;
  }
}

TEST(ThreadPool, ShutDownAnswersFalseWhileATaskRuns) {
  ThreadPool pool(1, false);
  std::atomic<bool> release{false};
  pool.spawn([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(pool.shut_down(std::chrono::steady_clock::now() + 50ms));
  release = true;
  EXPECT_TRUE(pool.shut_down(std::chrono::steady_clock::now() + 10s));
}

}  // namespace
}  // namespace desktop
