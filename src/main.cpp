// The program: the desktop window, or with HEADLESS=1 the loopback host.
#include <cstdio>
#include <cstdlib>

#include "shell/headless/headless_host.h"

// The desktop host is added by its own module: when the target
// `quill_shell_gtk` exists, the build defines QUILL_HAVE_GTK_HOST and links it;
// it provides `desktop::shell::gtk::run_gtk` in "shell/gtk/gtk_host.h".
#if defined(QUILL_HAVE_GTK_HOST)
#include "shell/gtk/gtk_host.h"
#endif

int main(int argc, char** argv) {
  if (std::getenv("HEADLESS")) return desktop::shell::headless::run_headless(argc, argv);
#if defined(QUILL_HAVE_GTK_HOST)
  return desktop::shell::gtk::run_gtk(argc, argv);
#else
  std::fputs("this build has no desktop window; start it with HEADLESS=1\n", stderr);
  return 1;
#endif
}
