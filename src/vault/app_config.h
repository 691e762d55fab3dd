// The settings record kept in `config.json` of the settings folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace desktop::vault {

struct RecentVault {
  std::string path;
  std::string name;
  std::uint64_t opened_at = 0;  // ms since the Unix epoch; `openedAt` in the file

  bool operator==(const RecentVault&) const = default;
};

struct AppConfig {
  std::optional<std::string> last_vault;
  std::vector<RecentVault> recent_vaults;  // newest first, unique paths, at most 10
  std::optional<std::string> server_url;
  std::optional<std::string> vaults_root;  // also read from `workspace_root`

  bool operator==(const AppConfig&) const = default;
};

}  // namespace desktop::vault
