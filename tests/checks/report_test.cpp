// The two reports over one fixture vault that trips every check.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <fmt/format.h>

#include "checks/checks.h"
#include "checks/stats.h"
#include "core/dispatch.h"
#include "core/state.h"
#include "index/index.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "vault/session.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// 45 bytes long. The heavy-history check divides by this size, so editing the text can change the
// expected ratio.
constexpr std::string_view kLinks = "# Links\nSee [[Missing Note]] and [[plan-a]].\n";

// Sets access and modification time alike, on a link itself rather than its target. A failed
// assertion here leaves only this helper; the caller goes on.
void set_mtime(const fs::path& p, std::int64_t secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Tells a failed query from a path without a note, but both record a test failure and return an
// empty string.
std::string note_id(sql::Db& db, std::string_view path) {
  auto id = index::note_id_at_path(db, path);
  EXPECT_TRUE(id && *id) << path;
  return id && *id ? **id : std::string();
}

// SetUp writes the files, indexes them, and then changes the disk and adds history rows, so that
// index and disk disagree in known ways. Moving a change to before the rebuild would let the index
// learn of it and the check would no longer trip.
class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "vault";
    fs::create_directories(root);
    auto w = [&](std::string_view rel, std::string_view text) { test::write_file(root / rel, text); };
    w("empty.md", "");
    // The second front matter line has no colon, which is what the check quotes.
    w("bad-fm.md", "---\ntitle: x\nplain words\n---\nbody\n");
    w("links.md", kLinks);
    // Only nowhere.png is missing: the bare pic.png is found by its name in attachments.
    w("embeds.md", "# Embeds\n![n](nowhere.png) ![p](<pic.png>) ![alt](attachments/pic.png)\n");
    w("plan-a.md", "# Plan\n");
    // Differs from plan-a's title in case alone and must still count as a duplicate.
    w("plan-b.md", "# plan\n");
    w("gone.md", "# Gone\n");
    w("touched.md", "# Touched\n");
    // Exactly at the limit, which already counts as oversized.
    w("big.md", std::string(checks::kNoteReadLimit, 'x'));
    w("attachments/pic.png", "png");
    w("attachments/why?.png", "png");
    w("Docs/inside.txt", "text");
    // Sits beside the folder Docs, so the fixture needs a file system that tells upper from lower
    // case.
    w("docs", "plain file");
    // 5 + 200 + 4 characters make the 209 that the long-paths check reports.
    w(std::string("long/") + std::string(200, 'l') + ".csv", "a,b");
    w("build/skipped.md", "# never walked\n");
    // The trash adds up to three files in two entries, of 5 + 1 + 2 = 8 bytes.
    w(".context/trash/20240101-a/x.md", "12345");
    w(".context/trash/20240102-b/y.md", "1");
    w(".context/trash/20240102-b/z.md", "12");
    // Points at the directory that contains the vault, so a walk that followed it would come back
    // to the vault again.
    fs::create_directory_symlink(dir.path(), root / "outside");

    auto opened = index::open_index(root);
    ASSERT_TRUE(opened) << opened.error();
    handle = index::make_index_handle(std::move(*opened));
    // Holds the index lock until SetUp returns; the tests take it again afterwards.
    auto db = handle->lock();
    auto rebuilt = index::rebuild(*db, root);
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    // Written after indexing: the index does not know these.
    w("Notes/Readme.MD", "caf\xE9");
    fs::remove(root / "gone.md");
    // Moves the time away from the one the index recorded, which makes the note stale. Statistics
    // builds its clock on this same value.
    set_mtime(root / "touched.md", 2'000'000'000);
    links_id = note_id(*db, "links.md");
    std::vector<std::uint8_t> update(10, 1);
    // 257 updates of 10 bytes give the 2570 bytes expected of heavy-history.
    for (int i = 0; i < 257; ++i) ASSERT_TRUE(index::append_update(*db, links_id, update));
    // Belongs to neither a note nor an open document, so it is an orphan; open-doc below is spared
    // because the live documents name it.
    ASSERT_TRUE(index::append_update(*db, "ghost", update));
    ASSERT_TRUE(index::append_update(*db, "open-doc", update));
  }

  // Declared first and so destroyed last, after the fixture has let go of its index handle.
  test::TempDir dir;
  fs::path root;
  std::shared_ptr<index::IndexHandle> handle;
  std::string links_id;
  // Document id to path, for a document that is open but has no file in the vault.
  checks::LiveDocs live = {{"open-doc", "unsaved.md"}};
};

