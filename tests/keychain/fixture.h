// Runs the keychain commands through the command table, as the bridge does.
#pragma once

#include "core/state.h"
#include "keychain/keychain.h"
#include "support/run_command.h"

namespace desktop::keychain_test {

inline const CommandTable& table() {
  static const CommandTable t = [] {
    CommandTable t;
    keychain::register_commands(t);
    return t;
  }();
  return t;
}

inline Answer call(const std::string& command, Json args) {
  static App app;
  return test::run_command(app, table(), command, std::move(args), Exec::Blocking);
}

inline Answer get(const std::string& key) { return call("keychain_get", Json{{"serviceKey", key}}); }
inline Answer set(const std::string& key, const std::string& value) {
  return call("keychain_set", Json{{"serviceKey", key}, {"value", value}});
}
inline Answer del(const std::string& key) { return call("keychain_delete", Json{{"serviceKey", key}}); }

// The values the front end relies on getting back unchanged.
inline std::vector<std::string> awkward_values() {
  return {
      R"({"scope":"https://collab.example","password":"p\"w\\d"})",
      std::string("before\0after", 12),
      "Grüße, 日本語, emoji 😀",
      "",
      std::string(64 * 1024, 'v'),
  };
}

}  // namespace desktop::keychain_test
