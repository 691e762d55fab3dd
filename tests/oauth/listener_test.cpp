/*
 * Tests the loopback listener that catches a browser's sign-in callback, and the slot in App
 * through which `listen` hands its outcome to `await_sign_in`. The usual path is to listen, make
 * one exchange on the returned port, then await the code or the error text. A peer is either the
 * HTTP client or a raw socket, since some rows send bytes that a client would not. Tests that sign
 * in build their own App, so no pending sign-in passes from one to the next. The Slot tests cover
 * replaced, expired, interrupted and refused sign-ins, and the last test drives the same path
 * through the registered commands.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "base/http_client.h"
#include "core/state.h"
#include "oauth/oauth.h"
#include "support/run_command.h"

namespace desktop::oauth {
namespace {

using std::chrono::milliseconds;

// Returns a connected descriptor that the caller must close, or -1 when the connection is refused.
// Several tests take -1 as proof that a listener has gone.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};  // only a guard against a hung test
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// How a row's request travels. Raw leaves the connection open after its bytes, so the listener
// sees neither more data nor an end of stream; RawThenHalf gives it the end of stream.
enum class Peer {
  Client,       // base/http_client GET of `request` as the target
  Raw,          // `request` bytes, then the rest of the request never comes
  RawThenHalf,  // `request` bytes, then the peer shuts its sending side
};

// What reached the peer: the head lines and the body.
struct Reply {
  // Stays 0 when no complete answer came.
  int status = 0;
  std::string status_line;  // raw peers only
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set only once a whole head has been parsed or the client call has succeeded, which tells a
  // dropped connection from an answer.
  bool answered = false;
};

// Sends the bytes, reads until the other end closes, then splits what came at the first blank
// line. It returns only after the connection ends or the receive timeout passes, so it also shows
// that the listener closes after answering.
Reply raw_exchange(std::uint16_t port, const std::string& bytes, bool half_close) {
  Reply r;
  int fd = connect_to(port);
  EXPECT_GE(fd, 0);
  if (fd < 0) return r;
  for (std::size_t sent = 0; sent < bytes.size();) {
    // A send may take only part of the bytes, so the loop goes on from `sent`. Without
    // MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the whole test
    // program.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the listener stopped reading
    sent += static_cast<std::size_t>(n);
  }
  // Ends only the sending direction; the answer can still be read below.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string all;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;  // closed, or reset after an unread request
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The head is cut before the blank line, so its last line has no line ending and the loop below
  // leaves through the `eol` check.
  const auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.answered = true;
  std::string head = all.substr(0, end);
  r.body = all.substr(end + 4);
  std::size_t at = 0;
  for (bool first = true; at <= head.size(); first = false) {
    auto eol = head.find("\r\n", at);
    std::string line = head.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    if (first) {
      r.status_line = line;
      // In "HTTP/1.1 200 OK" the version takes eight characters and a space follows, so the three
      // digits start at index 9.
      r.status = std::stoi(line.substr(9, 3));
    } else {
      // "Connection: close" has its colon at 10, which gives the name "Connection" and, from index
      // 12, the value "close".
      auto colon = line.find(": ");
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    if (eol == std::string::npos) break;
    at = eol + 2;
  }
  return r;
}

// Fetches `url` and gathers the answer in the same form as the raw exchange, apart from the status
// line. A failed call returns with `answered` false, which the rows without an answer could also
// accept.
Reply client_get(const std::string& url) {
  Reply r;
  auto client = http::Client::create({5000, 30000});
  EXPECT_TRUE(client.ok());
  http::Request req;
  req.url = url;
  http::Handlers h;
  // The choice does not depend on the status, so the page of a 400 is gathered just like that of a
  // 200.
  h.on_head = [](const http::ResponseHead&) { return http::BodyAction::Read; };
  // The body may come in several pieces. The handler holds `r` by reference, which is fine because
  // `perform` runs within this function.
  h.on_data = [&](std::span<const std::uint8_t> d) {
    r.body.append(reinterpret_cast<const char*>(d.data()), d.size());
    return true;
  };
  auto head = (*client)->perform(req, h);
  if (!head) return r;
  r.answered = true;
  r.status = head->status;
  r.headers = head->headers;
  return r;
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

constexpr const char* kMismatch = "Google sign-in failed: unexpected sign-in callback (state mismatch)";

// One exchange seen from both ends: what the peer is sent back, and what the app gets from its
// await.
struct Row {
  const char* name;
  Peer peer;
  std::string request;  // {S}: the listen's state; {SU}: it in upper case
  int status;           // 0: no answer at all
  // Separate from the status because a 200 can carry the failure page, as it does when the
  // provider reports an error. Not read when `status` is 0.
  bool success_page;
  bool ok;              // await's result: the code, or an error text
  std::string result;
};

// Builds a request line of exactly `total` bytes, line ending included. For 8192, the start counts
// 29 - 3 + 36 = 62 bytes and the end 11, which leaves 8119 bytes of padding. A total below 73
// would wrap the unsigned subtraction.
std::string padded_line(std::size_t total) {
  std::string start = "GET /cb?code=c&state={S}&pad=";
  std::string end = " HTTP/1.1\r\n";
  // {S} stands for 36 characters once replaced.
  return start + std::string(total - (start.size() - 3 + 36) - end.size(), 'a') + end;
}

// The exchange is over before the await begins, so each outcome has to be kept until the app asks
// for it.
TEST(Listener, AnswersEveryCallbackOnceAndHandsOverItsOutcome) {
  // Some rows differ only in a detail: `code=` succeeds with an empty code, while a bare `code`
  // counts as missing, and a code wins over an error in the same query. The two padded lines fix
  // the limit at 8192 bytes with the line ending counted, one byte more being refused without an
  // answer.
  const std::vector<Row> rows = {
      {"matching state, percent escapes kept", Peer::Client, "/cb?code=4%2F0AbC+x%20y&state={S}", 200, true, true,
       "4%2F0AbC+x%20y"},
      {"mismatched state", Peer::Client, "/cb?code=c&state=00000000-0000-4000-8000-000000000000", 400, false, false,
       kMismatch},
      {"state differing in case only", Peer::Client, "/cb?code=c&state={SU}", 400, false, false, kMismatch},
      {"no query", Peer::Client, "/cb", 400, false, false, kMismatch},
      {"code twice keeps the last", Peer::Client, "/cb?code=first&state={S}&code=second", 200, true, true, "second"},
      {"code with error", Peer::Client, "/cb?error=access_denied&code=c&state={S}", 200, true, true, "c"},
      {"error alone", Peer::Client, "/cb?state={S}&error=access_denied", 200, false, false,
       "Google sign-in failed: access_denied"},
      {"neither code nor error", Peer::Client, "/cb?state={S}&scope=email&code", 200, false, false,
       "Google sign-in failed: missing authorization code"},
      {"empty code", Peer::Client, "/cb?code=&state={S}", 200, true, true, ""},
      {"other path without state", Peer::Raw, "GET /favicon.ico HTTP/1.1\r\n", 400, false, false, kMismatch},
      {"unicode white space splits", Peer::Raw, "GET\xe3\x80\x80/cb?code=c&state={S}\xc2\xa0HTTP/1.1\r\n", 200, true,
       true, "c"},
      {"peer closes before the line feed", Peer::RawThenHalf, "GET /cb?code=abc&state={S}", 200, true, true, "abc"},
      {"line of exactly the limit", Peer::Raw, padded_line(8192), 200, true, true, "c"},
      {"bytes that are not UTF-8", Peer::Raw, "GET /cb?code=\xff&state={S} HTTP/1.1\r\n", 0, false, false,
       "Google sign-in failed: read request: stream did not contain valid UTF-8"},
      {"over-long line", Peer::Raw, padded_line(8193), 0, false, false,
       "Google sign-in failed: read request: request line longer than 8192 bytes"},
      {"silent peer", Peer::Raw, "", 0, false, false,
       "Google sign-in failed: read request: no request line within 300 ms"},
  };
  Limits limits;
  // The silent peer has to wait this limit out, and its expected text quotes the 300 ms, so the
  // two must change together.
  limits.read_limit = milliseconds(300);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    App app;
    auto l = listen(app, limits);
    ASSERT_TRUE(l.ok()) << l.error();
    // The state exists only once `listen` has returned, so the markers are filled in here. "{SU}"
    // does not contain "{S}", so neither replacement disturbs the other.
    const std::string request = replace_all(replace_all(row.request, "{SU}", upper(l->state)), "{S}", l->state);
    const std::string base = "http://127.0.0.1:" + std::to_string(l->port);
    Reply reply = row.peer == Peer::Client ? client_get(base + request)
                                           : raw_exchange(l->port, request, row.peer == Peer::RawThenHalf);
    auto outcome = await_sign_in(app, limits);

    if (row.status == 0) {
      EXPECT_FALSE(reply.answered);
    } else {
      ASSERT_TRUE(reply.answered);
      EXPECT_EQ(reply.status, row.status);
      if (row.peer != Peer::Client) {
        // The client helper leaves `status_line` empty, so only raw peers can check the reason
        // phrase.
        EXPECT_EQ(reply.status_line, row.status == 200 ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 Bad Request");
      }
      const std::string& page = sign_in_page(row.success_page ? Page::Success : Page::Failure);
      const std::vector<std::pair<std::string, std::string>> headers = {
          {"Content-Type", "text/html; charset=utf-8"},
          {"Content-Length", std::to_string(page.size())},
          {"Connection", "close"}};
      // Compares the whole list in order, so an added, missing or moved header fails the row.
      EXPECT_EQ(reply.headers, headers);
      EXPECT_EQ(reply.body, page);
      // The page must not repeat the secret state back to the browser.
      EXPECT_EQ(reply.body.find(l->state), std::string::npos);
    }
    EXPECT_EQ(outcome.ok(), row.ok) << (outcome.ok() ? *outcome : outcome.error());
    EXPECT_EQ(outcome.ok() ? *outcome : outcome.error(), row.result);
    // One connection only: the listener is gone once the outcome is out.
    int again = connect_to(l->port);
    EXPECT_LT(again, 0);
    if (again >= 0) ::close(again);
  }
}

// The title must appear both in the tab title and in the heading, and the accent colour must have
// replaced its placeholder.
TEST(Listener, PagesCarryOnlyTheirFixedTexts) {
  const std::string ok = sign_in_page(Page::Success);
  const std::string bad = sign_in_page(Page::Failure);
  for (const auto& [page, title, accent] : {std::tuple{ok, "Finishing sign-in", "#57bd9c"},
                                             std::tuple{bad, "Sign-in failed", "#dd6a52"}}) {
    EXPECT_NE(page.find(std::string("<title>") + title + " · ORLA Quill</title>"), std::string::npos);
    EXPECT_NE(page.find(std::string("</span>") + title + "</h1>"), std::string::npos);
    EXPECT_NE(page.find(std::string("background:") + accent), std::string::npos);
    EXPECT_EQ(page.find("__ACCENT__"), std::string::npos);
  }
  EXPECT_NE(ok.find("M20 6 9 17l-5-5"), std::string::npos);
  EXPECT_NE(bad.find("M12 16.6v.3"), std::string::npos);
  EXPECT_NE(bad.find("Close this tab and try again from the app."), std::string::npos);
}

// A stand-in for the provider's authorization endpoint: it sends the browser
// back to the redirect address with a code, as the real one does.
TEST(Listener, BrowserFollowingTheProvidersRedirectDeliversTheCodeUnchanged) {
  // The escape `%2B` and the plain slash must both arrive as they are; decoding anywhere on the
  // way would turn the escape into a plus sign.
  const std::string code = "4/0AeaYSHB%2Bq-x_y~z";
  httplib::Server provider;
  // Closes each connection after one request, so stopping the server need not wait for an idle
  // one.
  provider.set_keep_alive_max_count(1);
  provider.Get("/o/oauth2/v2/auth", [&](const httplib::Request& req, httplib::Response& res) {
    // The parameter comes back decoded and can be used as an address at once, while `code` is
    // appended without further escaping.
    res.set_redirect(req.get_param_value("redirect_uri") + "?code=" + code + "&state=" + req.get_param_value("state"));
  });
  const int port = provider.bind_to_any_port("127.0.0.1");
  // The port is already bound, so it is known before this thread starts; the loop that follows
  // waits until the server is running.
  std::thread serving([&] { provider.listen_after_bind(); });
  while (!provider.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  App app;
  auto l = listen(app);
  ASSERT_TRUE(l.ok()) << l.error();
  const std::string redirect = "http://127.0.0.1:" + std::to_string(l->port) + "/cb";
  auto client = http::Client::create();
  ASSERT_TRUE(client.ok());
  http::Request start;
  // The redirect address travels as a single query value, so its own punctuation has to be
  // escaped.
  start.url = "http://127.0.0.1:" + std::to_string(port) + "/o/oauth2/v2/auth?redirect_uri=" +
              httplib::detail::encode_query_param(redirect) + "&state=" + l->state;
  auto head = (*client)->perform(start, {});
  ASSERT_TRUE(head.ok()) << head.error();
  // The client reports the redirect instead of following it, so the test plays the browser and
  // fetches the target itself.
  ASSERT_EQ(head->status, 302);
  Reply back = client_get(head->redirect_url);
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, sign_in_page(Page::Success));
  auto got = await_sign_in(app);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, code);
  // Makes `listen_after_bind` return; the join would otherwise wait forever.
  provider.stop();
  serving.join();
}

// Builds a complete request head, blank line included, unlike the raw rows above, which stop after
// the request line. The code goes in unescaped.
std::string callback(const ListenResult& l, const std::string& code) {
  return "GET /cb?code=" + code + "&state=" + l.state + " HTTP/1.1\r\n\r\n";
}

// Entries of a /proc/self folder (threads in `task`, descriptors in `fd`).
std::size_t proc_entries(const char* dir) {
  std::size_t n = 0;
  // For `fd` the count includes the descriptor this iterator holds open. Each count has the same
  // extra one, so differences stay right.
  for (const auto& e : std::filesystem::directory_iterator(std::string("/proc/self/") + dir)) {
    (void)e;
    ++n;
  }
  return n;
}

// Polls `done` for up to ten seconds.
bool eventually(const std::function<bool()>& done) {
  // The condition is tested before the clock, so one that already holds returns at once.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); !done();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Probing an open port makes a real connection, which a listener that serves just one would spend
// on it. Probe a live listener only when its sign-in is no longer needed.
bool port_closed(std::uint16_t port) {
  int fd = connect_to(port);
  if (fd >= 0) ::close(fd);
  return fd < 0;
}

TEST(Slot, ASecondListenWinsAndTheFirstOutcomeIsDropped) {
  App app;
  auto first = listen(app);
  auto second = listen(app);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->port, second->port);
  EXPECT_NE(first->state, second->state);
  // The second listen stopped the first: its port closes, the second serves.
  EXPECT_TRUE(eventually([&] { return port_closed(first->port); }));
  EXPECT_EQ(raw_exchange(second->port, callback(*second, "two"), false).status, 200);
  auto got = await_sign_in(app);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "two");
  // The first await took the receiver out of the slot, so nothing is left to wait for.
  EXPECT_EQ(await_sign_in(app).error(), "oauth: no listen in progress");
}

TEST(Slot, ManyListensLeaveOneListenerAlive) {
  App app;
  // Both counts are taken before the first listen, so that whatever the process already had open
  // does not matter.
  const std::size_t threads = proc_entries("task");
  const std::size_t fds = proc_entries("fd");
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 300; ++i) {
    auto l = listen(app);
    ASSERT_TRUE(l.ok()) << i << ": " << l.error();
    ports.push_back(l->port);
  }
  // The listener's socket and stop switch are all that stay open.
  EXPECT_TRUE(eventually([&] { return proc_entries("task") <= threads + 1 && proc_entries("fd") <= fds + 2; }))
      << proc_entries("task") << " threads (" << threads << " before), " << proc_entries("fd") << " descriptors ("
      << fds << " before)";
  // Samples every 37th port, leaving out the last listen. The system may give a freed port out
  // again, so an earlier number equal to the live one is skipped.
  for (std::size_t i = 0; i + 1 < ports.size(); i += 37)
    if (ports[i] != ports.back()) { EXPECT_TRUE(port_closed(ports[i])) << ports[i]; }
  EXPECT_FALSE(port_closed(ports.back()));
}

TEST(Slot, AnAwaitOnAStoppedListenerIsInterrupted) {
  App app;
  ASSERT_TRUE(listen(app).ok());
  Result<std::string> got = err("not yet");
  // The thread writes `got`, and the test reads it only after the join, so the two never touch it
  // at once.
  std::thread waiter([&] { got = await_sign_in(app); });
  // The await holds the first receiver once the slot is empty.
  ASSERT_TRUE(eventually([&] { return sign_in_state(app).pending.lock()->get() == nullptr; }));
  // This must not start before the slot is seen empty, or the waiter could pick up the second
  // receiver and wait for the wrong sign-in.
  auto second = listen(app);
  ASSERT_TRUE(second.ok());
  waiter.join();
  EXPECT_EQ(got.error(), "Google sign-in was interrupted");
  EXPECT_EQ(raw_exchange(second->port, callback(*second, "two"), false).status, 200);
  auto two = await_sign_in(app);
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ(*two, "two");
}

TEST(Slot, AwaitWithoutListenAndAfterTheOnlyAwait) {
  App app;
  EXPECT_EQ(await_sign_in(app).error(), "oauth: no listen in progress");
  Limits limits;
  limits.accept_deadline = milliseconds(50);
  ASSERT_TRUE(listen(app, limits).ok());
  EXPECT_EQ(await_sign_in(app, limits).error(), "Google sign-in failed: timed out waiting for sign-in");
  // A sign-in that timed out uses up the slot just as a successful one does.
  EXPECT_EQ(await_sign_in(app, limits).error(), "oauth: no listen in progress");
}

TEST(Slot, AwaitGivesUpAtItsOwnLimit) {
  App app;
  Limits limits;
  limits.accept_deadline = milliseconds(2000);
  // Far shorter than the accept deadline, so the await ends first and gives its own text, not the
  // listener's "timed out waiting for sign-in".
  limits.await_limit = milliseconds(50);
  auto l = listen(app, limits);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(await_sign_in(app, limits).error(), "Google sign-in timed out");
  // The listener goes on to its own deadline; its outcome then finds nobody.
}

// Works on the channel alone, without a listener. Moving the sender into an inner scope destroys
// it before the wait, which must then report an interruption and not a timeout.
TEST(Slot, ADroppedSenderIsAnInterruption) {
  auto [sender, receiver] = one_shot<SignInOutcome>();
  { auto gone = std::move(sender); }
  EXPECT_EQ(wait_for_sign_in(receiver, milliseconds(5000)).error(), "Google sign-in was interrupted");
}

TEST(Slot, AFailedThreadStartLeavesTheEarlierSignInInPlace) {
  App app;
  auto first = listen(app);
  ASSERT_TRUE(first.ok());
  // Takes the place of the thread start and never runs the function it is given.
  auto failing = [](std::function<void()>) -> Status { return err("Resource temporarily unavailable (os error 11)"); };
  auto second = listen(app, {}, failing);
  EXPECT_EQ(second.error(), "oauth: could not start the sign-in listener: Resource temporarily unavailable (os error 11)");
  // The first listener still answers, so a failed start must neither stop it nor replace its
  // receiver.
  EXPECT_EQ(raw_exchange(first->port, callback(*first, "kept"), false).status, 200);
  auto got = await_sign_in(app);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "kept");
}

TEST(Slot, APoisonedSlotRefusesListenAndAwait) {
  App app;
  try {
    // The guard has to be a named local so that it is still held at the throw; unwinding then
    // releases it and poisons the slot.
    auto slot = sign_in_state(app).pending.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(listen(app).error(), "oauth: state poisoned");
  EXPECT_EQ(await_sign_in(app).error(), "oauth: state poisoned");
}

TEST(Commands, ListenAnswersPortThenAFreshVersion4State) {
  App app;
  CommandTable t;
  register_commands(t);
  Answer a = test::run_command(app, t, "google_oauth_listen", Json::object(), Exec::Sync);
  ASSERT_FALSE(a.is_error()) << a.error;
  ASSERT_EQ(a.json.size(), 2u);
  EXPECT_EQ(a.json.begin().key(), "port");
  EXPECT_GT(a.json["port"].get<int>(), 0);
  const std::string state = a.json["state"].get<std::string>();
  // The third group starts with the version digit 4 and the fourth with 8, 9, a or b, as in a
  // random UUID; capital letters are refused.
  EXPECT_TRUE(std::regex_match(state, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << state;
  EXPECT_EQ(raw_exchange(a.json["port"].get<std::uint16_t>(),
                         "GET /cb?code=xyz&state=" + state + " HTTP/1.1\r\n\r\n", false)
                .status,
            200);
  // The two commands share nothing but `app`, so the pending sign-in must be found there.
  Answer got = test::run_command(app, t, "google_oauth_await", Json::object(), Exec::Blocking);
  ASSERT_FALSE(got.is_error()) << got.error;
  EXPECT_EQ(got.json, Json("xyz"));
}

}  // namespace
}  // namespace desktop::oauth
