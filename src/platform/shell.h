// What the back end asks of the desktop shell. Two hosts implement it: the
// GTK window and the headless loopback server.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/dialogs.h"

namespace desktop::platform {

// A child web view's area in the window's logical pixels.
struct ViewBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// What a child web view is created with. The page is an outside one: the
// child gets nothing of ours (no bridge, no schemes, no script of ours).
struct ChildViewSpec {
  std::string label;
  std::string url;
  ViewBounds bounds;
  // Asked before each navigation; false cancels it.
  std::function<bool(const std::string& url)> allow_navigation;
  // Told each time a page load has finished.
  std::function<void()> on_load_finished;
};

// What a window can be asked to do from any thread.
enum class WindowRequest { Unminimize, Show, Focus };

inline constexpr std::string_view kNoChildViews = "Dashboard links need the desktop window";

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

  // Child web views over a window (dashboard links), looked up by label.
  // Every call may come from any thread; the host carries it out on the main
  // thread. Failures are the shell's own texts. Hosts without child views
  // refuse the creation.
  virtual Status create_child_view(const std::string& window_label, ChildViewSpec spec) {
    (void)window_label;
    (void)spec;
    return err(std::string(kNoChildViews));
  }
  // The label of the window that holds the web view `label`; nullopt when
  // there is no such web view.
  virtual std::optional<std::string> webview_window(const std::string& label) {
    if (label == "main") return std::string("main");
    return std::nullopt;
  }
  // Posts one request for the window `label` to the main thread and returns
  // without waiting for it to take effect; fails with the shell's text when
  // the window or the event loop is gone. Hosts without windows succeed.
  virtual Status request_window(const std::string& label, WindowRequest request) {
    (void)label;
    (void)request;
    return ok_status();
  }
  virtual Status set_child_view_bounds(const std::string& label, const ViewBounds& bounds) {
    (void)label;
    (void)bounds;
    return err(std::string(kNoChildViews));
  }
  virtual Status show_child_view(const std::string& label) {
    (void)label;
    return err(std::string(kNoChildViews));
  }
  virtual Status hide_child_view(const std::string& label) {
    (void)label;
    return err(std::string(kNoChildViews));
  }
  virtual Status close_child_view(const std::string& label) {
    (void)label;
    return err(std::string(kNoChildViews));
  }
};

}  // namespace desktop::platform
