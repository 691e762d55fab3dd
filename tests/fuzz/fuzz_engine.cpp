// The runtime's lines and the engine options. The first byte picks the
// reader. An accepted frame builds its event; accepted options written out
// decode to the same written bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnel_engine/tarnel_engine.h"
#include "tarnel_engine/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktop;
  using namespace desktop::tarnel_engine;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    auto frame = parse_runtime_frame(text, "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
                                     "0b7d3c6e-5a44-4f3e-9d0c-2f7f7e1b9a10");
    if (!frame) return 0;
    (void)json_dump(serialize_engine_request_envelope(std::move(*frame)));
    return 0;
  }
  auto doc = parse_json_strict(text);
  if (!doc) return 0;
  auto options = decode_engine_options(*doc);
  if (!options) return 0;
  const std::string written = json_dump(engine_options_json(*options));
  auto again = parse_json_strict(written);
  if (!again) std::abort();
  auto back = decode_engine_options(*again);
  if (!back || json_dump(engine_options_json(*back)) != written) std::abort();
  (void)validate_engine_options(*options, options->run_id);
  return 0;
}
