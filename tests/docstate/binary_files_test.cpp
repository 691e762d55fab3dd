/*
 * Drives the commands for binary files through a temporary vault: framed writes, reads, stats and
 * the two listings with their hash cache. A test opens the vault, puts files there by command or
 * straight on disk, then checks both the answers and what the disk and the index hold. The
 * listings share the attachment_hashes table, so the order of the listing calls within a test
 * decides what is cached when the next one runs.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/hash.h"
#include "fixture.h"

namespace desktop::docstate_test {
namespace {

class BinaryFiles : public VaultCommands {
 protected:
  // The path travels in the JSON meta and the content as raw payload behind it, so the bytes need
  // no text encoding. With no expectedEpoch in the meta, these writes pin no vault epoch.
  Answer write(const std::string& cmd, const std::string& rel, const std::string& bytes) {
    return call_bytes(cmd, frame(Json{{"relPath", rel}}.dump(), bytes));
  }
  // Reads the cache through the index itself and not through a listing, since a listing would
  // refresh the entries under test.
  std::vector<std::string> cached_paths() {
    auto db = handle->lock();
    auto c = index::load_attachment_hashes(*db);
    std::vector<std::string> out;
    for (auto& [p, e] : *c) out.push_back(p);
    return out;
  }
  static std::vector<std::string> paths_of(const Json& listing) {
    std::vector<std::string> out;
    for (auto& e : listing) out.push_back(e["relPath"]);
    return out;
  }
  // Changes the bytes but leaves size and modification time as they were, so only a reader of the
  // content can notice. The new text must have the old length. The ASSERT lines end this helper
  // only; the calling test goes on after a failure here.
  void keep_mtime_and_rewrite(const std::string& rel, const std::string& same_size_text) {
    fs::path p = vault.path() / rel;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    desktop::test::write_file(p, same_size_text);
    // The times carry nanoseconds. Restoring whole seconds alone would look like a changed file.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
};

TEST_F(BinaryFiles, WritesReadsAndStatsThroughTheCommands) {
  open_vault();
  EXPECT_TRUE(json_of(write("write_binary_file", "attachments/new/deeper/x.png", "PNG")).is_null());
  EXPECT_EQ(vault.read("attachments/new/deeper/x.png"), "PNG");
  EXPECT_TRUE(json_of(write("write_tree_binary", "docs/a.pdf", "")).is_null());
  Answer read = call("read_binary_file", {{"relPath", "attachments/new/deeper/x.png"}});
  ASSERT_EQ(read.kind, Answer::Kind::Bytes);
  EXPECT_EQ(read.bytes, (Bytes{'P', 'N', 'G'}));
  Json st = json_of(call("file_stat", {{"relPath", "attachments/new/deeper/x.png"}}));
  EXPECT_EQ(st["size"], 3);
  EXPECT_TRUE(st["modified"].is_number_integer());

  struct Case {
    const char* cmd;
    const char* rel;
    const char* error;
  } cases[] = {
      {"write_binary_file", "attachments", "invalid attachment path"},
      {"write_binary_file", "images/x.png", "invalid attachment path"},
      {"write_tree_binary", "attachments/x.png", "invalid tree binary path"},
      {"write_tree_binary", "notes/a.md", "invalid tree binary path"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(write(c.cmd, c.rel, "x")), c.error) << c.rel;

  // A folder, a path that runs through a regular file, and a missing name all answer false and not
  // an error. file_stat below does report errors for a folder and a missing file.
  EXPECT_EQ(json_of(call("binary_exists", {{"relPath", "attachments/new"}})), false);
  EXPECT_EQ(json_of(call("binary_exists", {{"relPath", "docs/a.pdf/b"}})), false);
  EXPECT_EQ(json_of(call("binary_exists", {{"relPath", "missing.png"}})), false);
  EXPECT_EQ(error_of(call("file_stat", {{"relPath", "attachments/new"}})), "not a file");
  EXPECT_EQ(error_of(call("file_stat", {{"relPath", "missing.png"}})), "No such file or directory (os error 2)");

  // A folder at the target fails at the rename and stays a folder.
  fs::create_directories(vault.path() / "attachments/dir.png");
  // Only the tail of the message is fixed here, as the system's error number may differ between
  // platforms.
  EXPECT_NE(error_of(write("write_binary_file", "attachments/dir.png", "x")).find("(os error"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(vault.path() / "attachments/dir.png"));
}

TEST_F(BinaryFiles, WritesNeverPassThroughALinkedFolder) {
  open_vault();
  desktop::test::TempDir outside;
  fs::create_symlink(outside.path(), vault.path() / "attachments");
  fs::create_directories(vault.path() / "real");
  // The second link points back into the vault and is refused all the same: what counts is the
  // link on the way, not where it leads.
  fs::create_symlink(vault.path() / "real", vault.path() / "linked");
  EXPECT_EQ(error_of(write("write_binary_file", "attachments/x.png", "x")),
            "This path is a symbolic link. ORLA Quill syncs regular files only. (attachments/x.png)");
  EXPECT_EQ(error_of(write("write_tree_binary", "linked/sub/y.png", "x")),
            "This path is a symbolic link. ORLA Quill syncs regular files only. (linked/sub/y.png)");
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(fs::is_empty(vault.path() / "real"));
  // Reads follow links.
  desktop::test::write_file(outside.path() / "in.png", "IN");
  EXPECT_EQ(json_of(call("binary_exists", {{"relPath", "attachments/in.png"}})), true);
}

TEST_F(BinaryFiles, ListingsFilterSortAndHash) {
  open_vault();
  for (const char* rel : {"a.png", "Z.png", "attachments/y.png", "attachments-old/x.png", "attachments/sub/x.bin",
                          "attachments/n.md", "images/photo.jpg", "notes/a.md", "notes/b.canvas", ".context/c.png",
                          "Attachments/y.png", "node_modules/m.png", "~$lock.docx"})
    vault.write(rel, rel);
  fs::create_symlink(vault.path() / "images", vault.path() / "imglink");
  Json all = json_of(call("list_binaries"));
  // The order is by byte: 'Z' (0x5A) sorts before 'a' (0x61), and '-' (0x2D) before '/' (0x2F),
  // which puts attachments-old ahead of attachments/. A Markdown file counts as binary only under
  // attachments/, and imglink adds no second photo.jpg.
  EXPECT_EQ(paths_of(all), (std::vector<std::string>{"Z.png", "a.png", "attachments-old/x.png", "attachments/n.md",
                                                      "attachments/sub/x.bin", "attachments/y.png",
                                                      "images/photo.jpg"}));
  EXPECT_EQ(all[1]["sha256"], sha256_hex("a.png"));
  // Each file was written with its own path as content, so "a.png" is five bytes long and the hash
  // can be worked out from the name.
  EXPECT_EQ(all[1]["size"], 5);
  Json att = json_of(call("list_attachments"));
  // attachments-old/x.png stays out, so the folder has to match as a whole name and not as a bare
  // prefix.
  EXPECT_EQ(paths_of(att), (std::vector<std::string>{"attachments/n.md", "attachments/sub/x.bin", "attachments/y.png"}));
  // The attachment listing replaced its own entries only.
  EXPECT_EQ(cached_paths().size(), 7u);
}

TEST_F(BinaryFiles, AWarmCacheReadsNoFile) {
  open_vault();
  vault.write("attachments/a.bin", "aaaa");
  vault.write("img.png", "bbbb");
  // This first listing fills the cache; the checks that follow depend on it.
  ASSERT_EQ(json_of(call("list_binaries")).size(), 2u);
  // Same size and time, other bytes: a listing that read the files would see them.
  keep_mtime_and_rewrite("attachments/a.bin", "AAAA");
  keep_mtime_and_rewrite("img.png", "BBBB");
  Json warm = json_of(call("list_binaries"));
  EXPECT_EQ(warm[0]["sha256"], sha256_hex("aaaa"));
  EXPECT_EQ(warm[1]["sha256"], sha256_hex("bbbb"));
  // A new time makes that one file be hashed again.
  struct timespec times[2] = {{1000, 0}, {1000, 5}};
  // 1000 seconds and 5 nanoseconds. The size is still four bytes, so the time alone must trigger
  // the new hash.
  ASSERT_EQ(::utimensat(AT_FDCWD, (vault.path() / "img.png").c_str(), times, 0), 0);
  Json after = json_of(call("list_binaries"));
  // The old hash is expected here although the disk now holds "AAAA": neither size nor time of
  // this file changed, so its cached entry still stands.
  EXPECT_EQ(after[0]["sha256"], sha256_hex("aaaa"));
  EXPECT_EQ(after[1]["sha256"], sha256_hex("BBBB"));
  // The cache keeps the time as one count of nanoseconds: 1000 * 1000000000 + 5.
  EXPECT_EQ(one("SELECT mtime_ns FROM attachment_hashes WHERE path='img.png'"), "1000000000005");
  // Without an attachments folder the attachment entries leave the cache.
  fs::remove_all(vault.path() / "attachments");
  EXPECT_EQ(json_of(call("list_attachments")), Json::array());
  EXPECT_EQ(cached_paths(), (std::vector<std::string>{"img.png"}));
}

}  // namespace
}  // namespace desktop::docstate_test
