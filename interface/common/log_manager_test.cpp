#include "interface/common/log_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/kernel_objects.h"

namespace {

class Listener : public LogManager::ILogCallback {
public:
    void OnLogLine(const std::string& line) override {
        std::lock_guard<std::mutex> lock(lock_);
        lines_.push_back(line);
        changed_.notify_all();
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() >= count; });
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(lock_);
        return lines_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

class ThrowingListener : public LogManager::ILogCallback {
public:
    void OnLogLine(const std::string&) override { throw std::runtime_error("listener failure"); }
};

std::filesystem::path tempFolder() {
    auto folder = std::filesystem::temp_directory_path() / ("logmgr_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder;
}

// One process, one log manager: the whole life of the instance in one test,
// in the order an application sees it.
TEST(LogManagerTest, LinesReachListenersInOrderAcrossShutdownAndRestart) {
    Listener listener;
    ThrowingListener thrower;
    LogManager& log = LogManager::GetInstance(true);
    log.AddCallback(&thrower);  // loses its lines, never the others'
    log.AddCallback(&listener);
    EXPECT_EQ(&LogManager::GetInstance(true), &log);  // same instance, nothing new started

    // Lines logged before the folder is known wait for it.
    log.Log("first");
    log.Log(std::string("second"));
    const std::filesystem::path folder = tempFolder();
    log.SetLogFolder(folder.string() + "/");
    ASSERT_TRUE(listener.waitFor(4));

    std::vector<std::string> lines = listener.lines();
    EXPECT_EQ(lines[0], "LogManager startup.\r\n");
    const std::regex dated(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] (.*)\r\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[1], match, dated)) << lines[1];
    EXPECT_EQ(match[1], "first");
    ASSERT_TRUE(std::regex_match(lines[2], match, dated));
    EXPECT_EQ(match[1], "second");
    EXPECT_NE(lines[3].find("LogManager::ThreadLoop using log file: "), std::string::npos);

    // No file is written: the library asks for none.
    EXPECT_TRUE(std::filesystem::is_empty(folder));

    // A line logged right before the shutdown is still delivered.
    log.Log("last before shutdown");
    log.Shutdown();
    ASSERT_EQ(platform::waitOne(log.ThreadHandle(), 10000), platform::kWaitObject0);
    lines = listener.lines();
    ASSERT_TRUE(std::regex_match(lines.back(), match, dated));
    EXPECT_EQ(match[1], "last before shutdown");

    // The next open starts the thread again.
    log.ClearThreadHandle();
    LogManager::GetInstance(true);
    ASSERT_TRUE(log.ThreadHandle());
    char buffer[32];
    log.LogF(buffer, sizeof buffer, "again %d", 2);
    EXPECT_STREQ(buffer, "again 2");
    ASSERT_TRUE(listener.waitFor(lines.size() + 2));
    log.RemoveCallback(&listener);
    log.RemoveCallback(&thrower);
    log.Shutdown();
    platform::waitOne(log.ThreadHandle(), 10000);
    log.ClearThreadHandle();
    std::filesystem::remove_all(folder);
}

}  // namespace

namespace {

// Counts its calls and notes one that came after its removal had returned;
// a slow one holds the log thread in its walk of the listeners.
class CountingListener : public LogManager::ILogCallback {
public:
    explicit CountingListener(std::chrono::microseconds pause) : pause_(pause) {}
    void OnLogLine(const std::string&) override {
        if (removed.load()) calledAfterRemoval = true;
        ++calls;
        std::this_thread::sleep_for(pause_);
    }
    std::atomic<bool> removed{false};
    std::atomic<bool> calledAfterRemoval{false};
    std::atomic<int> calls{0};

private:
    std::chrono::microseconds pause_;
};

TEST(LogManagerListeners, ARemovedListenerIsNeverCalledAgain) {
    LogManager& log = LogManager::GetInstance(true);
    log.SetLogFolder(tempFolder().string() + "/");
    CountingListener slow(std::chrono::microseconds(2000));
    log.AddCallback(&slow);
    for (int round = 0; round < 10; ++round) {
        CountingListener removed(std::chrono::microseconds(0));
        log.AddCallback(&removed);
        std::atomic<bool> stop{false};
        std::thread logger([&] {
            while (!stop) {
                log.Log("busy");
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        while (removed.calls.load() < 2) std::this_thread::sleep_for(std::chrono::microseconds(50));
        // The log thread is most likely inside the slow listener now, with
        // this one still to call in the same walk.
        while (slow.calls.load() == removed.calls.load()) std::this_thread::sleep_for(std::chrono::microseconds(20));
        log.RemoveCallback(&removed);
        removed.removed = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
        logger.join();
        EXPECT_FALSE(removed.calledAfterRemoval) << "round " << round;
    }
    log.RemoveCallback(&slow);
}

}  // namespace
