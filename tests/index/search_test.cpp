#include <gtest/gtest.h>

#include <cmath>

#include "index/queries.h"
#include "queries_fixture.h"

namespace desktop::index {
namespace {

using Terms = std::vector<std::string>;

TEST(FtsQueryTerms, Table) {
  struct Case {
    std::string query;
    Terms terms;
  };
  const std::vector<Case> cases = {
      {"  hello   world ", {"\"hello\"*", "\"world\"*"}},
      {"plan 2024", {"\"plan\"*", "\"2024\"*"}},
      {"don't", {"\"dont\"*"}},
      {"x+y", {"\"xy\"*"}},
      {"e-mail snake_case", {"\"e-mail\"*", "\"snake_case\"*"}},
      {"C++ code", {"\"C\"*", "\"code\"*"}},
      {"foo.bar", {"\"foobar\"*"}},
      {"a\"b", {"\"ab\"*"}},
      {"Stra\xc3\x9f" "e 42 \xc2\xb2", {"\"Stra\xc3\x9f" "e\"*", "\"42\"*", "\"\xc2\xb2\"*"}},
      {"caf\xc3\xa9\xe3\x80\x80tea", {"\"caf\xc3\xa9\"*", "\"tea\"*"}},  // U+3000 separates
      {"\"a\" OR b* NEAR(c:d)", {"\"a\"*", "\"OR\"*", "\"b\"*", "\"NEARcd\"*"}},
      {"*** ???", {}},
      {"", {}},
      {" \t\n ", {}},
      // A word without a letter or digit gives no term.
      {"meeting - notes", {"\"meeting\"*", "\"notes\"*"}},
      {"-- __ -_-", {}},
      {"-draft", {"\"-draft\"*"}},
      {"plan plan", {"\"plan\"*", "\"plan\"*"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fts_query_terms(c.query), c.terms) << c.query;
}

TEST(HighlightSnippet, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<b> & c", "&lt;b&gt; &amp; c"},
      {"&amp;", "&amp;amp;"},
      {"\x01Tom\x02 & Jerry\xe2\x80\xa6", "<mark>Tom</mark> &amp; Jerry\xe2\x80\xa6"},
      {"say \"hi\" it's", "say &quot;hi&quot; it&#39;s"},
      {"a < \x01" "b\x02 & c", "a &lt; <mark>b</mark> &amp; c"},
      {"", ""},
      {"\x03\xc3\xbc", "\x03\xc3\xbc"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(highlight_snippet(in), out) << in;
}

TEST(FileHitTitle, Table) {
  EXPECT_EQ(file_hit_title("docs/report.final.pdf"), "report.final");
  EXPECT_EQ(file_hit_title("docs/.env"), "");
  EXPECT_EQ(file_hit_title("docs/LICENSE"), "docs/LICENSE");
  EXPECT_EQ(file_hit_title("a.csv"), "a");
}

SearchHit hit(std::string path, double score, std::string kind = "note") {
  SearchHit h;
  h.id = path;
  h.path = std::move(path);
  h.score = score;
  h.kind = std::move(kind);
  return h;
}

std::vector<std::string> paths(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.path);
  return out;
}

TEST(MergeSearchHits, OrdersByScoreThenPathBytes) {
  // File scores arrive with +0.1 already added, as the statements give them.
  auto merged = merge_search_hits({hit("b.md", -1.0), hit("a.md", -1.0), hit("n.md", -2.0)},
                                  {hit("x.pdf", -2.0 + 0.1, "file"), hit("Z.pdf", -3.0 + 0.1, "file")});
  EXPECT_EQ(paths(merged), (std::vector<std::string>{"Z.pdf", "n.md", "x.pdf", "a.md", "b.md"}));
}

TEST(MergeSearchHits, EqualScoresSortUpperCaseFirstAndPrefixFirst) {
  auto merged = merge_search_hits({hit("a/b.md", -1), hit("B.md", -1), hit("a.md", -1), hit("\xc3\xa4.md", -1), hit("a", -1)}, {});
  EXPECT_EQ(paths(merged), (std::vector<std::string>{"B.md", "a", "a.md", "a/b.md", "\xc3\xa4.md"}));
}

TEST(MergeSearchHits, NoteBeatsFileOfSameRank) {
  auto merged = merge_search_hits({hit("z.md", -1.5)}, {hit("a.pdf", -1.5 + 0.1, "file")});
  EXPECT_EQ(paths(merged), (std::vector<std::string>{"z.md", "a.pdf"}));
}

TEST(MergeSearchHits, CutsToTheBestHundredOfBothKinds) {
  std::vector<SearchHit> notes, files;
  for (int i = 0; i < 100; ++i) {
    notes.push_back(hit("n" + std::to_string(1000 + i), -2.0 * i));
    files.push_back(hit("f" + std::to_string(1000 + i), -2.0 * i - 1.0, "file"));
  }
  auto merged = merge_search_hits(notes, files);
  ASSERT_EQ(merged.size(), 100u);
  EXPECT_EQ(merged.front().path, "f1099");
  EXPECT_EQ(merged.back().path, "n1050");
  for (std::size_t i = 1; i < merged.size(); ++i) EXPECT_LE(merged[i - 1].score, merged[i].score);
}

TEST(MergeSearchHits, KeepsStatementOrderForEqualKeys) {
  auto a = hit("same.md", -1);
  a.id = "first";
  auto b = hit("same.md", -1);
  b.id = "second";
  auto merged = merge_search_hits({a, b}, {});
  EXPECT_EQ(merged[0].id, "first");
  EXPECT_EQ(merged[1].id, "second");
}

class SearchDb : public test::IndexFixture {};

TEST_F(SearchDb, PrefixTermsAllMustMatchInAnyColumn) {
  add_note("n1", "Plans/Q1.md", "Quarter", "planning the budget");
  add_note("n2", "Other.md", "Plan", "nothing else here");
  add_note("n3", "Third.md", "Third", "unrelated text");
  auto one = search(db, "plan");
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->size(), 2u);
  auto both = search(db, "plan budget");
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both->size(), 1u);
  EXPECT_EQ((*both)[0].id, "n1");
  EXPECT_EQ((*both)[0].title, "Quarter");
  EXPECT_EQ((*both)[0].kind, "note");
  EXPECT_EQ((*both)[0].ext, std::optional<std::string>("md"));
}

TEST_F(SearchDb, DashWordDoesNotEmptyTheSearch) {
  add_note("n1", "m.md", "Meeting", "meeting notes of monday");
  auto hits = search(db, "meeting - notes");
  ASSERT_TRUE(hits.ok()) << hits.error();
  EXPECT_EQ(hits->size(), 1u);
}

TEST_F(SearchDb, OperatorsTypedByTheUserAreText) {
  add_note("n1", "a.md", "A", "alpha beta");
  for (const char* q : {"alpha OR", "\"alpha", "title:alpha", "alpha*)", "NOT alpha", "(alpha"}) {
    auto hits = search(db, q);
    EXPECT_TRUE(hits.ok()) << q << ": " << hits.error();
  }
  auto hits = search(db, "title:alpha");  // becomes the one term "titlealpha"
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty());
}

TEST_F(SearchDb, NoTermRunsNoStatement) {
  exec("DROP TABLE notes_fts");
  auto hits = search(db, " ?? ** ");
  ASSERT_TRUE(hits.ok()) << hits.error();
  EXPECT_TRUE(hits->empty());
  EXPECT_FALSE(search(db, "word").ok());
}

TEST_F(SearchDb, SnippetsAreEscapedWithMarks) {
  add_note("n1", "s.md", "S", "a < b & c \"q\"");
  auto hits = search(db, "b");
  ASSERT_TRUE(hits.ok()) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].snippet, "a &lt; <mark>b</mark> &amp; c &quot;q&quot;");
}

