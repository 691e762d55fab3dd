/*
 * Checks the application context that generate_context builds from an asset table: its fixed
 * identity and window settings, the framework commands a window may call, and the content security
 * policy. The identity and command checks pass an empty table, as nothing they read comes from the
 * assets. The policy check fills in script hashes instead, because these go from the table into
 * script-src. Expected values are written out in full, so a changed setting, command or policy
 * source has to be changed here as well.
 */
#include "shell/app_config.h"

#include <gtest/gtest.h>

#include <set>

namespace desktop::shell {
namespace {

TEST(AppContext, IdentityWindowAndPlugins) {
  EmbeddedAssetTable empty;
  AppContext c = generate_context(empty);
  EXPECT_EQ(c.identifier, "com.tovuna.roverazer");
  EXPECT_EQ(c.product_name, "ORLA Quill");
  EXPECT_EQ(c.version, "0.2.2");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.url, "index.html");
  EXPECT_EQ(c.window.title, "ORLA Quill");
  EXPECT_EQ(c.window.width, 1200);
  EXPECT_EQ(c.window.height, 800);
  EXPECT_EQ(c.window.min_width, 720);
  EXPECT_EQ(c.window.min_height, 480);
  EXPECT_FALSE(c.window.visible);
  EXPECT_TRUE(c.window.decorations);
  EXPECT_EQ(c.deep_link.schemes, std::vector<std::string>{"roverazer"});
  EXPECT_TRUE(c.updater.endpoints.empty());
  // Pins the key's length and not its text: a cut or padded key fails, another of 152 characters
  // passes.
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
}

TEST(AppContext, CapabilitySetHasTheListedFrameworkCommands) {
  const auto& caps = capability_commands();
  EXPECT_EQ(caps.size(), 116u);
  // A set drops repeats, so equal sizes mean that no command is listed twice.
  EXPECT_EQ(std::set<std::string>(caps.begin(), caps.end()).size(), caps.size());
  std::map<std::string, int> per_plugin;
  for (const auto& c : caps) {
    // Both finds are asserted because the substr below relies on them: in "plugin:window|show" the
    // bar is at 13, so substr(7, 6) gives "window".
    ASSERT_EQ(c.rfind("plugin:", 0), 0u) << c;
    auto bar = c.find('|');
    ASSERT_NE(bar, std::string::npos) << c;
    per_plugin[c.substr(7, bar - 7)]++;
  }
  // These counts add up to the 116 checked above, so adding or removing a command changes both.
  const std::map<std::string, int> want = {{"app", 7},   {"deep-link", 1}, {"dialog", 3},   {"event", 4},
                                           {"fs", 8},    {"image", 5},     {"menu", 20},    {"opener", 3},
                                           {"path", 8},  {"process", 2},   {"resources", 1}, {"tray", 11},
                                           {"updater", 4}, {"webview", 4}, {"window", 35}};
  EXPECT_EQ(per_plugin, want);
}

// Label and name must both match exactly: a trailing space, capitals or an empty label are enough
// for a refusal.
TEST(AppContext, CapabilityCheck) {
  EmbeddedAssetTable empty;
  AppContext c = generate_context(empty);
  struct Case {
    const char* label;
    const char* name;
    bool allowed;
  } cases[] = {
      {"main", "plugin:window|show", true},
      {"main", "plugin:window|set_focus", true},
      {"main", "plugin:window|start_dragging", true},
      {"main", "plugin:opener|open_url", true},
      {"main", "plugin:process|restart", true},
      {"main", "plugin:deep-link|get_current", true},
      {"main", "plugin:window|set_size", false},
      {"main", "plugin:shell|execute", false},
      {"main", "plugin:window|show ", false},
      {"main", "PLUGIN:window|show", false},
      {"main", "read_note", false},
      {"dashboard", "plugin:window|show", false},
      {"", "plugin:window|show", false},
  };
  for (const auto& k : cases) EXPECT_EQ(c.allows(k.label, k.name), k.allowed) << k.label << " " << k.name;
}

TEST(AppContext, PolicyOnBothHosts) {
  EmbeddedAssetTable t({}, {"'sha256-G1'", "'sha256-G2'"}, {{"/index.html", {"'sha256-P'"}}, {"/t.html", {}}});
  AppContext c = generate_context(t);
  EXPECT_EQ(c.content_security_policy(HostOrigins::gtk(), "/index.html"),
            "default-src 'self'; script-src 'self' 'sha256-G1' 'sha256-G2' 'sha256-P'; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' asset://localhost data: blob: https:; "
            "media-src 'self' asset://localhost blob:; frame-src 'self' asset://localhost pelmar-view: https:; "
            "connect-src 'self' ipc://localhost https: wss: http://localhost:* ws://localhost:* "
            "http://127.0.0.1:* ws://127.0.0.1:*; font-src 'self' data:; object-src 'none'; base-uri 'self'");
  // Another page gets its own inline hashes only.
  auto other = c.content_security_policy(HostOrigins::gtk(), "/t.html");
  // The semicolon straight after G2 is what proves that no further hash follows.
  EXPECT_NE(other.find("script-src 'self' 'sha256-G1' 'sha256-G2'; "), std::string::npos);
  EXPECT_EQ(other.find("sha256-P"), std::string::npos);
  EXPECT_EQ(c.content_security_policy(HostOrigins::headless(4000, 4001, 4002), "/index.html"),
            "default-src 'self'; script-src 'self' 'sha256-G1' 'sha256-G2' 'sha256-P'; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' http://127.0.0.1:4001 data: blob: https:; "
            "media-src 'self' http://127.0.0.1:4001 blob:; "
            "frame-src 'self' http://127.0.0.1:4001 http://127.0.0.1:4002 https:; "
            "connect-src 'self' https: wss: http://localhost:* ws://localhost:* "
            "http://127.0.0.1:* ws://127.0.0.1:*; font-src 'self' data:; object-src 'none'; base-uri 'self'");
  EXPECT_EQ(HostOrigins::headless(4000, 4001, 4002).app, "http://127.0.0.1:4000");
}

}  // namespace
}  // namespace desktop::shell
