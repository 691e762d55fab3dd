/*
 * Decodes request frames from the front end and encodes binary replies. A frame is a 4-byte
 * little-endian meta length, the JSON meta text and the raw payload. parse_binary_ipc_frame splits
 * it and hands the text to read_meta, which runs read_record over a Reader, guided by the field
 * table MetaFields keeps for that type. Faults carry a byte offset until read_meta turns it into a
 * line and column. The encoders are independent of the reader: they check sizes first, then append
 * lengths through put_u32.
 */
#include "docstate/binary_ipc.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "base/unicode.h"

namespace desktop::docstate::binary_ipc {
namespace {

// A meta reader fault. `pos` is the byte offset the message is positioned at
// (bytes consumed); unset until the enclosing reader fixes it.
struct Fault {
  std::string message;
  std::optional<std::size_t> pos;
};

// Index 0 holds the value and index 1 the fault, which failed relies on.
template <class T>
using R = std::variant<T, Fault>;

template <class T>
bool failed(const R<T>& r) {
  return r.index() == 1;
}

// kind tells which of u, i and f is set. Signed is used for negative numbers only: zero and above
// are Unsigned, even when written as -0. The integer readers below depend on this.
struct Number {
  enum Kind { Unsigned, Signed, Float } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Whole values below 1e16 get one decimal, so 3 written as 3e0 reads "3.0" in a message and can't
// be taken for an integer; 2.5 stays "2.5".
std::string float_text(double f) {
  if (std::isfinite(f) && std::floor(f) == f && std::fabs(f) < 1e16) return fmt::format("{:.1f}", f);
  return fmt::format("{}", f);
}

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Signed: return fmt::format("integer `{}`", n.i);
    default: return fmt::format("floating point `{}`", float_text(n.f));
  }
}

// A pull reader over the meta text that positions its faults the way the
// front end's messages expect: line from 1, column = bytes of that line read.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::size_t pos() const { return i_; }
  // Counts the next byte as read, but stops at the end of the text: with 5 of 10 bytes taken it
  // gives 6, with all 10 taken it gives 10.
  std::size_t peek_pos() const { return std::min(s_.size(), i_ + 1); }

  // Used when the offending byte has already been taken; peek_fault is for a byte that was only
  // looked at. Mixing them shifts the reported column by one.
  Fault fault(std::string m) const { return Fault{std::move(m), i_}; }
  Fault peek_fault(std::string m) const { return Fault{std::move(m), peek_pos()}; }

