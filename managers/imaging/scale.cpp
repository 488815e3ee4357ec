// Resolution reduction of one plane by fixed area-weighted kernels, and the
// general resampler that first equalises a plane whose two resolutions differ.
#include "managers/imaging/scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "managers/imaging/scale_kernels.h"

namespace kvmgr {

namespace {

// The four weights of an output pixel add up to exactly 128, so an even area keeps its value and
// the weighted sum divided by 128 never exceeds 255.
constexpr int32_t kGenericUnit = 128;                   // general resampler: weights in 1/128
constexpr int kGenericMaxPeriod = 6;
constexpr int kGenericMaxGiveBack = 4;

// ---- General resampler --------------------------------------------------------------

// One direction of the resampler: whether an output is emitted at each phase of
// the period, and the overlaps of its previous and current source pixel, which
// add up to the phase's denominator.
struct GenericDirection {
    // Reduced ratio: every s source pixels give t outputs. The arrays below are indexed by source
    // position modulo s, so s must not exceed kGenericMaxPeriod.
    int32_t t = 1, s = 1;
    bool emits[kGenericMaxPeriod] = {};
    int32_t previous[kGenericMaxPeriod] = {};
    int32_t current[kGenericMaxPeriod] = {};
    int32_t denominator[kGenericMaxPeriod] = {};
};

// Fills d for one direction, or returns false when the ratio has no pattern here; enlargements are
// refused too. Both arguments must be positive, because they are divided by their common divisor.
bool genericDirection(int32_t target, int32_t source, GenericDirection& d) {
    const int32_t g = std::gcd(target, source);
    d.t = target / g;
    d.s = source / g;
    // Equal resolutions: each pixel is emitted alone, with no share from the one before it. This
    // lets one direction stay as it is while the other is reduced.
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
            // Overlap in units of 1/t of a source pixel. For 2 : 3, output 0 covers [0, 1.5) and
            // takes 2 halves of pixel 0 and 1 half of pixel 1; output 1 takes 1 half of pixel 1
            // and 2 halves of pixel 2. Phase 0 emits nothing.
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
            // The middle output gets 1 + 3 = 4 instead of 5, as pixel 3 is left out; dividing by
            // the overlaps really used keeps its weights at the full sum.
            d.denominator[p] = kPrevious[j] + kCurrent[j];
        }
        return true;
    }
    return false;
}

// Weights (prev line prev pixel, prev line cur pixel, cur line prev pixel, cur
// line cur pixel) in 1/128, the shortfall given back to the largest remainders.
std::array<int32_t, 4> genericWeights(const GenericDirection& x, int px, const GenericDirection& y, int py) {
    // With 2 : 3 both ways at phases 1 and 1, den is 9 and the overlaps are {2, 1} each way. The
    // exact weights 512/9, 256/9, 256/9 and 128/9 are cut to 56, 28, 28 and 14, which is 2 short
    // of 128; giving back makes them 57, 29, 28 and 14.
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
    // Each of the four divisions loses less than one unit, so the shortfall is at most 3 and the
    // loop limit is never what ends it.
    int32_t shortfall = kGenericUnit - (w[0] + w[1] + w[2] + w[3]);
    for (int n = 0; n < kGenericMaxGiveBack && shortfall > 0; ++n, --shortfall) {
        const auto largest = static_cast<std::size_t>(
            std::max_element(remainder.begin(), remainder.end()) - remainder.begin());
        ++w[largest];
        // Makes this remainder negative, so the next unit goes to another weight. Among equal
        // remainders the first wins.
        remainder[largest] -= den;
    }
    return w;
}

// Halves go towards positive infinity: 2.5 becomes 3 and -2.5 becomes -2.
int32_t scaleRoundHalfUp(double v) { return static_cast<int32_t>(std::floor(v + 0.5)); }

}  // namespace

