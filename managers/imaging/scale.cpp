// Resolution reduction of one plane by fixed area-weighted kernels, and the
// general resampler that first equalises a plane whose two resolutions differ.
#include "managers/imaging/scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "managers/imaging/pixel_kernels.h"

namespace kvmgr {

namespace {

constexpr int kWeightShift = 14;                        // fixed kernels: weights in 1/16384
constexpr int32_t kWeightUnit = 1 << kWeightShift;
constexpr int32_t kGenericUnit = 128;                   // general resampler: weights in 1/128
constexpr int kGenericMaxPeriod = 6;
constexpr int kGenericMaxGiveBack = 4;

bool isWeightedRatio(int32_t t, int32_t s) {
    return (t == 4 && s == 5) || (t == 2 && s == 3) || (t == 5 && s == 6);
}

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

void weightedKernel(const uint8_t* src, int32_t stride, uint8_t* dst, int32_t newWidth, int32_t newHeight,
                    int32_t t, int32_t s) {
    if (t == 2 && s == 3)
        weightedKernel<2, 3>(src, stride, dst, newWidth, newHeight);
    else if (t == 4 && s == 5)
        weightedKernel<4, 5>(src, stride, dst, newWidth, newHeight);
    else
        weightedKernel<5, 6>(src, stride, dst, newWidth, newHeight);
}

// 2 : 5: each output pixel takes 2.5 source pixels each way; a half pixel
// counts by a shift.
void twoFifthsKernel(const uint8_t* src, int32_t stride, uint8_t* dst, int32_t newWidth, int32_t newHeight) {
    // [output phase][source offset]: shift of the one-dimensional weight.
    static constexpr int kOffset[2] = {0, 2};
    static constexpr int kShift[2][3] = {{0, 0, 1}, {1, 0, 0}};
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

template <int32_t s>
void averageKernel(const uint8_t* src, int32_t stride, uint8_t* dst, int32_t newWidth, int32_t newHeight) {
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

void averageKernel(const uint8_t* src, int32_t stride, uint8_t* dst, int32_t newWidth, int32_t newHeight,
                   int32_t s) {
    if (s == 2)
        averageKernel<2>(src, stride, dst, newWidth, newHeight);
    else
        averageKernel<3>(src, stride, dst, newWidth, newHeight);
}

// ---- General resampler --------------------------------------------------------------

// One direction of the resampler: whether an output is emitted at each phase of
// the period, and the overlaps of its previous and current source pixel, which
// add up to the phase's denominator.
struct GenericDirection {
    int32_t t = 1, s = 1;
    bool emits[kGenericMaxPeriod] = {};
    int32_t previous[kGenericMaxPeriod] = {};
    int32_t current[kGenericMaxPeriod] = {};
    int32_t denominator[kGenericMaxPeriod] = {};
};

bool genericDirection(int32_t target, int32_t source, GenericDirection& d) {
    const int32_t g = std::gcd(target, source);
    d.t = target / g;
    d.s = source / g;
    if (d.t == 1 && d.s == 1) {
        d.emits[0] = true;
        d.current[0] = d.denominator[0] = 1;
        return true;
    }
    if (d.s - d.t == 1 && d.s <= kGenericMaxPeriod) {
        // Output j covers [j·s/t, (j + 1)·s/t): pixels j and j + 1, emitted at phase j + 1.
        for (int32_t j = 0; j < d.t; ++j) {
            const int32_t p = j + 1;
            d.emits[p] = true;
            d.previous[p] = (j + 1) * d.t - j * d.s;
            d.current[p] = d.s - d.previous[p];
            d.denominator[p] = d.s;
        }
        return true;
    }
    if (d.t == 3 && d.s == 5) {
        // Output j covers [5j/3, 5(j + 1)/3); the middle one also touches pixel 3,
        // which its pair (pixels 1 and 2) leaves out. Overlaps in thirds.
        static constexpr int kPhase[3] = {1, 2, 4};
        static constexpr int kPrevious[3] = {3, 1, 2};
        static constexpr int kCurrent[3] = {2, 3, 3};
        for (int j = 0; j < 3; ++j) {
            const int p = kPhase[j];
            d.emits[p] = true;
            d.previous[p] = kPrevious[j];
            d.current[p] = kCurrent[j];
            d.denominator[p] = kPrevious[j] + kCurrent[j];
        }
        return true;
    }
    return false;
}

// Weights (prev line prev pixel, prev line cur pixel, cur line prev pixel, cur
// line cur pixel) in 1/128, the shortfall given back to the largest remainders.
std::array<int32_t, 4> genericWeights(const GenericDirection& x, int px, const GenericDirection& y, int py) {
    const int64_t den = static_cast<int64_t>(x.denominator[px]) * y.denominator[py];
    const int32_t fy[2] = {y.previous[py], y.current[py]};
    const int32_t fx[2] = {x.previous[px], x.current[px]};
    std::array<int32_t, 4> w{};
    std::array<int64_t, 4> remainder{};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) {
            const int64_t exact = static_cast<int64_t>(kGenericUnit) * fy[r] * fx[c];
            w[2 * r + c] = static_cast<int32_t>(exact / den);
            remainder[2 * r + c] = exact % den;
        }
    int32_t shortfall = kGenericUnit - (w[0] + w[1] + w[2] + w[3]);
    for (int n = 0; n < kGenericMaxGiveBack && shortfall > 0; ++n, --shortfall) {
        const auto largest = static_cast<std::size_t>(
            std::max_element(remainder.begin(), remainder.end()) - remainder.begin());
        ++w[largest];
        remainder[largest] -= den;
    }
    return w;
}

int32_t scaleRoundHalfUp(double v) { return static_cast<int32_t>(std::floor(v + 0.5)); }

}  // namespace

int32_t Gcd(int32_t a, int32_t b) {
    a = std::abs(a);
    b = std::abs(b);
    while (b != 0) {
        const int32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

std::array<int32_t, 4> FixedKernelWeights(int32_t t, int32_t s, int32_t kx, int32_t ky) {
    return blockWeights(overlapOf(kx, t, s), overlapOf(ky, t, s), s);
}

bool CDocImage::ScaleGeneric(int32_t currentHorizontal, int32_t currentVertical, int32_t targetHorizontal,
                             int32_t targetVertical, int slot) {
    if (targetVertical == 0) targetVertical = targetHorizontal;
    if (targetHorizontal < 1 || targetVertical < 1 || currentHorizontal < 1 || currentVertical < 1) return false;
    if (slot < 0 || slot >= kPlaneSlotCount) return false;
    if (currentHorizontal == targetHorizontal && currentVertical == targetVertical) return true;
    if (!plane[slot]) return true;
    GenericDirection dx, dy;
    if (!genericDirection(targetHorizontal, currentHorizontal, dx) ||
        !genericDirection(targetVertical, currentVertical, dy))
        return false;
    const int32_t bytesPerPixel = (slot == kSlotWhite && interleaved && bmpInfo.bitsPerPixel == 24) ? 3 : 1;
    const int32_t W = std::max(0, width[slot]);
    const int32_t H = std::abs(height[slot]);
    const int32_t newWidth = scaleRoundHalfUp(static_cast<double>(W) * dx.t / dx.s);
    std::array<int32_t, 4> weights[kGenericMaxPeriod][kGenericMaxPeriod];
    for (int py = 0; py < dy.s; ++py)
        for (int px = 0; px < dx.s; ++px)
            if (dy.emits[py] && dx.emits[px]) weights[py][px] = genericWeights(dx, px, dy, py);
    const std::size_t stride = static_cast<std::size_t>(W) * bytesPerPixel;
    const std::size_t newStride = static_cast<std::size_t>(newWidth) * bytesPerPixel;
    const std::size_t emittedLines = static_cast<std::size_t>(H) / dy.s * dy.t + dy.t;
    if (newStride * emittedLines > scratchCapacityFor(slot) || scratchFor(slot) == nullptr) return false;
    const uint8_t* src = plane[slot].get();
    uint8_t* dst = scratchFor(slot);
    int32_t outLines = 0;
    for (int32_t line = 0; line < H; ++line) {
        const int py = line % dy.s;
        if (!dy.emits[py]) continue;
        const uint8_t* cur = src + static_cast<std::size_t>(line) * stride;
        const uint8_t* prev = line > 0 ? cur - stride : cur;
        uint8_t* out = dst + static_cast<std::size_t>(outLines) * newStride;
        int32_t written = 0;
        for (int32_t x = 0; x < W && written < newWidth; ++x) {
            const int px = x % dx.s;
            if (!dx.emits[px]) continue;
            const int32_t xp = x > 0 ? x - 1 : x;
            const auto& w = weights[py][px];
            for (int32_t c = 0; c < bytesPerPixel; ++c) {
                const std::size_t i = static_cast<std::size_t>(x) * bytesPerPixel + c;
                const std::size_t ip = static_cast<std::size_t>(xp) * bytesPerPixel + c;
                const int32_t sum = w[0] * prev[ip] + w[1] * prev[i] + w[2] * cur[ip] + w[3] * cur[i];
                out[static_cast<std::size_t>(written) * bytesPerPixel + c] = static_cast<uint8_t>(sum / kGenericUnit);
            }
            ++written;
        }
        // The rounded width may run one past the last emitted pixel: repeat it.
        for (; written < newWidth; ++written)
            for (int32_t c = 0; c < bytesPerPixel; ++c)
                out[static_cast<std::size_t>(written) * bytesPerPixel + c] =
                    written > 0 ? out[static_cast<std::size_t>(written - 1) * bytesPerPixel + c] : 0;
        ++outLines;
    }
    swapWithScratch(slot);
    const double columnRatio = static_cast<double>(dx.t) / dx.s;
    const double lineRatio = static_cast<double>(dy.t) / dy.s;
    width[slot] = newWidth;
    height[slot] = outLines;
    dataSize[slot] = static_cast<int32_t>(newStride) * outLines;
    bmpInfo.width = newWidth;
    bmpInfo.height = outLines;
    FrameRecord& f = frame[slot];
    const double cr = transposed[slot] ? lineRatio : columnRatio;
    const double lr = transposed[slot] ? columnRatio : lineRatio;
    f.firstColumn = 0;
    f.lastColumn = scaleRoundHalfUp(f.lastColumn * cr);
    f.startLine = scaleRoundHalfUp(f.startLine * lr);
    f.endLine = scaleRoundHalfUp(f.endLine * lr);
    ClampFrameToPlane(f, newWidth, outLines);
    horizontalResolution[slot] = targetHorizontal;
    verticalResolution[slot] = targetVertical;
    bmpInfo.xPelsPerMeter = scaleRoundHalfUp(targetHorizontal * kInchesPerMetre);
    bmpInfo.yPelsPerMeter = scaleRoundHalfUp(targetVertical * kInchesPerMetre);
    return true;
}

void ClampFrameToPlane(FrameRecord& f, int32_t newWidth, int32_t newHeight) {
    if (f.startLine == 0 && f.endLine >= newHeight)
        f.endLine = newHeight - 1;
    else if (f.endLine == 0 && f.startLine >= newHeight)
        f.startLine = newHeight - 1;
    if (f.lastColumn >= newWidth) f.lastColumn = newWidth - 1;
}

bool CDocImage::Scale(int32_t a, int32_t b, int slot) {
    if (slot < 0 || slot >= kPlaneSlotCount) return false;
    const int32_t w = b != 0 ? b : a;
    int32_t y = verticalResolution[slot];
    int32_t x = horizontalResolution[slot];
    if (x == 0) x = y;
    if (x != 0 && y != 0 && x != y) {
        const int32_t low = std::min(x, y);
        if (!ScaleGeneric(x, y, low, low, slot)) return false;
        x = y = low;
    }
    if (a == y && w == x) return true;
    if (a <= 0 || w <= 0 || x <= 0 || y <= 0) return false;
    const int32_t gh = Gcd(w, x), gv = Gcd(a, y);
    const int32_t t = w / gh, s = x / gh, tv = a / gv, sv = y / gv;
    // An absent plane keeps its resolutions, so the two-step ratio below
    // would never get past its first step.
    if (!plane[slot]) return true;
    if (t == 5 && s == 12 && tv == 5 && sv == 12) {
        if (!Scale(5 * y / 6, 5 * x / 6, slot)) return false;
        return Scale(5 * y / 12, 5 * x / 12, slot);
    }
    if (!plane[slot]) return true;
    const bool supported = isWeightedRatio(t, s) || (t == 2 && s == 5) || (t == 1 && (s == 2 || s == 3));
    // The kernel runs both ways, so the vertical ratio must be the same one.
    if (!supported || t != tv || s != sv) return false;
    const int32_t W = std::max(0, width[slot]);
    const int32_t H = std::abs(height[slot]);
    const int32_t newWidth = static_cast<int32_t>(static_cast<int64_t>(W) * t / s);
    const int32_t newHeight = static_cast<int32_t>(static_cast<int64_t>(H) * tv / sv);
    uint8_t* dst = scratchFor(slot);
    if (dst == nullptr ||
        static_cast<std::size_t>(newWidth) * static_cast<std::size_t>(newHeight) > scratchCapacityFor(slot))
        return false;
    const uint8_t* src = plane[slot].get();
    if (isWeightedRatio(t, s))
        weightedKernel(src, W, dst, newWidth, newHeight, t, s);
    else if (t == 2)
        twoFifthsKernel(src, W, dst, newWidth, newHeight);
    else
        averageKernel(src, W, dst, newWidth, newHeight, s);
    swapWithScratch(slot);
    width[slot] = newWidth;
    height[slot] = newHeight;
    dataSize[slot] = newWidth * newHeight;
    bmpInfo.width = newWidth;
    bmpInfo.height = newHeight;
    FrameRecord& f = frame[slot];
    const bool swapRatios = transposed[slot] != 0;
    const int32_t ct = swapRatios ? tv : t, cs = swapRatios ? sv : s;
    const int32_t lt = swapRatios ? t : tv, ls = swapRatios ? s : sv;
    f.firstColumn = 0;
    f.lastColumn = static_cast<int32_t>(static_cast<int64_t>(f.lastColumn) * ct / cs);
    f.startLine = static_cast<int32_t>(static_cast<int64_t>(f.startLine) * lt / ls);
    f.endLine = static_cast<int32_t>(static_cast<int64_t>(f.endLine) * lt / ls);
    ClampFrameToPlane(f, newWidth, newHeight);
    horizontalResolution[slot] = w;
    verticalResolution[slot] = a != 0 ? a : w;
    setPelsPerMetre(slot);
    return true;
}

}  // namespace kvmgr
