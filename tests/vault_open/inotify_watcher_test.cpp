/*
 * Runs the recursive watcher on real folders and checks which notices reach its handler. `Seen`
 * supplies that handler: it appends notices under a mutex, and the test thread blocks on the
 * condition variable until one names the expected path. Notices are not removed, so a wait also
 * succeeds on one that came earlier. The last test blocks the handler instead, so that the kernel
 * queue overflows and a rescan notice has to follow.
 */
#include "platform/recursive_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"

namespace desktop::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects every notice and lets the test wait for one that matches.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WatchNotice> notices;

  WatchHandler handler() {
    // The lambda keeps `this`, so a `Seen` must outlive the watcher it is given to. The tests
    // declare it before the watcher, which is therefore destroyed first.
    return [this](WatchNotice n) {
      std::lock_guard lock(mu);
      notices.push_back(std::move(n));
      cv.notify_all();
    };
  }
  bool wait_for_path(const fs::path& p, std::chrono::milliseconds d = 3000ms) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] {
      for (auto& n : notices)
        for (auto& q : n.event.paths)
          if (q == p) return true;
      return false;
    });
  }
  bool any_under(const fs::path& dir) {
    std::lock_guard lock(mu);
    for (auto& n : notices)
      for (auto& q : n.event.paths) {
        // For `/t/.context`, the path `/t/a/b` becomes `../a/b` and doesn't count, while
        // `/t/.context/x` becomes `x` and does. `dir` itself becomes `.` and counts too.
        auto rel = q.lexically_relative(dir);
        if (!rel.empty() && *rel.begin() != "..") return true;
      }
    return false;
  }
};

WatchOptions skip_dot_and_modules() {
  return {[](std::string_view name) { return name.starts_with(".") || name == "node_modules"; }};
}

TEST(RecursiveWatcher, ReportsChangesInNewFoldersAndSkipsIgnoredOnes) {
  test::TempDir dir;
  fs::create_directories(dir / "a/b");
  fs::create_directories(dir / ".context");
  fs::create_directories(dir / "node_modules/x");
  Seen seen;
  auto w = RecursiveWatcher::start(dir.path(), skip_dot_and_modules(), seen.handler());
  ASSERT_TRUE(w) << w.error();
  // One watch per folder: `.context`, `node_modules` and `node_modules/x` add none.
  EXPECT_EQ((*w)->watch_count(), 3u);  // root, a, a/b

  dir.write("a/b/note.md", "x");
  EXPECT_TRUE(seen.wait_for_path(dir / "a/b/note.md"));

  // A folder made after the start, with a file written into it at once.
  fs::create_directories(dir / "new/deep");
  // An inotify watch covers one folder, not those below it, so this file may exist before
  // `new/deep` has its watch. It must be reported all the same; `later.md` then shows that the
  // watch is in place.
  dir.write("new/deep/n.md", "y");
  EXPECT_TRUE(seen.wait_for_path(dir / "new/deep/n.md"));
  dir.write("new/deep/later.md", "z");
  EXPECT_TRUE(seen.wait_for_path(dir / "new/deep/later.md"));

  // Renames report both sides; a moved folder keeps being watched.
  fs::rename(dir / "new", dir / "moved");
  EXPECT_TRUE(seen.wait_for_path(dir / "new"));
  EXPECT_TRUE(seen.wait_for_path(dir / "moved"));
  dir.write("moved/deep/after.md", "w");
  EXPECT_TRUE(seen.wait_for_path(dir / "moved/deep/after.md"));

  dir.write(".context/index.sqlite", "db");
  dir.write("node_modules/x/y.js", "js");
  fs::remove(dir / "a/b/note.md");
  EXPECT_TRUE(seen.wait_for_path(dir / "a/b/note.md"));
  // An absence can't be waited for, so stray notices get a short while to arrive.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(seen.any_under(dir / ".context"));
  EXPECT_FALSE(seen.any_under(dir / "node_modules"));
}

TEST(RecursiveWatcher, RootRemovalIsReportedAndStartFailsForMissingRoot) {
  test::TempDir dir;
  fs::create_directories(dir / "vault");
  Seen seen;
  auto w = RecursiveWatcher::start(dir / "vault", {}, seen.handler());
  ASSERT_TRUE(w);
  fs::remove_all(dir / "vault");
  EXPECT_TRUE(seen.wait_for_path(dir / "vault"));

  auto missing = RecursiveWatcher::start(dir / "nope", {}, seen.handler());
  ASSERT_FALSE(missing);
  // 2 is ENOENT on Linux.
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST(RecursiveWatcher, LostEventsAreReportedAsARescan) {
  long max_queued = 0;
  if (std::FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(f, "%ld", &max_queued) != 1) max_queued = 0;
    std::fclose(f);
  }
  if (max_queued <= 0 || max_queued > 200000) GTEST_SKIP() << "queue too large to overflow quickly";

  test::TempDir dir;
  fs::create_directories(dir / "d");
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);  // the handler waits here: the kernel queue fills
  Seen seen;
  auto inner = seen.handler();
  auto w = RecursiveWatcher::start(dir.path(), {}, [&](WatchNotice n) {
    { std::lock_guard wait(gate); }
    inner(std::move(n));
  });
  ASSERT_TRUE(w);
  // Two events a file; the thread may already hold one buffer full.
  for (long i = 0; i < max_queued + 2000; ++i) {
    // With a limit of 16384 the loop makes 18384 files, and so 36768 events.
    std::FILE* f = std::fopen((dir / "d" / std::to_string(i)).c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
  }
  held.unlock();
  std::unique_lock lock(seen.mu);
  EXPECT_TRUE(seen.cv.wait_for(lock, 10s, [&] {
    // Ordinary notices are passed over. The first rescan decides, and it must name the root alone.
    for (auto& n : seen.notices)
      if (n.event.rescan) return n.event.paths == std::vector<fs::path>{dir.path()};
    return false;
  }));
}

}  // namespace
}  // namespace desktop::platform
