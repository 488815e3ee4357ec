// Skew measurement of a document's edge profiles and the rotation that
// straightens the white plane. CDocImage::Deskew calls them through the
// operations InstallDeskewOperations puts in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "managers/imaging/doc_image.h"

namespace kvmgr {

inline constexpr double kDegreesPerRadian = 57.2737686139748;
inline constexpr int kMaxFitPoints = 128;
inline constexpr int32_t kFitRefused = 51546;
inline constexpr double kMaxDeskewDegrees = 8.0;
inline constexpr uint8_t kDeskewBackground = 20;
inline constexpr int32_t kLinesAboveDocument = 10;

enum RotateResult : int { kRotated = 0, kTooSkewed = 1, kBelowMinimum = 2 };

// Least-squares line y = c0 + c1 x: 1000 × atan(c1) rounded half away from
// zero; kFitRefused (outputs untouched) for n < 3 or n ≥ 128.
int32_t FitLine(const double* x, const double* y, int n, double* meanSquaredResidual, double* slope);

// Skew of a profile (line numbers at first + step × i) in tenths of a degree;
// points further than twice the mean absolute deviation (at least 3) from the
// median are left out. kSkewNotMeasured when the fit is refused.
int16_t MeasureSkew(const int32_t* profile, int32_t count, int32_t step, int32_t first, double* meanSquaredResidual,
                    double* slope, int32_t* angleMilliradians);

// Rotates the document in source (lines of frame.work[kFrameLineLength]
// bytes) upright into destination, as CDocImage::Deskew asks.
int RotateToDeskew(const uint8_t* source, uint8_t* destination, FrameRecord& frame, const uint16_t* firstPositions,
                   const uint16_t* lastPositions, int32_t limit, int32_t minimumAngleTenths, double* angleDegrees,
                   double s1, double s2, int32_t sourceLines, std::size_t destinationBytes);

// Puts MeasureSkew and RotateToDeskew behind CDocImage::Deskew.
void InstallDeskewOperations();

}  // namespace kvmgr
