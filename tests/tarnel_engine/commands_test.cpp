/*
 * Runs the engine's commands through their registered handlers and checks how each is scheduled,
 * how bad input is refused and where events arrive. `Commands` fills the table, hands the app a
 * recording shell and installs engine settings for the given folder; its `call` then poses as the
 * page "main" and runs the handler on the test's own thread. A started run reports back along two
 * paths: events land in the shell's `sent`, and the end of the run lands in `ends`. Tests wait on
 * `ends` before they look at `sent`.
 */
#include <gtest/gtest.h>

#include "core/state.h"
#include "fixture.h"
#include "platform/shell.h"
#include "support/run_command.h"
#include "seams/tarnel_engine.h"

namespace desktop::tarnel_engine::test {
namespace {

// Records page events; `page_gone` makes delivery fail as a host does.
class PageShell final : public platform::Shell {
 public:
  struct Sent {
    std::string label, event;
    Json payload;
  };
  // A broadcast would reach pages other than the caller's, so a single one fails the test.
  void emit(std::string_view, const Json&) override { ADD_FAILURE() << "app-wide emit"; }
  Status emit_to_page(std::string_view label, std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu);
    if (page_gone) return err("the app's page is gone");
    sent.push_back({std::string(label), std::string(event), payload});
    cv.notify_all();
    return ok_status();
  }
  bool page_alive(std::string_view) override {
    std::lock_guard lock(mu);
    return !page_gone;
  }
  // Runs `f` inline, so it has finished by the time the caller gets its status.
  Status run_on_main(std::function<void()> f) override {
    f();
    return ok_status();
  }
  platform::Dialogs& dialogs() override { return dialogs_; }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Sent> sent;
  bool page_gone = false;
  platform::ScriptedDialogs dialogs_;
};

struct Commands {
  CommandTable table;
  App app;
  PageShell shell;
  std::shared_ptr<EndLog> ends = std::make_shared<EndLog>();
  explicit Commands(const fs::path& app_folder) {
    register_commands(table);
    app.shell = &shell;
    EngineSettings s;
    s.app_folder = app_folder;
    // The callback holds its own reference to the log, so a run that ends after this object is
    // gone still has somewhere to report.
    s.on_run_ended = [log = ends](const RunEnd& e) { log->add(e); };
    set_process_engine_for_tests(s);
  }
  Answer call(const std::string& name, Json args, Exec exec) {
    const CommandSpec* spec = table.find(name);
    EXPECT_NE(spec, nullptr);
    EXPECT_EQ(spec->exec, exec) << name;
    Invocation inv;
    inv.command = name;
    inv.payload = std::move(args);
    // The label "main" is what the events of a started run are later checked against.
    inv.webview = WebViewRef{"main", "http://127.0.0.1:1", true};
    Call c(app, inv);
    return spec->handler(c);
  }
};

Json start_args(const std::string& id) { return Json{{"runId", id}, {"options", engine_options_json(options(id))}}; }

TEST(EngineCommands, DecodingAndRefusals) {
  FakeApp fake;
  Commands c(fake.folder());
  const std::string id = run_id(1);
  EXPECT_EQ(c.call("tarnel_engine_start", Json{{"options", Json::object()}}, Exec::Async).error,
            "invalid args `runId` for command `tarnel_engine_start`: command tarnel_engine_start missing required key runId");
  Json unknown = start_args(id);
  unknown["options"]["colour"] = "red";
  EXPECT_EQ(c.call("tarnel_engine_start", unknown, Exec::Async).error,
            "invalid args `options` for command `tarnel_engine_start`: unknown field `colour`, expected one of `runId`, "
            "`profileId`, `model`, `content`, `messages`, `hasProject`, `terminal`");
  // Blank content decodes without complaint, so this refusal comes from the check of the values
  // and not from argument decoding.
  Json bad = start_args(id);
  bad["options"]["content"] = " ";
  EXPECT_EQ(c.call("tarnel_engine_start", bad, Exec::Async).error, text::kBadInput);

  // The run does not exist either, yet the malformed request id is what gets reported: form is
  // checked before the run is looked up.
  EXPECT_EQ(c.call("tarnel_engine_reply", Json{{"runId", id}, {"requestId", "x"}, {"ok", true}}, Exec::Sync).error,
            text::kBadReply);
  EXPECT_EQ(c.call("tarnel_engine_reply", Json{{"runId", id}, {"requestId", id}}, Exec::Sync).error,
            "invalid args `ok` for command `tarnel_engine_reply`: command tarnel_engine_reply missing required key ok");
  // Stopping a run that was never started is no error; the answer is a plain false.
  Answer stopped = c.call("tarnel_engine_stop", Json{{"runId", id}}, Exec::Blocking);
  ASSERT_FALSE(stopped.is_error());
  EXPECT_EQ(stopped.json, Json(false));
}

// The same blank content gave kBadInput above. With no runtime in the folder, the missing program
// has to win, which pins the order of the two checks.
TEST(EngineCommands, AMissingRuntimeIsReportedEvenForBadOptions) {
  desktop::test::TempDir empty;
  Commands c(empty.path());
  Json bad = start_args(run_id(1));
  bad["options"]["content"] = " ";
  EXPECT_EQ(c.call("tarnel_engine_start", bad, Exec::Async).error, text::kRuntimeMissing);
}

TEST(EngineCommands, EventsGoToTheCallersPageOnly) {
  FakeApp fake;
  // `start` lets the fake learn the nonce and run id, which it adds to both frames; the script
  // then runs out and the process exits with 0.
  fake.scenario("start\nstate {\"n\":1}\n" R"(frame {"kind":"finished","payload":[]})" "\n");
  Commands c(fake.folder());
  const std::string id = run_id(1);
  Answer a = c.call("tarnel_engine_start", start_args(id), Exec::Async);
  ASSERT_FALSE(a.is_error()) << a.error;
  EXPECT_TRUE(a.json.is_null());
  EXPECT_TRUE(c.ends->wait(id).finished);
  std::lock_guard lock(c.shell.mu);
  ASSERT_EQ(c.shell.sent.size(), 2u);
  for (const auto& s : c.shell.sent) {
    EXPECT_EQ(s.label, "main");
    EXPECT_EQ(s.event, kEventName);
  }
  // The fake put its nonce into the frame, but the page's copy has only kind, payload and run id:
  // the nonce must not get through.
  EXPECT_EQ(json_dump(c.shell.sent[0].payload), R"({"kind":"state","payload":{"n":1},"runId":")" + id + "\"}");
}

TEST(EngineCommands, ASinkWhosePageIsGoneFails) {
  PageShell shell;
  shell.page_gone = true;
  auto sink = make_engine_event_sink(&shell, "main");
  auto r = sink->deliver(Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), text::kPageGone);
  EXPECT_FALSE(sink->reachable());
  // Without a shell the sink refuses in the same way, so callers need no separate case for it.
  EXPECT_EQ(make_engine_event_sink(nullptr, "main")->deliver(Json::object()).error(), text::kPageGone);
}

}  // namespace
}  // namespace desktop::tarnel_engine::test
