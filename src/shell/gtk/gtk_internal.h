// Pieces of the GTK host shared by its source files.
#pragma once

#include <atomic>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/lib.h"
#include "dashboard/view_scheme.h"
#include "platform/dialogs.h"
#include "shell/app_config.h"
#include "shell/bridge.h"
#include "shell/single_instance.h"

namespace desktop::shell::gtk {

inline constexpr const char* kAppScheme = "quill";
inline constexpr const char* kAssetScheme = "asset";
inline constexpr const char* kViewScheme = "pelmar-view";
inline constexpr const char* kIpcScheme = "ipc";
inline constexpr const char* kAppOrigin = "quill://localhost";

class GtkHost;

// The window `main` for the setup step; calls from other threads are carried
// out on the main thread.
class GtkMainWindow final : public MainWindow {
 public:
  explicit GtkMainWindow(GtkHost& host) : host_(host) {}
  Status set_decorations(bool on) override;
  std::optional<Monitor> current_monitor() override;
  std::optional<Monitor> primary_monitor() override;
  Status set_size(double width, double height) override;
  Status center() override;
  Result<bool> is_visible() override;
  Status show() override;
  Status focus() override;

 private:
  GtkHost& host_;
};

class GtkDialogs final : public platform::Dialogs {
 public:
  explicit GtkDialogs(GtkHost& host) : host_(host) {}
  std::optional<platform::DialogLocation> pick_folder(const platform::DialogOptions& opts) override;
  std::optional<std::vector<platform::DialogLocation>> pick_files(const platform::DialogOptions& opts,
                                                                  platform::Selection selection) override;
  std::optional<platform::DialogLocation> save_file(const platform::DialogOptions& opts) override;

 private:
  GtkHost& host_;
};

class GtkHost final : public ShellHost, public BridgeHost {
 public:
  GtkHost();
  ~GtkHost() override;

  // ShellHost
  bool claim_single_instance(int argc, char** argv) override;
  Status build(const AppContext& context) override;
  int run_event_loop(App& app, const CommandTable& table, std::function<Status()> setup) override;
  Status register_url_scheme(const std::string& scheme) override;
  MainWindow* main_window() override { return window_ ? &main_window_ : nullptr; }

  // platform::Shell
  void emit(std::string_view event, const Json& payload) override;
  Status emit_to_page(std::string_view label, std::string_view event, const Json& payload) override;
  bool page_alive(std::string_view label) override;
  std::uint64_t page_generation() const override { return page_generation_.load(); }
  Status run_on_main(std::function<void()> f) override;
  platform::Dialogs& dialogs() override { return dialogs_; }
  void admit_vault_scope(const std::filesystem::path& folder) override;
  void withdraw_vault_scope(const std::filesystem::path& folder) override;
  // Dashboard links (gtk_child_views.cpp).
  Status create_child_view(const std::string& window, platform::ChildViewSpec spec) override;
  std::optional<std::string> webview_window(const std::string& label) override;
  Status request_window(const std::string& label, platform::WindowRequest request) override;
  Status set_child_view_bounds(const std::string& label, const platform::ViewBounds& bounds) override;
  Status show_child_view(const std::string& label) override;
  Status hide_child_view(const std::string& label) override;
  Status close_child_view(const std::string& label) override;

  // BridgeHost
  void push(std::string frame) override;
  bool framework_command(const std::string& name, const Json& args, const WebViewRef& caller,
                         std::function<void(Answer)> resolve) override;

  // Runs `f` on the main thread and waits for it (inline when already there).
  void run_on_main_and_wait(const std::function<void()>& f);
  bool on_main_thread() const;

  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  App* app() const { return app_; }
  const AppContext* context() const { return context_; }
  Bridge* bridge() const { return bridge_.get(); }

  // The admitted vault folders the asset protocol serves from.
  std::vector<std::filesystem::path> vault_scopes();

  // Scheme handlers (gtk_schemes.cpp).
  void serve_app(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request);
  void serve_view(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request);
  // The dashboard view scheme's service over `state` (run_event_loop starts it).
  void start_view_service(App& app);

  // Ends the loop: the web view is shut down first so its last writes land.
  void quit(int status);

 private:
  void create_window();
  void drain_frames();
  void on_handover(Handover h);
  void open_external(const std::string& url, std::function<void(Answer)> resolve);
  void open_file(const std::string& path, std::function<void(Answer)> resolve);
  void reveal_files(const std::vector<std::string>& paths, std::function<void(Answer)> resolve);
  void restart(std::function<void(Answer)> resolve);
  void window_command(const std::string& cmd, const Json& args, std::function<void(Answer)> resolve);
  void connect_drag_and_drop();

  // A child web view and what it was created with.
  struct ChildView {
    WebKitWebView* view = nullptr;
    platform::ChildViewSpec spec;
  };
  WebKitWebContext* child_context();

  friend class GtkMainWindow;
  friend struct DragState;

  App* app_ = nullptr;
  const CommandTable* table_ = nullptr;
  const AppContext* context_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<SingleInstance> instance_;
  std::vector<std::string> argv_;

  GMainLoop* loop_ = nullptr;
  bool loop_gone_ = false;
  int exit_status_ = 0;
  GThread* main_thread_ = nullptr;
  WebKitWebsiteDataManager* data_manager_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> page_alive_{false};  // the main web view exists
  std::atomic<std::uint64_t> page_generation_{0};  // one up per main-frame document
  GtkWidget* child_layer_ = nullptr;  // a GtkFixed over the main web view
  WebKitWebContext* child_context_ = nullptr;
  std::map<std::string, std::unique_ptr<ChildView>> children_;  // main thread only
  std::unique_ptr<dashboard::ViewService> view_service_;
  GtkMainWindow main_window_{*this};
  GtkDialogs dialogs_{*this};

  std::mutex frames_mu_;
  std::vector<std::string> frames_;
  bool drain_posted_ = false;

  std::mutex state_mu_;
  std::vector<std::string> current_deep_link_;
  std::vector<std::filesystem::path> scopes_;
  bool first_reveal_logged_ = false;

 public:
  struct Drag;
  std::unique_ptr<Drag> drag_;
};

// The system clipboard on GTK (gtk_clipboard.cpp).
void install_gtk_clipboard();

}  // namespace desktop::shell::gtk
