// The project sync's bookkeeping at its limits: planning and deciding 30,000
// paths, checking a 10,000-entry manifest, loading and saving a 10,000-entry
// base state. Each phase runs in its own child so its peak memory is its own.
//
//   sync_plan_bench [work folder, default /dev/shm or the temp folder]
//
// Prints one line a figure.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "platform/known_folders.h"
#include "tarnel_local/sync.h"
#include "tarnel_local/sync_plan.h"
#include "tarnel_local/sync_transport.h"
#include "seams/platform.h"

namespace fs = std::filesystem;
using namespace desktop;
using namespace desktop::tarnel_local;
using Clock = std::chrono::steady_clock;

// Counts the flushes the state writer makes; the statically linked writer
// calls this definition instead of the C library's.
static std::atomic<long> g_fsyncs{0};
extern "C" int fsync(int fd) {
  g_fsyncs.fetch_add(1);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string digest(int i) { return sha256_hex(std::to_string(i)); }

// Runs `phase` in a child and prints its peak resident memory.
void in_child(const char* name, const std::function<void()>& phase) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    phase();
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  std::printf("%s: peak memory %.1f MiB%s\n", name, u.ru_maxrss / 1024.0, status == 0 ? "" : " (child failed)");
}

void plan_and_decide() {
  // 30,000 paths: 20,000 local files (10,000 of them in conflict with the
  // server), 10,000 on the server only, every one with a base entry.
  std::vector<ProjectFileEntry> files;
  ManifestMap manifest;
  SyncState state;
  for (int i = 0; i < 30'000; ++i) {
    std::string path = "src/module-" + std::to_string(i % 97) + "/file-" + std::to_string(i) + ".ts";
    if (i < 20'000) files.push_back({path, 100, digest(i)});
    const bool conflict = i < 10'000;
    if (i >= 10'000 || conflict) manifest[path] = {path, 100, conflict ? digest(i + 1'000'000) : digest(i), 3};
    state.files[path] = {conflict ? digest(i + 2'000'000) : digest(i), 2};
  }
  auto t0 = Clock::now();
  auto plan = plan_sync_paths(files);
  const double plan_ms = ms_since(t0);
  auto t1 = Clock::now();
  auto paths = reconciled_sync_paths(*plan, manifest, state);
  std::size_t conflicts = 0;
  for (const auto& p : *paths) {
    std::optional<std::string_view> local;
    if (auto it = plan->local_files.find(p); it != plan->local_files.end() && it->second) local = it->second->sha256;
    std::optional<SyncSide> remote, base;
    if (auto it = manifest.find(p); it != manifest.end()) remote = SyncSide{it->second.sha256, it->second.revision};
    if (auto it = state.files.find(p); it != state.files.end()) base = SyncSide{it->second.sha256, it->second.revision};
    if (decide_sync_action(local, remote, base).kind == SyncActionKind::Conflict) ++conflicts;
  }
  std::printf("plan 20,000 local files: %.1f ms\n", plan_ms);
  std::printf("union + decide %zu paths (%zu conflicts): %.1f ms\n", paths->size(), conflicts, ms_since(t1));
}

void manifest_check() {
  std::vector<RemoteFile> files;
  for (int i = 0; i < 10'000; ++i)
    files.push_back({"docs/caf\xc3\xa9-" + std::to_string(i) + "/notes.md", 4096, digest(i), 1});
  auto t0 = Clock::now();
  auto map = check_manifest(files);
  std::printf("check_manifest 10,000 entries: %.1f ms (%s)\n", ms_since(t0), map.ok() ? "ok" : map.error().c_str());
}

void state_round_trip(const fs::path& work) {
  const char* id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  SyncState s;
  s.generation = "bench";
  for (int i = 0; i < 10'000; ++i) s.files["src/module-" + std::to_string(i % 97) + "/file-" + std::to_string(i) + ".ts"] = {digest(i), 7};
  const long before = g_fsyncs.load();
  auto t0 = Clock::now();
  if (!save_sync_state(id, s).ok()) std::printf("save failed\n");
  const double save_ms = ms_since(t0);
  const long fsyncs = g_fsyncs.load() - before;
  std::error_code ec;
  const auto bytes = fs::file_size(work / "roaming" / platform::kAppIdentifier / "tarnel" / "sync" / (std::string(id) + ".json"), ec);
  t0 = Clock::now();
  auto back = load_sync_state(id, "bench");
  const double load_ms = ms_since(t0);
  std::printf("save 10,000-entry state: %.1f ms, %ju bytes written, %ld fsyncs\n", save_ms, static_cast<std::uintmax_t>(bytes), fsyncs);
  std::printf("load 10,000-entry state: %.1f ms (%zu entries)\n", load_ms, back.ok() ? back->files.size() : 0);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path work = base / ("quill-sync-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "home");
  platform::KnownFolders k;
  k.home = work / "home";
  k.roaming = work / "roaming";
  k.local = work / "local";
  platform::set_known_folders_for_tests(k);

  in_child("plan + decide", plan_and_decide);
  in_child("check_manifest", manifest_check);
  in_child("state", [&] { state_round_trip(work); });
  fs::remove_all(work);
  return 0;
}
