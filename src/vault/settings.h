// The application's settings file `config.json`: where it lives, its strict
// reader and exact writer, the cached copy on the application handle, and the vaults root
// kept in it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "vault/app_config.h"

namespace desktop {
class App;
}

namespace desktop::vault::settings {

namespace fs = std::filesystem;

// The settings file's path, decided once per process: the roaming app folder,
// or the local one when that cannot be created or written.
Result<fs::path> settings_path();
// Creates the folder and proves it writable with `.write-test`.
Status check_settings_folder(const fs::path& folder);

// The record in a settings document; the error describes the fault.
Result<AppConfig> parse_settings(std::string_view bytes);
// The exact bytes written for a record.
std::string format_settings(const AppConfig& c);

// A copy of the cached settings, read from the file on first use; never
// fails (faults give the defaults).
AppConfig load_settings(App& app);
// Replaces the file atomically and then the cache.
Status save_settings(App& app, const AppConfig& c);

struct SettingsChange {
  AppConfig record;  // the settings after the change
  Status saved;      // the save's outcome (success when none was asked for)
};
// Load, change and save as one step under the settings writer lock, so that
// concurrent changes never undo each other. `change` answers whether to save;
// it runs under the lock, so it should do no slow work of its own.
SettingsChange update_settings(App& app, const std::function<bool(AppConfig&)>& change);

// Entries whose folder exists (links followed), in order; true when any went.
bool retain_existing_vaults(AppConfig& c);
// True when the path names a folder after following links; never fails.
bool is_existing_folder(const fs::path& p);

// ---- the vaults root -------------------------------------------------------------

Status switch_vaults_root(App& app, const fs::path& root);
Result<fs::path> apply_vaults_root_choice(App& app, const fs::path& chosen);
Result<fs::path> get_vaults_root(App& app);
Result<fs::path> reset_vaults_root(App& app);
std::vector<std::string> list_vaults_root_dirs(App& app);

}  // namespace desktop::vault::settings
