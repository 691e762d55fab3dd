// Runs of the fake agent: its output records to events, the budget, and
// every way a run is stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>

#include "base/log.h"
#include "core/state.h"
#include "fixture.h"
#include "vault/session.h"

namespace desktop::agent_runner::test {
namespace {

// Calls run_cli_agent directly with a hand-built InstalledAgent, so neither detection nor the
// request checks take part. A test writes the fake's behaviour, runs it to the end or on a second
// thread, and then looks at the events from `started` to `finished`. Cancel message, vault epoch,
// time limit and a sink that returns false are each tried as the reason for a stop. The session
// epoch must equal the one in params() when a run begins, so tests that change it put it back.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent.launch = CliLaunch{agents.install("claude"), {}};
    agent.path_value = agents.bin().string();
    agent.runnable = true;
    config = agents.config();
    // A short grace period keeps the tests that stop a hanging agent quick.
    config.limits.grace = std::chrono::milliseconds(50);
    vault::session(app).lock()->epoch = 5;
  }

  // Runs to the end with `run` as the fake's behaviour; the events between
  // `started` and `finished`, and `finished` itself.
  std::pair<std::vector<Json>, Json> run_with(const Json& run, OneShotReceiver<bool> cancel) {
    // Written before the run starts. It has no probe answers because nothing is probed here.
    agents.set_scenario({{"claude", {{"run", run}}}});
    EventLog log;
    Status s = run_cli_agent(app, params(), std::move(cancel), log.sink(), config);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    auto events = log.events();
    EXPECT_GE(events.size(), 2u);
    // Without at least two events, taking off the first and the last would be undefined, so the
    // failed expectation above ends in an empty result.
    if (events.size() < 2) return {};
    EXPECT_EQ(json_dump(events.front()), R"({"type":"started","runId":"r1"})");
    Json finished = events.back();
    events.erase(events.begin());
    events.pop_back();
    return {events, finished};
  }
  // The temporary pair lives until the inner call returns, so the cancel sender exists during the
  // whole run and simply stays silent.
  std::pair<std::vector<Json>, Json> run_with(const Json& run) { return run_with(run, one_shot<bool>().second); }

  // Home.md is never created in this fixture: the check for the file belongs to the command, not
  // to the run.
  RunParams params() { return RunParams{agent, agents.vault(), "Home.md", "do it", "r1", 5}; }

  FakeAgents agents;
  InstalledAgent agent;
  RunnerConfig config;
  App app;
};

// Can share its name with the `text` namespace because a name in front of `::` is not looked up
// among functions.
Json text(const std::string& t) { return Json{{"type", "text"}, {"text", t}}; }
Json status(const std::string& t) { return Json{{"type", "status"}, {"text", t}}; }
// `content` is inserted as raw JSON and has to be a complete array.
std::string assistant(const std::string& content) {
  return R"({"type":"assistant","message":{"content":)" + content + "}}";
}

