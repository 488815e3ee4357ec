/*
 * Checks the three-byte result and its marking rule, the mappings from a device's answer to that
 * result, and the bounded readers of command and result records. Expected results are written as
 * number triples and compared whole, with PrintTo showing a mismatch as numbers. The mapping tests
 * feed step outcomes or raw response bytes into a result and look at what it becomes. The last two
 * tests spell their records out byte by byte, which pins offsets and byte order.
 */
#include "managers/controller/commands/tc_result.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "managers/controller/commands/command_records.h"

namespace kvmgr {

// Found by GoogleTest through the argument's namespace.
void PrintTo(const TcResult& t, std::ostream* os) {
    *os << "(" << int(t.result) << ", " << int(t.exceptionType) << ", " << int(t.secondary) << ")";
}

namespace {

// Takes plain numbers rather than the enums, so that renumbering an enum value breaks the
// expectations instead of moving along with them.
TcResult tcResult(uint8_t result, uint8_t type, uint8_t secondary) {
    TcResult t;
    t.result = result;
    t.exceptionType = type;
    t.secondary = secondary;
    return t;
}

// Pins the field order as sent: result, exception type, secondary. Type 16 appears as 0x10.
TEST(TcResultTest, WireBytes) {
    const TcResult t = tcResult(2, 16, 7);
    const auto b = wire::bytesOf(t);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), (std::vector<uint8_t>{0x02, 0x10, 0x07}));
}

TEST(TcResultTest, MarkingRuleKeepsTheFirstFailureAndLetsAWarningBecomeOne) {
    TcResult t;
    EXPECT_TRUE(t.isClean());
    EXPECT_TRUE(t.warn(TcExceptionType::FrontCamera, kTcSecondaryTableCheckFailed));
    EXPECT_EQ(t, tcResult(1, 19, 3));
    EXPECT_TRUE(t.succeeded());
    // A second warning does not hide the first.
    EXPECT_FALSE(t.warn(TcExceptionType::RearCamera, kTcSecondaryTableCheckFailed));
    EXPECT_EQ(t, tcResult(1, 19, 3));
    // A failure replaces the warning...
    EXPECT_TRUE(t.fail(TcExceptionType::DeviceError, 9));
    EXPECT_EQ(t, tcResult(2, 16, 9));
    EXPECT_TRUE(t.failed());
    // ...and nothing replaces a failure.
    EXPECT_FALSE(t.fail(TcExceptionType::UsbFailure, kTcSecondaryUsbFailure));
    EXPECT_FALSE(t.warn(TcExceptionType::FrontCamera, 3));
    EXPECT_EQ(t, tcResult(2, 16, 9));
}

// Each case starts from a given result, so the marking rule is tested together with the mapping.
// Device byte 35 turns a clean result into (2, 16, 35) and byte 7 turns the warning (1, 19, 3)
// into (2, 16, 7), while the earlier failure (2, 18, 2) survives both a device error and a failed
// request.
TEST(TcResultTest, StandardMappingOfADeviceStep) {
    struct Case {
        TcResult before;
        DeviceStepOutcome outcome;
        uint8_t device;
        TcResult after;
    };
    const Case cases[] = {
        {tcResult(0, 0, 0), DeviceStepOutcome::RequestFailed, 0, tcResult(2, 17, 1)},
        {tcResult(0, 0, 0), DeviceStepOutcome::ResponseFailed, 0, tcResult(2, 17, 1)},
        {tcResult(0, 0, 0), DeviceStepOutcome::Answered, 0, tcResult(0, 0, 0)},
        {tcResult(0, 0, 0), DeviceStepOutcome::Answered, 35, tcResult(2, 16, 35)},
        {tcResult(1, 19, 3), DeviceStepOutcome::Answered, 0, tcResult(1, 19, 3)},
        {tcResult(1, 19, 3), DeviceStepOutcome::Answered, 7, tcResult(2, 16, 7)},
        {tcResult(2, 18, 2), DeviceStepOutcome::Answered, 7, tcResult(2, 18, 2)},
        {tcResult(2, 18, 2), DeviceStepOutcome::RequestFailed, 0, tcResult(2, 18, 2)},
    };
    for (const auto& c : cases) {
        TcResult t = c.before;
        applyStandardMapping(t, c.outcome, c.device);
        EXPECT_EQ(t, c.after) << int(c.outcome) << "/" << int(c.device);
    }
}

