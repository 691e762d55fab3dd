// What a project sync keeps between runs and what it shares while running:
// the stored base of each path, the registry of running syncs with their
// cancel marks, the progress events and the summary both sync commands return.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/locked.h"
#include "base/result.h"
#include "core/dispatch.h"
#include "tarnel_local/sync_cancel.h"

namespace desktop::tarnel_local {

inline constexpr std::uint8_t kSyncStateVersion = 2;
inline constexpr std::size_t kMaxSyncStateFiles = 10'000;
inline constexpr std::uint64_t kMaxSyncRevision = 2'147'483'647;  // 2^31 - 1

// The content both sides last agreed on.
struct BaseEntry {
  std::string sha256;
  std::uint64_t revision = 0;
  bool operator==(const BaseEntry&) const = default;
};

struct SyncState {
  std::uint8_t version = kSyncStateVersion;
  std::string generation;                  // of the binding the base belongs to
  std::map<std::string, BaseEntry> files;  // keyed by canonical path
};

// 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view s);

// The stored base of a project (lower-case id). A document of another
// binding generation gives an empty base; only a missing document counts as
// absent, every other read failure is an error.
Result<SyncState> load_sync_state(std::string_view project_id, std::string_view generation);
// Decodes a stored document's text as `load_sync_state` does.
Result<SyncState> parse_sync_state(std::string_view text, std::string_view generation);
// Replaces the stored document atomically.
Status save_sync_state(std::string_view project_id, const SyncState& state);
Json sync_state_to_json(const SyncState& state);

// Held by a running sync or conflict resolution for its whole life; leaving
// it releases the project's slot in the registry.
class SyncRegistry;
class SyncRunGuard {
 public:
  SyncRunGuard(SyncRunGuard&& other) noexcept;
  SyncRunGuard& operator=(SyncRunGuard&&) = delete;
  SyncRunGuard(const SyncRunGuard&) = delete;
  ~SyncRunGuard();

  const std::string& project_id() const { return project_id_; }
  SyncCancelCell& cancel() { return *cell_; }
  std::shared_ptr<SyncCancelCell> cancel_cell() const { return cell_; }

 private:
  friend class SyncRegistry;
  SyncRunGuard(SyncRegistry* registry, std::string project_id, std::shared_ptr<SyncCancelCell> cell)
      : registry_(registry), project_id_(std::move(project_id)), cell_(std::move(cell)) {}
  SyncRegistry* registry_;
  std::string project_id_;
  std::shared_ptr<SyncCancelCell> cell_;
};

// One sync or conflict resolution per project at a time.
class SyncRegistry {
 public:
  Result<SyncRunGuard> register_run(std::string_view project_id);
  // True when a run of the project was listening and is now cancelled.
  Result<bool> cancel(std::string_view project_id);
  bool running(std::string_view project_id);

 private:
  friend class SyncRunGuard;
  friend struct SyncRegistrySeam;
  void release(const std::string& project_id, const SyncCancelCell* cell);
  Locked<std::map<std::string, std::weak_ptr<SyncCancelCell>, std::less<>>> runs_;
};

SyncRegistry& sync_registry();
Result<SyncRunGuard> register_sync_run(std::string_view project_id);
Result<bool> cancel_sync_run(std::string_view project_id);

// One progress event; `path` and `operation` are left out when unset.
struct SyncProgressEvent {
  std::string_view kind;  // "progress" or "done"
  std::optional<std::string_view> path;
  std::optional<std::string_view> operation;  // "manifest" or "reconcile"
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
};
Json sync_progress_json(const SyncProgressEvent& event);
Status emit_sync_progress(const CallChannel& channel, const SyncProgressEvent& event);

struct SyncSummary {
  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t removed = 0;
  std::vector<std::string> conflicts;
  std::uint64_t excluded = 0;
};
// Sorts the conflict list by bytes and drops repeats.
void finish_conflicts(std::vector<std::string>& conflicts);
// The answer object; the conflict list is finished on the way.
Json sync_summary_json(SyncSummary summary);

void register_sync_commands(CommandTable& t);

}  // namespace desktop::tarnel_local
