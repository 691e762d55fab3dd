/*
 * Checks the guards and commands that move a whole vault folder to the desktop's trash. The guard
 * tests feed single paths to the check functions and compare the refusal text, and the retry test
 * swaps in its own move and sleep functions. The VaultRemoval tests run the real commands and then
 * look at three places: the trash folder, the session and the saved settings. Those that fill the
 * trash call trash_home() before anything is moved and empty it afterwards, because they all
 * expect to find the vault there as v.
 */
#include <unistd.h>

#include <cstdlib>

#include "fixture.h"
#include "notes/vault_delete.h"
#include "support/log_capture.h"
#include "vault/session.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using test::NotesFixture;

// Writes the vault's config file, from which the departed check reads the organization id.
void stamp(const fs::path& folder, std::string_view json) { test::write_file(folder / ".context/config.json", json); }

TEST(VaultGuards, DepartedTable) {
  test::TempDir t;
  // The vaults folder lies inside the home folder, so each can be refused for its own reason.
  fs::path home = t / "home", vr = t / "home/Documents/ORLA Quill Vaults";
  fs::create_directories(vr);
  fs::path v = vr / "v";
  stamp(v, R"({"organizationId":"org"})");
  stamp(t / "empty", "{}");
  fs::create_directories(t / "nostamp");
  test::write_file(t / "file", "");
  // The link leads to a properly stamped vault, so being a link is the sole ground for refusing
  // it.
  fs::create_symlink(v, t / "link");
  // Checks that a refusal starts with the shared prefix naming the path and returns just the
  // reason, or "ok" when the path is accepted.
  auto reason = [&](const fs::path& p, std::string org) {
    auto r = notes::vault_delete::check_departed_target(p, org, vr, home);
    if (r) return std::string("ok");
    std::string prefix = "Refusing to delete " + p.native() + ": ";
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
    return r.error().substr(prefix.size());
  };
  // An id of blanks alone counts as none, even for a vault that would otherwise pass.
  EXPECT_EQ(reason(v, "  "), "no vault id was given");
  EXPECT_EQ(reason(t / "gone", "org"), "the folder doesn't exist");
  EXPECT_EQ(reason(t / "link", "org"), "it is a link, not the vault folder itself");
  EXPECT_EQ(reason(t / "file", "org"), "it isn't a folder");
  EXPECT_EQ(reason(home, "org"), "it is your home folder or contains it");
  // The temporary folder is the parent of home, so deleting it would take home along.
  EXPECT_EQ(reason(t.path(), "org"), "it is your home folder or contains it");
  EXPECT_EQ(reason(vr, "org"), "it is the vaults folder or contains it");
  // A config without an id and a missing config give the same answer.
  EXPECT_EQ(reason(t / "empty", "org"), "it carries no vault stamp");
  EXPECT_EQ(reason(t / "nostamp", "org"), "it carries no vault stamp");
  // The id is compared untrimmed: the blanks around it make it a different vault.
  EXPECT_EQ(reason(v, " org "), "it is stamped with a different vault");
  EXPECT_EQ(reason(v, "org"), "ok");
  // Success answers the canonical path, which the caller can act on. Without a home and a vaults
  // folder those two checks do not apply.
  EXPECT_EQ(*notes::vault_delete::check_departed_target(v, "org", std::nullopt, std::nullopt), fs::canonical(v));
}

