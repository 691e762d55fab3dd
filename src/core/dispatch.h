// The command dispatcher: every named command of the front end enters here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
namespace desktop {

class App;

using Bytes = std::vector<std::uint8_t>;

// One answer per call: JSON (as a value, or already written out), raw
// bytes, or the error string.
struct Answer {
  enum class Kind { Json, JsonText, Bytes, Error };
  Kind kind = Kind::Json;
  Json json;  // null for commands without a value
  std::string text;  // JsonText: one JSON document, compact
  Bytes bytes;
  std::string error;

  Answer() = default;
  Answer(Json j) : kind(Kind::Json), json(std::move(j)) {}  // NOLINT
  Answer(Error e) : kind(Kind::Error), error(std::move(e.message)) {}  // NOLINT
  static Answer raw(Bytes b) {
    Answer a;
    a.kind = Kind::Bytes;
    a.bytes = std::move(b);
    return a;
  }
  // For answers whose Json tree would cost about as much as the query
  // behind them: the caller vouches that `text` is one valid document.
  static Answer json_text(std::string text) {
    Answer a;
    a.kind = Kind::JsonText;
    a.text = std::move(text);
    return a;
  }
  bool is_error() const { return kind == Kind::Error; }
};

// Converts a Result into an answer; `to_json` maps the value.
template <class T, class F>
Answer answer_from(Result<T> r, F to_json) {
  if (!r) return std::move(r).take_error();
  return Answer(to_json(*r));
}
inline Answer answer_from(Status s) {
  if (!s) return std::move(s).take_error();
  return Answer(Json());
}

// Where a call's per-call channel messages go (the host counts them so the
// page can deliver them before the answer).
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // False once the page that made the call is gone (nothing is sent then).
  virtual bool send(const std::string& channel_id, const Json& message) = 0;
  // Whether that page is still there.
  virtual bool open() const { return true; }
};

// The calling web view, as the host knows it from the request itself.
struct WebViewRef {
  std::string label;   // "main" for the main window's web view
  std::string origin;  // the document's origin as the host saw it
  bool trusted_app = false;  // the main web view showing the app's own front end
};

using Payload = std::variant<Json, Bytes>;

struct Invocation {
  std::string command;
  Payload payload = Json::object();
  WebViewRef webview;
  std::function<void(Answer)> resolve;  // called exactly once
  std::shared_ptr<ChannelSink> channels;
};

// A per-call channel as a handler sees it.
class CallChannel {
 public:
  CallChannel(std::shared_ptr<ChannelSink> sink, std::string id) : sink_(std::move(sink)), id_(std::move(id)) {}
  bool send(const Json& message) const { return sink_ && sink_->send(id_, message); }
  bool open() const { return sink_ && sink_->open(); }
  const std::string& id() const { return id_; }

 private:
  std::shared_ptr<ChannelSink> sink_;
  std::string id_;
};

// Argument decoding by value type.
template <class T>
struct ArgDecoder;

template <>
struct ArgDecoder<std::string> {
  static Result<std::string> decode(const Json& v) { return json_as_string(v); }
};
template <>
struct ArgDecoder<bool> {
  static Result<bool> decode(const Json& v) { return json_as_bool(v); }
};
template <>
struct ArgDecoder<std::uint64_t> {
  static Result<std::uint64_t> decode(const Json& v) { return json_as_u64(v); }
};
template <>
struct ArgDecoder<std::uint32_t> {
  static Result<std::uint32_t> decode(const Json& v) { return json_as_u32(v); }
};
template <>
struct ArgDecoder<std::int64_t> {
  static Result<std::int64_t> decode(const Json& v) { return json_as_i64(v); }
};
template <>
struct ArgDecoder<double> {
  static Result<double> decode(const Json& v) { return json_as_f64(v); }
};
template <>
struct ArgDecoder<std::vector<std::string>> {
  static Result<std::vector<std::string>> decode(const Json& v) { return json_as_string_list(v); }
};
template <>
struct ArgDecoder<Json> {
  static Result<Json> decode(const Json& v) { return v; }
};

// What a handler receives: the application, the invocation and typed
// argument readers that produce the contract's error texts.
class Call {
 public:
  Call(App& app, Invocation& inv) : app(app), inv(inv) {}

  App& app;
  Invocation& inv;

  const std::string& command() const { return inv.command; }
  const WebViewRef& webview() const { return inv.webview; }
  // The raw payload of the byte-carrying commands; null for a JSON payload.
  const Bytes* bytes() const { return std::get_if<Bytes>(&inv.payload); }

  template <class T>
  Result<T> arg(std::string_view key) const {
    QUILL_TRY(const Json* v, lookup(key, true));
    auto r = ArgDecoder<T>::decode(*v);
    if (!r) return err(shape_error(key, r.error()));
    return r;
  }

  // Absent or null → nullopt.
  template <class T>
  Result<std::optional<T>> opt(std::string_view key) const {
    QUILL_TRY(const Json* v, lookup(key, false));
    if (!v || v->is_null()) return std::optional<T>();
    auto r = ArgDecoder<T>::decode(*v);
    if (!r) return err(shape_error(key, r.error()));
    return std::optional<T>(std::move(*r));
  }

  // A per-call channel argument: {"$channel": ID} (a bare id is taken too).
  Result<CallChannel> channel(std::string_view key) const;

  std::string shape_error(std::string_view key, std::string_view reason) const;
  std::string missing_error(std::string_view key) const;

 private:
  // The value under `key`; null pointer when absent and not required.
  Result<const Json*> lookup(std::string_view key, bool required) const;
};

enum class Exec {
  Sync,      // on the calling thread, before the dispatcher returns
  Async,     // a task on the worker pool
  Blocking,  // a task on the blocking pool (may wait long)
};

using Handler = std::function<Answer(Call&)>;

struct CommandSpec {
  Exec exec;
  Handler handler;
};

class CommandTable {
 public:
  void add(std::string name, Exec exec, Handler h);
  const CommandSpec* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, CommandSpec, std::less<>> commands_;
};

// Routes one invocation. Unknown name: not handled, nothing runs and the
// invocation is released unanswered (the bridge then answers
// "Command {name} not found"). Otherwise it is answered exactly once.
bool dispatch_command(App& app, const CommandTable& table, Invocation inv);

std::string command_not_found(std::string_view name);

namespace core {
// The commands of the shell itself (relaunch marker, clipboard).
void register_commands(CommandTable& t);
}  // namespace core

}  // namespace desktop
