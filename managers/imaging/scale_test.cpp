#include "managers/imaging/scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace kvmgr {
namespace {

std::unique_ptr<CDocImage> greyImage(const std::vector<uint8_t>& pixels, int32_t w, int32_t h, int32_t xdpi,
                                     int32_t ydpi, bool front = true) {
    bool ok = false;
    auto image = std::make_unique<CDocImage>(pixels.data(), h, w, static_cast<uint16_t>(std::max(w, 16)), front,
                                             false, xdpi, 256, false, 5.0, ydpi, &ok, 0, 0);
    EXPECT_TRUE(ok);
    return image;
}

std::vector<uint8_t> randomPlane(int32_t w, int32_t h, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> p(static_cast<std::size_t>(w) * h);
    for (auto& v : p) v = static_cast<uint8_t>(rng());
    return p;
}

// Area average of the source over the output pixel's footprint.
double areaReference(const std::vector<uint8_t>& src, int32_t w, int ox, int oy, int t, int s) {
    const auto overlap = [](double a0, double a1, int i) {
        return std::max(0.0, std::min(a1, i + 1.0) - std::max(a0, static_cast<double>(i)));
    };
    const double x0 = ox * double(s) / t, x1 = (ox + 1) * double(s) / t;
    const double y0 = oy * double(s) / t, y1 = (oy + 1) * double(s) / t;
    double sum = 0, area = 0;
    for (int y = int(y0); y < int(std::ceil(y1)); ++y)
        for (int x = int(x0); x < int(std::ceil(x1)); ++x) {
            const double a = overlap(x0, x1, x) * overlap(y0, y1, y);
            sum += a * src[static_cast<std::size_t>(y) * w + x];
            area += a;
        }
    return sum / area;
}

TEST(Scale, EachResolutionPairUsesItsKernel) {
    struct Case {
        int32_t from, to, width;
        double tolerance;  // truncation loses up to a level (and the weights a little), the 2 : 5 shifts two
        int t, s;  // the effective ratio
    };
    const Case cases[] = {
        {300, 240, 1036, 1.1, 4, 5}, {300, 200, 864, 1.1, 2, 3}, {240, 200, 1080, 1.1, 5, 6}, {240, 100, 540, 2, 5, 12},
        {200, 100, 648, 0.999, 1, 2},  {300, 100, 432, 0.999, 1, 3}, {250, 100, 518, 2, 2, 5},
    };
    const int32_t W = 1296, H = 60;
    const auto src = randomPlane(W, H, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " to " << c.to);
        auto image = greyImage(src, W, H, c.from, c.from);
        ASSERT_TRUE(image->Scale(c.to, 0, kSlotWhite));
        EXPECT_EQ(image->width[kSlotWhite], c.width);
        EXPECT_EQ(image->height[kSlotWhite], H * c.t / c.s);
        EXPECT_EQ(image->horizontalResolution[kSlotWhite], c.to);
        EXPECT_EQ(image->verticalResolution[kSlotWhite], c.to);
        EXPECT_EQ(image->dataSize[kSlotWhite], c.width * (H * c.t / c.s));
        EXPECT_EQ(static_cast<int32_t>(image->bmpInfo.xPelsPerMeter), static_cast<int32_t>(std::floor(c.to * 39.37 + 0.5)));
        if (c.s == 12) continue;  // two steps: compared through their parts
        const uint8_t* out = image->planeData(kSlotWhite);
        double worst = 0;
        for (int oy = 0; oy < image->height[kSlotWhite]; ++oy)
            for (int ox = 0; ox < image->width[kSlotWhite]; ++ox) {
                const double ref = areaReference(src, W, ox, oy, c.t, c.s);
                worst = std::max(worst, std::abs(ref - out[oy * c.width + ox]));
            }
        EXPECT_LE(worst, c.tolerance);
    }
}

