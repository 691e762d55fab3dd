/*
 * Renders error numbers and paths as text and leads both forms of file failure into one message,
 * logged once where it is built.
 */
#include "error.h"

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/unicode.h"

namespace desktop {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer (may not use buf).
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // Only these two categories hold errno numbers; the values of other categories mean something
  // else, so they supply their own text.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

// Call it directly after the failing call, because later library calls may change errno.
std::string last_os_error() { return os_error_text(errno); }

std::string display_path(const std::filesystem::path& p) { return unicode::lossy_utf8(p.native()); }

IoContext io_context(std::string_view op, const std::filesystem::path& path) {
  return IoContext{std::string(op), display_path(path)};
}

std::string io_error_with_context(IoContext ctx, std::string_view err) {
  std::string msg = "Couldn't " + ctx.op + " " + ctx.path + ": " + std::string(err);
  log::error(log::kError, "[io] {}", msg);
  return msg;
}

std::string io_error_with_context(IoContext ctx, const std::error_code& ec) {
  return io_error_with_context(std::move(ctx), os_error_text(ec));
}

}  // namespace desktop
