#include "tarnel_local/sync_plan.h"

#include <algorithm>

#include "base/unicode.h"
#include "tarnel_local/path_policy.h"

namespace desktop::tarnel_local {

Result<SyncPlan> plan_sync_paths(const std::vector<ProjectFileEntry>& files) {
  SyncPlan plan;
  std::map<std::string, std::string> folded;  // lower-cased → first canonical
  for (const auto& f : files) {
    QUILL_TRY(std::string key, normalize_sync_path(f.path));
    auto [fit, fresh] = folded.emplace(unicode::to_lower(key), key);
    const std::string& k = fit->second;
    auto it = plan.local_files.find(k);
    if (fresh) {
      plan.local_files.emplace(k, &f);
      continue;
    }
    auto& sources = plan.colliding_sources[k];
    if (sources.empty() && it != plan.local_files.end() && it->second) sources.push_back(it->second->path);
    sources.push_back(f.path);
    plan.local_files[k] = nullptr;
    plan.colliding_paths.insert(k);
  }
  return plan;
}

Result<std::vector<std::string>> reconciled_sync_paths(const SyncPlan& plan, const ManifestMap& manifest,
                                                       const SyncState& state) {
  std::vector<std::string> paths;
  paths.reserve(plan.local_files.size() + manifest.size() + state.files.size());
  for (const auto& [k, v] : plan.local_files) paths.push_back(k);
  for (const auto& [k, v] : manifest) paths.push_back(k);
  for (const auto& [k, v] : state.files) paths.push_back(k);
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  if (paths.size() > kMaxSyncPaths) return err("Project contains too many sync paths");
  return paths;
}

SyncAction decide_sync_action(std::optional<std::string_view> l, std::optional<SyncSide> r,
                              std::optional<SyncSide> b, bool read_only) {
  using K = SyncActionKind;
  SyncAction a;
  if (l && r) {
    if (*l == r->sha256) a = {K::Adopt};
    else if (!b) a = {K::Conflict};
    else if (*l == b->sha256) a = {K::Download, 0, std::string(b->sha256)};
    else if (r->sha256 == b->sha256) a = {K::Upload, b->revision};
    else a = {K::Conflict};
  } else if (l) {
    if (!b) a = {K::Upload, 0};
    else if (*l == b->sha256) a = {K::MoveLocalToTrash, 0, std::string(b->sha256)};
    else a = {K::Conflict};
  } else if (!r) {
    a = {K::Forget};
  } else if (!b) {
    a = {K::Download};
  } else if (r->sha256 == b->sha256) {
    a = {K::DeleteRemote, r->revision};
  } else {
    a = {K::Conflict};
  }
  if (read_only && (a.kind == K::Upload || a.kind == K::DeleteRemote)) a = {K::Conflict};
  return a;
}

std::string_view sync_action_name(SyncActionKind kind) {
  switch (kind) {
    case SyncActionKind::Adopt: return "Adopt";
    case SyncActionKind::Forget: return "Forget";
    case SyncActionKind::Upload: return "Upload";
    case SyncActionKind::Download: return "Download";
    case SyncActionKind::DeleteRemote: return "DeleteRemote";
    case SyncActionKind::MoveLocalToTrash: return "MoveLocalToTrash";
    case SyncActionKind::Conflict: return "Conflict";
  }
  return "Conflict";
}

}  // namespace desktop::tarnel_local
