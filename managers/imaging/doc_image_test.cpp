/*
 * Exercises `CDocImage` by building images from synthetic raw lines, running its operations and
 * comparing the resulting plane bytes with values worked out by hand, by a reference loop or by a
 * second route through the same class. Raw lines start in the white slot; colour images must be
 * split into planes before they are transposed, interleaved and turned into a BMP. The one-pass
 * conversions are held to the output of the separate steps, so a change to either route has to
 * keep both in agreement. Allocation tests work through process-wide hooks, a failure countdown
 * and an allocation counter. The last tests cover JPEG quantisation tables and run images filled
 * to capacity through thresholding, G4, BMP and JPEG output.
 */
#include "managers/imaging/doc_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#if ZQ_HAVE_QT_GUI
#include <QImage>
#endif

#include "managers/imaging/ccitt_g4.h"
#include "managers/imaging/image_memory.h"
#include "managers/imaging/jpeg_codec.h"
#include "managers/imaging/threshold.h"

namespace kvmgr {
namespace {

struct Built {
    std::unique_ptr<CDocImage> image;
    bool ok = false;
};

// The defaults describe a grey image one inch long with 256 levels. One inch allows 300 lines per
// plane, so a test with more lines must raise `inches`. `mask` selects the colour planes by bits
// and matters for colour images; 7 sets the red, green and blue bits together.
Built fromRaw(const std::vector<uint8_t>& raw, int32_t lines, int32_t lineLength, uint16_t capacity, bool front,
              bool mirror, bool colour, uint32_t mask = 0, uint32_t options = 0, double inches = 1.0,
              int32_t grey = 256) {
    Built b;
    b.image = std::make_unique<CDocImage>(raw.data(), lines, lineLength, capacity, front, mirror, 200, grey, colour,
                                          inches, 0, &b.ok, mask, options);
    return b;
}

// Returns a copy, so a plane saved before an in-place operation can still be compared afterwards.
// It reads `width * height` bytes with no gap between lines, which holds for planes of one byte
// per pixel but not for a one-bit plane whose width counts pixels.
std::vector<uint8_t> planeOf(const CDocImage& image, int slot) {
    const uint8_t* p = image.planeData(slot);
    return {p, p + static_cast<std::size_t>(image.width[slot]) * image.height[slot]};
}

TEST(CDocImage, ConstructionFromRawLinesRefusesWhatDoesNotFit) {
    // 400 lines of 64 bytes is more than the largest case describes (301 × 64), so even the
    // refused cases name memory that exists.
    const std::vector<uint8_t> raw(64 * 400, 7);
    struct Case {
        const char* what;
        int32_t lines, lineLength;
        uint16_t capacity;
        bool ok;
    };
    // One inch at 300 dpi: 300 lines of the line capacity.
    const Case cases[] = {
        {"fits", 300, 64, 64, true},
        {"no lines", 0, 64, 64, true},
        {"negative line count", -1, 64, 64, false},
        {"more lines than slot 3 holds", 301, 64, 64, false},
        {"line longer than the capacity", 10, 65, 64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Built b = fromRaw(raw, c.lines, c.lineLength, c.capacity, true, false, false);
        EXPECT_EQ(b.ok, c.ok);
        // A refused construction promises nothing beyond its flag here, so the image's fields are
        // left unread.
        if (!c.ok) continue;
        EXPECT_EQ(b.image->width[kSlotWhite], c.lineLength);
        EXPECT_EQ(b.image->height[kSlotWhite], c.lines);
        EXPECT_EQ(b.image->bmpInfo.bitsPerPixel, 8);
    }
    // Two grey levels select one bit per pixel, where the default 256 gives eight.
    EXPECT_EQ(fromRaw(raw, 3, 64, 64, true, false, false, 0, 0, 1.0, 2).image->bmpInfo.bitsPerPixel, 1);
}

TEST(CDocImage, FailedAllocationIsReportedThroughTheFlag) {
    // The colour image with all three planes needs more than two buffers, so letting two succeed
    // makes a later one fail partway through construction.
    failImageAllocationsAfter(2);
    const Built b = fromRaw(std::vector<uint8_t>(64, 1), 1, 64, 64, true, false, true, 7);
    // The countdown is shared by the whole process, so it is switched off before anything else
    // allocates; otherwise later tests would fail too.
    failImageAllocationsAfter(-1);
    EXPECT_FALSE(b.ok);
}

TEST(CDocImage, MirroredDeInterlaceReversesTheWholeLine) {
    // Two pixels of three bytes: (1 2 3) (4 5 6).
    const std::vector<uint8_t> raw = {1, 2, 3, 4, 5, 6};
    Built plain = fromRaw(raw, 1, 6, 6, true, false, false);
    // The arguments are bytes per pixel, then pixels. All first bytes are gathered, then all
    // second, then all third: 1 4, 2 5, 3 6.
    ASSERT_TRUE(plain.image->DeInterlace(3, 2));
    EXPECT_EQ(planeOf(*plain.image, kSlotWhite), (std::vector<uint8_t>{1, 4, 2, 5, 3, 6}));
    Built mirrored = fromRaw(raw, 1, 6, 6, true, true, false);
    ASSERT_TRUE(mirrored.image->DeInterlace(3, 2));
    // Mirroring reverses the complete output line, so the order of the three component runs flips
    // along with the pixels: 1 4 2 5 3 6 becomes 6 3 5 2 4 1. Code that picks a component by its
    // offset must allow for that.
    EXPECT_EQ(planeOf(*mirrored.image, kSlotWhite), (std::vector<uint8_t>{6, 3, 5, 2, 4, 1}));
    // One byte per pixel is accepted as well as three; two is refused.
    EXPECT_TRUE(mirrored.image->DeInterlace(1, 2));
    EXPECT_FALSE(mirrored.image->DeInterlace(2, 2));
}

TEST(CDocImage, CreateColorPelsSplitsLinesAndDropsAnIncompleteGroup) {
    constexpr int32_t kWidth = 4, k = 5;
    // Sixteen lines make five complete groups of three and one line over. Each line is filled with
    // its own index, so a plane's byte tells which raw line it came from.
    std::vector<uint8_t> raw(static_cast<std::size_t>(kWidth) * (3 * k + 1));
    for (std::size_t line = 0; line < raw.size() / kWidth; ++line)
        std::fill_n(raw.begin() + static_cast<std::ptrdiff_t>(line * kWidth), kWidth, static_cast<uint8_t>(line));
    Built b = fromRaw(raw, 3 * k + 1, kWidth, kWidth, true, false, true, 7);
    ASSERT_TRUE(b.ok);
    ASSERT_TRUE(b.image->CreateColorPels(true));
    for (int s = 0; s < kPlaneSlotCount; ++s) EXPECT_EQ(b.image->height[s], k);
    EXPECT_EQ(b.image->planeData(kSlotRed)[kWidth], 3);
    EXPECT_EQ(b.image->planeData(kSlotGreen)[kWidth], 4);
    EXPECT_EQ(b.image->planeData(kSlotBlue)[kWidth], 5);
    EXPECT_EQ(planeOf(*b.image, kSlotWhite), planeOf(*b.image, kSlotGreen)) << "green copied to white";
    // Two planes: alternate lines.
    Built two = fromRaw(raw, 5, kWidth, kWidth, true, false, true, kColourPlaneRed | kColourPlaneBlue);
    ASSERT_TRUE(two.image->CreateColorPels(false));
    EXPECT_EQ(two.image->height[kSlotRed], 2);
    EXPECT_EQ(two.image->planeData(kSlotBlue)[kWidth], 3);
}

// The one-pass conversion gives the planes the two steps give, mirrored or
// not, for three lit planes or green alone, with bytes past the pixels and an
// incomplete group of lines; without a green plane it leaves the image alone.
TEST(CDocImage, DeInterlacingIntoThePlanesMatchesTheTwoSteps) {
    struct Case {
        const char* what;
        bool mirror;
        uint32_t mask;
        int32_t lines;
        bool done;
    };
    constexpr int32_t kPixels = 5, kStride = 3 * kPixels + 2;
    for (const Case& c : {Case{"three planes", false, 7, 3 * 4 + 1, true}, Case{"mirrored", true, 7, 3 * 4, true},
                          Case{"green alone", true, kColourPlaneGreen, 3, true},
                          Case{"no green", false, kColourPlaneRed | kColourPlaneBlue, 4, false}}) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> raw(static_cast<std::size_t>(kStride) * c.lines);
        // Adding the line number shifts the pattern from one line to the next, so bytes taken from
        // a wrong line or column show up in the comparison.
        for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7 + i / kStride);
        Built twoSteps = fromRaw(raw, c.lines, kStride, kStride, true, c.mirror, true, c.mask);
        Built onePass = fromRaw(raw, c.lines, kStride, kStride, true, c.mirror, true, c.mask);
        ASSERT_TRUE(twoSteps.ok && onePass.ok);
        ASSERT_EQ(onePass.image->DeInterlaceColorPels(kPixels), c.done);
        if (!c.done) {
            // The raw lines are still in the white slot, byte for byte, so a caller can fall back
            // to the separate steps after a refusal.
            EXPECT_EQ(planeOf(*onePass.image, kSlotWhite), raw);
            continue;
        }
        ASSERT_TRUE(twoSteps.image->DeInterlace(3, kPixels));
        ASSERT_TRUE(twoSteps.image->CreateColorPels(true));
        for (int s : {kSlotRed, kSlotGreen, kSlotBlue, kSlotWhite}) {
            // With green alone lit, the red and blue slots hold no plane to compare.
            if (!twoSteps.image->present(s)) continue;
            EXPECT_EQ(onePass.image->height[s], twoSteps.image->height[s]) << s;
            EXPECT_EQ(planeOf(*onePass.image, s), planeOf(*twoSteps.image, s)) << s;
        }
    }
}

// Normalising while de-interlacing gives each plane what the separate steps
// give: de-interlace, copy green to white, normalise the colour planes and then
// white (from green's raw pixels, through its own table). A missing table or a
// line too long to normalise leaves that plane raw, as the steps do.
TEST(CDocImage, NormalisingWhileDeInterlacingMatchesTheSeparateSteps) {
    struct Case {
        const char* what;
        bool mirror;
        uint32_t mask;
        int32_t pixels, extra, lines;
        bool blueTable, whiteTable;
        int32_t grey = 256;
    };
    // Builds one row of 256 entries per column, so column c and value v sit at `c * 256 + v`. The
    // salt is multiplied by the column, which makes the planes' tables differ from column 1 on and
    // exposes a mix-up between them. Column 2, value 3 is entry 515: 515 × 13 / 7 is 956, plus 2
    // for salt 1 gives 958, stored as 190; salt 2 stores 192.
    const auto columnTable = [](std::size_t columns, int salt) {
        std::vector<uint8_t> t(columns * 256);
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(i * 13 / 7 + (i >> 8) * salt);
        return t;
    };
    // Rounding down and adding one pixel makes three bytes per pixel exceed the limit by one to
    // three bytes, the shortest such line that is too long.
    const int32_t kLongPixels = kNormalizeLineBytes / 3 + 1;
    for (const Case& c : {Case{"three planes", false, 7, 5, 2, 3 * 4 + 1, true, true},
                          Case{"mirrored", true, 7, 7, 0, 3 * 3, true, true},
                          Case{"green alone", true, kColourPlaneGreen, 5, 3, 4, true, true},
                          Case{"green and blue, no blue table", false, kColourPlaneGreen | kColourPlaneBlue, 6, 1,
                               2 * 3, false, true},
                          Case{"no white table", false, 7, 5, 1, 3 * 2, true, false},
                          Case{"line too long to normalise", false, 7, kLongPixels, 0, 3 * 2, true, true},
                          Case{"64 grey levels", true, 7, 9, 2, 3 * 3, true, true, 64},
                          // Columns go in bands of 32: whole bands and a rest.
                          Case{"bands and a rest", false, 7, 2 * 32 + 7, 3, 3 * 3, true, true},
                          Case{"whole bands, mirrored", true, 7, 3 * 32, 1, 3 * 2, true, true},
                          Case{"a band and one, mirrored", true, kColourPlaneGreen, 33, 0, 3, true, true},
                          Case{"bands at 64 grey levels", false, 7, 32 + 5, 2, 3 * 2, true, true, 64}}) {
        SCOPED_TRACE(c.what);
        const int32_t stride = 3 * c.pixels + c.extra;
        std::vector<uint8_t> raw(static_cast<std::size_t>(stride) * c.lines);
        const auto levels = static_cast<std::size_t>(c.grey);
        // The remainder keeps each byte below the case's number of grey levels, so the 64-level
        // cases contain values 0 to 63 only.
        for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>((i * 7 + i / stride) % levels);
        const auto columns = static_cast<std::size_t>(stride);
        const auto red = columnTable(columns, 1), green = columnTable(columns, 2), blue = columnTable(columns, 3),
                   white = columnTable(columns, 5);
        // The capacity parameter is 16 bits wide, so a case's stride has to stay within 65535 or
        // it would wrap to less than the line length.
        const auto capacity = static_cast<uint16_t>(stride);
        Built steps = fromRaw(raw, c.lines, stride, capacity, true, c.mirror, true, c.mask, 0, 1.0, c.grey);
        Built onePass = fromRaw(raw, c.lines, stride, capacity, true, c.mirror, true, c.mask, 0, 1.0, c.grey);
        ASSERT_TRUE(steps.ok && onePass.ok);
        CDocImage::NormTables tables;
        tables.red = red.data();
        tables.green = green.data();
        tables.blue = c.blueTable ? blue.data() : nullptr;
        tables.white = c.whiteTable ? white.data() : nullptr;
        ASSERT_TRUE(onePass.image->DeInterlaceColorPels(c.pixels, tables));
        ASSERT_TRUE(steps.image->DeInterlace(3, c.pixels));
        // Green must reach the white slot before `Normalize` runs. Afterwards white would receive
        // values already mapped by green's table and then be mapped a second time by its own.
        ASSERT_TRUE(steps.image->CreateColorPels(true));
        // The results of these two calls are not asserted, because some cases supply no table or a
        // line that is too long, and the plane is then expected to stay raw.
        steps.image->Normalize(tables.red, tables.green, tables.blue);
        steps.image->NormalizePlane(tables.white, kSlotWhite);
        for (int s : {kSlotRed, kSlotGreen, kSlotBlue, kSlotWhite}) {
            if (!steps.image->present(s)) continue;
            EXPECT_EQ(onePass.image->height[s], steps.image->height[s]) << s;
            EXPECT_EQ(planeOf(*onePass.image, s), planeOf(*steps.image, s)) << s;
        }
    }
}

// The one pass reading the lines where they are (the image made without a
// copy of them) gives the planes the copy gives; the planes it is told
// nothing reads are left unmade and set aside, and the next document's image
// takes their buffers back with the others.
TEST(CDocImage, OnePassFromOutsideLeavesUnreadPlanesForTheNextImage) {
    constexpr int32_t kPixels = 37, kStride = 3 * kPixels + 2, kLines = 3 * 5;
    std::vector<uint8_t> raw(static_cast<std::size_t>(kStride) * kLines);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 11 + i / kStride);
    std::vector<uint8_t> table(static_cast<std::size_t>(kStride) * 256);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i * 5 / 3 + (i >> 8));
    CDocImage::NormTables tables;
    tables.red = tables.green = tables.blue = tables.white = table.data();
    Built copied = fromRaw(raw, kLines, kStride, kStride, true, true, true, 7);
    ASSERT_TRUE(copied.ok);
    ASSERT_TRUE(copied.image->DeInterlaceColorPels(kPixels, tables));
    // The final `false` builds the image without copying the lines, so the same `raw` pointer has
    // to be passed again to `DeInterlaceColorPels`, and the vector must stay alive until then.
    // `previous` is the image whose buffers are taken over, or null for the first one.
    const auto make = [&](CDocImage* previous) {
        Built b;
        b.image = std::make_unique<CDocImage>(raw.data(), kLines, kStride, kStride, true, true, 200, 256, true, 1.0,
                                              0, &b.ok, 7u, 0u, previous, false);
        return b;
    };
    Built first = make(nullptr);
    ASSERT_TRUE(first.ok);
    CDocImage::NormTables someUnread = tables;
    // Green is declared unread, yet white is still expected: it is made from green's raw lines and
    // does not depend on the green plane being produced.
    someUnread.unused = kColourPlaneRed | kColourPlaneGreen;
    ASSERT_TRUE(first.image->DeInterlaceColorPels(raw.data(), kPixels, someUnread));
    EXPECT_FALSE(first.image->present(kSlotRed));
    EXPECT_FALSE(first.image->present(kSlotGreen));
    for (int s : {kSlotBlue, kSlotWhite}) {
        EXPECT_EQ(first.image->height[s], copied.image->height[s]) << s;
        EXPECT_EQ(planeOf(*first.image, s), planeOf(*copied.image, s)) << s;
    }
    // The counter is sampled just before the second image is built, so equality afterwards means
    // that no new buffer was allocated, including for the red and green planes the first image
    // never filled.
    const uint64_t before = ImageAllocationCount();
    Built next = make(first.image.get());
    ASSERT_TRUE(next.ok);
    EXPECT_EQ(ImageAllocationCount(), before) << "every buffer taken over";
    // These tables mark nothing as unused, so all four planes must now be produced, in buffers
    // that previously belonged to the first image.
    ASSERT_TRUE(next.image->DeInterlaceColorPels(raw.data(), kPixels, tables));
    for (int s : {kSlotRed, kSlotGreen, kSlotBlue, kSlotWhite}) {
        ASSERT_TRUE(next.image->present(s)) << s;
        EXPECT_EQ(planeOf(*next.image, s), planeOf(*copied.image, s)) << s;
    }
}

