// The small readers of the app's own files and channels: the vault stamp,
// the live-docs list, the single-instance hand-over and the relaunch marker.
// The first byte picks the reader; what is written back reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "checks/checks.h"
#include "core/relaunch.h"
#include "shell/single_instance.h"
#include "vault/vault.h"

using namespace desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto stamp = vault::parse_vault_stamp(text)) {
        auto back = vault::parse_vault_stamp(json_dump(vault::vault_stamp_json(*stamp)));
        if (!back || !(*back == *stamp)) std::abort();
      }
      break;
    case 1:
      if (auto doc = parse_json_strict(text)) {
        if (auto live = checks::parse_live_docs(*doc); live && live->size() > doc->size()) std::abort();
      }
      break;
    case 2:
      if (auto h = shell::decode_handover(text)) {
        auto back = shell::decode_handover(shell::encode_handover(*h));
        if (!back || back->args != h->args || back->cwd != h->cwd) std::abort();
      }
      break;
    default:
      if (auto t = core::relaunch::parse_marker_time(unicode::trim(text))) {
        if (core::relaunch::parse_marker_time(std::to_string(*t)) != t) std::abort();
      }
  }
  return 0;
}
