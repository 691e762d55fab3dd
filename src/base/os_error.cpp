/*
 * Turns error numbers and error codes into readable text, with the number appended for system
 * errors, and makes paths printable.
 */
#include "base/os_error.h"

#include <cerrno>
#include <cstring>

#include "base/unicode.h"

namespace desktop {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer (may not use buf).
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // In these two categories the value is treated as an errno number; other categories number their
  // errors their own way and supply their own text.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

std::string last_os_error() { return os_error_text(errno); }

std::string display_path(const std::filesystem::path& p) { return unicode::lossy_utf8(p.native()); }

}  // namespace desktop
