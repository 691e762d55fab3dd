/*
 * Keeps the per-project record of synced files and allows one run per project at a time. Loading
 * turns the stored document into a checked SyncState, and saving writes it back as JSON. A run
 * registers first and holds the returned guard; the registry keeps only a weak reference to the
 * guard's cancel cell, through which another caller can cancel the run. The guard's destructor
 * frees the slot. Progress events and the final summary are turned into JSON here as well.
 */
#include "tarnel_local/sync.h"

#include <algorithm>
#include <stdexcept>

#include "base/ascii.h"
#include "base/uuid.h"
#include "tarnel_local/metadata.h"
#include "tarnel_local/path_policy.h"

namespace desktop::tarnel_local {
namespace {

constexpr std::string_view kStateInvalid = "Local sync state is invalid";
constexpr std::string_view kStateUnsupported = "Local sync state is unsupported";
constexpr std::string_view kStateBadMetadata = "Local sync state contains invalid metadata";
constexpr std::string_view kRegistryBroken = "Sync state is unavailable";
constexpr std::string_view kAlreadyRunning = "A sync for this project is already running";
constexpr std::string_view kChannelClosed = "Sync event channel closed";

// Exactly these members, each once (repeats are refused by the reader).
bool has_exact_members(const Json& obj, std::initializer_list<std::string_view> names) {
  if (!obj.is_object() || obj.size() != names.size()) return false;
  for (auto name : names)
    if (!obj.contains(std::string(name))) return false;
  return true;
}

// Carries the current generation, so saving this state binds the document to it.
SyncState empty_state(std::string_view generation) {
  SyncState s;
  s.generation = std::string(generation);
  return s;
}

// A JSON number as a revision, when it is a whole number in range.
std::optional<std::uint64_t> revision_of(const Json& v) {
  std::uint64_t r = 0;
  // Tested first because is_number_integer is also true for unsigned numbers, and a large one
  // would not fit the signed type.
  if (v.is_number_unsigned()) {
    r = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    r = static_cast<std::uint64_t>(i);
  } else {
    return std::nullopt;
  }
  // Both 0 and 2147483648 are refused.
  if (r < 1 || r > kMaxSyncRevision) return std::nullopt;
  return r;
}

}  // namespace

// Upper-case digits are refused, so equal digests are always equal strings.
bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<SyncState> parse_sync_state(std::string_view text, std::string_view generation) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return err(std::string(kStateInvalid));
  const Json& doc = *parsed;
  if (!has_exact_members(doc, {"version", "generation", "files"})) return err(std::string(kStateInvalid));
  // The const operator[] requires the key to exist, so the member check above must come first.
  const Json& version = doc["version"];
  const Json& gen = doc["generation"];
  const Json& files = doc["files"];
  if (!version.is_number_integer() || !gen.is_string() || !files.is_object()) return err(std::string(kStateInvalid));
  // A version outside 0 to 255 is malformed, while one inside it that is not the current one is
  // unsupported: 256 gives the first error, 3 the second.
  if (version.is_number_unsigned() ? version.get<std::uint64_t>() > 255 : version.get<std::int64_t>() < 0)
    return err(std::string(kStateInvalid));
  // Only the shape is checked here, before version and generation, so a malformed entry fails the
  // document even when its contents would be dropped.
  for (const auto& [key, entry] : files.items()) {
    if (!has_exact_members(entry, {"sha256", "revision"}) || !entry["sha256"].is_string() ||
        !entry["revision"].is_number())
      return err(std::string(kStateInvalid));
  }
  if (version.get<std::int64_t>() != kSyncStateVersion || files.size() > kMaxSyncStateFiles)
    return err(std::string(kStateUnsupported));
  // A base of an earlier binding describes another folder.
  if (gen.get_ref<const std::string&>() != generation) return empty_state(generation);

  SyncState state = empty_state(generation);
  for (const auto& [key, entry] : files.items()) {
    QUILL_TRY(std::string canonical, normalize_sync_path(key));
    // A key in another spelling is refused, not respelled, so two stored keys cannot fall together
    // on one path.
    if (canonical != key) return err(std::string(kStateBadMetadata));
    const auto& sha = entry["sha256"].get_ref<const std::string&>();
    auto revision = revision_of(entry["revision"]);
    if (!is_sha256_hex(sha) || !revision) return err(std::string(kStateBadMetadata));
    // The end is the right hint for ascending keys, the order in which documents are stored. Other
    // orders only cost time.
    state.files.emplace_hint(state.files.end(), key, BaseEntry{sha, *revision});
  }
  return state;
}

Result<SyncState> load_sync_state(std::string_view project_id, std::string_view generation) {
  QUILL_TRY(std::optional<std::string> text, read_local_metadata_text("sync", project_id));
  if (!text) return empty_state(generation);
  return parse_sync_state(*text, generation);
}

