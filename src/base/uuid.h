// UUID texts as callers pass them: any of the four standard forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace desktop {

using UuidBytes = std::array<std::uint8_t, 16>;

// Parses 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in
// braces, or the URN form ("urn:uuid:" + hyphenated, prefix in any case).
// Digits may be in either case. Nothing else is a UUID.
std::optional<UuidBytes> parse_uuid_text(std::string_view text);

inline bool is_uuid_text(std::string_view text) { return parse_uuid_text(text).has_value(); }

}  // namespace desktop
