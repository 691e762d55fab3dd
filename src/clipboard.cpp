/*
 * Lays out HTML for the clipboard and writes to a system clipboard made on demand by an installed
 * factory. The clipboard_write command starts on the blocking pool, posts the write to the main
 * thread and waits on a one-shot channel for its status.
 */
#include "clipboard.h"

#include <fmt/format.h>

#include <atomic>

#include "base/channel.h"
#include "dispatch.h"
#include "platform/shell.h"

namespace desktop::clipboard {

namespace {

constexpr std::string_view kWrapStart = "<html>\r\n<body>\r\n<!--StartFragment-->\r\n";
constexpr std::string_view kWrapEnd = "\r\n<!--EndFragment-->\r\n</body>\r\n</html>";
// Length of the formatted header in bytes: 13 for the version line, then 22, 20, 26 and 24 for the
// four offset lines. Changing the header text or the digit width means changing this too.
constexpr std::size_t kHeaderLen = 105;

std::atomic<std::shared_ptr<SystemClipboard> (*)()> g_factory{nullptr};

}  // namespace

std::string html_clipboard_format(std::string_view html) {
  const std::size_t start_html = kHeaderLen;
  // Offsets count bytes from the start of the header. For "<b>x</b>" (8 bytes) with two 38-byte
  // wrappers, the fragment spans 143 to 151 and the HTML ends at 189.
  const std::size_t start_fragment = start_html + kWrapStart.size();
  const std::size_t end_fragment = start_fragment + html.size();
  const std::size_t end_html = end_fragment + kWrapEnd.size();
  std::string out = fmt::format(
      "Version:0.9\r\nStartHTML:{:010}\r\nEndHTML:{:010}\r\nStartFragment:{:010}\r\nEndFragment:{:010}\r\n",
      start_html, end_html, start_fragment, end_fragment);
  out.reserve(end_html);
  out += kWrapStart;
  out += html;
  out += kWrapEnd;
  return out;
}

void set_clipboard_factory(std::shared_ptr<SystemClipboard> (*factory)()) { g_factory.store(factory); }

Status write_clipboard(ClipboardState& state, const std::string& text, const std::optional<std::string>& html) {
  // A lock left broken by a failed writer is taken over as it is.
  auto guard = state.handle.lock();
  // A failed factory leaves the handle empty, so the next write tries again.
  if (!*guard) {
    auto factory = g_factory.load();
    if (!factory) return err(kUnsupported);
    auto cb = factory();
    if (!cb) return err(kUnsupported);
    *guard = std::static_pointer_cast<void>(cb);
  }
  auto* cb = static_cast<SystemClipboard*>(guard->get());
  return cb->write(text, html);
}

}  // namespace desktop::clipboard

namespace desktop {

void register_clipboard_commands(CommandTable& t) {
  t.add("clipboard_write", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(std::string text, c.arg<std::string>("text"));
    QUILL_TRY(std::optional<std::string> html, c.opt<std::string>("html"));
    if (!c.app.shell) return Answer(err(clipboard::kDropped));
    auto [tx, rx] = one_shot<Status>();
    // Shared ownership keeps the closure copyable without copying the sender itself.
    auto sender = std::make_shared<OneShotSender<Status>>(std::move(tx));
    App* app = &c.app;
    Status posted = c.app.shell->run_on_main([app, sender = std::move(sender), text = std::move(text), html = std::move(html)] {
      sender->send(clipboard::write_clipboard(app->clipboard, text, html));
    });
    if (!posted) return answer_from(std::move(posted));
    // Runs on the blocking pool, so this wait never holds up quick commands.
    auto outcome = rx.recv();
    if (!outcome) return Answer(err(clipboard::kDropped));
    return answer_from(std::move(*outcome));
  });
}

}  // namespace desktop
