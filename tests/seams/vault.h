// The settings' test seam, built into the program only with the CMake option
// QUILL_TEST_HOOKS.
#pragma once

#include "vault/settings.h"

namespace desktop::vault::settings {

// Forgets the decided path.
void reset_settings_path_for_tests();

}  // namespace desktop::vault::settings
