// Completions against the loopback stand-in: the exact events and reply per
// stream shape, HTTP failures, limits, time-outs, TLS and proxies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fixture.h"
#include "seams/tarnel_provider.h"

namespace desktop::tarnel_provider {
namespace {

using test::delta_chunk;
using test::Script;
using test::sse;

Script stream(std::vector<std::string> pieces) {
  Script s;
  s.pieces = std::move(pieces);
  return s;
}

const std::string kDone = sse("[DONE]");
const std::string kHello = R"({"message":{"role":"assistant","content":"Hello"}})";

struct StreamCase {
  std::string name;
  Script script;
  std::string events;
  std::string reply;
};

TEST_F(ProviderExchange, EventSequenceAndResultPerStream) {
  test::ProviderStandIn standin;
  const std::string id = save_local(standin.base());
  auto with_type = [](Script s, std::optional<std::string> type) {
    s.content_type = std::move(type);
    return s;
  };
  auto dripped = [](Script s) {
    s.drip = true;
    return s;
  };
  auto held = [](Script s) {
    s.hold_open = true;
    return s;
  };
  auto cut = [](Script s) {
    s.cut = true;
    return s;
  };
  auto tool = [](const std::string& delta) {
    return sse(R"({"choices":[{"delta":{"tool_calls":[)" + delta + "]}}]}");
  };
  const std::string usage = R"({"prompt_tokens":3,"completion_tokens":2,"total_tokens":5})";
  const std::string hello[] = {sse(delta_chunk("Hel")), sse(delta_chunk("lo"))};
  const StreamCase cases[] = {
      {"lf", stream({hello[0], hello[1], kDone}), "delta:Hel|delta:lo|done", kHello},
      {"crlf", stream({sse(delta_chunk("Hel"), "\r\n"), sse(delta_chunk("lo"), "\r\n"), sse("[DONE]", "\r\n")}),
       "delta:Hel|delta:lo|done", kHello},
      {"cr", stream({sse(delta_chunk("Hel"), "\r"), sse(delta_chunk("lo"), "\r"), "data: [DONE]\r"}),
       "delta:Hel|delta:lo|done", kHello},
      {"one-byte drip", dripped(stream({hello[0] + hello[1] + "data:[DONE]"})), "delta:Hel|delta:lo|done", kHello},
      {"held open after done", held(stream({hello[0], hello[1], kDone})), "delta:Hel|delta:lo|done", kHello},
      {"no done", stream({hello[0]}), "delta:Hel", "Provider stream ended before completion finished"},
      {"done with space", stream({hello[0], sse("[DONE] ")}), "delta:Hel", "Provider returned malformed streaming data"},
      {"cut mid-event", cut(stream({hello[0], "data: {\"choi"})), "delta:Hel", "Could not read provider response"},
      {"comments, other fields, joined data lines",
       stream({": hi\nevent: x\nData: {\"bad\"\ndata: {\ndata: }\n\n", hello[0], hello[1], kDone}),
       "delta:Hel|delta:lo|done", kHello},
      {"usage-only last chunk", stream({hello[0], sse(R"({"choices":[],"usage":)" + usage + "}"), kDone}),
       "delta:Hel|done", R"({"message":{"role":"assistant","content":"Hel"},"usage":)" + usage + "}"},
      {"only empty choices", stream({sse(R"({"choices":[]})"), kDone}), "", "Provider returned no completion choice"},
      {"two choices", stream({sse(R"({"choices":[{"delta":{}},{"delta":{}}]})"), kDone}), "",
       "Provider returned multiple completion choices"},
      {"error member", stream({hello[0], sse(R"({"error":{"message":"x"}})"), kDone}), "delta:Hel",
       "Provider returned an error response"},
      {"malformed event", stream({sse("{nope"), kDone}), "", "Provider returned malformed streaming data"},
      {"invalid utf-8", stream({sse("\"\xff\""), kDone}), "", "Provider returned invalid UTF-8"},
      {"huge event", stream({"data: " + std::string(kSseLineLimit, 'x') + "\n\n"}), "",
       "Provider response event exceeds the size limit"},
      {"content array", stream({sse(R"({"choices":[{"delta":{"content":[]}}]})")}), "",
       "Provider returned unsupported message content"},
      {"reasoning order", stream({sse(R"({"choices":[{"delta":{"reasoning_content":"b","content":"c","reasoning":"a"}}]})"), kDone}),
       "delta:c|reasoning:a|reasoning:b|done", R"({"message":{"role":"assistant","content":"c"}})"},
      {"empty content only", stream({sse(delta_chunk("")), kDone}), "done", R"({"message":{"role":"assistant","content":""}})"},
      {"tool call deltas",
       stream({tool(R"({"index":0,"id":"call_1","type":"function","function":{"name":"get_","arguments":"{\"a\""}})"),
               tool(R"({"index":0,"function":{"name":"x","arguments":":1}"}})"), kDone}),
       "done",
       R"({"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_x","arguments":"{\"a\":1}"}}]}})"},
      {"tool index 63", stream({tool(R"({"index":63,"id":"c","function":{"name":"f","arguments":"{}"}})"), kDone}), "done",
       R"({"message":{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]}})"},
      {"tool index 64", stream({tool(R"({"index":64,"id":"c"})"), kDone}), "", "Provider returned too many tool calls"},
      {"clashing ids", stream({tool(R"({"index":0,"id":"a"})"), tool(R"({"index":0,"id":"b"})"), kDone}), "",
       "Provider returned inconsistent tool call IDs"},
      {"unclosed arguments", stream({tool(R"({"id":"a","function":{"name":"f","arguments":"{\"x\":"}})"), kDone}), "",
       "Provider returned malformed tool arguments"},
      {"not an object entry", stream({tool("5"), kDone}), "", "Provider returned an incomplete tool call"},
      {"json path", with_type(stream({R"({"choices":[{"message":{"content":"hi"}}]})"}), "application/json"),
       "delta:hi|done", R"({"message":{"role":"assistant","content":"hi"}})"},
      {"no content type", with_type(stream({R"({"choices":[{"message":{"content":"hi"}}]})"}), std::nullopt),
       "delta:hi|done", R"({"message":{"role":"assistant","content":"hi"}})"},
      {"mixed-case stream type", with_type(stream({hello[0], hello[1], kDone}), "Text/Event-Stream; charset=utf-8"),
       "delta:Hel|delta:lo|done", kHello},
  };
  for (const auto& c : cases) {
    standin.script("/v1/chat/completions", c.script);
    auto sink = std::make_shared<EventSink>();
    EXPECT_EQ(complete("run-1", id, sink), c.reply) << c.name;
    EXPECT_EQ(sink->sequence(), c.events) << c.name;
    EXPECT_EQ(active_completion_count(), 0u);
  }
  // The body that went out, and no key for a keyless local profile.
  auto seen = standin.requests().back();
  EXPECT_EQ(seen.body, R"({"model":"m","messages":[{"content":"hi","role":"user"}],"stream":true})");
  EXPECT_EQ(seen.headers.count("authorization"), 0u);
  EXPECT_EQ(seen.headers["accept"], "text/event-stream, application/json");
}

