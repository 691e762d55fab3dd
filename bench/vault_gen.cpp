/*
 * Turns a note number and a set of options into a path and Markdown text, and writes a whole vault
 * of them with filler binaries. generate_vault walks the numbers, takes the path from
 * note_rel_path and the body from note_text, and totals the bytes written. Random choices come
 * from an Rng seeded by the arguments, so the order of draws is part of the result: adding,
 * removing or moving one changes what follows. Each note has its own generator and can be rebuilt
 * without the ones before it.
 */
#include "vault_gen.h"

#include <array>
#include <fstream>
#include <string_view>

namespace desktop::bench {

namespace fs = std::filesystem;

namespace {

// Order matters: titles draw from the first 32 entries, which are plain ASCII. The accented words
// further on put multi-byte UTF-8 into the bodies.
constexpr std::array<std::string_view, 64> kWords = {
    "project", "meeting", "budget",  "draft",    "review",  "design",   "garden", "river",
    "market",  "signal",  "archive", "weekly",   "client",  "summary",  "idea",   "travel",
    "recipe",  "reading", "quarter", "plan",     "system",  "network",  "paper",  "result",
    "method",  "sketch",  "journal", "question", "answer",  "timeline", "risk",   "goal",
    "the",     "and",     "of",      "to",       "with",    "for",      "on",     "in",
    "Straße",  "café",    "naïve",   "Übersicht", "résumé", "año",      "größe",  "smørbrød",
    "alpha",   "beta",    "gamma",   "delta",    "north",   "south",    "spring", "autumn",
    "server",  "client",  "index",   "search",   "cache",   "thread",   "vector", "matrix"};

constexpr std::array<std::string_view, 12> kTags = {"work",  "home",   "idea",  "todo",    "ref",    "draft",
                                                    "2024",  "review", "books", "project", "health", "travel"};

std::string folder_of(std::size_t i, const VaultGenOptions& o) {
  // Zero would divide by zero, so it falls back to 100. At 100 per folder, note 1234 is in folder
  // 12, giving area-2/topic-12.
  std::size_t per = o.notes_per_folder ? o.notes_per_folder : 100;
  std::size_t folder = i / per;
  return "area-" + std::to_string(folder % 10) + "/topic-" + std::to_string(folder);
}

std::string note_name(std::size_t i) { return "note-" + std::to_string(i); }

void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

std::string note_rel_path(std::size_t i, const VaultGenOptions& o) {
  return folder_of(i, o) + "/" + note_name(i) + ".md";
}

std::string note_text(std::size_t i, const VaultGenOptions& o, std::uint32_t revision) {
  // Notes are 7919 apart, so a revision below that never reuses the next note's seed. A new
  // revision redraws the whole text, not just the heading.
  Rng rng(o.seed * 1000003ULL + i * 7919ULL + revision);
  std::string t;
  t.reserve(o.words_per_note * 8 + 400);
  t += "---\ntitle: ";
  t += kWords[rng.below(32)];
  t += " ";
  t += kWords[rng.below(32)];
  t += " ";
  t += std::to_string(i);
  t += "\ntags: [";
  std::size_t ntags = 1 + rng.below(3);
  for (std::size_t k = 0; k < ntags; ++k) {
    if (k) t += ", ";
    t += kTags[rng.below(kTags.size())];
  }
  t += "]\nstatus: ";
  t += rng.below(2) ? "open" : "done";
  t += "\npriority: " + std::to_string(rng.below(5));
  t += "\ncreated: 2024-" + std::to_string(1 + rng.below(12)) + "-" + std::to_string(1 + rng.below(28));
  t += "\n---\n# ";
  t += note_name(i);
  if (revision) t += " (revision " + std::to_string(revision) + ")";
  t += "\n\n";
  // Links the word loop did not place are appended as a list at the end, so the count is always
  // met. Those targets are drawn from existing notes and do not dangle.
  std::size_t links_left = o.links_per_note;
  for (std::size_t w = 0; w < o.words_per_note; ++w) {
    t += kWords[rng.below(kWords.size())];
    // With the defaults this is 180 / 6 + 1 = 31, so one word in 31 gets a link, about 5.8 over
    // the body, and links_left caps it at 5.
    if (links_left && rng.below(o.words_per_note / (o.links_per_note + 1) + 1) == 0) {
      --links_left;
      std::size_t target = rng.below(o.notes + o.notes / 20);  // about 5% dangle
      t += " [[";
      t += note_name(target);
      switch (rng.below(4)) {
        case 0: t += "#Section"; break;
        case 1: t += "|see this"; break;
        default: break;
      }
      t += "]]";
    }
    if (rng.below(40) == 0) {
      t += " #";
      t += kTags[rng.below(kTags.size())];
    }
    t += rng.below(14) == 0 ? ".\n\n" : " ";
  }
  while (links_left--) t += "\n- [[" + note_name(rng.below(o.notes)) + "]]";
  if (rng.below(8) == 0) t += "\n\n```\ncode [[not-a-link]] #not-a-tag\n```\n";
  t += "\n";
  return t;
}

std::string large_note_text(std::size_t bytes, std::uint64_t seed, std::string_view often, std::string_view once,
                            double once_at) {
  Rng rng(seed);
  std::string t = "# large note " + std::to_string(seed) + "\n\n";
  t.reserve(bytes + 64);
  const std::size_t once_pos = static_cast<std::size_t>(static_cast<double>(bytes) * once_at);
  bool placed = once.empty();
  // A table word is at most 10 bytes and its separator at most 3, so such a step adds 13 at most
  // and stays within the 24-byte margin.
  while (t.size() + 24 < bytes) {
    if (!placed && t.size() >= once_pos) {
      t += once;
      t += ' ';
      placed = true;
    }
    t += !often.empty() && rng.below(30) == 0 ? often : kWords[rng.below(kWords.size())];
    t += rng.below(14) == 0 ? (rng.below(6) == 0 ? ".\n\n" : ". ") : " ";
  }
  // Pad with ASCII to the exact size; every word above is whole, so no
  // character is cut.
  while (t.size() < bytes) t += t.size() + 1 == bytes ? '\n' : 'x';
  return t;
}

GeneratedVault generate_vault(const fs::path& root, const VaultGenOptions& o) {
  GeneratedVault out;
  for (std::size_t i = 0; i < o.notes; ++i) {
    auto p = root / note_rel_path(i, o);
    auto text = note_text(i, o);
    write_bytes(p, text);
    out.bytes += text.size();
    out.notes.push_back(std::move(p));
  }
  constexpr std::array<std::string_view, 5> exts = {"pdf", "png", "csv", "docx", "mp3"};
  // Integer division rounds down: 1,000 notes give 20 binaries by default, and 49 give none.
  std::size_t nbin = o.notes * o.binaries_per_1000 / 1000;
  Rng rng(o.seed ^ 0x5bd1e995ULL);
  for (std::size_t b = 0; b < nbin; ++b) {
    std::string ext(exts[b % exts.size()]);
    std::string bytes(1024 + rng.below(8192), '\0');
    for (auto& c : bytes) c = static_cast<char>(rng.next());
    // Going through a random note number puts the file in a folder that already holds notes.
    auto p = root / folder_of(rng.below(o.notes), o) / ("file-" + std::to_string(b) + "." + ext);
    write_bytes(p, bytes);
    out.bytes += bytes.size();
    out.binaries.push_back(std::move(p));
  }
  return out;
}

}  // namespace desktop::bench
