#include "managers/imaging/doc_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "managers/imaging/image_memory.h"
#include "managers/imaging/pixel_kernels.h"

namespace kvmgr {

namespace {

constexpr int32_t kMinimumResolutionForLength = 300;  // dpi: sizes the line count
constexpr int32_t kPaddedWorkMargin = 10;             // lines and bytes around the padded copy
constexpr double kQuantBaseScale = 0.6;
constexpr double kQuantLevelStep = 0.05;

// Base tables of the JPEG quantisation bank, natural order.
enum QuantBase { kQuantFrontLow = 0, kQuantGeneral = 1, kQuantRearLow = 2, kQuantBaseCount = 3 };
constexpr int32_t kQuantBaseTables[kQuantBaseCount][kJpegCoefficients] = {
    {43, 47, 49, 49, 51, 53, 59, 61, 45, 49, 49, 53, 55, 59, 65, 85,
     47, 49, 51, 53, 55, 61, 79, 115, 49, 51, 53, 55, 61, 73, 127, 155,
     49, 55, 57, 61, 69, 97, 191, 145, 51, 57, 61, 73, 97, 255, 255, 197,
     53, 63, 79, 113, 199, 255, 255, 71, 55, 95, 131, 123, 179, 209, 83, 73},
    {13, 15, 15, 17, 17, 17, 19, 21, 15, 15, 17, 17, 17, 19, 21, 29,
     15, 17, 17, 17, 19, 21, 29, 55, 15, 17, 17, 17, 19, 23, 29, 49,
     17, 19, 17, 19, 23, 29, 33, 37, 17, 19, 19, 23, 29, 27, 25, 25,
     17, 21, 25, 29, 35, 25, 25, 27, 17, 27, 35, 39, 35, 55, 25, 45},
    {25, 25, 29, 31, 33, 33, 35, 37, 25, 29, 33, 35, 37, 37, 39, 49,
     27, 31, 33, 35, 37, 39, 43, 61, 31, 33, 35, 35, 39, 41, 49, 75,
     33, 35, 37, 39, 41, 45, 57, 115, 33, 37, 37, 39, 43, 53, 75, 125,
     35, 39, 39, 43, 49, 75, 105, 255, 37, 41, 45, 49, 59, 89, 111, 111},
};

struct QuantBank {
    int32_t tables[kQuantBaseCount][kJpegQualityLevels][kJpegCoefficients];
    QuantBank() {
        for (int b = 0; b < kQuantBaseCount; ++b)
            for (int level = 0; level < kJpegQualityLevels; ++level) {
                const double scale = kQuantBaseScale + kQuantLevelStep * level;
                for (int i = 0; i < kJpegCoefficients; ++i)
                    tables[b][level][i] = std::min(
                        255, static_cast<int32_t>(kQuantBaseTables[b][i] * scale + 0.5));
            }
    }
};

// Built at the first use and never changed; the first document image uses it.
const QuantBank& quantBank() {
    static const QuantBank bank;
    return bank;
}

int32_t pelsPerMetre(int32_t dpi) { return static_cast<int32_t>(std::floor(dpi * kInchesPerMetre + 0.5)); }

std::size_t padded4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

}  // namespace

const char* IlluminationName(int slot) {
    switch (slot) {
    case kSlotRed: return "Red";
    case kSlotGreen: return "Green";
    case kSlotBlue: return "Blue";
    case kSlotWhite: return "White";
    case kSlotBlueInverted: return "Blue Inverted";
    default: return "Unknown";
    }
}

const int32_t* GetJpegQuantTable(int32_t resolution, char side, int level) {
    level = std::clamp(level, 0, kJpegQualityLevels - 1);
    const bool lowResolution = resolution == 100 || resolution == 120 || resolution == 150;
    const int base = !lowResolution ? kQuantGeneral : (side == 'r' ? kQuantRearLow : kQuantFrontLow);
    return quantBank().tables[base][level];
}

// ---- Construction ---------------------------------------------------------------

CDocImage::CDocImage(const uint8_t* rawData, int32_t lines, int32_t lineLength, uint16_t lineCap,
                     bool front, bool mirror, int32_t horizontal, int32_t grey, bool colour,
                     double maxLengthInches, int32_t vertical, bool* success, uint32_t mask,
                     uint32_t opts, CDocImage* previous, bool copyRawLines) {
    quantBank();
    colourPlaneMask = mask;
    options = opts;
    lineCapacity16 = lineCap;
    lineCapacity = lineCap;
    maxLines = static_cast<uint32_t>(
        std::max({kMinimumResolutionForLength, horizontal, vertical}) * maxLengthInches);
    planeBytes = static_cast<int32_t>(maxLines) * lineCapacity;
    if (previous != nullptr && previous != this) adoptBuffers(*previous, colour);
    bool ok = allocate(colour);
    initialiseCommon(horizontal, vertical, front, mirror, grey);
    if (ok) {
        const int64_t bytes = static_cast<int64_t>(lines) * lineLength;
        if (lines < 0 || lineLength < 0 || lineLength > lineCapacity || bytes > planeCapacity[kSlotWhite] ||
            (bytes > 0 && rawData == nullptr)) {
            ok = false;
        }
    }
    if (ok) {
        if (copyRawLines && lines > 0 && lineLength > 0) std::memcpy(plane[kSlotWhite].get(), rawData, static_cast<std::size_t>(lines) * lineLength);
        for (int s = 0; s < kPlaneSlotCount; ++s) {
            width[s] = lineLength;
            height[s] = lines;
            dataSize[s] = lines * lineLength;
            resetFrame(s);
        }
        bmpInfo.width = lineLength;
        bmpInfo.height = lines;
        bmpInfo.bitsPerPixel = grey == 2 ? 1 : 8;
        bmpInfo.coloursUsed = 0;
        bmpInfo.planes = 1;
    }
    if (success) *success = ok;
}

CDocImage::CDocImage(bool front, bool mirror, int32_t horizontal, int32_t grey, uint16_t lineCap,
                     double maxLengthInches, bool colour, int32_t vertical, bool* success) {
    quantBank();
    colourPlaneMask = kColourPlaneRed | kColourPlaneGreen | kColourPlaneBlue;
    options = 0;
    lineCapacity16 = lineCap;
    lineCapacity = lineCap;
    maxLines = static_cast<uint32_t>(
        std::max({kMinimumResolutionForLength, horizontal, vertical}) * maxLengthInches);
    planeBytes = static_cast<int32_t>(maxLines) * lineCapacity;
    const bool ok = allocate(colour);
    initialiseCommon(horizontal, vertical, front, mirror, grey);
    bmpInfo.planes = 1;
    bmpInfo.bitsPerPixel = grey == 2 ? 1 : 8;
    if (success) *success = ok;
}

bool CDocImage::allocate(bool colour) {
    colourImage_ = colour;
    const std::size_t N = maxLines, L = static_cast<std::size_t>(lineCapacity), P = N * L;
    paddedWorkCapacity = static_cast<int32_t>((L + kPaddedWorkMargin) * (N + kPaddedWorkMargin));
    if (!AllocImageBuffer(paddedWork, static_cast<std::size_t>(paddedWorkCapacity))) return false;
    const auto edgeArrays = [&](int s) {
        return AllocImageBuffer(referenceProfile[s], L) && AllocShortArray(nearEdge[s], N) &&
               AllocShortArray(farEdge[s], N) && AllocShortArray(firstLine[s], L) &&
               AllocShortArray(lastLine[s], L);
    };
    if (colour) {
        for (int s = 0; s < kColourPlaneCount; ++s) {
            if ((colourPlaneMask & (1u << s)) == 0) continue;
            if (!AllocImageBuffer(plane[s], P)) return false;
            planeCapacity[s] = static_cast<int32_t>(P);
            if (!edgeArrays(s)) return false;
        }
    }
    if (options & kOptionBlueInverted) {
        if (!AllocImageBuffer(plane[kSlotBlueInverted], P)) return false;
        planeCapacity[kSlotBlueInverted] = static_cast<int32_t>(P);
    }
    const std::size_t whiteBytes = colour ? 3 * P : P;
    if (!AllocImageBuffer(plane[kSlotWhite], whiteBytes)) return false;
    planeCapacity[kSlotWhite] = static_cast<int32_t>(whiteBytes);
    if (!edgeArrays(kSlotWhite)) return false;
    if (!AllocImageBuffer(whiteScratch, whiteBytes)) return false;
    whiteScratchCapacity = static_cast<int32_t>(whiteBytes);
    if (colour) {
        if (!AllocImageBuffer(colourScratch, P)) return false;
        colourScratchCapacity = static_cast<int32_t>(P);
    }
    // Rows are padded to four bytes, and a transposed plane has rows N long.
    const std::size_t bytesPerPixel = colour ? 3 : 1;
    const std::size_t pixels = std::max(N * padded4(L * bytesPerPixel), L * padded4(N * bytesPerPixel));
    bmpCapacity = static_cast<int32_t>(pixels + kBmpHeadersAndPaletteBytes);
    if (!AllocImageBuffer(bmpBuffer, static_cast<std::size_t>(bmpCapacity))) return false;
    return true;
}

void CDocImage::adoptBuffers(CDocImage& p, bool colour) {
    if (p.maxLines != maxLines || p.lineCapacity != lineCapacity || p.colourImage_ != colour ||
        p.colourPlaneMask != colourPlaneMask || p.options != options)
        return;
    // Every buffer keeps its capacity: a plane and its scratch buffer may have
    // been exchanged, a released plane is allocated again and a parked one is
    // taken back.
    for (int s = 0; s < kPlaneSlotCount; ++s) {
        const bool wasParked = !p.plane[s] && p.parked[s];
        plane[s] = std::move(wasParked ? p.parked[s] : p.plane[s]);
        planeCapacity[s] = std::exchange(wasParked ? p.parkedCapacity[s] : p.planeCapacity[s], 0);
    }
    for (int s = 0; s < 4; ++s) {
        referenceProfile[s] = std::move(p.referenceProfile[s]);
        nearEdge[s] = std::move(p.nearEdge[s]);
        farEdge[s] = std::move(p.farEdge[s]);
        firstLine[s] = std::move(p.firstLine[s]);
        lastLine[s] = std::move(p.lastLine[s]);
    }
    whiteScratch = std::move(p.whiteScratch);
    whiteScratchCapacity = std::exchange(p.whiteScratchCapacity, 0);
    colourScratch = std::move(p.colourScratch);
    colourScratchCapacity = std::exchange(p.colourScratchCapacity, 0);
    paddedWork = std::move(p.paddedWork);
    paddedWorkCapacity = std::exchange(p.paddedWorkCapacity, 0);
    bmpBuffer = std::move(p.bmpBuffer);
    bmpCapacity = std::exchange(p.bmpCapacity, 0);
}

void CDocImage::initialiseCommon(int32_t horizontal, int32_t vertical, bool front, bool mirror,
                                 int32_t grey) {
    for (int s = 0; s < kPlaneSlotCount; ++s) {
        horizontalResolution[s] = horizontal;
        verticalResolution[s] = vertical != 0 ? vertical : horizontal;
        frame[s].startLine = frame[s].endLine = frame[s].lastColumn = frame[s].firstColumn = 0;
        transposed[s] = 0;
    }
    setPelsPerMetre(kSlotWhite);
    mirrorFlag = mirror ? 1 : 0;
    frontFlag = front ? 1 : 0;
    firstDocumentLine = lastDocumentLine = 0;
    interleaved = 0;
    greyLevels = grey;
    for (int k = 0; k < 256; ++k) {
        const int v = grey > 0 ? std::min(255, 256 * k / grey) : 0;
        greyPalette[k] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(v), 0};
    }
    lineEdgeThreshold = secondEdgeThreshold = kDefaultEdgeThreshold;
}

