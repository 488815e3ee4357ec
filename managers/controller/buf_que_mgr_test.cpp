/*
 * Drives a real queue manager through its public calls and judges it by what a call returns, what
 * the queue object under an id reports, and the exact trace text. The first test checks the static
 * queue table alone; the rest use one of two fixtures. BufQueMgrTest keeps storage locking on and
 * hands out trace lines in batches, so a test that wants the lines of one step first reads and
 * discards the earlier ones. BufQueMgrFlowTest switches locking off and rebuilds the per-flow
 * queues through the set-up call.
 */
#include "managers/controller/buf_que_mgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "managers/shell/wc_trace.h"

namespace kvmgr {
namespace {

// Pinned by hand so that a row whose lifetime changes in the table fails the count, even when the
// rest of the row stays consistent.
constexpr int32_t kLoadTimeQueueCount = 10;

// Uniqueness rests on set insertion: insert().second turns false at the first repeated name or
// class name, and the message then prints the offender.
TEST(BufQueIdTableTest, NamesEveryOneOfTheTwentyNineQueuesOnce) {
    ASSERT_EQ(kBufQueTable.size(), 29u);
    std::set<std::string_view> names, classes;
    int loadTime = 0;
    for (int i = 0; i < kBufQueIdCount; ++i) {
        const BufQueInfo& info = kBufQueTable[i];
        // Code indexes the table by the id's number, so a row moved without its id would silently
        // describe another queue.
        EXPECT_EQ(static_cast<int>(info.id), i) << "row " << i << " sits under its own id";
        EXPECT_TRUE(names.insert(info.name).second) << info.name;
        EXPECT_TRUE(classes.insert(info.className).second) << info.className;
        EXPECT_TRUE(info.className.starts_with("Que_")) << info.className;
        if (info.lifetime == BufQueLifetime::AtLoad) {
            ++loadTime;
            EXPECT_GT(info.itemCount, 0) << info.name;
            EXPECT_GT(info.itemSize, 0) << info.name;
            // A load-time row missing from the build order would have sizes but never a queue. The
            // search goes one way only: it does not check the build order for surplus entries.
            EXPECT_NE(std::find(kLoadTimeBuildOrder.begin(), kLoadTimeBuildOrder.end(), info.id),
                      kLoadTimeBuildOrder.end())
                << info.name;
        }
    }
    EXPECT_EQ(loadTime, kLoadTimeQueueCount);
    EXPECT_FALSE(classes.contains(kDoubleDocRawDetailsClass)) << "the details queue has no id";

    struct Row {
        BufQueId id;
        std::string_view name, className;
    };
    // These rows are spelled out because a class name cannot always be derived from the queue
    // name: FrontBMP pairs with Que_FRONT_BMP1, while FrontUvBMP pairs with Que_FRONT_BMP2.
    for (Row r : {Row{BufQueId::Endpoint0Out, "Endpoint0Out", "Que_ENDPOINT_0_OUT"},
                  Row{BufQueId::OcrResult, "OcrResult", "Que_OCR_RESULT"},
                  Row{BufQueId::FrontBMP, "FrontBMP", "Que_FRONT_BMP1"},
                  Row{BufQueId::FrontUvBMP, "FrontUvBMP", "Que_FRONT_BMP2"},
                  Row{BufQueId::RearBMP, "RearBMP", "Que_REAR_BMP1"},
                  Row{BufQueId::MicrDblDocRaw, "MicrDblDocRaw", "Que_MICR_DBLDOC_RAW"}}) {
        EXPECT_EQ(kBufQueTable[static_cast<int>(r.id)].name, r.name);
        EXPECT_EQ(kBufQueTable[static_cast<int>(r.id)].className, r.className);
    }
}

// A manager whose trace lines can be read back.
class BufQueMgrTest : public ::testing::Test {
protected:
    // Tracing is started before the manager gets the pointer. The manager's constructor has
    // already run by then, so nothing it does can appear in the lines read back.
    BufQueMgrTest() {
        trace_.setStopped(false);
        mgr_.setTrace(&trace_);
    }
    ~BufQueMgrTest() override { mgr_.setTrace(nullptr); }

