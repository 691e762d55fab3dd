// The runner's front door: the trusted-window check, request checks, the one
// active run and cancellation.
#include <sys/stat.h>

#include "agent_runner/agent_runner.h"
#include "base/unicode.h"
#include "vault/vault.h"

namespace desktop::agent_runner {

namespace {

struct RunAgentRequest {
  AgentKind agent = AgentKind::Claude;
  std::string prompt;
  std::string dashboard_path;
  std::uint64_t expected_epoch = 0;
  std::string run_id;
};

// Reads the fields in a fixed order and stops at the first that is missing or of the wrong type,
// so one error is reported at a time. Keys it does not know are ignored.
Result<RunAgentRequest> decode_request(const Json& v) {
  if (!v.is_object()) return err(json_invalid_type(v, "struct RunAgentRequest"));
  auto field = [&](const char* key) -> Result<const Json*> {
    auto it = v.find(key);
    if (it == v.end()) return err(std::string("missing field `") + key + "`");
    return &*it;
  };
  RunAgentRequest r;
  QUILL_TRY(const Json* agent, field("agent"));
  QUILL_TRY(std::string kind, json_as_string(*agent));
  if (kind == "claude") {
    r.agent = AgentKind::Claude;
  } else if (kind == "codex") {
    r.agent = AgentKind::Codex;
  } else {
    return err("unknown variant `" + kind + "`, expected `claude` or `codex`");
  }
  QUILL_TRY(const Json* prompt, field("prompt"));
  QUILL_TRY(r.prompt, json_as_string(*prompt));
  QUILL_TRY(const Json* path, field("dashboardPath"));
  QUILL_TRY(r.dashboard_path, json_as_string(*path));
  QUILL_TRY(const Json* epoch, field("expectedEpoch"));
  QUILL_TRY(r.expected_epoch, json_as_u64(*epoch));
  QUILL_TRY(const Json* id, field("runId"));
  QUILL_TRY(r.run_id, json_as_string(*id));
  return r;
}

void clear_active_run(AgentRunnerState& runner) {
  auto slot = runner.active.lock();
  slot->reset();
}

// Empties the active-run slot on every way out of a registered run.
struct ActiveRunGuard {
  AgentRunnerState& runner;
  ~ActiveRunGuard() { clear_active_run(runner); }
};

// The origin has to end right after a port of one to five digits: 8080 passes, while an empty port
// or 8080/x does not.
bool is_headless_app_origin(std::string_view origin) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (origin.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view port = origin.substr(kPrefix.size());
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

// Runs the cheap checks before detection, which may have to start probes, and takes the active
// slot last. The call returns when the agent has ended, so the slot stays taken for the whole run.
Status run_checked(App& app, const WebViewRef& caller, const RunAgentRequest& req, const EventSink& sink,
                   const RunnerConfig& config) {
  QUILL_CHECK(ensure_trusted_app_window(caller));
  const std::size_t id_bytes = req.run_id.size();
  // The limits count bytes, not characters: a prompt may have 32,768 and a run id 1 to 80. A
  // prompt of white space alone is refused.
  if (unicode::trim(req.prompt).empty() || req.prompt.size() > 32'768 || id_bytes < 1 || id_bytes > 80 ||
      !is_valid_dashboard_path(req.dashboard_path))
    return err(text::kBadRequest);

  fs::path root;
  {
    // The session stays locked for this block, so the epoch, the root and the checked file belong
    // to the same vault.
    auto session = vault::session(app).lock();
    if (session->epoch != req.expected_epoch) return err(text::kVaultChanged);
    if (!session->root) return err(text::kNoVault);
    root = *session->root;
    QUILL_TRY(fs::path target, vault::resolve_vault_path(root, req.dashboard_path));
    // Every segment from the vault root, links not followed: a link would aim
    // an agent with write tools at a file outside the vault.
    struct stat st {};
    if (vault::classify_vault_path(root, req.dashboard_path) != vault::PathKind::File ||
        ::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return err(text::kNoDashboard);
  }

  // Looked at again for each Codex run, because detection checks without a vault root and its
  // result is stored.
  if (req.agent == AgentKind::Codex && codex_config_paths(config, root)) return err(text::kCodexConfig);

  std::optional<InstalledAgent> agent;
  // The loop goes over a returned copy of the list, so moving an entry out leaves the stored one
  // intact.
  for (auto& a : detected_agents(runner_state(app), config)) {
    if (a.agent == req.agent && a.runnable) {
      agent = std::move(a);
      break;
    }
  }
  if (!agent) return err(text::kUnavailable);

  auto [cancel_tx, cancel_rx] = one_shot<bool>();
  {
    auto slot = runner_state(app).active.lock();
    // The slot belongs to another run here and must stay filled, which is why the guard is created
    // only after this block.
    if (slot->has_value()) return err(text::kBusy);
    *slot = ActiveAgentRun{req.run_id, std::make_shared<OneShotSender<bool>>(std::move(cancel_tx))};
  }
  ActiveRunGuard guard{runner_state(app)};

  {
    // Detection can take many seconds with the session unlocked, so the vault may have changed
    // since the first check. On this return the guard frees the slot.
    auto session = vault::session(app).lock();
    if (session->epoch != req.expected_epoch) return err(text::kVaultChanged);
  }

  RunParams params{std::move(*agent), root, req.dashboard_path, req.prompt, req.run_id, req.expected_epoch};
  return run_cli_agent(app, params, std::move(cancel_rx), sink, config);
}

}  // namespace

Status ensure_trusted_app_window(const WebViewRef& webview) {
  // The label, the bridge's flag and the origin must agree; one of them alone does not let a
  // caller in.
  if (webview.label != "main" || !webview.trusted_app) return err(text::kUntrusted);
  if (webview.origin != "quill://localhost" && !is_headless_app_origin(webview.origin)) return err(text::kUntrusted);
  return ok_status();
}

// Accepts a relative path with forward slashes whose last segment has a note extension. Empty
// segments are passed over, so a//b counts as a/b.
bool is_valid_dashboard_path(std::string_view path) {
  if (path.empty()) return false;
  for (char c : path)
    if (c == '\0' || c == ':' || c == '\\') return false;
  if (path.front() == '/') return false;
  std::string_view last;
  bool first = true;
  std::string_view rest = path;
  for (;;) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty()) {
      if (part == "." && !first) {
        // skipped, as a path parser does
      } else {
        // This refuses hidden names, the parent segment .. and a leading ./ alike, so the path
        // cannot climb out of the vault by its text.
        if (part.front() == '.') return false;
        last = part;
      }
      first = false;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty()) return false;
  return vault::has_extension_in(last, vault::NOTE_EXTENSIONS);
}

Result<Json> detect_agents(App& app, const WebViewRef& caller, const RunnerConfig& config) {
  QUILL_CHECK(ensure_trusted_app_window(caller));
  Json rows = Json::array();
  for (const auto& a : detected_agents(runner_state(app), config)) rows.push_back(agent_status_json(a));
  return rows;
}

// Cancels the run only if its id matches. An id that is stale or unknown still gets an ok status,
// so a cancel that arrives after the run has ended is no error.
Status cancel_agent(App& app, const WebViewRef& caller, const std::string& run_id) {
  QUILL_CHECK(ensure_trusted_app_window(caller));
  std::shared_ptr<OneShotSender<bool>> sender;
  {
    auto slot = runner_state(app).active.lock();
    // Only the sender is moved out. The slot stays filled, so a new run is still refused as busy
    // until the cancelled one has returned, and a second cancel finds a null sender.
    if (slot->has_value() && (*slot)->run_id == run_id) sender = std::move((*slot)->cancel);
  }
  // Sent after the lock is released, so whatever the send wakes does not have to wait for the
  // slot.
  if (sender) sender->send(true);
  return ok_status();
}

void cancel_active_run(App& app) {
  std::shared_ptr<OneShotSender<bool>> sender;
  {
    auto slot = runner_state(app).active.lock();
    if (slot->has_value()) sender = std::move((*slot)->cancel);
  }
  if (sender) sender->send(true);
}

// Does the same as the registered command for callers that hold a request and a sink of their own;
// a decoding error is returned as it stands.
Status run_agent(App& app, const WebViewRef& caller, const Json& request, const EventSink& sink,
                 const RunnerConfig& config) {
  auto decoded = decode_request(request);
  if (!decoded) return std::move(decoded).take_error();
  return run_checked(app, caller, *decoded, sink, config);
}

void register_commands(CommandTable& t) {
  // Detection and runs wait long: on the blocking pool.
  t.add("detect_agents", Exec::Blocking,
        [](Call& c) -> Answer { return answer_from(detect_agents(c.app, c.webview(), default_runner_config()), [](Json j) { return j; }); });

  t.add("run_agent", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(Json raw, c.arg<Json>("request"));
    // Decoded here and not through run_agent, so that an error in the request's shape can be
    // worded by the call.
    auto decoded = decode_request(raw);
    if (!decoded) return Answer(err(c.shape_error("request", decoded.error())));
    QUILL_TRY(CallChannel channel, c.channel("onEvent"));
    EventSink sink = [channel](const Json& m) {
      channel.send(m);
      return true;
    };
    return answer_from(run_checked(c.app, c.webview(), *decoded, sink, default_runner_config()));
  });

  // Holds the slot lock for a moment and does not wait for the run to end, so it needs no blocking
  // thread.
  t.add("cancel_agent", Exec::Sync, [](Call& c) -> Answer {
    QUILL_TRY(std::string run_id, c.arg<std::string>("runId"));
    return answer_from(cancel_agent(c.app, c.webview(), run_id));
  });
}

}  // namespace desktop::agent_runner
