// Detection with fake agents: candidates, probes, sign-in, flags, versions
// and the Codex configuration check.
#include <gtest/gtest.h>

#include "fixture.h"

namespace desktop::agent_runner::test {
namespace {

// Scripts the probe answers of fake agents and checks which copies are accepted, whether they can
// run and what the user is told. Detection goes through the search folders in order, asks a
// candidate for its version, and then asks the accepted one about sign-in and help flags. A
// candidate without a usable version gives no row, while a later failure gives a row that is not
// runnable and says why. The remaining tests call the parts directly: folder search, PATH joining,
// version comparison and the Codex configuration check, which can refuse an agent that passed its
// probes.
std::optional<InstalledAgent> find(const std::vector<InstalledAgent>& list, AgentKind k) {
  for (const auto& a : list)
    if (a.agent == k) return a;
  return std::nullopt;
}

TEST(Detection, OutcomesByTable) {
  struct Case {
    const char* name;
    Json claude, codex;              // changes to the ready scenarios (null: removed)
    std::vector<std::string> env;
    std::optional<Json> claude_row, codex_row;  // {version, signedIn, runnable, detail}; nullopt: no row
  };
  // The sentences are written out here instead of taken from the program's constants, so a change
  // of wording fails the test.
  const std::string claude_ready_detail = "Ready · restricted file tools, confined by Claude Code to this vault. No shell or MCP tools.";
  const std::string codex_ready_detail = "Ready · uses CLI authentication with a vault-scoped permission profile.";
  const std::string claude_update = "Update Claude Code: restricted headless execution flags are required for in-app runs.";
  const std::string codex_update = "Update Codex to version 0.160.1 or newer: required safe execution flags are unavailable.";
  const std::string claude_sign_in = "Sign in from your terminal with claude auth login, then restart ORLA Quill.";
  const std::string codex_sign_in = "Sign in from your terminal with codex login, then restart ORLA Quill.";
  auto row = [](std::string v, bool s, bool r, std::string d) {
    return Json{{"version", v}, {"signedIn", s}, {"runnable", r}, {"detail", d}};
  };
  // Starts with a digit because a version line without one is rejected, as the case with a bare
  // `codex` shows.
  const std::string v100 = "1" + std::string(99, 'x');
  // The version is the trimmed first line: 100 bytes pass, 101 give no row. loggedIn must be a
  // boolean, so the string "true" means signed out, and `logged in` with exit code 1 does too. A
  // key that is not empty makes an agent runnable while signedIn stays false. Help text counts
  // from either stream and with a failing exit, but Codex 0.160.0 is refused by its version
  // although its flags are complete.
  const std::vector<Case> cases = {
      {"ready", {}, {}, {}, row("2.1.0 (Claude Code)", true, true, claude_ready_detail),
       row("codex-cli 0.161.0", true, true, codex_ready_detail)},
      {"version lines of 100 and 101 bytes",
       {{"--version", {{"stdout", "  " + v100 + "\nmore\n"}}}}, {{"--version", {{"stdout", v100 + "x\n"}}}}, {},
       row(v100, true, true, claude_ready_detail), std::nullopt},
      {"version probe failing or without a digit",
       {{"--version", {{"stdout", "1.0\n"}, {"exit", 2}}}}, {{"--version", {{"stdout", "codex\n"}}}}, {},
       std::nullopt, std::nullopt},
      {"loggedIn as a string; not logged in in any case",
       {{"auth status", {{"stdout", R"({"loggedIn":"true"})"}}}},
       {{"login status", {{"stdout", "NOT Logged In\n"}}}}, {},
       row("2.1.0 (Claude Code)", false, false, claude_sign_in), row("codex-cli 0.161.0", false, false, codex_sign_in)},
      {"keys in the environment",
       {{"auth status", {{"stdout", "{}"}}}}, {{"login status", {{"stdout", "logged in\n"}, {"exit", 1}}}},
       {"ANTHROPIC_API_KEY=", "CLAUDE_CODE_OAUTH_TOKEN=t", "CODEX_API_KEY=k"},
       row("2.1.0 (Claude Code)", false, true, claude_ready_detail), row("codex-cli 0.161.0", false, true, codex_ready_detail)},
      {"an empty key does not count",
       {{"auth status", {{"stdout", "not json"}}}}, {}, {"ANTHROPIC_API_KEY="},
       row("2.1.0 (Claude Code)", false, false, claude_sign_in), row("codex-cli 0.161.0", true, true, codex_ready_detail)},
      {"a missing help flag",
       {{"--help", {{"stdout", std::string(kClaudeHelp).substr(0, 40)}}}}, {{"--help", {{"stdout", "none\n"}}}}, {},
       row("2.1.0 (Claude Code)", true, false, claude_update), row("codex-cli 0.161.0", true, false, codex_update)},
      {"help printed on standard error with a failing exit",
       {{"--help", {{"stderr", kClaudeHelp}, {"exit", 1}}}}, {{"--version", {{"stdout", "codex-cli 0.160.0\n"}}}}, {},
       row("2.1.0 (Claude Code)", true, true, claude_ready_detail), row("codex-cli 0.160.0", true, false, codex_update)},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so no answers or copies carry over.
    FakeAgents agents;
    agents.install("claude");
    agents.install("codex");
    Json claude = claude_ready(), codex = codex_ready();
    // A null entry leaves the ready answers as they are, and update would throw on it. The merge
    // is shallow: a changed probe replaces the whole old answer, so the case with help on standard
    // error has no standard output left.
    if (c.claude.is_object()) claude.update(c.claude);
    if (c.codex.is_object()) codex.update(c.codex);
    agents.set_scenario({{"claude", claude}, {"codex", codex}});
    auto list = detect_installed_agents(agents.config(c.env));
    for (auto [kind, expected] : {std::pair{AgentKind::Claude, c.claude_row}, std::pair{AgentKind::Codex, c.codex_row}}) {
      auto got = find(list, kind);
      // Presence is asserted first, so after the `continue` both sides are known to hold a row.
      ASSERT_EQ(got.has_value(), expected.has_value()) << c.name << " " << agent_kind_name(kind);
      if (!got) continue;
      Json j = agent_status_json(*got);
      // The rows of the table do not name the agent; the kind was already matched by find.
      j.erase("agent");
      EXPECT_EQ(j, *expected) << c.name;
      EXPECT_EQ(got->path_value, cli_path_value(find_cli_executables(agents.config(c.env))));
    }
  }
}

TEST(Detection, FirstAcceptedCandidateIsTheOnlyOne) {
  FakeAgents agents;
  const fs::path early = agents.dir() / "early", late = agents.dir() / "late";
  // This copy comes first on the PATH but gives a version without a digit, so the search has to
  // move on.
  const fs::path skipped = agents.install("claude", early);
  const fs::path used = agents.install("claude", late);
  agents.install("claude");  // after both: never tried
  fs::create_directories(agents.dir() / "dir/claude");  // a folder does not count
  Json ready = claude_ready();
  ready["--help"] = {{"stdout", "old help\n"}};
  // The entry under the full path applies to that one copy, while the others answer from the
  // "claude" entry.
  agents.set_scenario({{skipped.string(), {{"--version", {{"stdout", "no digits here\n"}}}}}, {"claude", ready}});
  RunnerConfig config = agents.config();
  // FakeAgents::config puts PATH at index 0. It is replaced, not appended, so that the list holds
  // a single PATH with the order under test.
  config.env[0] = "PATH=" + (agents.dir() / "dir").string() + ":" + early.string() + ":" + late.string() + ":" +
                  agents.bin().string();
  auto list = detect_installed_agents(config);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].launch.program, used);
  EXPECT_FALSE(list[0].runnable);  // its flags are missing; no other candidate is tried
  std::vector<std::string> keys;
  for (const auto& inv : agents.invocations()) keys.push_back(inv["key"]);
  // The first --version is the rejected early copy, the other three probes belong to the late one.
  // A third --version would mean that the copy in bin was tried as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"--version", "--version", "auth status", "--help"}));
}

