/*
 * Fills the command table with the handlers the page calls for local projects. A handler takes its
 * arguments from the Call, where the first missing or malformed one ends it with an error, then
 * hands over to the bindings, files, metadata, tool-run or watch code and turns the result into
 * JSON. Tool runs and watches live in the shared objects behind tool_runs() and project_watches(),
 * so separate commands act on the same state through a run, approval or project id.
 */
#include "platform/shell.h"
#include "core/state.h"
#include "tarnel_local/bindings.h"
#include "tarnel_local/files.h"
#include "tarnel_local/metadata.h"
#include "tarnel_local/sync.h"
#include "tarnel_local/sync_resolve.h"
#include "tarnel_local/sync_run.h"
#include "tarnel_local/tarnel_local.h"
#include "tarnel_local/tools.h"
#include "tarnel_local/watch.h"

namespace desktop::tarnel_local {
namespace {

// No binding becomes JSON null, which keeps "cancelled" or "none stored" apart from an error.
Json optional_binding(const std::optional<Binding>& b) { return b ? binding_to_wire(*b) : Json(); }

// A worker that fails unexpectedly answers with the command's own text.
template <class F>
Answer guarded(std::string_view aborted, F f) {
  // Only exceptions are replaced by the fixed text; an error that f returns passes through with
  // its own message.
  try {
    return f();
  } catch (...) {
    return Answer(err(std::string(aborted)));
  }
}

}  // namespace

void register_commands(CommandTable& t) {
  t.add("tarnel_capabilities", Exec::Sync, [](Call&) -> Answer {
    Json j = Json::object();
    j["fileTools"] = true;
    j["terminal"] = false;
    return j;
  });

  // The folder dialog blocks until the user chooses.
  t.add("tarnel_bind_project", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto id, c.arg<std::string>("projectId"));
    // Without a shell there is no dialog to show, so the command fails before bind_project is
    // entered.
    if (!c.app.shell) return err("Ordnerpfad nicht verfügbar");
    return answer_from(bind_project(c.app.shell->dialogs(), id), optional_binding);
  });
  t.add("tarnel_get_binding", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto id, c.arg<std::string>("projectId"));
    return answer_from(get_binding(id), optional_binding);
  });

  t.add("tarnel_local_tree", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto id, c.arg<std::string>("projectId"));
    QUILL_TRY(Binding b, load_binding(id));
    // Inside this lambda a failing QUILL_TRY leaves just the lambda; guarded then returns that
    // error as the command's answer. The lambda names Answer as its return type because its
    // returns have different types.
    return guarded("Dateilauf abgebrochen", [&]() -> Answer {
      QUILL_TRY(ProjectScan scan, scan_project_files(b.root));
      Json files = Json::array();
      for (const auto& f : scan.files) {
        Json e = Json::object();
        e["path"] = f.path;
        e["size"] = f.size;
        e["sha256"] = f.sha256;
        files.push_back(std::move(e));
      }
      Json j = Json::object();
      j["files"] = std::move(files);
      // Only the count of excluded entries is sent; the scan's withheld paths stay on this side.
      j["excluded"] = scan.excluded;
      return j;
    });
  });
  t.add("tarnel_read_file", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto id, c.arg<std::string>("projectId"));
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    QUILL_TRY(Binding b, load_binding(id));
    return answer_from(read_project_text(b.root, path), text_file_to_json);
  });
  t.add("tarnel_write_file", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto id, c.arg<std::string>("projectId"));
    QUILL_TRY(auto path, c.arg<std::string>("path"));
    QUILL_TRY(auto content, c.arg<std::string>("content"));
    // Leaving the hash out states that the file does not exist yet; write_project_file refuses the
    // write if it does.
    QUILL_TRY(auto expected, c.opt<std::string>("expectedSha256"));
    QUILL_TRY(auto generation, c.arg<std::string>("expectedGeneration"));
    QUILL_TRY(Binding first, load_binding(id));
    QUILL_CHECK(check_binding_generation(generation, first));
    // Loads the binding again just before the write, so a rebind that landed after the first check
    // is noticed: both the generation and the root must still be the ones checked.
    QUILL_TRY(Binding second, load_binding(id));
    if (second.generation != generation || second.root != first.root)
      return err("Project binding changed since this action was prepared");
    // The view points into `expected`, which has to stay alive until the write returns.
    std::optional<std::string_view> sha;
    if (expected) sha = *expected;
    return answer_from(write_project_file(second.root, path, content, sha), [](const std::string& s) { return Json(s); });
  });

  t.add("tarnel_cache_read", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto kind, c.arg<std::string>("kind"));
    QUILL_TRY(auto id, c.arg<std::string>("id"));
    // A missing document answers null, the same answer as for a document whose stored value is
    // null. Reading is open to the "bindings" and "sync" kinds too, unlike writing below.
    return answer_from(read_local_metadata(kind, id), [](const std::optional<Json>& v) { return v ? *v : Json(); });
  });
  // Bindings come only from the folder picker and sync bases only from the
  // sync: the page writes its own documents and nothing else.
  t.add("tarnel_cache_write", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto kind, c.arg<std::string>("kind"));
    QUILL_TRY(auto id, c.arg<std::string>("id"));
    QUILL_TRY(auto value, c.arg<Json>("value"));
    // Comparing exact spellings is enough, since the metadata code accepts a kind only in its
    // lower-case form and refuses variants such as "Sync".
    if (kind == "bindings" || kind == "sync") return err("Ungültiger Metadatenbereich");
    return answer_from(write_local_metadata(kind, id, value));
  });

  t.add("tarnel_start_tools", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto id, c.arg<std::string>("projectId"));
    return answer_from(tool_runs().start(id), [](const std::string& s) { return Json(s); });
  });
  t.add("tarnel_stop_tools", Exec::Sync, [](Call& c) -> Answer {
    QUILL_TRY(auto id, c.arg<std::string>("runId"));
    return answer_from(tool_runs().stop(id));
  });
  t.add("tarnel_read_tool", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto run, c.arg<std::string>("runId"));
    QUILL_TRY(auto name, c.arg<std::string>("name"));
    QUILL_TRY(auto args, c.arg<Json>("arguments"));
    return guarded("Werkzeuglauf abgebrochen", [&]() -> Answer {
      return answer_from(tool_runs().read_tool(run, name, args), [](const Json& j) { return j; });
    });
  });
  t.add("tarnel_prepare_tool", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto run, c.arg<std::string>("runId"));
    QUILL_TRY(auto name, c.arg<std::string>("name"));
    QUILL_TRY(auto args, c.arg<Json>("arguments"));
    return answer_from(tool_runs().prepare(run, name, args), [](const Json& j) { return j; });
  });
  // Approving and denying name just the approval: the tool and its arguments are not sent again,
  // so what gets carried out is what tool_runs() holds under that id.
  t.add("tarnel_approve_tool", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto id, c.arg<std::string>("approvalId"));
    return guarded("Dateiänderung abgebrochen", [&]() -> Answer {
      return answer_from(tool_runs().approve(id), [](const Json& j) { return j; });
    });
  });
  t.add("tarnel_deny_tool", Exec::Sync, [](Call& c) -> Answer {
    QUILL_TRY(auto id, c.arg<std::string>("approvalId"));
    return answer_from(tool_runs().deny(id));
  });

  t.add("tarnel_watch_project", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto id, c.arg<std::string>("projectId"));
    return answer_from(project_watches().watch(c.app.shell, id));
  });
  t.add("tarnel_unwatch_project", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto id, c.arg<std::string>("projectId"));
    return answer_from(project_watches().unwatch(id), [](bool b) { return Json(b); });
  });
  t.add("tarnel_unwatch_all_projects", Exec::Blocking, [](Call&) -> Answer {
    return answer_from(project_watches().unwatch_all(), [](std::size_t n) { return Json(n); });
  });

  // The sync commands are defined elsewhere but go into the same table, so their names share one
  // namespace with those above.
  register_sync_commands(t);
  register_sync_run_commands(t);
  register_sync_resolve_commands(t);
}

}  // namespace desktop::tarnel_local
