#include "managers/imaging/doc_edges.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <tuple>
#include <vector>

namespace kvmgr {
namespace {

constexpr uint8_t kTrack = 25, kPaper = 200;

std::unique_ptr<CDocImage> rawImage(const std::vector<uint8_t>& pixels, int32_t w, int32_t h, bool front,
                                    int32_t dpi = 300) {
    bool ok = false;
    auto image = std::make_unique<CDocImage>(pixels.data(), h, w, static_cast<uint16_t>(w), front, false, dpi, 256,
                                             false, 5.0, dpi, &ok, 0, 0);
    EXPECT_TRUE(ok);
    return image;
}

// A bright document on the dark track, sheared by `skew` both ways.
struct Sheet {
    double left, right, top, bottom, skew;
    bool inside(double x, double y) const {
        return x >= left + skew * y && x <= right + skew * y && y >= top - skew * x && y <= bottom - skew * x;
    }
};

std::vector<uint8_t> render(const Sheet& s, int32_t w, int32_t h) {
    std::vector<uint8_t> p(static_cast<std::size_t>(w) * h, kTrack);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (s.inside(x, y)) p[static_cast<std::size_t>(y) * w + x] = kPaper;
    return p;
}

TEST(DocumentEdges, SkewedSheetIsFramedOnBothSides) {
    const int32_t W = 900, H = 700;
    const Sheet sheet{100, 700, 80, 600, 0.04};
    // The true extremes of the sheet.
    int32_t minX = W, maxX = 0, minY = H, maxY = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (sheet.inside(x, y)) {
                minX = std::min(minX, x), maxX = std::max(maxX, x);
                minY = std::min(minY, y), maxY = std::max(maxY, y);
            }
    for (bool front : {true, false}) {
        SCOPED_TRACE(front ? "front" : "rear");
        auto image = rawImage(render(sheet, W, H), W, H, front);
        ASSERT_TRUE(image->FindLineEdges(false, false, false, 0, front ? 'f' : 'r', 300, 0, 2));
        const FrameRecord& f = image->frame[kSlotWhite];
        EXPECT_NEAR(f.firstColumn, minX, 10);
        EXPECT_NEAR(f.lastColumn, maxX, 10);
        EXPECT_EQ(f.work[kFrameLineLength], W);
        EXPECT_EQ(image->frame[kSlotRed].firstColumn, f.firstColumn);
        ASSERT_TRUE(image->FindDocumentLines(false, false, 0, 2));
        EXPECT_NEAR(image->firstDocumentLine, minY, 10);
        EXPECT_NEAR(image->lastDocumentLine, maxY, 10);
        EXPECT_EQ(f.work[kFrameColumnStep], 30);
        EXPECT_GT(f.work[kFrameSampledColumns], 15);
        // The rear reads its lines backwards.
        EXPECT_EQ(f.startLine, front ? image->firstDocumentLine : image->lastDocumentLine);
        EXPECT_EQ(f.endLine, front ? image->lastDocumentLine : image->firstDocumentLine);
    }
}

TEST(DocumentEdges, ColumnSamplingStart) {
    struct Case {
        int32_t first, last, width;
        bool ok;
        int32_t start, count;
    };
    const Case cases[] = {
        {70, 700, 900, true, 70, 21},  {0, 700, 900, true, 70, 21},   {100, 700, 900, true, 100, 20},
        {101, 700, 900, true, 130, 19}, {131, 700, 900, true, 160, 18}, {500, 400, 900, true, 70, 27},
        {300, 310, 900, false, 0, 0},   {500, 400, 90, false, 70, 0},   {500, 400, 60, false, 70, 0},
    };
    for (const Case& c : cases) {
        int32_t start = 0, count = 0;
        EXPECT_EQ(DocumentColumnWindow(c.first, c.last, c.width, &start, &count), c.ok) << c.first;
        if (c.ok) {
            EXPECT_EQ(start, c.start) << c.first;
            EXPECT_EQ(count, c.count) << c.first;
        }
    }
    // An empty window leaves the document lines as they were.
    auto image = rawImage(std::vector<uint8_t>(60 * 40, kPaper), 60, 40, true);
    image->frame[kSlotWhite].firstColumn = 40;
    image->frame[kSlotWhite].lastColumn = 20;
    image->firstDocumentLine = 3;
    EXPECT_FALSE(image->FindDocumentLines(false, false, 0, 2));
    EXPECT_EQ(image->firstDocumentLine, 3);
}

TEST(DocumentEdges, LineWithoutARunKeepsTheRunningExtreme) {
    const int32_t W = 600, H = 40;
    std::vector<uint8_t> p(W * H, kTrack);
    const auto fill = [&](int y, int from, int to) {
        for (int x = from; x < to; ++x) p[y * W + x] = kPaper;
    };
    for (int y = 0; y < H; ++y) {
        if (y >= 8 && y < 16) {
            fill(y, 10, 24);           // 14 bright pixels near the start
            fill(y, W - 24, W - 10);   // and near the end
        } else {
            fill(y, y < 8 ? 300 : 280, y < 8 ? 400 : 420);
        }
    }
    auto image = rawImage(p, W, H, true);
    ASSERT_TRUE(image->FindLineEdges(false, false, false, 0, 'f', 300, 0, 2));
    const uint16_t* nearEdge = image->nearEdge[kSlotWhite].get();
    const uint16_t* farEdge = image->farEdge[kSlotWhite].get();
    EXPECT_EQ((std::vector<int>{nearEdge[0], nearEdge[1], nearEdge[2]}), (std::vector<int>{300, 300, 280}));
    EXPECT_EQ((std::vector<int>{farEdge[0], farEdge[1], farEdge[2]}), (std::vector<int>{399, 399, 419}));
    EXPECT_EQ(image->frame[kSlotWhite].firstColumn, 280);
    EXPECT_EQ(image->frame[kSlotWhite].lastColumn, 419);
}

TEST(DocumentEdges, TrackMarksAreNotTakenForTheEdgeInReferenceMode) {
    const int32_t W = 1400, H = 80;
    for (const auto& [side, mark] : {std::tuple{'f', 392}, std::tuple{'r', 411}}) {
        SCOPED_TRACE(side);
        std::vector<uint8_t> p(W * H, kTrack);
        // The first line sees the mark dimly, the later lines brightly.
        for (int x = mark - 2; x <= mark + 2; ++x) p[x] = 35;
        p[mark] = 36;
        for (int y = 1; y < H; ++y) {
            for (int x = mark - 2; x <= mark + 2; ++x) p[y * W + x] = 55;
            if (y >= 10 && y < H - 10)
                for (int x = 600; x < 1300; ++x) p[y * W + x] = kPaper;
        }
        auto image = rawImage(p, W, H, side == 'f');
        ASSERT_TRUE(image->FindLineEdges(false, true, false, 40, side, 300, 0, 2));
        EXPECT_EQ(image->frame[kSlotWhite].firstColumn, 600);
        EXPECT_EQ(image->frame[kSlotWhite].lastColumn, 1299);
        const uint8_t* profile = image->referenceProfile[kSlotWhite].get();
        EXPECT_EQ(profile[mark], 55);
        EXPECT_EQ(profile[mark + 2], 45);
        EXPECT_EQ(profile[mark + 14], 40);
        EXPECT_EQ(profile[mark + 15], kTrack);
    }
}

// The reference scans' window arithmetic, line by line, on a short line whose
// first line (the track) gives the profile: a ramp up and down (the edge is
// the window's first pixel bright enough, not its newest), a document from
// the first pixel (the window reaches before the line), a dim line (no edge:
// the running extreme), a document to the last pixel with dips, narrow bright
// marks; with and without a margin before the far scan.
TEST(DocumentEdges, ReferenceScansPickTheWindowsFirstBrightPixel) {
    constexpr int32_t W = 64;
    std::vector<uint8_t> p(W * 6, kTrack);
    const auto line = [&](int y) { return p.data() + y * W; };
    const uint8_t ramp[8] = {30, 40, 55, 70, 90, 120, 160, 200};
    for (int x = 20; x < 28; ++x) line(1)[x] = ramp[x - 20];
    for (int x = 28; x < 50; ++x) line(1)[x] = kPaper;
    for (int x = 50; x < 58; ++x) line(1)[x] = ramp[57 - x];
    for (int x = 0; x < 10; ++x) line(2)[x] = kPaper;
    for (int x = 0; x < W; ++x) line(3)[x] = 30;
    for (int x = 30; x < W; ++x) line(4)[x] = kPaper;
    line(4)[31] = 60;
    line(4)[33] = 90;
    line(5)[12] = line(5)[13] = 255;
    for (int x = 40; x < 46; ++x) line(5)[x] = 180;
    struct Case {
        int32_t margin;
        std::vector<uint16_t> nearest, farthest;
    };
    for (const Case& c : {Case{0, {64, 21, 0, 0, 30, 12}, {0, 55, 9, 55, 63, 45}},
                          Case{5, {64, 21, 0, 0, 30, 12}, {0, 56, 9, 56, 58, 45}}}) {
        SCOPED_TRACE(c.margin);
        auto image = rawImage(p, W, 6, true);
        ASSERT_TRUE(image->FindLineEdges(false, true, false, 40, 'f', 300, c.margin, 2));
        const std::vector<uint16_t> nearest(image->nearEdge[kSlotWhite].get(), image->nearEdge[kSlotWhite].get() + 6);
        const std::vector<uint16_t> farthest(image->farEdge[kSlotWhite].get(), image->farEdge[kSlotWhite].get() + 6);
        EXPECT_EQ(nearest, c.nearest);
        EXPECT_EQ(farthest, c.farthest);
        EXPECT_EQ(image->frame[kSlotWhite].firstColumn, 0);
        EXPECT_EQ(image->frame[kSlotWhite].lastColumn, c.farthest[4]);
    }
}

TEST(DocumentEdges, RegulariseFillsDipsAndFollowsTrends) {
    std::vector<int32_t> rising = {1, 2, 3, 2, 4, 5, 6, 7, 8, 9};
    RegulariseEdgeProfile(rising.data(), 10, 1);
    EXPECT_EQ(rising, (std::vector<int32_t>{1, 2, 3, 3, 4, 5, 6, 7, 8, 9}));
    std::vector<int32_t> hill = {10, 20, 20, 5, 20, 20, 10};
    RegulariseEdgeProfile(hill.data(), 7, 1);
    EXPECT_EQ(hill, (std::vector<int32_t>{10, 20, 20, 20, 20, 20, 10}));
    std::vector<int32_t> valley = {10, 5, 5, 20, 5, 5, 10};
    RegulariseEdgeProfile(valley.data(), 7, 0);
    EXPECT_EQ(valley, (std::vector<int32_t>{10, 5, 5, 5, 5, 5, 10}));
}

// Records the deskew's calls to the skew measurement and rotation.
class DeskewTest : public ::testing::Test {
protected:
    struct Measured {
        std::vector<int32_t> profile;
        int32_t step, first;
    };
    void SetUp() override {
        SetDeskewOperations({[this](const int32_t* p, int32_t n, int32_t step, int32_t first, double*, double* slope,
                                    int32_t*) -> int16_t {
                                 measured.push_back({{p, p + n}, step, first});
                                 *slope = measured.size() == 1 ? 0.01 : 0.02;
                                 return 0;
                             },
                             [this](const uint8_t*, uint8_t* destination, FrameRecord& copy, const uint16_t*,
                                    const uint16_t*, int32_t lim, int32_t minimum, double* angle, double a, double b, int32_t,
                                    std::size_t) {
                                 ++rotations;
                                 limit = lim;
                                 minimumAngle = minimum;
                                 s1 = a;
                                 s2 = b;
                                 *angle = 1.5;
                                 if (rotateResult == 0) {
                                     destination[0] = 77;
                                     copy.work[kFrameLowerLine] = 1100;  // reported end below start
                                     copy.work[kFrameUpperLine] = 20;
                                 }
                                 return rotateResult;
                             }});
    }
    void TearDown() override { SetDeskewOperations({}); }

