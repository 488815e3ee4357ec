/*
 * Loads, starts and shuts down the scanner plug-in against a recording host and checks what that
 * host sees: calls, log texts and device states. The fixture tests go through a host that loads
 * the plug-in, while the slot-default and state-exception tests build a plug-in object directly
 * and hand it a recorder. Most start-up results arrive later, through posted messages, library
 * callbacks or a timer, so those tests wait or pump messages before they count calls. Counts and
 * log texts are cumulative, so a recorder is cleared before a step whose calls are checked on
 * their own.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "platform/ini_file.h"
#include "platform/kernel_objects.h"
#include "platform/message_loop.h"
#include "plugin/core/plugin_fixture.h"
#include "plugin/core/plugin_main.h"

namespace {

using namespace plugintest;
using Plugin = KalvueToPluginScannerInterface;

class PluginLoading : public PluginFixture {};

TEST_F(PluginLoading, OneObjectTheSamePointerAndNullAfterUnload) {
    Plugin* plugin = load();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(host_->pluginNow(), plugin);
    EXPECT_EQ(host_->pluginNow(), plugin);
    // A freshly loaded plug-in answers 1 even for a device name it was not given.
    EXPECT_EQ(host_->call([](Plugin* p) { return p->GetDeviceState("x"); }), 1);
    EXPECT_EQ(plugin->VersionText(), "2.4.4 - 2.5.0");
    std::string description;
    ASSERT_TRUE(host_->call([&](Plugin* p) { return p->GetPluginDescription(description); }).value_or(false));
    for (const char* part : {"<Version>2.0.40.2</Version>", "<ReleaseDate>2017.08.17</ReleaseDate>",
                             "<MaxConcurrentDevices>1</MaxConcurrentDevices>"})
        EXPECT_NE(description.find(part), std::string::npos) << description;
    EXPECT_EQ(description.rfind("<KalvueScannerPlugin>", 0), 0u) << description;
    host_->unload();
    EXPECT_EQ(host_->pluginNow(), nullptr);
}

// The defaults of the slots that check the host-visible state.
TEST(PluginSlotDefaults, WarnOnlyOutsideTheirStates) {
    simhost::RecordingHost recorder;
    KalvueToPluginScannerInterface plugin("9.9");
    plugin.SetHostInterface(&recorder);
    // One row sets the device state, calls one slot and gives the exact text expected at level 8.
    struct Case {
        int32_t state;
        std::function<bool(Plugin*)> slot;
        const char* warning;  // null: silent
    };
    // StartFeeding is silent in state 6 and warns in 2 and 7, while the three slots after it stay
    // silent in 7. The name "1%d" has to come out unchanged, which shows that a device name is not
    // read as a format string.
    const Case cases[] = {
        {6, [](Plugin* p) { return p->StartFeeding("12345", 0, 0); }, nullptr},
        {2, [](Plugin* p) { return p->StartFeeding("12345", 0, 0); },
         "StartFeeding called while device(12345) is in wrong state(2)."},
        {7, [](Plugin* p) { return p->StartFeeding("12345", 0, 0); },
         "StartFeeding called while device(12345) is in wrong state(7)."},
        {7, [](Plugin* p) { return p->SetEndorseText("12345", 1, ""); }, nullptr},
        {7, [](Plugin* p) { return p->ItemCreated("12345", 1); }, nullptr},
        {7, [](Plugin* p) { return p->ItemCompleted("12345", 1); }, nullptr},
        {2, [](Plugin* p) { return p->StopFeeding("1%d"); }, "StopFeeding called while device(1%d) is in wrong state(2)."},
    };
    for (const Case& c : cases) {
        recorder.clear();
        plugin.SetDeviceState("12345", c.state);
        // A warning does not turn into a failure: the slot returns true in each row.
        EXPECT_TRUE(c.slot(&plugin));
        const auto infos = recorder.texts(8);
        if (c.warning == nullptr) {
            // The streamed part is evaluated only when the check fails, so front() is not reached
            // on an empty list.
            EXPECT_TRUE(infos.empty()) << infos.front();
        } else {
            EXPECT_EQ(infos, std::vector<std::string>{c.warning});
        }
    }
    // The last row left the device in state 2, and an empty name reads that same state.
    EXPECT_EQ(plugin.GetDeviceState(""), 2);
    EXPECT_EQ(PluginBase::GetDeviceStateName(9), "Device state Unknown(9)");
    EXPECT_EQ(PluginBase::GetDeviceStateName(4), "DeviceState_ReadyToChangeOptions");
}

TEST(PluginPowerUpTime, SecondsOutOfRangeGiveTwentySeconds) {
    // 59 gives 59000, which is within the limit of 59999; 60 gives 60000, which is over it and
    // falls back to 20000, as 0 does.
    const std::pair<int32_t, int32_t> cases[] = {{0, 20000}, {60, 20000}, {59, 59000}, {2, 2000}, {-1, -1000}};
    for (const auto& [seconds, ms] : cases) EXPECT_EQ(powerUpTimeMs(seconds), ms) << seconds;
}

class PluginStartUp : public PluginFixture {};

TEST_F(PluginStartUp, PowersTheScannerUpAndReportsTheDevice) {
    startUp();
    // Exactly one completion call is expected, with 0 for a loaded library.
    EXPECT_EQ(numbersOf("PluginStartupComplete"), std::vector<int64_t>{0});
    EXPECT_TRUE(logged(8, "Fendrix state changed from PoweringUp to Idle")) << texts(8);
    // The device is named by the serial number the scanner reported.
    EXPECT_EQ(deviceOf("DeviceConnected"), sim::kDefaultSerialNumber);
    EXPECT_EQ(platform::ini::getString("Quindle0", "SerialNumber", "",
                                       (apiFiles() / "Quindle" / "LatestEvents.ini").string()),
              sim::kDefaultSerialNumber);
    EXPECT_EQ(host_->call([](Plugin* p) { return p->GetDeviceState(""); }), DeviceState_Connected);
    EXPECT_EQ(host_->call([](Plugin* p) { return p->AreDevicesAttached(); }), 1);

    // Shutdown from Idle unloads at once.
    host_->recorder().clear();
    EXPECT_TRUE(shutdown());
    // With no image file set open, ShutdownPlugin takes its short path from Idle and unloads
    // without GoIdle or PowerDown, so neither call may appear in the log.
    EXPECT_FALSE(logged(8, "GoIdle returned 0"));
    EXPECT_FALSE(logged(8, "PowerDown returned 0"));
    // Another start in the same process.
    startAgainAndShutDown();
}

TEST_F(PluginStartUp, RefusesWhileAnotherManagerRuns) {
    ASSERT_NE(load(), nullptr);
    // InitializePlugin refuses as soon as it can open this named event, so the handle has to stay
    // alive until initialize has returned.
    platform::Handle guard = platform::createEvent(false, false, "Global\\WManagerAtomNameEvent");
    ASSERT_TRUE(guard);
    EXPECT_FALSE(initialize(Kit::Scanner));
    EXPECT_TRUE(logged(7, "Trivo is running on this system.  Terminate Trivo to use Fendrix.")) << texts(7);
    EXPECT_EQ(host_->count("PluginStartupComplete"), 0u);
    EXPECT_FALSE(logged(8, "Load returned 1"));
}

TEST_F(PluginStartUp, NoLibraryInTheProgramFolder) {
    ASSERT_NE(load(), nullptr);
    // The program folder holds no library, so OpenHandleEx gives a negative answer and
    // InitializePlugin returns false. Shutdown must still succeed after that.
    const std::string xml = request((root_ / "empty").string() + "/");
    EXPECT_EQ(host_->call([xml](Plugin* p) { return p->InitializePlugin(xml); }), false);
    EXPECT_TRUE(logged(7, "OpenHandleEx returned -1023")) << texts(7);
    EXPECT_TRUE(shutdown());
}

TEST_F(PluginStartUp, NoPowerUpEndsTheStartUpWhenTheWatchdogFires) {
    // The 2 becomes a timer of 2000 ms, well inside the ten seconds waited for below.
    writeUnique("[General]\nPowerUpTimerValue=2\n");
    ASSERT_NE(load(), nullptr);
    // True means only that the power-up was queued; the failure comes later from the timer.
    ASSERT_TRUE(initialize(Kit::FakeUsb));
    ASSERT_TRUE(host_->waitFor("TransportIsDead", 1, std::chrono::seconds(10)));
    EXPECT_TRUE(logged(8, "Fendrix died while powering up")) << texts(8);
    EXPECT_EQ(host_->count("PluginStartupComplete"), 0u);
    // The timer handler unloads the library itself, which gives the single shutdown call.
    EXPECT_EQ(fakemgr::control().shutdownCalls, 1);
}

}  // namespace

namespace {

// A refused power-up on a state the library does not know: the start-up
// program is missing, and the plug-in asks the host for a disconnect from its
// window.
TEST(PluginStateException, BadStateOnPowerUpAsksForADisconnect) {
    simhost::RecordingHost recorder;
    PluginMain plugin("9.9");
    plugin.SetHostInterface(&recorder);
    // The process id keeps test processes that run at the same time out of each other's folder.
    const fs::path empty = fs::temp_directory_path() / ("plugcore_state_" + std::to_string(::getpid()));
    fs::remove_all(empty);
    fs::create_directories(empty);
    // No library in the program folder: the start fails after the window is made.
    EXPECT_FALSE(plugin.InitializePlugin("<InitializePlugin><LocalDataDirectory>" + empty.string() +
                                         "/</LocalDataDirectory><LocalProgramDirectory>" + empty.string() +
                                         "/</LocalProgramDirectory></InitializePlugin>"));
    struct Case {
        const char* state;
        const char* method;
        bool disconnect;
    };
    // The disconnect needs both the state and the method: the first row has only the method, the
    // second only the state. The third has both, with the method in lower case, so the comparison
    // must ignore case.
    const Case cases[] = {{"IDLE", "M_POWERUP", false}, {"BAD STATE", "M_FLOWSTART", false}, {"BAD STATE", "m_powerup", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " + c.method);
        recorder.clear();
        plugin.StateException(c.state, c.method, "refused");
        // The disconnect is posted to the plug-in's window on this thread.
        platform::Message message;
        while (platform::getMessage(message, 100)) platform::dispatchMessage(message);
        size_t disconnects = 0, events = 0;
        for (const auto& call : recorder.calls()) {
            if (call.operation == "RequestDisconnect") ++disconnects;
            if (call.operation == "PassThroughEvent" && call.xml.find("StateException") != std::string::npos) ++events;
        }
        // The host gets one StateException event per row, whether or not a disconnect follows.
        EXPECT_EQ(events, 1u);
        EXPECT_EQ(disconnects, c.disconnect ? 1u : 0u);
        const auto infos = recorder.texts(8);
        EXPECT_EQ(std::count(infos.begin(), infos.end(), "Fendrix Startup program may not be running"),
                  c.disconnect ? 1 : 0);
    }
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed clean-up cannot fail the test.
    fs::remove_all(empty, ignored);
}

}  // namespace
