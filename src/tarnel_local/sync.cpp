#include "tarnel_local/sync.h"

#include <mutex>

#include "base/uuid.h"
#include "tarnel_local/metadata.h"
#include "tarnel_local/path_policy.h"

namespace desktop::tarnel_local {
namespace {

std::mutex g_mu;
std::map<std::string, std::shared_ptr<SyncCancelCell>>& registry() {
  static std::map<std::string, std::shared_ptr<SyncCancelCell>> r;
  return r;
}

}  // namespace

Result<SyncState> load_sync_state(std::string_view project_id, std::string_view generation) {
  QUILL_TRY(auto doc, read_local_metadata("sync", project_id));
  SyncState s;
  s.generation = std::string(generation);
  if (!doc) return s;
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

Status save_sync_state(std::string_view project_id, const SyncState& state) {
  Json files = Json::object();
  for (const auto& [k, v] : state.files) files[k] = Json{{"sha256", v.sha256}, {"revision", v.revision}};
  Json doc = Json::object();
  doc["files"] = std::move(files);
  doc["generation"] = state.generation;
  doc["version"] = state.version;
  return write_local_metadata("sync", project_id, doc);
}

SyncRunGuard::SyncRunGuard(std::string project_id, std::shared_ptr<SyncCancelCell> cell)
    : id_(std::move(project_id)), cell_(std::move(cell)) {}
SyncRunGuard::SyncRunGuard(SyncRunGuard&& o) noexcept : id_(std::move(o.id_)), cell_(std::move(o.cell_)) {
  o.id_.clear();
}
SyncRunGuard::~SyncRunGuard() {
  if (id_.empty()) return;
  std::lock_guard lock(g_mu);
  registry().erase(id_);
}

Result<SyncRunGuard> register_sync_run(std::string_view project_id) {
  auto cell = std::make_shared<SyncCancelCell>();
  std::lock_guard lock(g_mu);
  if (!registry().emplace(std::string(project_id), cell).second)
    return err("A sync for this project is already running");
  return SyncRunGuard(std::string(project_id), cell);
}

Result<bool> cancel_sync_run(std::string_view project_id) {
  std::lock_guard lock(g_mu);
  auto it = registry().find(std::string(project_id));
  if (it == registry().end()) return false;
  it->second->cancel();
  return true;
}

Status emit_sync_progress(const CallChannel& ch, std::string_view kind, std::optional<std::string_view> path,
                          std::optional<std::string_view> operation, std::uint64_t completed, std::uint64_t total) {
  Json e = Json::object();
  e["kind"] = kind;
  if (path) e["path"] = *path;
  if (operation) e["operation"] = *operation;
  e["completed"] = completed;
  e["total"] = total;
  if (!ch.send(e)) return err("Sync event channel closed");
  return ok_status();
}

Json sync_summary_to_json(const SyncSummary& s) {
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
    for (char& ch : id)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return answer_from(cancel_sync_run(id), [](bool b) { return Json(b); });
  });
}

}  // namespace desktop::tarnel_local
