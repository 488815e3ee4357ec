// Document edges in the raw planes, the deskew preparation and the code-line
// band check (members of CDocImage, in doc_edges.cpp), and the seams they use:
// the skew measurement and rotation, and the manager's trace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "managers/imaging/doc_image.h"

namespace kvmgr {

inline constexpr int32_t kDocumentColumnStep = 30;  // positions between sampled columns
inline constexpr int32_t kFirstSampledColumn = 70;
inline constexpr int32_t kReferenceProfileBoost = 10;    // added after a rotation
inline constexpr int32_t kReferenceProfileBoosted = 1032;  // entries that get it
inline constexpr int kTraceOuterClearBand = 533;
inline constexpr int kTraceCodeLinePresent = 534;
inline constexpr int kTraceInnerClearBand = 535;

// What the skew measurement returns for a profile it cannot fit.
inline constexpr int16_t kSkewNotMeasured = -29535;

// The skew measurement and the rotation the deskew step calls. Installed once
// before the image threads start; until then the rotation never rotates.
struct DeskewOperations {
    // Returns the skew in tenths of a degree; sets the slope of the fitted line.
    std::function<int16_t(const int32_t* profile, int32_t count, int32_t step, int32_t first,
                          double* meanSquaredResidual, double* slope, int32_t* angleMilliradians)>
        measureSkew;
    // 0: rotated into destination; 1: too skewed, or the result would not
    // fit destinationBytes; 2: below the minimum angle. sourceLines: lines of
    // the source and entries of the two position arrays.
    std::function<int(const uint8_t* source, uint8_t* destination, FrameRecord& frameCopy,
                      const uint16_t* firstPositions, const uint16_t* lastPositions, int32_t limit,
                      int32_t minimumAngleTenths, double* angleDegrees, double s1, double s2,
                      int32_t sourceLines, std::size_t destinationBytes)>
        rotateToDeskew;
};
void SetDeskewOperations(DeskewOperations operations);

// The manager's TraceEvent, for the imaging code; installed with the trace.
using ImagingTraceHook = std::function<void(int id, uint32_t data1, uint32_t data2, uint32_t data3)>;
void SetImagingTraceHook(ImagingTraceHook hook);

// Where column sampling starts and how many columns it takes for a frame's
// first and last column; false when the window is empty.
bool DocumentColumnWindow(int32_t firstColumn, int32_t lastColumn, int32_t width, int32_t* start,
                          int32_t* count);

// Regularises an edge profile before its skew is measured: which = 0 for the
// first-line profile (a valley), 1 for the last-line one (a hill).
void RegulariseEdgeProfile(int32_t* profile, int32_t n, int which);

}  // namespace kvmgr
