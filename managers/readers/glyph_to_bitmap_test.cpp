/*
 * Checks path splitting, the engine's result codes and cells, the darkness screen and the pixel
 * filters. Each engine test builds its own GlyphEngine and measures the stored cell, in which ink
 * bits are 0 and the bottom row comes first. The screen and filter tests need no font: they hand
 * small buffers straight to the functions and compare the resulting bytes or rows.
 */
#include "managers/readers/glyph_to_bitmap.h"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kvmgr {
namespace {

// ZQ_DEJAVU_DIR is a macro the build has to define as the folder of the font; without the font
// there, the engine tests stop at Initialize.
const std::string kSans = std::string(ZQ_DEJAVU_DIR) + "/DejaVuSans.ttf";
// 88 pixels fill exactly 11 bytes, so no padding bits enter the ink counts, and 70 points leave
// ten of the 80 rows from the baseline down.
constexpr int kCellWidth = 88, kCellHeight = 80, kPoints = 70;

// Takes a row in stored order, 0 being the bottom one. The cast back to a byte is needed because ~
// yields a signed int, which std::popcount does not accept.
int rowInk(const GlyphCell& cell, int row) {
    int ink = 0;
    for (int i = 0; i < cell.bytesPerRow; ++i)
        ink += std::popcount(static_cast<uint8_t>(~cell.bits[row * cell.bytesPerRow + i]));
    return ink;
}

TEST(SplitWidePath, SplitsDriveFolderNameSuffixAndExtension) {
    struct Case {
        const wchar_t* path;
        WidePathParts parts;
    };
    // The cases cover a suffix withheld for lack of an extension, a dot that belongs to the
    // folder, a path without a folder and a bare drive.
    const Case cases[] = {
        {L"C:\\fonts\\arial_s60n.ttf", {L"C:", L"\\fonts\\", L"arial_s60n", L"s60n", L".ttf"}},
        {L"\\fonts\\arial_s60n", {L"", L"\\fonts\\", L"arial_s60n", L"", L""}},
        {L"d:/a.b/plain", {L"d:", L"/a.b/", L"plain", L"", L""}},
        {L"my_font.TTF", {L"", L"", L"my_font", L"font", L".TTF"}},
        {L"x:", {L"x:", L"", L"", L"", L""}},
    };
    for (const Case& c : cases) {
        const WidePathParts p = SplitWidePath(std::wstring_view(c.path));
        EXPECT_EQ(p.drive, c.parts.drive);
        EXPECT_EQ(p.folder, c.parts.folder);
        EXPECT_EQ(p.name, c.parts.name);
        EXPECT_EQ(p.suffix, c.parts.suffix);
        EXPECT_EQ(p.extension, c.parts.extension);
    }
    // A name of 300 characters is cut to 255; this also runs the narrow overload.
    EXPECT_EQ(SplitWidePath(std::string_view("C:\\w\\" + std::string(300, 'n') + ".ttf")).name.size(), kWidePathPartChars);
}

TEST(GlyphEngine, InitializeReportsMissingAndUnusableFonts) {
    GlyphEngine engine;
    GlyphCell cell;
    EXPECT_EQ(GlyphToBitmap_GetChar(engine, 'A', kPoints, 2, 0, 1, 1.0, 0, cell), kGlyphNotLoaded) << "no font yet";
    EXPECT_EQ(GlyphToBitmap_Initialize(engine, "/nonexistent/font.ttf", kPoints, kCellWidth, kCellHeight), kGlyphFontCannotOpen);
    const std::string junk = testing::TempDir() + "/junk_font.ttf";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // FreeType opens the file.
    std::ofstream(junk) << "not a font at all";
    EXPECT_EQ(GlyphToBitmap_Initialize(engine, junk, kPoints, kCellWidth, kCellHeight), kGlyphFaceInvalid);
    ASSERT_EQ(GlyphToBitmap_Initialize(engine, kSans, kPoints, kCellWidth, kCellHeight), kGlyphOk);
    EXPECT_EQ(GlyphToBitmap_Dispose(engine), kGlyphOk);
    EXPECT_EQ(GlyphToBitmap_Dispose(engine), kGlyphOk) << "a second dispose has nothing to release";
}

TEST(GlyphEngine, ThePrimingCellIsOneByteOfInkPerRowWithItsWeightedAdvance) {
    GlyphEngine engine;
    ASSERT_EQ(GlyphToBitmap_Initialize(engine, kSans, kPoints, kCellWidth, kCellHeight), kGlyphOk);
    // The base advance is 16 and the divisions round down: 16 / 8 and 16 / 6 both add 2, while 16
    // / 4 adds 4.
    const std::pair<int, int> weights[] = {{0, 16}, {1, 18}, {2, 18}, {3, 20}};
    for (const auto& [weight, advance] : weights) {
        GlyphCell cell;
        // Darkness 3 and a filter flag are passed on purpose: the count of 8 dots per row shows
        // that neither touches the priming cell.
        ASSERT_EQ(GlyphToBitmap_GetChar(engine, -1, kPoints, 2, 3, weight, 1.0, 0x100, cell), kGlyphOk);
        EXPECT_EQ(cell.advance, advance) << "weight " << weight;
        EXPECT_EQ(cell.inkCount, 8 * kCellHeight);
        EXPECT_EQ(cell.usedWidth, 8);
        ASSERT_EQ(cell.bytesPerRow, 11);
        for (int r = 0; r < kCellHeight; ++r) {
            EXPECT_EQ(cell.bits[r * 11], 0);
            EXPECT_EQ(rowInk(cell, r), 8);
        }
    }
}

TEST(GlyphEngine, GlyphsSitOnTheBaselineAndScaleWithinLimits) {
    GlyphEngine engine;
    ASSERT_EQ(GlyphToBitmap_Initialize(engine, kSans, kPoints, kCellWidth, kCellHeight), kGlyphOk);
    GlyphCell cell;
    // 'I' has no descender, so all its ink must lie above the baseline.
    ASSERT_EQ(GlyphToBitmap_GetChar(engine, 'I', kPoints, 2, 0, 0, 1.0, 0, cell), kGlyphOk);
    // Stored bottom row first: the baseline (row 70 from the top) is stored row 9.
    for (int r = 0; r <= 9; ++r) EXPECT_EQ(rowInk(cell, r), 0) << "row " << r;
    EXPECT_GT(rowInk(cell, 10), 0);
    EXPECT_GT(cell.inkCount, 0);
    EXPECT_GT(cell.advance, 0);
    // This is the advance of 'I', so the last check compares different letters as well as
    // different scales.
    const int plain = cell.advance;

    ASSERT_EQ(GlyphToBitmap_GetChar(engine, 'H', kPoints, 2, 0, 0, 1.5, 0, cell), kGlyphOk);
    const int wide = cell.advance;
    const int wideInk = cell.inkCount;
    // The scale is clamped to 1.5, so both the advance and the ink must match the call before.
    ASSERT_EQ(GlyphToBitmap_GetChar(engine, 'H', kPoints, 2, 0, 0, 2.0, 0, cell), kGlyphOk);
    EXPECT_EQ(cell.advance, wide) << "2.0 acts as 1.5";
    EXPECT_EQ(cell.inkCount, wideInk);
    ASSERT_EQ(GlyphToBitmap_GetChar(engine, 'H', kPoints, 2, 0, 0, 0.8, 0, cell), kGlyphOk);
    EXPECT_LT(cell.advance, wide);
    EXPECT_GT(wide, plain);
}

TEST(GlyphEngine, UnderlineFlagDrawsTwoDottedRowsBelowTheBaseline) {
    GlyphEngine engine;
    ASSERT_EQ(GlyphToBitmap_Initialize(engine, kSans, kPoints, kCellWidth, kCellHeight), kGlyphOk);
    GlyphCell cell;
    // A space has no ink of its own, so what is counted is the underline alone: 11 bytes with 4
    // dots each make 44 per row.
    ASSERT_EQ(GlyphToBitmap_GetChar(engine, ' ', kPoints, 2, 0, 0, 1.0, 0x01, cell), kGlyphOk);
    // Rows 73 and 74 from the top: stored rows 6 and 5, half their dots each.
    EXPECT_EQ(rowInk(cell, 6), 44);
    EXPECT_EQ(rowInk(cell, 5), 44);
    EXPECT_EQ(cell.inkCount, 88);
}

TEST(GlyphScreen, DarknessOneKeepsAlternateDotsAndTheCellIsFlipped) {
    std::vector<uint8_t> cell(2 * 3, 0xFF);  // all ink, top row first
    // Half of the 8 dots in each of the 6 bytes survive. With three rows the flip swaps the outer
    // two and leaves the middle one in place.
    EXPECT_EQ(ScreenInvertAndFlip(cell.data(), 2, 3, 1), 3 * 2 * 4);
    // Row 0 kept 170 and row 1 85 (then inverted); row 0 is stored last.
    EXPECT_EQ(cell, (std::vector<uint8_t>{85, 85, 170, 170, 85, 85}));

    std::vector<uint8_t> full(4 * 3, 0xFF);
    // Darkness 0 has no screen: all 96 dots count as ink and every byte inverts to 0.
    EXPECT_EQ(ScreenInvertAndFlip(full.data(), 3, 4, 0), 4 * 3 * 8);
    EXPECT_EQ(full, std::vector<uint8_t>(12, 0));
    std::vector<uint8_t> five(4 * 3, 0xFF);
    ScreenInvertAndFlip(five.data(), 3, 4, 5);
    // Row 0 (stored last): masks M[(1 + 3i) % 4][(i + 1) % 3] = M[1][1], M[0][2], M[3][0].
    EXPECT_EQ(five[9], static_cast<uint8_t>(~32));
    EXPECT_EQ(five[10], static_cast<uint8_t>(~16));
    EXPECT_EQ(five[11], static_cast<uint8_t>(~64));
}

// Byte-per-pixel pictures: '#' ink, '.' background.
std::vector<uint8_t> picture(const std::vector<std::string>& rows) {
    std::vector<uint8_t> p;
    for (const std::string& r : rows)
        for (char c : r) p.push_back(c == '#' ? 0 : 255);
    return p;
}
// The reverse of picture, with the filters' own threshold of 128, so a failed comparison prints as
// a readable drawing.
std::vector<std::string> text(const std::vector<uint8_t>& p, int w) {
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < p.size(); i += static_cast<std::size_t>(w)) {
        std::string r;
        for (int x = 0; x < w; ++x) r.push_back(p[i + static_cast<std::size_t>(x)] < 128 ? '#' : '.');
        rows.push_back(r);
    }
    return rows;
}

