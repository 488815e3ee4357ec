// Loading the track controller's program, the board's program, the boot
// program, the programmable logic and the motor ramp tables.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "managers/controller/commands/command_table.h"
#include "managers/controller/commands/device_payloads.h"
#include "managers/controller/commands/track_commands.h"
#include "platform/ini_file.h"
#include "platform/paths.h"

namespace kvmgr {
namespace {

// Shares its value with the unknown-request code, so a caller cannot tell the two apart by the
// secondary code alone.
constexpr uint8_t kSecondaryBootloaderNotReady = kTcSecondaryUnknownRequest;
// Only the first line of a program file goes into this buffer; fgets cuts a longer one after 511
// characters.
constexpr std::size_t kTraceFirmwareLineBytes = 512;

// Lets a unique_ptr own the C stream, so the many early returns in the loaders close their file
// without further code.
struct FirmwareFileCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr) std::fclose(file);
    }
};
using File = std::unique_ptr<std::FILE, FirmwareFileCloser>;

// Returns an empty File when the open fails, and each caller tests for that before using the
// stream.
File openFile(const std::string& path, const char* mode) {
    return File(std::fopen(platform::resolvePath(path).c_str(), mode));
}

// The whole path is compared, so the dummy name with a directory in front of it counts as a real
// file.
bool isDummy(const std::string& path) { return kDummyFileSkipsLoad && path == kDummyFileName; }

// Bytes of the file, up to limit + 1 so that an oversized file shows.
bool readWhole(std::FILE* file, std::vector<uint8_t>& out, std::size_t limit) {
    // On false, out already holds more than limit bytes, by up to one chunk, so the caller must
    // not use it as the file's content.
    out.clear();
    uint8_t chunk[usb::kMaxTransferRecordBytes];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
        out.insert(out.end(), chunk, chunk + n);
        if (out.size() > limit) return false;
        // A file whose size is an exact multiple of the chunk takes one more pass, which reads 0
        // bytes and ends here.
        if (n < sizeof chunk) return true;
    }
}

// Leaves the handling of a bad digit to the caller: digitPair counts -1 as 0, while applySRecords
// rejects the record.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A digit pair of the S0 header: tens and units, a hex letter with its hex
// value, anything else as 0.
uint8_t digitPair(char tens, char units) {
    // The pair is weighted by ten even for hex letters: "12" gives 12 and "1A" gives 1 * 10 + 10 =
    // 20. The largest result, "FF", is 165 and still fits the byte.
    const int t = hexValue(tens), u = hexValue(units);
    return static_cast<uint8_t>((t < 0 ? 0 : t) * 10 + (u < 0 ? 0 : u));
}

// The rev build in the first two bytes (big-endian) of a rev-build program file.
std::optional<uint16_t> fileRevBuild(const std::string& path) {
    File file = openFile(path, "rb");
    if (!file) return std::nullopt;
    uint8_t head[kProgramFileMinBytes];
    // A file shorter than the minimum counts as having no rev build, the same as one that cannot
    // be opened.
    if (std::fread(head, 1, sizeof head, file.get()) < sizeof head) return std::nullopt;
    // Bytes 0x01 0x2C give 0x012C. Big-endian order makes the value comparable with the scanner's
    // own rev build.
    return static_cast<uint16_t>((head[0] << 8) | head[1]);
}

std::optional<ProgramVersion> fileS0Version(const std::string& path) {
    File file = openFile(path, "r");
    if (!file) return std::nullopt;
    char line[kTraceFirmwareLineBytes];
    // Only the first line is looked at, so an S0 record further down the file is not found.
    if (std::fgets(line, sizeof line, file.get()) == nullptr) return std::nullopt;
    return parseS0Version(line);
}

