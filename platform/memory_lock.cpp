#include "platform/memory_lock.h"

#include <cerrno>

#include <sys/mman.h>
#include <sys/resource.h>

namespace platform {

namespace {

// Headroom over the buffer itself: an unaligned buffer touches up to two more
// pages than its size, and the allowance is shared with what is locked already.
constexpr rlim_t kLockAllowanceSlack = 0x3000;

// Raises the soft limit of locked memory by size plus the slack, up to the hard
// limit. False when there is nothing left to raise.
bool raiseLockAllowance(size_t size) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_MEMLOCK, &limit) != 0) return false;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= limit.rlim_max) return false;
    const rlim_t room = limit.rlim_max - limit.rlim_cur;
    const rlim_t wanted = static_cast<rlim_t>(size) + kLockAllowanceSlack;
    limit.rlim_cur += (wanted < room ? wanted : room);
    return ::setrlimit(RLIMIT_MEMLOCK, &limit) == 0;
}

}  // namespace

bool lockMemory(void* address, size_t size) {
    if (address == nullptr || size == 0) return false;
    if (::mlock(address, size) == 0) return true;
    if (errno != ENOMEM && errno != EPERM && errno != EAGAIN) return false;
    if (!raiseLockAllowance(size)) return false;
    return ::mlock(address, size) == 0;
}

bool unlockMemory(void* address, size_t size) {
    if (address == nullptr || size == 0) return false;
    return ::munlock(address, size) == 0;
}

}  // namespace platform
