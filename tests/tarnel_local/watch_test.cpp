/*
 * Checks that file changes in a watched project reach the shell as a few combined events, and that
 * excluded files, rebinding and the watch limits are respected. The timing rules are tested on
 * their own with made-up time points; the other tests write real files and wait for a recording
 * shell to receive events. Those waits take real time, so a test for silence has to outlast the
 * longest delay.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "tarnel_local/watch.h"

namespace desktop::test {
namespace {

using namespace tarnel_local;
using namespace std::chrono_literals;

// Records the project-change events it is sent.
class RecordingShell final : public platform::Shell {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard l(mu);
    if (event == "tarnel-project-files-changed") events.push_back(json_dump(payload));
    // Wakes waiters for other events as well; their condition looks at the recorded count, so this
    // does no harm.
    cv.notify_all();
  }
  Status run_on_main(std::function<void()> f) override {
    // Runs the function at once on the calling thread, as there is no main loop here.
    f();
    return ok_status();
  }
  platform::Dialogs& dialogs() override { return dialogs_; }
  std::size_t count() {
    std::lock_guard l(mu);
    return events.size();
  }
  // Waits until `n` events arrived (or the wait ran out).
  bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock l(mu);
    // The condition is tested again after each wake-up, and the result says whether it held at the
    // end, even if the time ran out.
    return cv.wait_for(l, limit, [&] { return events.size() >= n; });
  }
  // Guards `events`, which can be filled while the test thread is waiting.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  platform::ScriptedDialogs dialogs_;
};

TEST(WatchMarksTest, QuietPeriodAndLongestDelay) {
  const auto t0 = SteadyClock::time_point{} + 1h;
  WatchMarks m;
  EXPECT_EQ(m.wait(t0), kIdleWait);
  EXPECT_FALSE(m.due(t0));
  m.mark(t0);
  // The quiet period is 500 ms after the last change, so 400 ms remain.
  EXPECT_EQ(m.wait(t0 + 100ms), 400ms);
  EXPECT_FALSE(m.due(t0 + 499ms));
  EXPECT_TRUE(m.due(t0 + 500ms));
  // A writer that never pauses: every 200 ms a change.
  for (int i = 1; i < 7; ++i) {
    m.mark(t0 + i * 200ms);
    EXPECT_FALSE(m.due(t0 + i * 200ms + 100ms)) << i;
  }
  // The last change at 1200 ms would put the quiet end at 1700 ms, but the longest delay ends at
  // 1500 ms, 200 ms from now.
  EXPECT_EQ(m.wait(t0 + 1300ms), 200ms);  // 1.5 s after the first change
  m.mark(t0 + 1400ms);
  EXPECT_TRUE(m.due(t0 + 1500ms));
  // Forgets the first change too; otherwise the old longest delay would make the next check due.
  m.clear();
  EXPECT_FALSE(m.due(t0 + 10s));
  EXPECT_EQ(m.wait(t0 + 3s), kIdleWait);
}

class Watch : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    // Set before a watch is started, so that events go to the recorder.
    app.shell = &rec;
    root = project("w");
    fs::create_directories(root / "src");
    fs::create_directories(root / "node_modules/pkg");
    binding = bind(kProjectA, root);
  }
  // Nothing arrives within a quiet period and the longest delay: no event.
  void expect_silence() {
    // Asks for one more event than there are now, so earlier ones do not count. The message is
    // evaluated only on failure, when an event has arrived and back() is valid.
    EXPECT_FALSE(rec.wait_for(rec.count() + 1, 2500ms)) << rec.events.back();
  }
  RecordingShell rec;
  fs::path root;
  Binding binding;
};

TEST_F(Watch, OneSaveGivesOneEvent) {
  std::string upper = kProjectA;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(ok("tarnel_watch_project", {{"projectId", upper}}).is_null());
  write_file(root / "src/a.txt", "saved");
  ASSERT_TRUE(rec.wait_for(1, 10s));
  // Watched under the upper-case id, but the event carries the id as it was bound.
  EXPECT_EQ(rec.events[0], R"({"projectId":")" + std::string(kProjectA) + R"(","generation":")" + binding.generation +
                               R"("})");
  // Creating, writing and closing the file must not lead to a second event.
  expect_silence();
  // The answer says whether a watch was removed, so repeating it gives false.
  EXPECT_EQ(ok("tarnel_unwatch_project", {{"projectId", upper}}), Json(true));
  EXPECT_EQ(ok("tarnel_unwatch_project", {{"projectId", kProjectA}}), Json(false));
  EXPECT_EQ(ok("tarnel_unwatch_all_projects", Json::object()), Json(0));
}

TEST_F(Watch, ExcludedChangesGiveNone) {
  ok("tarnel_watch_project", {{"projectId", kProjectA}});
  write_file(root / "node_modules/pkg/index.js", "x");
  fs::create_directories(root / "node_modules/pkg/deeper");
  write_file(root / "node_modules/pkg/deeper/y.js", "y");
  write_file(root / ".env", "X=1");
  write_file(root / "src/.hidden", "h");
  write_file(root / "db-password.txt", "p");
  write_file(project("outside") / "o.txt", "o");
  // Changes just the permissions of the root folder, which is not a change to project files.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  expect_silence();
  // Proves that the watch was running, so the silence before it means something.
  write_file(root / "src/real.txt", "r");
  EXPECT_TRUE(rec.wait_for(1, 10s));
}

TEST_F(Watch, AWriterThatNeverPausesGivesPeriodicEvents) {
  ok("tarnel_watch_project", {{"projectId", kProjectA}});
  // Writes until three events came in: one at the end only would hang here.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int i = 0;
    while (!stop.load()) {
      write_file(root / "src/busy.txt", std::to_string(i++));
      // Far shorter than the quiet period, so events can come only from the longest delay.
      std::this_thread::sleep_for(50ms);
    }
  });
  bool periodic = rec.wait_for(3, 20s);
  stop = true;
  // Joined before the result is checked, because destroying a running thread object would end the
  // program.
  writer.join();
  EXPECT_TRUE(periodic);
}

TEST_F(Watch, RebindingSilencesIt) {
  ok("tarnel_watch_project", {{"projectId", kProjectA}});
  // The watch keeps the generation it was started with, so its changes are no longer reported
  // until it is stopped and started again.
  bind(kProjectA, root);  // a new generation
  write_file(root / "src/a.txt", "x");
  expect_silence();
  ok("tarnel_unwatch_project", {{"projectId", kProjectA}});
  ok("tarnel_watch_project", {{"projectId", kProjectA}});
  write_file(root / "src/b.txt", "x");
  EXPECT_TRUE(rec.wait_for(1, 10s));
}

TEST_F(Watch, RegistryRules) {
  ok("tarnel_watch_project", {{"projectId", kProjectA}});
  EXPECT_EQ(error("tarnel_watch_project", {{"projectId", kProjectA}}), "This project is already being watched");
  // A second project on the same folder is refused by folder, not by id.
  bind(kProjectB, root);
  EXPECT_EQ(error("tarnel_watch_project", {{"projectId", kProjectB}}),
            "This project folder is already watched through another project");
  EXPECT_EQ(error("tarnel_watch_project", {{"projectId", "nope"}}), "Ungültige Projekt-ID");
  EXPECT_EQ(error("tarnel_unwatch_project", {{"projectId", "nope"}}), "Ungültige Projekt-ID");
  for (int i = 0; i < 19; ++i) {
    // 36 characters of UUID plus the terminating NUL; %012d pads the last group to its 12 digits.
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    bind(id, project("many" + std::to_string(i)));
    ASSERT_TRUE(ok("tarnel_watch_project", {{"projectId", id}}).is_null()) << i;
  }
  bind("00000000-0000-4000-8000-999999999999", project("last"));
  EXPECT_EQ(error("tarnel_watch_project", {{"projectId", "00000000-0000-4000-8000-999999999999"}}),
            "At most 20 projects can be watched at once");
  // The first project and the 19 from the loop; the refused attempts took no place.
  EXPECT_EQ(ok("tarnel_unwatch_all_projects", Json::object()), Json(20));
}

}  // namespace
}  // namespace desktop::test
