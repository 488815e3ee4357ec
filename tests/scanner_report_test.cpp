// The manager's report in every trace dump, end to end: an application powers
// the simulated scanner up, gets ready and powers down, and each dump shows
// the sections of that moment, with the scanner's statistics and trace memory
// saved beside it.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/scanner_session.h"

namespace e2e {
namespace {

constexpr std::size_t kStatisticsCounterAt = 21;  // "Documents Passed"
constexpr uint32_t kDocumentsPassed = 4242;

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t lineAt(const std::vector<std::string>& lines, const std::string& text) {
    const auto it = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(text) != std::string::npos; });
    return it == lines.end() ? std::string::npos : static_cast<std::size_t>(it - lines.begin());
}

class ScannerReport : public ScannerSession {};

TEST_F(ScannerReport, EachDumpShowsTheSectionsOfItsMomentInOrder) {
    std::vector<uint8_t> traceMemory(3000);
    for (std::size_t i = 0; i < traceMemory.size(); ++i) traceMemory[i] = static_cast<uint8_t>(i * 7);
    scanner().withTrackController([&](sim::TrackControllerState& s) {
        s.traceMemory = traceMemory;
        std::memcpy(&s.machineStatistics[kStatisticsCounterAt], &kDocumentsPassed, sizeof kDocumentsPassed);
    });
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(powerUp());

    auto lines = dumpTrace();
    const std::vector<std::string> order = {
        ">>>>>>>>>>>>>>>>>> Quindle Manager Content",
        "Application state: ",
        "The Application has issued a Power Up method",
        "The Application has NOT issued ReadyToProcess method",
        "********************Latest Events file",
        "********************Storage Registry Info",
        "*********************Configuration file",
        "***************Manager Configuration file",
        ">>>>>>>>>>>>>>>>>> Quindle Controller Content",
        "Processed Document List:",
        "Active Document List:",
        "*********************Resulting Internal Configuration",
        "NOTE: The values listed are the Default value",
    };
    std::size_t previous = 0;
    for (const std::string& heading : order) {
        const std::size_t at = lineAt(lines, heading);
        ASSERT_NE(at, std::string::npos) << heading;
        EXPECT_GE(at, previous) << heading;
        previous = at;
    }
    EXPECT_EQ(lineAt(lines, "Reader Configuration file"), std::string::npos);
    EXPECT_EQ(lineAt(lines, "[i Properties]"), std::string::npos);
    EXPECT_EQ(lineAt(lines, "Sorter IPAddress"), std::string::npos);

    const auto traces = write_ / "Quindle" / "Traces";
    const std::string stats = fileText(traces / "QuindleStats.txt");
    EXPECT_EQ(stats.rfind("MACHINE STATISTICS\n", 0), 0u);
    EXPECT_NE(stats.find("Documents Passed = 4242\n"), std::string::npos);
    const std::string trace = fileText(traces / "WTRACE.ztr");
    EXPECT_EQ(std::vector<uint8_t>(trace.begin(), trace.end()), traceMemory);
    EXPECT_TRUE(std::filesystem::exists(traces / "QuindleAppStats.txt"));

    ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess"));
    lines = dumpTrace();
    EXPECT_NE(lineAt(lines, "The Application has issued a ReadyToProcess method"), std::string::npos);
    EXPECT_NE(lineAt(lines, "*****************Reader Configuration file"), std::string::npos);
    EXPECT_NE(lineAt(lines, "[i Properties]"), std::string::npos);

    ASSERT_EQ(ZQGoIdle(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("Idle"));
    ASSERT_EQ(ZQPowerDown(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("PoweredDown"));
    lines = dumpTrace();
    EXPECT_NE(lineAt(lines, "The Application has NOT issued PowerUp method"), std::string::npos);
}

TEST_F(ScannerReport, ADisconnectedScannerLeavesNoStatisticsFile) {
    scanner().detach(sim::ScannerFunction::TrackController);
    ASSERT_NO_FATAL_FAILURE(open());
    const auto lines = dumpTrace();
    EXPECT_NE(lineAt(lines, ">>>>>>>>>>>>>>>>>> Quindle Controller Content"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(write_ / "Quindle" / "Traces" / "QuindleStats.txt"));
    EXPECT_FALSE(std::filesystem::exists(write_ / "Quindle" / "Traces" / "WTRACE.ztr"));
}

}  // namespace
}  // namespace e2e
