// What the cameras deliver for a document: its place on the track, its skew,
// and the raw sensor order of the 300 dpi lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "sim/documents/document.h"
#include "sim/usb_scanner/document_imaging.h"

namespace sim {
namespace camera_lines {

documents::GreyImage chequeRender(int dpi) {
    return documents::renderSide(documents::makeDocument(documents::DocumentKind::PersonalCheque, 3),
                                 documents::Side::Front, dpi);
}

TEST(CameraLines, AStraightDocumentSitsOnTheTrackFromItsFirstLine) {
    const auto render = chequeRender(240);
    for (const bool front : {true, false}) {
        SCOPED_TRACE(front);
        const auto lines = cameraLines(render, front, kGrey240, 0);
        const int P = kGrey240.pixels;
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(render.width + 1) * P) << "one line after the document";
        for (int line : {0, render.width / 2, render.width - 1}) {
            const uint8_t* l = lines.data() + static_cast<std::size_t>(line) * P;
            const int column = front ? render.width - 1 - line : line;
            for (int p = 0; p < P; ++p) {
                const int row = render.height - 1 - (p - kTrackMarginPixels);
                const uint8_t want = row >= 0 && row < render.height ? render.at(column, row) : kTrackLevel;
                ASSERT_EQ(l[p], want) << line << " " << p;
            }
        }
        const uint8_t* after = lines.data() + static_cast<std::size_t>(render.width) * P;
        EXPECT_TRUE(std::all_of(after, after + P, [](uint8_t v) { return v == kTrackLevel; }));
    }
}

TEST(CameraLines, ASkewedDocumentRestsItsLowestCornerOnTheTrack) {
    const auto render = chequeRender(240);
    const int P = kGrey240.pixels;
    for (double skew : {4.0, -4.0}) {
        SCOPED_TRACE(skew);
        const auto lines = cameraLines(render, true, kGrey240, skew);
        const int count = static_cast<int>(lines.size() / P);
        EXPECT_GT(count, render.width + 1) << "the skewed document spans more lines";
        int lowest = P, firstEdge = -1, lastEdge = -1;
        for (int line = 0; line < count; ++line) {
            const uint8_t* l = lines.data() + static_cast<std::size_t>(line) * P;
            const int edge = static_cast<int>(std::find_if(l, l + P, [](uint8_t v) { return v > 100; }) - l);
            if (edge == P) continue;
            lowest = std::min(lowest, edge);
            if (firstEdge < 0) firstEdge = edge;
            lastEdge = edge;
        }
        EXPECT_NEAR(lowest, kTrackMarginPixels, 1);
        // The bottom edge rises along the document one way or the other.
        EXPECT_GT(std::abs(lastEdge - firstEdge), render.width / 20);
    }
}

TEST(CameraLines, RawLinesComeInThreeInterleavedSections) {
    const auto render = chequeRender(300);
    const int P = kGrey300.pixels, n = P / 3;
    const auto raw = cameraLines(render, false, kGrey300, 0);
    const int line = render.width / 2;
    const uint8_t* l = raw.data() + static_cast<std::size_t>(line) * P;
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < n; ++k) {
            const int p = r * n + k;
            const int row = render.height - 1 - (p - kTrackMarginPixels);
            const uint8_t want = row >= 0 && row < render.height ? render.at(line, row) : kTrackLevel;
            ASSERT_EQ(l[3 * k + r], want) << p;
        }
    // The front camera reads its line from the far end.
    const auto front = cameraLines(render, true, kGrey300, 0);
    const uint8_t* f = front.data() + static_cast<std::size_t>(line) * P;
    const int column = render.width - 1 - line;
    for (int p = 0; p < P; ++p) {
        const int row = render.height - 1 - (p - kTrackMarginPixels);
        const uint8_t want = row >= 0 && row < render.height ? render.at(column, row) : kTrackLevel;
        ASSERT_EQ(f[P - 1 - (3 * (p % n) + p / n)], want) << p;
    }
}

