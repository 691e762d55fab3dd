// Dashboards in the desktop window (run under Xvfb by tools/test.d): a test
// page in the app's main web view frames an HTML note of a vault under a
// lease, then mounts a dashboard link to a loopback HTTPS stand-in and
// places it; last the front end's own native link view (NATIVE_JS, its module
// as plain JavaScript) is mounted, moved and hidden by a dialog. Prints the
// checks as one JSON line; exits 1 when one fails.
//
//   gtk_dashboard_probe VAULT CERT KEY SHOT NATIVE_JS
//
// The environment carries QUILL_TEST_HOOKS=1, QUILL_TEST_CA_FILE and
// QUILL_TEST_DASHBOARD_PROVIDER=localhost:PORT (PORT from QUILL_PROBE_PORT).
#include <brotli/encode.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>

#include "app/lib.h"
#include "core/state.h"
#include "shell/gtk/gtk_internal.h"

using namespace desktop;

namespace {

// Two loopback HTTPS servers, a page served from an in-memory asset table and the real command
// table with extra probe commands run in one process. main prepares the servers, assets and vault
// files, then enters the event loop; from there the page script drives the test through commands.
// The servers record requested paths in two shared lists, which the script polls to learn what the
// link view did, and screen pixels tell it what was painted. Its last call, probe_done, prints the
// results, sets the exit status and quits the loop.
const char* kIndex = R"(<!doctype html><html><head><meta charset="utf-8"><title>dashboard probe</title>
<script type="module" src="/assets/probe.js"></script></head><body style="margin:0;background:#fff"></body></html>)";