TEST_F(ProviderExchange, StatusesAndAnnouncedSizes) {
  test::ProviderStandIn standin;
  const std::string id = save_local(standin.base(), std::string("sk-local"));
  for (int status : {302, 401, 429, 500}) {
    Script s = stream({"body"});
    s.status = status;
    standin.script("/v1/chat/completions", s);
    EXPECT_EQ(complete("r", id, std::make_shared<EventSink>()), "Model provider returned HTTP " + std::to_string(status));
  }
  Script big = stream({"x"});
  big.content_type = "application/json";
  big.content_length = kResponseBodyLimit + 1;
  standin.script("/v1/chat/completions", big);
  EXPECT_EQ(complete("r", id, std::make_shared<EventSink>()), "Provider response exceeds the size limit");
  EXPECT_EQ(standin.requests().back().headers["authorization"], "Bearer sk-local");
}

TEST_F(ProviderExchange, TimeLimits) {
  test::ProviderStandIn standin;
  const std::string id = save_local(standin.base());
  http::ClientOptions quick;
  quick.connect_timeout_ms = 300;
  quick.total_timeout_ms = 800;
  set_provider_client_options_for_tests(quick);
  Script slow_head = stream({kDone});
  slow_head.head_delay = std::chrono::milliseconds(3000);
  standin.script("/v1/chat/completions", slow_head);
  EXPECT_EQ(complete("r", id, std::make_shared<EventSink>()), "Could not connect to the model provider");

  Script slow_body = stream({sse(delta_chunk("Hel")), kDone});
  slow_body.first_byte_delay = std::chrono::milliseconds(3000);
  standin.script("/v1/chat/completions", slow_body);
  EXPECT_EQ(complete("r", id, std::make_shared<EventSink>()), "Could not read provider response");

  // A listener whose backlog is full accepts no connection.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  const std::string full = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1";
  const std::string id2 = save_local(full, std::nullopt, "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  EXPECT_EQ(complete("r", id2, std::make_shared<EventSink>()), "Could not connect to the model provider");
  for (int c : fillers) ::close(c);
  ::close(fd);
}

TEST_F(ProviderExchange, HttpsWithTheTestCaAndAFixedBase) {
  test::TempDir certs_dir;
  auto certs = test::make_test_certificates(certs_dir.path());
  test::ProviderStandIn standin(&certs);
  http::ClientOptions o;
  o.connect_timeout_ms = 2000;
  o.total_timeout_ms = 4000;
  o.ca_file = certs.ca.string();
  set_provider_client_options_for_tests(o);
  set_fixed_base_for_tests(ProviderKind::OpenRouter, standin.base());
  const std::string id = "2a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  ASSERT_TRUE(save_provider_profile(base(), ProviderProfile{id, "OR", ProviderKind::OpenRouter, standin.base(), false},
                                    std::string("sk-or"), *store)
                  .ok());
  standin.script("/v1/chat/completions", stream({sse(delta_chunk("Hel")), sse(delta_chunk("lo")), kDone}));
  auto sink = std::make_shared<EventSink>();
  EXPECT_EQ(complete("tls", id, sink), kHello);
  const auto seen = standin.requests().back();
  EXPECT_EQ(seen.headers.at("authorization"), "Bearer sk-or");
  EXPECT_NE(seen.body.find(R"("provider":{"allow_fallbacks":false,"data_collection":"deny","zdr":true})"), std::string::npos);

  // Without the CA the server is not trusted.
  o.ca_file.clear();
  set_provider_client_options_for_tests(o);
  EXPECT_EQ(complete("tls", id, std::make_shared<EventSink>()), "Could not connect to the model provider");
}