CDocImage::~CDocImage() {
    const auto release = [](auto& buffer, std::size_t bytes) {
        if (!buffer) return;
        UnlockBuffer(buffer.get(), bytes);
        buffer.reset();
    };
    const std::size_t N = maxLines, L = static_cast<std::size_t>(lineCapacity);
    for (int s = 0; s < kPlaneSlotCount; ++s) {
        release(plane[s], static_cast<std::size_t>(planeCapacity[s]));
        release(parked[s], static_cast<std::size_t>(parkedCapacity[s]));
    }
    for (int s = 0; s < 4; ++s) {
        release(referenceProfile[s], L);
        release(nearEdge[s], N * 2);
        release(farEdge[s], N * 2);
        release(firstLine[s], L * 2);
        release(lastLine[s], L * 2);
    }
    release(whiteScratch, static_cast<std::size_t>(whiteScratchCapacity));
    release(colourScratch, static_cast<std::size_t>(colourScratchCapacity));
    release(paddedWork, static_cast<std::size_t>(paddedWorkCapacity));
    release(bmpBuffer, static_cast<std::size_t>(bmpCapacity));
}

void CDocImage::ReleasePlane(int slot) {
    if (slot < 0 || slot >= kPlaneSlotCount || !plane[slot]) return;
    UnlockBuffer(plane[slot].get(), static_cast<std::size_t>(planeCapacity[slot]));
    plane[slot].reset();
    planeCapacity[slot] = 0;
}

