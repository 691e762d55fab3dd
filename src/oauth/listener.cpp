#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "base/hash.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "core/state.h"
#include "oauth/oauth.h"
#include "platform/pipe_io.h"

namespace desktop::oauth {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The request target is the second piece of the line split at Unicode white
// space; only its query counts, taken as it stands (no percent-decoding).
std::string_view request_target(std::string_view line) {
  int piece = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t start = i;
    if (unicode::is_white_space(unicode::next_code_point(line, i))) continue;
    std::size_t end = i;
    while (i < line.size()) {
      if (unicode::is_white_space(unicode::next_code_point(line, i))) break;
      end = i;
    }
    if (++piece == 2) return line.substr(start, end - start);
  }
  return {};
}

}  // namespace

CallbackQuery parse_request_line(std::string_view line) {
  const std::string_view target = request_target(line);
  CallbackQuery cb;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return cb;
  std::string_view query = target.substr(q + 1);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (const auto eq = pair.find('='); eq != std::string_view::npos) {
      const std::string_view key = pair.substr(0, eq);
      std::string value(pair.substr(eq + 1));
      if (key == "code") cb.code = std::move(value);
      else if (key == "state") cb.state = std::move(value);
      else if (key == "error") cb.error = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return cb;
}

namespace {

std::string limit_text(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Waits up to `ms` for `fd` to become readable or `stop` to be raised:
// 1 readable, 0 nothing yet, -1 stopped, -2 a failed poll (errno set).
int wait_readable(int fd, const platform::Canceller& stop, int ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
  const int ready = ::poll(p, 2, ms);
  if (ready < 0) return errno == EINTR ? 0 : -2;
  if (stop.cancelled() || p[1].revents != 0) return -1;
  return ready > 0 ? 1 : 0;
}

// Everything up to and including the first line feed, or what arrived before
// the peer closed. Bounded in bytes and in time, so a silent or endless peer
// cannot hold the thread or grow its memory.
Result<std::string> read_request_line(int fd, const Limits& limits, Clock::time_point accepted,
                                      const platform::Canceller& stop) {
  const auto deadline = accepted + limits.read_limit;
  std::string line;
  char chunk[8192];
  while (true) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return err(fmt::format("no request line within {}", limit_text(limits.read_limit)));
    const int ready = wait_readable(fd, stop, static_cast<int>(left.count()));
    if (ready == -1) return err("stopped");
    if (ready == -2) return err(last_os_error());
    if (ready == 0) continue;
    const std::size_t room = std::min(sizeof chunk, limits.line_limit - line.size());
    const ssize_t n = ::recv(fd, chunk, room, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return err(last_os_error());
    }
    if (n == 0) break;
    const std::string_view got(chunk, static_cast<std::size_t>(n));
    if (const auto lf = got.find('\n'); lf != std::string_view::npos) {
      line.append(got.substr(0, lf + 1));
      break;
    }
    line.append(got);
    if (line.size() >= limits.line_limit)
      return err(fmt::format("request line longer than {} bytes", limits.line_limit));
  }
  if (!unicode::is_valid_utf8(line)) return err("stream did not contain valid UTF-8");
  return line;
}

void write_answer(int fd, bool ok, Page page) {
  const std::string& body = sign_in_page(page);
  const std::string head = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      ok ? "200 OK" : "400 Bad Request", body.size());
  const std::string all = head + body;
  std::size_t sent = 0;
  while (sent < all.size()) {
    const ssize_t n = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went away: nothing to tell it
    sent += static_cast<std::size_t>(n);
  }
}

// Reads the one request and answers it; the outcome for the waiting command,
// nothing when a later listen stopped this one.
std::optional<SignInOutcome> serve_connection(platform::UniqueFd conn, std::string_view expected_state, const Limits& limits,
                               Clock::time_point accepted, const platform::Canceller& stop) {
  // Accepted sockets start in blocking mode on Linux; reads are bounded by poll.
  platform::UniqueFd reader(::fcntl(conn.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader.valid()) return SignInOutcome::failure("clone stream: " + last_os_error());

  auto line = read_request_line(reader.get(), limits, accepted, stop);
  if (!line) {
    if (stop.cancelled()) return std::nullopt;
    return SignInOutcome::failure("read request: " + line.error());
  }

  CallbackQuery cb = parse_request_line(*line);
  if (!cb.state || *cb.state != expected_state) {
    write_answer(conn.get(), false, Page::Failure);
    return SignInOutcome::failure("unexpected sign-in callback (state mismatch)");
  }
  if (cb.code) {
    write_answer(conn.get(), true, Page::Success);
    return SignInOutcome::success(std::move(*cb.code));
  }
  write_answer(conn.get(), true, Page::Failure);
  if (cb.error) return SignInOutcome::failure(std::move(*cb.error));
  return SignInOutcome::failure("missing authorization code");
}

std::optional<SignInOutcome> serve(int listen_fd, std::string_view expected_state, const Limits& limits,
                    const platform::Canceller& stop) {
  const int flags = ::fcntl(listen_fd, F_GETFL);
  if (flags < 0 || ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return SignInOutcome::failure("could not arm loopback listener");

  const auto deadline = Clock::now() + limits.accept_deadline;
  while (true) {
    const int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) return serve_connection(platform::UniqueFd(conn), expected_state, limits, Clock::now(), stop);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return SignInOutcome::failure("loopback accept failed: " + last_os_error());
    if (Clock::now() >= deadline) return SignInOutcome::failure("timed out waiting for sign-in");
    // The poll stands in for the sleep between accepts, so a stop ends it at once.
    if (wait_readable(listen_fd, stop, static_cast<int>(limits.accept_poll.count())) == -1) return std::nullopt;
  }
}

// What the listener thread owns; released with the thread's function.
struct ListenerJob {
  platform::UniqueFd socket;
  std::string state;
  OneShotSender<SignInOutcome> sender;
  Limits limits;
  std::shared_ptr<platform::Canceller> stop;
};

}  // namespace

void serve_oauth_callback(int listen_fd, std::string expected_state, OneShotSender<SignInOutcome> sender,
                          Limits limits, const platform::Canceller& stop) {
  platform::UniqueFd socket(listen_fd);
  auto outcome = serve(listen_fd, expected_state, limits, stop);
  socket.reset();
  // Stopped: the sender goes without a message, so an await that already
  // took this receiver hears an interruption. A receiver that is gone (a
  // later listen replaced it) drops the outcome.
  if (outcome) sender.send(std::move(*outcome));
}

Status start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return err(os_error_text(e.code()));
  }
  return ok_status();
}

