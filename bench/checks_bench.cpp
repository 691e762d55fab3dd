// Both vault reports on generated vaults: wall time of a whole run, how long
// the index lock is held (against a run that keeps the lock throughout), and
// the peak memory one run of the checks adds.
// Usage: checks_bench [notes[xwords]...]   (default 10000 50000 10000x1800:
// the last with ten times the text per note, whose peak shows that texts
// are not held)
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "checks/checks.h"
#include "checks/stats.h"
#include "index/index.h"
#include "vault_gen.h"

namespace fs = std::filesystem;
using namespace desktop;
using Clock = std::chrono::steady_clock;

namespace {

// Heap bytes in use (freed memory the allocator keeps does not count).
double heap_mib() {
  struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1048576.0;
}

// The most heap `f` has in use beyond what was in use before it, sampled
// every half millisecond on a thread of its own.
template <class F>
double peak_heap_added(F&& f) {
  const double before = heap_mib();
  std::atomic<bool> done{false};
  std::atomic<double> peak{before};
  std::thread sampler([&] {
    while (!done.load()) {
      double now = heap_mib();
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  f();
  done.store(true);
  sampler.join();
  return std::max(0.0, peak.load() - before);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

template <class F>
double best_of(int runs, F&& f) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    f();
    best = std::min(best, ms_since(t));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> specs(argv + 1, argv + argc);
  if (specs.empty()) specs = {"10000", "50000", "10000x1800"};
  for (const auto& spec : specs) {
    char* rest = nullptr;
    std::size_t n = std::strtoul(spec.c_str(), &rest, 10);
    bench::VaultGenOptions opts;
    if (rest && *rest == 'x') opts.words_per_note = std::strtoul(rest + 1, nullptr, 10);
    fs::path root = fs::temp_directory_path() / ("quill-checks-bench-" + spec);
    fs::remove_all(root);
    opts.notes = n;
    auto gen = bench::generate_vault(root, opts);
    auto db = index::open_index(root);
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().c_str());
      return 1;
    }
    auto handle = index::make_index_handle(std::move(*db));
    {
      auto g = handle->lock();
      if (!index::rebuild(*g, root)) return 1;
      // Some document history: every tenth note, 20 updates of 200 bytes.
      std::vector<std::uint8_t> update(200, 7);
      auto rows = checks::list_note_rows(*g);
      if (!rows) return 1;
      auto tx = sql::Transaction::begin(*g);
      for (std::size_t i = 0; i < rows->size(); i += 10)
        for (int k = 0; k < 20; ++k) (void)index::append_update(*g, (*rows)[i].id, update);
      (void)tx->commit();
    }
    checks::LiveDocs live;
    std::printf("vault: %zu notes of about %zu words, %zu binaries, %.1f MiB\n", gen.notes.size(),
                opts.words_per_note, gen.binaries.size(), static_cast<double>(gen.bytes) / 1048576.0);

    const double in_use = heap_mib();
    const double peak = peak_heap_added([&] { (void)checks::run_vault_checks(root, *handle, live); });

    double lock_checks = best_of(5, [&] {
      auto g = handle->lock();
      (void)checks::read_check_index_data(*g);
    });
    double run_checks = best_of(5, [&] { (void)checks::run_vault_checks(root, *handle, live); });
    // The whole run under the lock, as if the lock were held from walk to report.
    double held_checks = best_of(5, [&] {
      auto g = handle->lock();
      auto d = checks::read_check_index_data(*g);
      (void)checks::compute_vault_checks(root, std::move(*d), live, 0);
    });
    double lock_stats = best_of(5, [&] {
      auto g = handle->lock();
      (void)checks::stats::read_stats_index_data(*g);
    });
    double run_stats = best_of(5, [&] { (void)checks::stats::collect_vault_stats(root, *handle, live, std::nullopt); });
    double walk = best_of(5, [&] {
      auto g = handle->lock();
      (void)checks::walk_vault(root, *g);
    });
    std::printf("  vault_checks: %.1f ms per run, index lock held %.1f ms (whole run would hold it %.1f ms)\n",
                run_checks, lock_checks, held_checks);
    std::printf("  vault_checks: one run adds %.1f MiB of heap at its peak (%.1f MiB in use before)\n", peak, in_use);
    std::printf("  vault_stats:  %.1f ms per run, index lock held %.1f ms\n", run_stats, lock_stats);
    std::printf("  walk alone (rows + disk): %.1f ms\n", walk);
    fs::remove_all(root);
  }
  return 0;
}
