// Built twice: into test_base as the test builds compile the switch, and into
// test_hooks_release as a release build does (QUILL_EXPECT_HOOKS 0), where no
// value of the variable turns the seams on.
#include "base/test_hooks.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace desktop {
namespace {

TEST(TestHooks, OnlyTheTestBuildWithTheVariableSetToOne) {
  const char* before = std::getenv("QUILL_TEST_HOOKS");
  const std::string kept = before ? before : "";
  struct Case {
    const char* value;  // null: unset
    bool want;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"true", false}, {"1", QUILL_EXPECT_HOOKS != 0}};
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("QUILL_TEST_HOOKS", c.value, 1);
    else
      ::unsetenv("QUILL_TEST_HOOKS");
    EXPECT_EQ(test_hooks_enabled(), c.want) << (c.value ? c.value : "(unset)");
  }
  if (before)
    ::setenv("QUILL_TEST_HOOKS", kept.c_str(), 1);
  else
    ::unsetenv("QUILL_TEST_HOOKS");
}

}  // namespace
}  // namespace desktop