SignInState& sign_in_state(App& app) { return app.state<SignInState>(); }

Result<ListenResult> listen(App& app, const Limits& limits, const ThreadStarter& start_thread) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return err("oauth: bind loopback: " + last_os_error());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(0);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 128) != 0)
    return err("oauth: bind loopback: " + last_os_error());
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return err("oauth: local addr: " + last_os_error());
  ListenResult result{ntohs(addr.sin_port), uuid_v4()};

  auto [sender, receiver] = one_shot<SignInOutcome>();
  auto slot = sign_in_state(app).pending.lock();
  if (slot.poisoned()) return err("oauth: state poisoned");
  auto stop = std::make_shared<platform::Canceller>();
  auto job =
      std::make_shared<ListenerJob>(ListenerJob{std::move(fd), result.state, std::move(sender), limits, stop});
  // The slot changes only once the thread runs: a failed start leaves the
  // earlier sign-in in place, and the job's socket closes with the job.
  auto started = start_thread([job] {
    serve_oauth_callback(job->socket.release(), std::move(job->state), std::move(job->sender), job->limits,
                         *job->stop);
  });
  if (!started) return err("oauth: could not start the sign-in listener: " + started.error());
  *slot = std::make_shared<OAuthPending>(std::move(receiver));
  // One listener a flow: the one before ends now instead of holding its
  // thread and port for the rest of its deadline.
  std::shared_ptr<platform::Canceller> earlier;
  {
    auto current = sign_in_state(app).listener.lock();
    earlier = std::exchange(*current, std::move(stop));
  }
  if (earlier) earlier->cancel();
  return result;
}

Result<std::string> wait_for_sign_in(OneShotReceiver<SignInOutcome>& receiver, milliseconds limit) {
  bool timed_out = false;
  auto outcome = receiver.recv_for(limit, &timed_out);
  if (timed_out) return err("Google sign-in timed out");
  if (!outcome) return err("Google sign-in was interrupted");
  if (outcome->kind == SignInOutcome::Kind::Success) return std::move(outcome->text);
  return err("Google sign-in failed: " + outcome->text);
}

Result<std::string> await_sign_in(App& app, const Limits& limits) {
  std::shared_ptr<OAuthPending> pending;
  {
    auto slot = sign_in_state(app).pending.lock();
    if (slot.poisoned()) return err("oauth: state poisoned");
    pending = std::move(*slot);
    *slot = nullptr;
  }
  if (!pending) return err("oauth: no listen in progress");
  try {
    return wait_for_sign_in(pending->receiver, limits.await_limit);
  } catch (const std::exception& e) {
    return err(std::string("oauth: await task failed: ") + e.what());
  }
}

}  // namespace desktop::oauth
