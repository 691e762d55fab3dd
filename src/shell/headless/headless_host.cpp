#include "shell/headless/headless_host.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "app/lib.h"
#include "base/hash.h"
#include "base/test_hooks.h"
#include "base/log.h"
#include "base/pool.h"
#include "core/state.h"
#include "dashboard/view_scheme.h"
#include "platform/dialogs.h"
#include "platform/known_folders.h"
#include "shell/app_config.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/headless/loopback_listener.h"
#include "shell/opener.h"
#include "shell/vault_files.h"
#include "vault/note_files.h"

namespace desktop::shell::headless {

namespace {

constexpr const char* kCookieName = "quill_session";

// Constant-time comparison of two secrets.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string header(SoupServerMessage* msg, const char* name) {
  const char* v = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  return v ? v : "";
}

// The session (origins and view token) goes into the app's own pages as the
// browser opens them in its top frame, as the desktop host's user script
// does. A page read by script, such as a dashboard template that becomes a
// vault file, is served as it is embedded.
bool takes_bridge(SoupServerMessage* msg, std::string_view asset_path) {
  if (asset_path.starts_with("/dashboard-templates/")) return false;
  const std::string dest = header(msg, "Sec-Fetch-Dest");
  return dest.empty() || dest == "document";
}

void set_text(SoupServerMessage* msg, guint status, std::string_view text) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text.data(), text.size());
}

void set_bytes(SoupServerMessage* msg, guint status, const std::string& type, const std::vector<std::uint8_t>& body) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, reinterpret_cast<const char*>(body.data()),
                                   body.size());
}

void add_header(SoupServerMessage* msg, const char* name, const std::string& value) {
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), name, value.c_str());
}

// A refused request ends its connection: a client that sends what we refuse
// gets no further turn on it (and the rest of a refused body is never read).
void close_after_answer(SoupServerMessage* msg) {
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
}

// The body of a refused request is dropped as it arrives, never kept.
void drop_request_body(SoupServerMessage* msg) {
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  soup_message_body_set_accumulate(body, FALSE);
  soup_message_body_truncate(body);
}

void refuse_too_large(SoupServerMessage* msg) {
  set_text(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "payload too large");
  close_after_answer(msg);
  drop_request_body(msg);
}

// The bridge's body limit, held while the body arrives (as the GTK host does).
void limit_request_body(SoupServerMessage* msg) {
  SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
  if (soup_message_headers_get_encoding(req) == SOUP_ENCODING_CONTENT_LENGTH &&
      soup_message_headers_get_content_length(req) > static_cast<goffset>(kMaxBridgeBody))
    return refuse_too_large(msg);
  g_signal_connect(msg, "got-chunk", G_CALLBACK(+[](SoupServerMessage* m, GBytes*, gpointer) {
                     SoupMessageBody* body = soup_server_message_get_request_body(m);
                     if (soup_message_body_get_accumulate(body) && body->length > static_cast<goffset>(kMaxBridgeBody))
                       refuse_too_large(m);
                   }),
                   nullptr);
}

// The largest command frame the event socket takes.
constexpr gsize kMaxSocketCall = 1u << 20;

// A command the page sends on its event socket: "{id} {command}\n{body}",
// the command percent-encoded as in an /ipc/ path.
struct SocketCallHead {
  std::uint32_t id = 0;
  std::string_view command;
  std::string_view body;
};

std::optional<SocketCallHead> socket_call_head(std::string_view frame) {
  auto nl = frame.find('\n');
  auto sp = frame.find(' ');
  if (nl == std::string_view::npos || sp == std::string_view::npos || sp > nl) return std::nullopt;
  SocketCallHead h;
  auto [end, ec] = std::from_chars(frame.data(), frame.data() + sp, h.id);
  if (ec != std::errc() || end != frame.data() + sp || sp == 0) return std::nullopt;
  h.command = frame.substr(sp + 1, nl - sp - 1);
  h.body = frame.substr(nl + 1);
  return h;
}

// Its answer, one binary frame: id (u32), channel messages sent before it
// (u32), HTTP-like status (u16), body kind (u8: 0 JSON, 1 bytes, 2 text),
// all little-endian, then the body.
Bytes socket_answer(std::uint32_t id, const BridgeResponse& r) {
  Bytes out;
  out.reserve(11 + r.body.size());
  auto put = [&out](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(id, 4);
  put(std::min<std::uint64_t>(r.channel_messages, UINT32_MAX), 4);
  put(static_cast<std::uint16_t>(r.status), 2);
  const auto& t = r.content_type;
  out.push_back(t.starts_with("application/json") ? 0 : t.starts_with("application/octet-stream") ? 1 : 2);
  out.insert(out.end(), r.body.begin(), r.body.end());
  return out;
}

// No exception may leave a libsoup callback: it would end the process.
template <class F>
void guarded(SoupServerMessage* msg, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log::error(log::kLib, "[headless] request failed: {}", log::shorten(e.what()));
    set_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "internal error");
  } catch (...) {
    set_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "internal error");
  }
}

// Streams `length` bytes of `fd` from `offset` as the answer's body, one
// chunk at a time, read on GLib's worker threads: the main loop never waits
// for the disk and memory holds one chunk whatever the file's size. Takes
// the descriptor.
class FileStream {
 public:
  static void start(SoupServerMessage* msg, int fd, std::uint64_t offset, std::uint64_t length) {
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_set_encoding(h, SOUP_ENCODING_CONTENT_LENGTH);
    soup_message_headers_set_content_length(h, static_cast<goffset>(length));
    if (length == 0 || std::strcmp(soup_server_message_get_method(msg), "HEAD") == 0) {
      ::close(fd);
      return;  // headers only
    }
    soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
    auto* s = new FileStream(msg, fd, offset, length);
    s->read_next();
  }

 private:
  static constexpr gsize kChunk = 256 * 1024;
  static constexpr int kAhead = 2;

  FileStream(SoupServerMessage* msg, int fd, std::uint64_t offset, std::uint64_t length)
      : msg_(SOUP_SERVER_MESSAGE(g_object_ref(msg))),
        fd_(fd),
        cancel_(g_cancellable_new()),
        offset_(offset),
        left_(length) {
    wrote_id_ = g_signal_connect(msg_, "wrote-chunk", G_CALLBACK(on_wrote), this);
    finished_id_ = g_signal_connect(msg_, "finished", G_CALLBACK(on_finished), this);
  }

  // One chunk out: room for the next. At most kAhead chunks wait to be
  // written while one more is read, whatever the file's size.
  static void on_wrote(SoupServerMessage*, gpointer p) {
    auto* s = static_cast<FileStream*>(p);
    --s->queued_;
    s->read_ahead();
  }

  void read_ahead() {
    if (!finished_ && !reading_ && left_ > 0 && queued_ < kAhead) read_next();
  }

  // Done or the client gone: a read under way finishes first.
  static void on_finished(SoupServerMessage*, gpointer p) {
    auto* s = static_cast<FileStream*>(p);
    s->finished_ = true;
    g_cancellable_cancel(s->cancel_);
    if (!s->reading_) s->destroy();
  }