void CDocImage::ParkPlane(int slot) {
    if (slot < 0 || slot >= kPlaneSlotCount || !plane[slot] || parked[slot]) return;
    parked[slot] = std::move(plane[slot]);
    parkedCapacity[slot] = std::exchange(planeCapacity[slot], 0);
}

void CDocImage::setPelsPerMetre(int slot) {
    if (horizontalResolution[slot] > 0 && verticalResolution[slot] > 0) {
        bmpInfo.xPelsPerMeter = pelsPerMetre(horizontalResolution[slot]);
        bmpInfo.yPelsPerMeter = pelsPerMetre(verticalResolution[slot]);
    }
}

void CDocImage::resetFrame(int s) {
    frame[s].firstColumn = 0;
    frame[s].lastColumn = width[s] - 1;
    if (frontFlag) {
        frame[s].startLine = 0;
        frame[s].endLine = height[s] - 1;
    } else {
        frame[s].startLine = height[s] - 1;
        frame[s].endLine = 0;
    }
}

std::size_t CDocImage::scratchCapacityFor(int slot) const {
    return static_cast<std::size_t>(slot == kSlotWhite ? whiteScratchCapacity : colourScratchCapacity);
}

void CDocImage::swapWithScratch(int slot) {
    if (slot == kSlotWhite) {
        std::swap(plane[kSlotWhite], whiteScratch);
        std::swap(planeCapacity[kSlotWhite], whiteScratchCapacity);
    } else {
        std::swap(plane[slot], colourScratch);
        std::swap(planeCapacity[slot], colourScratchCapacity);
    }
}

// ---- Raw-line conversions ---------------------------------------------------------

namespace {

// One raw line of n three-byte pixels into its three sections of n bytes; the
// bytes past them (stride - 3n) as they are.
void deInterlaceLine(const uint8_t* src, uint8_t* dst, std::size_t n, std::size_t stride, bool mirror) {
    if (mirror) {
        // The line read backwards from its last byte: the byte order within
        // each pixel turns round too.
        for (std::size_t k = 0; k < n; ++k) {
            const uint8_t* p = src + (n - 1 - k) * 3;
            dst[k] = p[2];
            dst[n + k] = p[1];
            dst[2 * n + k] = p[0];
        }
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            dst[k] = src[3 * k];
            dst[n + k] = src[3 * k + 1];
            dst[2 * n + k] = src[3 * k + 2];
        }
    }
    if (stride > 3 * n) std::memcpy(dst + 3 * n, src + 3 * n, stride - 3 * n);
}

