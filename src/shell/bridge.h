// The command bridge both hosts share: one page request in, one answer out.
//
// A host turns its transport (a custom-scheme request on GTK, an HTTP POST on
// the headless host) into a `BridgeRequest`, hands it to `Bridge::handle` on
// the main thread and sends back the `BridgeResponse` it receives. Events and
// per-call channel messages travel to the page through the host's own push
// path (`BridgeHost::push`), always as one of the JSON frames built by
// `event_frame` / `channel_frame`.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/dispatch.h"

namespace desktop::shell {

struct AppContext;

// One page request as the host saw it. Nothing here comes from what the page
// says about itself except the body: label and document address come from the
// host's knowledge of the requesting web view.
struct BridgeRequest {
  // The path under the bridge base, percent-encoded as the page sent it, with
  // or without the leading "/" (e.g. "/plugin%3Awindow%7Cshow").
  std::string path;
  std::string content_type;  // the Content-Type header, parameters allowed
  Bytes body;
  // The request's Origin header ("" when the request carried none).
  std::string origin;
  // The requesting web view: its label ("main" for the main window) and the
  // address of the document it shows.
  std::string webview_label;
  std::string webview_uri;
};

struct BridgeResponse {
  int status = 200;           // 200, 400 (the command's error), 403 (caller refused)
  std::string content_type;   // "application/json", "application/octet-stream" or "text/plain; charset=utf-8"
  Bytes body;
  std::size_t channel_messages = 0;  // goes out as the header below

  std::string body_text() const { return std::string(body.begin(), body.end()); }
};

inline constexpr std::string_view kChannelMessagesHeader = "X-Channel-Messages";

// The largest request body a host hands to the bridge; a larger one is
// answered 413 while it arrives.
inline constexpr std::size_t kMaxBridgeBody = 512u << 20;

// What the bridge needs of its host.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;

  // Pushes one frame (JSON text from event_frame/channel_frame) to the main
  // web view's page. Callable from any thread; frames reach the page in the
  // order of the calls.
  virtual void push(std::string frame) = 0;

  // Goes up whenever the main web view's document goes away (a new main
  // frame document, or its event socket closed): channels of calls made by
  // an earlier document stop delivering.
  virtual std::uint64_t page_generation() const { return 0; }

  // A framework command (`plugin:{plugin}|{command}`) that already passed the
  // capability check and that the bridge does not answer itself (window,
  // opener, process, dialog, deep-link, ...). Return false when this host
  // does not implement it; otherwise call `resolve` exactly once, from any
  // thread.
  virtual bool framework_command(const std::string& name, const Json& args, const WebViewRef& caller,
                                 std::function<void(Answer)> resolve) = 0;
};

// The frames the page receives, in the one format both hosts use.
std::string event_frame(std::string_view event, const Json& payload);
std::string channel_frame(std::string_view channel_id, const Json& message);

// The `drag-drop` event's payload, members in the order the page reads them:
// {type, paths, position: {x, y}} (physical pixels).
Json drag_drop_payload(std::string_view type, Json paths, Json x, Json y);

// Percent-decodes a URL path segment; nullopt for a malformed escape or a
// result that is not UTF-8.
std::optional<std::string> percent_decode(std::string_view s);

// True when `name` has the framework form "plugin:{plugin}|{command}".
bool is_framework_command(std::string_view name);

class Bridge {
 public:
  // `app_origins`: the origins of the app's own page on this host
  // ("quill://localhost" on GTK, "http://127.0.0.1:{port}" headless). Only
  // documents of these origins in the web view labelled "main" may call.
  Bridge(App& app, const CommandTable& table, const AppContext& context, BridgeHost& host,
         std::vector<std::string> app_origins);

  // Handles one request. Call it on the main thread (synchronous commands run
  // there). `respond` is called exactly once, possibly later and from another
  // thread; the host moves it to wherever it finishes the request. Every
  // channel message the call sent before answering has been handed to
  // `BridgeHost::push` before `respond` runs.
  void handle(BridgeRequest request, std::function<void(BridgeResponse)> respond);

  // The checks on their own (used by `handle`; exposed for tests and for the
  // hosts' own routes).
  bool is_trusted_caller(const BridgeRequest& request) const;
  bool is_app_origin(std::string_view origin) const;

  const std::vector<std::string>& app_origins() const { return app_origins_; }

 private:
  void answer_framework(const std::string& name, Invocation inv);
  void run(const std::string& name, Invocation inv, std::function<void(BridgeResponse)> respond);

  App& app_;
  const CommandTable& table_;
  const AppContext& context_;
  BridgeHost& host_;
  std::vector<std::string> app_origins_;
  std::atomic<std::uint64_t> next_listener_{1};
};

// The page script of the bridge (`invoke`, `listen`, `Channel`), the same on
// both hosts: the GTK host injects it as a user script at document start, the
// headless host serves it at `kBridgeScriptPath` and links it from the page.
std::string_view bridge_page_script();
inline constexpr std::string_view kBridgeScriptPath = "/assets/quill-bridge.js";

// Maps an answer to its response (200 JSON / 200 bytes / 400 text).
BridgeResponse response_from_answer(const Answer& answer, std::size_t channel_messages);

}  // namespace desktop::shell
