// The asset protocol's request pieces: percent decoding, the vault-file path
// of a request path and the Range header against a file size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "shell/bridge.h"
#include "shell/vault_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktop::shell;
  if (size < 8) return 0;
  std::uint64_t file_size = 0;
  std::memcpy(&file_size, data, 8);
  if (data[0] & 1) file_size %= 4096;  // small files half the time: edges are near
  std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);

  if (auto d = percent_decode(text); d && d->size() > text.size()) std::abort();
  if (auto p = vault_file_path(text)) {
    const std::string& s = p->native();
    if (s.empty() || s.front() != '/' || s.find('\0') != std::string::npos) std::abort();
  }
  auto r = parse_range(text, file_size);
  if (r.kind == RangeKind::Partial) {
    if (r.range.start > r.range.end || r.range.end >= file_size || r.range.length() > file_size) std::abort();
  }
  return 0;
}
