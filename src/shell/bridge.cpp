/*
 * Answers the calls the page makes to the back end. Bridge::handle decodes the command name,
 * checks who is calling and turns the body into a payload, on a pool thread when it is large;
 * Bridge::run then attaches a channel sink and a resolver and passes the call to the framework
 * commands or to the app's command table. Refusals are answered on the spot, while a command
 * answers through its resolver, possibly later. Messages sent to the page during a call are
 * counted, and the count travels with the answer.
 */
#include "shell/bridge.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/log.h"
#include "base/pool.h"
#include "base/unicode.h"
#include "core/state.h"
#include "platform/shell.h"
#include "shell/app_config.h"

namespace desktop::shell {

namespace {

constexpr std::string_view kTextType = "text/plain; charset=utf-8";

BridgeResponse text_response(int status, std::string_view text) {
  BridgeResponse r;
  r.status = status;
  r.content_type = std::string(kTextType);
  r.body.assign(text.begin(), text.end());
  return r;
}

// The media type without parameters, lower-cased.
std::string media_type(std::string_view content_type) {
  // Without a semicolon the search gives npos and substr keeps the whole text. "Application/JSON;
  // charset=utf-8" becomes "application/json".
  auto semi = content_type.find(';');
  return unicode::to_lower(unicode::trim(content_type.substr(0, semi)));
}

// Counts the channel messages of one call and forwards them to the page.
class CountingSink final : public ChannelSink {
 public:
  // The page generation is noted once, at construction. After a reload the host's number differs,
  // so messages of the old call are dropped instead of reaching a document that never asked for
  // them.
  explicit CountingSink(BridgeHost& host) : host_(host), page_(host.page_generation()) {}
  // False tells the sending command that its page is gone; such a message is neither counted nor
  // pushed.
  bool send(const std::string& channel_id, const Json& message) override {
    if (!open()) return false;
    // Count before pushing: the answer must never announce fewer messages
    // than the page will see ahead of it.
    count_.fetch_add(1);
    host_.push(channel_frame(channel_id, message));
    return true;
  }
  bool open() const override { return host_.page_generation() == page_; }
  std::size_t count() const { return count_.load(); }

 private:
  // A reference, so the host has to outlive every command that still holds the sink.
  BridgeHost& host_;
  std::uint64_t page_;  // the document that made the call
  // Atomic because a command may send from one thread while the answer reads the count on another.
  std::atomic<std::size_t> count_{0};
};

// "scheme://host[:port]" of an address; "" when it has none.
std::string origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  auto rest = uri.substr(scheme_end + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  // With user information before an "@", the text no longer begins with the real host, so such an
  // address gets no origin.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  return unicode::to_lower(uri.substr(0, scheme_end)) + "://" + unicode::to_lower(authority);
}

}  // namespace

// The "kind" member lets the page tell this frame from a channel_frame arriving through the same
// push.
std::string event_frame(std::string_view event, const Json& payload) {
  Json j = {{"kind", "event"}, {"event", std::string(event)}, {"payload", payload}};
  return json_dump(j);
}

std::string channel_frame(std::string_view channel_id, const Json& message) {
  Json j = {{"kind", "channel"}, {"id", std::string(channel_id)}, {"message", message}};
  return json_dump(j);
}

// Paths and coordinates are placed in the payload unchanged, whatever JSON type they have.
Json drag_drop_payload(std::string_view type, Json paths, Json x, Json y) {
  return Json{{"type", std::string(type)},
              {"paths", std::move(paths)},
              {"position", {{"x", std::move(x)}, {"y", std::move(y)}}}};
}

// A plus sign stays a plus sign. Validity is checked on the whole result because one character can
// span several escapes: "%C3%A9" is two bytes but a single letter.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!unicode::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Bodies above this are decoded off the caller's thread.
constexpr std::size_t kLargeJsonBody = 256 * 1024;

// The JSON arguments of a call; a refusal is answered here and gives none.
std::optional<Json> decode_args(const std::string& name, const std::vector<std::uint8_t>& body,
                                const std::function<void(BridgeResponse)>& respond) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  // A blank body means a call without arguments and becomes an empty object, not a parse error.
  if (unicode::trim(text).empty()) return Json::object();
  std::string member;
  StrictJsonOptions opts;
  // When the parser can name the member at fault, the refusal quotes it; otherwise the message
  // speaks of the arguments as a whole.
  opts.fault_member = &member;
  auto parsed = parse_json_strict(text, opts);
  if (!parsed) {
    respond(text_response(400, member.empty() ? fmt::format("invalid args for command `{}`: {}", name, parsed.error())
                                              : fmt::format("invalid args `{}` for command `{}`: {}", member, name,
                                                            parsed.error())));
    return std::nullopt;
  }
  return std::move(*parsed);
}

