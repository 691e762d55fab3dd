// Removing vault folders from the disk, always to the recycle bin:
// `delete_vault`, and behind strict guards `delete_departed_vault` and
// `reset_vault_local_copy`; and forgetting removed vaults in the settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace desktop {
class App;
}

namespace desktop::notes::vault_delete {

namespace fs = std::filesystem;

inline constexpr std::string_view kTrashFailed =
    "Couldn't move the folder to the Trash. Close any Finder dialog and try again, or delete the folder yourself.";
inline constexpr int kTrashAttempts = 3;

// Both answer the target's canonical path or "Refusing to … {path}: {reason}".
Result<fs::path> check_departed_target(const fs::path& path, std::string_view organization_id,
                                       const std::optional<fs::path>& vaults_root, const std::optional<fs::path>& home);
Result<fs::path> check_reset_target(const fs::path& path, const fs::path& open_root,
                                    const std::optional<fs::path>& vaults_root, const std::optional<fs::path>& home);

using Trasher = std::function<Status(const fs::path&)>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Three attempts, 300 ms apart; blocks, so it runs on the blocking pool.
Status move_folder_to_os_trash(const fs::path& path, const Trasher& trasher = {}, const Sleeper& sleep = {});

// Drops every recent entry and the last vault equal to `path` (exact text).
Status forget_vault(App& app, std::string_view path);

// The command bodies.
Status delete_vault(App& app, const std::string& path, const Trasher& trasher = {});
Status delete_departed_vault(App& app, const std::string& path, const std::string& organization_id);
Status reset_vault_local_copy(App& app, const std::string& path, std::optional<std::uint64_t> expected_epoch);

}  // namespace desktop::notes::vault_delete
