// The calibration kept in the scanner: sixteen tables per camera in a primary
// and an alternate copy. A restore reads a side's levels and reference lines
// and sends the levels to the camera; a passed calibration rewrites the
// tables it replaces and writes every other table back as it was read.
#include "managers/imaging/stored_calibration.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "managers/controller/usb/wire.h"
#include "managers/imaging/camera_parameters.h"
#include "managers/imaging/image_source.h"
#include "platform/paths.h"

namespace kvmgr {
namespace {

constexpr uint16_t kTables = 16;
constexpr uint16_t kCheckedTables = 12;  // 0 to 11 carry checksums
constexpr uint32_t kTableLine = 1296;    // pixels of a line table
constexpr uint16_t kGrayLevelsTable = 0, kGrayBlackTable = 1, kGrayWhiteTable = 2, kIniTextTable = 3;
constexpr uint16_t kColourLevelsTable = 4, kColourBlackTable = 5, kColourWhiteFirst = 6;
constexpr uint16_t kWideBlackTable = 10, kWideWhiteTable = 11;
constexpr uint32_t kRuntimeIniWaitMs = 100;
constexpr int kBlackRow = 0, kWhiteRow = 4;  // rows of the stored reference lines

bool checksumFailure(const TcResult& r) {
    return r.failed() && (r.exceptionType == static_cast<uint8_t>(TcExceptionType::FrontCamera) ||
                          r.exceptionType == static_cast<uint8_t>(TcExceptionType::RearCamera)) &&
           r.secondary == kTcSecondaryTableCheckFailed;
}

bool allErased(std::span<const uint8_t> block) {
    return std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0xFF; });
}

void storedLevelsRecord(uint8_t* out, const std::array<uint16_t, 6>& pulses, const uint8_t* levels,
                        uint16_t minDelay) {
    wire::storeLe16(out, pulses[kRedHigh]);
    wire::storeLe16(out + 2, pulses[kGreenHigh]);
    wire::storeLe16(out + 4, pulses[kBlueHigh]);
    std::memcpy(out + 6, levels, kLevelsRecordBytes);
    wire::storeLe16(out + 12, minDelay);
}

// A restore's table read: any failure, or a table that holds nothing, ends the restore.
bool readForRestore(CImageSource& s, uint16_t table, std::array<uint8_t, kCalibrationTableBytes>& block,
                    TcResult& out) {
    const TcResult r = ReadCalibrationTable(s, static_cast<uint16_t>(s.side), table, block);
    if (r.failed()) {
        out = r;
        return false;
    }
    // An erased table, checked (the warning) or not, holds no calibration.
    if (r.result == 1 || allErased(block)) {
        out = TcResult{};
        out.warn(s.side == 2 ? TcExceptionType::RearCamera : TcExceptionType::FrontCamera,
                 kTcSecondaryTableCheckFailed);
        return false;
    }
    return true;
}

}  // namespace

TcResult ReadCalibrationTable(CImageSource& source, uint16_t camera, uint16_t table, std::span<uint8_t> block) {
    if (source.device == nullptr) return TcResult{2, static_cast<uint8_t>(TcExceptionType::BadRequest), 2};
    TcResult r = source.device->readCalibrationTable(camera, table, false, true, block);
    if (checksumFailure(r)) r = source.device->readCalibrationTable(camera, table, true, true, block);
    return r;
}

TcResult SendLevels(CImageSource& s, const std::array<uint16_t, 6>& pulses, bool colour, uint8_t grayMode,
                    const uint8_t* levels, uint8_t normBlack, uint8_t colourMode) {
    std::array<uint8_t, kCameraLevelsPayloadBytes> payload{};
    payload[0] = colour ? 1 : 0;
    payload[1] = grayMode;
    for (int i = 0; i < 6; ++i) wire::storeLe16(payload.data() + 2 + 2 * i, pulses[i]);
    std::memcpy(payload.data() + 14, levels, kLevelsRecordBytes);
    const uint16_t pixels = s.device && s.device->sensorKind() == 2 ? 2592 : 1296;
    wire::storeLe16(payload.data() + 20, pixels);
    payload[22] = normBlack;
    payload[23] = colourMode;
    if (s.device == nullptr) return TcResult{2, static_cast<uint8_t>(TcExceptionType::BadRequest), 2};
    return s.device->setCameraLevels(static_cast<uint16_t>(s.side), payload);
}

