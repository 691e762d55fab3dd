// Where a provider lives: base URL rules per kind and the endpoint join.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "tarnel_provider/tarnel_provider.h"

namespace desktop::tarnel_provider {

// The public API base of a fixed kind, normalised ("" for other kinds). With
// the test hooks on, QUILL_TEST_OPENROUTER_BASE and QUILL_TEST_EUROUTER_BASE
// replace them.
std::string fixed_base(ProviderKind kind);

Result<std::string> normalize_provider_base_url(ProviderKind kind, std::string_view text);
Status check_fixed_endpoint(const url::Url& parsed, std::string_view fixed);
// The request URL of "chat/completions" or "models" under the profile's base.
Result<std::string> provider_endpoint_url(const ProviderProfile& profile, std::string_view endpoint);

}  // namespace desktop::tarnel_provider
