/*
 * Turns the text of a note into title, tags, links, body and front matter as JSON. A Markdown note
 * is split at its front matter; the block goes through a YAML reader under fixed limits, and the
 * body is scanned for tags and wikilinks on a copy whose code and comments are blanked. Blanking
 * keeps the length, so offsets found in the copy hold for the body. YAML that breaks a limit or
 * has no JSON form yields no front matter, and the rest of the note is still parsed. HTML and
 * plain notes fill in only the fallback title and the body.
 */
#include "parse/parse.h"

#include <re2/re2.h>
#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include "base/ascii.h"
#include "base/json.h"
#include "base/unicode.h"

namespace desktop::parse {
namespace {

// Front matter is stored with its object keys in ascending byte order at
// every level, whatever order the note wrote them in.
using SortedJson = nlohmann::json;

// Writes compact JSON on one line. Bytes that are not valid UTF-8 come out as U+FFFD; with the
// default handler dump would throw on them.
std::string dump_sorted(const SortedJson& v) { return v.dump(-1, ' ', false, SortedJson::error_handler_t::replace); }

// RE2's \s and \d are ASCII only; notes need the Unicode sets.
#define QUILL_WS R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"

const RE2& wikilink_re() {
  static const RE2 re(R"(\[\[([^\]\n]+)\]\])", RE2::Quiet);
  return re;
}

const RE2& heading_re() {
  static const RE2 re("(?m)^#[" QUILL_WS "]+(.+?)[" QUILL_WS "]*$", RE2::Quiet);
  return re;
}

// The `#` must open the text or follow a character that is no letter, number, `_` or `/`, so `a#b`
// gives nothing. Leading digits need a letter, `_`, `/` or `-` after them: `#2024` is no tag,
// `#2024-plan` is.
const RE2& tag_re() {
  static const RE2 re(R"((?:^|[^\p{L}\p{N}_/])#(\p{Nd}*[\p{L}_/-][\p{L}\p{N}_/-]*))", RE2::Quiet);
  return re;
}

#undef QUILL_WS

std::string_view sv(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// ---------------------------------------------------------------------------
// YAML → JSON over libyaml's event stream, with an explicit stack so that the
// nesting cap, not the C++ stack, bounds hostile input.

constexpr std::size_t kMaxYamlDepth = 64;
// Values built in all, aliases counted by the size of what they copy.
constexpr std::size_t kMaxYamlValues = 100000;

bool is_core_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> core_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// An empty string fails, which keeps a lone `-` or `+` from passing as the integer 0.
bool all_of_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

// [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+
std::optional<SortedJson> core_int(std::string_view s) {
  int base = 10;
  bool negative = false;
  std::string_view digits = s;
  // A base prefix excludes a sign: `0o17` is 15, while `-0x10` takes the decimal branch, fails on
  // the `x` and stays text.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    digits = s.substr(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    digits = s.substr(1);
  }
  if (!all_of_digits(digits, base)) return std::nullopt;
  std::string text(digits);
  // strtoull reports overflow through errno but does not reset it on success, so it is cleared
  // first.
  errno = 0;
  char* end = nullptr;
  unsigned long long magnitude = std::strtoull(text.c_str(), &end, base);
  if (errno != ERANGE) {
    if (!negative) return SortedJson(static_cast<std::uint64_t>(magnitude));
    // The smallest int64 has the magnitude 9223372036854775808, one more than the largest int64,
    // so negating it as a signed value would overflow; it gets its own case. Larger negative
    // magnitudes fall through to the double below.
    constexpr auto kMinMagnitude = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude < kMinMagnitude) return SortedJson(-static_cast<std::int64_t>(magnitude));
    if (magnitude == kMinMagnitude) return SortedJson(std::numeric_limits<std::int64_t>::min());
  }
  // An octal or hexadecimal number beyond 64 bits gives no integer; as a plain scalar it stays
  // text, since the float grammar stops at the letter.
  if (base != 10) return std::nullopt;
  // Too large for 64 bits: keep it as a number all the same.
  double d = std::strtod(std::string(s).c_str(), nullptr);
  if (!std::isfinite(d)) return std::nullopt;
  return SortedJson(d);
}

// NotRepresentable marks text that has the form of a float but no JSON number, such as `.inf`;
// resolve_scalar refuses it, whereas NotFloat lets a plain scalar become a string.
enum class FloatKind { NotFloat, Finite, NotRepresentable };

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?\.inf, \.nan
FloatKind core_float(std::string_view s, double& out) {
  std::string_view t = s;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return FloatKind::NotRepresentable;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return FloatKind::NotRepresentable;
  std::size_t i = 0;
  // Moves past a run of digits and returns its length, so that the caller can demand at least one.
  // `.5`, `1.` and `1.e3` pass; `.` and `1e` do not.
  auto digits = [&] {
    std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - from;
  };
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return FloatKind::NotFloat;
  } else {
    if (digits() == 0) return FloatKind::NotFloat;
    if (i < t.size() && t[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    if (digits() == 0) return FloatKind::NotFloat;
  }
  if (i != t.size()) return FloatKind::NotFloat;
  out = std::strtod(std::string(s).c_str(), nullptr);
  return std::isfinite(out) ? FloatKind::Finite : FloatKind::NotRepresentable;
}

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// A plain scalar resolves by the core schema; quoted and block scalars are
// strings; the core tags force their type. Other tags are ignored.
bool resolve_scalar(const yaml_event_t& ev, SortedJson& out) {
  std::string_view value(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
  std::string_view tag = ev.data.scalar.tag ? reinterpret_cast<const char*>(ev.data.scalar.tag) : "";
  bool plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
  std::string_view core;
  if (tag.substr(0, kTagPrefix.size()) == kTagPrefix) core = tag.substr(kTagPrefix.size());
  if (core == "str" || tag == "!") {
    out = std::string(value);
    return true;
  }
  if (core == "null") {
    // A forced type that the text does not fit is an error, not a fallback to string: `!!int abc`
    // makes read_yaml give up on the whole text.
    if (!is_core_null(value)) return false;
    out = nullptr;
    return true;
  }
  if (core == "bool") {
    auto b = core_bool(value);
    if (!b) return false;
    out = *b;
    return true;
  }
  if (core == "int") {
    auto i = core_int(value);
    if (!i) return false;
    out = std::move(*i);
    return true;
  }
  if (core == "float") {
    double d = 0;
    // Under this tag integers count as floats: `!!float 3` gives 3.0 and `!!float 0x10` gives
    // 16.0.
    if (auto i = core_int(value)) {
      out = i->get<double>();
      return true;
    }
    if (core_float(value, d) != FloatKind::Finite) return false;
    out = d;
    return true;
  }
  if (!plain) {
    out = std::string(value);
    return true;
  }
  if (is_core_null(value)) {
    out = nullptr;
    return true;
  }
  if (auto b = core_bool(value)) {
    out = *b;
    return true;
  }
  // Integers are tried before floats because the float grammar matches `12` too and would turn it
  // into 12.0.
  if (auto i = core_int(value)) {
    out = std::move(*i);
    return true;
  }
  double d = 0;
  switch (core_float(value, d)) {
    case FloatKind::Finite:
      out = d;
      return true;
    case FloatKind::NotRepresentable:
      return false;  // JSON has no infinity or NaN
    case FloatKind::NotFloat:
      break;
  }
  out = std::string(value);
  return true;
}

// Owns the libyaml parser. It must not be copied, since two destructors would then free the same
// buffers.
struct Parser {
  yaml_parser_t p;
  bool ready = false;
  Parser() { ready = yaml_parser_initialize(&p) != 0; }
  ~Parser() {
    if (ready) yaml_parser_delete(&p);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// Owns one event. `live` is set only after a successful parse call. The event is freed at the end
// of each loop turn, so any text needed later must be copied out before that.
struct Event {
  yaml_event_t e{};
  bool live = false;
  ~Event() {
    if (live) yaml_event_delete(&e);
  }
};

// A finished anchored value and the number of values in it, itself included; an alias adds that
// number to the total.
struct Anchored {
  SortedJson value;
  std::size_t count = 0;
};

struct Frame {
  SortedJson value;
  std::optional<std::string> key;  // mappings: the key waiting for its value
  std::string anchor;
  std::size_t count_before = 0;
};

// Runs libyaml's events through a stack of open containers: a start pushes a frame, an end pops it
// and hands the finished value to the frame beneath, and with no frame left the value becomes the
// root. Malformed YAML, a second document, a crossed limit or a shape without a JSON form gives
// nothing at all, never a partial result.
std::optional<SortedJson> read_yaml(std::string_view text) {
  Parser parser;
  if (!parser.ready) return std::nullopt;
  yaml_parser_set_encoding(&parser.p, YAML_UTF8_ENCODING);
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());

  std::vector<Frame> stack;
  std::map<std::string, Anchored, std::less<>> anchors;
  std::optional<SortedJson> root;
  std::size_t documents = 0;
  std::size_t count = 0;

  // Hands a finished value to its parent. False on a shape JSON cannot take.
  auto deliver = [&](SortedJson v) -> bool {
    if (stack.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& top = stack.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(v));
      return true;
    }
    // In a mapping, deliveries alternate: one value is stored as the waiting key, the next goes in
    // under it and clears the key, so that the one after is a key again.
    if (!top.key) {
      if (!v.is_string()) return false;  // only scalar keys map to JSON
      std::string k = v.get<std::string>();
      if (top.value.contains(k)) return false;  // keys must be unique
      top.key = std::move(k);
      return true;
    }
    top.value[*top.key] = std::move(v);
    top.key.reset();
    return true;
  };
  auto expecting_key = [&] { return !stack.empty() && stack.back().value.is_object() && !stack.back().key; };

  for (;;) {
    Event ev;
    if (!yaml_parser_parse(&parser.p, &ev.e)) return std::nullopt;
    ev.live = true;
    switch (ev.e.type) {
      case YAML_STREAM_END_EVENT:
        return root;
      case YAML_NO_EVENT:
        return std::nullopt;
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        break;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return std::nullopt;  // one document only
        break;
      case YAML_SCALAR_EVENT: {
        if (++count > kMaxYamlValues) return std::nullopt;
        SortedJson v;
        if (expecting_key()) {
          // Keys keep the text as written: `1: x` has the key "1".
          v = std::string(reinterpret_cast<const char*>(ev.e.data.scalar.value), ev.e.data.scalar.length);
        } else if (!resolve_scalar(ev.e, v)) {
          return std::nullopt;
        }
        if (ev.e.data.scalar.anchor) anchors[reinterpret_cast<const char*>(ev.e.data.scalar.anchor)] = {v, 1};
        if (!deliver(std::move(v))) return std::nullopt;
        break;
      }
      case YAML_ALIAS_EVENT: {
        auto it = anchors.find(std::string_view(reinterpret_cast<const char*>(ev.e.data.alias.anchor)));
        // A container's anchor is recorded only when the container ends, so an alias from inside
        // it finds no entry, or an earlier one of the same name, and no cycle can arise.
        if (it == anchors.end()) return std::nullopt;
        // The size is added and checked before the copy is made, so aliases to aliases cannot grow
        // the tree past the cap. With an anchored `[1, 2]`, ten aliases add 30.
        count += it->second.count;
        if (count > kMaxYamlValues) return std::nullopt;
        if (!deliver(it->second.value)) return std::nullopt;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (expecting_key()) return std::nullopt;  // a list or map as a key
        if (stack.size() >= kMaxYamlDepth) return std::nullopt;
        if (++count > kMaxYamlValues) return std::nullopt;
        bool seq = ev.e.type == YAML_SEQUENCE_START_EVENT;
        const yaml_char_t* anchor = seq ? ev.e.data.sequence_start.anchor : ev.e.data.mapping_start.anchor;
        Frame f;
        f.value = seq ? SortedJson::array() : SortedJson::object();
        if (anchor) f.anchor = reinterpret_cast<const char*>(anchor);
        // `count` already includes this container, so one is taken off to keep it in its own size.
        // For `[1, 2]` as the first value this is 0, the end event finds `count` at 3, and the
        // size is 3.
        f.count_before = count - 1;
        stack.push_back(std::move(f));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        if (stack.empty()) return std::nullopt;
        Frame f = std::move(stack.back());
        stack.pop_back();
        if (f.key) return std::nullopt;
        if (!f.anchor.empty()) anchors[f.anchor] = {f.value, count - f.count_before};
        if (!deliver(std::move(f.value))) return std::nullopt;
        break;
      }
    }
  }
}

// Bounds the input before libyaml sees it: first the block's bytes, then its `&` and `*`
// characters, counted wherever they stand, even in quoted text. A block that is blank or resolves
// to null, such as `~`, counts as no front matter.
std::optional<SortedJson> front_matter_value(std::string_view block) {
  if (unicode::trim(block).empty()) return std::nullopt;
  if (block.size() > kMaxFrontMatterBytes) return std::nullopt;
  auto expanding = std::count_if(block.begin(), block.end(), [](char c) { return c == '&' || c == '*'; });
  if (static_cast<std::size_t>(expanding) > kMaxAnchorAliasBytes) return std::nullopt;
  std::optional<SortedJson> v;
  try {
    v = read_yaml(block);
  } catch (...) {
    return std::nullopt;  // the parse must never fail on a note
  }
  if (!v || v->is_null()) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------------------
// Code mask.

constexpr std::uint8_t kFlag = 1;

// What a line starts with: leading spaces, the first other character and how often that repeats in
// a row. For two spaces, three backticks and `cpp`, indent is 2, run is 3 and run_end is 5.
struct LineShape {
  std::size_t indent = 0;
  char c = 0;
  std::size_t run = 0;
  std::size_t run_end = 0;  // offset in the line just after the run
};

LineShape shape_of(std::string_view line) {
  LineShape s;
  while (s.indent < line.size() && line[s.indent] == ' ') ++s.indent;
  if (s.indent == line.size()) return s;
  s.c = line[s.indent];
  std::size_t j = s.indent;
  while (j < line.size() && line[j] == s.c) ++j;
  s.run = j - s.indent;
  s.run_end = j;
  return s;
}

bool fence_like(const LineShape& s) { return s.indent <= 3 && (s.c == '`' || s.c == '~') && s.run >= 3; }

// Flags whole lines, line feeds included: fenced blocks with their fence lines, and outside them
// lines that start with four spaces or a tab. A fence that is not closed runs to the end of the
// body.
void block_pass(std::string_view body, std::vector<std::uint8_t>& mask) {
  bool in_fence = false;
  char fence_char = 0;
  std::size_t fence_run = 0;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t nl = body.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? body.size() : nl + 1;
    std::string_view line = body.substr(start, end - start);
    LineShape s = shape_of(line);
    bool flag = false;
    if (in_fence) {
      flag = true;
      // A closing fence uses the opening character, is at least as long and has only white space
      // after it. Three backticks inside a block opened with four are therefore content.
      if (fence_like(s) && s.c == fence_char && s.run >= fence_run && unicode::trim(line.substr(s.run_end)).empty())
        in_fence = false;
    } else if (fence_like(s)) {
      flag = true;
      in_fence = true;
      fence_char = s.c;
      fence_run = s.run;
    } else {
      flag = (line.size() >= 4 && line.substr(0, 4) == "    ") || line[0] == '\t';
    }
    if (flag) std::fill(mask.begin() + static_cast<std::ptrdiff_t>(start), mask.begin() + static_cast<std::ptrdiff_t>(end), kFlag);
    start = end;
  }
}

// Inline code and comments. A closing run is searched only up to the next
// byte the block pass flagged, and only this pass flags anything else, always
// behind the scan; so within one clear stretch the candidates for a run
// length can be listed once and walked with a cursor that only moves forward.
// That keeps many unmatched runs linear instead of rescanning to the end of
// the stretch from every one of them.
void inline_pass(std::string_view body, std::vector<std::uint8_t>& mask, std::size_t& steps) {
  const std::size_t n = body.size();
  struct Candidates {
    std::vector<std::size_t> starts;
    std::size_t cursor = 0;
  };
  std::unordered_map<std::size_t, Candidates> by_length;
  std::size_t stretch_end = 0;  // end of the clear stretch the lists describe

  // Lists the maximal backtick runs of the clear stretch starting at `from`.
  auto index_stretch = [&](std::size_t from) {
    by_length.clear();
    std::size_t i = from;
    while (i < n && !mask[i]) {
      ++steps;
      if (body[i] != '`') {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < n && !mask[j] && body[j] == '`') ++j, ++steps;
      by_length[j - i].starts.push_back(i);
      i = j;
    }
    stretch_end = i;
  };

  std::size_t i = 0;
  while (i < n) {
    ++steps;
    if (mask[i]) {
      ++i;
      continue;
    }
    // Past the indexed stretch the lists no longer apply, so they are rebuilt from here. As
    // stretch_end begins at 0, the first clear byte takes this path too.
    if (i >= stretch_end) index_stretch(i);
    // The end is sought in the raw body, so a comment may run across flagged code lines; without
    // `-->` it takes the rest of the body. Between a comment and a code span, the one that opens
    // first wins, because the scan jumps past its end.
    if (body[i] == '<' && n - i >= 4 && body.compare(i, 4, "<!--") == 0) {
      std::size_t close = body.find("-->", i + 4);
      std::size_t end = close == std::string_view::npos ? n : close + 3;
      std::fill(mask.begin() + static_cast<std::ptrdiff_t>(i), mask.begin() + static_cast<std::ptrdiff_t>(end), kFlag);
      i = end;
      continue;
    }
    if (body[i] != '`') {
      ++i;
      continue;
    }
    // One backslash makes the backtick literal; two escape each other and leave it able to open
    // code. Only the one escaped backtick is skipped, so the rest of its run is tried as a shorter
    // opener.
    std::size_t backslashes = 0;
    while (backslashes < i && body[i - 1 - backslashes] == '\\') ++backslashes, ++steps;
    if (backslashes % 2 == 1) {
      ++i;
      continue;
    }
    std::size_t run_end = i;
    while (run_end < n && !mask[run_end] && body[run_end] == '`') ++run_end, ++steps;
    std::size_t len = run_end - i;
    std::optional<std::size_t> closing;
    if (auto it = by_length.find(len); it != by_length.end()) {
      // Passes over starts before the end of the opening run, the run itself among them. In
      // ``a`b`` the run of two at 0 skips its own entry and takes the one at 5, while the single
      // backtick at 3 sits in another list; bytes 0 to 6 are flagged.
      auto& c = it->second;
      while (c.cursor < c.starts.size() && c.starts[c.cursor] < run_end) ++c.cursor, ++steps;
      if (c.cursor < c.starts.size()) closing = c.starts[c.cursor];
    }
    // An unmatched run is skipped as a whole, so that its tail cannot open a shorter span.
    if (!closing) {
      i = run_end;
      continue;
    }
    std::size_t end = *closing + len;
    std::fill(mask.begin() + static_cast<std::ptrdiff_t>(i), mask.begin() + static_cast<std::ptrdiff_t>(end), kFlag);
    i = end;
  }
}


std::string_view cut_before(std::string_view s, char c) {
  auto at = s.find(c);
  return at == std::string_view::npos ? s : s.substr(0, at);
}

}  // namespace

// The block opens only at the very first byte and ends at a line that is exactly `---`; without
// one the whole text is body. Both results are views, so `text` must outlive them. The line breaks
// after the closing line are dropped from the body, which remains a suffix of `text`;
// parse_markdown_note relies on that for its offsets.
FrontMatterSplit split_front_matter(std::string_view text) {
  FrontMatterSplit whole{std::nullopt, text};
  std::size_t open = 0;
  if (text.size() >= 4 && text.substr(0, 4) == "---\n") {
    open = 4;
  } else if (text.size() >= 5 && text.substr(0, 5) == "---\r\n") {
    open = 5;
  } else {
    return whole;
  }
  std::string_view rest = text.substr(open);
  std::size_t at = 0;
  for (;;) {
    std::size_t found = rest.find("---", at);
    if (found == std::string_view::npos) return whole;
    bool line_start = found == 0 || rest[found - 1] == '\n';
    std::size_t after = found + 3;
    bool line_end = after == rest.size() || rest[after] == '\n' || rest[after] == '\r';
    if (line_start && line_end) {
      while (after < rest.size() && (rest[after] == '\r' || rest[after] == '\n')) ++after;
      return {rest.substr(0, found), rest.substr(after)};
    }
    at = found + 1;
  }
}

// `#work` and `work` give the same tag; a value of only `#` signs or white space adds nothing.
void add_front_matter_tag(std::vector<std::string>& tags, std::string_view value) {
  std::string_view t = unicode::trim(value);
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  if (!t.empty()) tags.emplace_back(t);
}

std::optional<std::string> front_matter_json(std::string_view block) {
  auto v = front_matter_value(block);
  if (!v) return std::nullopt;
  return dump_sorted(*v);
}

// Unlike front_matter_json, this sets no bound on the bytes or on the `&` and `*` characters;
// read_yaml's caps on depth and values still apply.
std::optional<std::string> yaml_to_json_text(std::string_view yaml) {
  std::optional<SortedJson> v;
  try {
    v = read_yaml(yaml);
  } catch (...) {
    return std::nullopt;
  }
  if (!v || v->is_null()) return std::nullopt;
  return dump_sorted(*v);
}

// The block pass must come first, because the inline pass treats the bytes it flagged as limits
// that no code span crosses. `steps`, if given, receives the inline pass's work count, which shows
// how its cost grows with the input.
std::vector<std::uint8_t> build_code_mask(std::string_view body, std::size_t* steps) {
  std::vector<std::uint8_t> mask(body.size(), 0);
  block_pass(body, mask);
  std::size_t counted = 0;
  inline_pass(body, mask, counted);
  if (steps) *steps = counted;
  return mask;
}

std::string blank_code(std::string_view body) {
  std::string out(body);
  auto mask = build_code_mask(body);
  for (std::size_t i = 0; i < out.size(); ++i)
    if (mask[i]) out[i] = '\n';
  return out;
}

ParsedNote parse_markdown_note(std::string_view text, std::string_view fallback_title) {
  ParsedNote note;
  FrontMatterSplit split = split_front_matter(text);
  std::string_view body = split.body;
  // As the body is the tail of `text`, the difference in length is where it starts; links are
  // reported at offsets in the whole text.
  const std::size_t body_offset = text.size() - body.size();

  std::optional<SortedJson> fm;
  if (split.block) fm = front_matter_value(*split.block);
  if (fm) note.frontmatter = dump_sorted(*fm);

  // Tags: front matter first, then the body outside code and comments.
  std::vector<std::string> tags;
  if (fm && fm->is_object()) {
    if (auto it = fm->find("tags"); it != fm->end()) {
      if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        std::size_t from = 0;
        // Runs one step past the last character so that the final piece is added too. `a, #b`
        // gives `a`, an empty piece that is dropped, and `b`.
        for (std::size_t k = 0; k <= s.size(); ++k) {
          if (k == s.size() || s[k] == ',' || s[k] == ' ') {
            add_front_matter_tag(tags, std::string_view(s).substr(from, k - from));
            from = k + 1;
          }
        }
      } else if (it->is_array()) {
        for (const auto& e : *it)
          if (e.is_string()) add_front_matter_tag(tags, e.get_ref<const std::string&>());
      }
    }
  }
  // Code and comments are opaque: both patterns run over a copy of the body
  // in which every flagged byte is a line feed, which neither can match
  // inside. A wikilink can then neither start in code nor run across it, and
  // offsets stay those of the body.
  const std::string opaque = blank_code(body);
  {
    // Asking only for the whole match spares RE2 its slower submatch engines.
    // The tag is what follows the match's last '#': a tag holds no '#'.
    re2::StringPiece input(opaque.data(), opaque.size());
    re2::StringPiece m;
    std::size_t pos = 0;
    while (pos < opaque.size() && tag_re().Match(input, pos, opaque.size(), RE2::UNANCHORED, &m, 1)) {
      std::string_view whole = sv(m);
      tags.emplace_back(whole.substr(whole.rfind('#') + 1));
      pos = static_cast<std::size_t>(m.data() + m.size() - opaque.data());
    }
  }
  // unique removes only equal neighbours, so the sort has to come first; the order of the tags in
  // the note is not kept.
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  note.tags = std::move(tags);

  // Links (embeds too) outside code and comments.
  {
    // Group 1 is the match without its two brackets at each end.
    re2::StringPiece input(opaque.data(), opaque.size());
    re2::StringPiece m;
    std::size_t pos = 0;
    while (pos < opaque.size() && wikilink_re().Match(input, pos, opaque.size(), RE2::UNANCHORED, &m, 1)) {
      auto start = static_cast<std::size_t>(m.data() - opaque.data());
      pos = start + m.size();
      std::string_view link_text = unicode::trim(sv(m).substr(2, m.size() - 4));
      // For `[[Plan#Goals|see here]]`, cutting at `|` and then at `#` leaves the target `Plan`,
      // while the link text stays whole. `[[#Goals]]` has no target and is skipped.
      std::string_view target = unicode::trim(cut_before(cut_before(link_text, '|'), '#'));
      if (target.empty()) continue;
      note.links.push_back({std::string(target), std::string(link_text), body_offset + start});
    }
  }

  // Title: front matter, first level-1 heading, fallback. A heading that
  // trims to nothing gives no title of its own.
  if (fm && fm->is_object()) {
    // Only a string counts: `title: 2024` resolves to an integer and is passed over, so the
    // heading is tried next.
    if (auto it = fm->find("title"); it != fm->end() && it->is_string()) {
      std::string_view t = unicode::trim(it->get_ref<const std::string&>());
      if (!t.empty()) note.title = std::string(t);
    }
  }
  if (note.title.empty()) {
    re2::StringPiece input(body.data(), body.size());
    re2::StringPiece groups[2];
    if (heading_re().Match(input, 0, body.size(), RE2::UNANCHORED, groups, 2))
      note.title = std::string(unicode::trim(sv(groups[1])));
  }
  if (note.title.empty()) note.title = std::string(fallback_title);

  note.body = std::string(body);
  return note;
}

ParsedNote parse_html_note(std::string_view text, std::string_view fallback_title) {
  ParsedNote note;
  note.title = std::string(fallback_title);
  note.body = strip_html(text);
  return note;
}

ParsedNote plain_note(std::string_view text, std::string_view fallback_title) {
  ParsedNote note;
  note.title = std::string(fallback_title);
  note.body = std::string(text);
  return note;
}

// Works in two passes: the first replaces each tag by a space, and script and style elements
// together with their content; the second collapses white space and trims both ends.
// `<p>Hi</p><b>you</b>` becomes `Hi you`. Character references such as `&amp;` stay as written.
std::string strip_html(std::string_view html) {
  // Positions found in the lowered copy are used on `html`, so lowering must keep the length.
  const std::string lower = ascii_lower(html);
  std::string_view lw(lower);

  std::string stripped;
  stripped.reserve(html.size());
  const std::size_t n = html.size();
  std::size_t i = 0;
  // If the closing text does not follow, everything from the `<` on is dropped. The space keeps
  // words apart: `a<br>b` becomes `a b`.
  auto skip_to_after = [&](std::string_view closing) {
    std::size_t at = lw.find(closing, i);
    i = at == std::string_view::npos ? n : at + closing.size();
    stripped.push_back(' ');
  };
  while (i < n) {
    if (html[i] != '<') {
      stripped.push_back(html[i++]);
      continue;
    }
    if (n - i >= 7 && lw.compare(i, 7, "<script") == 0) {
      skip_to_after("</script>");
    } else if (n - i >= 6 && lw.compare(i, 6, "<style") == 0) {
      skip_to_after("</style>");
    } else {
      skip_to_after(">");
    }
  }

  std::string out;
  out.reserve(stripped.size());
  std::size_t k = 0;
  bool pending_space = false;
  while (k < stripped.size()) {
    std::size_t next = k;
    char32_t c = unicode::next_code_point(stripped, next);
    if (unicode::is_white_space(c)) {
      // A space is held back until another visible character comes, and is not noted while `out`
      // is empty, so the result has none at either end.
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(stripped, k, next - k);
    }
    k = next;
  }
  return out;
}

}  // namespace desktop::parse
