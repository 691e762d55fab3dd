// The one switch of the test seams (stand-in endpoints, an extra certificate
// authority, recorded child views and the like).
#pragma once

namespace desktop {

// True only in a build made with the CMake option QUILL_TEST_HOOKS (off in the
// release preset) and then only while the environment holds
// QUILL_TEST_HOOKS=1. A release build ignores every test variable.
bool test_hooks_enabled();

}  // namespace desktop
