#include "platform/memory_lock.h"

#include <cerrno>

#include <sys/mman.h>
#include <sys/resource.h>

namespace platform {

MemoryLock::Outcome MemoryLock::tryLock(void* address, size_t size) {
    if (address == nullptr || size == 0) return Outcome::Refused;
    if (::mlock(address, size) == 0) return Outcome::Locked;
    return (errno == ENOMEM || errno == EPERM || errno == EAGAIN) ? Outcome::OverAllowance
                                                                  : Outcome::Refused;
}

bool MemoryLock::raiseAllowance(size_t size) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_MEMLOCK, &limit) != 0) return false;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= limit.rlim_max) return false;
    const rlim_t room = limit.rlim_max - limit.rlim_cur;
    const rlim_t wanted = static_cast<rlim_t>(size) + kAllowanceSlack;
    limit.rlim_cur += (wanted < room ? wanted : room);
    return ::setrlimit(RLIMIT_MEMLOCK, &limit) == 0;
}

bool MemoryLock::unlock(void* address, size_t size) {
    if (address == nullptr || size == 0) return false;
    return ::munlock(address, size) == 0;
}

bool lockMemory(void* address, size_t size) {
    const MemoryLock::Outcome first = MemoryLock::tryLock(address, size);
    if (first != MemoryLock::Outcome::OverAllowance) return first == MemoryLock::Outcome::Locked;
    if (!MemoryLock::raiseAllowance(size)) return false;
    return MemoryLock::tryLock(address, size) == MemoryLock::Outcome::Locked;
}

bool unlockMemory(void* address, size_t size) { return MemoryLock::unlock(address, size); }

}  // namespace platform