TEST(Detection, ProbeThatNeverExitsFailsAfterTheLimit) {
  FakeAgents agents;
  agents.install("claude");
  // The version line is fine and is printed, but the process stays alive: output of a probe that
  // timed out must not be used.
  agents.set_scenario({{"claude", {{"--version", {{"stdout", "1.0\n"}, {"hang", true}}}}}});
  RunnerConfig config = agents.config();
  config.limits.probe_timeout = std::chrono::milliseconds(100);
  config.limits.grace = std::chrono::milliseconds(50);
  EXPECT_TRUE(detect_installed_agents(config).empty());
}

TEST(Detection, SearchFoldersAndPathValue) {
  FakeAgents agents;
  const fs::path h = agents.home();
  for (const char* v : {"v18.2.0", "v20.11.1", "v9.0.0"}) fs::create_directories(h / ".nvm/versions/node" / v);
  RunnerConfig config = agents.config();
  // Relative and empty entries are dropped and a repeated folder keeps its first place, so /x
  // appears once and /y is not added again by the fixed folders.
  config.env[0] = "PATH=/x:relative::/y:/x";
  config.fixed_folders = {"/usr/bin", "/y"};
  // Node versions are sorted in descending order as text, not as numbers: v9.0.0 comes before
  // v20.11.1 because '9' is greater than '2'. Folders are listed without a check that they exist.
  std::vector<fs::path> expected = {"/x", "/y", "/usr/bin", h / ".local/bin", h / ".claude/local", h / ".npm-global/bin",
                                    h / ".volta/bin", h / ".cargo/bin", h / ".nvm/versions/node/v9.0.0/bin",
                                    h / ".nvm/versions/node/v20.11.1/bin", h / ".nvm/versions/node/v18.2.0/bin"};
  EXPECT_EQ(find_cli_executables(config), expected);
  EXPECT_EQ(cli_path_value({"/a", "/b"}), "/a:/b");
  // A colon cannot be escaped in PATH, so one such folder makes the whole value empty instead of
  // splitting into two entries.
  EXPECT_EQ(cli_path_value({"/a", "/b:c"}), "");
}