// Sends the file in records of at most 4096 bytes with opcode 66 and ends with
// opcode 67; returns the flash time the device asks for.
TcResult transferProgram(TrackCommandContext& ctx, TrackDevice device, std::FILE* file,
                         uint16_t& flashTimeUnits) {
    // Starts from a clean result and leaves flashTimeUnits untouched unless the closing request
    // succeeds, so callers must check the result before using the time.
    TcResult result;
    uint8_t record[usb::kMaxTransferRecordBytes];
    uint32_t recordNumber = 0;
    for (;;) {
        const std::size_t n = std::fread(record, 1, sizeof record, file);
        if (n == 0) break;
        ++recordNumber;
        if (device == TrackDevice::TrackController)
            ctx.printf("\rNow Transferring Lanvet Data... Record Number %u...", recordNumber);
        // The first record is flagged so that the device can tell a new transfer from a continued
        // one. A failed record ends the transfer at once, and opcode 67 is then not sent.
        if (!standardStep(ctx, result, device,
                          programRecordSetup(recordNumber == 1, static_cast<uint16_t>(n)), record,
                          static_cast<uint32_t>(n)))
            return result;
    }
    if (recordNumber == 0) {
        // An empty program file would leave the device without a program.
        result.fail(TcExceptionType::BadRequest, kTcSecondaryFileCannotOpen);
        return result;
    }
    ctx.printf("... Complete\n");
    usb::Ep0Response response{};
    // The response is needed here, unlike for the records, because it carries the flash time.
    if (!standardStep(ctx, result, device, writeSetup(opcode::kProgramEnd, 0), nullptr, 0,
                      nullptr, 0, true, &response))
        return result;
    flashTimeUnits = response.u16At<response::kFlashTime>();
    return result;
}

// Ready means a program may be sent. Failed comes with an error already in the result, while
// Skipped, for the dummy file, leaves the result clean.
enum class BootloaderEntry : uint8_t { Ready, Failed, Skipped };

// Asks the device into its bootloader, up to three rounds.
BootloaderEntry enterBootloader(TrackCommandContext& ctx, TrackDevice device, TcResult& result,
                                const std::string& path, uint32_t waitMs, uint8_t* hardwareLevel) {
    for (uint32_t round = 0; round < kBootloaderRounds; ++round) {
        // Drops what earlier steps left in the result, including a failed go-idle in
        // tcLoadTrackProgram: from here only the bootloader request decides.
        result = TcResult{};
        // Tested before the request goes out, so with the dummy file the device is not put into
        // its bootloader.
        if (isDummy(path)) return BootloaderEntry::Skipped;
        const StepResult step =
            deviceStep(ctx, device, writeSetup(opcode::kEnterBootloader, 0), nullptr, 0);
        switch (step.outcome) {
        case StepOutcome::Ok: break;
        // Nothing reached the device as far as the host can tell, so this case returns without the
        // wait that the two cases below take.
        case StepOutcome::RequestFailed:
            ctx.printf(device == TrackDevice::Teb ? "Bootload: USB Error on bootload of TEB\n"
                                                  : "Bootload: USB Error on send\n");
            mapStandard(result, step);
            return BootloaderEntry::Failed;
        case StepOutcome::DeviceError:
            ctx.printf("Bootload: Device Error on recv = %d\n", step.response.result);
            mapStandard(result, step);
            ctx.wait(kBootloaderWaitMs);
            return BootloaderEntry::Failed;
        case StepOutcome::ResponseFailed:
            ctx.printf("Bootload: USB Error on recv\n");
            mapStandard(result, step);
            ctx.wait(kBootloaderWaitMs);
            return BootloaderEntry::Failed;
        }
        // Waits before the busy byte is judged, so both the next round and a transfer after Ready
        // start only after the pause.
        ctx.wait(waitMs);
        if (step.response.u8At<response::kBootloaderBusy>() == 0) {
            // Written only once the device is ready; on the other ways out the caller's value
            // stays as it was. The board's loader passes null because it has no use for the level.
            if (hardwareLevel != nullptr)
                *hardwareLevel = step.response.u8At<response::kBootloaderHardwareLevel>();
            return BootloaderEntry::Ready;
        }
    }
    // A device that never gets ready has not been loaded: never report that
    // as a success.
    ctx.printf("BOOTLOAD FAILURE: bootloader not ready\n");
    // The last round itself succeeded, so the result is still clean here and has to be marked as
    // failed explicitly.
    result.fail(TcExceptionType::BadRequest, kSecondaryBootloaderNotReady);
    return BootloaderEntry::Failed;
}

}  // namespace

