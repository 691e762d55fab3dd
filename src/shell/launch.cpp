/*
 * Looks through all arguments for a help flag before it considers the HEADLESS value, so help wins
 * over both ways of starting.
 */
#include "shell/launch.h"

namespace desktop::shell {

Launch choose_launch(std::span<const char* const> args, const char* headless) {
  for (const char* a : args) {
    // A string_view must not be built from a null pointer, so null counts as empty text here and
    // below.
    const std::string_view arg = a ? a : "";
    if (arg == "--help" || arg == "-h") return Launch::Help;
  }
  const std::string_view h = headless ? headless : "";
  return h.empty() || h == "0" ? Launch::Window : Launch::Headless;
}

std::string_view usage_text() {
  return "Usage: orla-quill [roverazer://LINK]\n"
         "Starts ORLA Quill, or hands LINK to the ORLA Quill that already runs.\n"
         "\n"
         "  -h, --help   print this help and exit\n"
         "\n"
         "Environment:\n"
         "  HEADLESS=1   start the back end without a window and print a loopback URL\n"
         "               to open in a browser (empty or 0: the window)\n";
}

}  // namespace desktop::shell