Json sync_state_to_json(const SyncState& state) {
  // The map's keys are distinct and sorted: appended without a search.
  Json files = Json::object();
  auto& obj = files.get_ref<Json::object_t&>();
  obj.reserve(state.files.size());
  for (const auto& [path, e] : state.files) {
    Json entry = Json::object();
    entry["sha256"] = e.sha256;
    entry["revision"] = e.revision;
    obj.emplace_back(path, std::move(entry));
  }
  Json doc = Json::object();
  // The member order set here does not reach the disk, since the writer sorts the keys.
  doc["version"] = state.version;
  doc["generation"] = state.generation;
  doc["files"] = std::move(files);
  return doc;
}

Status save_sync_state(std::string_view project_id, const SyncState& state) {
  return write_local_metadata("sync", project_id, sync_state_to_json(state));
}

// --- registry ---

SyncRunGuard::SyncRunGuard(SyncRunGuard&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      project_id_(std::move(other.project_id_)),
      cell_(std::move(other.cell_)) {}

// A moved-from guard has a null registry and releases nothing. The body runs before cell_ is
// destroyed, so release can still lock the weak reference and recognise the cell.
SyncRunGuard::~SyncRunGuard() {
  if (registry_) registry_->release(project_id_, cell_.get());
}

Result<SyncRunGuard> SyncRegistry::register_run(std::string_view project_id) {
  auto cell = std::make_shared<SyncCancelCell>();
  std::string id = ascii_lower(project_id);
  auto runs = runs_.lock();
  if (runs.poisoned()) return err(std::string(kRegistryBroken));
  if (runs->contains(id)) return err(std::string(kAlreadyRunning));
  runs->emplace(id, cell);
  // The lock is still held while the temporary guard is moved into the result. The null registry
  // left by the move keeps its destructor from calling release, which takes the same lock.
  return SyncRunGuard(this, std::move(id), std::move(cell));
}

Result<bool> SyncRegistry::cancel(std::string_view project_id) {
  std::shared_ptr<SyncCancelCell> cell;
  {
    auto runs = runs_.lock();
    if (runs.poisoned()) return err(std::string(kRegistryBroken));
    auto it = runs->find(ascii_lower(project_id));
    if (it == runs->end()) return false;
    // The strong reference keeps the cell alive after the lock is dropped, even if the run ends
    // meanwhile. Cancelling then happens outside the registry lock.
    cell = it->second.lock();
  }
  if (!cell) return false;
  cell->cancel();
  return true;
}

bool SyncRegistry::running(std::string_view project_id) {
  auto runs = runs_.lock();
  return runs->contains(ascii_lower(project_id));
}

void SyncRegistry::release(const std::string& project_id, const SyncCancelCell* cell) {
  auto runs = runs_.lock();
  if (runs.poisoned()) return;  // left as it is, as a broken lock says
  auto it = runs->find(project_id);
  // The cell is compared as well as the id, so a guard can erase only the entry made for its own
  // run.
  if (it != runs->end() && it->second.lock().get() == cell) runs->erase(it);
}

SyncRegistry& sync_registry() {
  static SyncRegistry registry;
  return registry;
}

Result<SyncRunGuard> register_sync_run(std::string_view project_id) {
  return sync_registry().register_run(project_id);
}

Result<bool> cancel_sync_run(std::string_view project_id) { return sync_registry().cancel(project_id); }

// --- progress and summary ---

Json sync_progress_json(const SyncProgressEvent& event) {
  Json j = Json::object();
  j["kind"] = std::string(event.kind);
  if (event.path) j["path"] = std::string(*event.path);
  if (event.operation) j["operation"] = std::string(*event.operation);
  j["completed"] = event.completed;
  j["total"] = event.total;
  return j;
}

Status emit_sync_progress(const CallChannel& channel, const SyncProgressEvent& event) {
  if (!channel.send(sync_progress_json(event))) return err(std::string(kChannelClosed));
  return ok_status();
}

void finish_conflicts(std::vector<std::string>& conflicts) {
  // std::unique drops only adjacent repeats, so sorting comes first: b, a, b becomes a, b.
  std::sort(conflicts.begin(), conflicts.end());
  conflicts.erase(std::unique(conflicts.begin(), conflicts.end()), conflicts.end());
}

Json sync_summary_json(SyncSummary summary) {
  // The summary was taken by value, so the caller's own list keeps its order unless it was moved
  // in.
  finish_conflicts(summary.conflicts);
  Json j = Json::object();
  j["uploaded"] = summary.uploaded;
  j["downloaded"] = summary.downloaded;
  j["removed"] = summary.removed;
  j["conflicts"] = std::move(summary.conflicts);
  j["excluded"] = summary.excluded;
  return j;
}

void register_sync_commands(CommandTable& t) {
  t.add("tarnel_cancel_sync_project", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto id, c.arg<std::string>("projectId"));
    if (!is_uuid_text(id)) return err("Ungültige Projekt-ID");
    // No running sync is a normal answer of false; only a broken registry gives an error.
    return answer_from(cancel_sync_run(ascii_lower(id)), [](bool b) { return Json(b); });
  });
}

}  // namespace desktop::tarnel_local
