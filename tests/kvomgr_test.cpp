// The network manager behind the real Prandek, through the application's
// exports only: device type 8 loads bin/libKVOMgr.so under the name
// "KVOMgr.dll"; start-up, its refusals and failures, and the close.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "interface/link/link_objects.h"
#include "interface/link/link_records.h"
#include "platform/debug_output.h"
#include "platform/event_log.h"
#include "platform/ini_file.h"
#include "platform/kernel_objects.h"
#include "platform/paths.h"
#include "platform/timing.h"
#include "zq/zq.h"

namespace {

namespace fs = std::filesystem;
namespace ini = platform::ini;

// Opens and closes the manager on a temporary write root and patch root, then judges it by what it
// leaves outside: files, named events and mappings, debug texts, event log entries, threads and
// descriptors. The fixture keeps a handle only from a successful open and gives it up in close,
// which the teardown calls again. Patch files must be written before open, and a Capture must
// exist before the call whose texts it should hold. Two of the tests also start child programs,
// because the guards have to work between processes. A file that cannot be opened reads as an
// empty string.
std::string readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Captures the libraries' debug texts (the manager's console texts among
// them) and the event log.
class Capture {
public:
    // Each set call hands back the sink it replaced, which is kept for the destructor. The new
    // sinks hold this object's address, so it must stay in place while they are installed.
    Capture() {
        debug_ = platform::setDebugSink([this](std::string_view text) {
            std::lock_guard<std::mutex> guard(lock_);
            texts_.emplace_back(text);
        });
        log_ = platform::setEventLogSink([this](const platform::EventLogEntry& entry) {
            std::lock_guard<std::mutex> guard(lock_);
            events_.push_back(entry);
        });
    }
    // Puts the earlier sinks back before the members they write to are destroyed. Captures that
    // overlap must therefore end in the reverse order of their creation.
    ~Capture() {
        platform::setDebugSink(debug_);
        platform::setEventLogSink(log_);
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> guard(lock_);
        return texts_;
    }
    std::vector<platform::EventLogEntry> events() {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    // Matches a whole string of an entry, not a part of one. The search runs on the copy from
    // events(), which takes lock_ itself, so this method must not hold it.
    bool logged(const std::string& text) {
        for (const auto& e : events())
            if (std::find(e.strings.begin(), e.strings.end(), text) != e.strings.end()) return true;
        return false;
    }

private:
    std::mutex lock_;
    std::vector<std::string> texts_;
    std::vector<platform::EventLogEntry> events_;
    platform::DebugSink debug_;
    platform::EventLogSink log_;
};

// Looks at one folder level only. An empty filter counts every entry; otherwise the name must
// contain the text in the same letter case.
int countEntries(const fs::path& folder, const std::string& containing = {}) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder))
        if (containing.empty() || e.path().filename().string().find(containing) != std::string::npos) ++n;
    return n;
}

// Threads of the process but Prandek's log thread, which a failed open
// leaves running.
int threadCount() {
    // Linux lists one folder per thread here, the calling thread included, so the lowest count to
    // expect is 1.
    int n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "LogManager") ++n;
    }
    return n;
}

// Threads leave the task list a moment after they were joined.
int settledThreads(int expected) {
    // Looks again up to 200 times, 10 ms apart, so about two seconds at the longest. If the count
    // is still too high it is returned as it is, and the caller's comparison fails.
    int now = threadCount();
    for (int look = 0; look < 200 && now > expected; ++look) {
        platform::sleepMs(10);
        now = threadCount();
    }
    return now;
}

class KvomgrEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folders.
        root_ = fs::temp_directory_path() / ("kvomgr_e2e_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        write_ = root_ / "write";
        patch_ = root_ / "patch";
        fs::create_directories(write_);
        fs::create_directories(patch_);
    }
    void TearDown() override {
        // The manager goes first, since it can still be writing traces below root_ until it is
        // closed.
        close();
        fs::remove_all(root_);
    }
    // One number carries both outcomes: a positive result is the handle, and the refusals tested
    // here are negative, such as -1 and -1011. Only a positive one is stored, so close never
    // receives an error code.
    intptr_t open() {
        const intptr_t result = ZQOpenHandleEx(ZQ_DEVICE_DERIDEZODARUD, write_.c_str(), patch_.c_str(), 0);
        if (result > 0) open_ = reinterpret_cast<PrandekHandle*>(result);
        return result;
    }
    void close() {
        if (open_) ZQCloseHandle(open_);
        // Clearing the handle makes a second close do nothing, so a test may close early and leave
        // the teardown as it is.
        open_ = nullptr;
    }
    // The stream is a temporary, so the file is flushed and closed by the end of the statement and
    // complete before a following open.
    void patch(const std::string& name, const std::string& text) { std::ofstream(patch_ / name) << text; }

    // A trace dump through "Global\DUMPTRACEEVENT": the text of the newest dump file.
    std::string dump() {
        // Both events are opened by name, not created, so without a running manager the result is
        // an empty text. The same happens when the dump is not reported done within 20 seconds.
        platform::Handle done = platform::openEvent("Global\\DUMPTRACEEVENTDONE");
        platform::Handle request = platform::openEvent("Global\\DUMPTRACEEVENT");
        if (!done || !request) return {};
        platform::setEvent(request);
        if (platform::waitOne(done, 20000) != platform::kWaitObject0) return {};
        std::string newest;
        for (const auto& e : fs::directory_iterator(platform::resolvePath(write_.string() + "\\Traces")))
            if (e.path().filename().string().rfind("WManager", 0) == 0) newest = e.path().string();
        return readWholeFile(newest);
    }

    fs::path root_, write_, patch_;
    PrandekHandle* open_ = nullptr;
};

TEST_F(KvomgrEndToEnd, AFreshWriteRootGetsItsFoldersAndDefaultsAndTheManagerRuns) {
    patch("TRACETRIGGER.INI", "[patched]\nby=test\n");
    ASSERT_GT(open(), 0);
    for (const char* folder : {"\\HVE", "\\bin", "\\Config", "\\Traces", "\\Quindle", "\\Quindle\\HVE", "\\RdrFonts"})
        EXPECT_TRUE(fs::is_directory(platform::resolvePath(write_.string() + folder))) << folder;
    const fs::path resources = ZQ_RESOURCE_DIR;
    const std::pair<const char*, fs::path> defaults[] = {
        {"Config/DERIDEZODARUDMANAGER.INI", resources / "network/DERIDEZODARUDMANAGER.INI"},
        {"bin/DEVICE.INI", resources / "DEVICE.INI"},
        {"bin/NDXFW.BIN", resources / "network/NDXFW.BIN"},
        {"bin/AT_09_15", resources / "AT_09_15"},
        {"RdrFonts/A2E13B.FON", resources / "A2E13B.FON"},
    };
    for (const auto& [written, source] : defaults) EXPECT_EQ(readWholeFile(write_ / written), readWholeFile(source)) << written;
    EXPECT_EQ(readWholeFile(write_ / "Config/TRACETRIGGER.INI"), "[patched]\nby=test\n");
    // The name filter respects letter case, so both spellings are counted; neither may appear in
    // the bin folder.
    EXPECT_EQ(countEntries(write_ / "bin", ".DLL") + countEntries(write_ / "bin", ".dll"), 0);

    // The link names the network manager's device type; the seven rings exist.
    platform::Handle status = platform::openFileMapping(zqlink::kTrkStatusMemoryName);
    ASSERT_TRUE(status);
    platform::MappedView view = platform::MappedView::map(status, 0, zqlink::kTrkStatusMemorySize);
    EXPECT_EQ(static_cast<const zqlink::ZqStatusRecord*>(view.data())->deviceType, 8u);
    for (const char* ring : {"IMGQMEMORY1", "IMGQMEMORY2", "IMGQMEMORY3", "IMGQMEMORY4", "IMGQMEMORY5",
                             "IMGQMEMORY_FC_BMP", "IMGQMEMORY_RC_BMP"}) {
        platform::Handle mapping = platform::openFileMapping(ring);
        ASSERT_TRUE(mapping) << ring;
        // The size follows from the name: IMGQMEMORY_FC_BMP contains "BMP" and must have 62214168
        // bytes, while IMGQMEMORY3 must have 8396884.
        EXPECT_EQ(platform::fileMappingSize(mapping), std::string(ring).find("BMP") != std::string::npos ? 62214168u
                                                                                                       : 8396884u);
    }

    // Taken while the manager is still open, because the dump depends on its events. A failed dump
    // gives an empty text, and the searches below then fail.
    const std::string text = dump();
    const std::string patchedTarget = "Patch file " + (patch_ / "TRACETRIGGER.INI").string() + " found, copying to ";
    EXPECT_NE(text.find(patchedTarget), std::string::npos);
    EXPECT_NE(text.find("DeridezOdarudManager started successfully."), std::string::npos);
    EXPECT_NE(text.find("Startup: entering common code "), std::string::npos);
}