TEST_F(SearchDb, FileHitsCarryKindTitleAndExt) {
  add_file("f1", "docs/report.final.pdf", "quarterly numbers");
  add_file("f2", "docs/LICENSE", "quarterly license");
  exec("UPDATE files SET ext = NULL WHERE id = 'f2'");
  auto hits = search(db, "quarterly");
  ASSERT_TRUE(hits.ok()) << hits.error();
  ASSERT_EQ(hits->size(), 2u);
  for (const auto& h : *hits) {
    EXPECT_EQ(h.kind, "file");
    if (h.id == "f1") {
      EXPECT_EQ(h.title, "report.final");
      EXPECT_EQ(h.ext, std::optional<std::string>("pdf"));
    } else {
      EXPECT_EQ(h.title, "docs/LICENSE");
      EXPECT_EQ(h.ext, std::nullopt);
    }
  }
  // The file name is searchable too.
  auto by_name = search(db, "report");
  ASSERT_TRUE(by_name.ok());
  EXPECT_EQ(by_name->size(), 1u);
}

TEST_F(SearchDb, NullTitleFailsTheWholeSearch) {
  add_note("n1", "t.md", std::nullopt, "body word");
  auto hits = search(db, "word");
  EXPECT_FALSE(hits.ok());
}

TEST_F(SearchDb, AnswersAtMostAHundred) {
  exec("BEGIN");
  for (int i = 0; i < 130; ++i) add_note("n" + std::to_string(i), "n" + std::to_string(i) + ".md", "T", "common");
  for (int i = 0; i < 130; ++i) add_file("f" + std::to_string(i), "f" + std::to_string(i) + ".pdf", "common");
  exec("COMMIT");
  auto hits = search(db, "common");
  ASSERT_TRUE(hits.ok()) << hits.error();
  EXPECT_EQ(hits->size(), 100u);
  auto json = search_hits_json(*hits);
  EXPECT_FALSE(json[0].contains("score"));
  EXPECT_EQ(json[0].size(), 6u);
}

}  // namespace
}  // namespace desktop::index
