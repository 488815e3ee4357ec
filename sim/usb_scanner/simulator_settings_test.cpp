// The scanner the settings file describes: how the values are read, what each
// combination presents, and that the kit presents it once, at its first start,
// unless a test drives the simulator.
#include "sim/usb_scanner/simulator_settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "managers/controller/usb/kvdriver/kvdriver.h"
#include "managers/controller/usb/usb_ids.h"
#include "platform/debug_output.h"
#include "platform/ini_file.h"
#include "sim/usb_scanner/firmware_images.h"
#include "sim/usb_scanner/simulated_scanner.h"

namespace sim {
namespace {

// Negative, so it cannot be mistaken for the value of a feature byte.
constexpr int kPowerOn = -1;

// Points the settings store at temporary files through ZQ_SETTINGS_FILE, which belongs to the
// whole process; hence the variable is unset again after each test.
class SimulatorSettingsTest : public ::testing::Test {
protected:
    void TearDown() override {
        ::unsetenv("ZQ_SETTINGS_FILE");
        // Without this the next test could still be given values cached from a file that is
        // removed just below.
        platform::ini::clearCache();
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        for (const auto& file : files_) std::filesystem::remove(file, ignored);
    }

    // A settings file of the simulator's key holding `values`, made the one
    // the settings store reads.
    void useSettings(const std::string& values) {
        // The process id keeps parallel runs apart, and the number of files so far gives each call
        // within a test its own name.
        const auto file = std::filesystem::temp_directory_path() /
                          ("zq_sim_settings_" + std::to_string(::getpid()) + "_" +
                           std::to_string(files_.size()) + ".ini");
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before the store reads it.
        std::ofstream(file) << "[SOFTWARE\\MIREVALE\\Quindle]\nUsbDriver=sz:simulator\n" << values;
        files_.push_back(file);
        ::setenv("ZQ_SETTINGS_FILE", file.c_str(), 1);
        // Needed although the path is new within the test: files_ starts empty for each test, so
        // the next one uses the same names again with other contents.
        platform::ini::clearCache();
    }