TEST_F(KvomgrEndToEnd, TheGuardsRefuseBesideAnotherManagerAcrossProcesses) {
    {
        // The mere existence of the named event refuses the open; it is never signalled. The
        // handle is released at the end of this block, which lets the next open succeed.
        platform::Handle usbGuard = platform::createEvent(false, false, zqlink::kUsbManagerGuardName);
        EXPECT_EQ(open(), -1011);
    }
    ASSERT_GT(open(), 0);
    // Another process opening the USB manager meanwhile is refused.
    fs::create_directories(root_ / "child");
    const std::string command = std::string(E2E_EXIT_CHILD) + " " + (root_ / "child").string() + " none close 2>&1";
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, child)) output += buffer;
    // Called only after the output was read to its end, so the child cannot be stuck on a full
    // pipe while its exit is awaited.
    const int status = ::pclose(child);
    EXPECT_EQ(WEXITSTATUS(status), 3) << output;
    EXPECT_NE(output.find("-1011"), std::string::npos) << output;
    close();
    // Once the manager is gone, the USB guard is free again.
    platform::CreateInfo info;
    // Creating a named event that already exists only opens it, and alreadyExisted tells the two
    // cases apart. False means that no handle to the guard was left.
    platform::Handle usbGuard = platform::createEvent(false, false, zqlink::kUsbManagerGuardName, &info);
    EXPECT_FALSE(info.alreadyExisted);
}

TEST_F(KvomgrEndToEnd, DedicatedModeWithoutASerialNumberFailsAndLeavesNothing) {
    ASSERT_GT(open(), 0);  // the process's lasting threads (Prandek's own) exist from here
    close();
    // Asks for a single thread but accepts what remains after the wait, so threads that outlast a
    // normal close become part of the baseline.
    const int threadsBefore = settledThreads(1);
    patch("DeridezOdarudManager.ini", "[General]\nServerMode=0\nIpAddressBase=127.0.0.1\n");
    // Starts after the successful cycle, so only entries from the failing open are searched.
    Capture capture;
    EXPECT_EQ(open(), -1);
    EXPECT_TRUE(capture.logged("Dedicated Mode is not configured correctly...\nSorterId0 must be configured with a "
                               "serial number.\nMake sure that DeridezOdarudManager.ini exists under \\config."));
    EXPECT_TRUE(capture.logged("Tolvarin KVOstrel Manager failed to start successfully.\nMake sure that another "
                               "Manager is not already running.\nMake sure that the IpAddressBase is set correctly "
                               "in the \\Config\\DeridezOdarudManager.ini file."));
    // Both guards are tried, since a failed start must give up the other manager's guard as well
    // as its own.
    for (std::string_view guard : {zqlink::kNetworkManagerGuardName, zqlink::kUsbManagerGuardName}) {
        platform::CreateInfo info;
        platform::Handle fresh = platform::createEvent(false, false, guard, &info);
        EXPECT_FALSE(info.alreadyExisted) << guard;
    }
    EXPECT_FALSE(platform::fileMappingExists(zqlink::kZqMemoryName));
    // At most the baseline, not exactly it: a thread counted there may have ended since.
    EXPECT_LE(settledThreads(threadsBefore), threadsBefore);

}

