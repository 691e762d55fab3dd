// Deep-link scheme registration with the desktop: a desktop entry of ours in
// $XDG_DATA_HOME/applications, made the default handler of the scheme.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "base/result.h"
#include "platform/known_folders.h"

namespace desktop::shell {

inline constexpr const char* kDesktopFileName = "com.tovuna.roverazer.desktop";

// The entry that starts `exe` with the URL for each of `schemes`.
std::string desktop_entry_text(const std::filesystem::path& exe, const std::set<std::string>& schemes);

// Writes the entry (for every scheme registered so far in this process) and
// makes it the default for x-scheme-handler/{scheme}.
Status register_url_scheme_handler(const std::string& scheme, const platform::KnownFolders& folders);

}  // namespace desktop::shell