// A camera the host has sent levels images the document through its model:
// the 240 dpi line, normalised with the host's gain/bias table for the
// model's own black and white, follows the render from the normalisation
// black to its white; the 300 dpi line comes raw, its paper as bright as the
// white reference and its track near the camera's dark level.
TEST(CameraLines, ACameraWithLevelsImagesTheDocumentThroughItsModel) {
    DocumentCamera camera;
    camera.levels.high = {78, 86, 97};
    camera.levels.gain = {116, 116, 116};
    camera.levels.offset = {127, 127, 127};
    camera.levels.normBlack = 6;
    camera.settings.noiseSigma = 0;
    CameraModel model(camera.settings);
    TrackTarget white;
    white.present = true;
    white.firstPixel = 0;
    white.lastPixel = kCameraLinePixels - 1;
    const auto reference = targetReflectance(white, kCameraLinePixels);
    const std::vector<float> none(kCameraLinePixels, 0.0f);
    std::vector<uint8_t> black(kCameraLinePixels), lit(kCameraLinePixels);
    model.renderLine(camera.levels, kAllLeds, {none, none, none}, {}, black);
    model.renderLine(camera.levels, kAllLeds, {reference[0], reference[1], reference[2]}, {}, lit);
    constexpr int kSpan = 227;  // normalised white 233 over black 6
    camera.gainBias.resize(2 * kCameraLinePixels);
    for (uint32_t q = 0; q < kCameraLinePixels; ++q) {
        camera.gainBias[2 * q] = std::min<uint8_t>(black[q], 127);
        camera.gainBias[2 * q + 1] = static_cast<uint8_t>(std::min(255, kSpan * 128 / (lit[q] - black[q])));
    }

    const auto render = chequeRender(240);
    const int P = kGrey240.pixels;
    const auto lines = cameraLines(render, true, kGrey240, 0, &camera);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(render.width + 1) * P);
    const int line = render.width / 2, column = render.width - 1 - line;
    int checked = 0;
    for (int p = kTrackMarginPixels; p < P; ++p) {
        const int row = render.height - 1 - (p - kTrackMarginPixels);
        if (row < 0) break;
        const double want = camera.levels.normBlack + kSpan * render.at(column, row) / 255.0;
        ASSERT_NEAR(lines[static_cast<std::size_t>(line) * P + p], want, 3.0) << p;
        ++checked;
    }
    EXPECT_GT(checked, render.height / 2);

    const auto render300 = chequeRender(300);
    const auto raw = cameraLines(render300, false, kGrey300, 0, &camera);
    const int n = kGrey300.pixels / 3, middle = render300.width / 2;
    const uint8_t* l = raw.data() + static_cast<std::size_t>(middle) * kGrey300.pixels;
    // Sensor pixel p of section r comes at 3k + r (the rear camera's order).
    const auto at = [&](int p) { return l[3 * (p % n) + p / n]; };
    // Raw: the camera's black plus the share of its white the level gives.
    const auto rawFor = [&](int p, uint8_t level) {
        const auto q = static_cast<std::size_t>(p);
        return black[q] + (lit[q] - black[q]) * level / 255.0;
    };
    for (int p = kTrackMarginPixels; p < kGrey300.pixels; p += 7) {
        const int row = render300.height - 1 - (p - kTrackMarginPixels);
        if (row < 0) break;
        ASSERT_NEAR(at(p), rawFor(p, render300.at(middle, row)), 1.5) << p;
    }
    EXPECT_NEAR(at(5), rawFor(5, kTrackLevel), 1.5) << "the dark track";
}

