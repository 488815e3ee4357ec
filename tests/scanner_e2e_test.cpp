// The track controller end to end: an application on the ZQ exports, the real
// manager with its state machine and track-command thread, the USB transport
// and the simulated scanner behind the simulated driver kit. Power-up and what
// it loads and writes, ready, idle and power-down, MTR, a detach in READY and
// the replay on re-attach, an expected board that is absent, a device error
// while getting ready, the LED method, a scanner that stops answering, and a
// hundred cycles without a leak.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "managers/controller/app_statistics.h"
#include "managers/controller/commands/device_opcodes.h"
#include "managers/controller/commands/device_payloads.h"
#include "managers/shell/status_monitor.h"
#include "platform/ini_file.h"
#include "platform/kernel_objects.h"
#include "tests/scanner_session.h"

namespace e2e {
namespace {

using sim::ScannerFunction;
namespace op = kvmgr::opcode;

constexpr const char* kFirstStateChange = "STATE: From UNKNOWN To ST_TC_POWERED_OFF";
constexpr const char* kReplayTrace = "STATE: Replaying from ";  // the catalogue text of trace 430
constexpr const char* kTrackDetachedCode = "0001600002";  // 0x1600002 in the five exception bytes
constexpr uint8_t kInvalidUsbSpeedDeviceCode = 0x1F;
constexpr const char* kInvalidUsbSpeedCode = "000163001f";  // 0x163001F

std::vector<std::string> seen() { return EventRecorder::instance().events(); }

std::vector<std::string> readLines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The events without repeats of PoweringUp, and how many PoweringUp there were.
std::pair<std::vector<std::string>, std::size_t> foldPoweringUp(const std::vector<std::string>& events) {
    std::vector<std::string> folded;
    std::size_t poweringUp = 0;
    for (const std::string& e : events) {
        if (e == "PoweringUp" && poweringUp++ > 0) continue;
        folded.push_back(e);
    }
    return {folded, poweringUp};
}

// Bytes of the scanner's feature record that the fitted file reports.
constexpr std::size_t kFeatureStackerPockets = 0;
constexpr std::size_t kFeatureHopperCapacity = 1;
constexpr std::size_t kFeatureUvFront = 2;
constexpr std::size_t kFeatureGrey300Dpi = 8;

class ScannerEndToEnd : public ScannerSession {};

// Two scanners: one with an older program and the plain logic, one whose
// program is current and whose hardware level takes the second logic image.
TEST_F(ScannerEndToEnd, PowerUpReportsInOrderLoadsWhatTheScannerNeedsAndWritesTheFittedFile) {
    struct Case {
        const char* name;
        uint16_t revBuild;
        uint8_t hardwareLevel;
        // The feature record's bytes the fitted file reports.
        uint8_t pockets, hopperCapacity, uvFront, grey300Dpi;
        bool programLoaded;
        sim::firmware::LogicVersion logic;
        const char* golden;
    };
    const Case cases[] = {
        {"older program", 0x0120, 20, 2, 80, 0, 1, true, sim::firmware::kWfpgaVersion, "quindlecfg_actual_level20.txt"},
        {"current program", sim::firmware::kGorvikRevBuild, 45, 4, 150, 1, 1, false, sim::firmware::kWfpgaDl2Version,
         "quindlecfg_actual_level45.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scanner().reset();
        scanner().attach(ScannerFunction::TrackController);
        scanner().withTrackController([&](sim::TrackControllerState& s) {
            s.revBuild = c.revBuild;
            if (c.revBuild == sim::firmware::kGorvikRevBuild) s.version = sim::firmware::kGorvikVersion;
            sim::setHardwareLevel(s, c.hardwareLevel);
            s.features[kFeatureStackerPockets] = c.pockets;
            s.features[kFeatureHopperCapacity] = c.hopperCapacity;
            s.features[kFeatureUvFront] = c.uvFront;
            s.features[kFeatureGrey300Dpi] = c.grey300Dpi;
        });
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_NO_FATAL_FAILURE(powerUp());

        const auto [folded, poweringUp] = foldPoweringUp(seen());
        EXPECT_GE(poweringUp, 3u);
        EXPECT_EQ(folded, (std::vector<std::string>{"PoweringUp", "Connected", "PoweredUp"}))
            << ::testing::PrintToString(seen());

        const auto changes = stateChanges(dumpTrace());
        ASSERT_FALSE(changes.empty());
        // The dump prints trace 429 with its catalogue text.
        EXPECT_NE(changes.front().find(kFirstStateChange), std::string::npos) << changes.front();

        const sim::TrackControllerState state = scanner().trackController();
        const bool programLoaded = std::any_of(state.loads.begin(), state.loads.end(), [](const sim::LoadRecord& l) {
            return l.kind == sim::LoadKind::Program && l.result == sim::device_result::kOk;
        });
        EXPECT_EQ(programLoaded, c.programLoaded);
        EXPECT_EQ(state.revBuild, sim::firmware::kGorvikRevBuild);
        EXPECT_TRUE(state.logicLoaded);
        EXPECT_EQ(state.logicVersion, c.logic);
        EXPECT_FALSE(state.inBootloader);

        const auto actual = iniSection(write_ / "Quindle" / "HVE" / "QuindleCfg.ini", "ACTUAL");
        if (const char* out = std::getenv("E2E_WRITE_GOLDEN")) {
            std::ofstream golden(std::filesystem::path(out) / c.golden);
            for (const std::string& line : actual) golden << line << "\n";
        }
        EXPECT_EQ(actual, readLines(std::filesystem::path(E2E_TESTDATA_DIR) / c.golden));
        close();
    }
}

TEST_F(ScannerEndToEnd, ReadyThenIdleAndPowerDownWindDown) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(powerUp());
    EventRecorder::instance().clear();
    ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess")) << ::testing::PrintToString(seen());
    ASSERT_EQ(ZQGoIdle(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("Idle")) << ::testing::PrintToString(seen());
    ASSERT_EQ(ZQPowerDown(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("PoweredDown")) << ::testing::PrintToString(seen());
    // Powering off reports the scanner gone, then powered down.
    EXPECT_EQ(seen(), (std::vector<std::string>{"Readying", "ReadyToProcess", "Idle", "Disconnected", "PoweredDown"}));
}

// The statistics block the manager reads at power-up is the one it writes back
// when asked to reset the counters: the scanner's write count goes on from
// the scanner's own, and the counter a reset keeps is the scanner's.
TEST_F(ScannerEndToEnd, TheApplicationStatisticsAreReadFromTheScanner) {
    constexpr uint32_t kScannerWrites = 41;
    constexpr uint32_t kKeptCounter = 1234;
    scanner().withTrackController([&](sim::TrackControllerState& s) {
        kvmgr::AppStatsBlock block;
        static_assert(sizeof block == kvmgr::kDeviceBlockSize);
        std::memcpy(&block, s.appStatistics.data(), sizeof block);
        block.header.flashWrites = kScannerWrites;
        block.record.version = 1;  // a block that holds statistics
        block.record.counters[0] = 77;
        block.record.counters[kvmgr::kStatsCounterCount - 1] = kKeptCounter;
        std::memcpy(s.appStatistics.data(), &block, sizeof block);
        sim::sealStatisticsBlock(s.appStatistics);
    });
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(powerUp());
    EXPECT_EQ(commandsSent(op::kGetAppStats), 1u);
    {
        platform::Handle reset = platform::createEvent(false, false, "RESET_STATS_SORTERID0");
        platform::setEvent(reset);
        for (int i = 0; i < 500 && commandsSent(op::kSetAppStats) == 0; ++i) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(commandsSent(op::kSetAppStats), 1u);
    kvmgr::AppStatsBlock written;
    const auto bytes = scanner().trackController().appStatistics;
    std::memcpy(&written, bytes.data(), sizeof written);
    // Copies: the block is packed.
    const uint32_t writes = written.header.flashWrites;
    const uint32_t first = written.record.counters[0];
    const uint32_t kept = written.record.counters[kvmgr::kStatsCounterCount - 1];
    EXPECT_EQ(writes, kScannerWrites + 1);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(kept, kKeptCounter);
}

// What "LatestEvents.ini" says of the scanner, once the monitor's writer has
// written `key` with `value` (bounded wait; the writer runs on its own thread).
bool monitorPublishedWithin(const std::filesystem::path& file, const std::string& key, const std::string& value) {
    const std::string line = key + "=" + value;
    for (int i = 0; i < 1000; ++i) {
        const auto lines = iniSectionLines(file, "Quindle0");
        if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The status monitor hears the controller: the state of each step, the
// firmware's version and the statistics read at power-up.
TEST_F(ScannerEndToEnd, TheStatusMonitorPublishesTheScannersStateVersionAndStatistics) {
    constexpr uint32_t kDocumentsPassed = 77;
    scanner().withTrackController([&](sim::TrackControllerState& s) {
        kvmgr::AppStatsBlock block;
        std::memcpy(&block, s.appStatistics.data(), sizeof block);
        block.record.version = 1;
        block.record.counters[kvmgr::kCntDocumentsPassed] = kDocumentsPassed;
        std::memcpy(s.appStatistics.data(), &block, sizeof block);
        sim::sealStatisticsBlock(s.appStatistics);
    });
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(powerUp());
    const std::filesystem::path latest = write_ / "Quindle" / "LatestEvents.ini";
    const auto track = scanner().trackController();
    const std::pair<std::string, std::string> afterPowerUp[] = {
        {"State", "3"},
        {"SerialNumber", sim::kDefaultSerialNumber},
        {"FlashMajorVersion", std::to_string(track.version.major)},
        {"FlashMinorVersion", std::to_string(track.version.minor)},
        {"FlashPatchVersion", std::to_string(track.version.build)},
        {"FlashBuildNumber", std::to_string(track.revBuild & 0xFF)},
        {"Stat3", std::to_string(kDocumentsPassed)},
        {"Exception", "00 00 00 00 00"},
    };
    for (const auto& [key, value] : afterPowerUp)
        EXPECT_TRUE(monitorPublishedWithin(latest, key, value)) << key << "=" << value << "\n"
                                                         << ::testing::PrintToString(iniSectionLines(latest, "Quindle0"));
    // Each step once the application has heard it end, as an application
    // takes the next: the state file can change before the step's own work
    // is done, and a loaded host then took the next call for too early.
    struct Step {
        std::function<int32_t()> call;
        const char* event;
        const char* state;
    };
    const Step steps[] = {
        {[&] { return ZQGoReadyToProcess(handle_); }, "ReadyToProcess", "4"},
        {[&] { return ZQGoIdle(handle_); }, "Idle", "3"},
        {[&] { return ZQPowerDown(handle_); }, "PoweredDown", "6"},
    };
    for (const auto& step : steps) {
        ASSERT_EQ(step.call(), 0);
        ASSERT_TRUE(EventRecorder::instance().waitFor(step.event)) << ::testing::PrintToString(seen());
        EXPECT_TRUE(monitorPublishedWithin(latest, "State", step.state))
            << step.state << "\n" << ::testing::PrintToString(iniSectionLines(latest, "Quindle0"));
    }
}

// A reader that looks at the status file when it hears of the power-up finds
// the scanner's identity and firmware there, even when another reader held
// the file's mutex while the scanner powered up.
TEST_F(ScannerEndToEnd, PowerUpIsReportedOnceTheStatusFileHoldsTheScannersIdentity) {
    ASSERT_NO_FATAL_FAILURE(open());
    const platform::Handle fileMutex = platform::createMutex(false, kvmgr::kUpdateMonitorMutexName);
    ASSERT_TRUE(fileMutex);
    ASSERT_EQ(platform::waitOne(fileMutex, 5000), platform::kWaitObject0);
    ASSERT_EQ(ZQPowerUp(handle_), 0);
    // The reader keeps the file until the power-up is reported or a while
    // passed, well inside what power-up waits for the file.
    EventRecorder::instance().waitFor("PoweredUp", 1, 1500ms);
    platform::releaseMutex(fileMutex);
    ASSERT_TRUE(EventRecorder::instance().waitFor("PoweredUp")) << ::testing::PrintToString(seen());
    const auto track = scanner().trackController();
    const auto lines = iniSectionLines(write_ / "Quindle" / "LatestEvents.ini", "Quindle0");
    for (const std::string& line : {"SerialNumber=" + std::string(sim::kDefaultSerialNumber),
                                    "FlashMajorVersion=" + std::to_string(track.version.major),
                                    "FlashMinorVersion=" + std::to_string(track.version.minor)})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n"
                                                                          << ::testing::PrintToString(lines);
}

TEST_F(ScannerEndToEnd, MtrIsEnteredAndLeftFromIdle) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(powerUp());
    EventRecorder::instance().clear();
    const ZQMtrInterface* mtr = ZQQHVMTRI();
    ASSERT_NE(mtr, nullptr);
    ASSERT_EQ(mtr->Enter(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("MTREntered")) << ::testing::PrintToString(seen());
    ASSERT_EQ(mtr->Exit(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("MTRExited")) << ::testing::PrintToString(seen());
    // Back in IDLE: getting ready works as from any idle scanner.
    ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess")) << ::testing::PrintToString(seen());
    EXPECT_EQ(seen(), (std::vector<std::string>{"MTREntered", "MTRExited", "Readying", "ReadyToProcess"}));
}

TEST_F(ScannerEndToEnd, ADetachInReadyRunsTheExceptionPathAndTheReattachReplaysWithOnlyConnectedSeen) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(powerUp());
    ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess"));
    EventRecorder::instance().clear();

    scanner().detach(ScannerFunction::TrackController);
    ASSERT_TRUE(EventRecorder::instance().waitFor("Disconnected")) << ::testing::PrintToString(seen());
    EXPECT_EQ(seen(), (std::vector<std::string>{"ExceptionInProgress", "ExceptionComplete", "Disconnected"}));
    char code[32] = {};
    getZQepExceptionCode(handle_, code, sizeof code);
    EXPECT_STREQ(code, kTrackDetachedCode);

    EventRecorder::instance().clear();
    scanner().attach(ScannerFunction::TrackController);
    ASSERT_TRUE(EventRecorder::instance().waitFor("Connected")) << ::testing::PrintToString(seen());
    // The replay runs on without the application: give it time to show
    // anything it should not.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(seen(), (std::vector<std::string>{"Connected"}));

    const auto lines = dumpTrace();
    const bool replayed = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(kReplayTrace) != std::string::npos && line.find("To ST_TC_READY") != std::string::npos;
    });
    EXPECT_TRUE(replayed) << ::testing::PrintToString(stateChanges(lines));
    // The scanner is ready again: idle works from here.
    ASSERT_EQ(ZQGoIdle(handle_), 0);
    EXPECT_TRUE(EventRecorder::instance().waitFor("Idle")) << ::testing::PrintToString(seen());
}

TEST_F(ScannerEndToEnd, AnExpectedButAbsentBoardKeepsPowerUpReportingItsExceptionAndNeverIdle) {
    ASSERT_NO_FATAL_FAILURE(open());
    // Device.ini of the write root says the endorser board is fitted; the
    // simulator never attaches it.
    platform::ini::writeString("Devices", "TebBoardExpected", "1", (write_ / "bin" / "DEVICE.INI").c_str());
    platform::ini::flush((write_ / "bin" / "DEVICE.INI").c_str());
    ASSERT_EQ(ZQPowerUp(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("ExceptionInProgress", 2)) << ::testing::PrintToString(seen());
    EXPECT_EQ(EventRecorder::instance().count("PoweredUp"), 0u);
    EXPECT_EQ(EventRecorder::instance().count("Idle"), 0u);
}

TEST_F(ScannerEndToEnd, ADeviceErrorWhileConfiguringGivesTheExceptionPathThenReady) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(powerUp());
    EventRecorder::instance().clear();
    scanner().failCommand(ScannerFunction::TrackController, op::kConfigureMachine, sim::device_result::kBadParameter);
    ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess")) << ::testing::PrintToString(seen());
    EXPECT_EQ(seen(), (std::vector<std::string>{"Readying", "ExceptionInProgress", "ExceptionComplete",
                                                "ReadyToProcess"}));
    EXPECT_GE(commandsSent(op::kConfigureMachine), 2u);
}

TEST_F(ScannerEndToEnd, AnInvalidUsbSpeedWaitsForTheScannerToBeDisconnected) {
    ASSERT_NO_FATAL_FAILURE(open());
    // The scanner answers a power-up command with the device code of a port
    // too slow for it.
    scanner().failCommand(ScannerFunction::TrackController, op::kGetMachineFeatures, kInvalidUsbSpeedDeviceCode);
    ASSERT_EQ(ZQPowerUp(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("ExceptionComplete")) << ::testing::PrintToString(seen());
    char code[32] = {};
    getZQepExceptionCode(handle_, code, sizeof code);
    EXPECT_STREQ(code, kInvalidUsbSpeedCode);
    // It waits for the operator to unplug the scanner, not for the track.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(EventRecorder::instance().count("PoweredUp"), 0u);

    scanner().detach(ScannerFunction::TrackController);
    const auto lines = [&] {
        for (int i = 0; i < 50; ++i) {
            auto dump = stateChanges(dumpTrace());
            if (std::any_of(dump.begin(), dump.end(), [](const std::string& line) {
                    return line.find("To ST_TC_TRACK_DISCONNECTED") != std::string::npos;
                }))
                return dump;
            std::this_thread::sleep_for(100ms);
        }
        return stateChanges(dumpTrace());
    }();
    auto at = [&](const char* text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    const auto waiting = at("To ST_TC_WAIT_TRK_DISCONNECTED");
    const auto disconnected = at("To ST_TC_TRACK_DISCONNECTED");
    ASSERT_NE(waiting, lines.end()) << ::testing::PrintToString(lines);
    ASSERT_NE(disconnected, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_LT(waiting, disconnected);
}

TEST_F(ScannerEndToEnd, TwoEqualLedMethodsSendOneCommand) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(powerUp());
    const std::size_t before = commandsSent(op::kSetUserLeds);
    ASSERT_EQ(setZQledState(handle_, 7), 0);
    ASSERT_EQ(ZQSetLED(handle_), 0);
    ASSERT_EQ(ZQSetLED(handle_), 0);
    for (int i = 0; i < 500 && commandsSent(op::kSetUserLeds) == before; ++i) std::this_thread::sleep_for(10ms);
    // Time for a second command, which must not come.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(commandsSent(op::kSetUserLeds) - before, 1u);
    EXPECT_TRUE(scanner().trackController().leds.has_value());
}

TEST_F(ScannerEndToEnd, AScannerThatStopsAnsweringGivesTheExceptionPathAndCloseStillReturns) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(powerUp());
    EventRecorder::instance().clear();
    // The responses stop: every read that waits for one times out, as the
    // transport's would, but without waiting the transport's time-out out
    // (the idle reads of a slow host take some of them first).
    scanner().holdResponses(ScannerFunction::TrackController, true);
    scanner().timeOutTransfers(ScannerFunction::TrackController, sim::SimPipe::CommandResponse, 1000);
    ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
    EXPECT_TRUE(EventRecorder::instance().waitFor("ExceptionInProgress")) << ::testing::PrintToString(seen());
    // Still not answering: the close must not wait for the scanner.
    close();
}

TEST_F(ScannerEndToEnd, ACloseInsideAHeldCommandReturns) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(powerUp());
    scanner().holdResponses(ScannerFunction::TrackController, true);
    ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("Readying"));
    close();
}

// Everything the process holds that a cycle could leak.
struct Footprint {
    std::size_t threads = 0;
    std::size_t descriptors = 0;
    std::size_t sharedMemory = 0;   // this process's entries of /dev/shm
    std::set<std::string> mappedFiles;  // file-backed mappings by path

    static std::size_t entries(const char* folder) {
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            (void)entry;
            ++n;
        }
        return n;
    }
    static Footprint now() {
        Footprint f;
        f.threads = entries("/proc/self/task");
        f.descriptors = entries("/proc/self/fd");
        // Named objects carry the creating process's id; other test programs
        // share the folder.
        const std::string mine = "p" + std::to_string(::getpid()) + "_";
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
            f.sharedMemory += entry.path().filename().string().find(mine) != std::string::npos;
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) {
            const auto slash = line.find('/');
            if (slash != std::string::npos) f.mappedFiles.insert(line.substr(slash));
        }
        return f;
    }
    // After a close: the threads it ended leave the process a moment later,
    // so look until the count has held still for a while.
    static Footprint settled() {
        Footprint f = now();
        for (int i = 0, still = 0; i < 200 && still < 10; ++i) {
            std::this_thread::sleep_for(10ms);
            const Footprint g = now();
            still = g.threads == f.threads && g.descriptors == f.descriptors ? still + 1 : 0;
            f = g;
        }
        return f;
    }
    // Threads end a moment after they were joined; look for a while.
    static Footprint settledLike(const Footprint& start) {
        Footprint f = now();
        for (int i = 0; i < 200 && (f.threads != start.threads || f.descriptors != start.descriptors); ++i) {
            std::this_thread::sleep_for(10ms);
            f = now();
        }
        return f;
    }
};

bool waitForTrackStatus(PrandekHandle* handle, int32_t mask, int32_t value) {
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    while ((getZQtTrackStatus(handle) & mask) != value) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST_F(ScannerEndToEnd, MachineStatusEventsReachTheTrackStatusAndTheButtonIsTraced) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(powerUp());
    ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess")) << ::testing::PrintToString(seen());
    // The operator empties the hopper, puts a cheque back, adds an ID card
    // and presses the button: the simulated scanner reports each change.
    scanner().loadHopper({});
    EXPECT_TRUE(waitForTrackStatus(handle_, 0x1, 0x1));  // hopper empty
    scanner().addToHopper({sim::documents::makeDocument(sim::documents::DocumentKind::PersonalCheque, 7)});
    EXPECT_TRUE(waitForTrackStatus(handle_, 0x1, 0x0));
    scanner().insertIdCard({sim::documents::makeDocument(sim::documents::DocumentKind::IdCard, 8)});
    EXPECT_TRUE(waitForTrackStatus(handle_, 0x2, 0x2));  // a card in its entry
    scanner().pressStartStopButton();
    bool traced = false;
    for (int look = 0; look < 50 && !traced; ++look) {
        for (const std::string& line : dumpTrace())
            traced = traced || line.find("Received button pressed event from scanner") != std::string::npos;
        if (!traced) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(traced);
    close();
}

// Reader data half sent, the scanner silent after announcing the rest: the
// document-data thread sits in a bulk read, which the close must end.
TEST_F(ScannerEndToEnd, ACloseWhileADocumentIsHalfSentReturnsAndLeavesNoThread) {
    // A first session: what a first run starts and keeps is not counted.
    ASSERT_NO_FATAL_FAILURE(open());
    close();
    const Footprint before = Footprint::settled();
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(powerUp());
    const auto header = [](uint32_t sentBefore, uint32_t length, bool last) {
        std::vector<uint8_t> bytes(32, 0);
        bytes[0] = 0x82;  // reader data, whose queue lives as long as the manager
        std::memcpy(&bytes[4], "\x01\0\0\0", 4);
        std::memcpy(&bytes[8], &sentBefore, 4);
        std::memcpy(&bytes[12], &length, 4);
        bytes[16] = last ? 1 : 0;
        return bytes;
    };
    scanner().queueDocumentData(header(0, 100, false));
    scanner().queueDocumentData(std::vector<uint8_t>(100, 0x42));
    scanner().queueDocumentData(header(100, 5000, true));
    // The thread reaches the read of the data that never comes.
    bool reading = false;
    for (int look = 0; look < 50 && !reading; ++look) {
        for (const std::string& line : dumpTrace())
            reading = reading || line.find("Requested size of this Transfer: 5000 bytes") != std::string::npos;
        if (!reading) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(reading);
    close();
    const Footprint after = Footprint::settledLike(before);
    EXPECT_EQ(after.threads, before.threads);
}

TEST_F(ScannerEndToEnd, AHundredCyclesLeaveNoThreadHandleOrMappingBehind) {
    constexpr int kCycles = 100;
    const auto cycle = [this] {
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_NO_FATAL_FAILURE(powerUp());
        ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
        ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess")) << ::testing::PrintToString(seen());
        ASSERT_EQ(ZQGoIdle(handle_), 0);
        ASSERT_TRUE(EventRecorder::instance().waitFor("Idle")) << ::testing::PrintToString(seen());
        ASSERT_EQ(ZQPowerDown(handle_), 0);
        ASSERT_TRUE(EventRecorder::instance().waitFor("PoweredDown")) << ::testing::PrintToString(seen());
        close();
    };
    // One cycle first: the libraries and allocator arenas a first run maps stay.
    ASSERT_NO_FATAL_FAILURE(cycle());
    const Footprint start = Footprint::settled();
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kCycles; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(cycle());
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    RecordProperty("CycleMs", static_cast<int>(took.count() / kCycles));
    const Footprint end = Footprint::settledLike(start);
    EXPECT_EQ(end.threads, start.threads);
    EXPECT_EQ(end.descriptors, start.descriptors);
    EXPECT_EQ(end.sharedMemory, start.sharedMemory);
    EXPECT_EQ(end.mappedFiles, start.mappedFiles);
}

}  // namespace
}  // namespace e2e
