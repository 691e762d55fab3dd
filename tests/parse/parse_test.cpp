/*
 * Drives the note parser with tables of inputs and exact expected results, from its single steps
 * up to whole notes. split_front_matter cuts a leading block off the text, front_matter_json turns
 * such a block into JSON text, and parse_markdown_note brings both together with title, tags and
 * links. HTML and plain notes go through their own entry points and come out without tags, links
 * or front matter. Text outside ASCII is mostly spelled as UTF-8 bytes, because key order, tag
 * order and link positions are settled in bytes. A failing table row prints its input, or the
 * start of it, to identify the row.
 */
#include "parse/parse.h"

#include <gtest/gtest.h>

#include <thread>

namespace desktop::parse {
namespace {

using Strings = std::vector<std::string>;

// A block needs "---" as the complete first line and a later line that is exactly "---", ended by
// LF, CRLF, a CR at the end of the text, or the end itself. If either is missing, the body is the
// input unchanged, so a byte order mark or a blank line in front turns the block off.
TEST(SplitFrontMatter, Table) {
  struct Case {
    std::string text;
    // nullopt means no block was found. An empty string is a different result: "---\n---\nBody"
    // has a block, with no bytes in it.
    std::optional<std::string> block;
    std::string body;
  } cases[] = {
      {"---\ntitle: A\n---\nBody", "title: A\n", "Body"},
      {"---\r\ntitle: A\r\n---\r\nBody", "title: A\r\n", "Body"},
      {"---\n", std::nullopt, "---\n"},
      {"---", std::nullopt, "---"},
      {"---\r\n", std::nullopt, "---\r\n"},
      {"---\ntitle: A\nBody", std::nullopt, "---\ntitle: A\nBody"},
      // "--- " and "----" do not close; a later "---" does.
      {"---\na: 1\n--- \nb: 2\n----\n---\nBody", "a: 1\n--- \nb: 2\n----\n", "Body"},
      {"---\na: 1\n--- \n", std::nullopt, "---\na: 1\n--- \n"},
      {"---\n---\nBody", "", "Body"},
      {"\xEF\xBB\xBF---\na: 1\n---\nBody", std::nullopt, "\xEF\xBB\xBF---\na: 1\n---\nBody"},
      {"\n---\na: 1\n---\n", std::nullopt, "\n---\na: 1\n---\n"},
      // Blank lines after the closing line never reach the body.
      {"---\na: 1\n---\n\r\n\nBody\n", "a: 1\n", "Body\n"},
      {"---\na: 1\n---", "a: 1\n", ""},
      {"---\na: 1\n---\r", "a: 1\n", ""},
      // "---" inside a line is passed over.
      {"---\nx: a---b\n---\n", "x: a---b\n", ""},
      {"--- \na: 1\n---\n", std::nullopt, "--- \na: 1\n---\n"},
  };
  for (const auto& c : cases) {
    auto s = split_front_matter(c.text);
    // Presence is compared on its own so that an empty block and a missing one cannot pass for
    // each other. The contents are compared only when both exist, as dereferencing an empty
    // optional is undefined.
    EXPECT_EQ(s.block.has_value(), c.block.has_value()) << c.text;
    if (s.block && c.block) {
      EXPECT_EQ(*s.block, *c.block) << c.text;
    }
    EXPECT_EQ(s.body, c.body) << c.text;
  }
}

// Plain scalars are typed, so 0x1F becomes 31, while the quoted '2', a date and yes/no stay
// strings. A block without a value gives nullopt, not the text "null". One bad part refuses the
// whole block: a repeated key, .inf, a list as key or a second document.
TEST(FrontMatterJson, Table) {
  // "k: " takes 3 bytes and the line feed 1, so the filler is 4 short of the limit and the block
  // lands exactly on it. The row that appends one more byte must be refused.
  std::string big_value = "k: " + std::string(kMaxFrontMatterBytes - 4, 'x') + "\n";
  ASSERT_EQ(big_value.size(), kMaxFrontMatterBytes);
  std::string stars;  // exactly the 32 '*' allowed
  // Two '*' a round make 32 after 16 rounds. They sit inside a plain scalar, which shows that the
  // count goes by characters and not by real aliases. The scalar loses its trailing space, hence
  // the expected value one byte shorter than stars.
  for (int i = 0; i < 16; ++i) stars += "a * b * ";
  struct Case {
    std::string block;
    std::optional<std::string> json;
  } cases[] = {
      {"title: A\n", R"({"title":"A"})"},
      {"title: 2024\n", R"({"title":2024})"},
      // Keys come out in byte order at every level.
      {"b: 1\nZ: 2\na:\n  y: 1\n  x: [1, 2]\n", R"({"Z":2,"a":{"x":[1,2],"y":1},"b":1})"},
      {"\xC3\xA9: 1\nz: 2\n", "{\"z\":2,\"\xC3\xA9\":1}"},
      {"a: true\nb: null\nc: ~\nd: 1.5\ne: -3\nf: 0x1F\ng: '2'\nh: \"x\\ty\"\ni:\n", R"({"a":true,"b":null,"c":null,"d":1.5,"e":-3,"f":31,"g":"2","h":"x\ty","i":null})"},
      {"s: |\n  line\n", R"({"s":"line\n"})"},
      {"date: 2024-01-02\nyes: no\n", R"({"date":"2024-01-02","yes":"no"})"},
      {"just text\n", R"("just text")"},
      {"- a\n- b\n", R"(["a","b"])"},
      {"1: one\n", R"({"1":"one"})"},
      {"base: &b {x: 1}\ncopy: *b\n", R"({"base":{"x":1},"copy":{"x":1}})"},
      // Comments only, blank, invalid, duplicate keys, JSON-less values.
      {"# only a comment\n", std::nullopt},
      {"  \n\t\n", std::nullopt},
      {"", std::nullopt},
      {"a: [1, 2\n", std::nullopt},
      {"a: b: c\n", std::nullopt},
      {"a: 1\na: 2\n", std::nullopt},
      {"x: .inf\n", std::nullopt},
      {"? [a, b]\n: c\n", std::nullopt},
      {"a: *nothing\n", std::nullopt},
      {"a: 1\n--- \nb: 2\n", std::nullopt},
      // The limits: size and the '&'/'*' count are checked before reading.
      {big_value, "{\"k\":\"" + std::string(kMaxFrontMatterBytes - 4, 'x') + "\"}"},
      {big_value + "x", std::nullopt},
      {"v: " + stars + "\n", "{\"v\":\"" + stars.substr(0, stars.size() - 1) + "\"}"},
      {"v: " + stars + "&\n", std::nullopt},
      {"v: " + stars + "*\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The message is cut to 80 bytes because the size rows are as long as the limit itself.
    EXPECT_EQ(front_matter_json(c.block), c.json) << c.block.substr(0, 80);
  }
}

// Deep nesting and aliases that multiply must both end in nullopt, without using up the stack or
// memory.
TEST(FrontMatterJson, HostileNestingAndAliasesStayBounded) {
  // Far deeper than any note needs: refused, not a stack overflow.
  std::string deep(100000, '[');
  // The closing brackets match the opening ones, so a syntax error cannot be what refuses this
  // text.
  EXPECT_EQ(yaml_to_json_text(deep + std::string(100000, ']')), std::nullopt);
  std::string nested;
  // Line i is indented by 2 * i spaces, which puts each key inside the one above: 200 nested
  // mappings.
  for (int i = 0; i < 200; ++i) nested += std::string(static_cast<std::size_t>(i) * 2, ' ') + "k:\n";
  EXPECT_EQ(yaml_to_json_text(nested), std::nullopt);
  // The other side of the depth limit: 40 nested lists under one key must still convert.
  std::string ok = "a: " + std::string(40, '[') + std::string(40, ']') + "\n";
  EXPECT_TRUE(yaml_to_json_text(ok).has_value());

  // Billion laughs: each level doubles the one before.
  std::string laughs = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level names the one before nine times, so l11 written out would hold 10 * 9^11 elements,
  // about 3 * 10^11, from a text of a few hundred bytes.
  for (int i = 1; i < 12; ++i) {
    auto p = std::to_string(i - 1);
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" + p + ", *l" + p + ", *l" + p +
              ", *l" + p + ", *l" + p + ", *l" + p + ", *l" + p + ", *l" + p + ", *l" + p + "]\n";
  }
  EXPECT_EQ(yaml_to_json_text(laughs), std::nullopt);
  // Within a whole note the refusal shows as absent front matter; the note itself is still
  // returned.
  EXPECT_EQ(parse_markdown_note("---\n" + laughs + "---\nBody", "f").frontmatter, std::nullopt);
}

struct NoteCase {
  std::string text;
  std::string title;
  Strings tags;
  std::optional<std::string> frontmatter = std::nullopt;
  // Left unset by rows that are not about the body; check() then skips the comparison. An unset
  // frontmatter, in contrast, demands that the note has none.
  std::optional<std::string> body = std::nullopt;
};

// The caller's title is "fallback", so a row expecting that word shows that neither the front
// matter nor a heading supplied a title.
void check(const NoteCase& c) {
  auto n = parse_markdown_note(c.text, "fallback");
  EXPECT_EQ(n.title, c.title) << c.text;
  EXPECT_EQ(n.tags, c.tags) << c.text;
  EXPECT_EQ(n.frontmatter, c.frontmatter) << c.text;
  if (c.body) {
    EXPECT_EQ(n.body, *c.body) << c.text;
  }
}

// The title comes from a front matter string, else from the first "# " heading of the body, else
// from the caller. It is trimmed, while the JSON keeps the spaces. A number, a list or a blank
// string is passed over, so "title: 2024" gives way to the heading. The heading search does not
// skip code fences, and the white space after '#' may be a line feed, which is why "#\nText" gives
// "Text".
TEST(ParseMarkdown, FrontMatterTitleAndBody) {
  NoteCase cases[] = {
      {"---\ntitle: A\n---\nBody", "A", {}, R"({"title":"A"})", "Body"},
      {"---\r\ntitle: A\r\n---\r\nBody", "A", {}, R"({"title":"A"})", "Body"},
      {"---\ntitle: \"  Spaced  \"\n---\n# Heading\n", "Spaced", {}, R"({"title":"  Spaced  "})"},
      {"---\ntitle: 2024\n---\n# Heading\n", "Heading", {}, R"({"title":2024})"},
      {"---\ntitle: 2024\n---\nno heading", "fallback", {}, R"({"title":2024})"},
      {"---\ntitle: [a]\n---\n", "fallback", {}, R"({"title":["a"]})"},
      {"---\ntitle: '  '\n---\n# H\n", "H", {}, R"({"title":"  "})"},
      // Invalid or null front matter: absent, body still after the block.
      {"---\na: [1\n---\nBody", "fallback", {}, std::nullopt, "Body"},
      {"---\n# just a comment\n---\nBody", "fallback", {}, std::nullopt, "Body"},
      {"---\n---\nBody", "fallback", {}, std::nullopt, "Body"},
      {"\xEF\xBB\xBF---\ntitle: A\n---\n", "fallback", {}, std::nullopt, "\xEF\xBB\xBF---\ntitle: A\n---\n"},
      {"---\ntitle: A\n", "fallback", {}, std::nullopt, "---\ntitle: A\n"},
      // Headings.
      {"intro\n#   Title   \nmore", "Title", {}},
      {"## Two\n# One\n", "One", {}},
      {"#Title\n", "fallback", {"Title"}},
      {"#\nText\n", "Text", {}},
      {"# First\n# Second\n", "First", {}},
      {"```\n# In code\n```\n", "In code", {}},
      {"#\t\xE3\x80\x80Wide\xE3\x80\x80\n", "Wide", {}},
      // A heading that trims to nothing leaves the fallback.
      {"#  ", "fallback", {}},
  };
  for (const auto& c : cases) check(c);
}

// A front matter string is split at commas and white space; from a list only the strings count. An
// inline '#' starts no tag directly after a letter or a slash, as in a#b and path/#x. The tag
// needs something other than digits, so #123 is dropped and #123a kept, and it may contain '/',
// '-' and '_' but ends at a '.'.
TEST(ParseMarkdown, Tags) {
  NoteCase cases[] = {
      {"---\ntags: \"a, #b  c\"\n---\n", "fallback", {"a", "b", "c"}, R"({"tags":"a, #b  c"})"},
      {"---\ntags: [x, 2, \"#y\"]\n---\n", "fallback", {"x", "y"}, R"({"tags":["x",2,"#y"]})"},
      {"---\ntags: 5\n---\n", "fallback", {}, R"({"tags":5})"},
      {"---\ntags:\n  - '##deep'\n  - ' sp '\n  - '#'\n---\n", "fallback", {"deep", "sp"},
       R"({"tags":["##deep"," sp ","#"]})"},
      // Merged with inline tags, sorted by bytes, unique, case kept.
      {"---\ntags: [b, Tag]\n---\n#tag #b #a", "fallback", {"Tag", "a", "b", "tag"}, R"({"tags":["b","Tag"]})"},
      {"#123 #123a a#b path/#x #a/b #tag.", "fallback", {"123a", "a/b", "tag"}},
      {"#x-y_z #_u #-v (#p) #\xC3\xA9t\xC3\xA9 \xC3\xA9#no", "fallback", {"-v", "_u", "p", "x-y_z", "\xC3\xA9t\xC3\xA9"}},
      // Code and comments hide tags: fenced, indented, inline, commented.
      {"```\n#incode [[hidden]]\n```\n`#inline`", "fallback", {}},
      {"`#a` #b\n    #indented\n\t#tabbed\n<!-- #c --> #d", "fallback", {"b", "d"}},
      {"~~~\n#open", "fallback", {}},
      {"`x`#after \\`#escaped`", "fallback", {"after", "escaped"}},
      {"#a#b", "fallback", {"a"}},
      {"#\xD9\xA3x", "fallback", {"\xD9\xA3x"}},  // Arabic-Indic digit, then a letter
      {"#\xD9\xA3\xD9\xA4", "fallback", {}},
  };
  for (const auto& c : cases) check(c);
}

// An expected link is the target, the trimmed text between the brackets, and the byte offset of
// "[[". The target ends at the first '#' or '|', and an empty one gives no link. In "[[a]] and
// ![[a]]" the second offset is 11, the bracket, not 10, the '!'.
TEST(ParseMarkdown, Links) {
  struct Case {
    // A shorter run of marks, or one followed by text, does not close a fence, and an unclosed
    // fence or comment hides the rest. Four spaces or a tab hide a line even below a list item. A
    // backslash keeps a backtick from opening code, unless that backslash is itself escaped.
    std::string text;
    // Links stay in text order and repeats are kept, so the whole vector is compared.
    std::vector<ParsedLink> links;
  } cases[] = {
      {"[[Note#Section|Shown]]", {{"Note", "Note#Section|Shown", 0}}},
      {"x [[ Note ]]", {{"Note", "Note", 2}}},
      {"[[#Section]] [[|x]] [[  ]]", {}},
      {"[[a]] and ![[a]]", {{"a", "a", 0}, {"a", "a", 11}}},
      {"[[a\nb]] [[c]]", {{"c", "c", 8}}},
      {"[[[[x]]", {{"[[x", "[[x", 0}}},
      // Positions count from the first byte of the whole text.
      {"---\ntitle: A\n---\n\n[[x]]", {{"x", "x", 18}}},
      {"---\ninvalid: [\n---\n[[x]]", {{"x", "x", 19}}},
      // Code and comments hide links.
      {"```\n[[in]]\n```\n[[out]]", {{"out", "out", 15}}},
      {"`[[x]]` [[y]]", {{"y", "y", 8}}},
      {"<!-- [[x]] --> [[y]]", {{"y", "y", 15}}},
      {"<!-- [[x]]", {}},
      {"\\`[[x]]`", {{"x", "x", 2}}},
      {"\\\\`[[x]]`", {}},
      {"    [[x]]\n\t[[y]]\n- item\n    [[z]]\n[[w]]", {{"w", "w", 34}}},
      {"```\n[[a]]\n[[b]]", {}},
      {"~~~~\n[[a]]\n~~~\n[[b]]\n~~~~ \n[[c]]", {{"c", "c", 27}}},
      {"```js\n[[a]]\n``` x\n[[b]]\n```\n[[c]]", {{"c", "c", 28}}},
      {"   ```\n[[a]]\n```\n[[b]]", {{"b", "b", 17}}},
      {"    ```\n[[a]]", {{"a", "a", 8}}},
      // Code opens no link that a later real link would be swallowed by.
      {"Type `[[` to link, as in [[Real]]", {{"Real", "Real", 25}}},
      {"`[[Note]]` makes a link", {}},
      {"```\n[[a\n```\n]] [[b]]", {{"b", "b", 15}}},
      {"`![[img.png]]` and ![[a.png]]", {{"a.png", "a.png", 20}}},
      {"    ![[x]]\n![[y]]", {{"y", "y", 12}}},
      // A link partly inside code is skipped as a whole.
      {"`x [[a` ]] [[b]]", {{"b", "b", 11}}},
      {"``[[a]]` [[b]]", {{"a", "a", 2}, {"b", "b", 9}}},
  };
  for (const auto& c : cases) {
    auto n = parse_markdown_note(c.text, "");
    EXPECT_EQ(n.links, c.links) << c.text;
  }
}

// The title is the caller's, even when empty. A '#' or "[[" in an HTML note is ordinary text after
// stripping, and a plain note keeps its "---" block in the body.
TEST(ParseMarkdown, OtherNoteKinds) {
  auto h = parse_html_note("<p>Hi <b>#tag</b> [[x]]</p>", "Page");
  EXPECT_EQ(h.title, "Page");
  EXPECT_EQ(h.body, "Hi #tag [[x]]");
  EXPECT_TRUE(h.tags.empty());
  EXPECT_TRUE(h.links.empty());
  EXPECT_FALSE(h.frontmatter);

  std::string text = "---\ntitle: T\n---\n# H #t [[x]]";
  auto p = plain_note(text, "");
  EXPECT_EQ(p.title, "");
  EXPECT_EQ(p.body, text);
  EXPECT_TRUE(p.tags.empty());
  EXPECT_TRUE(p.links.empty());
  EXPECT_FALSE(p.frontmatter);
}

// A tag breaks words like white space does, and a run of both becomes one space, with U+00A0 and
// U+3000 counted as white space. Script and style elements go with their contents in any letter
// case, an unclosed tag drops the rest of the text, and entities stay as written.
TEST(StripHtml, Table) {
  struct Case {
    std::string html;
    std::string text;
  } cases[] = {
      {"<p>Hi</p><b>there</b><script>var x = '<p>no</p>';</script><STYLE>p{}</STYLE>", "Hi there"},
      {"<SCRIPT src=x>alert(1)</ScRiPt>after", "after"},
      {"a<script>never closed", "a"},
      {"a<style", "a"},
      {"a<scrip", "a"},
      {"a <b unclosed", "a"},
      {"x&amp;y &lt;b&gt;", "x&amp;y &lt;b&gt;"},
      {"  one \n\t two\xC2\xA0three\xE3\x80\x80 ", "one two three"},
      {"\xC3\x84<i>\xC3\xB6</i>", "\xC3\x84 \xC3\xB6"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_html(c.html), c.text) << c.html;
}

// The ends are trimmed first and the leading '#' marks dropped afterwards, with no second trim: "#
// d" gives " d". If nothing is left, no tag is added.
TEST(AddFrontMatterTag, Table) {
  struct Case {
    std::string value;
    Strings tags;
  } cases[] = {
      {"a", {"a"}}, {"  #b ", {"b"}}, {"###c", {"c"}}, {"#", {}}, {"", {}}, {"# d", {" d"}}, {"\xC2\xA0x\xE3\x80\x80", {"x"}},
  };
  for (const auto& c : cases) {
    Strings tags;
    add_front_matter_tag(tags, c.value);
    EXPECT_EQ(tags, c.tags) << c.value;
  }
}

TEST(ParseMarkdown, SafeUnderConcurrentFirstUse) {
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized while they run. Each thread writes just its own
  // element, so no lock is needed.
  std::vector<ParsedNote> results(8);
  for (std::size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] { results[t] = parse_markdown_note("# T\n#tag [[x]]", "f"); });
  // Joining makes the results visible to this thread, and destroying a std::thread that is still
  // joinable would end the process.
  for (auto& th : threads) th.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.title, "T");
    EXPECT_EQ(r.tags, Strings{"tag"});
    ASSERT_EQ(r.links.size(), 1u);
  }
}

}  // namespace
}  // namespace desktop::parse
