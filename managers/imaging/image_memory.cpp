#include "managers/imaging/image_memory.h"

#include <atomic>
#include <new>

#include "platform/memory_lock.h"

namespace kvmgr {

namespace {

std::atomic<int> allocationsBeforeFailure{-1};
std::atomic<uint64_t> allocationsMade{0};

bool allocationAllowed() {
    allocationsMade.fetch_add(1, std::memory_order_relaxed);
    int left = allocationsBeforeFailure.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (left == 0) return false;
        if (allocationsBeforeFailure.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return true;
    }
    return true;
}

}  // namespace

bool LockBuffer(void* address, std::size_t size) {
    using platform::MemoryLock;
    const MemoryLock::Outcome first = MemoryLock::tryLock(address, size);
    if (first != MemoryLock::Outcome::OverAllowance) return true;
    if (!MemoryLock::raiseAllowance(size)) return false;
    return MemoryLock::tryLock(address, size) == MemoryLock::Outcome::Locked;
}

void UnlockBuffer(void* address, std::size_t size) { platform::MemoryLock::unlock(address, size); }

bool AllocImageBuffer(std::unique_ptr<uint8_t[]>& buffer, std::size_t size) {
    if (buffer) return true;
    if (!allocationAllowed()) return false;
    buffer.reset(new (std::nothrow) uint8_t[size]);
    if (!buffer) return false;
    LockBuffer(buffer.get(), size);
    return true;
}

bool AllocShortArray(std::unique_ptr<uint16_t[]>& array, std::size_t count) {
    if (array) return true;
    if (!allocationAllowed()) return false;
    array.reset(new (std::nothrow) uint16_t[count]);
    if (!array) return false;
    LockBuffer(array.get(), count * sizeof(uint16_t));
    return true;
}

uint64_t ImageAllocationCount() { return allocationsMade.load(std::memory_order_relaxed); }

void failImageAllocationsAfter(int count) {
    allocationsBeforeFailure.store(count < 0 ? -1 : count, std::memory_order_relaxed);
}

}  // namespace kvmgr
