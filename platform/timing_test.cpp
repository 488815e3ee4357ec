#include "platform/timing.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr uint32_t kBeforeWrapMs = 200;
constexpr uint32_t kSleepMs = 300;
// Only a sanity bound against a tick that jumps; never a speed check.
constexpr uint32_t kSaneElapsedMs = 60000;
constexpr uint64_t kTwoTo32 = 1ull << 32;

class TimingTest : public ::testing::Test {
protected:
    void TearDown() override { platform::setTickOffsetForTesting(0); }
};

TEST_F(TimingTest, TickDifferencesHoldAcrossTheWrap) {
    platform::setTickOffsetForTesting(0);
    const uint32_t plain = platform::tickCount();
    platform::setTickOffsetForTesting(0u - kBeforeWrapMs - plain);

    const uint64_t before64 = platform::tickCount64();
    const uint32_t before = platform::tickCount();
    ASSERT_GT(before, 0u - 2 * kBeforeWrapMs) << "set-up took too long to land before the wrap";
    platform::sleepMs(kSleepMs);
    const uint32_t after = platform::tickCount();
    const uint64_t after64 = platform::tickCount64();

    EXPECT_LT(after, before) << "the tick should have wrapped";
    const uint32_t elapsed = after - before;
    EXPECT_GE(elapsed, kSleepMs);
    EXPECT_LT(elapsed, kSaneElapsedMs);

    // The 64-bit tick carries on past 2^32 and its low half is the 32-bit tick.
    EXPECT_LT(before64, kTwoTo32);
    EXPECT_GE(after64, kTwoTo32);
    EXPECT_GE(after64 - before64, kSleepMs);
    EXPECT_LE(static_cast<uint32_t>(after64) - after, 1u);
}

TEST_F(TimingTest, CounterIsMonotonicAndMatchesItsFrequency) {
    constexpr int kReadings = 10000;
    constexpr uint32_t kSleep = 20;
    ASSERT_GT(platform::performanceFrequency(), 0u);

    uint64_t previous = platform::performanceCounter();
    for (int i = 0; i < kReadings; ++i) {
        const uint64_t now = platform::performanceCounter();
        ASSERT_GE(now, previous);
        previous = now;
    }

    const uint64_t start = platform::performanceCounter();
    platform::sleepMs(kSleep);
    const uint64_t stop = platform::performanceCounter();
    EXPECT_GE((stop - start) * 1000 / platform::performanceFrequency(), kSleep);

    platform::sleepMs(0);  // only yields
}

}  // namespace
