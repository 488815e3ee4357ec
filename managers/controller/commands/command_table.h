// The table of all track commands: for every TcId 0 to 52 its traced name, who
// carries it out, the device opcode of its main request with that request's
// data stage and length, how the answer is read, the board steps, every opcode
// it may send, and the sizes of its parameters and returned data in the
// command and result records. The dispatcher loops over it; the simulated
// scanner and the tests check against it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "managers/controller/commands/command_records.h"
#include "managers/controller/commands/device_opcodes.h"
#include "managers/controller/commands/tc_ids.h"

namespace kvmgr {

enum class CommandExecutor : uint8_t {
    Unknown,           // no command has this id: (2, 18, 2), nothing sent
    NoDevice,          // succeeds without device traffic
    Device,            // device steps of the command's own implementation
    ImageLibrary,      // the image library's routine, run on the command thread
    Readers,           // the code-line reader set-up, then device steps
    EndorserRenderer,  // the endorser renderer's set-up; no device traffic
};

enum class CommandResponse : uint8_t {
    None,            // no device step of its own
    Standard,        // one request and one response, standard mapping
    ThenReadResult,  // a block read, its response, then the pending-result read
    MtrResult,       // the request's response, then the device's own result record
    Composite,       // several device steps; the implementation gives the order
};

// Steps of the endorser board ("TEB"), taken only when a board is expected and
// attached.
enum class BoardSteps : uint8_t {
    None,
    TrackThenBoard,  // the board gets the same opcode and payload after a good answer
    BoardThenTrack,  // the board first (disposal into the board's pocket)
    BoardOnly,
};

inline constexpr uint8_t kNoOpcode = 0;
inline constexpr std::size_t kMaxOpcodesPerCommand = 10;

struct TrackCommandInfo {
    TcId id;
    std::string_view name;
    CommandExecutor executor;
    uint8_t opcode;  // main request, kNoOpcode when none
    DataStage stage;
    uint16_t dataLength;  // bytes of the main request's data stage (the largest when variable)
    CommandResponse response;
    BoardSteps board;
    std::array<uint8_t, kMaxOpcodesPerCommand> opcodes;  // every opcode it may send, in order; 0 ends
    uint16_t paramBytes;     // command-record bytes after the id (the largest layout)
    bool paramText;          // a zero-terminated text follows the parameter bytes
    uint16_t returnedBytes;  // result-record bytes from kResultDataOffset (the most)
    bool refreshesSettings;  // takes a fresh snapshot of the current application settings first
};

namespace command_rows {
// Several of these enums have a None; those stay qualified.
using enum CommandExecutor;
using CommandResponse::Standard;
using CommandResponse::ThenReadResult;
using CommandResponse::MtrResult;
using CommandResponse::Composite;
using BoardSteps::TrackThenBoard;
using BoardSteps::BoardThenTrack;
using BoardSteps::BoardOnly;
using DataStage::HostToDevice;
using DataStage::DeviceToHost;
namespace op = opcode;

constexpr TrackCommandInfo unknownRow(uint32_t id) {
    return {static_cast<TcId>(id), kUnknownTrackCommandName, Unknown, kNoOpcode, DataStage::None,
            0, CommandResponse::None, BoardSteps::None, {}, 0, false, 0, false};
}

// clang-format off
inline constexpr std::array<TrackCommandInfo, kTcIdCount> kTrackCommands{{
    {TcId::TC_GO_IDLE, "TC_GO_IDLE", Device, op::kGoIdle, DataStage::None, 0, Standard, TrackThenBoard,
     {op::kGoIdle}, 0, false, 0, false},
    // The steps depend on the file type (kFileTypes); the returned byte is the
    // hardware level of a track-controller program load.
    {TcId::TC_XFER_FILE, "TC_XFER_FILE", Device, kNoOpcode, DataStage::None, 0, Composite, BoardSteps::None,
     {op::kGoIdle, op::kGetRevision, op::kReadMemory, op::kEnterBootloader, op::kProgramData, op::kProgramEnd,
      op::kProgramLoaded, op::kFpgaData, op::kBootProgramData, op::kLoadTable}, 4, true, 1, false},
    {TcId::TC_READ_FLASH_BYTE, "TC_READ_FLASH_BYTE", NoDevice, kNoOpcode, DataStage::None, 0, CommandResponse::None,
     BoardSteps::None, {}, 0, false, 0, false},
    {TcId::TC_READ_MEM_ADDR, "TC_READ_MEM_ADDR", Device, op::kReadMemory, HostToDevice, 4, Standard, BoardSteps::None,
     {op::kReadMemory}, 4, false, 4, false},
    {TcId::TC_WRITE_MEM_ADDR, "TC_WRITE_MEM_ADDR", Device, op::kWriteMemory, HostToDevice, 8, Standard,
     BoardSteps::None, {op::kWriteMemory}, 8, false, 0, false},
    // Three bytes per pixel of up to 2592 pixels: the largest result of all.
    {TcId::TC_SCANLINE_CAPTURE, "TC_SCANLINE_CAPTURE", ImageLibrary, kNoOpcode, DataStage::None, 0,
     CommandResponse::None, BoardSteps::None, {}, 7, false, 7776, false},
    {TcId::TC_STORE_CALIBRATION_LEVELS, "TC_STORE_CALIBRATION_LEVELS", Device, op::kNvmTableWrite, HostToDevice,
     kNvmTableSize, Standard, BoardSteps::None, {op::kNvmTableWrite}, 2057, false, 0, false},
    {TcId::TC_GET_CALIBRATION_RESULTS, "TC_GET_CALIBRATION_RESULTS", ImageLibrary, kNoOpcode, DataStage::None, 0,
     CommandResponse::None, BoardSteps::None, {}, 5, true, 0, false},
    {TcId::TC_RUN_MTR, "TC_RUN_MTR", Device, op::kMtrRequest, HostToDevice, 128, MtrResult, BoardSteps::None,
     {op::kMtrRequest, op::kMtrResult}, 131, false, 48, false},
    {TcId::TC_GET_REVISION, "TC_GET_REVISION", Device, op::kGetRevision, HostToDevice, 8, Standard,
     BoardSteps::None, {op::kGetRevision}, 2, false, 9, false},
    {TcId::TC_GET_CAMERA_TYPES, "TC_GET_CAMERA_TYPES", Device, op::kGetCameraTypes, DataStage::None, 0, Standard,
     BoardSteps::None, {op::kGetCameraTypes}, 0, false, 10, false},
    {TcId::TC_SET_CAMERA_LEVELS, "TC_SET_CAMERA_LEVELS", Device, op::kSetCameraLevels, HostToDevice, 24,
     Standard, BoardSteps::None, {op::kSetCameraLevels}, 27, false, 0, false},
    {TcId::TC_GET_MACHINE_STATISTICS, "TC_GET_MACHINE_STATISTICS", Device, op::kGetMachineStatistics,
     DeviceToHost, kDeviceBlockSize, ThenReadResult, BoardSteps::None,
     {op::kGetMachineStatistics, op::kReadResult}, 0, false, kDeviceBlockSize, false},
    {TcId::TC_SET_MACHINE_STATISTICS, "TC_SET_MACHINE_STATISTICS", Device, op::kSetMachineStatistics,
     HostToDevice, kDeviceBlockSize, Standard, BoardSteps::None, {op::kSetMachineStatistics},
     kDeviceBlockSize, false, 0, false},
    {TcId::TC_GET_MACHINE_STATUS, "TC_GET_MACHINE_STATUS", Device, op::kGetMachineStatus, DataStage::None, 0,
     Standard, BoardSteps::None, {op::kGetMachineStatus}, 0, false, 11, false},
    {TcId::TC_GET_DOCUMENT_LENGTH, "TC_GET_DOCUMENT_LENGTH", Device, op::kGetDocumentLength, DataStage::None, 0,
     Standard, BoardSteps::None, {op::kGetDocumentLength}, 0, false, 7, false},
    {TcId::TC_SET_USER_LEDS, "TC_SET_USER_LEDS", Device, op::kSetUserLeds, HostToDevice, 2, Standard,
     TrackThenBoard, {op::kSetUserLeds}, 5, false, 0, false},
    {TcId::TC_CONFIGURE_MACHINE, "TC_CONFIGURE_MACHINE", Device, op::kConfigureMachine, HostToDevice, 22,
     Standard, BoardSteps::None, {op::kConfigureMachine}, 21, false, 0, false},
    {TcId::TC_COMPENSATE_SENSORS, "TC_COMPENSATE_SENSORS", Device, op::kCompensateSensors, DataStage::None, 0,
     Standard, TrackThenBoard, {op::kCompensateSensors}, 0, false, 3, false},
    {TcId::TC_GO_READY_TO_PROCESS, "TC_GO_READY_TO_PROCESS", Device, op::kGoReadyToProcess, HostToDevice, 64,
     Standard, TrackThenBoard, {op::kGoReadyToProcess}, 0, false, 9, false},
    {TcId::TC_SEND_DOCUMENT_PARAMS, "TC_SEND_DOCUMENT_PARAMS", Device, op::kSendDocumentParams, HostToDevice, 5,
     Standard, BoardSteps::None, {op::kSendDocumentParams}, 5, false, 0, false},
    {TcId::TC_RUN_MOTORS, "TC_RUN_MOTORS", Device, op::kRunMotors, HostToDevice, 2, Standard, BoardSteps::None,
     {op::kRunMotors}, 8, false, 0, false},
    {TcId::TC_SEND_ENDORSEMENT, "TC_SEND_ENDORSEMENT", Device, op::kSendEndorsement, HostToDevice, 15, Standard,
     BoardSteps::None, {op::kSendEndorsement}, 7, false, 0, false},
    {TcId::TC_DISPOSE_DOCUMENT, "TC_DISPOSE_DOCUMENT", Device, op::kDisposeDocument, HostToDevice, 7, Standard,
     BoardThenTrack, {op::kDisposeDocument}, 7, false, 0, false},
    unknownRow(24),
    // Reads the hardware word, then writes the scanner-class word.
    {TcId::TC_GET_MACHINE_CAPABILITIES, "TC_GET_MACHINE_CAPABILITIES", Device, op::kReadMemory, HostToDevice, 4,
     Composite, BoardSteps::None, {op::kReadMemory, op::kWriteMemory}, 0, false, 99, false},
    {TcId::TC_IMAGE_SETUP, "TC_IMAGE_SETUP", ImageLibrary, kNoOpcode, DataStage::None, 0, CommandResponse::None,
     BoardSteps::None, {}, 1, false, 0, true},
    // The stored double-document calibration is read only in one mode; the
    // sensor word is always written.
    {TcId::TC_READER_SETUP, "TC_READER_SETUP", Readers, op::kWriteMemory, HostToDevice, 8, Composite,
     BoardSteps::None, {op::kNvmTableRead, op::kReadResult, op::kWriteMemory}, 0, false, 0, true},
    {TcId::TC_ENDORSER_SETUP, "TC_ENDORSER_SETUP", EndorserRenderer, kNoOpcode, DataStage::None, 0,
     CommandResponse::None, BoardSteps::None, {}, 0, false, 72, true},
    {TcId::TC_CALIBRATE_CAMERA, "TC_CALIBRATE_CAMERA", ImageLibrary, kNoOpcode, DataStage::None, 0,
     CommandResponse::None, BoardSteps::None, {}, 4, false, 0, false},
    unknownRow(30),
    unknownRow(31),
    unknownRow(32),
    {TcId::TC_GET_ENDORSER_INFO, "TC_GET_ENDORSER_INFO", Device, op::kGetEndorserInfo, DeviceToHost,
     kEndorserRawInfoSize, Standard, BoardSteps::None, {op::kGetEndorserInfo}, 0, false, 55, false},
    {TcId::TC_WRITE_ENDORSER_MEM, "TC_WRITE_ENDORSER_MEM", Device, op::kWriteEndorserMemory, HostToDevice, 2,
     Standard, BoardSteps::None, {op::kWriteEndorserMemory}, 2, false, 0, false},
    {TcId::TC_GET_APP_STATS, "TC_GET_APP_STATS", Device, op::kGetAppStats, DeviceToHost, kDeviceBlockSize,
     ThenReadResult, BoardSteps::None, {op::kGetAppStats, op::kReadResult}, 0, false, kDeviceBlockSize, false},
    {TcId::TC_SET_APP_STATS, "TC_SET_APP_STATS", Device, op::kSetAppStats, HostToDevice, kDeviceBlockSize,
     Standard, BoardSteps::None, {op::kSetAppStats}, kDeviceBlockSize, false, 0, false},
    // Go idle, optionally run the paper out and look for a document, then blow.
    {TcId::TC_ENDORSER_NOSE_BLOW, "TC_ENDORSER_NOSE_BLOW", Device, op::kNoseBlow, DataStage::None, 0, Composite,
     BoardSteps::None, {op::kGoIdle, op::kRunMotors, op::kRawScanlineSetup, op::kRawScanlineRead, op::kReadResult,
      op::kNoseBlow}, 1, false, 0, false},
    unknownRow(38),
    // Reads every table copy, then writes them all back.
    {TcId::TC_STORE_DBLDOC_CAL_DATA, "TC_STORE_DBLDOC_CAL_DATA", Device, op::kNvmTableWrite, HostToDevice,
     kNvmTableSize, Composite, BoardSteps::None, {op::kNvmTableRead, op::kReadResult, op::kNvmTableWrite}, 2, false,
     0, false},
    {TcId::TC_RAW_SCANLINE_SETUP, "TC_RAW_SCANLINE_SETUP", Device, op::kRawScanlineSetup, HostToDevice, 3,
     Standard, BoardSteps::None, {op::kRawScanlineSetup}, 5, false, 0, false},
    {TcId::TC_RAW_SCANLINE_XFER, "TC_RAW_SCANLINE_XFER", Device, op::kRawScanlineRead, DeviceToHost,
     kDeviceBlockSize, ThenReadResult, BoardSteps::None, {op::kRawScanlineRead, op::kReadResult}, 3, false,
     kDeviceBlockSize, false},
    {TcId::TC_GET_CALIBRATION_LEVELS, "TC_GET_CALIBRATION_LEVELS", Device, op::kNvmTableRead, DeviceToHost,
     kNvmTableSize, ThenReadResult, BoardSteps::None, {op::kNvmTableRead, op::kReadResult}, 9, false,
     kNvmTableSize, false},
    unknownRow(43),
    // One neutral table to each camera.
    {TcId::TC_DISABLE_NORMALIZATION, "TC_DISABLE_NORMALIZATION", Device, op::kLoadTable, HostToDevice,
     kNormTableSize, Composite, BoardSteps::None, {op::kLoadTable}, 0, false, 0, false},
    {TcId::TC_GET_TEB_REVISION, "TC_GET_TEB_REVISION", Device, op::kGetRevision, DataStage::None, 0, Standard,
     BoardOnly, {op::kGetRevision}, 0, false, 7, false},
    // Block index at 7, then up to 4040 bytes of data.
    {TcId::TC_RETRIEVE_NVM_APP_DATA, "TC_RETRIEVE_NVM_APP_DATA", Device, op::kNvmTableRead, DeviceToHost,
     kNvmTableSize, Composite, BoardSteps::None, {op::kNvmTableRead, op::kReadResult}, 4, false, 4044, false},
    {TcId::TC_STORE_NVM_APP_DATA, "TC_STORE_NVM_APP_DATA", Device, op::kNvmTableWrite, HostToDevice,
     kNvmTableSize, Composite, BoardSteps::None, {op::kNvmTableRead, op::kReadResult, op::kNvmTableWrite}, 4044,
     false, 0, false},
    {TcId::TC_CHECK_FOR_DOCUMENT, "TC_CHECK_FOR_DOCUMENT", Device, op::kRawScanlineRead, DeviceToHost,
     kDeviceBlockSize, Composite, BoardSteps::None, {op::kRawScanlineSetup, op::kRawScanlineRead, op::kReadResult},
     0, false, 0, false},
    {TcId::TC_GET_MACHINE_FEATURES, "TC_GET_MACHINE_FEATURES", Device, op::kGetMachineFeatures, DeviceToHost,
     kFeatureRecordSize, ThenReadResult, BoardSteps::None, {op::kGetMachineFeatures, op::kReadResult}, 0, false,
     kFeatureRecordSize, false},
    {TcId::TC_GET_IMAGE_RESOLUTION, "TC_GET_IMAGE_RESOLUTION", Device, op::kGetImageResolution, DataStage::None,
     0, Standard, BoardSteps::None, {op::kGetImageResolution}, 0, false, 4, false},
    {TcId::TC_GET_DEVICE_PARAMETERS, "TC_GET_DEVICE_PARAMETERS", Device, op::kGetDeviceParameters, DeviceToHost,
     kDeviceBlockSize, ThenReadResult, BoardSteps::None, {op::kGetDeviceParameters, op::kReadResult}, 0, false,
     kDeviceBlockSize, false},
    {TcId::TC_STORE_DEVICE_PARAMETERS, "TC_STORE_DEVICE_PARAMETERS", Device, op::kStoreDeviceParameters,
     HostToDevice, kDeviceBlockSize, Standard, BoardSteps::None, {op::kStoreDeviceParameters}, kDeviceBlockSize,
     false, 0, false},
}};
// clang-format on
}  // namespace command_rows
using command_rows::kTrackCommands;

// ---- File types of TC_XFER_FILE ----------------------------------------------
struct FileTypeInfo {
    TcFileType type;
    std::string_view name;
    bool touchesDevice;  // types 0 and 1 succeed without traffic
    usb::UsbDeviceKind device;
    std::array<uint8_t, kMaxOpcodesPerCommand> opcodes;  // in order; 0 ends
};

inline constexpr std::array<FileTypeInfo, kTcFileTypeCount> kFileTypes{{
    {TcFileType::FILE_RD_TRACE, "FILE_RD_TRACE", false, usb::UsbDeviceKind::TrackController, {}},
    {TcFileType::FILE_RD_FLASH_PROM, "FILE_RD_FLASH_PROM", false, usb::UsbDeviceKind::TrackController, {}},
    {TcFileType::FILE_WR_LANVET, "FILE_WR_LANVET", true, usb::UsbDeviceKind::TrackController,
     {opcode::kGoIdle, opcode::kGetRevision, opcode::kReadMemory, opcode::kEnterBootloader, opcode::kProgramData,
      opcode::kProgramEnd, opcode::kProgramLoaded}},
    {TcFileType::FILE_WR_TEB, "FILE_WR_TEB", true, usb::UsbDeviceKind::TebBoard,
     {opcode::kEnterBootloader, opcode::kProgramData, opcode::kProgramEnd}},
    {TcFileType::FILE_WR_FLASH_PROM, "FILE_WR_FLASH_PROM", true, usb::UsbDeviceKind::TrackController,
     {opcode::kBootProgramData}},
    {TcFileType::FILE_WR_FPGA, "FILE_WR_FPGA", true, usb::UsbDeviceKind::TrackController,
     {opcode::kGoIdle, opcode::kFpgaData}},
    {TcFileType::FILE_WR_MOTOR_RAMP_TBL_FDR, "FILE_WR_MOTOR_RAMP_TBL_FDR", true,
     usb::UsbDeviceKind::TrackController, {opcode::kLoadTable}},
    {TcFileType::FILE_WR_MOTOR_RAMP_TBL_TRK, "FILE_WR_MOTOR_RAMP_TBL_TRK", true,
     usb::UsbDeviceKind::TrackController, {opcode::kLoadTable}},
}};

// ---- Look-ups --------------------------------------------------------------------
// The row of any id as the dispatcher receives it; ids above 52 get the
// unknown row (with the received id).
constexpr TrackCommandInfo trackCommandInfo(uint32_t id) {
    if (id < kTcIdCount) return kTrackCommands[id];
    return command_rows::unknownRow(id);
}

constexpr std::string_view trackCommandName(uint32_t id) { return trackCommandInfo(id).name; }

constexpr bool isKnownTrackCommand(uint32_t id) {
    return trackCommandInfo(id).executor != CommandExecutor::Unknown;
}

// The traced name of a file type; types 8 and above give the unknown text.
constexpr std::string_view fileTypeName(uint32_t type) {
    return type < kTcFileTypeCount ? kFileTypes[type].name : kUnknownFileTypeName;
}

constexpr bool isKnownFileType(uint32_t type) { return type < kTcFileTypeCount; }

// ---- Build-time checks -------------------------------------------------------------
namespace detail {
constexpr std::size_t opcodeCount(const std::array<uint8_t, kMaxOpcodesPerCommand>& opcodes) {
    std::size_t n = 0;
    while (n < opcodes.size() && opcodes[n] != kNoOpcode) ++n;
    for (std::size_t i = n; i < opcodes.size(); ++i)
        if (opcodes[i] != kNoOpcode) return kMaxOpcodesPerCommand + 1;  // gap: malformed
    return n;
}

constexpr bool trackCommandsWellFormed() {
    for (uint32_t id = 0; id < kTcIdCount; ++id) {
        const TrackCommandInfo& row = kTrackCommands[id];
        if (static_cast<uint32_t>(row.id) != id) return false;  // every id once, in order
        if (row.name.empty()) return false;
        if (kCommandHeaderSize + row.paramBytes > kCommandItemSize) return false;
        if (kResultDataOffset + row.returnedBytes > kResultItemMinSize) return false;
        const std::size_t n = opcodeCount(row.opcodes);
        if (n > kMaxOpcodesPerCommand) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (!isDeviceOpcode(row.opcodes[i])) return false;
        if (row.executor == CommandExecutor::Unknown || row.executor == CommandExecutor::NoDevice) {
            if (row.opcode != kNoOpcode || n != 0) return false;
            continue;
        }
        if (row.opcode == kNoOpcode) {
            if (row.stage != DataStage::None || row.dataLength != 0) return false;
            continue;
        }
        // The main request is among the opcodes sent and agrees with the
        // device's row.
        bool listed = false;
        for (std::size_t i = 0; i < n; ++i) listed = listed || row.opcodes[i] == row.opcode;
        if (!listed) return false;
        const DeviceOpcodeInfo* device = &kDeviceOpcodes[deviceOpcodeRow(row.opcode)];
        if (device->stage != row.stage && !(row.stage == DataStage::None && device->minLength == 0))
            return false;
        if (row.dataLength < device->minLength || row.dataLength > device->maxLength) return false;
        if (row.response == CommandResponse::ThenReadResult &&
            device->response != ResponseKind::ThenReadResult)
            return false;
    }
    return true;
}

// The largest returned block is what sizes the result items.
constexpr bool resultItemSizedByLargestCommand() {
    std::size_t most = 0;
    for (const auto& row : kTrackCommands)
        most = row.returnedBytes > most ? row.returnedBytes : most;
    return kResultDataOffset + most == kResultItemMinSize;
}

constexpr bool fileTypesWellFormed() {
    for (uint32_t t = 0; t < kTcFileTypeCount; ++t) {
        const FileTypeInfo& row = kFileTypes[t];
        if (static_cast<uint32_t>(row.type) != t || row.name.empty()) return false;
        const std::size_t n = opcodeCount(row.opcodes);
        if ((n == 0) == row.touchesDevice) return false;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t index = deviceOpcodeRow(row.opcodes[i]);
            if (index == kNoDeviceOpcodeRow || !acceptsOpcode(kDeviceOpcodes[index], row.device))
                return false;
        }
    }
    return true;
}
}  // namespace detail

static_assert(detail::trackCommandsWellFormed(),
              "track-command table: every id 0..52 once, in order, sized and consistent with the device opcodes");
static_assert(detail::resultItemSizedByLargestCommand(),
              "the minimum result item size must be the largest returned block plus the result header");
static_assert(detail::fileTypesWellFormed(), "file-type table: every type 0..7 once and its opcodes known");

}  // namespace kvmgr