  // Skips white space; returns the next byte without taking it.
  std::optional<char> peek_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    if (i_ >= s_.size()) return std::nullopt;
    return s_[i_];
  }
  // Does no bounds check: callers must know that a byte is there.
  void take() { ++i_; }
  bool at_end() const { return i_ >= s_.size(); }

  std::string location(std::size_t pos) const {
    std::size_t line = 1, start = 0;
    for (std::size_t k = 0; k < pos && k < s_.size(); ++k)
      if (s_[k] == '\n') {
        ++line;
        start = k + 1;
      }
    return fmt::format(" at line {} column {}", line, pos - start);
  }

  // Reads a string; the opening quote is next.
  R<std::string> string() {
    take();
    std::string out;
    while (true) {
      if (at_end()) return fault("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        take();
        // Raw bytes are copied unchecked and validated once as a whole here, since a multi-byte
        // character arrives one byte at a time.
        if (!unicode::is_valid_utf8(out)) return fault("invalid unicode code point");
        return out;
      }
      if (c < 0x20) {
        // Taken before the fault is made so that the column includes the bad byte.
        take();
        return fault("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        take();
        continue;
      }
      take();
      if (at_end()) return fault("EOF while parsing a string");
      char e = s_[i_];
      take();
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return fault("invalid escape");
          char32_t cp = *hi;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              i_ += 2;
              auto lo = hex4();
              if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return fault("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            } else {
              return fault("lone leading surrogate in hex escape");
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A second half with no first half before it is not a character, and has no UTF-8
            // form.
            return fault("lone trailing surrogate in hex escape");
          }
          unicode::append_utf8(out, cp);
          break;
        }
        default: return fault("invalid escape");
      }
    }
  }

  // Reads a number; a digit or '-' is next.
  R<Number> number() {
    // Follows the JSON number grammar by hand and remembers where the text starts, so that the
    // digits can be converted after the whole number has been accepted.
    std::size_t start = i_;
    bool neg = false;
    if (s_[i_] == '-') {
      neg = true;
      take();
    }
    if (at_end() || s_[i_] < '0' || s_[i_] > '9') return peek_fault("invalid number");
    // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
    if (s_[i_] == '0') {
      take();
      if (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') return peek_fault("invalid number");
    } else {
      while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') take();
    }
    bool is_float = false;
    if (!at_end() && s_[i_] == '.') {
      is_float = true;
      take();
      // A point needs a digit after it, so "1." is refused; the exponent below has the same rule.
      if (at_end() || s_[i_] < '0' || s_[i_] > '9') return peek_fault("invalid number");
      while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') take();
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      take();
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) take();
      if (at_end() || s_[i_] < '0' || s_[i_] > '9') return peek_fault("invalid number");
      while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') take();
    }
    std::string text(s_.substr(start, i_ - start));
    Number n{Number::Float};
    if (!is_float) {
      // Integers that do not fit 64 bits are read as floating point.
      std::string_view digits = std::string_view(text).substr(neg ? 1 : 0);
      std::uint64_t v = 0;
      bool fits = true;
      for (char c : digits) {
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With v at 1844674407370955161, a next digit of 5
        // gives exactly the 64-bit maximum and passes; a 6 makes the limit one smaller and the
        // number no longer fits.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          fits = false;
          break;
        }
        v = v * 10 + d;
      }
      if (fits && !neg) {
        n.kind = Number::Unsigned;
        n.u = v;
        return n;
      }
      // A negative magnitude may reach 2^63, one more than the positive limit, so the smallest
      // 64-bit integer is still accepted.
      if (fits && neg && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        // Minus zero is stored as Unsigned 0, which lets the u64 reader accept it.
        n.kind = v == 0 ? Number::Unsigned : Number::Signed;
        // The subtraction is done unsigned, where wrapping is defined: for 5 it gives 2^64 - 5,
        // which converts to -5. Negating a signed value would overflow for 2^63.
        n.i = v == 0 ? 0 : static_cast<std::int64_t>(0 - v);
        return n;
      }
    }
    // strtod needs a terminated string, which is why the digits were copied into text. A value
    // such as 1e999 becomes infinity and is refused next.
    n.f = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(n.f)) return fault("number out of range");
    return n;
  }

  // Reads a literal word such as "null".
  std::optional<Fault> ident(std::string_view word) {
    // Callers have already taken the first letter, so the word given is the remainder, such as
    // "ull" for null.
    for (char c : word) {
      if (at_end()) return fault("EOF while parsing a value");
      if (s_[i_] != c) {
        // The mismatching byte is taken first so that the fault's column includes it.
        take();
        return fault("expected ident");
      }
      take();
    }
    return std::nullopt;
  }

  // The "invalid type" fault for the value that is next, taking scalars.
  Fault invalid_type(std::string_view expected) {
    // Scalars are read in full, so their fault lands behind them and can quote the value: 12 where
    // text is due gives "invalid type: integer `12`, expected a string". Lists and objects are not
    // entered, so the fault stays at the bracket. A malformed scalar returns its own syntax fault
    // instead.
    auto c = peek_ws();
    auto make = [&](const std::string& found) {
      return Fault{fmt::format("invalid type: {}, expected {}", found, expected), i_};
    };
    if (!c) return peek_fault("EOF while parsing a value");
    switch (*c) {
      case 'n':
        take();
        if (auto f = ident("ull")) return *f;
        return make("null");
      case 't':
        take();
        if (auto f = ident("rue")) return *f;
        return make("boolean `true`");
      case 'f':
        take();
        if (auto f = ident("alse")) return *f;
        return make("boolean `false`");
      case '"': {
        auto s = string();
        if (failed(s)) return std::get<Fault>(s);
        return make(fmt::format("string \"{}\"", std::get<std::string>(s)));
      }
      case '[': return make("sequence");
      case '{': return make("map");
      default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
          auto n = number();
          if (failed(n)) return std::get<Fault>(n);
          return make(describe(std::get<Number>(n)));
        }
        return peek_fault("expected value");
    }
  }

  // Skips any one value (unknown keys).
  std::optional<Fault> skip(int depth = 0) {
    // Bounds the recursion so deeply nested input can't exhaust the stack. The skipped value
    // itself is depth 0; a value at depth 129 is refused.
    if (depth > 128) return fault("recursion limit exceeded");
    auto c = peek_ws();
    if (!c) return peek_fault("EOF while parsing a value");
    switch (*c) {
      case 'n': take(); return ident("ull");
      case 't': take(); return ident("rue");
      case 'f': take(); return ident("alse");
      case '"': {
        // Skipped strings are decoded like wanted ones, so a bad escape under an unknown key still
        // fails the whole meta.
        auto s = string();
        if (failed(s)) return std::get<Fault>(s);
        return std::nullopt;
      }
      case '[': {
        take();
        bool first = true;
        while (true) {
          auto p = peek_ws();
          if (!p) return peek_fault("EOF while parsing a list");
          if (*p == ']') {
            take();
            return std::nullopt;
          }
          if (!first) {
            if (*p != ',') return peek_fault("expected `,` or `]`");
            take();
            // Looks past the comma so that "[1,]" is named a trailing comma; otherwise the element
            // reader would report a missing value.
            auto q = peek_ws();
            if (q && *q == ']') return peek_fault("trailing comma");
          }
          first = false;
          if (auto f = skip(depth + 1)) return f;
        }
      }
      case '{': {
        take();
        bool first = true;
        while (true) {
          auto p = peek_ws();
          if (!p) return peek_fault("EOF while parsing an object");
          if (*p == '}') {
            take();
            return std::nullopt;
          }
          if (!first) {
            if (*p != ',') return peek_fault("expected `,` or `}`");
            take();
            // p is read again after the comma because the key test below must see the next key's
            // first byte, or find that the text ended.
            p = peek_ws();
            if (p && *p == '}') return peek_fault("trailing comma");
          }
          first = false;
          if (!p || *p != '"') return p ? peek_fault("key must be a string") : peek_fault("EOF while parsing an object");
          auto k = string();
          if (failed(k)) return std::get<Fault>(k);
          auto colon = peek_ws();
          if (!colon) return peek_fault("EOF while parsing an object");
          if (*colon != ':') return peek_fault("expected `:`");
          take();
          if (auto f = skip(depth + 1)) return f;
        }
      }
      default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
          auto n = number();
          if (failed(n)) return std::get<Fault>(n);
          return std::nullopt;
        }
        return peek_fault("expected value");
    }
  }

  // The end of a list: white space then ']'. Used after a positionless fault
  // too, so the fault lands where the list ends.
  std::optional<Fault> end_seq() {
    auto p = peek_ws();
    if (!p) return peek_fault("EOF while parsing a list");
    if (*p == ']') {
      take();
      return std::nullopt;
    }
    if (*p == ',') {
      // The comma is taken to see what follows: a closing bracket makes it a trailing comma, while
      // anything else means more elements than expected.
      take();
      auto q = peek_ws();
      if (q && *q == ']') return peek_fault("trailing comma");
      return peek_fault("trailing characters");
    }
    return peek_fault("trailing characters");
  }

  // Unlike end_seq, it doesn't take a comma, so that fault is placed at the comma itself.
  std::optional<Fault> end_map() {
    auto p = peek_ws();
    if (!p) return peek_fault("EOF while parsing an object");
    if (*p == '}') {
      take();
      return std::nullopt;
    }
    if (*p == ',') return peek_fault("trailing comma");
    return peek_fault("trailing characters");
  }

 private:
  // Reads four hex digits of either case, shifting in 4 bits each: 0041 gives 0x41. The position
  // moves only on success, so a fault for a bad escape stays just behind the "u".
  std::optional<char32_t> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    i_ += 4;
    return v;
  }

  // Borrowed: the meta text must outlive the reader.
  std::string_view s_;
  // Number of bytes taken so far, and so the index of the next one.
  std::size_t i_ = 0;
};

