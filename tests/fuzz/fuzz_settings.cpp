// The settings reader: whatever it accepts is written and read back to the
// same record, and the written bytes are a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vault/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktop::vault::settings;
  auto first = parse_settings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!first) return 0;
  const std::string written = format_settings(*first);
  auto back = parse_settings(written);
  if (!back || !(*back == *first)) std::abort();
  if (format_settings(*back) != written) std::abort();
  return 0;
}