    // Trace lines so far, without their time field; clears the ring's view by
    // remembering how many were read.
    std::vector<std::string> newLines() {
        StringTraceDumpSink sink;
        trace_.writeRecords(sink);
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Only text closed by a CR LF pair counts as a line; a tail without one is dropped. The
        // step of 2 skips the pair itself.
        for (std::size_t end; (end = sink.text.find("\r\n", start)) != std::string::npos;
             start = end + 2) {
            std::string line = sink.text.substr(start, end - start);
            const std::size_t body = line.find("BUF QUE: ");
            // Lines without the queue prefix lose their first 10 characters instead. The min keeps
            // substr from throwing on a line shorter than that.
            lines.push_back(body == std::string::npos
                                ? line.substr(std::min<std::size_t>(10, line.size()))
                                : line.substr(body));
        }
        // The dump restarts from its beginning at every call, so the lines already returned are
        // skipped by count. This holds only while the earlier lines are still in the dump; if old
        // ones dropped out, the count would point too far.
        std::vector<std::string> fresh(lines.begin() + static_cast<long>(seen_), lines.end());
        seen_ = lines.size();
        return fresh;
    }

    // Marks only byte 0, which is enough to tell items apart by order. A failed ASSERT leaves this
    // helper, not the calling test, so the test would run on.
    void publish(BufQueId id, uint8_t marker) {
        uint8_t* item = mgr_.openNewBufQue(id);
        ASSERT_NE(item, nullptr);
        item[0] = marker;
        ASSERT_TRUE(mgr_.closeNewBufQue(id));
    }

