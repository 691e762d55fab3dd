// Background relaunch: a marker file left before a relaunch makes the next
// start come up without taking the focus.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/result.h"

namespace desktop::core::relaunch {

struct BackgroundLaunch {
  std::atomic<bool> value{false};
};

inline constexpr std::uint64_t kFreshMs = 600'000;

// {roaming app folder}/background-relaunch; absent when that folder is unknown.
std::optional<std::filesystem::path> background_relaunch_marker_path();

// Writes (true) or deletes (false) the marker. Errors are the file error's text.
Status set_background_relaunch(const std::optional<std::filesystem::path>& marker, bool background,
                               std::uint64_t now_ms);

// Consumes the marker; fresh when written at most 600,000 ms before `now_ms`.
bool consume_relaunch_marker(const std::optional<std::filesystem::path>& marker, std::uint64_t now_ms);

// Parses the marker text: optional '+', ASCII digits, fits in 64 bits.
std::optional<std::uint64_t> parse_marker_time(std::string_view text);

std::uint64_t now_unix_ms();

}  // namespace desktop::core::relaunch
