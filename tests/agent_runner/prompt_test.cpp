// The prompt and both command lines, byte for byte.
#include <gtest/gtest.h>

#include "agent_runner/agent_runner.h"
#include "base/hash.h"

namespace desktop::agent_runner {
namespace {

// Pins the exact text handed to the agents by calling the builder functions directly, without a
// process or a vault. Long texts are held by size and SHA-256 digest, and the argument lists are
// written out in full. A change to the wording, an argument or its position therefore needs new
// expected values here.
TEST(Prompt, FixedTextAndInsertionPoints) {
  auto empty = build_agent_prompt("", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 1'841u + 2);  // the path's two quotes
  // The fixed text before the path has no quote of its own, so the path starts at offset 104 for
  // every input; the table below relies on that.
  EXPECT_EQ(empty->find('"'), 104u);
  EXPECT_EQ(sha256_hex(*build_agent_prompt("Home.md", "Add a chart")),
            "208cd56cea812604a6994156fbcd71bea74ac9b78137b3c289d72c1d510ba5b4");

  struct Case {
    std::string path, quoted;
  };
  // Paths are inserted as JSON strings: quotes and backslashes are escaped and a real tab becomes
  // the two characters \t, while Ü stays as UTF-8.
  for (const Case& c : std::vector<Case>{{"Home.md", R"("Home.md")"},
                                         {R"(a"b\c.md)", R"("a\"b\\c.md")"},
                                         {"dash/Übersicht.md", R"("dash/Übersicht.md")"},
                                         {"tab\there.md", R"("tab\there.md")"}}) {
    auto p = build_agent_prompt(c.path, "x");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->substr(104, c.quoted.size()), c.quoted) << c.path;
  }
  auto tail = build_agent_prompt("Home.md", "  keep\n");
  // The 22 bytes are 14 for the heading line, 7 for the request with its spaces and line feed, and
  // 1 for the closing line feed. Nothing of the request is trimmed.
  EXPECT_EQ(tail->substr(tail->size() - 22), "User request:\n  keep\n\n");
}

TEST(CommandLines, ClaudeSettingsAndArguments) {
  const std::string settings = claude_settings_text();
  EXPECT_EQ(settings.size(), 493u);
  EXPECT_EQ(sha256_hex(settings), "6012e4f8b617f6f6e90968afeba387122dfaa255bbfff228956626cd4077f55d");
  // rfind from position 0 is a prefix test. It shows readable text when the start differs, where
  // the digest would just mismatch.
  EXPECT_EQ(settings.rfind(R"x({"disableAllHooks":true,"permissions":{"deny":["Read(./.context)","Read(./.context/**)","Edit(./.context)",)x", 0), 0u);

  const std::vector<std::string> expected = {
      "--print", "--verbose", "--output-format", "stream-json", "--restricted", "--safe-mode", "--setting-sources", "",
      "--settings", settings, "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})", "--tools",
      "Read,Glob,Grep,Edit,Write", "--allowedTools", "Read,Glob,Grep,Edit,Write", "--permission-mode", "dontAsk",
      "--permission-prompts", "none", "--no-session-persistence", "--no-chrome"};
  // The root does not appear in the list; Claude gets the vault as its working folder.
  EXPECT_EQ(build_agent_arguments(AgentKind::Claude, "/v"), expected);
}

TEST(CommandLines, CodexArguments) {
  const std::string root = "/home/u/My Vault";
  // The root sits at index 31, after --no-daemon, eleven -c pairs, exec with six flags, and -C. An
  // argument added before it shifts the index used in the last check.
  const std::vector<std::string> expected = {
      "--no-daemon",
      "-c", R"(default_permissions="pelmar_dashboard")",
      "-c", R"(permissions.pelmar_dashboard.extends=":workspace")",
      "-c", R"(permissions.pelmar_dashboard.filesystem={":root"="deny",":minimal"="read",":tmpdir"="deny",":slash_tmp"="deny",":workspace_roots"={"."="write",".context"="deny",".git"="deny",".env"="deny",".claude"="deny",".codex"="deny",".agents"="deny"}})",
      "-c", "permissions.pelmar_dashboard.network.enabled=false",
      "-c", R"(approval_policy="never")",
      "-c", R"(web_search="disabled")",
      "-c", R"(shell_environment_policy.inherit="none")",
      "-c", "features.shell_snapshot=false",
      "-c", "features.hooks=false",
      "-c", "features.plugins=false",
      "-c", "features.apps=false",
      "exec", "--strict-config", "--skip-git-repo-check", "--json", "--ephemeral", "--ignore-user-config",
      "--ignore-rules", "-C", root, "-"};
  EXPECT_EQ(build_agent_arguments(AgentKind::Codex, root), expected);
  // A root that is not UTF-8 is passed with replacement characters.
  EXPECT_EQ(build_agent_arguments(AgentKind::Codex, "/v/\xff")[31], "/v/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace desktop::agent_runner
