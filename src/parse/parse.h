// Note parsing: front matter, title, tags, wikilinks and the text the
// full-text index stores. Pure functions over text: no I/O, no logging, no
// failure result; bad input degrades to something left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::parse {

// One wikilink.
struct ParsedLink {
  std::string target;       // before the first '|', then before the first '#', trimmed; never empty
  std::string link_text;    // the whole text between "[[" and "]]", trimmed
  std::uint64_t position = 0;  // byte offset of "[[" from the start of the whole text

  bool operator==(const ParsedLink&) const = default;
};

// The result of every parser.
struct ParsedNote {
  std::string title;                       // never empty unless the fallback is
  std::vector<std::string> tags;           // without '#', ascending by bytes, unique
  std::vector<ParsedLink> links;           // in text order
  std::string body;                        // the text after the front-matter block
  std::optional<std::string> frontmatter;  // compact JSON, keys sorted by bytes
};

// A front-matter block is read only when it is at most this long and holds at
// most this many '&' and '*' bytes (anchors and aliases that could expand).
inline constexpr std::size_t kMaxFrontMatterBytes = 65536;
inline constexpr std::size_t kMaxAnchorAliasBytes = 32;

// `block` is the inner text between the opening and closing "---" lines
// (absent when there is no block); `body` follows the closing line with its
// line breaks skipped, or is the whole text. Both view into the input.
struct FrontMatterSplit {
  std::optional<std::string_view> block;
  std::string_view body;
};

FrontMatterSplit split_front_matter(std::string_view text);

// Markdown: front matter, title (front matter "title", first level-1 heading,
// fallback), tags (front matter, and the body outside code and comments),
// links and embeds outside code and comments.
ParsedNote parse_markdown_note(std::string_view text, std::string_view fallback_title);

// HTML: title = fallback, body = strip_html(text); nothing else.
ParsedNote parse_html_note(std::string_view text, std::string_view fallback_title);

// Anything else: title = fallback, body = text unchanged; nothing else.
ParsedNote plain_note(std::string_view text, std::string_view fallback_title);

// The readable text of an HTML document: tags, scripts and styles removed,
// white space collapsed to single spaces. Entities are left as they are.
std::string strip_html(std::string_view html);

// Trims `value`, drops every leading '#', and appends the rest unless empty.
void add_front_matter_tag(std::vector<std::string>& tags, std::string_view value);

// The front-matter block as compact JSON text with sorted keys, or nothing
// when the block is blank, over the limits, invalid YAML, not representable
// as JSON, or null.
std::optional<std::string> front_matter_json(std::string_view block);

// One YAML document as compact JSON text with sorted keys, or nothing. No size
// checks of its own beyond a nesting cap and a cap on values built through
// aliases; front_matter_json adds the limits above.
std::optional<std::string> yaml_to_json_text(std::string_view yaml);

// One flag per body byte: 1 where the byte belongs to a fenced or indented
// code block, inline code or an HTML comment.
std::vector<std::uint8_t> build_code_mask(std::string_view body);

// The body with every byte of the code mask turned into a line feed: what
// tags and wikilinks are read from, at the body's own offsets.
std::string blank_code(std::string_view body);

}  // namespace desktop::parse
