// Splits and parses arbitrary note text; checks what callers rely on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "parse/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace desktop::parse;

  auto split = split_front_matter(text);
  // The body is always a tail of the text, and the block lies before it.
  if (split.body.data() + split.body.size() != text.data() + text.size()) std::abort();
  if (split.block && (split.block->data() < text.data() || split.block->data() + split.block->size() > split.body.data()))
    std::abort();

  auto note = parse_markdown_note(text, "fallback");
  if (note.body != split.body) std::abort();
  if (note.title.empty()) std::abort();
  for (const auto& link : note.links) {
    if (link.target.empty() || link.position + 4 > text.size()) std::abort();
    if (text.compare(link.position, 2, "[[") != 0) std::abort();
  }
  for (std::size_t i = 1; i < note.tags.size(); ++i)
    if (!(note.tags[i - 1] < note.tags[i])) std::abort();
  if (build_code_mask(split.body).size() != split.body.size()) std::abort();
  (void)strip_html(text);
  return 0;
}
