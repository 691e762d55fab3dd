// The command-line agent runner: detection of the installed agents, the
// prompt and command lines, one confined run at a time in the open vault,
// and its three commands.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_runner/runner_state.h"
#include "base/json.h"
#include "base/result.h"
#include "core/dispatch.h"

namespace desktop::agent_runner {

namespace fs = std::filesystem;

namespace text {
inline constexpr const char* kUntrusted = "Installed agents are available only in the trusted app window";
inline constexpr const char* kBadRequest = "Invalid dashboard agent request";
inline constexpr const char* kVaultChanged = "vault_mismatch: the open vault changed";
inline constexpr const char* kNoVault = "No vault is open";
inline constexpr const char* kNoDashboard = "The dashboard no longer exists";
inline constexpr const char* kCodexConfig =
    "Project or managed Codex configuration prevents a scoped run. The user config is already ignored; check vault "
    "or ancestor .codex/config.toml files and system policy.";
inline constexpr const char* kUnavailable =
    "This installed agent is unavailable. Check Settings > About, then restart ORLA Quill.";
inline constexpr const char* kBusy = "Another dashboard agent is already running";
inline constexpr const char* kStartFailed = "Could not start the installed CLI. Check its installation in your terminal.";
inline constexpr const char* kNoStdin = "CLI stdin unavailable";
inline constexpr const char* kFailureRecord =
    "The CLI could not complete the update. Check its sign-in, permissions, and account limits in your terminal.";
inline constexpr const char* kFilesUpdated = "Updated files in the vault.";
inline constexpr const char* kOutputOmitted = "Further CLI output omitted; the run is still active.";
}  // namespace text

// Limits of probes and runs, with the defaults the runner uses.
struct RunnerLimits {
  std::chrono::milliseconds probe_timeout{8'000};
  std::size_t probe_output = 131'072;
  std::size_t probe_channel = 16;
  std::chrono::milliseconds round{25};
  std::chrono::milliseconds run_timeout{1'800'000};
  std::uint64_t output_budget = 524'288;
  std::chrono::milliseconds drain{500};
  std::chrono::milliseconds grace{2'000};
  std::size_t run_channel = 32;
};

// Where detection looks and what the children inherit.
struct RunnerConfig {
  std::vector<std::string> env;          // the app's environment, "NAME=value"
  std::vector<fs::path> fixed_folders;   // searched after PATH
  fs::path program_data = "/etc";        // system-wide Codex policy lives below it
  RunnerLimits limits;
};

// The process's own environment and the default folders.
RunnerConfig default_runner_config();

// The value of `name` in `env`, or nullopt when unset.
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name);

// ---- trusted window and requests

// The main web view showing the app's own page: the GTK app origin or the
// headless host's loopback origin, as the bridge vouched for it.
Status ensure_trusted_app_window(const WebViewRef& webview);

bool is_valid_dashboard_path(std::string_view path);

// ---- prompt and command lines

inline constexpr const char* kCodexProfile = "pelmar_dashboard";

Result<std::string> build_agent_prompt(std::string_view dashboard_path, std::string_view request);
std::string claude_settings_text();
std::vector<std::string> build_agent_arguments(AgentKind agent, const fs::path& vault_root);

// ---- detection

std::vector<fs::path> find_cli_executables(const RunnerConfig& config);
// Folders joined with ":"; empty when one of them holds ":".
std::string cli_path_value(const std::vector<fs::path>& folders);
// `folder/name` when it is a regular file (links followed) we may execute.
std::optional<CliLaunch> find_cli_entry_script(const fs::path& candidate);

struct ProbeResult {
  bool success = false;
  std::string output;
};
std::optional<ProbeResult> run_cli_probe(const CliLaunch& launch, const std::string& path_value,
                                         const std::vector<std::string>& args, const RunnerConfig& config);

// The first line of the trimmed output, at most 100 bytes, with an ASCII digit.
std::optional<std::string> version_line(std::string_view output);
bool parse_login_status(AgentKind agent, bool success, std::string_view output);
bool codex_version_supported(std::string_view version);
// True when a Codex configuration the run cannot override is present, or its
// absence cannot be established.
bool codex_config_paths(const RunnerConfig& config, const std::optional<fs::path>& vault_root);

std::vector<InstalledAgent> detect_installed_agents(const RunnerConfig& config);

// The stored list, detected first when absent (under the detection lock).
std::vector<InstalledAgent> detected_agents(AgentRunnerState& runner, const RunnerConfig& config);
// The runner's state on the application handle.
AgentRunnerState& runner_state(App& app);
// Starts detection on the blocking pool without waiting for it.
void warm_agent_detection(App& app);

Json agent_status_json(const InstalledAgent& a);
const char* agent_kind_name(AgentKind k);

// ---- the run

// Sends one event; false once the page side is gone.
using EventSink = std::function<bool(const Json&)>;


std::optional<Json> interpret_agent_output(std::string_view line);
bool parse_cli_result(const Json& value);

// Sends `event` when it fits into the budget; the first that does not is
// replaced by the omission notice. False when the sink is gone.
class OutputBudget {
 public:
  explicit OutputBudget(std::uint64_t units) : left_(units) {}
  bool offer(const Json& event, const EventSink& sink);

 private:
  std::uint64_t left_;
  bool notice_sent_ = false;
};

struct RunParams {
  InstalledAgent agent;
  fs::path vault_root;
  std::string dashboard_path;
  std::string prompt;
  std::string run_id;
  std::uint64_t expected_epoch = 0;
};

// Runs the agent until it ends; `finished` is the last event sent. An error
// when it could not start (nothing sent) or its exit could not be read.
Status run_cli_agent(App& app, const RunParams& params, OneShotReceiver<bool> cancel, const EventSink& sink,
                     const RunnerConfig& config);

// ---- commands

Result<Json> detect_agents(App& app, const WebViewRef& caller, const RunnerConfig& config);
Status run_agent(App& app, const WebViewRef& caller, const Json& request, const EventSink& sink,
                 const RunnerConfig& config);
Status cancel_agent(App& app, const WebViewRef& caller, const std::string& run_id);
// Cancels the run under way, whoever started it (the app is ending).
void cancel_active_run(App& app);

void register_commands(CommandTable& t);

}  // namespace desktop::agent_runner
