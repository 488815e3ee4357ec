/*
 * Exercises the run-time binding CZQQuindleAPI and its logging proxy against the interface
 * library, with a fake device manager behind it. The fixture gives each test a fresh folder,
 * resets the fake manager and records what reaches the host. The binding tests load, open, call
 * and close, and check the codes answered when one of these stages is absent or fails. The proxy
 * tests compare the printed log, once with nothing behind the proxy and once with a loaded
 * binding; the recording is cleared before each exact comparison so that setup calls do not count.
 */
#include "plugin/support/zq_quindle_api.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "interface/testing/fake_manager_control.h"
#include "platform/kernel_objects.h"
#include "plugin/support/call_logger.h"
#include "plugin/support/fendrix_api_logger.h"
#include "plugin/support/plugin_logging.h"
#include "sim/host/recording_host.h"

namespace {

namespace fs = std::filesystem;

// A program folder as the host names it: the interface library (or its
// variant without getZQpSorterId) and the fake device manager under the first
// name the library tries for the USB device.
class BindingTest : public ::testing::Test {
protected:
    // The process id separates test processes running at the same time and the counter separates
    // tests within one process. remove_all clears what an earlier process with the same id may
    // have left; otherwise create_symlink would throw on an existing name.
    void SetUp() override {
        static std::atomic<int> counter{0};
        root_ = fs::temp_directory_path() / ("plugin_binding_" + std::to_string(::getpid()) + "_" +
                                             std::to_string(counter++));
        writeFolder_ = root_ / "write";
        fs::remove_all(root_);
        fs::create_directories(writeFolder_);
        // A changed initResult or a shutdownCalls count from the previous test would otherwise
        // carry over into this one.
        fakemgr::control().reset();
        setCallLoggerHost(&host_);
    }

    // The test body's locals, the binding among them, are gone before this runs. The logger must
    // let go of host_, which dies with the fixture; remove_all deletes the symbolic links, not the
    // libraries they point to.
    void TearDown() override {
        setCallLoggerHost(nullptr);
        fs::remove_all(root_);
    }

    // The folder, with its trailing separator, as the binding takes it.
    std::string programFolder(const char* library, const char* name = "program") {
        // A name works once per test, because create_symlink throws if the link exists. A null
        // library leaves the manager link alone in the folder, which is the missing-library case.
        const fs::path folder = root_ / name;
        fs::create_directories(folder);
        if (library) fs::create_symlink(library, folder / "libPrandek.so");
        fs::create_symlink(ZQ_FAKE_MANAGER_PATH, folder / "KVMgrEx.bin");
        return folder.string() + "/";
    }

    int64_t open(CZQQuindleAPI& api, int32_t deviceType = ZQ_DEVICE_QUINDLE) {
        return api.OpenHandleEx(deviceType, writeFolder_.c_str(), writeFolder_.c_str(), 0);
    }

