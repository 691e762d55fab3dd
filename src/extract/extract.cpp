/*
 * Turns a file's bytes into plain text plus a status, with the reader chosen by extension.
 * `extract_text` checks the input size and runs `read_content` inside `run_contained`, which turns
 * an exception into an Error status. Text and HTML are decoded directly; for archives the
 * directory is checked first, and office members are then inflated and fed through expat handlers.
 * These gather a paragraph or row in a `LineBuffer` and flush it to one shared `Output`, whose
 * character cap lets the reading stop early. The public XML helpers run the same handlers without
 * that cap.
 */
#include "extract/extract.h"

#include <expat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <unordered_map>

#include "base/log.h"
#include "base/unicode.h"
#include "core/error.h"
#include "parse/parse.h"

namespace desktop::extract {

// ---------------------------------------------------------------- tables

ExtractClass extract_class(std::string_view ext) {
  // Matching is exact, so the extension must arrive in lower case and without its dot: both `MD`
  // and `.md` end up as Other.
  static constexpr std::array<std::string_view, 17> kText = {
      "md", "py", "rs", "go", "sh", "mdx", "txt", "csv", "tsv", "yml", "xml", "sql", "json", "yaml",
      "toml", "canvas", "markdown"};
  if (std::find(kText.begin(), kText.end(), ext) != kText.end()) return ExtractClass::Text;
  if (ext == "htm" || ext == "html") return ExtractClass::Html;
  if (ext == "docx") return ExtractClass::Docx;
  if (ext == "xlsx" || ext == "xlsm") return ExtractClass::Xlsx;
  if (ext == "pptx") return ExtractClass::Pptx;
  if (ext == "zip") return ExtractClass::Zip;
  if (ext == "pdf") return ExtractClass::Pdf;
  return ExtractClass::Other;
}

// The kind is separate from the extract class: `html` has kind `text` but class Html, and `py` has
// class Text but falls through to kind `data`.
std::string_view file_kind_name(std::string_view ext) {
  struct Kind {
    std::string_view ext;
    std::string_view kind;
  };
  static constexpr Kind kKinds[] = {
      {"md", "note"},        {"mdx", "note"},         {"txt", "note"},          {"canvas", "note"},
      {"markdown", "note"},  {"htm", "text"},         {"html", "text"},         {"png", "image"},
      {"jpg", "image"},      {"gif", "image"},        {"svg", "image"},         {"bmp", "image"},
      {"ico", "image"},      {"tif", "image"},        {"jpeg", "image"},        {"jfif", "image"},
      {"webp", "image"},     {"avif", "image"},       {"heic", "image"},        {"heif", "image"},
      {"tiff", "image"},     {"pdf", "pdf"},          {"mp4", "video"},         {"m4v", "video"},
      {"mov", "video"},      {"webm", "video"},       {"mp3", "audio"},         {"wav", "audio"},
      {"m4a", "audio"},      {"ogg", "audio"},        {"aac", "audio"},         {"flac", "audio"},
      {"zip", "archive"},    {"docx", "office-doc"},  {"xlsx", "spreadsheet"},  {"xlsm", "spreadsheet"},
      {"pptx", "presentation"}};
  for (const auto& k : kKinds)
    if (k.ext == ext) return k.kind;
  return "data";
}

std::string_view text_status_name(TextStatus s) {
  switch (s) {
    case TextStatus::Pending: return "pending";
    case TextStatus::Ok: return "ok";
    case TextStatus::SkippedSize: return "skipped_size";
    case TextStatus::Unsupported: return "unsupported";
    case TextStatus::Error: return "error";
  }
  // Reached only by a value outside the enumerators, which then reads as an error.
  return "error";
}

// Inverts `text_status_name` by trying each status, so the spellings live in one place. A new
// status must be added to this list too, or its name will not parse.
std::optional<TextStatus> parse_text_status(std::string_view text) {
  for (auto s : {TextStatus::Pending, TextStatus::Ok, TextStatus::SkippedSize, TextStatus::Unsupported,
                 TextStatus::Error})
    if (text_status_name(s) == text) return s;
  return std::nullopt;
}

namespace {

// ---------------------------------------------------------------- output

inline bool is_kept(char32_t c) { return c == 0x09 || c == 0x0A || c == 0x0D || c >= 0x20; }

// Sequence length by lead byte: 0xE2 gives 3. A stray continuation byte (0x80 to 0xBF) counts as
// one, so a scan moves on in any case.
inline std::size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Doubles as a mode: with this cap `Output` appends without cleaning or counting, is never full,
// and no line settles early.
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// Where extracted text goes. With a cap it cleans as it appends (control
// characters dropped) and refuses everything past the cap, so readers can
// stop the moment it is full instead of building text nobody keeps.
class Output {
 public:
  explicit Output(std::size_t cap) : cap_(cap) {}

