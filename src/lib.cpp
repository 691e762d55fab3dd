/*
 * Claims the single instance first, so a second process ends with status 0 before it opens a log
 * or allocates state. After that come logging, the app's state and the command table, which the
 * host's loop uses until exit.
 */
#include "lib.h"

#include "base/log.h"
#include "platform/known_folders.h"

namespace desktop {

CommandTable build_command_table() {
  CommandTable t;
  register_app_commands(t);
  register_index_commands(t);
  register_vault_open_commands(t);
  register_vault_commands(t);
  return t;
}

int run(ShellHost& host, int argc, char** argv) {
  if (!host.claim_single_instance(argc, argv)) return 0;

  auto log_dir = platform::known_folders().app_log_dir();
  log::init(log_dir ? &*log_dir : nullptr);

  // Managed state lives for the whole process; never released at exit.
  auto* app = new App();
  app->shell = &host;
  static const CommandTable table = build_command_table();

  return host.run_event_loop(*app, table, [] { return ok_status(); });
}

}  // namespace desktop
