/*
 * Implements the ring on one anonymous memory mapping and two counters that only grow, with a slot
 * found by taking a counter modulo the item count. The producer locks the tail, opens a slot,
 * fills it and unlocks, and that unlock is what publishes. The consumer locks the head, reads the
 * oldest item in place and drops it as a separate step.
 */
#include "managers/controller/buffer_queue.h"

#include <sys/mman.h>

#include <chrono>
#include <thread>

#include "platform/memory_lock.h"

namespace kvmgr {

namespace {

// Pace of a side lock's wait: the locks are almost never contended, so a
// short sleep costs nothing and keeps a waiting thread off the processor.
constexpr std::chrono::microseconds kSideLockPollInterval{100};

}  // namespace

// Tries once before looking at the clock, so a free lock costs no sleep and a timeout of 0 means a
// single attempt.
bool QueueSideLock::tryLockFor(uint32_t timeoutMs) {
    bool expected = false;
    if (taken_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kSideLockPollInterval);
        // A failed exchange has stored true in expected. Without this reset the next try would
        // match a lock still held by someone else and report success.
        expected = false;
        if (taken_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return true;
    }
    return false;
}

bool QueueSideLock::unlock() {
    return taken_.exchange(false, std::memory_order_release);
}

BufferQueueBase::BufferQueueBase(int32_t itemCount, int32_t itemSize, bool lockStorage) {
    if (itemCount <= 0 || itemSize <= 0) return;
    // Widened before multiplying: 70000 items of 40000 bytes would overflow 32 bits.
    const std::size_t bytes =
        static_cast<std::size_t>(itemCount) * static_cast<std::size_t>(itemSize);
    // Anonymous pages come zero-filled and page-aligned.
    void* memory =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    storage_ = static_cast<uint8_t*>(memory);
    storageBytes_ = bytes;
    itemCount_ = itemCount;
    itemSize_ = itemSize;
    // A failed lock is not an error; it only leaves locked_ false, so no unlock is attempted
    // later.
    if (lockStorage) locked_ = platform::lockMemory(storage_, storageBytes_);
}

BufferQueueBase::~BufferQueueBase() {
    releaseStorage();
    if (storage_ != nullptr) ::munmap(storage_, storageBytes_);
}

void BufferQueueBase::releaseStorage() {
    if (locked_) platform::unlockMemory(storage_, storageBytes_);
    locked_ = false;
}

uint8_t* BufferQueueBase::slot(uint64_t counter) const {
    // The counter is not wrapped itself: with 4 items, counter 11 lands in slot 3. Callers must
    // have storage, since an item count of 0 would divide by zero.
    return storage_ + static_cast<std::size_t>(counter % static_cast<uint64_t>(itemCount_)) *
                          static_cast<std::size_t>(itemSize_);
}

uint8_t* BufferQueueBase::openNewItem() {
    if (storage_ == nullptr) return nullptr;
    const uint64_t published = published_.load(std::memory_order_relaxed);
    const uint64_t dropped = dropped_.load(std::memory_order_acquire);
    if (published - dropped >= static_cast<uint64_t>(itemCount_)) return nullptr;
    // Marks that the coming unlock has something to publish. Opening again before it returns the
    // same slot and still publishes one item.
    newOpen_ = true;
    return slot(published);
}

bool BufferQueueBase::tailunlock() {
    if (newOpen_) {
        // Publishing comes before the lock's release, so the next holder of the tail cannot be
        // given this slot again.
        published_.store(published_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        newOpen_ = false;
    }
    return tailLock_.unlock();
}

uint8_t* BufferQueueBase::oldestItem() {
    const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    if (published_.load(std::memory_order_acquire) == dropped) return nullptr;
    return slot(dropped);
}

bool BufferQueueBase::dropOldest() {
    const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    if (published_.load(std::memory_order_acquire) == dropped) return false;
    dropped_.store(dropped + 1, std::memory_order_release);
    return true;
}

bool BufferQueueBase::isEmpty() const {
    return depth() == 0;
}

bool BufferQueueBase::isFull() const {
    // Without the first test a queue that got no storage would count as full, as its depth and
    // item count are both 0.
    return itemCount_ > 0 && depth() == itemCount_;
}

int32_t BufferQueueBase::depth() const {
    // Dropped first: published, read later, can only be further on, so the
    // difference is never negative; it can pass itemCount_ only when the
    // consumer dropped and the producer refilled in between, hence the cap.
    const uint64_t dropped = dropped_.load(std::memory_order_acquire);
    const uint64_t published = published_.load(std::memory_order_acquire);
    const uint64_t depth = published - dropped;
    // With 4 items, reading 8 dropped and then 13 published gives 5, which is reported as 4.
    return depth > static_cast<uint64_t>(itemCount_) ? itemCount_ : static_cast<int32_t>(depth);
}

int32_t BufferQueueBase::tailSlot() const {
    return itemCount_ == 0
               ? 0
               : static_cast<int32_t>(published_.load() % static_cast<uint64_t>(itemCount_));
}

int32_t BufferQueueBase::headSlot() const {
    return itemCount_ == 0
               ? 0
               : static_cast<int32_t>(dropped_.load() % static_cast<uint64_t>(itemCount_));
}

}  // namespace kvmgr