    std::vector<std::filesystem::path> files_;
};

TEST_F(SimulatorSettingsTest, EachCombinationPresentsItsScanner) {
    struct Case {
        const char* name;
        const char* values;
        // Expected result of presentScanner(). It is separate from attached because a known model
        // may start unplugged, as in the "started detached" case.
        bool known;
        bool attached;
        uint16_t revBuild;
        uint8_t hardwareLevel;
        int pockets;  // feature byte 0; kPowerOn: as the power-on state has it
        bool firstGeneration;
        const char* debugText;  // a part of the debug text, or none
        // Rows that leave this out expect the serial number to be unchanged.
        const char* serial = kDefaultSerialNumber;
    };
    // The unknown model's row expects the power-on values throughout, which shows that the scanner
    // was not partly set up. In the wrong-type row both values are unusable, yet the default model
    // is still presented and attached.
    const Case cases[] = {
        {"nothing further", "", true, true, 0x0120, 20, kPowerOn, false, "model \"standard\", attached"},
        {"model in any letter case", "SimulatorModel=sz:CURRENT\n", true, true, firmware::kGorvikRevBuild, 45, 4,
         false, nullptr},
        {"first generation", "SimulatorModel=sz:first-generation\n", true, true, 0, 20, 2, true, nullptr},
        {"started detached", "SimulatorModel=sz:current\nSimulatorAttached=dword:0\n", true, false,
         firmware::kGorvikRevBuild, 45, 4, false, "model \"current\", detached"},
        {"attached given", "SimulatorAttached=dword:0x00000001\n", true, true, 0x0120, 20, kPowerOn, false, nullptr},
        {"unknown model", "SimulatorModel=sz:mk2\n", false, false, 0x0120, 20, kPowerOn, false,
         "no model \"mk2\" (SimulatorModel; known: standard, current, first-generation)"},
        {"values of the wrong type are left at their defaults", "SimulatorModel=dword:3\nSimulatorAttached=sz:no\n",
         true, true, 0x0120, 20, kPowerOn, false, "SimulatorAttached is not a number (dword:); ignored"},
        {"serial number", "SimulatorModel=sz:current\nSimulatorSerialNumber=sz:QN45-9999-0001\n", true, true,
         firmware::kGorvikRevBuild, 45, 4, false, nullptr, "QN45-9999-0001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useSettings(c.values);
        std::mutex lock;
        std::string texts;
        // The sink holds references to lock and texts, which end with this iteration, so the
        // previous sink has to be put back before then.
        auto previous = platform::setDebugSink([&](std::string_view text) {
            std::lock_guard guard(lock);
            texts += text;
        });
        SimulatedScanner scanner;
        // EXPECT and not ASSERT: a fatal failure would return from the test here and leave the
        // sink installed with dangling references.
        EXPECT_EQ(presentScanner(scanner, readSimulatorSettings()), c.known);
        platform::setDebugSink(std::move(previous));

        EXPECT_EQ(scanner.isAttached(ScannerFunction::TrackController), c.attached);
        EXPECT_FALSE(scanner.isAttached(ScannerFunction::EndorserBoard));
        const TrackControllerState s = scanner.trackController();
        EXPECT_EQ(s.revBuild, c.revBuild);
        EXPECT_EQ(s.hardwareLevel, c.hardwareLevel);
        // The level is the top byte of the word: 45 is 0x2D, so the word begins 0x2D and the shift
        // by 24 gives 45 back.
        EXPECT_EQ(s.memory.at(kvmgr::kHardwareWordAddress) >> 24, c.hardwareLevel);
        // For kPowerOn the expected value comes from a newly built scanner, so the test need not
        // repeat the power-on number.
        EXPECT_EQ(s.features[0], c.pockets == kPowerOn ? SimulatedScanner().trackController().features[0] : c.pockets);
        EXPECT_EQ(s.firstGeneration, c.firstGeneration);
        // The serial number as the manager reads it: four characters a word.
        std::string serial;
        // The first character sits in the lowest byte: "QN45" is the word 0x35344E51, read as 0x51
        // 'Q', 0x4E 'N', 0x34 '4', 0x35 '5'. Zero bytes are skipped as padding, since the 14
        // characters of "QN45-9999-0001" end halfway through the fourth word.
        for (uint32_t i = 0; i < kvmgr::kSerialNumberWords; ++i)
            for (uint32_t b = 0; b < 4; ++b)
                if (const char ch = static_cast<char>(s.memory.at(kvmgr::kSerialNumberAddress + 4 * i) >> (8 * b)))
                    serial += ch;
        EXPECT_EQ(serial, c.serial);
        if (c.debugText != nullptr) {
            EXPECT_NE(texts.find(c.debugText), std::string::npos) << texts;
        }
    }
}

// Colour cameras from the settings: the planes each lights, and the colour
// image module in the hardware word's low half, the level above it kept.
TEST_F(SimulatorSettingsTest, ColourCamerasAreReportedInTheHardwareWord) {
    struct Case {
        const char* name;
        const char* values;
        std::array<uint8_t, 2> planes;
        bool colourModule;
    };
    // One camera with colour is enough for the module, as the rear-only row shows. In the last row
    // 9 is above the limit of 7 and the other value is a text, so both cameras stay grey.
    const Case cases[] = {
        {"grey", "", {0, 0}, false},
        {"front colour, rear green", "SimulatorFrontColour=dword:7\nSimulatorRearColour=dword:2\n", {7, 2}, true},
        {"rear only", "SimulatorModel=sz:current\nSimulatorRearColour=dword:4\n", {0, 4}, true},
        {"not a set of planes", "SimulatorFrontColour=dword:9\nSimulatorRearColour=sz:7\n", {0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useSettings(c.values);
        SimulatedScanner scanner;
        ASSERT_TRUE(presentScanner(scanner, readSimulatorSettings()));
        const TrackControllerState s = scanner.trackController();
        EXPECT_EQ(s.colourPlanes, c.planes);
        const uint32_t word = s.memory.at(kvmgr::kHardwareWordAddress);
        EXPECT_EQ((word & kvmgr::kHardwareWordColourModuleBit) != 0, c.colourModule);
        // Compared with the state's own level instead of a constant, because the rows use models
        // of level 20 and 45.
        EXPECT_EQ(word >> 24, s.hardwareLevel);
        EXPECT_EQ(word & 0x200, 0x200u) << "the double-document sensor stays";
    }
}

TEST_F(SimulatorSettingsTest, OnlyTheFirstStartOfAnUndrivenSimulatorIsClaimed) {
    SimulatedScanner fresh;
    EXPECT_TRUE(fresh.claimStartup());
    EXPECT_FALSE(fresh.claimStartup());

    // The unary plus turns each captureless lambda into a plain function pointer; without it the
    // three would have different types and could not share one list. Driving any function counts,
    // the endorser board included, and so does a detach with nothing attached.
    for (const auto& drive : {+[](SimulatedScanner& s) { s.reset(); }, +[](SimulatedScanner& s) { s.attach(ScannerFunction::EndorserBoard); },
                              +[](SimulatedScanner& s) { s.detach(ScannerFunction::TrackController); }}) {
        SimulatedScanner driven;
        drive(driven);
        EXPECT_FALSE(driven.claimStartup());
    }
}

// The process's own simulator through the kit: the settings file's scanner is
// offered before WDU_Init returns; after a test's reset the next start
// presents nothing of its own.
TEST_F(SimulatorSettingsTest, TheKitsFirstStartPresentsTheSettingsFilesScanner) {
    // Has to come before the first WDU_Init, since that start is the one that reads the settings.
    useSettings("SimulatorModel=sz:current\n");
    struct Seen {
        std::mutex lock;
        std::vector<WDU_DEVICE> arrivals;
        // Static so that it fits the C callback pointer; the object comes back through pUserData.
        // The device record is copied, so nothing depends on the pointer after the call.
        static int onAttach(WDU_DEVICE_HANDLE, const WDU_DEVICE* info, void* user) {
            auto* seen = static_cast<Seen*>(user);
            std::lock_guard guard(seen->lock);
            seen->arrivals.push_back(*info);
            return 1;
        }
        // Takes the same lock as the callback, which may run on a thread of the kit.
        std::size_t count() {
            std::lock_guard guard(lock);
            return arrivals.size();
        }
    } seen;
    const WDU_MATCH_TABLE match[] = {{kvmgr::usb::kVendorIdPrimary, kvmgr::usb::kProductIdTrackController}};
    WDU_EVENT_TABLE events{};
    events.pfDeviceAttach = &Seen::onAttach;
    events.pUserData = &seen;
    WDU_DRIVER_HANDLE driver = nullptr;
    // This is the process-wide simulator, and its first start can be claimed only once. The other
    // tests here build their own scanners, and a test that drove this one earlier in the same
    // process would make the first expectation below fail.
    auto& scanner = SimulatedScanner::instance();

    ASSERT_EQ(WDU_Init(&driver, match, 1, &events, "", WD_ACKNOWLEDGE), KVD_STATUS_SUCCESS);
    EXPECT_EQ(seen.count(), 1u);
    // Tells the configured model from the default one, whose rev build is 0x0120.
    EXPECT_EQ(scanner.trackController().revBuild, firmware::kGorvikRevBuild);
    WDU_Uninit(driver);

    // Started again without a test touching it, the scanner is still plugged in.
    ASSERT_EQ(WDU_Init(&driver, match, 1, &events, "", WD_ACKNOWLEDGE), KVD_STATUS_SUCCESS);
    // The count is cumulative: one arrival from the first start and one from this.
    EXPECT_EQ(seen.count(), 2u);
    WDU_Uninit(driver);

    // Unplugs the scanner and also uses up the claim, so the next start does not present the
    // settings file's scanner again.
    scanner.reset();
    ASSERT_EQ(WDU_Init(&driver, match, 1, &events, "", WD_ACKNOWLEDGE), KVD_STATUS_SUCCESS);
    // Still the two earlier arrivals, so the third start reported none.
    EXPECT_EQ(seen.count(), 2u);
    EXPECT_FALSE(scanner.isAttached(ScannerFunction::TrackController));
    WDU_Uninit(driver);
}

}  // namespace
}  // namespace sim
