// The sync's base state, its registry of running operations with their
// cancel cells, progress events and the summary.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/dispatch.h"
#include "tarnel_local/sync_cancel.h"

namespace desktop::tarnel_local {

struct BaseEntry {
  std::string sha256;
  std::uint64_t revision = 0;
  bool operator==(const BaseEntry&) const = default;
};
struct SyncState {
  int version = 2;
  std::string generation;
  std::map<std::string, BaseEntry> files;
};

Result<SyncState> load_sync_state(std::string_view project_id, std::string_view generation);
Status save_sync_state(std::string_view project_id, const SyncState& state);

class SyncRunGuard {
 public:
  SyncRunGuard(std::string project_id, std::shared_ptr<SyncCancelCell> cell);
  SyncRunGuard(SyncRunGuard&& o) noexcept;
  SyncRunGuard& operator=(SyncRunGuard&&) = delete;
  ~SyncRunGuard();
  SyncCancelCell& cancel() { return *cell_; }

 private:
  std::string id_;
  std::shared_ptr<SyncCancelCell> cell_;
};

Result<SyncRunGuard> register_sync_run(std::string_view project_id);
Result<bool> cancel_sync_run(std::string_view project_id);

Status emit_sync_progress(const CallChannel& ch, std::string_view kind, std::optional<std::string_view> path,
                          std::optional<std::string_view> operation, std::uint64_t completed, std::uint64_t total);

struct SyncSummary {
  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t removed = 0;
  std::vector<std::string> conflicts;
  std::uint64_t excluded = 0;
};
Json sync_summary_to_json(const SyncSummary& s);

void register_sync_commands(CommandTable& t);

}  // namespace desktop::tarnel_local
