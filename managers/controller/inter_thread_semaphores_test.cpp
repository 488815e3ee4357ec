/*
 * Checks the queue-to-semaphore table, the life of the named objects, and the producer and
 * consumer waits with real threads. The table test needs no kernel objects; the others create
 * semaphores and events and observe them through zero-length waits, opening by name or thread
 * results. The threaded tests share one shutdown event between the main thread and the helpers,
 * and join their threads before checking the final counts or reusing the semaphore.
 */
#include "managers/controller/inter_thread_semaphores.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "managers/controller/buf_que_mgr.h"
#include "platform/timing.h"

namespace kvmgr {
namespace {

bool isSem1(InterThreadSem s) {
    return interThreadSemName(s).starts_with("SEM1");
}

TEST(InterThreadSemaphoreTableTest, PairsEachQueueWithASemaphoreOfTheRightKind) {
    std::set<std::string_view> names(kInterThreadSemNames.begin(), kInterThreadSemNames.end());
    // A set drops duplicates, so a size of 32 proves that no two semaphores share a name, which
    // would make them one kernel object.
    EXPECT_EQ(names.size(), 32u);
    for (std::string_view name : kInterThreadSemNames)
        EXPECT_TRUE(name.starts_with("SEM1") || name.starts_with("SEM2")) << name;

    std::set<InterThreadSem> used;
    for (int i = 0; i < kBufQueIdCount; ++i) {
        const QueueWakeRule& rule = kQueueWakeRules[i];
        // queueWakeRule indexes the table by the numeric queue id, so a row out of enum order
        // would hand back another queue's semaphore.
        EXPECT_EQ(static_cast<int>(rule.queue), i);
        for (auto sem : {rule.wake, rule.wakeForMocr, rule.handOn})
            if (sem) {
                // insert reports false for a semaphore already seen. Two roles sharing one would
                // let a consumer wake for an item that is not in its queue.
                EXPECT_TRUE(used.insert(*sem).second) << interThreadSemName(*sem);
            }
    }
    // Semaphores that are created and closed but released by nobody.
    for (InterThreadSem idle :
         {InterThreadSem::Sem2FrontRawImageAvail, InterThreadSem::Sem2RearRawImageAvail,
          InterThreadSem::Sem2OcrRawAvail, InterThreadSem::Sem2DoubleDocRawAvail,
          InterThreadSem::Sem2MicrRawAvail})
        EXPECT_FALSE(used.contains(idle)) << interThreadSemName(idle);
    // The 27 are made up of 24 wake entries, two wakeForMocr entries and one handOn entry.
    EXPECT_EQ(used.size(), 32u - 5u) << "every other semaphore announces some queue";

    struct Row {
        BufQueId queue;
        InterThreadSem wake;
        // True when the semaphore's name must begin with SEM1, false for SEM2.
        bool wakesWorker;
    };
    for (Row r : {Row{BufQueId::Endpoint0Out, InterThreadSem::Sem1TrackCommandAvail, true},
                  Row{BufQueId::Endpoint0In, InterThreadSem::Sem2TrackResponseAvail, false},
                  Row{BufQueId::FrontRaw, InterThreadSem::Sem1FrontRawImageAvail, true},
                  Row{BufQueId::RearRaw, InterThreadSem::Sem1RearRawImageAvail, true},
                  Row{BufQueId::MicrRaw, InterThreadSem::Sem1MicrRawAvail, true},
                  Row{BufQueId::DoubleDocRaw, InterThreadSem::Sem1DoubleDocRawAvail, true},
                  Row{BufQueId::OcrRaw, InterThreadSem::Sem1OcrRawAvail, true},
                  Row{BufQueId::MicrResult, InterThreadSem::Sem2MicrResultAvail, false},
                  Row{BufQueId::OcrResult, InterThreadSem::Sem2OcrResultAvail, false},
                  Row{BufQueId::DoubleDocResult, InterThreadSem::Sem2DoubleDocResultAvail, false},
                  Row{BufQueId::ErrorQueue, InterThreadSem::Sem2DeviceStatusAvail, false},
                  Row{BufQueId::FrontUvBMP, InterThreadSem::Sem2FrontBmp2Avail, false},
                  Row{BufQueId::Rear2Alt, InterThreadSem::Sem2Rear2AltAvail, false}}) {
        // Must be an ASSERT, as the next line dereferences the optional.
        ASSERT_TRUE(queueWakeRule(r.queue).wake.has_value()) << bufQueName(r.queue);
        EXPECT_EQ(*queueWakeRule(r.queue).wake, r.wake) << bufQueName(r.queue);
        EXPECT_EQ(isSem1(r.wake), r.wakesWorker) << bufQueName(r.queue);
    }
    // Raw reader data reaches the controller first, which hands it on.
    const QueueWakeRule& raw = queueWakeRule(BufQueId::MicrDblDocRaw);
    // An empty optional compares unequal to any value, so these checks also fail when the entry is
    // absent.
    EXPECT_EQ(raw.wake, InterThreadSem::Sem2RawMicrDblDocAvail);
    EXPECT_EQ(raw.handOn, InterThreadSem::Sem1RawMicrDblDocAvail);
    EXPECT_EQ(queueWakeRule(BufQueId::MicrRaw).wakeForMocr,
              InterThreadSem::Sem2MicrRawAvailForMocr);
    EXPECT_EQ(queueWakeRule(BufQueId::OcrRaw).wakeForMocr, InterThreadSem::Sem2OcrRawAvailForMocr);
    for (BufQueId polled :
         {BufQueId::FrontRawAlt, BufQueId::FrontFlipRotate, BufQueId::RearFlipRotate,
          BufQueId::Endorsement, BufQueId::MicrRawDetails})
        EXPECT_FALSE(queueWakeRule(polled).wake.has_value()) << bufQueName(polled);
}

TEST(InterThreadSemaphoresTest, CreatesNamedCountingSemaphoresAndTheEventAndClosesThem) {
    InterThreadSemaphores sems;
    ASSERT_TRUE(sems.create());
    // Named: the same object is reachable by its name while it exists.
    platform::Handle opened = platform::openSemaphore("SEM1MICRRAWAVAIL");
    ASSERT_TRUE(opened.valid());
    EXPECT_TRUE(sems.release(InterThreadSem::Sem1MicrRawAvail));
    // The release went through the handle in sems and is taken through the one opened by name,
    // which shows that both refer to the same object. The second wait finds nothing, as one
    // release adds one count.
    EXPECT_EQ(platform::waitOne(opened, 0), platform::kWaitObject0);
    EXPECT_EQ(platform::waitOne(opened, 0), platform::kWaitTimeout) << "initial count 0";
    // A named object lives as long as any handle to it is open, so keeping this one would make the
    // lookup after sems.close() succeed.
    opened.close();

    const platform::Handle& sem = sems.get(InterThreadSem::Sem2TrackResponseAvail);
    // Nothing waits on this semaphore meanwhile, so 30 releases bring the count from 0 to its
    // maximum and the next must be refused.
    for (int32_t i = 0; i < kInterThreadSemMaximumCount; ++i)
        ASSERT_TRUE(sems.release(InterThreadSem::Sem2TrackResponseAvail));
    EXPECT_FALSE(sems.release(InterThreadSem::Sem2TrackResponseAvail)) << "maximum 30";
    EXPECT_EQ(platform::waitOne(sem, 0), platform::kWaitObject0);

    // The handle is a temporary, so it does not keep the event alive for the check after close.
    ASSERT_TRUE(platform::openEvent(kWaitOcrCompleteEventName).valid());
    sems.close();
    EXPECT_FALSE(platform::openSemaphore("SEM1MICRRAWAVAIL").valid());
    EXPECT_FALSE(platform::openEvent(kWaitOcrCompleteEventName).valid());
    // close leaves the handle invalid, so release returns false before it reaches the platform
    // call.
    EXPECT_FALSE(sems.release(InterThreadSem::Sem1MicrRawAvail));
}

// A producer and a consumer following the worker-loop contract: one wake per
// published item, the consumer ending on the shutdown event.
TEST(InterThreadSemaphoresTest, WorkerLoopPassesEveryItemOnceAndEndsOnShutdown) {
    constexpr uint32_t kItems = 500;
    constexpr uint32_t kBoundMs = 30000;
    CBufQueMgr queues(BufQueMgrOptions{.lockStorage = false});
    InterThreadSemaphores sems;
    ASSERT_TRUE(sems.create());
    // Manual-reset, so once set it stays signalled for every later look by either helper.
    platform::Handle shutdown = platform::createEvent(true, false);
    const StopSignal stop{&shutdown, nullptr};
    const BufQueId id = BufQueId::MicrResult;
    const platform::Handle& wake = sems.get(*queueWakeRule(id).wake);

    std::atomic<uint32_t> received{0}, outOfOrder{0};
    std::thread consumer([&] {
        for (;;) {
            const WakeResult r = waitForWake(wake, stop, kBoundMs);
            // A timeout or failure also ends the thread; the counts checked at the end then reveal
            // the missing items.
            if (r != WakeResult::Wake) return;
            const uint8_t* item = queues.openOldestBufQue(id);
            if (item == nullptr) continue;
            uint32_t n;
            std::memcpy(&n, item, sizeof n);
            // Items carry 0, 1, 2 and so on, and received holds the number already handled, so the
            // two must match. After three items the next must carry 3; a lost, repeated or swapped
            // item breaks the match.
            if (n != received) ++outOfOrder;
            queues.closeOldestBufQue(id);
            queues.freeOldestBufQue(id);
            // Counted only after the item is freed, so the main thread's drain loop does not see
            // an item as done while it is still in use.
            ++received;
        }
    });

    uint32_t published = 0;
    for (uint32_t n = 0; n < kItems; ++n) {
        uint8_t* item = openNewBufQueWaiting(queues, id, stop, kBoundMs);
        ASSERT_NE(item, nullptr);
        std::memcpy(item, &n, sizeof n);
        ASSERT_TRUE(publishBufQue(queues, id, wake));
        ++published;
    }
    // Let the consumer drain before stopping it.
    for (int i = 0; i < 3000 && received < published; ++i) platform::sleepMs(1);
    // waitForWake lets the stop signal win over pending wakes, so setting the event before the
    // drain could leave published items unread.
    platform::setEvent(shutdown);
    consumer.join();
    EXPECT_EQ(received, kItems);
    EXPECT_EQ(outOfOrder, 0u);
}

TEST(InterThreadSemaphoresTest, BlockedWaitsEndOnShutdownOrStopFlag) {
    CBufQueMgr queues(BufQueMgrOptions{.lockStorage = false});
    const BufQueId id = BufQueId::MicrRawDetails;
    // Nothing reads or frees these items, so the queue stays full for the rest of the test and
    // each later open must fail.
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(queues.openNewBufQue(id), nullptr);
        queues.closeNewBufQue(id);
    }
    platform::Handle shutdown = platform::createEvent(true, false);
    // Not released until the threads have been joined, so the two waiting consumers can end only
    // through their stop signals.
    platform::Handle wake = platform::createSemaphore(0, kInterThreadSemMaximumCount);
    std::atomic<bool> stopFlag{false};

