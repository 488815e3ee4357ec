// Memory, parameter and feature blocks, non-volatile tables and camera
// commands of the track controller.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "managers/controller/commands/command_records.h"
#include "managers/controller/commands/device_payloads.h"
#include "managers/controller/commands/track_commands.h"
#include "managers/imaging/doc_image.h"

namespace kvmgr {
namespace {

// The bit-reversed form of the CRC-32 polynomial. It belongs with the right shifts in makeCrcTable
// and nvmCrc32; a left-shifting loop would need the other form.
constexpr uint32_t kCrcPolynomial = 0xEDB88320;
// A stored check with this value or with kCheckUnset means that no check was recorded, so
// nvmCheckTable does not treat a mismatch against either as damage.
constexpr uint32_t kCheckErased = 0xFFFFFFFF;
constexpr uint32_t kCheckUnset = 0;
constexpr uint16_t kScannerClassWide = 2;  // 2592 pixels per line, no normalisation tables
constexpr uint16_t kPixelsPerLineWide = 2592;
constexpr uint16_t kPixelsPerLine = 1296;
constexpr uint16_t kNormEntry = 0x8000;
constexpr uint32_t kDocumentRunPixels = 5;  // a longer bright run is a document
constexpr uint32_t kClass3SkippedPixels = 32;
constexpr uint16_t kSideFront = 1, kSideRear = 2;
// The check's document image: one inch of raw lines, 8-bit planes.
constexpr double kCheckLengthInches = 1.0;
constexpr int32_t kCheckGreyLevels = 256;

// Entry n is what one byte contributes to the CRC after eight shift steps. For n = 128, seven
// shifts bring c down to 1, and the eighth step finds the low bit set and gives the polynomial ^
// 0, so table[128] is the polynomial itself.
std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? kCrcPolynomial ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

TcExceptionType cameraException(uint16_t camera) {
    return camera == kNvmCameraFront ? TcExceptionType::FrontCamera : TcExceptionType::RearCamera;
}

bool isCameraCheckFailure(const TcResult& r) {
    return r.failed() && r.secondary == kTcSecondaryTableCheckFailed &&
           (r.exceptionType == static_cast<uint8_t>(TcExceptionType::FrontCamera) ||
            r.exceptionType == static_cast<uint8_t>(TcExceptionType::RearCamera));
}

uint32_t storedWord(std::span<const uint8_t> table, std::size_t at) {
    return wire::loadLe32(table.data() + at);
}

// Returns a view into the image, not a copy, so writing through it changes the image. The image
// must hold at least (type + 1) * kNvmTableSize bytes, because subspan does not check the range.
std::span<uint8_t> tableOf(std::vector<uint8_t>& image, uint16_t type) {
    return std::span<uint8_t>(image).subspan(std::size_t{type} * kNvmTableSize, kNvmTableSize);
}

// A table read with the check, falling back to the backup copy when the
// primary copy cannot be had.
TcResult readTableWithFallback(TrackCommandContext& ctx, uint16_t camera, uint16_t type,
                               std::span<uint8_t> table, bool anyFailure) {
    TcResult result = tcGetCalibrationLevels(ctx, camera, type, false, true, table);
    // With anyFailure set, a failed transfer also leads to the backup copy; without it, just a
    // failed camera table check does. The second read replaces both the buffer and the result, so
    // the verdict belongs to the copy the caller ends up with. A warning is not a failure and
    // keeps the primary copy.
    if (anyFailure ? result.failed() : isCameraCheckFailure(result))
        result = tcGetCalibrationLevels(ctx, camera, type, true, true, table);
    return result;
}

}  // namespace

// Gives the same value as zlib's crc32: the register starts as all ones and is inverted at the
// end. An empty span therefore yields 0. The lookup table is built on the first call, and C++
// makes that initialisation thread-safe.
uint32_t nvmCrc32(std::span<const uint8_t> bytes) {
    static const std::array<uint32_t, 256> table = makeCrcTable();
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Gives the number of leading bytes covered, the place of their check, and whether a second check
// over the whole table exists. Types 0 and 4 cover bytes 0 to 13 and store the check directly
// behind them, at 14 to 17; type 9 covers 3 bytes and stores it at 3 to 6. Type 3 has the
// whole-table check alone. The default has covered = 0, which makes both users of the layout
// return without doing anything.
NvmCheckLayout nvmCheckLayout(uint16_t type) {
    switch (type) {
    case 0:
    case 4: return {14, 14, true};
    case 3: return {kNvmWholeCheckOffset, kNvmWholeCheckOffset, false};
    case 9: return {3, 3, true};
    case 1: case 2: case 5: case 6: case 7: case 8: case 10: case 11:
        return {1296, 1296, true};
    default: return {};
    }
}

// Writes the check fields into the caller's table. A null ctx just drops the trace events. The
// span must reach to the end of the whole-table check field.
void nvmComputeChecks(TrackCommandContext* ctx, uint16_t type, std::span<uint8_t> table) {
    const NvmCheckLayout layout = nvmCheckLayout(type);
    if (layout.covered == 0) return;
    const uint32_t own = nvmCrc32(table.first(layout.covered));
    wire::storeLe32(table.data() + layout.storedAt, own);
    if (ctx != nullptr) ctx->traceEvent(kTraceChecksumWritten, own, static_cast<uint32_t>(layout.storedAt));
    if (!layout.whole) return;
    // This has to come after the first check is stored, because that field lies within the bytes
    // covered here: for type 1 it sits at 1296 to 1299. In the other order the whole-table check
    // would no longer match its table.
    const uint32_t whole = nvmCrc32(table.first(kNvmWholeCheckOffset));
    wire::storeLe32(table.data() + kNvmWholeCheckOffset, whole);
    if (ctx != nullptr) ctx->traceEvent(kTraceChecksumWritten, whole, kNvmWholeCheckOffset);
}

// Adds its verdict to a result that may already hold the device's own warning, and reports damage
// under the camera the table belongs to. Types without checks leave the result as it was.
void nvmCheckTable(TrackCommandContext* ctx, uint16_t camera, uint16_t type,
                   std::span<const uint8_t> table, TcResult& result) {
    const NvmCheckLayout layout = nvmCheckLayout(type);
    if (layout.covered == 0) return;
    const TcExceptionType exception = cameraException(camera);
    const uint32_t own = nvmCrc32(table.first(layout.covered));
    const uint32_t ownStored = storedWord(table, layout.storedAt);
    if (ctx != nullptr) ctx->traceEvent(kTraceChecksumCompared, own, ownStored);
    if (own == ownStored) {
        // The check agrees, yet covered bytes that are all 0xFF hold no data, so the table gets a
        // warning instead of a failure. It is given just while the result is clean, so that an
        // earlier warning keeps its codes.
        const auto checked = table.first(layout.covered);
        if (std::all_of(checked.begin(), checked.end(), [](uint8_t b) { return b == 0xFF; }) &&
            result.isClean())
            result.warn(exception, kTcSecondaryTableCheckFailed);
    } else if (ownStored != kCheckErased && ownStored != kCheckUnset) {
        // Reached when a check was recorded and disagrees. A fully erased table has 0xFFFFFFFF in
        // the field, so it passes here without even a warning.
        result.fail(exception, kTcSecondaryTableCheckFailed);
    }
    // Catches damage outside the covered bytes, such as a changed byte 1500 in a type 1 table. For
    // type 3 this is the same field as above, so the comparison simply repeats.
    const uint32_t whole = nvmCrc32(table.first(kNvmWholeCheckOffset));
    const uint32_t wholeStored = storedWord(table, kNvmWholeCheckOffset);
    if (ctx != nullptr) ctx->traceEvent(kTraceChecksumCompared, whole, wholeStored);
    if (whole != wholeStored && wholeStored != kCheckErased && wholeStored != kCheckUnset)
        result.fail(exception, kTcSecondaryTableCheckFailed);
}

TcResult tcReadMemory(TrackCommandContext& ctx, uint32_t address, uint32_t& value) {
    TcResult result;
    // Cleared first, so a failed read leaves 0. Callers must look at the result to tell that from
    // a stored zero. The word itself arrives inside the endpoint 0 response, which is why no data
    // buffer is passed.
    value = 0;
    const MemoryReadRequest request{address};
    usb::Ep0Response response{};
    if (standardStep(ctx, result, TrackDevice::TrackController,
                     writeSetup(opcode::kReadMemory, sizeof request), &request, sizeof request,
                     nullptr, 0, true, &response))
        value = response.u32At<response::kWord>();
    return result;
}

TcResult tcWriteMemory(TrackCommandContext& ctx, uint32_t address, uint32_t value) {
    TcResult result;
    const MemoryWriteRequest request{address, value};
    standardStep(ctx, result, TrackDevice::TrackController,
                 writeSetup(opcode::kWriteMemory, sizeof request), &request, sizeof request);
    return result;
}

TcResult tcRunMtr(TrackCommandContext& ctx, std::span<const uint8_t> command,
                  std::span<uint8_t> resultData) {
    TcResult result;
    MtrRequest request{};
    uint16_t value = 0, count = 0;
    // The command holds the sub-command at byte 4, the value at 5, the count at 9 and the
    // parameters from 11 on. The value travels in the setup packet, the rest in the request body.
    readU8(command, 4, request.subCommand);
    readU16(command, 5, value);
    readU16(command, 9, count);
    request.count = count;
    // The parameters are copied as one block or not at all; a command too short for the whole
    // block sends the zeros from the initialiser.
    if (command.size() >= 11 + sizeof request.parameters)
        std::memcpy(request.parameters, command.data() + 11, sizeof request.parameters);
    if (!standardStep(ctx, result, TrackDevice::TrackController,
                      writeSetup(opcode::kMtrRequest, sizeof request, value), &request,
                      sizeof request))
        return result;
    // The device sends its result record on its own; no request precedes it.
    usb::Ep0Response record{};
    const bool ok = ctx.transport->readEp0Response(opcode::kMtrResult, &record, true,
                                                   TrackDevice::TrackController);
    StepResult step;
    step.response = record;
    // The transport returns just true or false, so the outcome is worked out from the record. The
    // expected opcode with a non-zero result is an error reported by the device; other failures
    // count as a missing or unusable response. mapStandard then turns this into result codes.
    step.outcome = ok ? StepOutcome::Ok
                      : (record.opcode == opcode::kMtrResult && record.result != 0
                             ? StepOutcome::DeviceError
                             : StepOutcome::ResponseFailed);
    mapStandard(result, step);
    // A buffer that is too small is left untouched, and the call still reports success.
    if (ok && resultData.size() >= response::kMtrResultBytes) {
        const auto bytes = record.range(response::kMtrResultFirst, response::kMtrResultBytes);
        std::copy(bytes.begin(), bytes.end(), resultData.begin());
    }
    return result;
}

TcResult tcGetMachineFeatures(TrackCommandContext& ctx, std::span<uint8_t> resultData) {
    TcResult result;
    const auto area = resultData.first(std::min<std::size_t>(resultData.size(), kFeatureRecordSize));
    // Filled beforehand so that bytes the device does not deliver read as 0xFF and not as whatever
    // the caller had there.
    std::fill(area.begin(), area.end(), 0xFF);
    standardStep(ctx, result, TrackDevice::TrackController,
                 readSetup(opcode::kGetMachineFeatures, kFeatureRecordSize), nullptr, 0,
                 area.data(), static_cast<uint32_t>(area.size()));
    tcReadResult(ctx, true);
    return result;
}

// Zeroes the area, transfers into it, and then lets the device's result record replace the step's
// result. If the transfer itself fails, no result record is fetched and the step's failure is
// returned.
TcResult tcReadDeviceBlock(TrackCommandContext& ctx, uint8_t code, std::span<uint8_t> block) {
    TcResult result;
    const auto area = block.first(std::min<std::size_t>(block.size(), kDeviceBlockSize));
    std::fill(area.begin(), area.end(), 0);
    if (standardStep(ctx, result, TrackDevice::TrackController,
                     readSetup(code, kDeviceBlockSize), nullptr, 0, area.data(),
                     static_cast<uint32_t>(area.size())))
        result = tcReadResult(ctx, true);
    return result;
}

TcResult tcWriteDeviceBlock(TrackCommandContext& ctx, uint8_t code,
                            std::span<const uint8_t> block) {
    TcResult result;
    // A full block is sent whatever the caller passes: a shorter one is padded with zeros and a
    // longer one is cut off at kDeviceBlockSize.
    std::array<uint8_t, kDeviceBlockSize> copy{};
    std::copy_n(block.begin(), std::min<std::size_t>(block.size(), copy.size()), copy.begin());
    standardStep(ctx, result, TrackDevice::TrackController, writeSetup(code, kDeviceBlockSize),
                 copy.data(), kDeviceBlockSize);
    return result;
}

TcResult tcStoreCalibrationLevels(TrackCommandContext& ctx, uint16_t camera, uint16_t type,
                                  std::span<uint8_t> table, bool backup, bool check) {
    TcResult result;
    // The size is tested before anything else because both the check computation and the transfer
    // work on a full table.
    if (table.size() < kNvmTableSize) {
        result.fail(TcExceptionType::BadRequest, kTcSecondaryUnknownRequest);
        return result;
    }
    // With check set, the caller's own table is changed, since the new check fields are written
    // into it. Without it the table goes out as it is, so its check fields must already be right,
    // as tcStoreNvmData ensures.
    if (check) nvmComputeChecks(&ctx, type, table);
    standardStep(ctx, result, TrackDevice::TrackController,
                 nvmTableSetup(true, camera, backup, type), table.data(), kNvmTableSize);
    return result;
}

TcResult tcGetCalibrationLevels(TrackCommandContext& ctx, uint16_t camera, uint16_t type,
                                bool backup, bool check, std::span<uint8_t> table) {
    TcResult result;
    if (table.size() < kNvmTableSize) {
        result.fail(TcExceptionType::BadRequest, kTcSecondaryUnknownRequest);
        return result;
    }
    // Makes a table that never arrived look erased, so old contents of the buffer cannot pass for
    // device data.
    std::fill_n(table.begin(), kNvmTableSize, 0xFF);
    if (!standardStep(ctx, result, TrackDevice::TrackController,
                      nvmTableSetup(false, camera, backup, type), nullptr, 0, table.data(),
                      kNvmTableSize))
        return result;
    // The device's result replaces that of the transfer, and the checks are compared just when it
    // is not a failure. The order matters, because assigning afterwards would wipe out the verdict
    // of nvmCheckTable.
    result = tcReadResult(ctx, true);
    if (check && !result.failed()) nvmCheckTable(&ctx, camera, type, table.first(kNvmTableSize), result);
    return result;
}

// Three kinds of index are accepted: the application block, the double-document values, and the
// small blocks from 0 to kNvmSmallBlocks - 1. Each is read from camera 1, with the backup copy as
// the fallback.
TcResult tcRetrieveNvmData(TrackCommandContext& ctx, int32_t index, std::span<uint8_t> data,
                           std::array<uint8_t, 2>* values) {
    TcResult result;
    std::vector<uint8_t> table(kNvmTableSize);
    if (static_cast<uint32_t>(index) == kNvmAppBlockIndex) {
        for (uint16_t half = 0; half < 2; ++half) {
            const uint16_t type = half == 0 ? kNvmAppTableFirst : kNvmAppTableSecond;
            const TcResult read = readTableWithFallback(ctx, kNvmCameraFront, type, table, true);
            // If the second half cannot be read, the first may already be in the caller's buffer,
            // so data is not to be used after a failure.
            if (read.failed()) return read;
            // A warning from either half is carried into the final result, so the caller learns of
            // it although the data was delivered.
            if (read.result != 0) result.warn(static_cast<TcExceptionType>(read.exceptionType), read.secondary);
            // Tested for each half on its own: a buffer with room for one half receives the first
            // and not the second.
            if (data.size() >= (half + 1u) * kNvmAppHalfBytes)
                std::memcpy(data.data() + half * kNvmAppHalfBytes, table.data() + kNvmAppDataOffset,
                            kNvmAppHalfBytes);
        }
        return result;
    }
    if (index != kNvmDoubleDocIndex && (index < 0 || static_cast<uint32_t>(index) >= kNvmSmallBlocks)) {
        result.fail(TcExceptionType::BadRequest, kTcSecondaryUnknownRequest);
        return result;
    }
    result = readTableWithFallback(ctx, kNvmCameraFront, kNvmBlockTable, table, true);
    if (result.failed()) return result;
    if (index == kNvmDoubleDocIndex) {
        // A zero in byte 0 marks the two values as stored; tcStoreNvmData writes that zero
        // together with them. With any other byte the outputs stay untouched and a clean result
        // becomes a warning.
        if (table[0] == 0) {
            if (values != nullptr) *values = {table[1], table[2]};
            if (data.size() >= 2) {
                data[0] = table[1];
                data[1] = table[2];
            }
        } else if (result.isClean()) {
            result.warn(TcExceptionType::FrontCamera, kTcSecondaryTableCheckFailed);
        }
        return result;
    }
    // A buffer that is too small gets nothing, and the result still describes the table read. With
    // valid indexes the blocks lie one after another from kNvmSmallBlockOffset.
    if (data.size() >= kNvmSmallBlockBytes)
        std::memcpy(data.data(), table.data() + kNvmSmallBlockOffset + kNvmSmallBlockBytes * index,
                    kNvmSmallBlockBytes);
    return result;
}

// Reads the whole set of camera 1 tables into one image, edits the image, and writes back the
// tables that differ. The values a and b are used for the double-document index alone, which needs
// no data.
TcResult tcStoreNvmData(TrackCommandContext& ctx, int32_t index, uint8_t a, uint8_t b,
                        std::span<const uint8_t> data) {
    TcResult result;
    const bool appBlock = static_cast<uint32_t>(index) == kNvmAppBlockIndex;
    if (!appBlock && index != kNvmDoubleDocIndex &&
        (index < 0 || static_cast<uint32_t>(index) >= kNvmSmallBlocks)) {
        result.fail(TcExceptionType::BadRequest, kTcSecondaryUnknownRequest);
        return result;
    }
    // Sizes are settled before any device traffic, since the copies below read fixed amounts from
    // data.
    if ((appBlock && data.size() < kNvmAppBlockBytes) ||
        (index >= 0 && !appBlock && data.size() < kNvmSmallBlockBytes)) {
        result.fail(TcExceptionType::BadRequest, kTcSecondaryUnknownRequest);
        return result;
    }
    // Every table of camera 1 is read first. Writing back from an image with
    // a table that could not be read would overwrite good data with guesses,
    // so any unreadable table stops the update before anything is written.
    // Camera 2 holds no application data and is left alone.
    std::vector<uint8_t> image(kNvmImageBytes);
    for (uint16_t type = 0; type < kNvmTableTypes; ++type) {
        const TcResult read = readTableWithFallback(ctx, kNvmCameraFront, type, tableOf(image, type), true);
        if (read.failed()) return read;
    }
    // Taken after the reads, so a table that came from its backup copy is compared with that copy.
    // If the edit does not touch it, it is not written, and its primary copy stays as it was.
    const std::vector<uint8_t> before = image;

    auto block = tableOf(image, kNvmBlockTable);
    if (index == kNvmDoubleDocIndex) {
        block[0] = 0;
        block[1] = a;
        block[2] = b;
    } else if (appBlock) {
        std::memcpy(tableOf(image, kNvmAppTableFirst).data() + kNvmAppDataOffset, data.data(),
                    kNvmAppHalfBytes);
        std::memcpy(tableOf(image, kNvmAppTableSecond).data() + kNvmAppDataOffset,
                    data.data() + kNvmAppHalfBytes, kNvmAppHalfBytes);
    } else {
        std::memcpy(block.data() + kNvmSmallBlockOffset + kNvmSmallBlockBytes * index, data.data(),
                    kNvmSmallBlockBytes);
        block[kNvmSmallBlockFlag] = 0;
    }
    // Done on each update, whichever block is stored. Storing the application block can therefore
    // change this table too, until its tail is all 0xFF. The fill stops short of the whole-table
    // check, which is recomputed below if the table changed.
    std::fill(block.begin() + kNvmErasedTailFirst, block.begin() + kNvmWholeCheckOffset, 0xFF);

    // Only the tables whose contents changed are written, each with fresh
    // check fields, so that a check field never disagrees with its table.
    std::vector<uint16_t> changed;
    for (uint16_t type = 0; type < kNvmTableTypes; ++type) {
        const std::size_t at = std::size_t{type} * kNvmTableSize;
        // The comparison must come before the checks are recomputed. Otherwise a table whose check
        // field was erased or zero would count as changed merely for getting a new one. Storing
        // identical data finds no difference and writes nothing.
        if (std::memcmp(image.data() + at, before.data() + at, kNvmTableSize) != 0) {
            nvmComputeChecks(&ctx, type, tableOf(image, type));
            changed.push_back(type);
        }
    }
    // All primary copies before any backup: a failure part-way always leaves
    // one complete, consistent set.
    for (bool backup : {false, true})
        for (uint16_t type : changed) {
            // The checks were computed above, so check is false here, and both copies receive
            // identical bytes.
            const TcResult write = tcStoreCalibrationLevels(ctx, kNvmCameraFront, type,
                                                            tableOf(image, type), backup, false);
            if (write.failed()) {
                result.fail(static_cast<TcExceptionType>(write.exceptionType), write.secondary);
                return result;
            }
        }
    return result;
}

TcResult tcGetCameraTypes(TrackCommandContext& ctx, std::span<uint8_t> resultData) {
    TcResult result;
    usb::Ep0Response response{};
    if (!standardStep(ctx, result, TrackDevice::TrackController,
                      writeSetup(opcode::kGetCameraTypes, 0), nullptr, 0, nullptr, 0, true,
                      &response))
        return result;
    const uint8_t frontType = response.u8At<response::kCameraFrontType>();
    const uint8_t frontVersion = response.u8At<response::kCameraFrontVersion>();
    const uint8_t rearType = response.u8At<response::kCameraRearType>();
    const uint8_t rearVersion = response.u8At<response::kCameraRearVersion>();
    ctx.printf("Camera types: front=%d, rear=%d\n", frontType, rearType);
    ctx.printf("Camera versions: front=%d, rear=%d\n", frontVersion, rearVersion);
    if (resultData.size() >= 10) {
        // The record is packed into 10 bytes with no padding, so the rear type starts at the odd
        // offset 5. Front type 3, version 1 and rear type 4, version 2 give 03 00 00 00 01 04 00
        // 00 00 02.
        wire::storeLe32(resultData.data(), frontType);
        resultData[4] = frontVersion;
        wire::storeLe32(resultData.data() + 5, rearType);
        resultData[9] = rearVersion;
    }
    return result;
}

TcResult tcSetCameraLevels(TrackCommandContext& ctx, std::span<const uint8_t> command) {
    TcResult result;
    uint32_t camera = 0;
    SetCameraLevelsRequest request{};
    readU32(command, 4, camera);
    readU8(command, 8, request.gain[0]);
    readU8(command, 9, request.gain[1]);
    uint32_t w = 0;
    // Each word is replaced just when the command is long enough to hold it; otherwise the request
    // keeps its initial value.
    if (readU32(command, 10, w)) request.word2 = w;
    if (readU32(command, 14, w)) request.word6 = w;
    if (readU32(command, 18, w)) request.word10 = w;
    for (std::size_t i = 0; i < 6; ++i) readU8(command, 22 + i, request.levels[i]);
    // The line width follows the machine type and is not taken from the command. Bytes 28 and 29
    // of the command are not read.
    request.pixelsPerLine = ctx.machineType == kScannerClassWide ? kPixelsPerLineWide : kPixelsPerLine;
    request.byte22 = 0;
    readU8(command, 30, request.byte23);
    standardStep(ctx, result, TrackDevice::TrackController,
                 writeSetup(opcode::kSetCameraLevels, sizeof request, static_cast<uint16_t>(camera)),
                 &request, sizeof request);
    return result;
}

TcResult tcGetImageResolution(TrackCommandContext& ctx, std::span<uint8_t> resultData) {
    TcResult result;
    usb::Ep0Response response{};
    if (!standardStep(ctx, result, TrackDevice::TrackController,
                      writeSetup(opcode::kGetImageResolution, 0), nullptr, 0, nullptr, 0, true,
                      &response))
        return result;
    const uint16_t x = response.u16At<response::kResolutionX>();
    const uint16_t y = response.u16At<response::kResolutionY>();
    // X goes to bytes 0 and 1, Y to 2 and 3, low byte first. With a smaller buffer the values are
    // just printed.
    if (resultData.size() >= 4) {
        wire::storeLe16(resultData.data(), x);
        wire::storeLe16(resultData.data() + 2, y);
    }
    ctx.printf("X=%d, Y=%d\n", x, y);
    return result;
}

TcResult tcRawScanlineSetup(TrackCommandContext& ctx, uint16_t planes, uint16_t side,
                            uint8_t flag) {
    TcResult result;
    const RawScanlineSetupRequest request{planes, flag};
    standardStep(ctx, result, TrackDevice::TrackController,
                 writeSetup(opcode::kRawScanlineSetup, sizeof request, side), &request,
                 sizeof request);
    return result;
}

TcResult tcRawScanlineXfer(TrackCommandContext& ctx, bool first, uint16_t size,
                           std::span<uint8_t> resultData) {
    TcResult result;
    // A transfer must be 1 to kDeviceBlockSize bytes and fit the caller's buffer. Anything else is
    // refused before a request goes out.
    if (size > kDeviceBlockSize || size == 0 || resultData.size() < size) {
        result.fail(TcExceptionType::BadRequest, kTcSecondaryUnknownRequest);
        return result;
    }
    standardStep(ctx, result, TrackDevice::TrackController, rawScanlineReadSetup(first, size),
                 nullptr, 0, resultData.data(), size);
    tcReadResult(ctx, true);
    return result;
}

TcResult SendCameraNormTable(TrackCommandContext& ctx, std::span<const uint8_t> table,
                             uint16_t camera) {
    TcResult result;
    // The length is narrowed to 16 bits for the setup packet, so the table must not exceed 65535
    // bytes.
    standardStep(ctx, result, TrackDevice::TrackController,
                 cameraNormTableSetup(camera, static_cast<uint16_t>(table.size())), table.data(),
                 static_cast<uint32_t>(table.size()));
    return result;
}

TcResult tcDisableNormalization(TrackCommandContext& ctx) {
    // This class has no normalisation tables, so there is nothing to send and the call succeeds
    // without device traffic.
    if (ctx.machineType == kScannerClassWide) return {};
    std::array<uint8_t, kNormTableSize> table{};
    for (std::size_t i = 0; i < table.size(); i += 2) wire::storeLe16(table.data() + i, kNormEntry);
    SendCameraNormTable(ctx, table, kNvmCameraFront);
    return SendCameraNormTable(ctx, table, kNvmCameraRear);
}

// Reads raw lines from one side and looks for a long run of bright pixels. A document that is
// found comes back as a failure with a secondary code for its side, so a clean result means the
// side is empty.
TcResult CheckForDoc(TrackCommandContext& ctx, uint16_t side) {
    const RawLineSource& source = ctx.rawLineSources[side == kSideFront ? 0 : 1];
    const auto planesOf = [](uint8_t illumination) {
        return std::popcount(static_cast<unsigned>(illumination & 0x7));
    };
    // One plane for each of the three low illumination bits that is set, and at least one: 0b101
    // gives 2, and 0 gives 1 for a capture without illumination.
    const uint16_t planes = static_cast<uint16_t>(std::max(1, planesOf(source.illumination)));
    // The flag depends on both sides, not just the one being checked: it is 1 when neither has
    // illumination and the machine is not of the wide class.
    const bool noIllumination = planesOf(ctx.rawLineSources[0].illumination) == 0 &&
                                planesOf(ctx.rawLineSources[1].illumination) == 0;
    const uint8_t flag = noIllumination && ctx.machineType != kScannerClassWide ? 1 : 0;
    TcResult result = tcRawScanlineSetup(ctx, planes, side, flag);
    if (result.failed()) return result;
    // The lines of all planes arrive in a single transfer, so together they must fit one device
    // block. Three planes of 1296 pixels need 3888 bytes.
    const uint32_t bytes = planes * source.pixelsPerLine;
    if (bytes > kDeviceBlockSize || source.pixelsPerLine == 0) {
        result.fail(TcExceptionType::BadRequest, kTcSecondaryUnknownRequest);
        return result;
    }
    std::vector<uint8_t> lines(bytes);
    standardStep(ctx, result, TrackDevice::TrackController,
                 rawScanlineReadSetup(true, static_cast<uint16_t>(bytes)), nullptr, 0, lines.data(),
                 bytes);
    tcReadResult(ctx, true);
    if (result.failed()) return result;
    // The document image splits the lines (one per illumination, one after the
    // other) into its planes.
    const char* sideName = side == kSideFront ? "FRONT" : "REAR";
    const uint32_t illumination = source.illumination & 0x7u;
    bool made = false;
    auto image = std::make_unique<CDocImage>(
        lines.data(), planes, static_cast<int32_t>(source.pixelsPerLine),
        static_cast<uint16_t>(source.pixelsPerLine), side == kSideFront, side == kSideFront, 0,
        kCheckGreyLevels, illumination != 0, kCheckLengthInches, 0, &made, illumination, 0);
    if (!made) {
        char text[96];
        std::snprintf(text, sizeof text, "CheckForDoc: side = %s. Can't allocate CDocImage", sideName);
        ctx.traceText(text, kTraceFreeText);
        result.fail(side == kSideFront ? TcExceptionType::FrontCamera : TcExceptionType::RearCamera,
                    kTcSecondaryNoMemoryForImage);
        return result;
    }
    image->DeInterlace(1, static_cast<int32_t>(source.pixelsPerLine));
    if (illumination != 0) image->CreateColorPels(false);
    const uint32_t skip = ctx.machineType == 3 ? kClass3SkippedPixels : 0;
    uint32_t longest = 0;
    for (int slot = 0; slot <= kSlotWhite; ++slot) {
        // With illumination the colour planes that are present are examined and the white slot is
        // skipped; without it the white slot is the one examined.
        if (illumination != 0 ? (slot == kSlotWhite || !image->present(slot)) : slot != kSlotWhite) continue;
        const uint8_t* line = image->planeData(slot);
        const uint32_t width = static_cast<uint32_t>(std::max(0, image->width[slot]));
        uint32_t run = 0, best = 0;
        for (uint32_t x = skip; x < width && image->height[slot] > 0; ++x) {
            // A pixel must be strictly brighter than the threshold, and a single darker one starts
            // the count again. With threshold 40, the pixels 50 50 10 50 50 50 give runs of 2 and
            // 3, so best is 3.
            run = line[x] > source.darknessThreshold ? run + 1 : 0;
            best = std::max(best, run);
        }
        char text[128];
        std::snprintf(text, sizeof text, "CheckForDoc: side = %s, color = %s, totalPixels = %d", sideName,
                      IlluminationName(slot), static_cast<int>(best));
        ctx.traceText(text, kTraceFreeText);
        longest = std::max(longest, best);
    }
    // The longest run of any plane decides: 5 bright pixels still pass as noise, 6 are taken as a
    // document.
    if (longest > kDocumentRunPixels)
        result.fail(TcExceptionType::BadRequest,
                    side == kSideFront ? kTcSecondaryDocumentAtFront : kTcSecondaryDocumentAtRear);
    return result;
}

TcResult tcCheckForDocument(TrackCommandContext& ctx) {
    TcResult result = CheckForDoc(ctx, kSideFront);
    // The rear is examined just when the front is clear. A document at the front and a failed
    // transfer both end the check here, and the secondary code tells them apart.
    if (result.failed()) return result;
    return CheckForDoc(ctx, kSideRear);
}

}  // namespace kvmgr