// deInterlaceLine over `lines` raw lines (rawStep bytes apart, written
// outStep apart) with each byte then looked up in its column's row of table
// (G entries a column), as NormalizePlane does; the bytes past the pixels too.
// The columns go in bands of kNormBand a section, each band down every line,
// so that the rows a band looks up in (3 · kNormBand · G bytes) stay in the
// first-level cache; a whole line's rows are the size of the second-level
// cache.
// G is a template argument where it is the usual 256, so that a column's row
// is a shift away.
constexpr std::size_t kNormBand = 32;

// One band of `count` columns from k0 on, down every line. With count and G
// known here, a column's row is a fixed offset from the band's first.
template <std::size_t kFixedG, std::size_t kFixedCount>
void normaliseBand(const uint8_t* raw, std::size_t rawStep, uint8_t* out, std::size_t outStep, std::size_t lines,
                   const uint8_t* table, std::size_t n, std::size_t k0, std::size_t runtimeCount,
                   std::size_t runtimeG, bool mirror) {
    const std::size_t G = kFixedG != 0 ? kFixedG : runtimeG;
    const std::size_t count = kFixedCount != 0 ? kFixedCount : runtimeCount;
    const uint8_t* t0 = table + k0 * G;
    const uint8_t* t1 = table + (n + k0) * G;
    const uint8_t* t2 = table + (2 * n + k0) * G;
    for (std::size_t y = 0; y < lines; ++y) {
        const uint8_t* src = raw + y * rawStep;
        uint8_t* d0 = out + y * outStep + k0;
        uint8_t* d1 = d0 + n;
        uint8_t* d2 = d1 + n;
        if (kFixedCount % 8 == 0 && kFixedCount != 0) {
            // Eight pixels' 24 bytes in three words, taken apart in registers:
            // a load a byte would make the loads, not the lookups, the limit.
            // Mirrored, column k0 + j reads pixel n - 1 - k0 - j, its bytes
            // turned round.
            const auto eights = [&](auto mirrored) {
#pragma GCC unroll 4
                for (std::size_t j = 0; j < count; j += 8) {
                    uint64_t w[3];
                    std::memcpy(w, src + (mirrored ? n - k0 - j - 8 : k0 + j) * 3, sizeof w);
                    const auto byte = [&w](std::size_t k) {
                        return static_cast<std::size_t>((w[k / 8] >> (8 * (k % 8))) & 0xFF);
                    };
#pragma GCC unroll 8
                    for (std::size_t q = 0; q < 8; ++q) {
                        const std::size_t at = mirrored ? 3 * (7 - q) : 3 * q;
                        const std::size_t c = j + q;
                        d0[c] = t0[c * G + byte(mirrored ? at + 2 : at)];
                        d1[c] = t1[c * G + byte(at + 1)];
                        d2[c] = t2[c * G + byte(mirrored ? at : at + 2)];
                    }
                }
            };
            if (mirror)
                eights(std::true_type{});
            else
                eights(std::false_type{});
        } else if (mirror) {
            // Column k0 + j reads pixel n - 1 - k0 - j, its bytes turned round.
            const uint8_t* p = src + (n - 1 - k0) * 3;
#pragma GCC unroll 32
            for (std::size_t j = 0; j < count; ++j) {
                d0[j] = t0[j * G + p[2 - 3 * static_cast<std::ptrdiff_t>(j)]];
                d1[j] = t1[j * G + p[1 - 3 * static_cast<std::ptrdiff_t>(j)]];
                d2[j] = t2[j * G + p[-3 * static_cast<std::ptrdiff_t>(j)]];
            }
        } else {
            const uint8_t* p = src + k0 * 3;
#pragma GCC unroll 32
            for (std::size_t j = 0; j < count; ++j) {
                d0[j] = t0[j * G + p[3 * j]];
                d1[j] = t1[j * G + p[3 * j + 1]];
                d2[j] = t2[j * G + p[3 * j + 2]];
            }
        }
    }
}

template <std::size_t kFixedG>
void deInterlaceNormalised(const uint8_t* raw, std::size_t rawStep, uint8_t* out, std::size_t outStep,
                           std::size_t lines, const uint8_t* table, std::size_t n, std::size_t stride,
                           std::size_t runtimeG, bool mirror) {
    const std::size_t G = kFixedG != 0 ? kFixedG : runtimeG;
    std::size_t k0 = 0;
    for (; k0 + kNormBand <= n; k0 += kNormBand)
        normaliseBand<kFixedG, kNormBand>(raw, rawStep, out, outStep, lines, table, n, k0, kNormBand, G, mirror);
    if (k0 < n) normaliseBand<kFixedG, 0>(raw, rawStep, out, outStep, lines, table, n, k0, n - k0, G, mirror);
    if (stride > 3 * n)
        for (std::size_t y = 0; y < lines; ++y) {
            const uint8_t* src = raw + y * rawStep;
            uint8_t* dst = out + y * outStep;
            for (std::size_t column = 3 * n; column < stride; ++column)
                dst[column] = table[column * G + src[column]];
        }
}

void deInterlaceNormalised(const uint8_t* raw, std::size_t rawStep, uint8_t* out, std::size_t outStep,
                           std::size_t lines, const uint8_t* table, std::size_t n, std::size_t stride, std::size_t G,
                           bool mirror) {
    if (G == 256)
        deInterlaceNormalised<256>(raw, rawStep, out, outStep, lines, table, n, stride, G, mirror);
    else
        deInterlaceNormalised<0>(raw, rawStep, out, outStep, lines, table, n, stride, G, mirror);
}

}  // namespace

