// The fixed-ratio reductions: area-weighted 4 : 5, 2 : 3 and 5 : 6, 2 : 5, and
// block means.
#include "managers/imaging/scale_kernels.h"

#include <algorithm>
#include <cstddef>

#include "managers/imaging/kernel_ranges.h"
#include "managers/imaging/pixel_kernels.h"

namespace kvmgr {

namespace {

constexpr int kWeightShift = 14;  // weights in 1/16384
constexpr int32_t kWeightUnit = 1 << kWeightShift;

// Output pixel k of a block covers [k·s/t, (k + 1)·s/t): source pixel a and
// a + 1 with overlaps f0 and f1, which add up to s.
struct Overlap {
    int32_t first;
    int32_t f0, f1;
};

Overlap overlapOf(int32_t k, int32_t t, int32_t s) {
    const int32_t a = k * s / t;
    const int32_t f0 = (a + 1) * t - k * s;
    return {a, f0, s - f0};
}

// Four weights of one output pixel (products of the one-dimensional overlaps),
// truncated to 1/16384 with the shortfall given to the smallest.
std::array<int32_t, 4> blockWeights(const Overlap& x, const Overlap& y, int32_t s) {
    const int64_t den = static_cast<int64_t>(s) * s;
    const int32_t fy[2] = {y.f0, y.f1};
    const int32_t fx[2] = {x.f0, x.f1};
    std::array<int32_t, 4> w{};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            w[2 * r + c] = static_cast<int32_t>(kWeightUnit * static_cast<int64_t>(fy[r]) * fx[c] / den);
    const int32_t shortfall = kWeightUnit - (w[0] + w[1] + w[2] + w[3]);
    const int32_t smallest = *std::min_element(w.begin(), w.end());
    int ties = 0;
    for (int32_t v : w) ties += v == smallest ? 1 : 0;
    const int share = std::min(ties, 2);
    int given = 0;
    for (auto& v : w) {
        if (v != smallest || given == share) continue;
        v += shortfall / share + (given == 0 ? shortfall % share : 0);
        ++given;
    }
    return w;
}

// What a reduction reads, `rows` source lines of `columns` bytes, and writes:
// its whole output.
void reductionRanges(const uint8_t* src, int32_t stride, int32_t rows, int32_t columns, uint8_t* dst,
                     int32_t newWidth, int32_t newHeight) {
    pixels::KernelReadsRows(src, stride, rows, static_cast<std::size_t>(columns));
    pixels::KernelWrites(dst, static_cast<std::size_t>(newWidth) * static_cast<std::size_t>(newHeight));
}

// Writes newHeight lines of newWidth pixels; source lines are `stride` long.
// The ratio is a template argument so that the phase of a pixel costs no division.
template <int32_t t, int32_t s>
void weightedKernel(const uint8_t* src, int32_t stride, uint8_t* dst, int32_t newWidth, int32_t newHeight) {
    Overlap phase[t];
    std::array<int32_t, 4> weights[t][t];
    for (int k = 0; k < t; ++k) phase[k] = overlapOf(k, t, s);
    for (int ky = 0; ky < t; ++ky)
        for (int kx = 0; kx < t; ++kx) weights[ky][kx] = blockWeights(phase[kx], phase[ky], s);
    const int32_t wholeBlocks = newWidth / t;
    if (newWidth > 0 && newHeight > 0) {
        // The last output pixel of a line, and the last line, read furthest.
        const int32_t lastX = newWidth - 1, lastY = newHeight - 1;
        reductionRanges(src, stride, (lastY / t) * s + phase[lastY % t].first + 2,
                        (lastX / t) * s + phase[lastX % t].first + 2, dst, newWidth, newHeight);
    }
    for (int32_t oy = 0; oy < newHeight; ++oy) {
        const int32_t ky = oy % t;
        const int32_t sy = (oy / t) * s + phase[ky].first;
        const uint8_t* l0 = src + static_cast<std::size_t>(sy) * stride;
        const uint8_t* l1 = l0 + stride;
        uint8_t* out = dst + static_cast<std::size_t>(oy) * newWidth;
        const auto pixel = [&](int32_t kx, int32_t sx) {
            const auto& w = weights[ky][kx];
            const int32_t sum = w[0] * l0[sx] + w[1] * l0[sx + 1] + w[2] * l1[sx] + w[3] * l1[sx + 1];
            return static_cast<uint8_t>(sum >> kWeightShift);
        };
        if constexpr (t == 2 && s == 3) {
            pixels::ScaleTwoThirdsLine(l0, l1, out, newWidth, weights[ky][0].data(), weights[ky][1].data());
            continue;
        }
        int32_t ox = 0;
        for (int32_t b = 0; b < wholeBlocks; ++b)
            for (int32_t kx = 0; kx < t; ++kx, ++ox) out[ox] = pixel(kx, b * s + phase[kx].first);
        for (int32_t kx = 0; ox < newWidth; ++kx, ++ox) out[ox] = pixel(kx, wholeBlocks * s + phase[kx].first);
    }
}

template <int32_t s>
void averageKernel(const uint8_t* src, int32_t stride, uint8_t* dst, int32_t newWidth, int32_t newHeight) {
    if (newWidth > 0 && newHeight > 0)
        reductionRanges(src, stride, newHeight * s, newWidth * s, dst, newWidth, newHeight);
    for (int32_t oy = 0; oy < newHeight; ++oy) {
        const uint8_t* line = src + static_cast<std::size_t>(oy) * s * stride;
        uint8_t* out = dst + static_cast<std::size_t>(oy) * newWidth;
        for (int32_t ox = 0; ox < newWidth; ++ox) {
            int32_t sum = 0;
            for (int r = 0; r < s; ++r)
                for (int c = 0; c < s; ++c) sum += line[static_cast<std::size_t>(r) * stride + ox * s + c];
            out[ox] = static_cast<uint8_t>(s == 2 ? sum >> 2 : sum / 9);
        }
    }
}

}  // namespace

bool IsWeightedRatio(int32_t t, int32_t s) {
    return (t == 4 && s == 5) || (t == 2 && s == 3) || (t == 5 && s == 6);
}

void ScaleWeighted(const uint8_t* src, int32_t stride, uint8_t* dst, int32_t newWidth, int32_t newHeight, int32_t t,
                   int32_t s) {
    if (t == 2 && s == 3)
        weightedKernel<2, 3>(src, stride, dst, newWidth, newHeight);
    else if (t == 4 && s == 5)
        weightedKernel<4, 5>(src, stride, dst, newWidth, newHeight);
    else
        weightedKernel<5, 6>(src, stride, dst, newWidth, newHeight);
}

// A half pixel counts by a shift.
void ScaleTwoFifths(const uint8_t* src, int32_t stride, uint8_t* dst, int32_t newWidth, int32_t newHeight) {
    // [output phase][source offset]: shift of the one-dimensional weight.
    static constexpr int kOffset[2] = {0, 2};
    static constexpr int kShift[2][3] = {{0, 0, 1}, {1, 0, 0}};
    if (newWidth > 0 && newHeight > 0) {
        const int32_t lastX = newWidth - 1, lastY = newHeight - 1;
        reductionRanges(src, stride, (lastY >> 1) * 5 + kOffset[lastY & 1] + 3,
                        (lastX >> 1) * 5 + kOffset[lastX & 1] + 3, dst, newWidth, newHeight);
    }
    for (int32_t oy = 0; oy < newHeight; ++oy) {
        const int ky = oy & 1;
        const int32_t sy = (oy >> 1) * 5 + kOffset[ky];
        uint8_t* out = dst + static_cast<std::size_t>(oy) * newWidth;
        for (int32_t ox = 0; ox < newWidth; ++ox) {
            const int kx = ox & 1;
            const int32_t sx = (ox >> 1) * 5 + kOffset[kx];
            int32_t sum = 0;
            for (int r = 0; r < 3; ++r) {
                const uint8_t* line = src + static_cast<std::size_t>(sy + r) * stride + sx;
                for (int c = 0; c < 3; ++c) sum += line[c] >> (kShift[ky][r] + kShift[kx][c]);
            }
            out[ox] = static_cast<uint8_t>(sum * 4 / 25);
        }
    }
}

void ScaleAverage(const uint8_t* src, int32_t stride, uint8_t* dst, int32_t newWidth, int32_t newHeight, int32_t s) {
    if (s == 2)
        averageKernel<2>(src, stride, dst, newWidth, newHeight);
    else
        averageKernel<3>(src, stride, dst, newWidth, newHeight);
}

std::array<int32_t, 4> FixedKernelWeights(int32_t t, int32_t s, int32_t kx, int32_t ky) {
    return blockWeights(overlapOf(kx, t, s), overlapOf(ky, t, s), s);
}

}  // namespace kvmgr
