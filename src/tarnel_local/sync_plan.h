// The local scan keyed by canonical path, and the decision per path.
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

namespace desktop::tarnel_local {

struct SyncPlan {
  std::map<std::string, const ProjectFileEntry*> local_files;  // null: colliding
  std::set<std::string> colliding_paths;
  std::map<std::string, std::vector<std::string>> colliding_sources;
};

Result<SyncPlan> plan_sync_paths(const std::vector<ProjectFileEntry>& files);

enum class SyncActionKind { Adopt, Forget, Upload, Download, DeleteRemote, MoveLocalToTrash, Conflict };
struct SyncAction {
  SyncActionKind kind = SyncActionKind::Conflict;
  std::uint64_t revision = 0;
  std::optional<std::string> expected_sha;
};
struct RevisionedSha {
  std::string_view sha256;
  std::uint64_t revision = 0;
};

SyncAction decide_sync_action(std::optional<std::string_view> local, std::optional<RevisionedSha> remote,
                              std::optional<RevisionedSha> base);

}  // namespace desktop::tarnel_local
