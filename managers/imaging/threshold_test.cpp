#include "managers/imaging/threshold.h"

#include <gtest/gtest.h>

#include <vector>

namespace kvmgr {
namespace {

std::unique_ptr<CDocImage> grey(const std::vector<uint8_t>& pixels, int32_t width, int32_t lines,
                                int32_t greyLevels = 256, int32_t dpi = 200) {
    bool ok = false;
    auto image = std::make_unique<CDocImage>(pixels.data(), lines, width, static_cast<uint16_t>(width), true, false,
                                             dpi, greyLevels, false, 1.0, 0, &ok, 0, 0);
    EXPECT_TRUE(ok);
    return image;
}

// A decision table that looks only at the reduced pixel: white from `from` on.
ThresholdParams byPixel(int from, int32_t kind = 0) {
    ThresholdParams p;
    p.kind = kind;
    for (int r = 0; r < kThresholdReducedLevels; ++r) p.table[r].fill(r >= from ? 1 : 0);
    return p;
}

std::vector<uint8_t> thresholded(CDocImage& image, const ThresholdParams& p, int bounds) {
    EXPECT_TRUE(Threshold(image, p, bounds, kSlotWhite));
    const std::size_t bytes = static_cast<std::size_t>((image.width[kSlotWhite] + 7) / 8) * image.height[kSlotWhite];
    return {image.whiteScratchBuffer(), image.whiteScratchBuffer() + bytes};
}

TEST(Threshold, ReductionShiftFollowsTheGreyLevels) {
    // 256 levels: shift 2, so 127 reduces to 31 and 128 to 32.
    auto fine = grey({127, 128, 0, 255, 127, 128, 0, 255}, 8, 1);
    EXPECT_EQ(thresholded(*fine, byPixel(32), 0), (std::vector<uint8_t>{0b10101010}));
    // 64 levels: no shift.
    auto coarse = grey({31, 32, 0, 63, 31, 32, 0, 63}, 8, 1, 64);
    EXPECT_EQ(thresholded(*coarse, byPixel(32), 0), (std::vector<uint8_t>{0b10101010}));
}

TEST(Threshold, BoundsModeWhitensOutsideTheDocumentAndFillsSpareBits) {
    constexpr int32_t W = 13;
    std::vector<uint8_t> pixels(W * 3, 50);              // line 0: never above 68
    for (int x = 3; x <= 9; ++x) pixels[W + x] = 200;    // line 1: a run from 3 to 9
    for (int x = 2; x <= 5; ++x) pixels[2 * W + x] = 200; // line 2: a run of four only
    auto image = grey(pixels, W, 3);
    const ThresholdParams black = byPixel(kThresholdReducedLevels);  // every lookup black
    EXPECT_EQ(thresholded(*image, black, 1), (std::vector<uint8_t>{
        0xFF, 0xFF,                      // all white, spare bits 1
        0b00000111, 0b11111100,          // black 3 to 9, first pixel in bit 0
        0xFF, 0xFF}));
    auto again = grey(pixels, W, 3);
    EXPECT_EQ(thresholded(*again, black, 0), (std::vector<uint8_t>(6, 0x00))) << "spare bits 0 outside bounds mode";
}

TEST(Threshold, ThinStrokesDarkenOnlyWithAGeneratedTableOutsideBoundsMode) {
    // A stroke one line high (80) between lines brighter by 20.
    const std::vector<uint8_t> pixels = {100, 100, 100, 100, 100, 100, 100, 100, 80, 80, 80, 80,
                                         80,  80,  80,  80,  100, 100, 100, 100, 100, 100, 100, 100};
    struct Case {
        int32_t kind;
        int bounds;
        uint8_t strokeLine;
    };
    // White from reduced 20 on: 80 reduces to 20 (white), 80 − 15 to 16 (black).
    for (const Case& c : {Case{-1, 0, 0x00}, Case{1, 0, 0xFF}, Case{-1, 1, 0xFF}}) {
        SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " bounds " << c.bounds);
        auto image = grey(pixels, 8, 3);
        EXPECT_EQ(thresholded(*image, byPixel(20, c.kind), c.bounds), (std::vector<uint8_t>{0xFF, c.strokeLine, 0xFF}));
    }
}

TEST(Threshold, RawBitsMaskThePlaneInPlace) {
    auto image = grey({0xFF, 0x7F, 0x13, 0x00, 0xFF, 0x7F, 0x13, 0x00}, 8, 1);
    ThresholdParams p = byPixel(0);
    p.rawBits = 2;  // mask (255 >> 4) << 4
    thresholded(*image, p, 0);
    EXPECT_EQ(std::vector<uint8_t>(image->planeData(kSlotWhite), image->planeData(kSlotWhite) + 8),
              (std::vector<uint8_t>{0xF0, 0x70, 0x10, 0x00, 0xF0, 0x70, 0x10, 0x00}));
}

std::vector<uint8_t> spot(CDocImage& image, const std::vector<uint8_t>& input, const int32_t* table, bool on) {
    std::copy(input.begin(), input.end(), image.whiteScratchBuffer());
    EXPECT_TRUE(SpotFilter(image, kSlotWhite, nullptr, table, on));
    return {image.paddedWorkBuffer(), image.paddedWorkBuffer() + input.size()};
}

TEST(SpotFilter, ReordersBitsAndFiltersOnlyInnerLinesAndPixels) {
    auto image = grey(std::vector<uint8_t>(5 * 5, 0), 5, 5);
    // Off: only the bit order turns round.
    EXPECT_EQ(spot(*image, {0x01, 0x01, 0x01, 0x01, 0x01}, nullptr, false),
              (std::vector<uint8_t>(5, 0x80)));
    // On, with a table that makes everything black: the middle line alone, and
    // its first two and last two bit positions keep their input.
    const std::vector<int32_t> allBlack(kSpotFilterTableEntries, 0);
    EXPECT_EQ(spot(*image, std::vector<uint8_t>(5, 0xFF), allBlack.data(), true),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xC3, 0xFF, 0xFF}));
    auto narrow = grey(std::vector<uint8_t>(4 * 5, 0), 4, 5);
    EXPECT_FALSE(SpotFilter(*narrow, kSlotWhite, nullptr, allBlack.data(), true));
    auto shortOne = grey(std::vector<uint8_t>(5 * 4, 0), 5, 4);
    EXPECT_FALSE(SpotFilter(*shortOne, kSlotWhite, nullptr, allBlack.data(), true));
}

