// Note parsing throughput on large notes, ordinary and hostile.
#include <benchmark/benchmark.h>

#include <string>

#include "parse/parse.h"

namespace {

constexpr std::size_t kMiB = 1 << 20;

std::string repeat_to(std::string_view unit, std::size_t size, std::string prefix = {}) {
  std::string s = std::move(prefix);
  while (s.size() < size) s += unit;
  s.resize(size);
  return s;
}

std::string typical(std::size_t size) {
  static const std::string unit =
      "## Section\n\n"
      "Some text with a [[Linked Note]] and [[Other#Part|shown text]], a #tag and #project/sub,\n"
      "inline `code with [[not a link]]` and an ![[embed.png]]. More words follow here to make\n"
      "the paragraph a realistic length, with punctuation, numbers 123 and unicode \xC3\xA9t\xC3\xA9.\n\n"
      "- item one [[List Link]]\n- item two #listtag\n\n"
      "```js\nconst x = \"[[in code]]\"; // #notatag? it is one\n```\n\n"
      "<!-- hidden [[comment link]] -->\n\n";
  return repeat_to(unit, size, "---\ntitle: Big note\ntags: [alpha, beta]\n---\n# Heading\n\n");
}

std::string link_storm(std::size_t size) { return repeat_to("[[", size); }
std::string link_storm_words(std::size_t size) { return repeat_to("[[word ", size); }
// Escaped backticks leave runs of two whose one-backtick tails find no partner:
// each one searched to the end of the text in the rescanning form.
std::string unmatched_backticks(std::size_t size) { return repeat_to("\\`` x ", size); }
std::string open_comment(std::size_t size) { return repeat_to("text [[link]] `code` ", size, "<!--"); }
std::string comment_storm(std::size_t size) { return repeat_to("<!-- ", size); }

void run(benchmark::State& state, std::string (*make)(std::size_t)) {
  std::string text = make(static_cast<std::size_t>(state.range(0)) * kMiB);
  std::size_t links = 0;
  for (auto _ : state) {
    auto note = desktop::parse::parse_markdown_note(text, "fallback");
    links += note.links.size();
    benchmark::DoNotOptimize(note);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["links"] = static_cast<double>(links) / static_cast<double>(state.iterations());
}

void BM_Typical(benchmark::State& s) { run(s, typical); }
void BM_LinkStorm(benchmark::State& s) { run(s, link_storm); }
void BM_LinkStormWords(benchmark::State& s) { run(s, link_storm_words); }
void BM_UnmatchedBackticks(benchmark::State& s) { run(s, unmatched_backticks); }
void BM_OpenComment(benchmark::State& s) { run(s, open_comment); }
void BM_CommentStorm(benchmark::State& s) { run(s, comment_storm); }

void BM_FrontMatterAtLimit(benchmark::State& state) {
  std::string block;
  for (int i = 0; block.size() < desktop::parse::kMaxFrontMatterBytes - 40; ++i)
    block += "key" + std::to_string(i) + ": [value, 12, true]\n";
  std::string text = "---\n" + block + "---\n# Body\n";
  for (auto _ : state) benchmark::DoNotOptimize(desktop::parse::parse_markdown_note(text, "f"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_StripHtml(benchmark::State& state) {
  std::string html = repeat_to("<div class=\"x\"><p>Some <b>bold</b> text &amp; more</p><script>var a = 1;</script></div>\n",
                               static_cast<std::size_t>(state.range(0)) * kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(desktop::parse::strip_html(html));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

}  // namespace

BENCHMARK(BM_Typical)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkStorm)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkStormWords)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnmatchedBackticks)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenComment)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommentStorm)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrontMatterAtLimit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StripHtml)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