// The app side: host of the view channel, caller of the link commands.
const char* kProbe = R"JS(
const q = new URLSearchParams(location.search);
const vault = q.get('vault');
const linkPort = q.get('port');
const offPort = q.get('off');
const Q = window.__QUILL__;
const checks = {};
const details = {};
const until = async (fn, what, ms = 20000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out: ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
};
try {
  const { epoch } = await Q.invoke('open_vault', { path: vault });
  const lease = await Q.invoke('dashboard_mount_view', { path: 'dash.html', epoch });
  checks.viewOrigin = Q.viewOrigin === 'pelmar-view://localhost';

  // The view: a sandboxed frame; its report arrives as a state.set call.
  const calls = [];
  let report = null;
  // The view hands over a message port with its lease; everything else travels on the port.
  window.addEventListener('message', (e) => {
    const c = e.data;
    if (!c || c.channel !== 'pelmar.dashboard.v1' || c.event !== 'connect' || !e.ports[0]) return;
    checks.viewConnectLease = c.lease === lease;
    const port = e.ports[0];
    port.onmessage = (m) => {
      const d = m.data;
      if (!d || d.channel !== 'pelmar.dashboard.v1' || !d.method) return;
      calls.push({ origin: e.origin, method: d.method, id: d.id });
      if (d.method === 'state.set' && d.params && d.params.key === 'report') report = d.params.value;
      port.postMessage({ channel: d.channel, id: d.id, result: d.method === 'vault.info' ? { theme: 'dark', tokens: {} } : null });
    };
  });
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.style.cssText = 'position:absolute;left:0;top:0;width:300px;height:200px;border:0';
  frame.src = `${Q.viewOrigin}/__pelmar/vault/${epoch}/dash.html?lease=${lease}`;
  document.body.appendChild(frame);
  await until(() => report, 'the view report');
  details.view = report;
  checks.viewOriginNull = calls.length > 0 && calls.every((c) => c.origin === 'null');
  checks.viewReady = report.theme === 'dark';
  checks.viewInlineScript = report.inline === true;
  checks.viewFetchBlocked = report.fetch === 'blocked';
  checks.viewStorageRefused = report.storage === 'refused';
  checks.viewImage = report.image === 1;
  checks.viewAssetProtocolRefused = report.viaAsset === 'refused';

  // The dashboard link.
  let loads = 0;
  const onLoad = new Q.Channel((m) => { if (m === null) loads += 1; });
  const label = await Q.invoke('mount_dashboard_link', {
    url: `https://localhost:${linkPort}/page`, bounds: { x: 100, y: 120, width: 320, height: 220 }, onLoad,
  });
  checks.label = /^dashboard-link-[0-9a-f-]{36}$/.test(label);
  await until(() => loads >= 1, 'the first onLoad');
  await Q.invoke('update_dashboard_link', { label, bounds: { x: 100, y: 120, width: 320, height: 220 }, visible: true });
  const placed = await until(async () => {
    const px = await Q.invoke('probe_pixel', { x: 260, y: 230 });
    return px === 'ff00ff' ? px : null;
  }, 'the link painted in place').catch(() => null);
  checks.placed = placed === 'ff00ff';
  checks.pageBesideLink = (await Q.invoke('probe_pixel', { x: 60, y: 600 })) === 'ffffff';
  await Q.invoke('probe_screenshot', {});

  const hits = await until(async () => {
    const h = await Q.invoke('probe_hits', {});
    return h.some((x) => x.startsWith('/second')) && h.some((x) => x.startsWith('/report')) ? h : null;
  }, 'the second page of the link');
  details.hits = hits;
  await until(() => loads >= 2, 'the second onLoad');
  checks.secondLoadSent = loads >= 2;
  const rep = JSON.parse(hits.find((x) => x.startsWith('/report ')).slice(8));
  details.link = rep;
  checks.linkCannotReachIpc = rep.ipc === 'blocked';
  checks.linkCannotReachView = rep.view === 'blocked';
  checks.linkHasNoBridge = rep.bridge === false;
  checks.popupRefused = !hits.some((x) => x.startsWith('/popup'));
  checks.offListNavigationRefused = (await Q.invoke('probe_off_hits', {})).length === 0;
  await Q.invoke('update_dashboard_link', { label, bounds: { x: 100, y: 120, width: 320, height: 220 }, visible: false });
  checks.hidden = await until(async () => (await Q.invoke('probe_pixel', { x: 260, y: 230 })) === 'ffffff', 'hidden').catch(() => false);
  await Q.invoke('unmount_dashboard_link', { label });
  checks.unmountTwice = (await Q.invoke('unmount_dashboard_link', { label })) === null;

  // The front end's native link view over the same commands: it follows its
  // element every frame and hides while a dialog is open.
  const { NativeLinkView, startFrameLoop } = await import('/assets/native-link.js');
  const commands = {
    mount: (url, bounds, loaded) => Q.invoke('mount_dashboard_link', { url, bounds, onLoad: new Q.Channel(() => loaded()) }),
    update: (l, bounds, visible) => Q.invoke('update_dashboard_link', { label: l, bounds, visible }),
    unmount: (l) => Q.invoke('unmount_dashboard_link', { label: l }),
  };
  const stage = document.createElement('div');
  stage.style.cssText = 'position:absolute;left:480px;top:280px;width:240px;height:160px';
  document.body.appendChild(stage);
  const view = new NativeLinkView(`https://localhost:${linkPort}/still`, commands, () => {});
  const stop = startFrameLoop(stage, view);
  const pixelIs = (x, y, want, what) =>
    until(async () => (await Q.invoke('probe_pixel', { x, y })) === want, what).then(() => true, () => false);
  checks.nativeMounted = await pixelIs(600, 360, 'ff00ff', 'the native view in place');
  stage.style.left = '120px';
  stage.style.top = '300px';
  checks.nativeMoved = (await pixelIs(240, 380, 'ff00ff', 'the native view moved')) && (await pixelIs(600, 360, 'ffffff', 'its old place clear'));
  const dialog = document.createElement('div');
  dialog.setAttribute('role', 'dialog');
  dialog.style.cssText = 'position:absolute;left:0;top:0;width:20px;height:20px';
  document.body.appendChild(dialog);
  checks.nativeHiddenByDialog = await pixelIs(240, 380, 'ffffff', 'the native view hidden by a dialog');
  dialog.remove();
  checks.nativeBackAfterDialog = await pixelIs(240, 380, 'ff00ff', 'the native view back');
  checks.nativeNoFailure = view.failed === null && /^dashboard-link-/.test(view.label || '');
  stop();
  checks.nativeClosed = await pixelIs(240, 380, 'ffffff', 'the native view closed');
} catch (e) {
  details.error = String(e && e.stack || e);
}
await Q.invoke('probe_done', { results: { checks, details } });
)JS";

// The vault's HTML note: reports what its sandbox and policy let it do.
const char* kDash = R"(<!doctype html><html><head><meta charset="utf-8">
<script>
window.inlineRan = true;
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective + ' ' + e.blockedURI));
</script>
<script src="/__pelmar/sdk.js"></script></head>
<body><img id="pic" src="pic.png">
<script>
window.addEventListener('load', async () => {
  const info = await window.pelmar.ready;
  const fetched = await fetch('/__pelmar/sdk.js').then(() => 'allowed', () => 'blocked');
  let storage;
  try { storage = typeof localStorage.length; } catch (e) { storage = 'refused'; }
  const img = document.getElementById('pic');
  // The same vault file through the app's asset protocol, which the policy
  // does not name (the asset handler itself would serve it).
  const other = new Image();
  const viaAsset = await new Promise((r) => { other.onload = () => r('loaded'); other.onerror = () => r('refused'); other.src = 'ASSET_URL'; });
  await window.pelmar.state.set('report', { theme: info.theme, inline: window.inlineRan === true, fetch: fetched,
    storage, image: img.naturalWidth, viaAsset, violations });
});
</script></body></html>)";

