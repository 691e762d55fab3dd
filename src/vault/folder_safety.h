// Which folders may serve as a vault or as the vaults root. Every comparison
// is made on comparable forms: canonical when the folder exists, lower-cased.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.h"

namespace desktop::vault::folder_safety {

namespace fs = std::filesystem;

inline constexpr const char* kVaultsFolderName = "ORLA Quill Vaults";

// Components of the comparable form; the root directory is "/".
using Comparable = std::vector<std::string>;
Comparable comparable_path(const fs::path& p);
bool is_same_folder(const fs::path& a, const fs::path& b);
bool is_in_documents(const fs::path& folder, const fs::path& home);

Status check_vault_folder(const fs::path& folder, const std::optional<fs::path>& home);
Status check_vaults_root(const fs::path& root, const std::optional<fs::path>& home);

// The chosen folder itself when it is named like a vaults root or is the
// current root; otherwise "ORLA Quill Vaults" inside it.
fs::path vaults_folder_for(const fs::path& chosen, const std::optional<fs::path>& current_root);

// The message for a vaults root that could not be created (also logged).
std::string vaults_folder_error(const std::error_code& ec, const fs::path& folder,
                                const std::optional<fs::path>& home);

// home/Documents/ORLA Quill Vaults; nothing is created.
Result<fs::path> default_vaults_root();

// The home folder, when the platform knows it.
std::optional<fs::path> home_folder();

}  // namespace desktop::vault::folder_safety