struct Want {
  std::string id;
  std::int64_t count;
  // Unset for checks that do not add up sizes, which is different from a total of 0.
  std::optional<std::int64_t> bytes;
  std::vector<std::pair<std::string, std::optional<std::string>>> items;  // path, detail
};

// Results are compared by position, so the order of the table is part of the expectation, and the
// lookups at 7 and 10 further down rely on it. The count need not equal the number of items: trash
// counts 3 files in 2 entries.
TEST_F(Report, EveryCheckTripsOnce) {
  auto r = checks::run_vault_checks(root, *handle, live);
  ASSERT_TRUE(r) << r.error();
  const std::int64_t big = static_cast<std::int64_t>(checks::kNoteReadLimit);
  const std::vector<Want> want = {
      {"empty-notes", 1, std::nullopt, {{"empty.md", std::nullopt}}},
      {"unreadable-notes", 1, std::nullopt, {{"Notes/Readme.MD", "not valid UTF-8"}}},
      {"bad-frontmatter", 1, std::nullopt, {{"bad-fm.md", "`plain words` is not `key: value`"}}},
      {"case-collisions", 2, std::nullopt, {{"Docs", "also `docs`"}, {"docs", "also `Docs`"}}},
      {"illegal-names", 1, std::nullopt, {{"attachments/why?.png", "contains `?`"}}},
      {"long-paths", 1, std::nullopt, {{"long/" + std::string(200, 'l') + ".csv", "209 characters"}}},
      {"stale-index", 2, std::nullopt, {{"gone.md", "file missing"}, {"touched.md", "file changed since indexed"}}},
      {"broken-links", 1, std::nullopt, {{"links.md", "`Missing Note`"}}},
      {"missing-embeds", 1, std::nullopt, {{"embeds.md", "`nowhere.png`"}}},
      {"duplicate-titles", 2, std::nullopt, {{"plan-a.md", "Plan"}, {"plan-b.md", "plan"}}},
      {"unindexed-markdown", 1, std::nullopt, {{"Notes/Readme.MD", std::nullopt}}},
      {"oversized-notes", 1, big, {{"big.md", "10 MB"}}},
      {"heavy-history", 1, 2570, {{"links.md", fmt::format("257 updates, {}\u00D7 the file", 2570 / kLinks.size())}}},
      {"orphan-history", 1, 10, {{"ghost", "1 updates"}}},
      {"trash", 3, 8, {{"20240102-b", "2 files"}, {"20240101-a", "1 file"}}},
  };
  // Fatal, because the loop indexes both lists by the same number.
  ASSERT_EQ(r->results.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& got = r->results[i];
    EXPECT_EQ(got.id, want[i].id);
    EXPECT_EQ(got.count, want[i].count) << got.id;
    EXPECT_EQ(got.bytes, want[i].bytes) << got.id;
    std::vector<std::pair<std::string, std::optional<std::string>>> items;
    for (const auto& it : got.items) items.emplace_back(it.path, it.detail);
    EXPECT_EQ(items, want[i].items) << got.id;
  }
  EXPECT_EQ(r->results[7].items[0].doc_id, links_id);
  // "caf" and the stray byte \xE9 make 4 bytes; that byte is also why the note is reported as
  // unreadable.
  EXPECT_EQ(r->results[10].items[0].bytes, 4);
  // The link is listed with its target and adds nothing to the checks above.
  ASSERT_EQ(r->linked_paths.items.size(), 1u);
  EXPECT_EQ(r->linked_paths.items[0].path, "outside");
  EXPECT_EQ(r->linked_paths.items[0].detail, "links to " + dir.path().string());

  auto j = checks::vault_checks_json(*r);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"computedAt", "results", "linkedPaths", "sharedFiles"}));
  EXPECT_EQ(j["sharedFiles"], Json::array());
  // Unset values are written as null rather than left out.
  EXPECT_EQ(j["results"][0]["items"][0].dump(), R"({"path":"empty.md","docId":null,"detail":null,"bytes":null})");
}

