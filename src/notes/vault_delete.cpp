/*
 * Checks that a folder may go, closes the vault if it is open there, and moves the folder to the
 * system trash. The order matters: guards run first, then the session's watcher and index are
 * taken out under the lock and let go outside it, and only then is the folder moved. Both
 * deletions finish by dropping the path from the settings, while a reset leaves them alone. Guards
 * compare canonical paths, so a link or a relative spelling can't hide which folder is meant.
 */
#include "notes/vault_delete.h"

#include <sys/stat.h>

#include <thread>

#include "base/channel.h"
#include "base/log.h"
#include "base/pool.h"
#include "base/unicode.h"
#include "core/error.h"
#include "core/state.h"
#include "index/index.h"
#include "notes/notes.h"
#include "platform/known_folders.h"
#include "platform/recycle_bin.h"
#include "platform/shell.h"
#include "vault/folder_safety.h"
#include "vault/settings.h"
#include "vault/vault.h"

namespace desktop::notes::vault_delete {

namespace {

// Falls back to the path as given when it can't be resolved, for instance because it doesn't
// exist, so comparisons still have something to work with.
fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// The folder is `path` or one of its ancestors.
bool is_or_contains(const fs::path& path, const std::optional<fs::path>& folder) {
  // A folder that isn't known matches nothing, so that guard is skipped.
  return folder && notes::path_within(canonical_or_given(*folder), path);
}

// An empty path counts as a root too, so both are refused.
bool has_no_parent(const fs::path& canonical) {
  fs::path n = vault::normalize_path(canonical);
  return n.empty() || n == n.root_path();
}

enum class Guard { Departed, Reset };

// Arguments for one check_target call. It borrows the id and the open root from the caller, so it
// must not outlive them; `open_root` is set only for Reset.
struct Target {
  Guard guard;
  fs::path path;
  std::string_view organization_id;
  const fs::path* open_root = nullptr;
  std::optional<fs::path> vaults_root;
  std::optional<fs::path> home;
};

// Runs the shared checks, then the ones for the given guard, and stops at the first refusal. Reset
// ends at the .context test; Departed goes on to compare vault stamps.
Result<fs::path> check_target(const Target& t) {
  auto refuse = [&](std::string_view reason) {
    return err(fmt::format("Refusing to {} {}: {}", t.guard == Guard::Departed ? "delete" : "reset",
                           display_path(t.path), reason));
  };
  // A blank id is turned away before the disk is looked at, so it can never be matched against a
  // stamp.
  if (t.guard == Guard::Departed && unicode::trim(t.organization_id).empty()) return refuse("no vault id was given");
  struct stat st {};
  // lstat must come before canonical, which would resolve a link and hide that the path was one.
  if (::lstat(t.path.c_str(), &st) != 0) return refuse("the folder doesn't exist");
  if (S_ISLNK(st.st_mode)) return refuse("it is a link, not the vault folder itself");
  if (!S_ISDIR(st.st_mode)) return refuse("it isn't a folder");
  std::error_code ec;
  fs::path canon = fs::canonical(t.path, ec);
  if (ec) return refuse("its location can't be resolved");
  if (t.guard == Guard::Reset) {
    fs::path open = canonical_or_given(*t.open_root);
    // Both sides are canonical and normalized, so different spellings of the open vault's folder
    // still match.
    if (vault::normalize_path(open) != vault::normalize_path(canon)) return refuse("it isn't the vault that is open");
  }
  if (has_no_parent(canon)) return refuse("it is a filesystem root");
  if (is_or_contains(canon, t.home)) return refuse("it is your home folder or contains it");
  if (is_or_contains(canon, t.vaults_root)) return refuse("it is the vaults folder or contains it");
  if (t.guard == Guard::Reset) {
    if (!notes::is_dir_followed(canon / vault::kContextDir))
      return refuse("it has no .context folder, so it doesn't look like a vault");
    return canon;
  }
  auto stamp = vault::peek_vault_stamp_at(canon);
  if (!stamp || !stamp->organization_id) return refuse("it carries no vault stamp");
  if (*stamp->organization_id != t.organization_id) return refuse("it is stamped with a different vault");
  return canon;
}

// The configured vaults root wins over the default; with neither, the result is empty and the
// guard that uses it doesn't apply.
std::optional<fs::path> guard_vaults_root(App& app) {
  vault::AppConfig c = vault::settings::load_settings(app);
  if (c.vaults_root) return fs::path(*c.vaults_root);
  auto d = vault::folder_safety::default_vaults_root();
  if (!d) return std::nullopt;
  return *d;
}

// What is moved out of the session under its lock, so that the slow release can happen after the
// lock is gone.
struct TakenVault {
  std::optional<fs::path> root;
  std::shared_ptr<index::IndexHandle> index;
  std::shared_ptr<vault_open::VaultWatcher> watcher;
};

// Outside the session lock: joins the watcher's threads and lets the index go.
void drop_taken(App& app, TakenVault taken) {
  // The watcher goes first, so it is gone before the wait for late indexing begins.
  taken.watcher.reset();
  // A save still being indexed must not write into a folder about to go.
  if (taken.index) taken.index->await_late();
  taken.index.reset();
  if (taken.root && app.shell) app.shell->withdraw_vault_scope(*taken.root);
}

// Closes the open vault when `inside` says its canonical root is affected.
void close_open_vault_if(App& app, const std::function<bool(const fs::path&)>& affected) {
  TakenVault taken;
  {
    auto s = vault::session(app).lock();
    if (!s->root) return;
    std::error_code ec;
    fs::path open = fs::canonical(*s->root, ec);
    // A root that no longer resolves can't be compared, so the vault is left open.
    if (ec || !affected(open)) return;
    taken.root = std::move(s->root);
    // Moving from an optional leaves it engaged with an emptied path; the reset is what makes the
    // session read as closed.
    s->root.reset();
    taken.index = std::move(s->index);
    taken.watcher = std::move(s->watcher);
  }
  drop_taken(app, std::move(taken));
}

}  // namespace

Result<fs::path> check_departed_target(const fs::path& path, std::string_view organization_id,
                                       const std::optional<fs::path>& vaults_root, const std::optional<fs::path>& home) {
  return check_target(Target{Guard::Departed, path, organization_id, nullptr, vaults_root, home});
}

Result<fs::path> check_reset_target(const fs::path& path, const fs::path& open_root,
                                    const std::optional<fs::path>& vaults_root, const std::optional<fs::path>& home) {
  return check_target(Target{Guard::Reset, path, {}, &open_root, vaults_root, home});
}

// Each failure's own text goes to the log, while the caller gets the fixed kTrashFailed message
// after the last attempt.
Status move_folder_to_os_trash(const fs::path& path, const Trasher& trasher, const Sleeper& sleep) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  // The parent resolved, the last component kept: a link goes itself.
  fs::path target = canonical_or_given(abs.parent_path()) / abs.filename();
  std::string last;
  for (int attempt = 1; attempt <= kTrashAttempts; ++attempt) {
    Status s = trasher ? trasher(target) : platform::move_to_recycle_bin(target);
    if (s) return ok_status();
    last = s.error();
    log::warn(log::kCommands, "move to trash failed (attempt {}/{}): {}", attempt, kTrashAttempts, last);
    // No pause follows the final attempt: three attempts mean two pauses, 600 ms in all.
    if (attempt < kTrashAttempts) {
      if (sleep)
        sleep(std::chrono::milliseconds(300));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  log::warn(log::kCommands, "could not move {} to trash: {}", display_path(path), last);
  return err(std::string(kTrashFailed));
}

// Callers pass the path as they received it, not its canonical form, since entries are compared as
// text: "/v/" would not remove an entry stored as "/v".
Status forget_vault(App& app, std::string_view path) {
  auto change = vault::settings::update_settings(app, [&](vault::AppConfig& c) {
    std::erase_if(c.recent_vaults, [&](const vault::RecentVault& r) { return r.path == path; });
    if (c.last_vault && *c.last_vault == path) c.last_vault.reset();
    return true;
  });
  return std::move(change.saved);
}

// A folder that no longer exists skips the guards and the move and is only forgotten, so a stale
// entry can still be removed.
Status delete_vault(App& app, const std::string& path, const Trasher& trasher) {
  fs::path p(path);
  struct stat st {};
  // stat follows links, so a link to a folder is accepted here; the move later takes the link
  // itself, while the guards judge the folder behind it.
  bool exists = ::stat(p.c_str(), &st) == 0;
  if (exists && !S_ISDIR(st.st_mode)) return err("selected path is not a folder");
  std::error_code ec;
  // An empty path is kept from fs::absolute and refused below with the same message as a root.
  fs::path abs = path.empty() ? fs::path() : fs::absolute(p, ec);
  if (path.empty() || ec || has_no_parent(abs)) return err("refusing to delete a filesystem root");
  if (exists) {
    // The user's own standard folders and the vaults root are never vaults
    // to throw away, whatever the picker was pointed at.
    fs::path canon = canonical_or_given(abs);
    auto refuse = [&](std::string_view reason) {
      return err(fmt::format("Refusing to delete {}: {}", display_path(p), reason));
    };
    const auto& known = platform::known_folders();
    // Containment matters as well as equality: with a home of /home/u, both /home/u and /home are
    // refused.
    if (is_or_contains(canon, vault::folder_safety::home_folder())) return refuse("it is your home folder or contains it");
    // These are compared for equality only, so a vault kept inside Documents can still be deleted.
    for (const auto& standard : {known.desktop(), known.documents(), known.downloads()})
      if (standard && vault::normalize_path(canonical_or_given(*standard)) == vault::normalize_path(canon))
        return refuse("it is one of your Desktop, Documents or Downloads folders");
    if (is_or_contains(canon, guard_vaults_root(app))) return refuse("it is the vaults folder or contains it");

    // An open vault at or inside the folder is closed before it goes.
    close_open_vault_if(app, [&](const fs::path& open) { return notes::path_within(open, canon); });

    // The move runs on the blocking pool while this call waits for its one answer. If the move
    // throws, nothing is sent, and the empty receive below is reported as a failed move.
    auto [tx, rx] = one_shot<Status>();
    auto sender = std::make_shared<OneShotSender<Status>>(std::move(tx));
    blocking_pool().spawn([sender, target = p, trasher] {
      try {
        sender->send(move_folder_to_os_trash(target, trasher));
      } catch (const std::exception& e) {
        log::warn(log::kCommands, "move to trash task failed: {}", e.what());
      }
    });
    auto moved = rx.recv();
    if (!moved) {
      log::warn(log::kCommands, "move to trash task failed: {}", "the task ended without an answer");
      return err(std::string(kTrashFailed));
    }
    // A failed move returns here, so the vault stays in the settings and the deletion can be tried
    // again.
    QUILL_CHECK(std::move(*moved));
  }
  vault::unlink_current_vault(p);
  return forget_vault(app, path);
}

// Uses the canonical path for the check, the closing and the move, but the original text for
// forgetting.
Status delete_departed_vault(App& app, const std::string& path, const std::string& organization_id) {
  auto vaults_root = guard_vaults_root(app);
  auto home = vault::folder_safety::home_folder();
  QUILL_TRY(fs::path canon, check_departed_target(fs::path(path), organization_id, vaults_root, home));
  // Only the open vault at exactly this folder is closed, unlike delete_vault, which also closes
  // one inside it.
  close_open_vault_if(app, [&](const fs::path& open) {
    return vault::normalize_path(open) == vault::normalize_path(canon);
  });
  // The server's word alone never destroys files for good: the folder goes
  // to the system trash, where unsynced edits can still be recovered.
  QUILL_CHECK(move_folder_to_os_trash(canon));
  return forget_vault(app, path);
}

// Trashes the open vault's folder without forgetting the vault, so its settings entries remain.
Status reset_vault_local_copy(App& app, const std::string& path, std::optional<std::uint64_t> expected_epoch) {
  // Read before the session lock: the settings lock comes after it.
  auto vaults_root = guard_vaults_root(app);
  auto home = vault::folder_safety::home_folder();
  TakenVault taken;
  fs::path canon;
  {
    // One hold for the guard, the check and the take-out, so a vault opened
    // meanwhile is never the one that loses its watcher and index.
    auto s = vault::session(app).lock();
    if (s.poisoned()) return err("Vault session is unavailable");
    QUILL_CHECK(vault::check_open_session(*s, expected_epoch));
    QUILL_TRY(fs::path c, check_reset_target(fs::path(path), *s->root, vaults_root, home));
    canon = std::move(c);
    // The session keeps its root, so `taken.root` stays empty and drop_taken doesn't withdraw the
    // shell's scope for it.
    taken.index = std::move(s->index);
    taken.watcher = std::move(s->watcher);
  }
  // Comes after the lock is released and before the move, so late indexing has finished by the
  // time the folder goes.
  drop_taken(app, std::move(taken));
  return move_folder_to_os_trash(canon);
}

}  // namespace desktop::notes::vault_delete
