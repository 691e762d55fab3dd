/*
 * Assembles the AppContext that the rest of the shell consults: fixed settings, the set of
 * permitted framework commands and a pointer to the asset table. generate_context fills it, and
 * the config-thread variant does the same on a separate thread that it joins before handing the
 * result over. Afterwards allows, content_security_policy and serve only read it. serve turns a
 * request path into decompressed bytes and, for HTML, calls content_security_policy so that the
 * page leaves with a policy matching its own scripts. The context keeps a bare pointer to the
 * table, so the table has to outlive it.
 */
#include "shell/app_config.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

namespace desktop::shell {

namespace {

// Any minisign public key serves: no update source is configured.
constexpr const char* kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNENEOTRFMjVCRjc0QTE0NQpSV1JGb1hTL0pVN1pUSnJ3Wi9HOGV6ZENFd25IbnlIQU5q"
    "K3RNOXpHaE1ocHNnY2p5eUh4b2l4dwo=";

// Joins each command to its plugin, so "app" and "version" give "plugin:app|version".
// AppContext::allows and Bridge::answer_framework compare whole strings, so a name must be spelled
// here exactly as the page sends it.
void add_plugin(std::vector<std::string>& out, std::string_view plugin, std::initializer_list<std::string_view> cmds) {
  for (auto c : cmds) out.push_back(fmt::format("plugin:{}|{}", plugin, c));
}

// An entry here is a permission, not an implementation. A permitted command still has to be
// answered by Bridge::answer_framework or by the host, and ends as "command not found" otherwise;
// a framework command left out is refused before either is asked.
std::vector<std::string> make_capabilities() {
  std::vector<std::string> v;
  add_plugin(v, "app", {"bundle_type", "identifier", "register_listener", "remove_listener",
                        "supports_multiple_windows", "version", "framework_version"});
  add_plugin(v, "deep-link", {"get_current"});
  add_plugin(v, "dialog", {"message", "open", "save"});
  add_plugin(v, "event", {"emit", "emit_to", "listen", "unlisten"});
  add_plugin(v, "fs", {"exists", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
                       "read_text_file_lines_next", "scope-app-index", "scope-app-recursive"});
  add_plugin(v, "image", {"from_bytes", "from_path", "new", "rgba", "size"});
  add_plugin(v, "menu", {"append", "create_default", "insert", "is_checked", "is_enabled", "items", "popup",
                         "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                         "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                         "set_checked", "set_enabled", "set_icon", "set_text", "text"});
  add_plugin(v, "opener", {"open_path", "open_url", "reveal_item_in_dir"});
  add_plugin(v, "path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                         "resolve_directory"});
  add_plugin(v, "process", {"exit", "restart"});
  add_plugin(v, "resources", {"close"});
  add_plugin(v, "tray", {"get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                         "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                         "set_visible"});
  add_plugin(v, "updater", {"check", "download", "download_and_install", "install"});
  add_plugin(v, "webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  add_plugin(v, "window",
             {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "get_all_windows",
              "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
              "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
              "is_minimizable", "is_minimized", "is_resizable", "is_visible", "minimize", "monitor_from_point",
              "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_focus",
              "show", "start_dragging", "theme", "title", "toggle_maximize", "unminimize"});
  return v;
}

// Writes one directive and puts "; " before it unless the policy is still empty. Empty sources are
// skipped, so a host without an ipc origin gets "connect-src 'self' https:" with no doubled space.
void append_sources(std::string& out, std::string_view directive, std::initializer_list<std::string_view> sources) {
  if (!out.empty()) out += "; ";
  out += directive;
  for (auto s : sources) {
    if (s.empty()) continue;
    out += ' ';
    out += s;
  }
}

}  // namespace

// The values follow the field order app, asset, view, ipc. They go into the policy as written,
// which is why the view entry can be a scheme with its colon and no host.
HostOrigins HostOrigins::gtk() { return {"quill://localhost", "asset://localhost", "pelmar-view:", "ipc://localhost"}; }

// Ports 8080, 8081 and 8082 give three origins that differ only in the port. That is enough for a
// browser to keep vault files and dashboard views apart from the page's own 'self'.
HostOrigins HostOrigins::headless(int app_port, int asset_port, int view_port) {
  return {fmt::format("http://127.0.0.1:{}", app_port), fmt::format("http://127.0.0.1:{}", asset_port),
          fmt::format("http://127.0.0.1:{}", view_port), ""};
}

// The list is built on the first call and lives until the process ends, so the returned reference
// stays valid. C++ makes that first initialisation thread-safe.
const std::vector<std::string>& capability_commands() {
  static const std::vector<std::string> v = make_capabilities();
  return v;
}

// Both comparisons are exact and case-sensitive. The set's transparent comparator lets the lookup
// take a string_view without building a string.
bool AppContext::allows(std::string_view label, std::string_view name) const {
  // The one capability is granted to the window `main` only.
  return label == window.label && capabilities.find(name) != capabilities.end();
}

// html_path must be the table path, such as "/index.html", and not the raw URL, because the inline
// hashes are looked up under it. With another spelling the page's inline scripts would get no hash
// and the browser would block them.
std::string AppContext::content_security_policy(const HostOrigins& o, std::string_view html_path) const {
  std::string script = "script-src 'self'";
  if (assets) {
    for (const auto& h : assets->global_script_hashes()) script += " " + h;
    if (const auto* page = assets->inline_script_hashes(html_path))
      for (const auto& h : *page) script += " " + h;
  }
  std::string csp;
  append_sources(csp, "default-src", {"'self'"});
  // The hashes form a list known only at run time, which append_sources cannot take, so this
  // directive is joined by hand. The fixed "; " is right only because default-src has already been
  // written.
  csp += "; " + script;
  append_sources(csp, "style-src", {"'self'", "'unsafe-inline'"});
  append_sources(csp, "img-src", {"'self'", o.asset, "data:", "blob:", "https:"});
  append_sources(csp, "media-src", {"'self'", o.asset, "blob:"});
  // Dashboard views are admitted as frames; their origin is not added to script-src, so the page
  // itself cannot load scripts from there.
  append_sources(csp, "frame-src", {"'self'", o.asset, o.view, "https:"});
  append_sources(csp, "connect-src",
                 {"'self'", o.ipc, "https:", "wss:", "http://localhost:*", "ws://localhost:*", "http://127.0.0.1:*",
                  "ws://127.0.0.1:*"});
  append_sources(csp, "font-src", {"'self'", "data:"});
  append_sources(csp, "object-src", {"'none'"});
  append_sources(csp, "base-uri", {"'self'"});
  return csp;
}

// Yields nullopt for a malformed path, an unknown asset and a stream that fails to decompress
// alike, so the caller sees one kind of miss.
std::optional<ServedAsset> AppContext::serve(const HostOrigins& origins, std::string_view url_path) const {
  if (!assets) return std::nullopt;
  auto path = asset_path_for_url(url_path);
  if (!path || !assets->find(*path)) return std::nullopt;
  auto body = assets->read(*path);
  if (!body) return std::nullopt;
  ServedAsset a;
  a.path = *path;
  a.content_type = std::string(content_type_for(*path));
  a.body = std::move(*body);
  // The test needs the bare type, so the charset is added only after it. Other types keep an empty
  // csp.
  if (a.content_type == "text/html") {
    a.content_type = "text/html; charset=utf-8";
    a.csp = content_security_policy(origins, *path);
  }
  return a;
}

// Everything not set here comes from the default member initialisers in the header.
AppContext generate_context(const EmbeddedAssetTable& assets) {
  AppContext c;
  c.updater.pubkey = kUpdaterPubkey;
  const auto& caps = capability_commands();
  c.capabilities.insert(caps.begin(), caps.end());
  c.assets = &assets;
  return c;
}

namespace {

// Shared by the two threads without a lock: the creator fills it before pthread_create and reads
// it again only after pthread_join.
struct ConfigJob {
  const EmbeddedAssetTable* assets;
  AppContext result;
  bool ok = false;
};

// An exception leaving a thread's start function would end the process through std::terminate, so
// failures are printed here and reported through ok, which stays false.
void* config_thread(void* p) {
  auto* job = static_cast<ConfigJob*>(p);
  try {
    job->result = generate_context(*job->assets);
    // Set last, so it is true only when the result is complete.
    job->ok = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "building the application configuration failed: %s\n", e.what());
  }
  return nullptr;
}

}  // namespace

AppContext generate_context_on_config_thread(const EmbeddedAssetTable& assets) {
  // The new thread works on this stack variable, which remains valid because the function does not
  // return before the join.
  ConfigJob job{&assets, {}, false};
  pthread_attr_t attr;
  pthread_t t;
  // The stack size, 8 * 1024 * 1024 = 8388608 bytes, has to be in the attributes before the thread
  // is created. The first call that fails stops the chain.
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u) != 0 ||
      pthread_create(&t, &attr, config_thread, &job) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
  if (!job.ok) std::exit(101);
  // The result is a member of a local, which a plain return would copy, so the move is spelled
  // out.
  return std::move(job.result);
}

}  // namespace desktop::shell
