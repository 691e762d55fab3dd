/*
 * Runs the app on GTK: one window, its web view and the loop that drives both. The order is
 * claim_single_instance, build, run_event_loop: build reads the stored argv_, and run_event_loop
 * needs the context_ and view_ that build sets. Page requests come in through custom schemes, and
 * framework commands end up in framework_command; events go out as frames that push queues and
 * drain_frames evaluates as script. Other threads reach GTK through run_on_main or
 * run_on_main_and_wait. Quitting clears the widget pointers, so later work must test window_ and
 * view_ first.
 */
#include "shell/gtk/gtk_host.h"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "base/pool.h"
#include "core/clipboard.h"
#include "platform/known_folders.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/opener.h"
#include "shell/url_scheme.h"

namespace desktop::shell::gtk {
namespace fs = std::filesystem;

namespace {

// The web process's memory budget: its caches go at half of it.
constexpr guint kWebProcessMemoryLimitMb = 256;

Json size_json(int w, int h) { return Json{{"width", w}, {"height", h}}; }
Json position_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// Gives JSON null for no monitor. GDK reports geometry in application pixels, so sizes and
// positions are multiplied by the scale factor into physical ones: 1920x1080 at factor 2 becomes
// 3840x2160.
Json monitor_json(GdkMonitor* m) {
  if (!m) return Json();
  GdkRectangle geo, work;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  const int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return Json{{"name", model ? Json(model) : Json()},
              {"size", size_json(geo.width * s, geo.height * s)},
              {"position", position_json(geo.x * s, geo.y * s)},
              {"workArea", {{"position", position_json(work.x * s, work.y * s)}, {"size", size_json(work.width * s, work.height * s)}}},
              {"scaleFactor", s}};
}

// Falls back to the primary monitor while the window has no GdkWindow, that is before it is
// realized. The primary one can itself be null, so the result needs a test.
GdkMonitor* monitor_of(GtkWindow* w) {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return nullptr;
  GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
  if (gw) return gdk_display_get_monitor_at_window(d, gw);
  return gdk_display_get_primary_monitor(d);
}

// Holds the work area, without panels and docks, in physical pixels; nullopt when there is no
// monitor.
std::optional<MainWindow::Monitor> monitor_info(GdkMonitor* m) {
  if (!m) return std::nullopt;
  GdkRectangle work;
  gdk_monitor_get_workarea(m, &work);
  const double s = gdk_monitor_get_scale_factor(m);
  return MainWindow::Monitor{work.width * s, work.height * s, s};
}

// Runs a posted function once: G_SOURCE_REMOVE ends the source, after which GLib calls
// delete_function to free the heap copy made in run_on_main.
gboolean run_function(gpointer p) {
  (*static_cast<std::function<void()>*>(p))();
  return G_SOURCE_REMOVE;
}
void delete_function(gpointer p) { delete static_cast<std::function<void()>*>(p); }

}  // namespace

// ---- drag and drop: the web view's own handling is replaced -------------

struct GtkHost::Drag {
  // Local paths from the last uri list received; empty until the data has arrived.
  std::vector<std::string> paths;
  // Set when the hover's data has come in and "enter" goes out; "over" and "leave" are held back
  // until then.
  bool have_paths = false;
  // Keeps on_drag_motion from asking for the data again on later motions of the same hover.
  bool requested = false;
  // Set by on_drag_drop, so that the next data to arrive is reported as "drop" and not as "enter".
  bool dropping = false;
  // True from the first motion until the leave; the next motion after a leave starts a fresh
  // hover.
  bool inside = false;
  // Last pointer position in widget coordinates; drag_payload scales it.
  double x = 0, y = 0;
};

namespace {

// GTK gives the position in application pixels and the page expects physical ones, so (100, 50) at
// scale factor 2 goes out as (200, 100).
Json drag_payload(GtkHost& host, const char* type, const GtkHost::Drag& d) {
  const int s = host.web_view() ? gtk_widget_get_scale_factor(GTK_WIDGET(host.web_view())) : 1;
  return drag_drop_payload(type, d.paths, d.x * s, d.y * s);
}

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// Follows the pointer during a drag over the page. The first motion resets the state and asks for
// the uri list, whose answer comes later through on_drag_data_received; motions before that emit
// nothing, later ones emit "over".
gboolean on_drag_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer p) {
  auto& host = *static_cast<GtkHost*>(p);
  auto& d = *host.drag_;
  d.x = x;
  d.y = y;
  if (!d.inside) {
    d.inside = true;
    d.have_paths = false;
    d.requested = false;
    d.paths.clear();
  }
  if (!d.requested) {
    d.requested = true;
    gtk_drag_get_data(w, ctx, uri_list_atom(), time);
  } else if (d.have_paths) {
    host.emit("drag-drop", drag_payload(host, "over", d));
  }
  // With no default flags set on the destination GTK does not answer the source by itself, so the
  // copy action is confirmed here at every motion. TRUE then keeps the web view's own handler from
  // running.
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

// Runs once the loop is idle. If a drop has set dropping or a new motion has set inside by then,
// no "leave" is due; otherwise the paths are cleared first, so "leave" carries an empty list.
gboolean emit_leave_later(gpointer p) {
  auto& host = *static_cast<GtkHost*>(p);
  auto& d = *host.drag_;
  if (!d.dropping && !d.inside) {
    d.paths.clear();
    host.emit("drag-drop", drag_payload(host, "leave", d));
  }
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* w, GdkDragContext*, guint, gpointer p) {
  auto& host = *static_cast<GtkHost*>(p);
  // The signal returns nothing, so stopping the emission by name is what keeps the web view's own
  // leave handler from running.
  g_signal_stop_emission_by_name(w, "drag-leave");
  host.drag_->inside = false;
  // A drop also begins with a leave: tell them apart once the drop had its chance.
  if (host.drag_->have_paths) g_idle_add(emit_leave_later, &host);
}

gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer p) {
  auto& host = *static_cast<GtkHost*>(p);
  auto& d = *host.drag_;
  // The hover's data is not reused: the list is requested again, and dropping tells
  // on_drag_data_received to treat the answer as the drop. TRUE accepts the drop, which obliges a
  // later gtk_drag_finish.
  d.dropping = true;
  d.x = x;
  d.y = y;
  gtk_drag_get_data(w, ctx, uri_list_atom(), time);
  return TRUE;
}

// Receives the answers to both requests, the one made while hovering and the one made at the drop,
// and sends "enter" or "drop" accordingly.
void on_drag_data_received(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                           gpointer p) {
  auto& host = *static_cast<GtkHost*>(p);
  auto& d = *host.drag_;
  g_signal_stop_emission_by_name(w, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(file);
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  if (d.dropping) {
    d.paths = std::move(paths);
    host.emit("drag-drop", drag_payload(host, "drop", d));
    // Success, but no deletion: the source keeps its files. Resetting the whole state afterwards
    // readies it for the next drag.
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    d = GtkHost::Drag{};
    return;
  }
  if (!d.have_paths) {
    d.have_paths = true;
    d.paths = std::move(paths);
    host.emit("drag-drop", drag_payload(host, "enter", d));
  }
}

}  // namespace

// Replaces the drop target that WebKit set up. Default flags of 0 leave the replies to the drag
// source to the handlers connected here. drag_ must exist before they are connected, since they
// use it directly.
void GtkHost::connect_drag_and_drop() {
  drag_ = std::make_unique<Drag>();
  GtkWidget* w = GTK_WIDGET(view_);
  gtk_drag_dest_unset(w);
  gtk_drag_dest_set(w, static_cast<GtkDestDefaults>(0), nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_dest_add_uri_targets(w);
  g_signal_connect(w, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(w, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(w, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(w, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
}

// ---- the host ------------------------------------------------------------

GtkHost::GtkHost() : main_thread_(g_thread_self()) {}

GtkHost::~GtkHost() = default;

// main_thread_ is first the constructing thread and is set again in build to the one that
// initialised GTK.
bool GtkHost::on_main_thread() const { return g_thread_self() == main_thread_; }

// False is returned in one case: another instance has the primary role and this launch should end.
// If the lock cannot be taken, for lack of a folder or through an error, the app starts without it
// rather than not at all.
bool GtkHost::claim_single_instance(int argc, char** argv) {
  // Kept first, because the hand-over below, the deep link in build and the arguments for restart
  // are taken from it.
  argv_.assign(argv, argv + argc);
  auto dir = single_instance_dir(platform::known_folders());
  if (!dir) {
    std::fputs("[single-instance] no runtime or cache folder; running without the single-instance lock\n", stderr);
    return true;
  }
  auto si = SingleInstance::acquire(*dir);
  if (!si) {
    std::fprintf(stderr, "[single-instance] %s; running without the single-instance lock\n", si.error().c_str());
    return true;
  }
  if ((*si)->role() == SingleInstance::Role::Secondary) {
    // A failure to read the working folder leaves cwd empty, and the hand-over still goes ahead.
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (auto sent = (*si)->hand_over(Handover{argv_, cwd.string()}); !sent) {
      std::fprintf(stderr, "[single-instance] %s\n", sent.error().c_str());
    }
    return false;
  }
  // Kept for the later stages: run_event_loop serves later launches through it, and restart
  // releases it early.
  instance_ = std::move(*si);
  return true;
}

// Must run before run_event_loop, which needs context_ and the view made here. The reference is
// stored as a pointer, so the context has to outlive the host's use of it.
Status GtkHost::build(const AppContext& context) {
  context_ = &context;
  // Portals are not needed and, with none running, each call can hang for
  // the D-Bus time-out: file choosers use GTK's own dialog.
  ::setenv("GTK_USE_PORTAL", "0", 1);
  if (!gtk_init_check(nullptr, nullptr)) return err("cannot open the display");
  main_thread_ = g_thread_self();
  // The first launch's own deep link is the current one too.
  if (auto link = deep_link_from_args(argv_, context.deep_link.schemes)) current_deep_link_ = {*link};
  create_window();
  install_gtk_clipboard();
  return ok_status();
}

// Builds the parts in the order WebKit needs: the data manager and pressure settings go into the
// context, the schemes and user script are in place before the view, and the window takes the view
// last. The page itself is loaded later by run_event_loop.
void GtkHost::create_window() {
  const auto& k = platform::known_folders();
  std::string data_dir, cache_dir;
  // Without a known folder nullptr is passed below and WebKit picks its own default place.
  if (auto local = k.app_local()) data_dir = (*local / "webkit").string();
  if (k.cache) cache_dir = (*k.cache / platform::kAppIdentifier / "webkit").string();
  data_manager_ = webkit_website_data_manager_new("base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(),
                                                  "base-cache-directory", cache_dir.empty() ? nullptr : cache_dir.c_str(),
                                                  nullptr);
  // One page that never navigates: no page or memory caches (document viewer),
  // and the web process drops its caches and collects early under memory
  // pressure instead of at a third of the machine's memory.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  // In megabytes. With the fractions below, caches start to go at 0.5 x 256 = 128 MB and stricter
  // measures begin at 0.8 x 256, about 205 MB; usage is checked every 5 seconds.
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMb);
  // Strict first: each threshold must stay below the one above it.
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.8);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 5.0);
  web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager_,
                                                 "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context_);
  // Secure, so that using these schemes does not count as mixed content, and CORS enabled, so that
  // a page of one scheme can send requests to another.
  for (const char* s : {kAppScheme, kAssetScheme, kViewScheme, kIpcScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(sm, s);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, s);
  }
  // The host goes in as a bare pointer with no destroy callback, so it must outlive the context.
  auto reg = [this](const char* scheme, void (*fn)(WebKitURISchemeRequest*, gpointer)) {
    webkit_web_context_register_uri_scheme(web_context_, scheme, fn, this, nullptr);
  };
  reg(kAppScheme, [](WebKitURISchemeRequest* r, gpointer p) { static_cast<GtkHost*>(p)->serve_app(r); });
  reg(kAssetScheme, [](WebKitURISchemeRequest* r, gpointer p) { static_cast<GtkHost*>(p)->serve_asset(r); });
  reg(kViewScheme, [](WebKitURISchemeRequest* r, gpointer p) { static_cast<GtkHost*>(p)->serve_view(r); });
  reg(kIpcScheme, [](WebKitURISchemeRequest* r, gpointer p) { static_cast<GtkHost*>(p)->serve_ipc(r); });

  // The bridge script runs only in the top frame of the app's own pages.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const char* allow[] = {"quill://localhost/*", nullptr};
  const std::string script(bridge_page_script());
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // Composited layers cost the web process about 110 MB on a software renderer
  // and the page has nothing that needs them; WebGL2 (the graph) still gets its
  // own context under this policy.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (std::getenv("QUILL_WEBKIT_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  // Context and content manager can be set at construction only, so the schemes and the script had
  // to be ready by now.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", ucm,
                                       "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  // Lets emit_to_page accept events; quit sets it back.
  page_alive_ = true;
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
                     // Counted when a new document is committed, reloads included, so that
                     // channels opened by the earlier document stop delivering.
                     if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<GtkHost*>(p)->page_generation_;
                   }),
                   this);

  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer p) -> gboolean {
                     auto& host = *static_cast<GtkHost*>(p);
                     // Responses are left to WebKit. The two remaining kinds are both navigation
                     // decisions, which makes the cast below valid.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     const std::string url = uri ? uri : "";
                     const guint mods = webkit_navigation_action_get_modifiers(action);
                     const bool link = webkit_navigation_action_get_navigation_type(action) ==
                                       WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
                     // With Alt, Meta or Super held, a refused navigation is dropped instead of
                     // being passed to the system browser.
                     const bool meta_alt = (mods & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) != 0;
                     // Ctrl or Shift on a link asks for a new tab or window, so such a click is
                     // treated like a new-window request even when the target is the app itself.
                     const bool ctrl_shift = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
                     // New windows never open inside the app; links go to the system.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || (link && ctrl_shift)) {
                       webkit_policy_decision_ignore(decision);
                       if (!meta_alt && opener_allows_url(url)) host.open_external(url, nullptr);
                       return TRUE;
                     }
                     // Nothing moves the app's page away from the app: links go to the system browser.
                     if (!navigation_stays(url)) {
                       webkit_policy_decision_ignore(decision);
                       // Needs a clicked link: an address set by script is refused without opening
                       // a browser.
                       if (link && !meta_alt && opener_allows_url(url)) host.open_external(url, nullptr);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   this);
  // The page ends the app only through the process facility.
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
                     log::error(log::kLib, "[window] the web process ended ({}); reloading",
                                reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory limit");
                     // The reload commits a new document, which raises page_generation_ and so
                     // ends the channels of the page that died.
                     webkit_web_view_reload(v);
                   }),
                   nullptr);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  const auto& wc = context_->window;
  gtk_window_set_title(window_, wc.title.c_str());
  gtk_window_set_default_size(window_, wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  // Sets a floor for resizing; GDK_HINT_MIN_SIZE makes GTK read the two minimum fields and ignore
  // the rest of the struct.
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, wc.resizable);
  gtk_window_set_decorated(window_, wc.decorations);
  gtk_window_set_role(window_, wc.label.c_str());
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
  // Dashboard links lie in a layer over the page; input outside them passes
  // through to the page.
  child_layer_ = gtk_fixed_new();
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), child_layer_);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), child_layer_, TRUE);
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  // Shows the contents but not the window itself, which stays hidden until something shows it,
  // such as the show command or GtkMainWindow::show.
  gtk_widget_show_all(overlay);
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     // quit has destroyed the window by the time it returns; TRUE keeps GTK from
                     // running its own destroy on top.
                     static_cast<GtkHost*>(p)->quit(0);
                     return TRUE;
                   }),
                   this);
  connect_drag_and_drop();
}

