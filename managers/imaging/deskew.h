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

// Where the straightened document goes, from the frame and the two slopes:
// the document's rectangle is recovered from its skewed frame by its corners
// and turned about its near corner at the frame's first column (the leading
// one for s1 > 0, the trailing one otherwise), so that its near side, placed
// by the recorded near edges, becomes column 0, or a tab reaching beyond it
// does. Lines and columns are relative to the frame's lower document line
// and first column; the pre-pass has tried the first half of the rotation
// against the recorded near edge of each source line.
struct DeskewPlan {
    int32_t pivotLine = 0;        // the near corner turned about
    double pivotColumn = 0;       // where column 0 passes it, from the recorded near edges
    int32_t firstLine = 0;        // the straightened leading edge
    int32_t lastLine = 0;         // the straightened trailing edge, with R/10 lines below it
    int32_t lastColumn = 0;       // the far side with 4 × (R/10) columns beyond it, at most W − 1
    int32_t linesAbove = 0;       // track lines kept above the document, at most 10
    int32_t documentLines = 0;    // lines from the leading to the trailing edge
    int32_t corrections = 0;      // 6 for every failed pre-pass, spent during the rotation
    int32_t failedPasses = 0;
};
// frame: as RotateToDeskew gets it, lines ordered. near: first
// positions by source line (sourceLines entries), or null to skip the pre-pass.
DeskewPlan PlanDeskew(const FrameRecord& frame, double s1, const uint16_t* near, int32_t sourceLines);

// Rotates the document in source (lines of frame.work[kFrameLineLength]
// bytes) upright into destination, as CDocImage::Deskew asks: the leading
// end at s1's angle, corrected where the rotation would cut into the
// recorded near edge, the trailing end turned towards s2's angle.
int RotateToDeskew(const uint8_t* source, uint8_t* destination, FrameRecord& frame, const uint16_t* firstPositions,
                   const uint16_t* lastPositions, int32_t limit, int32_t minimumAngleTenths, double* angleDegrees,
                   double s1, double s2, int32_t sourceLines, std::size_t destinationBytes);

// Puts MeasureSkew and RotateToDeskew behind CDocImage::Deskew.
void InstallDeskewOperations();

}  // namespace kvmgr