  // The cap counts kept characters, not bytes. With cap 3, the input `a`, 0x01, `b`, `c`, `d`
  // stores `abc`: the control character is dropped without using up room and `d` is refused.
  void append(std::string_view s) {
    if (cap_ == kUnlimited) {
      text_.append(s);
      return;
    }
    std::size_t i = 0;
    while (i < s.size() && kept_ < cap_) {
      auto lead = static_cast<unsigned char>(s[i]);
      // The clamp keeps a sequence cut off at the end of `s` from being read past it.
      std::size_t n = std::min(utf8_len(lead), s.size() - i);
      // Only one-byte characters need the test, since everything from 0x20 up is kept.
      if (n == 1 && !is_kept(lead)) {
        ++i;
        continue;
      }
      text_.append(s.data() + i, n);
      i += n;
      ++kept_;
    }
  }
  bool full() const { return kept_ >= cap_; }
  // Kept characters still wanted.
  std::size_t remaining() const { return cap_ == kUnlimited ? kUnlimited : cap_ - kept_; }
  std::size_t size() const { return text_.size(); }
  std::string_view view() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  std::size_t cap_;
  std::size_t kept_ = 0;
  std::string text_;
};

// A paragraph or row being built: trimmed when flushed. It also counts the
// kept characters from its first to its last non-space character; once that
// reaches what the output still wants, later text cannot change the result.
class LineBuffer {
 public:
  // Tracks how long the trimmed line is at least. For `  ab c ` the leading spaces are ignored,
  // `ab` settles 2, the space waits in `trailing_`, and `c` settles both, giving 4, the length of
  // `ab c`. The last space stays unsettled because trimming may still remove it.
  void append(std::string_view s) {
    text_.append(s);
    std::size_t i = 0;
    while (i < s.size()) {
      char32_t c = unicode::next_code_point(s, i);
      std::size_t k = is_kept(c) ? 1 : 0;
      if (unicode::is_white_space(c)) {
        if (started_) trailing_ += k;
        continue;
      }
      settled_ += started_ ? trailing_ + k : k;
      started_ = true;
      trailing_ = 0;
    }
  }
  bool empty() const { return text_.empty(); }
  char back() const { return text_.back(); }
  bool settles(const Output& out) const { return settled_ >= out.remaining(); }

  // A line that is blank after trimming adds nothing, not even a newline. The newline counts
  // toward the cap like any other character, so a line that exactly fills the output ends without
  // one.
  void flush(Output& out) {
    auto t = unicode::trim(text_);
    if (!t.empty()) {
      out.append(t);
      out.append("\n");
    }
    text_.clear();
    started_ = false;
    settled_ = trailing_ = 0;
  }

 private:
  std::string text_;
  bool started_ = false;
  std::size_t settled_ = 0;
  std::size_t trailing_ = 0;
};

// `w:t` becomes `t`; a name without a prefix is returned whole. Handlers thus match elements
// whatever prefix the document chose.
std::string_view local_name(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// ---------------------------------------------------------------- XML events

// Pull-style events over expat: start (with a self-closing flag), end and
// text, where one text event is all character data between two pieces of
// markup. Names come raw because namespaces are not processed.
class XmlEvents {
 public:
  virtual ~XmlEvents() = default;
  virtual void start(std::string_view name, const XML_Char** attrs, bool self_closing) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view text) = 0;
  bool stop = false;  // set by a handler to end the reading
};

// Bridges expat's C callbacks to `XmlEvents`. Expat may split one run of characters over several
// calls, so the pieces collect in `text_` and are delivered just before the next markup is
// reported. The document is held as a view and must outlive the reader.
class XmlReader {
 public:
  XmlReader(std::string_view doc, XmlEvents& ev) : doc_(doc), ev_(ev) {}

  // Reads until the end, the first parse error or a handler's stop.
  void run() {
    // The content is UTF-8 whatever its declaration says.
    parser_ = XML_ParserCreate("UTF-8");
    if (parser_ == nullptr) throw std::bad_alloc();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlReader::on_start, &XmlReader::on_end);
    XML_SetCharacterDataHandler(parser_, &XmlReader::on_chars);
    XML_SetCdataSectionHandler(parser_, &XmlReader::on_cdata_start, &XmlReader::on_cdata_end);
    XML_SetCommentHandler(parser_, &XmlReader::on_comment);
    XML_SetProcessingInstructionHandler(parser_, &XmlReader::on_pi);
    // A default handler keeps expat from expanding entities declared in a
    // document type: only the predefined ones and character references count.
    XML_SetDefaultHandler(parser_, &XmlReader::on_default);

    // Pieces of 1 MiB keep each length within the int that `XML_Parse` takes, however large the
    // document is.
    constexpr std::size_t kChunk = 1 << 20;
    std::size_t at = 0;
    bool ok = true;
    // The body runs at least once, so an empty document still gets its final call. A stop
    // requested by a handler also makes `XML_Parse` report failure, which ends the loop.
    do {
      std::size_t n = std::min(kChunk, doc_.size() - at);
      bool last = at + n == doc_.size();
      ok = XML_Parse(parser_, doc_.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) ==
           XML_STATUS_OK;
      at += n;
    } while (ok && at < doc_.size());
    XML_ParserFree(parser_);
    parser_ = nullptr;
    // Thrown only after the parser has been freed, so a handler's exception leaks nothing.
    if (fault_) std::rethrow_exception(fault_);
    // Text gathered before the end or before a parse error is still delivered; after a stop the
    // handler wants no more.
    if (!ev_.stop) flush_text();
  }

