// Whole sync runs and resolutions against the stand-in: both directions,
// each decision, read-only runs, cancels, batched saves and hostile servers.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "sync_fixture.h"
#include "tarnel_local/sync_resolve.h"

namespace desktop::test {
namespace {

using namespace tarnel_local;

class SyncRun : public SyncTest {
 protected:
  Result<SyncSummary> resolve(const std::string& path, ConflictChoice choice, bool read_only = false) {
    ResolveRequest req;
    req.project_id = kProjectA;
    req.expected_generation = binding.generation;
    req.path = path;
    auto m = remote();
    if (m.contains(path)) req.expected_remote_revision = m[path].second;
    req.choice = choice;
    req.server_url = server.url();
    req.token = token;
    req.read_only = read_only;
    return resolve_project_conflict(req, client);
  }
  SyncSummary resolved(const std::string& path, ConflictChoice choice, bool read_only = false) {
    auto r = resolve(path, choice, read_only);
    EXPECT_TRUE(r.ok()) << path << ": " << r.error();
    return r.ok() ? *r : SyncSummary{};
  }
  // Transfers of the last run: everything but the manifest.
  std::vector<std::string> transfers() {
    std::vector<std::string> out;
    for (auto& r : requests())
      if (r != "GET files") out.push_back(r);
    return out;
  }
  bool temporaries_left() {
    for (const auto& p : tree())
      if (p.find(".tarnel-sync-") != std::string::npos) return true;
    return false;
  }
};

using Strings = std::vector<std::string>;

std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

TEST_F(SyncRun, BothWaysThenConflictsResolvedThenNothingToDo) {
  put_local("a.txt", "local a");
  put_local("docs/b.md", "local b");
  put_remote("r.txt", "remote r");
  auto first = synced();
  EXPECT_EQ(first.uploaded, 2u);
  EXPECT_EQ(first.downloaded, 1u);
  EXPECT_EQ(first.conflicts, Strings{});
  EXPECT_EQ(local("r.txt"), "remote r");
  EXPECT_EQ(remote()["docs/b.md"].first, sha256_hex(std::string_view("local b")));
  // Events: manifest first, one reconcile per path in byte order, done last.
  ASSERT_EQ(events->events.size(), 5u);
  EXPECT_EQ(events->events[0].dump(), R"({"kind":"progress","operation":"manifest","completed":0,"total":2})");
  EXPECT_EQ(events->events[1].dump(), R"({"kind":"progress","path":"a.txt","operation":"reconcile","completed":0,"total":3})");
  EXPECT_EQ(events->events[3]["path"], "r.txt");
  EXPECT_EQ(events->events[4].dump(), R"({"kind":"done","completed":3,"total":3})");

  clear_log();
  auto again = synced();
  EXPECT_EQ(transfers(), Strings{});
  EXPECT_EQ(again.uploaded + again.downloaded + again.removed, 0u);

  for (const char* p : {"a.txt", "docs/b.md", "r.txt"}) {
    put_local(p, std::string("mine ") + p);
    put_remote(p, std::string("theirs ") + p);
  }
  EXPECT_EQ(synced().conflicts, (Strings{"a.txt", "docs/b.md", "r.txt"}));

  EXPECT_EQ(resolved("a.txt", ConflictChoice::Local).uploaded, 1u);
  EXPECT_EQ(remote()["a.txt"].first, sha256_hex(std::string_view("mine a.txt")));
  EXPECT_EQ(resolved("docs/b.md", ConflictChoice::Remote).downloaded, 1u);
  EXPECT_EQ(local("docs/b.md"), "theirs docs/b.md");
  EXPECT_EQ(resolved("r.txt", ConflictChoice::Both).downloaded, 1u);
  EXPECT_EQ(local("r.txt"), "theirs r.txt");
  std::string sibling;
  for (const auto& p : tree())
    if (p.rfind("local-conflict-", 0) == 0) sibling = p;
  ASSERT_FALSE(sibling.empty());
  EXPECT_TRUE(sibling.ends_with(".txt"));
  EXPECT_EQ(local(sibling), "mine r.txt");

  // The sibling is a new local file: uploaded once, then all is quiet.
  auto after = synced();
  EXPECT_EQ(after.uploaded, 1u);
  EXPECT_EQ(after.conflicts, Strings{});
  clear_log();
  synced();
  EXPECT_EQ(transfers(), Strings{});
  EXPECT_FALSE(temporaries_left());
}

TEST_F(SyncRun, EachDecisionEndToEnd) {
  for (const char* p : {"adopt.txt", "forget.txt", "up.txt", "down.txt", "delremote.txt", "trash.txt", "both.txt"})
    put_local(p, std::string("base ") + p);
  synced();
  put_local("adopt.txt", "same");
  put_remote("adopt.txt", "same");
  fs::remove(root / "forget.txt");
  delete_remote("forget.txt");
  put_local("up.txt", "edited up");
  put_remote("down.txt", "edited down");
  fs::remove(root / "delremote.txt");
  delete_remote("trash.txt");
  put_local("both.txt", "mine");
  put_remote("both.txt", "theirs");
  put_local("new-local.txt", "n");
  put_remote("new-remote.txt", "m");
  clear_log();
  auto s = synced();
  EXPECT_EQ(s.uploaded, 2u);    // up, new-local
  EXPECT_EQ(s.downloaded, 2u);  // down, new-remote
  EXPECT_EQ(s.removed, 2u);     // delremote on the server, trash locally
  EXPECT_EQ(s.conflicts, Strings{"both.txt"});
  EXPECT_EQ(count("DELETE file"), 1u);
  auto r = remote();
  EXPECT_FALSE(r.contains("delremote.txt"));
  EXPECT_FALSE(fs::exists(root / "trash.txt"));
  EXPECT_EQ(local("down.txt"), "edited down");
  EXPECT_EQ(r["up.txt"].first, sha256_hex(std::string_view("edited up")));
  EXPECT_EQ(r["adopt.txt"].second, 2u);
  auto state = load_sync_state(kProjectA, binding.generation);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->files.at("adopt.txt").revision, 2u);
  EXPECT_FALSE(state->files.contains("forget.txt"));
  EXPECT_EQ(state->files.at("both.txt").sha256, sha256_hex(std::string_view("base both.txt")));
}

TEST_F(SyncRun, ReadOnlyRunSendsNothingAndAViewerTakesTheServersSide) {
  put_local("gone-here.txt", "g");
  synced();
  fs::remove(root / "gone-here.txt");
  put_local("mine.txt", "only here");
  put_remote("theirs.txt", "only there");
  clear_log();
  auto s = synced(true);
  EXPECT_EQ(s.conflicts, (Strings{"gone-here.txt", "mine.txt"}));
  EXPECT_EQ(s.downloaded, 1u);
  EXPECT_EQ(count("PUT file") + count("DELETE file"), 0u);

  // "remote" settles both withheld paths; "local" and "both" still need a
  // true conflict.
  EXPECT_EQ(resolve("mine.txt", ConflictChoice::Local, true).error(),
            "This conflict changed. Sync the project again before resolving it");
  EXPECT_EQ(resolved("mine.txt", ConflictChoice::Remote, true).removed, 1u);
  EXPECT_FALSE(fs::exists(root / "mine.txt"));
  EXPECT_EQ(resolved("gone-here.txt", ConflictChoice::Remote, true).downloaded, 1u);
  EXPECT_EQ(local("gone-here.txt"), "g");
  EXPECT_EQ(count("PUT file") + count("DELETE file"), 0u);
  EXPECT_EQ(synced(true).conflicts, Strings{});
}

TEST_F(SyncRun, ServerMovesOnBetweenManifestAndUpload) {
  put_local("a.txt", "one");
  synced();
  put_local("a.txt", "two");
  fault({{"method", "GET"},
         {"path", std::string("/api/tarnel/projects/") + kProjectA + "/files"},
         {"after", {{"setProjectFile", {{"projectId", kProjectA}, {"path", "a.txt"}, {"content", "teammate"}}}}}});
  auto s = synced();
  EXPECT_EQ(s.conflicts, Strings{"a.txt"});
  EXPECT_EQ(s.uploaded, 0u);
  EXPECT_EQ(remote()["a.txt"].first, sha256_hex(std::string_view("teammate")));
}

TEST_F(SyncRun, ServerBackAtTheBaseContentTakesTheUpload) {
  put_local("a.txt", "base");
  synced();
  put_remote("a.txt", "detour");
  put_remote("a.txt", "base");  // revision 3, content of the base (revision 1)
  put_local("a.txt", "edited");
  auto s = synced();
  EXPECT_EQ(s.uploaded, 1u);
  EXPECT_EQ(s.conflicts, Strings{});
  EXPECT_EQ(remote()["a.txt"], (std::pair{sha256_hex(std::string_view("edited")), std::uint64_t{4}}));
}

TEST_F(SyncRun, FilesLeftOutForKindOrSizeAreNotAbsent) {
  put_local("fifo", "x");
  put_local("big.bin", "y");
  synced();
  fs::remove(root / "fifo");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::truncate((root / "big.bin").c_str(), kMaxProjectFile + 1), 0);
  clear_log();
  auto s = synced();
  EXPECT_EQ(s.conflicts, (Strings{"big.bin", "fifo"}));
  EXPECT_EQ(count("DELETE file"), 0u);
  EXPECT_EQ(remote().size(), 2u);
}

