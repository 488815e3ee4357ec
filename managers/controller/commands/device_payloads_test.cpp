/*
 * Compares requests built for the devices with literal golden bytes, and reads a reply back in the
 * other direction. Each setup packet is flattened to bytes, compared, and then passed through
 * checkSetupPacket for the device it is meant for. Payload records are flattened the same way, so
 * a change of field order, packing or byte order shows up as a byte difference. The reply test
 * fills a raw block by hand, parses it and reads fields at their named offsets.
 */
#include "managers/controller/commands/device_payloads.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kvmgr {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the record's wire image into a vector, so that it compares with a plain byte list and
// gtest can print both sides on a mismatch.
template <typename Record>
Bytes bytes(const Record& record) {
    auto b = wire::bytesOf(record);
    return {b.begin(), b.end()};
}

TEST(DeviceSetupTest, GoldenSetupPacketsOfTheMultiStepRequests) {
    struct Case {
        const char* what;
        usb::Ep0SetupPacket packet;
        Bytes expected;
        // Rows that leave this out are checked against the track controller; the board's program
        // record names its own device.
        usb::UsbDeviceKind device = usb::UsbDeviceKind::TrackController;
    };
    // The eight bytes are the request type (0xC0 reads, 0x40 writes), the opcode, then value,
    // index and length as little-endian words. In the first row 03 00 is the value 3, 09 00 the
    // table number 9, and 00 08 the length 0x0800, or 2048 bytes.
    const Case cases[] = {
        {"backup copy of table 9 of camera 1, read", nvmTableSetup(false, 1, true, 9),
         {0xC0, 0x0D, 0x03, 0x00, 0x09, 0x00, 0x00, 0x08}},
        {"primary copy of table 4 of camera 2, write", nvmTableSetup(true, 2, false, 4),
         {0x40, 0x0C, 0x02, 0x00, 0x04, 0x00, 0x00, 0x08}},
        // A 4096-byte logic file goes as one packet: first and last at once.
        {"only logic packet", fpgaPacketSetup(true, true, 4096),
         {0x40, 0x0E, 0x03, 0x00, 0x00, 0x01, 0x00, 0x10}},
        {"middle logic packet", fpgaPacketSetup(false, false, 4096),
         {0x40, 0x0E, 0x04, 0x00, 0x00, 0x00, 0x00, 0x10}},
        {"third boot chunk", bootChunkSetup(2, 100),
         {0x40, 0x06, 0x04, 0x00, 0x02, 0x00, 0x64, 0x00}},
        {"first boot chunk", bootChunkSetup(0, 4096),
         {0x40, 0x06, 0x03, 0x00, 0x00, 0x00, 0x00, 0x10}},
        {"track ramp table", motorRampTableSetup(kMotorRampTableTrack, 4096),
         {0x40, 0x18, 0x00, 0x00, 0x00, 0x02, 0x00, 0x10}},
        {"neutral normalisation table, camera 1", cameraNormTableSetup(1, kNormTableSize),
         {0x40, 0x18, 0x01, 0x00, 0x00, 0x03, 0x20, 0x0A}},
        {"later program record to the board", programRecordSetup(false, 4096),
         {0x40, 0x42, 0x04, 0x00, 0x00, 0x00, 0x00, 0x10}, usb::UsbDeviceKind::TebBoard},
        {"first raw scan-line read", rawScanlineReadSetup(true, 3888),
         {0xC0, 0x0B, 0x03, 0x00, 0x00, 0x00, 0x30, 0x0F}},
        {"later trace chunk", traceReadSetup(false, 512),
         {0xC0, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x02}},
        {"feature record", readSetup(opcode::kGetMachineFeatures, kFeatureRecordSize),
         {0xC0, 0x2D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {"nose blow with 4 prime steps", writeSetup(opcode::kNoseBlow, 0, 4),
         {0x40, 0x27, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bytes(c.packet), c.expected) << c.what;
        EXPECT_EQ(checkSetupPacket(c.packet, c.device), SetupCheck::Ok) << c.what;
    }
}

TEST(DevicePayloadTest, GoldenPayloads) {
    // Address before value, both little-endian: 30 22 00 00 is 0x00002230 and FC FF FF 7F is
    // 0x7FFFFFFC.
    EXPECT_EQ(bytes(MemoryWriteRequest{kScannerClassWordAddress, kScannerClassWordClass0}),
              (Bytes{0x30, 0x22, 0x00, 0x00, 0xFC, 0xFF, 0xFF, 0x7F}));
    EXPECT_EQ(bytes(MemoryReadRequest{kHardwareWordAddress}), (Bytes{0x24, 0x00, 0x00, 0x20}));

    // The bandwidth request for 4100-byte transfers: sub-command 1, 2000
    // transfers, the size as the first parameter word.
    Bytes bandwidth(128, 0);
    // 0x07D0 is 2000 and 0x1004 is 4100, four more than the 4096 passed below; the remaining 120
    // bytes must stay zero.
    const uint8_t head[] = {0x01, 0x00, 0xD0, 0x07, 0x04, 0x10, 0x00, 0x00};
    std::copy(std::begin(head), std::end(head), bandwidth.begin());
    EXPECT_EQ(bytes(makeBandwidthRequest(usb::bandwidthTransferSize(4096))), bandwidth);

    EndorsementHeader endorsement{};
    endorsement.documentId = 12;
    endorsement.imageSize = 0x1234;
    endorsement.imageSize2 = 0x1234;
    endorsement.startPosition = 3;
    endorsement.byte8 = 1;
    endorsement.byte9 = 0;
    EXPECT_EQ(bytes(endorsement), (Bytes{0x0C, 0, 0, 0, 0x34, 0x12, 0, 0, 0x34, 0x12, 0, 0, 3, 1, 0}));

    DisposeDocumentRequest dispose{};
    // Four different bytes, so that a swapped byte order cannot go unnoticed.
    dispose.documentId = 0x01020304;
    dispose.byte8 = 2;
    dispose.byte9 = 5;
    dispose.boardPocket = 1;
    EXPECT_EQ(bytes(dispose), (Bytes{0x04, 0x03, 0x02, 0x01, 2, 5, 1}));

    RawScanlineSetupRequest raw{};
    raw.planes = 3;
    EXPECT_EQ(bytes(raw), (Bytes{0x03, 0x00, 0x00}));
}

TEST(DeviceResponseTest, FlashWaitAndFieldsReadFromAResponse) {
    // Zero selects a fixed 400 ms; the other values count in steps of 10 ms, so 250 gives 2500.
    EXPECT_EQ(flashWaitMs(0), 400u);
    EXPECT_EQ(flashWaitMs(1), 10u);
    EXPECT_EQ(flashWaitMs(250), 2500u);

    std::array<uint8_t, usb::kEp0ResponseSize> raw{};
    raw[0] = opcode::kGetImageResolution;
    raw[4] = 0xC8;  // X 200
    raw[6] = 0x2C;  // Y 300
    raw[7] = 0x01;
    usb::Ep0Response response{};
    // ASSERT ends the test on a parse failure, because the reads below depend on a filled
    // response.
    ASSERT_EQ(usb::parseEp0Response(raw, opcode::kGetImageResolution, response),
              usb::ResponseParse::Ok);
    EXPECT_EQ(response.u16At<response::kResolutionX>(), 200);
    EXPECT_EQ(response.u16At<response::kResolutionY>(), 300);
    EXPECT_EQ(response.range(response::kMtrResultFirst, response::kMtrResultBytes).size(), 48u);
}

}  // namespace
}  // namespace kvmgr