  void read_next() {
    reading_ = true;
    auto* task = g_task_new(nullptr, cancel_, on_read, this);
    g_task_set_task_data(task, this, nullptr);
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable* c) {
      auto* s = static_cast<FileStream*>(data);
      gsize want = static_cast<gsize>(std::min<std::uint64_t>(s->left_, kChunk));
      auto* buf = static_cast<guint8*>(g_malloc(want));
      gssize n;
      do {
        n = ::pread(s->fd_, buf, want, static_cast<off_t>(s->offset_));
      } while (n < 0 && errno == EINTR && !g_cancellable_is_cancelled(c));
      if (n <= 0) {
        g_free(buf);
        g_task_return_new_error(t, G_IO_ERROR, G_IO_ERROR_FAILED, "short read");
        return;
      }
      g_task_return_pointer(t, g_bytes_new_take(buf, static_cast<gsize>(n)),
                            reinterpret_cast<GDestroyNotify>(g_bytes_unref));
    });
    g_object_unref(task);
  }

  static void on_read(GObject*, GAsyncResult* result, gpointer p) {
    auto* s = static_cast<FileStream*>(p);
    s->reading_ = false;
    auto* bytes = static_cast<GBytes*>(g_task_propagate_pointer(G_TASK(result), nullptr));
    if (s->finished_) {
      if (bytes) g_bytes_unref(bytes);
      return s->destroy();
    }
    if (!bytes) {
      // The file shrank or a read failed: the promised length cannot be
      // kept, so the connection goes; its end finishes the message.
      if (GSocket* sock = message_socket(s->msg_)) g_socket_shutdown(sock, TRUE, TRUE, nullptr);
      soup_server_message_unpause(s->msg_);
      return;
    }
    gsize n = g_bytes_get_size(bytes);
    s->offset_ += n;
    s->left_ -= std::min<std::uint64_t>(s->left_, n);
    SoupMessageBody* body = soup_server_message_get_response_body(s->msg_);
    soup_message_body_append_bytes(body, bytes);
    g_bytes_unref(bytes);
    ++s->queued_;
    if (s->left_ == 0) soup_message_body_complete(body);
    soup_server_message_unpause(s->msg_);
    s->read_ahead();
  }

  void destroy() {
    g_signal_handler_disconnect(msg_, wrote_id_);
    g_signal_handler_disconnect(msg_, finished_id_);
    ::close(fd_);
    g_object_unref(cancel_);
    g_object_unref(msg_);
    delete this;
  }

  SoupServerMessage* msg_;
  int fd_;
  GCancellable* cancel_;
  std::uint64_t offset_;
  std::uint64_t left_;
  int queued_ = 0;  // appended, not yet written
  bool reading_ = false;
  bool finished_ = false;
  gulong wrote_id_ = 0, finished_id_ = 0;
};

std::string query_param(GUri* uri, const char* key) {
  const char* q = g_uri_get_query(uri);
  if (!q) return {};
  GHashTable* params = g_uri_parse_params(q, -1, "&", G_URI_PARAMS_NONE, nullptr);
  if (!params) return {};
  std::string out;
  if (auto* v = static_cast<const char*>(g_hash_table_lookup(params, key))) out = v;
  g_hash_table_unref(params);
  return out;
}

std::string cookie_value(SoupServerMessage* msg, const char* name) {
  std::string all = header(msg, "Cookie");
  std::string_view rest(all);
  std::string out;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) out = std::string(part.substr(eq + 1));
  }
  return out;
}

// `port` 0 takes any free port.
LoopbackListener* listen_loopback(SoupServer* server, guint16* bound, guint16 port = 0) {
  GError* error = nullptr;
  LoopbackListener* l = listen_loopback_kept(server, port, bound, &error);
  if (!l && port != 0) {
    log::info(log::kLib, "[headless] port {} is taken ({}): taking another", port, error ? error->message : "?");
    g_clear_error(&error);
    return listen_loopback(server, bound, 0);
  }
  if (!l) {
    log::error(log::kLib, "[headless] cannot listen on 127.0.0.1: {}", error ? error->message : "?");
    g_clear_error(&error);
    *bound = 0;
  }
  return l;
}

// The browser keeps local storage (pins, colours, layout) per origin, and the
// page's origin carries the app port: the port of the last run is kept in the
// application's data folder and taken again while it is free.
std::optional<std::filesystem::path> port_file() {
  auto dir = platform::known_folders().app_local();
  if (!dir) return std::nullopt;
  return *dir / "headless-port";
}

guint16 remembered_port() {
  auto file = port_file();
  if (!file) return 0;
  std::ifstream in(*file);
  unsigned long port = 0;
  if (!(in >> port) || port == 0 || port > 65535) return 0;
  return static_cast<guint16>(port);
}

void remember_port(guint16 port) {
  auto file = port_file();
  if (!file) return;
  auto saved = vault::note_files::replace_file_atomically(*file, fmt::format("{}\n", port));
  if (!saved) log::warn(log::kLib, "[headless] cannot remember port {}: {}", port, saved.error());
}

constexpr std::string_view kPromptEvent = "headless-dialog://prompt";
constexpr std::string_view kPromptClosedEvent = "headless-dialog://closed";
constexpr std::string_view kPromptAnswerEvent = "headless-dialog://answer";

// There is no native dialog here: the page asks for the path in a prompt of
// its own. A dialog call sends the page kPromptEvent and waits; the page
// answers with kPromptAnswerEvent (through the event bridge), and a path that
// does not fit what the dialog asked for goes back with an error while the
// call keeps waiting. Each caller then checks the path as it checks a
// native dialog's choice.
class PagePrompts {
 public:
  enum class Kind { Folder, File, Files, Save };

  PagePrompts(std::function<bool()> page_open, std::function<void(std::string_view, const Json&)> emit)
      : page_open_(std::move(page_open)), emit_(std::move(emit)) {}

  // Nothing when cancelled, with no page to ask, or once the host stops.
  std::optional<std::vector<std::filesystem::path>> ask(Kind kind, const platform::DialogOptions& o) {
    std::unique_lock lock(mu_);
    if (stopped_ || !page_open_()) return std::nullopt;
    const std::uint64_t id = ++last_id_;
    Json request = {{"id", id},
                    {"kind", kind_name(kind)},
                    {"title", o.title ? Json(*o.title) : Json()},
                    {"path", o.start_folder ? Json(o.start_folder->string()) : Json()},
                    {"error", Json()}};
    open_[id] = Open{kind, request, false, std::nullopt};
    emit_(kPromptEvent, request);
    cv_.wait(lock, [&] { return stopped_ || open_[id].done; });
    auto answer = std::move(open_[id].paths);
    open_.erase(id);
    if (stopped_) return std::nullopt;
    return answer;
  }

