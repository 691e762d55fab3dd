// Commands of the vault lifecycle that need no opening: recent vaults, the
// server address, the vaults root, stamps and the open vault's context files.
#include <set>

#include "base/unicode.h"
#include "base/url.h"
#include "core/dispatch.h"
#include "core/error.h"
#include "core/state.h"
#include "platform/shell.h"
#include "vault/settings.h"
#include "vault/vault.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// An empty list gives an empty array rather than null, and the entries keep the order of the list.
Json recent_json(const std::vector<vault::RecentVault>& list) {
  Json out = Json::array();
  for (const auto& r : list) {
    out.push_back(Json{{"path", r.path}, {"name", r.name}, {"openedAt", r.opened_at}});
  }
  return out;
}

// A failure is passed on with its own error; only a success is turned into display text.
Answer path_answer(Result<fs::path> r) {
  if (!r) return std::move(r).take_error();
  return Json(display_path(*r));
}

// A password in the address would land in clear in the settings file. The
// text is also read as if "http://" stood before it, so a bare
// "user:secret@host" is caught too.
bool url_has_credentials(std::string_view text) {
  // Text that does not parse counts as having no credentials, and a user name without a password
  // is enough to count as having them.
  auto with = [](std::optional<url::Url> u) { return u && (!u->username.empty() || !u->password.empty()); };
  if (with(url::parse(text))) return true;
  return text.find("://") == std::string_view::npos && with(url::parse("http://" + std::string(unicode::trim(text))));
}

// A stale or missing vault ends the call through QUILL_TRY before the read. When the read succeeds
// but yields no text, the answer is null, which the caller can tell apart from an empty string.
Answer get_context_file(Call& c, std::string_view name) {
  QUILL_TRY(auto epoch, c.opt<std::uint64_t>("expectedEpoch"));
  QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
  open.index.reset();  // only the root is needed
  QUILL_TRY(auto text, vault::read_vault_context_file(open.root, name));
  return text ? Json(*text) : Json();
}

// Both arguments are read before the open vault is looked up, so a malformed call fails without
// touching the vault.
Answer set_context_file(Call& c, std::string_view name) {
  QUILL_TRY(auto content, c.arg<std::string>("content"));
  QUILL_TRY(auto epoch, c.opt<std::uint64_t>("expectedEpoch"));
  QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
  open.index.reset();
  return answer_from(vault::write_vault_context_file(open.root, name, content));
}

}  // namespace

