/*
 * Resolves the user's home and XDG base folders from environment variables and derives the
 * application's own folders from them. A folder that can't be determined stays absent, and that
 * absence passes through each derived path instead of turning into a relative one. The
 * process-wide set is computed on first request and kept behind a mutex.
 */
#include "platform/known_folders.h"

#include <cstdlib>
#include <mutex>

namespace desktop::platform {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so the caller's default applies.
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  // XDG asks for absolute paths; relative ones are ignored.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> under(const std::optional<fs::path>& base, const char* name) {
  if (!base) return std::nullopt;
  return *base / name;
}

std::mutex g_mu;
std::optional<KnownFolders> g_override;

}  // namespace

std::optional<fs::path> KnownFolders::documents() const { return under(home, "Documents"); }
std::optional<fs::path> KnownFolders::desktop() const { return under(home, "Desktop"); }
std::optional<fs::path> KnownFolders::downloads() const { return under(home, "Downloads"); }
std::optional<fs::path> KnownFolders::app_roaming() const { return under(roaming, kAppIdentifier); }
std::optional<fs::path> KnownFolders::app_local() const { return under(local, kAppIdentifier); }
std::optional<fs::path> KnownFolders::app_log_dir() const { return under(app_local(), "logs"); }

KnownFolders known_folders_from_env() {
  KnownFolders k;
  k.home = env_path("HOME");
  k.roaming = env_path("XDG_CONFIG_HOME");
  // With HOME=/home/u and no usable XDG_CONFIG_HOME this gives /home/u/.config; without a home it
  // stays absent.
  if (!k.roaming) k.roaming = under(k.home, ".config");
  k.local = env_path("XDG_DATA_HOME");
  if (!k.local && k.home) k.local = *k.home / ".local" / "share";
  k.cache = env_path("XDG_CACHE_HOME");
  if (!k.cache) k.cache = under(k.home, ".cache");
  // The runtime folder has no default under home: unset means absent.
  k.runtime = env_path("XDG_RUNTIME_DIR");
  return k;
}

const KnownFolders& known_folders() {
  std::lock_guard lock(g_mu);
  // The environment is read once; later changes to the variables have no effect here.
  if (!g_override) g_override = known_folders_from_env();
  return *g_override;
}

#if defined(QUILL_TEST_HOOKS_BUILT)
void set_known_folders_for_tests(KnownFolders f) {
  std::lock_guard lock(g_mu);
  g_override = std::move(f);
}
#endif

}  // namespace desktop::platform
