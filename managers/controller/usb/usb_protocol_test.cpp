/*
 * Pins down the USB protocol helpers without any device: the bytes of an EP0 setup packet, which
 * packets are traced, which status codes mean a halted pipe, the time-outs by opcode, the parsing
 * of response records, and the size and pattern of the bandwidth test. The tests share no state,
 * so their order does not matter. One helper turns a packet into a byte vector that compares with
 * a literal; another builds the raw record that the parsing tests feed in whole, cut short or one
 * byte too long.
 */
#include "managers/controller/usb/usb_protocol.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace kvmgr::usb {
namespace {

std::vector<uint8_t> bytes(const Ep0SetupPacket& packet) {
    auto b = wire::bytesOf(packet);
    return {b.begin(), b.end()};
}

// The last two bytes are the length, low byte first: 4096 is 0x1000 and so appears as 0x00, 0x10,
// while the 99 passed as send length leaves no trace.
TEST(Ep0SetupPacketTest, WireBytesAndDirection) {
    // A memory read sends its 4-byte address: host to device.
    EXPECT_EQ(bytes(makeSetupPacket(8, 0, 0, 4, 0)),
              (std::vector<uint8_t>{0x40, 0x08, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}));
    // A statistics read expects 4096 bytes back: device to host, wLength the
    // receive length whatever was passed as send length.
    EXPECT_EQ(bytes(makeSetupPacket(20, 0, 0, 99, 4096)),
              (std::vector<uint8_t>{0xC0, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}));
    // wValue and wIndex low byte first.
    EXPECT_EQ(bytes(makeSetupPacket(14, 0x0304, 0x0102, 0, 0)),
              (std::vector<uint8_t>{0x40, 0x0E, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00}));
}

// SendEp0Command switches its tracing off for a packet that this check refuses, so a wrong answer
// here would flood or empty the trace.
TEST(Ep0SetupPacketTest, FollowOnRecordsAreTracedOnlyForCalibrationTables) {
    EXPECT_TRUE(isSetupPacketTraced(makeSetupPacket(66, kTransferFirstRecord, 0, 4096, 0)));
    EXPECT_FALSE(isSetupPacketTraced(makeSetupPacket(66, kTransferNextRecord, 0, 4096, 0)));
    EXPECT_TRUE(isSetupPacketTraced(makeSetupPacket(12, kTransferNextRecord, 0, 2048, 0)));
    EXPECT_TRUE(isSetupPacketTraced(makeSetupPacket(13, kTransferNextRecord, 0, 0, 2048)));
}

// The cases sit on the edges: 0x40000000 and 0xBFFFFFFF each lack one of the two top bits, and
// 0xC0000000 is the smallest value that has both.
TEST(KitStatusTest, HaltedPipeNeedsBothTopBits) {
    struct Case {
        KitStatus status;
        bool halted;
    };
    const Case cases[] = {
        {kKitSuccess, false},         {kKitDeviceNotFound, false}, {kKitTimeout, false},
        {kKitInternalError, false},   {0x40000000, false},         {0x80000000, false},
        {0xBFFFFFFF, false},          {0xC0000000, true},          {kKitTransactionError, true},
        {kKitBabbleDetected, true},   {0xFFFFFFFF, true},
    };
    for (const auto& c : cases) EXPECT_EQ(isPipeHaltedStatus(c.status), c.halted) << std::hex << c.status;
}

TEST(TimeoutTest, ControlAndResponseTimeoutsByOpcode) {
    for (uint8_t op : {2, 20, 122}) EXPECT_EQ(controlTimeoutMs(op), 4000u) << int(op);
    // The list holds the direct neighbours of the short time-out opcodes, such as 19 and 21 around
    // 20, to catch a range test used in place of an exact match.
    for (uint8_t op : {0, 1, 3, 7, 19, 21, 121, 123, 255}) EXPECT_EQ(controlTimeoutMs(op), 30000u) << int(op);
    EXPECT_EQ(responseTimeoutMs(7), 120000u);
    for (uint8_t op : {0, 6, 8, 16, 255}) EXPECT_EQ(responseTimeoutMs(op), 10000u) << int(op);
}

// A revision response as the track controller sends it: version 2.7.19 of
// 03/11/24, initialisation result 0, hardware level 0x2A, rev build 0x0105.
std::array<uint8_t, kEp0ResponseSize> revisionResponse() {
    std::array<uint8_t, kEp0ResponseSize> r{};
    r[0] = 17;
    r[1] = 0;
    const uint8_t fields[] = {2, 7, 19, 3, 11, 24, 0};
    // The seven fields land in bytes 4 to 10, so the year 24 is at byte 9; bytes not set here stay
    // zero.
    for (std::size_t i = 0; i < sizeof fields; ++i) r[4 + i] = fields[i];
    r[13] = 0x2A;
    r[14] = 0x05;
    r[15] = 0x01;
    r[128] = 0xEE;  // last byte: proves the whole record is taken
    return r;
}

TEST(Ep0ResponseTest, ParsesARecordThatAnswersTheCommand) {
    const auto raw = revisionResponse();
    Ep0Response response{};
    ASSERT_EQ(parseEp0Response(raw, 17, response), ResponseParse::Ok);
    EXPECT_EQ(response.opcode, 17);
    EXPECT_EQ(response.result, 0);
    EXPECT_EQ(response.u8At<4>(), 2);
    EXPECT_EQ(response.u8At<9>(), 24);
    EXPECT_EQ(response.u8At<13>(), 0x2A);
    EXPECT_EQ(response.u16At<14>(), 0x0105);
    // Bytes 4 to 7 are 2, 7, 19 and 3; read low byte first they give 0x03130702.
    EXPECT_EQ(response.u32At<4>(), 0x03130702u);
    EXPECT_EQ(response.u8At<128>(), 0xEE);
}

TEST(Ep0ResponseTest, RecordOfAnotherCommandIsReportedAndStillReadable) {
    const auto raw = revisionResponse();
    Ep0Response response{};
    EXPECT_EQ(parseEp0Response(raw, 21, response), ResponseParse::OtherCommand);
    EXPECT_EQ(response.opcode, 17);
}

TEST(Ep0ResponseTest, AnyOtherLengthIsRejectedWithoutTouchingTheRecord) {
    const auto full = revisionResponse();
    std::vector<uint8_t> longer(full.begin(), full.end());
    longer.push_back(0);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{128}}) {
        Ep0Response response{};
        // A marker that differs from the 17 in the raw data, so a parser that wrote before
        // checking the length would be caught.
        response.opcode = 0x5A;
        EXPECT_EQ(parseEp0Response(std::span<const uint8_t>(full.data(), size), 17, response),
                  ResponseParse::BadLength)
            << size;
        EXPECT_EQ(response.opcode, 0x5A) << size;
    }
    Ep0Response response{};
    EXPECT_EQ(parseEp0Response(longer, 17, response), ResponseParse::BadLength);
    EXPECT_NE(responseParseName(ResponseParse::BadLength), responseParseName(ResponseParse::Ok));
}

