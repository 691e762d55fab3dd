// Hashing a note streams it through one 8 KiB buffer; a note write is one
// create-new temporary and one rename, with no flush.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/state.h"
#include "vault/note_files.h"
#include "vault/settings.h"

namespace fs = std::filesystem;
using namespace desktop;

namespace {

fs::path scratch() {
  // The static runs this once, so the benchmarks share one folder per process. mkdtemp overwrites
  // the six X in place and therefore needs a writable string.
  static fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "vault_bench.XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

void BM_ReadWithSha256(benchmark::State& st) {
  auto size = static_cast<std::size_t>(st.range(0));
  fs::path f = scratch() / ("hash-" + std::to_string(size));
  // The temporary stream closes at the end of the statement, so the whole file is written before
  // the timed loop reads it.
  std::ofstream(f, std::ios::binary) << std::string(size, 'x');
  for (auto _ : st) benchmark::DoNotOptimize(vault::note_files::read_with_sha256(f));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * size));
}
// 4 KiB fits in one fill of the 8 KiB buffer, while 64 MiB takes 8,192.
BENCHMARK(BM_ReadWithSha256)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20);

void BM_WriteNoteFile(benchmark::State& st) {
  auto size = static_cast<std::size_t>(st.range(0));
  fs::path root = scratch() / "vault";
  fs::create_directories(root / "notes");
  std::string body(size, 'n');
  // Each pass writes the same path, so from the second one on an existing note is being replaced.
  for (auto _ : st) benchmark::DoNotOptimize(vault::note_files::write_note_file(root, "notes/a.md", body));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * size));
}
BENCHMARK(BM_WriteNoteFile)->Arg(4 << 10)->Arg(1 << 20);

void BM_SettingsSave(benchmark::State& st) {
  App state;
  vault::AppConfig c;
  for (int i = 0; i < 10; ++i) c.recent_vaults.push_back({"/home/u/Vaults/v" + std::to_string(i), "v", 1});
  for (auto _ : st) benchmark::DoNotOptimize(vault::settings::save_settings(state, c));
}
BENCHMARK(BM_SettingsSave);

}  // namespace