// Reads fixed columns after the first colon and does not check the separators between them.
// "S0:01.02.0304/05/06" gives version 1.2.3 and date 4, 5, 6; the date follows the build with no
// separator. Non-hex characters count as 0 through digitPair, so only a missing S0, a missing
// colon or a short line gives no version.
std::optional<ProgramVersion> parseS0Version(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 2) != "S0") return std::nullopt;
    const std::size_t colon = line.find(':');
    // The build's second digit is at colon + 8, so the line needs at least colon + 9 characters;
    // at() does no range check of its own.
    if (colon == std::string_view::npos || line.size() < colon + 9) return std::nullopt;
    const auto at = [&](std::size_t k) { return line[colon + k]; };
    ProgramVersion version;
    version.major = digitPair(at(1), at(2));
    version.minor = digitPair(at(4), at(5));
    version.build = digitPair(at(7), at(8));
    // The date ends at colon + 16. A shorter line is still accepted, with the date left empty.
    if (line.size() >= colon + 17)
        version.date = std::array<uint8_t, 3>{digitPair(at(9), at(10)), digitPair(at(12), at(13)),
                                              digitPair(at(15), at(16))};
    return version;
}

// Copies the data of S1, S2 and S3 records into a window that starts at kBootImageBase and is as
// long as image. The caller fills image beforehand, as gaps between records are not touched. On
// BadRecord, earlier records have already been copied and usedLength may be above 0, so the return
// value must be checked first.
SRecordParse applySRecords(std::string_view text, std::span<uint8_t> image,
                           uint32_t& usedLength) {
    usedLength = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then passes the end and
        // the loop stops.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        // Lines of other types, such as S0 headers and end records, are skipped together with
        // blank lines, and their checksums are not looked at.
        if (line.size() < 2 || line[0] != 'S' || line[1] < '1' || line[1] > '3') continue;
        // S1 has 2 address bytes, S2 has 3 and S3 has 4.
        const std::size_t addressBytes = static_cast<std::size_t>(line[1] - '0') + 1;
        // Hex pairs after the type: count, address, data, checksum.
        const std::string_view hex = line.substr(2);
        if (hex.size() < 2 || hex.size() % 2 != 0) return SRecordParse::BadRecord;
        std::vector<uint8_t> bytes(hex.size() / 2);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
            if (hi < 0 || lo < 0) return SRecordParse::BadRecord;
            bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
        }
        const std::size_t count = bytes[0];
        // The count covers address, data and checksum but not itself. In S1050100AABB94 it is 5
        // for six bytes in all. The second test keeps dataLength from going below zero.
        if (count + 1 != bytes.size() || count < addressBytes + 1) return SRecordParse::BadRecord;
        uint32_t sum = 0;
        for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
        // The checksum is the complement of the low byte of the sum. In the example above, 05 + 01
        // + 00 + AA + BB is 0x16B, and the complement of 0x6B is 0x94.
        if (static_cast<uint8_t>(~sum) != bytes.back()) return SRecordParse::BadRecord;
        // 64 bits wide, so that an S3 address near the top of the 32-bit range plus its length
        // does not wrap and slip into the window.
        uint64_t address = 0;
        for (std::size_t i = 0; i < addressBytes; ++i) address = (address << 8) | bytes[1 + i];
        const std::size_t dataLength = count - addressBytes - 1;
        const uint8_t* data = bytes.data() + 1 + addressBytes;
        // Clip to the window; records wholly outside it are ignored.
        uint64_t first = address, last = address + dataLength;  // [first, last)
        const uint64_t windowEnd = uint64_t{kBootImageBase} + image.size();
        if (last <= kBootImageBase || first >= windowEnd || dataLength == 0) continue;
        std::size_t skip = 0;
        // A record that begins 4 bytes below the window with 16 data bytes gets skip 4, offset 0
        // and length 12.
        if (first < kBootImageBase) {
            skip = static_cast<std::size_t>(kBootImageBase - first);
            first = kBootImageBase;
        }
        if (last > windowEnd) last = windowEnd;
        const std::size_t offset = static_cast<std::size_t>(first - kBootImageBase);
        const std::size_t length = static_cast<std::size_t>(last - first);
        std::memcpy(image.data() + offset, data + skip, length);
        // Records may come in any order, so this keeps the highest end reached rather than the
        // last one. Where records overlap, the later one overwrites the earlier.
        usedLength = std::max<uint32_t>(usedLength, static_cast<uint32_t>(offset + length));
    }
    return SRecordParse::Ok;
}