 private:
  static XmlReader& self(void* p) { return *static_cast<XmlReader*>(p); }

  // Exceptions must not travel through expat's C frames. They are stored in `fault_`, the parser
  // is stopped, and `run` throws them again. The check at the top is needed because expat may
  // still make some callbacks after `XML_StopParser`.
  template <class F>
  void guarded(F&& f) {
    if (fault_ || ev_.stop) return;
    try {
      f();
    } catch (...) {
      fault_ = std::current_exception();
    }
    if (fault_ || ev_.stop) XML_StopParser(parser_, XML_FALSE);
  }

  // A run marked as failed is dropped as a whole, including the characters around the entity
  // reference. Both fields are reset either way, so the next run starts fresh.
  void flush_text() {
    if (!text_failed_ && !text_.empty()) ev_.text(text_);
    text_.clear();
    text_failed_ = false;
  }

  // Expat does not report this form, so the source bytes of the current event are examined. `<t/>`
  // at byte 10 has count 4 and ends at 14, and byte 12 is the slash; for `<t>` the byte at that
  // place is `t`. This relies on `doc_` being fed to the parser from its first byte without gaps.
  bool tag_self_closes() const {
    XML_Index at = XML_GetCurrentByteIndex(parser_);
    int count = XML_GetCurrentByteCount(parser_);
    if (at < 0 || count < 2) return false;
    auto end = static_cast<std::size_t>(at) + static_cast<std::size_t>(count);
    return end <= doc_.size() && doc_[end - 2] == '/';
  }

  static void XMLCALL on_start(void* p, const XML_Char* name, const XML_Char** attrs) {
    auto& r = self(p);
    r.guarded([&] {
      r.flush_text();
      // Delivering the pending text may itself set `stop`, and then the element must not be
      // reported.
      if (r.ev_.stop) return;
      bool empty = r.tag_self_closes();
      // expat reports a self-closing element as start plus end; the end is
      // the very next event and is not passed on.
      r.skip_end_ = empty;
      r.ev_.start(name, attrs, empty);
    });
  }
  static void XMLCALL on_end(void* p, const XML_Char* name) {
    auto& r = self(p);
    r.guarded([&] {
      r.flush_text();
      if (r.ev_.stop) return;
      if (r.skip_end_) {
        r.skip_end_ = false;
        return;
      }
      r.ev_.end(name);
    });
  }
  static void XMLCALL on_chars(void* p, const XML_Char* s, int len) {
    auto& r = self(p);
    r.guarded([&] {
      if (!r.in_cdata_) r.text_.append(s, static_cast<std::size_t>(len));
    });
  }
  static void XMLCALL on_cdata_start(void* p) {
    auto& r = self(p);
    r.guarded([&] {
      // A CDATA section counts as markup: it ends the run before it, and its own characters are
      // dropped in `on_chars`.
      r.flush_text();
      r.in_cdata_ = true;
    });
  }
  static void XMLCALL on_cdata_end(void* p) {
    auto& r = self(p);
    r.guarded([&] { r.in_cdata_ = false; });
  }
  static void XMLCALL on_comment(void* p, const XML_Char*) {
    auto& r = self(p);
    r.guarded([&] { r.flush_text(); });
  }
  static void XMLCALL on_pi(void* p, const XML_Char*, const XML_Char*) {
    auto& r = self(p);
    r.guarded([&] { r.flush_text(); });
  }
  static void XMLCALL on_default(void* p, const XML_Char* s, int len) {
    auto& r = self(p);
    r.guarded([&] {
      // A reference to a declared entity inside text: that text is not kept.
      if (len > 0 && s[0] == '&')
        r.text_failed_ = true;
      else
        r.flush_text();
    });
  }

  std::string_view doc_;
  XmlEvents& ev_;
  XML_Parser parser_ = nullptr;
  std::string text_;
  bool text_failed_ = false;
  bool in_cdata_ = false;
  bool skip_end_ = false;
  std::exception_ptr fault_;
};

void read_xml(std::string_view doc, XmlEvents& ev) { XmlReader(doc, ev).run(); }

// ---------------------------------------------------------------- XML readers

class ParagraphText final : public XmlEvents {
 public:
  explicit ParagraphText(Output& out) : out_(out) {}

  void start(std::string_view name, const XML_Char**, bool self_closing) override {
    // Self-closing elements bring no end event, so counting one here would leave `depth_` raised
    // for the rest of the document.
    if (!self_closing && local_name(name) == "t") ++depth_;
  }
  void end(std::string_view name) override {
    auto local = local_name(name);
    if (local == "t") {
      if (depth_ > 0) --depth_;
    } else if (local == "p") {
      // The flush comes first, so `full` is judged with this paragraph included.
      para_.flush(out_);
      stop = out_.full();
    }
  }
  void text(std::string_view t) override {
    if (depth_ == 0) return;
    // Pieces of one paragraph are joined by a space unless one is already there: `one` and `two`
    // give `one two`, and so do `one ` and `two`.
    if (!para_.empty() && para_.back() != ' ') para_.append(" ");
    para_.append(t);
    // Once the line alone fills the room left, the rest of the document cannot change the output,
    // so the reading ends here.
    if (para_.settles(out_)) finish();
  }
  // Runs on an early stop and again after the parse, where it saves a paragraph whose end tag was
  // never reached. A second call finds an empty buffer and adds nothing.
  void finish() {
    para_.flush(out_);
    stop = true;
  }

