/*
 * Exposes Google sign-in as three commands meant to run in order: listen opens a loopback port and
 * answers it with a state value, await yields the authorization code, and the last brings the main
 * window forward. Await takes the pending sign-in that listen stored, so it fails without one.
 */
#include "base/log.h"
#include "core/state.h"
#include "oauth/oauth.h"

namespace desktop::oauth {

void return_to_app(platform::Shell* shell) {
  // A null shell is treated like a missing window: logged, then nothing more.
  auto window = shell ? shell->webview_window("main") : std::nullopt;
  if (!window) {
    log::warn(kLogTarget, "[oauth] sign-in completed but the main window was unavailable");
    return;
  }
  using platform::WindowRequest;
  // Each request is tried even if the one before failed; failures are only logged, so the command
  // still answers normally.
  if (auto s = shell->request_window(*window, WindowRequest::Unminimize); !s)
    log::warn(kLogTarget, "[oauth] could not unminimize the app after sign-in: {}", s.error());
  if (auto s = shell->request_window(*window, WindowRequest::Show); !s)
    log::warn(kLogTarget, "[oauth] could not show the app after sign-in: {}", s.error());
  if (auto s = shell->request_window(*window, WindowRequest::Focus); !s)
    log::warn(kLogTarget, "[oauth] could not focus the app after sign-in: {}", s.error());
}

void register_commands(CommandTable& t) {
  t.add("google_oauth_listen", Exec::Sync, [](Call& c) -> Answer {
    QUILL_TRY(auto r, listen(c.app));
    return Answer(Json{{"port", r.port}, {"state", r.state}});
  });
  // The wait may last minutes: it runs on the blocking pool, never holding
  // a worker or the slot's lock.
  t.add("google_oauth_await", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto code, await_sign_in(c.app));
    return Answer(Json(code));
  });
  t.add("google_oauth_return_to_app", Exec::Sync, [](Call& c) -> Answer {
    return_to_app(c.app.shell);
    return Answer(Json());
  });
}

}  // namespace desktop::oauth
