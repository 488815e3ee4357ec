// Synthetic documents: their renders, their glyph tables and the default hopper.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <set>
#include <string>

#include "sim/documents/document_render.h"
#include "sim/documents/magnetic_glyphs.h"

namespace sim::documents {
namespace {

// A font added to CodeLineFont must be added here too, or the render test passes it by.
constexpr CodeLineFont kFonts[] = {CodeLineFont::E13B, CodeLineFont::CMC7, CodeLineFont::OcrA, CodeLineFont::OcrB};

// Each line keeps to characters its font prints; the magnetic ones mix digits with symbols, so
// both kinds of glyph get rendered.
std::string codeLineFor(CodeLineFont font) {
    switch (font) {
    case CodeLineFont::E13B: return "T021000021T 123456789U 1001";
    case CodeLineFont::CMC7: return "A0042B12345678C987654D";
    default: return "0042 021000021 12345678";
    }
}

// Where the render has ink outside every box of its side, or a box without ink.
std::string inkProblems(const DocumentSpec& d, Side side, const GreyImage& image) {
    // Returns the first problem found, or an empty string. The boxes must lie on the image,
    // because at() does not check its coordinates.
    std::vector<PixelBox> boxes;
    for (const Box& b : inkBoxes(d, side)) boxes.push_back(pixelBox(b, image.dpi));
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            // Two thresholds are in play: anything below 236 is ink that needs a box around it,
            // but a box counts as inked only with a pixel below 128, so faint glyph edges alone do
            // not satisfy it.
            if (image.at(x, y) >= kPaperDarkest) continue;
            bool inside = false;
            for (const PixelBox& b : boxes) inside = inside || b.contains(x, y);
            if (!inside) return "ink outside every box at " + std::to_string(x) + "," + std::to_string(y);
        }
    for (const PixelBox& b : boxes) {
        bool inked = false;
        for (int y = b.y0; y < b.y1 && !inked; ++y)
            for (int x = b.x0; x < b.x1 && !inked; ++x) inked = image.at(x, y) < kInkBelow;
        if (!inked)
            return "no ink in the box at " + std::to_string(b.x0) + "," + std::to_string(b.y0) + " " +
                   std::to_string(b.x1 - b.x0) + "x" + std::to_string(b.y1 - b.y0);
    }
    return {};
}

// Runs 4 fonts, 3 resolutions and both barcode choices, 24 documents with seeds 7 to 30, so the
// fields vary along with the settings.
TEST(DocumentRender, EachRenderHasItsSizeIsRepeatableAndInksOnlyItsFields) {
    uint32_t seed = 7;
    for (CodeLineFont font : kFonts)
        for (int dpi : kResolutions)
            for (bool barcode : {false, true}) {
                DocumentSpec d = makeDocument(DocumentKind::PersonalCheque, seed++, codeLineFor(font), font);
                if (barcode) {
                    addBarcode(d, BarcodeSymbology::Code128, "0042-" + std::to_string(seed), Side::Front);
                    addBarcode(d, BarcodeSymbology::QrCode, "https://example.org/" + std::to_string(seed), Side::Rear);
                }
                for (Side side : {Side::Front, Side::Rear}) {
                    SCOPED_TRACE(std::string(nameOf(font)) + " " + std::to_string(dpi) + " dpi" +
                                 (barcode ? " barcode" : "") + (side == Side::Front ? " front" : " rear"));
                    const GreyImage image = renderSide(d, side, dpi);
                    EXPECT_EQ(image.width, d.lengthTenths * dpi / 10);
                    EXPECT_EQ(image.height, d.widthTenths * dpi / 10);
                    EXPECT_EQ(image.dpi, dpi);
                    // Has to stop the test on failure, since inkProblems indexes the pixels by
                    // width and height.
                    ASSERT_EQ(image.pixels.size(), static_cast<std::size_t>(image.width) * image.height);
                    // A second render from scratch must match byte for byte, which would catch
                    // state kept between renders.
                    EXPECT_EQ(renderSide(d, side, dpi), image);
                    EXPECT_EQ(inkProblems(d, side, image), "");
                }
            }
}

TEST(DocumentRender, SeedAndCodeLineChangeTheRenderAndOtherResolutionsGiveNone) {
    const DocumentSpec a = makeDocument(DocumentKind::PersonalCheque, 1, "T111111111T");
    DocumentSpec b = a;
    // Set after makeDocument ran, so the fields stay those of seed 1 and only the texture can
    // differ.
    b.seed = 2;  // the same fields on another sheet of paper
    DocumentSpec c = a;
    // Changes a single digit while the length and the band stay the same, so the difference has to
    // come from the glyph itself.
    c.codeLine = "T111111118T";
    const GreyImage image = renderSide(a, Side::Front, 200);
    EXPECT_NE(renderSide(b, Side::Front, 200), image);
    EXPECT_NE(renderSide(c, Side::Front, 200), image);
    EXPECT_NE(renderSide(a, Side::Rear, 200), image);
    // 250 lies between two supported values and shows that a resolution is refused rather than
    // moved to the nearest one.
    for (int dpi : {0, 100, 250, 600}) EXPECT_TRUE(renderSide(a, Side::Front, dpi).pixels.empty()) << dpi;
}

// A varied copy: nominal gives the render itself; ink scales darkness
// against white; noise stays within its peak; skew lifts the right end and
// lowers the left (rows count from the top) by the slope times the distance from the middle.
TEST(DocumentRender, PrintVariationsChangeInkNoiseAndSkewAsAsked) {
    // A plain background and one line in rows 18 to 21, centred on 19.5, make each effect
    // computable by hand.
    GreyImage image{400, 40, 240, std::vector<uint8_t>(400 * 40, 240)};
    for (int x = 0; x < 400; ++x)
        for (int y = 18; y < 22; ++y) image.pixels[static_cast<std::size_t>(y * 400 + x)] = 40;  // a ruled line
    EXPECT_EQ(variedRender(image, {}, 1), image);

    const GreyImage light = variedRender(image, {0.5, 0, 0.0}, 1);
    // The exact result is 147.5, so the check also fixes that halves round up.
    EXPECT_EQ(light.at(200, 20), 148);  // 255 - 215 / 2
    EXPECT_EQ(light.at(200, 5), 248);   // 255 - 15 / 2

    const GreyImage noisy = variedRender(image, {1.0, 6, 0.0}, 1);
    int changed = 0;
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        // Levels 40 and 240 lie more than 6 from both ends of the byte range, so clamping plays no
        // part here.
        EXPECT_LE(std::abs(noisy.pixels[i] - image.pixels[i]), 6);
        changed += noisy.pixels[i] != image.pixels[i];
    }
    // With 13 possible offsets about one pixel in 13 stays unchanged, so asking for half leaves a
    // wide margin.
    EXPECT_GT(changed, static_cast<int>(image.pixels.size()) / 2);