// ---- typed field readers ----

R<std::string> read_text(Reader& r) {
  // Any other kind of value goes to invalid_type, which reads far enough to describe it.
  auto c = r.peek_ws();
  if (c && *c == '"') return r.string();
  return r.invalid_type("a string");
}

R<Number> read_int(Reader& r, std::string_view expected) {
  auto c = r.peek_ws();
  if (c && (*c == '-' || (*c >= '0' && *c <= '9'))) {
    auto n = r.number();
    if (failed(n)) return n;
    // Refuses 2.0 and 1e3 as well as integers too large for 64 bits, since number() returns all of
    // these as Float.
    if (std::get<Number>(n).kind == Number::Float)
      return Fault{fmt::format("invalid type: {}, expected {}", describe(std::get<Number>(n)), expected), r.pos()};
    return n;
  }
  return r.invalid_type(expected);
}

R<std::uint64_t> read_u64(Reader& r) {
  auto n = read_int(r, "u64");
  if (failed(n)) return std::get<Fault>(n);
  const auto& v = std::get<Number>(n);
  // Signed is always below zero here, so it can't be a u64.
  if (v.kind == Number::Signed) return Fault{fmt::format("invalid value: integer `{}`, expected u64", v.i), r.pos()};
  return v.u;
}

R<std::int64_t> read_i64(Reader& r) {
  auto n = read_int(r, "i64");
  if (failed(n)) return std::get<Fault>(n);
  const auto& v = std::get<Number>(n);
  if (v.kind == Number::Signed) return v.i;
  // The upper half of the unsigned range, from 2^63, has no signed counterpart.
  if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return Fault{fmt::format("invalid value: integer `{}`, expected i64", v.u), r.pos()};
  return static_cast<std::int64_t>(v.u);
}

