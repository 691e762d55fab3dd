/*
 * Opens, creates, picks and rebuilds vaults in a temporary home and checks the answers, the
 * announced events and the session left behind. Each successful opening raises the epoch by one; a
 * background index thread later emits `index-ready` with that epoch, and callers may pin an epoch
 * to be refused once another vault is open. The tests therefore wait for events on the recording
 * shell rather than assume the indexing is done. The fixture's teardown waits for each epoch's
 * report and then drops the watcher and the index, before the shell and the folders are destroyed.
 * The tests at the end check path, JSON, retry and outcome rules without an open vault.
 */
#include "vault_open/vault_open.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "core/state.h"
#include "platform/known_folders.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "vault/settings.h"
#include "vault/vault.h"
#include "vault_open/fake_shell.h"
#include "seams/platform.h"
#include "seams/vault.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vault_open::VaultInfo;

// Polls `cond` until it holds; false after ten seconds.
bool eventually(const std::function<bool()>& cond) {
  // The steady clock keeps a change of the system time from cutting the wait short. `cond` is
  // tested before the deadline, so it runs at least once.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A process with its own home and settings folders and a recording shell.
class VaultOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::KnownFolders f;
    f.home = dir / "home";
    f.roaming = dir / "home/.config";
    f.local = dir / "home/.local/share";
    fs::create_directories(*f.home);
    // Must come before any settings are loaded, or they would be sought in the real user's
    // folders. `home` is created here; the other two folders are not.
    platform::set_known_folders_for_tests(f);
    vault::settings::reset_settings_path_for_tests();
    // The app keeps a plain pointer. `shell` is declared before `app`, so it is destroyed after
    // it.
    app.shell = &shell;
  }
  void TearDown() override {
    // The index threads are detached: let each report before the shell goes.
    for (std::uint64_t e = 1; e <= vault_open::get_vault_epoch(app); ++e) wait_ready(e);
    // Stop the watchers before the folders go.
    auto s = vault::session(app).lock();
    // The watcher goes first, because its batches use the index.
    s->watcher.reset();
    s->index.reset();
  }

  fs::path vault(std::string_view name) {
    fs::path p = dir / "vaults" / std::string(name);
    fs::create_directories(p);
    return p;
  }
  Json wait_ready(std::uint64_t epoch) {
    // Null when no report with this epoch comes within five seconds; callers assert on that.
    return shell.wait_for("index-ready", [&](const Json& j) { return j["epoch"] == epoch; });
  }
  std::vector<std::string> note_paths() {
    // No pin: whichever vault is open now answers.
    auto open = vault::with_open_vault(app, std::nullopt);
    EXPECT_TRUE(open);
    // The guard is declared before the statement, so the statement is finished before the index is
    // unlocked. A test that already holds the index lock must not call this.
    auto g = open->index->lock();
    auto st = (*g).prepare("SELECT path FROM notes ORDER BY path");
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->text(0));
    return out;
  }

  test::TempDir dir;
  test::RecordingShell shell;
  App app;
};

