#include "app/lib.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent_runner/agent_runner.h"
#include "base/log.h"
#include "base/pool.h"
#include "checks/checks.h"
#include "core/dispatch.h"
#include "core/relaunch.h"
#include "core/state.h"
#include "dashboard/dashboard.h"
#include "dashboard_remote/dashboard_remote.h"
#include "docstate/docstate.h"
#include "index/access.h"
#include "keychain/keychain.h"
#include "notes/notes.h"
#include "oauth/oauth.h"
#include "platform/known_folders.h"
#include "shell/app_config.h"
#include "shell/window_size.h"
#include "tarnel_engine/tarnel_engine.h"
#include "tarnel_provider/tarnel_provider.h"
#include "tarnel_local/tarnel_local.h"
#include "tarnel_local/watch.h"
#include "vault/vault.h"
#include "vault_open/vault_open.h"

namespace desktop {

CommandTable build_command_table() {
  CommandTable t;
  core::register_commands(t);
  index::register_commands(t);
  vault_open::register_commands(t);
  vault::register_commands(t);
  notes::register_commands(t);
  docstate::register_commands(t);
  checks::register_commands(t);
  tarnel_engine::register_commands(t);
  tarnel_provider::register_commands(t);
  tarnel_local::register_commands(t);
  agent_runner::register_commands(t);
  dashboard::register_commands(t);
  dashboard_remote::register_commands(t);
  oauth::register_commands(t);
  keychain::register_commands(t);
  return t;
}

int run(ShellHost& host, int argc, char** argv) {
  // The single-instance facility comes first: a second launch hands its
  // command line over and ends here.
  if (!host.claim_single_instance(argc, argv)) return 0;

  auto log_dir = platform::known_folders().app_log_dir();
  log::init(log_dir ? &*log_dir : nullptr);

  // The handle, with every module's state on it, lives for the whole process
  // and is never released at exit. The host's facilities (view scheme,
  // opener, dialogs, file system, process, deep links) come with the shell it
  // builds from the configuration.
  auto* app = new App();
  app->shell = &host;
  static const CommandTable table = build_command_table();

  // Built on a thread of its own with an 8 MiB stack; ends the process with
  // status 101 when that fails.
  static const shell::AppContext context =
      shell::generate_context_on_config_thread(shell::EmbeddedAssetTable::builtin());

  if (auto built = host.build(context); !built) {
    std::fprintf(stderr, "error while running the application: %s\n", built.error().c_str());
    return 101;
  }
  const int code = host.run_event_loop(*app, table, [app, &host] { return setup_app(*app, host, context); });
  if (!shutdown_app(*app)) {
    // A task that outlived the limit would meet static state being torn
    // down: the process ends without that teardown.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

bool shutdown_app(App& app) {
  constexpr auto kLimit = std::chrono::seconds(10);
  auto stop_background = [&app] {
    if (auto n = tarnel_local::project_watches().unwatch_all(); !n)
      log::warn(log::kLib, "[shutdown] project watchers: {}", n.error());
    vault_open::close_vault_work(app);
  };
  agent_runner::cancel_active_run(app);
  stop_background();
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  // Blocking tasks may still hand work to the worker pool: they go first.
  const bool done = blocking_pool().shut_down(deadline) && worker_pool().shut_down(deadline);
  if (!done) {
    log::warn(log::kLib, "[shutdown] tasks still running after {} s", kLimit.count());
    return false;
  }
  // A call that was under way may have opened a vault or a watch since.
  stop_background();
  return true;
}

Status setup_app(App& app, ShellHost& host, const shell::AppContext& context) {
  agent_runner::warm_agent_detection(app);
  // No update source is configured: the updater has nothing to register.

  // Deep-link schemes: stop at the first failure; the outcome is discarded.
  for (const auto& scheme : context.deep_link.schemes) {
    if (!host.register_url_scheme(scheme)) break;
  }

  if (core::relaunch::consume_relaunch_marker(core::relaunch::background_relaunch_marker_path(), core::relaunch::now_unix_ms())) {
    app.state<core::relaunch::BackgroundLaunch>().value.store(true);
  }

  MainWindow* window = host.main_window();
  if (!window) return ok_status();
  QUILL_CHECK(window->set_decorations(false));
  size_main_window(*window);
  // A watchdog that cannot start is fatal (std::thread throws).
  std::thread(reveal_watchdog, window, &app).detach();
  return ok_status();
}

void size_main_window(MainWindow& window) {
  auto monitor = window.current_monitor();
  if (!monitor) monitor = window.primary_monitor();
  if (!monitor) return;
  auto size = shell::size_for_work_area(monitor->work_w, monitor->work_h, monitor->scale);
  if (!size) return;
  if (auto set = window.set_size(size->width, size->height); !set) {
    log::warn(log::kLib, "[window] could not size the window to the screen: {}", set.error());
    return;
  }
  (void)window.center();
  log::info(log::kLib, "{}", shell::sized_log_line(*size));
}

void reveal_watchdog(MainWindow* window, App* app) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto visible = window->is_visible();
  if (visible && *visible) return;
  log::warn(log::kLib, "[window] frontend never revealed the window in 1500ms; showing it anyway");
  (void)window->show();
  if (!app->state<core::relaunch::BackgroundLaunch>().value.load()) (void)window->focus();
}

}  // namespace desktop
