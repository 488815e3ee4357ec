// The fixed-ratio reductions of one plane (CDocImage::Scale): a source plane
// whose lines are `stride` bytes apart gives newHeight lines of newWidth
// pixels, t source pixels to every s each way.
#pragma once

#include <array>
#include <cstdint>

namespace kvmgr {

// Whether t : s is one of the area-weighted ratios 4 : 5, 2 : 3 and 5 : 6.
bool IsWeightedRatio(int32_t t, int32_t s);

// The area-weighted ratios: each output pixel weighs the two by two source
// pixels its area overlaps (FixedKernelWeights).
void ScaleWeighted(const uint8_t* src, int32_t stride, uint8_t* dst, int32_t newWidth, int32_t newHeight, int32_t t,
                   int32_t s);
// 2 : 5: each output pixel takes 2.5 source pixels each way.
void ScaleTwoFifths(const uint8_t* src, int32_t stride, uint8_t* dst, int32_t newWidth, int32_t newHeight);
// 1 : s (s is 2 or 3): each output pixel is the mean of an s × s block.
void ScaleAverage(const uint8_t* src, int32_t stride, uint8_t* dst, int32_t newWidth, int32_t newHeight, int32_t s);

// The four weights (in 1/16384) of output pixel (kx, ky) of a t × t block of the
// weighted kernels 4 : 5, 2 : 3 and 5 : 6: top-left, top-right, bottom-left, bottom-right.
std::array<int32_t, 4> FixedKernelWeights(int32_t t, int32_t s, int32_t kx, int32_t ky);

}  // namespace kvmgr
