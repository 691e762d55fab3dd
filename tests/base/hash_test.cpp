/*
 * Checks SHA-256 against two known digests and generated UUIDs for form and uniqueness.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <set>

namespace desktop {
namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding "a" then "bc" must give the digest of "abc": how the input is split does not matter.
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.hex(), sha256_hex("abc"));
}

TEST(Uuid, VersionFourForm) {
  // One at a time and in a batch from one read.
  std::vector<std::string> made = uuid_v4s(100);
  for (int i = 0; i < 100; ++i) made.push_back(uuid_v4());
  std::set<std::string> seen;
  for (const auto& u : made) {
    ASSERT_EQ(u.size(), 36u);
    // Index 14 is the version digit; index 19 carries the variant bits 10, hence 8, 9, a or b.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace desktop
