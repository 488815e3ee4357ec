/*
 * Drives a real monitor with its writer thread against a temporary folder and reads the resulting
 * INI file back. Since the writer works in the background, the tests change a value and then poll
 * until a key shows it, choosing keys that come late in a round before they check earlier ones.
 * One test covers the plain section with its key order and derived numbers, the other the code
 * lines and the exception keys that depend on settings and flags.
 */
#include "managers/network/net_monitor.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "interface/common/thread_manager.h"
#include "managers/network/testing/trace_capture.h"
#include "managers/shell/manager_threads.h"
#include "platform/ini_file.h"

namespace kvomgr {
namespace {

namespace ini = platform::ini;

// Members are destroyed in reverse order, so monitor_ goes before the threads, registry and trace
// that its settings point to. Keep it declared after them.
class NetMonitor : public ::testing::Test {
protected:
    void start(bool exceptionHandler) {
        // The process id and a counter make the folder unique, so test processes running side by
        // side and successive tests do not read each other's file.
        folder_ = std::filesystem::temp_directory_path() /
                  ("kvomgr_monitor_" + std::to_string(::getpid()) + "_" + std::to_string(++runs_));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        kvmgr::StatusMonitorSettings settings;
        settings.runtimeRoot = folder_.string();
        settings.trace = &trace_.trace();
        settings.threads = &threads_;
        settings.enableExceptionHandler = exceptionHandler;
        // A failed ASSERT here leaves only start(), not the test that called it.
        ASSERT_TRUE(monitor_.initNetwork(settings, 1));
    }
    void TearDown() override {
        // The monitor stops first, then the registry's threads are waited for, and only then is
        // the folder removed, so no writer is still using it.
        monitor_.shutdown();
        registry_.BroadcastShutdown();
        registry_.WaitAll();
        std::filesystem::remove_all(folder_);
    }
    std::string file() const { return (folder_ / "LatestEvents.ini").string(); }
    // Waits until the writer has written the key with that value.
    bool written(const char* key, const std::string& value) {
        // 1000 looks with 10 ms between them give the writer about ten seconds before the check
        // fails.
        for (int look = 0; look < 1000; ++look) {
            // Drops cached content, so that each look sees what the writer has put into the file
            // since the last one.
            ini::clearCache();
            // The fallback is a text no test expects, so a missing key is not mistaken for a key
            // with an empty value.
            if (ini::getString("Quindle0", key, "\x01", file()) == value) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static inline int runs_ = 0;
    testing::TraceCapture trace_;
    ThreadManager registry_;
    kvmgr::ThreadManagerThreads<ThreadManager> threads_{registry_};
    NetworkMonitorRegulator monitor_;
    std::filesystem::path folder_;
};

TEST_F(NetMonitor, SectionKeysInTheWritersOrder) {
    start(false);
    std::array<uint32_t, 32> stats{};
    // Words 0, 19, 27 and 28 are published as Stat1, Stat10, Stat11 and Stat12, which the checks
    // below rely on.
    stats[0] = 11;
    stats[19] = 33;
    stats[27] = 44;  // ink drop count
    stats[28] = 0;   // ink capacity unknown
    monitor_.changeStatistics(0, stats.data());
    monitor_.changeIPAddress(0, "10.1.2.3");
    // Patch 1 and build 2 produce the revision 1 * 256 + 2 = 258 once the product line is 23.
    monitor_.changeFlashVersion(0, 9, 8, 1, 2);
    monitor_.changeProductLine(0, 23);
    monitor_.changeState(0, 3);
    // Each key is one write of the file: the round is complete once its last key is there.
    ASSERT_TRUE(written("TrackControlwareRevisionVersion", "258"));
    ASSERT_TRUE(written("Stat12", "10000000"));
    const std::vector<std::string> expected = {
        "SorterId", "SerialNumber", "MBSerialNumber", "IP", "State", "WriteToErrorLog", "FlashMajorVersion",
        "FlashMinorVersion", "FlashPatchVersion", "FlashBuildNumber", "TrackControlwareMajorVersion",
        "TrackControlwareMinorVersion", "TrackControlwarePatchVersion", "TrackControlwareBuildNumber",
        "TrackControlwareRevisionVersion", "Exception", "ExceptionTime", "Stat1", "Stat2", "Stat3", "Stat4",
        "Stat5", "Stat6", "Stat7", "Stat8", "Stat9", "Stat10", "Stat11", "Stat12"};
    EXPECT_EQ(ini::getKeyNames("Quindle0", file()), expected);
    const std::pair<const char*, const char*> values[] = {
        {"IP", "10.1.2.3"}, {"Exception", "00 00 00 00 00"}, {"ExceptionTime", ""}, {"Stat1", "11"},
        {"Stat10", "33"},   {"Stat11", "44"},                {"Stat12", "10000000"}};
    for (const auto& [key, value] : values) EXPECT_EQ(ini::getString("Quindle0", key, "?", file()), value) << key;

    monitor_.changeProductLine(0, 21);
    EXPECT_TRUE(written("TrackControlwareRevisionVersion", "0"));
    ASSERT_TRUE(written("Stat12", "10000000"));
    // A capacity other than 0 is published as it is, without the placeholder number.
    stats[28] = 250;
    monitor_.changeStatistics(0, stats.data());
    EXPECT_TRUE(written("Stat12", "250"));
}

TEST_F(NetMonitor, CodeLinesOnlyWithTheExceptionHandlerAndTheFlag) {
    start(true);
    const std::string line96(96, '7');
    // The 96-character limit applies before the trimming, so the three blanks are never looked at.
    monitor_.changeNetCodeline(0, 1, 1, (line96 + "   ").c_str());
    // 95 characters fit within the limit, and trimming the five blanks leaves 90.
    monitor_.changeNetCodeline(0, 2, 2, (std::string(90, '8') + "     ").c_str());
    monitor_.changeNetCodeline(0, 3, 1, std::string(120, '9').c_str());
    monitor_.changeNetCodeline(0, 4, 1, "ignored");
    // Code lines do not mark the record, so this change is what makes the writer produce a
    // section.
    monitor_.changeState(0, 4);
    ASSERT_TRUE(written("State", "4"));
    // WarningCode is written after the place where code lines would go, so once it is there their
    // absence can be checked.
    ASSERT_TRUE(written("WarningCode", "0"));
    EXPECT_EQ(ini::getString("Quindle0", "LastGoodCodeline1-Pocket1", "absent", file()), "absent");

    monitor_.changeCodelineFlag(0, 1);
    ASSERT_TRUE(written("LastGoodCodeline3-Pocket2", ""));
    EXPECT_EQ(ini::getString("Quindle0", "LastGoodCodeline1-Pocket1", "?", file()), line96);
    EXPECT_EQ(ini::getString("Quindle0", "LastGoodCodeline2-Pocket2", "?", file()), std::string(90, '8'));
    EXPECT_EQ(ini::getString("Quindle0", "LastGoodCodeline3-Pocket1", "?", file()), std::string(96, '9'));
    EXPECT_EQ(ini::getString("Quindle0", "LastGoodCodeline2-Pocket1", "?", file()), "");

    const uint8_t exception[5] = {0, 1, 0x61, 0, 5};
    monitor_.changeException(0, exception);
    EXPECT_TRUE(written("Exception", "00 01 61 00 05"));
    // The time follows the code in the same round.
    std::string when;
    for (int look = 0; look < 1000 && when.empty(); ++look) {
        ini::clearCache();
        when = ini::getString("Quindle0", "ExceptionTime", "", file());
        if (when.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The clock is not fixed in this test, so only the length of the time text, 21 characters, is
    // compared.
    EXPECT_EQ(when.size(), std::string("2026/12/17 @ 05:00:00").size()) << when;
}

}  // namespace
}  // namespace kvomgr