    // Declared before the manager, so it is destroyed after it: the trace outlives everything that
    // may still point to it.
    WCTrace trace_;
    CBufQueMgr mgr_;
    std::size_t seen_ = 0;
};

// Compares the live queues with the table in both directions: load-time ids must have a queue of
// the stated size, and the remaining ids must have none before a flow is set up.
TEST_F(BufQueMgrTest, LoadTimeQueuesExistWithTheirSizesAndPerFlowOnesDoNot) {
    ASSERT_TRUE(mgr_.loadTimeQueuesBuilt());
    for (const BufQueInfo& info : kBufQueTable) {
        if (info.lifetime == BufQueLifetime::AtLoad) {
            ASSERT_NE(mgr_.queue(info.id), nullptr) << info.name;
            EXPECT_EQ(mgr_.queue(info.id)->itemCount(), info.itemCount) << info.name;
            EXPECT_EQ(mgr_.getBufSize(info.id), info.itemSize) << info.name;
        } else {
            EXPECT_EQ(mgr_.queue(info.id), nullptr) << info.name;
        }
    }
    // The loop takes its expectations from the table, so it would accept a wrong table. These
    // literal sizes would not.
    EXPECT_EQ(mgr_.getBufSize(BufQueId::Endpoint0Out), 8192);
    EXPECT_EQ(mgr_.queue(BufQueId::ErrorQueue)->itemCount(), 24);
}

// Walks one queue through full, freed, refilled and full again. Two refused opens give one line,
// because the report flag is cleared only by a successful open, not by the free.
TEST_F(BufQueMgrTest, FullQueueRefusesTheFifthItemAndTracesThatOncePerEpisode) {
    const BufQueId id = BufQueId::MicrResult;  // 4 items
    for (uint8_t i = 0; i < 4; ++i) publish(id, i);
    EXPECT_EQ(mgr_.getQueCount(id), 4);
    // Discards the lines of the four publishes so that the next comparison sees the refusals
    // alone.
    newLines();

    EXPECT_EQ(mgr_.openNewBufQue(id), nullptr);
    EXPECT_EQ(mgr_.openNewBufQue(id), nullptr);
    EXPECT_EQ(newLines(),
              std::vector<std::string>{"BUF QUE: MicrResult openNewBufQue FAILED - queue full"});

    EXPECT_TRUE(mgr_.freeOldestBufQue(id));
    uint8_t* item = mgr_.openNewBufQue(id);
    ASSERT_NE(item, nullptr) << "a full queue must leave its tail side free";
    EXPECT_TRUE(mgr_.closeNewBufQue(id));
    EXPECT_EQ(newLines(), (std::vector<std::string>{
                              "BUF QUE: MicrResult freeOldestBufQue complete - depth=3",
                              "BUF QUE: MicrResult openNewBufQue complete - prev depth=3",
                              "BUF QUE: MicrResult closeNewBufQue complete - depth=4",
                          }));

    // A new episode is reported again.
    EXPECT_EQ(mgr_.openNewBufQue(id), nullptr);
    EXPECT_EQ(newLines(),
              std::vector<std::string>{"BUF QUE: MicrResult openNewBufQue FAILED - queue full"});
}

// Opening reads without removing: the depth stays 2 through open and close, and falls to 1 only
// with the free, after which marker 8 is the oldest.
TEST_F(BufQueMgrTest, ConsumerCallsReadOldestFirstAndReleaseTheHeadSide) {
    const BufQueId id = BufQueId::DoubleDocResult;
    publish(id, 7);
    publish(id, 8);
    newLines();

    const uint8_t* item = mgr_.openOldestBufQue(id);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item[0], 7);
    // While the consumer holds the head side, a second consumer call fails.
    EXPECT_EQ(mgr_.openOldestBufQue(id), nullptr);
    EXPECT_TRUE(mgr_.closeOldestBufQue(id));
    EXPECT_TRUE(mgr_.freeOldestBufQue(id));
    EXPECT_EQ(newLines(), (std::vector<std::string>{
                              "BUF QUE: DoubleDocResult openOldestBufQue complete - depth=2",
                              "BUF QUE: DoubleDocResult openOldestBufQue FAILED - cannot lock head",
                              "BUF QUE: DoubleDocResult closeOldestBufQue complete - depth=2",
                              "BUF QUE: DoubleDocResult freeOldestBufQue complete - depth=1",
                          }));
    item = mgr_.openOldestBufQue(id);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item[0], 8);
    mgr_.closeOldestBufQue(id);
}

// An empty queue must give back the head lock it took to look, or the consumer would be shut out
// of later items.
TEST_F(BufQueMgrTest, EmptyQueueLeavesTheHeadSideFree) {
    const BufQueId id = BufQueId::ErrorQueue;
    EXPECT_EQ(mgr_.openOldestBufQue(id), nullptr);
    EXPECT_FALSE(mgr_.freeOldestBufQue(id)) << "nothing to free, but the lock was obtained";
    // A timeout of 0 gives a single attempt without waiting, so a lock left behind by the calls
    // above fails here at once.
    EXPECT_TRUE(mgr_.queue(id)->lockHead(0));
    mgr_.queue(id)->headunlock();
    EXPECT_EQ(newLines(), (std::vector<std::string>{
                              "BUF QUE: ErrorQueue openOldestBufQue failed - queue empty",
                              "BUF QUE: ErrorQueue freeOldestBufQue FAILED",
                          }));
}

// Eleven publishes go through 4 slots. Draining down to one item after rounds 2, 5 and 8 leaves
// markers 2, 5 and 8 in turn; rounds 9 and 10 add two more. So 11 published less 8 dropped gives
// depth 3, with marker 8 oldest.
TEST_F(BufQueMgrTest, DepthStaysRightAcrossTheWrapOfTheTail) {
    const BufQueId id = BufQueId::Endpoint0In;  // 4 items
    for (int round = 0; round < 11; ++round) {
        publish(id, static_cast<uint8_t>(round));
        if (round % 3 != 2) continue;
        // Every third round drains all but one.
        while (mgr_.getQueCount(id) > 1) ASSERT_TRUE(mgr_.freeOldestBufQue(id));
    }
    const int32_t depth = mgr_.getQueCount(id);
    EXPECT_EQ(depth, 3);
    const uint8_t* item = mgr_.openOldestBufQue(id);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item[0], 8);
    mgr_.closeOldestBufQue(id);
}

