// The commands of the runtime engine.
#include "tarnel_engine/tarnel_engine.h"
#include "core/state.h"

namespace desktop::tarnel_engine {

void register_commands(CommandTable& t) {
  t.add("tarnel_engine_start", Exec::Async, [](Call& c) -> Answer {
    const WebViewRef caller = c.webview();
    QUILL_TRY(std::string run_id, c.arg<std::string>("runId"));
    QUILL_TRY(Json raw, c.arg<Json>("options"));
    auto options = decode_engine_options(raw);
    if (!options) return Answer(err(c.shape_error("options", options.error())));
    Engine& engine = process_engine();
    // A missing runtime is reported before the options are judged.
    QUILL_TRY(RuntimeFiles files, engine.resolve_runtime_files());
    return answer_from(engine.start(run_id, *options, files, make_engine_event_sink(c.app.shell, caller.label)));
  });

  t.add("tarnel_engine_reply", Exec::Sync, [](Call& c) -> Answer {
    QUILL_TRY(std::string run_id, c.arg<std::string>("runId"));
    QUILL_TRY(std::string request_id, c.arg<std::string>("requestId"));
    QUILL_TRY(bool ok, c.arg<bool>("ok"));
    QUILL_TRY(std::optional<Json> value, c.opt<Json>("value"));
    QUILL_TRY(std::optional<std::string> error, c.opt<std::string>("error"));
    return answer_from(process_engine().reply(run_id, request_id, ok, std::move(value), std::move(error)));
  });

  // Waits up to the stop limit for the run's end: on the blocking pool, so
  // quick commands never queue behind it.
  t.add("tarnel_engine_stop", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(std::string run_id, c.arg<std::string>("runId"));
    return answer_from(process_engine().stop(run_id), [](bool ended) { return Json(ended); });
  });
}

}  // namespace desktop::tarnel_engine