// The neighbours 41 and 43 show that 42 alone is excused; both still become device errors carrying
// their own byte.
TEST(TcResultTest, PendingResultReadCountsNothingPendingAsSuccess) {
    struct Case {
        DeviceStepOutcome outcome;
        uint8_t device;
        TcResult after;
    };
    const Case cases[] = {
        {DeviceStepOutcome::Answered, 0, tcResult(0, 0, 0)},
        {DeviceStepOutcome::Answered, 42, tcResult(0, 0, 0)},
        {DeviceStepOutcome::Answered, 41, tcResult(2, 16, 41)},
        {DeviceStepOutcome::Answered, 43, tcResult(2, 16, 43)},
        {DeviceStepOutcome::ResponseFailed, 0, tcResult(2, 17, 1)},
    };
    for (const auto& c : cases) {
        TcResult t;
        applyReadResultMapping(t, c.outcome, c.device);
        EXPECT_EQ(t, c.after) << int(c.device);
    }
}

// Byte 0 of a response repeats the opcode and byte 1 is the result byte. With 0x23 there, the
// mapping gives a device error whose secondary is 0x23.
TEST(TcResultTest, MappingOfAReceivedResponseBuffer) {
    std::array<uint8_t, usb::kEp0ResponseSize> raw{};
    raw[0] = 21;  // machine status

    TcResult t;
    applyStandardMapping(t, raw, 21);
    EXPECT_EQ(t, tcResult(0, 0, 0));

    raw[1] = 0x23;
    t = TcResult{};
    applyStandardMapping(t, raw, 21);
    EXPECT_EQ(t, tcResult(2, 16, 0x23));

    // Short, long or foreign records are not answers: a USB failure, never a
    // read past the buffer.
    raw[1] = 0;
    t = TcResult{};
    applyStandardMapping(t, std::span<const uint8_t>(raw.data(), raw.size() - 1), 21);
    EXPECT_EQ(t, tcResult(2, 17, 1));
    t = TcResult{};
    applyStandardMapping(t, std::span<const uint8_t>(raw.data(), 0), 21);
    EXPECT_EQ(t, tcResult(2, 17, 1));
    t = TcResult{};
    // The record is whole and its result byte is 0, but it answers opcode 21, not 22, so it counts
    // as no answer.
    applyStandardMapping(t, raw, 22);
    EXPECT_EQ(t, tcResult(2, 17, 1));
}

TEST(TrackRecordsTest, ResultRecordHeaderAndBoundedFieldReads) {
    // TC_READ_MEM_ADDR answered with the hardware word 0x5A000102.
    const std::vector<uint8_t> item{0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0x02, 0x01, 0x00, 0x5A};
    TrackResultHeader header{};
    // The second argument is the number of data bytes needed after the 7-byte header. The item has
    // 11 bytes, so 4 fit exactly and 5 would need 12.
    ASSERT_EQ(parseResultRecord(item, 4, header), RecordParse::Ok);
    EXPECT_EQ(uint32_t{header.id}, 3u);
    EXPECT_TRUE(header.result.isClean());
    uint32_t word = 0;
    ASSERT_TRUE(readU32(item, kResultDataOffset, word));
    EXPECT_EQ(word, 0x5A000102u);

    EXPECT_EQ(parseResultRecord(item, 5, header), RecordParse::TooShort);
    EXPECT_EQ(parseResultRecord(std::span<const uint8_t>(item.data(), 6), 0, header),
              RecordParse::TooShort);

    uint16_t half = 0xBEEF;
    // A two-byte read at 10 would need byte 11, one past the end. At SIZE_MAX, offset plus 2 would
    // wrap round to 1, so a bounds check made by adding would wrongly pass. A failed read leaves
    // the output as it was, here 0xBEEF.
    EXPECT_FALSE(readU16(item, 10, half));
    EXPECT_FALSE(readU16(item, 11, half));
    EXPECT_FALSE(readU16(item, SIZE_MAX, half));
    EXPECT_EQ(half, 0xBEEF);
    EXPECT_TRUE(readU16(item, 9, half));
    EXPECT_EQ(half, 0x5A00);
    EXPECT_FALSE(readU32(item, 8, word));
    EXPECT_FALSE(readU32(item, SIZE_MAX - 1, word));
    uint8_t byte = 0;
    EXPECT_TRUE(readU8(item, 10, byte));
    EXPECT_FALSE(readU8(item, 11, byte));
}

// The text starts at byte 8 and its zero is byte 13, the last of the 14. With the zero removed the
// read fails rather than running on, and the caller's view stays unchanged.
TEST(TrackRecordsTest, CommandTextNeedsItsTerminatorInsideTheRecord) {
    std::vector<uint8_t> command{0x01, 0, 0, 0, 0x05, 0, 0, 0, 'a', '.', 'r', 'b', 'f', 0};
    std::string_view path;
    ASSERT_TRUE(readText(command, 8, path));
    EXPECT_EQ(path, "a.rbf");

    command.pop_back();
    path = "untouched";
    EXPECT_FALSE(readText(command, 8, path));
    EXPECT_FALSE(readText(command, command.size(), path));
    EXPECT_EQ(path, "untouched");
}

}  // namespace
}  // namespace kvmgr