  // {"id", "paths": [text] | null} from the page.
  void answer(const Json& a) {
    if (!a.is_object() || !a.contains("id") || !a["id"].is_number_unsigned()) return;
    std::lock_guard lock(mu_);
    auto it = open_.find(a["id"].get<std::uint64_t>());
    if (it == open_.end() || it->second.done) return;
    Open& o = it->second;
    const Json paths = a.value("paths", Json());
    if (paths.is_null()) {
      o.done = true;
      emit_(kPromptClosedEvent, Json{{"id", it->first}});
      cv_.notify_all();
      return;
    }
    auto checked = check(o.kind, paths);
    if (!checked) {
      Json again = o.request;
      again["error"] = checked.error();
      emit_(kPromptEvent, again);
      return;
    }
    o.paths = std::move(*checked);
    o.done = true;
    emit_(kPromptClosedEvent, Json{{"id", it->first}});
    cv_.notify_all();
  }

  // The page went away: its prompts count as cancelled.
  void cancel_all() {
    std::lock_guard lock(mu_);
    for (auto& [id, o] : open_) o.done = true;
    cv_.notify_all();
  }

  // The host stops: every waiting call gets "cancelled"; none waits again.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  struct Open {
    Kind kind;
    Json request;
    bool done = false;
    std::optional<std::vector<std::filesystem::path>> paths;
  };

  static const char* kind_name(Kind k) {
    switch (k) {
      case Kind::Folder: return "folder";
      case Kind::File: return "file";
      case Kind::Files: return "files";
      case Kind::Save: return "save";
    }
    return "file";
  }

  // A typed path: "~" and "~/…" lie in the home folder; anything else
  // relative is refused rather than read against the working folder.
  static Result<std::filesystem::path> typed_path(const std::string& typed) {
    std::string t = typed;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.erase(0, 1);
    if (t.empty()) return err("Type a path");
    if (t == "~" || t.rfind("~/", 0) == 0) {
      const char* home = std::getenv("HOME");
      if (!home || !*home) return err("Your home folder is not known: type the full path");
      t = std::string(home) + t.substr(1);
    }
    std::filesystem::path p(t);
    if (!p.is_absolute()) return err(fmt::format("Type the full path, starting with / or ~: {}", typed));
    return p.lexically_normal();
  }

  static Result<std::vector<std::filesystem::path>> check(Kind kind, const Json& paths) {
    if (!paths.is_array() || paths.empty()) return err("Type a path");
    if (paths.size() > 1 && kind != Kind::Files) return err("Type one path");
    std::vector<std::filesystem::path> out;
    for (const auto& j : paths) {
      if (!j.is_string()) return err("Type a path");
      QUILL_TRY(auto p, typed_path(j.get<std::string>()));
      std::error_code ec;
      const auto st = std::filesystem::status(p, ec);
      switch (kind) {
        case Kind::Folder:
          if (!std::filesystem::is_directory(st)) return err(fmt::format("There is no folder at {}", p.string()));
          break;
        case Kind::File:
        case Kind::Files:
          if (!std::filesystem::is_regular_file(st)) return err(fmt::format("There is no file at {}", p.string()));
          break;
        case Kind::Save: {
          if (std::filesystem::is_directory(st)) return err(fmt::format("{} is a folder", p.string()));
          const auto parent = p.parent_path();
          if (!std::filesystem::is_directory(parent, ec))
            return err(fmt::format("There is no folder at {}", parent.string()));
          break;
        }
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  std::function<bool()> page_open_;
  std::function<void(std::string_view, const Json&)> emit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Open> open_;
  std::uint64_t last_id_ = 0;
  bool stopped_ = false;
};

// The page's prompts; with the test hooks on, an answer the hooks queued for
// a dialog is taken first.
class HeadlessDialogs final : public platform::Dialogs {
 public:
  HeadlessDialogs(PagePrompts& prompts, bool hooks) : prompts_(prompts), hooks_(hooks) {}

  std::optional<platform::DialogLocation> pick_folder(const platform::DialogOptions& o) override {
    if (hooks_ && scripted_.queued(platform::ScriptedDialogs::Asked::Kind::PickFolder)) return scripted_.pick_folder(o);
    return first(prompts_.ask(PagePrompts::Kind::Folder, o));
  }
  std::optional<std::vector<platform::DialogLocation>> pick_files(const platform::DialogOptions& o,
                                                                  platform::Selection s) override {
    if (hooks_ && scripted_.queued(platform::ScriptedDialogs::Asked::Kind::PickFiles)) return scripted_.pick_files(o, s);
    auto paths = prompts_.ask(s == platform::Selection::Many ? PagePrompts::Kind::Files : PagePrompts::Kind::File, o);
    if (!paths) return std::nullopt;
    return std::vector<platform::DialogLocation>(paths->begin(), paths->end());
  }
  std::optional<platform::DialogLocation> save_file(const platform::DialogOptions& o) override {
    if (hooks_ && scripted_.queued(platform::ScriptedDialogs::Asked::Kind::SaveFile)) return scripted_.save_file(o);
    return first(prompts_.ask(PagePrompts::Kind::Save, o));
  }
  platform::ScriptedDialogs& script() { return scripted_; }

 private:
  static std::optional<platform::DialogLocation> first(std::optional<std::vector<std::filesystem::path>> paths) {
    if (!paths || paths->empty()) return std::nullopt;
    return platform::DialogLocation(paths->front());
  }

  PagePrompts& prompts_;
  bool hooks_;
  platform::ScriptedDialogs scripted_;
};

std::optional<platform::DialogLocation> location_from_json(const Json& j) {
  if (!j.is_string()) return std::nullopt;
  std::string s = j.get<std::string>();
  if (s.rfind("file://", 0) == 0) return platform::DialogLocation(platform::DialogUrl{s});
  return platform::DialogLocation(std::filesystem::path(s));
}

Json location_to_json(const platform::DialogLocation& loc) {
  if (const auto* p = std::get_if<std::filesystem::path>(&loc)) return p->string();
  return std::get<platform::DialogUrl>(loc).text;
}

class HeadlessHost final : public ShellHost, public BridgeHost {
 public:
  HeadlessHost()
      : hooks_(test_hooks_enabled()),
        prompts_([this] { return page_alive("main"); }, [this](std::string_view e, const Json& p) { emit(e, p); }),
        dialogs_(prompts_, hooks_) {}

  // The headless host runs beside others (tests start many); it claims no
  // single-instance lock.
  bool claim_single_instance(int, char**) override { return true; }

  Status build(const AppContext& context) override {
    context_config_ = &context;
    return ok_status();
  }

  int run_event_loop(App& app, const CommandTable& table, std::function<Status()> setup) override;

  void emit(std::string_view event, const Json& payload) override {
    // The page's answer to a path prompt is for the host alone.
    if (event == kPromptAnswerEvent) return prompts_.answer(payload);
    push(event_frame(event, payload));
  }

  // The page is there while one of its event sockets is open.
  Status emit_to_page(std::string_view label, std::string_view event, const Json& payload) override {
    if (!page_alive(label)) return err("the app's page is gone");
    push(event_frame(event, payload));
    return ok_status();
  }
  bool page_alive(std::string_view label) override { return label == "main" && open_sockets_.load() > 0; }
  std::uint64_t page_generation() const override { return page_generation_.load(); }

  Status run_on_main(std::function<void()> f) override {
    if (!context_) return err("the headless host has not started");
    if (stopped_.load()) return err("the event loop has ended");
    auto* heap = new std::function<void()>(std::move(f));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          try {
            (*static_cast<std::function<void()>*>(p))();
          } catch (const std::exception& e) {
            log::error(log::kLib, "[headless] main-loop task failed: {}", log::shorten(e.what()));
          }
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return ok_status();
  }

  platform::Dialogs& dialogs() override { return dialogs_; }

  void admit_vault_scope(const std::filesystem::path& folder) override {
    std::lock_guard l(scope_mu_);
    scopes_.insert(folder.lexically_normal());
  }
  void withdraw_vault_scope(const std::filesystem::path& folder) override {
    std::lock_guard l(scope_mu_);
    scopes_.erase(folder.lexically_normal());
  }

  void push(std::string frame) override {
    auto send = [this, frame = std::move(frame)] {
      for (auto* ws : sockets_) {
        if (soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN)
          soup_websocket_connection_send_text(ws, frame.c_str());
      }
    };
    (void)run_on_main(std::move(send));
  }

  bool framework_command(const std::string& name, const Json& args, const WebViewRef& caller,
                         std::function<void(Answer)> resolve) override;

  // Dashboard links: with the test hooks on, a recording stand-in; without
  // them there are no child views here.
  Status create_child_view(const std::string& window, platform::ChildViewSpec spec) override;
  std::optional<std::string> webview_window(const std::string& label) override;
  Status set_child_view_bounds(const std::string& label, const platform::ViewBounds& bounds) override;
  Status show_child_view(const std::string& label) override { return set_child_visible(label, true); }
  Status hide_child_view(const std::string& label) override { return set_child_visible(label, false); }
  Status close_child_view(const std::string& label) override;

 private:
  struct RecordedChild {
    std::string window;
    platform::ChildViewSpec spec;
    bool visible = true;
  };
  Status set_child_visible(const std::string& label, bool visible);
  Json recorded_children();

  enum class Server { App, Asset, View };
  struct Route {
    HeadlessHost* host;
    Server server;
  };

  static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data);
  static void on_early(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data);
  static void on_socket(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* ws, gpointer data);
  static void on_socket_message(SoupWebsocketConnection* ws, gint type, GBytes* message, gpointer data);

  // Host, session and Origin checks shared by every route; false after
  // answering the refusal.
  bool admit(SoupServerMessage* msg, Server server, const char* path);
  void serve_app(SoupServerMessage* msg, const char* path);
  void serve_vault_file(SoupServerMessage* msg, const char* path);
  void serve_ipc(SoupServerMessage* msg, const char* path);
  void serve_socket_call(SoupWebsocketConnection* ws, bool binary, std::string_view frame);
  // The headless host has one page: the app's own, in the main web view.
  void from_the_page(BridgeRequest& req) const {
    req.webview_label = "main";
    req.webview_uri = origins_.app + "/index.html";
  }
  void serve_test_hook(SoupServerMessage* msg, const char* path);
  void serve_view(SoupServerMessage* msg);

  std::string expected_host(Server s) const {
    int port = s == Server::App ? app_port_ : s == Server::Asset ? asset_port_ : view_port_;
    return fmt::format("127.0.0.1:{}", port);
  }

  bool hooks_;
  PagePrompts prompts_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> stopped_{false};
  int exit_code_ = 0;
  App* app_ = nullptr;
  const AppContext* context_config_ = nullptr;  // from `build`, kept alive by the caller
  std::optional<AppContext> own_config_;
  const AppContext* config_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  CommandTable table_;
  std::string token_;
  std::string session_;
  int app_port_ = 0, asset_port_ = 0, view_port_ = 0;
  HostOrigins origins_;
  std::vector<SoupWebsocketConnection*> sockets_;
  std::atomic<int> open_sockets_{0};
  std::atomic<std::uint64_t> page_generation_{0};  // one up per closed event socket
  HeadlessDialogs dialogs_;
  std::mutex scope_mu_;
  std::set<std::filesystem::path> scopes_;
  std::deque<Json> dialog_answers_;  // main thread only
  Route routes_[3] = {{this, Server::App}, {this, Server::Asset}, {this, Server::View}};
  // Sandboxed view frames carry no cookie: their file route needs this
  // per-launch token as its first path segment.
  std::string view_token_;
  std::unique_ptr<dashboard::ViewService> views_;
  std::mutex children_mu_;
  // With the test hooks on: every address the page asked to open, in order.
  std::mutex opened_mu_;
  std::vector<std::string> opened_urls_;
  std::map<std::string, RecordedChild> children_;
};

bool HeadlessHost::admit(SoupServerMessage* msg, Server server, const char* path) {
  // Another name for this address (DNS rebinding) is not our page.
  if (header(msg, "Host") != expected_host(server)) {
    set_text(msg, SOUP_STATUS_FORBIDDEN, "wrong host");
    return false;
  }
  std::string origin = header(msg, "Origin");
  // A sandboxed frame's requests say "null"; its port checks its own token.
  if (server == Server::View) {
    if (origin.empty() || origin == "null" || origin == origins_.app) return true;
    set_text(msg, SOUP_STATUS_FORBIDDEN, "wrong origin");
    return false;
  }
  if (!origin.empty() && origin != origins_.app) {
    set_text(msg, SOUP_STATUS_FORBIDDEN, "wrong origin");
    return false;
  }
  // The page reads vault files with fetch too: a preflight carries no
  // session, so it is answered here; the request itself is checked as usual.
  if (server == Server::Asset && !origin.empty()) {
    add_header(msg, "Access-Control-Allow-Origin", origins_.app);
    add_header(msg, "Access-Control-Allow-Credentials", "true");
    add_header(msg, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
    add_header(msg, "Vary", "Origin");
    if (std::strcmp(soup_server_message_get_method(msg), "OPTIONS") == 0) {
      add_header(msg, "Access-Control-Allow-Methods", "GET, HEAD");
      add_header(msg, "Access-Control-Allow-Headers", "Range");
      soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
      return false;
    }
  }
  // The launch URL: its token becomes the session cookie, and the page
  // reloads without the token in its address.
  if (server == Server::App && std::strcmp(soup_server_message_get_method(msg), "GET") == 0) {
    std::string token = query_param(soup_server_message_get_uri(msg), "token");
    if (!token.empty()) {
      if (!same_secret(token, token_)) {
        set_text(msg, SOUP_STATUS_UNAUTHORIZED, "unauthorized");
        return false;
      }
      add_header(msg, "Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookieName, session_));
      add_header(msg, "Cache-Control", "no-store");
      // Only to a path of our own origin: "//evil.example/" would be another host.
      std::string_view own(path);
      while (!own.empty() && (own.front() == '/' || own.front() == '\\')) own.remove_prefix(1);
      soup_server_message_set_redirect(msg, SOUP_STATUS_SEE_OTHER, fmt::format("{}/{}", origins_.app, own).c_str());
      return false;
    }
  }
  std::string auth = header(msg, "Authorization");
  bool bearer = auth.rfind("Bearer ", 0) == 0 && same_secret(auth.substr(7), token_);
  std::string cookie = cookie_value(msg, kCookieName);
  bool session = !cookie.empty() && same_secret(cookie, session_);
  if (bearer || session) return true;
  set_text(msg, SOUP_STATUS_UNAUTHORIZED, "unauthorized");
  return false;
}

void HeadlessHost::on_early(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto* r = static_cast<Route*>(data);
  guarded(msg, [&] {
    // Every request is checked, the first on its connection or not. A
    // refusal here stops the request before its body or a WebSocket
    // handshake is processed.
    if (!r->host->admit(msg, r->server, path)) {
      close_after_answer(msg);
      return drop_request_body(msg);
    }
    limit_request_body(msg);
  });
}

void HeadlessHost::on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto* r = static_cast<Route*>(data);
  HeadlessHost* h = r->host;
  guarded(msg, [&] {
    add_header(msg, "X-Content-Type-Options", "nosniff");
    switch (r->server) {
      case Server::App:
        if (std::strncmp(path, "/ipc/", 5) == 0) return h->serve_ipc(msg, path + 4);
        if (std::strncmp(path, "/test/", 6) == 0) return h->serve_test_hook(msg, path);
        return h->serve_app(msg, path);
      case Server::Asset:
        return h->serve_vault_file(msg, path);
      case Server::View:
        return h->serve_view(msg);
    }
  });
}

void HeadlessHost::on_socket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* ws,
                             gpointer data) {
  auto* h = static_cast<HeadlessHost*>(data);
  connection_upgraded(msg);
  g_object_ref(ws);
  h->sockets_.push_back(ws);
  ++h->open_sockets_;
  // Commands come on this socket too (see serve_socket_call); the page sends
  // by it only bodies up to a quarter MiB of text, up to 3 bytes a character.
  soup_websocket_connection_set_max_incoming_payload_size(ws, kMaxSocketCall);
  g_signal_connect(ws, "message", G_CALLBACK(on_socket_message), h);
  g_signal_connect(ws, "closed", G_CALLBACK(+[](SoupWebsocketConnection* c, gpointer d) {
                     auto* host = static_cast<HeadlessHost*>(d);
                     auto& v = host->sockets_;
                     v.erase(std::remove(v.begin(), v.end(), c), v.end());
                     // The page that showed a prompt is gone with its last socket.
                     if (--host->open_sockets_ == 0) host->prompts_.cancel_all();
                     ++host->page_generation_;
                     g_object_unref(c);
                   }),
                   h);
}

void HeadlessHost::serve_app(SoupServerMessage* msg, const char* path) {
  const char* method = soup_server_message_get_method(msg);
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0)
    return set_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
  if (path == kBridgeScriptPath) {
    auto s = bridge_page_script();
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(msg, "text/javascript", SOUP_MEMORY_STATIC, s.data(), s.size());
    return;
  }
  auto asset = config_->serve(origins_, path);
  if (!asset) return set_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
  if (!asset->csp.empty()) {
    if (takes_bridge(msg, asset->path)) {
      // The bridge script runs before any module of the page.
      std::string html(asset->body.begin(), asset->body.end());
      auto head = html.find("</head>");
      std::string tag =
          fmt::format("<script src=\"{}\" data-asset-origin=\"{}\" data-view-origin=\"{}/{}\"></script>\n  ",
                      kBridgeScriptPath, origins_.asset, origins_.view, view_token_);
      if (head != std::string::npos) html.insert(head, tag);
      asset->body.assign(html.begin(), html.end());
    }
    add_header(msg, "Content-Security-Policy", asset->csp);
    add_header(msg, "Cache-Control", "no-store");
  }
  set_bytes(msg, SOUP_STATUS_OK, asset->content_type, asset->body);
}