 private:
  Output& out_;
  LineBuffer para_;
  std::size_t depth_ = 0;
};

void paragraph_text(std::string_view xml, Output& out) {
  ParagraphText reader(out);
  read_xml(xml, reader);
  reader.finish();
}

// The shared strings of a workbook in one block: a table of many short
// items costs four bytes an item beyond its text.
class StringTable {
 public:
  // Only end offsets are stored; an item starts where the previous one ends. Adding `ab`, an empty
  // string and `c` gives the pool `abc` and ends {2, 2, 3}, so item 1 is the empty range [2,2) and
  // keeps its place.
  void add(std::string_view s) {
    pool_.append(s);
    ends_.push_back(static_cast<std::uint32_t>(pool_.size()));
  }
  std::size_t size() const { return ends_.size(); }
  // The index is not checked here; callers compare it with `size` first.
  std::string_view operator[](std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(pool_).substr(begin, ends_[i] - begin);
  }

 private:
  std::string pool_;  // at most one member's size, which fits 32 bits
  std::vector<std::uint32_t> ends_;
};

// Fills the table with one entry per closed `si`. The texts of several `t` elements inside it are
// joined with nothing between them, so `ab` and `cd` become `abcd`. Text outside a `t` is ignored.
class SharedStrings final : public XmlEvents {
 public:
  explicit SharedStrings(StringTable& table) : table_(table) {}

  void start(std::string_view name, const XML_Char**, bool self_closing) override {
    if (self_closing) return;
    auto local = local_name(name);
    if (local == "si") {
      current_.clear();
      in_item_ = true;
    } else if (local == "t") {
      in_text_ = true;
    }
  }
  void end(std::string_view name) override {
    auto local = local_name(name);
    if (local == "si") {
      table_.add(current_);
      current_.clear();
      in_item_ = false;
    } else if (local == "t") {
      in_text_ = false;
    }
  }
  void text(std::string_view t) override {
    if (in_item_ && in_text_) current_.append(t);
  }

 private:
  StringTable& table_;
  std::string current_;
  bool in_item_ = false;
  bool in_text_ = false;
};

// An unsigned decimal with an optional leading '+'.
std::optional<std::uint64_t> parse_index(std::string_view s) {
  // `+7` gives 7, while a lone `+`, a minus sign or an inner space gives no value.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying: with integer division, `v * 10 + d` fits exactly when `v <= (max
    // - d) / 10`.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Writes each row as one line with its values separated by spaces. The attribute t="s" on a cell
// means that its value is a position in the shared strings: `<v>2</v>` then stands for the third
// one. Other values are taken as written.
class WorksheetText final : public XmlEvents {
 public:
  WorksheetText(Output& out, const StringTable& shared) : out_(out), shared_(shared) {}

  void start(std::string_view name, const XML_Char** attrs, bool self_closing) override {
    auto local = local_name(name);
    if (local == "c") {
      // Reset for each cell, so a plain cell after a shared one is not looked up in the table.
      shared_cell_ = false;
      // Expat passes attributes as alternating names and values, ended by a null pointer.
      for (std::size_t i = 0; attrs[i] != nullptr; i += 2)
        if (std::string_view(attrs[i]) == "t" && std::string_view(attrs[i + 1]) == "s") shared_cell_ = true;
    } else if (local == "v" || local == "t") {
      // An empty <v/> or <t/> opens and closes at once.
      value_open_ = !self_closing;
    }
  }
  void end(std::string_view name) override {
    auto local = local_name(name);
    if (local == "v" || local == "t") {
      value_open_ = false;
    } else if (local == "row") {
      row_.flush(out_);
      stop = out_.full();
    }
  }
  void text(std::string_view t) override {
    if (!value_open_) return;
    std::string_view value = t;
    if (shared_cell_) {
      auto index = parse_index(unicode::trim(t));
      // A bad or out-of-range position drops only this value; the row goes on.
      if (!index || *index >= shared_.size()) return;
      value = shared_[static_cast<std::size_t>(*index)];
    }
    if (value.empty()) return;
    if (!row_.empty()) row_.append(" ");
    row_.append(value);
    if (row_.settles(out_)) finish();
  }
  void finish() {
    row_.flush(out_);
    stop = true;
  }

 private:
  Output& out_;
  const StringTable& shared_;
  LineBuffer row_;
  bool shared_cell_ = false;
  bool value_open_ = false;
};

StringTable shared_string_table(std::string_view xml) {
  StringTable table;
  SharedStrings reader(table);
  read_xml(xml, reader);
  return table;
}

void sheet_text(std::string_view xml, const StringTable& shared, Output& out) {
  WorksheetText reader(out, shared);
  read_xml(xml, reader);
  reader.finish();
}

}  // namespace

// Without a cap, control characters are not filtered out either.
std::string xml_paragraph_text(std::string_view xml) {
  Output out(kUnlimited);
  paragraph_text(xml, out);
  return out.take();
}

std::vector<std::string> read_shared_strings(std::string_view xml) {
  StringTable table = shared_string_table(xml);
  std::vector<std::string> items;
  for (std::size_t i = 0; i < table.size(); ++i) items.emplace_back(table[i]);
  return items;
}

// Copies the strings into a table of its own on each call, so that the same worksheet handler
// serves both callers.
std::string worksheet_text(std::string_view xml, const std::vector<std::string>& shared) {
  StringTable table;
  for (const auto& item : shared) table.add(item);
  Output out(kUnlimited);
  sheet_text(xml, table, out);
  return out.take();
}

// ---------------------------------------------------------------- ZIP
//
// The container is read by hand, with zlib for inflating and checksums:
// the checks in archive order need each entry's local header offset, which
// libzip neither exposes nor verifies, and its code page 437 table turns
// control bytes into pictographs.

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
// Sizes of the fixed parts only; names, extra fields and comments follow them with lengths of
// their own.
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;

// Little-endian reads over the archive bytes; `ok` turns false on the
// first read past the end.
struct Bytes {
  std::string_view data;
  std::uint64_t at = 0;
  bool ok = true;