TEST_F(VaultOpenTest, BackToBackOpeningsGiveConsecutiveEpochsAndTwoIndexReady) {
  auto a = vault("A");
  auto b = vault("B");
  test::write_file(a / "one.md", "# One");
  EXPECT_EQ(vault_open::get_vault_epoch(app), 0u);

  auto first = vault_open::open_vault_logged(app, a);
  // Opened without waiting for A's indexing, so A's index thread may still be running when B
  // replaces it.
  auto second = vault_open::open_vault_logged(app, b);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->epoch, 1u);
  EXPECT_EQ(second->epoch, 2u);
  EXPECT_EQ(vault_open::get_vault_epoch(app), 2u);

  // A's report is still due, under A's own epoch and path, although B is the open vault by then.
  Json r1 = wait_ready(1), r2 = wait_ready(2);
  ASSERT_FALSE(r1.is_null());
  ASSERT_FALSE(r2.is_null());
  EXPECT_EQ(r1["path"], a.string());
  EXPECT_EQ(r1["ok"], true);
  EXPECT_EQ(r2["path"], b.string());
  EXPECT_EQ(r2["skipped"], 0);

  auto opened = shell.events("vault-opened");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].payload["epoch"], 2);
  EXPECT_EQ(opened[1].payload["name"], "B");
  EXPECT_TRUE(opened[1].payload["timing"].contains("totalMs"));

  // The scopes follow the open vault.
  EXPECT_EQ(shell.scopes(), (std::vector<std::string>{"+" + a.string(), "-" + a.string(), "+" + b.string()}));

  // Recorded as last and most recent.
  vault::AppConfig cfg = vault::settings::load_settings(app);
  EXPECT_EQ(cfg.last_vault, b.string());
  ASSERT_EQ(cfg.recent_vaults.size(), 2u);
  // Most recent first, so B comes before A.
  EXPECT_EQ(cfg.recent_vaults[0].path, b.string());
  auto last = vault_open::get_last_vault(app);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->epoch, 2u);
  // The timing belongs to the answer of an opening; this call opens nothing.
  EXPECT_FALSE(last->timing);

  // A stale pin is refused; the current one reaches the vault.
  auto stale = vault_open::vault_root_state(app, 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "vault-mismatch: caller pinned vault epoch 1, but epoch 2 is open");
  EXPECT_EQ(*vault_open::vault_root_state(app, 2), "dir");
  EXPECT_EQ(*vault_open::open_vault_root(app, 2), b);

  // Without its index the root is still handed out by the twin guard.
  {
    // The inner block releases the session lock before the calls below, which take it themselves
    // and would otherwise block for good.
    auto s = vault::session(app).lock();
    s->watcher.reset();
    s->index.reset();
  }
  // The two guards differ here: `vault_root_state` needs the index as well, while
  // `open_vault_root` needs just an open vault.
  EXPECT_EQ(vault_open::vault_root_state(app, 2).error(), "index not initialized");
  EXPECT_EQ(*vault_open::open_vault_root(app, std::nullopt), b);
}

TEST_F(VaultOpenTest, RefusedOpeningsLeaveTheSessionAndScopesAlone) {
  auto missing = vault_open::open_vault_logged(app, dir / "vaults/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Couldn't open the folder " + (dir / "vaults/none").string() +
                                 ": it isn't a folder (it may have been moved, renamed or deleted)");
  // The home folder exists, so this refusal has another ground than the one above: home itself may
  // not be a vault.
  auto home = vault_open::open_vault_logged(app, dir / "home");
  EXPECT_FALSE(home);
  // A refused opening uses up no epoch.
  EXPECT_EQ(vault_open::get_vault_epoch(app), 0u);
  EXPECT_TRUE(shell.scopes().empty());
  EXPECT_TRUE(shell.events("vault-opened").empty());
  auto r = vault_open::vault_root_state(app, std::nullopt);
  EXPECT_EQ(r.error(), "no vault is open");
  // The pin is compared before the vault is looked for. 0 equals the current epoch, passes and
  // fails for want of a vault; 5 differs and is refused as a mismatch.
  EXPECT_EQ(vault_open::open_vault_root(app, 0).error(), "no vault is open");
  EXPECT_EQ(vault_open::open_vault_root(app, 5).error(),
            "vault-mismatch: caller pinned vault epoch 5, but epoch 0 is open");
}

TEST_F(VaultOpenTest, AFailedSettingsSaveStillAnswersAndAnnouncesTheOpenVault) {
  // A folder where the settings file belongs: every save fails.
  const fs::path app_dir = dir / "home/.config" / platform::kAppIdentifier;
  fs::create_directories(app_dir / "config.json");
  // A rename onto a folder that isn't empty fails, so the file `keep` blocks the backup name.
  test::write_file(app_dir / "config.json.bak/keep", "x");  // not moved aside either
  test::LogCapture logs;
  auto v = vault("S");
  auto info = vault_open::open_vault_logged(app, v);
  // The vault is already open when the settings are saved, so a failed save is logged and the
  // opening still succeeds.
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->epoch, 1u);
  EXPECT_TRUE(info->timing);
  EXPECT_EQ(shell.events("vault-opened").size(), 1u);
  EXPECT_EQ(vault_open::get_vault_epoch(app), 1u);
  bool logged = false;
  // Just the start of the message is compared, since the reason after it comes from the failed
  // save.
  for (auto& r : logs->records())
    logged = logged || (r.level == spdlog::level::err &&
                        r.message.starts_with("[open_vault] " + v.string() + " is open, but the settings were not saved: "));
  EXPECT_TRUE(logged);
}

