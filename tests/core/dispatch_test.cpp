/*
 * Checks how a named call is routed to its handler and answered: argument errors, unknown names,
 * failure logging, the answering thread, managed state and channels. Most tests send a call
 * through a helper that dispatches it and waits for the resolve callback. A handler returns either
 * JSON or an error, and dispatch passes that on to the callback. For an unknown name dispatch
 * returns false and the callback is not run.
 */
#include "core/dispatch.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/relaunch.h"
#include "core/state.h"
#include "support/log_capture.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// Answers of one call, waited for.
struct Outcome {
  bool handled = false;
  // Empty when the name was unknown or no answer came in time, so tests must check it before
  // reading it.
  std::optional<Answer> answer;
  std::thread::id answered_on;
};

Outcome call(App& app, const CommandTable& t, std::string name, Payload payload) {
  std::promise<std::pair<Answer, std::thread::id>> p;
  auto f = p.get_future();
  Invocation inv;
  inv.command = std::move(name);
  inv.payload = std::move(payload);
  // A promise can't be copied, so the callback shares it. This also keeps it alive if the answer
  // arrives after the wait below has ended.
  auto shared = std::make_shared<std::promise<std::pair<Answer, std::thread::id>>>(std::move(p));
  // The thread id is read inside the callback because that runs on the thread giving the answer.
  // The promise takes one value; a second answer would throw.
  inv.resolve = [shared](Answer a) { shared->set_value({std::move(a), std::this_thread::get_id()}); };
  Outcome o;
  o.handled = dispatch_command(app, t, std::move(inv));
  // An unhandled call is not waited for, since nothing will resolve it. The time limit turns a
  // lost answer into a failed test instead of a hang.
  if (o.handled && f.wait_for(5s) == std::future_status::ready) {
    auto [a, tid] = f.get();
    o.answer = std::move(a);
    o.answered_on = tid;
  }
  return o;
}

CommandTable test_table() {
  CommandTable t;
  t.add("read_note", Exec::Async, [](Call& c) -> Answer {
    // On a missing or mistyped argument the macro returns the error from the handler, and it
    // becomes the answer.
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    // A missing key and an explicit null both give an empty optional, but a value of the wrong
    // type is still an error.
    QUILL_TRY(auto epoch, c.opt<std::uint64_t>("expectedEpoch"));
    return Json{{"path", path}, {"epoch", epoch ? Json(*epoch) : Json()}};
  });
  t.add("launched_in_background", Exec::Sync, [](Call& c) -> Answer { return Json(c.app.state<core::relaunch::BackgroundLaunch>().value.load()); });
  t.add("append_yjs_update", Exec::Async, [](Call& c) -> Answer {
    // Raw bytes must be tried first, because reading a named argument from a bytes payload is an
    // error. Three bytes answer 3; a JSON payload goes on to `docId`.
    if (auto b = c.bytes()) return Json(b->size());
    QUILL_TRY(auto x, c.arg<std::string>("docId"));
    return Json(x);
  });
  t.add("fail", Exec::Sync, [](Call&) -> Answer { return err("plain message"); });
  return t;
}

TEST(Dispatch, ContractTable) {
  App app;
  auto t = test_table();
  // The last four rows show that names are matched exactly: a capital letter, a trailing space, an
  // empty name or one extra letter all leave the call unhandled.
  struct Case {
    std::string name;
    Payload payload;
    bool handled;
    std::string error;  // empty: success
    Json value;
  } cases[] = {
      {"read_note", Json{{"path", "a.md"}}, true, "", Json{{"path", "a.md"}, {"epoch", nullptr}}},
      {"read_note", Json{{"path", "a.md"}, {"expectedEpoch", nullptr}}, true, "",
       Json{{"path", "a.md"}, {"epoch", nullptr}}},
      {"read_note", Json{{"path", "a.md"}, {"expectedEpoch", 3}}, true, "", Json{{"path", "a.md"}, {"epoch", 3}}},
      {"read_note", Json::object(), true,
       "invalid args `path` for command `read_note`: command read_note missing required key path", {}},
      {"read_note", Json{{"path", 5}}, true,
       "invalid args `path` for command `read_note`: invalid type: integer `5`, expected a string", {}},
      {"read_note", Json{{"path", "a"}, {"expectedEpoch", "x"}}, true,
       "invalid args `expectedEpoch` for command `read_note`: invalid type: string \"x\", expected u64", {}},
      {"read_note", Bytes{1, 2}, true,
       "invalid args `path` for command `read_note`: command read_note expected a value for key path but the IPC "
       "call used a bytes payload",
       {}},
      {"append_yjs_update", Bytes{1, 2, 3}, true, "", Json(3)},
      {"fail", Json::object(), true, "plain message", {}},
      {"Read_note", Json::object(), false, "", {}},
      {"read_note ", Json::object(), false, "", {}},
      {"", Json::object(), false, "", {}},
      {"clipboard_writex", Json::object(), false, "", {}},
  };
  for (auto& c : cases) {
    auto o = call(app, t, c.name, c.payload);
    ASSERT_EQ(o.handled, c.handled) << "'" << c.name << "'";
    if (!c.handled) {
      EXPECT_FALSE(o.answer.has_value());
      // Unhandled rows end here, as the checks below need an answer.
      continue;
    }
    ASSERT_TRUE(o.answer.has_value()) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(o.answer->is_error()) << o.answer->error;
      EXPECT_EQ(o.answer->json, c.value);
    } else {
      EXPECT_EQ(o.answer->error, c.error);
    }
  }
  // Dispatch only reports that the name is unknown; this text is built separately and repeats the
  // name as it was sent.
  EXPECT_EQ(command_not_found("Read_note"), "Command Read_note not found");
}

