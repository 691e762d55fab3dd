// The `items` argument of the materialise batch, read from arbitrary JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "docstate/docstate.h"

// Text that is not strict JSON is dropped. The rest must either be refused with a reason or be an
// array that yields exactly one item per element.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktop;
  auto json = parse_json_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  auto items = docstate::materialize_items_from_json(*json);
  if (!items) {
    if (items.error().empty()) std::abort();
    return 0;
  }
  if (!json->is_array() || items->size() != json->size()) std::abort();
  return 0;
}
