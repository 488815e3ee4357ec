// The USB manager behind the real Prandek, driven through the application's
// exports only: open, callbacks, the methods of a whole session, close. The
// manager library is bin/libKVMgr.so, which Prandek finds under the name
// "KVMgr.dll"; the test controller reaches it through kvmgrhooks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "interface/link/link_ids.h"
#include "managers/shell/controller_factory.h"
#include "managers/shell/testing/test_controller.h"
#include "platform/timing.h"
#include "zq/zq.h"

namespace {

using namespace zqlink;
using kvmgr::testing::TestController;
using kvmgr::testing::eventRecord;

constexpr int kCallbackLooks = 500;
constexpr uint32_t kCallbackLookMs = 10;

std::mutex callbackLock;
std::vector<std::string> callbacks;

void note(const char* name) {
    std::lock_guard<std::mutex> guard(callbackLock);
    callbacks.emplace_back(name);
}

std::vector<std::string> seen() {
    std::lock_guard<std::mutex> guard(callbackLock);
    return callbacks;
}

bool waitForCallbacks(size_t count) {
    for (int i = 0; i < kCallbackLooks; ++i) {
        if (seen().size() >= count) return true;
        platform::sleepMs(kCallbackLookMs);
    }
    return false;
}

ZQCallbackTable callbackTable() {
    ZQCallbackTable table{};
    table.size = ZQ_CALLBACK_TABLE_SIZE;
    table.PoweringUp = [](PrandekHandle*) { note("PoweringUp"); };
    table.PoweredUp = [](PrandekHandle*) { note("PoweredUp"); };
    table.Readying = [](PrandekHandle*) { note("Readying"); };
    table.ReadyToProcess = [](PrandekHandle*) { note("ReadyToProcess"); };
    table.MakeReadyToFlowComplete = [](PrandekHandle*) { note("MakeReadyToFlowComplete"); };
    table.FlowStopped = [](PrandekHandle*) { note("FlowStopped"); };
    table.Idle = [](PrandekHandle*) { note("Idle"); };
    table.PoweredDown = [](PrandekHandle*) { note("PoweredDown"); };
    table.Warning = [](PrandekHandle*) { note("Warning"); };
    table.StateException = [](PrandekHandle*, const char*, const char* method, const char*) {
        note((std::string("StateException ") + method).c_str());
    };
    return table;
}

// Threads of the manager still in the task list (a joined thread leaves it a
// moment after it ended, so look for a while).
bool managerThreadsLeft() {
    for (int i = 0; i < 200; ++i) {
        bool found = false;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "t_ocxComm" || name == "TrackCommandThr" || name == "ProcessOcrThrea" ||
                name == "_WaitDataAvailT")
                found = true;
        }
        if (!found) return false;
        platform::sleepMs(10);
    }
    return true;
}

bool managerMapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("libKVMgr.so") != std::string::npos) return true;
    return false;
}

class KvmgrEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        write_ = std::filesystem::temp_directory_path() / ("kvmgr_e2e_" + std::to_string(::getpid()));
        // A killed run of an earlier process of this id left it behind.
        std::filesystem::remove_all(write_);
        std::filesystem::create_directories(write_);
        kvmgr::setControllerFactory([this] {
            auto c = std::make_unique<TestController>();
            controller_ = c.get();
            return c;
        });
        std::lock_guard<std::mutex> guard(callbackLock);
        callbacks.clear();
    }
    void TearDown() override {
        if (open_) ZQCloseHandle(open_);
        kvmgr::setControllerFactory({});
        std::filesystem::remove_all(write_);
    }

    PrandekHandle* open() {
        const intptr_t result = ZQOpenHandleEx(ZQ_DEVICE_QUINDLE, write_.c_str(), write_.c_str(), 0);
        if (result <= 0) return nullptr;
        open_ = reinterpret_cast<PrandekHandle*>(result);
        return open_;
    }

    std::filesystem::path write_;
    PrandekHandle* open_ = nullptr;         // closed by TearDown when a test stopped early
    TestController* controller_ = nullptr;  // owned by the manager while it runs
};