TEST(Scale, UniformPlanesKeepTheirLevel) {
    // The 2 : 5 kernel halves and quarters before it sums: a level that is not
    // a multiple of 4 loses one.
    struct Case {
        int32_t from, to;
        uint8_t level, expected;
    };
    const Case cases[] = {{300, 240, 255, 255}, {300, 200, 255, 255}, {240, 200, 255, 255}, {240, 100, 255, 255},
                          {200, 100, 255, 255}, {300, 100, 255, 255}, {250, 100, 200, 200}, {250, 100, 255, 254},
                          {300, 240, 1, 1},     {240, 200, 77, 77}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " to " << c.to << " level " << int(c.level));
        auto image = greyImage(std::vector<uint8_t>(61 * 37, c.level), 61, 37, c.from, c.from);
        ASSERT_TRUE(image->Scale(c.to, c.to, kSlotWhite));
        const uint8_t* p = image->planeData(kSlotWhite);
        for (int i = 0; i < image->width[kSlotWhite] * image->height[kSlotWhite]; ++i) ASSERT_EQ(p[i], c.expected);
    }
}

TEST(Scale, WeightsOfTheFixedKernels) {
    using W = std::array<int32_t, 4>;
    EXPECT_EQ(FixedKernelWeights(4, 5, 0, 0), (W{10485, 2621, 2621, 657}));
    EXPECT_EQ(FixedKernelWeights(2, 3, 0, 0), (W{7281, 3640, 3640, 1823}));
    EXPECT_EQ(FixedKernelWeights(5, 6, 0, 0), (W{11377, 2275, 2275, 457}));
    EXPECT_EQ(FixedKernelWeights(5, 6, 2, 2), (W{4096, 4096, 4096, 4096}));
    for (int t : {2, 4, 5})
        for (int k = 0; k < t * t; ++k) {
            const auto w = FixedKernelWeights(t, t + 1, k % t, k / t);
            EXPECT_EQ(w[0] + w[1] + w[2] + w[3], 16384) << t << " " << k;
        }
}

TEST(Scale, RefusalsAndNothingToDo) {
    const auto src = randomPlane(40, 30, 3);
    struct Case {
        int32_t from, vertical, horizontal;
        bool result;
    };
    const Case cases[] = {{200, 300, 0, false}, {200, 200, 0, true}, {300, 300, 300, true}, {300, 70, 0, false},
                          {300, 200, 240, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " to " << c.vertical << "/" << c.horizontal);
        auto image = greyImage(src, 40, 30, c.from, c.from);
        EXPECT_EQ(image->Scale(c.vertical, c.horizontal, kSlotWhite), c.result);
        EXPECT_EQ(image->width[kSlotWhite], 40);
        EXPECT_EQ(image->height[kSlotWhite], 30);
        EXPECT_EQ(std::vector<uint8_t>(image->planeData(kSlotWhite), image->planeData(kSlotWhite) + 1200), src);
    }
    // 1 : 2 horizontally with 2 : 3 vertically.
    auto image = greyImage(src, 40, 30, 300, 300);
    EXPECT_FALSE(image->Scale(200, 150, kSlotWhite));
    // A slot without a plane is left alone.
    EXPECT_TRUE(image->Scale(200, 0, kSlotRed));
}

TEST(Scale, FrameFollowsTheNewSize) {
    // A rear frame starts at its last line.
    auto rear = greyImage(randomPlane(1296, 1296, 5), 1296, 1296, 300, 300, false);
    ASSERT_EQ(rear->frame[kSlotWhite].startLine, 1295);
    ASSERT_TRUE(rear->Scale(240, 0, kSlotWhite));
    EXPECT_EQ(rear->height[kSlotWhite], 1036);
    EXPECT_EQ(rear->frame[kSlotWhite].startLine, 1035);
    EXPECT_EQ(rear->frame[kSlotWhite].endLine, 0);
    EXPECT_EQ(rear->frame[kSlotWhite].lastColumn, 1035);

    auto front = greyImage(randomPlane(300, 90, 6), 300, 90, 300, 300);
    front->frame[kSlotWhite] = {.startLine = 10, .endLine = 80, .lastColumn = 250, .firstColumn = 40};
    ASSERT_TRUE(front->Scale(200, 0, kSlotWhite));
    EXPECT_EQ(front->frame[kSlotWhite].startLine, 6);
    EXPECT_EQ(front->frame[kSlotWhite].endLine, 53);
    EXPECT_EQ(front->frame[kSlotWhite].lastColumn, 166);
    EXPECT_EQ(front->frame[kSlotWhite].firstColumn, 0);
}

