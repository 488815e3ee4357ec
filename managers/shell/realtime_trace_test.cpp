#include "managers/shell/realtime_trace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/timing.h"

namespace kvmgr {
namespace {
namespace fs = std::filesystem;

constexpr uint32_t kWriterWaitMs = 10000;

class Threads final : public ManagerThreads {
public:
    ~Threads() override { platform::setEvent(shutdown_); }
    platform::Handle CreateThread(std::string name, std::function<uint32_t()> body,
                                  platform::ThreadPriority priority, uint32_t* threadId) override {
        return platform::createThread(std::move(name), std::move(body), priority, threadId);
    }
    const platform::Handle& ShutdownEvent() const override { return shutdown_; }
    void shutdown() { platform::setEvent(shutdown_); }

private:
    platform::Handle shutdown_ = platform::createEvent(true, false);
};

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class RealtimeTraceTest : public ::testing::Test {
protected:
    RealtimeTraceTest() {
        root_ = fs::temp_directory_path() /
                ("zq_realtime_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        file_ = root_ / "realtime.txt";
    }
    ~RealtimeTraceTest() override { fs::remove_all(root_); }

    // Waits, bounded, until the file holds text.
    bool waitFor(const std::string& text) {
        for (uint32_t waited = 0; waited < kWriterWaitMs; waited += 5) {
            if (readFile(file_).find(text) != std::string::npos) return true;
            platform::sleepMs(5);
        }
        return false;
    }

    fs::path root_, file_;
};

TEST_F(RealtimeTraceTest, EnabledByTheManagerIniOnly) {
    const std::string ini = (root_ / "QuindleManager.ini").string();
    EXPECT_FALSE(realtimeTraceEnabled(ini));
    std::ofstream(ini) << "[General]\r\nEnableRealtimeTrace=2\r\n";
    EXPECT_TRUE(realtimeTraceEnabled(ini));
    std::ofstream(ini) << "[General]\r\nEnableRealtimeTrace=0\r\n";
    EXPECT_FALSE(realtimeTraceEnabled(ini));
}

TEST_F(RealtimeTraceTest, EchoOnAppendsLinesUnderATimeHeader) {
    WCTrace trace;
    Threads threads;
    RealtimeTraceWriter writer(file_);
    ASSERT_TRUE(writer.start(threads, trace));
    writer.install(trace, true);
    trace.TraceEvent(218, 7);
    trace.TraceText("echoed text", 207);
    ASSERT_TRUE(waitFor("echoed text\n"));
    const std::string text = readFile(file_);
    EXPECT_EQ(text.front(), '\n');  // the header: a line end, then the time
    EXPECT_LT(text.find("ERROR: err=7\n"), text.find("echoed text\n"));
    threads.shutdown();
    writer.join();
}

TEST_F(RealtimeTraceTest, EchoOffWritesNothing) {
    WCTrace trace;
    Threads threads;
    RealtimeTraceWriter writer(file_);
    ASSERT_TRUE(writer.start(threads, trace));
    writer.install(trace, false);
    for (int i = 0; i < 100; ++i) trace.TraceEvent(218, i);
    threads.shutdown();
    writer.join();
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(RealtimeTraceTest, FileRestartsWhenALineWouldPassTheLimit) {
    WCTrace trace;
    Threads threads;
    RealtimeTraceWriter writer(file_, 200);
    ASSERT_TRUE(writer.start(threads, trace));
    writer.install(trace, true);
    trace.TraceText(std::string(120, 'a').c_str(), 207);
    ASSERT_TRUE(waitFor(std::string(120, 'a')));
    trace.TraceText(std::string(120, 'b').c_str(), 207);
    ASSERT_TRUE(waitFor(std::string(120, 'b')));
    const std::string text = readFile(file_);
    EXPECT_EQ(text.find(std::string(120, 'a')), std::string::npos);
    EXPECT_EQ(text.front(), '\n');
    threads.shutdown();
    writer.join();
}

}  // namespace
}  // namespace kvmgr