TEST_F(VaultOpenTest, PinnedCallDuringAnOpeningWaitsAndAnswersForTheNewEpoch) {
  auto a = vault("A");
  auto b = vault("B");
  ASSERT_TRUE(vault_open::open_vault_logged(app, a));
  // Waits out A's first indexing before the index is locked below.
  ASSERT_FALSE(wait_ready(1).is_null());

  // Hold A's index so that A's watcher is stuck inside a batch: the next
  // opening then holds the session lock while it waits to join it.
  auto open_a = vault::with_open_vault(app, 1);
  ASSERT_TRUE(open_a);
  // Kept in an optional so that the lock can be released in the middle of the test.
  std::optional<index::IndexHandle::Guard> held(open_a->index->lock());
  test::write_file(a / "busy.md", "x");
  // A waiter shows that the watcher has reached the index lock; an opening started earlier might
  // join it without being held up.
  ASSERT_TRUE(eventually([&] { return open_a->index->waiting() > 0; }));

  // Nothing else takes the session lock meanwhile: once it was taken again,
  // the opening holds it until A's watcher is joined.
  const auto session_taken = vault::session(app).times_held();
  // `std::launch::async` is needed: a deferred task would not start until `get`, and the waits
  // below would time out.
  auto opening = std::async(std::launch::async, [&] { return vault_open::open_vault_logged(app, b); });
  ASSERT_TRUE(eventually([&] { return vault::session(app).times_held() > session_taken; }));
  // Epoch 2 doesn't exist yet. An answer from the old session would be a mismatch against epoch 1,
  // so "dir" at the end proves that the call waited for the new one.
  auto pinned = std::async(std::launch::async, [&] { return vault_open::vault_root_state(app, 2); });
  ASSERT_TRUE(eventually([&] { return vault::session(app).waiting() > 0; }));
  // Waiting for zero time just asks whether the call has finished.
  EXPECT_EQ(pinned.wait_for(0s), std::future_status::timeout);

  // Starts the chain: the watcher finishes its batch, the opening joins it, publishes B and frees
  // the session lock, and the pinned call answers. With the guard still held, `opening.get()`
  // would never return.
  held.reset();
  auto info = opening.get();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->epoch, 2u);
  auto answer = pinned.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "dir");
}

