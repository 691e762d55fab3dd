// Latency of the index queries on generated vaults: search (one, two and
// three words, next to `rg -l` over the same folder), wikilink resolution,
// property values, backlinks and the whole graph.
//
//   index_queries_bench [notes...]      (default: 10000 50000)
//   index_queries_bench large [runs]    (10000 notes plus a 5 MB and a 10 MiB note)
//
// Each vault is generated into a temporary folder, indexed once, and queried
// on one connection the way the commands do (lock held, statements prepared
// per call).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "index/index.h"
#include "index/queries.h"
#include "vault_gen.h"

namespace fs = std::filesystem;
using namespace desktop;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
  double p50 = 0, p99 = 0, max = 0;
};

Stats summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  return {at(0.50), at(0.99), ms.back()};
}

double time_ms(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void report(const char* what, const Stats& s, std::size_t runs, const std::string& extra = "") {
  std::printf("  %-34s p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms  (%zu runs)%s\n", what, s.p50, s.p99, s.max, runs,
              extra.c_str());
}

// `rg -l` for the first word, each further word filtering the list (AND).
std::string rg_command(const fs::path& root, const std::vector<std::string>& words) {
  std::string cmd = "rg -l -i -F --no-messages -e '" + words[0] + "' '" + root.string() + "'";
  for (std::size_t i = 1; i < words.size(); ++i) cmd += " | xargs -r -d '\\n' rg -l -i -F --no-messages -e '" + words[i] + "'";
  return cmd + " > /dev/null";
}

void run(std::size_t notes) {
  fs::path root = fs::temp_directory_path() / ("quill-iq-bench-" + std::to_string(notes));
  fs::remove_all(root);
  std::printf("vault of %zu notes at %s\n", notes, root.c_str());
  bench::VaultGenOptions opts;
  opts.notes = notes;
  opts.seed = 42;
  double gen = time_ms([&] { bench::generate_vault(root, opts); });
  auto db_r = index::open_index(root);
  if (!db_r) {
    std::fprintf(stderr, "open_index: %s\n", db_r.error().c_str());
    std::exit(1);
  }
  sql::Db db = std::move(*db_r);
  double build = time_ms([&] {
    auto r = index::rebuild(db, root);
    if (!r) {
      std::fprintf(stderr, "rebuild: %s\n", r.error().c_str());
      std::exit(1);
    }
  });
  std::printf("  generated in %.0f ms, indexed in %.0f ms\n", gen, build);

  // Words and names that occur in the vault, taken from the index itself.
  std::vector<std::string> words, ids, paths;
  {
    auto st = db.prepare("SELECT id, path, title FROM notes ORDER BY rowid");
    while (*st->step()) {
      ids.push_back(st->text(0));
      paths.push_back(st->text(1));
    }
    auto vocab = db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.bench_vocab USING fts5vocab(main, 'notes_fts', 'row')");
    (void)vocab;
    auto w = db.prepare("SELECT term FROM temp.bench_vocab WHERE length(term) > 3 ORDER BY doc DESC LIMIT 400");
    if (w) {
      while (*w->step()) words.push_back(w->text(0));
    }
  }
  if (words.size() < 30 || ids.empty()) {
    std::fprintf(stderr, "vault too small\n");
    std::exit(1);
  }
  std::mt19937_64 rng(7);
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& { return v[rng() % v.size()]; };

  const int kRuns = 300;
  for (int n = 1; n <= 3; ++n) {
    std::vector<double> ms;
    std::size_t hits = 0;
    std::vector<std::vector<std::string>> queries;
    for (int i = 0; i < kRuns; ++i) {
      std::vector<std::string> q;
      for (int k = 0; k < n; ++k) q.push_back(pick(words));
      queries.push_back(q);
      std::string text;
      for (auto& w : q) text += (text.empty() ? "" : " ") + w;
      ms.push_back(time_ms([&] {
        auto r = index::search(db, text);
        if (r) hits += r->size();
        auto json = index::search_hits_json_text(*r);
        (void)json;
      }));
    }
    char label[64];
    std::snprintf(label, sizeof label, "search_notes, %d word%s", n, n > 1 ? "s" : "");
    report(label, summarise(ms), ms.size(), "  avg hits " + std::to_string(hits / kRuns));
    if (std::system("command -v rg > /dev/null 2>&1") == 0) {
      std::vector<double> rg;
      for (int i = 0; i < 20; ++i) {
        std::string cmd = rg_command(root, queries[i]);
        rg.push_back(time_ms([&] { (void)std::system(cmd.c_str()); }));
      }
      std::snprintf(label, sizeof label, "rg -l, %d word%s", n, n > 1 ? "s" : "");
      report(label, summarise(rg), rg.size());
    }
  }

  auto measure = [&](const char* label, int runs, const std::function<void()>& f) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) ms.push_back(time_ms(f));
    report(label, summarise(ms), ms.size());
  };
  measure("resolve_wikilink, existing name", kRuns, [&] {
    std::string p = pick(paths);
    auto stem = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
    (void)index::find_wikilink_target(db, stem.substr(0, stem.size() - 3));
  });
  measure("resolve_wikilink, full path", kRuns, [&] {
    std::string p = pick(paths);
    (void)index::find_wikilink_target(db, p);
  });
  measure("resolve_wikilink, missing name", 100, [&] { (void)index::find_wikilink_target(db, "no such note " + pick(words)); });
  std::string key = "status";
  {
    auto keys = index::list_property_key_counts(db);
    if (keys && !keys->empty()) key = keys->front().key;
  }
  measure(("list_property_values (" + key + ")").c_str(), 50,
          [&] { (void)index::distinct_property_values(db, key, index::kPropertyValueLimit); });
  measure("list_property_keys", 20, [&] { (void)index::list_property_key_counts(db); });
  measure("get_backlinks", kRuns, [&] { (void)index::query_backlinks(db, pick(ids)); });
  std::size_t edges = 0;
  measure("graph_edges", 20, [&] {
    auto e = index::query_graph_edges(db);
    edges = e->size();
    auto json = index::serialize_graph_edges(std::move(*e));
    (void)json;
  });
  std::printf("  (graph: %zu edges)\n", edges);
  measure("graph_edges_for, 20 notes", 100, [&] {
    std::vector<std::string> some;
    for (int i = 0; i < 20; ++i) some.push_back(pick(ids));
    (void)index::note_graph_edges(db, some);
  });
  measure("list_tags", 50, [&] { (void)index::list_tag_counts(db, index::kTagLimit); });
  measure("list_note_titles", 20, [&] { (void)index::note_titles(db); });
  fs::remove_all(root);
}