// The record has 129 bytes, so offset 128 with length 2 is one too many. The largest size_t plus 2
// wraps round to 1, which a bounds check on the plain sum would let through.
TEST(Ep0ResponseTest, RangeStaysInsideTheRecord) {
    Ep0Response response{};
    EXPECT_EQ(response.range(0, kEp0ResponseSize).size(), kEp0ResponseSize);
    EXPECT_EQ(response.range(4, 11).size(), 11u);
    EXPECT_EQ(response.range(128, 1).size(), 1u);
    EXPECT_EQ(response.range(129, 0).size(), 0u);
    EXPECT_TRUE(response.range(128, 2).empty());
    EXPECT_TRUE(response.range(130, 0).empty());
    EXPECT_TRUE(response.range(4, std::numeric_limits<std::size_t>::max()).empty());
    EXPECT_TRUE(response.range(std::numeric_limits<std::size_t>::max(), 2).empty());
}

// Whole multiples of 1024 grow by 4 and other sizes stay. The pattern runs from 1 to 255 and
// starts again, so index 254 gives 255 and index 255 gives 1.
TEST(BandwidthTest, TransferSizeAvoidsWholeKilobytesAndPatternNeverHoldsZero) {
    EXPECT_EQ(bandwidthTransferSize(4096), 4100u);
    EXPECT_EQ(bandwidthTransferSize(1024), 1028u);
    EXPECT_EQ(bandwidthTransferSize(4100), 4100u);
    EXPECT_EQ(bandwidthTransferSize(1000), 1000u);

    EXPECT_EQ(bandwidthPatternByte(0), 1);
    EXPECT_EQ(bandwidthPatternByte(254), 255);
    EXPECT_EQ(bandwidthPatternByte(255), 1);
    for (uint32_t j = 0; j < 3 * 4100; ++j) ASSERT_NE(bandwidthPatternByte(j), 0) << j;
}

}  // namespace
}  // namespace kvmgr::usb
