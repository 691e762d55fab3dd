/*
 * Checks the recovery copies kept under .context/trash/<stamp>/<path in the vault>, at two levels.
 * The TrashRules tests call the notes::trash functions directly on a temporary folder, while the
 * TrashCommands tests send named commands to the fixture's vault and compare the JSON answer or
 * the exact error text. Files are planted or inspected on disk around those calls, so steps within
 * a test build on each other: free names, byte totals and what is left to empty depend on what
 * earlier steps wrote or removed.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "base/log.h"
#include "fixture.h"
#include "notes/trash.h"
#include "vault/session.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using test::NotesFixture;

// Sets access and modification time to the same whole second, on a link itself rather than its
// target. A failed ASSERT leaves only this helper, so the calling test carries on after it.
void set_mtime(const fs::path& p, long secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(TrashRules, Stamps) {
  // Dots are refused wherever they stand, and so are separators, spaces and non-ASCII letters: the
  // two escaped bytes are the UTF-8 form of one accented letter.
  for (std::string s : {"", ".a", "a.b", "a/b", "a b", "\xc3\xa4", "a\\b"})
    EXPECT_FALSE(notes::trash::validate_trash_stamp(s).ok()) << s;
  EXPECT_EQ(notes::trash::validate_trash_stamp("").error(), "invalid trash stamp");
  for (std::string s : {"2024-05-01_12-00", "A_b-9", "x"}) EXPECT_TRUE(notes::trash::validate_trash_stamp(s).ok()) << s;
}

TEST(TrashRules, FreeNames) {
  test::TempDir t;
  fs::path root = t.path();
  // The number goes in front of the extension. In the third row the last segment has no dot, so
  // the number lands before the dot in the folder name, yet the dot of .context in the second row
  // is passed over. A trailing dot, as in the last row, counts as no extension.
  struct Case {
    std::string taken, next;
  } cases[] = {
      {".context/trash/s1/notes/plan.md", ".context/trash/s1/notes/plan (2).md"},
      {".context/trash/s1/readme", ".context/trash/s1/readme (2)"},
      {".context/trash/s1/a.b/c", ".context/trash/s1/a (2).b/c"},
      {".context/trash/s1/x.", ".context/trash/s1/x. (2)"},
  };
  for (const auto& c : cases) {
    // A free name comes back unchanged. The same call after the write must move on to (2); an
    // empty file is enough to take a name.
    EXPECT_EQ(*notes::trash::free_trash_path(root, c.taken), c.taken);
    test::write_file(root / c.taken, "");
    EXPECT_EQ(*notes::trash::free_trash_path(root, c.taken), c.next);
  }
  test::write_file(root / ".context/trash/s1/notes/plan (2).md", "");
  EXPECT_EQ(*notes::trash::free_trash_path(root, cases[0].taken), ".context/trash/s1/notes/plan (3).md");
  // The stamp segment is fine here, so the refusal comes from looking at the whole path.
  EXPECT_EQ(notes::trash::free_trash_path(root, ".context/trash/s1/../../x").error(), "path traversal ('..') is not allowed");
  // The plain name and (2) are taken already, so filling 3 to 999 uses up the range. The search
  // then ends in an error instead of trying 1000.
  for (int n = 3; n <= 999; ++n) test::write_file(root / fmt::format(".context/trash/s1/notes/plan ({}).md", n), "");
  EXPECT_EQ(notes::trash::free_trash_path(root, cases[0].taken).error(), "could not find a free name in the trash");
}

TEST(TrashRules, RecoveryCopyPaths) {
  test::TempDir t;
  fs::path root = t.path();
  fs::path trash = root / ".context/trash";
  // Dot segments and doubled slashes in the middle collapse, so the first three rows share one
  // answer, but a leading "./" is refused. The string with the zero byte needs its explicit length
  // of 3, or it would end after "a". For "/../a" the leading slash decides the message, not the
  // "..".
  struct Case {
    std::string stamp, rel, message;  // message empty: answers the path
  } cases[] = {
      {"s", "a/b.md", ""},
      {"s", "a/./b.md", ""},
      {"s", "a//b.md", ""},
      {"s.x", "a", "invalid trash stamp"},
      {"s", "", "invalid recovery copy path"},
      {"s", "a\\b", "invalid recovery copy path"},
      {"s", std::string("a\0b", 3), "invalid recovery copy path"},
      {"s", "../a", "path traversal ('..') is not allowed"},
      {"s", "a/../b", "path traversal ('..') is not allowed"},
      {"s", "/../a", "invalid recovery copy path"},
      {"s", "/a", "invalid recovery copy path"},
      {"s", "./a", "invalid recovery copy path"},
      {"s", "C:a", "invalid recovery copy path"},
  };
  for (const auto& c : cases) {
    auto r = notes::trash::recovery_copy_path(root, c.stamp, c.rel);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error();
      EXPECT_EQ(*r, trash / "s/a/b.md");
    } else {
      // A path accepted by mistake shows up as "ok" in the comparison, so error() is never asked
      // of a good result.
      EXPECT_EQ(r.ok() ? std::string("ok") : r.error(), c.message) << c.rel;
    }
  }
  // A link anywhere from `.context` down refuses.
  fs::create_directories(t / "elsewhere");
  fs::create_directories(root / ".context");
  // Creating the link throws if the name exists, so this also relies on the calls above having
  // made no trash folder. The refusal comes although a.md does not exist behind the link.
  fs::create_symlink(t / "elsewhere", root / ".context/trash");
  EXPECT_EQ(notes::trash::recovery_copy_path(root, "s", "a.md").error(), "refusing a recovery copy behind a symlink");
}

using TrashCommands = NotesFixture;

TEST_F(TrashCommands, TrashCopyAndWrite) {
  open();
  // The docId ties the note to a disk base, which is looked up again after the note is trashed.
  ok("write_note", {{"path", "notes/plan.md"}, {"content", "v1"}, {"docId", "d"}});
  EXPECT_EQ(ok("copy_to_trash", {{"path", "notes/plan.md"}, {"stamp", "s"}}), Json(".context/trash/s/notes/plan.md"));
  EXPECT_EQ(ok("copy_to_trash", {{"path", "notes/plan.md"}, {"stamp", "s"}}),
            Json(".context/trash/s/notes/plan (2).md"));
  ::chmod((root / "notes/plan.md").c_str(), 0444);
  // A new stamp starts its own numbering, so the name has no number. The copy must take over the
  // read-only mode, checked below as 0444.
  EXPECT_EQ(ok("copy_to_trash", {{"path", "notes/plan.md"}, {"stamp", "ro"}}), Json(".context/trash/ro/notes/plan.md"));
  struct stat st {};
  ::stat((root / ".context/trash/ro/notes/plan.md").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  ::chmod((root / "notes/plan.md").c_str(), 0644);

  // Read before the move, because the source is gone afterwards.
  auto mtime = fs::last_write_time(root / "notes/plan.md");
  // The two copies made above hold the plain name and (2), so the move gets (3).
  EXPECT_EQ(ok("trash_note", {{"path", "notes/plan.md"}, {"stamp", "s"}}), Json(".context/trash/s/notes/plan (3).md"));
  EXPECT_FALSE(fs::exists(root / "notes/plan.md"));
  EXPECT_EQ(fs::last_write_time(root / ".context/trash/s/notes/plan (3).md"), mtime);
  EXPECT_TRUE(indexed().empty());
  {
    // Trashing drops the note from the index but keeps its disk base. The inner scope releases the
    // database lock before the next command runs.
    auto h = handle();
    auto db = h->lock();
    EXPECT_TRUE(index::read_disk_base(*db, "d")->has_value());
  }
  // This command needs no source note, and empty content still makes a real, empty file.
  EXPECT_EQ(ok("write_trash_copy", {{"path", "never/was.md"}, {"stamp", "w"}, {"content", ""}}),
            Json(".context/trash/w/never/was.md"));
  EXPECT_EQ(test::read_file(root / ".context/trash/w/never/was.md"), "");

  fs::create_directories(root / "dir");
  // Some rows break two rules at once to fix the order of checks: a missing x.md with a bad stamp
  // reports the stamp, and "../x.md" with a bad stamp reports the traversal. Copying gives one
  // message for both a missing path and a folder, while trashing tells them apart.
  struct Case {
    std::string command, path, stamp, message;
  } cases[] = {
      {"trash_note", "gone.md", "s", "path does not exist"},
      {"copy_to_trash", "gone.md", "s", "path is not a file"},
      {"trash_note", "dir", "s", "refusing to trash a directory"},
      {"copy_to_trash", "dir", "s", "path is not a file"},
      {"trash_note", "x.md", "bad stamp", "invalid trash stamp"},
      {"trash_note", ".context/trash/s/notes/plan.md", "s", "refusing to trash a path inside an ignored dir"},
      {"copy_to_trash", "node_modules/x.md", "s", "refusing to trash a path inside an ignored dir"},
      {"write_trash_copy", ".env", "s", "refusing to trash a path inside an ignored dir"},
      {"write_trash_copy", "../x.md", "s", "refusing to trash a path inside an ignored dir"},
      {"trash_note", "../x.md", "bad stamp", "path traversal ('..') is not allowed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fails(c.command, {{"path", c.path}, {"stamp", c.stamp}, {"content", "x"}}), c.message)
        << c.command << " " << c.path;
}

TEST_F(TrashCommands, ListReadDeleteEmpty) {
  EXPECT_EQ(fails("list_trash_copies"), "no vault is open");
  // The pinned epoch is compared before the open vault is looked for: with nothing open the epoch
  // is 0, so 4 is a mismatch.
  EXPECT_EQ(fails("empty_trash", {{"expectedEpoch", 4}}), "vault-mismatch: caller pinned vault epoch 4, but epoch 0 is open");
  // Without an index, listing works from the disk alone, but emptying refuses.
  open(1, false);
  EXPECT_EQ(ok("list_trash_copies"), Json::array());
  EXPECT_EQ(fails("empty_trash"), "index not initialized");
  open();
  // With no trash folder the answer is zeros, and the folder is not created on the way.
  EXPECT_EQ(ok("empty_trash"), (Json{{"filesRemoved", 0}, {"bytesFreed", 0}}));
  EXPECT_FALSE(fs::exists(root / ".context/trash"));

  fs::path tr = root / ".context/trash";
  test::write_file(tr / "s/a.md", std::string(100, 'a'));
  test::write_file(tr / "s/b/c.md", std::string(100, 'c'));
  test::write_file(tr / "t/z.md", std::string(100, 'z'));
  test::write_file(tr / "loose.md", std::string(20, 'l'));
  test::write_file(tr / ".old/x.md", "");
  test::write_file(tr / "two words/x.md", "");
  fs::create_directories(tr / "s/empty");
  test::write_file(t / "target.md", "outside");
  fs::create_symlink(t / "target.md", tr / "s/link.md");
  test::write_file(tr / "s/bad\xff.md", "");
  // Equal times leave the order to the tie-breaking rules.
  for (auto p : {"s/a.md", "s/b/c.md", "t/z.md", "s/bad\xff.md"}) set_mtime(tr / p, 1'700'000'000);

  Json list = ok("list_trash_copies");
  // Of everything planted, only the two notes under s and the one under t qualify. Left out are
  // the loose file, the two folders whose names are no valid stamp, the empty folder, the link and
  // the name that is not valid UTF-8.
  ASSERT_EQ(list.size(), 3u) << list.dump();
  // Equal times: the greater stamp first, then paths ascending.
  EXPECT_EQ(list[0]["stamp"], "t");
  EXPECT_EQ(list[1]["relPath"], "a.md");
  EXPECT_EQ(list[2]["relPath"], "b/c.md");
  EXPECT_EQ(list[1]["bytes"], 100);
  // Times are answered in milliseconds: 1,700,000,000 seconds times 1000.
  EXPECT_EQ(list[1]["modified"], 1'700'000'000'000LL);

  EXPECT_EQ(ok("read_trash_copy", {{"stamp", "s"}, {"relPath", "a.md"}}), Json(std::string(100, 'a')));
  EXPECT_EQ(fails("read_trash_copy", {{"stamp", ".old"}, {"relPath", "x.md"}}), "invalid trash stamp");
  EXPECT_EQ(fails("read_trash_copy", {{"stamp", "s"}, {"relPath", "b"}}), "recovery copy is not a file");
  EXPECT_EQ(fails("read_trash_copy", {{"stamp", "s"}, {"relPath", "link.md"}}),
            "refusing a recovery copy behind a symlink");
  EXPECT_EQ(fails("read_trash_copy", {{"stamp", "s"}, {"relPath", "nope.md"}}), "recovery copy not found");
  // The cap is inclusive: a file of exactly kReadCap bytes opens, one byte more refuses.
  test::write_file(tr / "s/big.md", std::string(notes::trash::kReadCap, 'x'));
  EXPECT_EQ(ok("read_trash_copy", {{"stamp", "s"}, {"relPath", "big.md"}}).get<std::string>().size(), notes::trash::kReadCap);
  test::write_file(tr / "s/big.md", std::string(notes::trash::kReadCap + 1, 'x'));
  EXPECT_EQ(fails("read_trash_copy", {{"stamp", "s"}, {"relPath", "big.md"}}), "recovery copy is too large to open");
  // Removed again so that its bytes stay out of the total checked after emptying.
  fs::remove(tr / "s/big.md");
  test::write_file(tr / "s/bin.md", "\xff");
  EXPECT_EQ(fails("read_trash_copy", {{"stamp", "s"}, {"relPath", "bin.md"}}), "recovery copy is not text");
  fs::remove(tr / "s/bin.md");

  // Deleting prunes the folders it emptied, up to and including the stamp.
  EXPECT_EQ(ok("delete_trash_copy", {{"stamp", "t"}, {"relPath", "z.md"}}), Json());
  EXPECT_FALSE(fs::exists(tr / "t"));
  EXPECT_EQ(ok("delete_trash_copy", {{"stamp", "s"}, {"relPath", "b/c.md"}}), Json());
  EXPECT_FALSE(fs::exists(tr / "s/b"));
  // The stamp folder stays because a.md and others are still in it.
  EXPECT_TRUE(fs::exists(tr / "s"));

  // Left: s/a.md (100), loose.md (20), two empty-named stamp files, the bad name.
  Json emptied = ok("empty_trash");
  // 100 + 20 and three empty files make 120 bytes in 5 files. The link goes too, since the folder
  // ends up empty, but it is not counted.
  EXPECT_EQ(emptied, (Json{{"filesRemoved", 5}, {"bytesFreed", 120}}));
  EXPECT_TRUE(fs::is_directory(tr));
  EXPECT_TRUE(fs::is_empty(tr));
  EXPECT_EQ(test::read_file(t / "target.md"), "outside");
}

TEST_F(TrashCommands, LinksOnTheWayRefuse) {
  open();
  fs::create_directories(t / "elsewhere/trash/s");
  test::write_file(t / "elsewhere/trash/s/keep.md", "keep");
  fs::create_directories(root / ".context");
  fs::create_symlink(t / "elsewhere/trash", root / ".context/trash");
  EXPECT_EQ(fails("list_trash_copies"), "refusing a trash directory behind a symlink");
  EXPECT_EQ(fails("empty_trash"), "refusing to empty a trash directory that is a symlink");
  // Removes the link itself; the outside folder is needed again below.
  fs::remove(root / ".context/trash");
  test::write_file(root / ".context/trash", "file");
  // With a plain file in the folder's place, listing answers an empty array while emptying reports
  // an error.
  EXPECT_EQ(ok("list_trash_copies"), Json::array());
  EXPECT_EQ(fails("empty_trash"), ".context/trash is not a directory");
  EXPECT_EQ(fails("write_trash_copy", {{"path", "a.md"}, {"stamp", "s"}, {"content", "x"}}).empty(), false);
  fs::remove(root / ".context/trash");

  // A linked `.context` itself: refused too, the outside trash is untouched.
  fs::path v2 = t / "v2";
  fs::create_directories(v2);
  fs::create_symlink(t / "elsewhere", v2 / ".context");
  {
    // Points the open session at another folder without reopening. The scope ends the hold before
    // the commands below run.
    auto s = vault::session(app).lock();
    s->root = v2;
  }
  EXPECT_EQ(fails("empty_trash"), "refusing to empty a trash directory that is a symlink");
  EXPECT_EQ(fails("list_trash_copies"), "refusing a trash directory behind a symlink");
  EXPECT_EQ(fails("read_trash_copy", {{"stamp", "s"}, {"relPath", "keep.md"}}),
            "refusing a recovery copy behind a symlink");
  EXPECT_EQ(fails("write_trash_copy", {{"path", "a.md"}, {"stamp", "s"}, {"content", "x"}}),
            "refusing a recovery copy behind a symlink");
  EXPECT_EQ(test::read_file(t / "elsewhere/trash/s/keep.md"), "keep");
  EXPECT_FALSE(fs::exists(t / "elsewhere/trash/s/a.md"));
}

TEST(TrashRules, ListingKeepsTheNewest5000) {
  test::TempDir t;
  fs::path root = t.path();
  fs::path stamp = root / ".context/trash/s";
  fs::create_directories(stamp);
  for (int i = 0; i < 6000; ++i) {
    fs::path p = stamp / fmt::format("{:04}.md", i);
    test::write_file(p, "");
    // Times one second apart make the order certain; files written in quick succession could share
    // a time. Of 0 to 5999 the oldest 1000 drop out, so the list runs from 5999 down to 1000.
    set_mtime(p, 1'600'000'000 + i);
  }
  auto list = notes::trash::list_recovery_copies(root);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 5000u);
  EXPECT_EQ(list->front().rel_path, "5999.md");
  EXPECT_EQ(list->back().rel_path, "1000.md");
}

TEST(TrashRules, BeforeEpochIsZero) {
  test::TempDir t;
  fs::path p = t.path() / ".context/trash/s/old.md";
  test::write_file(p, "");
  // A time 100 seconds before 1970 is answered as 0, not as a negative number.
  set_mtime(p, -100);
  auto list = notes::trash::list_recovery_copies(t.path());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().modified, 0);
}

}  // namespace
}  // namespace desktop
