/*
 * Pins a vault root to an epoch and later confirms it: pinned_root returns a copy and releases the
 * lock, so callers use same_vault after their file work.
 */
#include "dashboard/session.h"

#include "vault/vault.h"

namespace desktop::dashboard {
namespace fs = std::filesystem;

Result<fs::path> pinned_root(App& app, std::uint64_t epoch) {
  auto s = vault::session(app).lock();
  if (s->epoch != epoch) return err("vault changed");
  if (!s->root) return err("no vault is open");
  return *s->root;
}

bool same_vault(const vault::VaultSession& s, std::uint64_t epoch, const fs::path& root) {
  return s.epoch == epoch && s.root && vault::normalize_path(*s.root) == vault::normalize_path(root);
}

}  // namespace desktop::dashboard
