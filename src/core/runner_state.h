// Managed state of the command-line agent runner: held by the application
// handle, so it lives here below every module.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/locked.h"

namespace desktop {

struct ActiveAgentRun {
  std::string run_id;
  // Taken out once to cancel the run.
  std::shared_ptr<OneShotSender<bool>> cancel;
};

struct AgentRunnerState {
  std::mutex detection;  // serialises agent detection
  Locked<std::optional<ActiveAgentRun>> active;
};

}  // namespace desktop