template <class T, class F>
R<std::optional<T>> read_optional(Reader& r, F inner) {
  auto c = r.peek_ws();
  // The first letter is enough to decide, as neither inner reader accepts a value starting with
  // "n". A misspelt null therefore gets the literal's fault, not an invalid type. A key left out
  // entirely doesn't reach this reader; read_record handles that case.
  if (c && *c == 'n') {
    r.take();
    if (auto f = r.ident("ull")) return *f;
    return std::optional<T>();
  }
  auto v = inner(r);
  if (failed(v)) return std::get<Fault>(v);
  return std::optional<T>(std::move(std::get<T>(v)));
}

R<std::optional<std::uint64_t>> read_opt_u64(Reader& r) { return read_optional<std::uint64_t>(r, read_u64); }
R<std::optional<std::int64_t>> read_opt_i64(Reader& r) { return read_optional<std::int64_t>(r, read_i64); }

// A list: `element(reader) -> R<T>` per item.
template <class T, class F>
R<std::vector<T>> read_list(Reader& r, F element) {
  auto c = r.peek_ws();
  if (!c || *c != '[') return r.invalid_type("a sequence");
  r.take();
  std::vector<T> out;
  bool first = true;
  while (true) {
    auto p = r.peek_ws();
    if (!p) return r.peek_fault("EOF while parsing a list");
    if (*p == ']') {
      // Only an empty list or the end of an element leads here, because a bracket right after a
      // comma is caught below.
      r.take();
      return out;
    }
    if (!first) {
      if (*p != ',') return r.peek_fault("expected `,` or `]`");
      r.take();
      auto q = r.peek_ws();
      if (q && *q == ']') return r.peek_fault("trailing comma");
    }
    first = false;
    auto v = element(r);
    if (failed(v)) return std::get<Fault>(v);
    out.push_back(std::move(std::get<T>(v)));
  }
}

// A record described by its fields: each field reader stores into the record.
template <class Rec>
struct FieldSpec {
  std::string_view key;
  // Applies to the object form only: an optional key may be left out and its member keeps its
  // default. In the list form every field needs a place.
  bool required;
  // Reads one value, stores it in the record and returns nothing, or returns the fault and leaves
  // the member as it was.
  std::function<std::optional<Fault>(Reader&, Rec&)> read;
};

