/*
 * Checks how an index built by a full rebuild is kept current path by path: removal of subtrees,
 * renames, and rows for files that are not notes. The tests start from the same small vault,
 * change rows through the upkeep calls and read the tables directly. Links point at notes by id,
 * so the path a link leads to shows whether an id was kept or the link was resolved anew.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace desktop::index::test {
namespace {

class Upkeep : public VaultFixture {
 public:
  void SetUp() override {
    VaultFixture::SetUp();
    // Folders that differ by case, by a suffix or in the characters % and _ sit side by side, so a
    // removal that matches too widely shows up. Two notes are named a, and the link in src.md
    // could mean either.
    for (auto rel : {"Notes/a.md", "Notes/sub/b.md", "Notes-old/c.md", "notes/d.md", "50%_x/e.md", "50%_xy/f.md",
                     "50a_x/g.md", "z/a.md"})
      write(rel, "# " + std::string(rel));
    write("src.md", "[[a]] [[c]]");
    rebuild_ok();
  }
  std::vector<std::string> note_paths() { return column("SELECT path FROM notes ORDER BY path"); }
  std::vector<std::string> folder_ids() { return column("SELECT id FROM folders ORDER BY id"); }
  std::string target(const std::string& raw) {
    // The left join keeps a link whose note is gone, so it reads as a null marker instead of
    // giving no row. The raw text goes into the SQL as it stands; pass plain names.
    return one("SELECT COALESCE(n.path, '<null>') FROM links l LEFT JOIN notes n ON n.id = l.dst_note_id "
               "WHERE l.dst_path_raw = '" + raw + "'");
  }
};

TEST_F(Upkeep, RemoveCoversOnlyItsOwnSubtree) {
  std::string first_a = target("a");
  struct Case {
    std::string path;
    std::vector<std::string> gone;
  };
  const std::vector<Case> cases = {
      {"nothing/here", {}},
      {"50%_x", {"50%_x/e.md"}},                          // no pattern characters
      {"Notes", {"Notes/a.md", "Notes/sub/b.md"}},        // not Notes-old, not notes
  };
  for (const auto& c : cases) {
    // The cases run one after another on the same index, so the paths are read anew each time. As
    // a LIKE pattern 50%_x/ would also take 50a_x/g.md, and as a bare prefix 50%_x would take
    // 50%_xy/f.md.
    auto before = note_paths();
    auto failures = remove_index_paths(db, root(), {root() / c.path});
    ASSERT_TRUE(failures.ok()) << failures.error();
    EXPECT_TRUE(failures->empty()) << c.path;
    auto after = note_paths();
    std::vector<std::string> gone;
    for (const auto& p : before)
      if (std::find(after.begin(), after.end(), p) == after.end()) gone.push_back(p);
    EXPECT_EQ(gone, c.gone) << c.path;
  }
  EXPECT_EQ(folder_ids(), (std::vector<std::string>{"50%_xy", "50a_x", "Notes-old", "notes", "z"}));
  EXPECT_EQ(first_a, "Notes/a.md");
  EXPECT_EQ(target("a"), "z/a.md");  // re-pointed at the note with the same name
  EXPECT_EQ(count("notes_fts"), static_cast<std::int64_t>(note_paths().size()));
}

TEST_F(Upkeep, FailedPathIsRolledBackAlone) {
  ASSERT_TRUE(db.exec("CREATE TEMP TRIGGER refuse BEFORE DELETE ON folders WHEN OLD.id = 'Notes' "
                      "BEGIN SELECT RAISE(ABORT, 'folder row refused'); END;"));
  // The trigger makes the removal of Notes fail at its folder row. The call as a whole still
  // succeeds: it lists the failures in the order of the input and removes z.
  auto failures = remove_index_paths(db, root(), {root() / "Notes", fs::path("/outside/x.md"), root() / "z"});
  ASSERT_TRUE(failures.ok()) << failures.error();
  ASSERT_EQ(failures->size(), 2u);
  EXPECT_EQ((*failures)[0].error, "folder row refused");
  EXPECT_EQ((*failures)[1].error, "path is outside the vault");
  // Notes/ keeps every row, and the link to Notes/a.md still points at it.
  EXPECT_EQ(one("SELECT COUNT(*) FROM notes WHERE path GLOB 'Notes/*'"), "2");
  EXPECT_EQ(target("a"), "Notes/a.md");
  EXPECT_EQ(one("SELECT COUNT(*) FROM notes WHERE path = 'z/a.md'"), "0");
  auto single = remove_index_path(db, root(), root() / "Notes");
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error(), "folder row refused");
}

TEST_F(Upkeep, RenameMovesNotesWithTheirIds) {
  std::string c_id = id_of("Notes-old/c.md");
  std::string b_id = id_of("Notes/sub/b.md");
  fs::rename(root() / "Notes-old", root() / "Archive");
  ASSERT_TRUE(rename_index_path(db, root(), root() / "Notes-old", root() / "Archive"));
  EXPECT_EQ(id_of("Archive/c.md"), c_id);
  EXPECT_EQ(target("c"), "Archive/c.md");
  if (file_identity(root() / "Archive/c.md")) {
    EXPECT_EQ(one("SELECT path FROM note_file_identity WHERE doc_id = '" + c_id + "'"), "Archive/c.md");
  }
  // Folder rows are left to the watcher or the next rebuild.
  EXPECT_EQ(one("SELECT COUNT(*) FROM folders WHERE id = 'Notes-old'"), "1");

  fs::rename(root() / "Notes/sub/b.md", root() / "Notes/sub/B2.md");
  ASSERT_TRUE(rename_index_path(db, root(), root() / "Notes/sub/b.md", root() / "Notes/sub/B2.md"));
  EXPECT_EQ(id_of("Notes/sub/B2.md"), b_id);

  // Onto a path another note has: the database refuses and nothing moves.
  auto clash = rename_index_path(db, root(), root() / "Notes/a.md", root() / "z/a.md");
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error(), "UNIQUE constraint failed: notes.path");
  EXPECT_NE(id_of("Notes/a.md"), "<none>");
}

TEST_F(Upkeep, FileRows) {
  auto pdf = write("docs/r.pdf", "1");
  auto csv = write("docs/t.csv", "a");
  auto att = write("attachments/p.png", "x");
  auto jobs = sync_file_rows(db, root(), {pdf, csv, att, fs::path("/outside/q.pdf"), root() / "z/a.md"});
  ASSERT_TRUE(jobs.ok()) << jobs.error();
  // The attachment, the path outside the vault and the note give no job.
  EXPECT_EQ(*jobs, (std::vector<ExtractJob>{pdf, csv}));
  ASSERT_TRUE(db.exec("UPDATE files SET text_status = 'ok' WHERE path = 'docs/r.pdf'"));
  // Extracted and unchanged: left alone; still pending: queued again.
  jobs = sync_file_rows(db, root(), {pdf, csv});
  ASSERT_TRUE(jobs.ok());
  EXPECT_EQ(*jobs, std::vector<ExtractJob>{csv});
  EXPECT_EQ(count("files_fts"), 2);
  ASSERT_TRUE(remove_file_rows(db, root(), {root() / "docs", fs::path("/outside")}));
  // Only docs was removed from the vault's rows, so zero also shows that the attachment never got
  // one.
  EXPECT_EQ(count("files"), 0);
  EXPECT_EQ(count("files_fts"), 0);
}

}  // namespace
}  // namespace desktop::index::test
