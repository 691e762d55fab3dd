/*
 * Checks full-text search in two layers. The pure helpers run on tables of values: query text to
 * match terms, marked snippet to HTML, file path to title, and the merge of note and file hits.
 * The database tests then run search on stored rows and compare its hits with what plain SQL
 * ranking gives. A fixture of its own registers bounded_snippet with limits picked by the test and
 * holds it against the engine's snippet. Lower scores are better, as in the engine's ranking.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <tuple>

#include "index/queries.h"
#include "queries_fixture.h"

namespace desktop::index {
namespace {

using Terms = std::vector<std::string>;

// The hits as a JSON value, the reference the written-out answer must match.
Json search_hits_json(const std::vector<SearchHit>& hits) {
  // An absent extension becomes null while an empty one stays an empty string, so the two must not
  // be folded together. The score is left out, as it serves the ordering only.
  Json out = Json::array();
  for (const auto& h : hits) {
    out.push_back(Json{{"id", h.id},
                       {"path", h.path},
                       {"title", h.title},
                       {"snippet", h.snippet},
                       {"kind", h.kind},
                       {"ext", h.ext ? Json(*h.ext) : Json()}});
  }
  return out;
}

TEST(FtsQueryTerms, Table) {
  struct Case {
    std::string query;
    Terms terms;
  };
  // Words split at white space; punctuation inside a word is dropped without splitting it, so x+y
  // becomes the one term xy, while dash and underscore stay. The quotes turn OR into plain text
  // and the star after them asks for a prefix match. The literal for Straße is in two parts
  // because a hex escape would swallow the following e as a further digit.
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
  // Bytes 1 and 2 stand for the start and end of a match and become the mark tags, while byte 3
  // passes through. The input counts as raw text, so the ampersand of an entity already in it is
  // escaped once more.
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
  // The title is the file name up to its last dot, so .env gives an empty one. Without a dot the
  // whole path is the title, folder included.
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
  // Paths compare by byte value: B is below a, the dot (0x2E) is below the slash (0x2F), and the
  // first byte of ä (0xC3) is above the ASCII letters.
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
    // Notes take the even scores 0 to -198 and files the odd ones -1 to -199, so the two kinds
    // alternate. The best hundred run from -199 (f1099) to -100 (n1050), fifty of each.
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
  // Score and path tie, so the order of the input has to survive the sort; the ids are there to
  // tell the two apart.
  auto merged = merge_search_hits({a, b}, {});
  EXPECT_EQ(merged[0].id, "first");
  EXPECT_EQ(merged[1].id, "second");
}

class SearchDb : public desktop::test::IndexFixture {};

TEST_F(SearchDb, PrefixTermsAllMustMatchInAnyColumn) {
  add_note("n1", "Plans/Q1.md", "Quarter", "planning the budget");
  add_note("n2", "Other.md", "Plan", "nothing else here");
  add_note("n3", "Third.md", "Third", "unrelated text");
  // n1 matches through planning in its body, n2 through its title. With budget added both terms
  // have to match, which leaves n1.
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
  // None of these may reach the engine as query syntax, where an unclosed quote or bracket would
  // be an error. In alpha OR the second word is just one more term.
  for (const char* q : {"alpha OR", "\"alpha", "title:alpha", "alpha*)", "NOT alpha", "(alpha"}) {
    auto hits = search(db, q);
    EXPECT_TRUE(hits.ok()) << q << ": " << hits.error();
  }
  auto hits = search(db, "title:alpha");  // becomes the one term "titlealpha"
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(hits->empty());
}

TEST_F(SearchDb, NoTermRunsNoStatement) {
  // With the table gone a statement on it fails, so an empty but successful answer shows that the
  // search stopped before the database. The last check proves that the drop has this effect.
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
  // One row that can't be read gives an error, not a shorter list of hits.
  auto hits = search(db, "word");
  EXPECT_FALSE(hits.ok());
}

// A search holds no read open once it has answered, also after a failure, and
// inside a caller's transaction it reads that transaction and leaves it open.
TEST_F(SearchDb, LeavesTheConnectionsTransactionAsItFoundIt) {
  add_note("n1", "t.md", std::nullopt, "body word");
  // The null title makes the search fail; autocommit being on afterwards shows that no transaction
  // was left behind.
  EXPECT_FALSE(search(db, "word").ok());
  EXPECT_TRUE(sqlite3_get_autocommit(db.raw()));

  exec("BEGIN");
  add_note("n2", "u.md", "U", "fresh word");
  auto inside = search(db, "fresh");
  ASSERT_TRUE(inside.ok()) << inside.error();
  EXPECT_EQ(inside->size(), 1u);
  // Zero means that the BEGIN above is still in force, so the search neither committed nor rolled
  // it back.
  EXPECT_FALSE(sqlite3_get_autocommit(db.raw()));
  exec("COMMIT");
  ASSERT_TRUE(search(db, "fresh").ok());
  EXPECT_TRUE(sqlite3_get_autocommit(db.raw()));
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

// What the engine's ranking picks, joined and ordered as the merge orders.
std::vector<std::tuple<std::string, std::string, double>> ranked_notes(sql::Db& db, const std::string& word) {
  // Reads the same ranking with plain SQL: a window of 12 tokens, bytes 1 and 2 as markers for
  // highlight_snippet, and the cut at 100. Ordering by path after rank repeats the tie rule of the
  // merge.
  auto st = db.prepare(
      "SELECT n.id, snippet(notes_fts, 1, char(1), char(2), '…', 12), rank FROM notes_fts "
      "JOIN notes n ON n.rowid = notes_fts.rowid WHERE notes_fts MATCH ?1 ORDER BY rank, n.path LIMIT 100");
  EXPECT_TRUE(st.ok());
  st->bind(1, "\"" + word + "\"*");
  std::vector<std::tuple<std::string, std::string, double>> out;
  while (st->step().value_or(false)) out.emplace_back(st->text(0), highlight_snippet(st->text(1)), st->f64(2));
  return out;
}

TEST_F(SearchDb, FewOrManyMatchesAnswerWhatTheRankingPicks) {
  // Each note's body a length of its own, so no two scores tie at the cut.
  for (int n : {1, 7, 100, 101, 140}) {
    // The word is searched as a prefix, so w1 would also match w100, w101 and w140. The counts
    // rise, so w1 is searched before those rows exist; keep them in that order.
    const std::string word = "w" + std::to_string(n);
    exec("BEGIN");
    for (int i = 0; i < n; ++i) {
      std::string body = word;
      for (int k = 0; k < i; ++k) body += (k % 5 ? " filler" : " " + word);
      add_note(word + "-" + std::to_string(i), word + "/" + std::to_string(i) + ".md", "T", body);
    }
    exec("COMMIT");
    auto hits = search(db, word);
    ASSERT_TRUE(hits.ok()) << hits.error();
    std::vector<std::tuple<std::string, std::string, double>> got;
    for (const auto& h : *hits) got.emplace_back(h.id, h.snippet, h.score);
    EXPECT_EQ(got, ranked_notes(db, word)) << n;
    EXPECT_EQ(got.size(), std::min<std::size_t>(n, 100)) << n;
  }
}

TEST(SearchHitsText, IsTheDumpOfTheValue) {
  // Quotes, escapes, control bytes, non-ASCII, text that is not UTF-8, no extension.
  std::vector<SearchHit> hits = {
      {"a", "Dir/a \"q\".md", "Tïtle \\ x", "<mark>x</mark> \x01\t\n\x1f end", "note", "md", 1},
      {"b", "f.pdf", "f", "bad \xff\xfe bytes \xc3", "file", std::nullopt, 2},
      {"c", "\xe2\x82", "", "", "note", "", 3},
  };
  // Each prefix of the list is checked, which covers the empty list and the separators between
  // hits. From two hits on the text holds bytes that are not valid UTF-8, and both writers have to
  // render them alike.
  for (std::size_t n = 0; n <= hits.size(); ++n) {
    std::vector<SearchHit> some(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(search_hits_json_text(some), json_dump(search_hits_json(some))) << n;
  }
}

// ---- snippets of large rows -------------------------------------------------

std::string match_of(const std::string& query) {
  // Joins the quoted prefix terms so that all of them have to match: ab abc gives "ab"* AND
  // "abc"*. A query without terms gives an empty string.
  std::string m;
  for (const auto& t : fts_query_terms(query)) m += (m.empty() ? "" : " AND ") + t;
  return m;
}

// A connection of its own, so the test picks the limits of `bounded_snippet`.
class BoundedSnippet : public ::testing::Test {
 protected:
  void open(const SnippetLimits& limits) {
    auto d = sql::Db::open_memory();
    ASSERT_TRUE(d.ok()) << d.error();
    db = std::move(*d);
    ASSERT_TRUE(db.exec(schema_batch()).ok());
    auto r = register_search_functions(db, limits);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  void add(const std::string& title, const std::string& body) {
    auto st = db.prepare("INSERT INTO notes_fts (title, body) VALUES (?1, ?2)");
    ASSERT_TRUE(st.ok());
    st->bind(1, title).bind(2, body);
    ASSERT_TRUE(st->run().ok());
  }
  // (engine's snippet, bounded_snippet) of every matching row.
  std::vector<std::pair<std::string, std::string>> both(const std::string& query, int tokens) {
    std::string n = std::to_string(tokens);
    // Both functions get the same row and the same arguments in one statement, so a pair differs
    // only where the cutting does. Column 1 is the body; the title is column 0.
    auto st = db.prepare("SELECT snippet(notes_fts, 1, '[', ']', '…', " + n +
                         "), bounded_snippet(notes_fts, 1, '[', ']', '…', " + n +
                         ") FROM notes_fts WHERE notes_fts MATCH ?1 ORDER BY rowid");
    EXPECT_TRUE(st.ok()) << st.error();
    std::vector<std::pair<std::string, std::string>> out;
    if (!st.ok()) return out;
    st->bind(1, match_of(query));
    while (*st->step()) out.emplace_back(st->text(0), st->text(1));
    return out;
  }
  sql::Db db;
};

TEST_F(BoundedSnippet, CutsWhatTheEngineCuts) {
  // Default limits: every row here is scanned whole, up to one window past
  // its last match. Limits of 0 tokens: every row takes the large-row path,
  // here over an unbounded scan.
  for (const SnippetLimits& limits : {SnippetLimits{}, SnippetLimits{0, INT_MAX, INT_MAX}}) {
    // Opening again replaces the memory database, and the generator below restarts from the same
    // seed, so both sets of limits see the same 120 rows.
    open(limits);
    const std::vector<std::string> words = {"ab", "abc", "cd", "e-mail", "mail", "x", "y", "z", "\xc3\x84" "b", "q<r"};
    const std::vector<std::string> seps = {" ", " ", " ", ". ", ": ", "\n\n", ", ", " - ", ".", "?! ", " .  "};
    std::uint64_t r = 12345;
    auto next = [&](std::uint64_t n) {
      // Unsigned overflow wraps, which makes this a congruential generator modulo 2 to the 64. The
      // low bits of such a generator repeat in short cycles, so the result is drawn from the high
      // ones.
      r = r * 6364136223846793005ULL + 1442695040888963407ULL;
      return (r >> 33) % n;
    };
    for (int d = 0; d < 120; ++d) {
      std::string body = next(3) == 0 ? "# " : "";
      for (std::uint64_t w = 0, n = next(8) == 0 ? 0 : 1 + next(next(4) == 0 ? 400 : 40); w < n; ++w)
        body += words[next(words.size())] + seps[next(seps.size())];
      add(next(4) == 0 ? "ab title" : "title", body);
    }
    // No body contains the word title, so that query matches in the title column alone and the
    // body's snippet has no match to centre on.
    for (const char* q : {"ab", "ab abc", "e-mail", "e-mail mail", "x y", "z", "cd x y", "title", "\xc3\xa4" "b", "q r"}) {
      for (int tokens : {12, 5, 2, 64}) {
        auto rows = both(q, tokens);
        EXPECT_FALSE(rows.empty()) << q;
        for (const auto& [engine, bounded] : rows) EXPECT_EQ(bounded, engine) << q << ", " << tokens << " tokens";
      }
    }
  }
}

TEST_F(BoundedSnippet, LargeColumnIsCutFromABoundedScan) {
  // Over 50 tokens: matches within the first 200 bytes are candidates; when
  // none lies there, the first within 2000 bytes; past that the start.
  open({50, 200, 2000});
  auto body_with_target_at = [](int k) {
    std::string b;
    for (int i = 0; i < 1000; ++i) b += (i == k ? std::string("target") : "f" + std::to_string(i)) + " ";
    return b;
  };
  struct Case {
    int at;
    std::string snippet;
    bool as_engine;
  };
  // The target starts at byte 30, 890 and 2890: with their space, f0 to f9 take 3 bytes each, f10
  // to f99 take 4 and the later words 5. The first lies within 200 bytes and the second within
  // 2000. The third lies beyond both, so its snippet is the first 12 tokens without a mark.
  const std::vector<Case> cases = {
      {10, "f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 [target] f11…", true},
      {200, "…f195 f196 f197 f198 f199 [target] f201 f202 f203 f204 f205 f206…", true},
      {600, "f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 f10 f11…", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db.exec("DELETE FROM notes_fts").ok());
    add("t", body_with_target_at(c.at));
    auto rows = both("target", 12);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].second, c.snippet) << c.at;
    // At word 600 the engine, which reads the whole column, still finds the target, so the two are
    // not compared there.
    if (c.as_engine) {
      EXPECT_EQ(rows[0].second, rows[0].first) << c.at;
    }
  }
}

TEST_F(SearchDb, HugeNoteHitKeepsItsPlaceWithABoundedMarkedSnippet) {
  const std::vector<std::string> words = {"plan", "river", "budget", "the", "and", "garden", "caf\xc3\xa9", "a<b"};
  std::string huge = "# Huge\n\n";
  std::uint64_t r = 7;
  while (huge.size() < 5'000'000) {
    r = r * 6364136223846793005ULL + 1442695040888963407ULL;
    huge += (r >> 33) % 30 == 0 ? "ledger" : words[(r >> 40) % words.size()];
    huge += (r >> 20) % 14 == 0 ? ". " : " ";
  }
  exec("BEGIN");
  add_note("huge", "huge.md", "Huge", huge);
  for (int i = 0; i < 5; ++i)
    add_note("s" + std::to_string(i), "s" + std::to_string(i) + ".md", "S", "n" + std::to_string(i) + " the ledger & co");
  add_note("other", "other.md", "Other", "nothing to see");
  add_file("f1", "docs/big.txt", huge.substr(0, 400'000));
  exec("COMMIT");

  auto hits = search(db, "ledger");
  ASSERT_TRUE(hits.ok()) << hits.error();
  // The same hits in the same order as the ranking alone gives.
  std::vector<std::tuple<double, std::string, std::string>> ranked;
  // The reference ranks without cutting snippets. Files get the same 0.1 as in the search, and the
  // tuples then sort by score first and path second, as the merge does.
  for (const char* sql : {"SELECT bm25(notes_fts), n.path, n.id FROM notes_fts JOIN notes n ON n.rowid = notes_fts.rowid "
                          "WHERE notes_fts MATCH '\"ledger\"*'",
                          "SELECT bm25(files_fts) + 0.1, f.path, f.id FROM files_fts JOIN files f ON f.rowid = files_fts.rowid "
                          "WHERE files_fts MATCH '\"ledger\"*'"}) {
    auto st = db.prepare(sql);
    ASSERT_TRUE(st.ok()) << st.error();
    while (*st->step()) ranked.emplace_back(st->f64(0), st->text(1), st->text(2));
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> expected, ids;
  for (const auto& row : ranked) expected.push_back(std::get<2>(row));
  for (const auto& h : *hits) ids.push_back(h.id);
  EXPECT_EQ(ids.size(), 7u);
  EXPECT_EQ(ids, expected);

  for (const auto& h : *hits) {
    if (h.id == "huge" || h.id == "f1") {
      // At most 12 tokens around the first matches, escaped and marked.
      EXPECT_NE(h.snippet.find("<mark>ledger</mark>"), std::string::npos) << h.snippet;
      EXPECT_LT(h.snippet.size(), 200u) << h.snippet;
      // Once the mark tags are taken out, a remaining less-than sign could only come from the
      // note's own text, where the word list has one, and would mean that it was not escaped.
      std::string text = h.snippet;
      for (const char* tag : {"<mark>", "</mark>"})
        for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag)) text.erase(at, std::string(tag).size());
      EXPECT_EQ(text.find('<'), std::string::npos) << h.snippet;
      int spaces = static_cast<int>(std::count(text.begin(), text.end(), ' '));
      EXPECT_LE(spaces, 11) << h.snippet;
    } else {
      // These bodies have four tokens, fewer than the window of 12, so the snippet is the whole
      // body without an ellipsis.
      EXPECT_EQ(h.snippet, "n" + h.id.substr(1) + " the <mark>ledger</mark> &amp; co");
    }
  }
}

}  // namespace
}  // namespace desktop::index