// Accepts a record either as an object, with keys in any order, or as a list with the values in
// table order. The order of the table is therefore part of the format, and a new field changes the
// list form.
template <class Rec>
R<Rec> read_record(Reader& r, std::string_view name, const std::vector<FieldSpec<Rec>>& fields) {
  Rec rec{};
  // Gives a position to faults that have none: it first tries to finish the enclosing list or
  // object, then uses the place reached. A fault from that attempt is dropped, as the original one
  // is what counts.
  auto fix = [&](Fault f, bool seq) -> Fault {
    if (!f.pos) {
      (void)(seq ? r.end_seq() : r.end_map());
      f.pos = r.pos();
    }
    return f;
  };
  auto c = r.peek_ws();
  if (!c) return r.peek_fault("EOF while parsing a value");
  // In this form optional fields must be present, as null if need be. For WriteBinaryMeta,
  // ["a.png", null] is accepted, but ["a.png"] stops at the bracket with n at 1: "invalid length
  // 1, expected struct WriteBinaryMeta with 2 elements".
  if (*c == '[') {
    r.take();
    std::size_t n = 0;
    for (const auto& f : fields) {
      auto p = r.peek_ws();
      if (!p) return r.peek_fault("EOF while parsing a list");
      if (*p == ']') {
        return fix(Fault{fmt::format("invalid length {}, expected struct {} with {} elements", n, name,
                                     fields.size()),
                         std::nullopt},
                   true);
      }
      if (n > 0) {
        if (*p != ',') return r.peek_fault("expected `,` or `]`");
        r.take();
        auto q = r.peek_ws();
        if (q && *q == ']') return r.peek_fault("trailing comma");
      }
      if (auto fault = f.read(r, rec)) return *fault;
      ++n;
    }
    // Refuses surplus elements: with all fields read, another comma is a fault.
    if (auto f = r.end_seq()) return *f;
    return rec;
  }
  if (*c == '{') {
    r.take();
    std::vector<bool> seen(fields.size(), false);
    bool first = true;
    while (true) {
      auto p = r.peek_ws();
      if (!p) return r.peek_fault("EOF while parsing an object");
      // The brace is left in place: a missing-field fault has end_map take it first, so its
      // position falls behind the object.
      if (*p == '}') break;
      if (!first) {
        if (*p != ',') return r.peek_fault("expected `,` or `}`");
        r.take();
        p = r.peek_ws();
        if (!p) return r.peek_fault("EOF while parsing an object");
        if (*p == '}') return r.peek_fault("trailing comma");
      }
      first = false;
      if (*p != '"') return r.peek_fault("key must be a string");
      auto key = r.string();
      if (failed(key)) return std::get<Fault>(key);
      const auto& k = std::get<std::string>(key);
      // An index equal to the table's size means the key is unknown.
      std::size_t idx = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].key == k) idx = i;
      // Refused before the second value is read, so it can't overwrite the first. Unknown keys
      // aren't tracked and may repeat.
      if (idx < fields.size() && seen[idx])
        return fix(Fault{fmt::format("duplicate field `{}`", k), std::nullopt}, false);
      auto colon = r.peek_ws();
      if (!colon) return r.peek_fault("EOF while parsing an object");
      if (*colon != ':') return r.peek_fault("expected `:`");
      r.take();
      if (idx == fields.size()) {
        // Unknown keys are allowed, but their values must still be well-formed.
        if (auto f = r.skip()) return *f;
        continue;
      }
      seen[idx] = true;
      if (auto f = fields[idx].read(r, rec)) return *f;
    }
    // Reports the first missing field in table order, whatever order the object used.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i])
        return fix(Fault{fmt::format("missing field `{}`", fields[i].key), std::nullopt}, false);
    if (auto f = r.end_map()) return *f;
    return rec;
  }
  return r.invalid_type(fmt::format("struct {}", name));
}

// Ties a key to a member and a typed reader. The reader must return R<T> for exactly the member's
// type T, because the value is fetched from the variant by that type.
template <class Rec, class T, class F>
FieldSpec<Rec> field(std::string_view key, bool required, T Rec::*member, F reader) {
  return FieldSpec<Rec>{key, required, [member, reader](Reader& r, Rec& rec) -> std::optional<Fault> {
                          auto v = reader(r);
                          if (failed(v)) return std::get<Fault>(v);
                          rec.*member = std::move(std::get<T>(v));
                          return std::nullopt;
                        }};
}

R<std::pair<std::string, std::uint64_t>> read_vector_entry(Reader& r) {
  using P = std::pair<std::string, std::uint64_t>;
  auto c = r.peek_ws();
  if (!c || *c != '[') return r.invalid_type("a tuple of size 2");
  r.take();
  P out;
  // Finishes the list before the position is read, so a wrong length is reported behind the
  // bracket. [] gives length 0 and ["a"] gives length 1.
  auto fix = [&](std::size_t n) -> Fault {
    (void)r.end_seq();
    return Fault{fmt::format("invalid length {}, expected a tuple of size 2", n), r.pos()};
  };
  auto p = r.peek_ws();
  if (p && *p == ']') return fix(0);
  auto id = read_text(r);
  if (failed(id)) return std::get<Fault>(id);
  out.first = std::get<std::string>(id);
  p = r.peek_ws();
  if (p && *p == ']') return fix(1);
  if (!p) return r.peek_fault("EOF while parsing a list");
  if (*p != ',') return r.peek_fault("expected `,` or `]`");
  r.take();
  auto len = read_u64(r);
  if (failed(len)) return std::get<Fault>(len);
  out.second = std::get<std::uint64_t>(len);
  // A third element is refused here.
  if (auto f = r.end_seq()) return *f;
  return out;
}

