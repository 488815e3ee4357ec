// The flow start looks for a document in front of the cameras: the manager's
// check reads one raw line per illumination from the simulated scanner, splits
// it with the document image and traces each plane; a bright line is a
// document and the flow start reports the exception.
#include <algorithm>
#include <string>
#include <vector>

#include "managers/controller/commands/device_opcodes.h"
#include "platform/timing.h"
#include "tests/scanner_session.h"

namespace e2e {
namespace {

constexpr uint32_t kPixelsPerLine = 1296;
constexpr uint8_t kBright = 220, kDark = 10;
constexpr uint32_t kWaitForCheckMs = 10000;

class ScannerCheckForDoc : public ScannerSession {
protected:
    // The trace lines that mention the check, up to the first line holding
    // `last`: after the exception the controller may start the flow, and run
    // the check, again before a slow dump is written.
    std::vector<std::string> checkLines(const std::string& last) {
        std::vector<std::string> found;
        const uint64_t end = platform::tickCount64() + kWaitForCheckMs;
        while (platform::tickCount64() < end) {
            found.clear();
            for (const std::string& line : dumpTrace()) {
                if (line.find("CheckForDoc") != std::string::npos || line.find("flowInit") != std::string::npos)
                    found.push_back(line);
                if (line.find(last) != std::string::npos) return found;
            }
            platform::sleepMs(50);
        }
        return found;
    }
    static std::size_t count(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
};

TEST_F(ScannerCheckForDoc, ABrightLineAtTheFrontCameraIsADocumentAtFlowStart) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(powerUp());
    ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess"));
    scanner().withTrackController([](sim::TrackControllerState& s) {
        s.rawScanLines[0].assign(kPixelsPerLine, kDark);
        std::fill_n(s.rawScanLines[0].begin() + 300, 200, kBright);
    });
    ZQFlowStart(handle_, 0);
    const std::vector<std::string> lines = checkLines("flowInit Exception");
    EXPECT_EQ(count(lines, "CheckForDoc: side = FRONT, color = "), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(count(lines, "totalPixels = 200"), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(count(lines, "side = REAR"), 0u);
    EXPECT_EQ(count(lines, "WController: flowInit Exception, Res = 2, Exc = 18, Sec = 4"), 1u)
        << ::testing::PrintToString(lines);
    EXPECT_GE(commandsSent(kvmgr::opcode::kRawScanlineRead), 1u);
}

}  // namespace
}  // namespace e2e