// Reads context_, so build must have run. The lookup puts a slash before the asset name, so "a.js"
// is read as "/a.js"; without embedded assets it answers with an error.
void GtkHost::start_view_service(App& app) {
  view_service_ = std::make_unique<dashboard::ViewService>(
      app, std::vector<std::string>{HostOrigins::gtk().view},
      [this](std::string_view asset) -> Result<std::vector<std::uint8_t>> {
        if (!context_->assets) return err("no embedded assets");
        return context_->assets->read("/" + std::string(asset));
      });
  view_service_->set_app_origin(std::string(kAppOrigin));
}

// Blocks until quit and returns the exit status given there. The bridge and the view service are
// made before the page loads, since its first requests may need them. If setup fails, the loop
// never starts and 101 is returned.
int GtkHost::run_event_loop(App& app, const CommandTable& table, std::function<Status()> setup) {
  app_ = &app;
  table_ = &table;
  bridge_ = std::make_unique<Bridge>(app, table, *context_, *this, std::vector<std::string>{kAppOrigin});
  start_view_service(app);
  loop_ = g_main_loop_new(nullptr, FALSE);

  if (instance_) {
    // Posted rather than handled in the callback, so that on_handover runs on the main thread with
    // the host's other work.
    instance_->serve([this](Handover h) {
      (void)run_on_main([this, h = std::move(h)]() mutable { on_handover(std::move(h)); });
    });
  }

  // The setup step runs before the page can send its first command.
  if (auto s = setup(); !s) {
    std::fprintf(stderr, "error while running the application: %s\n", s.error().c_str());
    return 101;
  }
  const std::string start = std::string(kAppOrigin) + "/" + (context_->window.url == "index.html" ? "" : context_->window.url);
  webkit_web_view_load_uri(view_, start.c_str());

  // A termination request ends the app the way closing its window does.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib delivers the signal through the main loop, not inside the signal handler itself, so
    // quit may call GTK here.
    g_unix_signal_add(sig, +[](gpointer p) -> gboolean {
      static_cast<GtkHost*>(p)->quit(0);
      return G_SOURCE_REMOVE;
    }, this);
  }

  g_main_loop_run(loop_);
  // From here run_on_main refuses work that no loop would pick up, and a later
  // run_on_main_and_wait from another thread returns without running its function.
  loop_gone_ = true;

  // Lets a new launch take over while this process is still winding down.
  if (instance_) instance_->release();
  // Dropping the last web view and its context lets WebKit write what the
  // page stored; give its processes a moment to finish.
  if (web_context_) {
    g_object_unref(web_context_);
    web_context_ = nullptr;
  }
  if (data_manager_) {
    g_object_unref(data_manager_);
    data_manager_ = nullptr;
  }
  GMainContext* ctx = g_main_context_default();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    // Handles what is pending without blocking and sleeps 10 ms when there is nothing, so the 300
    // ms pass without a busy loop.
    if (!g_main_context_iteration(ctx, FALSE)) g_usleep(10'000);
  }
  return exit_status_;
}

