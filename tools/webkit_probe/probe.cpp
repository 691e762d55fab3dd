// Checks what the front end relies on in WebKitGTK, from a page on the app's
// own scheme under the real content security policy: secure context, Web
// Crypto, local storage (kept across runs), loopback fetch and WebSocket, a
// module worker, an AudioWorklet, the bridge, a WebGL2 context. Prints one
// JSON line of results. Run it twice with the same XDG folders to see local
// storage survive. QUILL_PROBE_ONLY=webgl2 checks WebGL2 alone and then keeps
// a green square drawn by it on screen (look at it with `import`).
#include <brotli/encode.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/lib.h"
#include "shell/gtk/gtk_internal.h"

using namespace desktop;

namespace {

// The inline script is here to be refused: the asset table built in main carries no script hashes,
// so the content security policy has nothing that admits it. It sets window.inlineRan if it does
// run. Module scripts wait until the page is parsed, so probe.js reads that flag after the inline
// script has had its chance.
const char* kIndex = R"(<!doctype html><html><head><meta charset="utf-8"><title>probe</title>
<script type="module" src="/assets/probe.js"></script></head>
<body><p>probe</p><script>window.inlineRan = true;</script></body></html>)";

// The module runs its checks in sequence through step, which stores a result or a 'FAIL: ' text,
// so one failure does not stop the later checks. within puts a time limit on promises that might
// not settle. The order matters for local storage: the value of the last run is read before the
// new one is written, and is null on a first run. In subtleAesGcm, 4 bytes of text plus the
// 16-byte tag give 20. The webgl2-only branch ends with a throw because a module's top level
// cannot return.
const char* kProbe = R"JS(
const out = {};
const step = async (name, fn) => { try { out[name] = await fn(); } catch (e) { out[name] = 'FAIL: ' + e; } };
const within = (p, ms) => Promise.race([p, new Promise((_, rej) => setTimeout(() => rej('timeout'), ms))]);
const params = new URLSearchParams(location.search);
const port = params.get('port');
// ?only=webgl2 checks the graph's drawing alone (no outside connections).
const only = params.get('only');
await step('webgl2', () => { const c = document.createElement('canvas'); c.width = c.height = 4; const gl = c.getContext('webgl2'); if (!gl) return 'no context'; gl.clearColor(0, 1, 0, 1); gl.clear(gl.COLOR_BUFFER_BIT); const px = new Uint8Array(4); gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px); const dbg = gl.getExtension('WEBGL_debug_renderer_info'); return {green: px[1] === 255, renderer: dbg ? gl.getParameter(dbg.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER)}; });
if (only === 'webgl2') {
  // A visible green square drawn by WebGL2, to look at on the display (the probe stays open).
  const c = document.createElement('canvas'); c.width = c.height = 300; c.style = 'position:fixed;left:0;top:0;width:300px;height:300px';
  document.body.append(c); const gl = c.getContext('webgl2', {preserveDrawingBuffer: true}); gl.clearColor(0, 1, 0, 1); gl.clear(gl.COLOR_BUFFER_BIT);
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  await window.__QUILL__.invoke('probe_print', {results: out}); throw new Error('done');
}
await step('secureContext', () => window.isSecureContext);
await step('randomUUID', () => /^[0-9a-f-]{36}$/.test(crypto.randomUUID()));
await step('subtleDigest', async () => new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode('abc')))[0] === 0xba);
await step('subtleAesGcm', async () => { const k = await crypto.subtle.generateKey({name: 'AES-GCM', length: 256}, false, ['encrypt']); return (await crypto.subtle.encrypt({name: 'AES-GCM', iv: new Uint8Array(12)}, k, new Uint8Array(4))).byteLength === 20; });
await step('localStorageFromLastRun', () => localStorage.getItem('probe'));
await step('localStorageWrite', () => { localStorage.setItem('probe', 'kept-' + Date.now()); return true; });
await step('inlineScriptBlocked', () => window.inlineRan !== true);
await step('fetchLoopback', async () => (await within(fetch(`http://127.0.0.1:${port}/hello`), 3000)).text());
await step('webSocketLoopback', () => within(new Promise((res, rej) => { const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`); ws.onopen = () => ws.send('hi'); ws.onmessage = (e) => { res(e.data); ws.close(); }; ws.onerror = () => rej('error'); }), 3000));
await step('fetchHttps', async () => (await within(fetch('https://registry.npmjs.org/', {mode: 'no-cors'}), 8000)).type);
await step('webSocketWss', () => within(new Promise((res, rej) => { const ws = new WebSocket('wss://registry.npmjs.org/'); ws.onopen = () => res('open'); ws.onerror = () => rej('error (no WebSocket server there)'); }), 8000));
await step('moduleWorker', () => within(new Promise((res, rej) => { const w = new Worker('/assets/worker.js', {type: 'module'}); w.onmessage = (e) => res(e.data); w.onerror = (e) => rej(e.message || 'error'); }), 3000));
await step('audioWorklet', async () => { const ctx = new AudioContext(); await within(ctx.audioWorklet.addModule('/assets/worklet.js'), 3000); const node = new AudioWorkletNode(ctx, 'probe-proc'); node.connect(ctx.destination); ctx.resume().catch(() => {}); try { return 'module loaded; processor says ' + await within(new Promise((res) => { node.port.onmessage = (e) => res(e.data); }), 2000); } catch (e) { return 'module loaded, node created; processor silent (' + e + ', state ' + ctx.state + ')'; } });
await step('bridge', async () => { const msgs = []; const ch = new window.__QUILL__.Channel((m) => msgs.push(m)); let ev = null; await window.__QUILL__.listen('probe-event', (e) => { ev = e.payload; }); const r = await window.__QUILL__.invoke('probe_echo', {onEvent: ch}); await new Promise((r) => setTimeout(r, 100)); return {answer: r, channelBeforeAnswer: msgs.length, event: ev}; });
await step('bridgeBytes', async () => { const b = new Uint8Array(100000); b[0] = 7; return (await window.__QUILL__.invoke('probe_bytes', b)).byteLength; });
await step('bridgeError', async () => { try { await window.__QUILL__.invoke('no_such_command', {}); return 'answered'; } catch (e) { return e; } });
await step('capabilityRefused', async () => { try { await window.__QUILL__.invoke('plugin:shell|execute', {}); return 'answered'; } catch (e) { return e; } });
await step('clipboardText', async () => { await window.__QUILL__.invoke('clipboard_write', {text: 'plain only'}); return window.__QUILL__.invoke('probe_clipboard', {}); });
await step('clipboardHtml', async () => { await window.__QUILL__.invoke('clipboard_write', {text: 'plain', html: '<b>bold</b>'}); return window.__QUILL__.invoke('probe_clipboard', {}); });
await window.__QUILL__.invoke('probe_done', {results: out});
)JS";

// The static import makes this a real test of module workers: './dep.js' resolves against the
// worker's own address to /assets/dep.js, and no message is posted if that load fails.
const char* kWorker = "import { v } from './dep.js'; postMessage('worker ' + v + ' uuid ' + (typeof crypto.randomUUID));";
const char* kDep = "export const v = 'module-import-ok';";
// The message is posted from the constructor, so creating the node is enough to get an answer and
// the check does not depend on process being called.
const char* kWorklet =
    "class P extends AudioWorkletProcessor { constructor() { super(); this.port.postMessage('worklet-ok'); }"
    " process() { return false; } } registerProcessor('probe-proc', P);";

// Owns the compressed bytes that the asset entries point into. The strings must stay where they
// are while the table is in use: growing the vector would move them, and a short string keeps its
// bytes inside the string object, so its entry would be left pointing at freed memory.
std::vector<std::string> g_blobs;

// Compresses one text at run time into the same form of entry that embed_assets generates. out
// goes in as the buffer's capacity and comes back as the number of bytes written.
shell::AssetEntry entry(const char* path, const std::string& text) {
  size_t out = BrotliEncoderMaxCompressedSize(text.size());
  std::string buf(out, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &out, reinterpret_cast<uint8_t*>(buf.data()));
  // The entry takes its size from this buffer, so the unused tail of the worst-case allocation has
  // to go first.
  buf.resize(out);
  g_blobs.push_back(std::move(buf));
  return {path, reinterpret_cast<const uint8_t*>(g_blobs.back().data()), g_blobs.back().size()};
}

// The page lives on the app's own scheme, which makes this server another origin; without the
// allow-origin header the fetch could not read the reply. The body is a literal of 11 characters
// that outlives the message, so libsoup may use it without copying.
void hello(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
  soup_message_headers_append(soup_server_message_get_response_headers(msg), "Access-Control-Allow-Origin", "*");
  soup_server_message_set_status(msg, 200, nullptr);
  soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "loopback-ok", 11);
}

// The server lets go of the connection once this handler returns, so the extra reference is what
// keeps the socket open for later messages. The page sends 'hi' and expects 'echo:hi'.
void ws_open(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* conn, gpointer) {
  g_object_ref(conn);
  g_signal_connect(conn, "message", G_CALLBACK(+[](SoupWebsocketConnection* c, gint, GBytes* data, gpointer) {
                     gsize n = 0;
                     auto* p = static_cast<const char*>(g_bytes_get_data(data, &n));
                     // A GBytes block has no terminating zero, so the text is built from pointer
                     // and length.
                     soup_websocket_connection_send_text(c, ("echo:" + std::string(p, n)).c_str());
                   }),
                   nullptr);
}

}  // namespace

// The loopback server comes first because its port becomes part of the page's address, and the
// commands are registered before the event loop starts. From then on the page drives the run by
// invoking them.
int main() {
  // Must come before the first call of entry. Room for 8 covers the five assets below without a
  // reallocation; adding more than three others means raising it.
  g_blobs.reserve(8);
  // Kept in path order, as in the tables embed_assets writes.
  std::vector<shell::AssetEntry> entries{entry("/assets/dep.js", kDep), entry("/assets/probe.js", kProbe),
                                         entry("/assets/worker.js", kWorker), entry("/assets/worklet.js", kWorklet),
                                         entry("/index.html", kIndex)};
  // The two empty arguments are the script hashes, first the global ones and then those by page.
  static shell::EmbeddedAssetTable table(entries, {}, {});
  static shell::AppContext context = shell::generate_context(table);

  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(server, "/hello", hello, nullptr, nullptr);
  soup_server_add_websocket_handler(server, "/ws", nullptr, nullptr, ws_open, nullptr, nullptr);
  GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 lets the system pick a free port, so the real number is known after listening and is
  // read back from the server's own address.
  GSocketAddress* addr = g_inet_socket_address_new(lo, 0);
  soup_server_listen(server, addr, static_cast<SoupServerListenOptions>(0), nullptr);
  GSList* uris = soup_server_get_uris(server);
  const int port = g_uri_get_port(static_cast<GUri*>(uris->data));
  // With port 40123 the address is index.html?port=40123, and QUILL_PROBE_ONLY=webgl2 adds
  // &only=webgl2. probe.js reads both from location.search.
  context.window.url = "index.html?port=" + std::to_string(port);
  if (const char* only = std::getenv("QUILL_PROBE_ONLY")) context.window.url += std::string("&only=") + only;

  auto* host = new shell::gtk::GtkHost();
  if (auto b = host->build(context); !b) {
    std::fprintf(stderr, "%s\n", b.error().c_str());
    return 1;
  }
  auto* app = new App();
  // probe_echo emits its event through this pointer, so it has to be set before a page can call
  // commands.
  app->shell = host;
  static CommandTable commands;
  // Exercises three ways back to the page in one call: two channel messages, an event and the
  // answer. The page counts channel messages 100 ms after the answer, so a count of 2 shows that
  // both arrived, not that they came ahead of it.
  commands.add("probe_echo", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto ch, c.channel("onEvent"));
    ch.send(Json{{"n", 1}});
    ch.send(Json{{"n", 2}});
    c.app.shell->emit("probe-event", Json{{"hello", "event"}});
    return Json{{"ok", true}};
  });
  // The page sends 100000 raw bytes starting with 7. The first byte shows that the content came
  // through, and the length of the returned copy shows that nothing was cut off either way.
  commands.add("probe_bytes", Exec::Sync, [](Call& c) -> Answer {
    const Bytes* b = c.bytes();
    if (!b || b->empty() || (*b)[0] != 7) return Answer(err("bytes did not arrive"));
    return Answer::raw(*b);
  });
  core::register_commands(commands);
  // Reads the system clipboard back through GTK, independently of the clipboard_write command
  // under test. A format that is not there is reported as null, so the result after the plain-text
  // write also shows whether any HTML is on offer.
  commands.add("probe_clipboard", Exec::Sync, [](Call&) -> Answer {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    Json r = Json::object();
    gchar* text = gtk_clipboard_wait_for_text(cb);
    r["text"] = text ? Json(text) : Json();
    g_free(text);
    for (const char* target : {"text/html", "HTML Format"}) {
      GtkSelectionData* d = gtk_clipboard_wait_for_contents(cb, gdk_atom_intern(target, FALSE));
      if (!d) {
        r[target] = nullptr;
        continue;
      }
      gint n = 0;
      const guchar* data = gtk_selection_data_get_data_with_length(d, &n);
      // GTK can report a negative length when it has no data; clamping it to 0 keeps the cast from
      // turning -1 into a huge size.
      r[target] = std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(std::max(n, 0)));
      gtk_selection_data_free(d);
    }
    return r;
  });
  // Prints without quitting, so the green square stays on screen. std::endl flushes the line at
  // once, which matters because the process keeps running.
  commands.add("probe_print", Exec::Sync, [](Call& c) -> Answer {
    QUILL_TRY(Json r, c.arg<Json>("results"));
    std::cout << r.dump() << std::endl;
    return Json();
  });
  // Ends a full run. It quits with 0 whatever the results hold, so failed checks have to be looked
  // for in the printed JSON.
  commands.add("probe_done", Exec::Sync, [host](Call& c) -> Answer {
    QUILL_TRY(Json r, c.arg<Json>("results"));
    std::cout << r.dump() << std::endl;
    (void)host->run_on_main([host] { host->quit(0); });
    return Json();
  });
  // The window has to be shown for the webgl2-only branch to finish: it waits for two animation
  // frames, which a hidden page may not get.
  return host->run_event_loop(*app, commands, [host] {
    gtk_widget_show(GTK_WIDGET(host->window()));
    return ok_status();
  });
}
