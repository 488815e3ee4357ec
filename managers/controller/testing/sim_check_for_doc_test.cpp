// TC_CHECK_FOR_DOCUMENT through the track-command thread against the simulated
// scanner: the raw lines become a document image, split into one plane per
// illumination, and a long bright run in any plane means a document.
#include <gtest/gtest.h>

#include "managers/controller/commands/command_table.h"
#include "managers/controller/testing/simulated_scanner_fixture.h"
#include "managers/imaging/image_memory.h"

namespace kvmgr {
namespace {

class SimCheckForDoc : public testing::SimulatedScannerFixture {
protected:
    // Puts the lines into the simulated scanner's state for one side, 0 for the front and 1 for
    // the rear. It has to happen before the command is run, since the command reads them from
    // there.
    void setLines(int side, std::vector<uint8_t> lines) {
        scanner_.withTrackController([&](sim::TrackControllerState& s) { s.rawScanLines[side] = std::move(lines); });
    }
    // Joins one line per pair end to end, so the number of pairs must match the planes that the
    // illumination gives: three for 0x7, one for 0x2 or 0x0. A run may be at most pixelsPerLine -
    // 100 long, 1196 by default, because the fill has no bounds check.
    static std::vector<uint8_t> planes(std::initializer_list<std::pair<uint8_t, uint32_t>> runs,
                                       uint32_t pixelsPerLine = 1296) {
        // Per plane: a background value, with a bright run of the given length from pixel 100.
        std::vector<uint8_t> lines;
        for (const auto& [background, run] : runs) {
            std::vector<uint8_t> line(pixelsPerLine, background);
            std::fill_n(line.begin() + 100, run, 220);
            lines.insert(lines.end(), line.begin(), line.end());
        }
        return lines;
    }
};

TEST_F(SimCheckForDoc, EachPlaneIsTracedAndABrightRunIsADocument) {
    ctx_.rawLineSources[0].illumination = 0x7;
    ctx_.rawLineSources[1].illumination = 0x7;
    // Only the run of 40 makes this a document; the planes with 0 and 5 are traced but pass. The
    // result's last value tells the side, 4 for the front here and 5 for the rear in the next
    // test.
    setLines(0, planes({{10, 0}, {10, 5}, {10, 40}}));
    // Drops what was traced so far, so that the counts below cover this command alone.
    newLines();
    const testing::SimAnswer a = run(TcId::TC_CHECK_FOR_DOCUMENT);
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.result, (TcResult{2, 18, 4}));
    const std::vector<std::string> lines = newLines();
    EXPECT_EQ(countContaining(lines, "CheckForDoc: side = FRONT, color = Red, totalPixels = 0"), 1u);
    EXPECT_EQ(countContaining(lines, "CheckForDoc: side = FRONT, color = Green, totalPixels = 5"), 1u);
    EXPECT_EQ(countContaining(lines, "CheckForDoc: side = FRONT, color = Blue, totalPixels = 40"), 1u);
    EXPECT_EQ(countContaining(lines, "side = REAR"), 0u) << "the rear is not checked after the front failed";
}

TEST_F(SimCheckForDoc, RunsOfFiveOrLessLeaveTheTrackClear) {
    struct Case {
        uint8_t illumination;
        std::vector<uint8_t> front, rear;
        std::vector<std::string> traces;
    };
    const Case cases[] = {
        {0x2, planes({{10, 5}}), planes({{10, 3}}),
         {"side = FRONT, color = Green, totalPixels = 5", "side = REAR, color = Green, totalPixels = 3"}},
        // No illumination: one grey plane.
        {0x0, planes({{10, 2}}), {},
         {"side = FRONT, color = White, totalPixels = 2", "side = REAR, color = White, totalPixels = 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.illumination));
        ctx_.rawLineSources[0].illumination = c.illumination;
        ctx_.rawLineSources[1].illumination = c.illumination;
        setLines(0, c.front);
        setLines(1, c.rear);
        newLines();
        const testing::SimAnswer a = run(TcId::TC_CHECK_FOR_DOCUMENT);
        ASSERT_TRUE(a.answered);
        EXPECT_EQ(a.result, (TcResult{0, 0, 0}));
        const std::vector<std::string> lines = newLines();
        for (const std::string& t : c.traces) EXPECT_EQ(countContaining(lines, "CheckForDoc: " + t), 1u) << t;
    }
    // A rear document is reported as such.
    setLines(1, planes({{10, 6}}));
    // The illumination is still 0x0 from the last case, so the rear is one grey plane. A run of 6
    // is the shortest that fails, one more than the 5 accepted above.
    EXPECT_EQ(run(TcId::TC_CHECK_FOR_DOCUMENT).result, (TcResult{2, 18, 5}));
}

TEST_F(SimCheckForDoc, AnImageThatCannotBeMadeIsACameraFailure) {
    ctx_.rawLineSources[0].illumination = 0x1;
    setLines(0, planes({{200, 0}}));
    newLines();
    failImageAllocationsAfter(0);
    const testing::SimAnswer a = run(TcId::TC_CHECK_FOR_DOCUMENT);
    // Allocation is restored before the first ASSERT, because a failed ASSERT leaves the test body
    // at once and would skip it.
    failImageAllocationsAfter(-1);
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.result, (TcResult{2, 19, 4}));
    const std::vector<std::string> lines = newLines();
    EXPECT_EQ(countContaining(lines, "CheckForDoc: side = FRONT. Can't allocate CDocImage"), 1u);
    // Without an image no plane is measured, and the code 19 keeps this apart from a document
    // found, 18.
    EXPECT_EQ(countContaining(lines, "totalPixels"), 0u);
}

}  // namespace
}  // namespace kvmgr