    std::unique_ptr<CDocImage> image(int32_t columns) {
        auto im = rawImage(std::vector<uint8_t>(1296 * 10, kPaper), 1296, 10, true, 200);
        for (int i = 0; i < columns; ++i) {
            im->firstLine[kSlotWhite][i] = static_cast<uint16_t>(100 + i);
            im->lastLine[kSlotWhite][i] = static_cast<uint16_t>(900 + 2 * i);
        }
        for (int i = 0; i < 1296; ++i) im->referenceProfile[kSlotWhite][i] = 30;
        return im;
    }
    FrameRecord frameFor(int32_t lengthLines, int32_t columns) {
        FrameRecord f;
        f.work[kFrameLowerLine] = 100;
        f.work[kFrameUpperLine] = 100 + lengthLines;
        f.work[kFrameResolution] = 200;
        f.work[kFrameSampledColumns] = columns;
        return f;
    }

    std::vector<Measured> measured;
    int rotations = 0, rotateResult = 0;
    int32_t limit = 0, minimumAngle = 0;
    double s1 = 0, s2 = 0;
};

TEST_F(DeskewTest, LengthDecidesWhetherToRotate) {
    struct Case {
        int32_t lines;
        bool measuredAndRotated;
    };
    for (const Case c : {Case{1200, true}, Case{700, true}, Case{640, false}}) {
        measured.clear();
        rotations = 0;
        auto im = image(20);
        FrameRecord f = frameFor(c.lines, 20);
        bool rotated = true;
        double angle = -1;
        EXPECT_TRUE(im->Deskew(f, 5, &rotated, &angle)) << c.lines;
        EXPECT_EQ(rotated, c.measuredAndRotated) << c.lines;
        EXPECT_EQ(rotations, c.measuredAndRotated ? 1 : 0) << c.lines;
        EXPECT_EQ(angle, c.measuredAndRotated ? 1.5 : 0.0);
    }
}

TEST_F(DeskewTest, RotationUpdatesLinesHeightAndProfile) {
    auto im = image(20);
    FrameRecord f = frameFor(1200, 20);
    bool rotated = false;
    double angle = 0;
    ASSERT_TRUE(im->Deskew(f, 7, &rotated, &angle));
    ASSERT_TRUE(rotated);
    // Samples 3 to 16 of each profile, with the column step and the resolution.
    ASSERT_EQ(measured.size(), 2u);
    EXPECT_EQ(measured[0].profile.size(), 14u);
    EXPECT_EQ(measured[0].profile.front(), 103);
    EXPECT_EQ(measured[1].profile.back(), 932);
    EXPECT_EQ(measured[0].step, 30);
    EXPECT_EQ(measured[0].first, 200);
    EXPECT_EQ(s1, -0.01);
    EXPECT_EQ(s2, 0.02);
    EXPECT_EQ(minimumAngle, 7);
    EXPECT_EQ(limit, std::max((906 + 908) / 2, (930 + 932) / 2 - 100));
    EXPECT_EQ(im->planeData(kSlotWhite)[0], 77);
    EXPECT_EQ(im->firstDocumentLine, 20);
    EXPECT_EQ(im->lastDocumentLine, 1100);
    EXPECT_EQ(im->height[kSlotWhite], 1081);
    EXPECT_EQ(im->referenceProfile[kSlotWhite][0], 40);
    EXPECT_EQ(im->referenceProfile[kSlotWhite][1031], 40);
    EXPECT_EQ(im->referenceProfile[kSlotWhite][1032], 30);
}

// The columns beyond an edge's end meet the document's long side, whose
// lines climb far faster than any edge the deskew takes: the measurement gets
// the edge's samples alone, while a step inside the edge stays for the fit's
// own outlier rule.
TEST_F(DeskewTest, SamplesOnTheLongSidesAreNotMeasured) {
    auto im = image(20);
    // Samples 3 and 4 on one side of the leading edge, 15 and 16 on the
    // other side of the trailing edge; a 40-line notch at sample 10.
    im->firstLine[kSlotWhite][3] = 560;
    im->firstLine[kSlotWhite][4] = 330;
    im->firstLine[kSlotWhite][10] = 150;
    im->lastLine[kSlotWhite][15] = 700;
    im->lastLine[kSlotWhite][16] = 470;
    FrameRecord f = frameFor(1200, 20);
    bool rotated = false;
    double angle = 0;
    ASSERT_TRUE(im->Deskew(f, 7, &rotated, &angle));
    ASSERT_EQ(measured.size(), 2u);
    EXPECT_EQ(measured[0].profile.size(), 12u);
    EXPECT_EQ(measured[0].profile.front(), 105);
    EXPECT_EQ(measured[0].profile.back(), 116);
    EXPECT_EQ(measured[1].profile.size(), 12u);
    EXPECT_EQ(measured[1].profile.front(), 906);
    EXPECT_EQ(measured[1].profile.back(), 928);
}

TEST_F(DeskewTest, NotRotatedOrTooFewColumns) {
    rotateResult = 2;
    auto im = image(20);
    FrameRecord f = frameFor(1200, 20);
    bool rotated = true;
    double angle = 0;
    EXPECT_TRUE(im->Deskew(f, 5, &rotated, &angle));
    EXPECT_FALSE(rotated);
    EXPECT_EQ(im->planeData(kSlotWhite)[0], kPaper);
    EXPECT_EQ(im->referenceProfile[kSlotWhite][0], 30);
    // Below eight columns the profiles are too short to fit.
    for (int32_t columns : {0, 1, 2, 7}) {
        rotations = 0;
        FrameRecord few = frameFor(1200, columns);
        EXPECT_FALSE(im->Deskew(few, 5, &rotated, &angle)) << columns;
        EXPECT_EQ(rotations, 0);
    }
}

class CodeLineBandTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetImagingTraceHook([this](int id, uint32_t a, uint32_t b, uint32_t c) {
            traces.push_back({id, static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)});
        });
    }
    void TearDown() override { SetImagingTraceHook({}); }
    // At 200 dpi: lines 0 to 49 are skipped; the band is dark on every other line.
    std::unique_ptr<CDocImage> plane(int32_t outer, int32_t band, int end) {
        const int32_t W = 400, H = 150;
        std::vector<uint8_t> p(W * H, 230);
        for (int y = 50; y < H; ++y)
            for (int k = outer; k < outer + band; ++k) {
                const int x = end == 0 ? 1 + k : W - 1 - k;
                p[y * W + x] = 10;
            }
        return rawImage(p, W, H, true, 200);
    }
    struct Trace {
        int id, side, count, position;
        friend bool operator==(const Trace&, const Trace&) = default;
    };
    std::vector<Trace> traces;
};

