// Commands of the application shell itself.
#include "lib.h"
#include "relaunch.h"

namespace desktop {

void register_app_commands(CommandTable& t) {
  // Both handlers run on the calling thread before dispatch returns, so they should stay short:
  // one passes on the marker path, flag and current time, the other loads a flag.
  t.add("set_background_relaunch", Exec::Sync, [](Call& c) -> Answer {
    QUILL_TRY(bool background, c.arg<bool>("background"));
    return answer_from(
        relaunch::set_background_relaunch(relaunch::background_relaunch_marker_path(), background, relaunch::now_unix_ms()));
  });
  t.add("launched_in_background", Exec::Sync,
        [](Call& c) -> Answer { return Json(c.app.background.value.load()); });
}

}  // namespace desktop
