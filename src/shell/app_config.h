// The application configuration the shell is built from: identity, the one
// window, the content security policy, the capability set and the plugin
// settings. A constant of the build; nothing here is read from a file.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.h"

namespace desktop::shell {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "ORLA Quill";
  int width = 1200;
  int height = 800;
  int min_width = 720;
  int min_height = 480;
  bool visible = false;
  bool decorations = true;  // the setup step removes the native frame
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool drag_drop_enabled = true;
  bool center = false;
  bool focus = true;
};

// The origins one host serves the app's schemes under. GTK: our custom
// schemes; headless: loopback ports.
struct HostOrigins {
  std::string app;    // the page's own origin
  std::string asset;  // vault files
  std::string view;   // dashboard views (a CSP source: may be a bare scheme)
  std::string ipc;    // the command bridge ("" when 'self' covers it)

  static HostOrigins gtk();
  static HostOrigins headless(int app_port, int asset_port, int view_port);
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // empty: no update source
  std::string pubkey;                  // base64 of the two-line minisign key file
};

struct DeepLinkConfig {
  std::vector<std::string> schemes{"roverazer"};
};

struct AppContext {
  std::string identifier = "com.tovuna.roverazer";
  std::string product_name = "ORLA Quill";
  std::string version = "0.2.2";
  WindowConfig window;
  UpdaterConfig updater;
  DeepLinkConfig deep_link;
  // The framework commands ("plugin:{plugin}|{command}") the window `main`
  // may call; any other framework command is refused.
  std::set<std::string, std::less<>> capabilities;
  const EmbeddedAssetTable* assets = nullptr;

  // True when the web view `label` may call the framework command `name`.
  bool allows(std::string_view label, std::string_view name) const;

  // The policy for an HTML page served under `origins`: the fixed directives
  // with the global script hashes and the page's own inline-script hashes.
  std::string content_security_policy(const HostOrigins& origins, std::string_view html_path) const;

  // An asset of the table ready to serve (HTML pages carry their policy);
  // nullopt when the path is not in the table.
  std::optional<ServedAsset> serve(const HostOrigins& origins, std::string_view url_path) const;
};

// Builds the configuration around an asset table.
AppContext generate_context(const EmbeddedAssetTable& assets);

// The 116 framework commands of the capability set.
const std::vector<std::string>& capability_commands();

// Builds the configuration on a thread of its own with an 8 MiB stack and
// waits for it. A failure ends the process with status 101.
AppContext generate_context_on_config_thread(const EmbeddedAssetTable& assets);

}  // namespace desktop::shell
