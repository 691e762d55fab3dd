// Dashboard links: HTTPS pages of a few providers shown in child web views
// over the main window, placed and shown by the front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/url.h"
#include "core/dispatch.h"
#include "platform/shell.h"

namespace desktop::dashboard_remote {

inline constexpr std::string_view kLinkLabelPrefix = "dashboard-link-";
inline constexpr std::size_t kMaxLinkBytes = 4096;

// A provider domain: the domain itself and all its subdomains, on the
// default HTTPS port (or on `port`, for the test stand-in only).
struct Provider {
  std::string domain;
  std::optional<std::uint16_t> port;
};

// The four supported providers: the AI-chat providers' domains.
const std::vector<Provider>& builtin_providers();
// The identity providers' sign-in hosts a child may navigate to.
const std::vector<std::string_view>& sign_in_hosts();
// The providers of this process: the four, plus with the test hooks on the
// stand-in named by QUILL_TEST_DASHBOARD_PROVIDER ("host:port").
const std::vector<Provider>& active_providers();

// The link rule: the parsed (normalised) URL, or "Invalid dashboard link" /
// "Use an HTTPS dashboard link from a supported provider".
Result<url::Url> parse_dashboard_link(std::string_view text, const std::vector<Provider>& providers);

// The navigation filter installed on every child.
bool allow_dashboard_navigation(std::string_view target, const std::vector<Provider>& providers);

// {x, y, width, height} or [x, y, width, height]; shape errors are the
// decoder's texts.
Result<platform::ViewBounds> read_bounds(const Json& v);
// x, y finite and >= 0; width, height finite in [1, 20000].
bool valid_bounds(const platform::ViewBounds& b);

// mount_dashboard_link, update_dashboard_link, unmount_dashboard_link.
void register_commands(CommandTable& t);

}  // namespace desktop::dashboard_remote