TEST_F(RunTest, OutputRecordsToEvents) {
  const std::string failure = text::kFailureRecord;
  // Fills the record to exactly 65,536 bytes: the wrapping takes 29, which leaves 65,507 for the
  // text.
  const std::string big_text(65'536 - std::string(R"({"type":"result","result":""})").size(), 'x');
  struct Case {
    const char* name;
    Json run;
    std::vector<Json> events;
    std::string finished;
  };
  const std::string ok = R"({"type":"finished","cancelled":false,"success":true,"exitCode":0})";
  // A failure record makes the run unsuccessful even though the process exits with 0.
  const std::string failed = R"({"type":"finished","cancelled":false,"success":false,"exitCode":0})";
  using Events = std::vector<Json>;
  auto lines = [](std::vector<std::string> l) { return Json{{"lines", l}}; };
  Json on_stderr = {{"stderr", std::string(R"({"type":"result","result":"err"})") + "\n"}};
  Json own_code = lines({R"({"type":"result","result":""})"});
  own_code["exit"] = 3;
  // Text wins over tool labels within one message, so the Read between `a` and `b` gives no
  // status. An empty text in an assistant message sends nothing, but an empty `result` sends an
  // empty text event. Unknown tools, broken JSON and the record of 65,537 bytes are skipped
  // without harm to the run.
  const std::vector<Case> cases = {
      {"two text parts joined",
       lines({assistant(R"([{"type":"text","text":"a"},{"type":"tool_use","name":"Read"},{"type":"text","text":"b"}])")}),
       Events{text("a\nb")}, ok},
      {"tool labels, none for an unknown tool",
       lines({assistant(R"([{"type":"tool_use","name":"Bash"},{"type":"tool_use","name":"Read"}])"),
              assistant(R"([{"type":"tool_use","name":"Write"}])"), assistant(R"([{"type":"tool_use","name":"Grep"}])"),
              assistant(R"([{"type":"tool_use","name":"Bash"}])"), assistant(R"([{"type":"text","text":""}])")}),
       Events{status("Reading dashboard context…"), status("Updating dashboard…"), status("Finding relevant notes…")},
       ok},
      {"failure records",
       lines({R"({"type":"result","is_error":true,"result":"no"})", R"({"type":"turn.failed"})",
              R"({"type":"result","subtype":"error_max_turns","result":"x"})", R"({"type":"error"})"}),
       Events{status(failure), status(failure), status(failure), status(failure)}, failed},
      {"both item kinds",
       lines({R"({"type":"item.completed","item":{"type":"agent_message","text":"hi"}})",
              R"({"type":"item.completed","item":{"type":"file_change"}})",
              R"({"type":"item.completed","item":{"type":"reasoning","text":"no"}})"}),
       Events{text("hi"), status(text::kFilesUpdated)}, ok},
      {"standard error takes the same road", on_stderr, Events{text("err")}, ok},
      {"only non-JSON output", lines({"Thinking...", "[1, 2"}), Events{}, ok},
      {"a record of 65,536 bytes, one of 65,537",
       lines({R"({"type":"result","result":")" + big_text + R"("})",
              R"({"type":"result","result":")" + big_text + R"(x"})"}),
       Events{text(big_text)}, ok},
      {"invalid UTF-8 and no final line feed", Json{{"stdout_file", (agents.dir() / "raw").string()}},
       Events{text("a\xEF\xBF\xBD" "b"), text("end")}, ok},
      {"an exit code of its own", own_code, Events{text("")},
       R"({"type":"finished","cancelled":false,"success":false,"exitCode":3})"},
  };
  {
    // A file is used because dumping a scenario with invalid UTF-8 would throw. The enclosing
    // block closes the stream, so the bytes are on disk before the fake reads them.
    std::ofstream raw(agents.dir() / "raw", std::ios::binary);
    // The literal is split after \xff because the following b would be read as another hex digit.
    raw << "{\"type\":\"result\",\"result\":\"a\xff" "b\"}\n{\"type\":\"result\",\"result\":\"end\"}";
  }
  for (const auto& c : cases) {
    auto [events, finished] = run_with(c.run);
    EXPECT_EQ(Json(events), Json(c.events)) << c.name;
    EXPECT_EQ(json_dump(finished), c.finished) << c.name;
  }
}

TEST_F(RunTest, BudgetReplacesTheFirstOverflowWithOneNotice) {
  const std::string hundred(100, 'h');
  // The first event costs 256 + 600 and leaves room for one empty text.
  config.limits.output_budget = 856 + 256;
  auto result = R"({"type":"result","result":")";
  // With a budget of 1,112 the first text uses 856 and leaves 256. The second does not fit and
  // becomes the notice, the third is dropped silently. The first empty text costs 256 and still
  // fits, so the notice itself was not charged. The last one finds nothing left.
  auto [events, finished] = run_with({{"lines",
                                       {result + hundred + "\"}", result + hundred + "\"}", result + hundred + "\"}",
                                        std::string(result) + "\"}", std::string(result) + "\"}"}}});
  EXPECT_EQ(Json(events), Json({text(hundred), status(text::kOutputOmitted), text("")}));
  // `finished` arrives although the budget is used up.
  EXPECT_EQ(finished["type"], "finished");
  EXPECT_EQ(finished["success"], true);
}

