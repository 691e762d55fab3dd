#include "tarnel_local/sync_plan.h"

#include "base/unicode.h"
#include "tarnel_local/path_policy.h"

namespace desktop::tarnel_local {

Result<SyncPlan> plan_sync_paths(const std::vector<ProjectFileEntry>& files) {
  SyncPlan plan;
  std::map<std::string, std::string> folded;  // lower-cased → canonical
  for (const auto& f : files) {
    QUILL_TRY(std::string key, normalize_sync_path(f.path));
    const std::string fold = unicode::to_lower(key);
    auto [fit, fresh] = folded.emplace(fold, key);
    const std::string& k = fit->second;
    auto it = plan.local_files.find(k);
    if (fresh && it == plan.local_files.end()) {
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

SyncAction decide_sync_action(std::optional<std::string_view> l, std::optional<RevisionedSha> r,
                              std::optional<RevisionedSha> b) {
  using K = SyncActionKind;
  if (l && r) {
    if (*l == r->sha256) return {K::Adopt};
    if (!b) return {K::Conflict};
    if (*l == b->sha256) return {K::Download, 0, std::string(b->sha256)};
    if (r->sha256 == b->sha256) return {K::Upload, b->revision};
    return {K::Conflict};
  }
  if (l) {
    if (!b) return {K::Upload, 0};
    if (*l == b->sha256) return {K::MoveLocalToTrash, 0, std::string(b->sha256)};
    return {K::Conflict};
  }
  if (!r) return {K::Forget};
  if (!b) return {K::Download};
  if (r->sha256 == b->sha256) return {K::DeleteRemote, r->revision};
  return {K::Conflict};
}

}  // namespace desktop::tarnel_local
