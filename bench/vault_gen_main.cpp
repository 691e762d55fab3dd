// Writes a generated vault to a folder, for the benchmarks that open a real
// folder (the desktop window's memory, the browser's open path).
// Usage: vault_gen <folder> <notes>
#include <cstdio>
#include <cstdlib>

#include "vault_gen.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vault_gen <folder> <notes>\n");
    return 2;
  }
  desktop::bench::VaultGenOptions opts;
  opts.notes = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10));
  auto v = desktop::bench::generate_vault(argv[1], opts);
  std::printf("%zu notes, %zu binaries, %llu bytes\n", v.notes.size(), v.binaries.size(),
              static_cast<unsigned long long>(v.bytes));
  return 0;
}