bool CDocImage::DeInterlace(int bytesPerPixel, int32_t pixelsPerLine) {
    if (bytesPerPixel == 1) return true;
    if (bytesPerPixel != 3 || pixelsPerLine <= 0) return false;
    const std::size_t lineBytes = static_cast<std::size_t>(pixelsPerLine) * 3;
    const std::size_t lines = static_cast<std::size_t>(std::max(0, height[kSlotWhite]));
    const std::size_t stride = static_cast<std::size_t>(width[kSlotWhite]);
    if (stride < lineBytes || lines * stride > static_cast<std::size_t>(whiteScratchCapacity)) return false;
    const uint8_t* in = plane[kSlotWhite].get();
    uint8_t* out = whiteScratch.get();
    for (std::size_t y = 0; y < lines; ++y)
        deInterlaceLine(in + y * stride, out + y * stride, static_cast<std::size_t>(pixelsPerLine), stride,
                        mirrorFlag != 0);
    swapWithScratch(kSlotWhite);
    return true;
}

bool CDocImage::DeInterlaceColorPels(int32_t pixelsPerLine) {
    return DeInterlaceColorPels(pixelsPerLine, NormTables{});
}

bool CDocImage::DeInterlaceColorPels(int32_t pixelsPerLine, const NormTables& tables) {
    return DeInterlaceColorPels(plane[kSlotWhite].get(), pixelsPerLine, tables);
}

bool CDocImage::DeInterlaceColorPels(const uint8_t* raw, int32_t pixelsPerLine, const NormTables& tables) {
    int present[kColourPlaneCount];
    int n = 0;
    for (int s = 0; s < kColourPlaneCount; ++s)
        if (plane[s]) present[n++] = s;
    if (n == 0 || !plane[kSlotGreen] || !plane[kSlotWhite] || raw == nullptr || pixelsPerLine <= 0) return false;
    const std::size_t lineBytes = static_cast<std::size_t>(pixelsPerLine) * 3;
    const std::size_t rawLines = static_cast<std::size_t>(std::max(0, height[kSlotWhite]));
    const std::size_t W = static_cast<std::size_t>(std::max(0, width[kSlotWhite]));
    if (W < lineBytes || rawLines * W > static_cast<std::size_t>(whiteScratchCapacity)) return false;
    const std::size_t lines = rawLines / static_cast<std::size_t>(n);
    for (int i = 0; i < n; ++i)
        if (lines * W > static_cast<std::size_t>(planeCapacity[present[i]])) return false;
    // A line longer than the normalising limit is left raw, as NormalizePlane
    // refuses it.
    const bool fits = W <= static_cast<std::size_t>(kNormalizeLineBytes);
    const uint8_t* planeTable[kColourPlaneCount] = {tables.red, tables.green, tables.blue};
    const uint8_t* whiteTable = fits ? tables.white : nullptr;
    const std::size_t G = static_cast<std::size_t>(std::max(0, greyLevels));
    const bool mirror = mirrorFlag != 0;
    const std::size_t pixels = static_cast<std::size_t>(pixelsPerLine);
    // A plane at a time, with the white plane last from green's raw lines,
    // each in bands of columns (deInterlaceNormalised).
    const auto convert = [&](int rawIndex, uint8_t* out, const uint8_t* table) {
        const uint8_t* first = raw + static_cast<std::size_t>(rawIndex) * W;
        const std::size_t rawStep = static_cast<std::size_t>(n) * W;
        if (table != nullptr) {
            deInterlaceNormalised(first, rawStep, out, W, lines, table, pixels, W, G, mirror);
            return;
        }
        for (std::size_t y = 0; y < lines; ++y) deInterlaceLine(first + y * rawStep, out + y * W, pixels, W, mirror);
    };
    int greenIndex = 0;
    for (int i = 0; i < n; ++i) {
        const int s = present[i];
        if (s == kSlotGreen) greenIndex = i;
        if ((tables.unused & (1u << s)) == 0) convert(i, plane[s].get(), fits ? planeTable[s] : nullptr);
    }
    convert(greenIndex, whiteScratch.get(), whiteTable);
    swapWithScratch(kSlotWhite);
    for (int i = 0; i < n; ++i)
        if (tables.unused & (1u << present[i])) ParkPlane(present[i]);
    for (int s = 0; s < kPlaneSlotCount; ++s) {
        width[s] = static_cast<int32_t>(W);
        height[s] = static_cast<int32_t>(lines);
        dataSize[s] = static_cast<int32_t>(lines * W);
        resetFrame(s);
    }
    return true;
}

