// The three commands end to end with fake agents: checks in front of a run,
// the one active run, cancellation and the trusted window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "core/state.h"
#include "fixture.h"
#include "support/run_command.h"
#include "vault/session.h"

namespace desktop::agent_runner::test {
namespace {

// Puts fake command-line agents behind detect_agents, run_agent and cancel_agent and checks what
// each returns, which events it sends and which processes it started. A test writes its scenario
// first, then sends a request whose epoch is compared with the vault session held in the shared
// App. Results are read from three places: the returned Status, the EventLog fed by the sink, and
// the invocation record written by the fakes. Tests that need a live run start it on a second
// thread and wait for an event or a recorded invocation before they change the session or the
// active slot.
Json request(const std::string& agent, const std::string& path, std::uint64_t epoch, const std::string& prompt = "Add a chart",
             const std::string& run_id = "run-1") {
  return Json{{"agent", agent}, {"prompt", prompt}, {"dashboardPath", path}, {"expectedEpoch", epoch}, {"runId", run_id}};
}

class CommandsTest : public ::testing::Test {
 protected:
  // Leaves both agents ready, with one output record each in that agent's own format, and a vault
  // at epoch 3. The session lock `s` is held until SetUp returns, so no command may be called in
  // here.
  void SetUp() override {
    agents.install("claude");
    agents.install("codex");
    scenario = {{"claude", claude_ready()}, {"codex", codex_ready()}};
    scenario["claude"]["run"] = {{"lines", {R"({"type":"result","result":"done"})"}}};
    scenario["codex"]["run"] = {{"lines", {R"({"type":"item.completed","item":{"type":"agent_message","text":"ok"}})"}}};
    agents.set_scenario(scenario);
    desktop::test::write_file(agents.vault() / "Home.md", "# Home\n");
    auto s = vault::session(app).lock();
    s->root = agents.vault();
    s->epoch = 3;
  }

  Status run(const Json& req, EventLog& log) { return run_agent(app, main_view(), req, log.sink(), agents.config()); }

  // Starts a run on its own thread and waits for `started`.
  std::future<Status> start(const Json& req, EventLog& log) {
    // launch::async matters: a deferred task would not begin before get(), and the wait below
    // would run out. The request is copied because callers pass temporaries. The log is captured
    // by reference and must outlive the future.
    auto f = std::async(std::launch::async, [this, req, &log] { return run(req, log); });
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(log.wait_for("started"));
    return f;
  }

