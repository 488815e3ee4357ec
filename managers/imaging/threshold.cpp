#include "managers/imaging/threshold.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "managers/imaging/pixel_kernels.h"

namespace kvmgr {

namespace {

constexpr uint8_t kPaddingValue = 32;   // the reduced value around the plane
constexpr int kEdgeRunPixels = 5;       // a run this long above the edge threshold is document
constexpr int kSpotMinimumSize = 5;

uint8_t reverseBits(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

}  // namespace

bool Threshold(CDocImage& image, const ThresholdParams& params, int boundsMode, int slot, uint8_t* output) {
    if (!image.present(slot)) return true;
    const int W = std::max(0, image.width[slot]), H = std::max(0, image.height[slot]);
    const int N = params.window, m = params.margin;
    if (output == nullptr) output = image.whiteScratchBuffer();
    if (W == 0 || H == 0 || output == nullptr) return true;
    // The window must fit inside the border around the plane.
    if (N < 1 || m < 0 || N > 2 * m + 1) return true;
    uint8_t* plane = image.planeData(slot);

    int k = 0;
    while ((kThresholdReducedLevels << k) < image.greyLevels) ++k;
    const int keepShift = 6 - std::clamp(params.keepBits, 0, 6);
    const uint8_t keepMask = static_cast<uint8_t>((255 >> keepShift) << keepShift);

    // The reduced copy inside a constant border, in the padded work buffer.
    const std::size_t PW = static_cast<std::size_t>(W) + 2 * m;
    const std::size_t PH = static_cast<std::size_t>(H) + 2 * m;
    uint8_t* padded = image.paddedWorkBuffer();
    if (padded == nullptr || PW * PH > static_cast<std::size_t>(image.paddedWorkCapacity)) return true;
    std::memset(padded, kPaddingValue, PW * m);
    for (int y = 0; y < H; ++y) {
        uint8_t* row = padded + (static_cast<std::size_t>(y) + m) * PW;
        const uint8_t* src = plane + static_cast<std::size_t>(y) * W;
        std::memset(row, kPaddingValue, m);
        pixels::ReduceLine(src, row + m, static_cast<std::size_t>(W), k, keepMask);
        std::memset(row + m + W, kPaddingValue, m);
    }
    std::memset(padded + (static_cast<std::size_t>(H) + m) * PW, kPaddingValue, PW * m);

    // Document span per line, found on the plane's own pixels.
    std::vector<int> spanStart, spanEnd;
    const bool bounds = boundsMode == 1;
    if (bounds) {
        spanStart.assign(H, W);
        spanEnd.assign(H, 0);
        const int t = image.lineEdgeThreshold;
        for (int y = 0; y < H; ++y) {
            const uint8_t* src = plane + static_cast<std::size_t>(y) * W;
            int run = 0;
            for (int x = 0; x < W; ++x) {
                run = src[x] > t ? run + 1 : 0;
                if (run >= kEdgeRunPixels) {
                    if (spanStart[y] == W) spanStart[y] = x - kEdgeRunPixels + 1;
                    spanEnd[y] = x;
                }
            }
        }
    }

    if (params.rawBits < 6) {
        const int shift = 6 - std::max(0, params.rawBits);
        const uint8_t mask = static_cast<uint8_t>((255 >> shift) << shift);
        for (std::size_t i = 0; i < static_cast<std::size_t>(W) * H; ++i) plane[i] &= mask;
    }

    std::vector<int32_t> S(PW + 16, 0);
    for (std::size_t c = 0; c < PW; ++c)
        for (int r = 0; r < N; ++r) S[c] += padded[static_cast<std::size_t>(r) * PW + c];

    pixels::ThresholdLine line;
    line.width = W;
    line.window = N;
    line.shift = k;
    line.table = params.table[0].data();
    line.darken = params.kind < 0 && !bounds;
    line.bounds = bounds;
    const std::size_t R = (static_cast<std::size_t>(W) + 7) / 8;
    std::vector<uint8_t> entries(3 * 8 * R);
    for (int y = 0; y < H; ++y) {
        const uint8_t* src = plane + static_cast<std::size_t>(y) * W;
        line.pixels = src;
        line.above = y > 0 ? src - W : nullptr;
        line.below = y + 1 < H ? src + W : nullptr;
        line.sums = S.data();
        if (bounds) {
            line.first = spanStart[y];
            line.last = spanEnd[y];
        }
        pixels::DecideThresholdLine(line, entries.data(), output + static_cast<std::size_t>(y) * R);
        // The column sums move down a line once the line's window sums are
        // taken (they read this line's sums only).
        if (y + N < static_cast<int>(PH))
            pixels::MoveColumnSums(S.data(), padded + static_cast<std::size_t>(y + N) * PW,
                                   padded + static_cast<std::size_t>(y) * PW, PW);
    }
    return true;
}

bool SpotFilter(CDocImage& image, int slot, uint8_t* output, const int32_t* table, bool filterOn,
                const uint8_t* input) {
    if (slot < 0 || slot >= kPlaneSlotCount) return false;
    const int W = image.width[slot], H = image.height[slot];
    if (W < kSpotMinimumSize || H < kSpotMinimumSize) return false;
    if (output == nullptr) output = image.paddedWorkBuffer();
    if (input == nullptr) input = image.whiteScratchBuffer();
    if (output == nullptr || input == nullptr || (filterOn && table == nullptr)) return false;
    const std::size_t R = (static_cast<std::size_t>(W) + 7) / 8;
    const int bits = static_cast<int>(8 * R);

    const auto reversedLine = [&](int y) {
        const uint8_t* in = input + static_cast<std::size_t>(y) * R;
        uint8_t* out = output + static_cast<std::size_t>(y) * R;
        for (std::size_t i = 0; i < R; ++i) out[i] = reverseBits(in[i]);
    };
    for (int y : {0, 1, H - 2, H - 1}) reversedLine(y);
    if (!filterOn) {
        for (int y = 2; y < H - 2; ++y) reversedLine(y);
        return true;
    }
    // Pixel (x, y) of the input: bit x mod 8 of byte x / 8.
    const auto bit = [&](const uint8_t* line, int x) -> uint32_t { return (line[x >> 3] >> (x & 7)) & 1u; };
    for (int y = 2; y < H - 2; ++y) {
        const uint8_t* l0 = input + static_cast<std::size_t>(y - 2) * R;
        const uint8_t* const lines[5] = {l0, l0 + R, l0 + 2 * R, l0 + 3 * R, l0 + 4 * R};
        const uint8_t* l2 = lines[2];
        uint8_t* out = output + static_cast<std::size_t>(y) * R;
        // Outside the line counts as 0, which only the kept edge pixels could see.
        pixels::SpotFilterLine(lines, R, table, out);
        // The first two and the last two pixels keep their own bits.
        const auto keep = [&](int x) {
            const uint8_t mask = static_cast<uint8_t>(0x80u >> (x & 7));
            out[x >> 3] = static_cast<uint8_t>(bit(l2, x) ? (out[x >> 3] | mask) : (out[x >> 3] & ~mask));
        };
        keep(0);
        keep(1);
        keep(bits - 2);
        keep(bits - 1);
    }
    return true;
}

bool PasteRegions(CDocImage& image, const uint8_t* source, int count, const AltThresholdRegion* regions) {
    uint8_t* target = image.paddedWorkBuffer();
    if (source == nullptr || regions == nullptr || target == nullptr) return true;
    const int64_t W = std::max(0, image.width[kSlotWhite]), H = std::max(0, image.height[kSlotWhite]);
    const int64_t e = image.horizontalResolution[kSlotWhite] / 10;
    const int64_t B = (W + 7) / 8;
    for (int i = 0; i < count; ++i) {
        const AltThresholdRegion& r = regions[i];
        // Regions come from a file: every bound is kept inside the bitmap.
        const int64_t firstLine = std::clamp<int64_t>(e * r.y2, 0, H);
        const int64_t endLine = std::clamp<int64_t>(e * r.y1, 0, H);
        const int64_t firstByte = std::clamp<int64_t>(std::max<int64_t>(0, W - e * r.x1) / 8, 0, B);
        const int64_t endByte = std::clamp<int64_t>(std::max<int64_t>(0, W - e * r.x2) / 8, 0, B);
        if (firstLine >= endLine || firstByte >= endByte) continue;
        for (int64_t y = firstLine; y < endLine; ++y)
            std::memcpy(target + y * B + firstByte, source + y * B + firstByte,
                        static_cast<std::size_t>(endByte - firstByte));
    }
    return true;
}

}  // namespace kvmgr
