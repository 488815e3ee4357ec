// The calibration kept in the scanner's tables (CalibrateLevels, slot 19 of
// CImageSource, is the gray restore).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "managers/controller/commands/tc_result.h"

namespace kvmgr {

class CImageSource;

// One table, from the alternate copy when the primary fails its checksum.
TcResult ReadCalibrationTable(CImageSource& source, uint16_t camera, uint16_t table, std::span<uint8_t> block);
// The colour restore of a side's calibration.
void CalibrateColorLevels(TcResult* out, CImageSource& source, bool useIni, bool noLevels, uint8_t mode);
// Rewrites every table of both cameras with this side's new values.
TcResult SaveCalibrationToFlash(CImageSource& source);
// Loads the parameters from the INI text of table 3 when it holds one.
bool LoadRuntimeIniFromFlash(CImageSource& source);
// The levels command (opcode 19) of the side's camera.
TcResult SendLevels(CImageSource& source, const std::array<uint16_t, 6>& pulses, bool colour, uint8_t grayMode,
                    const uint8_t* levels, uint8_t normBlack, uint8_t colourMode);

}  // namespace kvmgr
