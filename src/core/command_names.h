// The fixed set of command names and how each runs.
#pragma once

#include <string_view>
#include <vector>

namespace desktop {

struct CommandName {
  std::string_view name;
  bool synchronous;
};

// Sorted by name.
const std::vector<CommandName>& all_command_names();
const CommandName* find_command_name(std::string_view name);

}  // namespace desktop
