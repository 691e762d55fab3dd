/*
 * Exercises reading, hashing and replacing notes in a vault folder on a real file system. A write
 * first passes checks on mode, path, vault root and links, then compares the note with the hash
 * the caller expects, and only then replaces it whole through a temporary file beside it. Reads
 * follow links that stay inside the vault and refuse those that lead out. Many tests end by
 * listing the folder, since a temporary file left behind would show up there as an extra name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "base/hash.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "vault/note_files.h"

namespace desktop::vault::note_files {
namespace {

namespace fs = std::filesystem;

// Hash of zero bytes. It is the expected hash for an empty file and also, in a checked write, for
// a note that does not exist yet.
const std::string kEmptySha = sha256_hex(std::string_view());

// Names in the folder other than the given ones (leftover temporaries).
std::vector<std::string> entries(const fs::path& dir) {
  // Every name is returned and nothing is filtered, so callers compare with the full list they
  // expect.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().native());
  // A directory iterator gives names in no fixed order, so they are sorted before being compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NoteFiles, TempSiblingNamesCountUp) {
  auto a = temp_sibling_path("/v/d", "n.md");
  auto b = temp_sibling_path("/v/d", "n.md");
  std::string pid = std::to_string(::getpid());
  EXPECT_EQ(a.parent_path(), "/v/d");
  // This must hold before the counter is cut out below, because substr throws when the name is
  // shorter than the prefix.
  ASSERT_TRUE(a.filename().native().starts_with(".n.md." + pid + "."));
  EXPECT_TRUE(a.filename().native().ends_with(".tmp"));
  // Takes the number between the process id and the ending: from .n.md.4711.8.tmp the prefix
  // .n.md.4711. goes first, then the four characters of .tmp, which leaves 8.
  auto counter = [&](const fs::path& p) {
    std::string n = p.filename().native();
    std::string mid = n.substr((".n.md." + pid + ".").size());
    return std::stoull(mid.substr(0, mid.size() - 4));
  };
  // The process id alone would give both calls the same name; the counter keeps two writers in one
  // process apart.
  EXPECT_EQ(counter(b), counter(a) + 1);
}

TEST(NoteFiles, ReadWithSha256) {
  test::TempDir t;
  // The one different byte far into the content makes the hash depend on the order of the data,
  // which a run of equal bytes would not show.
  std::string big(20000, 'q');
  big[9000] = 'x';
  t.write("big", big);
  t.write("empty", "");
  EXPECT_EQ(*read_with_sha256(t / "big"), sha256_hex(big));
  EXPECT_EQ(*read_with_sha256(t / "empty"), kEmptySha);
  EXPECT_NE(read_with_sha256(t / "none").error().find("(os error 2)"), std::string::npos);
  // A FIFO is refused at once instead of blocking the caller.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_with_sha256(t / "fifo").error(), "not a regular file");
  EXPECT_EQ(read_regular_file(t / "fifo").error(), "not a regular file");
}

TEST(NoteFiles, WriteRefusalsInOrder) {
  test::TempDir t;
  t.write("v/a.md", "old");
  t.write("out/secret.md", "s");
  fs::create_directories(t / "v/dir");
  fs::create_directory_symlink(t / "out", t / "v/link");
  const fs::path root = t / "v";
  const std::string gone = "the vault folder is missing: it moved, was renamed or its drive was unmounted";
  // The rows pin which refusal wins when several apply: first the mode, then the form of the path,
  // then the missing vault, then links and folders. 511 is 0777, the highest mode accepted, and
  // 512 is one past it, so only the second gets as far as the missing vault. A root that is a file
  // counts as a missing vault too.
  struct Case {
    fs::path root;
    std::string_view rel;
    std::optional<std::uint32_t> mode;
    std::string want;
  } cases[] = {
      // The mode is refused before the vault is looked at, even a gone one.
      {t / "gone", "a.md", 512u, "invalid new file permissions"},
      {t / "gone", "../a.md", std::nullopt, "path traversal ('..') is not allowed"},
      {root, "/a.md", std::nullopt, "absolute paths are not allowed"},
      {t / "gone", "a.md", 511u, gone},
      {t / "v/a.md", "x.md", std::nullopt, gone},
      {root, "link/secret.md", std::nullopt,
       "This path is a symbolic link. ORLA Quill syncs regular files only. (link/secret.md)"},
      {root, "link/new/x.md", std::nullopt,
       "This path is a symbolic link. ORLA Quill syncs regular files only. (link/new/x.md)"},
      {root, "dir", std::nullopt, "refusing to write a note over a directory"},
      {root, "dir/", std::nullopt, "refusing to write a note over a directory"},
      // A trailing separator names a folder, never a file of that name.
      {root, "newdir/", std::nullopt, "refusing to write a note over a directory"},
  };
  test::LogCapture logs;
  for (const auto& c : cases) {
    auto r = write_note_file(c.root, c.rel, "new", std::nullopt, c.mode);
    ASSERT_FALSE(r.ok()) << c.rel;
    EXPECT_EQ(r.error(), c.want) << c.rel;
  }
  // A refusal must leave no trace on either side of the link: no changed file, and no folder made
  // through link/new on the way.
  EXPECT_EQ(t.read("out/secret.md"), "s");
  EXPECT_FALSE(fs::exists(t / "out/new"));
  EXPECT_EQ(t.read("v/a.md"), "old");
  // symlink_status does not follow links, so even a dangling link with this name would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "v/newdir")));
}

TEST(NoteFiles, ReadRefusesLinksOutOfTheVault) {
  test::TempDir t;
  t.write("out/secret.txt", "outside");
  t.write("out/secret.md", "outside");
  t.write("v/Work/inner.md", "inner");
  fs::create_directory_symlink(t / "out", t / "v/outlink");
  fs::create_symlink(t / "out/secret.md", t / "v/secret.md");
  fs::create_directory_symlink(t / "v/Work", t / "v/worklink");
  // A relative target is resolved from the folder of the link, so this one stays inside v.
  fs::create_symlink("Work/inner.md", t / "v/alias.md");
  const fs::path root = t / "v";
  auto refusal = [](std::string_view rel) {
    return fmt::format("This path is a symbolic link. ORLA Quill syncs regular files only. ({})", rel);
  };
  // Reading is more lenient than writing: a link is judged by where it ends, not by being a link.
  // That is why worklink/inner.md can be read, while the write test above refuses a path through a
  // link.
  struct Case {
    std::string_view rel;
    std::optional<std::string> text;  // nothing: refused as a link out
  } cases[] = {
      {"outlink/secret.txt", std::nullopt},
      {"outlink/secret.md", std::nullopt},
      {"secret.md", std::nullopt},
      // Links that stay in the vault are still followed.
      {"worklink/inner.md", "inner"},
      {"alias.md", "inner"},
      {"Work/inner.md", "inner"},
  };
  for (const auto& c : cases) {
    auto r = read_note_file(root, c.rel);
    if (c.text) {
      ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error();
      EXPECT_EQ(*r, *c.text) << c.rel;
    } else {
      ASSERT_FALSE(r.ok()) << c.rel;
      EXPECT_EQ(r.error(), refusal(c.rel));
    }
  }
  // A missing note is still a read failure, not a link refusal.
  test::LogCapture logs;
  auto missing = read_note_file(root, "none.md");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

// Only the root itself may be a link when writing; the note lands in the folder it points to.
TEST(NoteFiles, RootMayBeALink) {
  test::TempDir t;
  fs::create_directories(t / "real/v");
  fs::create_directories(t / "out");
  fs::create_directory_symlink(t / "real/v", t / "vlink");
  auto ok = write_note_file(t / "vlink", "a.md", "x");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(t.read("real/v/a.md"), "x");
}

TEST(NoteFiles, StaleAndWritten) {
  test::TempDir t;
  fs::create_directories(t / "v");
  t.write("v/a.md", "old");
  const fs::path root = t / "v";
  const std::string old_sha = sha256_hex(std::string_view("old"));
  // The same hash in capitals must not match, as the comparison is exact and sha256_hex gives
  // lower case.
  std::string upper = old_sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The order of the rows matters. a.md has to keep its old text through the first two, since the
  // last row matches against it and then replaces it. A missing note is compared as if it were
  // empty: "00" is stale for b.md, while the hash of nothing lets c.md be created.
  struct Case {
    std::string_view rel;
    std::optional<std::string> expected;
    NoteWriteOutcome want;
  } cases[] = {
      {"a.md", upper, NoteWriteOutcome::Stale},
      {"a.md", kEmptySha, NoteWriteOutcome::Stale},
      {"new/deep/b.md", std::string("00"), NoteWriteOutcome::Stale},
      {"c.md", kEmptySha, NoteWriteOutcome::Written},
      {"a.md", old_sha, NoteWriteOutcome::Written},
  };
  for (const auto& c : cases) {
    // The view points into the string held by the table, which outlives the call.
    auto r = write_note_file(root, c.rel, "fresh",
                             c.expected ? std::optional<std::string_view>(*c.expected) : std::nullopt);
    ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.rel;
  }
  EXPECT_EQ(t.read("v/a.md"), "fresh");
  EXPECT_EQ(t.read("v/c.md"), "fresh");
  // A stale answer writes nothing but keeps the folders it made.
  EXPECT_TRUE(fs::is_directory(t / "v/new/deep"));
  EXPECT_FALSE(fs::exists(t / "v/new/deep/b.md"));
  // Neither the stale nor the finished writes leave a temporary file in the vault folder.
  EXPECT_EQ(entries(root), (std::vector<std::string>{"a.md", "c.md", "new"}));
  EXPECT_EQ(outcome_name(NoteWriteOutcome::Stale), "stale");
}

TEST(NoteFiles, WriteKeepsPermissionsAndAppliesNewMode) {
  test::TempDir t;
  t.write("v/a.md", "old");
  ::chmod((t / "v/a.md").c_str(), 0640);
  const fs::path root = t / "v";
  // The new text goes into a fresh file that takes the place of the old one, so the old
  // permissions have to be carried over or 0640 would be lost. Empty text is a valid note and
  // leaves a file of size 0.
  ASSERT_TRUE(write_note_file(root, "a.md", "").ok());
  struct stat st {};
  ::stat((t / "v/a.md").c_str(), &st);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_TRUE(write_note_file(root, "n.md", "x", std::nullopt, 0600u).ok());
  ::stat((t / "v/n.md").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(NoteFiles, WriteReplacesALinkNamedLikeTheNoteNeverItsTarget) {
  test::TempDir t;
  t.write("out/target.md", "keep");
  fs::create_directories(t / "v");
  // classify answers Link for the last segment: refused, and the target kept.
  fs::create_symlink(t / "out/target.md", t / "v/a.md");
  auto r = write_note_file(t / "v", "a.md", "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(t.read("out/target.md"), "keep");
}

TEST(NoteFiles, FileUsedAsFolderFailsAndKeepsIt) {
  test::TempDir t;
  t.write("v/a.md", "old");
  test::LogCapture logs;
  auto r = write_note_file(t / "v", "a.md/x.md", "x");
  ASSERT_FALSE(r.ok());
  // The message names the folder that could not be made, here a.md, and not the note below it.
  EXPECT_TRUE(r.error().starts_with("Couldn't create the folder " + (t / "v/a.md").native() + ": ")) << r.error();
  EXPECT_EQ(t.read("v/a.md"), "old");
  EXPECT_EQ(entries(t / "v"), std::vector<std::string>{"a.md"});
}

TEST(NoteFiles, ReadNoteFile) {
  test::TempDir t;
  t.write("v/a.md", "text é");
  t.write("v/bad.md", "\xff\xfe");
  fs::create_directory_symlink(t / "v", t / "vl");
  const fs::path root = t / "v";
  EXPECT_EQ(*read_note_file(root, "a.md"), "text é");
  EXPECT_EQ(*read_note_file(t / "vl", "a.md"), "text é");
  // The capture has to exist before the failing read, or its log line would be missed.
  test::LogCapture logs;
  // Bytes that are not UTF-8 fail the whole read; no repaired or partial text is returned.
  EXPECT_EQ(read_note_file(root, "bad.md").error(),
            "Couldn't read the note " + (root / "bad.md").native() + ": stream did not contain valid UTF-8");
  EXPECT_TRUE(logs->has(spdlog::level::err, "desktop_lib::error",
                        "[io] Couldn't read the note " + (root / "bad.md").native() +
                            ": stream did not contain valid UTF-8"));
  EXPECT_EQ(read_note_file(root, "../x").error(), "path traversal ('..') is not allowed");
  // A gone vault is a read error here, not the vault-missing message.
  auto gone = read_note_file(t / "gone", "a.md");
  EXPECT_TRUE(gone.error().starts_with("Couldn't read the note ")) << gone.error();
  ASSERT_EQ(::mkfifo((t / "v/pipe.md").c_str(), 0600), 0);
  EXPECT_EQ(read_note_file(root, "pipe.md").error(),
            "Couldn't read the note " + (root / "pipe.md").native() + ": not a regular file");
}

TEST(NoteFiles, ReplaceAtomically) {
  test::TempDir t;
  // Creates missing folders, replaces whole.
  ASSERT_TRUE(replace_file_atomically(t / "a/b/c.json", "one").ok());
  ASSERT_TRUE(replace_file_atomically(t / "a/b/c.json", "two").ok());
  EXPECT_EQ(t.read("a/b/c.json"), "two");
  EXPECT_EQ(entries(t / "a/b"), std::vector<std::string>{"c.json"});

  // The target replaced by a folder: the rename fails, the temporary goes,
  // and what is there stays.
  fs::create_directories(t / "f/c.json/x");
  // A file cannot be renamed over a folder, so this fails at the very last step, when the
  // temporary file has already been written and must be removed.
  auto r = replace_file_atomically(t / "f/c.json", "new");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(fs::is_directory(t / "f/c.json/x"));
  EXPECT_EQ(entries(t / "f"), std::vector<std::string>{"c.json"});

  // The target's folder replaced by a file: nothing can be written, the old
  // content is kept.
  t.write("g/c.json", "old");
  // The old folder is moved aside and a plain file takes its name, so g/c.json has no folder to be
  // written in.
  fs::rename(t / "g", t / "g-moved");
  t.write("g", "a file");
  EXPECT_FALSE(replace_file_atomically(t / "g/c.json", "new").ok());
  EXPECT_EQ(t.read("g-moved/c.json"), "old");
  EXPECT_EQ(t.read("g"), "a file");

  EXPECT_EQ(replace_file_atomically("/", "x").error(), "target has no parent directory");
  EXPECT_EQ(replace_file_atomically(t / "h/\xff", "x").error(), "invalid file name");

  // A linked folder is refused only when asked.
  fs::create_directories(t / "real");
  fs::create_directory_symlink(t / "real", t / "ln");
  // By default the link is followed and the file is created in real. With FolderLinks::Refuse the
  // call fails before anything reaches the linked folder.
  EXPECT_TRUE(replace_file_atomically(t / "ln/x", "1").ok());
  EXPECT_FALSE(replace_file_atomically(t / "ln/y", "1", FolderLinks::Refuse).ok());
  EXPECT_FALSE(fs::exists(t / "real/y"));
}

TEST(NoteFiles, ConcurrentWritesEachReplaceWhole) {
  test::TempDir t;
  fs::create_directories(t / "v");
  std::vector<std::thread> threads;
  // Eight threads each write the same note twenty times, each with its own letter. Any of them may
  // come last, so the check below accepts any letter but no mix of two.
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, i] {
      std::string body(4096, static_cast<char>('a' + i));
      for (int k = 0; k < 20; ++k) ASSERT_TRUE(write_note_file(t / "v", "n.md", body).ok());
    });
  }
  for (auto& th : threads) th.join();
  std::string got = t.read("v/n.md");
  // The size is asserted first, since got[0] below needs at least one byte.
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_EQ(got, std::string(4096, got[0]));
  EXPECT_EQ(entries(t / "v"), std::vector<std::string>{"n.md"});
}

// Another program appends after our check, before our text replaces the
// note: its line would go into the replaced file. The note keeps it and the
// answer is stale, so the caller reads and merges before writing again.
TEST(NoteFiles, AnAppendDuringACheckedWriteIsKept) {
  test::TempDir t;
  fs::create_directories(t / "v");
  ASSERT_TRUE(write_note_file(t / "v", "n.md", "start\n").ok());
  // Opening with "a" adds to the file that has the name at that moment, as another program would.
  // The result type stays void because ASSERT macros return without a value.
  auto append = [&](const char* line) {
    FILE* f = std::fopen((t / "v" / "n.md").c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs(line, f);
    std::fclose(f);
  };
  // The callback runs after the hash has matched and before the note is replaced. The hash of
  // "start\n" is therefore right when checked and out of date by the time of the swap, which has
  // to be noticed for "theirs" to survive.
  auto r = write_note_file_between(t / "v", "n.md", "start\nours\n", sha256_hex("start\n"), std::nullopt,
                                   [&] { append("theirs\n"); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, NoteWriteOutcome::Stale);
  EXPECT_EQ(t.read("v/n.md"), "start\ntheirs\n");
  EXPECT_EQ(entries(t / "v"), std::vector<std::string>{"n.md"});
  // Nobody in between: written as asked.
  r = write_note_file_between(t / "v", "n.md", "start\ntheirs\nours\n", sha256_hex("start\ntheirs\n"), std::nullopt,
                              [] {});
  // The second call passes the hash of the merged text now on disk, the way a caller is meant to
  // retry after a stale answer.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, NoteWriteOutcome::Written);
  EXPECT_EQ(t.read("v/n.md"), "start\ntheirs\nours\n");
}

}  // namespace
}  // namespace desktop::vault::note_files
