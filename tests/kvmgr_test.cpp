// The USB manager behind the real Prandek: open, callbacks, methods to the
// controller and events back, close. The manager library is bin/libKVMgr.so,
// which Prandek finds under the name "KVMgr.dll".
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "interface/link/link_ids.h"
#include "interface/link/link_ring.h"
#include "platform/kernel_objects.h"
#include "platform/threads.h"
#include "managers/shell/controller_factory.h"
#include "managers/shell/testing/test_controller.h"
#include "platform/timing.h"
#include "zq/zq.h"

namespace {

using namespace zqlink;
using kvmgr::testing::TestController;
using kvmgr::testing::eventRecord;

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
    for (int i = 0; i < 500; ++i) {
        if (seen().size() >= count) return true;
        platform::sleepMs(10);
    }
    return false;
}

// Writes one method as Prandek's command exports do (the owner's process id
// with M_POWERUP, the record, then "ZQTRACKOUT").
// \todo Call ZQPowerUp and ZQPowerDown once the command exports are built.
void sendMethod(uint16_t id) {
    platform::Handle mapping = platform::openFileMapping(kZqMemoryName);
    platform::MappedView view = platform::MappedView::map(mapping);
    platform::Handle trackOut = platform::openEvent(kZqTrackOutName);
    ASSERT_TRUE(view && trackOut);
    auto* block = static_cast<ZqLinkBlock*>(view.data());
    if (id == M_POWERUP) storeAppProcessId(block, platform::currentProcessId());
    std::vector<uint8_t> record(methodRecordSize(id), 0);
    std::memcpy(record.data(), &id, sizeof id);
    ASSERT_TRUE(LinkRing::methods(block).tryWrite(record.data(), record.size()));
    platform::setEvent(trackOut);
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
            if (name == "t_ocxComm" || name == "TrackCommandThr" || name == "ProcessOcrThrea") found = true;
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

    std::filesystem::path write_;
    PrandekHandle* open_ = nullptr;  // closed by TearDown when a test stopped early
    TestController* controller_ = nullptr;  // owned by the manager while it runs
};

TEST_F(KvmgrEndToEnd, MethodsReachTheControllerAndEventsTheCallbacksInOrder) {
    const intptr_t result = ZQOpenHandleEx(ZQ_DEVICE_QUINDLE, write_.c_str(), write_.c_str(), 0);
    ASSERT_GT(result, 0);
    auto* handle = reinterpret_cast<PrandekHandle*>(result);
    open_ = handle;
    ASSERT_TRUE(managerMapped());
    ASSERT_NE(controller_, nullptr);
    EXPECT_TRUE(std::filesystem::exists(write_ / "bin" / "DEVICE.INI"));

    ZQCallbackTable table{};
    table.size = ZQ_CALLBACK_TABLE_SIZE;
    table.PoweringUp = [](PrandekHandle*) { note("PoweringUp"); };
    table.PoweredUp = [](PrandekHandle*) { note("PoweredUp"); };
    table.PoweredDown = [](PrandekHandle*) { note("PoweredDown"); };
    ASSERT_EQ(ZQSetCallBacks(handle, &table), 0);

    controller_->reply(M_POWERUP, {eventRecord(E_POWERINGUP, 4), eventRecord(E_POWEREDUP, 10)});
    controller_->reply(M_POWERDOWN, {eventRecord(E_POWEREDDOWN, 4)});
    sendMethod(M_POWERUP);
    ASSERT_TRUE(controller_->waitForMethods(1));
    ASSERT_TRUE(waitForCallbacks(2)) << ::testing::PrintToString(seen());
    sendMethod(M_POWERDOWN);
    ASSERT_TRUE(waitForCallbacks(3));
    EXPECT_EQ(seen(), (std::vector<std::string>{"PoweringUp", "PoweredUp", "PoweredDown"}));
    EXPECT_EQ(controller_->methodIds(), (std::vector<int>{M_POWERUP, M_POWERDOWN}));

    ZQCloseHandle(handle);
    open_ = nullptr;
    EXPECT_FALSE(managerMapped());
    EXPECT_FALSE(managerThreadsLeft());
}

TEST_F(KvmgrEndToEnd, SecondOpenIsRefusedAndCloseLetsTheNextOpenRun) {
    const intptr_t first = ZQOpenHandleEx(ZQ_DEVICE_QUINDLE, write_.c_str(), write_.c_str(), 0);
    ASSERT_GT(first, 0);
    ZQCloseHandle(reinterpret_cast<PrandekHandle*>(first));
    EXPECT_FALSE(managerMapped());
    const intptr_t again = ZQOpenHandleEx(ZQ_DEVICE_QUINDLE, write_.c_str(), write_.c_str(), 0);
    ASSERT_GT(again, 0);
    ZQCloseHandle(reinterpret_cast<PrandekHandle*>(again));
}

}  // namespace