TEST(Scale, UnequalResolutionsAreEqualisedFirst) {
    // 300 across, 240 along: the columns come down to 240, then both to 200.
    const int32_t W = 600, H = 120;
    auto image = greyImage(std::vector<uint8_t>(W * H, 180), W, H, 300, 240);
    ASSERT_TRUE(image->Scale(200, 200, kSlotWhite));
    EXPECT_EQ(image->width[kSlotWhite], 400);
    EXPECT_EQ(image->height[kSlotWhite], 100);
    EXPECT_EQ(image->horizontalResolution[kSlotWhite], 200);
    EXPECT_EQ(image->verticalResolution[kSlotWhite], 200);
    const uint8_t* p = image->planeData(kSlotWhite);
    for (int i = 0; i < 400 * 100; ++i) ASSERT_EQ(p[i], 180);

    // The resampler on its own: 240 across, 300 along, lines come down 4 : 5.
    const auto ramp = [] {
        std::vector<uint8_t> r(50 * 100);
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 50; ++x) r[y * 50 + x] = static_cast<uint8_t>(2 * y);
        return r;
    }();
    auto tall = greyImage(ramp, 50, 100, 240, 300);
    ASSERT_TRUE(tall->ScaleGeneric(240, 300, 240, 240, kSlotWhite));
    EXPECT_EQ(tall->width[kSlotWhite], 50);
    EXPECT_EQ(tall->height[kSlotWhite], 80);
    EXPECT_EQ(static_cast<int32_t>(tall->bmpInfo.yPelsPerMeter), 9449);
    // Output line j covers source lines 1.25j to 1.25(j + 1): the ramp's mean there.
    const uint8_t* q = tall->planeData(kSlotWhite);
    for (int j = 0; j < 80; ++j) {
        double sum = 0;
        for (int y = static_cast<int>(1.25 * j); y < 1.25 * (j + 1); ++y)
            sum += 2 * y * (std::min(1.25 * (j + 1), y + 1.0) - std::max(1.25 * j, static_cast<double>(y)));
        EXPECT_NEAR(q[j * 50 + 7], sum / 1.25, 1.0) << j;
    }
    EXPECT_FALSE(tall->ScaleGeneric(240, 240, 0, 0, kSlotWhite));
}

TEST(Scale, SizesJustPastWholeBlocks) {
    // Every kernel on planes whose sides end in part blocks: runs clean under
    // the sanitizers and produces the truncated sizes.
    const int32_t ratios[][2] = {{300, 240}, {300, 200}, {240, 200}, {240, 100}, {200, 100}, {300, 100}, {250, 100}};
    for (const auto& r : ratios)
        for (int32_t w : {1, 2, 3, 5, 6, 7, 11, 13, 61})
            for (int32_t h : {1, 4, 6, 7, 12, 13}) {
                auto image = greyImage(randomPlane(w, h, static_cast<unsigned>(w * 31 + h)), w, h, r[0], r[0]);
                ASSERT_TRUE(image->Scale(r[1], 0, kSlotWhite)) << r[0] << " " << w << "x" << h;
            }
    for (int32_t h : {1, 2, 4, 5, 6, 9}) {
        auto image = greyImage(randomPlane(7, h, 2), 7, h, 300, 240);
        ASSERT_TRUE(image->ScaleGeneric(300, 240, 240, 240, kSlotWhite));
        EXPECT_EQ(image->width[kSlotWhite], 6);  // 5.6 rounded
    }
}

}  // namespace
}  // namespace kvmgr