TEST_F(Report, BrokenLinksAreRecheckedInTheNote) {
  // Removed from the file since indexing: the index's stale row is not reported.
  test::write_file(root / "links.md", "# Links\nSee [[plan-a]].\n");
  auto r = checks::run_vault_checks(root, *handle, live);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->results[7].id, "broken-links");
  EXPECT_EQ(r->results[7].count, 0);
}

TEST_F(Report, EmptyVault) {
  test::TempDir other;
  auto opened = index::open_index(other.path());
  ASSERT_TRUE(opened);
  auto h = index::make_index_handle(std::move(*opened));
  auto r = checks::run_vault_checks(other.path(), *h, {});
  ASSERT_TRUE(r) << r.error();
  for (const auto& res : r->results) {
    EXPECT_EQ(res.count, 0) << res.id;
    EXPECT_TRUE(res.items.empty()) << res.id;
    // These four report a total of 0 when nothing is found; the others leave bytes unset.
    bool with_bytes = res.id == "oversized-notes" || res.id == "heavy-history" || res.id == "orphan-history" ||
                      res.id == "trash";
    EXPECT_EQ(res.bytes, with_bytes ? std::optional<std::int64_t>(0) : std::nullopt) << res.id;
  }
  EXPECT_EQ(r->linked_paths.count, 0);
}

TEST_F(Report, Statistics) {
  const std::int64_t now = 2'000'000'000'000 + 3'600'000;  // an hour after touched.md
  // Called on the spot so that the index lock is released before the statistics are computed from
  // the data read.
  auto data = [&] {
    auto db = handle->lock();
    return checks::stats::read_stats_index_data(*db);
  }();
  ASSERT_TRUE(data) << data.error();
  auto s = checks::stats::compute_vault_stats(root, std::move(*data), live, now - 1'800'000, now);
  EXPECT_EQ(s.computed_at, now);
  // notes on disk that the index knows: empty, bad-fm, links, embeds, plan-a, plan-b, touched, big, Docs/inside.txt
  EXPECT_EQ(s.notes.count, 9);
  EXPECT_EQ(s.empty_notes, 1);
  EXPECT_EQ(s.largest_notes.front().path, "big.md");
  // The two png files, 3 bytes each.
  EXPECT_EQ(s.attachments.count, 2);
  EXPECT_EQ(s.attachments.bytes, 6);
  EXPECT_EQ(s.folders, 4);  // attachments, Docs, long, Notes; build is skipped
  for (const auto& f : s.largest_files) EXPECT_NE(f.path, "big.md");
  EXPECT_EQ(s.history_docs, 3);
  // 257 for links.md and one each for ghost and open-doc.
  EXPECT_EQ(s.history_updates, 259);
  EXPECT_EQ(s.orphan_docs, 1);
  EXPECT_EQ(s.orphan_bytes, 10);
  ASSERT_EQ(s.heaviest_history.size(), 3u);
  EXPECT_EQ(s.heaviest_history[0].path, "links.md");
  EXPECT_EQ(s.heaviest_history[1].doc_id, "ghost");
  // An orphan has no path, while open-doc gets its path from the live documents.
  EXPECT_EQ(s.heaviest_history[1].path, std::nullopt);
  EXPECT_EQ(s.heaviest_history[2].path, "unsaved.md");
  // Of the two links in links.md, plan-a resolves and Missing Note does not, and they are counted
  // apart.
  EXPECT_EQ(s.links, 1);
  EXPECT_EQ(s.broken_links, 1);
  EXPECT_GT(s.index_bytes, 0);
  // touched.md was modified before the day began (half an hour ago) but within the hour
  EXPECT_EQ(s.activity.days[369], 1);
  EXPECT_EQ(s.activity.weeks[11], 1);
  EXPECT_EQ(s.activity.modified_last_7d, 1);

  auto j = checks::stats::vault_stats_json(s);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"computedAt", "notes", "folders", "attachments", "otherFiles", "tags",
                                            "links", "brokenLinks", "index", "history", "largestNotes",
                                            "largestFiles", "heaviestHistory", "activity"}));
  EXPECT_EQ(j["activity"]["days"].size(), 371u);
  EXPECT_EQ(j["activity"]["weeks"].size(), 12u);
  EXPECT_TRUE(j["heaviestHistory"][1]["path"].is_null());
}