// Covers two kinds of absence: ids in the table whose per-flow queue was not built, and the
// numbers 29 and -1, just outside the valid 0 to 28. The out-of-range ones must be refused before
// they index an array.
TEST_F(BufQueMgrTest, AbsentQueuesFailEveryOperationWithNullPointerTexts) {
    for (BufQueId id : {BufQueId::FrontRaw, BufQueId::Rear2Alt, static_cast<BufQueId>(29),
                        static_cast<BufQueId>(-1)}) {
        EXPECT_EQ(mgr_.openNewBufQue(id), nullptr);
        EXPECT_FALSE(mgr_.closeNewBufQue(id));
        EXPECT_EQ(mgr_.openOldestBufQue(id), nullptr);
        EXPECT_FALSE(mgr_.closeOldestBufQue(id));
        EXPECT_FALSE(mgr_.freeOldestBufQue(id));
        EXPECT_EQ(mgr_.getBufSize(id), 0);
        // Zero is also the answer for an empty queue, so the count alone does not tell a caller
        // whether the queue exists.
        EXPECT_EQ(mgr_.getQueCount(id), 0);
        mgr_.freeAllBufQue(id);
    }
    const std::vector<std::string> lines = newLines();
    // Guards the iterator arithmetic below. Only the eight lines of the first id are compared, so
    // the name traced for an out-of-range id is left open.
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 8),
              (std::vector<std::string>{
                  "BUF QUE: FrontRaw openNewBufQue failed - null pointer",
                  "BUF QUE: FrontRaw closeNewBufQue failed - null pointer",
                  "BUF QUE: FrontRaw openOldestBufQue failed - null pointer",
                  "BUF QUE: FrontRaw closeOldestBufQue failed - null pointer",
                  "BUF QUE: FrontRaw freeOldestBufQue failed - null pointer",
                  "BUF QUE: FrontRaw getBufSize failed - null pointer",
                  "BUF QUE: FrontRaw getQueCount null pointer - 0 buffers",
                  "BUF QUE: FrontRaw freeing all buffers",
              }));
}

// The second half takes the head lock directly on the queue, behind the manager's back. The item
// must survive: freeing it without the lock could pull it from under a reader.
TEST_F(BufQueMgrTest, FreeAllEmptiesAQueueAndGivesUpWhenTheHeadIsHeld) {
    const BufQueId id = BufQueId::MicrRawDetails;
    for (uint8_t i = 0; i < 3; ++i) publish(id, i);
    mgr_.freeAllBufQue(id);
    EXPECT_EQ(mgr_.getQueCount(id), 0);

    publish(id, 9);
    ASSERT_TRUE(mgr_.queue(id)->lockHead(0));  // a stuck consumer
    mgr_.freeAllBufQue(id);                    // returns after one bounded wait
    EXPECT_EQ(mgr_.getQueCount(id), 1);
    mgr_.queue(id)->headunlock();
}

// Leaves an item in the queue on purpose. Its count reads 0 afterwards because the id has no queue
// any more, not because the item was consumed.
TEST_F(BufQueMgrTest, ShutdownLeavesEveryIdAbsent) {
    publish(BufQueId::Endorsement, 1);
    mgr_.shutdownBufQues();
    for (const BufQueInfo& info : kBufQueTable) EXPECT_EQ(mgr_.queue(info.id), nullptr);
    EXPECT_EQ(mgr_.openNewBufQue(BufQueId::Endpoint0Out), nullptr);
    EXPECT_EQ(mgr_.getQueCount(BufQueId::Endorsement), 0);
}