    fs::path root_;
    fs::path writeFolder_;
    simhost::RecordingHost host_;
};

TEST_F(BindingTest, LoadBindsEveryNameAndAnswersWithoutAHandle) {
    CZQQuindleAPI api;
    ASSERT_TRUE(api.Load(programFolder(ZQ_PRANDEK_PATH)));
    EXPECT_TRUE(api.IsLoaded());
    EXPECT_EQ(api.BoundCount(), 230);
    EXPECT_TRUE(api.HasFrontColorImage());
    EXPECT_TRUE(api.HasRearColorImage());
    // A second folder is ignored.
    EXPECT_TRUE(api.Load((root_ / "elsewhere/").string()));

    EXPECT_EQ(api.GetPSorterId(), -1023);
    EXPECT_EQ(api.SetPSorterId(1), -1023);
    // This result comes back as unsigned 16 bits, so -1023 arrives as 65536 - 1023 = 64513;
    // comparing it with -1023 would miss the failure.
    EXPECT_EQ(api.GetPStkPocket(), 64513);
    EXPECT_EQ(api.GetImg1FrontPtr(), int64_t{-1023});
    EXPECT_EQ(api.SetCallBacks(nullptr), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(api.GetLastError(), ZQ_RESULT_NOT_OPEN);
    EXPECT_EQ(api.CloseHandle(), -2);
    // With true the code stands in for the missing text. With false the caller gets an empty
    // string and cannot tell a failure from an empty field.
    EXPECT_EQ(api.GetRRdr1CodeLine(true), "-1023");
    EXPECT_EQ(api.GetRRdr1CodeLine(false), "");
    char buffer[16];
    EXPECT_EQ(api.getpupTrkBaseWritePath(buffer, sizeof buffer), -1023);
    EXPECT_EQ(api.FlowStart(8), -1023);
    EXPECT_TRUE(api.Unload());
    EXPECT_FALSE(api.IsLoaded());
    // The answer follows the loaded library, not the handle: true above before any open, false
    // once the library is gone.
    EXPECT_FALSE(api.HasFrontColorImage());
    EXPECT_TRUE(api.Unload());
}

TEST_F(BindingTest, OpenWrappersAndClose) {
    CZQQuindleAPI api;
    ASSERT_TRUE(api.Load(programFolder(ZQ_PRANDEK_PATH)));
    const int64_t handle = open(api);
    ASSERT_GT(handle, 0);
    EXPECT_EQ(reinterpret_cast<int64_t>(api.Handle()), handle);
    EXPECT_EQ(open(api), handle);  // a held handle is answered again
    EXPECT_TRUE(api.HoldsConnectedEvent());

    EXPECT_EQ(api.SetPSorterId(3), 0);
    EXPECT_EQ(api.GetPSorterId(), 3);
    EXPECT_EQ(api.SetPStkPocket(-2), 0);
    EXPECT_EQ(api.GetPStkPocket(), 0xFFFE);
    // No code line has been set yet, so true yields the result code 0 as text. Once a text exists,
    // as with "100%" below, the same flag returns the text itself.
    EXPECT_EQ(api.GetRRdr1CodeLine(true), "0");
    EXPECT_EQ(api.GetRRdr1CodeLine(false), "");
    EXPECT_EQ(api.SetPEndRearLine1("100%"), 0);
    EXPECT_EQ(api.GetPEndRearLine1(true), "100%");
    EXPECT_EQ(api.GetImg1FrontPtr(), 0);

    // A path getter fills its whole buffer inside the binding; the caller's
    // shorter buffer gets what fits and the cut is reported.
    char path[ZQ_PATH_BUFFER_SIZE];
    EXPECT_EQ(api.getpupTrkBaseWritePath(path, sizeof path), 0);
    EXPECT_EQ(fs::path(path), writeFolder_);
    char shortPath[8];
    // Eight bytes hold seven characters and the terminator. The cut text is still written although
    // the call reports an error, so a caller must check the code before using the path.
    EXPECT_EQ(api.getpupTrkBaseWritePath(shortPath, sizeof shortPath), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(std::string(shortPath), std::string(path, 7));

    EXPECT_EQ(api.CloseHandle(), 0);
    EXPECT_FALSE(api.HoldsConnectedEvent());
    EXPECT_EQ(api.Handle(), nullptr);
    EXPECT_EQ(api.GetPSorterId(), -1023);
    EXPECT_EQ(api.CloseHandle(), -2);
    // The second CloseHandle must not reach the manager again. The count is read while api is
    // still alive, so its destructor has no part in it.
    EXPECT_EQ(fakemgr::control().shutdownCalls, 1);
}

// A refused open must leave nothing behind, so that the same object can make a second attempt. The
// refusal is a non-zero answer too, so callers have to test for a positive value.
TEST_F(BindingTest, FailedOpensHoldNoHandle) {
    CZQQuindleAPI api;
    ASSERT_TRUE(api.Load(programFolder(ZQ_PRANDEK_PATH)));
    EXPECT_EQ(open(api, 5), ZQ_RESULT_BAD_DEVICE_TYPE);
    EXPECT_EQ(api.Handle(), nullptr);
    EXPECT_EQ(api.GetPSorterId(), -1023);
    EXPECT_EQ(api.CloseHandle(), -2);

    // The manager's refusal never becomes the held handle.
    fakemgr::control().initResult = ZQ_RESULT_MANAGER_RUNNING;
    EXPECT_EQ(open(api), ZQ_RESULT_MANAGER_RUNNING);
    EXPECT_EQ(api.Handle(), nullptr);
    EXPECT_FALSE(api.HoldsConnectedEvent());
}

TEST_F(BindingTest, FolderWithoutTheLibrary) {
    CZQQuindleAPI api;
    EXPECT_FALSE(api.Load(programFolder(nullptr)));
    EXPECT_FALSE(api.IsLoaded());
    EXPECT_EQ(open(api), -1023);
    EXPECT_EQ(api.GetPSorterId(), -1023);
    EXPECT_FALSE(api.HasFrontColorImage());
}

// The variant lacks one getter, so 230 - 1 = 229 names bind and Load still succeeds. The setter of
// the same field and the neighbouring get and set pair show that the gap stays confined to that
// operation.
TEST_F(BindingTest, MissingExportFailsOnlyItsOperations) {
    CZQQuindleAPI api;
    ASSERT_TRUE(api.Load(programFolder(ZQ_PRANDEK_LACKING_PATH)));
    EXPECT_EQ(api.BoundCount(), 229);
    ASSERT_GT(open(api), 0);
    EXPECT_EQ(api.SetPSorterId(4), 0);
    EXPECT_EQ(api.GetPSorterId(), -1023);
    EXPECT_EQ(api.SetRSorterId(5), 0);
    EXPECT_EQ(api.GetRSorterId(), 5);
    EXPECT_EQ(api.CloseHandle(), 0);
}

// The name already exists when the binding opens, held by a handle that plays the second instance.
// The open must still succeed, only without holding the event.
TEST_F(BindingTest, ConnectedEventHeldByAnotherInstance) {
    platform::Handle other = platform::createEvent(false, false, kConnectedEventName);
    ASSERT_TRUE(other.valid());
    CZQQuindleAPI api;
    ASSERT_TRUE(api.Load(programFolder(ZQ_PRANDEK_PATH)));
    EXPECT_GT(open(api), 0);
    EXPECT_FALSE(api.HoldsConnectedEvent());
    EXPECT_EQ(api.CloseHandle(), 0);
    // A named event exists while some handle to it is open, so this one has to be closed before
    // the lookup. That the name is then gone shows that the binding kept no handle of its own.
    other.close();
    EXPECT_FALSE(platform::openEvent(kConnectedEventName).valid());
}

// The proxy's texts as the host stand-in prints them, call trace and
// information slots in one sequence.
std::vector<std::string> printed(const simhost::RecordingHost& host) {
    std::vector<std::string> texts;
    for (const auto& call : host.calls())
        if (call.slot == 5 || call.slot == 8) texts.push_back(call.text);
    return texts;
}

// Tests for a subsequence: other texts may lie between the expected ones. Stepping past each hit
// makes a repeated expectation need a second occurrence, so {a, a} is not found in {a, b}.
bool appearsInOrder(const std::vector<std::string>& texts, const std::vector<std::string>& expected) {
    auto at = texts.begin();
    for (const std::string& e : expected) {
        at = std::find(at, texts.end(), e);
        if (at == texts.end()) return false;
        ++at;
    }
    return true;
}

TEST_F(BindingTest, ProxyWithoutABindingStillLogs) {
    HostLogging logging(&host_);
    FendrixApiLogger proxy;
    proxy.SetLoggingInterface(&logging);
    host_.clear();
    EXPECT_EQ(proxy.GetPSorterId(), -1023);
    // Without a binding the proxy answers differently from an unloaded binding: -10 here instead
    // of -2, 0 instead of -1023 from the open, and an empty text even with true.
    EXPECT_EQ(proxy.CloseHandle(), -10);
    EXPECT_EQ(proxy.OpenHandleEx(7, "w", "c", 0), 0);
    EXPECT_EQ(proxy.GetPStkPocket(), 64513);
    EXPECT_EQ(proxy.GetImg1FrontPtr(), int64_t{-1023});
    EXPECT_EQ(proxy.GetRRdr1CodeLine(true), "");
    EXPECT_FALSE(proxy.HasFrontColorImage());
    EXPECT_FALSE(proxy.Load("x/"));
    // Unload goes through the proxy's own CloseHandle, so that call's three lines appear nested
    // inside those of Unload.
    EXPECT_FALSE(proxy.Unload());
    EXPECT_EQ(printed(host_), (std::vector<std::string>{
                                  "-> FendrixApiLogger::GetPSorterId()",
                                  "GetPSorterId returned -1023",
                                  "<- FendrixApiLogger::GetPSorterId()",
                                  "-> FendrixApiLogger::CloseHandle()",
                                  "CloseHandle returned -10",
                                  "<- FendrixApiLogger::CloseHandle()",
                                  "-> FendrixApiLogger::OpenHandleEx(7, w, c, 0)",
                                  "TrkBaseWrite = w",
                                  "TrkBaseConfig = c",
                                  "OpenHandleEx returned 0x00000000",
                                  "<- FendrixApiLogger::OpenHandleEx(7, w, c, 0)",
                                  "-> FendrixApiLogger::GetPStkPocket()",
                                  "GetPStkPocket returned -1023",
                                  "<- FendrixApiLogger::GetPStkPocket()",
                                  "-> FendrixApiLogger::GetImg1FrontPtr()",
                                  "GetImg1FrontPtr returned -1023",
                                  "<- FendrixApiLogger::GetImg1FrontPtr()",
                                  "-> FendrixApiLogger::GetRRdr1CodeLine()",
                                  "GetRRdr1CodeLine returned ",
                                  "<- FendrixApiLogger::GetRRdr1CodeLine()",
                                  "-> FendrixApiLogger::HasFrontColorImage()",
                                  "HasFrontColorImage returned false",
                                  "<- FendrixApiLogger::HasFrontColorImage()",
                                  "-> FendrixApiLogger::Load(\"x/\")",
                                  "Load returned 0",
                                  "<- FendrixApiLogger::Load(\"x/\")",
                                  "-> FendrixApiLogger::Unload()",
                                  "-> FendrixApiLogger::CloseHandle()",
                                  "CloseHandle returned -10",
                                  "<- FendrixApiLogger::CloseHandle()",
                                  "Unload returned 0",
                                  "<- FendrixApiLogger::Unload()",
                              }));
}

TEST_F(BindingTest, ProxyLogsEveryCallAgainstTheLibrary) {
    // Locals are destroyed in reverse order: the proxy first, then the binding, then the logging.
    // The pointers handed to the proxy therefore stay valid for its whole life.
    HostLogging logging(&host_);
    CZQQuindleAPI api;
    FendrixApiLogger proxy;
    proxy.SetNextInterface(&api);
    proxy.SetLoggingInterface(&logging);
    // A "%" in the folder reaches the host doubled and prints once.
    const std::string folder = programFolder(ZQ_PRANDEK_PATH, "program 100%");
    ASSERT_TRUE(proxy.Load(folder));
    const auto calls = host_.calls();
    const std::string entry = "-> FendrixApiLogger::Load(\"" + folder + "\")";
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const auto& c) {
        return c.slot == 5 && c.text == entry && c.format.find("100%%") != std::string::npos;
    }));

