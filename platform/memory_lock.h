// Keeping buffers resident in memory.
#pragma once

#include <cstddef>

namespace platform {

// Locks [address, address + size) in memory. When the lock fails for lack of
// allowance, raises the soft RLIMIT_MEMLOCK by size plus 0x3000 bytes (up to
// the hard limit) and tries once more. Callers go on either way.
bool lockMemory(void* address, size_t size);
bool unlockMemory(void* address, size_t size);

}  // namespace platform
