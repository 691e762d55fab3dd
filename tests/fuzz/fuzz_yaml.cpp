// Reads arbitrary bytes as front-matter YAML; whatever comes out must be one
// valid JSON document.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "parse/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto out : {desktop::parse::yaml_to_json_text(text), desktop::parse::front_matter_json(text)}) {
    if (!out) continue;
    auto back = desktop::parse_json_strict(*out);
    if (!back.ok() || back->is_null()) std::abort();
  }
  return 0;
}
