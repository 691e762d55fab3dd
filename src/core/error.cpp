#include "core/error.h"

#include "base/log.h"

namespace desktop {

IoContext io_context(std::string_view op, const std::filesystem::path& path) {
  return IoContext{std::string(op), display_path(path)};
}

std::string io_error_with_context(IoContext ctx, std::string_view err) {
  std::string msg = "Couldn't " + ctx.op + " " + ctx.path + ": " + std::string(err);
  // The path comes from the caller and may be of any length: the log gets it cut.
  log::error(log::kError, "[io] Couldn't {} {}: {}", ctx.op, log::shorten(ctx.path), log::shorten(err));
  return msg;
}

std::string io_error_with_context(IoContext ctx, const std::error_code& ec) {
  return io_error_with_context(std::move(ctx), os_error_text(ec));
}

}  // namespace desktop