TEST_F(Report, Commands) {
  CommandTable table;
  checks::register_commands(table);
  App app;
  auto call = [&](const std::string& name, Json args) {
    return test::run_command(app, table, name, std::move(args), Exec::Blocking);
  };
  for (const char* name : {"vault_checks", "vault_stats"}) {
    // No vault is open yet, so this shows that a missing argument is reported before the missing
    // vault.
    Answer missing = call(name, Json::object());
    ASSERT_TRUE(missing.is_error());
    EXPECT_NE(missing.error.find("missing required key liveDocs"), std::string::npos) << missing.error;
    Answer closed = call(name, {{"liveDocs", Json::object()}});
    EXPECT_EQ(closed.error, "no vault is open");
    Answer bad = call(name, {{"liveDocs", Json::array()}});
    EXPECT_TRUE(bad.is_error());
  }
  EXPECT_TRUE(call("vault_stats", {{"liveDocs", Json::object()}, {"todayStartMs", 1.5}}).is_error());
  {
    // The block gives the session lock back before the next commands run.
    auto s = vault::session(app).lock();
    s->root = root;
    s->index = handle;
    s->epoch = 4;
  }
  // A caller that pins an epoch is refused once another is open; with 4 the same call succeeds.
  EXPECT_EQ(call("vault_checks", {{"liveDocs", Json::object()}, {"expectedEpoch", 3}}).error,
            "vault-mismatch: caller pinned vault epoch 3, but epoch 4 is open");
  Answer checks = call("vault_checks", {{"liveDocs", Json::object()}, {"expectedEpoch", 4}});
  ASSERT_FALSE(checks.is_error()) << checks.error;
  EXPECT_EQ(checks.json["results"].size(), 15u);
  // A null todayStartMs is accepted. Naming open-doc as live leaves ghost as the only orphan.
  Answer stats = call("vault_stats", {{"liveDocs", {{"open-doc", "unsaved.md"}}}, {"todayStartMs", nullptr}});
  ASSERT_FALSE(stats.is_error()) << stats.error;
  EXPECT_EQ(stats.json["history"]["orphanDocs"], 1);
}

// Builds the records by hand, without a vault. Json keeps members in the order they were added, so
// the text and the key lists show the order directly.
TEST(ReportOrder, NestedRecordsKeepTheirDeclaredMemberOrder) {
  checks::VaultChecks c;
  c.linked_paths = {"linked-paths", 1, std::nullopt, {{"l", std::nullopt, "links to x", std::nullopt}}};
  EXPECT_EQ(checks::vault_checks_json(c)["linkedPaths"].dump(),
            R"({"id":"linked-paths","count":1,"bytes":null,)"
            R"("items":[{"path":"l","docId":null,"detail":"links to x","bytes":null}]})");

  checks::stats::VaultStats s;
  // The three lists need an entry each, or the pointers ending in /0 below would find nothing and
  // throw.
  s.largest_notes = {{"a.md", 2, 3}};
  s.largest_files = {{"b.png", 4, 5}};
  s.heaviest_history = {{"d", std::nullopt, 1, 2}};
  Json j = checks::stats::vault_stats_json(s);
  const std::pair<const char*, std::vector<std::string>> nested[] = {
      {"/notes", {"count", "bytes", "empty"}},
      {"/attachments", {"count", "bytes"}},
      {"/otherFiles", {"count", "bytes"}},
      {"/index", {"bytes", "files", "extractedTextBytes"}},
      {"/history", {"docs", "updates", "bytes", "orphanDocs", "orphanBytes"}},
      {"/largestNotes/0", {"path", "bytes", "mtime"}},
      {"/largestFiles/0", {"path", "bytes", "mtime"}},
      {"/heaviestHistory/0", {"docId", "path", "updates", "bytes"}},
      {"/activity", {"modifiedLast7d", "modifiedLast30d", "weeks", "days"}},
  };
  for (const auto& [at, want] : nested) {
    std::vector<std::string> keys;
    for (auto& [k, v] : j.at(Json::json_pointer(at)).items()) keys.push_back(k);
    EXPECT_EQ(keys, want) << at;
  }
}

}  // namespace
}  // namespace desktop
