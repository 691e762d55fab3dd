/*
 * Checks how XML parts of office files become lines of text, first on bare XML strings and then
 * through whole workbooks and documents. Paragraphs and rows each turn into one trimmed line, and
 * those without text leave none. Shared strings are read into a table first, because worksheet
 * cells refer to it by zero-based index. Malformed XML ends the reading but keeps what was
 * finished before it. The later tests cover sheet order, the output cap and repeated part names.
 */
#include <gtest/gtest.h>

#include "extract/extract.h"
#include "extract_print.h"
#include "support/zip_builder.h"

namespace desktop::extract {
namespace {

using test::ZipBuilder;

// Text counts only inside t elements, matched by local name. Pieces are joined with one space
// unless the text so far already ends in white space, which is why "Hel" and "lo" come out as "Hel
// lo".
TEST(XmlParagraphText, Rules) {
  struct Case {
    const char* what;
    std::string xml;
    std::string text;
  };
  // Some rows depend on where the parser splits text. CDATA and a comment each break a run, so a,
  // b and c become separate pieces joined by spaces. A piece with an unknown entity is dropped
  // whole: "x &e; y" loses its x and y too, leaving only "z". In the nested row the depth goes
  // from 2 to 1 after "in", so "still" counts and "out" does not.
  const Case cases[] = {
      {"runs joined by a space", "<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo</w:t></w:r></w:p>", "Hel lo\n"},
      {"a run after a space gets none", "<w:p><w:t xml:space='preserve'>Hello </w:t><w:t>world</w:t></w:p>",
       "Hello world\n"},
      {"empty paragraphs leave no line", "<b><w:p><w:t>one</w:t></w:p><w:p></w:p><w:p/><w:p><w:t>two</w:t></w:p></b>",
       "one\ntwo\n"},
      {"breaks and tabs vanish", "<w:p><w:t>a</w:t><w:br/><w:tab/><w:t/><w:t>b</w:t></w:p>", "a b\n"},
      {"paragraph trimmed", "<w:p><w:t>  \t padded \n</w:t></w:p>", "padded\n"},
      {"any prefix, or none", "<x:p><p><a:t>one</a:t><t>two</t></p></x:p>", "one two\n"},
      {"text outside t ignored", "<w:p>loose<w:t>kept</w:t>also loose</w:p>", "kept\n"},
      {"references unescaped", "<w:p><w:t>a &amp; b &lt;&#x41;&#66;&gt; &quot;&apos;</w:t></w:p>",
       "a & b <AB> \"'\n"},
      {"CDATA and comments ignored", "<w:p><w:t>a<![CDATA[hidden]]>b<!-- c -->c</w:t></w:p>", "a b c\n"},
      {"nested t counts depth", "<w:p><w:t><w:t>in</w:t>still</w:t>out</w:p>", "in still\n"},
      {"stray end t stays at zero", "<w:p></w:t><w:t>x</w:t></w:p>", ""},
      {"unclosed paragraph flushed at the end", "<w:p><w:t>tail</w:t>", "tail\n"},
      {"mismatched end tag ends the reading", "<w:p><w:t>before</w:t></w:x><w:p><w:t>after</w:t></w:p>",
       "before\n"},
      {"entity from a document type not expanded",
       "<!DOCTYPE d [<!ENTITY e 'EXPANDED'>]><d><w:p><w:t>x &e; y</w:t><w:t>z</w:t></w:p></d>", "z\n"},
      {"declaration and byte-order mark",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:p><w:t>x</w:t></w:p>", "x\n"},
      {"declared encoding ignored", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><w:p><w:t>caf\xC3\xA9</w:t></w:p>",
       "caf\xC3\xA9\n"},
      {"no text", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_paragraph_text(c.xml), c.text) << c.what;
}

// Runs within one item are joined without a space, unlike runs in a paragraph: "ri" and "ch" give
// "rich", and the text under rPh is appended as well.
TEST(SharedStrings, Items) {
  EXPECT_EQ(read_shared_strings("<sst><si><t>plain</t></si><si><r><t>ri</t></r><r><t>ch</t></r><rPh><t>!</t></rPh></si>"
                                "<si/><si></si><si><t/></si></sst>"),
            (std::vector<std::string>{"plain", "rich!", "", ""}));
  // Malformed after its third item: the three items stay.
  EXPECT_EQ(read_shared_strings("<sst><si><t>a</t></si><si><t>b</t></si><si><t>c</t></si><si><t>d</x></si></sst>"),
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST(WorksheetText, Cells) {
  // Five entries, so the valid indexes are 0 to 4.
  const std::vector<std::string> table = {"zero", "one", "two", "three", "four"};
  struct Case {
    const char* what;
    std::string xml;
    std::string text;
  };
  // A cell typed s holds an index into the table, and white space or a plus sign around the number
  // is accepted: " 1 " gives "one" and "+4" gives "four". An index of 7, "x" or -1 adds nothing,
  // and a row left empty that way produces no line. The self-closing row guards against a v or t
  // that never closes, which would let the formula text after it leak into the output.
  const Case cases[] = {
      {"values and shared strings",
       "<row><c t='s'><v> 1 </v></c><c><v>2.5</v></c><c t='s'><v>+4</v></c></row>", "one 2.5 four\n"},
      {"index past the table adds nothing", "<row><c t='s'><v>7</v></c><c t='s'><v>x</v></c><c t='s'><v>-1</v></c></row>",
       ""},
      {"empty cells leave no gap", "<row><c><v>a</v></c><c/><c><v></v></c><c><v>b</v></c></row>", "a b\n"},
      {"formulas do not count", "<row><c><f>SUM(A1:A2)</f><v>3</v></c></row>", "3\n"},
      {"self-closing v and t open nothing",
       "<row><c><v/><f>SECRET()</f></c><c t='inlineStr'><is><t/></is><f>HIDDEN()</f></c></row>", ""},
      {"inline strings", "<row><c t='inlineStr'><is><t>inl</t></is></c></row>", "inl\n"},
      {"prefixed t attribute is not the type", "<row><c x:t='s'><v>1</v></c></row>", "1\n"},
      {"rows trimmed, one line each", "<d><row><c><v> a </v></c></row><row></row><row><c><v>b</v></c></row></d>",
       "a\nb\n"},
      {"unclosed row flushed at a parse error", "<row><c><v>kept</v></c></bad>", "kept\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(worksheet_text(c.xml, table), c.text) << c.what;
}

std::string sheet(std::string_view rows) { return "<worksheet><sheetData>" + std::string(rows) + "</sheetData></worksheet>"; }

// In sheet 1 the first cell is index 0, "alpha", while the second has no type, so its 1 stays a
// literal. Sheet 2 looks up index 1, "beta". Sheet 3 is not valid UTF-8 and is skipped with the
// status still Ok.
TEST(ExtractText, WorkbookSheetsAndSharedStrings) {
  auto xlsx = ZipBuilder()
                  .add("xl/sharedStrings.xml", "<sst><si><t>alpha</t></si><si><t>beta</t></si></sst>")
                  .add("xl/worksheets/sheet10.xml", sheet("<row><c><v>ten</v></c></row>"))
                  .add("xl/worksheets/sheet2.xml", sheet("<row><c t='s'><v>1</v></c></row>"))
                  .add("xl/worksheets/sheet1.xml", sheet("<row><c t='s'><v>0</v></c><c><v>1</v></c></row>"))
                  .add("xl/worksheets/sheet3.xml", "\xc3 broken")
                  .build();
  EXPECT_EQ(extract_text("/v/b.xlsx", "xlsx", xlsx), (Extracted{"alpha 1\nbeta\nten\n", TextStatus::Ok}));

  // Without a shared string table the reading goes on: the typed cell adds nothing and the literal
  // 9 is kept.
  auto no_table = ZipBuilder().add("xl/worksheets/sheet1.xml", sheet("<row><c t='s'><v>0</v></c><c><v>9</v></c></row>")).build();
  EXPECT_EQ(extract_text("/v/b.xlsm", "xlsm", no_table), (Extracted{"9\n", TextStatus::Ok}));
  EXPECT_EQ(extract_text("/v/b.xlsx", "xlsx", ZipBuilder().add("x", "").build()), (Extracted{"", TextStatus::Ok}));
}

TEST(ExtractText, RepeatedSharedStringsStopAtTheCap) {
  // One long string referenced by 50,000 cells of one row: half a gigabyte
  // if the row were built whole. The text ends at the cap instead.
  std::string word(10'000, 'w');
  std::string cells;
  for (int i = 0; i < 50'000; ++i) cells += "<c t=\"s\"><v>0</v></c>";
  auto xlsx = ZipBuilder()
                  .add("xl/sharedStrings.xml", "<sst><si><t>" + word + "</t></si></sst>")
                  .add("xl/worksheets/sheet1.xml", sheet("<row>" + cells + "</row>"))
                  .add("xl/worksheets/sheet2.xml", sheet("<row><c><v>never</v></c></row>"))
                  .build();
  auto r = extract_text("/v/b.xlsx", "xlsx", xlsx);
  ASSERT_EQ(r.status, TextStatus::Ok);
  ASSERT_EQ(r.text.size(), kOutputCharLimit);
  std::string expected;
  while (expected.size() < kOutputCharLimit) expected += word + " ";
  // One word and its space take 10,001 characters. After 49 of them 490,049 are used, so the cap
  // of 500,000 cuts the 50th word after 9,951 characters, and sheet 2 adds nothing.
  expected.resize(kOutputCharLimit);
  EXPECT_EQ(r.text, expected);
}

// The 300,000 pairs of "k " alone exceed the cap. Had the 100,000 leading spaces counted, only
// 400,000 characters of them would fit.
TEST(ExtractText, CapCountsTheTrimmedParagraph) {
  // Leading white space is trimmed away and does not count; inner spaces do.
  std::string run = std::string(100'000, ' ');
  for (int i = 0; i < 300'000; ++i) run += "k ";
  auto docx = ZipBuilder().add("word/document.xml", "<w:p><w:t>" + run + "</w:t></w:p><w:p><w:t>next</w:t></w:p>").build();
  auto r = extract_text("/v/a.docx", "docx", docx);
  ASSERT_EQ(r.status, TextStatus::Ok);
  std::string expected;
  while (expected.size() < kOutputCharLimit) expected += "k ";
  // The cap is an even number, so the expected text ends in a space: trimming does not shorten a
  // paragraph that was cut at the cap.
  expected.resize(kOutputCharLimit);
  EXPECT_TRUE(r.text == expected);
}

// Parts are listed once per archive entry but read by name, and a name resolves to its first
// entry. The first content therefore appears twice and the second entry's content not at all.
TEST(ExtractText, PartNamedTwiceIsReadTwice) {
  auto xlsx = ZipBuilder()
                  .add("xl/worksheets/sheet1.xml", sheet("<row><c><v>first</v></c></row>"))
                  .add("xl/worksheets/sheet1.xml", sheet("<row><c><v>shadowed</v></c></row>"))
                  .add("xl/worksheets/sheet2.xml", sheet("<row><c><v>second</v></c></row>"))
                  .build();
  EXPECT_EQ(extract_text("/v/b.xlsx", "xlsx", xlsx), (Extracted{"first\nfirst\nsecond\n", TextStatus::Ok}));
}

}  // namespace
}  // namespace desktop::extract
