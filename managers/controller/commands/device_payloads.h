// Payloads that the track commands send with their device requests, the setup
// packets of the requests whose wValue and wIndex are not 0, and the fields
// that the commands read from the responses. All payloads are packed,
// little-endian and exactly the length that the opcode table gives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "managers/controller/commands/device_opcodes.h"
#include "managers/controller/usb/usb_protocol.h"
#include "managers/controller/usb/wire.h"

namespace kvmgr {

// ---- Device addresses and values -------------------------------------------------
inline constexpr uint32_t kHardwareWordAddress = 0x20000024;  // top byte: hardware revision
// Capability bits of the hardware word's low half (ours): a colour image
// module, whose cameras light each colour of a line on its own.
inline constexpr uint32_t kHardwareWordColourModuleBit = 0x1000;
inline constexpr uint32_t kScannerClassWordAddress = 0x2230;
inline constexpr uint32_t kScannerClassWordClass0 = 0x7FFFFFFC;
inline constexpr uint32_t kScannerClassWordOther = 0xFFFFFFFF;
inline constexpr uint32_t kDoubleDocSensorWordAddress = 0x220C;
// The scanner's serial number: 28 characters, four to a word, the first in
// the low byte, ended by a zero or the last byte.
// \todo The address follows the simulated scanner; to be confirmed on real
// devices.
inline constexpr uint32_t kSerialNumberAddress = 0x20000040;
inline constexpr uint32_t kSerialNumberWords = 7;

// ---- Non-volatile tables -----------------------------------------------------------
inline constexpr uint16_t kNvmCameraFront = 1;
inline constexpr uint16_t kNvmCameraRear = 2;
inline constexpr uint16_t kNvmBackupCameraOffset = 2;  // wValue of the backup copy: camera + 2
inline constexpr uint16_t kNvmTableTypes = 16;

// ---- Multi-record transfers ----------------------------------------------------------
inline constexpr uint16_t kFpgaLastPacketIndex = 256;
inline constexpr uint16_t kMotorRampTableIndexStep = 256;  // wIndex = table x 256
inline constexpr uint16_t kMotorRampTableFeeder = 1;
inline constexpr uint16_t kMotorRampTableTrack = 2;
inline constexpr uint16_t kNormTableIndex = 768;
inline constexpr uint16_t kProgramLoadedPayloadSize = 128;  // all zero

#pragma pack(push, 1)
struct MemoryReadRequest {  // opcode 8; the answer is the u32 at response byte 4
    uint32_t address;
};
struct MemoryWriteRequest {  // opcode 9
    uint32_t address;
    uint32_t value;
};
struct RevisionRequest {  // opcode 17 to the track controller
    uint8_t openFlag;
    uint8_t extra;
    uint8_t zero[6];
};
struct RawScanlineSetupRequest {  // opcode 10, wValue = side
    uint16_t planes;
    uint8_t flag;
};
struct SetCameraLevelsRequest {  // opcode 19, wValue = camera
    uint8_t gain[2];
    uint32_t word2;
    uint32_t word6;
    uint32_t word10;
    uint8_t levels[6];
    uint16_t pixelsPerLine;  // 2592 on a scanner of class 2, else 1296
    uint8_t byte22;
    uint8_t byte23;
};
struct MtrRequest {  // opcode 15, wValue = the command's u16 at 5
    uint8_t subCommand;
    uint8_t reserved;
    uint16_t count;
    uint8_t parameters[124];
};
struct UserLedsRequest {  // opcode 23
    uint8_t pattern;
    uint8_t userLeds;
};
struct ConfigureMachineRequest {  // opcode 25
    uint8_t head[17];   // command bytes 4 to 20
    uint8_t boardFitted;  // 1 when a board is expected and attached
    uint8_t tail[4];    // command bytes 21 to 24
};
struct DocumentParamsRequest {  // opcode 28
    uint32_t value;  // the document id
    uint8_t flag;    // the entry to feed from: kFeedFromHopper or kFeedFromIdCard
};
inline constexpr uint8_t kFeedFromHopper = 0;
inline constexpr uint8_t kFeedFromIdCard = 1;
struct RunMotorsRequest {  // opcode 29
    uint8_t mode1;
    uint8_t mode2;
};
struct EndorsementHeader {  // opcode 30, then the image on the bulk pipe
    uint32_t documentId;
    uint32_t imageSize;
    uint32_t imageSize2;
    uint8_t startPosition;
    uint8_t byte8;
    uint8_t byte9;
};
struct DisposeDocumentRequest {  // opcode 31
    uint32_t documentId;
    uint8_t byte8;
    uint8_t byte9;
    uint8_t boardPocket;  // 1: the document goes through the board's pocket
};
struct WriteEndorserMemoryRequest {  // opcode 35
    uint8_t byteAddress;
    uint8_t bit;
};
struct PrimePatternRequest {  // opcode 40, then the pattern on the bulk pipe
    uint32_t bufferSize;
};
#pragma pack(pop)

#define KVMGR_PIN_PAYLOAD(Record, Opcode)                                                   \
    static_assert(wire::kIsWireRecord<Record>);                                             \
    static_assert(isDeviceOpcode(Opcode) &&                                                 \
                  sizeof(Record) >= kDeviceOpcodes[deviceOpcodeRow(Opcode)].minLength &&    \
                  sizeof(Record) <= kDeviceOpcodes[deviceOpcodeRow(Opcode)].maxLength,      \
                  #Record " does not fit the data stage of its opcode")
KVMGR_PIN_PAYLOAD(MemoryReadRequest, opcode::kReadMemory);
KVMGR_PIN_PAYLOAD(MemoryWriteRequest, opcode::kWriteMemory);
KVMGR_PIN_PAYLOAD(RevisionRequest, opcode::kGetRevision);
KVMGR_PIN_PAYLOAD(RawScanlineSetupRequest, opcode::kRawScanlineSetup);
KVMGR_PIN_PAYLOAD(SetCameraLevelsRequest, opcode::kSetCameraLevels);
KVMGR_PIN_PAYLOAD(MtrRequest, opcode::kMtrRequest);
KVMGR_PIN_PAYLOAD(UserLedsRequest, opcode::kSetUserLeds);
KVMGR_PIN_PAYLOAD(ConfigureMachineRequest, opcode::kConfigureMachine);
KVMGR_PIN_PAYLOAD(DocumentParamsRequest, opcode::kSendDocumentParams);
KVMGR_PIN_PAYLOAD(RunMotorsRequest, opcode::kRunMotors);
KVMGR_PIN_PAYLOAD(EndorsementHeader, opcode::kSendEndorsement);
KVMGR_PIN_PAYLOAD(DisposeDocumentRequest, opcode::kDisposeDocument);
KVMGR_PIN_PAYLOAD(WriteEndorserMemoryRequest, opcode::kWriteEndorserMemory);
KVMGR_PIN_PAYLOAD(PrimePatternRequest, opcode::kPrimePattern);
#undef KVMGR_PIN_PAYLOAD

static_assert(sizeof(MemoryWriteRequest) == 8 && offsetof(MemoryWriteRequest, value) == 4);
static_assert(sizeof(RevisionRequest) == 8);
static_assert(sizeof(RawScanlineSetupRequest) == 3 && offsetof(RawScanlineSetupRequest, flag) == 2);
static_assert(sizeof(SetCameraLevelsRequest) == 24);
static_assert(offsetof(SetCameraLevelsRequest, word2) == 2);
static_assert(offsetof(SetCameraLevelsRequest, word6) == 6);
static_assert(offsetof(SetCameraLevelsRequest, word10) == 10);
static_assert(offsetof(SetCameraLevelsRequest, levels) == 14);
static_assert(offsetof(SetCameraLevelsRequest, pixelsPerLine) == 20);
static_assert(offsetof(SetCameraLevelsRequest, byte22) == 22);
static_assert(offsetof(SetCameraLevelsRequest, byte23) == 23);
static_assert(sizeof(MtrRequest) == 128 && offsetof(MtrRequest, count) == 2 &&
              offsetof(MtrRequest, parameters) == 4);
static_assert(sizeof(ConfigureMachineRequest) == 22 &&
              offsetof(ConfigureMachineRequest, boardFitted) == 17);
static_assert(sizeof(DocumentParamsRequest) == 5 && offsetof(DocumentParamsRequest, flag) == 4);
static_assert(sizeof(EndorsementHeader) == 15);
static_assert(offsetof(EndorsementHeader, imageSize) == 4);
static_assert(offsetof(EndorsementHeader, imageSize2) == 8);
static_assert(offsetof(EndorsementHeader, startPosition) == 12);
static_assert(offsetof(EndorsementHeader, byte9) == 14);
static_assert(sizeof(DisposeDocumentRequest) == 7 &&
              offsetof(DisposeDocumentRequest, boardPocket) == 6);

// ---- Setup packets -------------------------------------------------------------------
// A request that sends its payload (or nothing).
constexpr usb::Ep0SetupPacket writeSetup(uint8_t code, uint16_t sendLength, uint16_t value = 0,
                                         uint16_t index = 0) {
    return usb::makeSetupPacket(code, value, index, sendLength, 0);
}

// A request that reads receiveLength bytes in its data stage.
constexpr usb::Ep0SetupPacket readSetup(uint8_t code, uint16_t receiveLength, uint16_t value = 0,
                                        uint16_t index = 0) {
    return usb::makeSetupPacket(code, value, index, 0, receiveLength);
}

constexpr uint16_t recordValue(bool first) {
    return first ? usb::kTransferFirstRecord : usb::kTransferNextRecord;
}

// One copy of a non-volatile table: the backup copy answers to camera + 2.
constexpr usb::Ep0SetupPacket nvmTableSetup(bool write, uint16_t camera, bool backup,
                                            uint16_t tableType) {
    const uint16_t value = static_cast<uint16_t>(camera + (backup ? kNvmBackupCameraOffset : 0));
    return write ? writeSetup(opcode::kNvmTableWrite, kNvmTableSize, value, tableType)
                 : readSetup(opcode::kNvmTableRead, kNvmTableSize, value, tableType);
}

// A packet of the programmable-logic image; the last one is marked in wIndex.
constexpr usb::Ep0SetupPacket fpgaPacketSetup(bool first, bool last, uint16_t length) {
    return writeSetup(opcode::kFpgaData, length, recordValue(first),
                      last ? kFpgaLastPacketIndex : 0);
}

// A record of a track-controller or board program.
constexpr usb::Ep0SetupPacket programRecordSetup(bool first, uint16_t length) {
    return writeSetup(opcode::kProgramData, length, recordValue(first));
}

// A chunk of the boot-program image; wIndex counts the chunks from 0.
constexpr usb::Ep0SetupPacket bootChunkSetup(uint16_t chunk, uint16_t length) {
    return writeSetup(opcode::kBootProgramData, length, recordValue(chunk == 0), chunk);
}

constexpr usb::Ep0SetupPacket motorRampTableSetup(uint16_t table, uint16_t length) {
    return writeSetup(opcode::kLoadTable, length, 0,
                      static_cast<uint16_t>(table * kMotorRampTableIndexStep));
}

constexpr usb::Ep0SetupPacket cameraNormTableSetup(uint16_t camera, uint16_t length) {
    return writeSetup(opcode::kLoadTable, length, camera, kNormTableIndex);
}

constexpr usb::Ep0SetupPacket rawScanlineReadSetup(bool first, uint16_t length) {
    return readSetup(opcode::kRawScanlineRead, length, recordValue(first));
}

constexpr usb::Ep0SetupPacket traceReadSetup(bool first, uint16_t length) {
    return readSetup(opcode::kTraceRead, length, recordValue(first));
}

// The bandwidth diagnostic's request: sub-command 1, the number of transfers,
// and the size of each as the first parameter word.
inline MtrRequest makeBandwidthRequest(uint32_t bytesPerTransfer) {
    MtrRequest request{};
    request.subCommand = usb::kBandwidthSubCommand;
    request.count = static_cast<uint16_t>(usb::kBandwidthTransfers);
    wire::storeLe32(request.parameters, bytesPerTransfer);
    return request;
}

// ---- Response fields (offsets of the 129-byte response) ----------------------------
namespace response {
inline constexpr std::size_t kWord = 4;  // the answer of a memory read, the trace size
// Revision (opcode 17).
inline constexpr std::size_t kRevisionFirst = 4;  // major, minor, build, three date bytes, init result
inline constexpr std::size_t kRevisionBytes = 7;
inline constexpr std::size_t kRevisionHardwareLevel = 13;
inline constexpr std::size_t kRevisionRevBuild = 14;  // u16; 0 on first-generation scanners
// Go idle (opcode 1).
inline constexpr std::size_t kGoIdleLogicLoaded = 4;
inline constexpr uint8_t kGoIdleFlashFailureFirst = 33;  // results that do not fail the command
inline constexpr uint8_t kGoIdleFlashFailureLast = 41;
// Bootloader entry (opcode 65).
inline constexpr std::size_t kBootloaderBusy = 4;  // 0: ready
inline constexpr std::size_t kBootloaderHardwareLevel = 5;
// Program end (opcode 67): flash time in units of 10 ms; 0 means 400 ms.
inline constexpr std::size_t kFlashTime = 4;
inline constexpr uint32_t kFlashTimeUnitMs = 10;
inline constexpr uint32_t kFlashTimeDefaultMs = 400;
// Camera types (opcode 18): front type, front version, rear type, rear version.
inline constexpr std::size_t kCameraFrontType = 4;
inline constexpr std::size_t kCameraFrontVersion = 5;
inline constexpr std::size_t kCameraRearType = 6;
inline constexpr std::size_t kCameraRearVersion = 7;
// Image resolution (opcode 46).
inline constexpr std::size_t kResolutionX = 4;
inline constexpr std::size_t kResolutionY = 6;
// Blocks copied into the result record from byte 7.
inline constexpr std::size_t kMachineStatusFirst = 4, kMachineStatusBytes = 11;
inline constexpr std::size_t kDocumentLengthFirst = 4, kDocumentLengthBytes = 7;
inline constexpr std::size_t kCompensationFirst = 4, kCompensationBytes = 3;
inline constexpr std::size_t kReadyFirst = 4, kReadyBytes = 9;
// Machine status (opcode 21): the four status bytes of the machine-status
// event (usb/doc_data.h), then the number of documents in the hopper.
inline constexpr std::size_t kMachineStatusEventBytes = 4;
inline constexpr std::size_t kMachineStatusHopperCount = 8;  // u16
// Document length (opcode 22): the document measured, its length in device
// units and whether the device disposes of it by itself.
inline constexpr std::size_t kDocumentLengthDocId = 4;       // u32
inline constexpr std::size_t kDocumentLengthUnits = 8;       // u16
inline constexpr std::size_t kDocumentLengthAutoDispose = 10;
// Go ready to process (opcode 27): the entries.
inline constexpr std::size_t kReadyDocsInHopper = 7;   // 1: documents in the hopper
inline constexpr std::size_t kReadyIdCardPresent = 12; // not 0: a card in the ID-card entry
// The device's own result record of an MTR request (opcode 16).
inline constexpr std::size_t kMtrResultFirst = 16, kMtrResultBytes = 48;
// The board's performance figures in its disposal answer (opcode 31).
inline constexpr std::size_t kBoardPerformanceMarker = 64;
}  // namespace response

constexpr uint32_t flashWaitMs(uint16_t flashTimeUnits) {
    return flashTimeUnits == 0 ? response::kFlashTimeDefaultMs
                               : flashTimeUnits * response::kFlashTimeUnitMs;
}

static_assert(response::kMtrResultFirst + response::kMtrResultBytes <= usb::kEp0ResponseSize);
static_assert(response::kMachineStatusFirst + response::kMachineStatusBytes <= usb::kEp0ResponseSize);
static_assert(response::kBoardPerformanceMarker + 4 * 4 <= usb::kEp0ResponseSize);

}  // namespace kvmgr
