// Watches of bound project folders: changes the sync would carry are
// coalesced and announced as `tarnel-project-files-changed`.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tarnel_local/tools.h"

namespace desktop {
namespace platform {
class Shell;
}

namespace tarnel_local {

inline constexpr std::size_t kMaxWatches = 20;
inline constexpr std::size_t kWatchQueueBatches = 256;
inline constexpr std::size_t kMaxBatchPaths = 256;
inline constexpr std::chrono::milliseconds kQuietPeriod{500};
inline constexpr std::chrono::milliseconds kLongestDelay{1500};
inline constexpr std::chrono::milliseconds kIdleWait{1000};

// The two marks of a watch thread and the rules they follow.
class WatchMarks {
 public:
  void mark(SteadyClock::time_point now);
  bool due(SteadyClock::time_point now) const;
  // How long the next receive may wait.
  std::chrono::milliseconds wait(SteadyClock::time_point now) const;
  void clear();
  bool pending() const { return last_change_.has_value(); }

 private:
  std::optional<SteadyClock::time_point> last_change_;
  std::optional<SteadyClock::time_point> first_pending_;
};

class ProjectWatchRegistry {
 public:
  ProjectWatchRegistry();
  ~ProjectWatchRegistry();

  Status watch(platform::Shell* shell, std::string_view project_id);
  Result<bool> unwatch(std::string_view project_id);
  Result<std::size_t> unwatch_all();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

ProjectWatchRegistry& project_watches();

}  // namespace tarnel_local
}  // namespace desktop
