// What the back end asks of the desktop shell. Two hosts implement it: the
// GTK window and the headless loopback server.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/dialogs.h"

namespace desktop::platform {

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an app-wide event to every window's page.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // Sends an event only to the app's own page in the web view `label` (never
  // to frames inside it or to child web views). Fails when that page is gone.
  virtual Status emit_to_page(std::string_view label, std::string_view event, const Json& payload) {
    (void)label;
    (void)event;
    (void)payload;
    return err("this host has no page for events");
  }
  // Whether that page is there to receive such events.
  virtual bool page_alive(std::string_view label) {
    (void)label;
    return false;
  }

  // Runs `f` on the main thread (the GLib main loop). Fails with the shell's
  // error text when the loop is gone.
  virtual Status run_on_main(std::function<void()> f) = 0;

  // The native file dialogs (blocking; shown on the main thread).
  virtual Dialogs& dialogs() = 0;

  // The file-system and asset scopes: what the page may read directly and
  // load as assets. The opening admits the vault folder (recursively) once it
  // is open and withdraws the vault it replaced. Hosts that serve files
  // override both; the default admits nothing.
  virtual void admit_vault_scope(const std::filesystem::path& folder) { (void)folder; }
  virtual void withdraw_vault_scope(const std::filesystem::path& folder) { (void)folder; }
};

}  // namespace desktop::platform
