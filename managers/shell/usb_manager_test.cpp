#include "managers/shell/usb_manager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "interface/link/link_objects.h"
#include "kvmgrFiles.h"
#include "interface/common/thread_manager.h"
#include "managers/shell/hexwick_proxy.h"
#include "managers/shell/status_monitor.h"
#include "managers/shell/testing/hexwick_standin.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/timing.h"

namespace kvmgr {
namespace {

namespace fs = std::filesystem;

std::string readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::multiset<std::string> threadNames() {
    std::multiset<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    while (dirent* entry = tasks ? ::readdir(tasks) : nullptr) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    if (tasks) ::closedir(tasks);
    return names;
}

// Threads the manager started that are still there (polled briefly: a
// joined thread leaves the task list a moment after it says it ended).
std::multiset<std::string> threadsLeftOver(const std::multiset<std::string>& before) {
    std::multiset<std::string> extra;
    for (int i = 0; i < 200; ++i) {
        extra.clear();
        std::multiset<std::string> now = threadNames();
        std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                            std::inserter(extra, extra.begin()));
        if (extra.empty()) break;
        platform::sleepMs(10);
    }
    return extra;
}

class UsbManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        root_ = fs::temp_directory_path() / ("usbmgr_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        write_ = root_ / "write";
        fs::create_directories(write_);
    }
    void TearDown() override { fs::remove_all(root_); }

    static std::unique_ptr<UsbManager> make() {
        UsbManagerOptions options;
        options.embeddedFiles = &zq_embedded::kvmgrFiles;
        return std::make_unique<UsbManager>(std::move(options));
    }
    int init(UsbManager& m, const fs::path& patch = {}) {
        return m.init(write_.c_str(), patch.c_str(), &anchor_);
    }

    fs::path root_;
    fs::path write_;
    int anchor_ = 0;
};

TEST_F(UsbManagerTest, FreshWriteRootGetsItsFoldersAndEveryDefaultFile) {
    auto m = make();
    ASSERT_EQ(init(*m), 0);
    for (const char* folder : {"HVE", "Config", "bin", "Quindle/bin", "Quindle/Config", "Quindle/HVE",
                               "Quindle/LogFile", "Quindle/Traces"})
        EXPECT_TRUE(fs::is_directory(write_ / folder)) << folder;
    int unpacked = 0;
    for (const platform::EmbeddedFile& file : zq_embedded::kvmgrFiles) {
        const std::string type = file.type;
        // The scanner images come from the firmware folder of the resources.
        fs::path source = fs::path(ZQ_RESOURCE_DIR) / file.name;
        if (!fs::exists(source)) source = fs::path(ZQ_RESOURCE_DIR) / "firmware" / file.name;
        fs::path target;
        if (type == "INHVE") target = write_ / "HVE" / file.name;
        else if (type == "INCONFIG") target = write_ / "Config" / file.name;
        else if (type == "INBIN") target = write_ / "bin" / file.name;
        else {
            EXPECT_FALSE(fs::exists(write_ / "bin" / file.name)) << file.name;
            continue;
        }
        ++unpacked;
        ASSERT_TRUE(fs::exists(target)) << target;
        EXPECT_EQ(readWholeFile(target), readWholeFile(source)) << file.name;
    }
    EXPECT_EQ(unpacked, 50);
    m->MgrShutdown();
}

TEST_F(UsbManagerTest, PatchFolderFileWinsWithItsTraceText) {
    const fs::path patch = root_ / "patch";
    fs::create_directories(patch);
    std::ofstream(patch / "DEVICE.INI") << "[Image Parameters]\nDisableImageOnReadyToProcessErrors=0\n";
    auto m = make();
    ASSERT_EQ(init(*m, patch), 0);
    EXPECT_EQ(readWholeFile(write_ / "bin" / "DEVICE.INI"), readWholeFile(patch / "DEVICE.INI"));
    StringTraceDumpSink sink;
    m->trace()->writeRecords(sink);
    EXPECT_NE(sink.text.find("Patch file " + (patch / "DEVICE.INI").string() + " found, copying to"),
              std::string::npos);
    m->MgrShutdown();
}

TEST_F(UsbManagerTest, EmptyPatchFolderMeansTheWriteRoot) {
    std::ofstream(write_ / "DEVICE.INI") << "[X]\nY=1\n";
    auto m = make();
    ASSERT_EQ(init(*m), 0);
    EXPECT_EQ(readWholeFile(write_ / "bin" / "DEVICE.INI"), "[X]\nY=1\n");
    m->MgrShutdown();
}