bool CDocImage::DeInterlaceAndNormalize(int32_t pixelsPerLine, int bytesPerPixel, const uint8_t* table) {
    if (bytesPerPixel != 3 || pixelsPerLine <= 0 || table == nullptr) return false;
    const std::size_t n = static_cast<std::size_t>(pixelsPerLine);
    const std::size_t lineBytes = n * 3;
    if (lineBytes > static_cast<std::size_t>(kNormalizeLineBytes)) return false;
    const std::size_t lines = static_cast<std::size_t>(std::max(0, height[kSlotWhite]));
    const std::size_t stride = static_cast<std::size_t>(width[kSlotWhite]);
    if (stride < lineBytes || lines * stride > static_cast<std::size_t>(whiteScratchCapacity)) return false;
    const std::size_t G = static_cast<std::size_t>(greyLevels);
    uint8_t line[kNormalizeLineBytes];
    const uint8_t* in = plane[kSlotWhite].get();
    uint8_t* out = whiteScratch.get();
    for (std::size_t y = 0; y < lines; ++y) {
        const uint8_t* src = in + y * stride;
        for (std::size_t r = 0; r < 3; ++r) {
            const uint8_t* column = table + r * n * G;
            for (std::size_t k = 0; k < n; ++k) {
                const uint8_t raw = mirrorFlag ? src[(n - 1 - k) * 3 + (2 - r)] : src[3 * k + r];
                line[r * n + k] = column[k * G + raw];
            }
        }
        std::memcpy(out + y * stride, line, lineBytes);
        if (stride > lineBytes) std::memcpy(out + y * stride + lineBytes, src + lineBytes, stride - lineBytes);
    }
    swapWithScratch(kSlotWhite);
    return true;
}

bool CDocImage::CreateColorPels(bool copyGreenToWhite) {
    int present[kColourPlaneCount];
    int n = 0;
    for (int s = 0; s < kColourPlaneCount; ++s)
        if (plane[s]) present[n++] = s;
    if (n == 0) return false;
    const std::size_t W = static_cast<std::size_t>(std::max(0, width[kSlotWhite]));
    const int32_t oldHeight = std::max(0, height[kSlotWhite]);
    const int32_t lines = oldHeight / n;
    const uint8_t* raw = plane[kSlotWhite].get();
    for (int i = 0; i < n; ++i) {
        const int s = present[i];
        if (static_cast<std::size_t>(lines) * W > static_cast<std::size_t>(planeCapacity[s])) return false;
    }
    if (n == 1) {
        std::memcpy(plane[present[0]].get(), raw, static_cast<std::size_t>(lines) * W);
    } else {
        for (int32_t y = 0; y < lines; ++y)
            for (int i = 0; i < n; ++i)
                std::memcpy(plane[present[i]].get() + static_cast<std::size_t>(y) * W,
                            raw + (static_cast<std::size_t>(y) * n + i) * W, W);
    }
    // Every frame spans the new planes, as after construction.
    for (int s = 0; s < kPlaneSlotCount; ++s) {
        width[s] = static_cast<int32_t>(W);
        height[s] = lines;
        dataSize[s] = lines * static_cast<int32_t>(W);
        resetFrame(s);
    }
    if (copyGreenToWhite && plane[kSlotWhite] && plane[kSlotGreen])
        std::memcpy(plane[kSlotWhite].get(), plane[kSlotGreen].get(), static_cast<std::size_t>(lines) * W);
    return true;
}

bool CDocImage::NormalizePlane(const uint8_t* table, int slot) {
    if (!present(slot) || table == nullptr) return false;
    const int32_t W = width[slot];
    if (W > kNormalizeLineBytes) return false;
    const std::size_t G = static_cast<std::size_t>(greyLevels);
    uint8_t* p = plane[slot].get();
    // Each pixel depends on itself alone: the lines change in place.
    for (int32_t y = 0; y < height[slot]; ++y) {
        uint8_t* row = p + static_cast<std::size_t>(y) * W;
        const uint8_t* column = table;
        for (int32_t c = 0; c < W; ++c, column += G) row[c] = column[row[c]];
    }
    return true;
}

bool CDocImage::Normalize(const uint8_t* red, const uint8_t* green, const uint8_t* blue) {
    const uint8_t* tables[kColourPlaneCount] = {red, green, blue};
    bool ok = true;
    for (int s = 0; s < kColourPlaneCount; ++s)
        if (plane[s]) ok = NormalizePlane(tables[s], s) && ok;
    return ok;
}

// ---- Geometry ------------------------------------------------------------------------

