/*
 * Checks the archive layer: which files open, how member names and contents are read, and in which
 * order parts are listed. Opening gives either a ZipArchive or the TextStatus that explains the
 * refusal, and the limits apply to the sizes entries declare, before their data is inflated.
 * Reading a member is a separate step that can fail on its own without making the archive
 * unusable. The last tests cover the listing of plain archives and the numeric order of slides and
 * sheets.
 */
#include <gtest/gtest.h>

#include "extract/extract.h"
#include "extract_print.h"
#include "support/zip_builder.h"

namespace desktop::extract {
namespace {

using test::ZipBuilder;
using test::ZipMember;

constexpr std::uint32_t kMiB = 1024 * 1024;

ZipMember member(std::string name, std::string data = "x") {
  ZipMember m;
  m.name = std::move(name);
  m.data = std::move(data);
  return m;
}

// Only the declared size changes; the data stays a single byte. Entries that claim 100 MiB can be
// tested without building that much data.
ZipMember declared(std::string name, std::uint32_t size) {
  auto m = member(std::move(name));
  m.declared_size = size;
  return m;
}

// Turns the variant into something easy to compare: the refusing status, or nullopt when the
// archive opened.
std::optional<TextStatus> refusal(const std::string& bytes) {
  auto opened = open_zip_archive(bytes);
  if (auto* s = std::get_if<TextStatus>(&opened)) return *s;
  return std::nullopt;
}

// The archive reads the caller's bytes, which must outlive it.
ZipArchive open(const std::string& bytes) { return std::get<ZipArchive>(open_zip_archive(bytes)); }
// A temporary string would die at the end of the statement and leave the archive reading freed
// memory, so such a call does not compile.
ZipArchive open(std::string&&) = delete;

// The members are empty and have distinct names, so only the entry count can trigger a limit.
std::string many(std::size_t n) {
  ZipBuilder b;
  for (std::size_t i = 0; i < n; ++i) b.add("f" + std::to_string(i), "", 0);
  return b.build();
}

TEST(OpenZipArchive, LimitsAndHeaders) {
  auto bad_sig = member("b");
  bad_sig.bad_local_signature = true;
  auto past_end = member("p");
  // An offset of 1 GiB lies far beyond the end of this tiny archive.
  past_end.local_offset = 1u << 30;

  struct Case {
    const char* what;
    std::string bytes;
    std::optional<TextStatus> refused;
  };
  // The limits are inclusive: 5000 entries, 100 MiB for one entry and 200 MiB in total still open.
  // Two entries of 100 MiB pass, and a third of one byte is refused. Too large gives SkippedSize,
  // damaged gives Error.
  const Case cases[] = {
      {"empty", "", TextStatus::Error},
      {"not an archive", "hello, this is not a zip file at all", TextStatus::Error},
      {"no entries", ZipBuilder().build(), std::nullopt},
      {"5000 entries", many(5000), std::nullopt},
      {"5001 entries", many(5001), TextStatus::SkippedSize},
      {"entry of 100 MiB", ZipBuilder().add(declared("a", 100 * kMiB)).build(), std::nullopt},
      {"entry over 100 MiB", ZipBuilder().add(declared("a", 100 * kMiB + 1)).build(), TextStatus::SkippedSize},
      {"entry of 150 MiB", ZipBuilder().add(declared("a", 150 * kMiB)).build(), TextStatus::SkippedSize},
      {"total of 200 MiB", ZipBuilder().add(declared("a", 100 * kMiB)).add(declared("b", 100 * kMiB)).build(),
       std::nullopt},
      {"total over 200 MiB",
       ZipBuilder().add(declared("a", 100 * kMiB)).add(declared("b", 100 * kMiB)).add(declared("c", 1)).build(),
       TextStatus::SkippedSize},
      {"bad local signature", ZipBuilder().add(member("a")).add(bad_sig).build(), TextStatus::Error},
      {"local header past the end", ZipBuilder().add(past_end).build(), TextStatus::Error},
      // The first failing entry decides.
      {"size before header", ZipBuilder().add(declared("a", 150 * kMiB)).add(bad_sig).build(),
       TextStatus::SkippedSize},
      {"header before size", ZipBuilder().add(bad_sig).add(declared("a", 150 * kMiB)).build(), TextStatus::Error},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.bytes), c.refused) << c.what;
}

// Refusals reach the caller of extract_text with the same status. The second input starts with a
// local header signature but has no directory, so it is an Error.
TEST(OpenZipArchive, ManyEntriesGiveSkippedSizeForListings) {
  EXPECT_EQ(extract_text("/v/a.zip", "zip", many(5001)), (Extracted{"", TextStatus::SkippedSize}));
  EXPECT_EQ(extract_text("/v/a.zip", "zip", "PK\x03\x04 broken"), (Extracted{"", TextStatus::Error}));
}

TEST(OpenZipArchive, FindsTheDirectory) {
  // The directory offsets in this archive count from its own first byte. With 16 bytes put in
  // front they no longer match file positions, and the reader has to make up the difference.
  std::string plain = ZipBuilder().add("word/document.xml", "<w:p><w:t>found</w:t></w:p>").build();
  // Data in front, as in a self-extractor.
  EXPECT_EQ(extract_text("/v/a.docx", "docx", "MZ stub in front" + plain), (Extracted{"found\n", TextStatus::Ok}));
  // A comment that itself holds an end-record signature.
  std::string fake = std::string("PK\x05\x06", 4) + std::string(18, '\x7f');
  // The last two bytes of the end record hold the comment length, low byte first. They are
  // replaced by 22 and 0, followed by the comment itself.
  std::string commented = plain.substr(0, plain.size() - 2) + std::string(1, static_cast<char>(fake.size())) + '\0' + fake;
  EXPECT_EQ(extract_text("/v/a.docx", "docx", commented), (Extracted{"found\n", TextStatus::Ok}));
  // A directory that claims more entries than it can hold.
  std::string claims = plain;
  // Within the 22-byte end record these are the low bytes of the two entry counts, total and on
  // this disk. Both now say 80 where one entry exists. As 80 is below the entry limit, the refusal
  // is Error and not SkippedSize.
  claims[claims.size() - 12] = '\x50';
  claims[claims.size() - 14] = '\x50';
  EXPECT_EQ(refusal(claims), TextStatus::Error);
}

TEST(OpenZipArchive, Zip64Fields) {
  auto wide = member("word/document.xml", "<w:p><w:t>wide</w:t></w:p>");
  wide.zip64 = true;
  EXPECT_EQ(extract_text("/v/a.docx", "docx", ZipBuilder().add(wide).build()), (Extracted{"wide\n", TextStatus::Ok}));
  auto huge = member("big");
  huge.zip64 = true;
  // 5 GiB does not fit in 32 bits, so the field is set directly instead of through declared(),
  // which takes a 32-bit size.
  huge.declared_size = 5ull << 30;
  EXPECT_EQ(refusal(ZipBuilder().add(huge).build()), TextStatus::SkippedSize);
}

// The flag alone decides how a name is decoded. The first and third members have identical name
// bytes, yet only the flagged one is read as UTF-8.
TEST(OpenZipArchive, NameEncodings) {
  auto flagged = member("caf\xC3\xA9.txt");
  flagged.utf8_flag = true;
  auto cp437 = member("caf\x82 \x9B.txt");          // é and ¢ in code page 437
  auto unflagged_utf8 = member("caf\xC3\xA9.txt");  // read as code page 437 too
  auto bytes = ZipBuilder().add(flagged).add(cp437).add(unflagged_utf8).build();
  auto z = open(bytes);
  ASSERT_EQ(z.entries().size(), 3u);
  EXPECT_EQ(z.entries()[0].name, "caf\xC3\xA9.txt");
  EXPECT_EQ(z.entries()[1].name, "caf\xC3\xA9 \xC2\xA2.txt");
  EXPECT_EQ(z.entries()[2].name, "caf\xE2\x94\x9C\xE2\x8C\x90.txt");  // ├⌐
}

// A member is returned only if its name matches exactly, its method is supported, it is not
// encrypted and its content is valid UTF-8. Otherwise the result is nullopt, and other members
// stay readable. Of two members with the same name the first is returned.
TEST(ReadZipMember, WhatCanBeRead) {
  auto encrypted = member("enc", "secret");
  encrypted.encrypted = true;
  auto bytes = ZipBuilder()
                    .add("stored", "plain text", 0)
                    .add("deflated", std::string(5000, 'd') + "end", 8)
                    .add("bzip2", "BZh9 not really", 12)
                    .add(encrypted)
                    .add("latin1", "caf\xE9", 0)
                    .add("stored", "second of the same name", 0)
                    .build();
  // The bytes have their own variable because the archive keeps reading from them in the calls
  // below.
  auto z = open(bytes);
  EXPECT_EQ(read_zip_member(z, "stored"), "plain text");
  EXPECT_EQ(read_zip_member(z, "deflated"), std::string(5000, 'd') + "end");
  EXPECT_EQ(read_zip_member(z, "Stored"), std::nullopt);
  EXPECT_EQ(read_zip_member(z, "missing"), std::nullopt);
  EXPECT_EQ(read_zip_member(z, "bzip2"), std::nullopt);
  EXPECT_EQ(read_zip_member(z, "enc"), std::nullopt);
  EXPECT_EQ(read_zip_member(z, "latin1"), std::nullopt);
}

TEST(ReadZipMember, DeclaredSizeThatLiesIsNotInflated) {
  // Declared as 10 bytes, holds a megabyte: corrupt, and never inflated past
  // what it declared.
  auto liar = member("word/document.xml", "<w:p><w:t>" + std::string(kMiB, 'a') + "</w:t></w:p>");
  liar.declared_size = 10;
  auto short_one = member("short", "only five");
  // The opposite lie: 100 bytes declared, 9 present. Too little data is refused just like too
  // much.
  short_one.declared_size = 100;
  auto bytes = ZipBuilder().add(liar).add(short_one).build();
  auto z = open(bytes);
  EXPECT_EQ(z.read_bytes(0, kMemberReadLimit), std::nullopt);
  EXPECT_EQ(read_zip_member(z, "short"), std::nullopt);
  EXPECT_EQ(extract_text("/v/a.docx", "docx", ZipBuilder().add(liar).build()), (Extracted{"", TextStatus::Error}));
  // Within its limit a member is cut without notice.
  auto honest_bytes = ZipBuilder().add("m", "abcdef", 8).build();
  auto honest = open(honest_bytes);
  // Here the declared size of 6 is true and the caller's limit of 4 does the cutting, so the
  // result is a shortened text and not a failure.
  EXPECT_EQ(honest.read_bytes(0, 4), "abcd");
}

// Names are cleaned of control characters, sorted by byte value and joined by line ends with none
// after the last. Upper case therefore sorts before lower case, and a directory keeps its slash.
TEST(ZipListing, FirstEntriesSortedByBytes) {
  auto r = extract_text("/v/a.zip", "zip",
                        ZipBuilder().add("b.txt", "").add("dir/", "", 0).add("B.txt", "").add("a\x01.txt", "").build());
  EXPECT_EQ(r, (Extracted{"B.txt\na.txt\nb.txt\ndir/", TextStatus::Ok}));
  EXPECT_EQ(extract_text("/v/a.zip", "zip", ZipBuilder().build()), (Extracted{"", TextStatus::Ok}));

  // 3000 entries, named from z2999 down to z0000: the first 2000 in archive
  // order are z2999..z1000, not the 2000 smallest names.
  ZipBuilder b;
  for (int i = 2999; i >= 0; --i) {
    char name[8];
    // Zero padding makes byte order agree with numeric order. The name takes 6 bytes with its
    // terminator, which fits the buffer.
    std::snprintf(name, sizeof name, "z%04d", i);
    b.add(name, "", 0);
  }
  auto listing = extract_text("/v/a.zip", "zip", b.build());
  ASSERT_EQ(listing.status, TextStatus::Ok);
  EXPECT_EQ(listing.text.substr(0, 11), "z1000\nz1001");
  EXPECT_EQ(listing.text.substr(listing.text.size() - 5), "z2999");
  // 2000 names have 1999 line ends between them.
  EXPECT_EQ(std::count(listing.text.begin(), listing.text.end(), '\n'), 1999);
}

TEST(PartOrder, NumbersThenBytes) {
  struct Case {
    std::string_view name;
    std::uint64_t number;
  };
  // The number is taken from the digits just before the first dot of the file name, so
  // "a/b7.c9.xml" gives 7 and a digit in the directory is ignored. No digits give 0, and so does a
  // number too large for 64 bits; the largest value that fits is kept.
  const Case keys[] = {
      {"xl/worksheets/sheet10.xml", 10}, {"ppt/slides/slide.xml", 0},   {"a/b7.c9.xml", 7},
      {"sheet007.xml", 7},               {"sheet99999999999999999999.xml", 0},
      {"sheet18446744073709551615.xml", 18446744073709551615ull},       {"dir9/sheet.xml", 0},
  };
  for (const auto& k : keys) EXPECT_EQ(part_sort_key(k.name).first, k.number) << k.name;
  EXPECT_TRUE(compare_part_names("sheet2.xml", "sheet10.xml"));
  // Both names have the number 2, so the bytes decide and "0" sorts before "2". Equal names
  // compare false, as a strict ordering for sorting requires.
  EXPECT_TRUE(compare_part_names("sheet02.xml", "sheet2.xml"));
  EXPECT_FALSE(compare_part_names("sheet2.xml", "sheet2.xml"));

  auto parts = ZipBuilder()
                    .add("xl/worksheets/sheet10.xml", "")
                    .add("xl/worksheets/sheet2.xml", "")
                    .add("xl/worksheets/_rels/sheet1.xml.rels", "")
                    .add("xl/worksheets/sheet1.xml", "")
                    .add("xl/worksheets/Sheet3.xml", "")
                    .add("xl/worksheets/sheet.xml", "")
                    .add("xl/worksheets/sheet4.XML", "")
                    .build();
  auto z = open(parts);
  // Prefix and extension are matched case-sensitively, which leaves out Sheet3.xml and sheet4.XML;
  // the _rels entry does not start with the prefix. The part without a number counts as 0 and
  // comes first.
  EXPECT_EQ(list_numbered_parts(z, "xl/worksheets/sheet"),
            (std::vector<std::string>{"xl/worksheets/sheet.xml", "xl/worksheets/sheet1.xml",
                                      "xl/worksheets/sheet2.xml", "xl/worksheets/sheet10.xml"}));
}

}  // namespace
}  // namespace desktop::extract
