// The allocator's settings for the whole process.
#pragma once

#include <malloc.h>

namespace desktop {

// A fixed trim threshold. The allocator's own rises each time a large block
// is freed, and the heap of a thread other than the first gives its free top
// back only past that threshold: the heaps of the threads that built a first
// index (the readers, the full-text build) would keep what they freed for the
// life of the process.
inline void keep_heaps_trimmed() { ::mallopt(M_TRIM_THRESHOLD, 256 * 1024); }

}  // namespace desktop
