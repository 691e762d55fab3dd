// The operating system's credential store: generic secrets addressed by a
// service and an account. On Linux the Secret Service (libsecret, default
// collection); with no service reachable at first use, a process-wide memory
// store stands in and says so once in the log. Errors carry the store's own
// text; callers that must not show it map it to their fixed sentences.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace desktop::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored text, nullopt when there is no entry, or the store's error.
  virtual Result<std::optional<std::string>> read(std::string_view service,
                                                  std::string_view account) = 0;
  // Creates or replaces the entry.
  virtual Status save(std::string_view service, std::string_view account,
                      std::string_view value) = 0;
  // A missing entry counts as removed.
  virtual Status remove(std::string_view service, std::string_view account) = 0;
  // Whether entries outlive the process.
  virtual bool persistent() const = 0;
};

// Entries kept in this process only.
class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override;
  Status save(std::string_view service, std::string_view account,
              std::string_view value) override;
  Status remove(std::string_view service, std::string_view account) override;
  bool persistent() const override { return false; }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> entries_;
};

inline constexpr std::chrono::milliseconds kCredentialCallBound{60'000};
// The start of the error text of a call that ran past its bound.
inline constexpr std::string_view kCredentialTimeoutPrefix = "the credential store did not answer within";

// The Secret Service through libsecret; each call gives up (with an error)
// after `bound`, so a prompt nobody answers never holds its caller.
std::shared_ptr<CredentialStore> make_secret_service_store(
    std::chrono::milliseconds bound = kCredentialCallBound);

// True when a session bus is configured (never autolaunched) and a Secret
// Service owns or can be activated on it.
bool secret_service_reachable(std::chrono::milliseconds bound = kCredentialCallBound);

inline constexpr const char* kMemoryFallbackWarning =
    "keychain: this build has no OS credential store; it fell back to memory, so session "
    "tokens will not survive a restart";

// The process's store, chosen at first use: the Secret Service when
// reachable, else the memory store (logging kMemoryFallbackWarning once at
// Error under desktop_lib::keychain).
std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace desktop::platform
