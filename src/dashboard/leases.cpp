/*
 * Grants, withdraws and checks the leases that tie a random key to one view path and one vault
 * epoch. Mounting resolves the file without holding a lock, then confirms the vault under the
 * session lock and adds the entry under the table lock.
 */
#include "dashboard/leases.h"

#include "base/hash.h"
#include "core/state.h"
#include "dashboard/resources.h"
#include "dashboard/session.h"
#include "vault/vault.h"

namespace desktop::dashboard {
namespace fs = std::filesystem;
namespace {
struct ViewLeases {
  Locked<std::unordered_map<std::string, ViewMount>> table;
};
}  // namespace

Locked<std::unordered_map<std::string, ViewMount>>& view_leases(App& app) { return app.state<ViewLeases>().table; }

Result<std::string> mount_view(App& app, std::string_view path, std::uint64_t epoch,
                               const std::function<void()>& after_check) {
  if (!is_html_view(path)) return err("not an HTML view");
  QUILL_TRY(fs::path root, pinned_root(app, epoch));
  QUILL_CHECK(resolve_view_resource(root, path));
  if (after_check) after_check();
  // The vault may have been switched while the file was being resolved. This lock is held until
  // return, so the comparison still stands when the lease is added.
  auto session = vault::session(app).lock();
  if (!same_vault(*session, epoch, root)) return err("vault changed");
  auto leases = view_leases(app).lock();
  // Leftovers of other epochs go before the count. Sixteen leases from epoch 4 therefore do not
  // block the first mount under epoch 5.
  std::erase_if(*leases, [&](const auto& entry) { return entry.second.epoch != epoch; });
  if (leases->size() >= kMaxViewLeases) return err("too many mounted HTML views");
  std::string key = uuid_v4();
  leases->emplace(key, ViewMount{std::string(path), epoch});
  return key;
}

void unmount_view(App& app, std::string_view lease, std::uint64_t epoch) {
  auto leases = view_leases(app).lock();
  auto it = leases->find(std::string(lease));
  if (it != leases->end() && it->second.epoch == epoch) leases->erase(it);
}

bool check_view_mount(App& app, std::string_view lease, std::uint64_t epoch, std::string_view path) {
  auto leases = view_leases(app).lock();
  auto it = leases->find(std::string(lease));
  // The path must equal the mounted string byte for byte; another spelling of the same file does
  // not match.
  return it != leases->end() && it->second.epoch == epoch && it->second.path == path;
}

}  // namespace desktop::dashboard
