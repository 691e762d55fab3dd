// The GTK host's own schemes answer only the main web view (and its frames
// and workers): another web view in the same context, as a child view would
// be, is refused by each of them. Runs under Xvfb (tools/test.d/gtk-schemes.sh);
// exits 1 on the first answer that differs.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/state.h"
#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/gtk/gtk_internal.h"

namespace {

// Loads `uri` in `view` and answers the main resource's status (0 for a
// load that failed); gives up after 20 s.
int status_of(WebKitWebView* view, const std::string& uri) {
  struct Wait {
    GMainLoop* loop;
    bool failed = false;
  } wait{g_main_loop_new(nullptr, FALSE)};
  gulong finished = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                                       if (e == WEBKIT_LOAD_FINISHED) g_main_loop_quit(static_cast<Wait*>(p)->loop);
                                     }),
                                     &wait);
  gulong failed = g_signal_connect(view, "load-failed",
                                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer p) -> gboolean {
                                     static_cast<Wait*>(p)->failed = true;
                                     return FALSE;
                                   }),
                                   &wait);
  guint timeout = g_timeout_add_seconds(20, +[](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, wait.loop);
  webkit_web_view_load_uri(view, uri.c_str());
  g_main_loop_run(wait.loop);
  g_source_remove(timeout);
  g_signal_handler_disconnect(view, finished);
  g_signal_handler_disconnect(view, failed);
  g_main_loop_unref(wait.loop);
  if (wait.failed) return 0;
  WebKitWebResource* main = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response = main ? webkit_web_resource_get_response(main) : nullptr;
  return response ? static_cast<int>(webkit_uri_response_get_status_code(response)) : -1;
}

}  // namespace

int main() {
  using namespace desktop::shell;
  const AppContext context = generate_context_on_config_thread(EmbeddedAssetTable::builtin());
  gtk::GtkHost host;
  if (auto built = host.build(context); !built) {
    std::fprintf(stderr, "gtk-schemes: %s\n", built.error().c_str());
    return 1;
  }
  desktop::App app;
  host.start_view_service(app);
  GtkWidget* holder = gtk_offscreen_window_new();
  auto* other = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(webkit_web_view_get_context(host.web_view())));
  gtk_container_add(GTK_CONTAINER(holder), GTK_WIDGET(other));
  gtk_widget_show_all(holder);

  struct Case {
    WebKitWebView* view;
    const char* who;
    std::string uri;
    int status;
  } cases[] = {
      {host.web_view(), "main view", "pelmar-view://localhost/any/index.html", 404},
      {other, "other view", "pelmar-view://localhost/any/index.html", 403},
      {other, "other view", "quill://localhost/index.html", 403},
      {other, "other view", "asset://localhost/%2Fetc%2Fhostname", 403},
      {other, "other view", "ipc://localhost/plugin%3Aapp%7Cversion", 403},
      {host.web_view(), "main view", "quill://localhost/index.html", 200},
  };
  int failures = 0;
  for (const auto& c : cases) {
    int got = status_of(c.view, c.uri);
    std::printf("%s %s -> %d\n", c.who, c.uri.c_str(), got);
    if (got != c.status) {
      std::fprintf(stderr, "gtk-schemes: %s got %d for %s, expected %d\n", c.who, got, c.uri.c_str(), c.status);
      ++failures;
    }
  }
  std::fflush(stdout);
  // The web processes go with this one; no orderly teardown is needed.
  std::_Exit(failures ? 1 : 0);
}
