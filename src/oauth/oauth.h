// Google sign-in through the system browser: a one-shot HTTP listener on the
// IPv4 loopback address catches the browser's final redirect and hands the
// authorization code (or a failure text) to the awaiting command. The back
// end builds no authorization URL and exchanges no code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/result.h"
#include "base/locked.h"
#include "core/dispatch.h"
#include "platform/pipe_io.h"
#include "platform/shell.h"

namespace desktop {

namespace oauth {

inline constexpr const char* kLogTarget = "desktop_lib::oauth";

struct SignInOutcome {
  enum class Kind { Success, Failure };
  Kind kind = Kind::Failure;
  std::string text;  // the code exactly as it stood in the request line, or the failure message

  static SignInOutcome success(std::string code) { return {Kind::Success, std::move(code)}; }
  static SignInOutcome failure(std::string message) { return {Kind::Failure, std::move(message)}; }
};

// The pending sign-in slot's content.
struct OAuthPending {
  explicit OAuthPending(OneShotReceiver<SignInOutcome> r) : receiver(std::move(r)) {}
  OneShotReceiver<SignInOutcome> receiver;
};

// The sign-in's state on the application handle; `pending` is taken before
// `listener` where both are held.
struct SignInState {
  Locked<std::shared_ptr<OAuthPending>> pending;
  // Stops the one running sign-in listener; a later listen raises it.
  Locked<std::shared_ptr<platform::Canceller>> listener;
};
SignInState& sign_in_state(App& app);

// Every wait and bound of the flow; tests shrink them.
struct Limits {
  std::chrono::milliseconds accept_deadline{180'000};
  std::chrono::milliseconds accept_poll{100};
  // From the accept to the request line's line feed (or the peer's close).
  std::chrono::milliseconds read_limit{10'000};
  std::size_t line_limit = 8192;
  std::chrono::milliseconds await_limit{185'000};
};

struct ListenResult {
  std::uint16_t port = 0;
  std::string state;
};

// The members of the callback's query that count, taken as they stand.
struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};
// The request target is the line's second piece split at Unicode white space;
// `line` is valid UTF-8.
CallbackQuery parse_request_line(std::string_view line);

// Starts a thread running `body`; fails with the operating system's text.
using ThreadStarter = std::function<Status(std::function<void()> body)>;
Status start_detached_thread(std::function<void()> body);

// google_oauth_listen: binds 127.0.0.1:0, starts the listener thread and
// puts its receiver into the pending slot (replacing an earlier one). The
// listener before it is stopped, so one lives at a time.
Result<ListenResult> listen(App& app, const Limits& limits = {},
                            const ThreadStarter& start_thread = start_detached_thread);

// google_oauth_await: takes the receiver out of the slot and waits for the
// listener's outcome; the code on success.
Result<std::string> await_sign_in(App& app, const Limits& limits = {});

// Maps one listener's outcome (or its absence) to the command's answer.
Result<std::string> wait_for_sign_in(OneShotReceiver<SignInOutcome>& receiver, std::chrono::milliseconds limit);

// The listener thread: serves exactly one connection on `listen_fd` (owned),
// then sends exactly one outcome; once `stop` is raised it ends at once and
// sends none.
void serve_oauth_callback(int listen_fd, std::string expected_state, OneShotSender<SignInOutcome> sender,
                          Limits limits, const platform::Canceller& stop);

// google_oauth_return_to_app: brings the window `main` to the front; window
// failures are logged, never reported.
void return_to_app(platform::Shell* shell);

enum class Page { Success, Failure };
// The self-contained answer page; it holds only fixed texts.
std::string render_sign_in_page(std::string_view title, std::string_view message, Page page);
const std::string& sign_in_page(Page page);

void register_commands(CommandTable& t);

}  // namespace oauth

}  // namespace desktop
