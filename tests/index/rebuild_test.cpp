#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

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
  if (file_identity(root() / "case/z.md")) { EXPECT_EQ(id_of("case/z.md"), z_id); }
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

namespace desktop::index::test {
namespace {

// The note tables of an index by path instead of by (random) id.
std::vector<std::string> dump(sql::Db& db) {
  std::vector<std::string> out;
  for (const char* sql : {
           "SELECT 'note|' || path || '|' || COALESCE(title, '-') || '|' || mtime || '|' || COALESCE(sha256, '-') || "
           "'|' || COALESCE(frontmatter, '-') FROM notes ORDER BY path",
           "SELECT 'fts|' || n.path || '|' || f.title || '|' || f.body FROM notes_fts f JOIN notes n ON n.rowid = "
           "f.rowid ORDER BY n.path",
           "SELECT 'tag|' || n.path || '|' || t.name FROM note_tags nt JOIN notes n ON n.id = nt.note_id JOIN tags t "
           "ON t.id = nt.tag_id ORDER BY 1",
           "SELECT 'link|' || s.path || '|' || l.position || '|' || COALESCE(d.path, '<unresolved>') || '|' || "
           "l.dst_path_raw || '|' || l.link_text FROM links l JOIN notes s ON s.id = l.src_note_id LEFT JOIN notes d "
           "ON d.id = l.dst_note_id ORDER BY 1",
           "SELECT 'identity|' || n.path || '|' || i.path FROM note_file_identity i JOIN notes n ON n.id = i.doc_id "
           "ORDER BY 1",
           "SELECT 'count|' || (SELECT count(*) FROM notes) || '|' || (SELECT count(*) FROM notes_fts) || '|' || "
           "(SELECT count(*) FROM links) || '|' || (SELECT count(*) FROM note_tags) || '|' || (SELECT count(*) FROM "
           "note_file_identity)",
           "SELECT 'object|' || type || '|' || name FROM sqlite_master ORDER BY name",
       }) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.ok()) << st.error();
    if (!st.ok()) break;
    while (st->step().value_or(false)) out.push_back(st->text(0));
  }
  return out;
}

// Tricky notes, written the same way into any vault.
std::vector<fs::path> write_tricky(desktop::test::TempDir& dir) {
  std::vector<std::pair<std::string, std::string>> notes = {
      {"a.md", "---\ntags: [x, x, y]\n---\n# A\n#x #y #z [[a]] [[missing]] [[dir/b#Head|alias]] [[B]] [[A]]\n"},
      {"dir/b.md", "# Bee\n[[Title Only]] [[a]] #z #z\n"},
      {"dir/sub/c.md", "---\ntitle: Title Only\nstatus: open\n---\nbody [[c]] [[nothing here]] [[ Bee ]]\n"},
      {"dup.md", "[[a]] [[a]] #t #t\n"},
      {"empty.md", ""},
      {"page.html", "<h1>Page</h1><p>hello [[a]] #nottag</p>"},
      {"plain.txt", "[[a]] plain #nottag"},
      {"code.md", "```\n[[a]] #x\n```\n`[[b]]`"},
  };
  std::vector<fs::path> out;
  for (const auto& [rel, text] : notes) out.push_back(dir.write(rel, text));
  dir.write("bad\xff.md", "# not UTF-8 in its name");
  dir.write("broken.md", "\xc3\x28");
  dir.write("dir/file.pdf", "%PDF");
  return out;
}