TEST(CDocImage, NormalisingRefusesLinesLongerThanItsLineBuffer) {
    constexpr int32_t kLong = kNormalizeLineBytes + 3;
    Built b = fromRaw(std::vector<uint8_t>(kLong * 2, 9), 2, kLong, kLong, true, false, false);
    ASSERT_TRUE(b.ok);
    // The table is valid and covers each column, so the refusals below can only come from the line
    // length.
    const std::vector<uint8_t> table(static_cast<std::size_t>(kLong) * 256, 1);
    EXPECT_FALSE(b.image->NormalizePlane(table.data(), kSlotWhite));
    // The pixel count comes first here and the bytes per pixel second, the reverse of
    // `DeInterlace`.
    EXPECT_FALSE(b.image->DeInterlaceAndNormalize(kLong / 3, 3, table.data()));
    // A line that fits: per-column lookup.
    Built small = fromRaw({10, 20, 30, 10, 20, 30}, 2, 3, 3, true, false, false);
    std::vector<uint8_t> columns(3 * 256);
    // Each column adds its own index to the value, so 10 20 30 becomes 10 21 32. A lookup that
    // ignored the column would leave the line unchanged.
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) columns[c * 256 + v] = static_cast<uint8_t>(v + c);
    ASSERT_TRUE(small.image->NormalizePlane(columns.data(), kSlotWhite));
    EXPECT_EQ(planeOf(*small.image, kSlotWhite), (std::vector<uint8_t>{10, 21, 32, 10, 21, 32}));
}

