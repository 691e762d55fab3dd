// Start-up: the `run` sequence, the setup step's order and the command table.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/dispatch.h"
#include "platform/shell.h"

namespace desktop {

namespace shell {
struct AppContext;
}

// The main window as the setup step and its watchdog drive it. Hosts carry
// calls made on other threads out on the main thread.
class MainWindow {
 public:
  struct Monitor {
    double work_w = 0;  // work area in physical pixels
    double work_h = 0;
    double scale = 0;
  };
  virtual ~MainWindow() = default;
  virtual Status set_decorations(bool on) = 0;
  virtual std::optional<Monitor> current_monitor() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual Status set_size(double width, double height) = 0;  // logical pixels
  virtual Status center() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Status show() = 0;
  virtual Status focus() = 0;
};

// A desktop host (GTK window or headless server) as `run` drives it.
class ShellHost : public platform::Shell {
 public:
  // Single instance: false when another instance took the command line over
  // (this process then ends with status 0).
  virtual bool claim_single_instance(int argc, char** argv) = 0;
  // Builds the shell from the application configuration (kept alive by
  // `run` for the whole process). An error ends the process.
  virtual Status build(const shell::AppContext& context) {
    (void)context;
    return ok_status();
  }
  // Builds the shell around the app and the dispatcher, runs `setup` once when
  // the event loop starts, and runs the loop. Returns the exit status.
  virtual int run_event_loop(App& app, const CommandTable& table, std::function<Status()> setup) = 0;
  // Registers one deep-link URL scheme with the operating system.
  virtual Status register_url_scheme(const std::string& scheme) {
    (void)scheme;
    return ok_status();
  }
  // The window `main`; nullptr when this host has none.
  virtual MainWindow* main_window() { return nullptr; }
};

// Every command whose handler exists, from each module's registration.
CommandTable build_command_table();

// The whole start-up: facilities, logging, managed state, dispatcher, event
// loop. Returns the process exit status.
int run(ShellHost& host, int argc, char** argv);

// After the event loop: with the host taking no more calls, the work under way
// ends in order (agent run cancelled, project watchers and the open vault's
// threads stopped and joined, the pools run dry and their threads joined),
// so nothing runs while the process's static state goes. False when a task
// was still running at the time limit.
bool shutdown_app(App& app);

// The setup step: runs once on the main thread when the event loop starts.
Status setup_app(App& app, ShellHost& host, const shell::AppContext& context);

// Sizes and centres the window on its monitor's work area (or skips silently).
void size_main_window(MainWindow& window);

// Shows the window after 1.5 s when the front end has not revealed it.
void reveal_watchdog(MainWindow* window, App* app);

}  // namespace desktop