    host_.clear();
    const int64_t handle = proxy.OpenHandleEx(7, writeFolder_.c_str(), writeFolder_.c_str(), 0);
    ASSERT_GT(handle, 0);
    char address[32];
    std::snprintf(address, sizeof address, "0x%08llX", static_cast<unsigned long long>(handle));
    EXPECT_TRUE(appearsInOrder(printed(host_), {"TrkBaseWrite = " + writeFolder_.string(),
                                                "TrkBaseConfig = " + writeFolder_.string(),
                                                std::string("OpenHandleEx returned ") + address}));

    host_.clear();
    EXPECT_EQ(proxy.FlowStart(8), 0);
    EXPECT_EQ(proxy.SetPImgCarDocType(-3), 0);
    // The caller gets 65536 - 3 = 0xFFFD while the log shows the signed -3. The result line starts
    // with getZQpImgCarDocType, not with the operation's name, and the list expects exactly that.
    EXPECT_EQ(proxy.GetPImgCarDocType(), 0xFFFD);
    EXPECT_EQ(proxy.SetImgFrontUVPtr(0), 0);
    EXPECT_EQ(proxy.SetRRdr1CodeLine("12%3"), 0);
    EXPECT_EQ(proxy.GetRRdr1CodeLine(false), "12%3");
    EXPECT_EQ(printed(host_), (std::vector<std::string>{
                                  "-> FendrixApiLogger::FlowStart(8)",
                                  "FlowStart returned 0",
                                  "<- FendrixApiLogger::FlowStart(8)",
                                  "-> FendrixApiLogger::SetPImgCarDocType(-3)",
                                  "SetPImgCarDocType returned 0",
                                  "<- FendrixApiLogger::SetPImgCarDocType(-3)",
                                  "-> FendrixApiLogger::GetPImgCarDocType()",
                                  "getZQpImgCarDocType returned -3",
                                  "<- FendrixApiLogger::GetPImgCarDocType()",
                                  "-> FendrixApiLogger::SetImgFrontUVPtr(0)",
                                  "SetImgFrontUVPtr returned 0",
                                  "<- FendrixApiLogger::SetImgFrontUVPtr(0)",
                                  "-> FendrixApiLogger::SetRRdr1CodeLine(12%3)",
                                  "SetRRdr1CodeLine returned 0",
                                  "<- FendrixApiLogger::SetRRdr1CodeLine(12%3)",
                                  "-> FendrixApiLogger::GetRRdr1CodeLine()",
                                  "GetRRdr1CodeLine returned 12%3",
                                  "<- FendrixApiLogger::GetRRdr1CodeLine()",
                              }));

    host_.clear();
    // The handle opened earlier in this test is still held, so the nested CloseHandle now returns
    // 0. It has to come before the unload, because the binding's own Unload leaves the handle
    // open.
    EXPECT_TRUE(proxy.Unload());
    EXPECT_EQ(printed(host_), (std::vector<std::string>{
                                  "-> FendrixApiLogger::Unload()",
                                  "-> FendrixApiLogger::CloseHandle()",
                                  "CloseHandle returned 0",
                                  "<- FendrixApiLogger::CloseHandle()",
                                  "Unload returned 1",
                                  "<- FendrixApiLogger::Unload()",
                              }));
    EXPECT_FALSE(api.IsLoaded());
}

}  // namespace