TEST_F(SyncRun, CaseTwinsAreOnePathToResolve) {
  put_local("Readme.md", "a");
  put_local("README.md", "b");
  auto s = synced();
  EXPECT_EQ(s.conflicts, (Strings{"README.md", "Readme.md"}));
  EXPECT_EQ(remote().size(), 0u);
  EXPECT_EQ(resolve("README.md", ConflictChoice::Local).error(),
            "Multiple local files map to this path. Rename the colliding files first");
}

TEST_F(SyncRun, CancelAtEachWaitLeavesNothingBehind) {
  const std::string big(4 << 20, 'z');
  struct Row {
    const char* what;
    const char* point;  // where the cancel comes
    bool local_big;
    nlohmann::json fault;
  };
  const std::string file = std::string("/api/tarnel/projects/") + kProjectA + "/file";
  const std::vector<Row> rows = {
      {"scan", "scan", false, nullptr},
      {"manifest", "manifest", false,
       {{"method", "GET"}, {"path", std::string("/api/tarnel/projects/") + kProjectA + "/files"}, {"stall", true}}},
      {"upload", "upload-body", true, nullptr},
      {"download", "download-body", false,
       {{"method", "GET"}, {"path", file}, {"slowBody", {{"chunk", 4096}, {"everyMs", 20}}}}},
  };
  for (const auto& row : rows) {
    fs::remove_all(root);
    fs::create_directories(root);
    server.control("DELETE", "/faults");
    if (row.local_big) put_local("big-up.bin", big);
    put_remote("big-down.bin", big);
    if (std::string(row.point) != "download-body") put_local("big-down.bin", big);
    if (!row.fault.is_null()) fault(row.fault);
    {
      std::lock_guard lock(events->mu);
      events->events.clear();
    }
    // A manifest wait is entered once its event went out: cancelled from
    // outside, the stalled request must wake.
    std::thread waker;
    if (std::string(row.point) == "manifest") {
      waker = std::thread([&] {
        for (;;) {
          {
            std::lock_guard lock(events->mu);
            if (!events->events.empty()) break;
          }
          std::this_thread::yield();
        }
        (void)cancel_sync_run(kProjectA);
      });
    } else {
      set_sync_transfer_hook([point = std::string(row.point)](std::string_view at) {
        if (at == point) (void)cancel_sync_run(kProjectA);
      });
    }
    auto r = sync();
    if (waker.joinable()) waker.join();
    EXPECT_EQ(r.ok() ? "a summary" : r.error(), "Sync was cancelled") << row.what;
    EXPECT_FALSE(temporaries_left()) << row.what;
    EXPECT_EQ(base_size(), 0u) << row.what;  // the adopted path was never saved
    set_sync_transfer_hook(nullptr);
  }
}

