// The providers' test seams, built into the program only with the CMake
// option QUILL_TEST_HOOKS.
#pragma once

#include <optional>
#include <string>

#include "base/http_client.h"
#include "tarnel_provider/tarnel_provider.h"

namespace desktop::tarnel_provider {

// Other time limits or trust; the slots are built again at next use.
void set_provider_client_options_for_tests(std::optional<http::ClientOptions> options);
void set_settings_file_ops_for_tests(std::optional<SettingsFileOps> ops);
// Replaces the public API base of a fixed kind ("" restores it).
void set_fixed_base_for_tests(ProviderKind kind, std::string base);

}  // namespace desktop::tarnel_provider