R<BootstrapEntryMeta> read_bootstrap_entry(Reader& r) {
  // Built on the first call and shared by all later entries, so a long batch doesn't rebuild the
  // table for each one.
  static const std::vector<FieldSpec<BootstrapEntryMeta>> fields = {
      field("docId", true, &BootstrapEntryMeta::doc_id, read_text),
      field("relPath", true, &BootstrapEntryMeta::rel_path, read_text),
      field("contentLen", true, &BootstrapEntryMeta::content_len, read_u64),
      field("snapshotLen", true, &BootstrapEntryMeta::snapshot_len, read_u64),
      field("stateVectorLen", true, &BootstrapEntryMeta::state_vector_len, read_u64),
  };
  return read_record<BootstrapEntryMeta>(r, "BootstrapEntryMeta", fields);
}

// Declared without a body, so a meta type lacking its own table below fails to compile. The name
// is the one shown in fault messages.
template <class Meta>
struct MetaFields;

template <>
struct MetaFields<WriteBinaryMeta> {
  static constexpr std::string_view name = "WriteBinaryMeta";
  static const std::vector<FieldSpec<WriteBinaryMeta>>& get() {
    // Keys are spelt as the front end sends them and must match exactly; letter case counts.
    static const std::vector<FieldSpec<WriteBinaryMeta>> f = {
        field("relPath", true, &WriteBinaryMeta::rel_path, read_text),
        field("expectedEpoch", false, &WriteBinaryMeta::expected_epoch, read_opt_u64),
    };
    return f;
  }
};

template <>
struct MetaFields<AppendUpdateMeta> {
  static constexpr std::string_view name = "AppendUpdateMeta";
  static const std::vector<FieldSpec<AppendUpdateMeta>>& get() {
    static const std::vector<FieldSpec<AppendUpdateMeta>> f = {
        field("docId", true, &AppendUpdateMeta::doc_id, read_text),
        field("expectedEpoch", false, &AppendUpdateMeta::expected_epoch, read_opt_u64),
    };
    return f;
  }
};

template <>
struct MetaFields<SaveSnapshotMeta> {
  static constexpr std::string_view name = "SaveSnapshotMeta";
  static const std::vector<FieldSpec<SaveSnapshotMeta>>& get() {
    // upTo is the one signed field here, read as i64; snapshotLen and expectedEpoch refuse
    // negative numbers.
    static const std::vector<FieldSpec<SaveSnapshotMeta>> f = {
        field("docId", true, &SaveSnapshotMeta::doc_id, read_text),
        field("snapshotLen", true, &SaveSnapshotMeta::snapshot_len, read_u64),
        field("upTo", false, &SaveSnapshotMeta::up_to, read_opt_i64),
        field("expectedEpoch", false, &SaveSnapshotMeta::expected_epoch, read_opt_u64),
    };
    return f;
  }
};

template <>
struct MetaFields<SaveVectorsMeta> {
  static constexpr std::string_view name = "SaveVectorsMeta";
  static const std::vector<FieldSpec<SaveVectorsMeta>>& get() {
    // Each entry is a two-element list of text and length, as in [["a", 5], ["b", 0]]. The lambda
    // is needed because read_list takes an element reader as a second argument.
    static const std::vector<FieldSpec<SaveVectorsMeta>> f = {
        field("entries", true, &SaveVectorsMeta::entries,
              [](Reader& r) { return read_list<std::pair<std::string, std::uint64_t>>(r, read_vector_entry); }),
        field("expectedEpoch", false, &SaveVectorsMeta::expected_epoch, read_opt_u64),
    };
    return f;
  }
};

