#include "managers/controller/usb/doc_data.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kvmgr::usb {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes header(std::initializer_list<uint8_t> first) {
    Bytes b(kDocDataEventSize, 0);
    std::size_t i = 0;
    for (uint8_t v : first) b[i++] = v;
    return b;
}

TEST(DocDataEventTest, ReadsTheFieldsOfAFrontDataHeader) {
    // Document 42, 4096 bytes sent before, 8192 bytes follow, last transfer,
    // consumer byte 7.
    const Bytes raw = header({0x80, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                              0x00, 0x00, 0x20, 0x00, 0x00, 0x01, 0x07});
    DocDataEvent event{};
    ASSERT_EQ(parseDocDataEvent(raw, event), DocDataParse::Ok);
    EXPECT_EQ(event.opcode, 0x80);
    EXPECT_TRUE(isDataEvent(event.opcode));
    EXPECT_EQ(event.result, kDocDataResultGood);
    EXPECT_EQ(event.documentId(), 42u);
    EXPECT_EQ(event.sentBefore(), 4096u);
    EXPECT_EQ(uint32_t{event.dataLength}, 8192u);
    EXPECT_TRUE(event.isLastTransfer());
    EXPECT_EQ(event.consumerFlag, 7);
}

TEST(DocDataEventTest, ReadsTheFieldsOfStatusHeaders) {
    const Bytes machine = header({0x83, 0x05, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44});
    DocDataEvent event{};
    ASSERT_EQ(parseDocDataEvent(machine, event), DocDataParse::Ok);
    EXPECT_FALSE(isDataEvent(event.opcode));
    EXPECT_EQ(event.machineStatusBytes(), (std::array<uint8_t, 4>{0x11, 0x22, 0x33, 0x44}));

    const Bytes document =
        header({0x84, 0x09, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0xAB, 0xCD});
    ASSERT_EQ(parseDocDataEvent(document, event), DocDataParse::Ok);
    EXPECT_EQ(event.documentStatusWord(), 0x12345678u);
    EXPECT_EQ(event.documentStatusHalf(), 0x1234);
    EXPECT_EQ(event.documentStatusByte10(), 0xAB);
    EXPECT_EQ(event.documentStatusByte11(), 0xCD);
}

TEST(DocDataEventTest, HeaderOfAnyOtherLengthIsRejectedWithoutTouchingTheEvent) {
    const Bytes big(kDocDataEventSize + 1, 0x80);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{33}}) {
        DocDataEvent event{};
        event.opcode = 0x5A;
        EXPECT_EQ(parseDocDataEvent(std::span<const uint8_t>(big.data(), size), event),
                  DocDataParse::BadLength)
            << size;
        EXPECT_EQ(event.opcode, 0x5A) << size;
    }
}

TEST(DocDataStreamTest, EachDataOpcodeHasItsQueueAndConsumer) {
    struct Case {
        uint8_t opcode;
        uint32_t queue;
        std::string_view semaphore;
        std::string_view name;
    };
    const Case cases[] = {
        {0x80, 2, "SEM1FRONTRAWIMAGEAVAIL", "FRONT_RAW_IMAGE_EVENT"},
        {0x81, 7, "SEM1REARRAWIMAGEAVAIL", "REAR_RAW_IMAGE_EVENT"},
        {0x82, 24, "SEM2RAWMICRDBLDOCAVAIL", "MICR_DBL_DOC_EVENT"},
    };
    for (const auto& c : cases) {
        const auto stream = streamOfOpcode(c.opcode);
        ASSERT_TRUE(stream) << int(c.opcode);
        EXPECT_EQ(stream->queueId, c.queue);
        EXPECT_EQ(stream->semaphore, c.semaphore);
        EXPECT_EQ(stream->traceName, c.name);
        EXPECT_EQ(docDataOpcodeName(stream->opcode), c.name);
    }
    for (uint8_t other : {0x7F, 0x83, 0x84, 0x85, 0x00, 0xFF})
        EXPECT_FALSE(streamOfOpcode(other)) << int(other);
    EXPECT_EQ(docDataOpcodeName(DocDataOpcode::MachineStatus), "EQT_MACHINE_STATUS");
    EXPECT_EQ(docDataOpcodeName(DocDataOpcode::DocumentStatus), "EQT_DOCUMENT_STATUS");
}

TEST(DeviceStatusItemTest, ResultExceptionAndSecondaryByEventKindAndResult) {
    struct Case {
        uint8_t opcode;
        uint8_t result;
        uint32_t kind;
        uint8_t itemResult, exception, secondary;
    };
    const Case cases[] = {
        {0x83, 0, 1, 0, 0, 0},
        {0x83, 5, 1, 2, 16, 5},
        {0x83, 255, 1, 2, 17, 1},   // the USB link failed
        {0x84, 0, 2, 0, 0, 0},
        {0x84, 9, 2, 2, 16, 9},
        {0x84, 255, 2, 2, 16, 255},  // a document status is never a USB failure
    };
    for (const auto& c : cases) {
        DocDataEvent event{};
        event.opcode = c.opcode;
        event.result = c.result;
        event.word4 = 0xA1B2C3D4;
        const auto item = makeDeviceStatusItem(event);
        ASSERT_TRUE(item) << int(c.opcode) << "/" << int(c.result);
        EXPECT_EQ(uint32_t{item->kind}, c.kind);
        EXPECT_EQ(item->result, c.itemResult);
        EXPECT_EQ(item->exceptionType, c.exception);
        EXPECT_EQ(item->secondary, c.secondary);
        EXPECT_EQ(uint32_t{item->statusWord}, 0xA1B2C3D4u);
    }
    for (uint8_t data : {0x80, 0x81, 0x82, 0x85}) {
        DocDataEvent event{};
        event.opcode = data;
        EXPECT_FALSE(makeDeviceStatusItem(event)) << int(data);
    }
}

TEST(DeviceStatusItemTest, DocumentStatusItemBytes) {
    const Bytes raw =
        header({0x84, 0x09, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0xAB, 0xCD});
    DocDataEvent event{};
    ASSERT_EQ(parseDocDataEvent(raw, event), DocDataParse::Ok);
    const auto item = makeDeviceStatusItem(event);
    ASSERT_TRUE(item);
    const auto b = wire::bytesOf(*item);
    EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{0x02, 0x00, 0x00, 0x00, 0x02, 0x10, 0x09, 0x78,
                                                 0x56, 0x34, 0x12, 0x34, 0x12, 0xAB, 0xCD}));
}

TEST(DeviceStatusItemTest, MadeUpUsbFailureStatus) {
    const DocDataEvent event = makeUsbFailureMachineStatus();
    const auto b = wire::bytesOf(event);
    EXPECT_EQ(Bytes(b.begin(), b.end()),
              header({0x83, 0xFF, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00}));
    const auto item = makeDeviceStatusItem(event);
    ASSERT_TRUE(item);
    EXPECT_EQ(uint32_t{item->kind}, 1u);
    EXPECT_EQ(item->result, 2);
    EXPECT_EQ(item->exceptionType, 17);
    EXPECT_EQ(item->secondary, 1);
    EXPECT_EQ(uint32_t{item->statusWord}, 1u);
}

}  // namespace
}  // namespace kvmgr::usb
