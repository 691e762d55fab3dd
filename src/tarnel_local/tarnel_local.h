// The local side of the agent workspace: metadata area, project bindings,
// project files, the model's tools and the project watch.
#pragma once

#include "core/dispatch.h"

namespace desktop::tarnel_local {

void register_commands(CommandTable& t);

}  // namespace desktop::tarnel_local
