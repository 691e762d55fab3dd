// A server project tied to one local folder the user picked, with a fresh
// generation per bind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace desktop {
namespace platform {
class Dialogs;
}

namespace tarnel_local {

struct Binding {
  std::string project_id;
  std::string root;
  std::string generation;
  bool operator==(const Binding&) const = default;
};

// {"projectId","root","generation"}, in this order.
Json binding_to_wire(const Binding& b);
// A stored binding document: the three text members.
Result<Binding> decode_stored_binding(const Json& v);

// The stored binding after full validation.
Result<Binding> load_binding(std::string_view project_id);
Status check_binding_generation(std::string_view expected, const Binding& b);

// The bodies of `tarnel_bind_project` and `tarnel_get_binding`: nothing when
// the dialog was cancelled / no binding is stored.
Result<std::optional<Binding>> bind_project(platform::Dialogs& dialogs, std::string_view project_id);
Result<std::optional<Binding>> get_binding(std::string_view project_id);

}  // namespace tarnel_local
}  // namespace desktop