TEST_F(UsbManagerTest, ShutdownJoinsEveryThreadAndSaysSoInOrder) {
    // A runtime's helper threads that start with the process's first thread
    // (ThreadSanitizer's background thread) belong to the count before.
    std::thread([] {}).join();
    const std::multiset<std::string> before = threadNames();
    std::mutex lock;
    std::vector<std::string> texts;
    platform::DebugSink previous = platform::setDebugSink([&](std::string_view text) {
        std::lock_guard<std::mutex> guard(lock);
        if (text.rfind("MgrShutdown:", 0) == 0) texts.emplace_back(text);
    });
    auto m = make();
    ASSERT_EQ(init(*m), 0);
    EXPECT_GE(threadNames().size(), before.size() + 10);
    m->MgrShutdown();
    platform::setDebugSink(previous);
    EXPECT_TRUE(threadsLeftOver(before).empty()) << ::testing::PrintToString(threadsLeftOver(before));
    const std::vector<std::string> expected = {
        "MgrShutdown: Controllers Shutdown\n", "MgrShutdown: Broadcast Shutdown\n",
        "MgrShutdown: OcxComm shutdown\n",     "MgrShutdown: Wait OCX and USB Data threads exit\n",
        "MgrShutdown: Kill All Threads\n",     "MgrShutdown: ThreadMgr WaitAll\n",
        "MgrShutdown: USB Close\n",            "MgrShutdown: QMgr Shutdown\n",
        "MgrShutdown: DownstreamImager Shutdown\n", "MgrShutdown: Monitor shutdown\n",
        "MgrShutdown: image shutdown\n",       "MgrShutdown: Controllers clear\n",
        "MgrShutdown: Kill All Events\n",      "MgrShutdown: delete pTrace\n",
        "MgrShutdown: unload kvdriver\n",      "MgrShutdown: shutdown complete\n",
    };
    EXPECT_EQ(texts, expected);
}

TEST_F(UsbManagerTest, SecondManagerIsRefusedUntilTheFirstShutsDown) {
    auto first = make();
    ASSERT_EQ(init(*first), 0);
    auto second = make();
    EXPECT_EQ(init(*second), kAnotherManagerRuns);
    EXPECT_TRUE(first->started());
    EXPECT_TRUE(platform::fileMappingExists(zqlink::kZqMemoryName));
    first->MgrShutdown();
    EXPECT_FALSE(platform::fileMappingExists(zqlink::kZqMemoryName));
    EXPECT_EQ(init(*second), 0);
    second->MgrShutdown();
}

TEST_F(UsbManagerTest, FailedStartUpLeavesNothingBehind) {
    const std::multiset<std::string> before = threadNames();
    auto m = make();
    EXPECT_EQ(m->init(write_.c_str(), "", nullptr), kStartupFailed);  // no module handle
    EXPECT_FALSE(m->started());
    EXPECT_TRUE(threadsLeftOver(before).empty());
    auto again = make();
    EXPECT_EQ(init(*again), 0);  // the guard was released
    again->MgrShutdown();
}

// The status monitor is part of the start-up: when it cannot run, the
// start-up is undone like any other failure and nothing stays behind.
TEST_F(UsbManagerTest, FailedMonitorStartUndoesTheStartUp) {
    // A monitor that already runs refuses a second init.
    ThreadManager registry;
    ThreadManagerThreads<ThreadManager> threads(registry);
    MonitorRegulator busy;
    StatusMonitorSettings settings;
    settings.runtimeRoot = root_.string();
    settings.threads = &threads;
    ASSERT_TRUE(busy.init(settings, 1));

    const std::multiset<std::string> before = threadNames();
    std::string said;
    platform::setDebugSink([&](std::string_view text) { said.append(text); });
    UsbManagerOptions options;
    options.monitor = &busy;
    UsbManager m(std::move(options));
    EXPECT_EQ(init(m), kStartupFailed);
    platform::setDebugSink({});
    EXPECT_FALSE(m.started());
    EXPECT_TRUE(threadsLeftOver(before).empty());
    EXPECT_EQ(said.find("MgrShutdown: shutdown complete"), std::string::npos);
    EXPECT_TRUE(busy.running());  // not the manager's to stop
    busy.shutdown();
    registry.BroadcastShutdown();
    registry.WaitAll(platform::kInfinite);

    auto again = make();
    EXPECT_EQ(init(*again), 0);  // the guard was released
    EXPECT_TRUE(TheMonitorRegulator()->running());
    again->MgrShutdown();
    EXPECT_FALSE(TheMonitorRegulator()->running());
}

