/*
 * Feeds hand-made batches of paths to the watcher's batch step and single files to the extraction
 * step, with no real watcher or thread in between. The fixture owns what a batch needs: a
 * temporary vault, its open index, a recording shell, a job channel and a stop flag. A batch looks
 * each path up on disk, updates the index, queues files for extraction and announces the changes
 * in one event, which `batch` turns into a short text to compare. Queued jobs stay in the channel
 * until a test takes them; the extraction test calls its function directly.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/hash.h"
#include "extract/extract.h"
#include "support/temp_dir.h"
#include "vault_open/extract_worker.h"
#include "vault_open/fake_shell.h"
#include "vault_open/watcher.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// A vault with an open index, a recording shell and a job channel.
struct Fixture {
  // Declared first and so destroyed last: the index is closed before its folder is deleted.
  test::TempDir dir;
  std::shared_ptr<index::IndexHandle> idx;
  test::RecordingShell shell;
  // The two channel ends are made together in the constructor body, so they start empty here.
  std::optional<Channel<std::vector<index::ExtractJob>>::Receiver> jobs_rx;
  std::optional<index::ExtractSender> jobs_tx;
  std::atomic<bool> stop{false};

  Fixture() {
    auto db = index::open_index(dir.path());
    EXPECT_TRUE(db) << db.error();
    idx = index::make_index_handle(std::move(*db));
    auto [tx, rx] = Channel<std::vector<index::ExtractJob>>::make();
    jobs_tx.emplace(std::move(tx));
    jobs_rx.emplace(std::move(rx));
  }
  // Holds plain pointers into the fixture, so a context must not outlive it. `jobs_tx` must be
  // set, which the constructor sees to.
  vault_open::watcher::BatchContext ctx() { return {dir.path(), idx, &shell, &*jobs_tx, &stop}; }
  void rebuild() {
    auto g = idx->lock();
    ASSERT_TRUE(index::rebuild(*g, dir.path()));
  }
  // Runs one batch and answers the changes it announced ("" when none).
  std::string batch(std::vector<std::string> rels, bool rescan = false) {
    shell.clear();
    vault_open::watcher::WatchBatch b;
    // An empty text stands for the vault root itself; the others are taken relative to it.
    for (auto& r : rels) b.paths.insert(r.empty() ? dir.path() : dir / r);
    b.rescan = rescan;
    vault_open::watcher::process_watch_batch(ctx(), b);
    // The batch runs on this thread, so its event is already recorded when it returns and no wait
    // is needed.
    auto ev = shell.events("files-changed");
    if (ev.empty()) return "";
    std::string out;
    for (auto& c : ev[0].payload["changes"]) {
      // A deleted picture, for example, becomes "pic.png:tree:gone:file " with the closing blank,
      // which the expected texts need too.
      out += c["path"].get<std::string>() + ":" + c["kind"].get<std::string>() + (c["gone"] == true ? ":gone" : "") +
             (c["isFile"] == true ? ":file" : "") + (c["unchanged"] == true ? ":unchanged" : "") + " ";
    }
    return out;
  }
  // Empties the channel without blocking and joins the lists in the order they were sent, so a
  // second call finds just newer jobs.
  std::vector<index::ExtractJob> take_jobs() {
    std::vector<index::ExtractJob> all;
    while (auto m = jobs_rx->try_recv()) all.insert(all.end(), m->begin(), m->end());
    return all;
  }
  std::int64_t count(const char* sql) {
    auto g = idx->lock();
    auto st = (*g).prepare(sql);
    // The query must give at least one row, which a `count(*)` without grouping does even for an
    // empty table.
    EXPECT_TRUE(*st->step());
    return st->i64(0);
  }
};

TEST(ProcessWatchBatch, ClassifiesFromTheDiskAndKeepsTheIndexInStep) {
  Fixture f;
  f.dir.write("a.md", "# A");
  f.dir.write("a/b.md", "# B");
  f.dir.write("pic.png", "png");
  fs::create_directories(f.dir / "empty");
  // The changes come sorted by the text of their paths, whatever the order given: "a.md" is before
  // "a/b.md" because "." sorts before "/". Notes are "modified", while folders and other files are
  // "tree".
  EXPECT_EQ(f.batch({"a", "a.md", "a/b.md", "pic.png", "empty"}),
            "a:tree a.md:modified a/b.md:modified empty:tree pic.png:tree:file ");
  // Notes are indexed directly, so the picture is the one file left for extraction.
  EXPECT_EQ(f.take_jobs(), (std::vector<index::ExtractJob>{f.dir / "pic.png"}));
  EXPECT_EQ(f.count("SELECT count(*) FROM notes"), 2);

  // Same content again: reported as unchanged.
  EXPECT_EQ(f.batch({"a.md"}), "a.md:modified:unchanged ");

  // Deletions: a note, an indexed file, and a folder with a note inside.
  fs::remove(f.dir / "pic.png");
  fs::remove_all(f.dir / "a");
  fs::remove(f.dir / "a.md");
  // The disk can no longer say what a missing path was. `pic.png` is still marked as a file
  // because the index had a row for it; `a` had none and counts as a folder.
  EXPECT_EQ(f.batch({"pic.png", "a", "a.md"}), "a:tree:gone a.md:removed:gone pic.png:tree:gone:file ");
  // `a/b.md` was not named in the batch, so the removal of `a` must have taken the notes below it
  // along.
  EXPECT_EQ(f.count("SELECT count(*) FROM notes"), 0);
  EXPECT_EQ(f.count("SELECT count(*) FROM files"), 0);

  // A note replaced by a link counts as removed.
  f.dir.write("target.txt", "t");
  // The target is an ordinary file, so a check that followed the link would report `l.md` as
  // modified.
  fs::create_symlink(f.dir / "target.txt", f.dir / "l.md");
  EXPECT_EQ(f.batch({"l.md"}), "l.md:removed:gone ");
}

TEST(ProcessWatchBatch, IgnoredOutsideAndStoppedBatchesSendNothing) {
  Fixture f;
  f.dir.write(".git/HEAD", "x");
  f.dir.write("node_modules/m.md", "x");
  // In turn: a dot folder, `node_modules`, a path that leaves the vault, and the root itself,
  // which still exists and so is no change.
  EXPECT_EQ(f.batch({".git/HEAD", "node_modules/m.md", "../elsewhere.md", ""}), "");

  f.dir.write("n.md", "x");
  f.stop = true;
  EXPECT_EQ(f.batch({"n.md"}), "");
  // A stopped batch must leave the index alone as well, not just keep quiet.
  EXPECT_EQ(f.count("SELECT count(*) FROM notes"), 0);
}

TEST(ProcessWatchBatch, VanishedVaultIsOneChangeWithTheEmptyPath) {
  Fixture f;
  auto idx = f.idx;
  test::RecordingShell shell;
  // This folder is never created, so to the batch the vault root has vanished. The context is
  // built by hand because `ctx()` would pass the fixture's existing folder.
  fs::path gone = f.dir / "moved-away";
  vault_open::watcher::BatchContext ctx{gone, idx, &shell, &*f.jobs_tx, &f.stop};
  vault_open::watcher::WatchBatch b;
  b.paths.insert(gone / "x.md");
  vault_open::watcher::process_watch_batch(ctx, b);
  auto ev = shell.events("files-changed");
  ASSERT_EQ(ev.size(), 1u);
  // `x.md` isn't listed. With the root gone, one change with an empty path stands for the whole
  // vault and replaces those for single paths.
  EXPECT_EQ(ev[0].payload, (Json{{"changes", Json::array({Json{{"path", ""},
                                                                {"kind", "tree"},
                                                                {"unchanged", false},
                                                                {"gone", true},
                                                                {"isFile", false}}})}}));
}

TEST(ProcessWatchBatch, LostEventsRunAReconcile) {
  Fixture f;
  f.dir.write("seen-by-nobody.md", "# Hidden");
  f.dir.write("doc.csv", "a,b");
  // No path is named, so both files can be found by the reconcile alone. ":tree " is the empty
  // path again, this time without "gone" because the root still exists.
  EXPECT_EQ(f.batch({}, true), ":tree ");
  EXPECT_EQ(f.count("SELECT count(*) FROM notes"), 1);
  // Files found by the reconcile are queued like those from an ordinary batch.
  EXPECT_EQ(f.take_jobs(), (std::vector<index::ExtractJob>{f.dir / "doc.csv"}));
}

// ---- one extraction job ---------------------------------------------------------

TEST(ExtractOneFile, HashesWhatItReadsReusesTheCacheAndNeverFollowsLinks) {
  Fixture f;
  f.dir.write("a.csv", "alpha,beta");
  f.dir.write("copy.csv", "alpha,beta");
  f.dir.write("pic.png", "not really a png");
  fs::create_symlink(f.dir / "a.csv", f.dir / "link.csv");
  // Gives the files their rows in `files`, which the extraction then fills in.
  f.rebuild();

  using K = vault_open::extract_worker::ExtractOutcome::Kind;
  auto a = vault_open::extract_worker::extract_one_file(f.dir.path(), *f.idx, f.dir / "a.csv");
  ASSERT_EQ(a.kind, K::Stored) << a.text;
  EXPECT_EQ(a.text, "a.csv");
  auto text_row = [&](const char* path) {
    auto g = f.idx->lock();
    // `coalesce` turns a missing text hash into empty text, so such a row reads "hash||status".
    auto st = (*g).prepare("SELECT sha256, coalesce(text_sha, ''), text_status FROM files WHERE path = ?1");
    st->bind(1, path);
    EXPECT_TRUE(*st->step());
    return st->text(0) + "|" + st->text(1) + "|" + st->text(2);
  };
  const std::string h = sha256_hex("alpha,beta");
  // The text is stored under the hash of the file's bytes, so both columns hold the same value.
  EXPECT_EQ(text_row("a.csv"), h + "|" + h + "|ok");

  // A copy is stored from the cache under the same hash.
  ASSERT_EQ(vault_open::extract_worker::extract_one_file(f.dir.path(), *f.idx, f.dir / "copy.csv").kind, K::Stored);
  EXPECT_EQ(text_row("copy.csv"), h + "|" + h + "|ok");
  // Two files with equal bytes share one stored text.
  EXPECT_EQ(f.count("SELECT count(*) FROM file_text"), 1);

  // Images are hashed, stored with empty text and not cached.
  ASSERT_EQ(vault_open::extract_worker::extract_one_file(f.dir.path(), *f.idx, f.dir / "pic.png").kind, K::Stored);
  EXPECT_EQ(text_row("pic.png"), sha256_hex("not really a png") + "||ok");

  // Links, notes, vanished files and paths outside the vault are skipped.
  for (auto p : {f.dir / "link.csv", f.dir / "n.md", f.dir / "gone.csv", fs::path("/etc/hostname")})
    EXPECT_EQ(vault_open::extract_worker::extract_one_file(f.dir.path(), *f.idx, p).kind, K::Skipped) << p;

  // A text file above its limit is hashed, not read.
  std::string big(extract::kTextInputLimit + 1, 'x');
  // One byte over the limit, the smallest size that must be refused. The hash still covers the
  // whole file, and the status tells this empty text from that of an image.
  f.dir.write("big.csv", big);
  f.rebuild();
  ASSERT_EQ(vault_open::extract_worker::extract_one_file(f.dir.path(), *f.idx, f.dir / "big.csv").kind, K::Stored);
  EXPECT_EQ(text_row("big.csv"), sha256_hex(big) + "||skipped_size");

  // Once no row names a cached text, the prune removes it.
  {
    // The block frees the index lock before the prune, which is given the handle and has to lock
    // it itself.
    auto g = f.idx->lock();
    ASSERT_TRUE((*g).exec("UPDATE files SET text_sha = NULL"));
  }
  vault_open::extract_worker::prune_cached_texts(*f.idx);
  EXPECT_EQ(f.count("SELECT count(*) FROM file_text"), 0);
}

}  // namespace
}  // namespace desktop
