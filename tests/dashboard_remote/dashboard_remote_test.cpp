/*
 * Checks which dashboard links may open in a native child view and how the mount, update and
 * unmount commands drive that view. The first tests call the link rule, the navigation filter and
 * the bounds reader directly with tables of input. The rest register the commands and run a
 * handler with a JSON payload and a caller label, as the front end would. A recording shell keeps
 * the child views and logs the calls it gets, and a sink collects channel messages, so a test can
 * see both the answer and what reached the shell.
 */
#include "dashboard_remote/dashboard_remote.h"

#include <gtest/gtest.h>

#include <map>

#include "core/state.h"
#include "support/run_command.h"

namespace desktop::dashboard_remote {
namespace {

// A host with an optional port. Without a port only the HTTPS default, 443, is taken; localhost is
// taken on 8443 alone.
const std::vector<Provider> kProviders = {{"lookerstudio.google.com", std::nullopt}, {"grafana.net", std::nullopt},
                                          {"localhost", 8443}};

TEST(DashboardLink, Rule) {
  // The part before the padding has 22 characters, so the link is exactly 4096 long, the longest
  // accepted; one more letter is refused.
  const std::string long_ok = "https://x.grafana.net/" + std::string(4096 - 22, 'a');
  ASSERT_EQ(long_ok.size(), 4096u);
  // Text that is no absolute URL gives "Invalid dashboard link"; a URL that parses but breaks the
  // rule gives the provider message. Accepted links come back with scheme and host in lower case
  // and port 443 dropped. Subdomains match only at a dot, so play.grafana.net passes and
  // evilgrafana.net does not. A # or a backslash ends the host, so a provider name after it does
  // not count.
  struct Case {
    std::string link;
    const char* normalised;  // nullptr: refused with `error`
    const char* error;
  } cases[] = {
      {"https://lookerstudio.google.com/reporting/1", "https://lookerstudio.google.com/reporting/1", nullptr},
      {"HTTPS://LookerStudio.Google.COM:443/r", "https://lookerstudio.google.com/r", nullptr},
      {"https://play.grafana.net/d/x?orgId=1#p", "https://play.grafana.net/d/x?orgId=1#p", nullptr},
      {"https://localhost:8443/page", "https://localhost:8443/page", nullptr},
      {long_ok, long_ok.c_str(), nullptr},
      {long_ok + "a", nullptr, "Use an HTTPS dashboard link from a supported provider"},
      {"https://localhost/page", nullptr, "Use an HTTPS dashboard link from a supported provider"},
      {"https://grafana.net:8443/", nullptr, "Use an HTTPS dashboard link from a supported provider"},
      {"http://grafana.net/", nullptr, "Use an HTTPS dashboard link from a supported provider"},
      {"https://u@grafana.net/", nullptr, "Use an HTTPS dashboard link from a supported provider"},
      {"https://:p@grafana.net/", nullptr, "Use an HTTPS dashboard link from a supported provider"},
      {"https://evilgrafana.net/", nullptr, "Use an HTTPS dashboard link from a supported provider"},
      {"https://grafana.net.evil.com/", nullptr, "Use an HTTPS dashboard link from a supported provider"},
      {"https://evil.com#@grafana.net", nullptr, "Use an HTTPS dashboard link from a supported provider"},
      {"https://evil.com\\@grafana.net/", nullptr, "Use an HTTPS dashboard link from a supported provider"},
      {"https://127.0.0.1/", nullptr, "Use an HTTPS dashboard link from a supported provider"},
      {"grafana.net/d", nullptr, "Invalid dashboard link"},
      {"https://gra fana.net/", nullptr, "Invalid dashboard link"},
      {"", nullptr, "Invalid dashboard link"},
  };
  for (const auto& c : cases) {
    auto r = parse_dashboard_link(c.link, kProviders);
    if (c.normalised) {
      ASSERT_TRUE(r.ok()) << c.link << ": " << r.error();
      EXPECT_EQ(r->href(), c.normalised);
    } else {
      ASSERT_FALSE(r.ok()) << c.link;
      EXPECT_EQ(r.error(), c.error) << c.link;
    }
  }
}

// The front end opens links of these hosts in the native view, so the
// built-in table must take them; pages it frames need no entry.
TEST(DashboardLink, BuiltinProvidersTakeTheNativeHosts) {
  // Looker Studio is refused here although kProviders takes it, because the built-in table is a
  // separate list.
  struct Case {
    const char* link;
    bool ok;
  } cases[] = {
      {"https://claude.ai/public/artifacts/1", true},
      {"https://www.claude.ai/share/x", true},
      {"https://x.claude.site/artifacts/1", true},
      {"https://chatgpt.com/share/1", true},
      {"https://demo.chatgpt.site/", true},
      {"https://claude.ai.evil.com/", false},
      {"https://lookerstudio.google.com/reporting/1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dashboard_link(c.link, builtin_providers()).ok(), c.ok) << c.link;
}

TEST(DashboardLink, NavigationFilter) {
  struct Case {
    const char* target;
    bool allowed;
  } cases[] = {
      {"https://lookerstudio.google.com/x", true},
      {"https://sub.grafana.net/x", true},
      {"https://accounts.google.com/signin", true},
      {"https://accounts.google.com:8443/o/oauth2", true},
      {"https://login.microsoftonline.com/common", true},
      {"https://x.accounts.google.com/", false},
      {"https://u@accounts.google.com/", false},
      {"http://accounts.google.com/", false},
      {"https://example.com/", false},
      {"ipc://localhost/x", false},
      {"pelmar-view://localhost/__pelmar/sdk.js", false},
      {"quill://localhost/", false},
      {"javascript:alert(1)", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allow_dashboard_navigation(c.target, kProviders), c.allowed) << c.target;
}

// Reading and judging are separate steps. read_bounds takes an object or a four-element array and
// fails on a wrong shape; valid_bounds then checks the ranges. An extra object field is ignored,
// but a fifth array element is an error.
TEST(DashboardLink, Bounds) {
  struct Case {
    const char* json;
    const char* decode_error;  // nullptr: decodes
    // Has no meaning in rows that fail to decode, since the loop moves on before looking at it.
    bool valid;
  } cases[] = {
      {R"({"x":0,"y":0,"width":20000,"height":1})", nullptr, true},
      {R"({"x":1e9,"y":2.5,"width":1,"height":20000,"extra":true})", nullptr, true},
      {R"([0,0,100,100])", nullptr, true},
      {R"({"x":-0.1,"y":0,"width":10,"height":10})", nullptr, false},
      {R"({"x":0,"y":0,"width":20000.5,"height":10})", nullptr, false},
      {R"({"x":0,"y":0,"width":0.5,"height":10})", nullptr, false},
      {R"({"x":0,"y":0,"width":10,"height":0})", nullptr, false},
      {R"({"x":0,"y":0,"width":10})", "missing field `height`", false},
      {R"({"x":"0","y":0,"width":10,"height":10})", "invalid type: string \"0\", expected f64", false},
      {R"([0,0,10])", "invalid length 3, expected struct Bounds with 4 elements", false},
      {R"([0,0,10,10,1])", "invalid length 5, expected fewer elements in array", false},
  };
  for (const auto& c : cases) {
    auto b = read_bounds(Json::parse(c.json));
    if (c.decode_error) {
      ASSERT_FALSE(b.ok()) << c.json;
      EXPECT_EQ(b.error(), c.decode_error) << c.json;
      continue;
    }
    ASSERT_TRUE(b.ok()) << c.json << ": " << b.error();
    // Sizes of 1 and 20000 pass while 0.5 and 20000.5 do not. A position may be as large as 1e9
    // but not negative.
    EXPECT_EQ(valid_bounds(*b), c.valid) << c.json;
  }
  // JSON has no way to write infinity or NaN, so these are built directly. NaN compares false with
  // every number, so a test for x < 0 alone would let it through.
  EXPECT_FALSE(valid_bounds({0, std::numeric_limits<double>::infinity(), 10, 10}));
  EXPECT_FALSE(valid_bounds({std::nan(""), 0, 10, 10}));
}

// Child views as a shell would keep them, with every call recorded.
class RecordingShell final : public platform::Shell {
 public:
  void emit(std::string_view, const Json&) override {}
  // Runs the work at once on the calling thread, so its effects are in place when the command
  // returns.
  Status run_on_main(std::function<void()> f) override {
    f();
    return ok_status();
  }
  platform::Dialogs& dialogs() override { return dialogs_; }
  Status create_child_view(const std::string& window, platform::ChildViewSpec spec) override {
    // Comes before any recording, so a failed creation leaves no call and no view behind.
    if (fail) return err("could not create the web view");
    calls.push_back("create " + window + " " + spec.url);
    // The label must be read here, before the next statement moves the spec away.
    windows[spec.label] = window;
    children[spec.label] = std::move(spec);
    return ok_status();
  }
  // Maps a web view to the window that holds it. The label "other" sits in window "second", which
  // makes it a caller from outside the main window; child views are found by what creation stored,
  // and unknown labels give nullopt.
  std::optional<std::string> webview_window(const std::string& label) override {
    if (label == "main" || label == "other") return label == "main" ? std::string("main") : std::string("second");
    auto it = windows.find(label);
    if (it == windows.end()) return std::nullopt;
    return it->second;
  }
  Status set_child_view_bounds(const std::string& label, const platform::ViewBounds& b) override {
    // Only the first 15 characters, "dashboard-link-", are logged, because the rest of the label
    // differs from run to run.
    calls.push_back("bounds " + std::to_string(int(b.x)) + "," + std::to_string(int(b.y)) + " " +
                    std::to_string(int(b.width)) + "x" + std::to_string(int(b.height)) + " " + label.substr(0, 15));
    return ok_status();
  }
  Status show_child_view(const std::string&) override {
    calls.push_back("show");
    return ok_status();
  }
  Status hide_child_view(const std::string&) override {
    calls.push_back("hide");
    return ok_status();
  }
  Status close_child_view(const std::string& label) override {
    calls.push_back("close");
    // Forgetting both entries makes webview_window return nullopt for this label from now on.
    children.erase(label);
    windows.erase(label);
    return ok_status();
  }
  platform::ScriptedDialogs dialogs_;
  std::map<std::string, platform::ChildViewSpec> children;
  std::map<std::string, std::string> windows;
  std::vector<std::string> calls;
  // Set to true to make create_child_view fail.
  bool fail = false;
};

// Stores each message as the channel id, a colon and the JSON text, for example c1:null.
struct Sink final : ChannelSink {
  bool send(const std::string& id, const Json& m) override {
    got.push_back(id + ":" + json_dump(m));
    return true;
  }
  std::vector<std::string> got;
};

// Runs the registered handlers against a recording shell, without a window or a real front end.
class LinkCommandsTest : public ::testing::Test {
 public:
  void SetUp() override {
    register_commands(table);
    app.shell = &shell;
  }
  // Looks up the command, runs it as the given caller and flattens the answer to one string: the
  // JSON result, or the error after "error: ".
  std::string run(const std::string& name, const std::string& args, const std::string& caller = "main") {
    const CommandSpec* spec = table.find(name);
    EXPECT_TRUE(spec);
    Invocation inv;
    inv.command = name;
    inv.payload = Json::parse(args);
    inv.webview.label = caller;
    inv.channels = sink;
    Call c(app, inv);
    Answer a = spec->handler(c);
    return a.is_error() ? "error: " + a.error : json_dump(a.json);
  }
  App app;
  RecordingShell shell;
  CommandTable table;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
};

const char* kBounds = R"({"x":10,"y":20,"width":300,"height":200})";

// Follows one view through its life and compares the whole call log at the end, so a call too many
// fails as surely as a missing one.
TEST_F(LinkCommandsTest, MountPlaceUnmount) {
  const std::string mount = std::string(R"({"url":"https://claude.ai/public/artifacts/1","bounds":)") + kBounds +
                            R"(,"onLoad":{"$channel":"c1"}})";
  const std::string label = Json::parse(run("mount_dashboard_link", mount)).get<std::string>();
  // The 15 characters of the prefix and 36 more.
  ASSERT_EQ(label.size(), 51u);
  EXPECT_TRUE(label.starts_with("dashboard-link-"));
  ASSERT_EQ(shell.children.count(label), 1u);
  // Refers into the shell's map, so it may be used only until the unmount below erases the entry.
  const auto& child = shell.children[label];
  // The view is created with the requested size but far off screen. The requested position is
  // applied only by the first update that makes it visible.
  EXPECT_EQ(child.bounds.x, -20000);
  EXPECT_EQ(child.bounds.y, -20000);
  EXPECT_EQ(child.bounds.width, 300);
  EXPECT_EQ(child.bounds.height, 200);
  EXPECT_TRUE(child.allow_navigation("https://accounts.google.com/x"));
  EXPECT_FALSE(child.allow_navigation("https://example.com/"));
  // Every finished load sends a message, not just the first one.
  child.on_load_finished();
  child.on_load_finished();
  EXPECT_EQ(sink->got, (std::vector<std::string>{"c1:null", "c1:null"}));

  // The object is left open here so that each call can add its own visible field and closing
  // brace.
  const std::string place = R"({"label":")" + label + R"(","bounds":)" + kBounds;
  EXPECT_EQ(run("update_dashboard_link", place + R"(,"visible":true})"), "null");
  // Hiding sends no bounds to the shell: the log has "hide" with no "bounds" entry before it.
  EXPECT_EQ(run("update_dashboard_link", place + R"(,"visible":false})"), "null");
  EXPECT_EQ(run("unmount_dashboard_link", R"({"label":")" + label + R"("})"), "null");
  // A second unmount, and an update after it, answer null and do not reach the shell, so the front
  // end may repeat or reorder them without an error.
  EXPECT_EQ(run("unmount_dashboard_link", R"({"label":")" + label + R"("})"), "null");
  EXPECT_EQ(run("update_dashboard_link", place + R"(,"visible":true})"), "null");
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"create main https://claude.ai/public/artifacts/1",
                                                   "bounds 10,20 300x200 dashboard-link-", "show", "hide", "close"}));
}

// The rows with two faults fix the order of the checks. Mount looks at the caller before the
// bounds, while update looks at the bounds before the caller and at the label last. Changing
// either order changes which message the front end shows.
TEST_F(LinkCommandsTest, Refusals) {
  const std::string good_bounds = kBounds;
  const std::string bad_bounds = R"({"x":-1,"y":0,"width":10,"height":10})";
  auto mount = [&](const std::string& url, const std::string& bounds) {
    return R"({"url":")" + url + R"(","bounds":)" + bounds + R"(,"onLoad":{"$channel":"c"}})";
  };
  // A viewer label needs the full prefix with its last dash: "dashboard-link" is refused, while
  // "dashboard-link-" is accepted and, being unknown, answers null. The same check stops "main"
  // from being unmounted.
  struct Case {
    const char* command;
    std::string args;
    const char* caller;
    const char* answer;
  } cases[] = {
      {"mount_dashboard_link", mount("https://chatgpt.com/", good_bounds), "other",
       "error: Only the main webview can control dashboards"},
      {"mount_dashboard_link", mount("https://chatgpt.com/", bad_bounds), "other",
       "error: Only the main webview can control dashboards"},
      {"mount_dashboard_link", mount("https://chatgpt.com/", bad_bounds), "main", "error: Invalid dashboard bounds"},
      {"mount_dashboard_link", mount("nope", good_bounds), "main", "error: Invalid dashboard link"},
      {"mount_dashboard_link", mount("https://chatgpt.com:444/", good_bounds), "main",
       "error: Use an HTTPS dashboard link from a supported provider"},
      {"mount_dashboard_link", R"({"url":"https://chatgpt.com/","bounds":{"x":0}})", "main",
       "error: invalid args `bounds` for command `mount_dashboard_link`: missing field `y`"},
      {"update_dashboard_link", R"({"label":"x","bounds":)" + bad_bounds + R"(,"visible":false})", "other",
       "error: Invalid dashboard bounds"},
      {"update_dashboard_link", R"({"label":"x","bounds":)" + good_bounds + R"(,"visible":false})", "other",
       "error: Only the main webview can control dashboards"},
      {"update_dashboard_link", R"({"label":"dashboard-link","bounds":)" + good_bounds + R"(,"visible":true})", "main",
       "error: Invalid dashboard viewer"},
      {"update_dashboard_link", R"({"label":"dashboard-link-","bounds":)" + good_bounds + R"(,"visible":true})", "main",
       "null"},
      {"unmount_dashboard_link", R"({"label":"dashboard-link-x"})", "other",
       "error: Only the main webview can control dashboards"},
      {"unmount_dashboard_link", R"({"label":"main"})", "main", "error: Invalid dashboard viewer"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.command, c.args, c.caller), c.answer) << c.command << " " << c.args;
  // No refusal above may have touched the shell, and neither may the update of the unknown label.
  EXPECT_TRUE(shell.calls.empty());

  shell.fail = true;
  // The shell's own error text is passed on unchanged.
  EXPECT_EQ(run("mount_dashboard_link", mount("https://chatgpt.com/", good_bounds)),
            "error: could not create the web view");
  // A link of another window is not the caller's.
  shell.windows["dashboard-link-elsewhere"] = "second";
  // The view belongs to window "second" and the caller to "main". The answer is the same null as
  // for an unknown label, and nothing is closed.
  EXPECT_EQ(run("unmount_dashboard_link", R"({"label":"dashboard-link-elsewhere"})"), "null");
  EXPECT_TRUE(shell.calls.empty());
}

TEST(DashboardLink, HostWithoutChildViews) {
  // Overrides only what a shell must have, so the child-view calls fall back to the base class.
  struct Bare final : platform::Shell {
    void emit(std::string_view, const Json&) override {}
    Status run_on_main(std::function<void()> f) override {
      f();
      return ok_status();
    }
    platform::Dialogs& dialogs() override { return d; }
    platform::ScriptedDialogs d;
  } bare;
  App app;
  app.shell = &bare;
  CommandTable t;
  register_commands(t);
  Invocation inv;
  inv.command = "mount_dashboard_link";
  // Bounds are given as an array here, so this also takes the positional form through a whole
  // command.
  inv.payload = Json::parse(R"({"url":"https://chatgpt.com/","bounds":[0,0,10,10],"onLoad":{"$channel":"c"}})");
  inv.webview.label = "main";
  Call c(app, inv);
  EXPECT_EQ(t.find("mount_dashboard_link")->handler(c).error, "Dashboard links need the desktop window");
}

}  // namespace
}  // namespace desktop::dashboard_remote