  FakeAgents agents;
  // Kept as a member so that a test can alter one answer. A change has no effect until
  // set_scenario writes the file again.
  Json scenario;
  App app;
};

TEST_F(CommandsTest, DetectsBothAgentsOnceAndListsThemInOrder) {
  auto first = detect_agents(app, main_view(), agents.config());
  ASSERT_TRUE(first) << first.error();
  // Comparing the dumped text also fixes the order of keys and rows. The first literal needs the x
  // delimiter because `Code)"` would end a plain raw string.
  EXPECT_EQ(json_dump(*first),
            R"x([{"agent":"claude","version":"2.1.0 (Claude Code)","signedIn":true,"runnable":true,"detail":"Ready · restricted file tools, confined by Claude Code to this vault. No shell or MCP tools."},)x"
            R"({"agent":"codex","version":"codex-cli 0.161.0","signedIn":true,"runnable":true,"detail":"Ready · uses CLI authentication with a vault-scoped permission profile."}])");
  const std::size_t probes = agents.invocations().size();
  EXPECT_EQ(probes, 7u);  // claude: version, login, help; codex: version, login, two helps
  auto second = detect_agents(app, main_view(), agents.config());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // An unchanged count shows that the second call answered from the stored result without starting
  // a process.
  EXPECT_EQ(agents.invocations().size(), probes);
}

TEST_F(CommandsTest, NoAgentGivesAnEmptyList) {
  fs::remove(agents.bin() / "claude");
  fs::remove(agents.bin() / "codex");
  auto rows = detect_agents(app, main_view(), agents.config());
  ASSERT_TRUE(rows);
  EXPECT_EQ(json_dump(*rows), "[]");
}

TEST_F(CommandsTest, ClaudeReceivesItsCommandLinePromptAndFolder) {
  EventLog log;
  // The prompt ends in a line feed on purpose: the stdin check below would fail if the command
  // trimmed it.
  ASSERT_TRUE(run(request("claude", "Home.md", 3, "Add a chart\n"), log));
  auto runs = agents.invocations();
  // Detection probes are recorded in the same file, so the run itself is the last entry.
  ASSERT_EQ(runs.back()["key"], "run");
  std::vector<std::string> expected = build_agent_arguments(AgentKind::Claude, agents.vault());
  EXPECT_EQ(runs.back()["argv"].get<std::vector<std::string>>(), expected);
  EXPECT_EQ(runs.back()["cwd"], agents.vault().string());
  EXPECT_EQ(desktop::test::read_file(agents.record() / "stdin"), *build_agent_prompt("Home.md", "Add a chart\n"));
  EXPECT_EQ(json_dump(Json(log.events())),
            R"([{"type":"started","runId":"run-1"},{"type":"text","text":"done"},)"
            R"({"type":"finished","cancelled":false,"success":true,"exitCode":0}])");
  // A slot still filled after `finished` would make the next request fail as busy.
  EXPECT_FALSE(runner_state(app).active.lock()->has_value());
}

TEST_F(CommandsTest, CodexGetsTheVaultRootAsOneArgument) {
  EventLog log;
  ASSERT_TRUE(run(request("codex", "Home.md", 3), log));
  auto runs = agents.invocations();
  EXPECT_EQ(runs.back()["argv"].get<std::vector<std::string>>(), build_agent_arguments(AgentKind::Codex, agents.vault()));
  // The child's PATH is the joined list of search folders, not the PATH entry of the configuration
  // as it stands.
  EXPECT_EQ(runs.back()["path"], cli_path_value(find_cli_executables(agents.config())));
  EXPECT_EQ(log.events().back()["success"], true);
}

TEST_F(CommandsTest, RequestChecksComeBeforeTheVault) {
  struct Case {
    std::string prompt, run_id, path;
    bool ok;
  };
  const std::string big(32'768, 'p');
  // Limits are tested on both sides: a prompt of 32,768 bytes passes and 32,769 fails, a run id of
  // 80 passes while 81 and the empty one fail. Extensions match in either case, as Board.HTML
  // shows. Refused paths have a leading dot in some component, a `..`, a root, a drive, a
  // backslash or an extension that is not accepted.
  const std::vector<Case> cases = {
      {big, "r", "Home.md", true},
      {big + "p", "r", "Home.md", false},
      {" \n\t ", "r", "Home.md", false},
      {"x", "", "Home.md", false},
      {"x", std::string(80, 'i'), "Home.md", true},
      {"x", std::string(81, 'i'), "Home.md", false},
      {"x", "r", "dash/Board.HTML", true},
      {"x", "r", "x.webloc", true},
      {"x", "r", "./Home.md", false},
      {"x", "r", "a/../b.md", false},
      {"x", "r", ".hidden/x.md", false},
      {"x", "r", "a/.b.md", false},
      {"x", "r", "/x.md", false},
      {"x", "r", "C:/x.md", false},
      {"x", "r", "a\\b.md", false},
      {"x", "r", "notes.pdf", false},
      {"x", "r", "README", false},
  };
  // Each passing case reaches the vault, which is closed: "No vault is open".
  vault::session(app).lock()->root.reset();
  for (const auto& c : cases) {
    EventLog log;
    auto r = run(request("claude", c.path, 3, c.prompt, c.run_id), log);
    // Even a valid request fails here, so it is the error text that tells which check stopped it.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.ok ? text::kNoVault : text::kBadRequest) << c.path << " " << c.run_id.size();
    EXPECT_TRUE(log.events().empty());
  }
  // A `.` inside the path and a trailing slash are accepted, although the table refuses a leading
  // `./`.
  EXPECT_TRUE(is_valid_dashboard_path("a/./b.md"));
  EXPECT_TRUE(is_valid_dashboard_path("dir/Home.md/"));
}

TEST_F(CommandsTest, DashboardMustBeARegularFileReachedWithoutLinks) {
  TempDir outside;
  // The target is a regular file with an accepted extension, so the link is the sole reason for
  // the refusal.
  desktop::test::write_file(outside / "secret.md", "x");
  fs::create_symlink(outside / "secret.md", agents.vault() / "Link.md");
  fs::create_directories(agents.vault() / "real");
  desktop::test::write_file(agents.vault() / "real/In.md", "x");
  fs::create_directory_symlink(agents.vault() / "real", agents.vault() / "linked");
  // The folder and the pipe carry .md names to get past the path check and reach the file check.
  fs::create_directories(agents.vault() / "Folder.md");
  // Asserted because a pipe that was not created would give the same error as Missing.md and hide
  // the case. Opening a pipe for reading normally blocks until a writer comes, so the type has to
  // be known first.
  ASSERT_EQ(::mkfifo((agents.vault() / "Pipe.md").c_str(), 0600), 0);
  for (const char* path : {"Link.md", "linked/In.md", "Folder.md", "Pipe.md", "Missing.md"}) {
    EventLog log;
    auto r = run(request("claude", path, 3), log);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), text::kNoDashboard) << path;
  }
  EXPECT_TRUE(agents.invocations().empty());  // not even detection ran
}

TEST_F(CommandsTest, EpochIsCheckedBeforeAndAfterRegistration) {
  EventLog log;
  auto r = run(request("claude", "Home.md", 2), log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), text::kVaultChanged);

