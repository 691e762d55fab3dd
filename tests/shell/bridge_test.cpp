/*
 * Sends requests through a Bridge as the page would and checks the answers, the frames pushed to
 * the host and who is allowed to call. The BridgeTest fixture registers small commands and wires
 * the bridge to a FakeHost, which logs frames. A test builds a valid request with request, changes
 * what it is about, and passes it to call, which waits for the answer and logs it beside the
 * frames, so their order can be compared. The BridgeFrames tests need no bridge: they check the
 * frame texts, percent decoding and the form of framework command names.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "core/state.h"
#include "shell/app_config.h"

namespace desktop::shell {
namespace {

constexpr const char* kOrigin = "quill://localhost";

// Records pushed frames and answers, in the order they happen.
class FakeHost final : public BridgeHost {
 public:
  // Takes the lock because commands may push from a thread other than the test's; readers of the
  // log take it too.
  void push(std::string frame) override {
    std::lock_guard l(mu);
    log.push_back(std::move(frame));
  }
  // Returning false says the host doesn't know the command, and the caller then gets "Command ...
  // not found", as the tray case in RequestToAnswer shows. A known command is resolved before true
  // is returned.
  bool framework_command(const std::string& name, const Json&, const WebViewRef& caller,
                         std::function<void(Answer)> resolve) override {
    if (name != "plugin:window|show") return false;
    shown_by = caller.label;
    resolve(Answer(Json()));
    return true;
  }
  // Stands for the page now loaded. A channel belongs to the generation its call came from, so
  // raising the number closes it, which the "outlive" command does in the middle of its run.
  std::uint64_t page_generation() const override { return generation.load(); }
  std::mutex mu;
  std::vector<std::string> log;
  std::string shown_by;
  std::atomic<std::uint64_t> generation{0};
};

class BridgeTest : public ::testing::Test {
 protected:
  // The commands are added after the bridge is built, and tests may add more: the bridge looks
  // them up in this same table when a request comes.
  BridgeTest() : context(generate_context(assets)), bridge(app, table, context, host, {kOrigin}) {
    table.add("echo", Exec::Sync, [](Call& c) -> Answer { return Answer(std::get<Json>(c.inv.payload)); });
    table.add("echo_async", Exec::Async, [](Call& c) -> Answer { return Answer(std::get<Json>(c.inv.payload)); });
    table.add("fail", Exec::Sync, [](Call&) -> Answer { return Answer(err("vault-mismatch: boom")); });
    table.add("bytes", Exec::Async, [](Call& c) -> Answer {
      // Other payloads are answered with an error here, while the echo commands use std::get,
      // which throws when the payload is not JSON.
      if (!c.bytes()) return Answer(err("expected bytes"));
      Bytes b = *c.bytes();
      std::reverse(b.begin(), b.end());
      return Answer::raw(b);
    });
    table.add("stream", Exec::Async, [](Call& c) -> Answer {
      auto ch = c.channel("onEvent");
      if (!ch) return Answer(err(ch.error()));
      for (int i = 0; i < 3; ++i) ch->send(Json{{"i", i}});
      return Answer(Json("done"));
    });
    // Sends once, lets the page go, then tries again.
    table.add("outlive", Exec::Async, [this](Call& c) -> Answer {
      auto ch = c.channel("onEvent");
      if (!ch) return Answer(err(ch.error()));
      // Braced lists are evaluated from left to right, so the send happens before open is asked;
      // the same pair is repeated once the generation has changed.
      Json seen = Json::array({ch->send(Json(1)), ch->open()});
      ++host.generation;
      seen.push_back(ch->send(Json(2)));
      seen.push_back(ch->open());
      return Answer(seen);
    });
  }

  // The defaults pass every check on the caller: the app's origin, the main label and a page of
  // the app. A test for a refusal therefore needs to change one field only.
  BridgeRequest request(std::string path, std::string body, std::string type = "application/json") {
    BridgeRequest r;
    r.path = std::move(path);
    r.content_type = std::move(type);
    r.body.assign(body.begin(), body.end());
    r.origin = kOrigin;
    r.webview_label = "main";
    r.webview_uri = "quill://localhost/index.html";
    return r;
  }

  // Turns the callback into a return value. "answer" is logged before the promise is set, so once
  // get returns the log already holds it, after any frames pushed earlier.
  BridgeResponse call(BridgeRequest r) {
    std::promise<BridgeResponse> p;
    auto f = p.get_future();
    bridge.handle(std::move(r), [&](BridgeResponse resp) {
      {
        std::lock_guard l(host.mu);
        host.log.push_back("answer");
      }
      p.set_value(std::move(resp));
    });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  }

  App app;
  CommandTable table;
  EmbeddedAssetTable assets;
  AppContext context;
  FakeHost host;
  // Declared last so that everything it is given is built before it and destroyed after it.
  Bridge bridge;
};

TEST_F(BridgeTest, RequestToAnswer) {
  // Paths carry the command name percent-encoded: "/plugin%3Aapp%7Cversion" is plugin:app|version.
  // The leading slash may be missing, and an empty body counts as {}. A null answer means that
  // only status and type are compared. Repeated keys, broken JSON and a wrong content type are all
  // 400s, like a command's own error.
  struct Case {
    const char* path;
    const char* body;
    const char* type;
    int status;
    const char* content_type;
    const char* answer;
  } cases[] = {
      {"/echo", R"({"a":1})", "application/json", 200, "application/json", R"({"a":1})"},
      {"echo", "", "application/json", 200, "application/json", "{}"},
      {"/echo", R"({"a":1})", "application/json; charset=utf-8", 200, "application/json", R"({"a":1})"},
      {"/fail", "{}", "application/json", 400, "text/plain; charset=utf-8", "vault-mismatch: boom"},
      {"/nope", "{}", "application/json", 400, "text/plain; charset=utf-8", "Command nope not found"},
      {"/plugin%3Aapp%7Cversion", "{}", "application/json", 200, "application/json", "\"0.2.2\""},
      {"/plugin%3Aapp%7Cidentifier", "{}", "application/json", 200, "application/json", "\"com.tovuna.roverazer\""},
      {"/plugin%3Aupdater%7Ccheck", "{}", "application/json", 200, "application/json", "null"},
      {"/plugin%3Aevent%7Cunlisten", R"({"event":"x","eventId":1})", "application/json", 200, "application/json",
       "null"},
      {"/plugin%3Awindow%7Cshow", "{}", "application/json", 200, "application/json", "null"},
      {"/plugin%3Awindow%7Cset_size", "{}", "application/json", 400, "text/plain; charset=utf-8",
       "plugin:window|set_size not allowed by the capability set"},
      {"/plugin%3Atray%7Cset_icon", "{}", "application/json", 400, "text/plain; charset=utf-8",
       "Command plugin:tray|set_icon not found"},
      {"/echo", R"({"a":1,"a":2})", "application/json", 400, "text/plain; charset=utf-8", nullptr},
      {"/echo", "{", "application/json", 400, "text/plain; charset=utf-8", nullptr},
      // A number out of range is named by its argument, not by the reader's internals.
      {"/echo", R"({"a":1,"expectedEpoch":1e999})", "application/json", 400, "text/plain; charset=utf-8",
       "invalid args `expectedEpoch` for command `echo`: number `1e999` is out of range"},
      {"/echo", R"({"items":[{"n":-1e400}]})", "application/json", 400, "text/plain; charset=utf-8",
       "invalid args `items` for command `echo`: number `-1e400` is out of range"},
      {"/echo", "{}", "text/plain", 400, "text/plain; charset=utf-8", nullptr},
      {"/ec%zzho", "{}", "application/json", 400, "text/plain; charset=utf-8", "invalid command name"},
      {"/a%2Fb", "{}", "application/json", 400, "text/plain; charset=utf-8", "invalid command name"},
  };
  for (const auto& c : cases) {
    auto r = call(request(c.path, c.body, c.type));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.content_type, c.content_type) << c.path;
    if (c.answer) {
      EXPECT_EQ(r.body_text(), c.answer) << c.path;
    }
  }
  EXPECT_EQ(host.shown_by, "main");
}

TEST_F(BridgeTest, LargeJsonArgumentsAnswerAsSmallOnes) {
  const std::string text(300 * 1024, 'x');
  const std::string body = R"({"content":")" + text + R"("})";
  for (const char* cmd : {"/echo", "/echo_async"}) {
    auto r = call(request(cmd, body));
    EXPECT_EQ(r.status, 200) << cmd;
    // Compared inside EXPECT_TRUE so that a failure doesn't print two texts of 300 KiB.
    EXPECT_TRUE(r.body_text() == body) << cmd;
    r = call(request(cmd, R"({"a":1,"a":2,"content":")" + text + R"("})"));
    EXPECT_EQ(r.status, 400) << cmd;
    // cmd + 1 skips the slash, so "/echo" is named as `echo`; the reader's own wording after the
    // prefix is left open.
    const std::string refusal = std::string("invalid args for command `") + (cmd + 1) + "`: ";
    EXPECT_EQ(r.body_text().substr(0, refusal.size()), refusal) << cmd;
  }
}

TEST_F(BridgeTest, RawBytesBothWays) {
  // The length is given because of the zero byte: without it the string would end after 01 02.
  // Reversed, 01 02 00 03 comes back as 03 00 02 01.
  auto r = call(request("/bytes", std::string("\x01\x02\x00\x03", 4), "application/octet-stream"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/octet-stream");
  EXPECT_EQ(r.body, (Bytes{3, 0, 2, 1}));
  // A JSON command given bytes gets the argument contract's error.
  auto j = call(request("/stream", "\x01", "application/octet-stream"));
  EXPECT_EQ(j.status, 400);
  EXPECT_NE(j.body_text().find("bytes payload"), std::string::npos);
}

TEST_F(BridgeTest, ChannelMessagesLeaveBeforeTheAnswer) {
  auto r = call(request("/stream", R"({"onEvent":{"$channel":"c7"}})"));
  EXPECT_EQ(r.status, 200);
  // The answer reports how many messages went before it, 3 here, and the log confirms that they
  // really left first.
  EXPECT_EQ(r.channel_messages, 3u);
  std::lock_guard l(host.mu);
  ASSERT_EQ(host.log.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    auto frame = parse_json_strict(host.log[i]);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (Json{{"kind", "channel"}, {"id", "c7"}, {"message", {{"i", i}}}}));
  }
  EXPECT_EQ(host.log[3], "answer");
}

TEST_F(BridgeTest, ChannelsOfAPageThatIsGoneReportIt) {
  auto r = call(request("/outlive", R"({"onEvent":{"$channel":"c1"}})"));
  // In order: the first send worked, the channel was open, the second send was refused, the
  // channel was closed. The refused send is neither counted nor pushed.
  EXPECT_EQ(r.body_text(), "[true,true,false,false]");
  EXPECT_EQ(r.channel_messages, 1u);
  std::lock_guard l(host.mu);
  EXPECT_EQ(host.log.size(), 2u);  // one message, the answer
}

TEST_F(BridgeTest, OnlyTheAppsOwnWindowMayCall) {
  struct Case {
    const char* label;
    const char* uri;
    const char* origin;
    int status;
  } cases[] = {
      {"main", "quill://localhost/index.html", "quill://localhost", 200},
      {"main", "quill://localhost/index.html", "", 403},                  // no Origin
      {"main", "quill://localhost/index.html", "pelmar-view://lease", 403},  // a frame in the main view
      {"main", "quill://localhost/index.html", "null", 403},               // sandboxed frame
      {"main", "https://example.com/", "quill://localhost", 403},          // navigated away
      {"main", "quill://localhost.evil/x", "quill://localhost", 403},
      {"dashboard", "quill://localhost/index.html", "quill://localhost", 403},  // child web view
      {"", "quill://localhost/index.html", "quill://localhost", 403},
  };
  int ran = 0;
  table.add("count", Exec::Sync, [&](Call&) -> Answer {
    ++ran;
    return Answer(Json());
  });
  int allowed = 0;
  for (const auto& c : cases) {
    auto req = request("/count", "{}");
    req.webview_label = c.label;
    req.webview_uri = c.uri;
    req.origin = c.origin;
    auto r = call(req);
    EXPECT_EQ(r.status, c.status) << c.label << " " << c.uri << " " << c.origin;
    if (c.status == 200) ++allowed;
  }
  // A 403 alone wouldn't show that the command stayed idle; equal counts prove that no refused
  // request ran it.
  EXPECT_EQ(ran, allowed);
}

TEST(BridgeFrames, EventAndChannelShapes) {
  auto e = parse_json_strict(event_frame("deep-link://new-url", Json::array({"roverazer://x"})));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (Json{{"kind", "event"}, {"event", "deep-link://new-url"}, {"payload", {"roverazer://x"}}}));
  EXPECT_EQ(percent_decode("plugin%3Awindow%7Cshow"), "plugin:window|show");
  EXPECT_EQ(percent_decode("%e2%82%ac"), "\xe2\x82\xac");
  // Decoded bytes must be valid UTF-8, which a lone ff is not, and an escape needs two hex digits.
  EXPECT_EQ(percent_decode("%ff"), std::nullopt);
  EXPECT_EQ(percent_decode("%4"), std::nullopt);
  EXPECT_TRUE(is_framework_command("plugin:window|show"));
  EXPECT_FALSE(is_framework_command("plugin:|show"));
  EXPECT_FALSE(is_framework_command("plugin:window|"));
  EXPECT_FALSE(is_framework_command("read_note"));
}

// Compact texts, so a member out of place fails even where values match.
TEST(BridgeFrames, MembersInTheOrderThePageReads) {
  const Json payload = {{"path", "/v"}, {"epoch", 1}};  // not alphabetical: a frame keeps its payload's order
  const std::pair<std::string, std::string> cases[] = {
      {event_frame("index-ready", payload), R"({"kind":"event","event":"index-ready","payload":{"path":"/v","epoch":1}})"},
      {channel_frame("c1", payload), R"({"kind":"channel","id":"c1","message":{"path":"/v","epoch":1}})"},
      {json_dump(drag_drop_payload("drop", Json::array({"/a.md"}), 3, 4)),
       R"({"type":"drop","paths":["/a.md"],"position":{"x":3,"y":4}})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace desktop::shell