TEST_F(KvomgrEndToEnd, CloseWindsDownInOrderAndWaitsTheShutdownDelay) {
    // These texts must appear in this sequence, but other texts may stand between them.
    const std::vector<std::string> order = {
        "CRQManager::shutdown begin\n",
        "CRQManager::shutdown() - ConfigService::shutdown\n",
        "CRQManager::shutdown() - Clear scanner controllers\n",
        "CRQManager::shutdown() - CFileIOService::shutdown\n",
        "CRQManager::shutdown() - Close the Monitor Manager Thread\n",
        "CRQManager::shutdown() - COcxComms::shutdown\n",
        "CRQManager::shutdown() - m_DownstreamImager.shutdown\n",
        "KVOMgr:shutdown Deleting ptrace object\n",
    };
    const struct {
        int productLine;
        const char* deviceIni;  // [TRACK] ShutdownDelay<line>, or none
        const char* expected;
    } cases[] = {
        {23, nullptr, "Shutdown delay = 500 msec\n"},
        {21, "100", "Shutdown delay = 100 msec\n"},
    };
    for (const auto& c : cases) {
        ASSERT_GT(open(), 0);
        // The ini files are changed between open and close: open creates their folders, and the
        // close must already find the new values.
        const std::string latest = (write_ / "Quindle/LatestEvents.ini").string();
        ASSERT_TRUE(ini::writeString("Quindle0", "State", "3", latest));
        ASSERT_TRUE(ini::writeString("ACTUAL", "ProductLine", std::to_string(c.productLine),
                                     (write_ / "Quindle/HVE/QuindleCfg.ini").string()));
        if (c.deviceIni) {
            ASSERT_TRUE(ini::writeString("TRACK", "ShutdownDelay" + std::to_string(c.productLine), c.deviceIni,
                                         (write_ / "bin/DEVICE.INI").string()));
        }
        // Created after open, so the start-up texts of this round cannot satisfy a step of the
        // shutdown.
        Capture capture;
        close();
        const std::vector<std::string> texts = capture.texts();
        auto at = texts.begin();
        for (const std::string& step : order) {
            // Each search resumes where the previous step was found. If a step was written only
            // before its predecessor, the search misses it, and every later step is then reported
            // too.
            at = std::find(at, texts.end(), step);
            EXPECT_NE(at, texts.end()) << step;
        }
        // Searched from the beginning, because the place of the delay text within the sequence is
        // not part of the check.
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.expected), texts.end()) << c.expected;
    }
}

TEST_F(KvomgrEndToEnd, AHundredOpenCloseCyclesLeaveNothingBehind) {
    // One cycle runs before anything is counted, so what the process creates once and keeps is in
    // the baseline and not taken for a leak.
    ASSERT_GT(open(), 0);
    close();
    const char* prefix = std::getenv("ZQ_OBJECT_PREFIX");
    // With a prefix only shared memory entries containing it are counted. Without one, every entry
    // in /dev/shm counts, including those of other processes.
    const std::string objects = prefix ? prefix : "";
    const int threads = settledThreads(1);
    // Listing this folder needs a descriptor of its own, which is included both here and in the
    // later count and so cancels out.
    const int descriptors = countEntries("/proc/self/fd");
    const int shm = countEntries("/dev/shm", objects);
    for (int cycle = 0; cycle < 100; ++cycle) {
        ASSERT_GT(open(), 0) << cycle;
        close();
    }
    EXPECT_LE(settledThreads(threads), threads);
    EXPECT_LE(countEntries("/proc/self/fd"), descriptors);
    EXPECT_LE(countEntries("/dev/shm", objects), shm);
}

TEST_F(KvomgrEndToEnd, LeavingWithoutCloseIsSafeAndLeavesNoGuard) {
    for (const char* ending : {"return", "exit", "_exit", "kill", "close"}) {
        const fs::path folder = root_ / ending;
        fs::create_directories(folder);
        // The child's own texts (a sanitizer's report among them) come back
        // with a failure.
        const std::string command =
            "exec " + std::string(E2E_EXIT_CHILD_NETWORK) + " " + folder.string() + " " + ending + " 2>&1";
        // The leading "exec" puts the child in the shell's place, so pclose returns the child's
        // own status. Otherwise the shell would turn death by SIGKILL into an ordinary exit code
        // of 137, and the check for a signal would fail.
        FILE* child = ::popen(command.c_str(), "r");
        ASSERT_NE(child, nullptr) << ending;
        std::string output;
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, child)) > 0) output.append(buffer, n);
        const int status = ::pclose(child);
        if (std::string(ending) == "kill")
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << ending << "\n" << output;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << ending << " " << status << "\n" << output;
        // Whatever way it left, the next application can open.
        ASSERT_GT(open(), 0) << ending;
        // Needed before the next ending is tried, since a manager still open here would make the
        // next child's open fail.
        close();
    }
}

TEST_F(KvomgrEndToEnd, TheRealtimeTraceStartsWithTheManagerVersion) {
    patch("DeridezOdarudManager.ini", "[General]\nEnableRealtimeTrace=1\nIpAddressBase=127.0.0.1\n");
    ASSERT_GT(open(), 0);
    close();  // the writer has written every queued line once the manager is gone
    const std::string text = readWholeFile(platform::resolvePath(write_.string() + "\\Traces\\realtime.txt"));
    // Searching backwards from position 0 can match only at the start, so this line, with its
    // leading newline, has to open the file. A mismatch shows the first 200 characters.
    EXPECT_EQ(text.rfind("\nManager version 9.3.3.1 - Current time is ", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("DeridezOdarudManager started successfully."), std::string::npos);
}

}  // namespace
