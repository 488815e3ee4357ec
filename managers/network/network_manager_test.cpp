/*
 * Runs the real manager in the test process against a throwaway folder and checks it from outside,
 * through loopback connections, its trace records and a hook on the method dispatch. A test writes
 * a configuration file, starts the manager with ManagerInit and fetches the instance through
 * RunningManager before calling StartListeners. Listeners and methods appear on other threads, so
 * the checks poll with a time limit instead of looking once.
 */
#include "managers/network/network_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "managers/network/manager_entry.h"
#include "managers/shell/wc_trace.h"
#include "platform/ini_file.h"
#include "platform/timing.h"

namespace kvomgr {
namespace {

namespace fs = std::filesystem;

// Whether something accepts connections on the loopback port, looking for a
// while (a listener opens its socket on its own thread).
bool listening(int port, int looks = 100) {
    // With the default of 100 looks and 20 ms between them, a port gets about two seconds to open;
    // a count of 1 suits checks that a port is closed.
    for (int look = 0; look < looks; ++look) {
        // Each round takes a new socket, because one whose connect failed can't portably be used
        // again.
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = ::inet_addr("127.0.0.1");
        // TCP completes the connect once the port listens, even before the other side accepts, so
        // this proves an open listener and no more.
        const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        ::close(s);
        if (connected) return true;
        platform::sleepMs(20);
    }
    return false;
}

// Holds the folder, base port and manager of one test. TearDown shuts the manager down before
// deleting the folder it was given as its root.
class NetworkManager : public ::testing::Test {
protected:
    void start(bool separateImageSockets) {
        root_ = fs::temp_directory_path() / ("kvomgr_core_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "Config");
        // The process id spreads concurrent runs over different ports, ten apart: id 1234 gives
        // 32340 with separate image sockets and 32345 without.
        port_ = 20000 + static_cast<int>(::getpid() % 2000) * 10 + (separateImageSockets ? 0 : 5);
        std::ofstream(root_ / "Config/DeridezOdarudManager.ini")
            << "[General]\nIpAddressBase=127.0.0.1\nBaseNetworkPortNumber=" << port_
            << "\nUseSeperateFrontImageSocket=" << separateImageSockets
            << "\nUseSeperateRearImageSocket=" << separateImageSockets << "\n";
        // Settings cached by an earlier test in this process must go, or they could hide the file
        // just written.
        platform::ini::clearCache();
        static const int module = 0;
        ASSERT_EQ(ManagerInit(nullptr, root_.c_str(), root_.c_str(), &module, 0, nullptr), kManagerStarted);
        manager_ = RunningManager();
        ASSERT_NE(manager_, nullptr);
    }
    void TearDown() override {
        ManagerShutdown();
        fs::remove_all(root_);
    }
    std::string records() {
        kvmgr::StringTraceDumpSink sink;
        manager_->trace()->writeRecords(sink);
        return sink.text;
    }

    fs::path root_;
    int port_ = 0;
    CRQManager* manager_ = nullptr;
};

TEST_F(NetworkManager, StartListenersListensOnTheControlAndFileTransferPorts) {
    start(false);
    EXPECT_EQ(manager_->managerAddress(), "127.0.0.1");
    EXPECT_TRUE(manager_->StartListeners());
    for (int offset : {0, 1, 4}) EXPECT_TRUE(listening(port_ + offset)) << offset;
    // One look is enough here, since the loop above has already waited for the other listeners.
    for (int offset : {7, 8}) EXPECT_FALSE(listening(port_ + offset, 1)) << offset;
    EXPECT_TRUE(Statics().heartbeatThread.is_running());

    // A second call starts nothing.
    EXPECT_TRUE(manager_->StartListeners());
    // Both calls return true, so the trace record is what shows that the running thread was
    // skipped.
    EXPECT_NE(records().find("INFO: StartListeners(): scannerListenerThread returned true for is_running(). "
                             "Skipping startup for scannerListenerThread\n"),
              std::string::npos);
    EXPECT_NE(records().find("New DeridezOdarud detected by rqctrl_service_listener thread"), std::string::npos);
}

TEST_F(NetworkManager, SeparateImageSocketsListenToo) {
    start(true);
    EXPECT_TRUE(manager_->StartListeners());
    for (int offset : {0, 7, 8}) EXPECT_TRUE(listening(port_ + offset)) << offset;
}

TEST_F(NetworkManager, HeartbeatAndResetStatisticsReachTheDispatch) {
    std::mutex lock;
    std::vector<std::pair<uint32_t, uint32_t>> methods;
    root_ = fs::temp_directory_path() / ("kvomgr_core_hb_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "Config");
    std::ofstream(root_ / "Config/DeridezOdarudManager.ini")
        << "[General]\nIpAddressBase=127.0.0.1\nBaseNetworkPortNumber=" << 30000 + ::getpid() % 2000 << "\n";
    platform::ini::clearCache();
    ManagerOptions options;
    // The hook runs on the manager's threads, hence the lock. A record shorter than eight bytes
    // leaves the remaining words zero.
    options.methodHook = [&](const uint8_t* record, size_t length) {
        uint32_t words[2] = {};
        std::memcpy(words, record, std::min(length, sizeof words));
        std::lock_guard<std::mutex> guard(lock);
        methods.emplace_back(words[0], words[1]);
    };
    static const int module = 0;
    ASSERT_EQ(ManagerInit(nullptr, root_.c_str(), root_.c_str(), &module, 0, nullptr, options), kManagerStarted);
    manager_ = RunningManager();
    platform::Handle reset;
    // The event may not exist yet when ManagerInit returns, so opening it is retried for about two
    // seconds.
    for (int look = 0; look < 200 && !reset; ++look) {
        reset = platform::openEvent("RESET_STATS_SORTERID0");
        if (!reset) platform::sleepMs(10);
    }
    ASSERT_TRUE(reset);
    platform::setEvent(reset);
    ASSERT_TRUE(manager_->StartListeners());
    auto seen = [&](uint32_t id) {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& m : methods)
            if (m.first == id) return true;
        return false;
    };
    // Waits up to about four seconds: enough for half the default 5000 ms heartbeat interval, but
    // not for a whole one.
    for (int look = 0; look < 400 && !(seen(36) && seen(40)); ++look) platform::sleepMs(10);
    EXPECT_TRUE(seen(40));  // M_RESETSTATS for scanner 0
    EXPECT_TRUE(seen(36));  // M_HEARTBEAT after half the interval
}

}  // namespace
}  // namespace kvomgr
