/*
 * Checks which folders are derived from HOME and the XDG variables, restoring the environment
 * afterwards.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace desktop::platform {
namespace {

// Sets the variable, or unsets it for a null v, and the destructor restores the earlier state,
// including unset. The old value is copied first because setenv may invalidate the pointer from
// getenv.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  EnvGuard(const char* n, const char* v) : name(n) {
    if (const char* o = std::getenv(n)) old = o;
    if (v) {
      setenv(n, v, 1);
    } else {
      unsetenv(n);
    }
  }
  ~EnvGuard() {
    if (old) {
      setenv(name.c_str(), old->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
};

// An unset config variable falls back to .config under HOME, and a relative runtime folder is
// dropped.
TEST(KnownFolders, XdgAndDefaults) {
  EnvGuard h("HOME", "/home/u"), c("XDG_CONFIG_HOME", nullptr), d("XDG_DATA_HOME", "/data"),
      r("XDG_RUNTIME_DIR", "relative/ignored");
  auto k = known_folders_from_env();
  EXPECT_EQ(k.app_roaming(), std::filesystem::path("/home/u/.config/com.tovuna.roverazer"));
  EXPECT_EQ(k.app_log_dir(), std::filesystem::path("/data/com.tovuna.roverazer/logs"));
  EXPECT_EQ(k.documents(), std::filesystem::path("/home/u/Documents"));
  EXPECT_FALSE(k.runtime.has_value());
}

}  // namespace
}  // namespace desktop::platform
