/*
 * Checks the index database that open_index makes under .context: which objects it holds and in
 * what order, how the connection is set up, and what a second open does when some tables are gone.
 * The Schema tests work on the fixture's connection, which is already open. The OpenIndex tests
 * call open_index on a temporary folder of their own, to see its error and how a handle is shared.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace desktop::index::test {
namespace {

// The comparison is ordered, so a new table or index belongs here at the place where the schema
// creates it. The name filter in the query drops notes_fts_data but keeps notes_fts, as it needs
// an underscore after fts.
const std::vector<std::string> kObjects = {
    "notes",         "note_file_identity", "note_file_identity_lookup", "notes_fts",    "tags",
    "note_tags",     "links",              "folders",                   "idx_links_dst", "idx_links_src",
    "idx_note_tags_note", "yjs_updates",   "yjs_snapshot",              "idx_yjs_updates_doc", "yjs_disk_base",
    "note_ui_state", "files",              "files_fts",                 "file_text",    "idx_files_sha",
    "attachment_hashes"};

using Schema = VaultFixture;

TEST_F(Schema, ObjectsInOrderAndSettings) {
  EXPECT_TRUE(fs::is_directory(root() / ".context"));
  EXPECT_TRUE(fs::exists(root() / ".context" / "index.sqlite"));
  // Our own objects in creation order (FTS5 shadow tables and automatic
  // indexes left out).
  auto names = column(
      "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' "
      "AND name NOT LIKE '%fts\\_%' ESCAPE '\\' ORDER BY rowid");
  EXPECT_EQ(names, kObjects);
  // WAL mode is stored in the database file. The next three settings belong to the connection and
  // have to be set at each open; synchronous 1 is NORMAL.
  EXPECT_EQ(one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(one("PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(one("PRAGMA synchronous"), "1");
  EXPECT_EQ(kIndexOpenFlags, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  // Both full-text tables keep their content, so snippets work.
  ASSERT_TRUE(db.exec("INSERT INTO notes_fts (rowid, title, body) VALUES (1, 't', 'alpha beta');"
                      "INSERT INTO files_fts (rowid, name, body) VALUES (1, 'x.pdf', 'gamma delta')"));
  EXPECT_EQ(one("SELECT snippet(notes_fts, 1, '[', ']', '', 4) FROM notes_fts WHERE notes_fts MATCH 'beta'"),
            "alpha [beta]");
  EXPECT_EQ(one("SELECT snippet(files_fts, 1, '[', ']', '', 4) FROM files_fts WHERE files_fts MATCH 'gamma'"),
            "[gamma] delta");
}

TEST_F(Schema, ReopenKeepsRowsAndCompletesMissingObjects) {
  ASSERT_TRUE(db.exec("INSERT INTO notes (id, path) VALUES ('a', 'a.md');"
                      "DROP TABLE yjs_disk_base; DROP TABLE note_ui_state; DROP TABLE files; DROP TABLE files_fts;"
                      "DROP TABLE file_text; DROP TABLE attachment_hashes;"));
  // Lets go of the first connection, so the kept row is read through the new one.
  db = sql::Db();
  auto again = open_index(root());
  ASSERT_TRUE(again.ok()) << again.error();
  db = std::move(*again);
  EXPECT_EQ(one("SELECT path FROM notes WHERE id = 'a'"), "a.md");
  for (auto t : {"yjs_disk_base", "note_ui_state", "files", "files_fts", "file_text", "attachment_hashes"})
    EXPECT_EQ(count(t), 0) << t;
}

TEST(OpenIndex, FileNamedContextFails) {
  desktop::test::TempDir dir;
  dir.write(".context", "not a folder");
  desktop::test::LogCapture logs;
  auto r = open_index(dir.path());
  ASSERT_FALSE(r.ok());
  // Searching backwards from position 0 makes this a prefix check; the reason after the colon is
  // left open.
  EXPECT_EQ(r.error().rfind("Couldn't create the folder " + (dir.path() / ".context").string() + ": ", 0), 0u)
      << r.error();
  EXPECT_FALSE(fs::exists(dir.path() / ".context" / "index.sqlite"));
  EXPECT_TRUE(logs->has(spdlog::level::err, log::kError, "[io] " + r.error()));
}

// Copies of the handle own the connection together, so resetting the first leaves it open for the
// second. With NOMUTEX SQLite does no locking of its own for the connection, hence the lock before
// each use.
TEST(OpenIndex, HandleSharesOneConnection) {
  desktop::test::TempDir dir;
  auto r = open_index(dir.path());
  ASSERT_TRUE(r.ok());
  auto handle = make_index_handle(std::move(*r));
  auto copy = handle;
  handle.reset();
  auto guard = copy->lock();
  EXPECT_TRUE(guard->is_open());
  EXPECT_TRUE(guard->exec("INSERT INTO tags (name) VALUES ('x')"));
}

}  // namespace
}  // namespace desktop::index::test