  // The vault changes while detection probes: refused once registered.
  const fs::path go = agents.dir() / "go";
  scenario["claude"]["--version"]["wait_for"] = go.string();
  agents.set_scenario(scenario);
  auto f = std::async(std::launch::async, [&] { return run(request("claude", "Home.md", 3), log); });
  // Works because the refused request above started no probe: the first record proves that this
  // run passed the early epoch check and is now detecting.
  ASSERT_TRUE(eventually([&] { return !agents.invocations().empty(); }));
  // The epoch must change before `go` is written. In the other order the probes could finish and
  // the run could start while the session still says 3.
  vault::session(app).lock()->epoch = 4;
  desktop::test::write_file(go, "");
  auto late = f.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), text::kVaultChanged);
  EXPECT_FALSE(runner_state(app).active.lock()->has_value());
  EXPECT_TRUE(log.events().empty());
}

TEST_F(CommandsTest, OneRunAtATimeAndCancelByItsId) {
  scenario["claude"]["run"] = {{"hang", true}};
  agents.set_scenario(scenario);
  EventLog log;
  auto running = start(request("claude", "Home.md", 3, "x", "run-a"), log);

  EventLog other;
  // Asks for the other agent, which shows that the slot is shared by both and not kept per agent.
  auto busy = run(request("codex", "Home.md", 3, "x", "run-b"), other);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), text::kBusy);

  ASSERT_TRUE(cancel_agent(app, main_view(), "run-b"));  // another id: the run goes on
  // An id that does not match is no error, and the sender must still be in the slot for the real
  // cancel.
  EXPECT_TRUE(runner_state(app).active.lock()->value().cancel);
  ASSERT_TRUE(cancel_agent(app, main_view(), "run-a"));
  {
    // Two outcomes are right here: the run has already emptied the slot, or the slot is still
    // there with its sender used up. The braces release the lock, which the ending run needs to
    // clear the slot.
    auto slot = runner_state(app).active.lock();
    EXPECT_FALSE(slot->has_value() && slot->value().cancel);
  }
  ASSERT_TRUE(cancel_agent(app, main_view(), "run-a"));  // nothing left to send
  // A cancelled run still returns success; the cancellation shows in the `finished` event.
  ASSERT_TRUE(running.get());
  auto events = log.events();
  EXPECT_EQ(json_dump(events.back()), R"({"type":"finished","cancelled":true,"success":false,"exitCode":1})");
  EXPECT_FALSE(runner_state(app).active.lock()->has_value());
}

