// Resolution reduction of document-image planes (CDocImage::Scale and
// CDocImage::ScaleGeneric) and the helpers they share.
#pragma once

#include <array>
#include <cstdint>

#include "managers/imaging/doc_image.h"

namespace kvmgr {

// Greatest common divisor (Euclid); 0 only when both are 0.
int32_t Gcd(int32_t a, int32_t b);

// After scaling: an end (or start) line at or past the new height, on a frame
// that begins (or ends) at line 0, becomes the last line; likewise the last column.
void ClampFrameToPlane(FrameRecord& f, int32_t newWidth, int32_t newHeight);

// The four weights (in 1/16384) of output pixel (kx, ky) of a t × t block of the
// weighted kernels 4 : 5, 2 : 3 and 5 : 6: top-left, top-right, bottom-left, bottom-right.
std::array<int32_t, 4> FixedKernelWeights(int32_t t, int32_t s, int32_t kx, int32_t ky);

}  // namespace kvmgr
