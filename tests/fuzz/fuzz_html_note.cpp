// The HTML note parser: its readable text keeps no markup opening and no run,
// lead or tail of white space, stays valid UTF-8 and never grows past the
// input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.h"
#include "parse/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktop::parse;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Notes reach the parser as valid UTF-8 only.
  if (!desktop::unicode::is_valid_utf8(text)) return 0;
  const ParsedNote note = parse_html_note(text, "Fallback");
  const std::string& b = note.body;
  if (note.title != "Fallback" || !note.tags.empty() || !note.links.empty() || note.frontmatter) std::abort();
  if (b.find('<') != std::string::npos || b.find("  ") != std::string::npos) std::abort();
  if (!b.empty() && (b.front() == ' ' || b.back() == ' ')) std::abort();
  if (b.size() > text.size() || !desktop::unicode::is_valid_utf8(b)) std::abort();
  return 0;
}
