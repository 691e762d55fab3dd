// Opening a vault: the per-vault watcher record, the opening step with its
// publish order under the session lock, the background index thread, and the
// session readers that need no index lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/result.h"
#include "index/index.h"
#include "platform/recursive_watcher.h"
#include "vault_open/extract_worker.h"

namespace desktop {

class App;

class CommandTable;
namespace fs = std::filesystem;

namespace vault_open {

// The open vault's background work: native watcher, debounce thread and
// extraction worker. Dropping it stops the debounce thread (joined), ends the
// native watcher, then stops and joins the extraction worker.
class VaultWatcher {
 public:
  VaultWatcher(std::unique_ptr<platform::RecursiveWatcher> native, std::shared_ptr<std::atomic<bool>> stop,
               std::thread thread, std::unique_ptr<extract_worker::ExtractWorker> extractor);
  ~VaultWatcher();
  VaultWatcher(const VaultWatcher&) = delete;
  VaultWatcher& operator=(const VaultWatcher&) = delete;

  // The way into the extraction worker for everyone outside the watcher.
  const index::ExtractSender& job_sender() const { return extractor_->sender(); }

 private:
  std::unique_ptr<platform::RecursiveWatcher> native_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
  std::unique_ptr<extract_worker::ExtractWorker> extractor_;
};

struct OpenTiming {
  std::uint64_t index_open_ms = 0;
  std::uint64_t watcher_ms = 0;
  std::uint64_t publish_ms = 0;
  std::uint64_t config_ms = 0;
  std::uint64_t total_ms = 0;
};

struct VaultInfo {
  std::string path;
  std::string name;
  std::uint64_t epoch = 0;
  std::optional<OpenTiming> timing;
};

// Names a vault folder: its last component, or the whole path without
// trailing separators when that component is not valid Unicode.
VaultInfo vault_info(const fs::path& folder, std::uint64_t epoch);
Json vault_info_json(const VaultInfo& info);

struct IndexReady {
  std::string path;
  std::uint64_t epoch = 0;
  bool ok = false;
  std::uint64_t ms = 0;
  std::uint64_t skipped = 0;
};
Json index_ready_json(const IndexReady& r);
void emit_index_ready(platform::Shell* shell, const IndexReady& r);

// Whole milliseconds of a duration, truncated.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d);

// The folder a typed path names: "~" is the home folder and "~/rest" lies
// under it (other "~name" forms stay as typed). A path still relative after
// that is refused rather than read against the working folder.
Result<fs::path> typed_vault_folder(std::string_view typed, const std::optional<fs::path>& home);

// Makes `folder` the open vault. After the publish the vault stays open
// whatever follows; failures to record it in the settings or to announce it
// are logged, not answered.
Result<VaultInfo> open_vault_at(App& app, fs::path folder);
// The same, logging a failure.
Result<VaultInfo> open_vault_logged(App& app, fs::path folder);

// ---- the index thread ------------------------------------------------------------

inline constexpr int kRebuildRetries = 3;

// True for a database error worth retrying ("locked" or "busy", any case).
bool is_transient_index_error(std::string_view text);

// Runs `attempt` and retries it on transient errors, sleeping 500, 1000 and
// 2000 ms before the retries.
Result<index::RebuildReport> rebuild_with_retries(const std::function<Result<index::RebuildReport>()>& attempt,
                                                  const std::function<void(std::chrono::milliseconds)>& sleep,
                                                  const fs::path& folder);

// The outcome as `index-ready` reports it, with the reconcile's jobs handed on.
IndexReady finish_reconcile(Result<index::RebuildReport> result, const fs::path& folder, std::uint64_t epoch,
                            const index::ExtractSender* jobs);

struct IndexThreadArgs {
  OneShotSender<bool> started;
  std::optional<index::ExtractSender> jobs;
  platform::Shell* shell = nullptr;
  fs::path folder;
  std::shared_ptr<index::IndexHandle> index;
  std::uint64_t epoch = 0;
  // Set at shutdown: the pass rolls back and reports nothing.
  std::shared_ptr<std::atomic<bool>> stop;
  // Set by the thread as it ends.
  std::shared_ptr<std::atomic<bool>> done;
};
void index_vault_in_background(IndexThreadArgs args);

// ---- session readers -------------------------------------------------------------

std::uint64_t get_vault_epoch(App& app);
// The guard for commands that need no index: the pinned epoch, then an open
// root; answers a copy of the root (also while the index is taken out).
Result<fs::path> open_vault_root(App& app, std::optional<std::uint64_t> expected_epoch);
// "dir", "not-dir" or "missing", after the guard.
Result<std::string> vault_root_state(App& app, std::optional<std::uint64_t> expected_epoch);

// Ends the vaults' background work at shutdown: every index pass still under
// way (also of a vault opened before) and the open vault's threads are
// stopped and joined; the session keeps its root and index.
void close_vault_work(App& app);

// Rebuilds the open vault's index now and reports `index-ready`.
Status rebuild_open_index(App& app, std::optional<std::uint64_t> expected_epoch);

// ---- creating and picking ----------------------------------------------------------

// The first free folder among `name`, `name 2` … `name 99` under `parent`.
std::optional<fs::path> free_vault_folder(const fs::path& parent, std::string_view name);
Result<VaultInfo> create_vault(App& app, const fs::path& parent, std::string_view name);
// Nothing when the picker was cancelled.
Result<std::optional<VaultInfo>> pick_vault(App& app);
Result<VaultInfo> open_vault_in_root(App& app, const fs::path& folder, bool create);
// The last vault while its folder exists, described under the current epoch.
std::optional<VaultInfo> get_last_vault(App& app);

// Adds the module's commands to the one dispatcher table.
void register_commands(CommandTable& t);

}  // namespace vault_open
}  // namespace desktop
