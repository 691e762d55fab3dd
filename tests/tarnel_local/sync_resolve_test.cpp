// Conflict resolution: the choice table, sibling names, the copy path when
// links fail, and the command's strict decoding.
#include <regex>
#include <string>
#include <vector>

#include "base/hash.h"
#include "sync_fixture.h"
#include "tarnel_local/sync_resolve.h"
#include "seams/tarnel_local.h"

namespace desktop::test {
namespace {

using namespace tarnel_local;

std::string sha(std::string_view s) { return sha256_hex(s); }

TEST(ConflictChoiceTable, EachRow) {
  const ProjectFileEntry l{"a.txt", 1, sha("L")};
  const RemoteFile r{"a.txt", 1, sha("R"), 7};
  const BaseEntry b{sha("B"), 5};
  const BaseEntry b_is_r{sha("R"), 5};
  const BaseEntry b_is_l{sha("L"), 5};
  using C = ConflictChoice;
  using K = ConflictResolution::Kind;
  struct Row {
    const char* what;
    C choice;
    const ProjectFileEntry* local;
    const RemoteFile* remote;
    const BaseEntry* base;
    bool read_only;
    std::string want;  // kind name, or the text
    std::uint64_t revision = 0;
  };
  const std::string changed = "This conflict changed. Sync the project again before resolving it";
  const std::string viewer = "A viewer cannot upload or preserve a local version to the shared project";
  const std::vector<Row> rows = {
      {"local, both sides", C::Local, &l, &r, &b, false, "KeepLocal", 7},
      {"local, server deleted", C::Local, &l, nullptr, &b, false, "KeepLocal", 0},
      {"local, no local file", C::Local, nullptr, &r, &b, false, "No local version is available to keep"},
      {"remote, both sides", C::Remote, &l, &r, &b, false, "KeepRemote"},
      {"remote, server deleted", C::Remote, &l, nullptr, &b, false, "KeepRemote"},
      {"remote, no local file", C::Remote, nullptr, &r, &b, false, "KeepRemote"},
      {"both, both sides", C::Both, &l, &r, &b, false, "KeepBoth"},
      {"both, server deleted", C::Both, &l, nullptr, &b, false, "KeepBothRemoteDeleted"},
      {"both, no local file", C::Both, nullptr, &r, &b, false,
       "Both versions cannot be kept because the local version is missing"},
      {"viewer, local", C::Local, &l, &r, &b, true, viewer},
      {"viewer, both", C::Both, &l, &r, &b, true, viewer},
      {"viewer, remote", C::Remote, &l, &r, &b, true, "KeepRemote"},
      {"no conflict: sides equal", C::Remote, &l, nullptr, nullptr, false, "KeepRemote"},  // an upload, withheld
      {"no conflict: download", C::Remote, &l, &r, &b_is_l, false, changed},
      {"withheld upload, local", C::Local, &l, &r, &b_is_r, false, changed},
      {"withheld upload, remote", C::Remote, &l, &r, &b_is_r, true, "KeepRemote"},
      {"withheld delete, remote", C::Remote, nullptr, &r, &b_is_r, true, "KeepRemote"},
      {"withheld delete, both", C::Both, nullptr, &r, &b_is_r, false, changed},
      {"nothing anywhere", C::Remote, nullptr, nullptr, &b, false, changed},
  };
  for (const auto& row : rows) {
    auto got = choose_conflict_resolution(row.choice, row.local, row.remote, row.base, row.read_only);
    std::string name;
    if (!got.ok()) {
      name = got.error();
    } else {
      name = got->kind == K::KeepLocal    ? "KeepLocal"
             : got->kind == K::KeepRemote ? "KeepRemote"
             : got->kind == K::KeepBoth   ? "KeepBoth"
                                          : "KeepBothRemoteDeleted";
      if (got->kind == K::KeepLocal) { EXPECT_EQ(got->expected_revision, row.revision) << row.what; }
      EXPECT_EQ(got->local_sha256, row.local ? std::optional(row.local->sha256) : std::nullopt) << row.what;
    }
    EXPECT_EQ(name, row.want) << row.what;
  }
}

TEST(ConflictRevisionCheck, PresenceAndValue) {
  const RemoteFile r{"a.txt", 1, sha("R"), 7};
  const std::string moved =
      "The remote version changed since this conflict was opened. Refresh the conflict before resolving it";
  EXPECT_TRUE(check_expected_remote_revision(&r, 7).ok());
  EXPECT_TRUE(check_expected_remote_revision(nullptr, std::nullopt).ok());
  EXPECT_EQ(check_expected_remote_revision(&r, 6).error(), moved);
  EXPECT_EQ(check_expected_remote_revision(&r, std::nullopt).error(), moved);
  EXPECT_EQ(check_expected_remote_revision(nullptr, 7).error(), moved);
}

TEST(ConflictLocalEntry, CanonicalAndCaseTwins) {
  const std::string nfd = "Cafe\xcc\x81.md";  // decomposed é
  const std::vector<ProjectFileEntry> files = {{nfd, 1, sha("a")}, {"notes/x.md", 1, sha("b")}};
  auto e = find_local_entry(files, "Caf\xc3\xa9.md");
  ASSERT_TRUE(e.ok()) << e.error();
  ASSERT_NE(*e, nullptr);
  EXPECT_EQ((*e)->path, nfd);
  EXPECT_EQ(*find_local_entry(files, "missing.md"), nullptr);
  const std::vector<ProjectFileEntry> twins = {{"Readme.md", 1, sha("a")}, {"README.md", 1, sha("b")}};
  EXPECT_EQ(find_local_entry(twins, "Readme.md").error(),
            "Multiple local files map to this path. Rename the colliding files first");
}

class ConflictSiblings : public SyncTest {};

TEST_F(ConflictSiblings, NamesAndPlaces) {
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  const std::string ext65(65, 'x');
  struct Row {
    std::string path;
    std::string pattern;
  };
  const std::vector<Row> rows = {
      {"notes/plan.final.md", "notes/local-conflict-" + uuid + "\\.md"},
      {"report.final.pdf", "local-conflict-" + uuid + "\\.pdf"},
      {"Makefile", "local-conflict-" + uuid},
      {"tools/.envrc", "tools/local-conflict-" + uuid},
      {"a." + ext65, "local-conflict-" + uuid},
      {"a.tar-gz", "local-conflict-" + uuid},
      {"a." + std::string(64, 'y'), "local-conflict-" + uuid + "\\." + std::string(64, 'y')},
  };
  for (const auto& row : rows) {
    auto s = allocate_conflict_sibling(root, row.path);
    ASSERT_TRUE(s.ok()) << row.path << ": " << s.error();
    EXPECT_TRUE(std::regex_match(s->rel, std::regex(row.pattern))) << row.path << " → " << s->rel;
    EXPECT_EQ(s->target.path, root / s->rel);
  }
}

TEST_F(ConflictSiblings, BothKeepsTheLocalVersionAlsoWhenLinksFail) {
  for (bool refused : {false, true}) {
    const std::string name = refused ? "copy.md" : "link.md";
    put_local("n/" + name, "base");
    synced();
    put_local("n/" + name, "mine");
    put_remote("n/" + name, "theirs");
    synced();
    set_sibling_links_refused_for_tests(refused);
    ResolveRequest req{kProjectA, binding.generation, "n/" + name, remote()["n/" + name].second,
                       ConflictChoice::Both, server.url(), token, false};
    auto r = resolve_project_conflict(req, client);
    set_sibling_links_refused_for_tests(false);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(local("n/" + name), "theirs");
    std::vector<std::string> kept;
    for (const auto& p : tree())
      if (p.rfind("n/local-conflict-", 0) == 0 && p.ends_with(".md") && local(p) == "mine") kept.push_back(p);
    EXPECT_EQ(kept.size(), refused ? 2u : 1u) << "one sibling per resolution";
    for (const auto& p : tree()) EXPECT_EQ(p.find(".tarnel-sync-"), std::string::npos) << p;
  }
}

TEST_F(ConflictSiblings, ServerDeletedFileResolvedEachWay) {
  for (const char* p : {"l.txt", "r.txt", "b.txt"}) put_local(p, "base");
  synced();
  for (const char* p : {"l.txt", "r.txt", "b.txt"}) {
    put_local(p, std::string("mine ") + p);
    delete_remote(p);
  }
  EXPECT_EQ(synced().conflicts, (std::vector<std::string>{"b.txt", "l.txt", "r.txt"}));
  auto run = [&](const char* p, ConflictChoice c) {
    ResolveRequest req{kProjectA, binding.generation, p, std::nullopt, c, server.url(), token, false};
    auto r = resolve_project_conflict(req, client);
    EXPECT_TRUE(r.ok()) << p << ": " << r.error();
    return r.ok() ? *r : SyncSummary{};
  };
  EXPECT_EQ(run("l.txt", ConflictChoice::Local).uploaded, 1u);
  EXPECT_EQ(remote()["l.txt"].second, 1u);  // a new file on the server
  EXPECT_EQ(run("r.txt", ConflictChoice::Remote).removed, 1u);
  EXPECT_FALSE(fs::exists(root / "r.txt"));
  EXPECT_EQ(run("b.txt", ConflictChoice::Both).removed, 1u);
  EXPECT_FALSE(fs::exists(root / "b.txt"));
  std::size_t siblings = 0;
  for (const auto& p : tree()) siblings += p.rfind("local-conflict-", 0) == 0 && local(p) == "mine b.txt";
  EXPECT_EQ(siblings, 1u);
  auto state = load_sync_state(kProjectA, binding.generation);
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->files.contains("l.txt"));
  EXPECT_FALSE(state->files.contains("r.txt"));
  EXPECT_FALSE(state->files.contains("b.txt"));
}

TEST_F(ConflictSiblings, CommandDecodesStrictly) {
  Json base = {{"projectId", kProjectA}, {"expectedGeneration", binding.generation}, {"path", "a.txt"},
               {"choice", "remote"},     {"serverUrl", server.url()},               {"token", token},
               {"readOnly", false}};
  struct Row {
    const char* key;
    Json value;
    std::string needle;  // part of the refusal
  };
  const std::vector<Row> rows = {
      {"choice", "LOCAL", "`local`, `remote`"},
      {"choice", Json{{"local", nullptr}}, "choice"},
      {"expectedRemoteRevision", -1, "expectedRemoteRevision"},
      {"expectedRemoteRevision", 1.5, "expectedRemoteRevision"},
      {"expectedRemoteRevision", "3", "expectedRemoteRevision"},
  };
  for (const auto& row : rows) {
    Json args = base;
    args[row.key] = row.value;
    const std::string e = error("tarnel_resolve_project_conflict", args);
    EXPECT_NE(e.find(row.needle), std::string::npos) << row.key << " " << row.value.dump() << ": " << e;
  }
  // Absent and null revisions both mean "no remote file seen": the path is
  // no conflict at all here.
  Json with_null = base;
  with_null["expectedRemoteRevision"] = nullptr;
  for (const Json& args : {base, with_null})
    EXPECT_EQ(error("tarnel_resolve_project_conflict", args),
              "This conflict changed. Sync the project again before resolving it");
}

}  // namespace
}  // namespace desktop::test
