// The event-stream reader and the chunk applier on arbitrary bytes: the
// first byte picks the chunk size, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tarnel_provider/transport.h"

using namespace desktop;
using namespace desktop::tarnel_provider;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  CompletionAccumulator acc;
  EmitFn emit = [](std::string_view, std::string_view) { return ok_status(); };
  SseReader reader([&](std::string_view d) -> Status {
    StrictJsonOptions opts;
    opts.reject_duplicate_keys = false;
    auto doc = parse_json_strict(d, opts);
    if (!doc) return err("malformed");
    return apply_completion_chunk(acc, *doc, emit);
  });
  std::span<const std::uint8_t> body(data + 1, size - 1);
  bool failed = false;
  for (std::size_t i = 0; i < body.size() && !failed && !reader.done(); i += step)
    failed = !reader.feed(body.subspan(i, std::min(step, body.size() - i))).ok();
  if (!failed && reader.finish().ok() && reader.done()) (void)finish_completion_choice(acc);
  return 0;
}