TEST(Dispatch, AgentWorkspaceFailuresAreLogged) {
  App app;
  CommandTable t;
  // All five fail in the same way, so only the name can decide which failures are logged;
  // `read_note` must stay out of the log.
  for (const char* name : {"tarnel_read_file", "run_agent", "cancel_agent", "detect_agents", "read_note"})
    t.add(name, Exec::Sync, [](Call&) -> Answer { return err("Datei fehlt"); });
  t.add("tarnel_models", Exec::Sync, [](Call&) -> Answer { return Json::array(); });
  // Set up before the calls so that it catches their records. The commands are Sync, so each
  // record is there, in call order, once the call returns.
  test::LogCapture logs;
  for (const char* name : {"tarnel_read_file", "run_agent", "cancel_agent", "detect_agents", "read_note", "tarnel_models"})
    ASSERT_TRUE(call(app, t, name, Json::object()).answer);
  std::vector<std::string> got;
  // Other records may be captured too; only errors of the commands target are compared.
  for (const auto& r : logs->records())
    if (r.target == log::kCommands && r.level == spdlog::level::err) got.push_back(r.message);
  EXPECT_EQ(got, (std::vector<std::string>{"[commands] tarnel_read_file failed: Datei fehlt",
                                           "[commands] run_agent failed: Datei fehlt",
                                           "[commands] cancel_agent failed: Datei fehlt",
                                           "[commands] detect_agents failed: Datei fehlt"}));
}

TEST(Dispatch, SyncAnswersOnCallerAsyncOnWorker) {
  App app;
  auto t = test_table();
  auto s = call(app, t, "launched_in_background", Json::object());
  // A Sync handler runs inside dispatch itself, so the answer comes on the test's own thread.
  EXPECT_EQ(s.answered_on, std::this_thread::get_id());
  EXPECT_EQ(s.answer->json, Json(false));
  auto a = call(app, t, "read_note", Json{{"path", "x"}});
  EXPECT_NE(a.answered_on, std::this_thread::get_id());
}

TEST(Dispatch, ManagedStateNeverFromPayload) {
  App app;
  app.state<core::relaunch::BackgroundLaunch>().value = true;
  auto t = test_table();
  // The payload says false under `state` while the app holds true; the answer must follow the app.
  auto o = call(app, t, "launched_in_background", Json{{"state", false}});
  EXPECT_EQ(o.answer->json, Json(true));
}

TEST(Dispatch, ChannelMessagesGoToTheCallsSink) {
  struct Sink : ChannelSink {
    std::vector<std::pair<std::string, Json>> got;
    bool send(const std::string& id, const Json& m) override {
      got.emplace_back(id, m);
      return true;
    }
  };
  App app;
  CommandTable t;
  t.add("run_agent", Exec::Async, [](Call& c) -> Answer {
    // Looks up the channel id in the `$channel` object under this key; messages then go to the
    // sink that came with the call.
    QUILL_TRY(auto ch, c.channel("onEvent"));
    ch.send(Json{{"n", 1}});
    ch.send(Json{{"n", 2}});
    return Json();
  });
  auto sink = std::make_shared<Sink>();
  std::promise<Answer> p;
  Invocation inv;
  inv.command = "run_agent";
  inv.payload = Json{{"onEvent", {{"$channel", "c7"}}}};
  inv.channels = sink;
  // Capturing by reference works here because the test waits for the answer before its locals go
  // away.
  inv.resolve = [&](Answer a) { p.set_value(std::move(a)); };
  ASSERT_TRUE(dispatch_command(app, t, std::move(inv)));
  // Both messages are sent before the handler returns, so waiting for the answer also makes the
  // sink's list complete and readable from this thread.
  auto a = p.get_future().get();
  EXPECT_FALSE(a.is_error());
  ASSERT_EQ(sink->got.size(), 2u);
  EXPECT_EQ(sink->got[0].first, "c7");
  EXPECT_EQ(sink->got[1].second, (Json{{"n", 2}}));
}

}  // namespace
}  // namespace desktop