TEST(VaultGuards, ResetTable) {
  test::TempDir t;
  fs::path v = t / "v", other = t / "other", bare = t / "bare";
  fs::create_directories(v / ".context");
  fs::create_directories(other / ".context");
  fs::create_directories(bare);
  // Neither home nor vaults folder is given, which leaves the comparison with the open vault and
  // the .context check.
  auto reason = [&](const fs::path& p, const fs::path& open) {
    auto r = notes::vault_delete::check_reset_target(p, open, std::nullopt, std::nullopt);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(reason(other, v), "Refusing to reset " + other.native() + ": it isn't the vault that is open");
  // The path is the open vault here, so the missing .context folder alone can refuse it.
  EXPECT_EQ(reason(bare, bare),
            "Refusing to reset " + bare.native() + ": it has no .context folder, so it doesn't look like a vault");
  EXPECT_EQ(reason(v, v), "ok");
  // Another spelling of the same folder still counts as the open vault.
  EXPECT_EQ(reason(v / ".", v), "ok");
}

// Both the move and the sleep are passed in, so nothing is moved and the test does not wait.
TEST(VaultGuards, RecycleBinRetries) {
  test::LogCapture logs;
  int calls = 0, sleeps = 0;
  auto s = notes::vault_delete::move_folder_to_os_trash(
      "/nowhere/x",
      [&](const fs::path&) {
        ++calls;
        return Status(err("busy"));
      },
      [&](std::chrono::milliseconds d) {
        EXPECT_EQ(d.count(), 300);
        ++sleeps;
      });
  EXPECT_EQ(s.error(), notes::vault_delete::kTrashFailed);
  EXPECT_EQ(calls, 3);
  // Three attempts have two pauses between them; there is none after the last failure.
  EXPECT_EQ(sleeps, 2);
  std::vector<std::string> warns;
  // Filtering by target and level keeps unrelated log records out of the comparison.
  for (const auto& r : logs->records())
    if (r.target == log::kCommands && r.level == spdlog::level::warn) warns.push_back(r.message);
  // One warning for each attempt, then a closing one that names the folder and repeats the last
  // error.
  EXPECT_EQ(warns, (std::vector<std::string>{"move to trash failed (attempt 1/3): busy",
                                             "move to trash failed (attempt 2/3): busy",
                                             "move to trash failed (attempt 3/3): busy",
                                             "could not move /nowhere/x to trash: busy"}));
}

class VaultRemoval : public NotesFixture {
 protected:
  // Records the path twice in the recent list, once with a trailing slash, and makes it the last
  // vault. The pair shows whether forgetting a vault compares paths as plain text.
  void remember(const std::string& path) {
    vault::settings::update_settings(app, [&](vault::AppConfig& c) {
      c.recent_vaults.push_back(vault::RecentVault{path});
      c.recent_vaults.push_back(vault::RecentVault{path + "/"});
      c.last_vault = path;
      return true;
    });
  }
};

// GLib reads the data folder once per process: one folder per process, set
// before its first use and emptied by each test that fills it.
const fs::path& trash_home() {
  static const fs::path xdg = [] {
    // The process id keeps test processes running side by side out of each other's trash.
    fs::path p = fs::temp_directory_path() / ("quill-notes-xdg-" + std::to_string(::getpid()));
    ::setenv("XDG_DATA_HOME", p.c_str(), 1);
    return p;
  }();
  return xdg;
}

TEST_F(VaultRemoval, DeleteVaultToTheFreedesktopTrash) {
  // Has to run before the first move, or the vault would go to the user's own trash.
  const fs::path& xdg = trash_home();
  stamp(root, "{}");
  test::write_file(root / "n.md", "n");
  open();
  remember(root.native());
  EXPECT_EQ(ok("delete_vault", {{"path", root.native()}}), Json());
  EXPECT_FALSE(fs::exists(root));
  // The trash keeps the folder itself under files and a matching record under info.
  EXPECT_TRUE(fs::exists(xdg / "Trash/files/v/n.md"));
  EXPECT_TRUE(fs::exists(xdg / "Trash/info/v.trashinfo"));
  // A leftover v would make the trash pick another name for the next vault, and later tests look
  // for exactly v.
  fs::remove_all(xdg);
  // The open vault was closed first.
  EXPECT_FALSE(vault::session(app).lock()->root.has_value());
  // Closing the vault leaves the epoch as it was.
  EXPECT_EQ(vault::session(app).lock()->epoch, 1u);
  vault::AppConfig c = vault::settings::load_settings(app);
  // Of the two remembered spellings only the exact match is forgotten; the one with the trailing
  // slash stays.
  ASSERT_EQ(c.recent_vaults.size(), 1u);
  EXPECT_EQ(c.recent_vaults[0].path, root.native() + "/");
  EXPECT_FALSE(c.last_vault.has_value());
  // Missing: nothing moves, the settings still forget it.
  EXPECT_EQ(ok("delete_vault", {{"path", (t / "gone").native()}}), Json());
}

TEST_F(VaultRemoval, DeleteVaultRefusals) {
  test::write_file(t / "f", "");
  fs::create_directories(home / "Documents/ORLA Quill Vaults");
  fs::create_directories(home / "Downloads");
  EXPECT_EQ(fails("delete_vault", {{"path", (t / "f").native()}}), "selected path is not a folder");
  EXPECT_EQ(fails("delete_vault", {{"path", "/"}}), "refusing to delete a filesystem root");
  // An empty path is refused with the same message as the root.
  EXPECT_EQ(fails("delete_vault", {{"path", ""}}), "refusing to delete a filesystem root");
  EXPECT_EQ(fails("delete_vault", {{"path", home.native()}}),
            "Refusing to delete " + home.native() + ": it is your home folder or contains it");
  // The fixture's home lies below this folder, so the parent is refused as well.
  EXPECT_EQ(fails("delete_vault", {{"path", t.path().native()}}),
            "Refusing to delete " + t.path().native() + ": it is your home folder or contains it");
  EXPECT_EQ(fails("delete_vault", {{"path", (home / "Downloads").native()}}),
            "Refusing to delete " + (home / "Downloads").native() +
                ": it is one of your Desktop, Documents or Downloads folders");
  fs::path vr = home / "Documents/ORLA Quill Vaults";
  EXPECT_EQ(fails("delete_vault", {{"path", vr.native()}}),
            "Refusing to delete " + vr.native() + ": it is the vaults folder or contains it");
  // A refusal must leave the folder in place, not merely report an error.
  EXPECT_TRUE(fs::exists(vr));
  EXPECT_TRUE(fs::exists(home / "Downloads"));
}

TEST_F(VaultRemoval, DepartedVaultClosesTheOpenOneAndGoesToTheTrash) {
  const fs::path& xdg = trash_home();
  // The id matches the one passed to the command below, as the guard demands.
  stamp(root, R"({"organizationId":"org"})");
  test::write_file(root / "unsynced.md", "edit");
  open(4);
  remember(root.native());
  EXPECT_EQ(ok("delete_departed_vault", {{"path", root.native()}, {"organizationId", "org"}}), Json());
  EXPECT_FALSE(fs::exists(root));
  // An edit that exists nowhere else must arrive in the trash with its content.
  EXPECT_EQ(test::read_file(xdg / "Trash/files/v/unsynced.md"), "edit");
  fs::remove_all(xdg);
  {
    // The session has lost its root and index but keeps epoch 4. The scope ends the hold before
    // the next command runs.
    auto s = vault::session(app).lock();
    EXPECT_FALSE(s->root.has_value());
    EXPECT_EQ(s->index, nullptr);
    EXPECT_EQ(s->epoch, 4u);
  }
  EXPECT_EQ(shell.withdrawn, std::vector<fs::path>{root});
  EXPECT_FALSE(vault::settings::load_settings(app).last_vault.has_value());
  // With no vault open there is nothing to compare the path with, so this is the answer rather
  // than a refusal naming the path.
  EXPECT_EQ(fails("reset_vault_local_copy", {{"path", root.native()}}), "no vault is open");
}

TEST_F(VaultRemoval, ResetKeepsRootAndEpoch) {
  const fs::path& xdg = trash_home();
  fs::create_directories(root / ".context");
  fs::path other = t / "other";
  // With its own .context folder this one looks like a vault, so not being the open one is what
  // refuses it.
  fs::create_directories(other / ".context");
  open(2);
  remember(root.native());
  EXPECT_EQ(fails("reset_vault_local_copy", {{"path", root.native()}, {"expectedEpoch", 1}}),
            "vault-mismatch: caller pinned vault epoch 1, but epoch 2 is open");
  EXPECT_EQ(fails("reset_vault_local_copy", {{"path", other.native()}}),
            "Refusing to reset " + other.native() + ": it isn't the vault that is open");
  // Both refusals came before anything was moved.
  EXPECT_TRUE(fs::exists(root / ".context"));
  EXPECT_EQ(ok("reset_vault_local_copy", {{"path", root.native()}, {"expectedEpoch", 2}}), Json());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(fs::exists(xdg / "Trash/files/v/.context"));
  fs::remove_all(xdg);
  {
    auto s = vault::session(app).lock();
    // Unlike a deletion, a reset keeps the root and the epoch although the folder is gone; just
    // the index is dropped.
    EXPECT_EQ(s->root, std::optional<fs::path>(root));
    EXPECT_EQ(s->index, nullptr);
    EXPECT_EQ(s->epoch, 2u);
  }
  // The root is still set, so the command gets past the open-vault check and stops at the missing
  // index.
  EXPECT_EQ(fails("list_tree"), "index not initialized");
  // The settings still name this vault as the last one, where a deletion would have cleared it.
  EXPECT_EQ(vault::settings::load_settings(app).last_vault, std::optional<std::string>(root.native()));
}

TEST_F(VaultRemoval, ResetChecksAndTakesTheSessionInOneHold) {
  const fs::path& xdg = trash_home();
  fs::create_directories(root / ".context");
  open(3);
  remember(root.native());
  // Guard, target check and take-out share one hold: a vault opened in
  // between can never be the one that loses its watcher and index.
  const auto held = vault::session(app).times_held();
  EXPECT_EQ(ok("reset_vault_local_copy", {{"path", root.native()}, {"expectedEpoch", 3}}), Json());
  // Counting the holds shows a split without a second thread: a command that locked once to check
  // and again to take out would give 2 on each run.
  EXPECT_EQ(vault::session(app).times_held() - held, 1u);
  fs::remove_all(xdg);
}

}  // namespace
}  // namespace desktop
