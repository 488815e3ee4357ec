// Keeping buffers resident in memory.
#pragma once

#include <cstddef>

namespace platform {

// Locks [address, address + size) in memory. When the lock fails for lack of
// allowance, raises the soft RLIMIT_MEMLOCK by size plus 0x3000 bytes (up to
// the hard limit) and tries once more. Callers go on either way.
bool lockMemory(void* address, size_t size);
bool unlockMemory(void* address, size_t size);

// The steps of lockMemory one by one, for callers whose answer depends on
// which step failed.
class MemoryLock {
public:
    enum class Outcome {
        Locked,
        OverAllowance,  // refused for lack of allowance: raising it may help
        Refused,        // refused for any other reason (bad range, no support)
    };

    // One attempt to lock the range.
    static Outcome tryLock(void* address, size_t size);
    // Raises the soft allowance by size plus the slack, never above the hard
    // limit and never lower than it was. False when nothing could be raised.
    static bool raiseAllowance(size_t size);
    static bool unlock(void* address, size_t size);

    // Headroom over the buffer itself: an unaligned buffer touches up to two
    // more pages than its size, and the allowance is shared with what is
    // locked already.
    static constexpr size_t kAllowanceSlack = 0x3000;
};

}  // namespace platform
