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

#include "platform/ini_file.h"
#include "sim/documents/document_render.h"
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

#define REPORT_NOTE(name) [](PrandekHandle*) { EventRecorder::instance().note(name); }

// The application of the flow: every document read is accepted into pocket 1.
ZQCallbackTable reportFlowCallbacks() {
    ZQCallbackTable t{};
    t.size = ZQ_CALLBACK_TABLE_SIZE;
    t.Connected = REPORT_NOTE("Connected");
    t.DocComplete = REPORT_NOTE("DocComplete");
    t.DocReadComplete = [](PrandekHandle* h) {
        EventRecorder::instance().note("DocReadComplete");
        ZQDocAccept(h);
        setZQpStkPocket(h, 1);
        ZQDocProcess(h);
    };
    t.ExceptionInProgress = REPORT_NOTE("ExceptionInProgress");
    t.HopperEmpty = REPORT_NOTE("HopperEmpty");
    t.PoweredUp = REPORT_NOTE("PoweredUp");
    t.ReadyToProcess = REPORT_NOTE("ReadyToProcess");
    return t;
}

#undef REPORT_NOTE

TEST_F(ScannerReport, AfterAFlowTheControllerSectionListsEachDocumentAndTheConfigurationItsSetUp) {
    scanner().loadHopper({});
    ASSERT_NO_FATAL_FAILURE(open());
    const ZQCallbackTable table = reportFlowCallbacks();
    ASSERT_EQ(ZQSetCallBacks(handle_, &table), 0);
    // The images of a document may take seconds under the sanitizers: the
    // completion waits for them instead of raising its time-outs.
    const std::string device = (write_ / "bin" / "DEVICE.INI").string();
    platform::ini::writeString("Track", "NoImageTimeout", "60000", device.c_str());
    platform::ini::writeString("Track", "NoPocketTimeout", "60000", device.c_str());
    platform::ini::flush(device.c_str());
    const std::string reader = (write_ / "reader.ini").string();
    const std::string image = (write_ / "image.ini").string();
    std::ofstream(reader) << "[READER2]\nREADERID=10\n[READER3]\nREADERID=10\n[PAPERHANDLING]\n"
                             "ENABLEHOPPEREMPTYEVENT=1\nDISABLESTARTBUTTON=1\n";
    std::ofstream(image) << "[GENERAL]\n200DPI=1\n[OIMFRONTIMG1]\nCOMPRESSIONTYPE=2\n[OIMREARIMG1]\nCOMPRESSIONTYPE=2\n";
    setZQiRdrFontLoadPath(handle_, reader.c_str());
    setZQiImgCarSetupFilePath(handle_, image.c_str());
    ASSERT_NO_FATAL_FAILURE(powerUp());
    ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess"));
    std::vector<sim::HopperDocument> hopper;
    for (uint32_t seed = 1; seed <= 3; ++seed)
        hopper.push_back({sim::documents::makeDocument(sim::documents::DocumentKind::PersonalCheque, seed), {}});
    scanner().loadHopper(hopper);
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("DocComplete", 3, 120s));
    ASSERT_TRUE(EventRecorder::instance().waitFor("HopperEmpty"));
    EXPECT_EQ(EventRecorder::instance().count("ExceptionInProgress"), 0u);

    const auto lines = dumpTrace();
    const std::size_t controller = lineAt(lines, ">>>>>>>>>>>>>>>>>> Quindle Controller Content");
    const std::size_t active = lineAt(lines, "Active Document List:");
    const std::size_t configuration = lineAt(lines, "*********************Resulting Internal Configuration");
    ASSERT_NE(controller, std::string::npos);
    ASSERT_NE(active, std::string::npos);
    ASSERT_NE(configuration, std::string::npos);
    std::vector<std::string> blocks;
    for (std::size_t i = controller; i < active; ++i)
        if (lines[i].rfind("[ProcessedDocId=", 0) == 0) blocks.push_back(lines[i]);
    EXPECT_EQ(blocks, (std::vector<std::string>{"[ProcessedDocId=1]", "[ProcessedDocId=2]", "[ProcessedDocId=3]"}));

    const std::vector<std::string> tail(lines.begin() + static_cast<long>(configuration), lines.end());
    for (const char* text :
         {"NOTE: The values listed are the Default value and the actual internal value (in that order).",
          "NOTE: For example COMPRESSIONTYPE=0, 2 means 2 is the actual set value, and 0 is what would be set",
          "if nothing was returned when reading the INI file.", "[READER_INI_PAPERHANDLING]",
          "ENABLEHOPPEREMPTYEVENT=0, 1", "[IMAGE_INI_OIMFRONTIMG1]", "THRESHOLD=8, 8", "[i Properties]"})
        EXPECT_NE(lineAt(tail, text), std::string::npos) << text;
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
