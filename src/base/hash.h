// Content identity (SHA-256, lower-case hex) and random ids.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(const void* data, std::size_t n);

// Incremental SHA-256 for streamed reads.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  std::string hex();  // finishes; the object is spent afterwards

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fills `n` bytes from the kernel's random source.
void random_bytes(void* out, std::size_t n);

// A random (version 4) UUID in its lower-case hyphenated form.
std::string uuid_v4();
// `n` of them, from one read of the random source.
std::vector<std::string> uuid_v4s(std::size_t n);

std::string hex_lower(const void* data, std::size_t n);

}  // namespace desktop
