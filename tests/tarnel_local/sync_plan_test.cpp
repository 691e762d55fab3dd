#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnel_local/sync_plan.h"

namespace desktop::test {
namespace {

using namespace tarnel_local;
using K = SyncActionKind;

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

std::vector<ProjectFileEntry> entries(std::initializer_list<const char*> paths) {
  std::vector<ProjectFileEntry> out;
  for (const char* p : paths) out.push_back({p, 1, kA});
  return out;
}

TEST(SyncPlanPaths, TwinsCollideSinglesStay) {
  const std::string cafe_nfc = "Caf\xc3\xa9.txt";
  const std::string cafe_nfd = "Cafe\xcc\x81.txt";
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> single;                                   // keys keeping their entry
    std::map<std::string, std::vector<std::string>> colliding;         // key -> raw sources
  } cases[] = {
      {{cafe_nfc, cafe_nfd, "other.md"}, {"other.md"}, {{cafe_nfc, {cafe_nfc, cafe_nfd}}}},
      {{"docs/Readme.md", "docs/README.md", "docs/readme.txt"},
       {"docs/readme.txt"},
       {{"docs/README.md", {"docs/Readme.md", "docs/README.md"}}, {"docs/Readme.md", {"docs/Readme.md", "docs/README.md"}}}},
      // Full lower-casing: a German sharp s folds with its capital form.
      {{"Stra\xe1\xba\x9e" "e.md", "stra\xc3\x9f" "e.md"},
       {},
       {{"Stra\xe1\xba\x9e" "e.md", {"Stra\xe1\xba\x9e" "e.md", "stra\xc3\x9f" "e.md"}},
        {"stra\xc3\x9f" "e.md", {"Stra\xe1\xba\x9e" "e.md", "stra\xc3\x9f" "e.md"}}}},
      // NFC and case twins at once: one group, every raw path listed.
      {{"CAF\xc3\x89.txt", cafe_nfc, cafe_nfd},
       {},
       {{"CAF\xc3\x89.txt", {"CAF\xc3\x89.txt", cafe_nfc, cafe_nfd}}, {cafe_nfc, {"CAF\xc3\x89.txt", cafe_nfc, cafe_nfd}}}},
      {{"a/x.md", "b/x.md"}, {"a/x.md", "b/x.md"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<ProjectFileEntry> files;
    for (const auto& p : c.paths) files.push_back({p, 1, kA});
    auto plan = plan_sync_paths(files);
    ASSERT_TRUE(plan.ok()) << plan.error();
    SCOPED_TRACE(c.paths.front());
    EXPECT_EQ(plan->local_files.size(), c.single.size() + c.colliding.size());
    for (const auto& key : c.single) {
      ASSERT_TRUE(plan->local_files.contains(key)) << key;
      ASSERT_NE(plan->local_files.at(key), nullptr);
      EXPECT_EQ(plan->local_files.at(key)->path, key);
    }
    EXPECT_EQ(plan->colliding_sources, c.colliding);
    std::set<std::string> keys;
    for (const auto& [k, _] : c.colliding) {
      keys.insert(k);
      EXPECT_EQ(plan->local_files.at(k), nullptr) << k;
    }
    EXPECT_EQ(plan->colliding_paths, keys);
  }
}

TEST(SyncPlanPaths, RefusedPathEndsPlanning) {
  auto plan = plan_sync_paths(entries({"ok.md", "node_modules/x.js"}));
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error(), "Project file path is excluded");
}

TEST(SyncPlanPaths, UnionIsSortedByBytesAndBounded) {
  std::vector<ProjectFileEntry> files = entries({"b.md", "\xc3\xa4.md", "A.md"});
  auto plan = plan_sync_paths(files);
  ASSERT_TRUE(plan.ok());
  ManifestMap manifest{{"b.md", {}}, {"c.md", {}}};
  SyncState state;
  state.files["a.md"] = {kA, 1};
  auto paths = reconciled_sync_paths(*plan, manifest, state);
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(*paths, (std::vector<std::string>{"A.md", "a.md", "b.md", "c.md", "\xc3\xa4.md"}));

  // 30,000 paths pass, one more stops the run.
  SyncPlan none;
  SyncState big;
  for (int i = 0; i < 30'000; ++i) big.files["f" + std::to_string(i)] = {kA, 1};
  EXPECT_TRUE(reconciled_sync_paths(none, {}, big).ok());
  manifest = {{"extra", {}}};
  auto over = reconciled_sync_paths(none, manifest, big);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Project contains too many sync paths");
}

TEST(SyncDecision, EveryRowWithAndWithoutReadOnly) {
  using O = std::optional<std::string_view>;
  using S = std::optional<SyncSide>;
  const S none;
  struct Row {
    O local;
    S remote;
    S base;
    SyncAction action;
    SyncAction read_only;
  } rows[] = {
      {kA, SyncSide{kA, 7}, none, {K::Adopt}, {K::Adopt}},
      {kA, SyncSide{kA, 7}, SyncSide{kB, 3}, {K::Adopt}, {K::Adopt}},
      {kA, SyncSide{kB, 7}, none, {K::Conflict}, {K::Conflict}},
      {kA, SyncSide{kB, 7}, SyncSide{kA, 3}, {K::Download, 0, kA}, {K::Download, 0, kA}},
      {kA, SyncSide{kB, 7}, SyncSide{kB, 3}, {K::Upload, 3}, {K::Conflict}},
      {kA, SyncSide{kB, 7}, SyncSide{kC, 3}, {K::Conflict}, {K::Conflict}},
      {kA, none, none, {K::Upload, 0}, {K::Conflict}},
      {kA, none, SyncSide{kA, 3}, {K::MoveLocalToTrash, 0, kA}, {K::MoveLocalToTrash, 0, kA}},
      {kA, none, SyncSide{kB, 3}, {K::Conflict}, {K::Conflict}},
      {O(), none, SyncSide{kB, 3}, {K::Forget}, {K::Forget}},
      {O(), none, none, {K::Forget}, {K::Forget}},
      {O(), SyncSide{kB, 7}, none, {K::Download}, {K::Download}},
      {O(), SyncSide{kB, 7}, SyncSide{kB, 3}, {K::DeleteRemote, 7}, {K::Conflict}},
      {O(), SyncSide{kB, 7}, SyncSide{kC, 3}, {K::Conflict}, {K::Conflict}},
  };
  int i = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(decide_sync_action(r.local, r.remote, r.base), r.action) << sync_action_name(r.action.kind);
    EXPECT_EQ(decide_sync_action(r.local, r.remote, r.base, true), r.read_only)
        << sync_action_name(r.read_only.kind);
  }
}

TEST(SyncDecision, DigestsCompareByExactBytes) {
  std::string upper(64, 'A');
  EXPECT_EQ(decide_sync_action(kA, SyncSide{upper, 2}, std::nullopt).kind, K::Conflict);
  EXPECT_EQ(decide_sync_action(kA, SyncSide{kA.substr(0, 63), 2}, std::nullopt).kind, K::Conflict);
}

}  // namespace
}  // namespace desktop::test
