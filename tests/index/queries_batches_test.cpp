/*
 * Checks the two batch calls that index files already on disk under doc ids chosen by the caller.
 * import_bootstrap_batch also stores a snapshot and a disk base for each accepted entry and
 * returns the refused ones by position and reason; materialize_notes returns one bool per note,
 * true when the note ends up under the requested id. In both, an entry that fails leaves no note
 * rows while its neighbours stay, and links between notes of one batch are resolved. An error in
 * the snapshot stage instead fails the whole bootstrap call.
 */
#include <gtest/gtest.h>

#include <functional>

#include "index/queries.h"
#include "queries_fixture.h"
#include "support/log_capture.h"

namespace desktop::index {
namespace {

class Batches : public desktop::test::IndexFixture {
 protected:
  // An empty answer means no note at that path; a failed lookup gives the same value but also
  // fails the test.
  std::optional<std::string> id_at(const std::string& path) {
    auto id = note_id_at_path(db, path);
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? *id : std::nullopt;
  }

  // Returns the first column of the first row, so it serves for single values such as seq as well
  // as for counts.
  std::int64_t count(const std::string& sql) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.ok()) << st.error();
    auto row = st->step();
    EXPECT_TRUE(row.ok() && *row);
    return st->i64(0);
  }

  // The snapshot bytes are the characters of snap, which lets a test tell two snapshots of one doc
  // apart.
  static BootstrapImportEntry entry(std::string doc, std::string rel, std::string snap = "s") {
    return {std::move(doc), std::move(rel), Bytes(snap.begin(), snap.end()), Bytes{1, 2}, std::string(64, 'c')};
  }

  // Matching by prefix lets a check leave out the end of a line.
  std::vector<std::string> lines(test::LogCapture& cap, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& r : cap->records())
      if (r.message.rfind(prefix, 0) == 0) out.push_back(r.message);
    return out;
  }
};

TEST_F(Batches, EmptyBatchesDoNothing) {
  test::LogCapture cap;
  auto f = import_bootstrap_batch(db, dir.path(), {});
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->empty());
  auto r = materialize_notes(db, dir.path(), {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(lines(cap, "[index]").empty());
}

TEST_F(Batches, BootstrapReportsFailuresByEntryPosition) {
  dir.write("a.md", "# A\n\nsee [[b]]\n");
  dir.write("b.md", "# B\n");
  test::LogCapture cap;
  auto f = import_bootstrap_batch(db, dir.path(), {entry("doc-a", "a.md"), entry("doc-x", "../x.md"), entry("doc-b", "b.md")});
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_EQ(f->size(), 1u);
  // Positions count from zero in the list passed in, so the middle of three entries is 1.
  EXPECT_EQ((*f)[0].index, 1u);
  EXPECT_EQ((*f)[0].doc_id, "doc-x");
  EXPECT_EQ((*f)[0].reason, "path traversal ('..') is not allowed");
  EXPECT_EQ(id_at("a.md"), "doc-a");
  EXPECT_EQ(id_at("b.md"), "doc-b");
  // a.md comes before b.md in the batch, so its link can find a target only once the later entry
  // is indexed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM links WHERE src_note_id = 'doc-a' AND dst_note_id = 'doc-b'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM yjs_snapshot WHERE seq = 1"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM yjs_disk_base"), 2);
  auto logged = lines(cap, "[index] bootstrap batch: 3 docs, 1 failed, ");
  EXPECT_EQ(logged.size(), 1u);
}

TEST_F(Batches, BootstrapRefusesADocIdHeldElsewhere) {
  dir.write("a.md", "# A\n");
  dir.write("c.md", "# C\n");
  ASSERT_TRUE(import_bootstrap_batch(db, dir.path(), {entry("doc-a", "a.md")}).ok());
  // Again under its own id: accepted, snapshot replaced.
  auto again = import_bootstrap_batch(db, dir.path(), {entry("doc-a", "a.md", "s2"), entry("doc-a", "c.md")});
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].index, 1u);
  EXPECT_EQ((*again)[0].reason, "that doc id is already indexed at another path");
  auto c_id = id_at("c.md");
  // Refusing the doc id doesn't drop the file: c.md is still indexed, under an id of its own.
  ASSERT_TRUE(c_id);
  EXPECT_NE(*c_id, "doc-a");
  // The second import moves seq from 1 to 2 in the same row, and the refused entry stores no
  // snapshot.
  EXPECT_EQ(count("SELECT seq FROM yjs_snapshot WHERE doc_id = 'doc-a'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM yjs_snapshot"), 1);
}