  // `at` may lie past the end after a jump, so it is compared first; otherwise the subtraction
  // would wrap.
  bool has(std::uint64_t n) const { return at <= data.size() && n <= data.size() - at; }
  // Builds the number from the highest byte down: the bytes 50 4b 03 04 read as 0x04034b50. A
  // failed read returns 0 without moving, which lets callers read a whole run of fields and test
  // `ok` once at the end.
  std::uint64_t le(int n) {
    if (!has(static_cast<std::uint64_t>(n))) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
    at += static_cast<std::uint64_t>(n);
    return v;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
  std::uint64_t u64() { return le(8); }
  std::string_view take(std::uint64_t n) {
    if (!has(n)) {
      ok = false;
      return {};
    }
    auto s = data.substr(at, n);
    at += n;
    return s;
  }
};

// Code page 437, upper half; the lower half is ASCII.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// The archive marks each name as UTF-8 or not. Without the mark, bytes from 0x80 go through the
// table: 0x81 is slot 1, U+00FC. The result is valid UTF-8 in both cases.
std::string decode_name(std::string_view raw, bool utf8) {
  if (utf8) return unicode::lossy_utf8(raw);
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80)
      out.push_back(ch);
    else
      unicode::append_utf8(out, kCp437High[b - 0x80]);
  }
  return out;
}

// A local file header: at least 30 bytes with the right signature.
bool local_header_at(std::string_view data, std::uint64_t offset) {
  Bytes b{data, offset};
  return b.has(kLocalHeaderSize) && b.u32() == kLocalSig;
}

struct EndRecord {
  std::uint64_t entries = 0;
  std::uint64_t cd_size = 0;
  std::uint64_t cd_offset = 0;
  std::uint64_t cd_end = 0;  // where the directory must end: the first end record
};

// The end record's position: the last signature whose comment length ends
// exactly at the end of the data, else the last signature at all (a comment
// may itself hold the signature bytes).
std::optional<std::uint64_t> find_end_signature(std::string_view data) {
  if (data.size() < kEndSize) return std::nullopt;
  // The comment length is a 16-bit field, so the record cannot start further from the end than its
  // 22 bytes plus 65535.
  std::uint64_t lowest = data.size() > kEndSize + 0xFFFF ? data.size() - kEndSize - 0xFFFF : 0;
  std::optional<std::uint64_t> any;
  // Comparing before the decrement lets the unsigned position reach 0 without wrapping. For 100
  // bytes of data the first position tried is 78 and the last is 0.
  for (std::uint64_t pos = data.size() - kEndSize + 1; pos-- > lowest;) {
    Bytes b{data, pos};
    if (b.u32() != kEndSig) continue;
    if (!any) any = pos;
    // The comment length is the last field of the record, at byte 20.
    b.at = pos + 20;
    if (pos + kEndSize + b.u16() == data.size()) return pos;
  }
  return any;
}

std::optional<EndRecord> find_end_record(std::string_view data) {
  auto found = find_end_signature(data);
  if (!found) return std::nullopt;
  std::uint64_t pos = *found;
  Bytes b{data, pos + 4};
  b.u16();  // this disk
  b.u16();  // disk of the directory
  b.u16();  // entries on this disk
  EndRecord r;
  r.entries = b.u16();
  r.cd_size = b.u32();
  r.cd_offset = b.u32();
  r.cd_end = pos;
  // A field filled with ones means the real value did not fit and is held in the ZIP64 end record.
  // Its locator takes the 20 bytes just before the plain record; if no locator is there, the plain
  // values stand.
  bool wide = r.entries == 0xFFFF || r.cd_size == 0xFFFFFFFF || r.cd_offset == 0xFFFFFFFF;
  if (wide && pos >= 20) {
    Bytes loc{data, pos - 20};
    if (loc.u32() == kEnd64LocatorSig) {
      loc.u32();  // disk
      std::uint64_t at = loc.u64();
      Bytes e{data, at};
      // A position outside the data also ends here, because a failed read gives 0 and not the
      // signature.
      if (e.u32() != kEnd64Sig) return std::nullopt;
      e.u64();  // record size
      e.u16();  // version made by
      e.u16();  // version needed
      e.u32();  // this disk
      e.u32();  // disk of the directory
      e.u64();  // entries on this disk
      r.entries = e.u64();
      r.cd_size = e.u64();
      r.cd_offset = e.u64();
      if (!e.ok) return std::nullopt;
      // The ZIP64 record comes between the directory and the plain record, so the directory has to
      // end where this one starts.
      r.cd_end = at;
    }
  }
  return r;
}

}  // namespace

