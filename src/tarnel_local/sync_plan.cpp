/*
 * Groups scanned files by canonical path, merges those paths with the manifest's and the base's
 * into one sorted list, and chooses an action for a path from up to three digests. The plan is
 * built first, since the merged list starts from its keys. A colliding path keeps its key with a
 * null entry, so the caller has to hold it back before asking for a decision.
 */
#include "tarnel_local/sync_plan.h"

#include <algorithm>
#include <unordered_map>

#include "base/unicode.h"
#include "tarnel_local/path_policy.h"

namespace desktop::tarnel_local {
namespace {

// Overwrites the entry stored during the scan loop: the path is still reconciled, but no single
// file can be taken for it.
void add_collision(SyncPlan& plan, const std::string& key, const std::vector<std::string>& raw) {
  plan.local_files[key] = nullptr;
  plan.colliding_paths.insert(key);
  auto& sources = plan.colliding_sources[key];
  sources = raw;
}

}  // namespace

Result<SyncPlan> plan_sync_paths(const std::vector<ProjectFileEntry>& files) {
  SyncPlan plan;
  // Canonical paths grouped by their lower-cased spelling, with the raw
  // paths of every file behind them in scan order.
  struct Group {
    std::vector<std::string> keys;
    std::vector<std::string> raw;
    std::size_t files = 0;
  };
  std::unordered_map<std::string, Group> groups;
  // The hash map has no dependable order, so groups are walked by first appearance.
  std::vector<std::string> group_order;
  for (const auto& f : files) {
    QUILL_TRY(std::string key, normalize_sync_path(f.path));
    // "Docs/A.txt" and "docs/a.txt" share the group "docs/a.txt" with two keys.
    std::string folded = unicode::nfc(unicode::to_lower(key));
    auto [g, fresh] = groups.try_emplace(folded);
    if (fresh) group_order.push_back(folded);
    g->second.raw.push_back(f.path);
    ++g->second.files;
    if (std::find(g->second.keys.begin(), g->second.keys.end(), key) == g->second.keys.end())
      g->second.keys.push_back(key);
    // The first file stays when a second has the same key; the pass below then nulls it. The key
    // is moved last because the lines above read it.
    plan.local_files.try_emplace(std::move(key), &f);
  }
  for (const auto& folded : group_order) {
    const Group& g = groups[folded];
    // Counts files, not keys: two files with one canonical path give one key and still collide.
    if (g.files < 2) continue;
    for (const auto& key : g.keys) add_collision(plan, key, g.raw);
  }
  return plan;
}

Result<std::vector<std::string>> reconciled_sync_paths(const SyncPlan& plan, const ManifestMap& manifest,
                                                       const SyncState& state) {
  std::vector<std::string> out;
  out.reserve(plan.local_files.size() + manifest.size() + state.files.size());
  for (const auto& [k, _] : plan.local_files) out.push_back(k);
  for (const auto& [k, _] : manifest) out.push_back(k);
  for (const auto& [k, _] : state.files) out.push_back(k);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // Checked after duplicates are gone, so a path known to all three sources counts once.
  if (out.size() > kMaxSyncPaths) return err("Project contains too many sync paths");
  return out;
}

SyncAction decide_sync_action(std::optional<std::string_view> local, std::optional<SyncSide> remote,
                              std::optional<SyncSide> base, bool read_only) {
  using K = SyncActionKind;
  auto decide = [&]() -> SyncAction {
    if (local && remote) {
      // Equal content needs no transfer, even without a base.
      if (*local == remote->sha256) return {K::Adopt};
      if (!base) return {K::Conflict};
      // Local A, remote B, base A: only the server moved on, so B is fetched, provided the file
      // still holds A.
      if (*local == base->sha256) return {K::Download, 0, std::string(base->sha256)};
      if (remote->sha256 == base->sha256) return {K::Upload, base->revision};
      return {K::Conflict};
    }
    if (local) {
      if (!base) return {K::Upload, 0};
      if (*local == base->sha256) return {K::MoveLocalToTrash, 0, std::string(base->sha256)};
      return {K::Conflict};
    }
    if (!remote) return {K::Forget};
    if (!base) return {K::Download};
    // The local file is gone and the server still has the base content, so the deletion is passed
    // on; a changed remote is a conflict instead.
    if (remote->sha256 == base->sha256) return {K::DeleteRemote, remote->revision};
    return {K::Conflict};
  };
  SyncAction a = decide();
  if (read_only && (a.kind == K::Upload || a.kind == K::DeleteRemote)) return {K::Conflict};
  return a;
}

std::string_view sync_action_name(SyncActionKind kind) {
  switch (kind) {
    case SyncActionKind::Adopt: return "adopt";
    case SyncActionKind::Forget: return "forget";
    case SyncActionKind::Upload: return "upload";
    case SyncActionKind::Download: return "download";
    case SyncActionKind::DeleteRemote: return "delete-remote";
    case SyncActionKind::MoveLocalToTrash: return "move-local-to-trash";
    case SyncActionKind::Conflict: return "conflict";
  }
  return "conflict";
}

}  // namespace desktop::tarnel_local