template <>
struct MetaFields<BootstrapBatchMeta> {
  static constexpr std::string_view name = "BootstrapBatchMeta";
  static const std::vector<FieldSpec<BootstrapBatchMeta>>& get() {
    // Entries go through read_record too, so each may be an object or a five-element list,
    // independent of the form the outer meta uses.
    static const std::vector<FieldSpec<BootstrapBatchMeta>> f = {
        field("entries", true, &BootstrapBatchMeta::entries,
              [](Reader& r) { return read_list<BootstrapEntryMeta>(r, read_bootstrap_entry); }),
        field("expectedEpoch", false, &BootstrapBatchMeta::expected_epoch, read_opt_u64),
    };
    return f;
  }
};

// Lengths travel as 32-bit values; a larger item cannot be framed.
constexpr std::uint64_t kMaxItem = 0xFFFFFFFFull;
constexpr const char* kTooLarge = "binary ipc: item too large for a 32-bit length";

// Lowest byte first, whatever the machine's own byte order: 258 is written as 2, 1, 0, 0.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

}  // namespace

template <class Meta>
Result<Meta> read_meta(std::string_view text) {
  Reader r(text);
  auto rec = read_record<Meta>(r, MetaFields<Meta>::name, MetaFields<Meta>::get());
  if (!failed(rec)) {
    // The record must be all there is: after it only white space may follow.
    if (r.peek_ws()) {
      Fault f = r.peek_fault("trailing characters");
      return err(f.message + r.location(*f.pos));
    }
    return std::move(std::get<Meta>(rec));
  }
  Fault f = std::get<Fault>(rec);
  // A fault still without a position is placed where the reader stopped.
  return err(f.message + r.location(f.pos.value_or(r.pos())));
}

// Accepts the frame as raw bytes or as a JSON array of byte values. Raw bytes are used in place,
// an array is first copied into frame.owned. The returned payload is a view into one of these, so
// the storage behind it must live as long as the payload is read.
template <class Meta>
Result<Frame<Meta>> parse_binary_ipc_frame(const Payload& body) {
  Frame<Meta> frame;
  std::span<const std::uint8_t> bytes;
  if (const auto* raw = std::get_if<Bytes>(&body)) {
    bytes = std::span<const std::uint8_t>(raw->data(), raw->size());
  } else {
    const Json& j = std::get<Json>(body);
    if (!j.is_array()) return err("binary ipc: bad json payload: " + json_invalid_type(j, "a sequence"));
    frame.owned.reserve(j.size());
    for (const auto& e : j) {
      if (e.is_number_unsigned() || (e.is_number_integer() && e.get<std::int64_t>() >= 0)) {
        auto v = e.get<std::uint64_t>();
        // An element must fit one byte: 255 passes, 256 is refused here, and -1 in the branch
        // below.
        if (v > 255) return err(fmt::format("binary ipc: bad json payload: invalid value: integer `{}`, expected u8", v));
        frame.owned.push_back(static_cast<std::uint8_t>(v));
      } else if (e.is_number_integer()) {
        return err(fmt::format("binary ipc: bad json payload: invalid value: integer `{}`, expected u8",
                               e.get<std::int64_t>()));
      } else {
        return err("binary ipc: bad json payload: " + json_invalid_type(e, "u8"));
      }
    }
    // Taken once the array is complete, since growing owned could move its storage.
    bytes = std::span<const std::uint8_t>(frame.owned.data(), frame.owned.size());
  }
  if (bytes.size() < 4) return err("binary ipc: truncated frame");
  std::uint64_t m = static_cast<std::uint64_t>(bytes[0]) | static_cast<std::uint64_t>(bytes[1]) << 8 |
                    static_cast<std::uint64_t>(bytes[2]) << 16 | static_cast<std::uint64_t>(bytes[3]) << 24;
  // Subtracting the 4 header bytes is valid after the test above and leaves no sum that could
  // overflow. A frame of 2, 0, 0, 0, then 3 more bytes has m = 2 and passes: 2 bytes of meta and 1
  // of payload.
  if (bytes.size() - 4 < m) return err("binary ipc: meta length past end of frame");
  std::string_view meta_text(reinterpret_cast<const char*>(bytes.data() + 4), static_cast<std::size_t>(m));
  QUILL_TRY(frame.meta, read_meta<Meta>(meta_text));
  // May be empty, when the meta fills the rest of the frame.
  frame.payload = bytes.subspan(4 + static_cast<std::size_t>(m));
  return frame;
}

