// Clipboard writes: text, optionally with an HTML rendering, always on the
// main thread and one at a time under `ClipboardState`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/locked.h"

namespace desktop::core::clipboard {

inline constexpr const char* kOccupied = "The native clipboard is not accessible due to being held by another party.";
inline constexpr const char* kTextFailed =
    "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard";
inline constexpr const char* kUnsupported = "The selected clipboard is not supported with the current system configuration.";
inline constexpr const char* kDropped = "clipboard write was dropped";

// On the application handle.
struct ClipboardState {
  // The system clipboard handle, created by the first write.
  Locked<std::shared_ptr<void>> handle;
};

// The published "HTML Format" entry: the 105-byte header, the wrapper and
// the fragment as given.
std::string html_clipboard_format(std::string_view html);

// The system clipboard of one host; used on the main thread only.
class SystemClipboard {
 public:
  virtual ~SystemClipboard() = default;
  // Replaces the clipboard's contents with `text` and, when given, the HTML
  // entry (the plain HTML and the "HTML Format" layout).
  virtual Status write(const std::string& text, const std::optional<std::string>& html) = 0;
};

// The host installs how the clipboard handle is made, before the first write.
void set_clipboard_factory(std::shared_ptr<SystemClipboard> (*factory)());

// Main thread: takes the lock, creates the handle on first use, writes.
Status write_clipboard(ClipboardState& state, const std::string& text, const std::optional<std::string>& html);

}  // namespace desktop::core::clipboard