void CImageSource::CalibrateLevels(TcResult* out, bool useIni, bool noLevels, uint8_t mode) {
    TcResult result;
    std::array<uint16_t, 6> pulses = iniPulseWidths;
    uint8_t* black = line(kRowBlack, kColourGray);
    uint8_t* white = line(kRowWhite, kColourGray);
    if (UseDefaultSettings != 0 || useIni) {
        SequencePulseWidths(pulses);
        std::memset(black, DesiredNormBlack, lineBytes);
        std::memset(white, DesiredNormWhite, lineBytes);
    } else {
        std::array<uint8_t, kCalibrationTableBytes> levels{}, blackTable{}, whiteTable{};
        if (!readForRestore(*this, kGrayLevelsTable, levels, result) ||
            !readForRestore(*this, kGrayBlackTable, blackTable, result) ||
            !readForRestore(*this, kGrayWhiteTable, whiteTable, result)) {
            if (out) *out = result;
            return;
        }
        std::array<uint8_t, kCalibrationTableBytes> wideBlack{}, wideWhite{};
        const bool wide = lineBytes > kTableLine;
        if (wide && (!readForRestore(*this, kWideBlackTable, wideBlack, result) ||
                     !readForRestore(*this, kWideWhiteTable, wideWhite, result))) {
            if (out) *out = result;
            return;
        }
        std::copy_n(levels.begin(), kStoredBlockBytes, storedLevels.begin());
        MinDelay = wire::loadLe16(levels.data() + 12);
        pulses[kRedHigh] = wire::loadLe16(levels.data());
        pulses[kGreenHigh] = wire::loadLe16(levels.data() + 2);
        pulses[kBlueHigh] = wire::loadLe16(levels.data() + 4);
        SequencePulseWidths(pulses);
        const uint32_t first = std::min(lineBytes, kTableLine);
        std::memcpy(black, blackTable.data(), first);
        std::memcpy(white, whiteTable.data(), first);
        if (wide) {
            std::memcpy(black + first, wideBlack.data(), std::min(lineBytes - first, kTableLine));
            std::memcpy(white + first, wideWhite.data(), std::min(lineBytes - first, kTableLine));
        }
        SetGains(levels.data() + 6, false);
        SetOffsets(levels.data() + 6, false);
        iniPulseWidths = pulses;
        workingPulseWidths = pulses;
        for (int c = 0; c < 3; ++c) {
            std::memcpy(line(kRowBlack, c), black, lineBytes);
            std::memcpy(line(kRowWhite, c), white, lineBytes);
        }
        const uint32_t keep = std::min(lineBytes, kStoredLineBytes);
        for (int c = 0; c < 4; ++c) {
            std::memcpy(storedLines[kBlackRow + c].data(), black, keep);
            std::memcpy(storedLines[kWhiteRow + c].data(), white, keep);
        }
        if (!LoadRuntimeIniFromFlash(*this)) MeasureNormWhite();
    }
    if (!noLevels) {
        uint8_t record[kLevelsRecordBytes];
        GetGainsOffsets(record, false);
        result = SendLevels(*this, pulses, false, mode, record, DesiredNormBlack, 0);
    }
    if (out) *out = result;
}

void CalibrateColorLevels(TcResult* out, CImageSource& s, bool useIni, bool noLevels, uint8_t mode) {
    TcResult result;
    std::array<uint16_t, 6> pulses = s.iniPulseWidths;
    if (s.UseDefaultSettings == 0 && !useIni) {
        std::array<std::array<uint8_t, kCalibrationTableBytes>, 5> t{};
        for (uint16_t i = 0; i < t.size(); ++i) {
            if (!readForRestore(s, static_cast<uint16_t>(kColourLevelsTable + i), t[i], result)) {
                if (out) *out = result;
                return;
            }
        }
        std::copy_n(t[0].begin(), kStoredBlockBytes, s.storedLevels.begin());
        const uint32_t n = std::min(s.lineBytes, kTableLine);
        // Black red from table 5, copied to every colour; white red, green, blue
        // from tables 6 to 8, and white gray from the green one.
        for (int c = 0; c < 4; ++c) {
            std::memcpy(s.storedLines[kBlackRow + c].data(), t[1].data(), n);
            std::memcpy(s.line(kRowBlack, c), t[1].data(), n);
        }
        for (int c = 0; c < 3; ++c) {
            std::memcpy(s.storedLines[kWhiteRow + c].data(), t[2 + c].data(), n);
            std::memcpy(s.line(kRowWhite, c), t[2 + c].data(), n);
        }
        std::memcpy(s.storedLines[kWhiteRow + 3].data(), t[3].data(), n);
        std::memcpy(s.line(kRowWhite, kColourGray), t[3].data(), n);
        if (!LoadRuntimeIniFromFlash(s)) s.MeasureNormWhite();
        s.SetGains(t[0].data() + 6, false);
        s.SetOffsets(t[0].data() + 6, false);
        const uint16_t delay = wire::loadLe16(t[0].data() + 12);
        for (int c = 0; c < 3; ++c) {
            pulses[2 * c] = delay;
            pulses[2 * c + 1] = wire::loadLe16(t[0].data() + 2 * c);
        }
        s.iniPulseWidths = pulses;
        s.workingPulseWidths = pulses;
    }
    if (!noLevels) {
        uint8_t record[kLevelsRecordBytes];
        s.GetGainsOffsets(record, false);
        result = SendLevels(s, pulses, true, 0, record, s.DesiredNormBlack, mode);
    }
    if (out) *out = result;
}

