/*
 * Tests two background loops: one gathers file-change notices into batches, the other works
 * through extraction jobs and announces results in groups. On the watch side, notices are turned
 * into channel messages, the debouncer merges them, and the loop hands batches to a callback. On
 * the worker side, Harness supplies hooks that record the calls and move a fake clock, so group
 * sizes follow from counted milliseconds. Both loops take over the receiving end of a channel and
 * check a stop flag, so a test must set up that flag before starting them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "vault_open/extract_worker.h"
#include "vault_open/watcher.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using T = std::chrono::steady_clock::time_point;

// ---- debounce ----------------------------------------------------------------

TEST(WatchDebouncer, QuietPeriodFlushesOneBatchOfDistinctPaths) {
  // Times are passed in and timeout() is called by hand where the loop's quiet wait would run out,
  // so this test never sleeps.
  vault_open::watcher::WatchDebouncer d;
  T t0{};
  EXPECT_FALSE(d.timeout());  // nothing pending: no batch
  EXPECT_FALSE(d.add({{"/v/a.md"}}, t0));
  EXPECT_FALSE(d.add({{"/v/a.md", "/v/b.md"}}, t0 + 100ms));
  auto b = d.timeout();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->paths, (std::set<fs::path>{"/v/a.md", "/v/b.md"}));
  EXPECT_FALSE(b->rescan);
  // Handing over a batch empties the debouncer, so the same paths are not reported twice.
  EXPECT_FALSE(d.timeout());
}

TEST(WatchDebouncer, SteadyStreamIsFlushedAboutOnceASecond) {
  vault_open::watcher::WatchDebouncer d;
  T t0{};
  std::vector<int> flushed_at;
  for (int i = 0; i <= 30; ++i) {
    auto now = t0 + i * 100ms;
    // Without an upper limit a steady stream would never be quiet and never be flushed. The next
    // batch opens at 2200 ms and would close at 3200 ms, past the last notice at 3000 ms, so two
    // flushes are expected.
    if (auto b = d.add({{"/v/n" + std::to_string(i) + ".md"}}, now)) flushed_at.push_back(i);
  }
  // First notice at 0 ms: the one at 1000 ms closes the batch, the next one
  // opens at 1100 ms and closes at 2100 ms.
  EXPECT_EQ(flushed_at, (std::vector<int>{10, 21}));
}

TEST(WatchDebouncer, RescanNoticeSurvivesIntoTheBatch) {
  vault_open::watcher::WatchDebouncer d;
  T t0{};
  // Carries no paths at all. Judging by the path set alone whether something is pending would lose
  // the rescan.
  EXPECT_FALSE(d.add({{}, true}, t0));
  auto b = d.timeout();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->rescan);
  EXPECT_TRUE(b->paths.empty());
}

TEST(WatchDebounceLoop, HandsBatchesOnAndEndsOnStopOrClosedChannel) {
  auto [tx, rx] = Channel<vault_open::watcher::WatchMessage>::make();
  std::atomic<bool> stop{false};
  std::vector<vault_open::watcher::WatchBatch> seen;
  std::mutex mu;
  // Both changes queue before the loop starts, so no busy moment can split them into two batches.
  tx.send({{"/v/a.md"}});
  tx.send({{"/v/a.md"}});
  std::thread loop([&, rx = std::move(rx)]() mutable {
    vault_open::watcher::watch_debounce_loop(
        std::move(rx), stop,
        [&](vault_open::watcher::WatchBatch b) {
          std::lock_guard l(mu);
          seen.push_back(std::move(b));
        },
        [] { return std::chrono::steady_clock::now(); }, 20ms);
  });
  // Ten seconds is only a limit for a hang; the wait ends as soon as the first batch arrives.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto batches = [&] {
    std::lock_guard l(mu);
    return seen.size();
  };
  while (batches() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard l(mu);
    // Two notices for one path must give one batch with one entry. The lock is needed because the
    // loop is still running.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].paths.size(), 1u);
  }
  stop = true;
  loop.join();  // returns within one wait

  auto [tx2, rx2] = Channel<vault_open::watcher::WatchMessage>::make();
  // Stays false throughout, so only the loss of the last sender can end this loop.
  std::atomic<bool> never{false};
  std::thread loop2([&, rx2 = std::move(rx2)]() mutable {
    vault_open::watcher::watch_debounce_loop(std::move(rx2), never, [](vault_open::watcher::WatchBatch) {},
                                 [] { return std::chrono::steady_clock::now(); }, 20ms);
  });
  { auto gone = std::move(tx2); }
  loop2.join();
}

TEST(ForwardWatchEvent, RemapsPathsDropsErrorsAndKeepsRescans) {
  auto [tx, rx] = Channel<vault_open::watcher::WatchMessage>::make();
  const fs::path root = "/home/u/link", canon = "/data/vault";
  platform::WatchNotice n;
  n.event.kind = platform::WatchKind::Create;
  n.event.paths = {"/data/vault/a.md", "/home/u/link/b.md", "/elsewhere/c.md"};
  vault_open::watcher::forward_watch_event(n, tx, root, canon);
  auto m = rx.try_recv();
  ASSERT_TRUE(m);
  // The watcher may report the resolved location, while the rest of the program knows the vault by
  // its link. "/data/vault/a.md" therefore becomes "/home/u/link/a.md"; paths already under the
  // link, or outside both, pass unchanged.
  EXPECT_EQ(m->paths, (std::vector<fs::path>{"/home/u/link/a.md", "/home/u/link/b.md", "/elsewhere/c.md"}));

  platform::WatchNotice error;
  error.is_error = true;
  vault_open::watcher::forward_watch_event(error, tx, root, canon);
  platform::WatchNotice access;
  access.event.kind = platform::WatchKind::Access;
  access.event.paths = {"/data/vault/a.md"};
  vault_open::watcher::forward_watch_event(access, tx, root, canon);
  // One empty receive covers both notices above, since either of them would have left a message in
  // the channel.
  EXPECT_FALSE(rx.try_recv());

  platform::WatchNotice rescan;
  rescan.event.rescan = true;
  rescan.event.paths = {canon};
  vault_open::watcher::forward_watch_event(rescan, tx, root, canon);
  m = rx.try_recv();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->rescan);
}

TEST(CompareWatchEntries, PathBytesThenKind) {
  std::vector<vault_open::watcher::WatchEntry> e = {
      {"", "a/b.md", "modified"}, {"", "a.md", "removed"}, {"", "a", "tree"}, {"", "a.md", "modified"}};
  // Order is by the bytes of the whole path: '.' (2E) sorts before '/' (2F), so "a.md" precedes
  // "a/b.md", whereas comparing folder by folder would reverse them. "a.md:modified" comes last in
  // the input and still ends up before "removed", so the kind decides and not the stable sort.
  std::stable_sort(e.begin(), e.end(), vault_open::watcher::compare_watch_entries);
  std::vector<std::string> order;
  for (auto& x : e) order.push_back(x.rel + ":" + x.kind);
  EXPECT_EQ(order, (std::vector<std::string>{"a:tree", "a.md:modified", "a.md:removed", "a/b.md:modified"}));
}

// ---- extraction worker cadence ---------------------------------------------------

struct FakeClock {
  // Atomic because a test may set it while the worker thread reads it.
  std::atomic<std::int64_t> ms{0};
  T now() const { return T{} + std::chrono::milliseconds(ms.load()); }
};

// The hooks capture this object, so it must outlive the loop that uses them. The mutex protects
// both lists while the worker runs; tests read them without it once the loop has ended.
struct Harness {
  FakeClock clock;
  std::mutex mu;
  std::vector<std::vector<std::string>> announced;
  std::vector<std::string> extracted;
  std::atomic<int> prunes{0};
  std::function<void(const fs::path&)> during_extract;

  vault_open::extract_worker::WorkerHooks hooks() {
    vault_open::extract_worker::WorkerHooks h;
    h.extract = [this](const fs::path& p) {
      {
        std::lock_guard l(mu);
        extracted.push_back(p.string());
      }
      // Called with the mutex released and before the clock moves, so a test can add time, send
      // more jobs or set the stop flag as if it happened in the middle of a file.
      if (during_extract) during_extract(p);
      // Each file costs 10 ms of fake time, which ties the announcements to the number of files
      // and not to the machine's speed.
      clock.ms += 10;
      return vault_open::extract_worker::ExtractOutcome::stored(p.filename().string());
    };
    h.announce = [this](std::vector<std::string> paths) {
      std::lock_guard l(mu);
      announced.push_back(std::move(paths));
    };
    h.prune = [this] { ++prunes; };
    h.now = [this] { return clock.now(); };
    return h;
  }
};

// Both ends are included: jobs(1, 30) makes 30 jobs.
std::vector<index::ExtractJob> jobs(int from, int to) {
  std::vector<index::ExtractJob> out;
  for (int i = from; i <= to; ++i) out.push_back("/v/f" + std::to_string(i));
  return out;
}

// Runs the worker on its own thread until it has pruned the given number of times, which the tests
// use as the sign that the queue is drained. It gives up after 400 waits of 5 ms, about two
// seconds, and then stops and joins, so a stuck worker shows up as a failed check in the caller.
void run_until_pruned(Harness& h, Channel<std::vector<index::ExtractJob>>::Receiver rx, int prunes,
                      const std::function<void()>& feed = {}) {
  std::atomic<bool> stop{false};
  std::thread t([&, rx = std::move(rx)]() mutable { vault_open::extract_worker::extract_worker_loop(std::move(rx), stop, h.hooks(), 5ms); });
  if (feed) {
    // Gives the worker time to start and find its queue empty before the jobs arrive.
    std::this_thread::sleep_for(20ms);
    feed();
  }
  for (int i = 0; i < 400 && h.prunes.load() < prunes; ++i) std::this_thread::sleep_for(5ms);
  stop = true;
  t.join();
}

TEST(ExtractWorkerLoop, AnnouncesFirstAloneThenByTwentyOrFourHundredMs) {
  Harness h;
  auto [sender, rx] = Channel<std::vector<index::ExtractJob>>::make();
  // A lambda may not capture a structured binding (clang).
  auto& tx = sender;
  run_until_pruned(h, std::move(rx), 1, [&] {
    // f1 is finished at 510 ms, more than 400 ms after the start, so it is announced alone. f2 to
    // f21 take only 200 ms and go out because there are 20 of them; f22 to f30 are the nine left
    // at the end.
    h.clock.ms = 500;  // idle for longer than the period
    tx.send(jobs(1, 30));
  });
  ASSERT_EQ(h.announced.size(), 3u);
  EXPECT_EQ(h.announced[0], (std::vector<std::string>{"f1"}));
  EXPECT_EQ(h.announced[1].size(), 20u);
  EXPECT_EQ(h.announced[1].front(), "f2");
  EXPECT_EQ(h.announced[2].size(), 9u);
  EXPECT_EQ(h.announced[2].back(), "f30");
}

TEST(ExtractWorkerLoop, SlowFilesAreAnnouncedEveryFourHundredMs) {
  Harness h;
  h.during_extract = [&](const fs::path&) { h.clock.ms += 190; };  // 200 ms a file
  auto [tx, rx] = Channel<std::vector<index::ExtractJob>>::make();
  tx.send(jobs(1, 5));
  run_until_pruned(h, std::move(rx), 1);
  // Start at 0: f1 done at 200, f2 at 400 (due), f3 600, f4 800 (due), f5 at
  // the end of the queue.
  ASSERT_EQ(h.announced.size(), 3u);
  EXPECT_EQ(h.announced[0], (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(h.announced[1], (std::vector<std::string>{"f3", "f4"}));
  EXPECT_EQ(h.announced[2], (std::vector<std::string>{"f5"}));
}

TEST(ExtractWorkerLoop, DuplicatesWhileQueuedAreDroppedButARequeueDuringExtractionRunsAgain) {
  Harness h;
  auto [tx, rx] = Channel<std::vector<index::ExtractJob>>::make();
  std::optional<index::ExtractSender> again;
  again.emplace(tx);
  bool sent = false;
  h.during_extract = [&](const fs::path& p) {
    // The flag limits this to one extra run; without it each run of f1 would queue another.
    if (p == "/v/f1" && !sent) {
      sent = true;
      again->send({"/v/f1"});
    }
  };
  tx.send({"/v/f1", "/v/f2", "/v/f1"});
  tx.send({"/v/f2"});
  run_until_pruned(h, std::move(rx), 1);
  // The repeated f1 and f2 are dropped because the same path is still waiting. The f1 sent during
  // its own extraction is kept, since the file may have changed after it was read.
  EXPECT_EQ(h.extracted, (std::vector<std::string>{"/v/f1", "/v/f2", "/v/f1"}));
}

TEST(ExtractWorkerLoop, StopEndsBeforeTheNextJob) {
  Harness h;
  std::atomic<bool> stop{false};
  // Set in the middle of the first job: that job is completed, but the other four are not started,
  // its result is not announced and no prune follows.
  h.during_extract = [&](const fs::path&) { stop = true; };
  auto [tx, rx] = Channel<std::vector<index::ExtractJob>>::make();
  tx.send(jobs(1, 5));
  vault_open::extract_worker::extract_worker_loop(std::move(rx), stop, h.hooks(), 5ms);
  EXPECT_EQ(h.extracted.size(), 1u);
  EXPECT_TRUE(h.announced.empty());
  EXPECT_EQ(h.prunes.load(), 0);
}

}  // namespace
}  // namespace desktop
