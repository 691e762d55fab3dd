// The two looks at the vault session that every dashboard read makes: the
// root of the vault the caller pinned by its epoch, and, once the file work is
// done, whether that same vault is still open.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"
#include "vault/session.h"

namespace desktop::dashboard {

// "vault changed" for another epoch, "no vault is open" when none is.
Result<std::filesystem::path> pinned_root(App& app, std::uint64_t epoch);

// The session still holds `epoch` and the vault at `root`.
bool same_vault(const vault::VaultSession& s, std::uint64_t epoch, const std::filesystem::path& root);

}  // namespace desktop::dashboard
