/*
 * Builds the statistics report of a vault and turns it into JSON. The collecting call fixes the
 * current time, reads the index figures through the handle, and then passes both to the computing
 * step, which walks the disk with the note rows and fills one result. The walk has to come before
 * the history pass, because that pass resolves document ids through the map the walk produces.
 * Totals are summed over full lists, while the ranked lists are cut to the top entries afterwards.
 */
#include "checks/stats.h"

#include <sys/stat.h>

#include <algorithm>

namespace desktop::checks::stats {

// Buckets run oldest first, so the last slot is the current one. Weeks are rolling spans back from
// `now`: a note 8 days old gives 691,200,000 / 604,800,000 = 1 and lands in weeks[10]. Notes older
// than the range are left out of the buckets.
void add_activity(Activity& a, std::int64_t mtime, std::int64_t now, std::optional<std::int64_t> today_start) {
  const std::int64_t diff = now - mtime;  // negative for a time in the future
  if (diff < kWeekMs) ++a.modified_last_7d;
  if (diff < kMonthMs) ++a.modified_last_30d;
  // Future times are clamped to week 0. Without that, a time two weeks ahead would give -2 and
  // index slot 13 of 12.
  const std::int64_t week = diff < 0 ? 0 : diff / kWeekMs;
  if (week <= static_cast<std::int64_t>(kWeeks) - 1) ++a.weeks[kWeeks - 1 - static_cast<std::size_t>(week)];
  constexpr auto last_day = static_cast<std::int64_t>(kDays) - 1;
  if (today_start) {
    // A day start later than `now` is pulled back to `now`, so whatever is at or past the anchor,
    // future times included, counts as today.
    const std::int64_t anchor = std::min(*today_start, now);
    if (mtime >= anchor) {
      ++a.days[kDays - 1];
      return;
    }
    // Started days between the time and the anchor; both sides are known not
    // to wrap here (mtime < anchor <= now).
    const std::int64_t back = (anchor - mtime + (kDayMs - 1)) / kDayMs;
    // The division rounds up, so `back` is at least 1 here: 1 ms before the anchor and exactly 24
    // hours before it both give 1, days[369], and one more millisecond gives 2.
    if (back <= last_day) ++a.days[static_cast<std::size_t>(last_day - back)];
    return;
  }
  // With no day start the division rounds down: under 24 hours old is days[370], exactly 24 hours
  // is days[369].
  const std::int64_t back = diff < 0 ? 0 : diff / kDayMs;
  if (back <= last_day) ++a.days[static_cast<std::size_t>(last_day - back)];
}

// The path breaks ties in size, so which entries survive the cut does not depend on the order of
// the walk.
std::vector<WalkEntry> keep_largest(std::vector<WalkEntry> entries) {
  if (entries.size() >= 2) {
    std::stable_sort(entries.begin(), entries.end(), [](const WalkEntry& a, const WalkEntry& b) {
      if (a.size != b.size) return a.size > b.size;
      return a.path < b.path;
    });
  }
  // The check matters because resize would pad a shorter list with blank entries.
  if (entries.size() > kTopN) entries.resize(kTopN);
  return entries;
}

std::int64_t index_disk_bytes(const fs::path& root) {
  std::int64_t total = 0;
  for (const char* name : {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm"}) {
    struct stat st {};
    fs::path p = root / ".context" / name;
    // A file that cannot be read by stat adds nothing rather than failing the report. stat follows
    // links, so a linked index counts with its target's length.
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
  }
  return total;
}

Result<StatsIndexData> read_stats_index_data(sql::Db& db) {
  StatsIndexData d;
  // One transaction spans all the reads below, so rows, links and history describe the same state
  // of the index.
  QUILL_TRY(auto tx, sql::Transaction::begin(db));
  QUILL_TRY(d.rows, checks::list_note_rows(db));
  QUILL_TRY(d.links, index::link_counts(db));
  QUILL_TRY(d.history, index::crdt_history_by_doc(db));
  QUILL_TRY(d.tags, checks::tag_count(db));
  QUILL_TRY(d.file_sizes, index::file_index_sizes(db));
  return d;
}

VaultStats compute_vault_stats(const fs::path& root, StatsIndexData data, const LiveDocs& live,
                               std::optional<std::int64_t> today_start, std::int64_t now) {
  VaultStats s;
  s.computed_at = now;
  // This moves the rows out, so data.rows must not be used afterwards; the other fields of `data`
  // are still read below.
  checks::VaultWalk walk = checks::walk_vault_tree(root, std::move(data.rows));
  for (const auto& e : walk.notes) {
    ++s.notes.count;
    s.notes.bytes += static_cast<std::int64_t>(e.size);
    if (e.size == 0) ++s.empty_notes;
    add_activity(s.activity, e.mtime, now, today_start);
  }
  s.folders = static_cast<std::int64_t>(walk.folders.size());
  for (const auto& e : walk.attachments) {
    ++s.attachments.count;
    s.attachments.bytes += static_cast<std::int64_t>(e.size);
  }
  for (const auto& e : walk.other_files) {
    ++s.other_files.count;
    s.other_files.bytes += static_cast<std::int64_t>(e.size);
  }
  s.largest_notes = keep_largest(walk.notes);
  // Attachments and other files compete for one shared list, not ten places each.
  std::vector<WalkEntry> files = walk.attachments;
  files.insert(files.end(), walk.other_files.begin(), walk.other_files.end());
  s.largest_files = keep_largest(std::move(files));

  s.links = data.links.resolved;
  s.broken_links = data.links.unresolved;
  std::vector<HistoryEntry> entries;
  entries.reserve(data.history.size());
  for (auto& h : data.history) {
    ++s.history_docs;
    s.history_updates += h.updates;
    s.history_bytes += h.bytes;
    // The path is resolved before doc_id is moved into the entry below. A document without a path
    // counts as an orphan but stays in the ranking.
    auto path = checks::resolve_doc_path(h.doc_id, walk.id_to_path, live);
    if (!path) {
      ++s.orphan_docs;
      s.orphan_bytes += h.bytes;
    }
    entries.push_back({std::move(h.doc_id), std::move(path), h.updates, h.bytes});
  }
  if (entries.size() >= 2) {
    std::stable_sort(entries.begin(), entries.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
      if (a.bytes != b.bytes) return a.bytes > b.bytes;
      return a.doc_id < b.doc_id;
    });
  }
  if (entries.size() > kTopN) entries.resize(kTopN);
  s.heaviest_history = std::move(entries);
  s.tags = data.tags;
  s.index_files = data.file_sizes.files;
  s.extracted_text_bytes = data.file_sizes.text_bytes;
  s.index_bytes = index_disk_bytes(root);
  return s;
}

Result<VaultStats> collect_vault_stats(const fs::path& root, index::IndexHandle& handle, const LiveDocs& live,
                                       std::optional<std::int64_t> today_start) {
  // Taken once, before the index read, so all ages share one reference. A note saved while the
  // report runs may be newer than this and is counted as current.
  std::int64_t now = index::now_millis();
  Result<StatsIndexData> data = [&]() -> Result<StatsIndexData> {
    return handle.with_db([](sql::Db& db) { return read_stats_index_data(db); });
  }();
  if (!data) return std::move(data).take_error();
  return compute_vault_stats(root, std::move(*data), live, today_start, now);
}

namespace {

Json count_bytes_json(const CountBytes& c) {
  Json j = Json::object();
  j["count"] = c.count;
  j["bytes"] = c.bytes;
  return j;
}

Json entries_json(const std::vector<WalkEntry>& list) {
  Json a = Json::array();
  for (const auto& e : list) {
    Json j = Json::object();
    j["path"] = e.path;
    j["bytes"] = static_cast<std::int64_t>(e.size);
    j["mtime"] = e.mtime;
    a.push_back(std::move(j));
  }
  return a;
}

}  // namespace

Json vault_stats_json(const VaultStats& s) {
  Json j = Json::object();
  j["computedAt"] = s.computed_at;
  Json notes = Json::object();
  notes["count"] = s.notes.count;
  notes["bytes"] = s.notes.bytes;
  notes["empty"] = s.empty_notes;
  j["notes"] = std::move(notes);
  j["folders"] = s.folders;
  j["attachments"] = count_bytes_json(s.attachments);
  j["otherFiles"] = count_bytes_json(s.other_files);
  j["tags"] = s.tags;
  j["links"] = s.links;
  j["brokenLinks"] = s.broken_links;
  Json idx = Json::object();
  idx["bytes"] = s.index_bytes;
  idx["files"] = s.index_files;
  idx["extractedTextBytes"] = s.extracted_text_bytes;
  j["index"] = std::move(idx);
  Json hist = Json::object();
  hist["docs"] = s.history_docs;
  hist["updates"] = s.history_updates;
  hist["bytes"] = s.history_bytes;
  hist["orphanDocs"] = s.orphan_docs;
  hist["orphanBytes"] = s.orphan_bytes;
  j["history"] = std::move(hist);
  j["largestNotes"] = entries_json(s.largest_notes);
  j["largestFiles"] = entries_json(s.largest_files);
  Json heavy = Json::array();
  for (const auto& h : s.heaviest_history) {
    Json e = Json::object();
    e["docId"] = h.doc_id;
    // The key is present for orphans too, with null as its value.
    e["path"] = h.path ? Json(*h.path) : Json();
    e["updates"] = h.updates;
    e["bytes"] = h.bytes;
    heavy.push_back(std::move(e));
  }
  j["heaviestHistory"] = std::move(heavy);
  Json act = Json::object();
  act["modifiedLast7d"] = s.activity.modified_last_7d;
  act["modifiedLast30d"] = s.activity.modified_last_30d;
  // Both arrays go out at full length, oldest first, with zeros for quiet spans, so a reader can
  // take the position as the age.
  act["weeks"] = s.activity.weeks;
  act["days"] = s.activity.days;
  j["activity"] = std::move(act);
  return j;
}

}  // namespace desktop::checks::stats
