// Both vault reports on generated vaults: wall time of a whole run and how
// long the index lock is held, against a run that keeps the lock throughout.
// Usage: checks_bench [notes...]   (default 10000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "checks/checks.h"
#include "checks/stats.h"
#include "index/index.h"
#include "vault_gen.h"

namespace fs = std::filesystem;
using namespace desktop;
using Clock = std::chrono::steady_clock;

namespace {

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
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes.push_back(10'000);
  for (std::size_t n : sizes) {
    fs::path root = fs::temp_directory_path() / ("quill-checks-bench-" + std::to_string(n));
    fs::remove_all(root);
    bench::VaultGenOptions opts;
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
    std::printf("vault: %zu notes, %zu binaries, %.1f MiB\n", gen.notes.size(), gen.binaries.size(),
                static_cast<double>(gen.bytes) / 1048576.0);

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
    std::printf("  vault_stats:  %.1f ms per run, index lock held %.1f ms\n", run_stats, lock_stats);
    std::printf("  walk alone (rows + disk): %.1f ms\n", walk);
    fs::remove_all(root);
  }
  return 0;
}
