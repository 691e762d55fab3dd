/*
 * Loads, caches and saves the application's settings as a JSON file, and manages the folder in
 * which vaults are kept. A load answers from the cache on the application handle, or else finds
 * the settings folder, sweeps old temporaries, parses the file and falls back to defaults if that
 * fails. Saves write the file first and update the cache after it. The writer lock is taken before
 * the cache and path locks and spans a whole load-change-save. The vaults-root functions validate
 * a folder, store it through update_settings and then move the `current` link.
 */
#include "vault/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "core/error.h"
#include "core/state.h"
#include "platform/known_folders.h"
#include "vault/folder_safety.h"
#include "vault/note_files.h"
#include "vault/vault.h"

namespace desktop::vault::settings {
namespace {

constexpr const char* kFileName = "config.json";
constexpr const char* kBackupName = "config.json.bak";

// The cached record on the application handle.
struct Cache {
  // Empty until the first load; after that it holds the record last loaded or saved.
  Locked<std::optional<AppConfig>> config;
};
Locked<std::optional<AppConfig>>& cached(App& app) { return app.state<Cache>().config; }

std::mutex g_path_mu;
// Set once a usable folder has been found and then kept, so later calls do not probe the disk
// again. Guarded by g_path_mu.
std::optional<fs::path> g_path;

// Serialises every load-change-save and every file read or write of the
// settings; the cache lock itself is only held to copy.
std::recursive_mutex g_writer;
// Set when the file could not be read; the first save keeps it aside.
bool g_keep_unreadable = false;

void optional_text_into(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_json_string(out, *s);
  } else {
    out += "null";
  }
}

// A missing key and an explicit null both give an empty optional; any other type than a string is
// an error that fails the whole parse.
Result<std::optional<std::string>> optional_text(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return err(json_invalid_type(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<RecentVault> recent_vault(const Json& v) {
  if (!v.is_object()) return err(json_invalid_type(v, "struct RecentVault"));
  RecentVault r;
  // All three fields are required, and testing them here keeps the at() calls below from throwing.
  // Other keys in the entry are ignored.
  for (const char* key : {"path", "name", "openedAt"})
    if (!v.contains(key)) return err(fmt::format("missing field `{}`", key));
  QUILL_TRY(r.path, json_as_string(v.at("path")));
  QUILL_TRY(r.name, json_as_string(v.at("name")));
  QUILL_TRY(r.opened_at, json_as_u64(v.at("openedAt")));
  return r;
}

std::string system_reason(const char* what) { return fmt::format("neither {} nor HOME is set", what); }

// The caller holds g_writer. The cache is looked at again because another thread may have filled
// it while this one waited for that lock.
AppConfig load_locked(App& app) {
  {
    auto g = cached(app).lock();
    if (*g) return **g;
  }
  AppConfig rec;
  auto path = settings_path();
  if (!path) {
    log::warn(log::kCommands, "[config] no settings file ({}) — using defaults for this session", path.error());
  } else {
    // Temporaries of a save that a crash cut short would stay forever.
    vault::note_files::remove_stale_temporaries(path->parent_path(), vault::note_files::SweepDepth::Folder);
    int e = 0;
    auto bytes = vault::note_files::read_regular_file(*path, &e);
    if (!bytes) {
      // A missing file is the normal first start: defaults apply, with no warning and nothing to
      // keep aside.
      if (e != ENOENT) {
        log::warn(log::kCommands, "[config] couldn't read {} ({}) — using defaults", display_path(*path),
                  bytes.error());
        g_keep_unreadable = true;
      }
    } else if (auto parsed = parse_settings(*bytes); !parsed) {
      log::warn(log::kCommands, "[config] {} is not readable JSON ({}) — using defaults", display_path(*path),
                parsed.error());
      g_keep_unreadable = true;
    } else {
      rec = std::move(*parsed);
    }
  }
  // Defaults are cached too, so a damaged file is read and reported once, not at every load.
  auto g = cached(app).lock();
  *g = rec;
  return rec;
}

// Keeps an unreadable settings file beside as `config.json.bak` before it is
// replaced, so a damaged or foreign file is never silently lost.
bool keep_unreadable(const fs::path& path) {
  fs::path bak = path.parent_path() / kBackupName;
  int e = 0;
  auto bytes = vault::note_files::read_regular_file(path, &e);
  std::string failure;
  // Bytes that can be read but did not parse are copied, leaving the original in place until the
  // save replaces it. If reading itself fails, a rename is tried instead, as it needs no access to
  // the content.
  if (bytes) {
    auto s = vault::note_files::replace_file_atomically(bak, *bytes);
    if (!s) failure = s.error();
  } else if (e == ENOENT) {
    return true;  // gone meanwhile: nothing to keep
  } else if (::rename(path.c_str(), bak.c_str()) != 0) {
    failure = last_os_error();
  }
  if (!failure.empty()) {
    log::warn(log::kCommands, "[config] couldn't keep the unreadable settings file as {} ({})", display_path(bak),
              failure);
    return false;
  }
  log::warn(log::kCommands, "[config] kept the unreadable settings file as {}", display_path(bak));
  return true;
}

// The caller holds g_writer. An unreadable file is set aside before the replacement, because
// afterwards its content is gone from this path.
Status save_locked(App& app, const AppConfig& c) {
  QUILL_TRY(fs::path path, settings_path());
  std::string bytes = format_settings(c);
  if (g_keep_unreadable && keep_unreadable(path)) g_keep_unreadable = false;
  auto s = vault::note_files::replace_file_atomically(path, bytes);
  // Returning here leaves the cache at the previous record, so a failed save is not reported by
  // later loads as if it had been stored.
  if (!s) return err(io_error_with_context(io_context("write the settings file", path), s.error()));
  g_keep_unreadable = false;
  auto g = cached(app).lock();
  *g = c;
  return ok_status();
}

// Paths compared as written, component by component.
std::vector<std::string> plain_components(const fs::path& p) {
  // "/a/./b/" gives "/", "a" and "b", the same as "/a/b". Links and ".." are not resolved, so two
  // spellings of one folder can still differ.
  std::vector<std::string> out;
  for (const auto& c : p)
    if (!c.empty() && c.native() != ".") out.push_back(c.native());
  return out;
}

}  // namespace

Status check_settings_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(io_error_with_context(io_context("create the settings folder", folder), ec));
  // Creating a file is the real test: create_directories also succeeds for an existing folder in
  // which we may not write.
  fs::path probe = folder / ".write-test";
  // Never through a link someone left in the folder's place of the probe.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return err(io_error_with_context(io_context("write to the settings folder", folder), last_os_error()));
  ::close(fd);
  ::unlink(probe.c_str());
  return ok_status();
}

Result<fs::path> settings_path() {
  // Held through the probing, so two threads cannot settle on different folders.
  std::lock_guard lock(g_path_mu);
  if (g_path) return *g_path;
  const auto& known = platform::known_folders();
  std::string reason;
  if (auto roaming = known.app_roaming(); !roaming) {
    reason = "Couldn't locate the settings folder: " + system_reason("XDG_CONFIG_HOME");
  } else if (auto s = check_settings_folder(*roaming); s) {
    // The roaming folder is preferred, and the local one is tried only after it failed. If both
    // fail, g_path stays empty and the next call tries again.
    g_path = *roaming / kFileName;
    return *g_path;
  } else {
    reason = s.error();
  }
  log::warn(log::kCommands, "[config] the settings folder is unusable ({}) — falling back to the local app-data folder",
            reason);
  auto local = known.app_local();
  if (!local) return err("Couldn't locate the local app-data folder: " + system_reason("XDG_DATA_HOME"));
  if (auto s = check_settings_folder(*local); !s)
    return err(fmt::format("{} — and the fallback failed too: {}", reason, s.error()));
  log::warn(log::kCommands, "[config] using the fallback settings folder {}", display_path(*local));
  g_path = *local / kFileName;
  return *g_path;
}

#if defined(QUILL_TEST_HOOKS_BUILT)
void reset_settings_path_for_tests() {
  // Same order as a load or save, which holds g_writer when it asks for the path; the reverse
  // order could deadlock.
  std::lock_guard<std::recursive_mutex> w(g_writer);
  std::lock_guard lock(g_path_mu);
  g_path.reset();
  g_keep_unreadable = false;
}
#endif

Result<AppConfig> parse_settings(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return err("expected value at line 1 column 1");
  StrictJsonOptions opts;
  // Picks out the keys this parser reads: those at the top level, where the path is empty, and
  // those of an entry in the list, whose path is "recent_vaults" followed by "[]".
  opts.duplicate_key_filter = [](const std::vector<std::string>& path, std::string_view key) {
    if (path.empty())
      return key == "last_vault" || key == "recent_vaults" || key == "server_url" || key == "vaults_root" ||
             key == "workspace_root";
    return path.size() == 2 && path[0] == "recent_vaults" && path[1] == "[]" &&
           (key == "path" || key == "name" || key == "openedAt");
  };
  QUILL_TRY(Json doc, parse_json_strict(bytes, opts));
  if (!doc.is_object()) return err(json_invalid_type(doc, "struct AppConfig"));
  AppConfig c;
  QUILL_TRY(c.last_vault, optional_text(doc, "last_vault"));
  QUILL_TRY(c.server_url, optional_text(doc, "server_url"));
  // The older name counts as the same key.
  if (doc.contains("vaults_root") && doc.contains("workspace_root")) return err("duplicate field `vaults_root`");
  // Read under either name, but format_settings writes only `vaults_root`, so the next save moves
  // an older file to the current key.
  QUILL_TRY(c.vaults_root, optional_text(doc, doc.contains("workspace_root") ? "workspace_root" : "vaults_root"));
  if (auto it = doc.find("recent_vaults"); it != doc.end()) {
    if (!it->is_array()) return err(json_invalid_type(*it, "a sequence"));
    // One bad entry fails the whole parse, and load_locked then uses defaults and marks the file
    // to be kept aside.
    for (const auto& v : *it) {
      QUILL_TRY(RecentVault r, recent_vault(v));
      c.recent_vaults.push_back(std::move(r));
    }
  }
  return c;
}

// Writes the fixed set of keys in a fixed order, so keys that AppConfig does not hold are dropped
// at the next save. Text goes through append_json_string, so quotes and backslashes in paths
// cannot break the file.
std::string format_settings(const AppConfig& c) {
  std::string out = "{\n  \"last_vault\": ";
  optional_text_into(out, c.last_vault);
  out += ",\n  \"recent_vaults\": ";
  if (c.recent_vaults.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < c.recent_vaults.size(); ++i) {
      const auto& r = c.recent_vaults[i];
      out += "    {\n      \"path\": ";
      append_json_string(out, r.path);
      out += ",\n      \"name\": ";
      append_json_string(out, r.name);
      out += ",\n      \"openedAt\": " + std::to_string(r.opened_at) + "\n    }";
      // A comma follows each entry but the last, since JSON allows none before the closing
      // bracket.
      out += i + 1 < c.recent_vaults.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += ",\n  \"server_url\": ";
  optional_text_into(out, c.server_url);
  out += ",\n  \"vaults_root\": ";
  optional_text_into(out, c.vaults_root);
  out += "\n}";
  return out;
}

// Once the cache is filled this needs no writer lock, so readers do not wait for a save's disk
// work.
AppConfig load_settings(App& app) {
  {
    auto g = cached(app).lock();
    if (*g) return **g;
  }
  std::lock_guard<std::recursive_mutex> w(g_writer);
  return load_locked(app);
}

Status save_settings(App& app, const AppConfig& c) {
  std::lock_guard<std::recursive_mutex> w(g_writer);
  return save_locked(app, c);
}

// One lock covers load, change and save, so two concurrent updates cannot overwrite each other's
// fields. The lock is recursive, so `change` may itself call functions that take it.
SettingsChange update_settings(App& app, const std::function<bool(AppConfig&)>& change) {
  std::lock_guard<std::recursive_mutex> w(g_writer);
  SettingsChange out{load_locked(app), ok_status()};
  // If `change` answers false nothing is written and `saved` stays ok. If the save fails, `record`
  // still carries the changed values although neither file nor cache does.
  if (change(out.record)) out.saved = save_locked(app, out.record);
  return out;
}

bool is_existing_folder(const fs::path& p) {
  struct stat st {};
  // stat follows links, so a link to a folder counts. Any failure, including a missing permission
  // on the way, reads as no folder.
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Changes only the record passed in; the result says whether an entry went, which fits the answer
// update_settings expects from `change`.
bool retain_existing_vaults(AppConfig& c) {
  auto before = c.recent_vaults.size();
  std::erase_if(c.recent_vaults, [](const RecentVault& r) { return !is_existing_folder(r.path); });
  return c.recent_vaults.size() != before;
}

// ---- the vaults root -------------------------------------------------------------

Status switch_vaults_root(App& app, const fs::path& root) {
  // Checks and creates the folder before storing it, so a root that cannot be used never reaches
  // the settings file. The link work comes last and only after a successful save.
  auto home = vault::folder_safety::home_folder();
  QUILL_CHECK(vault::folder_safety::check_vaults_root(root, home));
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return err(vault::folder_safety::vaults_folder_error(ec, root, home));

  std::optional<std::string> previous;
  auto change = update_settings(app, [&](AppConfig& c) {
    // Captured inside the update, so it is the value that this very change replaced.
    previous = c.vaults_root;
    c.vaults_root = display_path(root);
    return true;
  });
  QUILL_CHECK(std::move(change.saved));

  // With no earlier root, or the same one spelled slightly differently, there is no old link to
  // clear.
  if (!previous || plain_components(*previous) == plain_components(root)) return ok_status();
  fs::path old_link = fs::path(*previous) / "current";
  struct stat st {};
  // lstat looks at the entry itself, so a real folder or file named `current` is left alone.
  // Failing to remove the link is only logged, because the new root is already saved.
  if (::lstat(old_link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(old_link.c_str()) != 0)
    log::warn(log::kCommands, "[vault] couldn't remove the old `current` link: {}", last_os_error());
  std::optional<fs::path> open_root;
  {
    // Held just long enough to copy the path, so the link is made without blocking other users of
    // the session.
    auto s = session(app).lock();
    open_root = s->root;
  }
  if (open_root) vault::link_current_vault(root, *open_root);
  return ok_status();
}

Result<fs::path> apply_vaults_root_choice(App& app, const fs::path& chosen) {
  auto home = vault::folder_safety::home_folder();
  QUILL_CHECK(vault::folder_safety::check_vaults_root(chosen, home));
  auto current = load_settings(app).vaults_root;
  // The folder stored may differ from the one chosen, so the caller gets the resulting path back,
  // and switch_vaults_root checks that one again.
  fs::path root = vault::folder_safety::vaults_folder_for(
      chosen, current ? std::optional<fs::path>(fs::path(*current)) : std::nullopt);
  QUILL_CHECK(switch_vaults_root(app, root));
  return root;
}

Result<fs::path> reset_vaults_root(App& app) {
  QUILL_TRY(fs::path root, vault::folder_safety::default_vaults_root());
  QUILL_CHECK(switch_vaults_root(app, root));
  return root;
}

// Can write as well as read: with no stored root, or one that fails its check, it switches to the
// default and saves that. A stored root that passes check_vault_folder is created if missing and
// returned. One that fails it is replaced by its kVaultsFolderName subfolder, which is saved too.
Result<fs::path> get_vaults_root(App& app) {
  auto home = vault::folder_safety::home_folder();
  auto c = load_settings(app);
  std::optional<fs::path> candidate;
  if (c.vaults_root && vault::folder_safety::check_vaults_root(*c.vaults_root, home)) candidate = fs::path(*c.vaults_root);
  if (!candidate) return reset_vaults_root(app);
  if (vault::folder_safety::check_vault_folder(*candidate, home)) {
    std::error_code ec;
    fs::create_directories(*candidate, ec);
    if (ec) return err(vault::folder_safety::vaults_folder_error(ec, *candidate, home));
    return *candidate;
  }
  fs::path root = *candidate / vault::folder_safety::kVaultsFolderName;
  QUILL_CHECK(switch_vaults_root(app, root));
  return root;
}

// Lists one level, in whatever order the file system gives. An unset or unopenable root gives an
// empty list, and an error midway ends the listing with what was found so far.
std::vector<std::string> list_vaults_root_dirs(App& app) {
  auto c = load_settings(app);
  std::vector<std::string> out;
  if (!c.vaults_root) return out;
  fs::path root(*c.vaults_root);
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return out;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().native();
    if (name.starts_with('.')) continue;
    std::error_code sec;
    // symlink_status does not follow links, so a link such as `current` is left out even when it
    // leads to a folder.
    if (it->symlink_status(sec).type() != fs::file_type::directory) continue;
    out.push_back(display_path(root / name));
  }
  return out;
}

}  // namespace desktop::vault::settings