    // tan(1 degree) x 200 pixels: 3.5 rows at either end.
    const GreyImage skewed = variedRender(image, {1.0, 0, 1.0}, 1);
    // The mean row weighted by ink finds the line's centre to a fraction of a row, even where the
    // skew blends two rows. White brought in at the edges is lighter than 240 and weighs nothing.
    // The column must hold some ink, or the division is by zero.
    const auto lineCentre = [&](int x) {
        double sum = 0, weight = 0;
        for (int y = 0; y < 40; ++y) {
            const double ink = std::max(0, 240 - skewed.at(x, y));
            sum += ink * y;
            weight += ink;
        }
        return sum / weight;
    };
    EXPECT_NEAR(lineCentre(200), 19.5, 0.1);
    EXPECT_NEAR(lineCentre(0), 19.5 + 3.49, 0.1);
    // Column 399 is 199 from the middle, not 200, hence 3.47 rather than 3.49.
    EXPECT_NEAR(lineCentre(399), 19.5 - 3.47, 0.1);
}

TEST(MagneticGlyphs, EveryGlyphFitsItsCellAndCodesItsCharacterOnce) {
    for (const E13bGlyph& g : kE13bGlyphs) {
        SCOPED_TRACE(std::string(1, g.code));
        ASSERT_LE(g.columns, kE13bMaxColumns);
        ASSERT_GT(g.rectCount, 0);
        for (uint8_t i = 0; i < g.rectCount; ++i) {
            // The right and bottom edges are exclusive, so they may equal the grid's size while
            // the left and top must be smaller.
            const GridRect& r = g.rects[i];
            EXPECT_LT(r.x0, r.x1);
            EXPECT_LT(r.y0, r.y1);
            EXPECT_LE(r.x1, g.columns);
            EXPECT_LE(r.y1, kE13bRows);
        }
    }
    // Collects the gap patterns; equal sizes at the end prove that no two characters share one.
    // Two long gaps among six allow 15 patterns, just enough for ten digits and five symbols.
    std::set<std::array<uint8_t, kCmc7Bars - 1>> patterns;
    for (const Cmc7Glyph& g : kCmc7Glyphs) {
        int longGaps = 0;
        for (uint8_t gap : g.longGap) longGaps += gap;
        EXPECT_EQ(longGaps, 2) << g.code;
        patterns.insert(g.longGap);
    }
    EXPECT_EQ(patterns.size(), kCmc7Glyphs.size());
    for (CodeLineFont font : {CodeLineFont::E13B, CodeLineFont::CMC7})
        for (char c : std::string("0123456789ABCDETU")) {
            const auto ink = magneticGlyphInk(font, c);
            ASSERT_TRUE(ink.has_value());
            for (const InkRect& r : *ink) {
                EXPECT_GE(r.x0, 0);
                // Ink beyond the pitch would run into the next character's cell, and ink beyond
                // the height would leave the band.
                EXPECT_LE(r.x1, codeLinePitchMils(font));
                EXPECT_GE(r.y0, 0);
                EXPECT_LE(r.y1, kCodeLineHeightMils);
            }
        }
    // A blank yields a value with no rectangles, while a font that is not magnetic yields no value
    // at all.
    EXPECT_TRUE(magneticGlyphInk(CodeLineFont::E13B, ' ')->empty());
    EXPECT_FALSE(magneticGlyphInk(CodeLineFont::OcrA, '1').has_value());
}