// Both halves must be non-empty. In "plugin:app|version" the bar is at 10, past the 7 characters
// of the prefix; "plugin:|x" has it at 7 and "plugin:app|" ends right after it, so both are
// treated as ordinary command names.
bool is_framework_command(std::string_view name) {
  if (name.substr(0, 7) != "plugin:") return false;
  auto bar = name.find('|', 7);
  return bar != std::string_view::npos && bar > 7 && bar + 1 < name.size();
}

BridgeResponse response_from_answer(const Answer& answer, std::size_t channel_messages) {
  BridgeResponse r;
  r.channel_messages = channel_messages;
  switch (answer.kind) {
    case Answer::Kind::Json: {
      r.content_type = "application/json";
      std::string text = json_dump(answer.json);
      r.body.assign(text.begin(), text.end());
      break;
    }
    // The text is already JSON and is passed on without being parsed or checked.
    case Answer::Kind::JsonText:
      r.content_type = "application/json";
      r.body.assign(answer.text.begin(), answer.text.end());
      break;
    case Answer::Kind::Bytes:
      r.content_type = "application/octet-stream";
      r.body = answer.bytes;
      break;
    case Answer::Kind::Error:
      // This replaces the whole response, including the message count stored above, so the count
      // has to be set again.
      r = text_response(400, answer.error);
      r.channel_messages = channel_messages;
      break;
  }
  return r;
}

Bridge::Bridge(App& app, const CommandTable& table, const AppContext& context, BridgeHost& host,
               std::vector<std::string> app_origins)
    : app_(app), table_(table), context_(context), host_(host), app_origins_(std::move(app_origins)) {}

// Compares the full text, port included, with no normalising.
bool Bridge::is_app_origin(std::string_view origin) const {
  for (const auto& o : app_origins_)
    if (o == origin) return true;
  return false;
}

bool Bridge::is_trusted_caller(const BridgeRequest& req) const {
  if (req.webview_label != context_.window.label) return false;
  // The web view's own document and the request's Origin must both be the
  // app's: a frame inside the main web view shares the web view but not the
  // origin.
  if (!is_app_origin(origin_of(req.webview_uri))) return false;
  // The Origin value is compared just as it was sent, whereas the document's address is first
  // reduced by origin_of.
  return is_app_origin(req.origin);
}

