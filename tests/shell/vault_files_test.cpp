/*
 * Follows a request for a vault file through its stages: the request path is decoded to an
 * absolute path, the file is opened if it lies inside the vault, the range header is resolved
 * against the file size, and those bytes are read. Opening yields either an error or a raw
 * descriptor with the size, and the caller has to close that descriptor. The last test chains
 * opening, range and reading; the others take one stage each.
 */
#include "shell/vault_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace desktop::shell {
namespace {

TEST(VaultFiles, RangeHeader) {
  // Malformed, reversed, multiple or foreign-unit ranges fall back to the whole file, while a
  // well-formed range that covers no byte is unsatisfiable. A suffix counts from the end:
  // `bytes=-10` of 100 starts at 100 - 10 = 90, and `bytes=-200` is clamped to start at 0.
  struct Case {
    const char* header;
    std::uint64_t size;
    RangeKind kind;
    // Both ends are inclusive, so a whole file of 100 bytes runs from 0 to 99.
    std::uint64_t start, end;
  } cases[] = {
      {"", 100, RangeKind::Whole, 0, 99},
      {"bytes=0-9", 100, RangeKind::Partial, 0, 9},
      {"bytes=90-", 100, RangeKind::Partial, 90, 99},
      {"bytes=-10", 100, RangeKind::Partial, 90, 99},
      {"bytes=-200", 100, RangeKind::Partial, 0, 99},
      {"bytes=0-500", 100, RangeKind::Partial, 0, 99},
      {"bytes=99-99", 100, RangeKind::Partial, 99, 99},
      {"bytes=100-", 100, RangeKind::Unsatisfiable, 0, 0},
      {"bytes=-0", 100, RangeKind::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeKind::Unsatisfiable, 0, 0},
      {"bytes=5-2", 100, RangeKind::Whole, 0, 99},
      {"bytes=0-1,5-6", 100, RangeKind::Whole, 0, 99},
      {"bytes=a-b", 100, RangeKind::Whole, 0, 99},
      {"items=0-1", 100, RangeKind::Whole, 0, 99},
  };
  for (const auto& c : cases) {
    auto r = parse_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    // The zeros in the unsatisfiable rows are fillers and are not compared.
    if (r.kind != RangeKind::Unsatisfiable) {
      EXPECT_EQ(r.range.start, c.start) << c.header;
      EXPECT_EQ(r.range.end, c.end) << c.header;
    }
  }
}

TEST(VaultFiles, RequestPathNamesAnAbsoluteFile) {
  // The file path may sit percent-encoded behind the URL's own slash or stand there plainly; a
  // query is dropped.
  EXPECT_EQ(vault_file_path("/%2Fhome%2Fu%2Fv%2Fa%20b.png"), std::filesystem::path("/home/u/v/a b.png"));
  EXPECT_EQ(vault_file_path("/home/u/v/a.png?x=1"), std::filesystem::path("/home/u/v/a.png"));
  EXPECT_EQ(vault_file_path("relative"), std::nullopt);
  // An encoded NUL would end the path early in a system call, so it gives no path at all.
  EXPECT_EQ(vault_file_path("/%2Fa%00b"), std::nullopt);
  EXPECT_EQ(vault_file_path("/%zz"), std::nullopt);
}

TEST(VaultFiles, OnlyRegularFilesInsideTheVault) {
  test::TempDir tmp;
  auto vault = tmp / "vault";
  tmp.write("vault/a.md", "hello world");
  tmp.write("vault/sub/b.md", "b");
  // `vault2` begins with the same text as `vault`, so a plain string prefix test would wrongly
  // accept it.
  tmp.write("vault2/c.md", "c");
  tmp.write("outside.txt", "secret");
  std::filesystem::create_symlink(vault / "sub/b.md", vault / "inner-link.md");
  std::filesystem::create_symlink(tmp / "outside.txt", vault / "out-link.md");
  std::filesystem::create_directory_symlink(tmp.path(), vault / "out-dir");
  // A plain read-only open of a FIFO without a writer blocks, so this case also shows that opening
  // does not hang.
  ASSERT_EQ(mkfifo((vault / "pipe").c_str(), 0600), 0);

  // `Forbidden` covers the vault folder itself and paths that leave it, and also `sub/../a.md`,
  // which would end up inside; `opener_target` accepts such a path. `NotFound` covers what lies
  // inside but is missing or not a regular file.
  struct Case {
    std::filesystem::path file;
    std::optional<VaultFileError> error;
  } cases[] = {
      {vault / "a.md", std::nullopt},
      {vault / "sub/b.md", std::nullopt},
      {vault / "inner-link.md", std::nullopt},
      {vault / "out-link.md", VaultFileError::Forbidden},
      {vault / "out-dir/outside.txt", VaultFileError::Forbidden},
      {vault / "../outside.txt", VaultFileError::Forbidden},
      {vault / "sub/../a.md", VaultFileError::Forbidden},
      {tmp / "vault2/c.md", VaultFileError::Forbidden},
      {tmp / "outside.txt", VaultFileError::Forbidden},
      {vault, VaultFileError::Forbidden},
      {vault / "missing.md", VaultFileError::NotFound},
      {vault / "sub", VaultFileError::NotFound},
      {vault / "pipe", VaultFileError::NotFound},
  };
  for (const auto& c : cases) {
    auto r = open_vault_file(vault, c.file);
    if (!c.error) {
      ASSERT_TRUE(std::holds_alternative<OpenedVaultFile>(r)) << c.file;
      ::close(std::get<OpenedVaultFile>(r).fd);
    } else {
      ASSERT_TRUE(std::holds_alternative<VaultFileError>(r)) << c.file;
      EXPECT_EQ(std::get<VaultFileError>(r), *c.error) << c.file;
    }
  }
}

TEST(VaultFiles, ReadsTheRequestedBytes) {
  test::TempDir tmp;
  tmp.write("v/a.bin", "0123456789");
  auto r = open_vault_file(tmp / "v", tmp / "v/a.bin");
  ASSERT_TRUE(std::holds_alternative<OpenedVaultFile>(r));
  auto f = std::get<OpenedVaultFile>(r);
  EXPECT_EQ(f.size, 10u);
  // The inclusive range 3 to 5 has length 5 - 3 + 1 = 3.
  auto range = parse_range("bytes=3-5", f.size);
  auto bytes = read_file_range(f.fd, range.range.start, range.range.length());
  ::close(f.fd);
  // The descriptor is closed before this check, because a failing ASSERT returns from the test at
  // once and would leak it.
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "345");
}

}  // namespace
}  // namespace desktop::shell