// The read head sums each glyph's rectangles: two that share a cell would lay
// ink twice and give that character a signal its printed shape does not have.
TEST(MagneticGlyphs, NoE13bCellIsInkedTwice) {
    for (const E13bGlyph& g : kE13bGlyphs) {
        // Counts how many rectangles cover each grid cell; a gap is fine here, a count of 2 is
        // not.
        std::array<std::array<int, kE13bMaxColumns>, kE13bRows> cells{};
        for (uint8_t i = 0; i < g.rectCount; ++i) {
            const GridRect& r = g.rects[i];
            // The limits keep an oversized rectangle from writing past the array; the fit test
            // above is the one that reports it.
            for (int y = r.y0; y < std::min<int>(r.y1, kE13bRows); ++y)
                for (int x = r.x0; x < std::min<int>(r.x1, kE13bMaxColumns); ++x)
                    ++cells[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
        }
        for (int y = 0; y < kE13bRows; ++y)
            for (int x = 0; x < kE13bMaxColumns; ++x)
                EXPECT_LE(cells[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)], 1)
                    << g.code << " at column " << x << ", row " << y;
    }
}

// Lengths are in tenths of an inch, so 58 to 90 means 5.8 to 9 inches.
TEST(DefaultHopper, HoldsTwentyFiveDistinctE13bChequesOfVariedSizes) {
    const auto hopper = defaultHopper();
    ASSERT_EQ(hopper.size(), kDefaultHopperDocuments);
    std::set<uint16_t> lengths;
    std::set<std::string> codeLines;
    for (const DocumentSpec& d : hopper) {
        EXPECT_EQ(d.codeLineFont, CodeLineFont::E13B);
        EXPECT_TRUE(d.kind == DocumentKind::PersonalCheque || d.kind == DocumentKind::BusinessCheque);
        EXPECT_GE(d.lengthTenths, 58);
        EXPECT_LE(d.lengthTenths, 90);
        lengths.insert(d.lengthTenths);
        codeLines.insert(d.codeLine);
    }
    EXPECT_GE(lengths.size(), 5u);
    // As many distinct code lines as documents means that none repeats, so a line identifies its
    // document in the hopper.
    EXPECT_EQ(codeLines.size(), hopper.size());
    // A second call must give equal documents, field by field, so the hopper cannot depend on
    // earlier calls.
    EXPECT_EQ(defaultHopper(), hopper);
    EXPECT_EQ(makeDocument(DocumentKind::DepositSlip, 3, "T1T").codeLine, "T1T") << "a given code line is kept";
}

}  // namespace
}  // namespace sim::documents
