// Front and rear renders of a synthetic document (document.h): 8-bit
// greyscale, one byte per pixel, rows from the top edge, at 200, 240 or 300
// dots per inch. A render depends on nothing but the document, the side and
// the resolution: two renders of the same document are identical.
//
// The paper is a light texture chosen by the seed, never darker than
// kPaperDarkest; ink is drawn only inside the boxes of the side's fields,
// barcodes and (front) code line, and is darker than kInkBelow where a box is
// fully covered.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/documents/document.h"

namespace sim::documents {

inline constexpr uint8_t kPaperDarkest = 236;
inline constexpr uint8_t kInkBelow = 128;

struct GreyImage {
    int width = 0;
    int height = 0;
    int dpi = 0;
    std::vector<uint8_t> pixels;  // width x height, row after row

    uint8_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    bool operator==(const GreyImage&) const = default;
};

// Pixels [x0, x1) x [y0, y1) of a box at a resolution.
struct PixelBox {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};
PixelBox pixelBox(const Box& box, int dpi);

// Width (along the track) and height of a render.
int renderWidth(const DocumentSpec& document, int dpi);
int renderHeight(const DocumentSpec& document, int dpi);

// Every box of the side that may hold ink.
std::vector<Box> inkBoxes(const DocumentSpec& document, Side side);

// An empty image (0 x 0) for a resolution other than 200, 240 or 300. A font
// file that cannot be read leaves its text out and says so in the debug sink.
GreyImage renderSide(const DocumentSpec& document, Side side, int dpi);

// How one printed and scanned copy differs from the nominal render: ink
// lighter or heavier, sensor noise and a small skew of the document.
struct PrintVariation {
    double ink = 1.0;          // darkness of the ink against the paper; 1 nominal
    int noise = 0;             // peak of uniform noise in grey levels
    double skewDegrees = 0.0;  // positive: the trailing (right) end rides higher
    bool operator==(const PrintVariation&) const = default;
};

// The render as that copy looks; the nominal variation returns it unchanged.
GreyImage variedRender(const GreyImage& render, const PrintVariation& variation, uint32_t seed);

}  // namespace sim::documents
