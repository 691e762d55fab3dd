// What project sync reads from the server and from its own stores: the
// manifest, an upload's answer, the sync state, a local metadata document, a
// stored binding, the resolve choice and the outgoing secret scan. The first
// byte picks the reader. Whatever is written back reads back the same; the
// secret scan finds the same in any cut of the bytes as in one piece.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnel_local/bindings.h"
#include "tarnel_local/metadata.h"
#include "tarnel_local/sync.h"
#include "tarnel_local/sync_resolve.h"
#include "tarnel_local/sync_storage.h"
#include "tarnel_local/sync_transfer.h"
#include "tarnel_local/sync_transport.h"

using namespace desktop;
using namespace desktop::tarnel_local;

namespace {

constexpr std::string_view kGeneration = "5f0c6a52-3a4b-4c2e-8f3e-0d6c1b2a9e71";

void sync_state(std::string_view text) {
  auto state = parse_sync_state(text, kGeneration);
  if (!state) return;
  const std::string written = json_dump(sync_state_to_json(*state));
  auto back = parse_sync_state(written, kGeneration);
  if (!back || json_dump(sync_state_to_json(*back)) != written) std::abort();
}

void metadata(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return;
  // As the store writes it: keys sorted at every level.
  const std::string written = json_dump(sorted_keys(*doc));
  auto back = parse_json_strict(written);
  if (!back || json_dump(sorted_keys(*back)) != written) std::abort();
  if (auto b = decode_stored_binding(*doc)) {
    auto again = decode_stored_binding(binding_to_wire(*b));
    if (!again || !(*again == *b)) std::abort();
  }
  (void)decode_choice(*doc);
}

bool scan_in_pieces(std::string_view text, std::size_t step) {
  SecretScanner scanner;
  for (std::size_t i = 0; i < text.size(); i += step)
    if (scan_outgoing_secrets(scanner, text.substr(i, step))) return true;
  return finish_secret_scan(scanner);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] % 4) {
    case 0:
      if (auto files = parse_manifest(text)) (void)check_manifest(*files);
      if (auto files = decode_manifest(text)) (void)check_manifest(*files);
      (void)parse_upload_answer(text);
      break;
    case 1:
      sync_state(text);
      break;
    case 2:
      metadata(text);
      break;
    default: {
      const bool whole = scan_in_pieces(text, std::max<std::size_t>(text.size(), 1));
      if (scan_in_pieces(text, 1 + data[1] % 97) != whole) std::abort();
    }
  }
  return 0;
}