TEST_F(SyncRun, ChangesAreSavedInBatchesOf32) {
  for (int n : {31, 32}) {
    fs::remove_all(root);
    fs::create_directories(root);
    const std::string prefix = "b" + std::to_string(n) + "-";
    for (int i = 0; i < n; ++i) {
      const std::string p = prefix + (i < 10 ? "0" : "") + std::to_string(i) + ".txt";
      put_local(p, p);
      put_remote(p, p);  // equal on both sides: adopted, one change each
    }
    put_local("zz-fails.txt", "z");  // after all of them in byte order
    fault({{"method", "PUT"}, {"path", std::string("/api/tarnel/projects/") + kProjectA + "/file"}, {"status", 500}});
    auto r = sync();
    EXPECT_EQ(r.ok() ? "a summary" : r.error(), "Tarnel server rejected the sync request (HTTP 500)");
    auto state = load_sync_state(kProjectA, binding.generation);
    ASSERT_TRUE(state.ok());
    std::size_t ours = 0;
    for (const auto& [k, v] : state->files) ours += k.rfind(prefix, 0) == 0;
    EXPECT_EQ(ours, n == 31 ? 0u : 32u) << n;
    for (int i = 0; i < n; ++i) delete_remote(prefix + (i < 10 ? "0" : "") + std::to_string(i) + ".txt");
  }
}