// A straight document's lines are the render's columns, copied rather than
// sampled: byte for byte what sampling between the pixels gives, for renders
// of odd sizes (one taller than the line, one wider than the columns turned
// at once), either camera, grey, colour and raw lines, with and without a
// camera model (its noise included), the document off the line's start, at
// it, cut off by it and beyond its end. A skew of -0 is none; the smallest
// skew is sampled either way.
TEST(CameraLines, AStraightDocumentsCopiedLinesAreTheSampledOnes) {
    const auto texture = [](int width, int height) {
        documents::GreyImage render;
        render.width = width;
        render.height = height;
        render.dpi = 240;
        render.pixels.resize(static_cast<std::size_t>(width) * height);
        uint32_t x = 0x2545F491u ^ static_cast<uint32_t>(width * 7919 + height);
        for (uint8_t& v : render.pixels) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v = static_cast<uint8_t>(x >> 24);
        }
        return render;
    };
    const documents::GreyImage renders[] = {texture(1, 1), texture(37, 23), texture(130, 301), texture(9, 1400),
                                            chequeRender(240)};
    CameraMode colour = kGrey240;
    colour.colourPlanes = {7, 5};
    CameraMode rawColour = kGrey300;
    rawColour.colourPlanes = {2, 7};
    const CameraMode oddLine{300, 1001};
    DocumentCamera grey;
    grey.levels.high = {78, 86, 97};
    grey.levels.gain = {116, 100, 90};
    grey.levels.offset = {127, 120, 110};
    grey.levels.normBlack = 6;
    grey.settings.weakPixels[100] = 0.5;
    grey.gainBias.resize(2 * kCameraLinePixels);
    for (std::size_t i = 0; i < grey.gainBias.size(); ++i) grey.gainBias[i] = static_cast<uint8_t>(i * 37 + 11);
    DocumentCamera colourCamera = grey;
    colourCamera.levels.colour = true;
    colourCamera.settings.seed = 9;
    colourCamera.gainBias.resize(700);  // a table for part of the line
    struct Case {
        CameraMode mode;
        const DocumentCamera* camera;
    };
    const Case cases[] = {{kGrey240, nullptr},      {kGrey300, nullptr}, {colour, nullptr},
                          {oddLine, nullptr},       {kGrey240, &grey},   {kGrey300, &grey},
                          {colour, &colourCamera}, {rawColour, &colourCamera}};
    const auto& cheque = renders[std::size(renders) - 1];
    for (const auto& render : renders)
        for (const Case& c : cases)
            for (const double skew : {0.0, -0.0, 1e-9})
                for (const int margin : {kTrackMarginPixels, 0, -7, 1100})
                    for (const bool front : {true, false}) {
                        // The model works on the line as it comes: the lines' place
                        // on the track is shown without it, and without skew. The
                        // cheque's lines are many: its grey lines through the model
                        // show it.
                        const bool plainSkew = skew == 0 && !std::signbit(skew);
                        if ((c.camera != nullptr || !plainSkew) && margin != kTrackMarginPixels) continue;
                        if (&render == &cheque && (margin != kTrackMarginPixels || !plainSkew || c.camera != &grey))
                            continue;
                        SCOPED_TRACE(testing::Message()
                                     << render.width << "x" << render.height << " " << c.mode.pixels << " planes "
                                     << int{c.mode.colourPlanes[0]} << "/" << int{c.mode.colourPlanes[1]}
                                     << " camera " << (c.camera != nullptr) << " skew " << skew << " margin "
                                     << margin << " front " << front);
                        const auto lines = cameraLines(render, front, c.mode, skew, c.camera, margin);
                        const auto sampled =
                            camera_lines_detail::sampledCameraLines(render, front, c.mode, skew, c.camera, margin);
                        ASSERT_FALSE(lines.empty());
                        ASSERT_EQ(lines.size(), sampled.size());
                        const auto at =
                            std::mismatch(lines.begin(), lines.end(), sampled.begin()).first - lines.begin();
                        ASSERT_EQ(at, static_cast<std::ptrdiff_t>(lines.size()))
                            << "line " << at / c.mode.pixels << " pixel " << at % c.mode.pixels;
                    }
}

}  // namespace camera_lines
}  // namespace sim