// May be called again: the window part runs once, because window_ is null afterwards, while the
// exit status takes the latest value. Ending the loop lets run_event_loop go on to its clean-up.
void GtkHost::quit(int status) {
  exit_status_ = status;
  if (window_) {
    gtk_widget_hide(GTK_WIDGET(window_));
    // Destroying the window takes the web view down with it.
    GtkWidget* w = GTK_WIDGET(window_);
    // The pointers are cleared before the destroy, so code that runs during it, or is still
    // queued, finds no window or view.
    window_ = nullptr;
    page_alive_ = false;
    view_ = nullptr;
    child_layer_ = nullptr;
    // The views live until the window is destroyed below, but their records go now; a signal in
    // between would reach a freed ChildView.
    for (auto& [label, child] : children_) g_signal_handlers_disconnect_by_data(child->view, child.get());
    children_.clear();
    gtk_widget_destroy(w);
  }
  if (loop_) g_main_loop_quit(loop_);
}

Status GtkHost::register_url_scheme(const std::string& scheme) {
  return register_url_scheme_handler(scheme, platform::known_folders());
}

// The newest link replaces the old one, so get_current answers with it from now on, and the page
// hears of it through the event. A launch without a link has no effect beyond the log line.
void GtkHost::on_handover(Handover h) {
  if (!context_) return;
  auto link = deep_link_from_args(h.args, context_->deep_link.schemes);
  log::info(log::kLib, "[single-instance] a second launch handed over its command line ({})",
            link ? "a deep link" : "ignored");
  if (!link) return;
  {
    std::lock_guard lock(state_mu_);
    current_deep_link_ = {*link};
  }
  // The running window is neither shown nor focused.
  emit("deep-link://new-url", Json::array({*link}));
}