TEST_F(RunTest, StopsByTable) {
  struct Case {
    const char* name;
    std::function<void(OneShotSender<bool>&, App&)> stop;  // once `started` arrived
  };
  // Long enough that the time limit cannot be what ends a case.
  config.limits.run_timeout = std::chrono::milliseconds(60'000);
  const std::vector<Case> cases = {
      {"cancel", [](OneShotSender<bool>& tx, App&) { tx.send(true); }},
      {"another vault opened", [](OneShotSender<bool>&, App& a) { vault::session(a).lock()->epoch += 1; }},
  };
  for (const auto& c : cases) {
    agents.set_scenario({{"claude", {{"run", {{"hang", true}}}}}});
    auto [tx, rx] = one_shot<bool>();
    EventLog log;
    // The receiver is moved into the task, and the lambda is mutable so that it can be moved on
    // into the call.
    auto f = std::async(std::launch::async, [&, rx = std::move(rx)]() mutable {
      return run_cli_agent(app, params(), std::move(rx), log.sink(), config);
    });
    ASSERT_TRUE(log.wait_for("started"));
    c.stop(tx, app);
    // get() also makes sure that the run is over before the next case reuses the app and the
    // scenario.
    ASSERT_TRUE(f.get()) << c.name;
    EXPECT_EQ(json_dump(log.events().back()), R"({"type":"finished","cancelled":true,"success":false,"exitCode":1})")
        << c.name;
    // The second case raised the epoch to 6, which would no longer match params().
    vault::session(app).lock()->epoch = 5;
  }
}

TEST_F(RunTest, TimeLimitAndLostChannelStopTheRun) {
  config.limits.run_timeout = std::chrono::milliseconds(100);
  auto [events, finished] = run_with({{"hang", true}});
  EXPECT_EQ(json_dump(finished), R"({"type":"finished","cancelled":true,"success":false,"exitCode":1})");

  // Raised again so that the lost channel is the cause of the second stop.
  config.limits.run_timeout = std::chrono::milliseconds(60'000);
  agents.set_scenario({{"claude", {{"run", {{"hang", true}}}}}});
  EventLog log;
  // The sink then returns false from the first event on. It still stores what it gets, which is
  // why `finished` can be read below.
  log.set_gone();
  ASSERT_TRUE(run_cli_agent(app, params(), one_shot<bool>().second, log.sink(), config));
  EXPECT_EQ(log.events().back()["cancelled"], true);
}

TEST_F(RunTest, AFailedRunIsWrittenToTheLogFile) {
  desktop::test::TempDir logs;
  log::init(&logs.path());
  auto [events, finished] = run_with({{"lines", {R"({"type":"result","result":"half done"})"}}, {"exit", 3}});
  EXPECT_EQ(finished["success"], false);
  // Read after the run has returned, when the failure line must already be in the file.
  const std::string file = desktop::test::read_file(logs / "pelmar.log");
  EXPECT_NE(file.find("[agent] run r1 failed (exit code 3)"), std::string::npos) << file;
}

TEST_F(RunTest, DroppedCancelSenderDoesNotStopTheRun) {
  auto [tx, rx] = one_shot<bool>();
  { auto gone = std::move(tx); }
  // The receiver's sender is gone before the run begins. A closed channel without a value has to
  // count as no cancellation.
  auto [events, finished] = run_with({{"lines", {R"({"type":"result","result":"ok"})"}}}, std::move(rx));
  EXPECT_EQ(finished["success"], true);
}

// Reads as many numbers as the file holds; a file that does not exist yet gives an empty list, so
// callers can poll.
std::vector<pid_t> helper_pids(const FakeAgents& agents) {
  std::ifstream f(agents.record() / "children");
  std::vector<pid_t> out;
  pid_t p;
  while (f >> p) out.push_back(p);
  return out;
}

TEST_F(RunTest, StoppedAgentLeavesNoHelpers) {
  agents.set_scenario({{"claude", {{"run", {{"children", true}, {"hang", true}}}}}});
  auto [tx, rx] = one_shot<bool>();
  EventLog log;
  auto f = std::async(std::launch::async, [&, rx = std::move(rx)]() mutable {
    return run_cli_agent(app, params(), std::move(rx), log.sink(), config);
  });
  ASSERT_TRUE(log.wait_for("started"));
  // `started` does not mean that the helpers are up, so their ids are awaited separately.
  ASSERT_TRUE(eventually([&] { return helper_pids(agents).size() == 3; }));
  const auto pids = helper_pids(agents);
  // Checked before the stop, because a helper that had never run would also pass the check for
  // having ended.
  for (pid_t p : pids) ASSERT_TRUE(process_alive(p));
  tx.send(true);
  ASSERT_TRUE(f.get());
  EXPECT_EQ(log.events().back()["cancelled"], true);
  for (pid_t p : pids) EXPECT_TRUE(ends(p)) << p;
}

TEST_F(RunTest, ExitedAgentsGroupIsEndedWithTheJob) {
  agents.set_scenario({{"claude", {{"run", {{"children", true}}}}}});
  EventLog log;
  ASSERT_TRUE(run_cli_agent(app, params(), one_shot<bool>().second, log.sink(), config));
  EXPECT_EQ(log.events().back()["success"], true);
  const auto pids = helper_pids(agents);
  // No polling is needed once the run has returned. The count is asserted because an empty list
  // would let the loop pass without a check.
  ASSERT_EQ(pids.size(), 3u);
  // The whole tree ends with the agent, helpers in a session or group of
  // their own too.
  for (pid_t p : pids) EXPECT_TRUE(ends(p)) << p;
}

}  // namespace
}  // namespace desktop::agent_runner::test
