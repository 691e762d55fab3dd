#include "shell/headless/headless_host.h"
namespace desktop::shell::headless {
int run_headless(int, char**) { return 1; }
}
