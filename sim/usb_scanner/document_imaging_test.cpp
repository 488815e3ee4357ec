// What the cameras deliver for a document: its place on the track, its skew,
// and the raw sensor order of the 300 dpi lines.
#include <gtest/gtest.h>

#include <algorithm>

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

}  // namespace camera_lines
}  // namespace sim
