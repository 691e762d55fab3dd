// The platform's test seams, built into the program only with the CMake
// option QUILL_TEST_HOOKS.
#pragma once

#include <memory>

#include "platform/credential_store.h"
#include "platform/known_folders.h"

namespace desktop::platform {

// Puts a store in place of the system's (nullptr: choose again at next use).
void set_system_credential_store_for_tests(std::shared_ptr<CredentialStore> store);
// The process-wide folders from now on, whatever the environment says.
void set_known_folders_for_tests(KnownFolders f);

}  // namespace desktop::platform