// Per-flow set-ups, unlocked so that large flows do not pin memory.
class BufQueMgrFlowTest : public ::testing::Test {
protected:
    BufQueMgrFlowTest() : mgr_(BufQueMgrOptions{.lockStorage = false}) {
        trace_.setStopped(false);
        mgr_.setTrace(&trace_);
    }
    ~BufQueMgrFlowTest() override { mgr_.setTrace(nullptr); }

    // Returns the whole dump with time fields, for searching within it rather than comparing
    // entire lines.
    std::string traceText() {
        StringTraceDumpSink sink;
        trace_.writeRecords(sink);
        return sink.text;
    }

    WCTrace trace_;
    CBufQueMgr mgr_;
};

// Runs two flows with no device in common, so a queue surviving from the first is noticed as a
// non-null id in the second.
TEST_F(BufQueMgrFlowTest, ASecondSetUpReplacesEveryPerFlowQueue) {
    FlowQueueSettings first;
    first.requestedDevices = requested::kFront1 | requested::kFront1Alt | requested::kOcrReader;
    first.compressionFront1 = 2;
    PlannedRingUsage rings;
    // The hook keeps a reference to the local rings and overwrites it on each set-up, so the
    // checks after the second flow see that flow's plan alone.
    mgr_.setImageUsageHook([&](const PlannedRingUsage& usage) {
        rings = usage;
        return true;
    });
    ASSERT_TRUE(mgr_.setupImageQueues(first));
    for (BufQueId id : {BufQueId::FrontRaw, BufQueId::FrontRawAlt, BufQueId::Front1,
                        BufQueId::Front1Alt, BufQueId::OcrRaw, BufQueId::OcrResult})
        EXPECT_NE(mgr_.queue(id), nullptr) << bufQueName(id);
    EXPECT_TRUE(rings.used[kRingFront1]);
    EXPECT_EQ(mgr_.getBufSize(BufQueId::OcrResult), 512);

    // Items left from the first flow go with its queues.
    uint8_t* item = mgr_.openNewBufQue(BufQueId::FrontRawAlt);
    // Proves that the per-flow queue has usable storage, not just a table entry, and leaves one
    // item unread before the next set-up.
    ASSERT_NE(item, nullptr);
    mgr_.closeNewBufQue(BufQueId::FrontRawAlt);

    FlowQueueSettings second;
    second.requestedDevices = requested::kRear1;
    second.compressionRear1 = 3;
    ASSERT_TRUE(mgr_.setupImageQueues(second));
    for (BufQueId id : {BufQueId::FrontRaw, BufQueId::FrontRawAlt, BufQueId::Front1,
                        BufQueId::Front1Alt, BufQueId::OcrRaw, BufQueId::OcrResult})
        EXPECT_EQ(mgr_.queue(id), nullptr) << bufQueName(id);
    EXPECT_NE(mgr_.queue(BufQueId::RearRaw), nullptr);
    EXPECT_NE(mgr_.queue(BufQueId::Rear1), nullptr);
    EXPECT_TRUE(rings.used[kRingRear1]);
    EXPECT_FALSE(rings.used[kRingFront1]);
    EXPECT_EQ(mgr_.flowSettings().requestedDevices, requested::kRear1);
    // Load-time queues are untouched.
    EXPECT_NE(mgr_.queue(BufQueId::MicrRaw), nullptr);
}

// A refusal by the hook must reach the caller as false and also leave its own trace line, which is
// searched for as a fragment.
TEST_F(BufQueMgrFlowTest, ARefusedImageUsageFailsTheSetUp) {
    FlowQueueSettings settings;
    settings.requestedDevices = requested::kFront3;
    mgr_.setImageUsageHook([](const PlannedRingUsage&) { return false; });
    EXPECT_FALSE(mgr_.setupImageQueues(settings));
    EXPECT_NE(traceText().find("CBufQueMgr: Error occurred during setupImageUsage()"),
              std::string::npos);
}

}  // namespace
}  // namespace kvmgr