TEST_F(SyncRun, HostileManifestsChangeNothing) {
  put_local("a.txt", "a");
  synced();
  const fs::path sentinel = root.parent_path() / "sentinel";
  write_file(sentinel / "keep.txt", "keep");
  const std::string state = state_bytes();
  const auto before = tree();
  const std::string sha = sha256_hex(std::string_view("x"));
  auto entry = [&](const std::string& path) {
    return nlohmann::json{{"files", {{{"path", path}, {"size", 1}, {"sha256", sha}, {"revision", 1}}}}}.dump();
  };
  const std::vector<std::string> bodies = {
      entry("../sentinel/keep.txt"), entry("/etc/passwd"), entry("a/../../sentinel/x"), entry("..\\sentinel\\x"),
      entry(std::string("a\0b", 3)),  R"({"files":[],"files":[]})", R"({"files":[]} {})",
      R"({"files":[{"path":"a.txt","size":1,"sha256":")" + sha + R"(","revision":2147483648}]})",
      std::string(300, '['),
  };
  for (const auto& body : bodies) {
    fault({{"method", "GET"},
           {"path", std::string("/api/tarnel/projects/") + kProjectA + "/files"},
           {"raw", {{"status", 200}, {"headers", {{"content-type", "application/json"}}}, {"body", body}}}});
    auto r = sync();
    EXPECT_FALSE(r.ok()) << body;
    EXPECT_EQ(read_file(sentinel / "keep.txt"), "keep");
    EXPECT_EQ(state_bytes(), state) << body;
    EXPECT_EQ(tree(), before) << body;
  }
  std::vector<std::string> beside;
  for (auto& e : fs::recursive_directory_iterator(sentinel)) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, Strings{"keep.txt"});
  // A redirect is a refusal, never followed.
  fault({{"method", "GET"}, {"path", std::string("/api/tarnel/projects/") + kProjectA + "/files"}, {"redirect", server.url() + "/api/tarnel/elsewhere"}});
  EXPECT_EQ(sync().error(), "Tarnel server rejected the sync request (HTTP 302)");
  EXPECT_EQ(count("GET elsewhere"), 0u);
}

