// The operating system's recycle bin: the freedesktop Trash through GIO
// (`$XDG_DATA_HOME/Trash`, or the `.Trash-{uid}` of another mount).
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace desktop::platform {

// Moves one entry to the Trash; a link is moved itself, never its target.
// The error is GIO's message.
Status move_to_recycle_bin(const std::filesystem::path& path);

// The same move, telling a filesystem without any Trash apart from a refusal.
struct TrashAttempt {
  enum class Kind { Moved, NotSupported, Failed };
  Kind kind = Kind::Moved;
  std::string message;  // GIO's, when not moved
};
TrashAttempt try_move_to_recycle_bin(const std::filesystem::path& path);

}  // namespace desktop::platform
