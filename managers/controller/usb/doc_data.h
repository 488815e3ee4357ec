// The document-data stream: while documents flow the track controller sends,
// on the bulk pipe EndpointIndex::DocumentData, a 32-byte event header and then
// (for data events) one bulk transfer of the data that the header announces.
// Data events carry the raw front and rear camera data and the raw magnetic and
// double-document sensor data of one document, in as many transfers as it
// takes; status events report on the machine or one document and carry no
// data. The manager turns each status event into a DeviceStatusItem.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "managers/controller/usb/wire.h"

namespace kvmgr::usb {

inline constexpr std::size_t kDocDataEventSize = 32;
// One header read asks for this much, so a device that runs ahead with data
// is still read in one go (and then rejected for its length).
inline constexpr std::size_t kDocDataReadBufferSize = 0x300000;
// What is read and dropped when a transfer's data cannot be placed, so that
// the pipe stays in step with the headers.
inline constexpr std::size_t kDocDataTossSize = 0xC00000;
inline constexpr uint32_t kDocDataHeaderTimeoutMs = 5000;
inline constexpr uint32_t kDocDataTransferTimeoutMs = 10000;
// The eleventh transaction error in a row becomes one machine-status failure.
inline constexpr uint32_t kDocDataTransactionErrorRepeats = 10;

enum class DocDataOpcode : uint8_t {
    FrontRawImage = 0x80,
    RearRawImage = 0x81,
    MicrDblDoc = 0x82,
    MachineStatus = 0x83,
    DocumentStatus = 0x84,
};

constexpr std::string_view docDataOpcodeName(DocDataOpcode opcode) {
    switch (opcode) {
    case DocDataOpcode::FrontRawImage: return "FRONT_RAW_IMAGE_EVENT";
    case DocDataOpcode::RearRawImage: return "REAR_RAW_IMAGE_EVENT";
    case DocDataOpcode::MicrDblDoc: return "MICR_DBL_DOC_EVENT";
    case DocDataOpcode::MachineStatus: return "EQT_MACHINE_STATUS";
    case DocDataOpcode::DocumentStatus: return "EQT_DOCUMENT_STATUS";
    }
    return "";
}

constexpr bool isDataEvent(uint8_t opcode) {
    return opcode >= static_cast<uint8_t>(DocDataOpcode::FrontRawImage) &&
           opcode <= static_cast<uint8_t>(DocDataOpcode::MicrDblDoc);
}

inline constexpr uint8_t kDocDataResultGood = 0;
// Only in status events: the failure is the USB link's, not the device's.
inline constexpr uint8_t kDocDataResultUsbFailure = 255;

#pragma pack(push, 1)
// The 32-byte event header. Bytes 4 to 11 mean different things by event
// kind; the accessors name them.
struct DocDataEvent {
    uint8_t opcode;           // DocDataOpcode
    uint8_t result;           // 0 good, device error code, 255 USB failure
    uint16_t reserved;        // not read; a made-up machine status carries 8
    uint32_t word4;           // see documentId(), machineStatusBytes(), documentStatusWord()
    uint32_t word8;           // see sentBefore(), documentStatusHalf() and the two bytes
    uint32_t dataLength;      // data events: bytes in the next bulk transfer
    uint8_t lastTransfer;     // data events: 1 on the last transfer of the stream
    uint8_t consumerFlag;     // data events: handed on in byte 26 of the item header
    uint8_t unused[14];

