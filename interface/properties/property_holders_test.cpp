// The bounded copies: what is delivered when a copy fits exactly, is one over,
// or has nothing to copy, and that no copy writes past its destination.
#include "interface/properties/property_holders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace zq;

namespace {
// Fills buffers before a copy, so a byte written outside the allowed range shows up as a changed
// guard.
constexpr char kGuard = '#';
}

// Each row gives the buffer size, the source, the expected result and the text that must arrive.
// Size 1 has room for the terminator alone, so "A" is cut to an empty text while "" still fits.
TEST(CopyTextCut, KeepsAtMostSizeMinusOneCharactersAndTheTerminator) {
    struct Case {
        uint32_t size;
        std::string text;
        int result;
        std::string delivered;
    };
    const Case cases[] = {
        {8, "ABCDEFGH", kCopyCut, "ABCDEFG"},   // as long as the buffer: cut
        {8, "ABCDEFG", kCopyOk, "ABCDEFG"},     // exact fit with terminator
        {8, "ABCDEFGHIJKL", kCopyCut, "ABCDEFG"},
        {8, "", kCopyOk, ""},
        {1, "A", kCopyCut, ""},
        {1, "", kCopyOk, ""},
    };
    for (const Case& c : cases) {
        // Four guard characters follow the size that the copy is told about.
        std::vector<char> buffer(c.size + 4, kGuard);
        // The starting value matches no expected length, so a length that was not written fails
        // the comparison below.
        uint16_t length = 0xFFFF;
        EXPECT_EQ(CopyTextCutLen(c.size, c.text.c_str(), buffer.data(), &length), c.result)
            << c.size << " '" << c.text << "'";
        EXPECT_EQ(std::string(buffer.data()), c.delivered);
        EXPECT_EQ(length, c.delivered.size());
        for (size_t i = c.size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kGuard) << i;
    }
}

TEST(CopyTextCut, SizeZeroOrNullSourceIsSafe) {
    char buffer[4] = {kGuard, kGuard, kGuard, kGuard};
    // Size 0 returns before the terminator is written, which is why the first guard survives. The
    // null source below does write one, because it counts as an empty text.
    EXPECT_EQ(CopyTextCut(0, "ABC", buffer), kCopyCut);
    EXPECT_EQ(buffer[0], kGuard);
    EXPECT_EQ(CopyTextCut(4, nullptr, buffer), kCopyOk);
    EXPECT_EQ(buffer[0], '\0');
}

TEST(CopyTextCut, DoesNotReadAnUnterminatedSourcePastSize) {
    const char source[4] = {'W', 'X', 'Y', 'Z'};  // no terminator
    char buffer[4];
    // The scan stops after 4 characters without finding a terminator; 4 is not below the size, so
    // 3 characters and a terminator are delivered.
    EXPECT_EQ(CopyTextCut(4, source, buffer), kCopyCut);
    EXPECT_STREQ(buffer, "WXY");
}

TEST(Variant, CapacitiesAndReportedMaximum) {
    VARIANT small;
    VARIANTLARGE large;
    EXPECT_EQ(small.capacity(), 1024u);
    EXPECT_EQ(small.maxLength(), 231u);
    EXPECT_EQ(large.capacity(), 6144u);
    EXPECT_EQ(large.maxLength(), 231u);
    EXPECT_EQ(small.length(), 0u);
    large.setMaxLength(4048);
    EXPECT_EQ(large.maxLength(), 4048u);
    VARIANTLONG longs;
    EXPECT_EQ(longs.count(), 0u);
}

