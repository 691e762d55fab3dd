// Index benchmarks on generated vaults (not run by CI):
//   index_bench rebuild N      rebuild of a fresh N-note vault, then of the unchanged vault
//   index_bench changed N M    index_notes of M rewritten notes in an N-note vault, of 20 of them one at a time, then of M new ones
// Prints wall times, notes per second and the process's peak memory.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "index/index.h"
#include "vault_gen.h"

namespace fs = std::filesystem;
using namespace desktop;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

long peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

struct TempVault {
  fs::path root;
  TempVault() {
    std::string tmpl = (fs::temp_directory_path() / "quill-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
  }
  ~TempVault() {
    if (std::getenv("BENCH_KEEP")) { std::printf("kept %s\n", root.c_str()); return; }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

int fail(const std::string& what, const std::string& e) {
  std::fprintf(stderr, "%s failed: %s\n", what.c_str(), e.c_str());
  return 1;
}

int run_rebuild(std::size_t n) {
  TempVault tv;
  bench::VaultGenOptions opts;
  opts.notes = n;
  auto t0 = Clock::now();
  auto gen = bench::generate_vault(tv.root, opts);
  std::printf("generated %zu notes, %zu binaries, %.1f MiB in %.0f ms\n", gen.notes.size(), gen.binaries.size(),
              static_cast<double>(gen.bytes) / 1048576.0, ms_since(t0));
  long rss_before = peak_rss_mib();
  auto db = index::open_index(tv.root);
  if (!db) return fail("open_index", db.error());
  auto handle = index::make_index_handle(std::move(*db));

  t0 = Clock::now();
  {
    auto lock = handle->lock();
    auto r = index::rebuild(*lock, tv.root);
    if (!r) return fail("rebuild", r.error());
  }
  double first = ms_since(t0);
  std::printf("rebuild fresh  %zu notes: %.0f ms, %.0f notes/s, peak RSS %ld MiB (before %ld MiB)\n", n, first,
              static_cast<double>(n) / (first / 1000.0), peak_rss_mib(), rss_before);

  t0 = Clock::now();
  {
    auto lock = handle->lock();
    auto r = index::rebuild(*lock, tv.root);
    if (!r) return fail("rebuild", r.error());
  }
  double second = ms_since(t0);
  std::printf("rebuild unchanged %zu notes: %.0f ms, %.0f notes/s, peak RSS %ld MiB\n", n, second,
              static_cast<double>(n) / (second / 1000.0), peak_rss_mib());
  std::printf("index size: %.1f MiB\n",
              static_cast<double>(fs::file_size(tv.root / ".context" / "index.sqlite")) / 1048576.0);
  return 0;
}

int run_changed(std::size_t n, std::size_t m) {
  TempVault tv;
  bench::VaultGenOptions opts;
  opts.notes = n;
  auto gen = bench::generate_vault(tv.root, opts);
  auto db = index::open_index(tv.root);
  if (!db) return fail("open_index", db.error());
  auto handle = index::make_index_handle(std::move(*db));
  {
    auto lock = handle->lock();
    auto r = index::rebuild(*lock, tv.root);
    if (!r) return fail("rebuild", r.error());
  }
  // Rewrite m notes spread over the vault.
  std::vector<fs::path> changed;
  std::size_t step = n / m ? n / m : 1;
  for (std::size_t i = 0; i < n && changed.size() < m; i += step) {
    std::ofstream out(gen.notes[i], std::ios::binary | std::ios::trunc);
    out << bench::note_text(i, opts, 1);
    changed.push_back(gen.notes[i]);
  }
  for (std::size_t chunk : {changed.size(), std::size_t{100}}) {
    double longest = 0, total = 0;
    for (std::size_t at = 0; at < changed.size(); at += chunk) {
      std::vector<fs::path> part(changed.begin() + static_cast<long>(at),
                                 changed.begin() + static_cast<long>(std::min(changed.size(), at + chunk)));
      auto t0 = Clock::now();
      auto lock = handle->lock();
      auto r = index::index_notes(*lock, tv.root, part);
      double held = ms_since(t0);
      if (!r) return fail("index_notes", r.error());
      if (!r->failures.empty()) return fail("index_notes", r->failures.front().error);
      longest = std::max(longest, held);
      total += held;
    }
    std::printf("index_notes %zu changed notes in a %zu-note vault, batches of %zu: total %.0f ms, longest lock hold "
                "%.0f ms, %.0f notes/s\n",
                changed.size(), n, chunk, total, longest, static_cast<double>(changed.size()) / (total / 1000.0));
    // Make them changed again for the next round.
    for (std::size_t k = 0; k < changed.size(); ++k) {
      std::ofstream out(changed[k], std::ios::binary | std::ios::trunc);
      out << bench::note_text(k * step, opts, static_cast<std::uint32_t>(2 + chunk));
    }
  }
  // One note saved at a time, as the editor's saves index them: the median of 20.
  {
    std::vector<double> one;
    for (std::size_t k = 0; k < std::min<std::size_t>(20, changed.size()); ++k) {
      auto t0 = Clock::now();
      auto lock = handle->lock();
      auto r = index::index_notes(*lock, tv.root, {changed[k]});
      one.push_back(ms_since(t0));
      if (!r) return fail("index_notes", r.error());
    }
    std::sort(one.begin(), one.end());
    std::printf("index_notes of one changed note in a %zu-note vault: median %.2f ms, longest %.2f ms\n", n,
                one[one.size() / 2], one.back());
  }
  // The same count of new notes, in the watcher's chunks of 128.
  std::vector<fs::path> added;
  fs::create_directories(tv.root / "added");
  for (std::size_t k = 0; k < m; ++k) {
    added.push_back(tv.root / "added" / ("new " + std::to_string(k) + ".md"));
    std::ofstream out(added.back(), std::ios::binary);
    out << bench::note_text(n + k, opts, 1);
  }
  double total = 0;
  for (std::size_t at = 0; at < added.size(); at += 128) {
    std::vector<fs::path> part(added.begin() + static_cast<long>(at),
                               added.begin() + static_cast<long>(std::min(added.size(), at + 128)));
    auto t0 = Clock::now();
    auto lock = handle->lock();
    auto r = index::index_notes(*lock, tv.root, part);
    total += ms_since(t0);
    if (!r) return fail("index_notes", r.error());
  }
  std::printf("index_notes %zu new notes in a %zu-note vault, batches of 128: total %.0f ms, %.0f notes/s\n",
              added.size(), n, total, static_cast<double>(added.size()) / (total / 1000.0));
  std::printf("peak RSS %ld MiB\n", peak_rss_mib());
  return 0;
}

}  // namespace

// One first indexing of an existing folder (its `.context` removed first).
int run_dir(const fs::path& root) {
  fs::remove_all(root / ".context");
  auto t0 = Clock::now();
  auto db = index::open_index(root);
  if (!db) return fail("open_index", db.error());
  auto r = index::rebuild(*db, root);
  if (!r) return fail("rebuild", r.error());
  std::printf("rebuild of %s: %.0f ms, %zu notes\n", root.c_str(), ms_since(t0), r->notes_on_disk);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "dir") return run_dir(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "rebuild") return run_rebuild(std::stoul(argv[2]));
  if (argc >= 4 && std::string(argv[1]) == "changed") return run_changed(std::stoul(argv[2]), std::stoul(argv[3]));
  std::fprintf(stderr, "usage: index_bench rebuild N | index_bench changed N M\n");
  return 2;
}
