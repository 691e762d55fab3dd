// A shell without windows for command tests: events go nowhere, work for the
// main thread runs at once, dialogs answer from a script, and withdrawn vault
// scopes are recorded.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/dialogs.h"
#include "platform/known_folders.h"
#include "platform/shell.h"
#include "vault/settings.h"
#include "seams/platform.h"
#include "seams/vault.h"

namespace desktop::test {

class FakeShell final : public platform::Shell {
 public:
  void emit(std::string_view, const Json&) override {}
  Status run_on_main(std::function<void()> f) override {
    f();
    return ok_status();
  }
  platform::Dialogs& dialogs() override { return dialogs_; }
  void withdraw_vault_scope(const std::filesystem::path& folder) override { withdrawn.push_back(folder); }
  platform::ScriptedDialogs dialogs_;
  std::vector<std::filesystem::path> withdrawn;
};

// Home, configuration and data folders under `t` (home is created), with the
// settings file looked up afresh; `restore_known_folders` undoes it.
inline std::filesystem::path use_known_folders_under(const std::filesystem::path& t) {
  const auto home = t / "home";
  std::filesystem::create_directories(home);
  platform::KnownFolders k;
  k.home = home;
  k.roaming = t / "roaming";
  k.local = t / "local";
  platform::set_known_folders_for_tests(k);
  vault::settings::reset_settings_path_for_tests();
  return home;
}

inline void restore_known_folders() {
  platform::set_known_folders_for_tests(platform::known_folders_from_env());
  vault::settings::reset_settings_path_for_tests();
}

}  // namespace desktop::test
