/*
 * Feeds small in-memory inputs to the extractor and checks the exact text and status that come
 * back. Lookup tests come first, then plain text, HTML, Word documents and presentations, with
 * archives built on the fly by ZipBuilder. Most cases go through run() and compare a whole
 * Extracted value, so a wrong status fails even when the text is right. Input size limits give
 * SkippedSize and no text, while the output cap shortens the text and leaves the status Ok.
 */
#include "extract/extract.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/unicode.h"
#include "extract_print.h"
#include "support/log_capture.h"
#include "support/zip_builder.h"

namespace desktop::extract {
namespace {

using test::ZipBuilder;

// The path is the same for all callers, so in these tests only the extension and the content
// decide the result.
Extracted run(std::string_view ext, std::string_view content) { return extract_text("/v/file", ext, content); }

// Lookups match the whole extension in lower case: "DOCX" and "tar.gz" both fall back to Other and
// "data". Class and kind are separate answers, so "png" has no parser class but still reports
// "image".
TEST(ExtractClass, ExactLookups) {
  struct Case {
    std::string_view ext;
    ExtractClass cls;
    std::string_view kind;
  };
  const Case cases[] = {
      {"md", ExtractClass::Text, "note"},          {"txt", ExtractClass::Text, "note"},
      {"canvas", ExtractClass::Text, "note"},      {"csv", ExtractClass::Text, "data"},
      {"json", ExtractClass::Text, "data"},        {"markdown", ExtractClass::Text, "note"},
      {"html", ExtractClass::Html, "text"},        {"htm", ExtractClass::Html, "text"},
      {"docx", ExtractClass::Docx, "office-doc"},  {"xlsx", ExtractClass::Xlsx, "spreadsheet"},
      {"xlsm", ExtractClass::Xlsx, "spreadsheet"}, {"pptx", ExtractClass::Pptx, "presentation"},
      {"zip", ExtractClass::Zip, "archive"},       {"pdf", ExtractClass::Pdf, "pdf"},
      {"png", ExtractClass::Other, "image"},       {"jfif", ExtractClass::Other, "image"},
      {"heif", ExtractClass::Other, "image"},      {"m4v", ExtractClass::Other, "video"},
      {"flac", ExtractClass::Other, "audio"},      {"", ExtractClass::Other, "data"},
      {"DOCX", ExtractClass::Other, "data"},       {"TXT", ExtractClass::Other, "data"},
      {"doc", ExtractClass::Other, "data"},        {"tar.gz", ExtractClass::Other, "data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_class(c.ext), c.cls) << c.ext;
    EXPECT_EQ(file_kind_name(c.ext), c.kind) << c.ext;
  }
}

TEST(TextStatus, NamesRoundTrip) {
  const std::pair<TextStatus, std::string_view> names[] = {{TextStatus::Pending, "pending"},
                                                          {TextStatus::Ok, "ok"},
                                                          {TextStatus::SkippedSize, "skipped_size"},
                                                          {TextStatus::Unsupported, "unsupported"},
                                                          {TextStatus::Error, "error"}};
  for (auto [s, name] : names) {
    EXPECT_EQ(text_status_name(s), name);
    EXPECT_EQ(parse_text_status(name), s);
  }
  // Parsing is case-sensitive, and an unknown name gives an empty optional instead of a default
  // status.
  EXPECT_EQ(parse_text_status("OK"), std::nullopt);
}

// All three inputs contain words, yet none reach the result. A PDF reports Unsupported, while an
// image or a file without an extension counts as finished: Ok with empty text.
TEST(ExtractText, ClassesWithoutReading) {
  EXPECT_EQ(run("pdf", "%PDF-1.7 words"), (Extracted{"", TextStatus::Unsupported}));
  EXPECT_EQ(run("png", "\x89PNG words"), (Extracted{"", TextStatus::Ok}));
  EXPECT_EQ(run("", "words"), (Extracted{"", TextStatus::Ok}));
}

// Both limits are inclusive. At exactly kTextInputLimit the input is accepted and its text cut to
// kOutputCharLimit; the input is ASCII, so size() equals the character count here.
TEST(ExtractText, InputLimitsPassAtTheLimit) {
  std::string text(kTextInputLimit, 'a');
  auto r = run("txt", text);
  EXPECT_EQ(r.status, TextStatus::Ok);
  EXPECT_EQ(r.text.size(), kOutputCharLimit);
  text.push_back('a');
  EXPECT_EQ(run("txt", text), (Extracted{"", TextStatus::SkippedSize}));
  EXPECT_EQ(run("html", text), (Extracted{"", TextStatus::SkippedSize}));

  // An archive of exactly 20 MiB is read; one byte more is not.
  auto build = [](std::size_t pad) {
    // The pad is stored with method 0, so one more pad byte makes the archive exactly one byte
    // longer. A compressed pad would break the size arithmetic below.
    return ZipBuilder().add("word/document.xml", "<w:p><w:t>hi</w:t></w:p>", 8).add("pad", std::string(pad, 'x'), 0).build();
  };
  // An empty pad measures what the headers and the document part cost; the rest of the limit is
  // then filled with padding.
  std::size_t overhead = build(0).size();
  std::string exact = build(kArchiveInputLimit - overhead);
  ASSERT_EQ(exact.size(), kArchiveInputLimit);
  EXPECT_EQ(run("docx", exact), (Extracted{"hi\n", TextStatus::Ok}));
  std::string over = build(kArchiveInputLimit - overhead + 1);
  EXPECT_EQ(run("docx", over), (Extracted{"", TextStatus::SkippedSize}));
  EXPECT_EQ(run("zip", over), (Extracted{"", TextStatus::SkippedSize}));
}

// Control characters other than tab, line feed and carriage return are dropped. The second input
// passes its length, 9, because it holds a NUL that would otherwise end the string. Its literals
// are split since a hex escape would swallow a following letter such as "c".
TEST(ExtractText, CleaningKeepsTabsAndLineEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\tb\nc\rd", "a\tb\nc\rd"},
      {std::string("a\0b\x0b" "c\x0c" "d\x01\x1f", 9), "abcd"},
      {"x\xff" "y\xc3", "x\xEF\xBF\xBDy\xEF\xBF\xBD"},     // each bad sequence becomes U+FFFD
      {"\xEF\xBB\xBF" "bom\x7f", "\xEF\xBB\xBF" "bom\x7f"},  // BOM and DEL stay
  };
  for (const auto& c : cases) EXPECT_EQ(run("md", c.in), (Extracted{c.out, TextStatus::Ok}));
}

TEST(ExtractText, OutputStopsAtTheCharacterCap) {
  // 600,000 kept characters, with a dropped one after each of the first 300,000.
  std::string in;
  // These are two bytes of é followed by a control character that cleaning removes.
  for (int i = 0; i < 300'000; ++i) in += "\xC3\xA9\x01";
  in += std::string(300'000, 'z');
  std::string expected;
  for (int i = 0; i < 300'000; ++i) expected += "\xC3\xA9";
  // 300,000 é and 200,000 z make 500,000 characters but 800,000 bytes. A cap that counted bytes,
  // or counted the dropped characters, would stop earlier.
  expected += std::string(200'000, 'z');
  auto r = run("txt", in);
  ASSERT_EQ(r.status, TextStatus::Ok);
  EXPECT_EQ(unicode::char_count(r.text), kOutputCharLimit);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both long strings.
  EXPECT_TRUE(r.text == expected);
}

// Script and style elements lose their content as well as their tags, whatever the case of the tag
// name. Inline tags add no space, and no line end follows the text.
TEST(ExtractText, HtmlIsStripped) {
  auto r = run("html", "<p>Hi <b>there</b></p><script>x()</script><STYLE>p{}</STYLE>");
  EXPECT_EQ(r, (Extracted{"Hi there", TextStatus::Ok}));
}

// Word input fails with Error both when it is no archive and when the archive lacks
// word/document.xml. A presentation without slides is treated differently and gives Ok.
TEST(ExtractText, DocxNeedsItsDocument) {
  EXPECT_EQ(run("docx", "just text"), (Extracted{"", TextStatus::Error}));
  auto other = ZipBuilder().add("word/styles.xml", "<w:t>x</w:t>").build();
  EXPECT_EQ(run("docx", other), (Extracted{"", TextStatus::Error}));
  // Only the body counts: headers are not read.
  auto doc = ZipBuilder()
                 .add("word/header1.xml", "<w:hdr><w:p><w:t>head</w:t></w:p></w:hdr>")
                 .add("word/document.xml", "<w:document><w:body><w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo</w:t></w:r></w:p>"
                                           "<w:p/><w:p></w:p><w:p><w:t>two</w:t></w:p></w:body></w:document>")
                 .build();
  EXPECT_EQ(run("docx", doc), (Extracted{"Hel lo\ntwo\n", TextStatus::Ok}));
}

// An exception from the parser becomes an Error result and one warning that names the file, so it
// does not reach the caller. The log capture has to exist before the call to see that warning.
TEST(ExtractText, FaultsAreContained) {
  test::LogCapture cap;
  auto r = run_contained("/vault/Report.docx", []() -> Extracted { throw std::length_error("boom"); });
  EXPECT_EQ(r, (Extracted{"", TextStatus::Error}));
  EXPECT_TRUE(cap->has(spdlog::level::warn, "desktop_lib::extract",
                       "[extract] /vault/Report.docx panicked while parsing; indexed by name only"));
  EXPECT_EQ(run_contained("/v/a", [] { return Extracted{"fine", TextStatus::Ok}; }).text, "fine");
}

TEST(ExtractText, PresentationsReadSlidesInOrder) {
  auto slide = [](std::string_view t) { return "<p:sld><a:p><a:r><a:t>" + std::string(t) + "</a:t></a:r></a:p></p:sld>"; };
  auto pptx = ZipBuilder()
                  .add("ppt/slides/slide10.xml", slide("ten"))
                  .add("ppt/slides/slide2.xml", slide("two"))
                  .add("ppt/slides/_rels/slide2.xml.rels", "<Relationships/>")
                  .add("ppt/notesSlides/notesSlide1.xml", slide("note"))
                  .add("ppt/slides/slide1.xml", slide("one"))
                  .add("ppt/slides/slide3.xml", "\xff not utf-8")
                  .build();
  // Slides sort by number, so 10 follows 2. Slide 3 is not valid UTF-8 and is left out without
  // changing the status, and neither the notes nor the relationships part adds text.
  EXPECT_EQ(run("pptx", pptx), (Extracted{"one\ntwo\nten\n", TextStatus::Ok}));
  EXPECT_EQ(run("pptx", ZipBuilder().add("x", "y").build()), (Extracted{"", TextStatus::Ok}));
}

}  // namespace
}  // namespace desktop::extract
