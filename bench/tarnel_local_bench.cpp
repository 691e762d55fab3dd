// The project workspace's hot paths: scans, resolutions, the credential test,
// a model search and the project watch on a large tree.
//
//   tarnel_local_bench [work folder, default /dev/shm or the temp folder]
//
// Prints one line a figure.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/known_folders.h"
#include "platform/shell.h"
#include "tarnel_local/bindings.h"
#include "tarnel_local/files.h"
#include "tarnel_local/path_policy.h"
#include "tarnel_local/tools.h"
#include "tarnel_local/watch.h"
#include "seams/platform.h"

namespace fs = std::filesystem;
using namespace desktop;
using namespace desktop::tarnel_local;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a tree for each measurement under one work folder, then calls the workspace functions on
// it and prints the elapsed time. The scans, resolutions and credential tests need no project,
// while the search and the watch first bind a folder through scripted dialogs. A small shell
// stands in for the application: it supplies those dialogs and counts and timestamps the events
// the watch emits. The final part compares process CPU time while idle and under bursts of file
// activity, with the writing thread's share taken out.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void put(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// User plus system time in ms. The argument selects whose: the whole process or only the calling
// thread.
double cpu_ms(int who) {
  rusage u{};
  getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

class BenchShell : public platform::Shell {
 public:
  // May be called from another thread, so the count and time change under the lock before waiters
  // are woken.
  void emit(std::string_view, const Json&) override {
    std::lock_guard l(mu);
    ++events;
    last = Clock::now();
    cv.notify_all();
  }
  // There is no main loop here, so the function runs at once on the calling thread.
  Status run_on_main(std::function<void()> f) override {
    f();
    return ok_status();
  }
  platform::Dialogs& dialogs() override { return dialogs_; }
  // Counts events since the shell was built, not since the call, so events that came earlier
  // satisfy it. Returns false when the limit passes first.
  bool wait_events(int n, std::chrono::seconds limit) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return events >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int events = 0;
  Clock::time_point last;
  platform::ScriptedDialogs dialogs_;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path work = base / ("quill-ws-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "home");
  ::setenv("HOME", (work / "home").c_str(), 1);
  platform::KnownFolders k;
  k.home = work / "home";
  k.roaming = work / "roaming";
  k.local = work / "local";
  // Bindings made later depend on these folders, so they are redirected before any workspace call.
  platform::set_known_folders_for_tests(k);

  // Scan: 10,000 small files at depth 5.
  fs::path small = work / "small";
  // The last three digits choose the folders: file 4321 goes to 1/2/3/d/f4321.txt. That makes
  // 1,000 leaf folders with ten files each.
  for (int i = 0; i < 10'000; ++i)
    put(small / std::to_string(i % 10) / std::to_string(i / 10 % 10) / std::to_string(i / 100 % 10) / "d" /
            ("f" + std::to_string(i) + ".txt"),
        "small file " + std::to_string(i) + "\n");
  auto t0 = Clock::now();
  auto scan = scan_project_files(small);
  std::printf("scan 10000 small files depth 5: %.1f ms (%zu files)\n", ms_since(t0), scan ? scan->files.size() : 0);

  // Scan: 20 files of 100 MiB (sparse: the bytes come from the page cache).
  fs::path large = work / "large";
  fs::create_directories(large);
  for (int i = 0; i < 20; ++i) {
    int fd = ::open((large / ("big" + std::to_string(i) + ".bin")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Sets the length without writing data, so the files take almost no space while a reader still
    // gets the full number of zero bytes.
    if (ftruncate(fd, kMaxProjectFile) != 0) return 1;
    ::close(fd);
  }
  t0 = Clock::now();
  scan = scan_project_files(large);
  double large_ms = ms_since(t0);
  // Starting with 20.0 makes the product a double. At 2,000 ms, 20 files of 100 MiB would come to
  // about 1.05 GB/s.
  std::printf("scan 20 x 100 MiB: %.1f ms, %.2f GB/s hashed\n", large_ms, 20.0 * kMaxProjectFile / (large_ms / 1e3) / 1e9);
  fs::remove_all(large);

  // 10,000 resolutions of a depth-10 path.
  fs::path deep = work / "deep";
  std::string rel;
  // Joins level0 to level9 with slashes; the first part gets none, so the path stays relative.
  for (int i = 0; i < 10; ++i) rel += (i ? "/" : "") + std::string("level") + std::to_string(i);
  fs::create_directories(deep / rel);
  // Added after the folders are made and never created, so each resolution ends at a file that
  // does not exist.
  rel += "/file.txt";
  t0 = Clock::now();
  int ok_count = 0;
  // Adding the results gives the loop a visible outcome: 10,000 means that every resolution
  // succeeded.
  for (int i = 0; i < 10'000; ++i) ok_count += resolve_project_path(deep, rel).ok();
  std::printf("10000 depth-10 resolutions: %.1f ms (%d ok)\n", ms_since(t0), ok_count);

  // The credential test on adversarial input.
  std::string line;
  while (line.size() < 512 * 1024) line += "API_KEY_SECRET_PASSWORD_";
  t0 = Clock::now();
  // One unbroken line of key-like words with no equals sign and no line break, so there is a
  // possible start everywhere and no early place to stop.
  bool hit = contains_credentials(line);
  std::printf("contains_credentials 512 KiB adversarial line: %.1f ms (%d)\n", ms_since(t0), hit);
  std::string lines;
  while (lines.size() < 512 * 1024) lines += "API_KEY=x\n";
  t0 = Clock::now();
  // The opposite shape: over 52,000 short lines, each a key with a value of one character.
  hit = contains_credentials(lines);
  std::printf("contains_credentials 512 KiB of KEY= lines: %.1f ms (%d)\n", ms_since(t0), hit);

  // A search over 8 MiB: sixteen files of 512 KiB.
  fs::path text = work / "text";
  for (int i = 0; i < 16; ++i) {
    // A line has 59 bytes and is added only while more than 64 are free, so the body stays just
    // under kMaxModelText.
    std::string body;
    while (body.size() + 64 < kMaxModelText) body += "lorem ipsum dolor sit amet consectetur adipiscing elit sed\n";
    put(text / ("t" + std::to_string(i) + ".md"), body);
  }
  const char* id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  BenchShell shell;
  // The answer has to be queued before the bind asks for a folder.
  shell.dialogs_.answer_folder(platform::DialogLocation(text));
  if (!bind_project(shell.dialogs_, id).ok()) return 2;
  auto run = tool_runs().start(id);
  t0 = Clock::now();
  // The word occurs in none of the files, so no match can end the search early.
  auto found = tool_runs().read_tool(*run, "search_files", {{"query", "needle"}});
  std::printf("search over 8 MiB: %.1f ms (%s)\n", ms_since(t0), found ? "ok" : found.error().c_str());

  // The watch on a 100,000-file tree.
  fs::path tree = work / "tree";
  // 1,000 folders of 100 empty files each. They exist before the watch starts, so creating them
  // raises no events.
  for (int d = 0; d < 1000; ++d) {
    fs::create_directories(tree / "src" / std::to_string(d));
    for (int f = 0; f < 100; ++f) {
      int fd = ::open((tree / "src" / std::to_string(d) / (std::to_string(f) + ".ts")).c_str(), O_WRONLY | O_CREAT, 0644);
      ::close(fd);
    }
  }
  fs::create_directories(tree / "node_modules/pkg");
  const char* tid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  shell.dialogs_.answer_folder(platform::DialogLocation(tree));
  if (!bind_project(shell.dialogs_, tid).ok()) return 3;
  t0 = Clock::now();
  // The watch gets a plain pointer to the shell, which must live until the watches are removed at
  // the end.
  auto w = project_watches().watch(&shell, tid);
  std::printf("watch set-up on 100000 files / 1001 folders: %.1f ms (%s)\n", ms_since(t0), w ? "ok" : w.error().c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Taken before the write, so the figure covers the save itself as well as the notice.
  auto save = Clock::now();
  put(tree / "src/1/1.ts", "saved");
  shell.wait_events(1, std::chrono::seconds(10));
  std::printf("save to event: %.1f ms\n", std::chrono::duration<double, std::milli>(shell.last - save).count());

  double c0 = cpu_ms(RUSAGE_SELF);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::printf("CPU while idle: %.1f ms over 5 s\n", cpu_ms(RUSAGE_SELF) - c0);

  auto burst = [&](const fs::path& folder, const char* label) {
    double before = cpu_ms(RUSAGE_SELF);
    double writer_cpu = 0;
    std::thread writer([&] {
      double w0 = cpu_ms(RUSAGE_THREAD);
      // Only 1,000 names are used: the first pass creates the files and the other 99 reopen them,
      // so the folder stops growing while the activity goes on.
      for (int i = 0; i < 100'000; ++i) {
        int fd = ::open((folder / ("n" + std::to_string(i % 1000) + ".js")).c_str(), O_WRONLY | O_CREAT, 0644);
        ::close(fd);
      }
      // Has to be read on the writer thread itself, since RUSAGE_THREAD covers only the caller.
      // Subtracting it leaves the CPU time of the rest of the process.
      writer_cpu = cpu_ms(RUSAGE_THREAD) - w0;
    });
    writer.join();
    // Gives the watch time to work off what is still queued, so that its late CPU time is counted
    // too.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("burst of 100000 events in %s: watch CPU %.1f ms (writer %.1f ms)\n", label,
                cpu_ms(RUSAGE_SELF) - before - writer_cpu, writer_cpu);
  };
  burst(tree / "node_modules/pkg", "node_modules");
  // The same load as the line before, in a source folder instead of node_modules, so the two
  // figures can be set side by side.
  burst(tree / "src/2", "src");

  (void)project_watches().unwatch_all();
  (void)tool_runs().stop(*run);
  // Comes after the watches are removed, so deleting the large tree is not reported as changes.
  fs::remove_all(work);
  return 0;
}
