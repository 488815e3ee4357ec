// Resolution reduction of document-image planes (CDocImage::Scale and
// CDocImage::ScaleGeneric) and the helpers they share; the kernels of the
// fixed ratios are in scale_kernels.h.
#pragma once

#include <array>
#include <cstdint>

#include "managers/imaging/doc_image.h"
#include "managers/imaging/scale_kernels.h"

namespace kvmgr {

// Greatest common divisor (Euclid); 0 only when both are 0.
int32_t Gcd(int32_t a, int32_t b);

// After scaling: an end (or start) line at or past the new height, on a frame
// that begins (or ends) at line 0, becomes the last line; likewise the last column.
void ClampFrameToPlane(FrameRecord& f, int32_t newWidth, int32_t newHeight);

}  // namespace kvmgr