TEST_F(VaultOpenTest, ChangesOnDiskReachTheIndexAndTheFrontEnd) {
  auto v = vault("Live");
  ASSERT_TRUE(vault_open::open_vault_logged(app, v));
  ASSERT_FALSE(wait_ready(1).is_null());
  auto change_for = [&](const std::string& path, const std::string& kind) {
    // One event can carry several changes, so path and kind must match within the same change.
    // Paths are relative to the vault.
    return shell.wait_for("files-changed", [&](const Json& j) {
      for (auto& c : j["changes"])
        if (c["path"] == path && c["kind"] == kind) return true;
      return false;
    });
  };

  test::write_file(v / "sub/new.md", "# New\nbody");
  ASSERT_FALSE(change_for("sub/new.md", "modified").is_null());
  // Read once, without polling: this relies on a batch updating the index before it announces its
  // changes.
  EXPECT_EQ(note_paths(), (std::vector<std::string>{"sub/new.md"}));

  // The first write already left a "modified" event for this path. Unless it is cleared, the next
  // wait would be met at once by the old event.
  shell.clear();
  test::write_file(v / "sub/new.md", "# New\nchanged");
  Json modified = change_for("sub/new.md", "modified");
  ASSERT_FALSE(modified.is_null());

  shell.clear();
  fs::rename(v / "sub/new.md", v / "sub/renamed.md");
  // The two sides of a rename are waited for apart, so they may come in one event or in two.
  ASSERT_FALSE(change_for("sub/new.md", "removed").is_null());
  ASSERT_FALSE(change_for("sub/renamed.md", "modified").is_null());
  EXPECT_EQ(note_paths(), (std::vector<std::string>{"sub/renamed.md"}));

  shell.clear();
  fs::remove(v / "sub/renamed.md");
  Json removed = change_for("sub/renamed.md", "removed");
  ASSERT_FALSE(removed.is_null());
  for (auto& c : removed["changes"])
    if (c["path"] == "sub/renamed.md") {
      EXPECT_EQ(c["gone"], true);
      // The path is gone from the disk, and a note is told by its kind; `isFile` marks other
      // files, which come as "tree" changes.
      EXPECT_EQ(c["isFile"], false);
    }
  EXPECT_TRUE(note_paths().empty());

  // Nothing inside `.context` is reported.
  shell.clear();
  test::write_file(v / ".context/scratch.md", "x");
  // Nothing will arrive to wait for, so the test gives a wrong event time to show up.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(shell.events("files-changed").empty());
}

TEST_F(VaultOpenTest, RootStateFollowsTheFolderOnDisk) {
  auto real = vault("Real");
  // The vault is opened through a link, and the state follows that path rather than its target:
  // once the link is removed the answer is "missing", although `Real` still exists.
  fs::create_symlink(real, dir / "vaults/Link");
  ASSERT_TRUE(vault_open::open_vault_logged(app, dir / "vaults/Link"));
  EXPECT_EQ(*vault_open::vault_root_state(app, 1), "dir");
  fs::remove(dir / "vaults/Link");
  EXPECT_EQ(*vault_open::vault_root_state(app, 1), "missing");
  // The same path exists again but is no folder, which is told apart from "missing".
  test::write_file(dir / "vaults/Link", "now a file");
  EXPECT_EQ(*vault_open::vault_root_state(app, 1), "not-dir");
}

TEST_F(VaultOpenTest, RebuildIndexReportsUnderTheCurrentEpoch) {
  EXPECT_EQ(vault_open::rebuild_open_index(app, std::nullopt).error(), "no vault is open");
  auto v = vault("R");
  ASSERT_TRUE(vault_open::open_vault_logged(app, v));
  ASSERT_FALSE(wait_ready(1).is_null());
  // Drops the report of the opening, which has epoch 1 as well and would pass for the one the
  // rebuild sends.
  shell.clear();
  test::write_file(v / "late.md", "x");
  ASSERT_TRUE(vault_open::rebuild_open_index(app, 1));
  // Read without waiting: the report must have been sent by the time the rebuild returns.
  auto ready = shell.events("index-ready");
  ASSERT_FALSE(ready.empty());
  EXPECT_EQ(ready.back().payload["epoch"], 1);
  EXPECT_EQ(ready.back().payload["ok"], true);
  EXPECT_EQ(vault_open::rebuild_open_index(app, 7).error(),
            "vault-mismatch: caller pinned vault epoch 7, but epoch 1 is open");
}