TEST_F(SyncRun, ResolutionChecksComeBeforeAnyChange) {
  put_local("c.txt", "base");
  synced();
  put_local("c.txt", "mine");
  put_remote("c.txt", "theirs");
  synced();
  ResolveRequest req;
  req.project_id = kProjectA;
  req.expected_generation = binding.generation;
  req.path = "c.txt";
  req.choice = ConflictChoice::Local;
  req.server_url = server.url();
  req.token = token;
  struct Row {
    const char* what;
    std::optional<std::uint64_t> seen;
    std::string generation;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"saw no remote file", std::nullopt, binding.generation,
       "The remote version changed since this conflict was opened. Refresh the conflict before resolving it"},
      {"saw another revision", 1, binding.generation,
       "The remote version changed since this conflict was opened. Refresh the conflict before resolving it"},
      {"bound anew", 2, "other", "Project binding changed since this action was prepared"},
  };
  clear_log();
  for (const auto& row : rows) {
    req.expected_remote_revision = row.seen;
    req.expected_generation = row.generation;
    auto r = resolve_project_conflict(req, client);
    EXPECT_EQ(r.ok() ? "a summary" : r.error(), row.want) << row.what;
  }
  EXPECT_EQ(count("PUT file") + count("GET file"), 0u);
  {
    // One sync or resolution of a project at a time.
    auto held = register_sync_run(kProjectA);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(resolve("c.txt", ConflictChoice::Local).error(), "A sync for this project is already running");
    EXPECT_EQ(sync().error(), "A sync for this project is already running");
  }
  put_local("c.txt", "theirs");  // now equal: no conflict any more
  EXPECT_EQ(resolve("c.txt", ConflictChoice::Remote).error(),
            "This conflict changed. Sync the project again before resolving it");

  // The id in upper case names the same project.
  put_local("c.txt", "mine again");
  req.project_id = ascii_upper(kProjectA);
  req.expected_generation = binding.generation;
  req.expected_remote_revision = remote()["c.txt"].second;
  req.choice = ConflictChoice::Local;
  auto up = resolve_project_conflict(req, client);
  ASSERT_TRUE(up.ok()) << up.error();
  EXPECT_EQ(up->uploaded, 1u);
}


TEST_F(SyncRun, LastRevisionAndSecretsAreListedNotActedOn) {
  put_local("a.txt", "a");
  synced();
  fs::remove(root / "a.txt");
  const std::string sha = sha256_hex(std::string_view("a"));
  fault({{"method", "GET"},
         {"path", std::string("/api/tarnel/projects/") + kProjectA + "/files"},
         {"mutate", {{"body", R"({"files":[{"path":"a.txt","size":1,"sha256":")" + sha + R"(","revision":2147483647}]})"}}}});
  clear_log();
  EXPECT_EQ(synced().conflicts, Strings{"a.txt"});
  EXPECT_EQ(count("DELETE file"), 0u);

  put_remote("s.txt", "token\n-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n");
  put_local("k.txt", "-----BEGIN RSA PRIVATE KEY-----\n");
  auto s = synced();
  EXPECT_EQ(s.conflicts, (Strings{"k.txt", "s.txt"}));
  EXPECT_EQ(s.removed, 1u);  // the real revision of a.txt can be deleted
  EXPECT_EQ(s.excluded, 2u);
  EXPECT_FALSE(fs::exists(root / "s.txt"));
  EXPECT_FALSE(remote().contains("k.txt"));
  EXPECT_FALSE(temporaries_left());
}

TEST_F(SyncRun, CommandAnswersTheSummaryAndStopsOnAClosedChannel) {
  put_local("a.txt", "a");
  auto call_sync = [&](Json args) {
    Invocation inv;
    inv.command = "tarnel_sync_project";
    inv.payload = std::move(args);
    inv.channels = events;
    Call c(app, inv);
    const CommandSpec* spec = table.find("tarnel_sync_project");
    EXPECT_EQ(spec->exec, Exec::Blocking);
    return spec->handler(c);
  };
  Json args = {{"projectId", std::string(kProjectA)}, {"serverUrl", server.url()}, {"token", token},
               {"onEvent", {{"$channel", "7"}}}, {"readOnly", false}};
  // The shared client is not the test's: only the loopback stand-in is asked.
  Answer a = call_sync(args);
  ASSERT_FALSE(a.is_error()) << a.error;
  EXPECT_EQ(a.json.dump(), R"({"uploaded":1,"downloaded":0,"removed":0,"conflicts":[],"excluded":0})");
  EXPECT_EQ(events->events.back().dump(), R"({"kind":"done","completed":1,"total":1})");

  Json bad = args;
  bad["projectId"] = "not-a-uuid";
  EXPECT_EQ(call_sync(bad).error, "Ungültige Projekt-ID");
  events->closed = true;
  EXPECT_EQ(call_sync(args).error, "Sync event channel closed");
  // The registration went with the failed run.
  events->closed = false;
  EXPECT_FALSE(call_sync(args).is_error());
}

}  // namespace
}  // namespace desktop::test
