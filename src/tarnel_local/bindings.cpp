/*
 * Keeps the tie between a project id and a picked folder as a metadata document of kind
 * "bindings". bind_project writes the document; load_binding reads it back and tests it again
 * before a caller gets the root. The generation made at each bind lets check_binding_generation
 * refuse an action prepared under another one.
 */
#include "tarnel_local/bindings.h"

#include "base/hash.h"
#include "base/os_error.h"
#include "base/record.h"
#include "base/uuid.h"
#include "platform/dialogs.h"
#include "tarnel_local/metadata.h"
#include "tarnel_local/path_policy.h"

namespace desktop::tarnel_local {

Json binding_to_wire(const Binding& b) {
  Json j = Json::object();
  j["projectId"] = b.project_id;
  j["root"] = b.root;
  j["generation"] = b.generation;
  return j;
}

Result<Binding> decode_stored_binding(const Json& v) {
  if (!v.is_object()) return err(json_invalid_type(v, "struct Binding"));
  Binding b;
  QUILL_CHECK(record::Reader("Binding")
                  .required<std::string>("projectId", b.project_id, record::string_value)
                  .required<std::string>("root", b.root, record::string_value)
                  .required<std::string>("generation", b.generation, record::string_value)
                  .read(v));
  return b;
}

Result<Binding> load_binding(std::string_view project_id) {
  QUILL_TRY(auto stored, read_local_metadata("bindings", project_id));
  if (!stored) return err("Zuerst einen lokalen Projektordner auswählen");
  QUILL_TRY(Binding b, decode_stored_binding(*stored));
  // The document's file name ignores letter case but this comparison does not: an id spelled in
  // another case than at the bind is refused.
  if (b.project_id != project_id) return err("Projektbindung stimmt nicht überein");
  // The folder may have gone or changed since the bind, so each load checks it again; the root
  // returned stays the stored text.
  QUILL_TRY(auto canon, check_project_folder(b.root));
  (void)canon;
  return b;
}

Status check_binding_generation(std::string_view expected, const Binding& b) {
  if (expected != b.generation) return err("Project binding changed since this action was prepared");
  return ok_status();
}

Result<std::optional<Binding>> bind_project(platform::Dialogs& dialogs, std::string_view project_id) {
  if (!is_uuid_text(project_id)) return err("Ungültige Projekt-ID");
  auto choice = dialogs.pick_folder(platform::DialogOptions{});
  // Cancelling writes nothing, so an earlier binding stays in force.
  if (!choice) return std::optional<Binding>();
  auto path = platform::location_to_path(*choice);
  if (!path) return err("Ordnerpfad nicht verfügbar");
  QUILL_TRY(auto canon, check_project_folder(*path));
  // The generation is new even when the same folder is picked again, which outdates actions
  // prepared before.
  Binding b{std::string(project_id), display_path(canon), uuid_v4()};
  Json stored = Json::object();
  stored["generation"] = b.generation;
  stored["projectId"] = b.project_id;
  stored["root"] = b.root;
  QUILL_CHECK(write_local_metadata("bindings", project_id, stored));
  return std::optional<Binding>(std::move(b));
}

Result<std::optional<Binding>> get_binding(std::string_view project_id) {
  QUILL_TRY(auto stored, read_local_metadata("bindings", project_id));
  // load_binding treats a missing document as an error, so absence is settled here first; a stored
  // but unusable binding still fails.
  if (!stored) return std::optional<Binding>();
  QUILL_TRY(Binding b, load_binding(project_id));
  return std::optional<Binding>(std::move(b));
}

}  // namespace desktop::tarnel_local
