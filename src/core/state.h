// Managed state: one instance of each type for the life of the process,
// shared with every command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/locked.h"
#include "core/app_config.h"
#include "core/relaunch.h"
#include "core/runner_state.h"

namespace desktop {

namespace index {
class IndexHandle;
}
namespace vault_open {
class VaultWatcher;
}
struct OAuthPending;

namespace platform {
class Canceller;
class Shell;
}

// The open vault. Only the opening fills it; the epoch never goes down.
struct VaultSession {
  std::optional<std::filesystem::path> root;
  std::shared_ptr<index::IndexHandle> index;
  // Sole owner: releasing it stops and joins the watcher's threads.
  std::shared_ptr<vault_open::VaultWatcher> watcher;
  std::uint64_t epoch = 0;
};

// One dashboard view lease: the vault-relative path as it was mounted and
// the vault epoch it was granted under.
struct ViewMount {
  std::string path;
  std::uint64_t epoch = 0;
};

// Independent locks, taken in this order where several are held.
struct AppState {
  Locked<VaultSession> vault;
  Locked<std::shared_ptr<OAuthPending>> oauth_pending;
  // Stops the one running sign-in listener; a later listen raises it.
  Locked<std::shared_ptr<platform::Canceller>> oauth_listener;
  Locked<std::optional<AppConfig>> config;
  Locked<std::unordered_map<std::string, ViewMount>> views;
};

namespace core::clipboard {
struct ClipboardState {
  // The system clipboard handle, created by the first write.
  Locked<std::shared_ptr<void>> handle;
};
}  // namespace core::clipboard

// The application handle every command and thread reaches the state through.
struct App {
  AppState state;
  core::relaunch::BackgroundLaunch background;
  core::clipboard::ClipboardState clipboard;
  AgentRunnerState runner;
  // Set by the host before the first command can arrive.
  platform::Shell* shell = nullptr;
};

}  // namespace desktop