    // A full queue and no time bound: only the stop signal ends the retries.
    std::thread producer([&] {
        EXPECT_EQ(
            openNewBufQueWaiting(queues, id, StopSignal{&shutdown, nullptr}, platform::kInfinite),
            nullptr);
    });
    std::thread consumer([&] {
        EXPECT_EQ(waitForWake(wake, StopSignal{&shutdown, nullptr}, platform::kInfinite),
                  WakeResult::Stop);
    });
    // Has no shutdown event, so it depends on waitForWake looking at the flag between its 10 ms
    // slices.
    std::thread flagged([&] {
        EXPECT_EQ(waitForWake(wake, StopSignal{nullptr, &stopFlag}, platform::kInfinite),
                  WakeResult::Stop);
    });
    // Gives the threads time to block first. The expected results are the same if one starts late,
    // as both signals stay raised.
    platform::sleepMs(20);
    platform::setEvent(shutdown);
    stopFlag = true;
    producer.join();
    consumer.join();
    flagged.join();

    // Bounded waits end by themselves.
    const StopSignal none;
    // An empty StopSignal takes the plain sleep branch, and the 5 ms limit alone ends the retries.
    EXPECT_EQ(openNewBufQueWaiting(queues, id, none, 5), nullptr);
    EXPECT_EQ(waitForWake(wake, none, 5), WakeResult::Timeout);
    platform::releaseSemaphore(wake);
    EXPECT_EQ(waitForWake(wake, none, 5), WakeResult::Wake);
    // An invalid handle is rejected before any waiting, so this gives Failed and not Timeout.
    EXPECT_EQ(waitForWake(platform::Handle{}, none, 5), WakeResult::Failed);
}

}  // namespace
}  // namespace kvmgr