void HeadlessHost::serve_vault_file(SoupServerMessage* msg, const char* path) {
  const char* method = soup_server_message_get_method(msg);
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0)
    return set_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
  auto file = vault_file_path(path);
  if (!file) return set_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
  std::optional<std::filesystem::path> root;
  {
    std::lock_guard l(scope_mu_);
    for (const auto& s : scopes_) {
      auto rel = file->lexically_normal().lexically_relative(s);
      if (!rel.empty() && *rel.begin() != "..") root = s;
    }
  }
  if (!root) return set_text(msg, SOUP_STATUS_FORBIDDEN, "forbidden");
  auto opened = open_vault_file(*root, *file);
  if (auto* e = std::get_if<VaultFileError>(&opened))
    return *e == VaultFileError::Forbidden ? set_text(msg, SOUP_STATUS_FORBIDDEN, "forbidden")
                                           : set_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
  auto f = std::get<OpenedVaultFile>(opened);
  auto range = parse_range(header(msg, "Range"), f.size);
  add_header(msg, "Accept-Ranges", "bytes");
  std::string type(content_type_for(file->string()));
  // Vault content that could run script does so without any origin.
  if (type == "text/html" || type == "image/svg+xml" || type == "application/xml")
    add_header(msg, "Content-Security-Policy", "sandbox");
  if (range.kind == RangeKind::Unsatisfiable) {
    close(f.fd);
    add_header(msg, "Content-Range", fmt::format("bytes */{}", f.size));
    return set_text(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, "range not satisfiable");
  }
  std::uint64_t off = range.kind == RangeKind::Partial ? range.range.start : 0;
  std::uint64_t len = range.kind == RangeKind::Partial ? range.range.length() : f.size;
  if (range.kind == RangeKind::Partial) {
    add_header(msg, "Content-Range", fmt::format("bytes {}-{}/{}", off, off + len - 1, f.size));
    soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
  } else {
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  }
  add_header(msg, "Content-Type", type);
  FileStream::start(msg, f.fd, off, len);
}

