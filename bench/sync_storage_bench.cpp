// The sync's storage hot paths: the outgoing secret scan over 100 MiB, and
// staging and measuring 10,000 files of 4 KiB.
//
//   sync_storage_bench [work folder, default /dev/shm or the temp folder]
//
// Prints one line a figure, with the heap each phase adds at its peak and
// the process's peak resident size at the end.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "platform/known_folders.h"
#include "tarnel_local/sync_storage.h"
#include "seams/platform.h"

namespace fs = std::filesystem;
using namespace desktop;
using namespace desktop::tarnel_local;
using Clock = std::chrono::steady_clock;

namespace {

// Runs each storage operation inside a wrapper that samples the heap from a second thread while
// the work goes on, then prints the rate and the largest growth over the starting level. The scan
// phase comes first and works on in-memory texts of equal size, which are released before the file
// phase. The file phase writes a small tree once, then stages and measures that same tree, using
// the digests recorded while writing it. The timings are taken inside the wrapped work, so they
// leave out starting and joining the sampler.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Adds the bytes in use in the allocator's arenas to those in blocks mapped directly from the
// system. Large blocks are usually mapped, so the first figure alone would miss them.
double heap_mib() {
  struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1048576.0;
}

// The most heap `f` has in use beyond what was in use before it.
template <class F>
double peak_heap_added(F&& f) {
  // Taken before the sampler exists, so the inputs a caller already holds are not counted as
  // growth.
  const double before = heap_mib();
  std::atomic<bool> done{false};
  std::atomic<double> peak{before};
  std::thread sampler([&] {
    while (!done.load()) {
      double now = heap_mib();
      // Only this thread stores to peak while it runs, so the separate load and store cannot lose
      // an update. A spike that comes and goes between two samples about 500 microseconds apart is
      // not seen.
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  f();
  done.store(true);
  // Joined before peak is read, so the last sample is in.
  sampler.join();
  return std::max(0.0, peak.load() - before);
}

// Scans `data` in transfer-sized chunks; MB/s.
double scan_rate(const std::string& data, bool& hit) {
  auto t0 = Clock::now();
  // One scanner serves all chunks of a text, because it carries state from one call to the next.
  SecretScanner s;
  // Callers reuse one flag for several texts, so it is cleared here.
  hit = false;
  // 100 MiB makes exactly 1,600 chunks of 64 KiB. For other sizes substr shortens the last chunk.
  // A hit ends the loop.
  for (std::size_t at = 0; at < data.size() && !hit; at += 65'536)
    hit = scan_outgoing_secrets(s, std::string_view(data).substr(at, 65'536));
  // The scan is only complete after this call; it is skipped when a chunk has already hit.
  hit = hit || finish_secret_scan(s);
  // Counts in millions of bytes over the whole of data, so it presumes a scan without a hit.
  // 104,857,600 bytes in 200 ms give about 524 MB/s.
  return data.size() / 1e6 / (ms_since(t0) / 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path work = base / ("quill-sync-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "home");
  ::setenv("HOME", (work / "home").c_str(), 1);
  platform::KnownFolders k;
  k.home = work / "home";
  k.roaming = work / "roaming";
  k.local = work / "local";
  platform::set_known_folders_for_tests(k);
  std::printf("work folder: %s\n", work.c_str());

  // 100 MiB of source-like text: words, punctuation and line breaks.
  constexpr std::size_t kScanBytes = 100u * 1024 * 1024;
  std::string text;
  {
    // A fixed seed makes the text the same on every run, so figures can be compared.
    std::mt19937 rng(7);
    // Near misses of every family and key line, never a whole one.
    const char* words[] = {"const", "sk-", "value", "=", "ghp_", "_id", "xoxb-", "return", "(x);", "github_pat_",
                           "\n", "-----BEGIN", "KEY-----", "sk-proj-", "std::string", "\n"};
    text.reserve(kScanBytes);
    while (text.size() < kScanBytes) {
      text += words[rng() % 16];
      text += ' ';
    }
    // The loop may pass the target by part of a word; this cuts the text to the exact size.
    text.resize(kScanBytes);
  }
  bool hit = false;
  // The same scan runs twice, here without the sampler thread and then with it, so the two rates
  // show what sampling costs.
  std::printf("secret scan 100 MiB of source-like text, unsampled: %.0f MB/s\n", scan_rate(text, hit));
  double heap = peak_heap_added([&] {
    double rate = scan_rate(text, hit);
    std::printf("secret scan 100 MiB of source-like text: %.0f MB/s (hit %d)\n", rate, hit);
  });
  std::printf("  heap added at peak: %.2f MiB\n", heap);
  std::string prefixes;
  while (prefixes.size() < kScanBytes) prefixes += "sk-or-v1-abc sk-proj-x xoxp-1 ghp_a github_pat_b ";
  prefixes.resize(kScanBytes);
  std::printf("secret scan 100 MiB of near-miss prefixes: %.0f MB/s\n", scan_rate(prefixes, hit));
  std::string zeros(kScanBytes, '\0');
  std::printf("secret scan 100 MiB of zero bytes: %.0f MB/s\n", scan_rate(zeros, hit));
  // clear() keeps the capacity, so shrink_to_fit() is needed to ask for the memory back. Without
  // it the three 100 MiB blocks would stay through the file phase.
  text.clear();
  text.shrink_to_fit();
  prefixes.clear();
  prefixes.shrink_to_fit();
  zeros.clear();
  zeros.shrink_to_fit();

  // 10,000 files of 4 KiB in 100 folders.
  const fs::path root = work / "project";
  std::vector<std::string> rels;
  std::vector<std::string> shas;
  for (int i = 0; i < 10'000; ++i) {
    std::string rel = "d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt";
    // The letter depends on i % 26, so the 10,000 files hold only 26 different contents and
    // digests.
    std::string body(4096, static_cast<char>('a' + i % 26));
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << body;
    rels.push_back(std::move(rel));
    shas.push_back(sha256_hex(body));
  }
  // Resolved only now because canonical() needs the folder to exist.
  const fs::path canon = fs::canonical(root);
  std::atomic<bool> cancelled{false};
  int staged = 0;
  double ms = 0;
  heap = peak_heap_added([&] {
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < rels.size(); ++i) {
      auto r = stage_project_file(canon, rels[i], shas[i], cancelled);
      if (r.ok() && r->kind == StageOutcome::Kind::Staged) {
        ++staged;
        // Each staged copy is deleted at once so that copies do not pile up. The deletion falls
        // inside the timed loop and is part of the figure.
        fs::remove(r->staged.path);
      }
    }
    // Stored inside the lambda, so the wait for the sampler to end is not counted.
    ms = ms_since(t0);
  });
  std::printf("stage 10000 files of 4 KiB: %.1f ms, %.1f us a file (%d staged)\n", ms, ms * 1e3 / rels.size(), staged);
  std::printf("  heap added at peak: %.2f MiB\n", heap);

  int measured = 0;
  heap = peak_heap_added([&] {
    auto t0 = Clock::now();
    // Each success adds one, so a total below 10,000 shows that some files failed.
    for (const auto& rel : rels) measured += measure_local_file(canon / rel).ok();
    ms = ms_since(t0);
  });
  std::printf("measure 10000 files of 4 KiB: %.1f ms, %.1f us a file (%d measured)\n", ms, ms * 1e3 / rels.size(),
              measured);
  std::printf("  heap added at peak: %.2f MiB\n", heap);

  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("peak resident size: %.1f MiB (the 100 MiB inputs included)\n", u.ru_maxrss / 1024.0);
  fs::remove_all(work);
  return 0;
}
