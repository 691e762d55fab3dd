/*
 * Calls the document-state and file-text queries directly on a database and checks both their
 * return values and the rows they leave behind, read with plain SQL through one, column and count.
 * Many calls return a result that wraps an optional: the first star opens the result, the second
 * the optional, so a single star inside EXPECT_FALSE tests for a missing value in a successful
 * call. Within a test the steps build on each other's rows, so their order matters.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "index/queries.h"

namespace desktop::index::test {
namespace {

using DocState_ = VaultFixture;
using Bytes = std::vector<std::uint8_t>;

// Parentheses give n copies of v; braces would mean a list of two elements. The sizes matter more
// than the content, because later checks tell blobs apart by length.
Bytes bytes(std::size_t n, std::uint8_t v = 7) { return Bytes(n, v); }

TEST_F(DocState_, UpdatesSnapshotsAndVectors) {
  auto first = append_update(db, "d", Bytes{});
  auto second = append_update(db, "d", bytes(3));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_LT(*first, *second);
  // An empty update must be stored as an empty blob. If it had been bound as NULL, typeof would
  // say null.
  EXPECT_EQ(one("SELECT typeof(\"update\") FROM yjs_updates WHERE id = " + std::to_string(*first)), "blob");

  struct Step {
    std::string doc;
    std::optional<std::int64_t> up_to;
    std::string seq;
    std::int64_t updates_left;  // of "d"
  };
  // Saving a snapshot drops that document's updates with ids up to and including up_to, and raises
  // its seq by one. With up_to equal to the first id, only the second update of d remains. The
  // last step would remove that one too if the deletion went by id alone.
  const std::vector<Step> steps = {
      {"d", std::nullopt, "1", 2},   // no up_to: nothing dropped
      {"d", *first - 1, "2", 2},     // below every id: nothing dropped
      {"d", *first, "3", 1},
      {"e", *second, "1", 1},        // another document's updates stay
  };
  for (const auto& s : steps) {
    // The four snapshot bytes and two vector bytes come back in the length checks further down.
    ASSERT_TRUE(save_snapshot(db, s.doc, bytes(4), bytes(2), s.up_to));
    EXPECT_EQ(one("SELECT seq FROM yjs_snapshot WHERE doc_id = '" + s.doc + "'"), s.seq);
    EXPECT_EQ(one("SELECT COUNT(*) FROM yjs_updates WHERE doc_id = 'd'"), std::to_string(s.updates_left));
  }

  // Vectors alone: a new row with seq 0 and no snapshot, an existing row keeps
  // snapshot and seq; the last vector of a repeated document wins.
  ASSERT_TRUE(save_state_vectors(db, {}));
  ASSERT_TRUE(save_state_vectors(db, {{"v", bytes(1, 1)}, {"d", Bytes{}}, {"v", bytes(2, 9)}}));
  // The two columns are joined into one string because one reads a single value; 0|1 means seq 0
  // and a NULL snapshot.
  EXPECT_EQ(one("SELECT seq || '|' || (snapshot IS NULL) FROM yjs_snapshot WHERE doc_id = 'v'"), "0|1");
  EXPECT_EQ(one("SELECT seq || '|' || length(snapshot) FROM yjs_snapshot WHERE doc_id = 'd'"), "3|4");
  // The first real snapshot takes the vector-only row from seq 0 to 1, just as for a new document.
  ASSERT_TRUE(save_snapshot(db, "v", bytes(1), bytes(1), std::nullopt));
  EXPECT_EQ(one("SELECT seq FROM yjs_snapshot WHERE doc_id = 'v'"), "1");
  ASSERT_TRUE(db.exec("INSERT INTO yjs_snapshot (doc_id, snapshot, state_vector, seq) VALUES ('n', NULL, NULL, 0)"));
  auto vectors = list_state_vectors(db);
  ASSERT_TRUE(vectors.ok());
  std::map<std::string, std::size_t> sizes;
  for (const auto& v : *vectors) sizes[v.doc_id] = v.state_vector.size();
  // d has the empty vector saved after its snapshots, e the two bytes from its snapshot, v the
  // single byte from its later snapshot. The row n has a NULL vector and is left out.
  EXPECT_EQ(sizes, (std::map<std::string, std::size_t>{{"d", 0}, {"e", 2}, {"v", 1}}));
}

TEST_F(DocState_, HistoryHasStateAndLoad) {
  for (std::size_t n : {10u, 20u, 30u}) ASSERT_TRUE(append_update(db, "h", bytes(n)).ok());
  ASSERT_TRUE(save_snapshot(db, "h", bytes(100), bytes(1), std::nullopt));
  ASSERT_TRUE(save_snapshot(db, "snap_only", bytes(5), bytes(1), std::nullopt));
  ASSERT_TRUE(save_state_vectors(db, {{"vec_only", bytes(1)}}));
  ASSERT_TRUE(upsert_disk_base(db, "base_only", "abc"));
  auto history = crdt_history_by_doc(db);
  ASSERT_TRUE(history.ok());
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> got;
  for (const auto& h : *history) got[h.doc_id] = {h.updates, h.bytes};
  // For h the bytes are 10 + 20 + 30 for the updates plus 100 for the snapshot, 160 in all; state
  // vectors are not counted. Documents with only a vector or only a disk base are not listed.
  EXPECT_EQ(got, (std::map<std::string, std::pair<std::int64_t, std::int64_t>>{{"h", {3, 160}}, {"snap_only", {0, 5}}}));

  // A lone state vector counts as state here although the history above leaves it out. A disk base
  // alone does not.
  const std::vector<std::pair<std::string, bool>> has = {
      {"h", true}, {"snap_only", true}, {"vec_only", true}, {"base_only", false}, {"none", false}};
  for (const auto& [doc, want] : has) EXPECT_EQ(*doc_has_state(db, doc), want) << doc;

  // The ids are inserted out of order and each payload repeats the last digit of its id, so 3, 5,
  // 7 shows that updates load by ascending id. The last id is then the highest, 107, not the last
  // one inserted.
  ASSERT_TRUE(db.exec("INSERT INTO yjs_updates (id, doc_id, \"update\") VALUES (103, 'o', x'03'), (107, 'o', x'07'), "
                      "(105, 'o', x'05')"));
  auto ordered = load_doc_state(db, "o");
  ASSERT_TRUE(ordered.ok());
  EXPECT_FALSE(ordered->snapshot);
  EXPECT_EQ(ordered->updates, (std::vector<Bytes>{{3}, {5}, {7}}));
  EXPECT_EQ(ordered->last_update_id, 107);
  // An unknown document loads successfully as an empty state, not as an error.
  auto empty = load_doc_state(db, "nothing");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->snapshot || empty->last_update_id);
  EXPECT_TRUE(empty->updates.empty());
}

TEST_F(DocState_, DiskBaseClearAndDrift) {
  ASSERT_TRUE(upsert_disk_base(db, "a", "h1"));
  // A second write for the same document replaces the hash and adds no row.
  ASSERT_TRUE(upsert_disk_base(db, "a", "h2"));
  EXPECT_EQ(count("yjs_disk_base"), 1);
  EXPECT_EQ(**read_disk_base(db, "a"), "h2");
  EXPECT_FALSE(*read_disk_base(db, "missing"));

  ASSERT_TRUE(append_update(db, "a", bytes(1)).ok());
  ASSERT_TRUE(save_snapshot(db, "a", bytes(1), bytes(1), std::nullopt));
  ASSERT_TRUE(store_note_ui_state(db, "a", "{}"));
  ASSERT_TRUE(clear_doc_state(db, "a"));
  // Clearing a document that has no rows succeeds.
  ASSERT_TRUE(clear_doc_state(db, "never"));
  // Counts cannot be negative, so a sum of zero means that each table is empty. The UI state is
  // kept on purpose by this call, unlike in prune_doc_state.
  EXPECT_EQ(count("yjs_updates") + count("yjs_snapshot") + count("yjs_disk_base"), 0);
  EXPECT_EQ(count("note_ui_state"), 1);

  // Drift needs a stored base, an indexed note with a non-empty hash, and a difference between the
  // two. Only diff meets this, with old against new; each other row or request fails one of the
  // conditions.
  ASSERT_TRUE(db.exec("INSERT INTO notes (id, path, sha256) VALUES ('1', 'same.md', 's'), ('2', 'diff.md', 'new'), "
                      "('3', 'null.md', NULL), ('4', 'empty.md', ''), ('5', 'nobase.md', 'x')"));
  for (auto [doc, sha] : {std::pair{"same", "s"}, {"diff", "old"}, {"null", "x"}, {"empty", "x"}, {"notindexed", "x"}})
    ASSERT_TRUE(upsert_disk_base(db, doc, sha));
  auto drift = load_disk_drift(db, {{"same", "same.md"},
                                    {"diff", "diff.md"},
                                    {"null", "null.md"},
                                    {"empty", "empty.md"},
                                    {"nobase", "nobase.md"},
                                    {"notindexed", "gone.md"},
                                    {"diff", "diff.md"}});
  ASSERT_TRUE(drift.ok());
  ASSERT_EQ(drift->size(), 2u);  // reported twice, as asked twice
  EXPECT_EQ((*drift)[0].doc_id, "diff");
  EXPECT_EQ((*drift)[0].path, "diff.md");
  // The hash reported is the one in the index, not the stored base.
  EXPECT_EQ((*drift)[0].sha256, "new");
}

TEST_F(DocState_, Prune) {
  // An empty live set would make each document an orphan, so it is refused with an error.
  auto refused = prune_doc_state(db, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "refusing to prune CRDT rows against an empty live set");

  for (auto doc : {"live", "dead", "updates_only"}) ASSERT_TRUE(append_update(db, doc, bytes(10)).ok());
  ASSERT_TRUE(save_snapshot(db, "live", bytes(4), bytes(1), std::nullopt));
  ASSERT_TRUE(save_snapshot(db, "dead", bytes(6), bytes(1), std::nullopt));
  for (auto doc : {"live", "dead"}) {
    ASSERT_TRUE(store_note_ui_state(db, doc, "{}"));
    ASSERT_TRUE(upsert_disk_base(db, doc, "h"));
  }
  // Repeated ids and ids without rows are accepted in the live set.
  auto counts = prune_doc_state(db, {"live", "live", "unknown"});
  ASSERT_TRUE(counts.ok()) << counts.error();
  // Two documents lose rows, but only dead had a snapshot; updates_only does not add to
  // docs_removed.
  EXPECT_EQ(counts->docs_removed, 1u);
  EXPECT_EQ(counts->updates_removed, 2u);
  // Two updates of 10 bytes and one snapshot of 6 make 26; the state vector is left out.
  EXPECT_EQ(counts->orphan_bytes, 26);
  EXPECT_EQ(column("SELECT doc_id FROM yjs_updates"), std::vector<std::string>{"live"});
  EXPECT_EQ(column("SELECT doc_id FROM note_ui_state"), std::vector<std::string>{"live"});
  EXPECT_EQ(column("SELECT doc_id FROM yjs_disk_base"), std::vector<std::string>{"live"});
  // The temporary table must not outlive the call, since the same connection prunes again below.
  EXPECT_EQ(one("SELECT COUNT(*) FROM sqlite_temp_master WHERE name = '_live_docs'"), "0");

  // Only an empty set is refused. A set that matches no document goes through and removes the
  // remaining rows.
  auto none_live = prune_doc_state(db, {"nobody"});
  ASSERT_TRUE(none_live.ok());
  EXPECT_EQ(count("yjs_updates") + count("yjs_snapshot"), 0);

  std::int64_t page_size = std::stoll(one("PRAGMA page_size"));
  // The size is pages times page size, so it includes free pages and need not shrink after a
  // prune.
  EXPECT_EQ(database_page_stats(db), std::stoll(one("PRAGMA page_count")) * page_size);
}

TEST_F(DocState_, UiStateAndSizes) {
  EXPECT_FALSE(*load_note_ui_state(db, "d"));
  ASSERT_TRUE(store_note_ui_state(db, "d", ""));
  // A stored empty string is a value, distinct from the missing row tested above.
  EXPECT_EQ(**load_note_ui_state(db, "d"), "");
  ASSERT_TRUE(store_note_ui_state(db, "d", "{\"folded\":[2]}"));
  EXPECT_EQ(count("note_ui_state"), 1);
  EXPECT_EQ(**load_note_ui_state(db, "d"), "{\"folded\":[2]}");
  ASSERT_TRUE(db.exec("INSERT INTO note_ui_state VALUES ('blob', x'00', 0)"));
  // A blob in the text column makes the load fail instead of being returned as text.
  EXPECT_FALSE(load_note_ui_state(db, "blob").ok());

  auto sizes = file_index_sizes(db);
  ASSERT_TRUE(sizes.ok());
  EXPECT_EQ(sizes->files, 0);
  EXPECT_EQ(sizes->text_bytes, 0);
  ASSERT_TRUE(db.exec("INSERT INTO files_fts (rowid, name, body) VALUES (1, '\xc3\xa9.txt', '')"));
  // The name counts although the body is empty, and in bytes: two for the accented letter and four
  // for .txt.
  EXPECT_EQ(file_index_sizes(db)->text_bytes, 6);
}

TEST_F(DocState_, ExtractedText) {
  ASSERT_TRUE(db.exec("INSERT INTO files (id, path, size, text_status) VALUES "
                      "('f1', 'reports/q1.docx', 10, 'pending'), ('f2', 'copy.docx', 10, 'pending'), "
                      "('f3', 'bare.bin', NULL, NULL)"));
  // A path without a files row is a successful call that returns false and stores nothing.
  auto missing = store_extracted_text(db, "nope.docx", "h", "x", "ok", true);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  EXPECT_EQ(count("file_text"), 0);

  const std::string umlauts = "\xc3\xa4\xc3\xb6\xc3\xbc";
  ASSERT_TRUE(*store_extracted_text(db, "reports/q1.docx", "h1", umlauts, "ok", true));
  ASSERT_TRUE(*store_extracted_text(db, "copy.docx", "h1", umlauts, "ok", true));
  // Both files have the hash h1, so they share one text row. Its chars value counts characters, 3
  // for these 6 bytes.
  EXPECT_EQ(count("file_text"), 1);
  EXPECT_EQ(one("SELECT chars FROM file_text"), "3");
  EXPECT_EQ(column("SELECT text_sha FROM files WHERE id IN ('f1', 'f2')"), (std::vector<std::string>{"h1", "h1"}));
  // The search row uses the rowid of its files row and holds the file name without the folder.
  EXPECT_EQ(one("SELECT name FROM files_fts WHERE rowid = (SELECT rowid FROM files WHERE id = 'f1')"), "q1.docx");
  EXPECT_EQ(one("SELECT name FROM files_fts WHERE rowid = (SELECT rowid FROM files WHERE id = 'f2')"), "copy.docx");
  EXPECT_EQ(**cached_file_text(db, "h1"), umlauts);
  EXPECT_FALSE(*cached_file_text(db, "h2"));

  // Storing a skipped result takes copy.docx off the shared text and reports h9 with no content.
  // The text for h1 has to stay, because reports/q1.docx still uses it.
  ASSERT_TRUE(*store_extracted_text(db, "copy.docx", "h9", "", "skipped_size", false));
  auto text = get_file_text(db, "copy.docx");
  ASSERT_TRUE(text.ok() && *text);
  EXPECT_EQ((*text)->sha256, "h9");
  EXPECT_EQ((*text)->status, "skipped_size");
  EXPECT_EQ((*text)->chars, 0);
  EXPECT_EQ((*text)->text, "");
  EXPECT_EQ(one("SELECT text_sha FROM files WHERE id = 'f2'"), "<null>");
  EXPECT_EQ((*get_file_text(db, "reports/q1.docx"))->text, umlauts);
  EXPECT_FALSE(*get_file_text(db, "none.docx"));

  auto rows = list_file_rows(db);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].path, "bare.bin");
  // A NULL size reads as 0 and a NULL status as an empty string, while ext and kind stay absent.
  EXPECT_EQ((*rows)[0].size, 0);
  EXPECT_FALSE((*rows)[0].ext || (*rows)[0].kind);
  EXPECT_EQ((*rows)[0].text_status, "");
  EXPECT_EQ((*rows)[2].path, "reports/q1.docx");
}

// Each stored text leaves a segment of its own; settling merges them into
// one and every search finds what it found before.
TEST_F(DocState_, SettledFileTextIndexFindsTheSame) {
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(db.exec("INSERT INTO files (id, path, size, text_status) VALUES ('f" + n + "', 'doc" + n +
                        ".docx', 10, 'pending')"));
    // Odd numbers get the extra word, so shared occurs in six texts and odd in three.
    ASSERT_TRUE(*store_extracted_text(db, "doc" + n + ".docx", "h" + n, "shared word" + n + (i % 2 ? " odd" : ""),
                                      "ok", true));
  }
  // FTS5 keeps its segment index in this shadow table, so the distinct segids give the number of
  // segments.
  const std::string segments = "SELECT count(DISTINCT segid) FROM files_fts_idx";
  // With a single segment from the start, the merge would have nothing to prove.
  EXPECT_GT(std::stoi(one(segments)), 1);
  // word3 is in one body, doc4 only in a file name, and nothing in neither.
  const std::vector<std::string> queries = {"shared", "odd", "word3", "doc4", "nothing"};
  auto paths = [&](const std::string& q) {
    std::vector<std::string> out;
    auto hits = search(db, q);
    // ASSERT macros cannot be used in a lambda that returns a value, so a failed search is
    // recorded here and skipped by the if. Hits keep their order, so the later comparison covers
    // ranking and snippets as well as paths.
    EXPECT_TRUE(hits.ok());
    if (hits)
      for (const auto& h : *hits) out.push_back(h.path + " " + h.snippet);
    return out;
  };
  std::vector<std::vector<std::string>> before;
  for (const auto& q : queries) before.push_back(paths(q));
  ASSERT_TRUE(settle_file_text_index(db));
  EXPECT_EQ(one(segments), "1");
  for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(paths(queries[i]), before[i]) << queries[i];
  // Fixed counts are needed too, because searches that found nothing before and after would also
  // compare equal.
  EXPECT_EQ(before[0].size(), 6u);
  EXPECT_EQ(before[1].size(), 3u);
}

TEST_F(DocState_, AttachmentHashCache) {
  EXPECT_TRUE(load_attachment_hashes(db)->empty());
  HashCache five;
  for (int i = 0; i < 5; ++i) five["attachments/" + std::to_string(i)] = {i, i * 10, "h" + std::to_string(i)};
  ASSERT_TRUE(save_attachment_hashes(db, five));
  EXPECT_EQ(*load_attachment_hashes(db), five);
  // A failing insert in the middle keeps the old rows.
  ASSERT_TRUE(db.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON attachment_hashes WHEN NEW.path = 'b' "
                      "BEGIN SELECT RAISE(ABORT, 'no'); END;"));
  HashCache bad = {{"a", {1, 1, "x"}}, {"b", {2, 2, "y"}}, {"c", {3, 3, "z"}}};
  EXPECT_FALSE(save_attachment_hashes(db, bad).ok());
  // The old rows survive the failure, so clearing the table and inserting the new rows must take
  // effect as one step.
  EXPECT_EQ(*load_attachment_hashes(db), five);
  HashCache two = {{"a", {1, 1, "x"}}, {"c", {3, 3, "z"}}};
  // The trigger is still active but sees no b this time. A save replaces the whole table, so the
  // first five entries are gone.
  ASSERT_TRUE(save_attachment_hashes(db, two));
  EXPECT_EQ(*load_attachment_hashes(db), two);
  // An empty cache is valid input and clears the table, unlike the empty live set that
  // prune_doc_state refuses.
  ASSERT_TRUE(save_attachment_hashes(db, {}));
  EXPECT_EQ(count("attachment_hashes"), 0);
}

}  // namespace
}  // namespace desktop::index::test