void HeadlessHost::serve_view(SoupServerMessage* msg) {
  GUri* uri = soup_server_message_get_uri(msg);
  const char* raw = g_uri_get_path(uri);
  std::string_view path(raw ? raw : "/");
  // The file route needs the token; the script and the templates answer
  // without it too.
  const std::size_t n = view_token_.size();
  const bool tokened = path.size() > n + 1 && path[0] == '/' && path[n + 1] == '/' &&
                       same_secret(path.substr(1, n), view_token_);
  if (tokened) {
    path.remove_prefix(n + 1);
  } else if (path != "/__pelmar/sdk.js" && !path.starts_with("/__pelmar/template/")) {
    path = "/";  // the router's one refusal
  }
  dashboard::ViewRequest req;
  req.method = soup_server_message_get_method(msg);
  req.path = std::string(path);
  if (const char* q = g_uri_get_query(uri)) req.query = std::string(q);
  g_object_ref(msg);
  soup_server_message_pause(msg);
  views_->serve(std::move(req), [this, msg](dashboard::ViewResponse r) {
    auto apply = [msg, r = std::move(r)] {
      soup_server_message_set_status(msg, static_cast<guint>(r.status), nullptr);
      SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
      for (const auto& [k, v] : r.headers)
        if (k != "Content-Type") soup_message_headers_replace(h, k.c_str(), v.c_str());
      soup_server_message_set_response(msg, r.header("Content-Type").c_str(), SOUP_MEMORY_COPY,
                                       reinterpret_cast<const char*>(r.body.data()), r.body.size());
      soup_server_message_unpause(msg);
      g_object_unref(msg);
    };
    // Once the loop has ended the reference stays: dropped here, on a pool
    // thread, it would finalize the message while the server tears down.
    (void)run_on_main(std::move(apply));
  });
}