TEST_F(VaultOpenTest, ReopeningDuringTheFirstIndexingGoesThroughEveryStep) {
  // Each round a fresh vault, so the first open starts a first indexing that
  // still runs when the second open comes.
  for (int round = 0; round < 3; ++round) {
    auto v = vault("Big" + std::to_string(round));
    for (int i = 0; i < 300; ++i)
      test::write_file(v / ("d" + std::to_string(i % 7)) / ("n" + std::to_string(i) + ".md"),
                       "# Note " + std::to_string(i) + "\n\nbody [[n" + std::to_string(i + 1) + "]] #tag\n");
    auto first = vault_open::open_vault_logged(app, v);
    ASSERT_TRUE(first) << first.error();
    // Comes at once, with no wait for the first report, so that it meets the running indexing.
    auto again = vault_open::open_vault_logged(app, v);
    ASSERT_TRUE(again) << "round " << round << ": " << again.error();
    // The same folder still gets a new epoch. Over the rounds the pairs are 1 and 2, 3 and 4, 5
    // and 6.
    EXPECT_EQ(again->epoch, first->epoch + 1);
    Json ready = wait_ready(again->epoch);
    ASSERT_FALSE(ready.is_null());
    EXPECT_EQ(ready["ok"], true);
    // Two overlapping indexings must leave each note in the index once: none missing and none
    // doubled.
    EXPECT_EQ(note_paths().size(), 300u);
    EXPECT_EQ(shell.events("vault-opened").back().payload["epoch"], again->epoch);
  }
}