// Search beside two large notes: one of 5 MB and one of exactly the body cap
// (both fully indexed). "the" is in nearly every note; the common word stands
// tens of thousands of times in each large note and in 60 small ones, so the
// large notes rank among its hits; the rare word stands once in each large
// note, late in the text, and in three small notes.
void run_large(int runs) {
  constexpr std::size_t kNotes = 10000;
  constexpr const char* kCommon = "ledger";
  constexpr const char* kRare = "zeppelin";
  fs::path root = fs::temp_directory_path() / "quill-iq-bench-large";
  fs::remove_all(root);
  std::printf("vault of %zu notes, a 5 MB and a 10 MiB note at %s\n", kNotes, root.c_str());
  bench::VaultGenOptions opts;
  opts.notes = kNotes;
  opts.seed = 42;
  double gen = time_ms([&] {
    bench::generate_vault(root, opts);
    auto write = [&](const fs::path& p, const std::string& text) {
      fs::create_directories(p.parent_path());
      std::FILE* f = std::fopen(p.c_str(), "wb");
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    };
    write(root / "large/five-mb.md", bench::large_note_text(5'000'000, 5, kCommon, kRare, 0.6));
    write(root / "large/ten-mib.md", bench::large_note_text(index::kNoteBodyCap, 10, kCommon, kRare, 0.9));
    for (int i = 0; i < 60; ++i)
      write(root / ("small/common-" + std::to_string(i) + ".md"),
            "# common " + std::to_string(i) + "\n\nThe " + kCommon + " was closed for the quarter.\n");
    for (int i = 0; i < 3; ++i)
      write(root / ("small/rare-" + std::to_string(i) + ".md"), "# rare " + std::to_string(i) + "\n\nThe " + kRare + " was seen.\n");
  });
  auto db_r = index::open_index(root);
  if (!db_r) {
    std::fprintf(stderr, "open_index: %s\n", db_r.error().c_str());
    std::exit(1);
  }
  sql::Db db = std::move(*db_r);
  double build = time_ms([&] {
    auto r = index::rebuild(db, root);
    if (!r) {
      std::fprintf(stderr, "rebuild: %s\n", r.error().c_str());
      std::exit(1);
    }
  });
  std::printf("  generated in %.0f ms, indexed in %.0f ms\n", gen, build);

  for (const char* word : {"the", kCommon, kRare}) {
    std::vector<double> ms;
    std::size_t hits = 0, large = 0, snippet_bytes = 0;
    for (int i = 0; i < runs; ++i) {
      ms.push_back(time_ms([&] {
        auto r = index::search(db, word);
        if (!r) {
          std::fprintf(stderr, "search: %s\n", r.error().c_str());
          std::exit(1);
        }
        hits = r->size();
        large = 0;
        snippet_bytes = 0;
        for (const auto& h : *r) {
          if (h.path.rfind("large/", 0) == 0) ++large;
          snippet_bytes = std::max(snippet_bytes, h.snippet.size());
        }
        auto json = index::search_hits_json_text(*r);
        (void)json;
      }));
    }
    char label[64];
    std::snprintf(label, sizeof label, "search_notes \"%s\"", word);
    report(label, summarise(ms), ms.size(),
           "  hits " + std::to_string(hits) + ", large " + std::to_string(large) + ", longest snippet " +
               std::to_string(snippet_bytes) + " B");
  }
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "large") {
    run_large(argc > 2 ? std::atoi(argv[2]) : 100);
    return 0;
  }
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 50000};
  for (auto n : sizes) run(n);
}