// Layout: snapshot flag (1 byte), snapshot length (4) and bytes, update count (4), each update as
// length (4) and bytes, last-id flag (1) and last id (8).
Result<std::vector<std::uint8_t>> encode_yjs_state_views(std::optional<ByteView> snapshot,
                                                         std::span<const ByteView> updates,
                                                         std::optional<std::int64_t> last_id) {
  // All limits are tested before anything is written, because the casts to 32 bits below would
  // silently drop the high bits and misstate a length.
  if (snapshot && snapshot->size() > kMaxItem) return err(kTooLarge);
  for (const auto& u : updates)
    if (u.size() > kMaxItem) return err(kTooLarge);
  if (updates.size() > kMaxItem) return err(kTooLarge);
  // The fixed parts are 1 + 4 + 4 + 1 + 8 = 18 bytes. A 3-byte snapshot with updates of 2 and 5
  // bytes makes 18 + 3 + 6 + 9 = 36.
  std::size_t size = 18 + (snapshot ? snapshot->size() : 0);
  for (const auto& u : updates) size += 4 + u.size();
  std::vector<std::uint8_t> out;
  out.reserve(size);
  // The flag tells no snapshot from an empty one, as both have length 0.
  out.push_back(snapshot ? 1 : 0);
  put_u32(out, snapshot ? static_cast<std::uint32_t>(snapshot->size()) : 0);
  if (snapshot) out.insert(out.end(), snapshot->begin(), snapshot->end());
  put_u32(out, static_cast<std::uint32_t>(updates.size()));
  for (const auto& u : updates) {
    put_u32(out, static_cast<std::uint32_t>(u.size()));
    out.insert(out.end(), u.begin(), u.end());
  }
  // Without updates the id is not sent: the flag is 0 and the eight bytes are zero. The trailer is
  // thus 9 bytes long in either case.
  bool has_last = last_id.has_value() && !updates.empty();
  out.push_back(has_last ? 1 : 0);
  // Converting to unsigned keeps the bit pattern, so a negative id travels in two's complement.
  auto last = static_cast<std::uint64_t>(has_last ? *last_id : 0);
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(last >> (8 * k)));
  return out;
}

Result<std::vector<std::uint8_t>> encode_yjs_state_frame(const DocState& state) {
  std::optional<ByteView> snapshot;
  if (state.snapshot) snapshot = ByteView(*state.snapshot);
  // Views only: the update bytes are copied once, into the finished frame.
  std::vector<ByteView> updates(state.updates.begin(), state.updates.end());
  return encode_yjs_state_views(snapshot, updates, state.last_id);
}

Result<std::vector<std::uint8_t>> encode_state_vector_views(
    std::span<const std::pair<std::string_view, ByteView>> entries) {
  if (entries.size() > kMaxItem) return err(kTooLarge);
  for (const auto& [id, v] : entries)
    if (id.size() > kMaxItem || v.size() > kMaxItem) return err(kTooLarge);
  // 4 bytes for the count, then two lengths of 4 plus the contents per entry. One entry with a
  // 2-byte id and a 3-byte vector takes 4 + 8 + 2 + 3 = 17.
  std::size_t size = 4;
  for (const auto& [id, v] : entries) size += 8 + id.size() + v.size();
  std::vector<std::uint8_t> out;
  out.reserve(size);
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& [id, v] : entries) {
    put_u32(out, static_cast<std::uint32_t>(id.size()));
    out.insert(out.end(), id.begin(), id.end());
    put_u32(out, static_cast<std::uint32_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode_state_vectors_frame(
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& entries) {
  std::vector<std::pair<std::string_view, ByteView>> views;
  views.reserve(entries.size());
  // Bound by reference so the views point into entries; a copied pair would be gone at the end of
  // each pass and leave them dangling.
  for (const auto& [id, v] : entries) views.emplace_back(id, ByteView(v));
  return encode_state_vector_views(views);
}

// The templates are defined in this source file, so other sources can link only to the types
// instantiated here. A new meta type needs a MetaFields table and a line in this list.
#define QUILL_META(T)                                                     \
  template Result<T> read_meta<T>(std::string_view);                      \
  template Result<Frame<T>> parse_binary_ipc_frame<T>(const Payload&);
QUILL_META(WriteBinaryMeta)
QUILL_META(AppendUpdateMeta)
QUILL_META(SaveSnapshotMeta)
QUILL_META(SaveVectorsMeta)
QUILL_META(BootstrapBatchMeta)
#undef QUILL_META

}  // namespace desktop::docstate::binary_ipc
