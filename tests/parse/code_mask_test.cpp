/*
 * Checks `build_code_mask`, which marks each byte of a Markdown text as code or clear. A table
 * fixes small cases, then random texts are compared with a plain reference that first flags fenced
 * and indented lines and then scans the rest for comments and backtick spans. The last tests use
 * many unmatched runs to check the result and to bound the number of steps.
 */
#include <gtest/gtest.h>

#include <random>

#include "parse/parse.h"

namespace desktop::parse {
namespace {

// Renders a mask as a string of '.' (clear) and 'x' (code), for readable tables.
std::string marks(std::string_view body) {
  auto mask = build_code_mask(body);
  std::string out;
  for (auto f : mask) out.push_back(f ? 'x' : '.');
  return out;
}

// A span closes only at a run of the same length, so "`a``" stays clear. An odd number of
// backslashes escapes the opening backtick and an even number does not. The end of a comment is
// sought after its four opening characters, so "<!-->x" is never closed and is code to the end.
TEST(CodeMask, Table) {
  struct Case {
    std::string body;
    std::string mask;
  } cases[] = {
      {"a `b` c", "..xxx.."},
      {"``a`b``", "xxxxxxx"},
      {"`a``", "...."},
      {"\\`a`", "...."},
      {"\\\\`a`", "..xxx"},
      {"`a\\`", "xxxx"},  // backslashes before a closing run do not matter
      {"<!--x-->y", "xxxxxxxx."},
      {"a<!--", ".xxxx"},
      {"<!--->", "xxxxxx"},
      {"<!-->x", "xxxxxx"},
      {"```\nx\n```\ny", "xxxxxxxxxx."},
      {"```\nx\n``\n", "xxxxxxxxx"},
      {"  ~~~\nx\n~~~ \t\ny", "xxxxxxxxxxxxxx."},
      {"    code\nx", "xxxxxxxxx."},
      {"\tc\nx", "xxx."},
      {"   \nx", "....."},
      // A code span does not run into a block-flagged line.
      {"`a\n    b\n`", "...xxxxxx."},
      {"`a\n`", "xxxx"},
  };
  for (const auto& c : cases) EXPECT_EQ(marks(c.body), c.mask) << c.body;
}

// The plain form of the inline pass: rescan from every opening run.
void reference_inline(std::string_view body, std::vector<std::uint8_t>& mask) {
  const std::size_t n = body.size();
  std::size_t i = 0;
  while (i < n) {
    // Needs the line pass to have run already: bytes it flagged cannot open a comment or a span.
    if (mask[i]) {
      ++i;
      continue;
    }
    if (body[i] == '<' && n - i >= 4 && body.compare(i, 4, "<!--") == 0) {
      // This search ignores the mask, so a comment runs on through flagged lines, and to the end
      // of the text if it is not closed.
      auto close = body.find("-->", i + 4);
      std::size_t end = close == std::string_view::npos ? n : close + 3;
      for (std::size_t k = i; k < end; ++k) mask[k] = 1;
      i = end;
      continue;
    }
    if (body[i] != '`') {
      ++i;
      continue;
    }
    std::size_t bs = 0;
    while (bs < i && body[i - 1 - bs] == '\\') ++bs;
    // Only the one backtick is escaped, so the scan moves on by a single byte. In "\``a`" the
    // second backtick still opens a span, which gives "..xxx".
    if (bs % 2 == 1) {
      ++i;
      continue;
    }
    std::size_t run_end = i;
    while (run_end < n && body[run_end] == '`') ++run_end;
    std::size_t len = run_end - i;
    std::size_t j = run_end;
    std::optional<std::size_t> close;
    // Stops at the first flagged byte, so a span cannot reach across a fenced or indented line.
    while (j < n && !mask[j]) {
      if (body[j] != '`') {
        ++j;
        continue;
      }
      std::size_t k = j;
      while (k < n && !mask[k] && body[k] == '`') ++k;
      if (k - j == len) {
        close = k;
        break;
      }
      j = k;
    }
    // Without a partner the whole run is skipped, so a shorter part of it is not tried as an
    // opener.
    if (!close) {
      i = run_end;
      continue;
    }
    for (std::size_t k = i; k < *close; ++k) mask[k] = 1;
    i = *close;
  }
}

std::vector<std::uint8_t> reference_mask(std::string_view body) {
  // Both passes in their plain form.
  std::vector<std::uint8_t> mask(body.size(), 0);
  std::size_t start = 0;
  bool in_fence = false;
  char fc = 0;
  std::size_t frun = 0;
  while (start < body.size()) {
    std::size_t nl = body.find('\n', start);
    // The line keeps its line feed, which is therefore flagged along with it.
    std::size_t end = nl == std::string_view::npos ? body.size() : nl + 1;
    std::string_view line = body.substr(start, end - start);
    std::size_t ind = 0;
    while (ind < line.size() && line[ind] == ' ') ++ind;
    char c = ind < line.size() ? line[ind] : 0;
    std::size_t r = ind;
    while (r < line.size() && line[r] == c) ++r;
    // Up to three spaces may stand before a fence of at least three equal characters.
    bool fence = ind <= 3 && (c == '`' || c == '~') && r - ind >= 3;
    bool flag = false;
    if (in_fence) {
      // Set before the closing test, so the closing line itself counts as code.
      flag = true;
      bool rest_blank = line.substr(r).find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
      // The closing run needs the same character, at least the opening length and only white space
      // after it. A fence opened with four backticks is not closed by three.
      if (fence && c == fc && r - ind >= frun && rest_blank) in_fence = false;
    } else if (fence) {
      flag = in_fence = true;
      fc = c;
      frun = r - ind;
    } else {
      // A line holds at least one byte here because `start` is below the size, so `line[0]` is
      // valid.
      flag = line.substr(0, 4) == "    " || line[0] == '\t';
    }
    if (flag)
      for (std::size_t k = start; k < end; ++k) mask[k] = 1;
    start = end;
  }
  reference_inline(body, mask);
  return mask;
}

TEST(CodeMask, SameAsRescanningOnRandomText) {
  // The fixed seed gives the same texts in each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  // Three of the thirteen entries are backticks, which makes runs and matching pairs common in
  // such short texts. Lengths go from 0 to 39, so the empty text is covered too.
  const char alphabet[] = {'`', '`', '`', '\\', '<', '!', '-', '>', '\n', ' ', 'a', '~', '\t'};
  for (int round = 0; round < 20000; ++round) {
    std::size_t len = rng() % 40;
    std::string body;
    for (std::size_t k = 0; k < len; ++k) body.push_back(alphabet[rng() % sizeof(alphabet)]);
    ASSERT_EQ(build_code_mask(body), reference_mask(body)) << '"' << body << '"';
  }
}

TEST(CodeMask, ManyUnmatchedRunsKeepTheirResult) {
  // Runs of 1..k backticks with no partner, then one pair that does match.
  std::string body;
  for (int k = 1; k <= 300; ++k) body += std::string(static_cast<std::size_t>(k), '`') + " x ";
  std::size_t pair = body.size();
  // No earlier run is 301 long, so only these two can match. The text starts with a single
  // backtick and has no line feed, so no fence comes into play.
  body += std::string(301, '`') + "y" + std::string(301, '`');
  auto mask = build_code_mask(body);
  for (std::size_t k = 0; k < pair; ++k) ASSERT_EQ(mask[k], 0) << k;
  for (std::size_t k = pair; k < body.size(); ++k) ASSERT_EQ(mask[k], 1) << k;
  EXPECT_EQ(build_code_mask(body), reference_mask(body));
}

TEST(CodeMask, InlineScanStaysLinearOnInputsMadeToDefeatIt) {
  // Unmatched runs of every length, runs behind long backslash rows, and
  // comment openers: a rescan from each run would step about n²/2 times.
  std::vector<std::string> bodies;
  std::string runs, slashes, mixed;
  for (int k = 1; k <= 600; ++k) runs += std::string(static_cast<std::size_t>(k), '`') + " a ";
  // Forty is even, so none of these backticks is escaped, yet finding that out means looking back
  // over the row.
  for (int k = 0; k < 3000; ++k) slashes += std::string(40, '\\') + "` ";
  // The third piece lacks the last dash of a comment opener, so the check begins and fails each
  // time.
  for (int k = 0; k < 20000; ++k) mixed += k % 3 == 0 ? "` " : k % 3 == 1 ? "``x" : "<!- ";
  for (const std::string* body : {&runs, &slashes, &mixed}) {
    std::size_t steps = 0;
    auto mask = build_code_mask(*body, &steps);
    EXPECT_EQ(mask.size(), body->size());
    // Counting steps instead of time keeps the bound independent of the machine's speed.
    EXPECT_LE(steps, 4 * body->size()) << body->size() << " bytes";
  }
}

}  // namespace
}  // namespace desktop::parse
