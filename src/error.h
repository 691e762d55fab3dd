// The one wording of file failures: "Couldn't {op} {path}: {err}", logged at
// Error under `desktop_lib::error` as "[io] …".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace desktop {

struct IoContext {
  std::string op;
  std::string path;  // already rendered for display
};

// The operating system's text for an error number plus " (os error N)".
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);
// The text of the current errno.
std::string last_os_error();

// A path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& p);

IoContext io_context(std::string_view op, const std::filesystem::path& path);

// Builds, logs and returns the message. `err` is a file error's text.
std::string io_error_with_context(IoContext ctx, std::string_view err);
std::string io_error_with_context(IoContext ctx, const std::error_code& ec);

}  // namespace desktop
