/*
 * Parses URLs with the WHATWG state machine and writes them back in normal form. parse() cleans
 * the input, then walks it as code points, with a state for the part being read and a buffer for
 * its text. It fills a Url with parts that are already percent-encoded, so href() and the other
 * getters only join pieces. Hosts go through parse_host, which sorts them into IPv6, opaque, IPv4
 * or domain. A base URL supplies what a relative reference leaves out, and a failure gives an
 * empty optional.
 */
#include "base/url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdio>

#include "base/ascii.h"
#include "base/unicode.h"

namespace desktop::url {
namespace {

// Marks the end of input. It lies above U+10FFFF, so no decoded character can equal it.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// ---- percent-encode sets ----------------------------------------------------

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Controls, DEL and the bytes of non-ASCII characters are encoded in every set; the switch adds
// printable ones. SpecialQuery, Path and Userinfo build on Query, so a change there reaches them
// too. '%' is in no set, which keeps escapes already in the input from being encoded twice.
bool in_set(unsigned char b, Set set) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case Set::Query: return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case Set::SpecialQuery: return in_set(b, Set::Query) || b == '\'';
    case Set::Path: return in_set(b, Set::Query) || b == '?' || b == '`' || b == '{' || b == '}';
    case Set::Userinfo:
      return in_set(b, Set::Path) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
             (b >= '[' && b <= '^') || b == '|';
  }
  return false;
}

void percent_encode_byte(std::string& out, unsigned char b) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[b >> 4];
  out += hex[b & 15];
}

// Works on UTF-8 bytes, not on the code point: U+00E9 becomes %C3%A9.
void encode_code_point(std::string& out, char32_t c, Set set) {
  std::string utf8;
  unicode::append_utf8(utf8, c);
  for (unsigned char b : utf8) {
    if (in_set(b, set)) {
      percent_encode_byte(out, b);
    } else {
      out += static_cast<char>(b);
    }
  }
}

std::string encode(const std::u32string& s, Set set) {
  std::string out;
  for (char32_t c : s) encode_code_point(out, c, set);
  return out;
}

std::string to_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) unicode::append_utf8(out, c);
  return out;
}

std::u32string to_code_points(std::string_view bytes) {
  // Invalid bytes are replaced first because next_code_point expects valid UTF-8.
  std::string valid = unicode::is_valid_utf8(bytes) ? std::string(bytes) : unicode::lossy_utf8(bytes);
  std::u32string out;
  std::size_t i = 0;
  while (i < valid.size()) out += unicode::next_code_point(valid, i);
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is kept as it stands. The decoded bytes may be invalid
    // UTF-8, which parse_host repairs.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(static_cast<unsigned char>(s[i + 1])) &&
        is_hex(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- hosts ------------------------------------------------------------------

bool forbidden_host(char32_t c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain(char32_t c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// n dots give n + 1 parts, some perhaps empty; even an empty string gives one, so back() is valid
// on the result. The parts point into s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// The IPv4 number parser: nullopt for a failure. Values saturate above 2^32,
// which every caller refuses anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The prefix picks the radix: 0x1F is 31, 017 is 15, and 08 fails because 8 is no octal digit.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Only a bare 0x gets here, and it counts as zero.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = 0;
    if (radix == 16 && is_hex(static_cast<unsigned char>(c))) {
      d = hex_value(static_cast<unsigned char>(c));
    } else if (radix == 10 && is_digit(static_cast<unsigned char>(c))) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap keeps v from overflowing however many digits follow, yet stays above every limit in
    // parse_ipv4.
    if (v > (1ull << 40)) v = 1ull << 40;
  }
  return v;
}

// Decides whether a domain must be an IPv4 address. The all-digit test catches a last label such
// as 09, which ipv4_number refuses as octal: example.09 is sent to parse_ipv4 and fails there
// instead of passing as a domain.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(static_cast<unsigned char>(c));
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  // One trailing dot is allowed, as in "1.2.3.4."; an empty part elsewhere makes ipv4_number fail.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Each number but the last is one byte; the last fills the bytes that remain. For 192.168.257
  // there are three numbers, so the limit is 256^2 = 65536, and 257 becomes the low two bytes 1.1:
  // the address is 192.168.1.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    std::uint64_t weight = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) weight *= 256;
    ipv4 += numbers[i] * weight;
  }
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return buf;
}

