#include "platform/linux/inotify_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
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
  EXPECT_EQ((*w)->watch_count(), 3u);  // root, a, a/b

  dir.write("a/b/note.md", "x");
  EXPECT_TRUE(seen.wait_for_path(dir / "a/b/note.md"));

  // A folder made after the start, with a file written into it at once.
  fs::create_directories(dir / "new/deep");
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
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace desktop::platform
