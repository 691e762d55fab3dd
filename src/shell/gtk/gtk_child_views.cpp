// Dashboard links on the desktop: child web views in a layer over the main
// web view. They live in a web context of their own (own data folder) that
// has none of our schemes, no user script and no bridge, so a provider page
// can never reach the app.
#include <cstdlib>

#include "base/log.h"
#include "base/test_hooks.h"
#include "platform/known_folders.h"
#include "shell/gtk/gtk_internal.h"

namespace desktop::shell::gtk {
namespace {

// Test runs only: a page served with a certificate of the test CA is
// trusted once that CA vouches for it.
gboolean on_tls_errors(WebKitWebView* view, const char* failing_uri, GTlsCertificate* cert, GTlsCertificateFlags,
                       gpointer ctx) {
  // Both the test hooks and the CA file must be set; otherwise FALSE leaves the failed load to
  // WebKit's own error handling. The same goes for a missing certificate or address.
  const char* ca = std::getenv("QUILL_TEST_CA_FILE");
  if (!test_hooks_enabled() || !ca || !cert || !failing_uri) return FALSE;
  GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
  if (!uri) return FALSE;
  // Copied now, because the string belongs to uri and goes with it below.
  const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  const int port = g_uri_get_port(uri);
  g_uri_unref(uri);
  GTlsDatabase* db = g_tls_file_database_new(ca, nullptr);
  if (!db) return FALSE;
  // Without a port in the address g_uri_get_port gives -1, so 443 is used: "localhost" with no
  // port is checked as localhost:443.
  GSocketConnectable* identity = g_network_address_new(host.c_str(), static_cast<guint16>(port > 0 ? port : 443));
  // Checks the chain up to the CA and that the certificate fits the host. Each failed check sets a
  // bit, so 0 is the one result that passes.
  GTlsCertificateFlags flags = g_tls_database_verify_chain(db, cert, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
                                                           identity, nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
  g_object_unref(identity);
  g_object_unref(db);
  if (flags != 0) return FALSE;
  // The exception holds for this certificate on this host within the child context. Allowing it
  // does not resume the failed load, so the address is loaded again and TRUE tells WebKit the
  // error was handled.
  webkit_web_context_allow_tls_certificate_for_host(static_cast<WebKitWebContext*>(ctx), cert, host.c_str());
  webkit_web_view_load_uri(view, failing_uri);
  return TRUE;
}

}  // namespace

// Made on first use and then shared by the child views, so they keep one set of cookies and
// storage. With no folder known, nullptr leaves the choice of place to WebKit.
WebKitWebContext* GtkHost::child_context() {
  if (child_context_) return child_context_;
  const auto& k = platform::known_folders();
  std::string data_dir, cache_dir;
  if (auto local = k.app_local()) data_dir = (*local / "webkit-dashboard-links").string();
  if (k.cache) cache_dir = (*k.cache / platform::kAppIdentifier / "webkit-dashboard-links").string();
  WebKitWebsiteDataManager* dm =
      webkit_website_data_manager_new("base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(),
                                      "base-cache-directory", cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
  child_context_ = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  return child_context_;
}

// Builds the view, its record and its handlers on the main thread, then starts the load and files
// the record under its label. A caller on another thread blocks until that is done.
Status GtkHost::create_child_view(const std::string& window, platform::ChildViewSpec spec) {
  // Remains when run_on_main_and_wait cannot post the work; the lambda overwrites it as its first
  // step. The methods below use the same pattern.
  Status result = err("the event loop is no longer running");
  run_on_main_and_wait([&] {
    result = ok_status();
    // There is one window to attach to, so another label is refused; after quit window_ and
    // child_layer_ are null.
    if (!window_ || !child_layer_ || window != context_->window.label) {
      result = err("window not found");
      return;
    }
    WebKitWebContext* ctx = child_context();
    WebKitSettings* settings = webkit_settings_new();
    // Pop-ups reach our handlers, which refuse every one of them.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // As in the main view: composited layers on a software renderer cost more
    // memory than a dashboard gains from them; WebGL still works without them.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings", settings, nullptr));
    g_object_unref(settings);

    auto child = std::make_unique<ChildView>();
    child->view = view;
    child->spec = std::move(spec);
    // The handlers keep this address. It stays valid when the unique_ptr moves into children_,
    // since the object itself does not move.
    ChildView* c = child.get();
    // WebKitGTK asks alike for top-level and frame navigations, so the filter
    // covers both.
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                    gpointer p) -> gboolean {
                       if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                         webkit_policy_decision_ignore(d);
                         return TRUE;
                       }
                       auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
                       WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                       const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                       auto* cv = static_cast<ChildView*>(p);
                       // FALSE lets the navigation proceed. With no filter set they are all
                       // refused, the first load included, so the filter has to accept spec.url.
                       if (uri && cv->spec.allow_navigation && cv->spec.allow_navigation(uri)) return FALSE;
                       webkit_policy_decision_ignore(d);
                       return TRUE;
                     }),
                     c);
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
                       auto* cv = static_cast<ChildView*>(p);
                       // WebKit reports this state after a failed load as well, so the callback
                       // does not prove that the page arrived.
                       if (event == WEBKIT_LOAD_FINISHED && cv->spec.on_load_finished) cv->spec.on_load_finished();
                     }),
                     c);
    // Gets the context and not the record, since that is where the certificate is registered.
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), ctx);

    const auto& b = c->spec.bounds;
    // GtkFixed gives children the size they request, so this call sets the size and the put below
    // the place. Fractions are cut off: 300.7 becomes 300.
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(b.width), static_cast<int>(b.height));
    gtk_fixed_put(GTK_FIXED(child_layer_), GTK_WIDGET(view), static_cast<int>(b.x), static_cast<int>(b.y));
    gtk_widget_show(GTK_WIDGET(view));
    // Last, with the filter already connected, so that the first navigation passes through it too.
    webkit_web_view_load_uri(view, c->spec.url.c_str());
    children_[c->spec.label] = std::move(child);
  });
  return result;
}

