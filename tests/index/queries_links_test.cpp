/*
 * Checks the index queries for wikilinks, graph edges, backlinks, note metadata, tags and front
 * matter properties. Text and property helpers are tested on plain values without a database. The
 * other tests build on IndexFixture: they insert rows, call a query on db and compare the returned
 * structs or their JSON form. Each test gets a new fixture object, so rows never carry over. Where
 * a query's order is not fixed, results are compared as sets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "index/queries.h"
#include "queries_fixture.h"

namespace desktop::index {
namespace {

// The stem ends at the first # or |, whichever comes earlier, and is trimmed before the suffix
// goes. The suffix is removed repeatedly (a.md.md gives a) and only in lower case (A.MD stays).
// Trimming also covers the three-byte ideographic space.
TEST(WikilinkStem, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Note#Heading|Alias", "Note"},
      {"Project Plan|the plan", "Project Plan"},
      {"  Projects/Plan.md  ", "Projects/Plan"},
      {"  a.md  ", "a"},
      {"a.md.md", "a"},
      {"A.MD", "A.MD"},
      {"a|b#c", "a"},
      {"a#b|c", "a"},
      {"|x", ""},
      {"#x", ""},
      {".md", ""},
      {" \t\xe3\x80\x80 ", ""},
      {"x.md ", "x"},
      {" x .md", "x "},  // what the removal leaves is not trimmed again
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(wikilink_stem(in), out) << in;
  EXPECT_EQ(wikilink_segment("a/b/c"), "c");
  EXPECT_EQ(wikilink_segment("abc"), "abc");
  EXPECT_EQ(wikilink_segment("a/"), "");
  // The escape character is itself escaped; otherwise a backslash in a name would change the
  // meaning of what follows it in a LIKE pattern.
  EXPECT_EQ(like_escape("50%_a\\b"), "50\\%\\_a\\\\b");
}

class Wikilinks : public desktop::test::IndexFixture {
 protected:
  // Returns a dash both for no match and for a failed query; the failure is also reported by the
  // EXPECT. ASSERT cannot be used because it needs a function returning void.
  std::string resolve(const std::string& name) {
    auto r = find_wikilink_target(db, name);
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok() || !*r) return "-";
    return (*r)->path;
  }
};

// One set of rows serves all steps, so a name reaches a later step only when no row satisfies an
// earlier one. Old/Topic has no note at that path and is then found by its last segment, Topic.
TEST_F(Wikilinks, ResolutionSteps) {
  add_note("n1", "Projects/Plan.md", "Projects plan");
  add_note("n2", "Deep/Folder/Other.md", "Other");
  add_note("n3", "x.md", "My Plan");
  add_note("n4", "work/Project Plan.md", "PP");
  add_note("n5", "New/Topic.md", "Topic");
  // The literal is split because b and e are hex digits and would be read as part of the escape.
  add_note("n6", "\xc3\x9c" "ber.md", "U");
  add_note("n7", "2024/x1.md", "Meeting Notes");
  // This note and the next differ in one character: an unescaped underscore would match both.
  add_note("n8", "x/a_b.md", "AB");
  add_note("n9", "x/axb.md", "AXB");
  // With a live percent sign, the name 50% would match this note instead of nothing.
  add_note("n10", "x/50offer.md", "Offer");
  // The longer path goes in first: 16 characters against 13 for b/c/image.png, so insertion order
  // cannot explain the expected result.
  add_file("f1", "assets/image.png");
  add_file("f2", "b/c/image.png");
  add_file("f3", "a/pic.png");
  add_file("f4", "b/c/pic.png");
  add_file("f5", "x/50%.png");
  add_file("f6", "x/50a.png");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"projects/plan", "Projects/Plan.md"},               // step 1, ASCII case folded
      {"Projects/Plan.md#h|alias", "Projects/Plan.md"},
      {"Other", "Deep/Folder/Other.md"},                   // step 2, any folder
      {"Old/Topic", "New/Topic.md"},                       // step 2 looks at the segment
      {"Project Plan|the plan", "work/Project Plan.md"},
      {"my plan", "x.md"},                                 // step 3, by title
      {"meeting notes", "2024/x1.md"},
      {"image.png", "b/c/image.png"},                      // step 4, shortest path in characters
      {"pic.png", "a/pic.png"},
      {"\xc3\xbc" "ber", "-"},                            // only ASCII folds
      {"a_b", "x/a_b.md"},                                 // escaped: never x/axb.md
      {"a%b", "-"},
      {"50%", "-"},
      {"50%.png", "x/50%.png"},
      {"50_.png", "-"},
      {"nothing", "-"},
      {"|alias", "-"},
      {"   ", "-"},
  };
  for (const auto& [name, path] : cases) EXPECT_EQ(resolve(name), path) << name;
}

TEST_F(Wikilinks, RootNoteOfTheNameComesBeforeFolders) {
  // Inserted before the root note, so taking the first row would give the wrong answer.
  add_note("n1", "Deep/Plan.md", "deep");
  add_note("n2", "Plan.md", "root");
  EXPECT_EQ(resolve("Plan"), "Plan.md");  // step 1 finds it first
}

TEST_F(Wikilinks, EmptyStemTouchesNoTable) {
  // With the table gone, a query on notes fails, so success for #top shows that an empty stem
  // returns early. The last check, with a real name, proves that the drop has this effect.
  exec("DROP TABLE notes");
  auto r = find_wikilink_target(db, "#top");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(find_wikilink_target(db, "top").ok());
}

class Graph : public desktop::test::IndexFixture {
 protected:
  void SetUp() override {
    // The base opens db, so it must run before rows are added.
    desktop::test::IndexFixture::SetUp();
    add_note("a", "a.md", "Alpha");
    add_note("b", "b.md", "Beta");
    add_note("c", "c.md", "Gamma");
    add_link("a", "b", "to b");
    add_link("a", "b", "again b");
    add_link("b", "a", "back");
    add_link("a", std::nullopt, "", "missing");
    add_link("c", "c", "self");
    add_link("ghost", "b", "from nowhere");  // source without a notes row
  }
};

// Six links give four edges: the second a to b link collapses into the first, and the one without
// a target is left out. A self link and a source without a note both stay.
TEST_F(Graph, EdgesAreDistinctResolvedPairs) {
  auto edges = query_graph_edges(db);
  ASSERT_TRUE(edges.ok()) << edges.error();
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& e : *edges) got.insert({e.source, e.target});
  // The size is checked as well, since the set would hide a repeated edge.
  EXPECT_EQ(edges->size(), 4u);
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{"a", "b"}, {"b", "a"}, {"c", "c"}, {"ghost", "b"}}));
}

// A note's edges are those where it is either source or target. The self link of c is absent
// because c is not asked for.
TEST_F(Graph, EdgesForNotesKeepFirstSeenOrder) {
  auto none = note_graph_edges(db, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // The repeated a adds nothing: a brings two edges, b one more.
  auto ab = note_graph_edges(db, {"a", "a", "b"});
  ASSERT_TRUE(ab.ok()) << ab.error();
  auto a = note_graph_edges(db, {"a"});
  ASSERT_TRUE(a.ok());
  std::set<std::pair<std::string, std::string>> a_set;
  for (const auto& e : *a) a_set.insert({e.source, e.target});
  EXPECT_EQ(a_set, (std::set<std::pair<std::string, std::string>>{{"a", "b"}, {"b", "a"}}));
  // b adds only ghost -> b; the a/b pairs stay in a's place.
  ASSERT_EQ(ab->size(), 3u);
  EXPECT_EQ((*ab)[2].source, "ghost");
  auto json = serialize_graph_edges(*ab);
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(json[2], (Json{{"source", "ghost"}, {"target", "b"}}));
  EXPECT_EQ(json_dump(serialize_graph_edges({})), "[]");
}

TEST_F(Graph, BacklinksListEveryLinkByTitle) {
  auto b = query_backlinks(db, "b");
  ASSERT_TRUE(b.ok()) << b.error();
  // There is one entry per link, not per source note, so a appears twice.
  ASSERT_EQ(b->size(), 2u);  // the ghost source drops out of the join
  EXPECT_EQ((*b)[0].id, "a");
  EXPECT_EQ((*b)[1].id, "a");
  // Both rows have the same source title, so their order is left open.
  std::set<std::string> texts = {(*b)[0].link_text, (*b)[1].link_text};
  EXPECT_EQ(texts, (std::set<std::string>{"to b", "again b"}));
  auto c = query_backlinks(db, "c");
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->size(), 1u);
  EXPECT_EQ((*c)[0].link_text, "self");
  auto a = query_backlinks(db, "a");
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ(backlinks_json(*a)[0], (Json{{"id", "b"}, {"path", "b.md"}, {"title", "Beta"}, {"linkText", "back"}}));
  // This is the raw text of the unresolved link; backlinks go by target id, so nothing is found.
  auto nobody = query_backlinks(db, "missing");
  ASSERT_TRUE(nobody.ok());
  EXPECT_TRUE(nobody->empty());
}

class NoteFacts : public desktop::test::IndexFixture {};

// B is byte 0x42, a is 0x61 and the umlaut starts with 0xC3, which gives 2, 1, 4 after the
// untitled 3. An order ignoring case would put 1 before 2.
TEST_F(NoteFacts, TitlesInByteOrderNullFirst) {
  add_note("1", "1.md", "a");
  add_note("2", "2.md", "B");
  add_note("3", "3.md", std::nullopt);
  add_note("4", "4.md", "\xc3\xa4");
  auto t = note_titles(db);
  ASSERT_TRUE(t.ok()) << t.error();
  std::vector<std::string> ids;
  for (const auto& n : *t) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "2", "1", "4"}));
  EXPECT_EQ((*t)[0].title, "");
}

TEST_F(NoteFacts, MetaWithTagsInNameOrder) {
  add_note("n1", "Dir/Note.md", "Note", "", R"({"a":1})");
  // Added in reverse of the expected order, so that the result must come from sorting.
  add_tag("n1", "zeta");
  add_tag("n1", "Alpha");
  add_note("n2", "bare.md", std::nullopt);
  // add_note fills both columns, so NULL has to be set afterwards.
  exec("UPDATE notes SET sha256 = NULL, mtime = NULL WHERE id = 'n2'");
  auto m = query_note_meta(db, "Dir/Note.md");
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_TRUE(*m);
  EXPECT_EQ(note_meta_json(*m), (Json{{"id", "n1"},
                                      {"path", "Dir/Note.md"},
                                      {"title", "Note"},
                                      {"mtime", 7},
                                      {"sha256", std::string(64, 'a')},
                                      {"frontmatter", R"({"a":1})"},
                                      {"tags", {"Alpha", "zeta"}}}));
  auto bare = query_note_meta(db, "bare.md");
  ASSERT_TRUE(bare.ok());
  // NULL title, time and digest turn into empty or zero values, while missing front matter stays
  // null.
  EXPECT_EQ(note_meta_json(*bare), (Json{{"id", "n2"},
                                         {"path", "bare.md"},
                                         {"title", ""},
                                         {"mtime", 0},
                                         {"sha256", ""},
                                         {"frontmatter", nullptr},
                                         {"tags", Json::array()}}));
  // Paths match exactly here, unlike wikilinks, which fold ASCII case. No match is an empty
  // result, not an error.
  auto other_case = query_note_meta(db, "dir/note.md");
  ASSERT_TRUE(other_case.ok());
  EXPECT_FALSE(*other_case);
}

// x and y tie at three notes and B and a at one; ties go by bytes, so B comes before a. A tag
// without notes is still listed, with count 0.
TEST_F(NoteFacts, TagCountsMostUsedThenNameBytes) {
  for (int i = 0; i < 3; ++i) {
    add_note("n" + std::to_string(i), std::to_string(i) + ".md", "t");
    add_tag("n" + std::to_string(i), "y");
    add_tag("n" + std::to_string(i), "x");
  }
  add_tag("n0", "B");
  add_tag("n1", "a");
  add_tag("", "z");  // carried by no note
  auto all = list_tag_counts(db, 500);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(tag_counts_json(*all), (Json{{{"name", "x"}, {"count", 3}},
                                         {{"name", "y"}, {"count", 3}},
                                         {{"name", "B"}, {"count", 1}},
                                         {{"name", "a"}, {"count", 1}},
                                         {{"name", "z"}, {"count", 0}}}));
  auto two = list_tag_counts(db, 2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->size(), 2u);
}

// Strings are trimmed and dropped when blank. Numbers keep their JSON form, so 2.0 does not become
// 2, and the largest unsigned 64-bit value stays exact. Null, arrays and objects have no text.
TEST(PropertyValueText, Table) {
  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {Json("  open "), "open"},
      {Json("  "), std::nullopt},
      {Json(""), std::nullopt},
      {Json(3), "3"},
      {Json(-3), "-3"},
      {Json(2.5), "2.5"},
      {Json(2.0), "2.0"},
      {Json(18446744073709551615ull), "18446744073709551615"},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json(nullptr), std::nullopt},
      {Json::array({1}), std::nullopt},
      {Json::object({{"a", 1}}), std::nullopt},
  };
  for (const auto& [item, text] : cases) EXPECT_EQ(property_value_text(item), text) << item.dump();
}

// Keeps the order of the texts, which the limit cases depend on.
std::vector<Json> parsed(std::initializer_list<const char*> texts) {
  std::vector<Json> out;
  for (const char* t : texts) out.push_back(Json::parse(t));
  return out;
}

// Only top-level keys of objects count; the array and the string holding the word status add
// nothing. Keys differing in case stay apart.
TEST(PropertyKeys, CountsNotesPerKeyThenBytes) {
  auto keys = count_property_keys(
      parsed({R"({"status":"open","tags":["a"]})", R"({"status":"done","Status":"x"})", R"(["status"])", R"("status")"}));
  EXPECT_EQ(property_key_counts_json(keys), (Json{{{"key", "status"}, {"count", 2}},
                                                  {{"key", "Status"}, {"count", 1}},
                                                  {{"key", "tags"}, {"count", 1}}}));
}

// The first two notes both give open, listed once. From the list, done, 3 and true remain; null,
// the inner list, the object and the blank string fall away. A nested key, or one in other case,
// does not match.
TEST(PropertyValues, RulesAndOrder) {
  auto values = parsed({R"({"status":" open "})", R"({"status":"open"})",
                        R"({"status":["done",3,true,null,["in"],{"o":1},"  "]})", R"({"status":2.5})",
                        R"({"Status":"other"})", R"({"nested":{"status":"deep"}})", R"(["x"])"});
  EXPECT_EQ(collect_property_values(values, "status", 200),
            (std::vector<std::string>{"2.5", "3", "done", "open", "true"}));
  EXPECT_TRUE(collect_property_values(values, "missing", 200).empty());
  EXPECT_TRUE(collect_property_values(values, "STATUS", 200).empty());
  // The number 2 and the string 2 share one text, while 2.0 is a value of its own.
  EXPECT_EQ(collect_property_values(parsed({R"({"n":2})", R"({"n":2.0})", R"({"n":"2"})"}), "n", 200),
            (std::vector<std::string>{"2", "2.0"}));
}

TEST(PropertyValues, LimitTakesTheFirstMetThenSorts) {
  std::vector<Json> values;
  // Adding 1000 keeps every number at four digits, so byte order equals numeric order.
  for (int i = 299; i >= 0; --i) values.push_back(Json{{"k", "v" + std::to_string(1000 + i)}});
  auto got = collect_property_values(values, "k", 200);
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.front(), "v1100");  // v1299 .. v1100 were met first
  EXPECT_EQ(got.back(), "v1299");
  // The limit also cuts inside a list: a and b fill it, so c is dropped and 0 is not taken
  // although it would sort first.
  auto within = collect_property_values(parsed({R"({"k":["a","b","c"]})", R"({"k":"0"})"}), "k", 2);
  EXPECT_EQ(within, (std::vector<std::string>{"a", "b"}));
}

class Properties : public desktop::test::IndexFixture {};

// Notes 2, 4 and 5 are skipped: broken text, text after the object, and nesting of 128 levels.
// Note 3 is valid JSON but has no keys, and 7 has no front matter. In 6 the surrounding spaces are
// accepted and the repeated key counts once, so status reaches 2 through notes 1 and 6.
TEST_F(Properties, InvalidFrontMatterIsSkipped) {
  add_note("1", "1.md", "a", "", R"({"status":"open","tags":["x"]})");
  add_note("2", "2.md", "b", "", "{not json");
  add_note("3", "3.md", "c", "", R"(["status"])");
  add_note("4", "4.md", "d", "", R"({"status":"done"} trailing)");
  add_note("5", "5.md", "e", "", std::string(128, '[') + std::string(128, ']'));
  add_note("6", "6.md", "f", "", R"(  {"status":"open","status":"late"}  )");
  add_note("7", "7.md", "g");
  auto keys = list_property_key_counts(db);
  ASSERT_TRUE(keys.ok()) << keys.error();
  EXPECT_EQ(property_key_counts_json(*keys),
            (Json{{{"key", "status"}, {"count", 2}}, {{"key", "tags"}, {"count", 1}}}));
  auto vals = distinct_property_values(db, "status", 200);
  ASSERT_TRUE(vals.ok());
  EXPECT_NE(std::find(vals->begin(), vals->end(), "open"), vals->end());
  // done occurs only in note 4, which must be rejected whole, not read up to the trailing text.
  EXPECT_EQ(std::find(vals->begin(), vals->end(), "done"), vals->end());
  // One level less than note 5, to pin the depth limit from both sides.
  add_note("8", "8.md", "h", "", std::string(127, '[') + std::string(127, ']'));
  auto read = frontmatter_values(db);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->size(), 4u);  // 1, 3, 6 and the 127 levels of 8
}

TEST_F(Properties, BlobFrontMatterFailsTheCall) {
  add_note("1", "1.md", "a");
  // The x literal stores a blob instead of text. Unlike text that is not JSON, which skips just
  // that note, a wrong column type fails the whole call.
  exec("UPDATE notes SET frontmatter = x'7b7d'");
  EXPECT_FALSE(list_property_key_counts(db).ok());
  EXPECT_FALSE(distinct_property_values(db, "k", 200).ok());
}

}  // namespace
}  // namespace desktop::index