// Sends go-idle to the track controller and then, if available, to the board, even when the first
// has failed. The optional logicLoaded stays false unless the track controller answers with
// success and a non-zero flag; tcLoadLogic uses it to skip a load.
TcResult tcGoIdle(TrackCommandContext& ctx, bool* logicLoaded) {
    TcResult result;
    if (logicLoaded != nullptr) *logicLoaded = false;
    const auto goIdle = [&](TrackDevice device) {
        const StepResult step =
            deviceStep(ctx, device, writeSetup(opcode::kGoIdle, 0), nullptr, 0);
        const uint8_t code = step.response.result;
        // These codes return before mapStandard, so the result carries no error for them, and
        // logicLoaded keeps its false.
        if (step.outcome == StepOutcome::DeviceError && code >= response::kGoIdleFlashFailureFirst &&
            code <= response::kGoIdleFlashFailureLast) {
            // A failed flash write is reported but does not stop the scanner.
            ctx.printf("GoIdle Flash Failure: W result = %d\n", code);
            return true;
        }
        mapStandard(result, step);
        if (step.ok() && device == TrackDevice::TrackController && logicLoaded != nullptr)
            *logicLoaded = step.response.u8At<response::kGoIdleLogicLoaded>() != 0;
        return step.ok();
    };
    goIdle(TrackDevice::TrackController);
    // The performance file is closed only once the board counts as idle, which includes the
    // tolerated flash failure.
    if (ctx.tebAvailable() && goIdle(TrackDevice::Teb))
        ctx.performanceFile.CloseTebPerformanceFile();
    return result;
}

TcResult tcGetRevision(TrackCommandContext& ctx, uint8_t byte4, uint8_t byte5, RevisionInfo& out) {
    TcResult result;
    // Cleared before the request, so a failure leaves zeros. tcLoadTrackProgram relies on this: it
    // ignores the result, and a rev build of 0 sends it down the bootloader path.
    out = RevisionInfo{};
    RevisionRequest request{};
    request.openFlag = byte4;
    request.extra = byte5;
    usb::Ep0Response response{};
    if (!standardStep(ctx, result, TrackDevice::TrackController,
                      writeSetup(opcode::kGetRevision, sizeof request), &request, sizeof request,
                      nullptr, 0, true, &response))
        return result;
    // The bytes are, in order, three for the version, three for the date and one for the
    // initialization result. tcLoadTrackProgram compares the first three with the S0 version of
    // the file.
    const auto bytes = response.range(response::kRevisionFirst, response::kRevisionBytes);
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
    out.revBuild = response.u16At<response::kRevisionRevBuild>();
    out.hardwareLevel = response.u8At<response::kRevisionHardwareLevel>();
    ctx.printf("Track Control Version %d.%d.%d %.2d/%.2d/%.2d\n", out.bytes[0], out.bytes[1],
               out.bytes[2], out.bytes[3], out.bytes[4], out.bytes[5]);
    ctx.printf("Track Control Initialization result = %d\n", out.bytes[6]);
    return result;
}

// Uses the same opcode and answer layout as tcGetRevision, but sends no request data and reads
// neither rev build nor hardware level.
TcResult tcGetTebRevision(TrackCommandContext& ctx, std::array<uint8_t, 7>& out) {
    TcResult result;
    out = {};
    usb::Ep0Response response{};
    if (!standardStep(ctx, result, TrackDevice::Teb, writeSetup(opcode::kGetRevision, 0), nullptr,
                      0, nullptr, 0, true, &response))
        return result;
    const auto bytes = response.range(response::kRevisionFirst, response::kRevisionBytes);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    ctx.printf("TEB Control Version %d.%d.%d %.2d/%.2d/%.2d\n", out[0], out[1], out[2],
               out[3], out[4], out[5]);
    ctx.printf("TEB Control Initialization result = %d\n", out[6]);
    return result;
}