TEST(GlyphFilters, FillThinAndPatterns) {
    // The centre dot has ink on all eight sides, the one case that is filled.
    auto hole = picture({".....", ".###.", ".#.#.", ".###.", "....."});
    FillEnclosedPixels(hole, 5, 5);
    EXPECT_EQ(text(hole, 5)[2], ".###.");

    // A bar five dots thick thins to a line one dot thick.
    std::vector<std::string> bar(9, std::string(20, '.'));
    // The bar keeps clear of the border because thinning does not examine the outermost dots.
    for (int y = 2; y <= 6; ++y) bar[static_cast<std::size_t>(y)] = ".." + std::string(16, '#') + "..";
    auto thin = picture(bar);
    // Each round strips the bottom row, then the top one, leaving rows 3 to 5 and then row 4. The
    // ends shrink as well, which is why only the inner columns are checked.
    ThinToSkeleton(thin, 20, 9);
    for (int x = 5; x < 15; ++x) {
        int ink = 0;
        for (int y = 0; y < 9; ++y) ink += thin[static_cast<std::size_t>(y * 20 + x)] < 128;
        EXPECT_EQ(ink, 1) << "column " << x;
    }

    // A spur of one dot off a line is tidied away.
    auto spur = picture({"............", "......#.....", ".##########.", "............"});
    // The thinning passes already take this dot: its three ink neighbours lie side by side below
    // it, so it counts as an edge dot. The line's own dots have two separate neighbours, or one at
    // the ends, and stay.
    ThinToSkeleton(spur, 12, 4);
    EXPECT_EQ(text(spur, 12)[1], "............");
    EXPECT_EQ(text(spur, 12)[2], ".##########.");

    auto line = picture({".......", "...#...", "...#...", "...#...", "......."});
    // In row 2 the dot at column 3 has background on both sides and gains one at column 4; the ink
    // above and below it stops any downward growth.
    ApplyStrokePattern(line, 7, 5, 0);
    EXPECT_EQ(text(line, 7)[2], "...##..") << "strokes two dots wide";

    auto dotted = picture({"..........", ".########.", ".........."});
    // Column 1 is removed because column 2 is ink, column 2 stays because its left neighbour was
    // just removed, and so on. Column 8 has nothing to its right but is kept for the same reason.
    ApplyStrokePattern(dotted, 10, 3, 3);
    EXPECT_EQ(text(dotted, 10)[1], "..#.#.#.#.");
    auto kept = picture({"..........", ".########.", ".........."});
    ApplyStrokePattern(kept, 10, 3, 7);
    EXPECT_EQ(text(kept, 10)[1], ".########.") << "patterns above 4 act as 2";
}

}  // namespace
}  // namespace kvmgr