// The provider page: a solid colour, then what it can reach, a pop-up, an
// off-list navigation and an allowed one.
std::string link_page(int off_port) {
  return R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body style="margin:0;background:#ff00ff;height:100vh"><script>
window.addEventListener('load', async () => {
  const probe = (u, opts) => fetch(u, opts).then(() => 'reached', () => 'blocked');
  const report = {
    ipc: await probe('ipc://localhost/' + encodeURIComponent('plugin:app|version'), { method: 'POST', body: '{}' }),
    view: await probe('pelmar-view://localhost/__pelmar/sdk.js'),
    bridge: typeof window.__QUILL__ !== 'undefined',
  };
  await fetch('/report', { method: 'POST', body: JSON.stringify(report) });
  window.open('/popup', '_blank');
  location.href = 'https://127.0.0.1:)" +
         std::to_string(off_port) + R"(/offlist';
  setTimeout(() => { location.href = '/second'; }, 300);
});
</script></body></html>)";
}

// Owns the compressed assets. The asset entries hold raw pointers into these strings, so an
// element must neither move nor be freed while the table is in use.
std::vector<std::string> g_blobs;
// Guards both hit lists: stand_in appends under it and the two hit commands copy under it.
std::mutex g_hits_mu;
std::vector<std::string> g_hits, g_off_hits;

// Compresses one text with brotli, keeps the result in g_blobs and returns an entry that points at
// it. Calls must stay within the capacity that main reserves beforehand.
shell::AssetEntry entry(const char* path, const std::string& text) {
  // Goes in as the buffer's capacity and comes out as the length really written, which is why the
  // buffer is cut to it afterwards. Without the cut the entry would carry trailing zero bytes.
  size_t out = BrotliEncoderMaxCompressedSize(text.size());
  std::string buf(out, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &out, reinterpret_cast<uint8_t*>(buf.data()));
  buf.resize(out);
  g_blobs.push_back(std::move(buf));
  return {path, reinterpret_cast<const uint8_t*>(g_blobs.back().data()), g_blobs.back().size()};
}

// The state of one server, handed to stand_in as its user data. The list is borrowed from the
// globals, and main keeps each instance static so that the pointer stays valid while the server
// runs.
struct StandIn {
  std::vector<std::string>* hits;
  std::string page;
};

// Records the path and answers 200 with an HTML page whatever was asked, so a check looks at the
// recorded paths and not at the status. The link server sends the same scripted page for /second
// as for /page; that page reports and navigates again, so the list can hold repeats.
void stand_in(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer p) {
  auto* s = static_cast<StandIn*>(p);
  std::string hit = path;
  // The posted body is joined to the path after one space, giving a hit such as "/report {...}".
  // The probe script looks for the prefix "/report " and slices off its 8 characters to get the
  // JSON.
  if (hit == "/report") {
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    // Flattening returns a reference that must be released below. The data pointer is null for an
    // empty body, hence the fallback to an empty string when the hit is built.
    GBytes* b = soup_message_body_flatten(body);
    gsize n = 0;
    const char* d = static_cast<const char*>(g_bytes_get_data(b, &n));
    hit += " " + std::string(d ? d : "", n);
    g_bytes_unref(b);
  }
  {
    // The lock covers only the append; building the answer needs no shared list.
    std::lock_guard l(g_hits_mu);
    s->hits->push_back(hit);
  }
  // "/still" is a plain page that stays put, for placing checks.
  static const std::string still = R"(<!doctype html><body style="margin:0;background:#ff00ff;height:100vh"></body>)";
  const std::string& page = hit.starts_with("/still") ? still : s->page;
  soup_server_message_set_status(msg, 200, nullptr);
  soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_COPY, page.data(), page.size());
}

// Binds the server to a free IPv4 loopback port and returns that port. The server must already
// carry its certificate, since it listens for HTTPS only. A failure ends the process with status
// 1.
int listen_tls(SoupServer* server) {
  GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 lets the system choose, so the real number has to be read back from the server's URIs
  // after listening.
  GSocketAddress* addr = g_inet_socket_address_new(lo, 0);
  g_object_unref(lo);
  GError* error = nullptr;
  if (!soup_server_listen(server, addr, SOUP_SERVER_LISTEN_HTTPS, &error)) {
    std::fprintf(stderr, "stand-in: %s\n", error ? error->message : "?");
    std::exit(1);
  }
  g_object_unref(addr);
  GSList* uris = soup_server_get_uris(server);
  // Read the port before the list is freed, because the URI belongs to the list.
  const int port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return port;
}

