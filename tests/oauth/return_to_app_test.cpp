/*
 * Checks the command that brings the main window back after sign-in. It has to ask for unminimize,
 * show and focus in that order, and a refused request is logged as a warning without stopping the
 * next one or making the command fail. A fake shell records the requests and refuses chosen ones,
 * while a log capture collects the warnings; one table compares both with what is expected.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/state.h"
#include "oauth/oauth.h"
#include "support/log_capture.h"
#include "support/run_command.h"

namespace desktop::oauth {
namespace {

using platform::WindowRequest;

// A shell whose window may be missing and whose requests may fail.
class WindowShell final : public platform::Shell {
 public:
  void emit(std::string_view, const Json&) override {}
  // Runs the function at once on the calling thread, so work passed here is done before the call
  // returns.
  Status run_on_main(std::function<void()> f) override {
    f();
    return ok_status();
  }
  platform::Dialogs& dialogs() override { return dialogs_; }
  std::optional<std::string> webview_window(const std::string& label) override {
    if (!has_window || label != "main") return std::nullopt;
    return std::string("main");
  }
  Status request_window(const std::string& label, WindowRequest r) override {
    // Recorded before the failure check, so refused requests are in the list too.
    made.emplace_back(label, r);
    if (failing.count(r)) return err("the event loop is no longer running");
    return ok_status();
  }
  bool has_window = true;
  // Requests that get an error; the others succeed.
  std::set<WindowRequest> failing;
  std::vector<std::pair<std::string, WindowRequest>> made;
  platform::ScriptedDialogs dialogs_;
};

// Keeps the order of the log and filters by target and level, so that records from elsewhere
// cannot upset the comparison.
std::vector<std::string> oauth_warnings(log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records())
    if (r.target == kLogTarget && r.level == spdlog::level::warn) out.push_back(r.message);
  return out;
}

TEST(ReturnToApp, EveryFailureIsLoggedAndTheAnswerIsNull) {
  const std::string unmin = "[oauth] could not unminimize the app after sign-in: the event loop is no longer running";
  const std::string show = "[oauth] could not show the app after sign-in: the event loop is no longer running";
  const std::string focus = "[oauth] could not focus the app after sign-in: the event loop is no longer running";
  struct Row {
    const char* name;
    bool has_window;
    std::set<WindowRequest> failing;
    std::vector<std::string> warnings;
  };
  // Warnings stand in the order of the requests, as the lists are compared whole.
  const std::vector<Row> rows = {
      {"all well", true, {}, {}},
      {"missing window", false, {}, {"[oauth] sign-in completed but the main window was unavailable"}},
      {"unminimize fails", true, {WindowRequest::Unminimize}, {unmin}},
      {"show fails", true, {WindowRequest::Show}, {show}},
      {"focus fails", true, {WindowRequest::Focus}, {focus}},
      {"all fail", true, {WindowRequest::Unminimize, WindowRequest::Show, WindowRequest::Focus}, {unmin, show, focus}},
  };
  CommandTable t;
  register_commands(t);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared before `app`, which keeps only a pointer to it, so the shell is destroyed last.
    WindowShell shell;
    shell.has_window = row.has_window;
    shell.failing = row.failing;
    App app;
    app.shell = &shell;
    // A new capture for each row, in place before the command runs, keeps earlier warnings out.
    test::LogCapture logs;
    Answer a = test::run_command(app, t, "google_oauth_return_to_app", Json::object(), Exec::Sync);
    EXPECT_FALSE(a.is_error()) << a.error;
    EXPECT_TRUE(a.json.is_null());
    EXPECT_EQ(oauth_warnings(*logs), row.warnings);
    using Made = std::vector<std::pair<std::string, WindowRequest>>;
    const Made all = {{"main", WindowRequest::Unminimize}, {"main", WindowRequest::Show}, {"main", WindowRequest::Focus}};
    // All three requests are expected even when the first one fails; without a window there must
    // be none.
    EXPECT_EQ(shell.made, row.has_window ? all : Made{});
  }
}

}  // namespace
}  // namespace desktop::oauth