// Two calls times two starting states give four rounds, and each must end with the same rows.
TEST_F(Batches, EveryRowOfANoteGivenItsDocIdIsUnderThatId) {
  // Downloaded or materialised; new to the index, or already indexed under an id of its own.
  for (bool bootstrap : {true, false}) {
    for (bool indexed_before : {false, true}) {
      const std::string what = std::string(bootstrap ? "bootstrap" : "materialize") + (indexed_before ? ", indexed before" : "");
      // Identity rows go too; otherwise a file could be recognised and take over its id from the
      // round before.
      exec("DELETE FROM notes; DELETE FROM notes_fts; DELETE FROM links; DELETE FROM note_tags; DELETE FROM note_file_identity");
      dir.write("hub.md", "# Hub\n\nsee [[Plan]]\n");
      dir.write("plan.md", "# Plan\n\n#work see [[Hub]]\n");
      ASSERT_TRUE(materialize_notes(db, dir.path(), {{"hub.md", std::string("doc-hub")}}).ok());
      if (indexed_before) {
        // Without a doc id the note gets an id of its own, so the call under test has to move
        // every row from that id to doc-plan.
        ASSERT_TRUE(materialize_notes(db, dir.path(), {{"plan.md", std::nullopt}}).ok());
      }
      if (bootstrap) {
        auto f = import_bootstrap_batch(db, dir.path(), {entry("doc-plan", "plan.md")});
        ASSERT_TRUE(f.ok()) << f.error();
        EXPECT_TRUE(f->empty()) << what;
      } else {
        auto r = materialize_notes(db, dir.path(), {{"plan.md", std::string("doc-plan")}});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, std::vector<bool>{true}) << what;
      }
      EXPECT_EQ(id_at("plan.md"), "doc-plan") << what;
      EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 2) << what;
      EXPECT_EQ(count("SELECT COUNT(*) FROM note_tags WHERE note_id = 'doc-plan'"), 1) << what;
      // hub.md has no tag, so a tag row under another id would be a leftover of plan.md's earlier
      // id.
      EXPECT_EQ(count("SELECT COUNT(*) FROM note_tags WHERE note_id <> 'doc-plan'"), 0) << what;
      EXPECT_EQ(count("SELECT COUNT(*) FROM links WHERE src_note_id = 'doc-plan' AND dst_note_id = 'doc-hub'"), 1) << what;
      // The link from the hub was written before doc-plan existed, so the target side of links
      // must follow the new id as well.
      EXPECT_EQ(count("SELECT COUNT(*) FROM links WHERE src_note_id = 'doc-hub' AND dst_note_id = 'doc-plan'"), 1) << what;
      EXPECT_EQ(count("SELECT COUNT(*) FROM note_file_identity WHERE doc_id NOT IN ('doc-hub', 'doc-plan')"), 0) << what;
      // Full-text rows are tied to notes by rowid, not by id, so the pairing must survive the
      // change of id.
      EXPECT_EQ(count("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'work' AND rowid = (SELECT rowid FROM notes WHERE id = 'doc-plan')"), 1)
          << what;
    }
  }
}

TEST_F(Batches, SameDocTwiceEndsWithTheLaterSnapshot) {
  dir.write("a.md", "# A\n");
  ASSERT_TRUE(import_bootstrap_batch(db, dir.path(), {entry("d", "a.md", "one"), entry("d", "a.md", "two")}).ok());
  EXPECT_EQ(count("SELECT seq FROM yjs_snapshot WHERE doc_id = 'd'"), 2);
  // The cast is needed because SQLite never treats a text value and a blob as equal.
  EXPECT_EQ(count("SELECT COUNT(*) FROM yjs_snapshot WHERE doc_id = 'd' AND snapshot = CAST('two' AS BLOB)"), 1);
}

