// The one wording of file failures: "Couldn't {op} {path}: {err}", logged at
// Error under `desktop_lib::error` as "[io] …".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/os_error.h"

namespace desktop {

struct IoContext {
  std::string op;
  std::string path;  // already rendered for display
};

IoContext io_context(std::string_view op, const std::filesystem::path& path);

// Builds, logs and returns the message. `err` is a file error's text.
std::string io_error_with_context(IoContext ctx, std::string_view err);
std::string io_error_with_context(IoContext ctx, const std::error_code& ec);

}  // namespace desktop