// Brings the scanner to idle, compares versions and loads only if needed. A scanner reporting a
// rev build gets a file chosen by hardware level and skips the bootloader request; one reporting 0
// gets the file in path and goes through enterBootloader. If go-idle fails, no version is read and
// the bootloader path is taken. The path argument is not used for a rev-build scanner.
TcResult tcLoadTrackProgram(TrackCommandContext& ctx, const std::string& path,
                            uint8_t& hardwareLevel) {
    const bool delayed = platform::ini::getInt("BOOTLOAD", "DelayRS232", 0, ctx.deviceIni()) != 0;
    hardwareLevel = 0;
    TcResult result = tcGoIdle(ctx, nullptr);
    const bool idleFailed = result.failed();

    uint16_t revBuild = 0;
    std::string programFile = path;
    bool haveVersion = false;
    uint16_t fileRev = 0;
    std::optional<ProgramVersion> fileVersion;
    RevisionInfo revision;
    if (!idleFailed) {
        tcGetRevision(ctx, 0, 0, revision);
        revBuild = revision.revBuild;
        hardwareLevel = revision.hardwareLevel;
        if (revBuild != 0) {
            char key[32];
            // Level 7 gives the key HWLEVEL_007. Without such a key in hwlevel.ini the default
            // program file is used.
            std::snprintf(key, sizeof key, "HWLEVEL_%03d", hardwareLevel);
            programFile = ctx.binPath(platform::ini::getString(
                "TRK+FPGA", key, kDefaultProgramFile, ctx.binPath("hwlevel.ini")));
            // If the file cannot be read, haveVersion stays false and the choice below remains a
            // load, so a file that cannot be opened is reported there.
            if (const auto rev = fileRevBuild(programFile)) {
                fileRev = *rev;
                haveVersion = true;
            }
        } else {
            fileVersion = fileS0Version(programFile);
            haveVersion = fileVersion.has_value();
        }
        ctx.traceText("Firmware filename=" + programFile, kTraceFreeText);
        ctx.printf("Firmware filename=%s\n", programFile.c_str());
    }

    enum class Next : uint8_t { OpenRevBuildFile, Bootloader, Current };
    // Loading is the default: without a version to compare there is no ground for calling the
    // program current.
    Next next = revBuild != 0 ? Next::OpenRevBuildFile : Next::Bootloader;
    if (!idleFailed && haveVersion) {
        if (revBuild != 0) {
            char line[96];
            std::snprintf(line, sizeof line, "   Scanner rev build = 0x%04X, File rev build = 0x%04X",
                          revBuild, fileRev);
            ctx.traceText(line, kTraceFreeText);
            ctx.printf("%s\n", line);
            const std::string ffIni = ctx.writeRoot + "\\bin\\ff.ini";
            const int32_t force = platform::ini::getInt("ff", "ff", 0, ffIni);
            if (force != 0) {
                ctx.printf("Forcing a Gorvik.hex update\n");
                // The force applies once: put the key back even on a file
                // that was made read-only.
                std::error_code error;
                // The error_code overload does not throw. Its outcome is ignored because the
                // permission change fails harmlessly when the file needs none.
                const std::string resolved = platform::resolvePath(ffIni);
                std::filesystem::permissions(resolved, std::filesystem::perms::owner_write,
                                             std::filesystem::perm_options::add, error);
                platform::ini::writeString("ff", "ff", "0", ffIni);
                platform::ini::flush(ffIni.c_str());
            }
            // Only a newer file is loaded: scanner 0x0102 against file 0x0103 loads, while an
            // equal or older file is bypassed unless forced.
            next = revBuild < fileRev || force != 0 ? Next::OpenRevBuildFile : Next::Current;
        } else if (!(revision.bytes[0] == fileVersion->major &&
                     revision.bytes[1] == fileVersion->minor &&
                     revision.bytes[2] == fileVersion->build)) {
            // Here a version that differs in any part is loaded, so an older file replaces a newer
            // program, unlike with rev builds.
            next = Next::Bootloader;
        } else {
            // The bootloader answer would normally supply the hardware level. As it is bypassed,
            // the level comes from the top byte of a device word: 0x05000000 gives 5.
            uint32_t word = 0;
            result = tcReadMemory(ctx, kHardwareWordAddress, word);
            if (result.failed()) return result;
            hardwareLevel = static_cast<uint8_t>(word >> 24);
            next = Next::Current;
        }
    }
    if (next == Next::Current) {
        ctx.printf("Lanvet load bypassed\n");
    } else {
        File file;
        if (next == Next::OpenRevBuildFile) {
            // Clears an error left from the steps before, so the result returned describes the
            // load itself.
            result = TcResult{};
            file = openFile(programFile, "rb");
            if (!file) {
                ctx.printf("BOOTLOAD FAILURE: Error opening file: %s\n", programFile.c_str());
                result.fail(TcExceptionType::BadRequest, kTcSecondaryFileCannotOpen);
                return result;
            }
        } else {
            ctx.printf("Starting bootload\n");
            const BootloaderEntry entry = enterBootloader(
                ctx, TrackDevice::TrackController, result, path,
                delayed ? kBootloaderWaitDelayedMs : kBootloaderWaitMs, &hardwareLevel);
            // The dummy file ends the method here with a clean result, without a transfer or a
            // flash wait.
            if (entry == BootloaderEntry::Skipped) return result;
            if (entry == BootloaderEntry::Failed) return result;
            // Opened only after the bootloader has answered, so a missing file is reported with
            // the device already in its bootloader.
            file = openFile(path, "r");
            if (!file) {
                ctx.printf("BOOTLOAD FAILURE: Error opening file: %s\n", path.c_str());
                result.fail(TcExceptionType::BadRequest, kTcSecondaryFileCannotOpen);
                return result;
            }
            ctx.wait(kOpenFileWaitMs);
        }
        ctx.printf("Begin Transfer of Lanvet Data to device...file = %s\n",
                   next == Next::OpenRevBuildFile ? programFile.c_str() : path.c_str());
        uint16_t flashUnits = 0;
        result = transferProgram(ctx, TrackDevice::TrackController, file.get(), flashUnits);
        if (result.failed()) return result;
        const uint32_t flashMs = flashWaitMs(flashUnits);
        if (revBuild != 0)
            ctx.printf("Delaying %u msec for flash update - do not power scanner off\n", flashMs);
        // The time comes from the device's answer to the end of the transfer. It has to pass
        // before the next request, as the new program is still being written to flash.
        ctx.wait(flashMs + (delayed ? kFlashExtraDelayMs : 0));
        ctx.printf("Track Control loaded successfully\n");
    }
    // Sent to a rev-build scanner after a load and after a bypass alike, but not after a failed
    // load, which has returned above. The result of this step replaces the earlier one. A detached
    // device is not contacted.
    if (revBuild != 0 && !ctx.transport->deviceWasDetached()) {
        const std::array<uint8_t, kProgramLoadedPayloadSize> zeros{};
        result = TcResult{};
        standardStep(ctx, result, TrackDevice::TrackController,
                     writeSetup(opcode::kProgramLoaded, kProgramLoadedPayloadSize), zeros.data(),
                     kProgramLoadedPayloadSize);
    }
    return result;
}