bool CDocImage::Transpose(bool colour, bool forward) {
    int slots[4];
    int count = 0;
    if (colour)
        for (int s = 0; s < kColourPlaneCount; ++s)
            if (plane[s]) slots[count++] = s;
    slots[count++] = kSlotWhite;
    for (int i = 0; i < count; ++i) {
        const int s = slots[i];
        if (width[s] <= 0 || height[s] <= 0) return false;
        if (static_cast<std::size_t>(width[s]) * height[s] > scratchCapacityFor(s) || !scratchFor(s)) return false;
        // All lines and columns are read from the frame's corner: it must be
        // one that lets the walk stay inside the plane.
        const FrameRecord& f = frame[s];
        const int32_t lastLineRead = frontFlag ? f.endLine - (height[s] - 1) : f.endLine + (height[s] - 1);
        const int32_t column = forward ? f.firstColumn : f.lastColumn;
        const int32_t lastColumnRead = forward ? column + width[s] - 1 : column - (width[s] - 1);
        const auto inside = [](int32_t v, int32_t n) { return v >= 0 && v < n; };
        if (!inside(f.endLine, height[s]) || !inside(lastLineRead, height[s]) || !inside(column, width[s]) ||
            !inside(lastColumnRead, width[s]))
            return false;
    }
    const bool invertBlue = (options & kOptionBlueInverted) && plane[kSlotBlueInverted] && colour && plane[kSlotBlue];
    for (int i = 0; i < count; ++i) {
        const int s = slots[i];
        const int32_t W = width[s], H = height[s];
        const uint8_t* in = plane[s].get();
        uint8_t* out = scratchFor(s);
        uint8_t* inverted = (invertBlue && s == kSlotBlue) ? plane[kSlotBlueInverted].get() : nullptr;
        const int32_t startLine = frame[s].endLine;
        const int32_t column = forward ? frame[s].firstColumn : frame[s].lastColumn;
        const std::ptrdiff_t lineStep = frontFlag ? -static_cast<std::ptrdiff_t>(W) : W;
        // Output line j is source column column ± j read along the lines.
        pixels::Transpose(in + static_cast<std::ptrdiff_t>(startLine) * W + column, lineStep, forward, W, H, out);
        if (inverted) {
            const std::size_t bytes = static_cast<std::size_t>(W) * H;
            for (std::size_t at = 0; at < bytes; ++at) inverted[at] = static_cast<uint8_t>(255 - out[at]);
        }
        swapWithScratch(s);
        width[s] = H;
        height[s] = W;
        dataSize[s] = W * H;
        transposed[s] = 1;
        if (inverted) {
            width[kSlotBlueInverted] = H;
            height[kSlotBlueInverted] = W;
            dataSize[kSlotBlueInverted] = W * H;
            horizontalResolution[kSlotBlueInverted] = horizontalResolution[kSlotBlue];
            verticalResolution[kSlotBlueInverted] = verticalResolution[kSlotBlue];
            frame[kSlotBlueInverted] = frame[kSlotBlue];
            transposed[kSlotBlueInverted] = 1;
        }
    }
    bmpInfo.width = width[kSlotWhite];
    bmpInfo.height = height[kSlotWhite];
    return true;
}

bool CDocImage::FlipPlanes(bool verticalOnly, bool colour) {
    int slots[4];
    int count = 0;
    if (colour)
        for (int s = 0; s < kColourPlaneCount; ++s)
            if (plane[s]) slots[count++] = s;
    slots[count++] = kSlotWhite;
    for (int i = 0; i < count; ++i) {
        const int s = slots[i];
        if (width[s] <= 0 || height[s] <= 0 || !scratchFor(s) ||
            static_cast<std::size_t>(width[s]) * height[s] > scratchCapacityFor(s))
            return false;
    }
    for (int i = 0; i < count; ++i) {
        const int s = slots[i];
        const std::size_t W = static_cast<std::size_t>(width[s]), H = static_cast<std::size_t>(height[s]);
        const uint8_t* in = plane[s].get();
        uint8_t* out = scratchFor(s);
        if (verticalOnly) {
            for (std::size_t y = 0; y < H; ++y) std::memcpy(out + y * W, in + (H - 1 - y) * W, W);
        } else {
            std::reverse_copy(in, in + W * H, out);
        }
        swapWithScratch(s);
    }
    return true;
}

bool CDocImage::Crop(FrameRecord f, bool colour) {
    const int32_t S = f.startLine, E = f.endLine, F = f.firstColumn, L = f.lastColumn;
    const bool ordered = frontFlag ? E > S : S > E;
    if (!(L < width[kSlotWhite] && S >= 0 && E >= 0 && F >= 0 && std::abs(E - S) < height[kSlotWhite] &&
          F <= L && ordered))
        return false;
    const int32_t top = std::min(S, E);
    const int32_t h = std::abs(E - S) + 1, w = L - F + 1;
    int slots[4];
    int count = 0;
    if (colour)
        for (int s = 0; s < kColourPlaneCount; ++s)
            if (plane[s]) slots[count++] = s;
    slots[count++] = kSlotWhite;
    for (int i = 0; i < count; ++i) {
        const int s = slots[i];
        if (!scratchFor(s) || height[s] < top + h || width[s] <= L) return false;
    }
    for (int i = 0; i < count; ++i) {
        const int s = slots[i];
        const std::size_t stride = static_cast<std::size_t>(width[s]);
        const uint8_t* in = plane[s].get();
        uint8_t* out = scratchFor(s);
        for (int32_t y = 0; y < h; ++y)
            std::memcpy(out + static_cast<std::size_t>(y) * w, in + (static_cast<std::size_t>(top + y)) * stride + F,
                        static_cast<std::size_t>(w));
        swapWithScratch(s);
    }
    for (int s = 0; s < kPlaneSlotCount; ++s) {
        width[s] = w;
        height[s] = h;
        dataSize[s] = w * h;
        resetFrame(s);
    }
    bmpInfo.width = w;
    bmpInfo.height = h;
    return true;
}

bool CDocImage::SetPlaneData(const uint8_t* data, int slot, int32_t lines, int32_t w) {
    if (data == nullptr || slot < 0 || slot >= kPlaneSlotCount || !plane[slot] || lines < 0 || w < 0) return false;
    const int64_t bytes = static_cast<int64_t>(lines) * w;
    if (bytes > planeCapacity[slot]) return false;
    std::memcpy(plane[slot].get(), data, static_cast<std::size_t>(bytes));
    width[slot] = w;
    height[slot] = lines;
    dataSize[slot] = static_cast<int32_t>(bytes);
    return true;
}