TEST(CDocImage, CropBoundsAndTheFrameAfterwards) {
    constexpr int32_t W = 10, H = 8;
    std::vector<uint8_t> raw(W * H);
    std::iota(raw.begin(), raw.end(), 0);
    struct Case {
        const char* what;
        bool front;
        FrameRecord frame;
        bool ok;
    };
    const auto f = [](int32_t s, int32_t e, int32_t last, int32_t first) {
        FrameRecord r;
        r.startLine = s, r.endLine = e, r.lastColumn = last, r.firstColumn = first;
        return r;
    };
    // Both ends of a frame are inclusive, so the largest valid column is `W - 1` and the largest
    // line `H - 1`. A front frame runs from a lower to a higher line and a rear frame the other
    // way; the opposite direction is refused for each side.
    const Case cases[] = {
        {"front, inside", true, f(2, 5, 6, 1), true},
        {"rear, inside", false, f(5, 2, 6, 1), true},
        {"front, reversed lines", true, f(5, 2, 6, 1), false},
        {"rear, forward lines", false, f(2, 5, 6, 1), false},
        {"last column at the width", true, f(2, 5, W, 1), false},
        {"negative start", true, f(-1, 5, 6, 1), false},
        {"first column after the last", true, f(2, 5, 3, 4), false},
        {"whole height", true, f(0, H - 1, W - 1, 0), true},
        {"one line past the height", true, f(0, H, W - 1, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Built b = fromRaw(raw, H, W, W, c.front, false, false);
        const std::vector<uint8_t> before = planeOf(*b.image, kSlotWhite);
        EXPECT_EQ(b.image->Crop(c.frame, false), c.ok);
        if (!c.ok) {
            // A refused crop must leave the pixels as they were, so the bounds have to be checked
            // before any line is moved.
            EXPECT_EQ(planeOf(*b.image, kSlotWhite), before);
            continue;
        }
        const int32_t h = std::abs(c.frame.endLine - c.frame.startLine) + 1;
        const int32_t w = c.frame.lastColumn - c.frame.firstColumn + 1;
        EXPECT_EQ(b.image->width[kSlotWhite], w);
        EXPECT_EQ(b.image->height[kSlotWhite], h);
        const int32_t top = std::min(c.frame.startLine, c.frame.endLine);
        // The kept area starts at the lower line number on both sides; cropping a rear image does
        // not reverse its lines.
        EXPECT_EQ(b.image->planeData(kSlotWhite)[0], raw[top * W + c.frame.firstColumn]);
        const FrameRecord& after = b.image->frame[kSlotWhite];
        EXPECT_EQ(after.firstColumn, 0);
        EXPECT_EQ(after.lastColumn, w - 1);
        // The frame is rebased to the cropped plane but keeps its side's direction: with four
        // lines left, the front runs 0 to 3 and the rear 3 to 0.
        EXPECT_EQ(after.startLine, c.front ? 0 : h - 1);
        EXPECT_EQ(after.endLine, c.front ? h - 1 : 0);
    }
}

// Output line j is column j (forward) or the last column but j, read from
// the frame's far line towards its start line: bottom-up for the front, top
// down for the rear; lines not a multiple of the band wide.
TEST(CDocImage, TransposeReadsEachColumnAlongTheLines) {
    constexpr int32_t kWidth = 37, kLines = 5;
    std::vector<uint8_t> raw(static_cast<std::size_t>(kWidth) * kLines);
    // 37 × 5 is 185 bytes, so no value repeats and each expected byte identifies one source pixel.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i);
    for (const bool front : {true, false})
        for (const bool forward : {true, false}) {
            SCOPED_TRACE(std::string(front ? "front" : "rear") + (forward ? ", forward" : ", backward"));
            Built b = fromRaw(raw, kLines, kWidth, kWidth, front, false, false);
            ASSERT_TRUE(b.ok);
            ASSERT_TRUE(b.image->Transpose(false, forward));
            ASSERT_EQ(b.image->width[kSlotWhite], kLines);
            ASSERT_EQ(b.image->height[kSlotWhite], kWidth);
            std::vector<uint8_t> expected;
            for (int32_t j = 0; j < kWidth; ++j)
                for (int32_t k = 0; k < kLines; ++k)
                    expected.push_back(raw[static_cast<std::size_t>(front ? kLines - 1 - k : k) * kWidth +
                                           static_cast<std::size_t>(forward ? j : kWidth - 1 - j)]);
            EXPECT_EQ(planeOf(*b.image, kSlotWhite), expected);
        }
}

TEST(CDocImage, TransposeFillsTheBlueInvertedSlot) {
    constexpr int32_t W = 3, H = 2;
    // Lines red, green, blue, one plane each.
    std::vector<uint8_t> raw = {1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50, 60, 100, 110, 120, 130, 140, 150};
    Built b = fromRaw(raw, 3 * H, W, W, false, false, true, 7, kOptionBlueInverted);
    ASSERT_TRUE(b.ok);
    ASSERT_TRUE(b.image->CreateColorPels(true));
    const std::vector<uint8_t> blueBefore = planeOf(*b.image, kSlotBlue);
    ASSERT_TRUE(b.image->Transpose(true, true));
    EXPECT_EQ(b.image->width[kSlotBlue], H);
    EXPECT_EQ(b.image->height[kSlotBlue], W);
    EXPECT_EQ(b.image->width[kSlotBlueInverted], H);
    EXPECT_EQ(b.image->height[kSlotBlueInverted], W);
    EXPECT_TRUE(b.image->transposed[kSlotBlueInverted]);
    const std::vector<uint8_t> blue = planeOf(*b.image, kSlotBlue);
    const std::vector<uint8_t> inverted = planeOf(*b.image, kSlotBlueInverted);
    ASSERT_EQ(blue.size(), inverted.size());
    for (std::size_t i = 0; i < blue.size(); ++i) EXPECT_EQ(inverted[i], 255 - blue[i]);
    // Blue took raw lines 2 and 5: (10 20 30) and (130 140 150). The rear
    // starts at its end line (0), walks forwards and steps one column right.
    EXPECT_EQ(blue, (std::vector<uint8_t>{10, 130, 20, 140, 30, 150}));
    EXPECT_EQ(blueBefore.size(), blue.size());
    // A frame whose corner does not let the walk stay inside the plane is refused.
    b.image->frame[kSlotWhite].endLine = 1;
    EXPECT_FALSE(b.image->Transpose(true, true));
}

TEST(CDocImage, BuildBmpOfAOneBitPlane) {
    // Grey levels 2: one bit a pixel; a plane 10 wide holds 2 bytes a line.
    Built b = fromRaw({0xFF, 0xC0, 0x00, 0x40}, 2, 2, 16, true, false, false, 0, 0, 1.0, 2);
    ASSERT_TRUE(b.ok);
    // The image was built with a width of 2, its bytes per line, and is switched here to a width
    // in pixels. Ten pixels need two bytes, which the BMP pads to four.
    b.image->width[kSlotWhite] = 10;
    uint8_t* bmp = nullptr;
    const uint32_t n = b.image->BuildBmp(kSlotWhite, &bmp);
    // 54 bytes of headers, two palette entries of four bytes and two padded lines of four bytes
    // make 70.
    ASSERT_EQ(n, 54u + 8 + 2 * 4);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(bmp[28], 1);  // bits per pixel
    EXPECT_EQ(std::vector<uint8_t>(bmp + 54, bmp + 62), (std::vector<uint8_t>{0, 0, 0, 0, 255, 255, 255, 0}));
    // Lines keep the plane's order, and each gets two zero bytes of padding. In the second line,
    // 0x40 in the second byte is the tenth and last pixel.
    EXPECT_EQ(std::vector<uint8_t>(bmp + 62, bmp + 70), (std::vector<uint8_t>{0xFF, 0xC0, 0, 0, 0x00, 0x40, 0, 0}));
}

TEST(CDocImage, BmpBufferHoldsATransposedPlaneOfTheLargestSize) {
    // 301 × 3 lines fill the plane; after the quarter turn the rows are 300 long.
    constexpr uint16_t L = 5;
    std::vector<uint8_t> raw(300 * L, 77);
    Built b = fromRaw(raw, 300, L, L, true, false, false);
    ASSERT_TRUE(b.ok);
    ASSERT_TRUE(b.image->Transpose(false, true));
    uint8_t* bmp = nullptr;
    const uint32_t n = b.image->BuildBmp(kSlotWhite, &bmp);
    // The 1078 bytes are 54 of headers plus 256 palette entries of four bytes. Rows of 300 are
    // already a multiple of four, so five rows add exactly 1500.
    EXPECT_EQ(n, 1078u + 5 * 300);
    EXPECT_LE(n, static_cast<uint32_t>(b.image->bmpCapacity));
    // A colour image interleaved at its largest.
    Built c = fromRaw(std::vector<uint8_t>(300 * 3 * 7, 5), 900, 7, 7, true, false, true, 7);
    ASSERT_TRUE(c.ok);
    ASSERT_TRUE(c.image->CreateColorPels(false));
    ASSERT_TRUE(c.image->Transpose(true, true));
    ASSERT_TRUE(c.image->InterleaveColour());
    // Each of the seven rows holds 300 pixels of three bytes; 900 is a multiple of four, so no
    // padding is added. A 24-bit BMP has no palette, hence 54 and a total of 6354.
    EXPECT_EQ(c.image->BuildBmp(kSlotWhite, &bmp), 54u + 7 * ((300 * 3 + 3) & ~3u));
}

#if ZQ_HAVE_QT_GUI
TEST(CDocImage, QtReadsTheGreyAndColourBmps) {
    // A width of 13 is not a multiple of four, so both the grey rows (13 bytes) and the colour
    // rows (39 bytes) need padding, and a wrong row size would shift the pixels Qt reads.
    constexpr int32_t W = 13, H = 5;
    std::vector<uint8_t> grey(W * H);
    for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>(i * 3);
    Built g = fromRaw(grey, H, W, W, true, false, false);
    uint8_t* bmp = nullptr;
    uint32_t n = g.image->BuildBmp(kSlotWhite, &bmp);
    QImage gi;
    ASSERT_TRUE(gi.loadFromData(bmp, static_cast<int>(n), "BMP"));
    ASSERT_EQ(gi.width(), W);
    ASSERT_EQ(gi.height(), H);
    // The plane's first line is the BMP's bottom line.
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) ASSERT_EQ(qGray(gi.pixel(x, H - 1 - y)), grey[y * W + x]) << x << "," << y;

    std::vector<uint8_t> raw;
    // Red spans 0 to 64, green 80 to 144 and blue 160 to 224. The ranges do not overlap, so
    // swapped channels cannot pass unnoticed.
    for (int c = 0; c < 3; ++c)
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) raw.push_back(static_cast<uint8_t>(c * 80 + x * 5 + y));
    // Lines red, green, blue per scan line.
    std::vector<uint8_t> interleavedLines;
    for (int32_t y = 0; y < H; ++y)
        for (int c = 0; c < 3; ++c)
            interleavedLines.insert(interleavedLines.end(), raw.begin() + (c * H + y) * W, raw.begin() + (c * H + y + 1) * W);
    Built col = fromRaw(interleavedLines, 3 * H, W, W, true, false, true, 7);
    ASSERT_TRUE(col.image->CreateColorPels(false));
    ASSERT_TRUE(col.image->InterleaveColour());
    n = col.image->BuildBmp(kSlotWhite, &bmp);
    QImage ci;
    ASSERT_TRUE(ci.loadFromData(bmp, static_cast<int>(n), "BMP"));
    ASSERT_EQ(ci.width(), W);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            const QRgb p = ci.pixel(x, H - 1 - y);
            ASSERT_EQ(qRed(p), raw[(0 * H + y) * W + x]);
            ASSERT_EQ(qGreen(p), raw[(1 * H + y) * W + x]);
            ASSERT_EQ(qBlue(p), raw[(2 * H + y) * W + x]);
        }
}
#endif

