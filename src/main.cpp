// The program: the desktop window, or with HEADLESS=1 the loopback host.
#include <cstdlib>

#include "shell/gtk/gtk_host.h"
#include "shell/headless/headless_host.h"

int main(int argc, char** argv) {
  if (std::getenv("HEADLESS")) return desktop::shell::headless::run_headless(argc, argv);
  return desktop::shell::gtk::run_gtk(argc, argv);
}
