// Writes ZIP archives byte by byte so tests can forge what real tools never
// write: lying sizes, broken headers, encryption flags, odd methods and raw
// name bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace desktop::test {

struct ZipMember {
  std::string name;  // raw bytes as stored
  std::string data;  // uncompressed content
  std::uint16_t method = 8;  // 0 stored, 8 deflated; any other id stores `data` as is
  bool utf8_flag = false;    // general-purpose bit 11
  bool encrypted = false;    // bit 0; the data is not actually encrypted
  std::optional<std::uint64_t> declared_size;  // uncompressed size written in both headers
  bool bad_local_signature = false;
  std::optional<std::uint32_t> local_offset;  // offset written in the central directory
  bool zip64 = false;  // central sizes and offset moved into a ZIP64 extra field
};

class ZipBuilder {
 public:
  ZipBuilder& add(std::string name, std::string data, std::uint16_t method = 8);
  ZipBuilder& add(ZipMember member);
  std::string build() const;

 private:
  std::vector<ZipMember> members_;
};

// Raw Deflate of `data` (what method 8 stores).
std::string deflate_raw(const std::string& data);

}  // namespace desktop::test
