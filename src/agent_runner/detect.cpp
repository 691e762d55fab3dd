// Installed-agent detection: search folders, probes, sign-in, required flags,
// versions and the Codex configuration check.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

#include "agent_runner/agent_runner.h"
#include "agent_runner/cli_process.h"
#include "base/ascii.h"
#include "base/pool.h"
#include "base/unicode.h"
#include "core/state.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace desktop::agent_runner {

namespace {

// Looked up in the output of --help; if one is missing, the installed version is reported as
// needing an update.
constexpr const char* kClaudeFlags[] = {
    "--restricted",        "--safe-mode", "--tools",           "--allowedTools",          "--permission-mode",
    "--permission-prompts", "--strict-mcp-config", "--mcp-config", "--setting-sources",    "--settings",
    "--no-session-persistence", "--output-format", "--print",   "--verbose",               "--no-chrome"};
// Looked up in the output of exec --help. The --no-daemon flag is sought separately in the
// top-level help.
constexpr const char* kCodexFlags[] = {"--sandbox",     "--json",         "--skip-git-repo-check", "--ephemeral",
                                       "--ignore-user-config", "--ignore-rules", "--strict-config"};

constexpr const char* kClaudeReady =
    "Ready · restricted file tools, confined by Claude Code to this vault. No shell or MCP tools.";
constexpr const char* kCodexReady = "Ready · uses CLI authentication with a vault-scoped permission profile.";
constexpr const char* kClaudeUpdate =
    "Update Claude Code: restricted headless execution flags are required for in-app runs.";
constexpr const char* kCodexUpdate =
    "Update Codex to version 0.160.1 or newer: required safe execution flags are unavailable.";
constexpr const char* kCodexPolicy =
    "Installed Codex policy cannot be scoped safely in ORLA Quill. Check its system or managed configuration.";

// Codex's system-wide policy folder below the program-data folder: the
// folder the agent names on other systems, and its command's own name.
constexpr const char* kCodexSystemFolders[] = {"OpenAI/Codex", "codex"};

std::string sign_in_sentence(AgentKind k) {
  return std::string("Sign in from your terminal with ") + (k == AgentKind::Claude ? "claude auth login" : "codex login") +
         ", then restart ORLA Quill.";
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Present, or its absence could not be established.
bool may_exist(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  // Only a missing entry or a non-folder on the way counts as absent. Another error, such as a
  // folder we may not search, counts as present, so doubt blocks the run.
  return errno != ENOENT && errno != ENOTDIR;
}

// A variable that is set but empty does not count as a key.
bool env_key_present(const RunnerConfig& c, AgentKind k) {
  auto non_empty = [&](const char* name) {
    auto v = env_value(c.env, name);
    return v && !v->empty();
  };
  if (k == AgentKind::Claude) return non_empty("ANTHROPIC_API_KEY") || non_empty("CLAUDE_CODE_OAUTH_TOKEN");
  return non_empty("CODEX_API_KEY");
}

std::optional<std::string> home_folder(const RunnerConfig& c) {
  auto h = env_value(c.env, "HOME");
  if (!h || h->empty()) return std::nullopt;
  return h;
}

// Goes through the folders in order and settles on the first copy that answers --version with a
// usable line. A copy that fails there is passed over, but once one is accepted its later
// shortcomings end in a row that is not runnable, and no further folder is tried. The checks that
// follow set the message by rank: Codex policy, then flags and version, then sign-in.
std::optional<InstalledAgent> detect_one(AgentKind kind, const std::vector<fs::path>& folders,
                                         const std::string& path_value, const RunnerConfig& config) {
  const char* name = agent_kind_name(kind);
  for (const auto& folder : folders) {
    auto launch = find_cli_entry_script(folder / name);
    if (!launch) continue;
    // A probe can take its timeout plus the grace, 8 + 2 seconds by default, and Codex needs four
    // of them, so detection belongs on a thread that may block.
    auto probe = run_cli_probe(*launch, path_value, {"--version"}, config);
    if (!probe || !probe->success) continue;
    auto version = version_line(probe->output);
    if (!version) continue;

    InstalledAgent a;
    a.agent = kind;
    a.version = *version;
    a.launch = *launch;
    // Kept with the entry so that a run can use the same program and PATH that were probed.
    a.path_value = path_value;
    const bool claude = kind == AgentKind::Claude;
    auto login = run_cli_probe(*launch, path_value, claude ? std::vector<std::string>{"auth", "status"}
                                                           : std::vector<std::string>{"login", "status"},
                               config);
    // A probe that could not start or ran out of time counts as not signed in.
    a.signed_in = login && parse_login_status(kind, login->success, login->output);
    auto help = run_cli_probe(*launch, path_value, claude ? std::vector<std::string>{"--help"}
                                                          : std::vector<std::string>{"exec", "--help"},
                              config);
    // Without help output the text is empty, so the flag test below fails and the agent is not
    // runnable.
    const std::string help_text = help ? help->output : std::string();
    std::string top_help;
    if (!claude) {
      auto top = run_cli_probe(*launch, path_value, {"--help"}, config);
      if (top) top_help = top->output;
      // No vault is given, so this looks at the system-wide and user-level places; the vault's own
      // folders are checked when a run starts.
      if (codex_config_paths(config, std::nullopt)) {
        a.runnable = false;
        a.detail = kCodexPolicy;
        return a;
      }
    }
    bool flags = true;
    if (claude) {
      for (const char* f : kClaudeFlags) flags = flags && contains(help_text, f);
    } else {
      for (const char* f : kCodexFlags) flags = flags && contains(help_text, f);
      flags = flags && codex_version_supported(a.version) && contains(top_help, "--no-daemon");
    }
    if (!flags) {
      a.runnable = false;
      a.detail = claude ? kClaudeUpdate : kCodexUpdate;
      return a;
    }
    // A key in the environment stands in for a sign-in, while signedIn keeps reporting the login
    // alone.
    a.runnable = a.signed_in || env_key_present(config, kind);
    a.detail = a.runnable ? (claude ? kClaudeReady : kCodexReady) : sign_in_sentence(kind);
    return a;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> version_line(std::string_view output) {
  std::string_view t = unicode::trim(output);
  t = t.substr(0, t.find('\n'));
  // An overlong line is refused, not cut.
  if (t.size() > 100) return std::nullopt;
  // Empty output ends here too, as it has no digit.
  if (std::none_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::string(t);
}

const char* agent_kind_name(AgentKind k) { return k == AgentKind::Claude ? "claude" : "codex"; }

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    // The size test keeps the index of the equals sign in range, and the sign itself keeps PATH
    // from matching PATHEXT=x. An entry "PATH=" gives an empty string, not nullopt.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

RunnerConfig default_runner_config() {
  RunnerConfig c;
  for (char** e = environ; e && *e; ++e) c.env.emplace_back(*e);
  c.fixed_folders = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"};
  return c;
}

// Lists the folders by priority: PATH, the fixed folders, per-user install folders, then the Node
// versions under .nvm. The order matters twice, as detection takes the first working copy and the
// children get the same list as their PATH.
std::vector<fs::path> find_cli_executables(const RunnerConfig& config) {
  std::vector<fs::path> found;
  if (auto path = env_value(config.env, "PATH")) {
    std::string_view rest = *path;
    for (;;) {
      auto colon = rest.find(':');
      // An empty PATH, or two colons in a row, gives an empty entry here; the filter at the end
      // drops it.
      found.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  found.insert(found.end(), config.fixed_folders.begin(), config.fixed_folders.end());
  if (auto home = home_folder(config)) {
    const fs::path h = *home;
    for (const char* sub : {".local/bin", ".claude/local", ".npm-global/bin", ".volta/bin", ".cargo/bin"})
      found.push_back(h / sub);
    std::vector<fs::path> versions;
    std::error_code ec;
    // With the error code a missing or unreadable folder just ends the listing; without it the
    // constructor would throw.
    fs::directory_iterator it(h / ".nvm/versions/node", ec);
    for (auto end = fs::directory_iterator(); !ec && it != end; it.increment(ec)) versions.push_back(it->path() / "bin");
    std::sort(versions.begin(), versions.end());
    // Added in reverse text order, so v20.1.0 comes before v18.2.0.
    found.insert(found.end(), versions.rbegin(), versions.rend());
  }
  std::vector<fs::path> kept;
  for (auto& f : found) {
    // Relative entries depend on the working folder, and POSIX shells read an empty one as that
    // folder itself; neither is searched or passed on.
    if (!f.is_absolute()) continue;
    // The first mention keeps its place. Paths are compared as written, without resolving links.
    if (std::find(kept.begin(), kept.end(), f) != kept.end()) continue;
    kept.push_back(std::move(f));
  }
  return kept;
}

std::string cli_path_value(const std::vector<fs::path>& folders) {
  std::string out;
  for (const auto& f : folders) {
    const std::string s = f.string();
    // PATH has no way to escape a colon: /x:y would be read as the two folders /x and y.
    if (s.find(':') != std::string::npos) return {};
    if (!out.empty()) out += ':';
    out += s;
  }
  return out;
}

std::optional<CliLaunch> find_cli_entry_script(const fs::path& candidate) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (::access(candidate.c_str(), X_OK) != 0) return std::nullopt;
  // The path is kept as found, not replaced by the target of a link.
  return CliLaunch{candidate, {}};
}

// Runs one short command and collects both output streams as lines in the order they arrive.
// Returns nullopt if the program did not start, its state could not be read or it ran out of time;
// a program that ended by itself gives a result even when it failed.
std::optional<ProbeResult> run_cli_probe(const CliLaunch& launch, const std::string& path_value,
                                         const std::vector<std::string>& args, const RunnerConfig& config) {
  const RunnerLimits& lim = config.limits;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // The current folder may have been deleted or be unreadable; the root folder then serves
  // instead.
  if (ec || !cwd.is_absolute()) cwd = "/";
  platform::SpawnResult spawned = platform::spawn_process(build_cli_command(launch, path_value, args, config.env, cwd));
  if (std::holds_alternative<platform::SpawnError>(spawned)) return std::nullopt;
  // The order of these three matters. They are destroyed in reverse: the readers stop and join
  // while the queue still exists, and then the job kills what is left and reaps the child.
  CliJob job(std::move(std::get<platform::Child>(spawned)));
  LineQueue queue(lim.probe_channel);
  OutputReaders readers(job.child().take_stdout(), job.child().take_stderr(), queue);
  const auto start = std::chrono::steady_clock::now();

  std::string output;
  auto take = [&] {
    for (auto& line : queue.take(64)) {
      // Lines past the cap are still taken out and dropped, since a full queue would block the
      // readers and then the child. The size is tested before adding, so the last line kept may
      // run past the cap.
      if (output.size() >= lim.probe_output) continue;
      output += line;
      output += '\n';
    }
  };
  std::optional<platform::ExitStatus> status;
  for (;;) {
    // Emptied on each round, before the exit check, so that a program with much output can go on
    // writing and reach its end.
    take();
    auto e = job.exited();
    if (!e) return std::nullopt;
    if (*e) {
      status = *e;
      break;
    }
    if (std::chrono::steady_clock::now() - start > lim.probe_timeout) {
      (void)job.drain(lim.grace, lim.round);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto exit_time = std::chrono::steady_clock::now();
  // The pipes may still hold output after the exit, and a helper that inherited them can keep them
  // open. So the readers get a limited time to finish, 500 ms by default.
  while (!readers.finished() && std::chrono::steady_clock::now() - exit_time < lim.drain) {
    take();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Fetches what arrived after the last round. A take of 64 covers the default queue of 16.
  take();
  // An end by signal is a failure whatever the code says.
  return ProbeResult{status->signal == 0 && status->code == 0, std::move(output)};
}

bool parse_login_status(AgentKind agent, bool success, std::string_view output) {
  if (!success) return false;
  if (agent == AgentKind::Codex) {
    const std::string lower = ascii_lower(output);
    // Both tests are needed, because "Not logged in" contains "logged in" as well.
    return contains(lower, "logged in") && !contains(lower, "not logged in");
  }
  StrictJsonOptions opts;
  // A repeated key does not make the status unreadable.
  opts.reject_duplicate_keys = false;
  auto parsed = parse_json_strict(output, opts);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("loggedIn");
  // Only the boolean true counts; the text "true" or a missing key means not signed in.
  return it != parsed->end() && it->is_boolean() && it->get<bool>();
}

bool codex_version_supported(std::string_view version) {
  std::string_view word;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < version.size()) {
    while (i < version.size() && space(version[i])) ++i;
    std::size_t j = i;
    while (j < version.size() && !space(version[j])) ++j;
    if (j > i && version[i] >= '0' && version[i] <= '9') {
      word = version.substr(i, j - i);
      break;
    }
    i = j;
  }
  if (word.empty()) return false;
  std::vector<std::uint64_t> nums;
  std::string_view rest = word;
  for (;;) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    std::string_view digits = part;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    bool ok = !digits.empty();
    std::uint64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') ok = false;
      if (!ok) break;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      // Stopping at 32 bits keeps the 64-bit value from wrapping: the largest accepted value times
      // ten plus nine still fits.
      if (v > 0xFFFFFFFFull) ok = false;
    }
    if (ok) nums.push_back(v);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // A short version such as 0.161 is refused, and this also makes the three indexes below valid.
  if (nums.size() != 3) return false;
  if (nums[0] >= 1) return true;
  return nums[1] > 160 || (nums[1] == 160 && nums[2] >= 1);
}

bool codex_config_paths(const RunnerConfig& config, const std::optional<fs::path>& vault_root) {
  // Without a usable folder the policy files cannot be ruled out, so the answer is yes.
  if (config.program_data.empty() || !config.program_data.is_absolute()) return true;
  for (const char* folder : kCodexSystemFolders) {
    for (const char* file : {"config.toml", "requirements.toml"})
      if (may_exist(config.program_data / folder / file)) return true;
  }
  std::optional<fs::path> user_config;
  // A variable that is set decides, even when empty: an empty path is not absolute, so the answer
  // is then yes. HOME is not consulted in that case.
  if (auto codex_home = env_value(config.env, "CODEX_HOME")) {
    const fs::path ch = *codex_home;
    if (!ch.is_absolute()) return true;
    if (may_exist(ch / "managed_config.toml")) return true;
    user_config = ch / "config.toml";
  } else {
    auto home = home_folder(config);
    if (!home) return true;
    if (may_exist(fs::path(*home) / ".codex/managed_config.toml")) return true;
    // Remembered but not tested, because the run ignores the user's own config. It serves as the
    // exception in the walk below.
    user_config = fs::path(*home) / ".codex" / "config.toml";
  }
  if (!vault_root) return false;
  if (may_exist(*vault_root / "config.toml")) return true;
  // Walks from the vault up to the root. With HOME=/home/u and the vault /home/u/notes it tests
  // .codex/config.toml in /home/u/notes, skips the one in /home/u as the user's own, and goes on
  // with /home and /.
  for (fs::path dir = *vault_root;; dir = dir.parent_path()) {
    const fs::path file = dir / ".codex" / "config.toml";
    if (file != *user_config && may_exist(file)) return true;
    // The root folder is its own parent, which ends the walk.
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  return false;
}

// An agent without a working copy has no entry, while one that is installed but cannot run is
// listed with its reason.
std::vector<InstalledAgent> detect_installed_agents(const RunnerConfig& config) {
  const auto folders = find_cli_executables(config);
  const std::string path_value = cli_path_value(folders);
  std::vector<InstalledAgent> out;
  for (AgentKind k : {AgentKind::Claude, AgentKind::Codex})
    if (auto a = detect_one(k, folders, path_value, config)) out.push_back(std::move(*a));
  return out;
}

AgentRunnerState& runner_state(App& app) { return app.state<AgentRunnerState>(); }

std::vector<InstalledAgent> detected_agents(AgentRunnerState& runner, const RunnerConfig& config) {
  // Held during the whole detection, so a caller that arrives meanwhile waits and then gets the
  // stored list instead of starting the probes again.
  std::lock_guard lock(runner.detection);
  // An empty list counts as stored, so finding no agent does not cause a new search on the next
  // call.
  if (!runner.detected) runner.detected = detect_installed_agents(config);
  return *runner.detected;
}

void warm_agent_detection(App& app) {
  // The task keeps a reference to the application, which therefore has to outlive it. Its result
  // is dropped here, as the point is to fill the stored list.
  blocking_pool().spawn([&app] { (void)detected_agents(runner_state(app), default_runner_config()); });
}

// The program path and PATH value are left out, so the page does not see where the agent is
// installed.
Json agent_status_json(const InstalledAgent& a) {
  return Json{{"agent", agent_kind_name(a.agent)},
              {"version", a.version},
              {"signedIn", a.signed_in},
              {"runnable", a.runnable},
              {"detail", a.detail}};
}

}  // namespace desktop::agent_runner