void GtkHost::emit(std::string_view event, const Json& payload) { push(event_frame(event, payload)); }

Status GtkHost::emit_to_page(std::string_view label, std::string_view event, const Json& payload) {
  // Frames reach only the app's own page in the top frame (drain_frames).
  if (!page_alive(label)) return err("the app's page is gone");
  // Success means the frame was queued; drain_frames may still drop it if the page has moved on.
  push(event_frame(event, payload));
  return ok_status();
}

// True for the main window's label alone, from create_window until quit; child views do not count.
bool GtkHost::page_alive(std::string_view label) {
  return context_ && label == context_->window.label && page_alive_.load();
}

// When the calling thread owns the main context, GLib runs f at once inside this call; from
// another thread while the loop runs it is queued and may not have run on return.
Status GtkHost::run_on_main(std::function<void()> f) {
  if (loop_gone_) return err("the event loop is no longer running");
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_function, new std::function<void()>(std::move(f)),
                             delete_function);
  return ok_status();
}

// Runs f and returns when it is done. If the post is refused f does not run at all, so callers
// that must tell the difference set a failure value first and overwrite it inside f.
void GtkHost::run_on_main_and_wait(const std::function<void()>& f) {
  // Waiting on the main thread could block the very loop that has to run f, so it is called
  // directly.
  if (on_main_thread()) {
    f();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto posted = run_on_main([&] {
    f();
    // Notified while the lock is held: mu and cv live on the waiter's stack, and the waiter cannot
    // return and destroy them before this lock is dropped.
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  if (!posted) return;
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

// Queues a frame and posts a drain when none is pending: three pushes made before the drain runs
// give one drain with three frames in order.
void GtkHost::push(std::string frame) {
  bool post = false;
  {
    std::lock_guard lock(frames_mu_);
    frames_.push_back(std::move(frame));
    if (!drain_posted_) drain_posted_ = post = true;
  }
  // Outside the lock, since on the main thread drain_frames can run inside this very call and
  // takes frames_mu_ itself.
  if (post) (void)run_on_main([this] { drain_frames(); });
}

// Takes the whole queue at once and clears drain_posted_ under the same lock, so a frame pushed
// during delivery posts a new drain instead of being forgotten.
void GtkHost::drain_frames() {
  std::vector<std::string> frames;
  {
    std::lock_guard lock(frames_mu_);
    frames.swap(frames_);
    drain_posted_ = false;
  }
  // Frames already taken are dropped here and below, not kept for a later page.
  if (!view_) return;
  // Frames go only to the app's own page.
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri || std::string_view(uri).substr(0, std::string_view(kAppOrigin).size() + 1) != std::string(kAppOrigin) + "/")
    return;
  for (const auto& f : frames) {
    // A frame is JSON text and so can stand as the argument itself. The first half of the
    // expression makes the call a no-op on a page where the bridge script is not in place.
    const std::string js = "window.__QUILL__&&window.__QUILL__.__deliver(" + f + ")";
    webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

// Adding a folder twice has no effect, and one withdrawal removes it however often it was
// admitted. Paths are compared as written, with no links resolved.
void GtkHost::admit_vault_scope(const fs::path& folder) {
  std::lock_guard lock(state_mu_);
  for (const auto& s : scopes_)
    if (s == folder) return;
  scopes_.push_back(folder);
}

void GtkHost::withdraw_vault_scope(const fs::path& folder) {
  std::lock_guard lock(state_mu_);
  std::erase(scopes_, folder);
}

// Returns a copy, so callers can walk it without the lock while other threads change the list.
std::vector<fs::path> GtkHost::vault_scopes() {
  std::lock_guard lock(state_mu_);
  return scopes_;
}

// Launches the system's handler for an address. resolve may be null, as for clicked links, and
// then the outcome is dropped; otherwise it is called once, here for a refused address or in the
// callback.
void GtkHost::open_external(const std::string& url, std::function<void(Answer)> resolve) {
  if (!opener_allows_url(url)) {
    if (resolve) resolve(Answer(err(fmt::format("Not allowed to open url {}", url))));
    return;
  }
  // The callback takes a plain pointer, so the function moves to the heap and is deleted after its
  // call.
  auto* cb = resolve ? new std::function<void(Answer)>(std::move(resolve)) : nullptr;
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* res, gpointer p) {
        auto* cb = static_cast<std::function<void(Answer)>*>(p);
        GError* error = nullptr;
        gboolean ok = g_app_info_launch_default_for_uri_finish(res, &error);
        Answer a = ok ? Answer(Json()) : Answer(err(error ? error->message : "could not open the address"));
        if (error) g_error_free(error);
        if (cb) {
          (*cb)(std::move(a));
          delete cb;
        }
      },
      cb);
}

namespace {
// Hands a file: URI to its default application; `resolve` gets the outcome.
void launch_uri(const std::string& uri, std::function<void(Answer)> resolve) {
  // Unlike in open_external, the callback calls this without a test, so resolve must not be empty.
  auto* cb = new std::function<void(Answer)>(std::move(resolve));
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::function<void(Answer)>> cb(static_cast<std::function<void(Answer)>*>(p));
        GError* error = nullptr;
        gboolean ok = g_app_info_launch_default_for_uri_finish(res, &error);
        Answer a = ok ? Answer(Json()) : Answer(err(error ? error->message : "could not open the file"));
        if (error) g_error_free(error);
        (*cb)(std::move(a));
      },
      cb);
}

std::string file_uri(const std::filesystem::path& p) {
  GFile* f = g_file_new_for_path(p.c_str());
  char* uri = g_file_get_uri(f);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(f);
  return out;
}
}  // namespace

// opener_target settles the path against the current vault scopes; if it refuses, its error is the
// answer and nothing is launched.
void GtkHost::open_file(const std::string& path, std::function<void(Answer)> resolve) {
  auto target = shell::opener_target(path, vault_scopes());
  if (!target) return resolve(Answer(err(target.error())));
  launch_uri(file_uri(*target), std::move(resolve));
}

// The file manager's ShowItems call selects the entries; without one, the
// containing folder is opened instead.
void GtkHost::reveal_files(const std::vector<std::string>& paths, std::function<void(Answer)> resolve) {
  // The paths are all checked before anything opens, so one refused path fails the whole request.
  std::vector<std::filesystem::path> targets;
  for (const auto& p : paths) {
    auto t = shell::opener_target(p, vault_scopes());
    if (!t) return resolve(Answer(err(t.error())));
    targets.push_back(*t);
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& t : targets) g_variant_builder_add(&uris, "s", file_uri(t).c_str());
  struct Pending {
    std::function<void(Answer)> resolve;
    std::string folder_uri;
  };
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    // The builder was not handed to g_variant_new on this way out, so its memory has to be cleared
    // here.
    g_variant_builder_clear(&uris);
    return launch_uri(file_uri(targets.front().parent_path()), std::move(resolve));
  }
  // The containing folder of the first target is kept for the fallback in the callback.
  auto* pending = new Pending{std::move(resolve), file_uri(targets.front().parent_path())};
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1",
      "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        // Gives back the reference from g_bus_get_sync, which was held until the call ended.
        g_object_unref(source);
        if (reply) {
          g_variant_unref(reply);
          pending->resolve(Answer(Json()));
          return;
        }
        // An error, including no answer within the 5000 ms given above, leads to opening the
        // folder, whose outcome then becomes the answer.
        if (error) g_error_free(error);
        launch_uri(pending->folder_uri, std::move(pending->resolve));
      },
      pending);
}

