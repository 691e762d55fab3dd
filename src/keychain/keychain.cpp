#include "keychain/keychain.h"

#include <fmt/format.h>

#include <mutex>

namespace desktop::keychain {
namespace {

// Choosing the process's store is what says, once and in the store's own
// words, that it fell back to memory; it happens before the first handle.
void warn_if_mock_credential_store() {
  static std::once_flag once;
  std::call_once(once, [] { (void)platform::system_credential_store()->persistent(); });
}

}  // namespace

Result<Entry> keychain_entry(std::string_view key) {
  warn_if_mock_credential_store();
  // The store names entries by C strings: a NUL would cut the key and let
  // two keys share one entry.
  if (key.find('\0') != std::string_view::npos)
    return err(fmt::format("keychain entry ({}): key holds a NUL character", key));
  return Entry{platform::system_credential_store(), std::string(key)};
}

Result<std::optional<std::string>> keychain_read(std::string_view key) {
  QUILL_TRY(Entry e, keychain_entry(key));
  auto got = e.store->read(kService, e.key);
  if (!got) return err(fmt::format("keychain get ({}): {}", key, got.error()));
  return got;
}

Status keychain_write(std::string_view key, std::string_view value) {
  QUILL_TRY(Entry e, keychain_entry(key));
  auto saved = e.store->save(kService, e.key, value);
  if (!saved) return err(fmt::format("keychain set ({}): {}", key, saved.error()));
  return ok_status();
}

Status keychain_remove(std::string_view key) {
  QUILL_TRY(Entry e, keychain_entry(key));
  auto removed = e.store->remove(kService, e.key);
  if (!removed) return err(fmt::format("keychain delete ({}): {}", key, removed.error()));
  return ok_status();
}

void register_commands(CommandTable& t) {
  // A store call may wait on the store (an unlock, within the store's bound):
  // all three run on the blocking pool.
  t.add("keychain_get", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto key, c.arg<std::string>("serviceKey"));
    QUILL_TRY(auto value, keychain_read(key));
    return value ? Answer(Json(std::move(*value))) : Answer(Json());
  });
  t.add("keychain_set", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto key, c.arg<std::string>("serviceKey"));
    QUILL_TRY(auto value, c.arg<std::string>("value"));
    return answer_from(keychain_write(key, value));
  });
  t.add("keychain_delete", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto key, c.arg<std::string>("serviceKey"));
    return answer_from(keychain_remove(key));
  });
}

}  // namespace desktop::keychain
