// The engine's test seam, built into the program only with the CMake option
// QUILL_TEST_HOOKS.
#pragma once

#include "tarnel_engine/tarnel_engine.h"

namespace desktop::tarnel_engine {

// Replaces the process's engine (before any run).
void set_process_engine_for_tests(EngineSettings settings);

}  // namespace desktop::tarnel_engine