void GtkHost::restart(std::function<void(Answer)> resolve) {
  // The new process must find the lock free, so let it go first.
  if (instance_) instance_->release();
  std::error_code ec;
  // The running binary replaces argv[0], which may be a bare name that g_spawn_async would not
  // look up without a search flag.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::vector<std::string> args = argv_;
  if (args.empty()) args.emplace_back();
  args[0] = exe.string();
  // The pointers refer into args, so args must not change until the spawn. The closing null marks
  // the end of the list.
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  GError* error = nullptr;
  // With ec set no spawn is tried and error stays null, which is why the message falls back to ec.
  // On failure the app stays open and the page gets the reason.
  if (ec || !g_spawn_async(nullptr, cargs.data(), nullptr, static_cast<GSpawnFlags>(0), nullptr, nullptr, nullptr,
                           &error)) {
    std::string msg = error ? error->message : ec.message();
    if (error) g_error_free(error);
    resolve(Answer(err(fmt::format("could not restart: {}", msg))));
    return;
  }
  resolve(Answer(Json()));
  quit(0);
}

// Must be called on the main thread, as window_command and quit use GTK directly. False leaves
// resolve uncalled, so the bridge can answer a command this host does not have.
bool GtkHost::framework_command(const std::string& name, const Json& args, const WebViewRef& caller,
                                std::function<void(Answer)> resolve) {
  (void)caller;
  auto bar = name.find('|');
  // Skips the 7 characters of "plugin:". For "plugin:window|show" the bar is at 13, so the plugin
  // is the 6 characters "window" and the command is "show". The name must have this form, with its
  // bar.
  const std::string plugin = name.substr(7, bar - 7);
  const std::string cmd = name.substr(bar + 1);
  // A missing key and a value that is not a string both give nullopt.
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };

  if (plugin == "window") {
    window_command(cmd, args, std::move(resolve));
    return true;
  }
  if (plugin == "opener" && cmd == "open_url") {
    auto url = str("url");
    if (!url) {
      resolve(Answer(err("invalid args `url` for command `open_url`: command open_url missing required key url")));
      return true;
    }
    open_external(*url, std::move(resolve));
    return true;
  }
  if (plugin == "opener" && cmd == "open_path") {
    auto path = str("path");
    if (!path) {
      resolve(Answer(err("invalid args `path` for command `open_path`: command open_path missing required key path")));
      return true;
    }
    open_file(*path, std::move(resolve));
    return true;
  }
  if (plugin == "opener" && cmd == "reveal_item_in_dir") {
    auto paths = shell::reveal_paths(args);
    if (!paths) {
      resolve(Answer(err(paths.error())));
      return true;
    }
    reveal_files(*paths, std::move(resolve));
    return true;
  }
  if (plugin == "process" && cmd == "exit") {
    int code = 0;
    // A missing or non-integer code means 0.
    if (auto it = args.find("code"); it != args.end() && it->is_number_integer()) code = it->get<int>();
    // Answered first, while the web view still exists; quit takes it down.
    resolve(Answer(Json()));
    quit(code);
    return true;
  }
  if (plugin == "process" && cmd == "restart") {
    restart(std::move(resolve));
    return true;
  }
  if (plugin == "deep-link" && cmd == "get_current") {
    std::lock_guard lock(state_mu_);
    // JSON null when no link was received, else an array with the newest one.
    resolve(current_deep_link_.empty() ? Answer(Json()) : Answer(Json(current_deep_link_)));
    return true;
  }
  if (plugin == "dialog" && (cmd == "open" || cmd == "save")) {
    const Json opts = args.contains("options") && args["options"].is_object() ? args["options"] : Json::object();
    platform::DialogOptions o;
    if (opts.contains("title") && opts["title"].is_string()) o.title = opts["title"].get<std::string>();
    if (opts.contains("defaultPath") && opts["defaultPath"].is_string()) {
      fs::path p = opts["defaultPath"].get<std::string>();
      // "/notes/a.md" for save gives the folder "/notes" and the suggested name "a.md"; an
      // existing folder, or a path for open, is taken whole as the start folder.
      if (cmd == "save" && !fs::is_directory(p)) {
        o.start_folder = p.parent_path();
        o.file_name = p.filename().string();
      } else {
        o.start_folder = p;
      }
    }
    if (opts.contains("filters") && opts["filters"].is_array()) {
      for (const auto& f : opts["filters"]) {
        // Entries that are not objects are skipped, not reported, while a filter without a name or
        // extensions is still added.
        if (!f.is_object()) continue;
        platform::FileFilter ff;
        if (f.contains("name") && f["name"].is_string()) ff.name = f["name"].get<std::string>();
        if (f.contains("extensions") && f["extensions"].is_array())
          for (const auto& e : f["extensions"])
            if (e.is_string()) ff.extensions.push_back(e.get<std::string>());
        o.filters.push_back(std::move(ff));
      }
    }
    const bool directory = opts.value("directory", false);
    const bool multiple = opts.value("multiple", false);
    // A choice with a local path becomes that path, one without becomes its URL.
    auto to_json = [](const platform::DialogLocation& l) -> Json {
      if (const auto* p = std::get_if<fs::path>(&l)) return p->string();
      return std::get<platform::DialogUrl>(l).text;
    };
    // Dialogs wait for the user: never on the main thread.
    blocking_pool().spawn([this, cmd, o, directory, multiple, to_json, resolve = std::move(resolve)] {
      // Save gives one path and ignores the directory and multiple options. Cancelling is answered
      // with null in each of the three branches.
      if (cmd == "save") {
        auto r = dialogs_.save_file(o);
        resolve(r ? Answer(to_json(*r)) : Answer(Json()));
      } else if (directory) {
        auto r = dialogs_.pick_folder(o);
        // The folder dialog picks one folder even with multiple set; the array then has just that
        // entry.
        resolve(r ? Answer(multiple ? Json::array({to_json(*r)}) : to_json(*r)) : Answer(Json()));
      } else {
        auto r = dialogs_.pick_files(o, multiple ? platform::Selection::Many : platform::Selection::One);
        if (!r || r->empty()) return resolve(Answer(Json()));
        if (!multiple) return resolve(Answer(to_json(r->front())));
        Json list = Json::array();
        for (const auto& l : *r) list.push_back(to_json(l));
        resolve(Answer(list));
      }
    });
    return true;
  }
  return false;
}

