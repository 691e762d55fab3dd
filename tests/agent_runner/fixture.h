// Fake agents in a temporary folder: the test program copied under the
// agents' command names, a scenario file, a record folder and a runner
// configuration that sees only them.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_runner/agent_runner.h"
#include "support/temp_dir.h"

namespace desktop::agent_runner::test {

namespace fs = std::filesystem;
using desktop::test::TempDir;

constexpr auto kPatience = std::chrono::seconds(60);  // a hang fails the test

inline const char* kClaudeHelp =
    "--restricted --safe-mode --tools --allowedTools --permission-mode --permission-prompts --strict-mcp-config "
    "--mcp-config --setting-sources --settings --no-session-persistence --output-format --print --verbose "
    "--no-chrome\n";
inline const char* kCodexHelp =
    "--sandbox --json --skip-git-repo-check --ephemeral --ignore-user-config --ignore-rules --strict-config\n";

// Probe answers of a ready, signed-in agent.
inline Json claude_ready() {
  return Json{{"--version", {{"stdout", "2.1.0 (Claude Code)\n"}}},
              {"auth status", {{"stdout", R"({"loggedIn":true})"}}},
              {"--help", {{"stdout", kClaudeHelp}}}};
}
inline Json codex_ready() {
  return Json{{"--version", {{"stdout", "codex-cli 0.161.0\n"}}},
              {"login status", {{"stdout", "Logged in using ChatGPT\n"}}},
              {"exec --help", {{"stdout", kCodexHelp}}},
              {"--help", {{"stdout", "--no-daemon\n"}}}};
}

class FakeAgents {
 public:
  FakeAgents() {
    fs::create_directories(bin());
    fs::create_directories(record());
    fs::create_directories(home());
    fs::create_directories(vault());
  }

  fs::path bin() const { return tmp_ / "bin"; }
  fs::path record() const { return tmp_ / "record"; }
  fs::path home() const { return tmp_ / "home"; }
  fs::path vault() const { return tmp_ / "vault"; }
  const TempDir& dir() const { return tmp_; }

  // Copies the fake to `folder/name` (the PATH folder by default).
  fs::path install(const std::string& name, const fs::path& folder = {}) {
    const fs::path f = folder.empty() ? bin() : folder;
    fs::create_directories(f);
    const fs::path target = f / name;
    fs::copy_file(FAKE_AGENT, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all);
    return target;
  }
  // What every copy does; entries may sit under "claude" or "codex".
  void set_scenario(const Json& scenario) const {
    desktop::test::write_file(tmp_ / "scenario.json", scenario.dump());
  }

  RunnerConfig config(std::vector<std::string> extra_env = {}) const {
    RunnerConfig c;
    c.env = {"PATH=" + bin().string(), "HOME=" + home().string(),
             "FAKE_AGENT_SCENARIO=" + (tmp_ / "scenario.json").string(), "FAKE_AGENT_RECORD=" + record().string()};
    c.env.insert(c.env.end(), extra_env.begin(), extra_env.end());
    c.program_data = tmp_ / "etc";
    return c;
  }

  std::vector<Json> invocations() const {
    std::vector<Json> out;
    std::string text;
    std::error_code ec;
    if (!fs::exists(record() / "invocations", ec)) return out;
    text = desktop::test::read_file(record() / "invocations");
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      out.push_back(Json::parse(text.substr(start, nl - start)));
      start = nl + 1;
    }
    return out;
  }

 private:
  TempDir tmp_;
};

// Events of one run, safe to read while it goes on.
class EventLog {
 public:
  EventSink sink() {
    return [this](const Json& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
      return !gone_;
    };
  }
  std::vector<Json> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until an event of `type` arrived.
  bool wait_for(const std::string& type) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      for (const auto& e : events_)
        if (e["type"] == type) return true;
      return false;
    });
  }
  void set_gone() {
    std::lock_guard lock(mu_);
    gone_ = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> events_;
  bool gone_ = false;
};

// Waits for a condition, polling; false after the patience ran out.
template <class F>
bool eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline bool process_alive(pid_t pid) {
  // A zombie counts as gone.
  std::error_code ec;
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  if (!fs::exists(stat_path, ec)) return false;
  std::string s = desktop::test::read_file(stat_path);
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

// Waits on the process itself until `pid` has ended.
inline bool ends(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, 30'000);
  ::close(fd);
  return n == 1;
}

inline WebViewRef main_view() { return WebViewRef{"main", "quill://localhost", true}; }

}  // namespace desktop::agent_runner::test
