// The text of one note of the open vault, for dashboards (no lease needed).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace desktop {
class App;
}

namespace desktop::dashboard {

// `after_read` (tests only) runs between the read and the second look at
// the session.
Result<std::string> dashboard_read_note(App& app, std::string_view path, std::uint64_t epoch,
                                        const std::function<void()>& after_read = {});

}  // namespace desktop::dashboard
