// Scenario files: what a good one gives, why a broken one is refused, and
// what the kit's start loads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "managers/controller/usb/kvdriver/kvdriver.h"
#include "platform/debug_output.h"
#include "platform/ini_file.h"
#include "platform/settings_store.h"
#include "sim/usb_scanner/scenario.h"
#include "sim/usb_scanner/simulated_scanner.h"

namespace sim {
namespace {

namespace fs = std::filesystem;
using documents::CodeLineFont;
using documents::DocumentKind;

// Gives each test its own folder for scenario files and its own settings file. The INI cache is
// cleared whenever files change underneath it, so that a test reads what is on disk.
class ScenarioFile : public ::testing::Test {
protected:
    fs::path folder;

    void SetUp() override {
        // The folder carries the test's name, so tests in this fixture do not share files.
        folder = fs::path(::testing::TempDir()) /
                 ("scenario_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an earlier run may have left if it ended before TearDown.
        fs::remove_all(folder);
        fs::create_directories(folder);
        // Never the machine's own settings.
        setenv("ZQ_SETTINGS_FILE", (folder / "settings.ini").c_str(), 1);
        platform::ini::clearCache();
    }
    void TearDown() override { fs::remove_all(folder); }

    // The temporary stream closes at the end of its statement, so the text is on disk before the
    // cache is cleared. The returned string is the same path that error messages quote.
    std::string write(const std::string& name, const std::string& text) {
        const fs::path path = folder / name;
        std::ofstream(path) << text;
        platform::ini::clearCache();
        return path.string();
    }
};

// Three sections check three things: repeated documents with explicit seeds, a card that relies on
// defaults, and a cheque with many faults at once.
TEST_F(ScenarioFile, AGoodFileGivesItsGroupsInOrderWithTheirFaults) {
    const std::string path = write("good.ini",
                                   "; three cheques, a card, then a faulty business cheque\n"
                                   "[Documents cheques]\n"
                                   "Count=3\nSeed=100\nFont=CMC7\nCodeLine=A0042B123C\n"
                                   "Jam=0x0009\nJamFeederExit=0\n"
                                   "[Documents card]\nEntry=IdCard\n"
                                   "[Documents faulty]\n"
                                   "Kind=BusinessCheque\nLength=110\nBarcode=Code128:12345\nDoubleFeed=1\n"
                                   "MissingRear=1\nDeviceError=5\nDeviceErrorAfter=2\nMeasuredLength=20\nMeasuredLengthUnits=1000\n"
                                   "FeedNotConfirmed=1\nPocketNotReported=1\nDetachAfterDisposal=1\nDetachStream=Rear\nDetachAfterBytes=10\n"
                                   "StrayHeaderBytes=33\nUnknownOpcode=0x85\nUnfinishedStream=Reader\nWrongDocId=1\n"
                                   "WrongSentBefore=1\nOversizeBytes=0x400000\nMissingFront=0\nFrontLines=1\nRearLines=0\n"
                                   "TrackMargin=0\n");
    const ScenarioLoad load = loadScenario(path);
    ASSERT_TRUE(load.ok()) << load.error;
    const Scenario& s = load.scenario;
    // Three cheques and the faulty one; the card goes to its own list and takes no place in the
    // hopper.
    ASSERT_EQ(s.hopper.size(), 4u);
    ASSERT_EQ(s.idCards.size(), 1u);
    for (uint32_t i = 0; i < 3; ++i) {
        // Seed=100 with Count=3 gives seeds 100, 101 and 102. The section has no Kind, so this
        // also checks the hopper's default kind.
        EXPECT_EQ(s.hopper[i].spec, documents::makeDocument(DocumentKind::PersonalCheque, 100 + i, "A0042B123C",
                                                            CodeLineFont::CMC7));
        // Comparing the whole struct also shows that no other fault was set.
        EXPECT_EQ(s.hopper[i].faults, (DocumentFaults{.jam = JamFault{0x0009, 0}}));
    }
    // The section gives only Entry=IdCard, so the kind comes from the entry.
    EXPECT_EQ(s.idCards[0].spec.kind, DocumentKind::IdCard);
    // The jam of the section before must not carry over to this one.
    EXPECT_EQ(s.idCards[0].faults, DocumentFaults{});
    const HopperDocument& faulty = s.hopper[3];
    EXPECT_EQ(faulty.spec.kind, DocumentKind::BusinessCheque);
    EXPECT_EQ(faulty.spec.lengthTenths, 110);
    ASSERT_EQ(faulty.spec.barcodes.size(), 1u);
    EXPECT_EQ(faulty.spec.barcodes[0].data, "12345");
    // MissingFront=0 is in the file but not listed here, since it leaves the flag false.
    // RearLines=0 is listed, because a zero there must be stored as a set value.
    const DocumentFaults expected{.doubleFeed = true,
                                  .missingRear = true,
                                  .deviceError = DeviceErrorFault{5, 2},
                                  .measuredLengthTenths = 20,
                                  .measuredLengthUnits = 1000,
                                  .feedNotConfirmed = true,
                                  .pocketNotReported = true,
                                  .detach = DetachFault{DataStream::Rear, 10},
                                  .detachAfterDisposal = true,
                                  .strayHeaderBytes = 33,
                                  .unknownOpcode = uint8_t{0x85},
                                  .unfinishedStream = DataStream::Reader,
                                  .wrongDocId = true,
                                  .wrongSentBefore = true,
                                  .oversizeBytes = 0x400000,
                                  .frontLines = 1u,
                                  .rearLines = 0u,
                                  .pose = DocumentPose{.trackMargin = 0}};
    EXPECT_EQ(faulty.faults, expected);
    // The faulty cheque has no Seed, so this covers the derived one too: it is the fifth document,
    // and 5 * 101 gives 505 on both loads.
    EXPECT_EQ(loadScenario(path).scenario.hopper, s.hopper) << "the same file gives the same documents";
}

TEST_F(ScenarioFile, TheShippedExampleLoads) {
    // The path is joined from adjacent string literals, so SCENARIO_DIR must be defined as a
    // literal when this is compiled.
    const ScenarioLoad load = loadScenario(SCENARIO_DIR "/mixed_batch.ini");
    ASSERT_TRUE(load.ok()) << load.error;
    EXPECT_EQ(load.scenario.hopper.size(), 21u);
    EXPECT_EQ(load.scenario.idCards.size(), 1u);
    // Indexes 19 and 20 are the last two of the 21 hopper documents, so changing the order or
    // counts in the example file means changing these as well.
    EXPECT_TRUE(load.scenario.hopper[19].faults.doubleFeed);
    EXPECT_EQ(load.scenario.hopper[20].faults.jam, (JamFault{0x0009, 0}));
}

TEST_F(ScenarioFile, ABrokenFileIsRefusedAsAWholeWithItsReason) {
    struct Case {
        const char* text;  // null: no file at all
        // A piece of text that the error must contain, mostly the key and value at fault.
        const char* reason;
    };
    // An empty file gives the same reason as an absent one. The [Hopper] case has a valid group
    // first, which shows that groups already read are dropped. Count=20000 fails the key's own
    // range, while the two groups of 6000 each pass it and fail only on the total of 12000.
    // RearLines=-1 fails because numbers take no sign.
    const Case cases[] = {
        {nullptr, "missing"},
        {"", "missing"},
        {"[Documents]\nCount=2\n[Hopper]\nCount=1\n", "[Hopper]"},
        {"[Documents]\nColour=red\n", "Colour"},
        {"[Documents]\nCount=0\n", "Count=0"},
        {"[Documents]\nCount=two\n", "Count=two"},
        {"[Documents]\nCount=20000\n", "Count=20000"},
        {"[Documents]\nEntry=Tray\n", "Entry=Tray"},
        {"[Documents]\nKind=Postcard\n", "Kind=Postcard"},
        {"[Documents]\nFont=Arial\n", "Font=Arial"},
        {"[Documents]\nJam=0\n", "Jam=0"},
        {"[Documents]\nDoubleFeed=yes\n", "DoubleFeed=yes"},
        {"[Documents]\nUnknownOpcode=0x83\n", "UnknownOpcode=0x83"},
        {"[Documents]\nDetachStream=Side\n", "DetachStream=Side"},
        {"[Documents]\nDetachAfterBytes=5\n", "DetachStream"},
        {"[Documents]\nBarcode=Aztec:1\n", "Barcode=Aztec:1"},
        {"[Documents]\nSeed=12x\n", "Seed=12x"},
        {"[Documents]\nFrontLines=70000\n", "FrontLines=70000"},
        {"[Documents]\nRearLines=-1\n", "RearLines=-1"},
        {"[Documents]\nTrackMargin=41\n", "TrackMargin=41"},
        {"[Documents a]\nCount=6000\n[Documents b]\nCount=6000\n", "more than"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(no file)");
        // Each case gets a new name, so no file from an earlier case can be read in its place. The
        // case without a file uses up a number too, and its path is never written.
        const std::string name = "broken" + std::to_string(n++) + ".ini";
        const std::string path = c.text ? write(name, c.text) : (folder / name).string();
        const ScenarioLoad load = loadScenario(path);
        EXPECT_FALSE(load.ok());
        EXPECT_NE(load.error.find(path), std::string::npos) << load.error;
        EXPECT_NE(load.error.find(c.reason), std::string::npos) << load.error;
        EXPECT_TRUE(load.scenario.hopper.empty());
        EXPECT_TRUE(load.scenario.idCards.empty());
    }
}

// Runs one simulated scanner through several kit starts: nothing set, a good file, a broken file,
// and a hopper the test loaded itself. The order matters, as the last step relies on the setting
// left by the one before.
TEST_F(ScenarioFile, TheKitStartLoadsTheDefaultOrTheNamedScenarioAndKeepsATestsEntries) {
    std::mutex mutex;
    std::string texts;
    // The lock guards `texts` in case a message arrives on a thread other than the test's.
    platform::setDebugSink([&](std::string_view text) {
        std::lock_guard lock(mutex);
        texts += text;
    });
    auto& scanner = SimulatedScanner::instance();
    // Initialising the driver is what fills the entries, so the helper starts and stops it, then
    // returns a copy of the paper state. The reset comes first because entries loaded earlier
    // would otherwise be kept. It uses EXPECT_EQ because gtest's ASSERT macros work only in
    // functions that return void.
    const auto hopperAtKitStart = [&] {
        scanner.reset();
        WDU_DRIVER_HANDLE driver = nullptr;
        WDU_EVENT_TABLE events{};
        EXPECT_EQ(WDU_Init(&driver, nullptr, 0, &events, "", WD_ACKNOWLEDGE), KVD_STATUS_SUCCESS);
        WDU_Uninit(driver);
        return scanner.trackController().paper;
    };

    const Scenario byDefault = defaultScenario();
    ASSERT_EQ(byDefault.hopper.size(), documents::kDefaultHopperDocuments);
    for (const auto& d : byDefault.hopper) EXPECT_EQ(d.faults, DocumentFaults{});
    // SetUp pointed the settings at a file in a fresh folder, so no scenario is named yet.
    EXPECT_EQ(hopperAtKitStart().hopper.size(), documents::kDefaultHopperDocuments) << "nothing set";

    const std::string good = write("good.ini", "[Documents]\nCount=2\nMissingFront=1\n[Documents c]\nEntry=IdCard\n");
    ASSERT_TRUE(platform::settings::setString(kScenarioSettingsKey, kScenarioSettingName, good));
    // The same scanner held the default cheques a moment ago; two documents here show that the
    // file replaces them rather than adding to them.
    auto paper = hopperAtKitStart();
    EXPECT_EQ(paper.hopper.size(), 2u);
    EXPECT_TRUE(paper.hopper[0].faults.missingFront);
    EXPECT_EQ(paper.idCards.size(), 1u);

    const std::string broken = write("broken.ini", "[Documents]\nCount=lots\n");
    ASSERT_TRUE(platform::settings::setString(kScenarioSettingsKey, kScenarioSettingName, broken));
    paper = hopperAtKitStart();
    // Empty means neither the default cheques nor the two documents of the previous start.
    EXPECT_TRUE(paper.hopper.empty());
    EXPECT_TRUE(paper.idCards.empty());
    {
        // The inner block releases the mutex before the driver starts again. A message sent on
        // this thread while it was held would make the sink lock it a second time.
        std::lock_guard lock(mutex);
        EXPECT_NE(texts.find("Simulated scanner: scenario file \"" + broken + "\""), std::string::npos) << texts;
    }

    // A test that loaded the hopper itself keeps it.
    scanner.reset();
    // The setting still names the broken file, which would give an empty hopper. One deposit slip
    // left after the start therefore proves that the scenario was not applied over it.
    scanner.loadHopper({{documents::makeDocument(DocumentKind::DepositSlip, 1), {}}});
    // Starts the driver directly, since hopperAtKitStart would reset the scanner and lose the
    // slip.
    WDU_DRIVER_HANDLE driver = nullptr;
    WDU_EVENT_TABLE events{};
    ASSERT_EQ(WDU_Init(&driver, nullptr, 0, &events, "", WD_ACKNOWLEDGE), KVD_STATUS_SUCCESS);
    WDU_Uninit(driver);
    ASSERT_EQ(scanner.trackController().paper.hopper.size(), 1u);
    EXPECT_EQ(scanner.trackController().paper.hopper[0].spec.kind, DocumentKind::DepositSlip);
    platform::setDebugSink({});
    platform::settings::deleteValue(kScenarioSettingsKey, kScenarioSettingName);
}

}  // namespace
}  // namespace sim