// `data` is a view of the caller's content, which must stay alive as long as the archive is read.
struct ZipArchive::Impl {
  std::string_view data;
  std::unordered_map<std::string, std::size_t> first_by_name;
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl, std::vector<ZipEntry> entries)
    : impl_(std::move(impl)), entries_(std::move(entries)) {}
// The moves and the destructor are defaulted here because `Impl` must be complete wherever the
// unique_ptr may delete it.
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::optional<std::size_t> ZipArchive::find(std::string_view name) const {
  auto it = impl_->first_by_name.find(std::string(name));
  if (it == impl_->first_by_name.end()) return std::nullopt;
  return it->second;
}

// Reads and checks the directory without inflating anything. Damage gives Error and an exceeded
// limit gives SkippedSize. The directory is parsed in full before the limits are tested, so a
// damaged directory is reported as Error even when it is also too large.
std::variant<ZipArchive, TextStatus> open_zip_archive(std::string_view content) {
  auto end = find_end_record(content);
  if (!end) return TextStatus::Error;
  // Data in front of the archive (a self-extractor) shifts every offset.
  if (end->cd_size > end->cd_end || end->cd_offset > end->cd_end - end->cd_size) return TextStatus::Error;
  // The directory's real start minus its recorded start. With a size of 200, a recorded offset of
  // 500 and an end at 800, the base is 100, meaning 100 bytes stand in front. The checks above
  // keep this from wrapping.
  std::uint64_t base = end->cd_end - end->cd_size - end->cd_offset;
  // An entry takes at least 46 bytes, so a directory of 460 bytes holds 10 at most. This bounds
  // the reserve below, which would otherwise trust a number from the archive.
  if (end->entries > end->cd_size / kCentralHeaderSize) return TextStatus::Error;

  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<std::size_t>(end->entries));
  // The view ends at `cd_end`, so an entry cannot read on into the end records.
  Bytes b{content.substr(0, static_cast<std::size_t>(end->cd_end)), base + end->cd_offset};
  for (std::uint64_t i = 0; i < end->entries; ++i) {
    if (b.u32() != kCentralSig) return TextStatus::Error;
    b.u16();  // version made by
    b.u16();  // version needed
    std::uint16_t flags = b.u16();
    ZipEntry e;
    e.method = b.u16();
    b.u32();  // time and date
    e.crc = b.u32();
    e.compressed_size = b.u32();
    e.size = b.u32();
    std::uint16_t name_len = b.u16();
    std::uint16_t extra_len = b.u16();
    std::uint16_t comment_len = b.u16();
    b.u16();  // disk
    b.u16();  // internal attributes
    b.u32();  // external attributes
    e.header_offset = b.u32();
    std::string_view raw_name = b.take(name_len);
    Bytes extra{b.take(extra_len)};
    b.take(comment_len);
    if (!b.ok) return TextStatus::Error;
    // Sizes and offset that do not fit 32 bits live in the ZIP64 field.
    while (extra.has(4)) {
      std::uint16_t id = extra.u16();
      // The field gets its own reader, so a short one turns its own `ok` false instead of taking
      // bytes from the next field.
      Bytes field{extra.take(extra.u16())};
      if (id != 0x0001) continue;
      // The order is fixed, and a value is present only if its 32-bit field is all ones. If just
      // the offset overflowed, the field starts with the offset, so each test must come before its
      // read.
      if (e.size == 0xFFFFFFFF) e.size = field.u64();
      if (e.compressed_size == 0xFFFFFFFF) e.compressed_size = field.u64();
      if (e.header_offset == 0xFFFFFFFF) e.header_offset = field.u64();
      if (!field.ok) return TextStatus::Error;
    }
    if (!extra.ok) return TextStatus::Error;
    // Checked before the base is added: both parts are then at most the content size, and the sum
    // cannot wrap.
    if (e.header_offset > content.size()) return TextStatus::Error;
    e.encrypted = (flags & 0x0001) != 0;
    e.name = decode_name(raw_name, (flags & 0x0800) != 0);
    e.header_offset += base;
    entries.push_back(std::move(e));
  }

  if (entries.size() > kArchiveEntryLimit) return TextStatus::SkippedSize;
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    // Entries are checked in archive order and the first one to fail decides the status, so an
    // oversized entry ahead of a broken header gives SkippedSize.
    if (!local_header_at(content, e.header_offset)) return TextStatus::Error;
    if (e.size > kEntrySizeLimit) return TextStatus::SkippedSize;
    total += e.size;
    // Tested after each addition of an already limited size, so the total cannot overflow on the
    // way.
    if (total > kArchiveTotalLimit) return TextStatus::SkippedSize;
  }

  auto impl = std::make_unique<ZipArchive::Impl>();
  impl->data = content;
  // `emplace` keeps an existing key, so for a repeated name `find` returns the first entry.
  for (std::size_t i = 0; i < entries.size(); ++i) impl->first_by_name.emplace(entries[i].name, i);
  return ZipArchive(std::move(impl), std::move(entries));
}

