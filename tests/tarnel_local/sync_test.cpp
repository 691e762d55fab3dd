#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "fixture.h"
#include "tarnel_local/metadata.h"
#include "tarnel_local/sync.h"
#include "seams/tarnel_local.h"

namespace desktop::test {
namespace {

using namespace tarnel_local;
using namespace std::chrono_literals;

const std::string kSha(64, 'a');
const std::string kNfc = "Caf\xc3\xa9.md";
const std::string kNfd = "Cafe\xcc\x81.md";

class SyncStateTest : public WorkspaceTest {
 protected:
  fs::path sync_folder() { return t / "roaming" / platform::kAppIdentifier / "tarnel" / "sync"; }
  fs::path document() { return sync_folder() / (std::string(kProjectA) + ".json"); }
  void store(const std::string& text) {
    fs::create_directories(sync_folder());
    write_file(document(), text);
  }
};

std::string doc(const std::string& version, const std::string& files, const std::string& extra = "") {
  return R"({"version":)" + version + R"(,"generation":"g1","files":)" + files + extra + "}";
}
std::string entry(const std::string& path, const std::string& sha, const std::string& revision,
                  const std::string& extra = "") {
  return "{\"" + path + R"(":{"sha256":")" + sha + R"(","revision":)" + revision + extra + "}}";
}

TEST_F(SyncStateTest, LoadingTable) {
  const char* invalid = "Local sync state is invalid";
  const char* unsupported = "Local sync state is unsupported";
  const char* bad = "Local sync state contains invalid metadata";
  std::string limit = "{";
  for (int i = 0; i < 10'000; ++i) limit += (i ? ",\"f" : "\"f") + std::to_string(i) + R"(":{"sha256":")" + kSha + R"(","revision":1})";
  const std::string many = limit + R"(,"g":{"sha256":")" + kSha + R"(","revision":1}})";
  limit += "}";
  struct Case {
    std::string name;
    std::string text;
    std::string result;  // error text, or "files=N"
  } cases[] = {
      {"one entry", doc("2", entry("a.md", kSha, "5")), "files=1"},
      {"members in any order", R"({"files":{},"generation":"g1","version":2})", "files=0"},
      {"other generation", R"({"version":2,"generation":"g0","files":)" + entry("a.md", kSha, "1") + "}", "files=0"},
      {"other generation, bad entry", R"({"version":2,"generation":"g0","files":)" + entry("a.md", "x", "0") + "}",
       "files=0"},
      {"version 1", doc("1", "{}"), unsupported},
      {"version 3", doc("3", "{}"), unsupported},
      {"version 256", doc("256", "{}"), invalid},
      {"version -1", doc("-1", "{}"), invalid},
      {"version as text", doc("\"2\"", "{}"), invalid},
      {"version 2.0", doc("2.0", "{}"), invalid},
      {"extra member", doc("2", "{}", R"(,"note":1)"), invalid},
      {"missing member", R"({"version":2,"files":{}})", invalid},
      {"repeated member", R"({"version":2,"version":2,"generation":"g1","files":{}})", invalid},
      {"not an object", "[]", invalid},
      {"broken text", "{\"version\":", invalid},
      {"files an array", doc("2", "[]"), invalid},
      {"entry extra member", doc("2", entry("a.md", kSha, "1", R"(,"note":1)")), invalid},
      {"entry digest not text", doc("2", R"({"a.md":{"sha256":1,"revision":1}})"), invalid},
      {"10,000 entries", doc("2", limit), "files=10000"},
      {"10,001 entries", doc("2", many), unsupported},
      {"decomposed key", doc("2", entry(kNfd, kSha, "1")), bad},
      {"upper-case digest", doc("2", entry("a.md", std::string(64, 'A'), "1")), bad},
      {"revision 0", doc("2", entry("a.md", kSha, "0")), bad},
      {"revision 2^31", doc("2", entry("a.md", kSha, "2147483648")), bad},
      {"revision 1.5", doc("2", entry("a.md", kSha, "1.5")), bad},
      {"excluded key", doc("2", entry("node_modules/a.js", kSha, "1")), "Project file path is excluded"},
  };
  for (const auto& c : cases) {
    store(c.text);
    auto r = load_sync_state(kProjectA, "g1");
    std::string got = r.ok() ? "files=" + std::to_string(r->files.size()) : r.error();
    EXPECT_EQ(got, c.result) << c.name;
    if (r.ok()) {
      EXPECT_EQ(r->generation, "g1") << c.name;
    }
  }
}

TEST_F(SyncStateTest, SavedStateLoadsAsWrittenPrivately) {
  auto empty = load_sync_state(kProjectA, "g1");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->version, 2);
  EXPECT_TRUE(empty->files.empty());
  EXPECT_FALSE(fs::exists(document()));

  SyncState s;
  s.generation = "g1";
  s.files[kNfc] = {kSha, 2'147'483'647};
  s.files["dir/b.md"] = {std::string(64, '0'), 1};
  ASSERT_TRUE(save_sync_state(kProjectA, s).ok());
  auto back = load_sync_state(kProjectA, "g1");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->files, s.files);
  EXPECT_EQ(fs::status(document()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(sync_folder()), fs::directory_iterator()), 1);
}