// Answers the main window's label for that view and for its children, as they share one window;
// nullopt for an unknown label or once the host has quit.
std::optional<std::string> GtkHost::webview_window(const std::string& label) {
  std::optional<std::string> out;
  run_on_main_and_wait([&] {
    if (!context_ || !window_) return;
    if (label == context_->window.label || children_.count(label)) out = context_->window.label;
  });
  return out;
}

Status GtkHost::set_child_view_bounds(const std::string& label, const platform::ViewBounds& b) {
  Status result = err("the event loop is no longer running");
  run_on_main_and_wait([&] {
    result = ok_status();
    auto it = children_.find(label);
    if (it == children_.end() || !child_layer_) {
      result = err("webview not found");
      return;
    }
    GtkWidget* w = GTK_WIDGET(it->second->view);
    gtk_widget_set_size_request(w, static_cast<int>(b.width), static_cast<int>(b.height));
    gtk_fixed_move(GTK_FIXED(child_layer_), w, static_cast<int>(b.x), static_cast<int>(b.y));
  });
  return result;
}

Status GtkHost::show_child_view(const std::string& label) {
  Status result = err("the event loop is no longer running");
  run_on_main_and_wait([&] {
    result = ok_status();
    auto it = children_.find(label);
    if (it == children_.end()) {
      result = err("webview not found");
      return;
    }
    gtk_widget_show(GTK_WIDGET(it->second->view));
  });
  return result;
}

// Hides the widget and nothing more: page and record stay, so show_child_view can bring the view
// back.
Status GtkHost::hide_child_view(const std::string& label) {
  Status result = err("the event loop is no longer running");
  run_on_main_and_wait([&] {
    result = ok_status();
    auto it = children_.find(label);
    if (it == children_.end()) {
      result = err("webview not found");
      return;
    }
    gtk_widget_hide(GTK_WIDGET(it->second->view));
  });
  return result;
}

Status GtkHost::close_child_view(const std::string& label) {
  Status result = err("the event loop is no longer running");
  run_on_main_and_wait([&] {
    result = ok_status();
    auto it = children_.find(label);
    if (it == children_.end()) {
      result = err("webview not found");
      return;
    }
    // Its handlers point at the record that goes now.
    g_signal_handlers_disconnect_by_data(it->second->view, it->second.get());
    // Destroyed before the erase, because the pointer to the view is read from the record.
    gtk_widget_destroy(GTK_WIDGET(it->second->view));
    children_.erase(it);
  });
  return result;
}

}  // namespace desktop::shell::gtk