// Returns once the request is posted, not when the window has changed; a failure inside
// window_command is not reported.
Status GtkHost::request_window(const std::string& label, platform::WindowRequest request) {
  if (!context_ || label != context_->window.label) return err("window not found");
  std::string cmd = request == platform::WindowRequest::Unminimize ? "unminimize"
                    : request == platform::WindowRequest::Show     ? "show"
                                                                   : "set_focus";
  // The same code as the page's window commands; its answer has no one to go to.
  return run_on_main([this, cmd = std::move(cmd)] { window_command(cmd, Json::object(), [](Answer) {}); });
}

// Needs the main thread. An unknown command is answered with an error here, because
// framework_command reports the whole window plugin as handled.
void GtkHost::window_command(const std::string& cmd, const Json& args, std::function<void(Answer)> resolve) {
  (void)args;
  GtkWindow* w = window_;
  if (!w) return resolve(Answer(err("window not found")));
  GtkWidget* widget = GTK_WIDGET(w);
  GdkWindow* gw = gtk_widget_get_window(widget);
  // Before the window is realized there is no GdkWindow, and a state of 0 makes is_minimized and
  // is_fullscreen answer false.
  const GdkWindowState state = gw ? gdk_window_get_state(gw) : static_cast<GdkWindowState>(0);
  const int scale = gtk_widget_get_scale_factor(widget);
  // Captures by reference, so it may be used only inside this call.
  auto ok = [&] { resolve(Answer(Json())); };

  if (cmd == "show") {
    gtk_widget_show(widget);
    return ok();
  }
  if (cmd == "set_focus") {
    gtk_window_present(w);
    return ok();
  }
  if (cmd == "unminimize") {
    gtk_window_deiconify(w);
    return ok();
  }
  if (cmd == "minimize") {
    gtk_window_iconify(w);
    return ok();
  }
  if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
    return ok();
  }
  if (cmd == "close") {
    // Answered before quit clears the window and view; w must not be used after that.
    ok();
    return quit(0);
  }
  if (cmd == "start_dragging") {
    GdkDisplay* d = gtk_widget_get_display(widget);
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer || !gw) return resolve(Answer(err("no pointer to drag with")));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Button 1 is the left one; the window manager moves the window along from the pointer's
    // current root position.
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
    return ok();
  }
  if (cmd == "is_visible") return resolve(Answer(Json(static_cast<bool>(gtk_widget_get_visible(widget)))));
  if (cmd == "is_focused") return resolve(Answer(Json(static_cast<bool>(gtk_window_is_active(w)))));
  if (cmd == "is_maximized") return resolve(Answer(Json(static_cast<bool>(gtk_window_is_maximized(w)))));
  if (cmd == "is_minimized") return resolve(Answer(Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0)));
  if (cmd == "is_fullscreen") return resolve(Answer(Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0)));
  if (cmd == "is_decorated") return resolve(Answer(Json(static_cast<bool>(gtk_window_get_decorated(w)))));
  if (cmd == "is_resizable") return resolve(Answer(Json(static_cast<bool>(gtk_window_get_resizable(w)))));
  // These answers are fixed and do not reflect what the window manager allows.
  if (cmd == "is_maximizable" || cmd == "is_minimizable" || cmd == "is_closable" || cmd == "is_enabled")
    return resolve(Answer(Json(true)));
  if (cmd == "is_always_on_top") return resolve(Answer(Json(false)));
  if (cmd == "title") return resolve(Answer(Json(gtk_window_get_title(w) ? gtk_window_get_title(w) : "")));
  if (cmd == "scale_factor") return resolve(Answer(Json(scale)));
  if (cmd == "theme") return resolve(Answer(Json()));
  if (cmd == "inner_size" || cmd == "outer_size") {
    int width = 0, height = 0;
    // GTK measures in application pixels; a 1200x800 window at scale factor 2 is answered as
    // 2400x1600. Both commands get the same value.
    gtk_window_get_size(w, &width, &height);
    return resolve(Answer(size_json(width * scale, height * scale)));
  }
  if (cmd == "inner_position" || cmd == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    return resolve(Answer(position_json(x * scale, y * scale)));
  }
  if (cmd == "current_monitor") return resolve(Answer(monitor_json(monitor_of(w))));
  if (cmd == "primary_monitor") {
    GdkDisplay* d = gdk_display_get_default();
    return resolve(Answer(monitor_json(d ? gdk_display_get_primary_monitor(d) : nullptr)));
  }
  if (cmd == "available_monitors") {
    Json list = Json::array();
    GdkDisplay* d = gdk_display_get_default();
    // Testing d in the condition gives an empty list when there is no display.
    for (int i = 0; d && i < gdk_display_get_n_monitors(d); ++i) list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    return resolve(Answer(list));
  }
  if (cmd == "get_all_windows") return resolve(Answer(Json::array({context_->window.label})));
  resolve(Answer(err(fmt::format("plugin:window|{} is not supported on this desktop", cmd))));
}

