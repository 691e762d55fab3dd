/*
 * Turns the collected members into one ZIP archive held in a string. For each member, the local
 * header, name and bytes go straight to the output, while the matching central directory entry
 * gathers in a second string that is appended after the last member, followed by the end record.
 * Members keep the order in which they were added. The overrides in a member change only what the
 * headers claim, so headers and bytes can disagree on purpose.
 */
#include "support/zip_builder.h"

#include <zlib.h>

#include <stdexcept>

namespace desktop::test {
namespace {

// Writes the low byte first whatever the host's byte order, and drops bits above 16: 0x12345
// becomes 45 23.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first, so 0x04034b50 comes out as 50 4b 03 04, the "PK" signature.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

std::string deflate_raw(const std::string& data) {
  z_stream z{};
  // Negative window bits make zlib write bare Deflate data without its own header and checksum,
  // which is the form ZIP stores.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // The bound covers the worst case, so one Z_FINISH call must reach the end of the stream and no
  // output loop is needed.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

ZipBuilder& ZipBuilder::add(std::string name, std::string data, std::uint16_t method) {
  ZipMember m;
  m.name = std::move(name);
  m.data = std::move(data);
  m.method = method;
  return add(std::move(m));
}

ZipBuilder& ZipBuilder::add(ZipMember member) {
  members_.push_back(std::move(member));
  return *this;
}

std::string ZipBuilder::build() const {
  std::string out;
  std::string central;
  for (const auto& m : members_) {
    std::string stored = m.method == 8 ? deflate_raw(m.data) : m.data;
    // The checksum covers the uncompressed content, whatever the method or the declared size.
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
    std::uint64_t size = m.declared_size.value_or(m.data.size());
    std::uint16_t flags = (m.utf8_flag ? 0x0800 : 0) | (m.encrypted ? 0x0001 : 0);
    // Taken before this member's bytes are appended, so it is where its local header starts.
    auto offset = static_cast<std::uint32_t>(out.size());

    std::uint32_t local_offset = m.local_offset.value_or(offset);
    std::string zip64_extra;
    if (m.zip64) {
      put16(zip64_extra, 0x0001);
      // 24 counts the bytes that follow: uncompressed size, compressed size and offset, 8 bytes
      // each, low half first.
      put16(zip64_extra, 24);
      put32(zip64_extra, static_cast<std::uint32_t>(size));
      put32(zip64_extra, static_cast<std::uint32_t>(size >> 32));
      put32(zip64_extra, static_cast<std::uint32_t>(stored.size()));
      put32(zip64_extra, 0);
      put32(zip64_extra, local_offset);
      put32(zip64_extra, 0);
    }
    auto common = [&](std::string& h, bool central) {
      // Only the central entry carries the ZIP64 extra field, so only there do sizes of 0xFFFFFFFF
      // send the reader to it; the local header keeps its 32-bit sizes.
      bool wide = central && m.zip64;
      put16(h, 20);  // version needed
      put16(h, flags);
      put16(h, m.method);
      put16(h, 0);       // time
      put16(h, 0x21);    // date: 1980-01-01
      put32(h, crc);
      put32(h, wide ? 0xFFFFFFFF : static_cast<std::uint32_t>(stored.size()));
      put32(h, wide ? 0xFFFFFFFF : static_cast<std::uint32_t>(size));
      put16(h, static_cast<std::uint32_t>(m.name.size()));
      put16(h, central ? static_cast<std::uint32_t>(zip64_extra.size()) : 0);  // extra length
    };
    put32(out, m.bad_local_signature ? 0x04034b51 : 0x04034b50);
    common(out, false);
    out += m.name;
    out += stored;

    put32(central, 0x02014b50);
    put16(central, 20);  // version made by
    common(central, true);
    put16(central, 0);  // comment length
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, m.zip64 ? 0xFFFFFFFF : local_offset);
    central += m.name;
    central += zip64_extra;
  }
  // Must be read before `central` is appended, since the end record points to the directory's
  // first byte.
  auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  auto count = static_cast<std::uint32_t>(members_.size());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);  // comment length
  return out;
}

}  // namespace desktop::test
