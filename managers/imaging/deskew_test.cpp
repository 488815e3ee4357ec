// The deskew of a document image end to end inside the image library: a
// synthetic cheque on the track, skewed by a known angle, framed as the image
// threads frame it, measured and rotated; the straightened plane is measured
// again.
#include "managers/imaging/deskew.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "managers/imaging/doc_edges.h"

namespace kvmgr {
namespace deskew_rotation {

constexpr int32_t kDpi = 240, kWidth = 1032, kLines = 1800;
constexpr int32_t kFramingDifference = 75;
constexpr double kRadiansPerDegree = M_PI / 180;

// A cheque of `length` × `height` pixels turned by `degrees` on the track,
// its near side `margin` positions from the line's start and its first corner
// `lead` lines in. Edges are anti-aliased as a camera sees them.
struct Cheque {
    double degrees = 0;
    uint8_t track = 16, paper = 200;
    int32_t length = 6 * kDpi, height = 275 * kDpi / 100;
    int32_t tear = 0;  // a triangle of this many pixels torn off the leading far corner
    int32_t tab = 0;   // a tab this far beyond the near side, from tabFrom to tabTo along the document
    int32_t tabFrom = 400, tabTo = 520;
    double margin = 40, lead = 30;
};

struct Placed {
    std::vector<uint8_t> pixels;
    double originColumn = 0, originLine = 0;  // the leading near corner
};

double cover(double z) { return std::clamp(z + 0.5, 0.0, 1.0); }

Placed place(const Cheque& c) {
    const double b = c.degrees * kRadiansPerDegree;
    // Along the document (leading to trailing) and across it (near to far),
    // as (column, line) steps.
    const double alongC = -std::sin(b), alongL = std::cos(b), acrossC = std::cos(b), acrossL = std::sin(b);
    double minC = 0, minL = 0;
    for (const double a : {0.0, 1.0 * c.length})
        for (const double h : {0.0, 1.0 * c.height}) {
            minC = std::min(minC, a * alongC + h * acrossC);
            minL = std::min(minL, a * alongL + h * acrossL);
        }
    Placed p;
    p.originColumn = c.margin - minC;
    p.originLine = c.lead - minL;
    p.pixels.assign(static_cast<std::size_t>(kWidth) * kLines, c.track);
    for (int32_t y = 0; y < kLines; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            const double dx = x + 0.5 - p.originColumn, dy = y + 0.5 - p.originLine;
            const double a = dx * alongC + dy * alongL, h = dx * acrossC + dy * acrossL;
            double k = cover(a) * cover(c.length - a) * cover(c.height - h);
            const bool onTab = c.tab > 0 && a >= c.tabFrom && a <= c.tabTo;
            k *= onTab ? cover(h + c.tab) : cover(h);
            if (c.tear > 0) k *= cover(a + (c.height - h) - c.tear);
            p.pixels[static_cast<std::size_t>(y) * kWidth + x] =
                static_cast<uint8_t>(std::lround(c.track + (c.paper - c.track) * k));
        }
    return p;
}

// The image threads' framing before the deskew, in background framing
// (reference) or plain framing, which samples every eighth line.
std::unique_ptr<CDocImage> framed(const std::vector<uint8_t>& pixels, bool reference = true) {
    bool ok = false;
    auto image = std::make_unique<CDocImage>(pixels.data(), kLines, kWidth, static_cast<uint16_t>(kWidth), true, false,
                                             kDpi, 256, false, 9.0, kDpi, &ok, 0, 0);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(image->FindLineEdges(false, reference, false, kFramingDifference, 'f', kDpi, 0, 2));
    EXPECT_TRUE(image->FindDocumentLines(false, reference, kFramingDifference, 2));
    return image;
}

FrameRecord deskewCopy(const CDocImage& image) {
    FrameRecord copy = image.frame[kSlotWhite];
    copy.work[kFrameLowerLine] = std::min(image.firstDocumentLine, image.lastDocumentLine);
    copy.work[kFrameUpperLine] = std::max(image.firstDocumentLine, image.lastDocumentLine);
    copy.work[kFrameResolution] = kDpi;
    copy.work[kFrameLineLength] = image.width[kSlotWhite];
    return copy;
}

// Least-squares slope of y over x, in degrees.
double fittedDegrees(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = static_cast<double>(x.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    return std::atan((n * sxy - sx * sy) / (n * sxx - sx * sx)) / kRadiansPerDegree;
}

// Where the paper lies in a plane: its edges found from outside at the middle
// three fifths of each side, with the fitted angle of the near side and the
// leading edge.
struct Straightness {
    double nearDegrees = 0, leadingDegrees = 0;
    int32_t nearColumn = 0, farColumn = 0, leadingLine = 0, trailingLine = 0;
};

Straightness measure(const uint8_t* p, int32_t width, int32_t height, int mid) {
    const auto paper = [&](int32_t x, int32_t y) { return p[static_cast<std::size_t>(y) * width + x] > mid; };
    // A middle line and a middle column to start from.
    Straightness s;
    int32_t y0 = -1;
    for (int32_t y = 0; y < height && y0 < 0; ++y)
        for (int32_t x = 0; x < width; ++x)
            if (paper(x, y)) {
                y0 = y;
                break;
            }
    int32_t y1 = height - 1;
    while (y1 > y0 && std::none_of(p + static_cast<std::size_t>(y1) * width, p + static_cast<std::size_t>(y1 + 1) * width,
                                   [&](uint8_t v) { return v > mid; }))
        --y1;
    if (y0 < 0) return s;
    s.leadingLine = y0;
    s.trailingLine = y1;
    const int32_t midLine = (y0 + y1) / 2;
    int32_t x0 = 0, x1 = width - 1;
    while (x0 < width && !paper(x0, midLine)) ++x0;
    while (x1 > x0 && !paper(x1, midLine)) --x1;
    s.nearColumn = x0;
    s.farColumn = x1;
    std::vector<double> xs, ys;
    for (int32_t y = y0 + (y1 - y0) / 5; y < y1 - (y1 - y0) / 5; ++y) {
        int32_t x = 0;
        while (x < width && !paper(x, y)) ++x;
        ys.push_back(y);
        xs.push_back(x);
    }
    s.nearDegrees = fittedDegrees(ys, xs);
    xs.clear();
    ys.clear();
    for (int32_t x = x0 + (x1 - x0) / 5; x < x1 - (x1 - x0) / 5; ++x) {
        int32_t y = 0;
        while (y < height && !paper(x, y)) ++y;
        xs.push_back(x);
        ys.push_back(y);
    }
    s.leadingDegrees = fittedDegrees(xs, ys);
    return s;
}

class SyntheticCheques : public ::testing::Test {
protected:
    void SetUp() override { InstallDeskewOperations(); }
    void TearDown() override { SetDeskewOperations({}); }
};

TEST_F(SyntheticCheques, SkewedChequesComeOutStraightAndWhole) {
    // Residual: the largest angle of the straightened near side and leading
    // edge. Past 5 degrees the profiles' outer samples meet the long sides,
    // which the measurement leaves out: measured with them, 7.5 degrees came
    // out half a degree short and 8.5 degrees below the limit.
    struct Case {
        const char* name;
        Cheque cheque;
        int32_t minimumTenths;
        bool rotated;
        double residual;
    };
    const auto skewed = [](double degrees) {
        Cheque c;
        c.degrees = degrees;
        return c;
    };
    const auto with = [](Cheque c, auto change) {
        change(c);
        return c;
    };
    const Case cases[] = {
        {"1.5 degrees", skewed(1.5), 10, true, 0.2},
        {"-1.5 degrees", skewed(-1.5), 10, true, 0.2},
        {"3 degrees", skewed(3), 10, true, 0.2},
        {"-3 degrees", skewed(-3), 10, true, 0.2},
        {"5 degrees", skewed(5), 10, true, 0.2},
        {"-5 degrees", skewed(-5), 10, true, 0.2},
        {"7.5 degrees", skewed(7.5), 10, true, 0.2},
        {"-7.5 degrees", skewed(-7.5), 10, true, 0.2},
        {"dark paper", with(skewed(4), [](Cheque& c) { c.paper = 120; }), 10, true, 0.2},
        {"light track", with(skewed(-4), [](Cheque& c) { c.track = 60; c.paper = 235; }), 10, true, 0.2},
        {"torn leading corner", with(skewed(3), [](Cheque& c) { c.tear = 90; }), 10, true, 0.2},
        {"short cheque", with(skewed(-4), [](Cheque& c) { c.length = 4 * kDpi; }), 10, true, 0.2},
        {"below the minimum", skewed(0.3), 5, false, 0},
        {"too skewed", skewed(9), 10, false, 0},
        {"8.5 degrees", skewed(8.5), 10, false, 0},
        {"-8.5 degrees", skewed(-8.5), 10, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Placed placed = place(c.cheque);
        auto image = framed(placed.pixels);
        FrameRecord copy = deskewCopy(*image);
        bool rotated = false;
        double angle = 0;
        ASSERT_TRUE(image->Deskew(copy, c.minimumTenths, &rotated, &angle));
        EXPECT_EQ(rotated, c.rotated);
        if (!c.rotated) {
            EXPECT_EQ(image->height[kSlotWhite], kLines);
            EXPECT_EQ(std::memcmp(image->planeData(kSlotWhite), placed.pixels.data(), placed.pixels.size()), 0)
                << "the plane is left as it was";
            continue;
        }
        EXPECT_NEAR(-angle, c.cheque.degrees, c.residual) << "the out angle is the leading edge's";
        const int mid = (c.cheque.track + c.cheque.paper) / 2;
        const Straightness s = measure(image->planeData(kSlotWhite), image->width[kSlotWhite],
                                       image->height[kSlotWhite], mid);
        EXPECT_LE(std::fabs(s.nearDegrees), c.residual);
        EXPECT_LE(std::fabs(s.leadingDegrees), c.residual);
        // Whole: nothing of the document cut off, its near side at the start
        // of the line and at most ten lines of track above it.
        EXPECT_NEAR(s.farColumn - s.nearColumn + 1, c.cheque.height, 2);
        EXPECT_NEAR(s.trailingLine - s.leadingLine + 1, c.cheque.length, 2);
        EXPECT_LE(s.nearColumn, 2);
        EXPECT_LE(s.leadingLine, 10);
    }
}

// Where each line of a straightened plane meets the paper.
int32_t paperFrom(const CDocImage& image, int32_t line, int mid) {
    const uint8_t* q = image.planeData(kSlotWhite) + static_cast<std::size_t>(line) * image.width[kSlotWhite];
    int32_t x = 0;
    while (x < image.width[kSlotWhite] && q[x] <= mid) ++x;
    return x;
}

// The plan of a cheque framed as skewed by `degrees`.
DeskewPlan planFor(const CDocImage& image, double degrees) {
    return PlanDeskew(deskewCopy(image), std::tan(-degrees * kRadiansPerDegree), image.nearEdge[kSlotWhite].get(),
                      kLines);
}

// Deskews a framed image, which has to be rotated.
void straighten(CDocImage& image) {
    FrameRecord copy = deskewCopy(image);
    bool rotated = false;
    double angle = 0;
    ASSERT_TRUE(image.Deskew(copy, 10, &rotated, &angle));
    ASSERT_TRUE(rotated);
}

// A tab reaching beyond the near side: the straightened document starts far
// enough from the start of the line to keep it, and stays straight.
TEST_F(SyntheticCheques, ATabBeyondTheNearSideIsKept) {
    for (const double degrees : {3.0, -3.0})
        for (const int32_t tab : {8, 30}) {
            SCOPED_TRACE(::testing::Message() << degrees << " degrees, tab " << tab);
            Cheque c;
            c.degrees = degrees;
            c.tab = tab;
            auto image = framed(place(c).pixels);
            const DeskewPlan plan = planFor(*image, degrees);
            EXPECT_EQ(plan.corrections, 0);
            ASSERT_NO_FATAL_FAILURE(straighten(*image));
            const int mid = (c.track + c.paper) / 2;
            const auto at = [&](int32_t documentLine) { return paperFrom(*image, plan.linesAbove + documentLine, mid); };
            EXPECT_LE(at(460), 2) << "the tab";
            EXPECT_NEAR(at(200), tab, 2);
            EXPECT_NEAR(at(1300), tab, 2);
            const Straightness s = measure(image->planeData(kSlotWhite), image->width[kSlotWhite],
                                           image->height[kSlotWhite], mid);
            EXPECT_NEAR(s.farColumn - at((s.leadingLine + s.trailingLine) / 2 - plan.linesAbove) + 1, c.height, 2);
            EXPECT_LE(std::fabs(s.leadingDegrees), 0.2);
        }
}

// A short reach beyond the near side in the first half of the document (a
// few lines, as a speck on the track could give): the straight rotation
// would begin inside it, so the pre-pass fails and leaves six corrections a
// failed pass, which the rotation spends by turning the rest of the
// document away from the start of the line. A straight cheque leaves none.
TEST_F(SyntheticCheques, AShortReachBeyondTheNearSideTurnsTheRotationAwayFromIt) {
    for (const double degrees : {3.0, -3.0}) {
        SCOPED_TRACE(degrees);
        Cheque c;
        c.degrees = degrees;
        EXPECT_EQ(planFor(*framed(place(c).pixels), degrees).corrections, 0);
        c.tab = 8;
        c.tabFrom = 500;
        c.tabTo = 515;
        auto image = framed(place(c).pixels);
        const DeskewPlan plan = planFor(*image, degrees);
        EXPECT_GT(plan.failedPasses, 0);
        EXPECT_EQ(plan.corrections, 6 * plan.failedPasses);
        ASSERT_NO_FATAL_FAILURE(straighten(*image));
        const int mid = (c.track + c.paper) / 2;
        // Lines 200 and 1300 of the document: before the reach and near the end.
        EXPECT_LE(paperFrom(*image, plan.linesAbove + 200, mid), 3);
        EXPECT_GT(paperFrom(*image, plan.linesAbove + 1300, mid), paperFrom(*image, plan.linesAbove + 200, mid) + 5);
    }
}

// Plain framing records the line edges of every eighth line; the rotation
// still reads an edge for each of its lines, and a straight cheque's edges
// give it nothing to correct.
TEST_F(SyntheticCheques, EdgesOfEveryEighthLineServeTheRotation) {
    for (const double degrees : {3.0, -3.0}) {
        SCOPED_TRACE(degrees);
        Cheque c;
        c.degrees = degrees;
        auto image = framed(place(c).pixels, false);
        ASSERT_EQ(image->edgeSampleStep, 8);
        ASSERT_NO_FATAL_FAILURE(straighten(*image));
        const Straightness s = measure(image->planeData(kSlotWhite), image->width[kSlotWhite],
                                       image->height[kSlotWhite], (c.track + c.paper) / 2);
        EXPECT_LE(std::fabs(s.nearDegrees), 0.2);
        EXPECT_NEAR(s.farColumn - s.nearColumn + 1, c.height, 2);
        EXPECT_NEAR(s.trailingLine - s.leadingLine + 1, c.length, 2);
    }
}

}  // namespace deskew_rotation
}  // namespace kvmgr
