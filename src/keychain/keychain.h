// The front end's secrets (session tokens, the remembered password) as a
// plain key-value view of the system credential store: every entry lives
// under the application identifier as its service, with the caller's key as
// the account. Keys and values are never logged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/dispatch.h"
#include "platform/credential_store.h"
#include "platform/known_folders.h"

namespace desktop::keychain {

// The application identifier.
inline constexpr std::string_view kService = platform::kAppIdentifier;

// One entry of the store, addressed by (service, key).
struct Entry {
  std::shared_ptr<platform::CredentialStore> store;
  std::string key;
};

Result<Entry> keychain_entry(std::string_view key);
Result<std::optional<std::string>> keychain_read(std::string_view key);
Status keychain_write(std::string_view key, std::string_view value);
Status keychain_remove(std::string_view key);

void register_commands(CommandTable& t);

}  // namespace desktop::keychain