bool CDocImage::CopyPlaneOut(int slot, uint8_t* destination) const {
    if (!present(slot) || destination == nullptr) return false;
    std::memcpy(destination, plane[slot].get(), static_cast<std::size_t>(width[slot]) * height[slot]);
    return true;
}

bool CDocImage::ExtractPlane(uint8_t* destination, const CDocImage& image, int slot, int32_t* w, int32_t* h,
                             std::size_t capacity) {
    if (!image.present(slot) || destination == nullptr || image.width[slot] <= 0 || image.height[slot] <= 0)
        return false;
    const std::size_t bytes = static_cast<std::size_t>(image.width[slot]) * image.height[slot];
    if (capacity < bytes) return false;
    std::memcpy(destination, image.plane[slot].get(), bytes);
    if (w) *w = image.width[slot];
    if (h) *h = image.height[slot];
    return true;
}

void CDocImage::RemapPlane(int slot, const uint8_t* table) {
    if (table == nullptr || !present(slot)) return;
    uint8_t* p = plane[slot].get();
    const std::size_t n = static_cast<std::size_t>(std::max(0, width[slot])) * std::max(0, height[slot]);
    for (std::size_t i = 0; i < n; ++i) p[i] = table[p[i]];
}

bool CDocImage::InterleaveColour() {
    int first = -1;
    for (int s = 0; s < kColourPlaneCount; ++s)
        if (plane[s]) {
            first = s;
            break;
        }
    if (first < 0) return false;
    const std::size_t W = static_cast<std::size_t>(std::max(0, width[first]));
    const std::size_t H = static_cast<std::size_t>(std::max(0, height[first]));
    if (3 * W * H > static_cast<std::size_t>(planeCapacity[kSlotWhite])) return false;
    setPelsPerMetre(first);
    const uint8_t* r = plane[kSlotRed].get();
    const uint8_t* g = plane[kSlotGreen].get();
    const uint8_t* b = plane[kSlotBlue].get();
    pixels::InterleaveThree(b, g, r, W * H, plane[kSlotWhite].get());
    bmpInfo.bitsPerPixel = 24;
    bmpInfo.coloursUsed = 0;
    bmpInfo.width = static_cast<int32_t>(W);
    bmpInfo.height = static_cast<int32_t>(H);
    interleaved = 1;
    return true;
}

uint32_t CDocImage::BuildBmp(int slot, uint8_t** buffer) {
    if (slot < 0 || slot >= kPlaneSlotCount || !plane[slot]) return 0;
    if (!interleaved) {
        bmpInfo.width = width[slot];
        bmpInfo.height = height[slot];
        setPelsPerMetre(slot);
    }
    const uint32_t bpp = bmpInfo.bitsPerPixel;
    const std::size_t W = static_cast<std::size_t>(std::max(0, static_cast<int32_t>(bmpInfo.width)));
    const std::size_t H = static_cast<std::size_t>(std::abs(bmpInfo.height));
    const std::size_t rowBytes = ((W * bpp + 31) / 8) & ~std::size_t{3};
    const std::size_t dataBytes = (W * bpp + 7) / 8;
    const uint32_t paletteEntries =
        bmpInfo.coloursUsed != 0 ? bmpInfo.coloursUsed : (bpp == 24 ? 0 : (1u << bpp));
    bmpFile.type[0] = 'B';
    bmpFile.type[1] = 'M';
    bmpFile.reserved1 = bmpFile.reserved2 = 0;
    bmpInfo.size = kBmpInfoHeaderBytes;
    bmpInfo.compression = 0;
    bmpInfo.importantColours = 0;
    bmpInfo.imageSize = static_cast<uint32_t>(H * rowBytes);
    bmpFile.pixelOffset = kBmpFileHeaderBytes + kBmpInfoHeaderBytes + 4 * paletteEntries;
    bmpFile.fileSize = bmpFile.pixelOffset + bmpInfo.imageSize;
    if (paletteEntries > 256 || bmpFile.fileSize > static_cast<uint32_t>(bmpCapacity) ||
        H * dataBytes > static_cast<std::size_t>(planeCapacity[slot]))
        return 0;
    uint8_t* out = bmpBuffer.get();
    std::memcpy(out, &bmpFile, kBmpFileHeaderBytes);
    std::memcpy(out + kBmpFileHeaderBytes, &bmpInfo, kBmpInfoHeaderBytes);
    uint8_t* p = out + kBmpFileHeaderBytes + kBmpInfoHeaderBytes;
    if (bpp == 1) {
        const uint8_t blackWhite[8] = {0, 0, 0, 0, 255, 255, 255, 0};
        std::memcpy(p, blackWhite, std::min<std::size_t>(8, 4 * paletteEntries));
        if (paletteEntries > 2) std::memcpy(p + 8, greyPalette.data() + 2, 4 * (paletteEntries - 2));
    } else {
        std::memcpy(p, greyPalette.data(), 4 * paletteEntries);
    }
    p += 4 * paletteEntries;
    const uint8_t* src = plane[slot].get();
    for (std::size_t y = 0; y < H; ++y, p += rowBytes) {
        std::memcpy(p, src + y * dataBytes, dataBytes);
        std::memset(p + dataBytes, 0, rowBytes - dataBytes);
    }
    bmpLength = bmpFile.fileSize;
    if (buffer) *buffer = out;
    return bmpLength;
}

}  // namespace kvmgr