TEST_F(VaultOpenTest, CreateVaultNamesAndFreeFolders) {
  auto parent = dir / "vaults";
  // Names that are empty once trimmed, that mean the current or the parent folder, or that hold
  // either kind of slash.
  for (const char* bad : {"", "   ", ".", "..", "a/b", "a\\b"}) {
    auto r = vault_open::create_vault(app, parent, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "invalid vault name") << bad;
  }
  // The parent doesn't exist yet and is made on the way; the blanks around the name are dropped.
  auto first = vault_open::create_vault(app, parent / "new-parent", "  Notes  ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->name, "Notes");
  auto second = vault_open::create_vault(app, parent / "new-parent", "Notes");
  ASSERT_TRUE(second) << second.error();
  // The name is taken, so the first free number is added, counting from 2.
  EXPECT_EQ(second->name, "Notes 2");
  // With "Notes" and "Notes 2" already there, this fills each name up to "Notes 99". The search
  // gives up after that rather than going on to 100.
  for (int n = 3; n <= 99; ++n) fs::create_directories(parent / "new-parent" / ("Notes " + std::to_string(n)));
  EXPECT_EQ(vault_open::create_vault(app, parent / "new-parent", "Notes").error(),
            "a folder with that name already exists");
}

TEST_F(VaultOpenTest, PickVaultCancelledOrChosen) {
  shell.dialogs_.answer_folder(std::nullopt);
  auto cancelled = vault_open::pick_vault(app);
  ASSERT_TRUE(cancelled);
  // Cancelling is no error: the call succeeds and the optional inside it is empty.
  EXPECT_FALSE(*cancelled);
  // A dialog may answer with a URL instead of a path; one that names no local folder is an error,
  // not a cancellation.
  shell.dialogs_.answer_folder(platform::DialogLocation(platform::DialogUrl{"https://example.invalid/x"}));
  EXPECT_EQ(vault_open::pick_vault(app).error(), "invalid folder: URL is not a valid path");
  auto v = vault("Picked");
  shell.dialogs_.answer_folder(platform::DialogLocation(v));
  auto picked = vault_open::pick_vault(app);
  // The first test is for an error, the second for a cancelled dialog.
  ASSERT_TRUE(picked && *picked);
  // Still 1, so the cancelled and the refused pick used up no epoch.
  EXPECT_EQ((*picked)->epoch, 1u);
}

TEST_F(VaultOpenTest, OpenInRootRequiresTheFolderUnlessCreating) {
  auto missing = dir / "vaults/gone";
  EXPECT_EQ(vault_open::open_vault_in_root(app, missing, false).error(),
            "Couldn't find the vault folder " + missing.string() + " — it may have been moved, renamed or deleted");
  // Neither `made` nor `deep` exists, so the missing parents have to be created too.
  auto made = vault_open::open_vault_in_root(app, dir / "vaults/made/deep", true);
  ASSERT_TRUE(made) << made.error();
  // `.context` inside the new folder shows that it was opened as a vault and not merely created.
  EXPECT_TRUE(fs::is_directory(dir / "vaults/made/deep/.context"));
}

TEST(TypedVaultFolder, HomeAndRelativePaths) {
  const std::string home_missing = "Couldn't locate your home folder: HOME is not set";
  // The message repeats the text as typed, which is why the cases build it from their own input.
  auto relative = [](std::string t) {
    return "Couldn't open the folder " + t + ": type its full path, starting with / or ~";
  };
  // A `~` stands for home when it is alone or followed by a slash; in `/srv/~/x` it is an ordinary
  // name. In `~//Notes` both slashes must go, because joining home with `/Notes` would give
  // `/Notes`. `~other` without a home gets the full-path error, so the form is judged before the
  // home is needed.
  struct Case {
    std::string typed;
    std::optional<fs::path> home;
    std::string folder_or_error;  // an error unless it begins with '/'
  } cases[] = {
      {"~", "/h/me", "/h/me"},
      {"~/", "/h/me", "/h/me"},
      {"~/Notes/Work", "/h/me", "/h/me/Notes/Work"},
      {"~//Notes", "/h/me", "/h/me/Notes"},
      {"/srv/~/x", "/h/me", "/srv/~/x"},
      {"/abs", std::nullopt, "/abs"},
      {"~", std::nullopt, home_missing},
      {"~/Notes", std::nullopt, home_missing},
      {"~other/Notes", "/h/me", relative("~other/Notes")},
      {"~other", std::nullopt, relative("~other")},
      {"Notes", "/h/me", relative("Notes")},
      {"./Notes", "/h/me", relative("./Notes")},
      {"", "/h/me", relative("")},
  };
  for (const auto& c : cases) {
    auto r = vault_open::typed_vault_folder(c.typed, c.home);
    // `front()` needs text, so no case may leave this field empty.
    if (c.folder_or_error.front() == '/') {
      ASSERT_TRUE(r) << c.typed << ": " << r.error();
      EXPECT_EQ(r->string(), c.folder_or_error) << c.typed;
    } else {
      ASSERT_FALSE(r) << c.typed;
      EXPECT_EQ(r.error(), c.folder_or_error) << c.typed;
    }
  }
}

TEST_F(VaultOpenTest, OpenVaultCommandTakesAHomeRelativePath) {
  CommandTable table;
  vault_open::register_commands(table);
  // The fixture's home is `dir / "home"`, so `~/Notes` must lead here.
  fs::create_directories(dir / "home/Notes");
  auto a = test::run_command(app, table, "open_vault", Json{{"path", "~/Notes"}});
  ASSERT_FALSE(a.is_error()) << a.error;
  EXPECT_EQ(a.json["path"], (dir / "home/Notes").string());
  wait_ready(1);
  // Refused for its form, before any opening: the epoch below is still 1.
  auto rel = test::run_command(app, table, "open_vault", Json{{"path", "home/Notes"}});
  ASSERT_TRUE(rel.is_error());
  EXPECT_EQ(rel.error, "Couldn't open the folder home/Notes: type its full path, starting with / or ~");
  EXPECT_EQ(vault_open::get_vault_epoch(app), 1u);
}

TEST(VaultInfo, NamesAndJsonShape) {
  EXPECT_EQ(vault_open::vault_info("/x/Notes", 3).name, "Notes");
  // `fs::path` sees an empty last part after the closing slash, so the name has to come from the
  // part before it.
  EXPECT_EQ(vault_open::vault_info("/x/Notes/", 3).name, "Notes");
  // A last part that isn't valid UTF-8 can't be the name. The whole path is used instead, with the
  // bad byte replaced by U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(vault_open::vault_info(fs::path(std::string("/x/bad\xff")), 0).name, "/x/bad\xEF\xBF\xBD");
  Json j = vault_open::vault_info_json(vault_open::vault_info("/x/Notes", 3));
  // No `timing` member appears when the info has none.
  EXPECT_EQ(j, (Json{{"path", "/x/Notes"}, {"name", "Notes"}, {"epoch", 3}}));
}

TEST(VaultInfo, AnswersAndEventsKeepTheirDeclaredMemberOrder) {
  VaultInfo opened = vault_open::vault_info("/x/Notes", 3);
  opened.timing = vault_open::OpenTiming{1, 2, 3, 4, 10};
  const std::pair<Json, std::string> cases[] = {
      {vault_open::vault_info_json(opened),
       R"({"path":"/x/Notes","name":"Notes","epoch":3,)"
       R"("timing":{"indexOpenMs":1,"watcherMs":2,"publishMs":3,"configMs":4,"totalMs":10}})"},
      {vault_open::index_ready_json({"/x/Notes", 3, true, 12, 0}),
       R"({"path":"/x/Notes","epoch":3,"ok":true,"ms":12,"skipped":0})"},
  };
  // Compares the written text, so the order of the members counts and not just their values.
  for (const auto& [json, want] : cases) EXPECT_EQ(json_dump(json), want);
}

// ---- the index thread's retry and outcome rules --------------------------------

TEST(IndexThread, TransientErrorsAreRetriedWithGrowingDelays) {
  test::LogCapture logs;
  int calls = 0;
  std::vector<std::chrono::milliseconds> slept;
  auto attempt = [&]() -> Result<index::RebuildReport> {
    // Calls 1 to 3 fail and the fourth succeeds, which makes four calls with three pauses between
    // them.
    if (++calls <= 3) return err("database is locked");
    return index::RebuildReport{{}, 0, 2};
  };
  // The pause is passed in as a function. The test records the delays instead of sleeping, so it
  // doesn't take the 3.5 seconds they add up to.
  auto r = vault_open::rebuild_with_retries(attempt, [&](auto d) { slept.push_back(d); }, "/v");
  ASSERT_TRUE(r);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms}));
  for (int n = 1; n <= 3; ++n)
    EXPECT_TRUE(logs->has(spdlog::level::warn, "desktop_lib::commands",
                          "[index] rebuild found /v busy (attempt " + std::to_string(n) + "/3) — retrying"));

  calls = 0;
  slept.clear();
  // The other wording of a busy database is retried as well. After the first call and three
  // retries the error is handed back.
  auto busy = vault_open::rebuild_with_retries([&]() -> Result<index::RebuildReport> { ++calls; return err("SQLITE_BUSY"); },
                                               [&](auto d) { slept.push_back(d); }, "/v");
  EXPECT_FALSE(busy);
  EXPECT_EQ(calls, 4);

  calls = 0;
  auto other = vault_open::rebuild_with_retries([&]() -> Result<index::RebuildReport> { ++calls; return err("no such table"); },
                                                [&](auto) {}, "/v");
  // An error that isn't about a busy database is final after one call.
  EXPECT_EQ(calls, 1);
}

