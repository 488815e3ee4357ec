// Reading the devices' trace memory into files, and the text dump of the
// device's statistics block.
#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "managers/controller/commands/device_payloads.h"
#include "managers/controller/commands/track_commands.h"
#include "platform/paths.h"

namespace kvmgr {
namespace {

// Opening the file is tried again at once, without a pause between the attempts.
constexpr int kTraceFileCreateAttempts = 2;
// A trace memory bigger than this is not believed: the size word is garbage.
constexpr uint32_t kMaxDeviceTraceBytes = 16u * 1024 * 1024;

// Lets unique_ptr close the trace file on each of the early returns in readTrace.
struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr) std::fclose(file);
    }
};

// Asks the device for its trace size, then copies the memory to the file chunk by chunk. Nothing
// is reported to the caller: a failure ends the copy, and the file keeps the chunks written so
// far. The file is created before the device is asked, so a failed size request leaves it empty.
void readTrace(TrackCommandContext& ctx, const std::string& folder, std::string_view name,
               TrackDevice device) {
    std::string path = folder;
    // An empty folder gets no separator, which keeps the bare file name relative instead of
    // pointing it at the root.
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    path += name;
    const std::string resolved = platform::resolvePath(path);
    std::unique_ptr<std::FILE, FileCloser> file;
    for (int attempt = 0; attempt < kTraceFileCreateAttempts && !file; ++attempt)
        file.reset(std::fopen(resolved.c_str(), "wb"));
    if (!file) return;
    TcResult result;
    usb::Ep0Response response{};
    if (!standardStep(ctx, result, device, writeSetup(opcode::kTraceSize, 0), nullptr, 0, nullptr,
                      0, true, &response))
        return;
    // The size comes in the reply itself, not in a data stage. Capping it also keeps the offset
    // arithmetic below far from overflow.
    const uint32_t size = std::min(response.u32At<response::kWord>(), kMaxDeviceTraceBytes);
    std::array<uint8_t, usb::kMaxTransferRecordBytes> chunk{};
    for (uint32_t offset = 0; offset < size; offset += usb::kMaxTransferRecordBytes) {
        // The last chunk carries only the remainder. The record size bounds n, which is then
        // narrowed to the setup packet's 16-bit length.
        const uint32_t n = std::min<uint32_t>(usb::kMaxTransferRecordBytes, size - offset);
        // The first chunk is marked in the setup packet, in the step and in the result read; later
        // chunks continue the same transfer.
        const bool first = offset == 0;
        if (!standardStep(ctx, result, device, traceReadSetup(first, static_cast<uint16_t>(n)),
                          nullptr, 0, chunk.data(), n, first))
            return;
        std::fwrite(chunk.data(), 1, n, file.get());
        // Only the track controller has a result to fetch after each chunk. The chunk is already
        // in the file by then, so it is kept even when the result reports a failure.
        if (device == TrackDevice::TrackController && tcReadResult(ctx, first).failed()) return;
    }
}

// Returns the word as signed because the lines are printed with %d. There is no bounds check here;
// the caller must have checked the block size.
int32_t u32(std::span<const uint8_t> block, std::size_t at) {
    return static_cast<int32_t>(wire::loadLe32(block.data() + at));
}
int32_t counter(std::span<const uint8_t> block, std::size_t n) {
    return u32(block, kStatisticsCounterBase + n);
}

}  // namespace

void tcReadTrackTrace(TrackCommandContext& ctx, const std::string& folder) {
    readTrace(ctx, folder, kTrackTraceFile, TrackDevice::TrackController);
}

void tcReadTebTrace(TrackCommandContext& ctx, const std::string& folder) {
    readTrace(ctx, folder, kTebTraceFile, TrackDevice::Teb);
}

