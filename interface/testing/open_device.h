// Test helper: opens the device of the process through the fake manager and
// records the callbacks the application gets. Header-only, for the tests of
// Prandek that link prandek_core.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interface/common/dll_proxy.h"
#include "interface/link/link_ids.h"
#include "interface/link/link_records.h"
#include "interface/testing/fake_manager_control.h"
#include "zq/zq.h"

namespace prandek_test {

// The callbacks in the order they ran, and the number running at once.
struct CallbackLog {
    // Guards `names` only; the two counters are atomics that record() changes without it.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> names;
    std::atomic<int> running{0};
    // A value above 1 means two callbacks overlapped. take() does not clear it, so it carries over
    // from one test to the next in the same process.
    std::atomic<int> mostAtOnce{0};

    void add(const std::string& name) {
        std::lock_guard<std::mutex> guard(lock);
        names.push_back(name);
        changed.notify_all();
    }
    // Counts all entries since the last take(), including those logged before the call. Waiting
    // for a second "Idle" therefore needs a count of 2 or a take() in between.
    bool waitFor(const std::string& name, size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, timeout, [&] {
            size_t n = 0;
            for (const auto& s : names) n += s == name ? 1 : 0;
            return n >= count;
        });
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> taken;
        taken.swap(names);
        return taken;
    }
};

inline CallbackLog& callbacks() {
    static CallbackLog log;
    return log;
}

// What a test wants to run inside a callback, by name; empty: nothing.
using Hook = void (*)(PrandekHandle*);
// Guards the name and the function together, so a callback cannot see the new name with the old
// function.
inline std::mutex hookLock;
inline std::string hookName;
inline Hook hook = nullptr;
inline void setHook(const std::string& name, Hook h) {
    std::lock_guard<std::mutex> guard(hookLock);
    hookName = name;
    hook = h;
}

// Logs the name after the hook has returned, so a test woken by waitFor knows the hook is done and
// the callback is no longer counted as running.
inline void record(const char* name, PrandekHandle* handle) {
    CallbackLog& log = callbacks();
    const int now = ++log.running;
    int most = log.mostAtOnce.load();
    // A failed exchange reloads `most`. If this thread has 2 and another stores 3 first, the loop
    // sees 3 and ends without lowering the maximum.
    while (now > most && !log.mostAtOnce.compare_exchange_weak(most, now)) {
    }
    Hook h = nullptr;
    {
        std::lock_guard<std::mutex> guard(hookLock);
        // Only the pointer is fetched under the lock. The hook runs outside it and may call
        // setHook itself without deadlock.
        if (hookName == name) h = hook;
    }
    if (h) h(handle);
    --log.running;
    log.add(name);
}

// Turns a bare name into both the function and the logged text: onPoweredUp logs "PoweredUp", the
// string tests pass to waitFor and setHook.
#define PRANDEK_TEST_CALLBACK(n) \
    inline void on##n(PrandekHandle* h) { record(#n, h); }
PRANDEK_TEST_CALLBACK(Connected)
PRANDEK_TEST_CALLBACK(Disconnected)
PRANDEK_TEST_CALLBACK(DocComplete)
PRANDEK_TEST_CALLBACK(DocImageComplete)
PRANDEK_TEST_CALLBACK(DocImageSnippetComplete)
PRANDEK_TEST_CALLBACK(DocReadComplete)
PRANDEK_TEST_CALLBACK(ExceptionComplete)
PRANDEK_TEST_CALLBACK(ExceptionInProgress)
PRANDEK_TEST_CALLBACK(FlowStopped)
PRANDEK_TEST_CALLBACK(HopperEmpty)
PRANDEK_TEST_CALLBACK(Idle)
PRANDEK_TEST_CALLBACK(MachineDead)
PRANDEK_TEST_CALLBACK(PoweredDown)
PRANDEK_TEST_CALLBACK(PoweredUp)
PRANDEK_TEST_CALLBACK(PoweringUp)
PRANDEK_TEST_CALLBACK(Readying)
PRANDEK_TEST_CALLBACK(ReadyToProcess)
PRANDEK_TEST_CALLBACK(Warning)
PRANDEK_TEST_CALLBACK(NVMReadComplete)
PRANDEK_TEST_CALLBACK(MakeReadyToFlowComplete)
PRANDEK_TEST_CALLBACK(MTREntered)
PRANDEK_TEST_CALLBACK(MTRExited)
PRANDEK_TEST_CALLBACK(MTRResponse)
PRANDEK_TEST_CALLBACK(MTRResponseBinary)
#undef PRANDEK_TEST_CALLBACK

inline std::mutex stateExceptionLock;
inline std::vector<std::string> stateExceptions;  // "state|method|message"
// Has a signature of its own and does not go through record(), so no hook runs for it and it is
// not counted as running. The text is stored before the name is logged, so a test woken by
// "StateException" finds it.
inline void onStateException(PrandekHandle*, const char* state, const char* method, const char* message) {
    {
        std::lock_guard<std::mutex> guard(stateExceptionLock);
        stateExceptions.push_back(std::string(state) + "|" + method + "|" + message);
    }
    callbacks().add("StateException");
}

