/*
 * In a build with hooks, reads the environment on each call and accepts exactly "1".
 */
#include "base/test_hooks.h"

#include <cstdlib>
#include <string_view>

namespace desktop {

bool test_hooks_enabled() {
#if defined(QUILL_TEST_HOOKS_BUILT)
  const char* v = std::getenv("QUILL_TEST_HOOKS");
  return v && std::string_view(v) == "1";
#else
  return false;
#endif
}

}  // namespace desktop