Status HeadlessHost::create_child_view(const std::string& window, platform::ChildViewSpec spec) {
  if (!hooks_) return platform::Shell::create_child_view(window, std::move(spec));
  std::lock_guard l(children_mu_);
  std::string label = spec.label;
  children_[label] = RecordedChild{window, std::move(spec), true};
  return ok_status();
}

std::optional<std::string> HeadlessHost::webview_window(const std::string& label) {
  std::lock_guard l(children_mu_);
  auto it = children_.find(label);
  if (it != children_.end()) return it->second.window;
  return platform::Shell::webview_window(label);
}

Status HeadlessHost::set_child_view_bounds(const std::string& label, const platform::ViewBounds& bounds) {
  std::lock_guard l(children_mu_);
  auto it = children_.find(label);
  if (it == children_.end()) return err("webview not found");
  it->second.spec.bounds = bounds;
  return ok_status();
}

Status HeadlessHost::set_child_visible(const std::string& label, bool visible) {
  std::lock_guard l(children_mu_);
  auto it = children_.find(label);
  if (it == children_.end()) return err("webview not found");
  it->second.visible = visible;
  return ok_status();
}

Status HeadlessHost::close_child_view(const std::string& label) {
  std::lock_guard l(children_mu_);
  if (children_.erase(label) == 0) return err("webview not found");
  return ok_status();
}

Json HeadlessHost::recorded_children() {
  std::lock_guard l(children_mu_);
  Json out = Json::array();
  for (const auto& [label, c] : children_) {
    const auto& b = c.spec.bounds;
    out.push_back(Json{{"label", label},
                       {"window", c.window},
                       {"url", c.spec.url},
                       {"bounds", {{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}}},
                       {"visible", c.visible}});
  }
  return out;
}

void HeadlessHost::serve_ipc(SoupServerMessage* msg, const char* path) {
  if (std::strcmp(soup_server_message_get_method(msg), "POST") != 0)
    return set_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
  BridgeRequest req;
  req.path = path;
  req.content_type = header(msg, "Content-Type");
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  GBytes* bytes = soup_message_body_flatten(body);
  soup_message_body_truncate(body);  // one copy of a large body at a time
  gsize n = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n));
  req.body.assign(data, data + n);
  g_bytes_unref(bytes);
  req.origin = header(msg, "Origin");
  from_the_page(req);

  g_object_ref(msg);
  soup_server_message_pause(msg);
  auto finish = [this, msg](BridgeResponse r) {
    auto apply = [msg, r = std::move(r)] {
      soup_server_message_set_status(msg, static_cast<guint>(r.status), nullptr);
      soup_message_headers_replace(soup_server_message_get_response_headers(msg),
                                   std::string(kChannelMessagesHeader).c_str(),
                                   std::to_string(r.channel_messages).c_str());
      soup_server_message_set_response(msg, r.content_type.c_str(), SOUP_MEMORY_COPY,
                                       reinterpret_cast<const char*>(r.body.data()), r.body.size());
      soup_server_message_unpause(msg);
      g_object_unref(msg);
    };
    // Posted after the call's channel frames, so they leave first. Once the
    // loop has ended the reference stays (see serve_view).
    (void)run_on_main(std::move(apply));
  };
  bridge_->handle(std::move(req), std::move(finish));
}

void HeadlessHost::on_socket_message(SoupWebsocketConnection* ws, gint type, GBytes* message, gpointer data) {
  gsize n = 0;
  const char* bytes = static_cast<const char*>(g_bytes_get_data(message, &n));
  try {
    static_cast<HeadlessHost*>(data)->serve_socket_call(ws, type == SOUP_WEBSOCKET_DATA_BINARY,
                                                         std::string_view(bytes ? bytes : "", n));
  } catch (const std::exception& e) {
    log::error(log::kLib, "[headless] socket call failed: {}", log::shorten(e.what()));
  } catch (...) {
    log::error(log::kLib, "[headless] socket call failed");
  }
}

// A command over the event socket: a round trip costs the browser a fraction
// of a fetch's. The frame is "{id} {command, percent-encoded}\n" and the body
// a POST to /ipc would carry (a text frame: JSON; a binary frame: bytes); the
// answer goes back on the same socket as one binary frame (socket_answer),
// after the call's channel frames.
void HeadlessHost::serve_socket_call(SoupWebsocketConnection* ws, bool binary, std::string_view frame) {
  auto head = socket_call_head(frame);
  if (!head) {
    log::warn(log::kLib, "[headless] ignored a malformed frame on the event socket");
    return;
  }
  BridgeRequest req;
  req.path = std::string(head->command);
  req.content_type = binary ? "application/octet-stream" : "application/json";
  req.body.assign(head->body.begin(), head->body.end());
  // The handshake's Origin, checked against the app's when the socket opened.
  const char* origin = soup_websocket_connection_get_origin(ws);
  req.origin = origin ? origin : "";
  from_the_page(req);

  g_object_ref(ws);
  auto finish = [this, ws, id = head->id](BridgeResponse r) {
    auto send = [ws, frame = socket_answer(id, r)] {
      if (soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN)
        soup_websocket_connection_send_binary(ws, frame.data(), frame.size());
      g_object_unref(ws);
    };
    // Posted after the call's channel frames, so they leave first. Once the
    // loop has ended the reference stays (see serve_view).
    (void)run_on_main(std::move(send));
  };
  bridge_->handle(std::move(req), std::move(finish));
}

