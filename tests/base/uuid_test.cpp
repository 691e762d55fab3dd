/*
 * Checks that four spellings of a UUID, and no near misses, are read into the same 16 bytes.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

namespace desktop {
namespace {

TEST(UuidText, FourFormsAndNothingElse) {
  const UuidBytes want = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                          0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
  // Plain digits, hyphenated, in braces and with the urn prefix; letter case matters in neither
  // digits nor prefix.
  for (const char* ok : {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                         "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                         "URN:UUID:67e55044-10b1-426F-9247-bb680e5fe0c8"}) {
    auto got = parse_uuid_text(ok);
    ASSERT_TRUE(got) << ok;
    EXPECT_EQ(*got, want) << ok;
  }
  // Near misses: 31 and 33 digits, a moved hyphen that keeps the length at 36, an unclosed brace,
  // and the prefix before unhyphenated digits. The last one has 36 characters but 37 bytes.
  for (const char* bad : {"", "67e5504410b1426f9247bb680e5fe0c", "67e5504410b1426f9247bb680e5fe0c8a",
                          "67e55044-10b1-426f-9247bb680e5fe0c8-", "67e55044_10b1_426f_9247_bb680e5fe0c8",
                          "{67e55044-10b1-426f-9247-bb680e5fe0c8", "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
                          "urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                          "g7e55044-10b1-426f-9247-bb680e5fe0c8", " 67e55044-10b1-426f-9247-bb680e5fe0c8",
                          "{urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8}", "67e55044-10b1-426f-9247-bb680e5fe0c\xC3\xA9"}) {
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
  }
}

}  // namespace
}  // namespace desktop
