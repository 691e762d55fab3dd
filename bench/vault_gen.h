// A deterministic vault generator for benchmarks: Markdown notes with front
// matter, tags and wikilinks spread over a folder tree, plus a few binary
// files. The same options and seed always give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::bench {

struct VaultGenOptions {
  std::size_t notes = 1000;
  std::uint64_t seed = 1;
  std::size_t notes_per_folder = 100;  // folders = notes / this, two levels deep
  std::size_t words_per_note = 180;    // body size, before links and tags
  std::size_t links_per_note = 5;      // wikilinks; some dangle, some carry aliases or headings
  std::size_t binaries_per_1000 = 20;  // pdf, png, csv, docx, mp3 files of a few KiB
};

struct GeneratedVault {
  std::vector<std::filesystem::path> notes;     // absolute, in generation order
  std::vector<std::filesystem::path> binaries;  // absolute
  std::uint64_t bytes = 0;
};

// Small, fast and the same everywhere (splitmix64).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(next() % n) : 0; }

 private:
  std::uint64_t s_;
};

// Vault-relative path of note `i` (folders and names depend only on i and the options).
std::string note_rel_path(std::size_t i, const VaultGenOptions& opts);

// The text of note `i`; `revision` > 0 gives a changed version of it.
std::string note_text(std::size_t i, const VaultGenOptions& opts, std::uint32_t revision = 0);

// A Markdown note of exactly `bytes` bytes: a heading, then sentences of the
// generator's words. `often`, when given, is about every 30th word; `once`
// stands once at about `once_at` (0 to 1) of the text.
std::string large_note_text(std::size_t bytes, std::uint64_t seed, std::string_view often = {},
                            std::string_view once = {}, double once_at = 0.5);

// Writes the vault under `root` (created as needed; existing files replaced).
GeneratedVault generate_vault(const std::filesystem::path& root, const VaultGenOptions& opts);

}  // namespace desktop::bench