inline ZQCallbackTable fullTable() {
    // Value-initialised, so an entry not assigned below stays null.
    ZQCallbackTable t{};
    t.size = ZQ_CALLBACK_TABLE_SIZE;
    t.Connected = onConnected;
    t.Disconnected = onDisconnected;
    t.DocComplete = onDocComplete;
    t.DocImageComplete = onDocImageComplete;
    t.DocImageSnippetComplete = onDocImageSnippetComplete;
    t.DocReadComplete = onDocReadComplete;
    t.ExceptionComplete = onExceptionComplete;
    t.ExceptionInProgress = onExceptionInProgress;
    t.FlowStopped = onFlowStopped;
    t.HopperEmpty = onHopperEmpty;
    t.Idle = onIdle;
    t.MachineDead = onMachineDead;
    t.PoweredDown = onPoweredDown;
    t.PoweredUp = onPoweredUp;
    t.PoweringUp = onPoweringUp;
    t.Readying = onReadying;
    t.ReadyToProcess = onReadyToProcess;
    t.StateException = onStateException;
    t.Warning = onWarning;
    t.NVMReadComplete = onNVMReadComplete;
    t.MakeReadyToFlowComplete = onMakeReadyToFlowComplete;
    return t;
}

inline ZQMtrCallbackTable mtrTable() {
    ZQMtrCallbackTable t{};
    t.size = ZQ_MTR_CALLBACK_TABLE_SIZE;
    t.MTREntered = onMTREntered;
    t.MTRExited = onMTRExited;
    t.MTRResponse = onMTRResponse;
    t.MTRResponseBinary = onMTRResponseBinary;
    return t;
}

// A fixture that opens the device through the fake manager (found as
// "KVMgrEx.bin" in a folder of its own) with a fresh script, installs the
// recording callbacks, and closes it again.
class OpenDevice : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and counter keep parallel test processes and successive tests apart;
        // create_symlink would throw if the link were already there.
        folder_ = std::filesystem::temp_directory_path() /
                  ("prandek_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter_));
        std::filesystem::create_directories(folder_);
        std::filesystem::create_symlink(ZQ_FAKE_MANAGER_PATH, folder_ / "KVMgrEx.bin");
        DllProxy::SetFallbackFolder(folder_.string());
        // Reset comes before BeforeOpen, or it would wipe what the test scripts there. Both come
        // before the open, since manager_init reads initResult and createLink.
        fakemgr::control().reset();
        BeforeOpen();
        // Drops names logged during an earlier test, which could otherwise satisfy a waitFor in
        // this one.
        callbacks().take();
        setHook("", nullptr);
        {
            std::lock_guard<std::mutex> guard(stateExceptionLock);
            stateExceptions.clear();
        }
        const intptr_t opened = ZQOpenHandleEx(ZQ_DEVICE_QUINDLE, folder_.c_str(), folder_.c_str(), 0);
        // A failed assertion leaves SetUp with handle_ still null, so TearDown skips the close but
        // still removes the folder.
        ASSERT_GT(opened, 0) << "open failed with " << opened;
        handle_ = reinterpret_cast<PrandekHandle*>(opened);
        const ZQCallbackTable table = fullTable();
        ZQSetCallBacks(handle_, &table);
        const ZQMtrCallbackTable mtr = mtrTable();
        ZQQHVMTRC(handle_, &mtr);
    }

    // Scripts the fake before the device is opened.
    virtual void BeforeOpen() {}

    void TearDown() override {
        // Closed before the folder is removed, because the manager was found through the link
        // inside it.
        if (handle_) ZQCloseHandle(handle_);
        handle_ = nullptr;
        setHook("", nullptr);
        // The overload with an error code does not throw, so a failed cleanup cannot fail the
        // test.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Powers up and makes ready through the fake manager's replies.
    void powerUpAndReady(uint32_t devicesFitted = 0) {
        using namespace zqlink;
        EventPoweredUp poweredUp{};
        poweredUp.id = E_POWEREDUP;
        poweredUp.devicesFitted = devicesFitted;
        {
            // The guard ends before ZQPowerUp is called, as the manager's reader thread needs this
            // lock to look up the reply. An entry in replySequence for the same method would still
            // go first.
            std::lock_guard<std::mutex> guard(fakemgr::control().lock);
            fakemgr::control().replies[M_POWERUP] = {fakemgr::recordOf(poweredUp)};
            fakemgr::control().replies[M_READYTOPROCESS] = {fakemgr::eventRecord(E_READYTOPROCESS)};
        }
        // A failed assertion returns from this helper only; the calling test goes on unless it
        // checks for a fatal failure.
        ASSERT_EQ(ZQPowerUp(handle_), 0);
        ASSERT_TRUE(callbacks().waitFor("PoweredUp"));
        ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
        ASSERT_TRUE(callbacks().waitFor("ReadyToProcess"));
    }

    // Posts an event and waits until its callback ran.
    void post(const fakemgr::Record& record, const std::string& callback, size_t count = 1) {
        // The count includes earlier runs of the callback since the last take(), so posting the
        // same event a second time needs a count of 2.
        ASSERT_TRUE(fakemgr::control().postEvent(record));
        ASSERT_TRUE(callbacks().waitFor(callback, count)) << callback;
    }

    PrandekHandle* handle_ = nullptr;
    std::filesystem::path folder_;
    static inline int counter_ = 0;
};

}  // namespace prandek_test
