// Vault files for the asset protocol: only regular files inside the open
// vault, never through a link that leaves it, with byte ranges for media.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace desktop::shell {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  std::uint64_t length() const { return end - start + 1; }
};

enum class RangeKind { Whole, Partial, Unsatisfiable };

struct RangeAnswer {
  RangeKind kind = RangeKind::Whole;
  ByteRange range;
};

// A Range header against a file of `size` bytes. Absent, malformed or
// multi-range headers get the whole file; a single range gets 206 or 416.
RangeAnswer parse_range(std::string_view header, std::uint64_t size);

// The absolute file path an asset-protocol request path names: the path
// itself ("/home/u/v/a.png") or its encoded form ("/%2Fhome%2Fu%2Fv%2Fa.png").
std::optional<std::filesystem::path> vault_file_path(std::string_view url_path);

enum class VaultFileError { NotFound, Forbidden };

struct OpenedVaultFile {
  int fd = -1;
  std::uint64_t size = 0;
};

// Opens `file` for reading when it is a regular file below `root`, resolved
// without leaving the root (no "..", no link out). The caller closes the fd.
std::variant<OpenedVaultFile, VaultFileError> open_vault_file(const std::filesystem::path& root,
                                                             const std::filesystem::path& file);

// Reads `len` bytes at `offset` (short only at end of file).
Result<std::vector<std::uint8_t>> read_file_range(int fd, std::uint64_t offset, std::uint64_t len);

}  // namespace desktop::shell