TEST(CDocImage, JpegQuantisationBank) {
    const int32_t* general = GetJpegQuantTable(200, 'r', 0);
    EXPECT_EQ(general[0], 8);   // 13 × 0.6 = 7.8
    EXPECT_EQ(general[63], 27); // 45 × 0.6
    const int32_t* rear = GetJpegQuantTable(150, 'r', 15);
    EXPECT_EQ(rear[0], 34);     // 25 × 1.35 = 33.75
    EXPECT_EQ(rear[55], 255);   // 255 × 1.35, capped
    const int32_t* front = GetJpegQuantTable(100, 'f', 8);
    EXPECT_EQ(front[0], 43);    // 43 × 1.0
    // Quantiser entries in baseline JPEG are eight bits wide, so scaling must never leave one
    // above 255 at any of these resolutions, sides or levels.
    for (int32_t dpi : {100, 120, 150, 200, 240, 300})
        for (char side : {'f', 'r'})
            for (int level = 0; level < kJpegQualityLevels; ++level) {
                const int32_t* t = GetJpegQuantTable(dpi, side, level);
                for (int i = 0; i < 64; ++i) ASSERT_LE(t[i], 255);
            }
    // This compares addresses, not contents: at 240 dpi both sides are served by the same table.
    EXPECT_EQ(GetJpegQuantTable(240, 'f', 3), GetJpegQuantTable(240, 'r', 3));
    EXPECT_STREQ(IlluminationName(kSlotBlueInverted), "Blue Inverted");
    EXPECT_STREQ(IlluminationName(5), "Unknown");
}