TEST(Detection, CodexVersions) {
  struct Case {
    const char* version;
    bool ok;
  };
  // The lowest accepted version is 0.160.1, and three numbers are needed, so 0.160 fails. A suffix
  // and a plus sign are tolerated, a leading v is not. 4294967296 is one more than 32 unsigned
  // bits can hold. With two versions in the text the first decides: 0.159.9 fails although 1.0.0
  // follows.
  for (const Case& c : std::vector<Case>{{"codex-cli 0.160.0", false},
                                         {"codex-cli 0.160.1", true},
                                         {"1.0.0", true},
                                         {"0.160", false},
                                         {"0.161.0-beta.2", true},
                                         {"v0.200.0", false},
                                         {"0.+161.0", true},
                                         {"0.4294967296.1.2", false},
                                         {"codex 0.159.9 1.0.0", false},
                                         {"", false}})
    EXPECT_EQ(codex_version_supported(c.version), c.ok) << c.version;
}

TEST(Detection, CodexConfigurationErrsTowardRefusal) {
  FakeAgents agents;
  const fs::path vault = agents.vault();
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> files;  // below the temporary folder
    bool with_vault;
    bool refused;
  };
  // `refused` is the expected return value, so true means that Codex may not run. The user's
  // config.toml is allowed but managed_config.toml beside it is not. A .codex folder above the
  // vault counts when a vault is given and is ignored without one. If the Codex home cannot be
  // determined, because CODEX_HOME is relative or HOME is empty, the answer is refusal.
  const std::vector<Case> cases = {
      {"nothing anywhere", {}, {}, true, false},
      {"system policy", {}, {"etc/OpenAI/Codex/requirements.toml"}, false, true},
      {"system policy under the command's name", {}, {"etc/codex/config.toml"}, false, true},
      {"managed configuration", {}, {"home/.codex/managed_config.toml"}, false, true},
      {"the user's own configuration", {}, {"home/.codex/config.toml"}, true, false},
      {"config.toml in the vault root", {}, {"vault/config.toml"}, true, true},
      {"an ancestor's .codex", {}, {".codex/config.toml"}, true, true},
      {"an ancestor's .codex without a vault", {}, {".codex/config.toml"}, false, false},
      {"a relative CODEX_HOME", {"CODEX_HOME=rel"}, {}, false, true},
      {"no home at all", {"HOME="}, {}, false, true},
  };
  for (const auto& c : cases) {
    FakeAgents a;
    for (const auto& f : c.files) desktop::test::write_file(a.dir() / f, "");
    RunnerConfig config = a.config(c.env);
    // The configuration already has a HOME at index 1 and the case appends an empty one. Without
    // the erase there would be two, and the usable one would come first.
    if (!c.env.empty() && c.env[0] == "HOME=") config.env.erase(config.env.begin() + 1);
    EXPECT_EQ(codex_config_paths(config, c.with_vault ? std::optional<fs::path>(a.vault()) : std::nullopt), c.refused)
        << c.name;
  }
  // Detection reports it as the policy sentence.
  agents.install("codex");
  agents.set_scenario({{"codex", codex_ready()}});
  desktop::test::write_file(agents.home() / ".codex/managed_config.toml", "");
  auto list = detect_installed_agents(agents.config());
  // The agent stays in the list, so the user sees the reason instead of a missing entry.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].runnable);
  EXPECT_EQ(list[0].detail,
            "Installed Codex policy cannot be scoped safely in ORLA Quill. Check its system or managed configuration.");
}

}  // namespace
}  // namespace desktop::agent_runner::test
