/*
 * Tests the files a vault keeps in its .context folder. A stamp, made of two optional ids, is
 * parsed from text and then looked up through a vault folder, where any problem tried here simply
 * gives no stamp. The raw reader and writer work on the same folder but report errors as text and
 * do not require JSON. The remaining tests fix how writes treat symbolic links, so that they stay
 * inside the vault.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "vault/vault.h"

namespace desktop::vault {
namespace {

namespace fs = std::filesystem;

TEST(VaultStamp, ReaderTable) {
  using S = std::optional<std::string>;
  // An empty VaultStamp and nullopt differ: "{}" is a valid stamp with neither id, while nullopt
  // means the text was refused. A stamp may also be an array of exactly two items, organization
  // first. Unknown keys may hold anything and may repeat, but a known key that repeats or has a
  // wrong type refuses the whole text.
  struct Case {
    std::string text;
    std::optional<VaultStamp> want;
  } cases[] = {
      {"{}", VaultStamp{}},
      {R"({"organizationId":"o","serverVaultId":"s"})", VaultStamp{S("o"), S("s")}},
      {R"({"organizationId":null,"theme":{"a":[1,{"b":2}]},"list":[],"serverVaultId":"s"})", VaultStamp{S(), S("s")}},
      {R"({"x":1,"x":2,"serverVaultId":"s"})", VaultStamp{S(), S("s")}},
      {R"(["o",null])", VaultStamp{S("o"), S()}},
      {" \n{\"organizationId\":\"o\"}\n ", VaultStamp{S("o"), S()}},
      {R"({"organizationId":5})", std::nullopt},
      {R"({"serverVaultId":{}})", std::nullopt},
      {R"({"organizationId":"a","organizationId":"b"})", std::nullopt},
      {R"({"organizationId":"o"} x)", std::nullopt},
      {R"({"organizationId":"o"}})", std::nullopt},
      {R"(["o"])", std::nullopt},
      {R"(["o","s","t"])", std::nullopt},
      {R"([1,"s"])", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"\"x\"", std::nullopt},
      {"not json", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_vault_stamp(c.text), c.want) << c.text;
  // A missing id is written as null instead of being left out, and the reader takes null as
  // missing, so the two agree.
  EXPECT_EQ(json_dump(vault_stamp_json(VaultStamp{S("o"), S()})), R"({"organizationId":"o","serverVaultId":null})");
}

TEST(VaultStamp, PeekAtFolders) {
  test::TempDir t;
  t.write("stamped/.context/config.json", R"({"organizationId":"org","serverVaultId":"sv","ui":{"x":1}})");
  t.write("empty-stamp/.context/config.json", "{}");
  t.write("bad/.context/config.json", R"({"organizationId":1})");
  t.write("file.md", "x");
  fs::create_directories(t / "no-config/.context");
  fs::create_directories(t / "config-dir/.context/config.json");
  // The vault folder itself may be reached through a link; only a linked .context is refused, and
  // only for writes.
  fs::create_directory_symlink(t / "stamped", t / "link");
  fs::create_directories(t / "fifo/.context");
  // Opening a FIFO for reading normally blocks until a writer appears, so a careless peek would
  // hang here instead of failing.
  ASSERT_EQ(::mkfifo((t / "fifo/.context/config.json").c_str(), 0600), 0);

  EXPECT_EQ(peek_vault_stamp_at(t / "stamped"), (VaultStamp{"org", "sv"}));
  EXPECT_EQ(peek_vault_stamp_at(t / "link"), (VaultStamp{"org", "sv"}));
  EXPECT_EQ(peek_vault_stamp_at(t / "empty-stamp"), VaultStamp{});
  EXPECT_EQ(peek_vault_stamp_at(t / "bad"), std::nullopt);
  EXPECT_EQ(peek_vault_stamp_at(t / "file.md"), std::nullopt);
  EXPECT_EQ(peek_vault_stamp_at(t / "missing"), std::nullopt);
  EXPECT_EQ(peek_vault_stamp_at(t / "no-config"), std::nullopt);
  EXPECT_EQ(peek_vault_stamp_at(t / "config-dir"), std::nullopt);
  EXPECT_EQ(peek_vault_stamp_at(t / "fifo"), std::nullopt);  // answers at once
}

TEST(VaultContextFiles, ReadAndWrite) {
  test::TempDir t;
  const fs::path v = t / "v";
  fs::create_directories(v);
  // The star opens the result and leaves the optional inside. A missing file is thus a success
  // holding nullopt, apart from both an error and an empty file.
  EXPECT_EQ(*read_vault_context_file(v, kVaultTypesFile), std::nullopt);
  // Creates `.context` when missing; the empty text is a file, not null.
  ASSERT_TRUE(write_vault_context_file(v, kVaultTypesFile, "").ok());
  EXPECT_EQ(*read_vault_context_file(v, kVaultTypesFile), std::optional<std::string>(""));
  // Not JSON is stored byte for byte, and then there is no stamp.
  ASSERT_TRUE(write_vault_context_file(v, kVaultConfigFile, "not json {").ok());
  EXPECT_EQ(**read_vault_context_file(v, kVaultConfigFile), "not json {");
  EXPECT_EQ(peek_vault_stamp_at(v), std::nullopt);

  // The byte FF cannot occur in UTF-8. The read must fail instead of passing on text that is not
  // valid.
  t.write("v/.context/types.json", "\xff");
  EXPECT_EQ(read_vault_context_file(v, kVaultTypesFile).error(), "stream did not contain valid UTF-8");
  fs::create_directories(t / "d/.context/config.json");
  EXPECT_EQ(read_vault_context_file(t / "d", kVaultConfigFile).error(), "Is a directory (os error 21)");
}

TEST(VaultContextFiles, WritesRefuseALinkedContextFolder) {
  test::TempDir t;
  t.write("elsewhere/config.json", "theirs");
  fs::create_directories(t / "v");
  fs::create_directory_symlink(t / "elsewhere", t / "v/.context");
  // config.json exists behind the link and types.json does not, so the pair covers both
  // overwriting a file there and creating one.
  for (auto name : {kVaultConfigFile, kVaultTypesFile}) {
    auto s = write_vault_context_file(t / "v", name, "{}");
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.error(), "refusing to write .context/" + std::string(name) + ": .context is a symbolic link");
  }
  EXPECT_EQ(t.read("elsewhere/config.json"), "theirs");
  EXPECT_FALSE(fs::exists(t / "elsewhere/types.json"));
  // A link in the file's own place is replaced, never written through.
  t.write("x/outside.json", "keep");
  fs::create_directories(t / "u/.context");
  fs::create_symlink(t / "x/outside.json", t / "u/.context/config.json");
  // Opening the existing name for writing would follow the link and change outside.json; putting a
  // new file in its place touches only the link.
  ASSERT_TRUE(write_vault_context_file(t / "u", kVaultConfigFile, "{}").ok());
  EXPECT_EQ(t.read("x/outside.json"), "keep");
  EXPECT_FALSE(fs::is_symlink(t / "u/.context/config.json"));
  EXPECT_EQ(t.read("u/.context/config.json"), "{}");
  // A dangling link is refused the same way, and nothing is created.
  fs::create_directories(t / "w");
  fs::create_directory_symlink(t / "nowhere", t / "w/.context");
  // fs::exists follows links and reports false for a dangling one, so a check built on it would
  // take .context for missing and let the write go on.
  EXPECT_FALSE(write_vault_context_file(t / "w", kVaultConfigFile, "{}").ok());
  EXPECT_FALSE(fs::exists(t / "nowhere"));
}

}  // namespace
}  // namespace desktop::vault