void HeadlessHost::serve_test_hook(SoupServerMessage* msg, const char* path) {
  if (!hooks_) return set_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
  if (std::strcmp(soup_server_message_get_method(msg), "POST") != 0)
    return set_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
  GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
  gsize n = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &n));
  auto parsed = parse_json_strict(std::string_view(data ? data : "", n));
  g_bytes_unref(bytes);
  if (!parsed || !parsed->is_object()) return set_text(msg, SOUP_STATUS_BAD_REQUEST, "expected a JSON object");
  const Json& j = *parsed;
  std::string_view p(path);
  if (p == "/test/drag-drop") {
    static const std::set<std::string> kTypes = {"enter", "over", "drop", "leave"};
    if (!j.contains("type") || !j["type"].is_string() || !kTypes.count(j["type"].get<std::string>()))
      return set_text(msg, SOUP_STATUS_BAD_REQUEST, "type must be enter, over, drop or leave");
    // Built afresh, so the members keep the event's order whatever order the
    // hook's caller wrote them in.
    Json position = j.value("position", Json::object());
    if (!position.is_object()) return set_text(msg, SOUP_STATUS_BAD_REQUEST, "position must be an object");
    emit("drag-drop", drag_drop_payload(j["type"].get<std::string>(), j.value("paths", Json::array()),
                                        position.value("x", Json(0)), position.value("y", Json(0))));
    return set_text(msg, SOUP_STATUS_OK, "ok");
  }
  if (p == "/test/dialog") {
    // {"folder": path|null} / {"files": [paths]|null} / {"save": path|null}
    // queue the next answer of that dialog; {"message": value} queues the
    // next message-box answer.
    auto& s = dialogs_.script();
    if (j.contains("folder")) s.answer_folder(location_from_json(j["folder"]));
    if (j.contains("save")) s.answer_save(location_from_json(j["save"]));
    if (j.contains("files")) {
      if (j["files"].is_array()) {
        std::vector<platform::DialogLocation> v;
        for (const auto& f : j["files"])
          if (auto l = location_from_json(f)) v.push_back(*l);
        s.answer_files(std::move(v));
      } else {
        s.answer_files(std::nullopt);
      }
    }
    if (j.contains("message")) dialog_answers_.push_back(j["message"]);
    return set_text(msg, SOUP_STATUS_OK, "ok");
  }
  if (p == "/test/deep-link") {
    // {"urls": [text]} arrives as the deep links a second launch would hand over.
    if (!j.contains("urls") || !j["urls"].is_array()) return set_text(msg, SOUP_STATUS_BAD_REQUEST, "urls must be an array");
    Json urls = Json::array();
    for (const auto& u : j["urls"])
      if (u.is_string()) urls.push_back(u);
    emit("deep-link://new-url", urls);
    return set_text(msg, SOUP_STATUS_OK, "ok");
  }
  if (p == "/test/opened-urls") {
    Json list = Json::array();
    {
      std::lock_guard l(opened_mu_);
      for (const auto& u : opened_urls_) list.push_back(u);
    }
    auto body = json_dump(list);
    return set_bytes(msg, SOUP_STATUS_OK, "application/json", std::vector<std::uint8_t>(body.begin(), body.end()));
  }
  if (p == "/test/dashboard-links") {
    auto body = json_dump(recorded_children());
    return set_bytes(msg, SOUP_STATUS_OK, "application/json", std::vector<std::uint8_t>(body.begin(), body.end()));
  }
  if (p == "/test/dashboard-link-load" || p == "/test/dashboard-link-navigate") {
    // {"label"} fires a finished load; {"label", "url"} asks the child's
    // navigation filter.
    const std::string label = j.value("label", "");
    platform::ChildViewSpec spec;
    {
      std::lock_guard l(children_mu_);
      auto it = children_.find(label);
      if (it == children_.end()) return set_text(msg, SOUP_STATUS_NOT_FOUND, "no such dashboard link");
      spec = it->second.spec;
    }
    if (p == "/test/dashboard-link-load") {
      spec.on_load_finished();
      return set_text(msg, SOUP_STATUS_OK, "ok");
    }
    auto body = json_dump(Json{{"allowed", spec.allow_navigation(j.value("url", ""))}});
    return set_bytes(msg, SOUP_STATUS_OK, "application/json", std::vector<std::uint8_t>(body.begin(), body.end()));
  }
  set_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
}

platform::DialogOptions dialog_options(const Json& args) {
  platform::DialogOptions o;
  const Json& opts = args.contains("options") && args["options"].is_object() ? args["options"] : args;
  if (opts.contains("title") && opts["title"].is_string()) o.title = opts["title"].get<std::string>();
  if (opts.contains("defaultPath") && opts["defaultPath"].is_string())
    o.start_folder = std::filesystem::path(opts["defaultPath"].get<std::string>());
  return o;
}

bool HeadlessHost::framework_command(const std::string& name, const Json& args, const WebViewRef&,
                                     std::function<void(Answer)> resolve) {
  std::string_view n(name);
  if (n.rfind("plugin:window|", 0) == 0) {
    std::string_view cmd = n.substr(14);
    // No window here: window operations succeed and report a plain window.
    if (cmd == "is_visible" || cmd == "is_focused" || cmd == "is_enabled" || cmd == "is_resizable" ||
        cmd == "is_closable" || cmd == "is_maximizable" || cmd == "is_minimizable")
      resolve(Answer(Json(true)));
    else if (cmd == "is_maximized" || cmd == "is_minimized" || cmd == "is_fullscreen" || cmd == "is_decorated" ||
             cmd == "is_always_on_top")
      resolve(Answer(Json(false)));
    else if (cmd == "scale_factor")
      resolve(Answer(Json(1.0)));
    else if (cmd == "inner_size" || cmd == "outer_size")
      resolve(Answer(Json{{"width", config_->window.width}, {"height", config_->window.height}}));
    else if (cmd == "title")
      resolve(Answer(Json(config_->window.title)));
    else if (cmd == "close") {
      resolve(Answer(Json()));
      (void)run_on_main([this] { g_main_loop_quit(loop_); });
    } else
      resolve(Answer(Json()));
    return true;
  }
  if (n == "plugin:deep-link|get_current") {
    resolve(Answer(Json()));
    return true;
  }
  if (n == "plugin:process|exit" || n == "plugin:process|restart") {
    int code = args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
    resolve(Answer(Json()));
    (void)run_on_main([this, code] {
      exit_code_ = code;
      g_main_loop_quit(loop_);
    });
    return true;
  }
  if (n == "plugin:opener|open_url") {
    std::string url = args.contains("url") && args["url"].is_string() ? args["url"].get<std::string>() : "";
    if (!shell::opener_allows_url(url)) {
      resolve(Answer(err(fmt::format("Not allowed to open url {}", url))));
      return true;
    }
    // No desktop to open it on; the page's call still succeeds.
    log::info(log::kLib, "[headless] open_url ({} link) not opened: no desktop", url.substr(0, url.find(':')));
    if (hooks_) {
      std::lock_guard l(opened_mu_);
      opened_urls_.push_back(url);
    }
    resolve(Answer(Json()));
    return true;
  }
  if (n == "plugin:opener|open_path" || n == "plugin:opener|reveal_item_in_dir") {
    const bool reveal = n == "plugin:opener|reveal_item_in_dir";
    std::vector<std::string> paths;
    if (reveal) {
      auto r = shell::reveal_paths(args);
      if (!r) return resolve(Answer(err(r.error()))), true;
      paths = std::move(*r);
    } else if (args.contains("path") && args["path"].is_string()) {
      paths.push_back(args["path"].get<std::string>());
    } else {
      resolve(Answer(err("invalid args `path` for command `open_path`: command open_path missing required key path")));
      return true;
    }
    std::vector<std::filesystem::path> scopes;
    {
      std::lock_guard l(scope_mu_);
      scopes.assign(scopes_.begin(), scopes_.end());
    }
    for (const auto& p : paths) {
      auto t = shell::opener_target(p, scopes);
      if (!t) return resolve(Answer(err(t.error()))), true;
    }
    // No desktop to hand it to; the page's call still succeeds.
    log::info(log::kLib, "[headless] {} not carried out: no desktop", reveal ? "reveal_item_in_dir" : "open_path");
    resolve(Answer(Json()));
    return true;
  }
  if (n == "plugin:dialog|open" || n == "plugin:dialog|save") {
    auto opts = dialog_options(args);
    const Json& o = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    bool directory = o.value("directory", false);
    bool multiple = o.value("multiple", false);
    bool save = n == "plugin:dialog|save";
    // Waits on the page's prompt: on the blocking pool, which the shutdown
    // runs dry once the prompts are cancelled.
    blocking_pool().spawn([this, opts, directory, multiple, save, resolve] {
      try {
        Json out;
        if (save) {
          if (auto l = dialogs_.save_file(opts)) out = location_to_json(*l);
        } else if (directory) {
          if (auto l = dialogs_.pick_folder(opts)) out = location_to_json(*l);
        } else if (auto ls = dialogs_.pick_files(opts, multiple ? platform::Selection::Many : platform::Selection::One)) {
          if (multiple) {
            out = Json::array();
            for (const auto& l : *ls) out.push_back(location_to_json(l));
          } else if (!ls->empty()) {
            out = location_to_json(ls->front());
          }
        }
        resolve(Answer(out));
      } catch (const std::exception& e) {
        resolve(Answer(err(fmt::format("the dialog failed: {}", e.what()))));
      }
    });
    return true;
  }
  if (n == "plugin:dialog|message") {
    Json a = Json(true);
    if (!dialog_answers_.empty()) {
      a = dialog_answers_.front();
      dialog_answers_.pop_front();
    }
    resolve(Answer(a));
    return true;
  }
  return false;
}

