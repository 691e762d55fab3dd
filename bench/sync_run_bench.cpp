// Project sync on loopback against the collaboration stand-in: a first sync
// uploading 10,000 files of 4 KiB, a no-op re-sync, downloading them all
// into a fresh folder, 1,000 downloads over existing files, a run in which
// 10,000 paths conflict, and one resolution in the 10,000-file project.
//
//   sync_run_bench [work folder, default /dev/shm or the temp folder] [N]
//
// Prints one line a figure: wall time, requests the server saw, fsyncs this
// process made (counted through the linker's --wrap), and the process's peak
// resident memory after the phase.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/hash.h"
#include "platform/dialogs.h"
#include "platform/known_folders.h"
#include "support/collab_server.h"
#include "tarnel_local/bindings.h"
#include "tarnel_local/sync_resolve.h"
#include "tarnel_local/sync_run.h"
#include "tarnel_local/sync_storage.h"
#include "seams/platform.h"
#include "seams/tarnel_local.h"

namespace fs = std::filesystem;
using namespace desktop;
using namespace desktop::tarnel_local;
using Clock = std::chrono::steady_clock;

extern "C" {
// Drives one project through a chain of sync runs, each starting from the state the one before it
// left on disk and on the server. The order of the phases therefore matters: the uploads give the
// fresh folder something to download, and that folder is what is later edited into conflict. A
// shared lambda clears the request log and the flush counter, times one run and prints its line,
// and any failed run ends the process. The last step resolves a single path out of the conflicts
// and is measured separately.
int __real_fsync(int fd);
static std::atomic<long> g_fsyncs{0};
// With the linker's wrap option for fsync, calls to fsync land here and the real one is reached by
// its __real_ name. The counter is atomic because flushes may come from several threads.
int __wrap_fsync(int fd) {
  ++g_fsyncs;
  return __real_fsync(fd);
}
}

