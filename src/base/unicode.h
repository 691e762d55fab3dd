// UTF-8 checks, lossy decoding and the Unicode properties the system relies on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace desktop::unicode {

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Every invalid sequence becomes U+FFFD (maximal-subpart rule).
std::string lossy_utf8(std::string_view bytes);

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Alphabetic / numeric as ICU's UCHAR_ALPHABETIC and general categories N*.
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);

// Decodes one code point at `i` of valid UTF-8, advancing `i`.
char32_t next_code_point(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);

// Trims White_Space code points from both ends.
std::string_view trim(std::string_view s);

// Full lower-casing (as ICU's root locale), NFC and NFD of valid UTF-8.
std::string to_lower(std::string_view s);
std::string nfc(std::string_view s);
std::string nfd(std::string_view s);

// Number of UTF-16 code units of valid UTF-8 (what the front end counts).
std::size_t utf16_length(std::string_view s);
// Number of code points.
std::size_t char_count(std::string_view s);

}  // namespace desktop::unicode
