// The open vault as the application handle keeps it. Only the opening fills
// it; the epoch never goes down.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/locked.h"

namespace desktop {

class App;

namespace index {
class IndexHandle;
}
namespace vault_open {
class VaultWatcher;
}

namespace vault {

struct VaultSession {
  std::optional<std::filesystem::path> root;
  std::shared_ptr<index::IndexHandle> index;
  // Sole owner: releasing it stops and joins the watcher's threads.
  std::shared_ptr<vault_open::VaultWatcher> watcher;
  std::uint64_t epoch = 0;
};

// The session of `app`. Taken before the settings' and the view leases'
// locks where several are held.
Locked<VaultSession>& session(App& app);

}  // namespace vault
}  // namespace desktop