namespace {

// Reads and resets in one step, so a call both reports a phase and opens the next one.
long fsyncs() { return g_fsyncs.exchange(0); }

constexpr const char* kProject = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Reports success for every message, so the sync sees a live listener while the progress events
// are dropped.
class Discard : public ChannelSink {
 public:
  bool send(const std::string&, const Json&) override { return true; }
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// This is a high-water mark that never falls, so a later phase shows the largest size reached so
// far, not its own use. Linux gives it in KiB.
long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void put(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Pads to exactly 4,096 bytes, so versions differ only in the tag and number at the front. A
// changed tag changes the digest but never the size.
std::string content(int i, std::string_view tag) {
  std::string s = std::string(tag) + " " + std::to_string(i) + "\n";
  s.resize(4096, 'x');
  return s;
}

// Spreads the files over 50 folders: 10,000 files make 200 in each, and file 123 becomes
// d23/f123.txt.
std::string rel(int i) { return "d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt"; }

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const int n = argc > 2 ? std::atoi(argv[2]) : 10'000;
  const fs::path work = base / ("quill-sync-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "home");
  ::setenv("HOME", (work / "home").c_str(), 1);
  platform::KnownFolders k;
  k.home = work / "home";
  k.roaming = work / "roaming";
  k.local = work / "local";
  // Has to come before the first bind, so that the application's own folders lie inside the work
  // folder.
  platform::set_known_folders_for_tests(k);
  // Moves trashed files into the work folder under a fresh unique name, so two files with the same
  // name cannot collide there. The final remove_all takes them away too.
  set_trash_for_tests([&](const fs::path& p) {
    fs::create_directories(work / "trash");
    fs::rename(p, work / "trash" / uuid_v4());
    return platform::TrashAttempt{};
  });

  test::CollabServer server;
  const auto account = server.control("POST", "/accounts", {{"email", "bench@example.test"}});
  const std::string token = account["token"].get<std::string>();
  const auto org = server.control("POST", "/orgs", {{"name", "B"}, {"ownerId", account["user"]["id"]}});
  // The project is created under the fixed id that the local bindings use, so both sides mean the
  // same project.
  server.control("POST", "/projects", {{"organizationId", org["org"]["id"]}, {"ownerUserId", account["user"]["id"]}, {"title", "B"}, {"id", kProject}});

  platform::ScriptedDialogs dialogs;
  auto bind_to = [&](const fs::path& folder) {
    // The folder must exist before canonical() is called, which throws on a missing path.
    fs::create_directories(folder);
    dialogs.answer_folder(platform::DialogLocation(fs::canonical(folder)));
    auto b = bind_project(dialogs, kProject);
    // The first test catches an error, the second a bind that returned no binding.
    if (!b || !*b) {
      std::fprintf(stderr, "bind failed\n");
      std::exit(1);
    }
    return **b;
  };
  auto client = *http::Client::create({10'000, 900'000, http::ProxyMode::None, {}});
  auto events = std::make_shared<Discard>();
  // Fetching the log also empties it on the server, so each call returns the requests since the
  // last one. Calling it and ignoring the result just clears the log.
  auto requests = [&] {
    const auto log = server.control("GET", "/log");
    server.control("DELETE", "/log");
    return log["requests"].size();
  };
  auto run = [&](const char* what) {
    requests();
    fsyncs();
    const auto t0 = Clock::now();
    auto s = run_project_sync({kProject, server.url(), token, false}, CallChannel(events, "b"), client);
    // The time is fixed before the log is fetched, which keeps that request out of the figure.
    const double ms = ms_since(t0);
    if (!s) {
      std::fprintf(stderr, "%s: %s\n", what, s.error().c_str());
      std::exit(1);
    }
    std::printf("%s: %.0f ms, %zu requests, %ld fsyncs, up %llu down %llu removed %llu conflicts %zu, peak %ld KiB\n",
                what, ms, requests(), fsyncs(), (unsigned long long)s->uploaded, (unsigned long long)s->downloaded,
                (unsigned long long)s->removed, s->conflicts.size(), peak_kib());
    return *s;
  };

  const fs::path first = work / "first";
  Binding b = bind_to(first);
  for (int i = 0; i < n; ++i) put(first / rel(i), content(i, "local"));
  run("first sync, uploads of 4 KiB");
  // Nothing has changed on either side since the uploads, so this is the cost of finding that out.
  run("no-op re-sync");

  // Binds the same project to an empty folder. From here b holds the new binding, whose generation
  // the resolution below needs.
  b = bind_to(work / "second");
  run("download into a fresh folder");

  // Changes only the server's copy. The local files are still as downloaded, so these paths are
  // downloads over existing files and not conflicts. A smaller N limits the loop to N files.
  for (int i = 0; i < n && i < 1'000; ++i)
    server.control("POST", "/project-file", {{"projectId", kProject}, {"path", rel(i)}, {"content", content(i, "remote")}});
  run("1,000 downloads over existing files");

  // Both sides move away from the last synced content, and to different texts, which is what makes
  // each path a conflict.
  for (int i = 0; i < n; ++i) {
    put(work / "second" / rel(i), content(i, "mine"));
    server.control("POST", "/project-file", {{"projectId", kProject}, {"path", rel(i)}, {"content", content(i, "theirs")}});
  }
  run("every path in conflict");

  requests();
  fsyncs();
  ResolveRequest req{kProject, b.generation, rel(0), std::nullopt, ConflictChoice::Local, server.url(), token, false};
  const auto manifest = server.control("GET", std::string("/project-files?projectId=") + kProject);
  // The request has to name the revision now on the server. The conflict posts above moved it on,
  // so it is looked up in a new manifest, before the clock starts.
  for (const auto& f : manifest["files"])
    if (f["path"] == rel(0)) req.expected_remote_revision = f["revision"].get<std::uint64_t>();
  const auto t0 = Clock::now();
  auto r = resolve_project_conflict(req, client);
  std::printf("one resolution (local) among %d files: %.0f ms, %zu requests, %ld fsyncs, %s, peak %ld KiB\n", n,
              ms_since(t0), requests(), fsyncs(), r ? "ok" : r.error().c_str(), peak_kib());

  server.stop();
  fs::remove_all(work);
  return 0;
}
