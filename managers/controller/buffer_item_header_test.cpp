/*
 * Pins the item header as raw bytes, then checks where the data starts and how the begin and
 * failure helpers change the fields.
 */
#include "managers/controller/buffer_item_header.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace kvmgr {
namespace {

// Every field gets distinct bytes, so two swapped fields or a changed byte order show up. The id
// 0x04030201 must be stored as 01 02 03 04, and the 24 queue bytes run from A0 to B7, filling
// offsets 7 to 30.
TEST(BufferItemHeaderTest, LaysOutLittleEndianFieldsAtTheirOffsets) {
    BufferItemHeader header{};
    header.documentId = 0x04030201;
    header.result = kItemResultFailed;
    header.exceptionType = kItemExceptionUsbError;
    header.secondaryCode = 0x33;
    for (std::size_t i = 0; i < kBufferItemQueueFieldsSize; ++i)
        header.queueFields[i] = static_cast<uint8_t>(0xA0 + i);
    header.openTick = 0x14131211;
    header.completeTick = 0x24232221;
    header.dataLength = 0x34333231;

    const std::array<uint8_t, kBufferItemHeaderSize> golden{
        0x01, 0x02, 0x03, 0x04, 0x02, 0x11, 0x33,  // id, result, type, code
        0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB,  // queue fields
        0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
        0x11, 0x12, 0x13, 0x14,  // open tick at 31
        0x21, 0x22, 0x23, 0x24,  // completion tick at 35
        0x31, 0x32, 0x33, 0x34,  // data length at 39
    };
    std::array<uint8_t, kBufferItemHeaderSize> bytes{};
    std::memcpy(bytes.data(), &header, sizeof header);
    EXPECT_EQ(bytes, golden);
}

TEST(BufferItemHeaderTest, DataFollowsTheHeaderInTheItem) {
    std::array<uint8_t, 64> item{};
    EXPECT_EQ(itemData(item.data()), item.data() + 43);
    EXPECT_EQ(itemDataCapacity(512), 512u - 43u);
    // An item with room for the header alone carries no data; the capacity stops at 0 instead of
    // wrapping round.
    EXPECT_EQ(itemDataCapacity(43), 0u);
}

TEST(BufferItemHeaderTest, BeginClearsTheHeaderAndKeepsTheFirstFailure) {
    BufferItemHeader header;
    // Fills the header with non-zero garbage, as a reused slot may hold, so that a field left
    // uncleared is noticed.
    std::memset(&header, 0xEE, sizeof header);
    beginItemHeader(header, 17);
    EXPECT_EQ(static_cast<uint32_t>(header.documentId), 17u);  // packed: read by value
    EXPECT_EQ(header.result, kItemResultGood);
    EXPECT_EQ(static_cast<uint32_t>(header.dataLength), 0u);
    EXPECT_EQ(header.queueFields[0], 0);

    struct Case {
        uint8_t before;
        bool recorded;
    };
    // With a failure already present, the type stays 5 and the code stays 0; from good or warning
    // they become the new type and 9.
    for (Case c : {Case{kItemResultGood, true}, Case{kItemResultWarning, true},
                   Case{kItemResultFailed, false}}) {
        beginItemHeader(header, 1);
        header.result = c.before;
        header.exceptionType = 5;
        recordItemFailure(header, kItemExceptionDeviceError, 9);
        EXPECT_EQ(header.result, c.recorded ? kItemResultFailed : c.before);
        EXPECT_EQ(header.exceptionType, c.recorded ? kItemExceptionDeviceError : 5);
        EXPECT_EQ(header.secondaryCode, c.recorded ? 9 : 0);
    }
}

}  // namespace
}  // namespace kvmgr
