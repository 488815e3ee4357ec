#include "interface/common/thread_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/debug_output.h"

namespace {

// Collects the debug texts written while it lives.
class DebugCapture {
public:
    DebugCapture() {
        previous_ = platform::setDebugSink([this](std::string_view text) { texts_.emplace_back(text); });
    }
    ~DebugCapture() { platform::setDebugSink(previous_); }
    const std::vector<std::string>& texts() const { return texts_; }

private:
    platform::DebugSink previous_;
    std::vector<std::string> texts_;
};

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(ThreadManagerTest, RegisterUnregisterAndTexts) {
    ThreadManager manager;
    platform::Handle done = platform::createEvent(true, true);
    platform::Handle thread = platform::createThread("worker", [] { return 0u; });

    DebugCapture capture;
    EXPECT_TRUE(manager.Register(thread));
    EXPECT_TRUE(manager.Register(thread));  // already listed: kept once, written once
    EXPECT_TRUE(manager.Register(thread.duplicate()));
    EXPECT_EQ(manager.Count(), 1u);
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_TRUE(startsWith(capture.texts()[0], "ThreadMgr: Registering thread #1 hdl=0x"));

    EXPECT_FALSE(manager.unRegister(done));  // not listed: nothing changes
    EXPECT_EQ(manager.Count(), 1u);
    EXPECT_TRUE(manager.unRegister(thread));
    EXPECT_EQ(manager.Count(), 0u);
}

TEST(ThreadManagerTest, WaitAllOnAnEmptyListReturnsAtOnce) {
    ThreadManager manager;
    DebugCapture capture;
    manager.WaitAll();
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0], "ThreadMgr: Waiting for 0 threads to exit\n");
}

TEST(ThreadManagerTest, StopSequenceEndsThreadsThatWaitOnTheShutdownEvent) {
    ThreadManager manager;
    const platform::Handle& shutdown = manager.ShutdownEvent();
    std::vector<platform::Handle> own;
    for (int i = 0; i < 3; ++i) {
        own.push_back(manager.CreateThread("waiter", [&shutdown] {
            return platform::waitOne(shutdown, platform::kInfinite) == platform::kWaitObject0 ? 7u : 1u;
        }));
    }
    platform::Handle ended = platform::createThread("ended", [] { return 0u; });
    platform::waitOne(ended, platform::kInfinite);
    manager.Register(ended);  // already over: waited for without delay

    DebugCapture capture;
    manager.BroadcastShutdown();
    manager.WaitAll(platform::kInfinite);
    for (const platform::Handle& thread : own) {
        uint32_t code = 0;
        EXPECT_TRUE(platform::threadExitCode(thread, &code));
        EXPECT_EQ(code, 7u);
    }
    ASSERT_EQ(capture.texts().size(), 5u);
    EXPECT_EQ(capture.texts()[0], "ThreadMgr: Waiting for 4 threads to exit\n");
    EXPECT_TRUE(startsWith(capture.texts()[4], "ThreadMgr: Waiting thread #4 hdl=0x"));

    // WaitAll keeps the entries: an owner's unRegister afterwards still finds its thread.
    EXPECT_EQ(manager.Count(), 4u);
    EXPECT_TRUE(manager.unRegister(ended));
}

TEST(ThreadManagerTest, CreateThreadListsTheThread) {
    ThreadManager manager;
    DebugCapture capture;
    uint32_t id = 0;
    platform::Handle thread = manager.CreateThread("listed", [] { return 3u; }, platform::ThreadPriority::Normal, &id);
    ASSERT_TRUE(thread);
    EXPECT_NE(id, 0u);
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_TRUE(startsWith(capture.texts()[0], "ThreadMgr: Creating thread #1 hdl=0x"));
    manager.WaitAll();
    uint32_t code = 0;
    EXPECT_TRUE(platform::threadExitCode(thread, &code));
    EXPECT_EQ(code, 3u);
}

}  // namespace
