// Start-up: the `run` sequence, the setup step's order and the command table.
#pragma once

#include <functional>
#include <memory>

#include "dispatch.h"
#include "platform/shell.h"
#include "state.h"

namespace desktop {

// A desktop host (GTK window or headless server) as `run` drives it.
class ShellHost : public platform::Shell {
 public:
  // Single instance: false when another instance took the command line over
  // (this process then ends with status 0).
  virtual bool claim_single_instance(int argc, char** argv) = 0;
  // Builds the shell around the app and the dispatcher, runs `setup` once when
  // the event loop starts, and runs the loop. Returns the exit status.
  virtual int run_event_loop(App& app, const CommandTable& table, std::function<Status()> setup) = 0;
};

// Every command whose handler exists, from each module's registration.
CommandTable build_command_table();

// The whole start-up: facilities, logging, managed state, dispatcher, event
// loop. Returns the process exit status.
int run(ShellHost& host, int argc, char** argv);

// Registration functions of the modules (one per command group).
void register_app_commands(CommandTable& t);
void register_index_commands(CommandTable& t);
void register_vault_open_commands(CommandTable& t);
void register_vault_commands(CommandTable& t);

}  // namespace desktop