// Takes over the file: it is closed here both after a full dump and when the block is too short,
// so the caller must not use or close it afterwards.
void WriteMachineStatistics(std::FILE* file, std::span<const uint8_t> block) {
    if (file == nullptr) return;
    // One check ahead of the fixed offsets used below; a short block leaves the file without any
    // text.
    if (block.size() < kDeviceBlockSize) {
        std::fclose(file);
        return;
    }
    const auto f = [&](const char* format, int32_t value) { std::fprintf(file, format, value); };
    std::fputs("MACHINE STATISTICS\n\n", file);
    f("Version = %d\n", block[0]);
    f("Type = %d\n", block[1]);
    f("Length of data (including header) = %d\n", wire::loadLe16(block.data() + 2));
    f("Number of flash writes = %d\n", u32(block, 4));
    std::fputs("\n", file);
    f("Year = %d\n", wire::loadLe16(block.data() + 8));
    f("Month = %d\n", block[10]);
    f("Day = %d\n", block[11]);
    std::fputs("\n", file);
    f("Hour = %d\n", block[12]);
    f("Minute = %d\n", block[13]);
    f("Second = %d\n", block[14]);
    std::fputs("\n", file);
    // The milliseconds start at the odd offset 15, directly after the second at 14.
    f("Msec = %d\n", wire::loadLe16(block.data() + 15));
    struct Line {
        const char* format;
        std::size_t n;
    };
    // Offsets count from kStatisticsCounterBase in steps of four bytes. The list is not
    // contiguous: it passes over 46, and the word at 2 is printed separately as the power-on
    // minutes.
    static constexpr Line kFirst[] = {
        {"Documents Passed = %d\n", 6},
        {"DMA Failures = %d\n", 10},
        {"Flash CRC Failures = %d\n", 14},
        {"Flash Config Erasures = %d\n", 18},
        {"Flash Config Erasure Failures = %d\n", 22},
        {"Flash Config Read Failures = %d\n", 26},
        {"Flash Config Writes = %d\n", 30},
        {"Flash Config Write Failures = %d\n", 34},
        {"Flash Stats Erasures = %d\n", 38},
        {"Flash Stats Erasure Failures = %d\n", 42},
        {"Flash Stats Writes = %d\n", 50},
        {"Flash Stats Write Failures = %d\n", 54},
        {"IRQs with no handlers = %d\n", 58},
    };
    for (const Line& line : kFirst) f(line.format, counter(block, line.n));
    std::fputs("\n", file);
    const int32_t minutes = counter(block, 2);
    // Whole hours only: 125 minutes print as 125 (2 hours).
    std::fprintf(file, "Power On Minutes = %d (%d hours)\n", minutes, minutes / 60);
    static constexpr Line kSecond[] = {
        {"Table Load Errors = %d\n", 66},
        {"USB Bit Stuffing Errors (x 64K) = %d\n", 70},
        {"USB CRC Errors (x 64K) = %d\n", 74},
        {"USB Enumerations = %d\n", 78},
        {"USB Framing Errors (x 64K) = %d\n", 82},
        {"USB Stalled = %d\n", 86},
        {"USB Protocol Errors = %d\n", 90},
        {"USB Halted = %d\n", 94},
        {"USB Packets Dropped (x 64K) = %d\n", 98},
        {"USB Packets Successfully Received (x 64K) = %d\n", 102},
        {"USB Packets Successfully Transmitted (x 64K) = %d\n", 106},
        {"USB PID Field Errors (x 64K) = %d\n", 110},
        {"Flash Stats All Corrupted = %d\n", 114},
        {"Power Button Down (Zentor) = %d\n", 118},
        {"Power Button Up (Zentor) = %d\n", 122},
    };
    for (const Line& line : kSecond) f(line.format, counter(block, line.n));
    std::fputs("\n", file);
    const uint32_t crc = wire::loadLe32(block.data() + kStatisticsCrcOffset);
    // The same 32 bits twice, signed and in hex: 0xFFFFFFFF prints as -1 (0xffffffff). The value
    // is shown as stored and is not compared with the block.
    std::fprintf(file, "CRC = %d (0x%x)\n", static_cast<int32_t>(crc), crc);
    std::fclose(file);
}

}  // namespace kvmgr
