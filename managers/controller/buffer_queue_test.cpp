#include "managers/controller/buffer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/peer_wait.h"

namespace kvmgr {
namespace {

constexpr int32_t kItems = 4;
constexpr int32_t kItemBytes = 64;

// Publishes one item holding value; false when the ring is full.
bool publish(BufferQueueBase& q, uint32_t value) {
    if (!q.lockTail()) return false;
    uint8_t* item = q.openNewItem();
    if (item != nullptr) std::memcpy(item, &value, sizeof value);
    q.tailunlock();
    return item != nullptr;
}

// Takes the oldest item's value; false when empty.
bool take(BufferQueueBase& q, uint32_t* value) {
    if (!q.lockHead()) return false;
    const uint8_t* item = q.oldestItem();
    if (item != nullptr) {
        std::memcpy(value, item, sizeof *value);
        q.dropOldest();
    }
    q.headunlock();
    return item != nullptr;
}

TEST(BufferQueueTest, FillsToItemCountAndDrainsInOrderAcrossTheWrap) {
    BufferQueueBase q(kItems, kItemBytes, false);
    ASSERT_EQ(q.bufSize(), kItemBytes);
    EXPECT_TRUE(q.isEmpty());
    EXPECT_EQ(q.depth(), 0);

    uint32_t next = 0, expected = 0;
    // Shift the start off slot 0 so the fill crosses the end of the storage.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(publish(q, next++));
        uint32_t v;
        ASSERT_TRUE(take(q, &v));
        EXPECT_EQ(v, expected++);
    }
    EXPECT_EQ(q.headSlot(), 3);
    EXPECT_EQ(q.tailSlot(), 3);
    EXPECT_TRUE(q.isEmpty());

    for (int32_t i = 0; i < kItems; ++i) {
        ASSERT_TRUE(publish(q, next++));
        EXPECT_EQ(q.depth(), i + 1);
    }
    // Full and empty both have head and tail on one slot; only the depth differs.
    EXPECT_EQ(q.headSlot(), q.tailSlot());
    EXPECT_TRUE(q.isFull());
    EXPECT_EQ(q.depth(), kItems);
    EXPECT_FALSE(publish(q, 999));
    EXPECT_EQ(q.depth(), kItems) << "a refused item changes nothing";

    for (int32_t i = 0; i < kItems; ++i) {
        uint32_t v;
        ASSERT_TRUE(take(q, &v));
        EXPECT_EQ(v, expected++);
        EXPECT_EQ(q.depth(), kItems - 1 - i);
    }
    uint32_t v;
    EXPECT_FALSE(take(q, &v));
    EXPECT_FALSE(q.dropOldest());
}

TEST(BufferQueueTest, ClosingWithoutAnOpenItemPublishesNothing) {
    BufferQueueBase q(kItems, kItemBytes, false);
    ASSERT_TRUE(q.lockTail());
    EXPECT_TRUE(q.tailunlock());
    EXPECT_TRUE(q.isEmpty());
    // A second unlock finds the side free.
    EXPECT_FALSE(q.tailunlock());
}

TEST(BufferQueueTest, ItemsAreSlotsOfZeroFilledStorage) {
    BufferQueueBase q(kItems, kItemBytes, true);
    ASSERT_TRUE(q.lockTail());
    uint8_t* first = q.openNewItem();
    ASSERT_NE(first, nullptr);
    for (int32_t i = 0; i < kItemBytes; ++i) EXPECT_EQ(first[i], 0);
    q.tailunlock();
    ASSERT_TRUE(q.lockTail());
    EXPECT_EQ(q.openNewItem(), first + kItemBytes);
    q.tailunlock();
    q.releaseStorage();
    EXPECT_FALSE(q.storageLocked());
    EXPECT_EQ(q.depth(), 2) << "unlocking the storage keeps the items";
}

TEST(BufferQueueTest, WithoutStorageEveryOpenFails) {
    BufferQueueBase q(kItems, 0);
    EXPECT_EQ(q.bufSize(), 0);
    ASSERT_TRUE(q.lockTail());
    EXPECT_EQ(q.openNewItem(), nullptr);
    q.tailunlock();
    EXPECT_TRUE(q.isEmpty());
    EXPECT_FALSE(q.isFull());
}

TEST(BufferQueueTest, AHeldSideRefusesASecondTakerAfterItsBoundedWait) {
    BufferQueueBase q(kItems, kItemBytes, false);
    ASSERT_TRUE(q.lockHead());
    std::atomic<bool> secondGotIt{true};
    std::thread other([&] { secondGotIt = q.lockHead(kBufQueSideLockTimeoutMs); });
    other.join();
    EXPECT_FALSE(secondGotIt);
    // The tail side is independent of the head side.
    EXPECT_TRUE(q.lockTail(0));
    q.tailunlock();
    EXPECT_TRUE(q.headunlock());
    EXPECT_TRUE(q.lockHead(0));
    q.headunlock();
}

// One producer and one consumer hammer a small ring; every item must arrive
// once, in order, with the bytes its producer wrote. On a loaded host the run
// takes what it takes; only a ring that stops moving fails it.
TEST(BufferQueueTest, TwoThreadsPassEveryItemInOrderWithItsBytes) {
    constexpr uint32_t kTotal = 200000;
    constexpr int32_t kStressItemBytes = 256;
    constexpr auto kStall = std::chrono::seconds(60);
    BufferQueueBase q(kItems, kStressItemBytes, false);
    std::atomic<bool> timedOut{false};

    std::thread producer([&] {
        zqtest::PeerWait wait;
        for (uint32_t n = 0; n < kTotal;) {
            if (timedOut) return;
            if (!q.lockTail()) continue;
            uint8_t* item = q.openNewItem();
            if (item != nullptr) {
                // The whole item carries the sequence number, so a torn read shows.
                for (int32_t off = 0; off + 4 <= kStressItemBytes; off += 4)
                    std::memcpy(item + off, &n, sizeof n);
                ++n;
            }
            q.tailunlock();
            if (item != nullptr) {
                wait.progressed();
            } else {
                wait();
            }
        }
    });

    uint32_t expected = 0;
    uint32_t mismatches = 0;
    zqtest::PeerWait wait;
    while (expected < kTotal) {
        if (wait.stalledFor(kStall)) {
            timedOut = true;
            break;
        }
        if (!q.lockHead()) continue;
        const uint8_t* item = q.oldestItem();
        if (item != nullptr) {
            for (int32_t off = 0; off + 4 <= kStressItemBytes; off += 4) {
                uint32_t v;
                std::memcpy(&v, item + off, sizeof v);
                if (v != expected) ++mismatches;
            }
            EXPECT_TRUE(q.dropOldest());
            ++expected;
        }
        q.headunlock();
        if (item != nullptr) {
            wait.progressed();
        } else {
            wait();
        }
    }
    producer.join();
    EXPECT_FALSE(timedOut) << "the ring stood still for " << kStall.count() << " s at item " << expected;
    EXPECT_EQ(expected, kTotal);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_TRUE(q.isEmpty());
}

}  // namespace
}  // namespace kvmgr
