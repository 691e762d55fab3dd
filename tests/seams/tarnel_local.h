// The project sync's test seams, built into the program only with the CMake
// option QUILL_TEST_HOOKS.
#pragma once

#include <functional>
#include <stdexcept>
#include <string_view>

#include "platform/recycle_bin.h"
#include "tarnel_local/sync.h"
#include "tarnel_local/sync_storage.h"

namespace desktop::tarnel_local {

// The sibling's hard link fails as on a filesystem without links.
void set_sibling_links_refused_for_tests(bool refused);

// A hook called with the name of each step boundary (so a test can change the
// folder between two steps), the Trash itself, and the hard link (to act as a
// filesystem that refuses links).
void set_storage_step_hook_for_tests(std::function<void(std::string_view step)> hook);
void set_trash_for_tests(std::function<platform::TrashAttempt(const fs::path&)> trash);
void set_hard_links_refused_for_tests(bool refused);

// Leaves the registry's lock as a holder that failed would.
struct SyncRegistrySeam {
  static void poison(SyncRegistry& registry) {
    try {
      auto runs = registry.runs_.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
};

}  // namespace desktop::tarnel_local
