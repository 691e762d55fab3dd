// How the program starts: the usage text, the headless loopback host or the
// desktop window, from its arguments and the HEADLESS variable.
#pragma once

#include <span>
#include <string_view>

namespace desktop::shell {

enum class Launch { Help, Headless, Window };

// `args` without the program name; `headless` is HEADLESS's value or null.
// Any "--help" or "-h" asks for the usage; HEADLESS set to anything but
// empty or "0" asks for the loopback host.
Launch choose_launch(std::span<const char* const> args, const char* headless);

std::string_view usage_text();

}  // namespace desktop::shell