// Loads the board without comparing versions and without sending go-idle first. The steps mirror
// the bootloader path of tcLoadTrackProgram: enter the bootloader, open the file, transfer, then
// wait for the flash.
TcResult tcLoadTebProgram(TrackCommandContext& ctx, const std::string& path) {
    TcResult result;
    ctx.printf("Starting bootload of TEB\n");
    const BootloaderEntry entry =
        enterBootloader(ctx, TrackDevice::Teb, result, path, kTebBootloaderWaitMs, nullptr);
    // Failed already carries its error and Skipped a clean result, so both can return the result
    // as it is.
    if (entry != BootloaderEntry::Ready) return result;
    File file = openFile(path, "r");
    if (!file) {
        ctx.printf("TEB LOAD FAILURE: Error opening file: %s\n", path.c_str());
        result.fail(TcExceptionType::BadRequest, kTcSecondaryFileCannotOpen);
        return result;
    }
    ctx.wait(kOpenFileWaitMs);
    ctx.printf("Begin Transfer of TEB Data to device...file = %s\n", path.c_str());
    uint16_t flashUnits = 0;
    result = transferProgram(ctx, TrackDevice::Teb, file.get(), flashUnits);
    if (result.failed()) return result;
    // The board gets a fixed wait here, where the track controller's wait is worked out from its
    // answer.
    ctx.wait(kTebFlashWaitMs);
    ctx.printf("TEB Control loaded successfully\n");
    return result;
}

