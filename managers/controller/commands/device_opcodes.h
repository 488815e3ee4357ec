// The device's vendor requests: one row per opcode (the bRequest of the setup
// packet), with the devices that accept it, its data stage and the length the
// device expects, and how its answer is read. Driver and simulated scanner
// both take their checks from this table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "managers/controller/usb/usb_ids.h"
#include "managers/controller/usb/usb_protocol.h"

namespace kvmgr {

// Which devices accept an opcode (bit set).
enum DeviceTargets : uint8_t {
    kTargetTrackController = 1,
    kTargetTeb = 2,
    kTargetBoth = kTargetTrackController | kTargetTeb,
};

enum class DataStage : uint8_t {
    None,          // no payload either way
    HostToDevice,  // payload sent with the request
    DeviceToHost,  // the request reads its data in the data stage
};

enum class ResponseKind : uint8_t {
    Standard,        // one 129-byte response, standard mapping
    ThenReadResult,  // the data block is followed by the pending-result read (opcode 44)
    PendingResult,   // the pending-result read itself: 0 or 42 is success
    Unsolicited,     // a response the device sends on its own; no request precedes it
};

struct DeviceOpcodeInfo {
    uint8_t opcode;
    std::string_view name;
    uint8_t targets;  // DeviceTargets
    DataStage stage;
    uint16_t minLength;  // data-stage bytes; both 0 for DataStage::None
    uint16_t maxLength;
    ResponseKind response;
    bool bulkWriteFollows;  // an image goes out on EndpointIndex::EndorsementOut after a good response
};

// Device opcodes with a name of their own in the code.
namespace opcode {
inline constexpr uint8_t kGoIdle = 1;
inline constexpr uint8_t kTraceSize = 2;
inline constexpr uint8_t kTraceRead = 3;
inline constexpr uint8_t kBootProgramData = 6;
inline constexpr uint8_t kReadMemory = 8;
inline constexpr uint8_t kWriteMemory = 9;
inline constexpr uint8_t kRawScanlineSetup = 10;
inline constexpr uint8_t kRawScanlineRead = 11;
inline constexpr uint8_t kNvmTableWrite = 12;
inline constexpr uint8_t kNvmTableRead = 13;
inline constexpr uint8_t kFpgaData = 14;
inline constexpr uint8_t kMtrRequest = 15;
inline constexpr uint8_t kMtrResult = 16;
inline constexpr uint8_t kGetRevision = 17;
inline constexpr uint8_t kGetCameraTypes = 18;
inline constexpr uint8_t kSetCameraLevels = 19;
inline constexpr uint8_t kGetMachineStatistics = 20;
inline constexpr uint8_t kGetMachineStatus = 21;
inline constexpr uint8_t kGetDocumentLength = 22;
inline constexpr uint8_t kSetUserLeds = 23;
inline constexpr uint8_t kLoadTable = 24;
inline constexpr uint8_t kConfigureMachine = 25;
inline constexpr uint8_t kCompensateSensors = 26;
inline constexpr uint8_t kGoReadyToProcess = 27;
inline constexpr uint8_t kSendDocumentParams = 28;
inline constexpr uint8_t kRunMotors = 29;
inline constexpr uint8_t kSendEndorsement = 30;
inline constexpr uint8_t kDisposeDocument = 31;
inline constexpr uint8_t kGetEndorserInfo = 34;
inline constexpr uint8_t kWriteEndorserMemory = 35;
inline constexpr uint8_t kSetMachineStatistics = 36;
inline constexpr uint8_t kSetAppStats = 37;
inline constexpr uint8_t kGetAppStats = 38;
inline constexpr uint8_t kNoseBlow = 39;
inline constexpr uint8_t kPrimePattern = 40;
inline constexpr uint8_t kProgramLoaded = 42;
inline constexpr uint8_t kReadResult = 44;
inline constexpr uint8_t kGetMachineFeatures = 45;
inline constexpr uint8_t kGetImageResolution = 46;
inline constexpr uint8_t kGetDeviceParameters = 47;
inline constexpr uint8_t kStoreDeviceParameters = 48;
inline constexpr uint8_t kEnterBootloader = 65;
inline constexpr uint8_t kProgramData = 66;
inline constexpr uint8_t kProgramEnd = 67;
}  // namespace opcode

inline constexpr uint16_t kDeviceBlockSize = 4096;     // statistics, parameters
inline constexpr uint16_t kNvmTableSize = 2048;
inline constexpr uint16_t kFeatureRecordSize = 256;
inline constexpr uint16_t kEndorserRawInfoSize = 16;
inline constexpr uint16_t kNormTableSize = 2592;       // 1296 u16 entries

namespace device_opcode_rows {
using enum DataStage;
using enum ResponseKind;

// Sorted by opcode.
inline constexpr std::array<DeviceOpcodeInfo, 44> kDeviceOpcodes{{
    {opcode::kGoIdle, "GO_IDLE", kTargetBoth, None, 0, 0, Standard, false},
    {opcode::kTraceSize, "TRACE_SIZE", kTargetBoth, None, 0, 0, Standard, false},
    // The track controller follows every chunk with a pending-result read; the
    // board does not.
    {opcode::kTraceRead, "TRACE_READ", kTargetBoth, DeviceToHost, 1, 4096, ThenReadResult, false},
    {opcode::kBootProgramData, "BOOT_PROGRAM_DATA", kTargetTrackController, HostToDevice, 1, 4096,
     Standard, false},
    {opcode::kReadMemory, "READ_MEMORY", kTargetTrackController, HostToDevice, 4, 4, Standard,
     false},
    {opcode::kWriteMemory, "WRITE_MEMORY", kTargetTrackController, HostToDevice, 8, 8, Standard,
     false},
    {opcode::kRawScanlineSetup, "RAW_SCANLINE_SETUP", kTargetTrackController, HostToDevice, 3, 3,
     Standard, false},
    {opcode::kRawScanlineRead, "RAW_SCANLINE_READ", kTargetTrackController, DeviceToHost, 1, 4096,
     ThenReadResult, false},
    {opcode::kNvmTableWrite, "NVM_TABLE_WRITE", kTargetTrackController, HostToDevice, 2048, 2048,
     Standard, false},
    {opcode::kNvmTableRead, "NVM_TABLE_READ", kTargetTrackController, DeviceToHost, 2048, 2048,
     ThenReadResult, false},
    {opcode::kFpgaData, "FPGA_DATA", kTargetTrackController, HostToDevice, 1, 4096, Standard,
     false},
    {opcode::kMtrRequest, "MTR_REQUEST", kTargetTrackController, HostToDevice, 128, 128, Standard,
     false},
    {opcode::kMtrResult, "MTR_RESULT", kTargetTrackController, None, 0, 0, Unsolicited, false},
    // The track controller takes 8 request bytes; the board none.
    {opcode::kGetRevision, "GET_REVISION", kTargetBoth, HostToDevice, 0, 8, Standard, false},
    {opcode::kGetCameraTypes, "GET_CAMERA_TYPES", kTargetTrackController, None, 0, 0, Standard,
     false},
    {opcode::kSetCameraLevels, "SET_CAMERA_LEVELS", kTargetTrackController, HostToDevice, 24, 24,
     Standard, false},
    {opcode::kGetMachineStatistics, "GET_MACHINE_STATISTICS", kTargetTrackController,
     DeviceToHost, 4096, 4096, ThenReadResult, false},
    {opcode::kGetMachineStatus, "GET_MACHINE_STATUS", kTargetTrackController, None, 0, 0,
     Standard, false},
    {opcode::kGetDocumentLength, "GET_DOCUMENT_LENGTH", kTargetTrackController, None, 0, 0,
     Standard, false},
    {opcode::kSetUserLeds, "SET_USER_LEDS", kTargetBoth, HostToDevice, 2, 2, Standard, false},
    // Motor ramp tables (wIndex = table x 256) and camera normalisation tables
    // (wIndex 768, wValue = camera).
    {opcode::kLoadTable, "LOAD_TABLE", kTargetTrackController, HostToDevice, 0, 4096, Standard,
     false},
    {opcode::kConfigureMachine, "CONFIGURE_MACHINE", kTargetTrackController, HostToDevice, 22, 22,
     Standard, false},
    {opcode::kCompensateSensors, "COMPENSATE_SENSORS", kTargetBoth, None, 0, 0, Standard, false},
    {opcode::kGoReadyToProcess, "GO_READY_TO_PROCESS", kTargetBoth, HostToDevice, 64, 64, Standard,
     false},
    {opcode::kSendDocumentParams, "SEND_DOCUMENT_PARAMS", kTargetTrackController, HostToDevice, 5,
     5, Standard, false},
    {opcode::kRunMotors, "RUN_MOTORS", kTargetTrackController, HostToDevice, 2, 2, Standard,
     false},
    {opcode::kSendEndorsement, "SEND_ENDORSEMENT", kTargetTrackController, HostToDevice, 15, 15,
     Standard, true},
    {opcode::kDisposeDocument, "DISPOSE_DOCUMENT", kTargetBoth, HostToDevice, 7, 7, Standard,
     false},
    {opcode::kGetEndorserInfo, "GET_ENDORSER_INFO", kTargetTrackController, DeviceToHost, 16, 16,
     Standard, false},
    {opcode::kWriteEndorserMemory, "WRITE_ENDORSER_MEMORY", kTargetTrackController, HostToDevice,
     2, 2, Standard, false},
    {opcode::kSetMachineStatistics, "SET_MACHINE_STATISTICS", kTargetTrackController,
     HostToDevice, 4096, 4096, Standard, false},
    {opcode::kSetAppStats, "SET_APP_STATS", kTargetTrackController, HostToDevice, 4096, 4096,
     Standard, false},
    {opcode::kGetAppStats, "GET_APP_STATS", kTargetTrackController, DeviceToHost, 4096, 4096,
     ThenReadResult, false},
    {opcode::kNoseBlow, "NOSE_BLOW", kTargetTrackController, None, 0, 0, Standard, false},
    {opcode::kPrimePattern, "PRIME_PATTERN", kTargetTrackController, HostToDevice, 4, 4, Standard,
     true},
    {opcode::kProgramLoaded, "PROGRAM_LOADED", kTargetTrackController, HostToDevice, 128, 128,
     Standard, false},
    {opcode::kReadResult, "READ_RESULT", kTargetTrackController, None, 0, 0, PendingResult, false},
    {opcode::kGetMachineFeatures, "GET_MACHINE_FEATURES", kTargetTrackController, DeviceToHost,
     256, 256, ThenReadResult, false},
    {opcode::kGetImageResolution, "GET_IMAGE_RESOLUTION", kTargetTrackController, None, 0, 0,
     Standard, false},
    {opcode::kGetDeviceParameters, "GET_DEVICE_PARAMETERS", kTargetTrackController, DeviceToHost,
     4096, 4096, ThenReadResult, false},
    {opcode::kStoreDeviceParameters, "STORE_DEVICE_PARAMETERS", kTargetTrackController,
     HostToDevice, 4096, 4096, Standard, false},
    {opcode::kEnterBootloader, "ENTER_BOOTLOADER", kTargetBoth, None, 0, 0, Standard, false},
    {opcode::kProgramData, "PROGRAM_DATA", kTargetBoth, HostToDevice, 1, 4096, Standard, false},
    {opcode::kProgramEnd, "PROGRAM_END", kTargetBoth, None, 0, 0, Standard, false},
}};
}  // namespace device_opcode_rows
using device_opcode_rows::kDeviceOpcodes;

namespace detail {
constexpr bool deviceOpcodesWellFormed() {
    for (std::size_t i = 0; i < kDeviceOpcodes.size(); ++i) {
        const auto& row = kDeviceOpcodes[i];
        // Sorted and unique: a bRequest names one request on every device.
        if (i > 0 && kDeviceOpcodes[i - 1].opcode >= row.opcode) return false;
        if (row.name.empty() || row.targets == 0) return false;
        if (row.minLength > row.maxLength) return false;
        if (row.maxLength > usb::kMaxTransferRecordBytes) return false;
        if ((row.stage == DataStage::None) != (row.maxLength == 0)) return false;
        if (row.response == ResponseKind::ThenReadResult && row.stage != DataStage::DeviceToHost)
            return false;
    }
    return true;
}
}  // namespace detail
static_assert(detail::deviceOpcodesWellFormed(),
              "device opcodes must be sorted, unique, named and have consistent data stages");

inline constexpr std::size_t kNoDeviceOpcodeRow = kDeviceOpcodes.size();

// Row index of an opcode, kNoDeviceOpcodeRow when the device has no such
// request. (An index, not a pointer, so that build-time checks stay constant
// expressions under the sanitizers too.)
constexpr std::size_t deviceOpcodeRow(uint8_t code) {
    for (std::size_t i = 0; i < kDeviceOpcodes.size(); ++i)
        if (kDeviceOpcodes[i].opcode == code) return i;
    return kNoDeviceOpcodeRow;
}

constexpr bool isDeviceOpcode(uint8_t code) { return deviceOpcodeRow(code) != kNoDeviceOpcodeRow; }

inline const DeviceOpcodeInfo* findDeviceOpcode(uint8_t code) {
    const std::size_t row = deviceOpcodeRow(code);
    return row == kNoDeviceOpcodeRow ? nullptr : &kDeviceOpcodes[row];
}

constexpr bool acceptsOpcode(const DeviceOpcodeInfo& row, usb::UsbDeviceKind device) {
    const uint8_t bit = device == usb::UsbDeviceKind::TrackController ? kTargetTrackController
                                                                      : kTargetTeb;
    return (row.targets & bit) != 0;
}

enum class SetupCheck : uint8_t {
    Ok,
    UnknownOpcode,
    NotForThisDevice,
    WrongDirection,  // bmRequestType does not match the data stage
    BadLength,       // wLength outside what the opcode takes
};

constexpr std::string_view setupCheckName(SetupCheck check) {
    switch (check) {
    case SetupCheck::Ok: return "ok";
    case SetupCheck::UnknownOpcode: return "unknown opcode";
    case SetupCheck::NotForThisDevice: return "opcode not accepted by this device";
    case SetupCheck::WrongDirection: return "request type does not match the data stage";
    case SetupCheck::BadLength: return "data length outside the opcode's range";
    }
    return "unknown";
}

// Checks a setup packet against the table, as the device would: the
// simulated scanner refuses what fails here, and the driver asserts it in
// debug builds.
constexpr SetupCheck checkSetupPacket(const usb::Ep0SetupPacket& packet,
                                      usb::UsbDeviceKind device) {
    const std::size_t index = deviceOpcodeRow(packet.bRequest);
    if (index == kNoDeviceOpcodeRow) return SetupCheck::UnknownOpcode;
    const DeviceOpcodeInfo* row = &kDeviceOpcodes[index];
    if (!acceptsOpcode(*row, device)) return SetupCheck::NotForThisDevice;
    if (row->response == ResponseKind::Unsolicited) return SetupCheck::WrongDirection;
    const uint8_t expectedType = row->stage == DataStage::DeviceToHost
                                     ? usb::kRequestTypeVendorIn
                                     : usb::kRequestTypeVendorOut;
    if (packet.bmRequestType != expectedType) return SetupCheck::WrongDirection;
    if (packet.wLength < row->minLength || packet.wLength > row->maxLength)
        return SetupCheck::BadLength;
    return SetupCheck::Ok;
}

}  // namespace kvmgr
