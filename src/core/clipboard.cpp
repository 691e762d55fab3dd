/*
 * Computes the byte offsets of the HTML clipboard layout and performs writes through one lazily
 * created clipboard object. The factory has to be installed before the first write, and the
 * state's lock is held through both creation and writing.
 */
#include "core/clipboard.h"

#include <fmt/format.h>

#include <atomic>

#include "base/channel.h"
#include "core/dispatch.h"
#include "platform/shell.h"

namespace desktop::core::clipboard {

namespace {

constexpr std::string_view kWrapStart = "<html>\r\n<body>\r\n<!--StartFragment-->\r\n";
constexpr std::string_view kWrapEnd = "\r\n<!--EndFragment-->\r\n</body>\r\n</html>";
constexpr std::size_t kHeaderLen = 105;

std::atomic<std::shared_ptr<SystemClipboard> (*)()> g_factory{nullptr};

}  // namespace

// The header carries offsets that depend on the fragment's size, so all four are computed before
// any text is built; end_html is also the total length.
std::string html_clipboard_format(std::string_view html) {
  const std::size_t start_html = kHeaderLen;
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

// The handle is stored as a void pointer made from a SystemClipboard pointer, which is why the
// cast back must name exactly that type. Once it exists, installing another factory has no effect
// on this state.
Status write_clipboard(ClipboardState& state, const std::string& text, const std::optional<std::string>& html) {
  // A lock left broken by a failed writer is taken over as it is.
  auto guard = state.handle.lock();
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

}  // namespace desktop::core::clipboard
