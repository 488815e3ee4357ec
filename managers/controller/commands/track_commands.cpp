// The paper path and the machine description: status, LEDs, configuration,
// readiness, motors, disposal (with the board's pocket), capabilities and the
// reader set-up.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "managers/controller/commands/command_records.h"
#include "managers/controller/commands/device_payloads.h"
#include "managers/controller/commands/track_commands.h"

#include "managers/controller/reader_services.h"
#include "managers/shell/application_settings.h"
#include "platform/ini_file.h"

namespace kvmgr {
namespace {

// Offsets in the command record. The head and the tail are copied from it, while the boardFitted
// byte comes from the context.
constexpr std::size_t kConfigureHeadFirst = 4;
constexpr std::size_t kConfigureTailFirst = 21;
constexpr std::size_t kConfigureEndorserShortWait = 16;
constexpr uint8_t kBoardPocket = 1;
constexpr std::size_t kBoardPerformanceFirst = 4;
// Seven pairs of two 32-bit words take 56 bytes from offset 8, so they end at 63 and the counters
// start at 64.
constexpr std::size_t kBoardTimerPairs = 7;
constexpr std::size_t kBoardTimerFirst = 8;
constexpr std::size_t kBoardCounterFirst = 64;
// Values handed to setDoubleDocCalibration. A mode of 0, which has no name here, means that
// neither double-document setting was on.
constexpr uint8_t kDoubleDocModeCalibrate = 1;
constexpr uint8_t kDoubleDocModeDisabled = 2;
constexpr uint8_t kDoubleDocModeNoCalibration = 3;
constexpr uint8_t kScannerClassAltDdoc = 3;

struct TebErrorName {
    uint8_t code;
    std::string_view name;
};
// The codes are decimal here but are logged in hexadecimal, so 63 appears in the performance file
// as 3F.
constexpr std::array<TebErrorName, 10> kTebErrorNames{{
    {56, "ERR_TEB_FULL_POCKET_SENSOR_BLOCKED"},
    {57, "ERR_TEB_COULD_NOT_TAKE_BRUSH_OFF_HOME"},
    {58, "ERR_TEB_COULD_NOT_FIND_HOME"},
    {59, "ERR_TEB_TOO_MANY_PENDING_DISPOSE"},
    {60, "ERR_TEB_NOT_READY_FOR_DISPOSE"},
    {61, "ERR_TEB_DOC_MISSED_AT_THROAT"},
    {62, "ERR_TEB_DOC_MISSED_AT_FULL_POCKET"},
    {63, "ERR_TEB_ENTRY_JAMMED"},
    {64, "ERR_TEB_BRUSH_FAILED_TO_HOME"},
    {65, "ERR_TEB_FULL_POCKET"},
}};
constexpr std::string_view kTebErrorUnknown = "ERR_TEB_?????";

// Copies the smaller of the response range and the room in resultData, so a short buffer gets a
// shortened answer. Bytes beyond the copy keep what the caller had there.
void copyResponse(const usb::Ep0Response& response, std::size_t first, std::size_t count,
                  std::span<uint8_t> resultData) {
    const auto bytes = response.range(first, count);
    std::copy_n(bytes.begin(), std::min(bytes.size(), resultData.size()), resultData.begin());
}

// A query of the track controller whose answer bytes go to the result.
TcResult query(TrackCommandContext& ctx, uint8_t code, std::size_t first, std::size_t count,
               std::span<uint8_t> resultData) {
    TcResult result;
    usb::Ep0Response response{};
    // The answer is copied only when the step succeeds; after a failure resultData is left as it
    // was and result carries the error.
    if (standardStep(ctx, result, TrackDevice::TrackController, writeSetup(code, 0), nullptr, 0,
                     nullptr, 0, true, &response))
        copyResponse(response, first, count, resultData);
    return result;
}

// The board's turn after the track controller: a failed request is a USB
// failure, a failed response maps as standard.
void boardStep(TrackCommandContext& ctx, TcResult& result, usb::Ep0SetupPacket setup,
               const void* payload, uint32_t length) {
    // Without a board the result of the track controller stands unchanged.
    if (!ctx.tebAvailable()) return;
    mapStandard(result, deviceStep(ctx, TrackDevice::Teb, setup, payload, length));
}

// Bounds a value at both ends: with limits 0 and 255, 300 becomes 255 and -5 becomes 0.
int32_t clamp(int32_t value, int32_t low, int32_t high) { return std::min(std::max(value, low), high); }

}  // namespace

// Joins a coarse count a with a fine count b that runs downwards: the smaller b is, the more is
// added. When a is 0 the result is 0 whatever b holds.
uint32_t boardTimer(uint32_t a, uint32_t b) {
    return a == 0 ? 0 : a * kBoardTimerScale + (kBoardTimerBase - b) / kBoardTimerDivisor;
}

// Searches the table from the top, so 63 gives ERR_TEB_ENTRY_JAMMED and 70 gives the unknown text.
// The views refer to string literals and stay valid for the whole run.
std::string_view tebErrorName(uint8_t error) {
    for (const auto& row : kTebErrorNames)
        if (row.code == error) return row.name;
    return kTebErrorUnknown;
}

// An absent key reads as 0, which turns the option off. tcGetMachineCapabilities calls this, so
// the options are refreshed each time that command runs.
void ReadDeviceOptions(TrackCommandContext& ctx) {
    const std::string ini = ctx.deviceIni();
    ctx.options.UCartridge = static_cast<uint32_t>(platform::ini::getInt("Devices", "UCartridge", 0, ini));
    ctx.options.NoBlow = static_cast<uint32_t>(platform::ini::getInt("Devices", "NoBlow", 0, ini));
    ctx.options.SwapPocketSelection =
        static_cast<uint32_t>(platform::ini::getInt("Devices", "SwapPocketSelection", 0, ini));
    // Only the value 1 counts as expected; 2 or any other number reads as false.
    ctx.options.TebBoardExpected = platform::ini::getInt("Devices", "TebBoardExpected", 0, ini) == 1;
}

TcResult tcGetMachineStatus(TrackCommandContext& ctx, std::span<uint8_t> resultData) {
    return query(ctx, opcode::kGetMachineStatus, response::kMachineStatusFirst,
                 response::kMachineStatusBytes, resultData);
}

TcResult tcGetDocumentLength(TrackCommandContext& ctx, std::span<uint8_t> resultData) {
    return query(ctx, opcode::kGetDocumentLength, response::kDocumentLengthFirst,
                 response::kDocumentLengthBytes, resultData);
}

TcResult tcSetUserLeds(TrackCommandContext& ctx, uint8_t pattern, uint8_t leds) {
    TcResult result;
    const UserLedsRequest request{pattern, leds};
    const auto setup = writeSetup(opcode::kSetUserLeds, sizeof request);
    // The board gets the same two bytes, but only after the track controller has accepted them, so
    // a failure there leaves the board's LEDs alone.
    if (standardStep(ctx, result, TrackDevice::TrackController, setup, &request, sizeof request))
        boardStep(ctx, result, setup, &request, sizeof request);
    return result;
}

TcResult tcConfigureMachine(TrackCommandContext& ctx, std::span<const uint8_t> command) {
    TcResult result;
    // Starts zeroed, so a byte that readU8 does not fill goes out as 0.
    ConfigureMachineRequest request{};
    for (std::size_t i = 0; i < sizeof request.head; ++i)
        readU8(command, kConfigureHeadFirst + i, request.head[i]);
    // Taken from the context and not from the caller, who cannot override whether a board is
    // present.
    request.boardFitted = ctx.tebAvailable() ? 1 : 0;
    for (std::size_t i = 0; i < sizeof request.tail; ++i)
        readU8(command, kConfigureTailFirst + i, request.tail[i]);
    uint8_t shortWait = 0;
    readU8(command, kConfigureEndorserShortWait, shortWait);
    // Kept before the request is sent, so the flag changes even if the device then refuses the
    // configuration.
    ctx.configureByte16Set = shortWait != 0;
    standardStep(ctx, result, TrackDevice::TrackController,
                 writeSetup(opcode::kConfigureMachine, sizeof request), &request, sizeof request);
    return result;
}

TcResult tcCompensateSensors(TrackCommandContext& ctx, std::span<uint8_t> resultData) {
    TcResult result;
    const auto setup = writeSetup(opcode::kCompensateSensors, 0);
    // Uses deviceStep and not standardStep because the outcome itself is needed below, to tell a
    // device error from a failed link.
    const StepResult step = deviceStep(ctx, TrackDevice::TrackController, setup, nullptr, 0);
    mapStandard(result, step);
    if (step.ok())
        copyResponse(step.response, response::kCompensationFirst, response::kCompensationBytes,
                     resultData);
    // The board compensates its own sensors even when the track controller
    // reported a device error; only a dead link stops it.
    if (step.ok() || step.outcome == StepOutcome::DeviceError)
        boardStep(ctx, result, setup, nullptr, 0);
    return result;
}

TcResult tcGoReadyToProcess(TrackCommandContext& ctx, std::span<uint8_t> resultData) {
    TcResult result;
    // \todo The block's contents are the device's business; both accept zeros.
    const std::array<uint8_t, kReadyBlockBytes> block{};
    const auto setup = writeSetup(opcode::kGoReadyToProcess, kReadyBlockBytes);
    usb::Ep0Response response{};
    // The result data is the track controller's answer alone; the board's answer can only affect
    // the result code. The board is not asked when the controller fails.
    if (standardStep(ctx, result, TrackDevice::TrackController, setup, block.data(),
                     kReadyBlockBytes, nullptr, 0, true, &response)) {
        copyResponse(response, response::kReadyFirst, response::kReadyBytes, resultData);
        boardStep(ctx, result, setup, block.data(), kReadyBlockBytes);
    }
    return result;
}

TcResult tcSendDocumentParams(TrackCommandContext& ctx, uint32_t value, uint8_t flag) {
    TcResult result;
    // The four-byte value and the flag travel as five bytes, with no padding between or after
    // them.
    const DocumentParamsRequest request{value, flag};
    standardStep(ctx, result, TrackDevice::TrackController,
                 writeSetup(opcode::kSendDocumentParams, sizeof request), &request, sizeof request);
    return result;
}

TcResult tcRunMotors(TrackCommandContext& ctx, uint8_t mode1, uint8_t mode2) {
    TcResult result;
    const RunMotorsRequest request{mode1, mode2};
    standardStep(ctx, result, TrackDevice::TrackController,
                 writeSetup(opcode::kRunMotors, sizeof request), &request, sizeof request);
    return result;
}

// Sends the disposal to the board first when b10 selects its pocket, then to the track controller.
// The order matters because a board error changes the request the controller receives. The payload
// is seven bytes: the id and three single bytes.
TcResult tcDisposeDocument(TrackCommandContext& ctx, uint32_t documentId, uint8_t b8, uint8_t b9,
                           uint8_t b10) {
    TcResult result;
    DisposeDocumentRequest request{documentId, b8, b9, b10};
    const auto setup = writeSetup(opcode::kDisposeDocument, sizeof request);
    // Held apart from result so that the controller can still be told where to send the document;
    // it is merged in at the end.
    TcResult boardError;
    if (ctx.tebAvailable() && b10 == kBoardPocket) {
        const StepResult board = deviceStep(ctx, TrackDevice::Teb, setup, &request, sizeof request);
        // With the link to the board broken, the command ends here and the track controller
        // receives no disposal request.
        if (board.outcome == StepOutcome::RequestFailed || board.outcome == StepOutcome::ResponseFailed) {
            result.fail(TcExceptionType::UsbFailure, kTcSecondaryUsbFailure);
            return result;
        }
        const usb::Ep0Response& r = board.response;
        if (board.outcome == StepOutcome::DeviceError) {
            boardError.fail(TcExceptionType::DeviceError, r.result);
            // The board could not take the document, so the controller is asked for the other
            // pocket; the log line below calls it the reject pocket.
            request.boardPocket = 0;
        }
        // A non-zero marker says that the response carries performance figures; otherwise no
        // timing line is written. This holds for device errors too.
        if (r.u32At<response::kBoardPerformanceMarker>() != 0) {
            const auto word = [&](std::size_t at) {
                return wire::loadLe32(r.range(at, 4).data());
            };
            uint32_t timers[kBoardTimerPairs];
            // Each pair is eight bytes wide: for i = 2 the coarse count is at offset 24 and the
            // fine count at 28.
            for (std::size_t i = 0; i < kBoardTimerPairs; ++i)
                timers[i] = boardTimer(word(kBoardTimerFirst + 8 * i), word(kBoardTimerFirst + 8 * i + 4));
            char line[256];
            // Twelve integers of at most 11 characters and eleven commas need 143 characters, so
            // the line fits the buffer.
            std::snprintf(line, sizeof line, "%5d,%10d,%10d,%10d,%10d,%10d,%10d,%10d,%5d,%5d,%5d,%5d",
                          static_cast<int>(word(kBoardPerformanceFirst)), static_cast<int>(timers[0]),
                          static_cast<int>(timers[1]), static_cast<int>(timers[2]),
                          static_cast<int>(timers[3]), static_cast<int>(timers[4]),
                          static_cast<int>(timers[5]), static_cast<int>(timers[6]),
                          static_cast<int>(word(kBoardCounterFirst)),
                          static_cast<int>(word(kBoardCounterFirst + 4)),
                          static_cast<int>(word(kBoardCounterFirst + 8)),
                          static_cast<int>(word(kBoardCounterFirst + 12)));
            ctx.performanceFile.WriteTebPerformanceLine(line);
        }
        if (board.outcome == StepOutcome::DeviceError) {
            char line[256];
            // The error is logged against the document before this one. Id 12 with code 63 ends in
            // "ERROR = 0x0163003F on docId 11,ERR_TEB_ENTRY_JAMMED,". The name is copied into a
            // std::string because a string_view does not promise the terminator that %s needs; the
            // temporary lives until the call returns.
            std::snprintf(line, sizeof line, "%5d sent to reject pocket,ERROR = 0x016300%02X on docId %d,%s,",
                          static_cast<int>(documentId), r.result, static_cast<int>(documentId - 1),
                          std::string(tebErrorName(r.result)).c_str());
            ctx.performanceFile.WriteTebPerformanceLine(line);
        }
    }
    // A controller failure takes precedence. The board's error is reported only when the
    // controller step succeeded, so a document sent to the other pocket still returns a failure.
    if (standardStep(ctx, result, TrackDevice::TrackController, setup, &request, sizeof request) &&
        boardError.failed())
        result = boardError;
    return result;
}

// The scanner's model data comes from "Device.ini" [Model]: the image module
// type, whether the endorser is fitted and the machine type; a key that is
// absent leaves what the controller set, or, for the image module, what the
// scanner's hardware word reports.
void ReadScannerModel(TrackCommandContext& ctx) {
    const std::string ini = ctx.deviceIni();
    // The fallback is the present value of the field, which is how an absent key leaves it alone.
    // Each number is then cut to its low byte.
    const auto get = [&](const char* key, int32_t fallback) { return platform::ini::getInt("Model", key, fallback, ini); };
    ctx.model.modelValue = static_cast<uint8_t>(get("ImageModuleType", ctx.model.modelValue));
    ctx.model.modelBytes[kModelEndorserFittedIndex] =
        static_cast<uint8_t>(get("EndorserFitted", ctx.model.modelBytes[kModelEndorserFittedIndex]));
    ctx.model.modelBytes[kModelMachineTypeIndex] =
        static_cast<uint8_t>(get("MachineType", ctx.model.modelBytes[kModelMachineTypeIndex]));
    ctx.model.modelBytes[kModelRatedSpeedIndex] =
        static_cast<uint8_t>(get("RatedSpeed", ctx.model.modelBytes[kModelRatedSpeedIndex]));
}

// Builds the capability record from the hardware word, the ini file and the serial number, and
// along the way sets the machine type, revision, sensor kind and camera mode in use afterwards. It
// should therefore run before commands that depend on them, such as tcReaderSetup, which reads the
// machine type.
TcResult tcGetMachineCapabilities(TrackCommandContext& ctx, std::span<uint8_t> resultData) {
    TcResult result;
    uint32_t word = 0;
    result = tcReadMemory(ctx, kHardwareWordAddress, word);
    // Must come before ReadScannerModel: the hardware supplies the default, and an ImageModuleType
    // key in the ini file overrides it.
    if (!result.failed() && (word & kHardwareWordColourModuleBit) != 0) ctx.model.modelValue = kColourImageModule;
    ReadScannerModel(ctx);
    std::array<uint8_t, kCapabilityRecordBytes> record{};
    // Record layout: the module type in byte 0, the model bytes from 1, the texts from 8 and the
    // hardware word from 92.
    record[0] = ctx.model.modelValue;
    std::copy(ctx.model.modelBytes.begin(), ctx.model.modelBytes.end(), record.begin() + 1);
    for (std::size_t t = 0; t < ctx.model.texts.size(); ++t)
        std::memcpy(record.data() + 8 + t * kCapabilityTextBytes, ctx.model.texts[t].data(),
                    kCapabilityTextBytes);
    // Taken after the ini file has been read and before the class word below is chosen from it.
    ctx.machineType = ctx.model.modelBytes[kModelMachineTypeIndex];
    // Stored highest byte first: 0x12345678 puts 0x12 in byte 92 and 0x78 in byte 95. Byte 92 is
    // thus the same byte that is kept as the hardware revision.
    for (int i = 0; i < 4; ++i) record[92 + i] = static_cast<uint8_t>(word >> (24 - 8 * i));
    // A failed read keeps the revision known from before.
    if (!result.failed()) ctx.hardwareRevision = static_cast<uint8_t>(word >> 24);
    // The low half of the hardware word carries the capability bits.
    SensorKind() = SensorKindFor(word & 0xFFFF, record[92]);
    CameraPixelMode() = (word & kCapabilityLongLineBit) != 0 ? kCameraPixelModeLongLine : 1;
    const auto& identity = ctx.model.texts[1];
    // strnlen stops at the end of the array, as a text that fills it completely has no terminator.
    SetMachineIdentity(std::string(identity.data(), strnlen(identity.data(), identity.size())));
    // Sent even when the hardware word could not be read; a failure here is recorded in the same
    // result.
    const TcResult write = tcWriteMemory(
        ctx, kScannerClassWordAddress,
        ctx.machineType == 0 ? kScannerClassWordClass0 : kScannerClassWordOther);
    if (write.failed()) result.fail(static_cast<TcExceptionType>(write.exceptionType), write.secondary);
    ReadDeviceOptions(ctx);
    // The serial number text comes from the device itself.
    if (!result.failed()) {
        for (uint32_t i = 0; i < kSerialNumberWords; ++i) {
            uint32_t chars = 0;
            // A failed read ends the loop but not the command: the characters read so far stay,
            // and the rest of the field keeps the model text copied earlier.
            if (tcReadMemory(ctx, kSerialNumberAddress + 4 * i, chars).failed()) break;
            // The lowest byte is the first character: 0x44434241 as word 0 writes "ABCD" to record
            // bytes 8 to 11.
            for (uint32_t b = 0; b < 4; ++b) record[8 + 4 * i + b] = static_cast<uint8_t>(chars >> (8 * b));
        }
    }
    // Byte 0 widens to a u32 in the result record.
    if (resultData.size() >= kCapabilityRecordBytes + 3) {
        // The widening moves every later byte up by three, so record byte 92 lands at 95. A buffer
        // without room for those three extra bytes receives nothing, and the result code is still
        // returned.
        wire::storeLe32(resultData.data(), record[0]);
        std::copy(record.begin() + 1, record.end(), resultData.begin() + 4);
    }
    return result;
}

// Packs the settings into one word. With DirectMode on and the other keys absent, the starts are
// 0x10, the increments 0x20 and the code 1, so high is 0x8000 + 0x1000 + 0x800 + 0x20 = 0x9820 and
// the word is 0x98201010.
uint32_t doubleDocSensorWord(const std::string& ddocIni) {
    const auto get = [&](const char* key, int32_t fallback) {
        return platform::ini::getInt("DoubleDocument", key, fallback, ddocIni);
    };
    // Direct mode off, or no such key, gives 0 and the remaining keys are not read.
    if (get("DirectMode", 0) == 0) return 0;
    // The limits match the field widths, eight bits for a start and six for an increment, so a
    // large setting cannot spill into the neighbouring field.
    const uint32_t lowerStart = static_cast<uint32_t>(clamp(get("LDDStart", 16), 0, 255));
    const uint32_t upperStart = static_cast<uint32_t>(clamp(get("UDDStart", 16), 0, 255));
    const uint32_t lowerInc = static_cast<uint32_t>(clamp(get("LDDIncrement", 32), 0, 63));
    const uint32_t upperInc = static_cast<uint32_t>(clamp(get("UDDIncrement", 32), 0, 63));
    // A length other than 3 counts as 1; with 3 the example above becomes 0xB8201010.
    const uint32_t code = get("SequenceLength", 1) == 3 ? 3 : 1;
    const uint32_t high = 0x8000 | (code << 12) | (upperInc << 6) | lowerInc;
    return (high << 16) | (upperStart << 8) | lowerStart;
}

// Sets up the readers, then the double-document sensor. The services are optional callbacks, and
// each is tested before use because calling an empty one would throw.
TcResult tcReaderSetup(TrackCommandContext& ctx, const ApplicationSettings& settings) {
    TcResult result;
    if (ctx.services.SetupReaders) {
        result = ctx.services.SetupReaders(settings);
        // A warning is enough to stop here, before the double-document mode or the sensor word is
        // touched.
        if (!result.isClean()) return result;
    }
    // SetupDoubleDocSensor.
    uint8_t mode = 0;
    std::array<uint8_t, 2> values{};
    // Calibration wins when both settings are on. With neither on, the mode stays 0 and both
    // values stay 0.
    if (settings.ENABLEDOUBLEDOCCALIBRATE != 0) {
        mode = kDoubleDocModeCalibrate;
    } else if (settings.DISABLEDOUBLEDOCDETECT != 0) {
        mode = kDoubleDocModeDisabled;
        const TcResult read = tcRetrieveNvmData(ctx, kNvmDoubleDocIndex, {}, &values);
        // Without stored calibration data the set-up goes on in mode 3, and the read's result is
        // what the caller sees unless the write below fails.
        if (read.result != 0) {
            mode = kDoubleDocModeNoCalibration;
            result = read;
        }
    }
    ctx.doubleDocMode = mode;
    ctx.doubleDocCalibration = values;
    if (ctx.services.setDoubleDocCalibration) ctx.services.setDoubleDocCalibration(mode, values[0], values[1]);
    // The word is written in every mode, including 0, so a value from an earlier set-up does not
    // stay in the device.
    const TcResult write = tcWriteMemory(ctx, kDoubleDocSensorWordAddress,
                                         doubleDocSensorWord(ctx.writeRoot + "\\bin\\DDOC.ini"));
    // A failed write replaces the result of the calibration read, while a lesser problem is added
    // to it as a warning.
    if (write.failed()) result = write;
    else if (write.result != 0) result.warn(static_cast<TcExceptionType>(write.exceptionType), write.secondary);
    if (ctx.services.LoadDdocParameters) ctx.services.LoadDdocParameters();
    // Called on each set-up with true or false, so the alternate handling is switched off again
    // when the machine type is not 3.
    if (ctx.services.EnableAlternateDdoc) ctx.services.EnableAlternateDdoc(ctx.machineType == kScannerClassAltDdoc);
    return result;
}

}  // namespace kvmgr
