// Texts of operating-system failures, shared by every layer.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace desktop {

// The operating system's text for an error number plus " (os error N)".
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);
// The text of the current errno.
std::string last_os_error();

// A path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& p);

}  // namespace desktop