TEST_F(KvmgrEndToEnd, SessionThroughTheExportsReachesTheControllerAndItsEventsTheCallbacksInOrder) {
    PrandekHandle* handle = open();
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(managerMapped());
    ASSERT_NE(controller_, nullptr);
    EXPECT_TRUE(std::filesystem::exists(write_ / "bin" / "DEVICE.INI"));
    // The status monitor runs with the manager and publishes into the runtime root.
    EXPECT_TRUE(std::filesystem::exists(write_ / "Quindle" / "LatestEvents.ini"));

    const ZQCallbackTable table = callbackTable();
    ASSERT_EQ(ZQSetCallBacks(handle, &table), ZQ_RESULT_OK);

    // What the controller answers each method with, as the track would.
    controller_->reply(M_POWERUP, {eventRecord(E_POWERINGUP, 4), eventRecord(E_POWEREDUP, 10)});
    controller_->reply(M_READYTOPROCESS, {eventRecord(E_READYING, 4), eventRecord(E_READYTOPROCESS, 4)});
    controller_->reply(M_MAKEREADYTOFLOW, {eventRecord(E_MAKEREADYTOFLOWCOMPLETE, 4)});
    controller_->reply(M_STOPFLOW, {eventRecord(E_FLOWSTOPPED, 4)});
    controller_->reply(M_IDLE, {eventRecord(E_IDLE, 4)});
    controller_->reply(M_POWERDOWN, {eventRecord(E_POWEREDDOWN, 4)});

    // Each step: the export, then the callbacks its events give (the next
    // method is legal only in the state they lead to).
    struct Step {
        const char* what;
        std::function<int32_t()> call;
        std::vector<std::string> callbacks;
    };
    const std::vector<Step> steps = {
        {"power up", [&] { return ZQPowerUp(handle); }, {"PoweringUp", "PoweredUp"}},
        {"ready", [&] { return ZQGoReadyToProcess(handle); }, {"Readying", "ReadyToProcess"}},
        // Legal for the library, dropped by the manager: never reaches the controller.
        {"display line", [&] { return ZQDisplayLine(handle); }, {}},
        {"make ready to flow", [&] { return ZQMakeReadyToFlow(handle); }, {"MakeReadyToFlowComplete"}},
        {"start flow", [&] { return ZQFlowStart(handle, 0); }, {}},
        {"stop flow", [&] { return ZQFlowStop(handle); }, {"FlowStopped"}},
        {"idle", [&] { return ZQGoIdle(handle); }, {"Idle"}},
        {"power down", [&] { return ZQPowerDown(handle); }, {"PoweredDown"}},
    };
    std::vector<std::string> expected;
    for (const Step& step : steps) {
        ASSERT_EQ(step.call(), ZQ_RESULT_OK) << step.what;
        expected.insert(expected.end(), step.callbacks.begin(), step.callbacks.end());
        ASSERT_TRUE(waitForCallbacks(expected.size())) << step.what << ": " << ::testing::PrintToString(seen());
    }
    // The method after the dropped one shows that it was taken out of the ring.
    ASSERT_TRUE(controller_->waitForMethods(7));
    EXPECT_EQ(controller_->methodIds(), (std::vector<int>{M_POWERUP, M_READYTOPROCESS, M_MAKEREADYTOFLOW,
                                                          M_STARTFLOW, M_STOPFLOW, M_IDLE, M_POWERDOWN}));
    EXPECT_EQ(seen(), expected);

    ZQCloseHandle(handle);
    open_ = nullptr;
    EXPECT_FALSE(managerMapped());
    EXPECT_FALSE(managerThreadsLeft());
}

TEST_F(KvmgrEndToEnd, CloseUnloadsTheManagerAndTheNextOpenStartsItAgain) {
    ASSERT_NE(open(), nullptr);
    ZQCloseHandle(open_);
    open_ = nullptr;
    EXPECT_FALSE(managerMapped());
    EXPECT_FALSE(managerThreadsLeft());
    PrandekHandle* again = open();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(managerMapped());
}

}  // namespace
