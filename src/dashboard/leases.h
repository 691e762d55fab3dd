// The leases under which HTML views are served: one per mounted view frame,
// kept in the view table on the application handle (at most 16 of the current epoch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/locked.h"
#include "base/result.h"

namespace desktop {
class App;
}

namespace desktop::dashboard {

inline constexpr std::size_t kMaxViewLeases = 16;

// One lease: the vault-relative path as it was mounted and the vault epoch
// it was granted under.
struct ViewMount {
  std::string path;
  std::uint64_t epoch = 0;
};

// The table by lease key; taken after the vault session's lock.
Locked<std::unordered_map<std::string, ViewMount>>& view_leases(App& app);

// Grants a lease for an HTML file of the vault open under `epoch`; answers
// its key. `after_check` (tests only) runs between the file check and the
// second look at the session.
Result<std::string> mount_view(App& app, std::string_view path, std::uint64_t epoch,
                               const std::function<void()>& after_check = {});

// Gives a lease back when it belongs to `epoch`; anything else changes nothing.
void unmount_view(App& app, std::string_view lease, std::uint64_t epoch);

// The lease entitles a request for `path` under `epoch`.
bool check_view_mount(App& app, std::string_view lease, std::uint64_t epoch, std::string_view path);

}  // namespace desktop::dashboard