// Fills the pieces from the left and notes in compress where those after "::" begin; at the end
// these move to the right edge. The array starts out zero, so the gap needs no filling.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(const std::u32string& in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto c = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return std::nullopt;
    p += 2;
    // Stepping piece as well makes "::" stand for at least one zero piece.
    compress = ++piece;
  }
  while (c(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (c(p) == ':') {
      // With a second "::" the length of each gap would be ambiguous.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && is_hex(c(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(c(p)));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read belong to an IPv4 tail, so go back and read them again as decimal.
      // The tail fills two pieces, hence piece may be 6 at most.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(c(p))) return std::nullopt;
        while (is_digit(c(p))) {
          int n = static_cast<int>(c(p) - '0');
          if (ipv4_piece == -1) {
            ipv4_piece = n;
          } else if (ipv4_piece == 0) {
            // No leading zeros: after a first 0 another digit is refused.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + n;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (c(p) == ':') {
      ++p;
      if (c(p) == kEof) return std::nullopt;
    } else if (c(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // For "::1", compress is 1 and piece is 2, so one swap moves the 1 from index 1 to index 7 and
    // leaves zeros before it.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Strictly greater keeps the first of equal runs; starting best_len at 1 leaves a lone zero
    // piece uncompressed.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // Except at the start, the piece before has already written one colon, so only one more is
      // needed: 1,0,0,0,0,0,0,2 gives 1::2.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Domain to ASCII with UTS #46: CheckHyphens, VerifyDnsLength and
// UseSTD3ASCIIRules off; CheckBidi and CheckJoiners on; nontransitional.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char b : domain) ascii = ascii && b < 0x80;
  if (ascii) {
    bool punycode = false;
    for (auto label : split_dots(domain))
      punycode = punycode || (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
                              label[2] == '-' && label[3] == '-');
    // Other ASCII names need only lower-casing. Labels starting with xn-- still go to ICU, which
    // decodes and checks them.
    if (!punycode) {
      std::string out = domain;
      for (char& ch : out) ch = static_cast<char>(lower(static_cast<unsigned char>(ch)));
      return out;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  static UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status);
  if (!idna) return std::nullopt;
  status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow n holds the length needed, so the second try gets a buffer of that size.
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out.assign(static_cast<std::size_t>(n), '\0');
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // Problems with the name itself come in info.errors, not in status. These bits belong to the
  // hyphen and length checks that are off, so they are masked out.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  // Mapping can remove every character, for instance from a name made only of soft hyphens.
  if (out.empty()) return std::nullopt;
  return out;
}

// ---- paths --------------------------------------------------------------------

bool is_drive_letter(const std::u32string& s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}
bool is_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// The pair must end the input or be followed by a delimiter: C:/x qualifies, C:x doesn't. p may
// equal the size but not exceed it, or the subtraction wraps.
bool starts_with_drive_letter(const std::u32string& in, std::size_t p) {
  if (in.size() - p < 2) return false;
  if (!is_alpha(in[p]) || (in[p + 1] != ':' && in[p + 1] != '|')) return false;
  if (in.size() - p == 2) return true;
  char32_t c = in[p + 2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Encoding leaves a %2e from the input untouched, so the escaped dot has to be recognized here and
// in double_dot.
bool single_dot(const std::string& s) { return s == "." || ascii_lower(s) == "%2e"; }
bool double_dot(const std::string& s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten(Url& u) {
  if (u.scheme == "file" && u.path.size() == 1 && is_drive_letter(u.path[0], true)) return;
  if (!u.path.empty()) u.path.pop_back();
}

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment
};

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

// kind may be null and is written only on success. Empty text is accepted; parse() itself refuses
// an empty host where the scheme needs one.
std::optional<std::string> parse_host(std::string_view input, bool not_special, HostKind* kind) {
  HostKind k = HostKind::Domain;
  auto done = [&](std::string s) -> std::optional<std::string> {
    if (kind) *kind = s.empty() ? HostKind::Empty : k;
    return s;
  };
  std::u32string cps = to_code_points(input);
  if (!cps.empty() && cps.front() == '[') {
    if (cps.back() != ']') return std::nullopt;
    auto a = parse_ipv6(cps.substr(1, cps.size() - 2));
    if (!a) return std::nullopt;
    k = HostKind::Ipv6;
    return done(serialize_ipv6(*a));
  }
  if (not_special) {
    for (char32_t c : cps)
      if (forbidden_host(c)) return std::nullopt;
    k = HostKind::Opaque;
    return done(encode(cps, Set::C0));
  }
  // Decode before checking, so that an escaped delimiter such as %2F is refused below like a plain
  // slash.
  std::string domain = unicode::lossy_utf8(percent_decode(to_utf8(cps)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (unsigned char b : *ascii)
    if (forbidden_domain(b)) return std::nullopt;
  // Tested after the mapping to ASCII, so that full-width digits also count as numbers.
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    k = HostKind::Ipv4;
    return done(serialize_ipv4(*v4));
  }
  return done(*ascii);
}

std::optional<Url> parse(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere.
  std::u32string all = to_code_points(raw);
  std::size_t b = 0, e = all.size();
  while (b < e && all[b] <= 0x20) ++b;
  while (e > b && all[e - 1] <= 0x20) --e;
  std::u32string in;
  for (std::size_t i = b; i < e; ++i)
    if (all[i] != '\t' && all[i] != '\n' && all[i] != '\r') in += all[i];

  Url url;
  State state = State::SchemeStart;
  std::u32string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());
  auto at = [&](std::ptrdiff_t i) { return i >= 0 && i < n ? in[static_cast<std::size_t>(i)] : kEof; };
  // Needs url.scheme to be set, since it decides between domain and opaque parsing. url changes
  // only on success.
  auto set_host = [&](const std::u32string& text) {
    HostKind k;
    auto h = parse_host(to_utf8(text), !url.special(), &k);
    if (!h) return false;
    url.host = *h;
    url.host_kind = k;
    return true;
  };

  // Each turn handles one code point. A state that does --p hands the same code point to the next
  // state. p is signed because it can drop to -1.
  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += lower(c);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(c);
        } else if (c == ':') {
          url.scheme = to_utf8(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // Without a slash, as in mailto:x, the rest up to a query or fragment is one unsplit
            // string in path[0].
            url.opaque_path = true;
            url.path = {""};
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // There is no scheme after all, so start over from the first code point: foo/bar is read
          // as relative.
          p = -1;
        }
        break;
      case State::NoScheme:
        // A relative reference needs a base, and on a base with an opaque path only the fragment
        // can be replaced.
        if (!base || (base->opaque_path && c != '#')) return std::nullopt;
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.path = base->path;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Relative:
        // base isn't null here: both ways into this state have checked it.
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.host_kind = base->host_kind;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            // The reference replaces the base's last segment and drops its query: x against /a/b?q
            // gives /a/x. An empty reference keeps both, but not the fragment.
            url.query.reset();
            shorten(url);
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // A single slash keeps the base's host, port and credentials but starts the path afresh.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.host_kind = base->host_kind;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // An earlier @ turned out to be part of the credentials, so it goes back in encoded:
          // a@b@h has the user a%40b and the host h.
          if (at_sign_seen) buffer = U"%40" + buffer;
          at_sign_seen = true;
          for (char32_t cp : buffer) {
            // Only the first colon splits user from password; a later one is encoded into the
            // password.
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_code_point(password_token_seen ? url.password : url.username, cp, Set::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += c;
        }
        break;
      case State::Host:
        // Colons within brackets belong to an IPv6 address and don't start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          if (!set_host(buffer)) return std::nullopt;
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return std::nullopt;
          if (!set_host(buffer)) return std::nullopt;
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer += c;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              // Checked at each digit, so port can't overflow.
              if (port > 65535) return std::nullopt;
            }
            auto def = default_port(url.scheme);
            if (def && *def == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case State::File:
        url.scheme = "file";
        // A host that is present but empty makes href() write the two slashes even if the input
        // had none.
        url.host = "";
        url.host_kind = HostKind::Empty;
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.host_kind = base->host_kind;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A reference such as C:/x names its own drive, so nothing of the base's path is kept.
            if (!starts_with_drive_letter(in, static_cast<std::size_t>(p))) {
              shorten(url);
            } else {
              url.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            url.host_kind = base->host_kind;
            if (!starts_with_drive_letter(in, static_cast<std::size_t>(p)) && !base->path.empty() &&
                is_drive_letter(base->path[0], true))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer, false)) {
            // The drive letter stays in the buffer and becomes the first segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            url.host_kind = HostKind::Empty;
            state = State::PathStart;
          } else {
            if (!set_host(buffer)) return std::nullopt;
            if (url.host == "localhost") {
              url.host = "";
              url.host_kind = HostKind::Empty;
            }
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += c;
        }
        break;
      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == kEof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (url.special() && c == '\\');
          // The buffer is already percent-encoded (or a drive letter left by
          // the file host state).
          std::string seg = to_utf8(buffer);
          // Dots are resolved as segments arrive. When one ends the path, an empty segment keeps
          // the closing slash: /a/b/.. gives /a/, while /a/b/../x gives /a/x.
          if (double_dot(seg)) {
            shorten(url);
            if (!slash) url.path.emplace_back();
          } else if (single_dot(seg) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(seg)) {
            // The first segment's C| becomes C:, the one form that shorten() recognizes.
            if (url.scheme == "file" && url.path.empty() && is_drive_letter(seg, false)) seg[1] = ':';
            url.path.push_back(seg);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          std::string enc;
          encode_code_point(enc, c, Set::Path);
          // enc is pure ASCII, so each byte can stand as a code point in the buffer.
          for (unsigned char ch : enc) buffer += ch;
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          encode_code_point(url.path[0], c, Set::C0);
        }
        break;
      case State::Query:
        // The query is gathered whole and encoded at its end; a special scheme also has its single
        // quotes encoded.
        if (c == '#' || c == kEof) {
          *url.query += encode(buffer, url.special() ? Set::SpecialQuery : Set::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += c;
        }
        break;
      case State::Fragment:
        if (c != kEof) encode_code_point(*url.fragment, c, Set::Fragment);
        break;
    }
    // Tested after the switch, because a --p at the end must still give the next state a turn with
    // kEof.
    if (p >= n) break;
  }
  return url;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) (out += ':') += password;
      out += "@";
    }
    out += *host;
    // Appended piece by piece: GCC 12 at -O3 takes ":" + to_string(...) for
    // an overlapping copy (-Wrestrict).
    if (port) (out += ':') += std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) (out += '?') += *query;
  if (fragment) (out += '#') += *fragment;
  return out;
}

std::string Url::protocol() const { return scheme + ":"; }
std::string Url::hostname() const { return host.value_or(""); }
std::string Url::port_text() const { return port ? std::to_string(*port) : ""; }
std::string Url::host_and_port() const { return port ? hostname() + ":" + port_text() : hostname(); }

std::string Url::pathname() const {
  if (opaque_path) return path.empty() ? "" : path[0];
  std::string out;
  for (const auto& s : path) out += "/" + s;
  return out;
}

// An empty query gives an empty string here, though href() keeps its question mark; hash() treats
// an empty fragment alike.
std::string Url::search() const { return query && !query->empty() ? "?" + *query : ""; }
std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : ""; }

// parse() stores no default port, so URLs with and without it give the same text. Schemes outside
// this list, file included, give "null".
std::string Url::origin() const {
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp")
    return scheme + "://" + host_and_port();
  return "null";
}

}  // namespace desktop::url