// ---- the setup step's window operations ------------------------------------

Status GtkMainWindow::set_decorations(bool on) {
  // Does nothing and still reports success when the window is gone; center, show and focus do the
  // same.
  host_.run_on_main_and_wait([&] {
    if (host_.window()) gtk_window_set_decorated(host_.window(), on);
  });
  return ok_status();
}

std::optional<MainWindow::Monitor> GtkMainWindow::current_monitor() {
  std::optional<Monitor> m;
  host_.run_on_main_and_wait([&] {
    GdkWindow* gw = host_.window() ? gtk_widget_get_window(GTK_WIDGET(host_.window())) : nullptr;
    GdkDisplay* d = gdk_display_get_default();
    // The result stays nullopt until the window is realized, since there is no GdkWindow to look
    // up before.
    if (gw && d) m = monitor_info(gdk_display_get_monitor_at_window(d, gw));
  });
  return m;
}

std::optional<MainWindow::Monitor> GtkMainWindow::primary_monitor() {
  std::optional<Monitor> m;
  host_.run_on_main_and_wait([&] {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return;
    GdkMonitor* pm = gdk_display_get_primary_monitor(d);
    // Some displays, Wayland ones among them, name no primary monitor; the first one then stands
    // in.
    if (!pm && gdk_display_get_n_monitors(d) > 0) pm = gdk_display_get_monitor(d, 0);
    m = monitor_info(pm);
  });
  return m;
}