// Answers every connection with 403 and counts what it saw.
class ProxyStandIn {
 public:
  ProxyStandIn() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[2048];
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(buf, static_cast<std::size_t>(n));
        }
        const char answer[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
        (void)::write(c, answer, sizeof answer - 1);
        ::close(c);
      }
    });
  }
  ~ProxyStandIn() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ProviderExchange, LocalClientIgnoresTheProxyRemoteUsesIt) {
  ProxyStandIn proxy;
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  setenv("http_proxy", proxy.url().c_str(), 1);
  setenv("https_proxy", proxy.url().c_str(), 1);
  test::ProviderStandIn standin;
  const std::string id = save_local(standin.base());
  standin.script("/v1/chat/completions", stream({sse(delta_chunk("Hel")), sse(delta_chunk("lo")), kDone}));
  EXPECT_EQ(complete("p", id, std::make_shared<EventSink>()), kHello);
  EXPECT_TRUE(proxy.seen().empty());

  const std::string remote = "3a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  ASSERT_TRUE(save_provider_profile(base(), ProviderProfile{remote, "C", ProviderKind::Custom, "https://127.0.0.1:9/v1", false},
                                    std::nullopt, *store)
                  .ok());
  EXPECT_EQ(complete("p", remote, std::make_shared<EventSink>()), "Could not connect to the model provider");
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].rfind("CONNECT 127.0.0.1:9 ", 0), 0u) << proxy.seen()[0];
}

TEST_F(ProviderExchange, ModelLists) {
  test::ProviderStandIn standin;
  const std::string id = save_local(standin.base());
  ProviderProfile profile = load_profile_with_credential(base(), id, *store)->profile;
  auto models = [&](Script s) {
    standin.script("/v1/models", std::move(s));
    auto r = fetch_provider_models(std::nullopt, profile);
    return r ? json_dump(serialize_model_list(*r)) : r.error();
  };
  auto json = [](std::string body) {
    Script s = stream({std::move(body)});
    s.content_type = "application/json";
    return s;
  };
  std::string many = "{\"data\":[";
  for (int i = 0; i < 2001; ++i) many += (i ? "," : "") + std::string(R"({"id":"m"})");
  many += "]}";
  struct Case {
    Script script;
    std::string out;
  } cases[] = {
      {json(R"({"data":[{"id":"a","name":"A"},{"id":"b"},{"id":"a","name":"dup"}]})"),
       R"([{"id":"a","name":"A"},{"id":"b","name":"b"}])"},
      {json(R"({"models":[{"model":"x:1","name":"X"},{"name":"only"}]})"),
       R"([{"id":"x:1","name":"X"},{"id":"only","name":"only"}])"},
      {json(R"({"data":[{"id":"a","name":""},{"id":"b","name":5}]})"), R"([{"id":"a","name":"a"},{"id":"b","name":"b"}])"},
      {json(R"({"data":[]})"), "[]"},
      {json(R"({"data":null,"models":[]})"), "Model provider returned an invalid model list"},
      {json(R"([])"), "Model provider returned an invalid model list"},
      {json(R"({"data":[{"id":5}]})"), "Model provider returned an invalid model ID"},
      {json(R"({"data":[{"id":"a\tb"}]})"), "Model provider returned an invalid model ID"},
      {json("{"), "Model provider returned invalid JSON"},
      {json(many), "Model provider returned too many models"},
      {[&] {
         Script s = json("x");
         s.status = 404;
         return s;
       }(),
       "Model provider returned HTTP 404"},
      {[&] {
         Script s = json("x");
         s.content_length = kModelListBodyLimit + 1;
         return s;
       }(),
       "Model list exceeds the response size limit"},
      {json(std::string(kModelListBodyLimit + 1, ' ')), "Provider response exceeds the size limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(models(c.script), c.out);
  EXPECT_EQ(standin.requests().back().headers.count("authorization"), 0u);
  EXPECT_EQ(standin.requests().back().headers["accept"], "application/json");
  ProviderProfile fixed{"", "OR", ProviderKind::OpenRouter, fixed_base(ProviderKind::OpenRouter), false};
  EXPECT_EQ(fetch_provider_models(std::nullopt, fixed).error(), "Add an API key to this provider profile before connecting");
  EXPECT_EQ(fetch_provider_models(std::string("a b"), profile).error(), "Invalid provider credential");
}

}  // namespace
}  // namespace desktop::tarnel_provider
