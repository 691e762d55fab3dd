/*
 * Checks UTF-8 validation and repair, white space, case mapping, normal forms and character
 * classes against fixed examples.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace desktop::unicode {
namespace {

// Repair puts in one replacement for each longest piece that could begin a character. \xE2\x82 is
// such a beginning and gives one; \xED cannot be followed by \xA0, so the surrogate's three bytes
// give three.
TEST(Utf8, ValidityTable) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9", true, "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                      // truncated: one replacement
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(Unicode, WhiteSpaceAndTrim) {
  for (char32_t c : {U'\t', U'\r', U' ', U'\u0085', U'\u00A0', U'\u2007', U'\u3000', U'\u202F'})
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  // These look blank or take no width, yet Unicode does not class them as white space, so trim
  // must leave them.
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E'}) EXPECT_FALSE(is_white_space(c));
  EXPECT_EQ(trim("\u3000 x y\u00A0\n"), "x y");
  EXPECT_EQ(trim(" \t "), "");
}

TEST(Unicode, CaseAndNormalForms) {
  EXPECT_EQ(to_lower("ÄBC"), "äbc");
  EXPECT_EQ(to_lower("İ"), "i\u0307");  // full lower-casing, not simple
  EXPECT_EQ(nfc("e\u0301"), "\u00e9");
  EXPECT_EQ(nfd("\u00e9"), "e\u0301");
  // One unit for the letter and a surrogate pair for the emoji.
  EXPECT_EQ(utf16_length("a\xF0\x9F\x98\x80"), 3u);
  EXPECT_TRUE(is_numeric(U'\u0663'));
  EXPECT_TRUE(is_alphabetic(U'ß'));
  EXPECT_FALSE(is_alphanumeric(U'-'));
}

}  // namespace
}  // namespace desktop::unicode
