// One two-way sync of a bound project folder with the sync server: scan,
// manifest and base state, one decided action per path, the base saved in
// batches, progress on the caller's channel and a summary at the end.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/result.h"
#include "core/dispatch.h"
#include "tarnel_local/files.h"
#include "tarnel_local/sync.h"
#include "tarnel_local/sync_cancel.h"

namespace desktop::tarnel_local {

inline constexpr std::size_t kSyncSaveBatch = 32;

struct SyncRequest {
  std::string project_id;
  std::string server_url;
  std::string token;
  bool read_only = false;
};

// Tests hand in a client of their own (short limits); null takes the shared
// sync client.
Result<SyncSummary> run_project_sync(const SyncRequest& req, const CallChannel& on_event,
                                     std::shared_ptr<http::Client> client = nullptr);

// The folder scan on the blocking pool, raced against the cancel cell.
Result<ProjectScan> scan_raced(const std::filesystem::path& folder, const std::shared_ptr<SyncCancelCell>& cell);

void register_sync_run_commands(CommandTable& t);

}  // namespace desktop::tarnel_local
