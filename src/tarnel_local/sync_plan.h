// The local side of a sync keyed by canonical path, the set and order of
// paths a run reconciles, and the three-way decision for each path.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tarnel_local/files.h"
#include "tarnel_local/sync.h"
#include "tarnel_local/sync_transport.h"

namespace desktop::tarnel_local {

inline constexpr std::size_t kMaxSyncPaths = 30'000;

struct SyncPlan {
  // Canonical path to its one scan entry; null when several files meet there.
  std::map<std::string, const ProjectFileEntry*> local_files;
  std::set<std::string> colliding_paths;
  // The raw paths of every local file behind a colliding path, in scan order.
  std::map<std::string, std::vector<std::string>> colliding_sources;
};

// Files whose canonical paths are equal, or equal once lower-cased (a peer
// that ignores case cannot hold both), collide. The plan points into `files`.
Result<SyncPlan> plan_sync_paths(const std::vector<ProjectFileEntry>& files);

// Every path of the local plan, the manifest and the base, ascending by bytes.
Result<std::vector<std::string>> reconciled_sync_paths(const SyncPlan& plan, const ManifestMap& manifest,
                                                       const SyncState& state);

enum class SyncActionKind { Adopt, Forget, Upload, Download, DeleteRemote, MoveLocalToTrash, Conflict };

struct SyncAction {
  SyncActionKind kind = SyncActionKind::Conflict;
  // Upload: the expected remote revision (0: the server must not have it);
  // DeleteRemote: the remote revision to delete.
  std::uint64_t revision = 0;
  // Download and MoveLocalToTrash: the content the local file must still
  // hold (none for a download where no local file may exist).
  std::optional<std::string> expected_sha256;
  bool operator==(const SyncAction&) const = default;
};

struct SyncSide {
  std::string_view sha256;
  std::uint64_t revision = 0;
};

// Decides from the digests alone; revisions only travel along. A read-only
// run withholds uploads and remote deletions as conflicts.
SyncAction decide_sync_action(std::optional<std::string_view> local, std::optional<SyncSide> remote,
                              std::optional<SyncSide> base, bool read_only = false);

std::string_view sync_action_name(SyncActionKind kind);

}  // namespace desktop::tarnel_local
