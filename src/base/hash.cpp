/*
 * Turns bytes into lower-case hex, SHA-256 digests and random UUIDs. The one-call digest runs
 * through the incremental class: its constructor starts an OpenSSL context, update() feeds it and
 * hex() closes it, after which it takes no more data. Both UUID functions draw their bytes from
 * random_bytes() and share one formatter.
 */
#include "base/hash.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace desktop {

std::string hex_lower(const void* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  auto p = static_cast<const unsigned char*>(data);
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: the byte 0xAF gives 'a', then 'f'.
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  return hex_lower(md, len);
}

std::string sha256_hex(const void* data, std::size_t n) {
  Sha256 h;
  h.update(data, n);
  return h.hex();
}

std::string sha256_hex(std::string_view bytes) { return sha256_hex(bytes.data(), bytes.size()); }

void random_bytes(void* out, std::size_t n) {
  auto p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // The kernel may hand over fewer bytes than asked, and a signal may interrupt the call, so the
    // loop goes on from where it stopped.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

namespace {

std::string uuid_v4_of(unsigned char* b) {
  // The high half of byte 6 carries the version and the top two bits of byte 8 the variant: 0xFF
  // becomes 0x4F here and 0xBF on the next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string h = hex_lower(b, 16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace

std::string uuid_v4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  return uuid_v4_of(b);
}

std::vector<std::string> uuid_v4s(std::size_t n) {
  std::vector<unsigned char> bytes(16 * n);
  random_bytes(bytes.data(), bytes.size());
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(uuid_v4_of(bytes.data() + 16 * i));
  return out;
}

}  // namespace desktop