// Only a missing document is absent: a base that cannot be read must never
// pass for an empty one, which the run would save over the real base.
TEST_F(SyncStateTest, UnreadableIsAnErrorNotAbsent) {
  fs::create_directories(document());  // the document is a folder
  auto r = load_sync_state(kProjectA, "g1");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error(), "Local sync state is invalid");

  fs::remove_all(sync_folder());
  write_file(sync_folder(), "not a folder");
  EXPECT_FALSE(load_sync_state(kProjectA, "g1").ok());
}

// A writer killed at any point leaves either the previous or the new
// document, never a torn or missing one.
TEST_F(SyncStateTest, KilledWriterLeavesOldOrNewState) {
  auto state_of = [](std::uint64_t n) {
    SyncState s;
    s.generation = "g1";
    for (int i = 0; i < 400; ++i) s.files["dir/file-" + std::to_string(i) + ".md"] = {kSha, n};
    return s;
  };
  ASSERT_TRUE(save_sync_state(kProjectA, state_of(1)).ok());
  std::mt19937 rng(20261215);
  std::uint64_t last = 1;
  for (int round = 0; round < 12; ++round) {
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const std::uint64_t first = last + 1;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(acks[0]);
      for (std::uint64_t n = first;; ++n) {
        if (!save_sync_state(kProjectA, state_of(n)).ok()) ::_exit(2);
        char c = 1;
        if (::write(acks[1], &c, 1) != 1) ::_exit(0);
      }
    }
    ::close(acks[1]);
    const int wanted = static_cast<int>(rng() % 6);
    int seen = 0;
    char c;
    // A writer that stalls fails the test instead of hanging it.
    pollfd pfd{acks[0], POLLIN, 0};
    while (seen < wanted && ::poll(&pfd, 1, 60'000) == 1 && ::read(acks[0], &c, 1) == 1) ++seen;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Acks not yet read still count as finished saves.
    while (::read(acks[0], &c, 1) == 1) ++seen;
    ::close(acks[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed in round " << round;
    ASSERT_GE(seen, wanted) << "writer stalled in round " << round;

    auto loaded = load_sync_state(kProjectA, "g1");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    ASSERT_EQ(loaded->files.size(), 400u);
    const std::uint64_t rev = loaded->files.begin()->second.revision;
    for (const auto& [_, e] : loaded->files) ASSERT_EQ(e.revision, rev) << "mixed state in round " << round;
    // The last finished save, or the one the kill interrupted.
    const std::uint64_t done = first + seen - 1;
    EXPECT_TRUE(rev == done || rev == done + 1) << rev << " after " << seen << " saves from " << first;
    last = rev;
  }
}

class SyncRegistryTest : public WorkspaceTest {};

TEST_F(SyncRegistryTest, OneRunPerProjectReleasedOnEveryWayOut) {
  SyncRegistry reg;
  {
    auto g = reg.register_run(kProjectA);
    ASSERT_TRUE(g.ok());
    auto second = reg.register_run(kProjectA);
    EXPECT_EQ(second.error(), "A sync for this project is already running");
    EXPECT_TRUE(reg.register_run(kProjectB).ok());  // other projects run alongside; released at once
    // Upper case meets the same entry.
    EXPECT_EQ(reg.register_run("0F8FAD5B-D9CB-469F-A165-70867728950E").error(),
              "A sync for this project is already running");
  }
  EXPECT_FALSE(reg.running(kProjectA));
  // Released when the run fails by an exception as well.
  try {
    auto g = reg.register_run(kProjectA);
    ASSERT_TRUE(g.ok());
    throw std::runtime_error("run failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(reg.register_run(kProjectA).ok());
  // A guard moved on keeps the slot until the last holder goes.
  std::optional<SyncRunGuard> kept;
  {
    auto g = reg.register_run(kProjectA);
    ASSERT_TRUE(g.ok());
    kept.emplace(std::move(*g));
  }
  EXPECT_TRUE(reg.running(kProjectA));
  kept.reset();
  EXPECT_FALSE(reg.running(kProjectA));
}

TEST_F(SyncRegistryTest, CancelSetsTheFlagAndWakesTheRun) {
  SyncRegistry reg;
  EXPECT_FALSE(*reg.cancel(kProjectA));
  auto registered = reg.register_run(kProjectA);
  ASSERT_TRUE(registered.ok());
  std::optional<SyncRunGuard> g(std::move(*registered));
  EXPECT_FALSE(g->cancel().wait_for(0ms));
  bool woke = false;
  std::thread waiter([&] { woke = g->cancel().wait_for(std::chrono::hours(1)); });
  EXPECT_TRUE(*reg.cancel("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_TRUE(*reg.cancel(kProjectA));  // still unwinding: true again
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(g->cancel().cancelled());
  EXPECT_TRUE(g->cancel().flag().load());
  EXPECT_TRUE(g->cancel().abort_signal().aborted());
  EXPECT_TRUE(g->cancel().wait_for(0ms));
  g.reset();
  EXPECT_FALSE(*reg.cancel(kProjectA));
}

TEST_F(SyncRegistryTest, BrokenLockAnswersItsText) {
  SyncRegistry reg;
  SyncRegistrySeam::poison(reg);
  EXPECT_EQ(reg.register_run(kProjectA).error(), "Sync state is unavailable");
  EXPECT_EQ(reg.cancel(kProjectA).error(), "Sync state is unavailable");
}

TEST_F(SyncRegistryTest, CancelCommand) {
  EXPECT_EQ(error("tarnel_cancel_sync_project", {{"projectId", "nope"}}), "Ungültige Projekt-ID");
  EXPECT_EQ(ok("tarnel_cancel_sync_project", {{"projectId", kProjectA}}), Json(false));
  auto g = register_sync_run(kProjectA);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(ok("tarnel_cancel_sync_project", {{"projectId", "0F8FAD5B-D9CB-469F-A165-70867728950E"}}), Json(true));
  EXPECT_TRUE(g->cancel().cancelled());
}

TEST(SyncCancel, RacesAWorkerAgainstTheMark) {
  // The worker finishing first wakes the wait without a cancel.
  SyncCancelCell cell;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    done = true;
    cell.wake();
  });
  EXPECT_FALSE(cell.wait_for(std::chrono::hours(1), [&] { return done.load(); }));
  worker.join();
  // The mark set first wins over a worker that never ends.
  std::thread canceller([&] { cell.cancel(); });
  EXPECT_TRUE(cell.wait_for(std::chrono::hours(1), [] { return false; }));
  canceller.join();
}

// The cancel mark stops an HTTP exchange that is waiting on a silent server.
TEST(SyncCancel, AbortsTheWaitingTransfer) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  auto client = http::Client::create();
  ASSERT_TRUE(client.ok());
  SyncCancelCell cell;
  Status outcome;
  std::thread run([&] {
    http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    auto r = (*client)->perform(req, {}, nullptr, &cell.abort_signal());
    outcome = r.ok() ? ok_status() : Status(err(r.error()));
  });
  int conn = ::accept(listener, nullptr, nullptr);  // the request is in flight
  cell.cancel();
  run.join();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "transfer cancelled");
  ::close(conn);
  ::close(listener);
}

class RecordingSink final : public ChannelSink {
 public:
  bool send(const std::string&, const Json& message) override {
    if (closed) return false;
    sent.push_back(json_dump(message));
    return true;
  }
  bool closed = false;
  std::vector<std::string> sent;
};

TEST(SyncProgress, EventsKeepTheirMemberOrder) {
  auto sink = std::make_shared<RecordingSink>();
  CallChannel ch(sink, "1");
  ASSERT_TRUE(emit_sync_progress(ch, {"progress", std::nullopt, "manifest", 0, 3}).ok());
  ASSERT_TRUE(emit_sync_progress(ch, {"progress", "a b.md", "reconcile", 1, 4}).ok());
  ASSERT_TRUE(emit_sync_progress(ch, {"done", std::nullopt, std::nullopt, 4, 4}).ok());
  EXPECT_EQ(sink->sent, (std::vector<std::string>{
                            R"({"kind":"progress","operation":"manifest","completed":0,"total":3})",
                            R"({"kind":"progress","path":"a b.md","operation":"reconcile","completed":1,"total":4})",
                            R"({"kind":"done","completed":4,"total":4})"}));
  sink->closed = true;
  EXPECT_EQ(emit_sync_progress(ch, {"done", std::nullopt, std::nullopt, 0, 0}).error(), "Sync event channel closed");
}

TEST(SyncSummaryJson, SortedDistinctConflictsInDeclaredOrder) {
  SyncSummary s{1, 2, 3, {"b.md", "\xc3\xa4.md", "a.md", "b.md", "B.md"}, 4};
  EXPECT_EQ(json_dump(sync_summary_json(s)),
            R"({"uploaded":1,"downloaded":2,"removed":3,"conflicts":["B.md","a.md","b.md","ä.md"],"excluded":4})");
}

}  // namespace
}  // namespace desktop::test