// Returns the whole member, or its first `limit` bytes if the declared size is larger. There is no
// value for a bad index, an encrypted member, a method other than stored (0) or deflate (8), or
// damaged data.
std::optional<std::string> ZipArchive::read_bytes(std::size_t index, std::uint64_t limit) const {
  if (index >= entries_.size()) return std::nullopt;
  const ZipEntry& e = entries_[index];
  if (e.encrypted || (e.method != 0 && e.method != 8)) return std::nullopt;
  std::string_view data = impl_->data;
  Bytes h{data, e.header_offset};
  if (h.u32() != kLocalSig) return std::nullopt;
  // Moves from byte 4 of the local header to byte 26, where the two lengths stand.
  h.at += 22;
  std::uint16_t name_len = h.u16();
  std::uint16_t extra_len = h.u16();
  // The lengths are taken from the local header because its extra field may differ from the
  // directory's. Sizes and checksum come from the directory, since a local header may leave them
  // at zero.
  h.at += name_len + extra_len;
  std::string_view packed = h.take(e.compressed_size);
  if (!h.ok) return std::nullopt;

  // Declared sizes can lie. An honest member ends exactly at its declared
  // size with its checksum; one that runs past it is corrupt, and reading
  // stops there instead of inflating whatever it holds.
  bool cut = e.size > limit;
  std::uint64_t want = cut ? limit : e.size;
  std::string out;
  out.reserve(static_cast<std::size_t>(want));
  auto crc = crc32(0L, Z_NULL, 0);
  // Appends at most the room left and updates the checksum over just those bytes. An uncut member
  // gets one byte more than declared: with size 5, a sixth byte is kept, stops the reading and
  // makes the size comparison at the end fail. Without that extra byte, an overlong member would
  // look complete.
  auto keep = [&](const char* p, std::size_t n) {
    std::uint64_t room = (cut ? want : want + 1) - out.size();
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
    out.append(p, n);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n));
    return out.size() < (cut ? want : want + 1);  // false: stop
  };

  bool more = true;
  if (e.method == 0) {
    more = keep(packed.data(), packed.size());
  } else {
    z_stream z{};
    // Negative window bits select raw deflate, because ZIP members carry no zlib header or
    // trailer.
    if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
    // Frees the inflate state on each way out, including the early return and an exception from
    // `append`.
    struct End {
      z_stream* z;
      ~End() { inflateEnd(z); }
    } end_guard{&z};
    char buf[64 * 1024];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    // Huge members are fed in pieces so the count fits zlib's field.
    std::uint64_t left = packed.size();
    int rc = Z_OK;
    while (more && rc != Z_STREAM_END) {
      if (z.avail_in == 0 && left > 0) {
        auto n = static_cast<uInt>(std::min<std::uint64_t>(left, 1u << 30));
        z.avail_in = n;
        left -= n;
      }
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      // If the input runs out before the stream ends, inflate makes no progress and returns an
      // error code, so the loop cannot spin on truncated data.
      if (rc != Z_OK && rc != Z_STREAM_END) return std::nullopt;  // corrupt or truncated
      more = keep(buf, sizeof buf - z.avail_out);
    }
  }
  // The checksum covers the whole member and cannot be tested on a prefix; reaching the limit is
  // the only condition here.
  if (cut) return out.size() == want ? std::optional<std::string>(std::move(out)) : std::nullopt;
  if (out.size() != e.size || crc != e.crc) return std::nullopt;
  return out;
}

// An absent, unreadable or non-UTF-8 member gives no value in each case, so callers cannot tell
// these apart.
std::optional<std::string> read_zip_member(const ZipArchive& zip, std::string_view name) {
  auto index = zip.find(name);
  if (!index) return std::nullopt;
  auto bytes = zip.read_bytes(*index, kMemberReadLimit);
  if (!bytes || !unicode::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// Sorts by the digits at the end of the file name, up to its first dot: `slide2.xml` gives 2 and
// `slide10.xml` gives 10, where plain text order would put 10 first. No digits, or a number too
// large for 64 bits, gives 0. The full name breaks ties, and it is a view, so the key must not
// outlive `name`.
std::pair<std::uint64_t, std::string_view> part_sort_key(std::string_view name) {
  auto slash = name.rfind('/');
  auto file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto stem = file.substr(0, file.find('.'));
  std::size_t start = stem.size();
  while (start > 0 && stem[start - 1] >= '0' && stem[start - 1] <= '9') --start;
  auto digits = stem.substr(start);
  std::uint64_t number = 0;
  if (!digits.empty()) number = parse_index(digits).value_or(0);
  return {number, name};
}

bool compare_part_names(std::string_view a, std::string_view b) { return part_sort_key(a) < part_sort_key(b); }

// A name that occurs twice in the archive is listed twice; `read_parts` deals with the repeat.
std::vector<std::string> list_numbered_parts(const ZipArchive& zip, std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& e : zip.entries()) {
    std::string_view n = e.name;
    if (n.size() >= prefix.size() && n.substr(0, prefix.size()) == prefix && n.ends_with(".xml"))
      names.push_back(e.name);
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return compare_part_names(a, b); });
  return names;
}