TEST_F(CodeLineBandTest, BandHeightsAtBothEnds) {
    struct Case {
        int32_t outer, band;
        bool e13b, cmc7;
    };
    const Case cases[] = {{30, 21, true, true},  {30, 44, true, false}, {30, 20, false, true},
                          {30, 42, true, true},  {30, 45, false, false}, {23, 30, true, true},
                          {22, 30, false, false}};
    for (int end : {0, 1})
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "end " << end << " outer " << c.outer << " band " << c.band);
            auto im = plane(c.outer, c.band, end);
            bool e = !c.e13b, m = !c.cmc7;
            EXPECT_EQ(im->CheckCodeLineBand(&e, &m, end), c.e13b || c.cmc7);
            EXPECT_EQ(e, c.e13b);
            EXPECT_EQ(m, c.cmc7);
        }
}

TEST_F(CodeLineBandTest, TracesTheThreeBandsInOrder) {
    auto im = plane(30, 21, 0);
    bool e = false, m = false;
    ASSERT_TRUE(im->CheckCodeLineBand(&e, &m, 0));
    // Positions are counted from 1; each trace gives where the walk stopped.
    EXPECT_EQ(traces, (std::vector<Trace>{{533, 'f', 30, 31}, {534, 'f', 21, 52}, {535, 'f', 23, 75}}));
    traces.clear();
    auto narrow = rawImage(std::vector<uint8_t>(100 * 150, 230), 100, 150, true, 200);
    EXPECT_FALSE(narrow->CheckCodeLineBand(&e, &m, 1));
    EXPECT_TRUE(traces.empty());
}

}  // namespace
}  // namespace kvmgr