// Test-only: emits an event, sends `count` channel messages, then answers.
void add_test_commands(CommandTable& t) {
  t.add("test_hooks_stream", Exec::Async, [](Call& c) -> Answer {
    auto ch = c.channel("onEvent");
    if (!ch) return Answer(err(ch.error()));
    auto count = c.arg<std::uint32_t>("count");
    if (!count) return Answer(err(count.error()));
    if (c.app.shell) c.app.shell->emit("quill-test://event", Json{{"count", *count}});
    for (std::uint32_t i = 0; i < *count; ++i) ch->send(Json{{"seq", i}});
    return Answer(Json{{"sent", *count}});
  });
}

int HeadlessHost::run_event_loop(App& app, const CommandTable& table, std::function<Status()> setup) {
  app_ = &app;
  if (!context_config_) own_config_ = generate_context_on_config_thread(EmbeddedAssetTable::builtin());
  config_ = context_config_ ? context_config_ : &*own_config_;
  table_ = table;
  if (hooks_) add_test_commands(table_);

  context_ = g_main_context_default();
  loop_ = g_main_loop_new(context_, FALSE);

  unsigned char secret[32];
  random_bytes(secret, sizeof secret);
  token_ = hex_lower(secret, sizeof secret);
  random_bytes(secret, sizeof secret);
  session_ = hex_lower(secret, sizeof secret);

  SoupServer* servers[3];
  for (int i = 0; i < 3; ++i) {
    // Handlers get the path as sent: each route decodes it once, so a "%"
    // in a file's name is not taken for an escape a second time.
    servers[i] = soup_server_new("server-header", nullptr, "raw-paths", TRUE, nullptr);
    soup_server_add_early_handler(servers[i], nullptr, on_early, &routes_[i], nullptr);
    soup_server_add_handler(servers[i], nullptr, on_request, &routes_[i], nullptr);
  }
  const guint16 last_port = remembered_port();
  guint16 ports[3] = {0, 0, 0};
  LoopbackListener* listeners[3] = {listen_loopback(servers[0], &ports[0], last_port), listen_loopback(servers[1], &ports[1]),
                                    listen_loopback(servers[2], &ports[2])};
  app_port_ = ports[0];
  asset_port_ = ports[1];
  view_port_ = ports[2];
  if (app_port_ && app_port_ != last_port) remember_port(static_cast<guint16>(app_port_));
  if (!app_port_ || !asset_port_ || !view_port_) {
    for (auto* l : listeners) stop_loopback(l);
    std::fputs("error while running the application: cannot listen on 127.0.0.1\n", stderr);
    return 101;
  }
  origins_ = HostOrigins::headless(app_port_, asset_port_, view_port_);
  random_bytes(secret, sizeof secret);
  view_token_ = hex_lower(secret, sizeof secret);
  views_ = std::make_unique<dashboard::ViewService>(
      app, std::vector<std::string>{"pelmar-view:", origins_.view},
      [this](std::string_view asset) -> Result<std::vector<std::uint8_t>> {
        if (!config_->assets) return err("no embedded assets");
        return config_->assets->read("/" + std::string(asset));
      });
  views_->set_app_origin(origins_.app);
  // The session check must also run ahead of the WebSocket handshake.
  soup_server_add_early_handler(servers[0], "/events", on_early, &routes_[0], nullptr);
  soup_server_add_websocket_handler(servers[0], "/events", origins_.app.c_str(), nullptr, on_socket, this, nullptr);
  bridge_ = std::make_unique<Bridge>(app, table_, *config_, *this, std::vector<std::string>{origins_.app});

  auto quit = +[](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGINT, quit, loop_);
  g_unix_signal_add(SIGTERM, quit, loop_);

  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        auto* args = static_cast<std::pair<HeadlessHost*, std::function<Status()>*>*>(p);
        auto st = (*args->second)();
        if (!st) {
          log::error(log::kLib, "[headless] setup failed: {}", st.error());
          args->first->exit_code_ = 1;
          g_main_loop_quit(args->first->loop_);
          return G_SOURCE_REMOVE;
        }
        // The launch URL carries the token; it goes to the terminal only,
        // never to the log.
        std::printf("ORLA Quill headless: http://127.0.0.1:%d/?token=%s\n", args->first->app_port_,
                    args->first->token_.c_str());
        std::fflush(stdout);
        return G_SOURCE_REMOVE;
      },
      new std::pair<HeadlessHost*, std::function<Status()>*>(this, &setup),
      [](gpointer p) { delete static_cast<std::pair<HeadlessHost*, std::function<Status()>*>*>(p); });

  g_main_loop_run(loop_);
  stopped_.store(true);
  prompts_.stop();
  for (auto* ws : sockets_) soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
  for (auto* l : listeners) stop_loopback(l);
  for (auto* s : servers) {
    soup_server_disconnect(s);
    g_object_unref(s);
  }
  return exit_code_;
}

}  // namespace

int run_headless(int argc, char** argv) {
  // Lives for the whole process, like the managed state that points at it.
  auto* host = new HeadlessHost();
  return desktop::run(*host, argc, argv);
}

}  // namespace desktop::shell::headless
