// Commands of the application shell itself.
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "core/clipboard.h"
#include "core/dispatch.h"
#include "core/relaunch.h"
#include "core/state.h"
#include "platform/shell.h"

namespace desktop {

// Registers the relaunch and clipboard commands. The first two run on the caller's thread; the
// clipboard write needs the blocking pool because it waits for the main thread.
void core::register_commands(CommandTable& t) {
  t.add("set_background_relaunch", Exec::Sync, [](Call& c) -> Answer {
    QUILL_TRY(bool background, c.arg<bool>("background"));
    return answer_from(
        core::relaunch::set_background_relaunch(core::relaunch::background_relaunch_marker_path(), background, core::relaunch::now_unix_ms()));
  });
  t.add("launched_in_background", Exec::Sync,
        [](Call& c) -> Answer { return Json(c.app.state<core::relaunch::BackgroundLaunch>().value.load()); });
  t.add("clipboard_write", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(std::string text, c.arg<std::string>("text"));
    QUILL_TRY(std::optional<std::string> html, c.opt<std::string>("html"));
    if (!c.app.shell) return Answer(err(core::clipboard::kDropped));
    auto [tx, rx] = one_shot<Status>();
    auto sender = std::make_shared<OneShotSender<Status>>(std::move(tx));
    // The closure holds a plain pointer to the application, which must therefore outlive the
    // posted work. Text and html are moved in, so the handler must not read them afterwards.
    App* app = &c.app;
    Status posted = c.app.shell->run_on_main([app, sender = std::move(sender), text = std::move(text), html = std::move(html)] {
      sender->send(core::clipboard::write_clipboard(app->state<core::clipboard::ClipboardState>(), text, html));
    });
    // A refused post returns its own error here, before the wait, because no result would arrive.
    if (!posted) return answer_from(std::move(posted));
    // Runs on the blocking pool, so this wait never holds up quick commands.
    auto outcome = rx.recv();
    // An empty outcome means no status was delivered; otherwise the write's own status becomes the
    // answer.
    if (!outcome) return Answer(err(core::clipboard::kDropped));
    return answer_from(std::move(*outcome));
  });
}

}  // namespace desktop
