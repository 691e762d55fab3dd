// A fresh vault index with rows written directly, for the query tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/sqlite.h"
#include "index/index.h"
#include "support/temp_dir.h"

namespace desktop::test {

// Opens an index in a temporary directory for each test and fills it through plain SQL, so that a
// test controls exactly which rows exist. Nothing is parsed or resolved here: a link carries the
// target id it is given. The ASSERT macros return only from the helper they stand in, so the test
// body goes on after a failed insert.
class IndexFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = index::open_index(dir.path());
    ASSERT_TRUE(db.ok()) << db.error();
    // The local db hides the member, hence this->db.
    this->db = std::move(*db);
  }

  void exec(const std::string& sql) {
    auto st = db.exec(sql);
    ASSERT_TRUE(st.ok()) << st.error();
  }

  // A note row with its full-text row.
  void add_note(const std::string& id, const std::string& path, std::optional<std::string> title,
                const std::string& body = "", std::optional<std::string> frontmatter = std::nullopt) {
    // The fixed mtime of 7 and the digest of 64 letters a let tests expect exact metadata.
    auto st = db.prepare("INSERT INTO notes (id, path, title, mtime, sha256, frontmatter) VALUES (?1, ?2, ?3, 7, ?4, ?5)");
    ASSERT_TRUE(st.ok()) << st.error();
    st->bind(1, id).bind(2, path).bind(3, title).bind(4, std::string(64, 'a')).bind(5, frontmatter);
    auto r = st->run();
    ASSERT_TRUE(r.ok()) << r.error();
    auto fts = db.prepare("INSERT INTO notes_fts (rowid, title, body) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(fts.ok());
    // The full-text row takes the rowid of the note just inserted, so no other insert may come
    // between. A missing title becomes empty text here but stays NULL in notes.
    fts->bind(1, db.last_insert_rowid()).bind(2, title.value_or("")).bind(3, body);
    ASSERT_TRUE(fts->run().ok());
  }

  void add_link(const std::string& src, std::optional<std::string> dst, const std::string& text = "",
                const std::string& raw = "") {
    // No dst stores NULL, an unresolved link.
    auto st = db.prepare(
        "INSERT INTO links (src_note_id, dst_note_id, dst_path_raw, link_text, position) VALUES (?1, ?2, ?3, ?4, 0)");
    ASSERT_TRUE(st.ok());
    st->bind(1, src).bind(2, dst).bind(3, raw).bind(4, text);
    ASSERT_TRUE(st->run().ok());
  }

  void add_tag(const std::string& note_id, const std::string& name) {
    auto a = db.prepare("INSERT OR IGNORE INTO tags (name) VALUES (?1)");
    ASSERT_TRUE(a.ok());
    a->bind(1, name);
    ASSERT_TRUE(a->run().ok());
    // An empty note id leaves a tag that no note carries.
    if (note_id.empty()) return;
    // The id is looked up by name because the insert above may have been ignored for a tag already
    // there.
    auto b = db.prepare("INSERT INTO note_tags (note_id, tag_id) SELECT ?1, id FROM tags WHERE name = ?2");
    ASSERT_TRUE(b.ok());
    b->bind(1, note_id).bind(2, name);
    ASSERT_TRUE(b->run().ok());
  }

  void add_file(const std::string& id, const std::string& path, const std::string& body = "") {
    auto st = db.prepare("INSERT INTO files (id, path, ext, kind, size, text_status) VALUES (?1, ?2, 'pdf', 'pdf', 1, 'ok')");
    ASSERT_TRUE(st.ok());
    st->bind(1, id).bind(2, path);
    ASSERT_TRUE(st->run().ok());
    // For b/c/image.png the last slash is at 3, so the name starts at 4; a path without a slash is
    // the name itself.
    auto name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    auto fts = db.prepare("INSERT INTO files_fts (rowid, name, body) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(fts.ok());
    fts->bind(1, db.last_insert_rowid()).bind(2, name).bind(3, body);
    ASSERT_TRUE(fts->run().ok());
  }

  // Declared before db so that it is destroyed after it.
  TempDir dir;
  sql::Db db;
};

}  // namespace desktop::test
