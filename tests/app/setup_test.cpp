/*
 * Drives application setup, window sizing and the reveal watchdog against a fake window and host
 * that record what is asked of them. The tests compare the recorded calls in order, so they pin
 * down both which steps ran and where a failure stopped them. Setup also reads a relaunch marker
 * on disk, so the fixture redirects the known folders first. Objects that a watchdog thread may
 * still use are allocated and never freed.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/lib.h"
#include "core/relaunch.h"
#include "core/state.h"
#include "platform/known_folders.h"
#include "shell/app_config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "seams/platform.h"

namespace desktop {
namespace {

// A call is recorded before its failure flag is looked at, so a refused step still appears in
// calls. Queries for monitors and visibility leave no trace there.
struct FakeWindow final : MainWindow {
  std::vector<std::string> calls;
  std::optional<Monitor> current, primary;
  bool fail_decorations = false, fail_size = false, visible = false;

  Status set_decorations(bool on) override {
    calls.push_back(on ? "frame on" : "frame off");
    if (fail_decorations) return err("no frame control");
    return ok_status();
  }
  std::optional<Monitor> current_monitor() override { return current; }
  std::optional<Monitor> primary_monitor() override { return primary; }
  Status set_size(double w, double h) override {
    calls.push_back(fmt::format("size {:.1f}x{:.1f}", w, h));
    if (fail_size) return err("refused");
    return ok_status();
  }
  Status center() override {
    calls.push_back("center");
    return ok_status();
  }
  Result<bool> is_visible() override { return visible; }
  Status show() override {
    calls.push_back("show");
    return ok_status();
  }
  Status focus() override {
    calls.push_back("focus");
    return ok_status();
  }
};

struct FakeHost final : ShellHost {
  FakeWindow* window = nullptr;
  std::vector<std::string> schemes;
  platform::ScriptedDialogs d;
  bool claim_single_instance(int, char**) override { return true; }
  int run_event_loop(App&, const CommandTable&, std::function<Status()>) override { return 0; }
  Status register_url_scheme(const std::string& s) override {
    schemes.push_back(s);
    // Fails on purpose, so each successful setup_app in these tests also shows that setup goes on
    // without the scheme.
    return err("no desktop database");
  }
  MainWindow* main_window() override { return window; }
  void emit(std::string_view, const Json&) override {}
  Status run_on_main(std::function<void()> f) override {
    f();
    return ok_status();
  }
  platform::Dialogs& dialogs() override { return d; }
};

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::KnownFolders k;
    k.roaming = tmp.path() / "config";
    k.local = tmp.path() / "data";
    platform::set_known_folders_for_tests(k);
    // Shown, so the watchdogs these tests start stay quiet.
    window.visible = true;
  }
  test::TempDir tmp;
  shell::AppContext context;
  // The watchdog thread outlives the test: what it touches is never freed.
  App& app = *new App();
  FakeHost& host = *new FakeHost();
  FakeWindow& window = *new FakeWindow();
};

TEST_F(SetupTest, NoMainWindowStillConsumesTheMarker) {
  auto marker = core::relaunch::background_relaunch_marker_path();
  // Written with the current time, as a relaunch would do just before the new start. Setup must
  // turn it into the BackgroundLaunch flag and delete it, even with no window to act on.
  ASSERT_TRUE(core::relaunch::set_background_relaunch(marker, true, core::relaunch::now_unix_ms()));
  ASSERT_TRUE(setup_app(app, host, context));
  EXPECT_EQ(host.schemes, std::vector<std::string>{"roverazer"});
  EXPECT_TRUE(app.state<core::relaunch::BackgroundLaunch>().value.load());
  EXPECT_FALSE(std::filesystem::exists(*marker));
}

TEST_F(SetupTest, FrameOffThenSizedAndCentred) {
  host.window = &window;
  // With no current monitor the primary one is used. Its pixels are divided by the scale: 3840 /
  // 1.5 = 2560 and 2100 / 1.5 = 1400. The height is 0.88 of that, 1232; 0.79 of the width would be
  // 2022.4, but it stops at 2000.
  window.primary = MainWindow::Monitor{3840, 2100, 1.5};
  test::LogCapture logs;
  ASSERT_TRUE(setup_app(app, host, context));  // the failing scheme registration is ignored
  EXPECT_EQ(window.calls, (std::vector<std::string>{"frame off", "size 2000.0x1232.0", "center"}));
  EXPECT_TRUE(logs->has(spdlog::level::info, "desktop_lib", "[window] sized to 2000×1232 on a 2560×1400 work area"));
  EXPECT_FALSE(app.state<core::relaunch::BackgroundLaunch>().value.load());
}

TEST_F(SetupTest, FailuresOfTheSizingSteps) {
  host.window = &window;
  window.fail_decorations = true;
  auto r = setup_app(app, host, context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no frame control");

  // A fresh window keeps the calls apart from the first attempt. Like the fixture's, it is never
  // freed.
  FakeWindow& w2 = *new FakeWindow();
  w2.visible = true;
  host.window = &w2;
  w2.current = MainWindow::Monitor{1920, 1040, 1};
  w2.fail_size = true;
  test::LogCapture logs;
  ASSERT_TRUE(setup_app(app, host, context));
  // The size is 0.79 × 1920 and 0.88 × 1040. After the refusal there is no "center", yet setup
  // succeeds, unlike with the frame failure above.
  EXPECT_EQ(w2.calls, (std::vector<std::string>{"frame off", "size 1516.8x915.2"}));
  EXPECT_TRUE(logs->has(spdlog::level::warn, "desktop_lib", "[window] could not size the window to the screen: refused"));

  FakeWindow w3;  // no monitor, or a scale of 0: sizing skipped silently
  w3.current = MainWindow::Monitor{1920, 1040, 0};
  size_main_window(w3);
  EXPECT_TRUE(w3.calls.empty());
}

TEST(RevealWatchdog, ShowsAHiddenWindowOnce) {
  App normal, background;
  background.state<core::relaunch::BackgroundLaunch>().value.store(true);
  FakeWindow shown, hidden, hidden_bg;
  shown.visible = true;
  test::LogCapture logs;
  // The three run side by side, so the test waits out the delay once and not three times.
  std::thread a(reveal_watchdog, &shown, &normal);
  std::thread b(reveal_watchdog, &hidden, &normal);
  std::thread c(reveal_watchdog, &hidden_bg, &background);
  // The fake windows have no lock, so their calls are read after the threads have ended.
  a.join();
  b.join();
  c.join();
  EXPECT_TRUE(shown.calls.empty());
  EXPECT_EQ(hidden.calls, (std::vector<std::string>{"show", "focus"}));
  // A background launch shows the window but does not give it the focus.
  EXPECT_EQ(hidden_bg.calls, (std::vector<std::string>{"show"}));
  int warns = 0;
  for (const auto& rec : logs->records())
    if (rec.message == "[window] frontend never revealed the window in 1500ms; showing it anyway") ++warns;
  EXPECT_EQ(warns, 2);
}

}  // namespace
}  // namespace desktop
