/*
 * Turns UUID text into 16 bytes. The length alone picks the form to try; any wrapper is checked
 * and cut off, and one digit loop reads the rest.
 */
#include "base/uuid.h"

#include "base/ascii.h"

namespace desktop {
namespace {

// 32 digits, with hyphens exactly after digits 8, 12, 16 and 20 when `hyphens`.
std::optional<UuidBytes> parse_digits(std::string_view s, bool hyphens) {
  if (s.size() != (hyphens ? 36u : 32u)) return std::nullopt;
  UuidBytes out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(s[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair fills the high half and the second is or-ed into the low half:
    // "a7" gives 0xA0, then 0xA7.
    out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return out;
}

}  // namespace

std::optional<UuidBytes> parse_uuid_text(std::string_view t) {
  switch (t.size()) {
    case 32: return parse_digits(t, false);
    case 36: return parse_digits(t, true);
    case 38:
      if (t.front() != '{' || t.back() != '}') return std::nullopt;
      return parse_digits(t.substr(1, 36), true);
    case 45:
      if (!ascii_iequals(t.substr(0, 9), "urn:uuid:")) return std::nullopt;
      return parse_digits(t.substr(9), true);
    default: return std::nullopt;
  }
}

}  // namespace desktop
