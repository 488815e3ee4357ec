/*
 * Takes one thread object through waiting with nothing started, running, timing out, starting
 * again and finishing, and checks both the return codes and the text it emits. Debug output is
 * gathered by a sink that the capture struct installs for its own lifetime, while trace records go
 * to a separate capture. One event, shared by both thread bodies, holds them back until the test
 * sets it.
 */
#include "managers/network/named_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "managers/network/testing/trace_capture.h"
#include "platform/debug_output.h"

namespace kvomgr {
namespace {

struct DebugCapture {
    DebugCapture() {
        // The members exist before this body runs, so the sink may fire at once. It captures this,
        // so the previous sink has to be put back before the object goes away.
        previous = platform::setDebugSink([this](std::string_view text) {
            std::lock_guard<std::mutex> guard(lock);
            lines.emplace_back(text);
        });
    }
    ~DebugCapture() { platform::setDebugSink(previous); }
    bool has(std::string_view needle) {
        // Takes the same lock as the sink, so a search never meets a half-done append.
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    std::mutex lock;
    std::vector<std::string> lines;
    platform::DebugSink previous;
};

TEST(CThread, WaitRunAndTheirWarnings) {
    testing::TraceCapture trace;
    DebugCapture debug;
    CThread thread("heartbeatThread");
    EXPECT_EQ(thread.wait(10), kThreadWaitEnded);
    EXPECT_TRUE(debug.has("CThread(heartbeatThread)::wait - WARNING: m_hThread is NULL!\n"));

    // Shared with the threads: the first one's handle is dropped, so it may
    // still be leaving when the test ends.
    auto release = std::make_shared<platform::Handle>(platform::createEvent(true, false));
    auto body = [release] {
        platform::waitOne(*release, 10000);
        return 0u;
    };
    ASSERT_TRUE(thread.run(body));
    EXPECT_TRUE(thread.is_running());
    // The body is still blocked on the event, so the 20 ms run out and the thread stays held,
    // which the warning of the next run depends on.
    EXPECT_EQ(thread.wait(20), kThreadWaitTimeout);
    // Started again before it was waited for: it warns, and both run.
    ASSERT_TRUE(thread.run(body));
    EXPECT_TRUE(debug.has("CThread(heartbeatThread)::run - WARNING: starting new thread while previous thread is "
                          "still running. Will leak previous thread handle.\n"));
    platform::setEvent(*release);
    EXPECT_EQ(thread.wait(10000), kThreadWaitEnded);
    EXPECT_FALSE(thread.is_running());
    EXPECT_TRUE(debug.has("CThread(heartbeatThread)::wait - thread "));
    const std::string records = trace.text();
    EXPECT_NE(records.find("INFOLINE: Thread id "), std::string::npos);
    EXPECT_NE(records.find("heartbeatThread"), std::string::npos);
}

}  // namespace
}  // namespace kvomgr
