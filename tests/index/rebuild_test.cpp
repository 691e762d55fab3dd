#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "fixture.h"

namespace desktop::index::test {
namespace {

using Rebuild = VaultFixture;

// The rebuild line without its trailing "{ms} ms".
std::string rebuild_line(desktop::test::LogCapture& logs) {
  for (const auto& r : logs->records()) {
    if (r.target == log::kIndex && r.message.rfind("[index] rebuild: ", 0) == 0) {
      auto cut = r.message.rfind(", ");
      return r.message.substr(0, cut);
    }
  }
  return "<no line>";
}

TEST_F(Rebuild, EmptyVault) {
  desktop::test::LogCapture logs;
  auto r = rebuild_ok();
  EXPECT_TRUE(r.jobs.empty());
  EXPECT_EQ(r.skipped, 0u);
  EXPECT_EQ(r.notes_on_disk, 0u);
  EXPECT_EQ(rebuild_line(logs), "[index] rebuild: 0 notes, 0 files to extract, 0 folder writes, 0 stale");
}

TEST_F(Rebuild, UnchangedVaultReadsNoNoteText) {
  auto a = write("a.md", "# A\n[[b]]");
  write("docs/b.md", "# B\n#tag");
  write("docs/report.pdf", "%PDF");
  write("attachments/img.png", "png");
  write("attachments/inside.md", "# Inside");
  write("node_modules/x.md", "# ignored");
  write(".hidden/y.md", "# ignored");
  write("~$Budget.xlsx", "lock");
  {
    desktop::test::LogCapture logs;
    auto first = rebuild_ok();
    EXPECT_EQ(first.notes_on_disk, 3u);
    ASSERT_EQ(first.jobs.size(), 1u);
    EXPECT_EQ(first.jobs[0], root() / "docs/report.pdf");
    EXPECT_EQ(rebuild_line(logs), "[index] rebuild: 3 notes, 1 files to extract, 2 folder writes, 0 stale");
  }
  EXPECT_EQ(column("SELECT path FROM notes ORDER BY path"),
            (std::vector<std::string>{"a.md", "attachments/inside.md", "docs/b.md"}));
  EXPECT_EQ(column("SELECT id || '|' || COALESCE(parent_id, '-') || '|' || name FROM folders ORDER BY id"),
            (std::vector<std::string>{"attachments|-|attachments", "docs|-|docs"}));
  EXPECT_EQ(column("SELECT path || '|' || ext || '|' || kind || '|' || size || '|' || text_status FROM files"),
            std::vector<std::string>{"docs/report.pdf|pdf|pdf|4|pending"});
  EXPECT_EQ(one("SELECT name FROM files_fts"), "report.pdf");
  EXPECT_NE(one("SELECT dst_note_id FROM links"), "<null>");
  std::string sha = one("SELECT sha256 FROM notes WHERE path = 'a.md'");

  // Mark the file extracted, then replace a note's bytes (even with text
  // that is not UTF-8) while keeping its modification time: nothing is read.
  ASSERT_TRUE(db.exec("UPDATE files SET text_status = 'ok'"));
  struct stat st;
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  write("a.md", "\xff\xfe not read");
  set_mtime(a, st.st_mtim.tv_sec);
  int before = sqlite3_total_changes(db.raw());
  desktop::test::LogCapture logs;
  auto second = rebuild_ok();
  EXPECT_EQ(second.skipped, 0u);
  EXPECT_TRUE(second.jobs.empty());
  EXPECT_EQ(sqlite3_total_changes(db.raw()), before);
  EXPECT_EQ(one("SELECT sha256 FROM notes WHERE path = 'a.md'"), sha);
  EXPECT_EQ(rebuild_line(logs), "[index] rebuild: 0 notes, 0 files to extract, 0 folder writes, 0 stale");
}

TEST_F(Rebuild, ChangesOnDisk) {
  auto keep = write("keep.md", "# Keep");
  write("old/x.md", "# X");
  write("old/deeper/y.md", "# Y");
  write("Case/z.md", "# Z");
  auto pdf = write("f.pdf", "1");
  auto pending = write("p.csv", "a,b");
  auto to_link = write("l.docx", "x");
  rebuild_ok();
  ASSERT_TRUE(db.exec("UPDATE files SET text_status = 'ok' WHERE path = 'f.pdf'"));
  std::string keep_id = id_of("keep.md");
  std::string z_id = id_of("Case/z.md");

  // Touched without a change of text: only the time moves, nothing counts.
  set_mtime(keep, 1'234'567);
  fs::remove_all(root() / "old");
  fs::rename(root() / "Case", root() / "case");
  fs::remove(to_link);
  fs::create_symlink(pdf, to_link);
  write("bad.md", "\xc3\x28");

  desktop::test::LogCapture logs;
  auto r = rebuild_ok();
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_EQ(r.notes_on_disk, 3u);
  // The pending row is queued again; the extracted one is left alone.
  EXPECT_EQ(r.jobs, std::vector<ExtractJob>{pending});
  // Stale: x.md, y.md, l.docx (now a link), folders old, old/deeper, Case.
  // z.md moved with its folder and keeps its row (file identity).
  EXPECT_EQ(rebuild_line(logs), "[index] rebuild: 1 notes, 1 files to extract, 1 folder writes, 6 stale (folders)");
  if (file_identity(root() / "case/z.md")) EXPECT_EQ(id_of("case/z.md"), z_id);
  EXPECT_EQ(id_of("keep.md"), keep_id);
  EXPECT_EQ(one("SELECT mtime FROM notes WHERE path = 'keep.md'"), "1234567");
  EXPECT_EQ(column("SELECT path FROM notes ORDER BY path"), (std::vector<std::string>{"case/z.md", "keep.md"}));
  EXPECT_EQ(column("SELECT id FROM folders"), std::vector<std::string>{"case"});
  EXPECT_EQ(column("SELECT path FROM files ORDER BY path"), (std::vector<std::string>{"f.pdf", "p.csv"}));
  EXPECT_TRUE(logs->has(spdlog::level::err, log::kIndex,
                        "[index] skipping unreadable note " + (root() / "bad.md").string() +
                            ": stream did not contain valid UTF-8"));
}

TEST_F(Rebuild, RenameWhileClosedKeepsTheDocument) {
  auto a = write("a.md", "# A");
  if (!file_identity(a)) GTEST_SKIP() << "no birth time on this file system";
  rebuild_ok();
  std::string id = id_of("a.md");
  ASSERT_TRUE(store_note_ui_state(db, id, "{\"folded\":[1]}"));
  fs::rename(a, root() / "b.md");
  desktop::test::LogCapture logs;
  rebuild_ok();
  EXPECT_EQ(id_of("b.md"), id);
  EXPECT_EQ(id_of("a.md"), "<none>");
  // The moved row is not counted stale; document-side tables stay.
  EXPECT_EQ(rebuild_line(logs), "[index] rebuild: 1 notes, 0 files to extract, 0 folder writes, 0 stale");
  EXPECT_EQ(**load_note_ui_state(db, id), "{\"folded\":[1]}");
}

}  // namespace
}  // namespace desktop::index::test