TEST(RebuildBulk, FirstIndexingGivesTheIndexOfNoteByNoteIndexing) {
  desktop::test::TempDir bulk_dir, single_dir;
  write_tricky(bulk_dir);
  auto notes = write_tricky(single_dir);
  // Same times on both sides.
  for (const auto& p : notes) {
    auto rel = fs::relative(p, single_dir.path());
    fs::last_write_time(bulk_dir.path() / rel, fs::last_write_time(p));
  }

  auto bulk = open_index(bulk_dir.path());
  ASSERT_TRUE(bulk.ok()) << bulk.error();
  auto report = rebuild(*bulk, bulk_dir.path());
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(report->skipped, 1u);        // broken.md
  EXPECT_EQ(report->notes_on_disk, 9u);  // the name that is not UTF-8 is not walked

  auto single = open_index(single_dir.path());
  ASSERT_TRUE(single.ok()) << single.error();
  for (const auto& p : notes) ASSERT_TRUE(index_single_note(*single, single_dir.path(), p)) << p;
  ASSERT_TRUE(resolve_all_links(*single));

  auto a = dump(*bulk), b = dump(*single);
  EXPECT_EQ(a, b);
  // Self links, case, aliases, titles and missing targets resolved as one pass does.
  auto has = [&](std::string_view prefix, std::string_view suffix) {
    return std::any_of(a.begin(), a.end(), [&](const std::string& r) {
      return r.rfind(prefix, 0) == 0 && r.size() >= suffix.size() && r.compare(r.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
  };
  EXPECT_TRUE(has("link|a.md|", "|a.md|a|a"));
  EXPECT_TRUE(has("link|a.md|", "|<unresolved>|missing|missing"));
  EXPECT_TRUE(has("link|a.md|", "|dir/b.md|dir/b|dir/b#Head|alias"));
  EXPECT_TRUE(has("link|dir/b.md|", "|dir/sub/c.md|Title Only|Title Only"));
  EXPECT_TRUE(has("tag|a.md|", "|x"));

  // The connection is back on its settings, and the log left empty.
  auto pragma = [&](const char* sql) {
    auto st = bulk->prepare(sql);
    return st.ok() && st->step().value_or(false) ? st->text(0) : std::string("<failed>");
  };
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA synchronous"), "1");
  EXPECT_EQ(pragma("PRAGMA cache_size"), "-2000");
  EXPECT_EQ(pragma("PRAGMA mmap_size"), "0");
  std::error_code ec;
  EXPECT_EQ(fs::exists(bulk_dir / ".context/index.sqlite-wal", ec) ? fs::file_size(bulk_dir / ".context/index.sqlite-wal") : 0u, 0u);

  // A rebuild that is not the first (the per-note side) agrees too, and
  // finds nothing to do on the bulk side.
  auto again = rebuild(*single, single_dir.path());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(dump(*single), b);
  ASSERT_TRUE(bulk->exec("UPDATE files SET text_status = 'ok'"));  // a pending file row is queued again
  int before = sqlite3_total_changes(bulk->raw());
  auto quiet = rebuild(*bulk, bulk_dir.path());
  ASSERT_TRUE(quiet.ok()) << quiet.error();
  EXPECT_EQ(sqlite3_total_changes(bulk->raw()), before);

  // Later notes go in as a batch (the index is no longer empty), still the same.
  for (auto* dir : {&bulk_dir, &single_dir}) {
    auto p1 = dir->write("later/new.md", "---\ntags: [x, new]\n---\n[[missing]] [[a]] [[later/new]] #x");
    auto p2 = dir->write("missing.md", "# Found now\n[[new]]");
    fs::last_write_time(p1, fs::last_write_time(single_dir / "a.md"));
    fs::last_write_time(p2, fs::last_write_time(single_dir / "a.md"));
  }
  auto batch = rebuild(*bulk, bulk_dir.path());
  ASSERT_TRUE(batch.ok()) << batch.error();
  for (auto rel : {"later/new.md", "missing.md"}) ASSERT_TRUE(index_single_note(*single, single_dir.path(), single_dir / rel));
  ASSERT_TRUE(resolve_all_links(*single));
  auto c = dump(*bulk);
  EXPECT_EQ(c, dump(*single));
  EXPECT_TRUE(std::any_of(c.begin(), c.end(), [](const std::string& r) {
    return r.rfind("link|a.md|", 0) == 0 && r.find("|missing.md|missing|missing") != std::string::npos;
  }));
}


void write_linked_vault(std::initializer_list<desktop::test::TempDir*> dirs, int notes) {
  constexpr int kLinks = 8;
  for (int i = 0; i < notes; ++i) {
    const std::string rel = "f" + std::to_string(i % 4) + "/" + (i % 10 == 0 ? "same" : "n" + std::to_string(i)) + ".md";
    std::string text = "---\ntags: [t" + std::to_string(i % 7) + ", t" + std::to_string(i % 7) + "]\n---\n# Title " +
                       std::to_string(i % 40) + "\n";
    for (int k = 0; k < kLinks; ++k) {
      const int j = (i * 31 + k * 17) % (notes + 20);
      switch (k % 4) {
        case 0: text += "[[n" + std::to_string(j) + "]] "; break;
        case 1: text += "[[title " + std::to_string(j % 50) + "]] "; break;
        case 2: text += "[[Same|alias]] "; break;
        default: text += "[[n" + std::to_string(i) + "#Head]] "; break;
      }
    }
    for (auto* dir : dirs) {
      if (fs::exists(dir->path() / rel)) continue;
      auto p = dir->write(rel, text);
      fs::last_write_time(p, fs::file_time_type(std::chrono::seconds(1700000000)));
    }
  }
}

std::vector<std::string> fts_matches(sql::Db& db, const char* query) {
  std::vector<std::string> out;
  auto st = db.prepare("SELECT n.path FROM notes_fts f JOIN notes n ON n.rowid = f.rowid WHERE notes_fts MATCH ?1 "
                       "ORDER BY n.path");
  EXPECT_TRUE(st.ok()) << st.error();
  if (!st.ok()) return out;
  st->bind(1, std::string_view(query));
  while (st->step().value_or(false)) out.push_back(st->text(0));
  return out;
}

// Indexes the notes of `root` into `single` one by one, in the order the
// first indexing of `bulk` wrote them, and resolves the links as one pass does.
void index_note_by_note_in_order_of(sql::Db& bulk, sql::Db& single, const fs::path& root) {
  auto order = bulk.prepare("SELECT path FROM notes ORDER BY rowid");
  ASSERT_TRUE(order.ok()) << order.error();
  while (order->step().value_or(false)) ASSERT_TRUE(index_single_note(single, root, root / order->text(0)));
  ASSERT_TRUE(resolve_all_links(single));
}

void expect_fts_intact(sql::Db& db) {
  auto st = db.exec("INSERT INTO notes_fts(notes_fts, rank) VALUES ('integrity-check', 0)");
  EXPECT_TRUE(st.ok()) << st.error();
}

// A vault large enough for the batch settings and for links resolved side by
// side: names and titles shared by several notes (the first note keeps the
// key), links by name, title, alias and to nothing.
TEST(RebuildBulk, LargeFirstIndexingResolvesAsNoteByNoteIndexingInTheSameOrder) {
  desktop::test::TempDir bulk_dir, single_dir;
  write_linked_vault({&bulk_dir, &single_dir}, 600);
  auto bulk = open_index(bulk_dir.path());
  ASSERT_TRUE(bulk.ok()) << bulk.error();
  // A search on the empty index first: the full-text module then holds the
  // empty table's layout on this connection, which the first indexing's
  // rows must not be read or written against.
  EXPECT_TRUE(fts_matches(*bulk, "title").empty());
  {
    // Another connection open keeps the log on: the first indexing runs in it.
    auto other = open_index(bulk_dir.path());
    ASSERT_TRUE(other.ok()) << other.error();
    ASSERT_TRUE(rebuild(*bulk, bulk_dir.path()).ok());
  }
  expect_fts_intact(*bulk);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(bulk_dir / ".context/index-fts-build.sqlite", ec));
  EXPECT_FALSE(fs::exists(bulk_dir / ".context/index-links-build.sqlite", ec));
  {
    auto dbs = bulk->prepare("SELECT count(*) FROM pragma_database_list WHERE name NOT IN ('main', 'temp')");
    ASSERT_TRUE(dbs.ok() && dbs->step().value_or(false));
    EXPECT_EQ(dbs->i64(0), 0);
  }

  // The other side note by note, in the order the rebuild wrote them.
  auto single = open_index(single_dir.path());
  ASSERT_TRUE(single.ok()) << single.error();
  index_note_by_note_in_order_of(*bulk, *single, single_dir.path());
  auto a = dump(*bulk);
  EXPECT_EQ(a, dump(*single));
  EXPECT_GT(std::count_if(a.begin(), a.end(), [](const std::string& r) { return r.rfind("link|", 0) == 0; }), 4096);
  for (auto query : {"title", "\"title 7\"", "alias", "n12*"}) {
    auto found = fts_matches(*bulk, query);
    EXPECT_FALSE(found.empty()) << query;
    EXPECT_EQ(found, fts_matches(*single, query)) << query;
  }
  // Later writes on the same connection land in the table the rows went into.
  for (auto* dir : {&bulk_dir, &single_dir}) dir->write("later.md", "# Later\nzebra title");
  ASSERT_TRUE(index_single_note(*bulk, bulk_dir.path(), bulk_dir / "later.md"));
  ASSERT_TRUE(index_single_note(*single, single_dir.path(), single_dir / "later.md"));
  expect_fts_intact(*bulk);
  EXPECT_EQ(fts_matches(*bulk, "zebra"), std::vector<std::string>{"later.md"});
  EXPECT_EQ(fts_matches(*bulk, "title"), fts_matches(*single, "title"));

  // The batch settings are not left behind, neither in the file nor on the connection.
  auto value = [&](const char* sql) {
    auto st = bulk->prepare(sql);
    return st.ok() && st->step().value_or(false) ? st->text(0) : std::string("<none>");
  };
  EXPECT_EQ(value("SELECT v FROM notes_fts_config WHERE k = 'hashsize'"), "1048576");
  EXPECT_EQ(value("PRAGMA threads"), "0");
  EXPECT_EQ(value("PRAGMA cache_size"), "-2000");
}

// A note left out of a first indexing (its text is not UTF-8) has a name that
// links point at: they go where a full pass over the notes written sends them.
TEST(RebuildBulk, LargeFirstIndexingResolvesLinksPastANoteLeftOut) {
  desktop::test::TempDir bulk_dir, single_dir;
  write_linked_vault({&bulk_dir, &single_dir}, 300);
  for (auto* dir : {&bulk_dir, &single_dir}) {
    dir->write("f9/gone.md", "\xc3\x28 [[n1]]");
    dir->write("f9/named.md", "---\ntitle: Gone\n---\n[[gone]] [[f1/GONE.md]]");
  }
  auto bulk = open_index(bulk_dir.path());
  ASSERT_TRUE(bulk.ok()) << bulk.error();
  auto report = rebuild(*bulk, bulk_dir.path());
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(report->skipped, 1u);

  auto single = open_index(single_dir.path());
  ASSERT_TRUE(single.ok()) << single.error();
  index_note_by_note_in_order_of(*bulk, *single, single_dir.path());
  auto a = dump(*bulk);
  EXPECT_EQ(a, dump(*single));
  EXPECT_EQ(std::count_if(a.begin(), a.end(),
                          [](const std::string& r) {
                            return r.rfind("link|f9/named.md|", 0) == 0 && r.find("|f9/named.md|") != std::string::npos;
                          }),
            2);
}

// Without a side file a first indexing writes those rows itself.
TEST(RebuildBulk, FirstIndexingWithoutASideFileStillIndexesTheNotes) {
  for (const char* side : {"index-fts-build.sqlite", "index-links-build.sqlite"}) {
    SCOPED_TRACE(side);
    desktop::test::TempDir blocked, usual;
    write_linked_vault({&blocked, &usual}, 300);
    fs::create_directories(blocked / ".context" / side / "in-the-way");
    auto a = open_index(blocked.path()), b = open_index(usual.path());
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(rebuild(*a, blocked.path()).ok());
    ASSERT_TRUE(rebuild(*b, usual.path()).ok());
    expect_fts_intact(*a);
    expect_fts_intact(*b);
    EXPECT_EQ(dump(*a), dump(*b));
    // The index taken over from the side file is the one built in line, to the byte.
    for (const char* sql : {"SELECT id, hex(block), '' FROM notes_fts_data ORDER BY id",
                            "SELECT segid, hex(term), pgno FROM notes_fts_idx ORDER BY segid, term",
                            "SELECT id, hex(sz), '' FROM notes_fts_docsize ORDER BY id",
                            "SELECT k, v, '' FROM notes_fts_config ORDER BY k",
                            "SELECT id, c0, c1 FROM notes_fts_content ORDER BY id"}) {
      auto rows = [&](sql::Db& db) {
        std::vector<std::string> out;
        auto st = db.prepare(sql);
        EXPECT_TRUE(st.ok()) << st.error();
        while (st.ok() && st->step().value_or(false)) out.push_back(st->text(0) + "|" + st->text(1) + "|" + st->text(2));
        return out;
      };
      auto in_line = rows(*a);
      EXPECT_FALSE(in_line.empty()) << sql;
      EXPECT_EQ(in_line, rows(*b)) << sql;
    }
    for (auto query : {"title", "\"title 7\"", "alias"}) {
      EXPECT_FALSE(fts_matches(*a, query).empty()) << query;
      EXPECT_EQ(fts_matches(*a, query), fts_matches(*b, query)) << query;
    }
  }
}

}  // namespace
}  // namespace desktop::index::test
