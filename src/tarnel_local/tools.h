// The model's file tools inside tool runs: reading tools at once, writes
// only through a prepared approval that the user accepts once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/locked.h"
#include "base/result.h"
#include "tarnel_local/bindings.h"
#include "tarnel_local/files.h"

namespace desktop::tarnel_local {

using SteadyClock = std::chrono::steady_clock;
using NowFn = std::function<SteadyClock::time_point()>;

inline constexpr std::chrono::seconds kToolRunLifetime{7200};
inline constexpr std::size_t kMaxToolRuns = 8;
inline constexpr std::size_t kMaxApprovals = 16;
inline constexpr std::size_t kMaxSearchMatches = 100;
inline constexpr std::size_t kMaxSearchContent = 8 * 1024 * 1024;

struct ToolRun {
  Binding binding;
  SteadyClock::time_point started;
  std::map<std::string, std::string> reads;  // path as the model wrote it → sha256 of a full read
  std::shared_ptr<std::atomic<bool>> finished;
};

struct ToolApproval {
  std::string run_id;
  std::string path;
  std::string content;
  std::optional<std::string> expected_sha256;
};

class ToolRunRegistry {
 public:
  explicit ToolRunRegistry(NowFn now = [] { return SteadyClock::now(); });

  Result<std::string> start(std::string_view project_id);
  Status stop(std::string_view run_id);
  Result<ToolRun> check(std::string_view run_id);
  Status record_read(std::string_view run_id, const ProjectTextFile& read);

  // `tarnel_read_tool`, `tarnel_prepare_tool`, `tarnel_approve_tool`,
  // `tarnel_deny_tool`.
  Result<Json> read_tool(std::string_view run_id, std::string_view name, const Json& arguments);
  Result<Json> prepare(std::string_view run_id, std::string_view name, const Json& arguments);
  Result<Json> approve(std::string_view approval_id);
  Status deny(std::string_view approval_id);

  // Called by a search before each file (tests stop runs from here).
  std::function<void(const std::string& path)> before_search_file;

 private:
  struct State {
    std::map<std::string, ToolRun> runs;
    std::map<std::string, ToolApproval> approvals;
  };
  Result<Json> search(const ToolRun& run, const Json& arguments);

  NowFn now_;
  Locked<State> state_;
};

// The process-wide registry of the commands.
ToolRunRegistry& tool_runs();

}  // namespace desktop::tarnel_local