// Sends the logic image as numbered packets, unless go-idle reports that the logic is already
// loaded. The whole file is read and checked before the first packet, so a bad size is found while
// the device is still untouched.
TcResult tcLoadLogic(TrackCommandContext& ctx, const std::string& path) {
    bool loaded = false;
    TcResult result = tcGoIdle(ctx, &loaded);
    if (!result.failed() && loaded) {
        ctx.printf("FPGA load bypassed\n");
        return result;
    }
    // A failed go-idle does not stop the load; its error is dropped here and the packets decide
    // the result.
    result = TcResult{};
    if (isDummy(path)) return result;
    File file = openFile(path, "rb");
    if (!file) {
        ctx.printf("FPGA LOAD FAILURE: Error opening file: %s\n", path.c_str());
        result.fail(TcExceptionType::BadRequest, kTcSecondaryFileCannotOpen);
        return result;
    }
    std::vector<uint8_t> image;
    if (!readWhole(file.get(), image, kLogicImageMaxBytes)) {
        // A longer file does not fit the logic image: sending its start would
        // leave the device with a broken image.
        ctx.printf("FPGA LOAD FAILURE: Not enough memory.\n");
        result.fail(TcExceptionType::BadRequest, kTcSecondaryNoMemoryForFile);
        return result;
    }
    // Without this test the loop below would send nothing and the method would report success.
    if (image.empty()) {
        ctx.printf("FPGA LOAD FAILURE: Empty file: %s\n", path.c_str());
        result.fail(TcExceptionType::BadRequest, kTcSecondaryFileCannotOpen);
        return result;
    }
    ctx.printf("Begin Transfer of FPGA Data to device...file = %s\n", path.c_str());
    uint32_t packet = 0;
    for (std::size_t offset = 0; offset < image.size(); offset += usb::kMaxTransferRecordBytes) {
        const std::size_t length =
            std::min<std::size_t>(usb::kMaxTransferRecordBytes, image.size() - offset);
        // An image of 10000 bytes goes out as 4096, 4096 and 1808 bytes, with last set on the
        // third. An image that fits one packet is first and last at once.
        const bool last = offset + length == image.size();
        const StepResult step =
            deviceStep(ctx, TrackDevice::TrackController,
                       fpgaPacketSetup(packet == 0, last, static_cast<uint16_t>(length)),
                       image.data() + offset, static_cast<uint32_t>(length), nullptr, 0,
                       packet == 0);
        ++packet;
        if (step.outcome == StepOutcome::RequestFailed) {
            ctx.printf("FPGA LOAD FAILURE: Error on Data Transfer Request\n");
        } else if (!step.ok()) {
            ctx.printf("FPGA LOAD FAILURE: Error on Data Transfer Response\n");
            if (step.response.u8At<4>() > 1)
                ctx.printf("Status = %02Xx, Error code = %02Xx\n", step.response.u8At<4>(),
                           step.response.u8At<5>());
        }
        // Must come before the break, because the closing message and the return value both read
        // the failure from result.
        mapStandard(result, step);
        if (!step.ok()) break;
        ctx.printf("\rNow Transferring FPGA Data... packet number %u ...", packet);
    }
    ctx.printf("Complete\n%s: FPGA Update\n", result.failed() ? "FAILURE" : "SUCCESS");
    return result;
}