    // Data events.
    uint32_t documentId() const { return word4; }
    uint32_t sentBefore() const { return word8; }
    bool isLastTransfer() const { return lastTransfer != 0; }
    // Machine status: the four status bytes 4 to 7.
    std::array<uint8_t, 4> machineStatusBytes() const {
        std::array<uint8_t, 4> b{};
        wire::storeLe32(b.data(), word4);
        return b;
    }
    // Document status: u32 at 4, u16 at 8, bytes 10 and 11.
    uint32_t documentStatusWord() const { return word4; }
    uint16_t documentStatusHalf() const { return static_cast<uint16_t>(word8); }
    uint8_t documentStatusByte10() const { return static_cast<uint8_t>(word8 >> 16); }
    uint8_t documentStatusByte11() const { return static_cast<uint8_t>(word8 >> 24); }
};
#pragma pack(pop)
static_assert(sizeof(DocDataEvent) == kDocDataEventSize);
static_assert(offsetof(DocDataEvent, opcode) == 0);
static_assert(offsetof(DocDataEvent, result) == 1);
static_assert(offsetof(DocDataEvent, reserved) == 2);
static_assert(offsetof(DocDataEvent, word4) == 4);
static_assert(offsetof(DocDataEvent, word8) == 8);
static_assert(offsetof(DocDataEvent, dataLength) == 12);
static_assert(offsetof(DocDataEvent, lastTransfer) == 16);
static_assert(offsetof(DocDataEvent, consumerFlag) == 17);
static_assert(offsetof(DocDataEvent, unused) == 18);
static_assert(wire::kIsWireRecord<DocDataEvent>);

enum class DocDataParse : uint8_t {
    Ok,
    BadLength,  // a header is exactly one 32-byte transfer
};

// Reads one received header; out is untouched unless Ok.
inline DocDataParse parseDocDataEvent(std::span<const uint8_t> received, DocDataEvent& out) {
    return wire::recordFromBytes(received, out) ? DocDataParse::Ok : DocDataParse::BadLength;
}

// ---- Status bytes ---------------------------------------------------------------
// Machine status: indexes into machineStatusBytes() (event bytes 4 to 7).
inline constexpr std::size_t kMachineStatusFeederExit = 0;  // not 0: the feeder exit sensor is clear
inline constexpr std::size_t kMachineStatusDocsInHopper = 1;
inline constexpr std::size_t kMachineStatusButton = 2;      // 1: the start/stop button was pressed
inline constexpr std::size_t kMachineStatusIdCard = 3;      // not 0: a card in the ID-card entry
// Document status: documentStatusWord() is the document id,
// documentStatusHalf() the jam bits, byte 10 not 0 when the document is in
// its pocket, byte 11 the feeder exit sensor as in the machine status.
namespace jam_bits {
inline constexpr uint16_t kFeederExitLeadEarly = 0x0001;
inline constexpr uint16_t kFeederExitLeadLate = 0x0002;
inline constexpr uint16_t kFeederExitTrailLate = 0x0004;
inline constexpr uint16_t kFrontCameraLeadEarly = 0x0008;
inline constexpr uint16_t kFrontCameraLeadLate = 0x0010;
inline constexpr uint16_t kFrontCameraTrailEarly = 0x0020;
inline constexpr uint16_t kFrontCameraTrailLate = 0x0040;
inline constexpr uint16_t kRearCameraLeadEarly = 0x0080;
inline constexpr uint16_t kRearCameraLeadLate = 0x0100;
inline constexpr uint16_t kRearCameraTrailEarly = 0x0200;
inline constexpr uint16_t kRearCameraTrailLate = 0x0400;
inline constexpr uint16_t kAll = 0x07FF;
}  // namespace jam_bits

// ---- Streams -----------------------------------------------------------------
enum class DocDataStream : uint8_t { Front, Rear, MicrDblDoc };

// The raw-data queue of each stream (ids of the manager's buffer queues), the
// semaphore that wakes its consumer, and the name traces use for it.
struct DocDataStreamInfo {
    DocDataStream stream;
    DocDataOpcode opcode;
    uint32_t queueId;
    std::string_view semaphore;
    std::string_view traceName;
};

inline constexpr uint32_t kQueueFrontRaw = 2;
inline constexpr uint32_t kQueueRearRaw = 7;
inline constexpr uint32_t kQueueMicrRawDetails = 22;
inline constexpr uint32_t kQueueMicrDblDocRaw = 24;
inline constexpr uint32_t kQueueError = 18;

inline constexpr std::array<DocDataStreamInfo, 3> kDocDataStreams{{
    {DocDataStream::Front, DocDataOpcode::FrontRawImage, kQueueFrontRaw, "SEM1FRONTRAWIMAGEAVAIL",
     "FRONT_RAW_IMAGE_EVENT"},
    {DocDataStream::Rear, DocDataOpcode::RearRawImage, kQueueRearRaw, "SEM1REARRAWIMAGEAVAIL",
     "REAR_RAW_IMAGE_EVENT"},
    {DocDataStream::MicrDblDoc, DocDataOpcode::MicrDblDoc, kQueueMicrDblDocRaw,
     "SEM2RAWMICRDBLDOCAVAIL", "MICR_DBL_DOC_EVENT"},
}};

constexpr std::optional<DocDataStreamInfo> streamOfOpcode(uint8_t opcode) {
    for (const auto& s : kDocDataStreams)
        if (static_cast<uint8_t>(s.opcode) == opcode) return s;
    return std::nullopt;
}

inline constexpr std::string_view kSemaphoreDeviceStatusAvail = "SEM2DEVICESTATUSAVAIL";

// ---- Failure codes written into raw items and status items -------------------
// Exception types and secondary codes of the track-command result; repeated
// here as plain numbers because the document-data items carry them in their
// own header bytes.
inline constexpr uint8_t kItemResultFailed = 2;
inline constexpr uint8_t kItemExceptionDevice = 16;
inline constexpr uint8_t kItemExceptionUsb = 17;
inline constexpr uint8_t kItemSecondaryUsbFailure = 1;
inline constexpr uint8_t kItemSecondaryInconsistentHeader = 4;
inline constexpr uint8_t kItemSecondarySizeMismatch = 5;
// Exception 17 with this secondary is NO_ERROR_DEQUEUE_THIS: the item was
// flushed, not failed; consumers drop it quietly.
inline constexpr uint8_t kItemSecondaryDequeueThis = 128;

// ---- Status items --------------------------------------------------------------
enum class DeviceStatusKind : uint32_t {
    Machine = 1,
    Document = 2,
};

#pragma pack(push, 1)
// One item of the error queue, made from a status event.
struct DeviceStatusItem {
    uint32_t kind;             // DeviceStatusKind
    uint8_t result;            // 0, or 2 when the event's result is not 0
    uint8_t exceptionType;     // 16 device error, 17 USB failure
    uint8_t secondary;         // the event's result, 1 for a USB failure
    uint32_t statusWord;       // event bytes 4 to 7
    uint16_t documentHalf;     // document status: event u16 at 8
    uint8_t documentByte10;    // document status: event byte 10
    uint8_t documentByte11;    // document status: event byte 11
};
#pragma pack(pop)
static_assert(sizeof(DeviceStatusItem) == 15);
static_assert(offsetof(DeviceStatusItem, kind) == 0);
static_assert(offsetof(DeviceStatusItem, result) == 4);
static_assert(offsetof(DeviceStatusItem, exceptionType) == 5);
static_assert(offsetof(DeviceStatusItem, secondary) == 6);
static_assert(offsetof(DeviceStatusItem, statusWord) == 7);
static_assert(offsetof(DeviceStatusItem, documentHalf) == 11);
static_assert(offsetof(DeviceStatusItem, documentByte10) == 13);
static_assert(offsetof(DeviceStatusItem, documentByte11) == 14);
static_assert(wire::kIsWireRecord<DeviceStatusItem>);

// The status item of a machine- or document-status event; nullopt for any
// other event. A good event gives result, exception and secondary all 0. Only
// a machine status can be a USB failure: a document status with result 255 is
// a device error with secondary 255. The document fields of a machine status
// are 0.
inline std::optional<DeviceStatusItem> makeDeviceStatusItem(const DocDataEvent& event) {
    DeviceStatusItem item{};
    if (event.opcode == static_cast<uint8_t>(DocDataOpcode::MachineStatus)) {
        item.kind = static_cast<uint32_t>(DeviceStatusKind::Machine);
    } else if (event.opcode == static_cast<uint8_t>(DocDataOpcode::DocumentStatus)) {
        item.kind = static_cast<uint32_t>(DeviceStatusKind::Document);
        item.documentHalf = event.documentStatusHalf();
        item.documentByte10 = event.documentStatusByte10();
        item.documentByte11 = event.documentStatusByte11();
    } else {
        return std::nullopt;
    }
    item.statusWord = event.word4;
    if (event.result != kDocDataResultGood) {
        item.result = kItemResultFailed;
        const bool usbFailure = item.kind == static_cast<uint32_t>(DeviceStatusKind::Machine) &&
                                event.result == kDocDataResultUsbFailure;
        item.exceptionType = usbFailure ? kItemExceptionUsb : kItemExceptionDevice;
        item.secondary = usbFailure ? kItemSecondaryUsbFailure : event.result;
    }
    return item;
}

// The machine status that the manager makes up itself when the pipe keeps
// failing with transaction errors.
inline constexpr uint16_t kMadeUpStatusMarker = 8;
inline DocDataEvent makeUsbFailureMachineStatus() {
    DocDataEvent event{};
    event.opcode = static_cast<uint8_t>(DocDataOpcode::MachineStatus);
    event.result = kDocDataResultUsbFailure;
    event.reserved = kMadeUpStatusMarker;
    event.word4 = 1;  // status byte 4 = 1, bytes 5 to 7 zero
    return event;
}

}  // namespace kvmgr::usb
