// One region of interest of the alternate thresholds, as the document list
// defines it and a document's record keeps it.
#pragma once

#include <cstdint>

namespace kvmgr {

// In tenths of an inch: X from the end of the line backwards, Y from the
// first line; the threshold is the region's own level.
struct AltThresholdRegion {
    int32_t x1, y1, x2, y2, threshold;
};

}  // namespace kvmgr