TEST(IndexThread, OutcomeRules) {
  struct Case {
    std::size_t skipped, on_disk;
    bool ok;
  };
  // An indexing fails when it skipped everything there was: 3 of 3. An empty vault, 0 of 0, is
  // fine, and so is a partial loss, 1 of 5.
  for (auto c : {Case{0, 0, true}, Case{3, 3, false}, Case{1, 5, true}}) {
    auto ready = vault_open::finish_reconcile(index::RebuildReport{{}, c.skipped, c.on_disk}, "/v", 4, nullptr);
    EXPECT_EQ(ready.ok, c.ok) << c.skipped << "/" << c.on_disk;
    EXPECT_EQ(ready.skipped, c.skipped);
    EXPECT_EQ(ready.epoch, 4u);
  }
  test::LogCapture logs;
  auto failed = vault_open::finish_reconcile(err("disk I/O error"), "/v", 4, nullptr);
  EXPECT_FALSE(failed.ok);
  // There is no report to take a count from, so `skipped` is 0 and `ok` alone tells of the
  // failure.
  EXPECT_EQ(failed.skipped, 0u);
  EXPECT_TRUE(logs->has(spdlog::level::err, "desktop_lib::commands", "[index] rebuild failed for /v: disk I/O error"));
}

}  // namespace
}  // namespace desktop