Status GtkMainWindow::set_size(double width, double height) {
  Status s = ok_status();
  host_.run_on_main_and_wait([&] {
    if (!host_.window()) {
      s = err("window not found");
      return;
    }
    // Rounded to whole application pixels. The default size counts while the window has not been
    // shown, the resize call for one already open.
    const int w = static_cast<int>(std::lround(width)), h = static_cast<int>(std::lround(height));
    gtk_window_set_default_size(host_.window(), w, h);
    gtk_window_resize(host_.window(), w, h);
  });
  return s;
}

Status GtkMainWindow::center() {
  host_.run_on_main_and_wait([&] {
    GtkWindow* w = host_.window();
    if (!w) return;
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = monitor_of(w);
    if (!m && d) m = gdk_display_get_monitor(d, 0);
    if (!m) return;
    GdkRectangle work;
    gdk_monitor_get_workarea(m, &work);
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    // Centres in the work area, which may start away from 0: a 1200x800 window in a 1920x1040 area
    // at (0, 40) moves to (360, 160). max places a window larger than the area at its top left
    // corner instead of outside it.
    gtk_window_move(w, work.x + std::max(0, (work.width - width) / 2), work.y + std::max(0, (work.height - height) / 2));
  });
  return ok_status();
}

Result<bool> GtkMainWindow::is_visible() {
  bool v = false;
  // False also when the window is gone or the loop has ended.
  host_.run_on_main_and_wait([&] { v = host_.window() && gtk_widget_get_visible(GTK_WIDGET(host_.window())); });
  return v;
}

Status GtkMainWindow::show() {
  host_.run_on_main_and_wait([&] {
    if (host_.window()) gtk_widget_show(GTK_WIDGET(host_.window()));
  });
  return ok_status();
}

Status GtkMainWindow::focus() {
  host_.run_on_main_and_wait([&] {
    if (host_.window()) gtk_window_present(host_.window());
  });
  return ok_status();
}

// The host is not deleted, so the bare pointers to it in signal handlers and scheme callbacks stay
// valid until the process ends.
int run_gtk(int argc, char** argv) {
  // Lives for the whole process, like the managed state.
  auto* host = new GtkHost();
  return desktop::run(*host, argc, argv);
}

}  // namespace desktop::shell::gtk
