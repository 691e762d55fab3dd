/*
 * Checks how a single file on disk becomes rows in the note, tag, link, full-text and identity
 * tables. The tests write a file, hand it to index_note_file or to a batch through index_ok, and
 * read the rows back with SQL. Passing the note's id in a second call lets the indexer compare
 * with the stored row and answer Unchanged or rewrite it. Further tests cover which file moves let
 * a note keep its id, and what is left in the tables when a path can't be indexed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "fixture.h"
#include "vault/vault.h"

namespace desktop::index::test {
namespace {

using Kind = NoteIndexOutcome::Kind;
using Notes = VaultFixture;

// Only the text after the last dot counts, so a/b.tar.gz gives gz. A leading dot, a trailing dot
// and a dot in a folder name give no extension.
TEST(NoteHelpers, LowercaseExtension) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Reports/Q1.DOCX", "docx"}, {"Reports/.env", std::nullopt}, {"Makefile", std::nullopt},
      {"notes.", std::nullopt},     {"a/b.tar.gz", "gz"},          {"a.b/c", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lowercase_extension(in), out) << in;
}

// The same Markdown text is stored under every name, so a different title or tag can come only
// from the name. Notes.MD takes its title from the heading, as case doesn't matter here, while
// page.HTM and list.txt fall back to the stem and give no tags. The name .md has no extension and
// is its own title; plain.tar.txt loses only its last extension.
TEST_F(Notes, ParserAndTitleByExtension) {
  struct Case {
    std::string rel;
    std::string title;
    std::string tags;  // joined with ','
  };
  const std::string md = "# Heading\nbody #tag\n";
  const std::vector<Case> cases = {
      {"Notes.MD", "Heading", "tag"},  {"page.HTM", "page", ""},       {"list.txt", "list", ""},
      {"readme", "readme", ""},        {".md", ".md", ""},             {"archive.tar.md", "Heading", "tag"},
      {"plain.tar.txt", "plain.tar", ""},
  };
  for (const auto& c : cases) {
    auto p = write(c.rel, md);
    auto r = index_note_file(db, root(), p, std::nullopt);
    ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error();
    EXPECT_EQ(r->kind, Kind::Indexed);
    EXPECT_EQ(one("SELECT title FROM notes WHERE path = '" + c.rel + "'"), c.title) << c.rel;
    auto tags = column("SELECT t.name FROM note_tags nt JOIN tags t ON t.id = nt.tag_id JOIN notes n ON n.id = "
                       "nt.note_id WHERE n.path = '" + c.rel + "'");
    std::string joined;
    for (const auto& t : tags) joined += (joined.empty() ? "" : ",") + t;
    EXPECT_EQ(joined, c.tags) << c.rel;
  }
  // The stem of a file whose name is not UTF-8 is not a title.
  auto bad = write("x\xff.txt", "text");
  ASSERT_TRUE(index_note_file(db, root(), bad, std::nullopt).ok() == false);  // not a vault-relative text
}

// Only the bare link and tag on the first line count. The lone brackets in backticks before them
// must not pair up with the closing brackets of the real link.
TEST_F(Notes, CodeGivesNoTagsOrLinks) {
  auto p = write("code.md",
                 "Type `[[` for a link to [[Real]] #real\n"
                 "`[[Note]]` and `#inline` and `![[pic.png]]`\n"
                 "```\n#include [[InFence]]\n```\n"
                 "    [[Indented]] #indented\n");
  ASSERT_TRUE(index_note_file(db, root(), p, std::nullopt).ok());
  EXPECT_EQ(column("SELECT dst_path_raw FROM links"), std::vector<std::string>{"Real"});
  EXPECT_EQ(column("SELECT name FROM tags"), std::vector<std::string>{"real"});
}

// A file of exactly kNoteBodyCap bytes is indexed in full; one byte more leaves a row with the
// file name as title and no body, links, tags or front matter.
TEST_F(Notes, BodyCapBoundary) {
  struct Case {
    std::string rel;
    std::size_t size;
    bool title_only;
  };
  const std::vector<Case> cases = {{"exact.md", kNoteBodyCap, false}, {"over.md", kNoteBodyCap + 1, true}};
  for (const auto& c : cases) {
    std::string text = "---\ntitle: Big\n---\n# H\n[[Target]] #big\n";
    // The padding starts after the last newline, so it adds one long word to the body and changes
    // neither the link nor the tag.
    text.resize(c.size, 'a');
    auto p = write(c.rel, text);
    desktop::test::LogCapture logs;
    auto r = index_note_file(db, root(), p, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->kind, Kind::Indexed);
    std::string id = r->doc_id;
    std::string where = " WHERE id = '" + id + "'";
    std::string log_line = "[index] " + c.rel + " is 10.0 MB (> 10 MB cap): indexing title only, skipping body + links";
    EXPECT_EQ(logs->has(spdlog::level::info, log::kIndex, log_line), c.title_only)
        << c.rel << " " << (logs->records().empty() ? "" : logs->records().back().message);
    EXPECT_EQ(one("SELECT title FROM notes" + where), c.title_only ? "over" : "Big");
    // A title-only row stores no hash, which leaves nothing to prove the text unchanged on the
    // repeat call below.
    EXPECT_EQ(one("SELECT sha256 IS NULL FROM notes" + where), c.title_only ? "1" : "0");
    EXPECT_EQ(one("SELECT frontmatter IS NULL FROM notes" + where), c.title_only ? "1" : "0");
    // The stored body leaves out the front matter block: 4 bytes for the opening line, 11 for the
    // title line and 4 for the closing line make 19. The text is ASCII, so characters and bytes
    // agree.
    EXPECT_EQ(one("SELECT length(body) FROM notes_fts WHERE rowid = (SELECT rowid FROM notes" + where + ")"),
              c.title_only ? "0" : std::to_string(c.size - 19));
    EXPECT_EQ(one("SELECT COUNT(*) FROM links WHERE src_note_id = '" + id + "'"), c.title_only ? "0" : "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM note_tags WHERE note_id = '" + id + "'"), c.title_only ? "0" : "1");
    // A title-only note is never unchanged; the other one is.
    auto again = index_note_file(db, root(), p, id);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->kind, c.title_only ? Kind::Indexed : Kind::Unchanged);
  }
}

// One note passes through four states, each starting from the row the last one left: first
// indexed, touched, edited, then made invalid. The steps can't be reordered.
TEST_F(Notes, UnchangedRuleAndRewrites) {
  auto p = write("a.md", "---\nk: v\n---\n# A\n#t #t [[x]] [[x]]\n");
  auto r = index_note_file(db, root(), p, std::nullopt);
  ASSERT_TRUE(r.ok());
  std::string id = r->doc_id;
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(count("note_tags"), 1);  // the same tag twice is stored once
  EXPECT_EQ(count("links"), 2);      // a link written twice is two rows
  EXPECT_EQ(one("SELECT frontmatter FROM notes"), "{\"k\":\"v\"}");

  // Same text, new time: unchanged, only the time moves.
  set_mtime(p, 1'000'000);
  auto same = index_note_file(db, root(), p, id);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->kind, Kind::Unchanged);
  EXPECT_EQ(one("SELECT mtime FROM notes"), "1000000");

  // Front matter removed: the column becomes NULL.
  write("a.md", "# A\n");
  auto changed = index_note_file(db, root(), p, id);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->kind, Kind::Indexed);
  EXPECT_EQ(one("SELECT frontmatter FROM notes"), "<null>");
  // Re-indexing replaces the note's links, so both old rows are gone with the text that held them.
  EXPECT_EQ(count("links"), 0);

  // Not UTF-8: refused, nothing written.
  write("a.md", "\xc3\x28");
  // 0xc3 opens a two-byte sequence, but 0x28 is a plain parenthesis and can't continue it.
  auto bad = index_note_file(db, root(), p, id);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(one("SELECT title FROM notes"), "A");
}

TEST_F(Notes, IdentityScenarios) {
  // Without file identities no scenario could keep its id, so a probe file decides whether the
  // test can run here.
  if (!file_identity(write("probe.md", "x"))) GTEST_SKIP() << "no birth time on this file system";
  fs::remove(root() / "probe.md");
  struct Case {
    std::string name;
    // Moves the indexed note a.md around; returns the path to index next.
    std::function<fs::path(VaultFixture&)> change;
    bool keeps_id;
  };
  // A note keeps its id when its file turns up at a new path, the old path is gone and one
  // identity row alone matches. Each false case breaks one of these: a copy is a different file, a
  // new a.md occupies the old path, or two rows claim the same identity.
  const std::vector<Case> cases = {
      {"rename", [](VaultFixture& f) { fs::rename(f.root() / "a.md", f.root() / "b.md"); return f.root() / "b.md"; },
       true},
      {"move into a folder",
       [](VaultFixture& f) {
         fs::create_directories(f.root() / "sub");
         fs::rename(f.root() / "a.md", f.root() / "sub/b.md");
         return f.root() / "sub/b.md";
       },
       true},
      {"copy", [](VaultFixture& f) { fs::copy_file(f.root() / "a.md", f.root() / "c.md"); return f.root() / "c.md"; },
       false},
      {"old path taken again",
       [](VaultFixture& f) {
         fs::rename(f.root() / "a.md", f.root() / "b.md");
         f.write("a.md", "new");
         return f.root() / "b.md";
       },
       false},
      {"identity shared by two rows",
       [](VaultFixture& f) {
         // The table holds just a.md's row at this point, so this adds a second owner of the same
         // file_id and makes the match ambiguous.
         EXPECT_TRUE(f.db.exec("INSERT INTO note_file_identity (doc_id, path, file_id) "
                               "SELECT 'other', 'gone.md', file_id FROM note_file_identity"));
         fs::rename(f.root() / "a.md", f.root() / "b.md");
         return f.root() / "b.md";
       },
       false},
      {"halves of a rename in separate batches",
       [](VaultFixture& f) {
         fs::rename(f.root() / "a.md", f.root() / "b.md");
         // The removal is handled before b.md is seen, so the old id can come back only if the
         // file's identity stays on record after the note's row is gone.
         auto removed = remove_index_paths(f.db, f.root(), {f.root() / "a.md"});
         EXPECT_TRUE(removed.ok() && removed->empty());
         return f.root() / "b.md";
       },
       true},
  };
  for (const auto& c : cases) {
    // Identity rows are cleared as well, or a file of an earlier scenario could be matched in this
    // one.
    ASSERT_TRUE(db.exec("DELETE FROM notes; DELETE FROM note_file_identity;"));
    for (auto& e : fs::directory_iterator(root()))
      if (e.path().filename() != ".context") fs::remove_all(e.path());
    auto a = write("a.md", "# A\n");
    index_ok({a});
    std::string old_id = id_of("a.md");
    auto next = c.change(*this);
    auto report = index_ok({next});
    ASSERT_TRUE(report.failures.empty()) << c.name;
    auto rel = *vault::vault_relative_path(root(), next);
    EXPECT_EQ(id_of(rel) == old_id, c.keeps_id) << c.name;
    if (c.keeps_id) {
      // The identity row must follow the note to its new path, not just keep the id.
      EXPECT_EQ(one("SELECT path FROM note_file_identity WHERE doc_id = '" + old_id + "'"), rel) << c.name;
    }
  }
}

TEST_F(Notes, IdentityText) {
  auto p = write("a.md", "x");
  auto id = file_identity(p);
  if (!id) GTEST_SKIP() << "no birth time on this file system";
  EXPECT_EQ(id->rfind("linux:", 0), 0u);
  EXPECT_EQ(std::count(id->begin(), id->end(), ':'), 4);
  EXPECT_EQ(file_identity(p), id);  // stable
  fs::create_symlink(p, root() / "link.md");
  // A symlink has no identity even though its target has one, so a link can't pass for the note it
  // points to.
  EXPECT_FALSE(file_identity(root() / "link.md"));
  EXPECT_FALSE(file_identity(root()));
  EXPECT_FALSE(file_identity(root() / "missing.md"));
  // A note without identity loses its identity row.
  ASSERT_TRUE(db.exec("INSERT INTO note_file_identity VALUES ('d', 'x.md', 'linux:1:2:3:4')"));
  // The missing file yields no identity, so the old row is deleted rather than left pointing at a
  // file that can't be matched.
  ASSERT_TRUE(record_file_identity(db, "d", "x.md", root() / "missing.md"));
  EXPECT_EQ(count("note_file_identity"), 0);
}

// Opening a FIFO for reading normally waits for a writer, and none comes here, so an indexer that
// simply opened the path would hang the test.
TEST_F(Notes, SpecialFilesNeverBlock) {
  ASSERT_EQ(::mkfifo((root() / "pipe.md").c_str(), 0600), 0);
  auto report = index_ok({root() / "pipe.md"});
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].error, "not a regular file");
  EXPECT_EQ(count("notes"), 0);
  // The rebuild's walk never reads it, and a failed read of a named note is
  // "skipped" with its log line.
  auto r = rebuild_ok();
  EXPECT_EQ(r.notes_on_disk, 0u);
  desktop::test::LogCapture logs;
  // The file is checked again inside the call: the log line gives the reason found there, not the
  // "boom" passed in.
  auto skipped = skip_unreadable_note(err("boom"), root() / "pipe.md");
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->kind, Kind::Skipped);
  EXPECT_TRUE(logs->has(spdlog::level::err, log::kIndex,
                        "[index] skipping unreadable note " + (root() / "pipe.md").string() + ": not a regular file"));
  // A readable note keeps the first error: a database error is no reason to skip.
  auto readable = skip_unreadable_note(err("database is locked"), write("ok.md", "x"));
  ASSERT_FALSE(readable.ok());
  EXPECT_EQ(readable.error(), "database is locked");
}

TEST_F(Notes, FailedPathLeavesNoRows) {
  // A link insert that fails after the note row was written.
  ASSERT_TRUE(db.exec("CREATE TEMP TRIGGER refuse_link BEFORE INSERT ON links WHEN NEW.dst_path_raw = 'boom' "
                      "BEGIN SELECT RAISE(ABORT, 'link refused'); END;"));
  auto good = write("good.md", "[[bad]]");
  auto bad = write("bad.md", "# Bad\n[[boom]]");
  auto outside = fs::path("/elsewhere/x.md");
  // One batch mixes a good path, one that fails midway and one refused outright. Failures come
  // back in the order of the paths, and the good note stays.
  auto report = index_ok({good, bad, outside});
  ASSERT_EQ(report.failures.size(), 2u);
  EXPECT_EQ(report.failures[0].path, bad);
  EXPECT_EQ(report.failures[0].error, "link refused");
  EXPECT_EQ(report.failures[1].error, "path is outside the vault");
  EXPECT_EQ(column("SELECT path FROM notes"), std::vector<std::string>{"good.md"});
  EXPECT_EQ(count("notes_fts"), 1);
  EXPECT_EQ(count("links"), 1);
  // On a file system without birth times even the good note has no identity row.
  EXPECT_EQ(count("note_file_identity"), file_identity(good) ? 1 : 0);
  // The link names bad.md, which was in the same batch; a target here would point to a note whose
  // rows were undone.
  EXPECT_EQ(one("SELECT dst_note_id FROM links"), "<null>");
  // index_single_note answers the path's own error.
  auto single = index_single_note(db, root(), bad);
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error(), "link refused");
}

}  // namespace
}  // namespace desktop::index::test
