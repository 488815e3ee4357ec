// What the imaging benchmarks share: cheque renders of the simulator's
// synthetic documents, a busy page, and the bitonal chain up to the coder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "managers/imaging/doc_image.h"
#include "managers/imaging/threshold.h"
#include "sim/documents/document.h"
#include "sim/documents/document_render.h"

namespace kvmgr::bench {

struct Plane {
    int32_t width = 0, height = 0, dpi = 0;
    std::vector<uint8_t> pixels;
};

inline Plane chequeFront(int dpi, uint32_t seed = 11) {
    namespace d = sim::documents;
    const auto cheque = d::makeDocument(d::DocumentKind::PersonalCheque, seed);
    const d::GreyImage g = d::renderSide(cheque, d::Side::Front, dpi);
    return {g.width, g.height, dpi, g.pixels};
}

// A letter page at 200 dpi crowded with text-like strokes.
inline Plane busyPage() {
    Plane p{1700, 2200, 200, std::vector<uint8_t>(1700u * 2200u, 235)};
    std::mt19937 random(5);
    for (int32_t line = 40; line + 20 < p.height; line += 24)
        for (int32_t x = 60; x + 12 < p.width - 60; x += 9 + static_cast<int32_t>(random() % 5)) {
            const int32_t h = 8 + static_cast<int32_t>(random() % 10), w = 1 + static_cast<int32_t>(random() % 6);
            for (int32_t y = line + 18 - h; y < line + 18; ++y)
                for (int32_t k = 0; k < w; ++k) p.pixels[static_cast<std::size_t>(y) * p.width + x + k] = 30;
        }
    return p;
}

inline std::unique_ptr<CDocImage> imageOf(const Plane& p, bool colour = false) {
    bool ok = false;
    auto image = std::make_unique<CDocImage>(p.pixels.data(), p.height, p.width, static_cast<uint16_t>(p.width),
                                             true, true, p.dpi, 256, colour, (p.height + 1.0) / p.dpi, 0, &ok,
                                             colour ? 7u : 0u, 0u);
    return ok ? std::move(image) : nullptr;
}

// A generated decision table: white where the pixel is no darker than most of
// its neighbourhood, for a 9 × 9 window of 4-bit sums.
inline ThresholdParams generatedThreshold() {
    ThresholdParams t;
    t.kind = -1;
    t.window = 9;
    t.margin = 4;
    t.keepBits = 6;
    for (int r = 0; r < kThresholdReducedLevels; ++r)
        for (int c = 0; c < kThresholdSumClasses; ++c) {
            const int mean = c * 32 / 81;
            t.table[r][c] = static_cast<uint8_t>(r >= std::min(40, mean - 6) ? 1 : 0);
        }
    return t;
}

// Whitens lone black pixels, blackens lone white ones, keeps the rest.
inline std::vector<int32_t> dotsAndPinholes() {
    std::vector<int32_t> table(kSpotFilterTableEntries);
    for (int code = 0; code < kSpotFilterTableEntries; ++code) table[code] = (code >> 6) & 1;
    table[0x1FFF & ~(1 << 6)] = 1;
    table[1 << 6] = 0;
    return table;
}

}  // namespace kvmgr::bench
