// The leases under which HTML views are served: one per mounted view frame,
// kept in `AppState`'s view table (at most 16 of the current epoch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/state.h"

namespace desktop::dashboard {

inline constexpr std::size_t kMaxViewLeases = 16;

// Grants a lease for an HTML file of the vault open under `epoch`; answers
// its key. `after_check` (tests only) runs between the file check and the
// second look at the session.
Result<std::string> mount_view(AppState& state, std::string_view path, std::uint64_t epoch,
                               const std::function<void()>& after_check = {});

// Gives a lease back when it belongs to `epoch`; anything else changes nothing.
void unmount_view(AppState& state, std::string_view lease, std::uint64_t epoch);

// The lease entitles a request for `path` under `epoch`.
bool check_view_mount(AppState& state, std::string_view lease, std::uint64_t epoch, std::string_view path);

}  // namespace desktop::dashboard