// ---------------------------------------------------------------- extraction

namespace {

void read_zip_listing(const ZipArchive& zip, Output& out) {
  const auto& entries = zip.entries();
  std::vector<std::string_view> names;
  // The limit applies before sorting, so a longer archive lists its first entries in archive
  // order, not the alphabetically first ones.
  for (std::size_t i = 0; i < entries.size() && i < kZipListingLimit; ++i) names.push_back(entries[i].name);
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < names.size() && !out.full(); ++i) {
    if (i > 0) out.append("\n");
    out.append(names[i]);
  }
}

// Reads numbered parts one after another into `out`. A name listed twice
// refers to the same entry, whose contribution is then copied instead of
// decompressed and parsed again.
template <class Reader>
void read_parts(const ZipArchive& zip, std::string_view prefix, Output& out, Reader&& reader) {
  // Maps an entry's index to the start and length of its text in `out`. An unreadable part is
  // recorded with length 0, so it is not tried again.
  std::unordered_map<std::size_t, std::pair<std::size_t, std::size_t>> done;
  for (const auto& name : list_numbered_parts(zip, prefix)) {
    if (out.full()) return;
    auto index = zip.find(name);
    if (!index) continue;
    if (auto it = done.find(*index); it != done.end()) {
      // The copy is needed because `view` points into the buffer that `append` may reallocate.
      std::string again(out.view().substr(it->second.first, it->second.second));
      out.append(again);
      continue;
    }
    std::size_t before = out.size();
    if (auto member = read_zip_member(zip, name)) reader(*member);
    done.emplace(*index, std::make_pair(before, out.size() - before));
  }
}

Extracted read_content(ExtractClass cls, std::string_view content) {
  Output out(kOutputCharLimit);
  if (cls == ExtractClass::Text || cls == ExtractClass::Html) {
    std::string text = unicode::lossy_utf8(content);
    // Tags are stripped before the cap applies, so markup does not use up the character limit.
    if (cls == ExtractClass::Html) text = parse::strip_html(text);
    out.append(text);
    return {out.take(), TextStatus::Ok};
  }

  auto opened = open_zip_archive(content);
  if (auto* refused = std::get_if<TextStatus>(&opened)) return {"", *refused};
  const ZipArchive& zip = std::get<ZipArchive>(opened);

  switch (cls) {
    case ExtractClass::Zip:
      read_zip_listing(zip, out);
      break;
    case ExtractClass::Docx: {
      auto doc = read_zip_member(zip, "word/document.xml");
      // Without its main document part a docx has no text to offer and counts as an error.
      // Unreadable sheets or slides are merely skipped.
      if (!doc) return {"", TextStatus::Error};
      paragraph_text(*doc, out);
      break;
    }
    case ExtractClass::Xlsx: {
      StringTable shared;
      // A workbook without this member goes on with an empty table, so shared cells are dropped
      // while other values still come through.
      if (auto member = read_zip_member(zip, "xl/sharedStrings.xml")) shared = shared_string_table(*member);
      read_parts(zip, "xl/worksheets/sheet", out, [&](std::string_view xml) { sheet_text(xml, shared, out); });
      break;
    }
    case ExtractClass::Pptx:
      read_parts(zip, "ppt/slides/slide", out, [&](std::string_view xml) { paragraph_text(xml, out); });
      break;
    default:
      break;
  }
  return {out.take(), TextStatus::Ok};
}

}  // namespace

// Catches every C++ exception, including running out of memory, and discards any text gathered so
// far. The path serves only the log line.
Extracted run_contained(const std::filesystem::path& path, const std::function<Extracted()>& read) {
  try {
    return read();
  } catch (...) {
    log::warn(kLogTarget, "[extract] {} panicked while parsing; indexed by name only", display_path(path));
    return {"", TextStatus::Error};
  }
}

// Sizes are tested before any parsing. Other gives empty text with status Ok, while a PDF is
// reported as Unsupported. The archive limit here concerns the packed input; the unpacked sizes
// are checked in `open_zip_archive`.
Extracted extract_text(const std::filesystem::path& path, std::string_view ext, std::string_view content) {
  ExtractClass cls = extract_class(ext);
  switch (cls) {
    case ExtractClass::Other:
      return {"", TextStatus::Ok};
    case ExtractClass::Pdf:
      return {"", TextStatus::Unsupported};
    case ExtractClass::Text:
    case ExtractClass::Html:
      if (content.size() > kTextInputLimit) return {"", TextStatus::SkippedSize};
      break;
    default:
      if (content.size() > kArchiveInputLimit) return {"", TextStatus::SkippedSize};
      break;
  }
  return run_contained(path, [&] { return read_content(cls, content); });
}

}  // namespace desktop::extract
