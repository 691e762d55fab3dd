// Model providers and completions: profiles in providers.json with their
// keys in the credential store, model listing, streamed chat completions
// under a run table of at most eight.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/pool.h"
#include "base/result.h"
#include "core/dispatch.h"
#include "platform/credential_store.h"

namespace desktop::tarnel_provider {

enum class ProviderKind { OpenRouter, EuRouter, Ollama, LmStudio, Custom };

std::string_view kind_name(ProviderKind k);
std::optional<ProviderKind> kind_from_name(std::string_view name);
bool is_fixed_kind(ProviderKind k);
bool is_local_kind(ProviderKind k);

struct ProviderProfile {
  std::string id;
  std::string name;
  ProviderKind kind = ProviderKind::Custom;
  std::string base_url;
  bool key_present = false;
};

// The record as commands receive it: type checks only.
Result<ProviderProfile> deserialize_provider_profile(const Json& v);
// {id, name, kind, baseUrl, keyPresent}
Json serialize_provider_profile(const ProviderProfile& p);

// --- the settings file ----------------------------------------------------

struct StoredProfile {
  std::string id;
  std::string name;
  ProviderKind kind = ProviderKind::Custom;
  std::string base_url;
  std::optional<std::string> credential_binding;
};

struct ProfilesFile {
  unsigned version = 1;
  std::vector<StoredProfile> profiles;
};

inline constexpr std::size_t kSettingsFileLimit = 524'288;
inline constexpr std::size_t kProfileLimit = 32;

// The file system calls of a settings write; tests fail them.
struct SettingsFileOps {
  std::function<bool(int fd, std::string_view bytes)> write_all;
  std::function<bool(int fd)> flush;
  std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};
SettingsFileOps default_settings_file_ops();

Result<std::filesystem::path> local_app_data_dir();
Result<std::filesystem::path> provider_settings_dir(const std::filesystem::path& base, bool create);
Result<ProfilesFile> read_provider_settings(const std::filesystem::path& base);
// The checks of a read on the file's bytes.
Result<ProfilesFile> decode_provider_settings(std::string_view text);
Status write_provider_settings(const std::filesystem::path& base, const ProfilesFile& file);
// The exact bytes written.
Result<std::string> encode_provider_settings(const ProfilesFile& file);

// One optional text member of an indented object (two spaces a level).
struct PrettyObject {
  std::string& out;
  int depth = 1;  // of the members
  bool has_members = false;
};
Status serialize_optional_string_field(PrettyObject& obj, std::string_view key,
                                       const std::optional<std::string>& value);

Result<std::string> normalize_profile_id(std::string_view text);
Result<ProviderProfile> validate_provider_profile(ProviderProfile p);
Result<ProviderProfile> validate_probe_profile(ProviderProfile p);
Result<ProviderProfile> stored_profile_view(const StoredProfile& s);

// --- credentials ----------------------------------------------------------

inline constexpr const char* kCredentialService = "com.tovuna.roverazer.tarnel";

// The provider keys' view of the credential store, with fixed sentences.
class ProviderCredentials {
 public:
  explicit ProviderCredentials(platform::CredentialStore& store) : store_(store) {}
  Result<std::optional<std::string>> read(std::string_view account);
  Status save(std::string_view account, std::string_view text);
  Status remove(std::string_view account);

 private:
  platform::CredentialStore& store_;
};

std::string credential_binding(ProviderKind kind, std::string_view base_url);
bool key_rule_ok(std::string_view key);
std::string encode_credential_record(std::string_view binding, std::string_view key);
std::optional<std::string> parse_credential_record(std::string_view text, const ProviderProfile& profile);

// --- operations (each under the settings lock) ----------------------------

struct LoadedProfile {
  ProviderProfile profile;
  std::optional<std::string> key;
};

Result<std::vector<ProviderProfile>> list_provider_profiles(const std::filesystem::path& base,
                                                            platform::CredentialStore& store);
Result<ProviderProfile> save_provider_profile(const std::filesystem::path& base, ProviderProfile profile,
                                              const std::optional<std::string>& api_key,
                                              platform::CredentialStore& store);
Status delete_provider_profile(const std::filesystem::path& base, std::string_view id,
                               platform::CredentialStore& store);
Result<LoadedProfile> load_profile_with_credential(const std::filesystem::path& base, std::string_view id,
                                                   platform::CredentialStore& store);
Result<std::optional<std::string>> stored_key_for_probe(const std::filesystem::path& base,
                                                        const ProviderProfile& probed,
                                                        platform::CredentialStore& store);

// Runs `job` on the blocking pool and waits; a job that ends without a
// result answers "Provider storage operation failed".
template <class T>
Result<T> run_provider_storage(std::function<Result<T>()> job) {
  auto [tx, rx] = one_shot<Result<T>>();
  blocking_pool().spawn([tx = std::make_shared<OneShotSender<Result<T>>>(std::move(tx)), job = std::move(job)] {
    try {
      tx->send(job());
    } catch (...) {
      // Dropped unsent: the caller reports the failed job.
    }
  });
  auto out = rx.recv();
  if (!out) return err("Provider storage operation failed");
  return std::move(*out);
}

// --- completion runs ------------------------------------------------------

inline constexpr std::size_t kMaxActiveCompletions = 8;

bool run_id_ok(std::string_view id);

class CompletionRun {
 public:
  CompletionRun(std::string id, std::shared_ptr<std::atomic<bool>> flag) : id_(std::move(id)), flag_(std::move(flag)) {}
  ~CompletionRun();
  CompletionRun(CompletionRun&& o) noexcept = default;
  CompletionRun(const CompletionRun&) = delete;
  CompletionRun& operator=(const CompletionRun&) = delete;
  CompletionRun& operator=(CompletionRun&&) = delete;
  bool cancelled() const { return flag_ && flag_->load(); }
  const std::string& id() const { return id_; }

 private:
  std::string id_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

Result<std::unique_ptr<CompletionRun>> register_completion_run(std::string_view id);
Result<bool> cancel_completion(std::string_view id);
std::size_t active_completion_count();

// The body of tarnel_complete, after the bridge has decoded its arguments.
Answer run_completion(const Json& request, CallChannel on_event);

void register_commands(CommandTable& t);

}  // namespace desktop::tarnel_provider