TEST(SpotFilter, RemovesALoneDotAndFillsAPinholeWhenTheTableSaysSo) {
    // Keep every pixel, but whiten a lone black pixel and blacken a lone white one.
    std::vector<int32_t> table(kSpotFilterTableEntries);
    for (int code = 0; code < kSpotFilterTableEntries; ++code) table[code] = (code >> 6) & 1;
    table[0x1FFF & ~(1 << 6)] = 1;
    table[1 << 6] = 0;
    auto image = grey(std::vector<uint8_t>(16 * 7, 0), 16, 7);
    std::vector<uint8_t> dot(2 * 7, 0xFF);
    dot[2 * 3 + 1] = static_cast<uint8_t>(~0x01);  // pixel 8 of line 3
    EXPECT_EQ(spot(*image, dot, table.data(), true), std::vector<uint8_t>(14, 0xFF));
    std::vector<uint8_t> pinhole(2 * 7, 0x00);
    pinhole[2 * 3 + 1] = 0x01;
    EXPECT_EQ(spot(*image, pinhole, table.data(), true), std::vector<uint8_t>(14, 0x00));
    // A pair of black pixels is no lone dot.
    std::vector<uint8_t> pair(2 * 7, 0xFF);
    pair[2 * 3 + 1] = static_cast<uint8_t>(~0x03);
    std::vector<uint8_t> expected(14, 0xFF);
    expected[2 * 3 + 1] = static_cast<uint8_t>(~0xC0);
    EXPECT_EQ(spot(*image, pair, table.data(), true), expected);
}

TEST(PasteRegions, CopiesRegionsClampedToTheBitmap) {
    constexpr int32_t W = 80, H = 30, B = W / 8;
    auto image = grey(std::vector<uint8_t>(W * H, 0), W, H, 256, 100);  // 10 pixels a tenth of an inch
    const std::vector<uint8_t> source(B * H, 0xAB);
    struct Case {
        const char* what;
        AltThresholdRegion region;
        int firstLine, endLine, firstByte, endByte;
    };
    const Case cases[] = {
        // Lines e·Y2 to e·Y1; bytes (W − e·X1) / 8 to (W − e·X2) / 8.
        {"inside", {6, 2, 2, 1, 0}, 10, 20, 2, 7},
        {"beyond every edge", {100, 1000, -5, -3, 0}, 0, H, 0, B},
        {"X1 below X2", {2, 2, 5, 1, 0}, 0, 0, 0, 0},
        {"Y1 below Y2", {6, 1, 2, 2, 0}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t* target = image->paddedWorkBuffer();
        std::fill_n(target, B * H + 64, 0x00);
        EXPECT_TRUE(PasteRegions(*image, source.data(), 1, &c.region));
        for (int y = 0; y < H; ++y)
            for (int i = 0; i < B; ++i) {
                const bool inside = y >= c.firstLine && y < c.endLine && i >= c.firstByte && i < c.endByte;
                ASSERT_EQ(target[y * B + i], inside ? 0xAB : 0x00) << y << "," << i;
            }
        for (int i = B * H; i < B * H + 64; ++i) ASSERT_EQ(target[i], 0) << "past the bitmap";
    }
}

}  // namespace
}  // namespace kvmgr