TEST(CopyBytes, InKeepsTheLeadingPartUpToLimitAndCapacity) {
    std::vector<uint8_t> source(7000);
    // The factor 7 is odd, so the pattern repeats only after 256 bytes and a copy from a slightly
    // wrong offset would not compare equal.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7);

    VARIANTLARGE large;
    // min(5000, 4048, 6144) is 4048: here the limit decides, not the capacity.
    EXPECT_EQ(CopyBytesIn(4048, 5000, large, source.data()), kCopyCut);
    EXPECT_EQ(large.length(), 4048u);
    EXPECT_EQ(std::memcmp(large.data(), source.data(), 4048), 0);

    EXPECT_EQ(CopyBytesIn(4048, 4048, large, source.data()), kCopyOk);  // exact fit
    EXPECT_EQ(CopyBytesIn(4048, 4049, large, source.data()), kCopyCut);  // one over

    VARIANT small;  // a limit above the capacity is bounded by the capacity
    // min(2000, 6144, 1024) is 1024.
    EXPECT_EQ(CopyBytesIn(6144, 2000, small, source.data()), kCopyCut);
    EXPECT_EQ(small.length(), 1024u);

    // A null source with length 0 is a valid way to empty the holder; with length 5 the same null
    // is refused.
    EXPECT_EQ(CopyBytesIn(231, 0, small, nullptr), kCopyOk);
    EXPECT_EQ(small.length(), 0u);
    EXPECT_EQ(CopyBytesIn(231, 5, small, nullptr), kCopyCut);
}

TEST(CopyBytes, OutDeliversWhatFitsAndReportsTheCount) {
    VARIANT holder;
    const uint8_t data[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(CopyBytesIn(231, sizeof data, holder, data), kCopyOk);

    struct Case {
        uint32_t size;
        int result;
        uint32_t copied;
    };
    // Five bytes are stored, so the sizes stand for ample room, an exact fit and one byte short.
    for (const Case& c : {Case{16, kCopyOk, 5}, Case{5, kCopyOk, 5}, Case{4, kCopyCut, 4}}) {
        uint8_t buffer[20];
        std::memset(buffer, 0xEE, sizeof buffer);
        uint32_t length = 99;
        EXPECT_EQ(CopyBytesOut(c.size, buffer, &length, holder), c.result) << c.size;
        EXPECT_EQ(length, c.copied);
        EXPECT_EQ(std::memcmp(buffer, data, c.copied), 0);
        // The byte right after the copied part must keep its fill value; a copy that delivers data
        // adds no terminator.
        EXPECT_EQ(buffer[c.copied], 0xEE) << c.size;
    }
}

TEST(CopyBytes, OutOfAnEmptyHolderWritesOneZeroByte) {
    VARIANT holder;
    uint8_t buffer[16];
    std::memset(buffer, 0xEE, sizeof buffer);
    uint32_t length = 99;
    EXPECT_EQ(CopyBytesOut(16, buffer, &length, holder), kCopyOk);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], 0xEE);
    EXPECT_EQ(CopyBytesOut(16, buffer, nullptr, holder), kCopyOk);  // no length out
}

TEST(CopyLongs, OutAndInAreBoundedByCountLimitAndCapacity) {
    VARIANTLONG holder;
    const int32_t four[] = {10, -20, 30, -40};
    ASSERT_EQ(CopyLongsIn(4, 4, holder, four), kCopyOk);

    int32_t out[8] = {};
    uint32_t count = 99;
    // Two of the four stored values fit. The third output element stays 0, which shows that the
    // copy stopped at the count.
    EXPECT_EQ(CopyLongsOut(holder, 2, &count, out), kCopyCut);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(out[1], -20);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(CopyLongsOut(holder, 8, &count, out), kCopyOk);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(out[3], -40);

    std::vector<int32_t> many(40, 7);
    // min(9, 8, 32) is 8, so the limit cuts. The next call gives min(40, 100, 32), where the fixed
    // capacity cuts instead, and 32 values then fit exactly.
    EXPECT_EQ(CopyLongsIn(8, 9, holder, many.data()), kCopyCut);
    EXPECT_EQ(holder.count(), 8u);
    EXPECT_EQ(CopyLongsIn(100, 40, holder, many.data()), kCopyCut);
    EXPECT_EQ(holder.count(), 32u);
    EXPECT_EQ(CopyLongsIn(100, 32, holder, many.data()), kCopyOk);
}
