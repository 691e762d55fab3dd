// The agent runner's own state on the application handle, with the plain
// records the detection stores in it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/locked.h"

namespace desktop::agent_runner {

enum class AgentKind { Claude, Codex };

// How to start one installed agent: its program and the paths put before
// every other argument (none on Linux, where agents are started directly).
struct CliLaunch {
  std::filesystem::path program;
  std::vector<std::filesystem::path> args;
};

struct InstalledAgent {
  std::string version;
  std::string detail;
  AgentKind agent = AgentKind::Claude;
  bool signed_in = false;
  bool runnable = false;
  CliLaunch launch;
  std::string path_value;  // PATH for its processes
};

struct ActiveAgentRun {
  std::string run_id;
  // Taken out once to cancel the run.
  std::shared_ptr<OneShotSender<bool>> cancel;
};

struct AgentRunnerState {
  // Serialises detection and guards `detected`; held through the probes.
  std::mutex detection;
  // Absent until the first detection has finished; never refreshed.
  std::optional<std::vector<InstalledAgent>> detected;
  Locked<std::optional<ActiveAgentRun>> active;
};

}  // namespace desktop::agent_runner
