// The program: the desktop window, or with HEADLESS=1 the loopback host.
#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/heap.h"
#include "shell/gtk/gtk_host.h"
#include "shell/headless/headless_host.h"
#include "shell/launch.h"

int main(int argc, char** argv) {
  desktop::keep_heaps_trimmed();
  using desktop::shell::Launch;
  // Leaves out the program name: argc 3 gives two arguments. With argc 0 the span starts at argv
  // and is empty, so the subtraction cannot wrap round.
  const std::span<const char* const> args(argv + (argc > 0 ? 1 : 0), argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  switch (desktop::shell::choose_launch(args, std::getenv("HEADLESS"))) {
    case Launch::Help: {
      const auto text = desktop::shell::usage_text();
      std::fwrite(text.data(), 1, text.size(), stdout);
      return 0;
    }
    case Launch::Headless: return desktop::shell::headless::run_headless(argc, argv);
    // Leaves the switch for the window run below, which also gives main its exit status.
    case Launch::Window: break;
  }
  return desktop::shell::gtk::run_gtk(argc, argv);
}
