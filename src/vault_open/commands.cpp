// Commands that open vaults and read the vault session.
#include "core/dispatch.h"
#include "vault/folder_safety.h"
#include "vault/vault.h"
#include "vault_open/vault_open.h"

namespace desktop {

namespace {

// Binds command names to the functions that open vaults and read the session, and turns what they
// return into JSON answers. Handlers that take arguments read them from the Call before doing any
// vault work. info_answer serves the commands that must end in a vault or an error, while
// pick_vault and get_last_vault may also find no vault and then answer JSON null.
Answer info_answer(Result<vault_open::VaultInfo> r) {
  if (!r) return std::move(r).take_error();
  return Answer(vault_open::vault_info_json(*r));
}

}  // namespace

void vault_open::register_commands(CommandTable& t) {
  // The openings block on thread joins and lock waits: blocking pool.
  t.add("open_vault", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(std::string path, c.arg<std::string>("path"));
    // Expands a leading ~ and refuses a relative path before anything is opened;
    // open_vault_in_root below passes its path on as given.
    QUILL_TRY(auto folder, vault_open::typed_vault_folder(path, vault::folder_safety::home_folder()));
    return info_answer(vault_open::open_vault_logged(c.app, std::move(folder)));
  });
  t.add("open_vault_in_root", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(std::string path, c.arg<std::string>("path"));
    QUILL_TRY(bool create, c.arg<bool>("create"));
    return info_answer(vault_open::open_vault_in_root(c.app, std::filesystem::path(path), create));
  });
  t.add("create_vault", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(std::string parent, c.arg<std::string>("parent"));
    QUILL_TRY(std::string name, c.arg<std::string>("name"));
    return info_answer(vault_open::create_vault(c.app, std::filesystem::path(parent), name));
  });
  t.add("pick_vault", Exec::Blocking, [](Call& c) -> Answer {
    auto r = vault_open::pick_vault(c.app);
    if (!r) return std::move(r).take_error();
    // The outer Result carries a failure, the inner optional is empty when no folder was picked.
    // An empty one answers null, so a cancelled dialog is not an error.
    if (!*r) return Answer(Json());
    return Answer(vault_open::vault_info_json(**r));
  });
  t.add("is_vault", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(std::string path, c.arg<std::string>("path"));
    return Json(vault::looks_like_vault(std::filesystem::path(path)));
  });
  t.add("get_last_vault", Exec::Async, [](Call& c) -> Answer {
    auto info = vault_open::get_last_vault(c.app);
    return info ? Answer(vault_open::vault_info_json(*info)) : Answer(Json());
  });
  t.add("rebuild_index", Exec::Blocking, [](Call& c) -> Answer {
    // The epoch may be left out; a caller sends it to pin the vault opening it means.
    QUILL_TRY(auto epoch, c.opt<std::uint64_t>("expectedEpoch"));
    return answer_from(vault_open::rebuild_open_index(c.app, epoch));
  });
  t.add("get_vault_epoch", Exec::Async,
        [](Call& c) -> Answer { return Json(vault_open::get_vault_epoch(c.app)); });
  t.add("vault_root_state", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto epoch, c.opt<std::uint64_t>("expectedEpoch"));
    auto r = vault_open::vault_root_state(c.app, epoch);
    if (!r) return std::move(r).take_error();
    return Json(*r);
  });
}

}  // namespace desktop
