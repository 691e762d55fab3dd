// The sign-in listener's request line: the query members it takes are whole
// pieces of the line's target, never spanning a '&' or white space.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.h"
#include "oauth/oauth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktop;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // The listener hands over only valid UTF-8.
  if (!unicode::is_valid_utf8(line)) return 0;
  const oauth::CallbackQuery cb = oauth::parse_request_line(line);
  for (const auto* v : {&cb.code, &cb.state, &cb.error}) {
    if (!*v) continue;
    if ((*v)->find('&') != std::string::npos || line.find(**v) == std::string_view::npos) std::abort();
  }
  return 0;
}