// The longest documents the image sources construct for, filled to capacity
// and taken through every rendition: nothing may reach past a buffer.
TEST(CDocImage, LargestImagesThroughEveryRendition) {
    struct Case {
        const char* what;
        uint16_t lineCapacity;
        double inches;
        bool colour;
    };
    for (const Case& c : {Case{"page camera, grey", 2592, 14.2, false}, Case{"colour", 1296, 12.2, true}}) {
        SCOPED_TRACE(c.what);
        // The line count per plane follows from 300 lines an inch, and a colour image needs three
        // raw lines for each of them.
        const int32_t N = static_cast<int32_t>(300 * c.inches);
        const int32_t rawLines = c.colour ? 3 * N : N;
        std::vector<uint8_t> raw(static_cast<std::size_t>(rawLines) * c.lineCapacity);
        for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>((i * 7) ^ (i >> 11));
        Built b = fromRaw(raw, rawLines, c.lineCapacity, c.lineCapacity, true, true, c.colour, c.colour ? 7 : 0,
                          c.colour ? kOptionBlueInverted : 0, c.inches);
        ASSERT_TRUE(b.ok);
        CDocImage& image = *b.image;
        if (c.colour) {
            // Copying green to white matters here because thresholding and the spot filter below
            // read the white slot for colour images too.
            ASSERT_TRUE(image.CreateColorPels(true));
        }
        ASSERT_TRUE(image.Transpose(c.colour, true));
        ASSERT_TRUE(image.FlipPlanes(false, c.colour));
        // The quarter turn makes the former line count the width, so rows are now as long as the
        // document.
        EXPECT_EQ(image.width[kSlotWhite], N);
        ThresholdParams t;
        for (auto& row : t.table) row.fill(1);
        t.table[0].fill(0);
        ASSERT_TRUE(Threshold(image, t, 1, kSlotWhite));
        const std::vector<int32_t> spots(kSpotFilterTableEntries, 1);
        ASSERT_TRUE(SpotFilter(image, kSlotWhite, nullptr, spots.data(), true));
        std::vector<uint8_t> out(32u << 20);
        EXPECT_GT(CompressG4(image, out.data(), static_cast<uint32_t>(out.size()), kSlotWhite), 512u);
        if (c.colour) {
            // Interleaving has to follow thresholding and G4, since it puts the colour pixels into
            // the white slot that those stages work from.
            ASSERT_TRUE(image.InterleaveColour());
        }
        uint8_t* bmp = nullptr;
        const uint32_t bmpBytes = image.BuildBmp(kSlotWhite, &bmp);
        ASSERT_GT(bmpBytes, 0u);
        EXPECT_LE(bmpBytes, static_cast<uint32_t>(image.bmpCapacity));
        // The output buffer is reused, which is fine because the G4 size has already been checked.
        // The 512-byte floor only shows that real data was written, as exact sizes depend on the
        // encoder.
        EXPECT_GT(CompressJpegFromBmp(c.colour, 0, image, out.data(), static_cast<uint32_t>(out.size()), bmp, bmpBytes,
                                      300, 5, 'f'),
                  512u);
    }
}

}  // namespace
}  // namespace kvmgr