// The handlers capture nothing and reach all state through the call's app, so the table may keep
// them after this function returns.
void vault::register_commands(CommandTable& t) {
  t.add("get_recent_vaults", Exec::Async, [](Call& c) -> Answer {
    // Folders are examined outside the settings lock (a share that is not
    // reachable can take long); only the removal of the gone ones is saved.
    vault::AppConfig cfg = vault::settings::load_settings(c.app);
    // With no recent entries, the last vault stands in as a single one with opening time 0. It
    // goes into the local copy only and is not saved.
    if (cfg.recent_vaults.empty() && cfg.last_vault && vault::settings::is_existing_folder(*cfg.last_vault))
      cfg.recent_vaults.push_back(vault::RecentVault{*cfg.last_vault, vault::vault_display_name(*cfg.last_vault), 0});
    std::set<std::string> gone;
    for (const auto& r : cfg.recent_vaults)
      if (!vault::settings::is_existing_folder(r.path)) gone.insert(r.path);
    // The answer is filtered from the local copy, so it leaves out the gone folders even if the
    // save below fails.
    std::erase_if(cfg.recent_vaults, [&](const vault::RecentVault& r) { return gone.count(r.path) > 0; });
    if (!gone.empty()) {
      // A failed save is dropped: the list is answered anyway.
      (void)vault::settings::update_settings(c.app, [&](vault::AppConfig& now) {
        // The paths are erased from the record handed in by the update, not from the copy loaded
        // earlier. If A and B were loaded, B is gone and C was added meanwhile, A and C stay
        // saved. Writing the copy back would lose C.
        std::erase_if(now.recent_vaults, [&](const vault::RecentVault& r) { return gone.count(r.path) > 0; });
        return true;
      });
    }
    return recent_json(cfg.recent_vaults);
  });

  t.add("remove_recent_vault", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    // Paths are compared as exact text, so another spelling of the same folder does not match. A
    // path that is not listed is no error.
    auto change = vault::settings::update_settings(c.app, [&](vault::AppConfig& cfg) {
      std::erase_if(cfg.recent_vaults, [&](const vault::RecentVault& r) { return r.path == path; });
      // Without this, removing the only entry would have no visible effect: get_recent_vaults
      // would find the list empty and offer the last vault again.
      if (cfg.last_vault == path) cfg.last_vault.reset();
      return true;
    });
    return answer_from(std::move(change.saved));
  });

  t.add("clear_last_vault", Exec::Async, [](Call& c) -> Answer {
    // The recent list is left alone, so the vault can still be listed there.
    auto change = vault::settings::update_settings(c.app, [](vault::AppConfig& cfg) {
      cfg.last_vault.reset();
      return true;
    });
    return answer_from(std::move(change.saved));
  });

  t.add("get_server_url", Exec::Async, [](Call& c) -> Answer {
    auto cfg = vault::settings::load_settings(c.app);
    return cfg.server_url ? Json(*cfg.server_url) : Json();
  });

  t.add("set_server_url", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto url, c.opt<std::string>("url"));
    // A blank address is treated like an absent one, and both clear the saved value.
    if (url && unicode::trim(*url).empty()) url.reset();
    // This is checked before the update, so a refused address leaves the saved one in place.
    if (url && url_has_credentials(*url)) return err("server URL cannot contain a user name or password");
    auto change = vault::settings::update_settings(c.app, [&](vault::AppConfig& cfg) {
      // The text is stored as it was given; trimming above only decides whether it is blank.
      cfg.server_url = url;
      return true;
    });
    return answer_from(std::move(change.saved));
  });

  t.add("get_vaults_root", Exec::Async,
        [](Call& c) -> Answer { return path_answer(vault::settings::get_vaults_root(c.app)); });
  t.add("reset_vaults_root", Exec::Async,
        [](Call& c) -> Answer { return path_answer(vault::settings::reset_vaults_root(c.app)); });
  // The answer is the path returned by the settings call, which need not be the path passed in.
  t.add("set_vaults_root", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    return path_answer(vault::settings::apply_vaults_root_choice(c.app, fs::path(path)));
  });
  // Waits for the user, so it runs on the blocking pool.
  t.add("pick_vaults_root", Exec::Blocking, [](Call& c) -> Answer {
    if (!c.app.shell) return Error("the folder picker is not available");
    auto picked = c.app.shell->dialogs().pick_folder(platform::DialogOptions{});
    // A dialog closed without a choice is answered with null and leaves the settings unchanged.
    if (!picked) return Json();
    // The picker returns a location that must first become a file path; if it cannot, the root is
    // not changed.
    auto path = platform::location_to_path(*picked);
    if (!path) return Error("invalid folder: " + path.error());
    return path_answer(vault::settings::apply_vaults_root_choice(c.app, *path));
  });
  t.add("list_vaults_root_dirs", Exec::Async, [](Call& c) -> Answer {
    Json out = Json::array();
    for (auto& p : vault::settings::list_vaults_root_dirs(c.app)) out.push_back(std::move(p));
    return out;
  });
  t.add("folder_exists", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    return Json(vault::settings::is_existing_folder(path));
  });

  t.add("peek_vault_stamp", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    // A folder without a readable stamp is answered with null, not with an error.
    auto stamp = vault::peek_vault_stamp_at(path);
    return stamp ? vault::vault_stamp_json(*stamp) : Json();
  });
  // These four commands differ only in the file name and direction; the arguments and the epoch
  // are handled in the two shared helpers.
  t.add("get_vault_config", Exec::Async, [](Call& c) { return get_context_file(c, vault::kVaultConfigFile); });
  t.add("set_vault_config", Exec::Async, [](Call& c) { return set_context_file(c, vault::kVaultConfigFile); });
  t.add("get_vault_types", Exec::Async, [](Call& c) { return get_context_file(c, vault::kVaultTypesFile); });
  t.add("set_vault_types", Exec::Async, [](Call& c) { return set_context_file(c, vault::kVaultTypesFile); });
}

}  // namespace desktop