bool LoadRuntimeIniFromFlash(CImageSource& s) {
    s.runtimeIniFromFlash = 0;
    const std::string manager = s.device ? s.device->managerFolder() : std::string();
    const std::string path = manager + (s.side == 2 ? "\\HVE\\rear_cal_runtime.ini" : "\\HVE\\front_cal_runtime.ini");
    std::FILE* file = std::fopen(platform::resolvePath(path).c_str(), "wb");
    std::array<uint8_t, kCalibrationTableBytes> block{};
    block.fill(0xFF);
    const TcResult r = s.device ? s.device->readCalibrationTable(static_cast<uint16_t>(s.side), kIniTextTable, false,
                                                                  true, block)
                                : TcResult{2, 0, 0};
    if (r.failed() || block[0] == 0xFF) {
        if (file) std::fclose(file);
        return false;
    }
    const auto end = std::find(block.begin(), block.begin() + kStoredBlockBytes, uint8_t{0});
    if (file) {
        std::fwrite(block.data(), 1, static_cast<std::size_t>(end - block.begin()), file);
        std::fclose(file);
    }
    if (s.device) s.device->wait(kRuntimeIniWaitMs);
    s.LoadParameters(path, (s.device ? s.device->writeRoot() : std::string()) + "\\BIN\\Device.ini");
    s.runtimeIniFromFlash = 1;
    return true;
}

TcResult SaveCalibrationToFlash(CImageSource& s) {
    s.Print("\nSaving calibration data to flash");
    TcResult result;
    if (s.device == nullptr) return TcResult{2, static_cast<uint8_t>(TcExceptionType::BadRequest), 2};
    struct Slot {
        std::array<uint8_t, kCalibrationTableBytes> data{};
        TcResult read{};
        bool replaced = false;
        bool write = true;
    };
    std::array<std::array<Slot, kTables>, 2> image{};
    const uint16_t own = s.side == 2 ? 2 : 1;
    const bool wide = s.lineBytes > kTableLine;
    const auto replaced = [&](uint16_t table) {
        if (s.colourMode == 0)
            return table == kGrayLevelsTable || table == kGrayBlackTable || table == kGrayWhiteTable ||
                   (wide && (table == kWideBlackTable || table == kWideWhiteTable));
        return table >= kColourLevelsTable && table <= kColourWhiteFirst + 2;
    };
    for (uint16_t camera = 1; camera <= 2; ++camera) {
        for (uint16_t table = 0; table < kTables; ++table) {
            Slot& slot = image[camera - 1][table];
            if (camera == own && replaced(table)) {
                slot.replaced = true;
                continue;
            }
            slot.data.fill(0xFF);
            slot.read = ReadCalibrationTable(s, camera, table, slot.data);
            // A table whose transfer failed delivered nothing to write back.
            if (slot.read.failed() && !checksumFailure(slot.read)) slot.write = false;
        }
    }
    auto& mine = image[own - 1];
    uint8_t levels[kLevelsRecordBytes];
    s.GetGainsOffsets(levels, false);
    const auto lineTable = [&](uint16_t table, const uint8_t* line, uint32_t from) {
        mine[table].data.fill(0);
        if (from < s.lineBytes) std::memcpy(mine[table].data.data(), line + from, std::min(s.lineBytes - from, kTableLine));
    };
    if (s.colourMode == 0) {
        mine[kGrayLevelsTable].data.fill(0);
        storedLevelsRecord(mine[kGrayLevelsTable].data.data(), s.workingPulseWidths, levels, s.MinDelay);
        lineTable(kGrayBlackTable, s.line(kRowBlack, kColourGray), 0);
        lineTable(kGrayWhiteTable, s.line(kRowWhite, kColourGray), 0);
        if (wide) {
            lineTable(kWideBlackTable, s.line(kRowBlack, kColourGray), kTableLine);
            lineTable(kWideWhiteTable, s.line(kRowWhite, kColourGray), kTableLine);
        }
    } else {
        mine[kColourLevelsTable].data.fill(0);
        storedLevelsRecord(mine[kColourLevelsTable].data.data(), s.workingPulseWidths, levels, s.MinDelay);
        lineTable(kColourBlackTable, s.line(kRowBlack, 0), 0);
        for (int c = 0; c < 3; ++c) lineTable(static_cast<uint16_t>(kColourWhiteFirst + c), s.line(kRowWhite, c), 0);
    }
    for (bool alternate : {false, true}) {
        for (uint16_t camera = 1; camera <= 2; ++camera) {
            for (uint16_t table = 0; table < kTables; ++table) {
                Slot& slot = image[camera - 1][table];
                if (!slot.write) continue;
                const bool checked = table < kCheckedTables;
                const bool checksum = checked && (slot.replaced || slot.read.isClean() || slot.read.result == 0);
                std::array<uint8_t, kCalibrationTableBytes> copy = slot.data;
                const TcResult w = s.device->writeCalibrationTable(camera, table, copy, alternate, checksum);
                if (checked && w.result != 0) {
                    if (w.failed())
                        result.fail(static_cast<TcExceptionType>(w.exceptionType), w.secondary);
                    else
                        result.warn(static_cast<TcExceptionType>(w.exceptionType), w.secondary);
                }
            }
        }
    }
    return result;
}

}  // namespace kvmgr
