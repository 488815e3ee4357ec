// One buffer queue: a ring of fixed-size items with exactly one producing and
// one consuming thread. Items are written and read in place; nothing is
// allocated per item.
//
// The ring's state is two counters: items published (owned by the producer)
// and items dropped (owned by the consumer). Each side writes only its own
// counter, with release, and reads the other's with acquire, so a published
// item's bytes are visible to the consumer before the item is, and a dropped
// slot is free to the producer only once the consumer is done with it. A full
// ring and an empty one differ in the counters themselves, so no flag is
// shared between the two threads.
//
// Each side also has a side lock, held from opening an item to closing it, so
// that a second thread on one side (a misuse) waits a bounded time and fails
// instead of corrupting the ring.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kvmgr {

// How long a side lock is waited for before the operation gives up.
inline constexpr uint32_t kBufQueSideLockTimeoutMs = 10;

// A binary lock that need not be released by the thread that took it, taken
// with a bounded wait.
class QueueSideLock {
public:
    bool tryLockFor(uint32_t timeoutMs);
    // False when the lock was not held.
    bool unlock();
    bool held() const { return taken_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> taken_{false};
};

class BufferQueueBase {
public:
    // Allocates itemCount x itemSize zero-filled bytes, locked in memory when
    // lockStorage is set (an unlocked queue works the same, only slower under
    // memory pressure). When the storage cannot be had, bufSize() is 0 and
    // every open fails.
    BufferQueueBase(int32_t itemCount, int32_t itemSize, bool lockStorage = true);
    ~BufferQueueBase();
    BufferQueueBase(const BufferQueueBase&) = delete;
    BufferQueueBase& operator=(const BufferQueueBase&) = delete;

    // Producer side.
    bool lockTail(uint32_t timeoutMs = kBufQueSideLockTimeoutMs) {
        return tailLock_.tryLockFor(timeoutMs);
    }
    // The slot for the next item, or null when the ring is full or has no
    // storage. Caller holds the tail lock.
    uint8_t* openNewItem();
    // Publishes the open item, if any, and releases the tail lock.
    bool tailunlock();

    // Consumer side.
    bool lockHead(uint32_t timeoutMs = kBufQueSideLockTimeoutMs) {
        return headLock_.tryLockFor(timeoutMs);
    }
    bool headunlock() { return headLock_.unlock(); }
    // The oldest published item, or null when empty. Caller holds the head lock.
    uint8_t* oldestItem();
    // Frees the oldest item; false when empty. Caller holds the head lock.
    bool dropOldest();

    // Either side, any thread. The other side may move meanwhile: the answer
    // may lag it by one item.
    bool isEmpty() const;
    bool isFull() const;
    int32_t depth() const;
    int32_t bufSize() const { return itemSize_; }
    int32_t itemCount() const { return itemCount_; }
    bool storageLocked() const { return locked_; }

    // Unlocks the storage from memory; the ring keeps working.
    void releaseStorage();

    // Slot index of the next item to publish and of the oldest item (tests).
    int32_t tailSlot() const;
    int32_t headSlot() const;

private:
    uint8_t* slot(uint64_t counter) const;

    int32_t itemCount_ = 0;
    int32_t itemSize_ = 0;
    uint8_t* storage_ = nullptr;
    std::size_t storageBytes_ = 0;
    bool locked_ = false;

    // Producer's: items published. Consumer's: items dropped. Published minus
    // dropped is the depth, between 0 and itemCount_.
    alignas(64) std::atomic<uint64_t> published_{0};
    bool newOpen_ = false;  // under the tail lock
    QueueSideLock tailLock_;
    alignas(64) std::atomic<uint64_t> dropped_{0};
    QueueSideLock headLock_;
};

}  // namespace kvmgr
