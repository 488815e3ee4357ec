// The two image sources of the manager (front and rear camera) and the
// operations through which the rest of the manager uses them: the restore of
// a side's calibration with its report files, the calibration of a side, and
// the capture of averaged scan lines. All run on the track-command thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "managers/controller/commands/tc_result.h"
#include "managers/imaging/camera_device.h"

namespace kvmgr {

class CImageSource;

// The current image sources; null before the first creation.
CImageSource* FrontImageSource();
CImageSource* RearImageSource();
CImageSource* ImageSourceForSide(uint32_t side);

// Reads the capability and feature records and replaces both sources with
// the classes of the scanner's hardware level. A failed capability read
// leaves the sources as they were and is returned.
TcResult CreateImageSources(CameraDevice& device);

// Whether the scanner has an ultraviolet camera: feature byte 4, or, when it
// is not reported (0xFF), the hardware level and the fitted configuration.
bool HasUvCamera(uint32_t hardwareLevel, uint8_t featureByte4);

struct CalibrationResultsOut {
    uint8_t topBottomThreshold = 0;
    uint8_t leftRightThreshold = 0;
    uint8_t desiredNormBlack = 0;
};

// Restores a side's stored calibration (and, unless the report is off,
// writes "cal_runtime.ini", the tables and the runtime log). A log path
// given: the levels are not sent to the camera.
TcResult GetCalibrationResults(CameraDevice& device, uint32_t side, uint8_t colourMode, bool reportOff,
                               const std::string* logPath, uint8_t grayModeByte, uint8_t colourModeByte,
                               CalibrationResultsOut* out = nullptr);
// Gray, then colour calibration of a side.
TcResult CalibrateCamera(CameraDevice& device, uint32_t side);
// n averaged lines of the side into out: one line in gray, red, green and
// blue lines in colour.
TcResult CaptureScanLines(CameraDevice& device, uint32_t side, uint8_t colourMode, uint16_t n,
                          std::span<uint8_t> out);

}  // namespace kvmgr
