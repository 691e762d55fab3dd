// Where the application keeps its data on Linux. Windows' known folders map to
// XDG: roaming application data → $XDG_CONFIG_HOME, local application data →
// $XDG_DATA_HOME, the user profile → $HOME. Tests inject their own.
#pragma once

#include <filesystem>
#include <optional>

namespace desktop::platform {

inline constexpr const char* kAppIdentifier = "com.tovuna.roverazer";

struct KnownFolders {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> roaming;  // ~/.config
  std::optional<std::filesystem::path> local;    // ~/.local/share
  std::optional<std::filesystem::path> cache;    // ~/.cache
  std::optional<std::filesystem::path> runtime;  // $XDG_RUNTIME_DIR

  // Named folders under home; absent when home is.
  std::optional<std::filesystem::path> documents() const;
  std::optional<std::filesystem::path> desktop() const;
  std::optional<std::filesystem::path> downloads() const;

  // The application's own folders: roaming/local + identifier.
  std::optional<std::filesystem::path> app_roaming() const;
  std::optional<std::filesystem::path> app_local() const;
  std::optional<std::filesystem::path> app_log_dir() const;  // app_local()/logs
};

// Read from the environment (HOME, XDG_*), following the XDG defaults.
KnownFolders known_folders_from_env();

// The process-wide folders: from the environment unless a test set others.
const KnownFolders& known_folders();

}  // namespace desktop::platform