// Builds the complete boot image in memory from the S-records and sends it only if every record
// was good and at least one byte fell into the window. A damaged file is therefore refused before
// the device receives anything.
TcResult tcLoadBootProgram(TrackCommandContext& ctx, const std::string& path) {
    TcResult result;
    File file = openFile(path, "r");
    if (!file) {
        ctx.printf("BOOTLOAD UPDATE FAILURE: Error opening file: %s\n", path.c_str());
        result.fail(TcExceptionType::BadRequest, kTcSecondaryFileCannotOpen);
        return result;
    }
    std::vector<uint8_t> text;
    // The limit is beyond the size of any real file, so the return value has nothing to tell.
    readWhole(file.get(), text, SIZE_MAX / 2);
    // Prefilled so that addresses no record covers are sent with a defined value.
    std::vector<uint8_t> image(kBootImageSize, kBootImageFill);
    uint32_t length = 0;
    if (applySRecords(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                      image, length) != SRecordParse::Ok) {
        ctx.printf("BOOTLOAD UPDATE FAILURE: Bad S-record in file: %s\n", path.c_str());
        result.fail(TcExceptionType::BadRequest, kTcSecondaryFileCannotOpen);
        return result;
    }
    if (length == 0) {
        // Nothing for the window: flashing an erased boot program would brick the scanner.
        ctx.printf("BOOTLOAD UPDATE FAILURE: No boot program data in file: %s\n", path.c_str());
        result.fail(TcExceptionType::BadRequest, kTcSecondaryFileCannotOpen);
        return result;
    }
    ctx.printf("Begin Transfer of Bootload Data to device...\n");
    uint16_t chunk = 0;
    // Sends only up to the highest byte the records reached, not the whole window. Chunks count
    // from 0, so chunk 2 starts at offset 2 * kMaxTransferRecordBytes.
    for (uint32_t offset = 0; offset < length; offset += usb::kMaxTransferRecordBytes, ++chunk) {
        const uint32_t n = std::min<uint32_t>(usb::kMaxTransferRecordBytes, length - offset);
        const StepResult step =
            deviceStep(ctx, TrackDevice::TrackController,
                       bootChunkSetup(chunk, static_cast<uint16_t>(n)), image.data() + offset, n,
                       nullptr, 0, chunk == 0);
        if (step.outcome == StepOutcome::RequestFailed)
            ctx.printf("Error on Data Transfer Request - Bootload Update aborted\n");
        else if (!step.ok())
            ctx.printf("Error on Data Transfer Response - Bootload Update aborted\n");
        mapStandard(result, step);
        // Leaves before the success message; chunks already accepted are not taken back.
        if (!step.ok()) return result;
        ctx.printf("\rNow Transferring Bootload Data... Record Number %u ", chunk + 1u);
    }
    ctx.printf("SUCCESS: Bootload Updated\n");
    return result;
}

// Sends the file as one request, so at most its first kMaxTransferRecordBytes bytes travel. The
// table argument selects the feeder or the track table in tcTransferFile.
TcResult tcLoadMotorRampTable(TrackCommandContext& ctx, const std::string& path, uint16_t table) {
    TcResult result;
    File file = openFile(path, "rb");
    if (!file) {
        ctx.printf("LOAD TABLE FAILURE: Error opening file: %s\n", path.c_str());
        result.fail(TcExceptionType::BadRequest, kTcSecondaryFileCannotOpen);
        return result;
    }
    uint8_t data[usb::kMaxTransferRecordBytes];
    const std::size_t n = std::fread(data, 1, sizeof data, file.get());
    if (n == 0) {
        ctx.printf("LOAD TABLE FAILURE: Empty file: %s\n", path.c_str());
        result.fail(TcExceptionType::BadRequest, kTcSecondaryFileCannotOpen);
        return result;
    }
    standardStep(ctx, result, TrackDevice::TrackController,
                 motorRampTableSetup(table, static_cast<uint16_t>(n)), data,
                 static_cast<uint32_t>(n));
    return result;
}

// Picks the loader for a numeric file type. Reading types succeed without doing anything, and a
// number that matches no case falls out of the switch and is reported as an unknown request.
TcResult tcTransferFile(TrackCommandContext& ctx, uint32_t fileType, const std::string& path,
                        std::span<uint8_t> resultData) {
    TcResult result;
    switch (static_cast<TcFileType>(fileType)) {
    case TcFileType::FILE_RD_TRACE:
    case TcFileType::FILE_RD_FLASH_PROM: return result;
    case TcFileType::FILE_WR_LANVET: {
        uint8_t level = 0;
        result = tcLoadTrackProgram(ctx, path, level);
        // Written even if the load failed; the level is then whatever had been learned by that
        // point, starting from 0. The other file types leave resultData alone.
        if (!resultData.empty()) resultData[0] = level;
        return result;
    }
    case TcFileType::FILE_WR_TEB: return tcLoadTebProgram(ctx, path);
    case TcFileType::FILE_WR_FLASH_PROM: return tcLoadBootProgram(ctx, path);
    case TcFileType::FILE_WR_FPGA: return tcLoadLogic(ctx, path);
    case TcFileType::FILE_WR_MOTOR_RAMP_TBL_FDR:
        return tcLoadMotorRampTable(ctx, path, kMotorRampTableFeeder);
    case TcFileType::FILE_WR_MOTOR_RAMP_TBL_TRK:
        return tcLoadMotorRampTable(ctx, path, kMotorRampTableTrack);
    }
    result.fail(TcExceptionType::BadRequest, kTcSecondaryUnknownRequest);
    return result;
}

}  // namespace kvmgr