TEST_F(CommandsTest, CodexRefusedByAConfigurationAboveTheVault) {
  // The user's own configuration sits in an ancestor and does not count.
  const RunnerConfig config = agents.config({"CODEX_HOME=" + (agents.dir() / ".codex").string()});
  // This folder is the parent of the vault and also CODEX_HOME, which is why the first run is
  // allowed.
  desktop::test::write_file(agents.dir() / ".codex/config.toml", "");
  EventLog log;
  ASSERT_TRUE(run_agent(app, main_view(), request("codex", "Home.md", 3), log.sink(), config));
  // Added after a successful run in the same App, so the check has to be made again for each run
  // and cannot rest on the stored detection.
  desktop::test::write_file(agents.vault() / ".codex/config.toml", "");
  auto r = run_agent(app, main_view(), request("codex", "Home.md", 3), log.sink(), config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), text::kCodexConfig);
}

TEST_F(CommandsTest, UnavailableAgent) {
  // Claude is still installed, and the request must not fall back to it.
  fs::remove(agents.bin() / "codex");
  EventLog log;
  auto r = run(request("codex", "Home.md", 3), log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), text::kUnavailable);
}

TEST(TrustedWindow, OnlyTheMainViewOfTheAppsOwnOrigin) {
  struct Case {
    WebViewRef view;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{"main", "quill://localhost", true}, true},
      {{"main", "http://127.0.0.1:43117", true}, true},
      {{"main", "quill://localhost", false}, false},
      {{"dashboard", "quill://localhost", true}, false},
      {{"main", "http://quill.localhost", true}, false},
      {{"main", "https://quill.localhost", true}, false},
      {{"main", "http://localhost:43117", true}, false},
      {{"main", "http://127.0.0.1:43117/x", true}, false},
      {{"main", "pelmar-view://localhost", true}, false},
      {{"main", "", true}, false},
  };
  for (const auto& c : cases) {
    auto r = ensure_trusted_app_window(c.view);
    EXPECT_EQ(r.ok(), c.ok) << c.view.label << " " << c.view.origin;
    if (!r) { EXPECT_EQ(r.error(), text::kUntrusted); }
  }
}

TEST(AgentCommands, RegisteredWithTheirThreads) {
  CommandTable t;
  register_commands(t);
  EXPECT_EQ(t.find("detect_agents")->exec, Exec::Blocking);
  EXPECT_EQ(t.find("run_agent")->exec, Exec::Blocking);
  // Cancelling has to get through while run_agent is still waiting for its agent, and it does not
  // wait for the run to end.
  EXPECT_EQ(t.find("cancel_agent")->exec, Exec::Sync);
  App app;
  // Untrusted caller (no web view): refused before anything else.
  auto a = desktop::test::run_command(app, t, "cancel_agent", Json{{"runId", "x"}}, Exec::Sync);
  EXPECT_EQ(a.error, text::kUntrusted);
  // This call has no web view either, yet the error is about the argument: the request is parsed
  // before the window is checked.
  auto b = desktop::test::run_command(app, t, "run_agent", Json{{"request", {{"agent", "gemini"}}}, {"onEvent", {{"$channel", 1}}}});
  EXPECT_EQ(b.error, "invalid args `request` for command `run_agent`: unknown variant `gemini`, expected `claude` or `codex`");
}

}  // namespace
}  // namespace desktop::agent_runner::test