// Returns the colour at a point of the window as six lower-case hex digits: red 255, green 0, blue
// 255 gives "ff00ff". An empty string means that there was no window or no picture; it equals no
// expected colour, so a polling check simply tries again.
std::string pixel_at(shell::gtk::GtkHost* host, int x, int y) {
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(host->window()));
  if (!w) return "";
  int ox = 0, oy = 0;
  // The grab below is from the root window, so it sees what is really on screen, native child
  // views included. Its coordinates are those of the screen: with the window at (10, 20), the
  // point (260, 230) is read at (270, 250).
  gdk_window_get_origin(w, &ox, &oy);
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), ox + x, oy + y, 1, 1);
  if (!pb) return "";
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  // Six digits and the closing zero need 7 bytes.
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x", px[0], px[1], px[2]);
  g_object_unref(pb);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  // Five arguments plus the program name. Status 2 marks a wrong call or an unreadable script
  // file, 1 a failed setup or check.
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s VAULT CERT KEY SHOT NATIVE_JS\n", argv[0]);
    return 2;
  }
  std::string native_js;
  {
    std::ifstream in(argv[5], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[5]);
      return 2;
    }
    native_js.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string vault = argv[1], shot = argv[4];
  GError* error = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_files(argv[2], argv[3], &error);
  if (!cert) {
    std::fprintf(stderr, "certificate: %s\n", error ? error->message : "?");
    return 1;
  }
  // The off-list server first: the provider page names its port.
  static StandIn off{&g_off_hits, "off list"};
  SoupServer* off_server = soup_server_new("tls-certificate", cert, nullptr);
  // A null path makes stand_in the handler for every path, so any request that gets through leaves
  // a hit.
  soup_server_add_handler(off_server, nullptr, stand_in, &off, nullptr);
  const int off_port = listen_tls(off_server);
  const char* port_env = std::getenv("QUILL_PROBE_PORT");
  static StandIn link{&g_hits, link_page(off_port)};
  SoupServer* link_server = soup_server_new("tls-certificate", cert, nullptr);
  soup_server_add_handler(link_server, nullptr, stand_in, &link, nullptr);
  GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // This port is fixed from outside, unlike the off-list one, because the provider variable in the
  // environment has to name the same port.
  GSocketAddress* addr = g_inet_socket_address_new(lo, static_cast<guint16>(std::atoi(port_env ? port_env : "0")));
  g_object_unref(lo);
  if (!soup_server_listen(link_server, addr, SOUP_SERVER_LISTEN_HTTPS, &error)) {
    std::fprintf(stderr, "stand-in: %s\n", error ? error->message : "?");
    return 1;
  }
  g_object_unref(addr);

  // Three assets are added below. Room for four means that the vector never reallocates, so the
  // pointers in the earlier entries stay valid; moving a short string would also move its bytes.
  g_blobs.reserve(4);
  // The paths must match what the pages ask for: the index loads /assets/probe.js, and that script
  // imports /assets/native-link.js.
  std::vector<shell::AssetEntry> entries{entry("/assets/probe.js", kProbe), entry("/assets/native-link.js", native_js),
                                         entry("/index.html", kIndex)};
  static shell::EmbeddedAssetTable table(entries, {}, {});
  static shell::AppContext context = shell::generate_context(table);
  // The probe script reads vault, port and off from this query. The vault path is escaped in full
  // so that a special character cannot end the parameter early: /tmp/a&b becomes %2Ftmp%2Fa%26b.
  context.window.url = "index.html?vault=" + std::string(g_uri_escape_string(vault.c_str(), nullptr, FALSE)) +
                       "&port=" + (port_env ? port_env : "0") + "&off=" + std::to_string(off_port);
  // The folder must exist before the two files are written into it, and both files before the
  // event loop starts, since the page opens the vault and frames dash.html.
  std::filesystem::create_directories(vault);
  {
    std::string dash = kDash;
    char* escaped = g_uri_escape_string((vault + "/pic.png").c_str(), "/", FALSE);
    // The placeholder is 9 characters long. The note tries this address to show that its policy
    // refuses the asset protocol.
    dash.replace(dash.find("ASSET_URL"), 9, std::string("asset://localhost") + escaped);
    g_free(escaped);
    FILE* f = std::fopen((vault + "/dash.html").c_str(), "w");
    std::fputs(dash.c_str(), f);
    std::fclose(f);
    // A 1x1 PNG.
    static const unsigned char png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
        0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xfc, 0xcf, 0xc0, 0x50, 0x0f, 0x00, 0x04, 0x85, 0x01, 0x80,
        0x84, 0xa9, 0x8c, 0x21, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // The note reports the picture's natural width, so a decoded image gives the 1 that the
    // viewImage check expects, while a failed load gives 0.
    FILE* p = std::fopen((vault + "/pic.png").c_str(), "wb");
    std::fwrite(png, 1, sizeof png, p);
    std::fclose(p);
  }

  // The host and the app live until the process exits. The commands below capture the host as a
  // raw pointer, so it must not be deleted while they can still be called.
  auto* host = new shell::gtk::GtkHost();
  if (auto b = host->build(context); !b) {
    std::fprintf(stderr, "%s\n", b.error().c_str());
    return 1;
  }
  auto* app = new App();
  app->shell = host;
  // The probe commands join the application's own table, so the page calls both kinds through the
  // same invoke. All of them are added before the loop starts.
  static CommandTable commands = build_command_table();
  // Starts as failure, so a loop that ends before probe_done has run still makes the program exit
  // with 1. Being static, it is used in the lambdas without a capture.
  static int status = 1;
  commands.add("probe_pixel", Exec::Sync, [host](Call& c) -> Answer {
    QUILL_TRY(auto x, c.arg<std::int64_t>("x"));
    QUILL_TRY(auto y, c.arg<std::int64_t>("y"));
    return Json(pixel_at(host, static_cast<int>(x), static_cast<int>(y)));
  });
  // Saves the whole window as a PNG for a person to look at. It is grabbed from the root window
  // like the single pixels, so native views appear in it. A failed grab writes nothing and fails
  // no check.
  commands.add("probe_screenshot", Exec::Sync, [host, shot](Call&) -> Answer {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(host->window()));
    int ox = 0, oy = 0;
    gdk_window_get_origin(w, &ox, &oy);
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), ox, oy, gdk_window_get_width(w),
                                               gdk_window_get_height(w));
    if (pb) {
      gdk_pixbuf_save(pb, shot.c_str(), "png", nullptr, nullptr);
      g_object_unref(pb);
    }
    return Json();
  });
  commands.add("probe_hits", Exec::Sync, [](Call&) -> Answer {
    // The list is copied into the answer while the lock is held, so a request that arrives
    // meanwhile cannot change it halfway.
    std::lock_guard l(g_hits_mu);
    return Json(g_hits);
  });
  // The script asks for this only after it has seen /second, which the page requests later than
  // the off-list address. An empty list at that point shows that the attempt never reached the
  // server.
  commands.add("probe_off_hits", Exec::Sync, [](Call&) -> Answer {
    std::lock_guard l(g_hits_mu);
    return Json(g_off_hits);
  });
  // The script's last call, made after success and after a caught error alike. It turns the
  // collected checks into the exit status.
  commands.add("probe_done", Exec::Sync, [host](Call& c) -> Answer {
    QUILL_TRY(Json r, c.arg<Json>("results"));
    // One line with a fixed prefix, flushed at once, so that a caller can pick it out of other
    // output.
    std::cout << "PROBE " << r.dump() << std::endl;
    // Every check so far may be true although the script stopped early. Its catch block stores
    // details.error, which fails the run here, and an empty set of checks fails as well.
    bool all = r.contains("checks") && !r["checks"].empty() && !r["details"].contains("error");
    for (const auto& [k, v] : r["checks"].items()) {
      // Only a JSON true passes; null, a number or a string counts as a failure. The loop goes on
      // after one, so that each failed check is named.
      if (v != true) {
        std::cerr << "check failed: " << k << "\n";
        all = false;
      }
    }
    // Set before the quit is handed to the main thread, because that lambda passes on the value it
    // finds when it runs.
    status = all ? 0 : 1;
    (void)host->run_on_main([host] { host->quit(status); });
    return Json();
  });
  // Blocks until quit. The callback shows the window, which the pixel checks depend on, since they
  // read the screen.
  const int rc = host->run_event_loop(*app, commands, [host] {
    gtk_widget_show(GTK_WIDGET(host->window()));
    return ok_status();
  });
  // An error code from the loop itself takes precedence; after a clean 0 the result of the checks
  // decides, so rc 0 with a failed check gives 1.
  return rc == 0 ? status : rc;
}