// The order matters: the name is decoded first so that a refusal can be logged with it, and the
// caller is checked before any of the body is parsed.
void Bridge::handle(BridgeRequest req, std::function<void(BridgeResponse)> respond) {
  std::string_view raw = req.path;
  if (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  auto q = raw.find_first_of("?#");
  if (q != std::string_view::npos) raw = raw.substr(0, q);
  // Decoding comes before the slash test, so an escaped slash is refused as well.
  // "/plugin:app%7Cversion" yields "plugin:app|version".
  auto name = percent_decode(raw);
  if (!name || name->empty() || name->find('/') != std::string::npos) {
    respond(text_response(400, "invalid command name"));
    return;
  }

  if (!is_trusted_caller(req)) {
    log::warn(log::kLib, "[bridge] refused {} from a page outside the app's own window", *name);
    respond(text_response(403, "the command bridge serves only the app's own window"));
    return;
  }

  Invocation inv;
  inv.command = *name;
  inv.webview = WebViewRef{req.webview_label, origin_of(req.webview_uri), true};

  const std::string type = media_type(req.content_type);
  // Raw bytes are moved into the payload undecoded. A missing content type is accepted only with
  // an empty body, which then counts as no arguments.
  if (type == "application/octet-stream") {
    inv.payload = std::move(req.body);
  } else if (type == "application/json" || (type.empty() && req.body.empty())) {
    // A large body (a long note's save) is decoded on a pool thread, so the
    // main loop keeps serving the page meanwhile; the command runs there anyway.
    const CommandSpec* spec = is_framework_command(*name) ? nullptr : table_.find(*name);
    // Framework and unknown commands have no spec here and, like Sync commands, are decoded on the
    // calling thread whatever their size. The limit is exclusive: a body of exactly 262144 bytes
    // is still decoded here.
    if (req.body.size() > kLargeJsonBody && spec && spec->exec != Exec::Sync) {
      // The shared pointer keeps the lambda copyable without copying the large body along with it.
      auto call = std::make_shared<std::pair<Invocation, std::vector<std::uint8_t>>>(std::move(inv), std::move(req.body));
      // The job captures this bridge, which must therefore stay alive until the job has run. The
      // name is captured by value because the local one is gone once handle returns.
      worker_pool().spawn([this, call, cmd = *name, respond] {
        auto args = decode_args(cmd, call->second, respond);
        // decode_args has already sent the refusal, so answering again here would respond twice.
        if (!args) return;
        call->second = {};
        call->first.payload = std::move(*args);
        run(cmd, std::move(call->first), respond);
      });
      return;
    }
    auto args = decode_args(*name, req.body, respond);
    if (!args) return;
    inv.payload = std::move(*args);
  } else {
    respond(text_response(400, fmt::format("unsupported content type for command `{}`", *name)));
    return;
  }
  run(*name, std::move(inv), std::move(respond));
}

void Bridge::run(const std::string& name, Invocation inv, std::function<void(BridgeResponse)> respond) {
  // Shared between the command and the resolver, since either may be in use after this function
  // has returned.
  auto sink = std::make_shared<CountingSink>(host_);
  inv.channels = sink;
  // The count is read when the answer is given, not when the call starts. A command that sends
  // three messages and then resolves announces 3, so the page can tell how many belong ahead of
  // the answer.
  inv.resolve = [sink, respond](Answer a) { respond(response_from_answer(a, sink->count())); };

  // The capability set governs framework commands only; the app's own commands go straight to the
  // table.
  if (is_framework_command(name)) {
    if (!context_.allows(inv.webview.label, name)) {
      inv.resolve(Answer(err(fmt::format("{} not allowed by the capability set", name))));
      return;
    }
    answer_framework(name, std::move(inv));
    return;
  }

  // Copied first because the invocation is moved into the dispatcher, and an unknown command must
  // still be answered afterwards.
  auto resolve = inv.resolve;
  if (!dispatch_command(app_, table_, std::move(inv))) resolve(Answer(err(command_not_found(name))));
}

// Answers the framework commands that need no window and leaves the rest to the host. The caller
// has already checked the capability set.
void Bridge::answer_framework(const std::string& name, Invocation inv) {
  const Json* args = std::get_if<Json>(&inv.payload);
  static const Json kEmpty = Json::object();
  // A call with a binary payload has no JSON arguments and is treated as having none.
  if (!args) args = &kEmpty;

  if (name == "plugin:app|version") return inv.resolve(Answer(Json(context_.version)));
  if (name == "plugin:app|identifier") return inv.resolve(Answer(Json(context_.identifier)));
  if (name == "plugin:app|bundle_type") return inv.resolve(Answer(Json()));
  if (name == "plugin:app|supports_multiple_windows") return inv.resolve(Answer(Json(false)));
  if (name == "plugin:app|register_listener" || name == "plugin:app|remove_listener")
    return inv.resolve(Answer(Json()));
  // No update source is configured: a check never finds an update.
  if (name == "plugin:updater|check") return inv.resolve(Answer(Json()));
  // The page keeps its own listener registry; every event reaches it.
  if (name == "plugin:event|listen") return inv.resolve(Answer(Json(next_listener_.fetch_add(1))));
  if (name == "plugin:event|unlisten") return inv.resolve(Answer(Json()));
  // Both names take the same route through the shell's emit. The event name must be a string; a
  // missing payload is sent as null.
  if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
    auto it = args->find("event");
    if (it == args->end() || !it->is_string())
      return inv.resolve(Answer(err(fmt::format("invalid args `event` for command `{}`", name))));
    Json payload = args->contains("payload") ? (*args)["payload"] : Json();
    // Without a shell the event goes nowhere, yet the call still succeeds.
    if (app_.shell) app_.shell->emit(it->get<std::string>(), payload);
    return inv.resolve(Answer(Json()));
  }

  // args points to const data, either inside the invocation or in the shared empty object, so the
  // host is handed a copy of its own.
  Json copy = *args;
  auto resolve = inv.resolve;
  // A false result is taken to mean that the host left the call unanswered, so the page gets its
  // error from here.
  if (!host_.framework_command(name, copy, inv.webview, resolve)) resolve(Answer(err(command_not_found(name))));
}

}  // namespace desktop::shell
