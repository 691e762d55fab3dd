// The strict JSON reader on arbitrary text: it never throws, and what it
// accepts survives a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktop;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string member;
  StrictJsonOptions opts;
  opts.fault_member = &member;
  auto parsed = parse_json_strict(text, opts);
  if (!parsed) {
    // The reader's own reasons, never its internal exception names.
    if (parsed.error().empty() || parsed.error().starts_with("[json.exception")) std::abort();
    return 0;
  }
  auto again = parse_json_strict(json_dump(*parsed));
  if (!again || *again != *parsed) std::abort();
  // A filter that checks no key accepts every document the default accepts.
  StrictJsonOptions none;
  none.duplicate_key_filter = [](const std::vector<std::string>&, std::string_view) { return false; };
  if (!parse_json_strict(text, none)) std::abort();
  return 0;
}
