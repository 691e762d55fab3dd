#include "tarnel_local/sync.h"

#include <algorithm>
#include <mutex>

#include "base/uuid.h"
#include "tarnel_local/metadata.h"
#include "tarnel_local/path_policy.h"

namespace desktop::tarnel_local {
namespace {
Result<SyncState> state_from_json(const Json& doc, std::string_view generation);
}  // namespace

bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Result<SyncState> load_sync_state(std::string_view project_id, std::string_view generation) {
  QUILL_TRY(auto doc, read_local_metadata("sync", project_id));
  if (!doc) {
    SyncState s;
    s.generation = std::string(generation);
    return s;
  }
  return state_from_json(*doc, generation);
}

Result<SyncState> parse_sync_state(std::string_view text, std::string_view generation) {
  auto doc = parse_json_strict(text);
  if (!doc) return err("Local sync state is invalid");
  return state_from_json(*doc, generation);
}

namespace {
Result<SyncState> state_from_json(const Json& d, std::string_view generation) {
  const Json* doc = &d;
  SyncState s;
  s.generation = std::string(generation);
  constexpr std::string_view kInvalid = "Local sync state is invalid";
  if (!doc->is_object() || doc->size() != 3 || !doc->contains("version") || !doc->contains("generation") ||
      !doc->contains("files"))
    return err(std::string(kInvalid));
  const Json& v = (*doc)["version"];
  const Json& g = (*doc)["generation"];
  const Json& f = (*doc)["files"];
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255 || !g.is_string() || !f.is_object())
    return err(std::string(kInvalid));
  if (v.get<std::uint64_t>() != 2 || f.size() > 10'000) return err("Local sync state is unsupported");
  if (g.get_ref<const std::string&>() != generation) return s;
  for (const auto& [k, e] : f.items()) {
    if (!e.is_object() || e.size() != 2 || !e.contains("sha256") || !e.contains("revision") ||
        !e["sha256"].is_string() || !e["revision"].is_number_unsigned())
      return err(std::string(kInvalid));
    QUILL_TRY(std::string n, normalize_sync_path(k));
    const auto& sha = e["sha256"].get_ref<const std::string&>();
    const auto rev = e["revision"].get<std::uint64_t>();
    bool hex = sha.size() == 64;
    for (char c : sha) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (n != k || !hex || rev < 1 || rev > 2'147'483'647) return err("Local sync state contains invalid metadata");
    s.files.emplace(k, BaseEntry{sha, rev});
  }
  return s;
}
}  // namespace

Json sync_state_to_json(const SyncState& state) {
  Json files = Json::object();
  for (const auto& [k, v] : state.files) {
    Json e = Json::object();
    e["revision"] = v.revision;
    e["sha256"] = v.sha256;
    files[k] = std::move(e);
  }
  Json doc = Json::object();
  doc["files"] = std::move(files);
  doc["generation"] = state.generation;
  doc["version"] = state.version;
  return doc;
}

Status save_sync_state(std::string_view project_id, const SyncState& state) {
  return write_local_metadata("sync", project_id, sync_state_to_json(state));
}

SyncRunGuard::SyncRunGuard(SyncRunGuard&& o) noexcept
    : registry_(o.registry_), project_id_(std::move(o.project_id_)), cell_(std::move(o.cell_)) {
  o.registry_ = nullptr;
}
SyncRunGuard::~SyncRunGuard() {
  if (registry_) registry_->release(project_id_, cell_.get());
}

Result<SyncRunGuard> SyncRegistry::register_run(std::string_view project_id) {
  auto cell = std::make_shared<SyncCancelCell>();
  auto g = runs_.lock();
  if (g.poisoned()) return err("Sync state is unavailable");
  auto it = g->find(project_id);
  if (it != g->end() && !it->second.expired()) return err("A sync for this project is already running");
  (*g)[std::string(project_id)] = cell;
  return SyncRunGuard(this, std::string(project_id), cell);
}

Result<bool> SyncRegistry::cancel(std::string_view project_id) {
  std::shared_ptr<SyncCancelCell> cell;
  {
    auto g = runs_.lock();
    if (g.poisoned()) return err("Sync state is unavailable");
    auto it = g->find(project_id);
    if (it == g->end()) return false;
    cell = it->second.lock();
  }
  if (!cell) return false;
  cell->cancel();
  return true;
}

bool SyncRegistry::running(std::string_view project_id) {
  auto g = runs_.lock();
  auto it = g->find(project_id);
  return it != g->end() && !it->second.expired();
}

void SyncRegistry::poison_for_tests() {
  try {
    auto g = runs_.lock();
    throw 0;
  } catch (int) {
  }
}

void SyncRegistry::release(const std::string& project_id, const SyncCancelCell* cell) {
  auto g = runs_.lock();
  if (g.poisoned()) return;
  auto it = g->find(project_id);
  if (it != g->end() && (it->second.expired() || it->second.lock().get() == cell)) g->erase(it);
}

SyncRegistry& sync_registry() {
  static SyncRegistry r;
  return r;
}
Result<SyncRunGuard> register_sync_run(std::string_view project_id) { return sync_registry().register_run(project_id); }
Result<bool> cancel_sync_run(std::string_view project_id) { return sync_registry().cancel(project_id); }

Json sync_progress_json(const SyncProgressEvent& e) {
  Json j = Json::object();
  j["kind"] = e.kind;
  if (e.path) j["path"] = *e.path;
  if (e.operation) j["operation"] = *e.operation;
  j["completed"] = e.completed;
  j["total"] = e.total;
  return j;
}

Status emit_sync_progress(const CallChannel& ch, const SyncProgressEvent& e) {
  if (!ch.send(sync_progress_json(e))) return err("Sync event channel closed");
  return ok_status();
}

void finish_conflicts(std::vector<std::string>& c) {
  std::sort(c.begin(), c.end());
  c.erase(std::unique(c.begin(), c.end()), c.end());
}

Json sync_summary_json(SyncSummary s) {
  finish_conflicts(s.conflicts);
  Json j = Json::object();
  j["uploaded"] = s.uploaded;
  j["downloaded"] = s.downloaded;
  j["removed"] = s.removed;
  j["conflicts"] = s.conflicts;
  j["excluded"] = s.excluded;
  return j;
}

void register_sync_commands(CommandTable& t) {
  t.add("tarnel_cancel_sync_project", Exec::Async, [](Call& c) -> Answer {
    QUILL_TRY(auto id, c.arg<std::string>("projectId"));
    if (!is_uuid_text(id)) return err("Ungültige Projekt-ID");
    return answer_from(cancel_sync_run(ascii_lower(id)), [](bool b) { return Json(b); });
  });
}

}  // namespace desktop::tarnel_local
