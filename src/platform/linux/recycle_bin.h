// The operating system's recycle bin: the freedesktop Trash through GIO
// (`$XDG_DATA_HOME/Trash`, or the `.Trash-{uid}` of another mount).
#pragma once

#include <filesystem>

#include "base/result.h"

namespace desktop::platform {

// Moves one entry to the Trash; a link is moved itself, never its target.
// The error is GIO's message.
Status move_to_recycle_bin(const std::filesystem::path& path);

}  // namespace desktop::platform