int32_t Gcd(int32_t a, int32_t b) {
    // Signs are dropped first, so the result is never negative. With one argument 0 it is the
    // other's absolute value.
    a = std::abs(a);
    b = std::abs(b);
    while (b != 0) {
        const int32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// Resamples each direction by its own ratio into the scratch buffer, then swaps that in and
// updates size, frame and resolutions. Each refusal comes before the first write, so a false
// result leaves the plane and its fields as they were. An absent plane counts as success, and its
// resolutions stay unchanged.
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
    // Filled only for phase pairs that emit; the loops below skip the same phases, so the unset
    // entries are never read.
    std::array<int32_t, 4> weights[kGenericMaxPeriod][kGenericMaxPeriod];
    for (int py = 0; py < dy.s; ++py)
        for (int px = 0; px < dx.s; ++px)
            if (dy.emits[py] && dx.emits[px]) weights[py][px] = genericWeights(dx, px, dy, py);
    const std::size_t stride = static_cast<std::size_t>(W) * bytesPerPixel;
    const std::size_t newStride = static_cast<std::size_t>(newWidth) * bytesPerPixel;
    // Upper bound on the lines written: t for each whole period plus t for a partial one. At 2 :
    // 3, 3001 lines give 1000 * 2 + 2 = 2002, while 2000 are emitted.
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
    // The height is the count of emitted lines, whereas the width is rounded: at 2 : 3, 4 lines
    // give 2 but 4 columns give 3, the third a repeat.
    height[slot] = outLines;
    dataSize[slot] = static_cast<int32_t>(newStride) * outLines;
    bmpInfo.width = newWidth;
    bmpInfo.height = outLines;
    FrameRecord& f = frame[slot];
    // On a transposed plane the frame's columns follow the line ratio and its lines the column
    // ratio.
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

// Here a is the vertical target resolution and b the horizontal one, with b = 0 meaning the same
// as a. Unequal current resolutions are first brought to the lower one by ScaleGeneric, since the
// fixed kernels apply one ratio both ways.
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
    // Must precede the divisions by the common divisors below.
    if (a <= 0 || w <= 0 || x <= 0 || y <= 0) return false;
    const int32_t gh = Gcd(w, x), gv = Gcd(a, y);
    const int32_t t = w / gh, s = x / gh, tv = a / gv, sv = y / gv;
    // An absent plane keeps its resolutions, so the two-step ratio below
    // would never get past its first step.
    if (!plane[slot]) return true;
    // Reached in two passes, 5 : 6 and then 1 : 2: from 240, first 200 and then 100. The locals x
    // and y still hold the starting resolution for the second call, and both divisions are exact
    // because it is a multiple of 12.
    if (t == 5 && s == 12 && tv == 5 && sv == 12) {
        if (!Scale(5 * y / 6, 5 * x / 6, slot)) return false;
        return Scale(5 * y / 12, 5 * x / 12, slot);
    }
    if (!plane[slot]) return true;
    const bool supported = IsWeightedRatio(t, s) || (t == 2 && s == 5) || (t == 1 && (s == 2 || s == 3));
    // The kernel runs both ways, so the vertical ratio must be the same one.
    if (!supported || t != tv || s != sv) return false;
    const int32_t W = std::max(0, width[slot]);
    const int32_t H = std::abs(height[slot]);
    // Rounded down, unlike in ScaleGeneric, and multiplied in 64 bits so the product cannot
    // overflow.
    const int32_t newWidth = static_cast<int32_t>(static_cast<int64_t>(W) * t / s);
    const int32_t newHeight = static_cast<int32_t>(static_cast<int64_t>(H) * tv / sv);
    uint8_t* dst = scratchFor(slot);
    if (dst == nullptr ||
        static_cast<std::size_t>(newWidth) * static_cast<std::size_t>(newHeight) > scratchCapacityFor(slot))
        return false;
    const uint8_t* src = plane[slot].get();
    // The order matters: after the weighted ratios, t == 2 can only mean 2 : 5, and what remains
    // is 1 : 2 or 1 : 3.
    if (IsWeightedRatio(t, s))
        ScaleWeighted(src, W, dst, newWidth, newHeight, t, s);
    else if (t == 2)
        ScaleTwoFifths(src, W, dst, newWidth, newHeight);
    else
        ScaleAverage(src, W, dst, newWidth, newHeight, s);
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
    // Cutting the fraction suits zero-based positions: at 2 : 3, last column 1295 becomes 863, the
    // last of 864.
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
