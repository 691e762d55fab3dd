// The vault statistics: counts and sizes of notes, attachments and other
// files, index and history figures, the largest files and heaviest
// histories, and the activity of recent days and weeks.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/sqlite.h"
#include "checks/checks.h"
#include "checks/vault_walk.h"
#include "index/index.h"

namespace desktop::checks::stats {

namespace fs = std::filesystem;
using checks::LiveDocs;
using checks::WalkEntry;

inline constexpr std::int64_t kDayMs = 86'400'000;
inline constexpr std::int64_t kWeekMs = 604'800'000;
inline constexpr std::int64_t kMonthMs = 2'592'000'000;
inline constexpr std::size_t kWeeks = 12;
inline constexpr std::size_t kDays = 371;
inline constexpr std::size_t kTopN = 10;

struct CountBytes {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
};

struct HistoryEntry {
  std::string doc_id;
  std::optional<std::string> path;
  std::int64_t updates = 0;
  std::int64_t bytes = 0;
};

struct Activity {
  std::int64_t modified_last_7d = 0;
  std::int64_t modified_last_30d = 0;
  std::array<std::int64_t, kWeeks> weeks{};
  std::array<std::int64_t, kDays> days{};
};

struct VaultStats {
  std::int64_t computed_at = 0;
  CountBytes notes;
  std::int64_t empty_notes = 0;
  std::int64_t folders = 0;
  CountBytes attachments;
  CountBytes other_files;
  std::int64_t tags = 0;
  std::int64_t links = 0;
  std::int64_t broken_links = 0;
  std::int64_t index_bytes = 0;
  std::int64_t index_files = 0;
  std::int64_t extracted_text_bytes = 0;
  std::int64_t history_docs = 0;
  std::int64_t history_updates = 0;
  std::int64_t history_bytes = 0;
  std::int64_t orphan_docs = 0;
  std::int64_t orphan_bytes = 0;
  std::vector<WalkEntry> largest_notes;
  std::vector<WalkEntry> largest_files;
  std::vector<HistoryEntry> heaviest_history;
  Activity activity;
};

// Places one note's modification time into the buckets, measured from `now`.
void add_activity(Activity& a, std::int64_t mtime, std::int64_t now, std::optional<std::int64_t> today_start);

// Stable: size descending, then path; at most ten.
std::vector<WalkEntry> keep_largest(std::vector<WalkEntry> entries);

// `.context/index.sqlite` with its "-wal" and "-shm" files; missing ones count 0.
std::int64_t index_disk_bytes(const fs::path& root);

// What the report needs of the index, read in one short hold of the lock.
struct StatsIndexData {
  std::vector<checks::IndexNoteRow> rows;
  index::LinkCounts links;
  std::vector<index::DocHistory> history;
  std::int64_t tags = 0;
  index::FileIndexSizes file_sizes;
};
Result<StatsIndexData> read_stats_index_data(sql::Db& db);

VaultStats compute_vault_stats(const fs::path& root, StatsIndexData data, const LiveDocs& live,
                               std::optional<std::int64_t> today_start, std::int64_t now);

// The whole report; the index lock is held only while the index is read.
Result<VaultStats> collect_vault_stats(const fs::path& root, index::IndexHandle& handle, const LiveDocs& live,
                                       std::optional<std::int64_t> today_start);

Json vault_stats_json(const VaultStats& s);

}  // namespace desktop::checks::stats