// With its table gone no snapshot can be stored, so the call returns an error instead of a list of
// failures, and the note indexed on the way must be undone.
TEST_F(Batches, FailingSnapshotStageLeavesTheIndexAsBefore) {
  dir.write("a.md", "# A\n");
  exec("DROP TABLE yjs_snapshot");
  auto f = import_bootstrap_batch(db, dir.path(), {entry("d", "a.md")});
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes_fts"), 0);
}

TEST_F(Batches, MaterializeRebindsOnlyWithADocId) {
  dir.write("a.md", "# A\n");
  dir.write("b.md", "# B\n");
  test::LogCapture cap;
  auto r = materialize_notes(db, dir.path(),
                             {{"a.md", std::nullopt}, {"b.md", std::string("doc-b")}, {"missing.md", std::string("doc-m")}});
  ASSERT_TRUE(r.ok()) << r.error();
  // False has two causes here: a.md was indexed but asked for no id, while missing.md could not be
  // indexed at all. Only the second is logged as a failure.
  EXPECT_EQ(*r, (std::vector<bool>{false, true, false}));
  EXPECT_TRUE(id_at("a.md"));
  EXPECT_EQ(id_at("b.md"), "doc-b");
  EXPECT_FALSE(id_at("missing.md"));
  EXPECT_EQ(lines(cap, "[index] materialize: could not index missing.md: ").size(), 1u);
  EXPECT_EQ(lines(cap, "[index] materialize batch: 3 notes, ").size(), 1u);
  // Already carrying its id: true, nothing changes.
  auto again = materialize_notes(db, dir.path(), {{"b.md", std::string("doc-b")}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, std::vector<bool>{true});
  // Another note holds the id: false.
  auto taken = materialize_notes(db, dir.path(), {{"a.md", std::string("doc-b")}});
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(*taken, std::vector<bool>{false});
}

TEST_F(Batches, AnEntryFailingMidwayLeavesNoRowsAndTheOthersStay) {
  // A link insert that fails after the note row was written.
  exec("CREATE TEMP TRIGGER refuse_link BEFORE INSERT ON links WHEN NEW.dst_path_raw = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'link refused'); END;");
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  // The failing file sits between two good ones, so undoing it must spare the entry before it and
  // let the one after it go on.
  std::vector<Case> cases = {
      {"bootstrap",
       [&] {
         auto f = import_bootstrap_batch(db, dir.path(), {entry("doc-a", "a.md"), entry("doc-bad", "bad.md"), entry("doc-b", "b.md")});
         ASSERT_TRUE(f.ok()) << f.error();
         ASSERT_EQ(f->size(), 1u);
         EXPECT_EQ((*f)[0].index, 1u);
         EXPECT_EQ((*f)[0].reason, "link refused");
         EXPECT_EQ(count("SELECT COUNT(*) FROM yjs_snapshot"), 2);
       }},
      {"materialize",
       [&] {
         test::LogCapture cap;
         auto r = materialize_notes(db, dir.path(), {{"a.md", std::string("doc-a")}, {"bad.md", std::string("doc-bad")}, {"b.md", std::string("doc-b")}});
         ASSERT_TRUE(r.ok()) << r.error();
         EXPECT_EQ(*r, (std::vector<bool>{true, false, true}));
         EXPECT_EQ(lines(cap, "[index] materialize: could not index bad.md: link refused").size(), 1u);
       }},
  };
  for (const auto& c : cases) {
    // Snapshots are cleared along with the notes, so the counts belong to the current case alone.
    exec("DELETE FROM notes; DELETE FROM notes_fts; DELETE FROM links; DELETE FROM yjs_snapshot; DELETE FROM yjs_disk_base");
    dir.write("a.md", "# A\n\nsee [[b]]\n");
    dir.write("bad.md", "# Bad\n[[boom]]\n");
    dir.write("b.md", "# B\n");
    // A failed ASSERT inside the lambda leaves only the lambda; the checks below still run.
    c.run();
    EXPECT_EQ(id_at("a.md"), "doc-a") << c.name;
    EXPECT_EQ(id_at("b.md"), "doc-b") << c.name;
    EXPECT_FALSE(id_at("bad.md")) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 2) << c.name;
    // Two rows show that the failed note's full-text entry was undone along with its note row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes_fts"), 2) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM links WHERE src_note_id = 'doc-a' AND dst_note_id = 'doc-b'"), 1) << c.name;
  }
}

}  // namespace
}  // namespace desktop::index