// The statistics client follows the manager switch and is taken only from
// the folder the manager is given (the installation folder in the product).
TEST_F(UsbManagerTest, StatisticsClientFollowsTheManagerSwitch) {
    testing::HexwickStandin standin;
    ASSERT_TRUE(standin.open(ZQ_HEXWICK_STANDIN_FOLDER));
    for (const int enable : {0, 1}) {
        fs::create_directories(write_ / "Config");
        std::ofstream(write_ / "Config" / "QuindleManager.ini")
            << "[HexwicksHandling]\r\nEnableHexwicks=" << enable << "\r\n";
        UsbManagerOptions options;
        options.statisticsFolder = ZQ_HEXWICK_STANDIN_FOLDER;
        UsbManager m(std::move(options));
        // No embedded files: the switch file written above stays as it is.
        ASSERT_EQ(init(m), 0);
        ASSERT_NE(m.statistics(), nullptr);
        EXPECT_EQ(m.statistics()->enabled(), enable == 1);
        EXPECT_EQ(m.statistics()->available(), enable == 1);
        m.MgrShutdown();
    }
}

// The manager's section of a dump: version, state, its files and the link.
TEST_F(UsbManagerTest, DumpCarriesTheManagerSection) {
    auto m = make();
    ASSERT_EQ(init(*m), 0);
    StringTraceDumpSink sink;
    m->trace()->writeDump(sink, "WManagerTest");
    const std::string& text = sink.text;
    for (const char* part :
         {">>>>>>>>>>>>>>>>>> Quindle Manager Content <<<<<<<<<<<<<<<<<<<<<\r\n", "Version: 09.03.03  Build 1\r\n",
          "Application state: POWEREDDOWN\r\n", "Maximum Quindles supported: 1\r\n",
          "The Application has NOT issued PowerUp method\r\n", "[HexwicksHandling]",
          "Track/OCX shared memory not created yet.", "APPLICATION OCX QUEUE", "App Events: Head=0, Tail=0\r\n",
          "\r\nID Card Empty property value = TRUE\r\n"}) {
        if (std::string(part) == "Track/OCX shared memory not created yet.") {
            EXPECT_EQ(text.find(part), std::string::npos);  // the link exists
            continue;
        }
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    // Before any M_READYTOPROCESS the application's set-up files are not shown.
    EXPECT_EQ(text.find("Reader Configuration file"), std::string::npos);
    const fs::path traces = write_ / "Quindle" / "Traces";
    EXPECT_TRUE(fs::exists(traces / "zdir.txt"));
    EXPECT_NE(readWholeFile(traces / "zdir.txt").find("LatestEvents.ini"), std::string::npos);
    m->MgrShutdown();
}

// Result of init in a child process, passed through a pipe.
int initInChild(const fs::path& write, bool stayAlive, pid_t* childOut) {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        int anchor = 0;
        UsbManagerOptions options;
        auto* m = new UsbManager(std::move(options));
        const int result = m->init(write.c_str(), "", &anchor);
        (void)!::write(fds[1], &result, sizeof result);
        if (stayAlive) ::pause();
        ::_exit(0);
    }
    ::close(fds[1]);
    int result = 1;
    if (::read(fds[0], &result, sizeof result) != sizeof result) result = 1;
    ::close(fds[0]);
    if (childOut) *childOut = child;
    if (!stayAlive) ::waitpid(child, nullptr, 0);
    return result;
}

TEST_F(UsbManagerTest, AnotherProcessIsRefusedAndAKilledManagerLeavesNoGuard) {
    auto m = make();
    ASSERT_EQ(init(*m), 0);
    EXPECT_EQ(initInChild(write_, false, nullptr), kAnotherManagerRuns);
    m->MgrShutdown();

    pid_t child = 0;
    ASSERT_EQ(initInChild(write_, true, &child), 0);
    auto refused = make();
    EXPECT_EQ(init(*refused), kAnotherManagerRuns);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto after = make();
    EXPECT_EQ(init(*after), 0);
    after->MgrShutdown();
}

}  // namespace
}  // namespace kvmgr
