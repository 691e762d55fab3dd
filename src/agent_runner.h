// Managed state of the command-line agent runner.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/locked.h"

namespace desktop::agent_runner {

struct ActiveAgentRun {
  std::string run_id;
  // Taken out once to cancel the run.
  std::shared_ptr<OneShotSender<bool>> cancel;
};

struct AgentRunnerState {
  std::mutex detection;  // serialises agent detection
  Locked<std::optional<ActiveAgentRun>> active;
};

}  // namespace desktop::agent_runner
