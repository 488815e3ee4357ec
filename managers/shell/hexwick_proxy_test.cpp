#include "managers/shell/hexwick_proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "managers/shell/trace_catalogue.h"
#include "managers/shell/wc_trace.h"
#include "platform/library_loader.h"

namespace kvmgr {
namespace {

using TakeJournalFn = size_t (*)(char*, size_t);
using SetInitResultFn = void (*)(int);

std::string traceText(WCTrace& trace) {
    StringTraceDumpSink sink;
    trace.writeRecords(sink);
    return sink.text;
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class HexwickProxyTest : public ::testing::Test {
protected:
    HexwickProxyTest() { trace_.setStopped(false); }

    // The stand-in as the proxy binds it (the loader hands back the same
    // instance for the same file), for reading its journal.
    void openStandin() {
        std::string error;
        standin_ = platform::Library::load(std::string(ZQ_HEXWICK_STANDIN_FOLDER) + "/Hexwick.dll", &error);
        ASSERT_TRUE(standin_) << error;
        take_ = reinterpret_cast<TakeJournalFn>(standin_.symbol("HexwickStandinTakeJournal"));
        setInit_ = reinterpret_cast<SetInitResultFn>(standin_.symbol("HexwickStandinSetInitResult"));
        ASSERT_TRUE(take_ && setInit_);
        take_(nullptr, 0);
        setInit_(kHexwickStarted);
    }
    std::string takeJournal() {
        char buffer[4096];
        take_(buffer, sizeof buffer);
        return buffer;
    }

    WCTrace trace_;
    platform::Library standin_;
    TakeJournalFn take_ = nullptr;
    SetInitResultFn setInit_ = nullptr;
};

TEST_F(HexwickProxyTest, StandinReceivesEveryCallWithItsRecord) {
    openStandin();
    HexwickProxy proxy({.enabled = true, .folder = ZQ_HEXWICK_STANDIN_FOLDER, .trace = &trace_});

    const char serial[] = "SN0000000000000000000000123";
    InitClientEvent init{};
    init.managerName = "QuindleManager";
    init.vendorName = "Olvenic";
    init.modelName = "Quindle Zentor";
    init.serialNumber = serial;
    init.inkLevel = "Medium";
    init.flashVersion = {{3, 2, 1, 40}};
    init.managerVersion = {{9, 3, 3, 1}};
    init.lifetimeDocumentCount = 123456;
    EXPECT_EQ(proxy.InitializeClientEx(&init), kHexwickStarted);

    WorkstationStats ws{};
    ws.inkLevel = nullptr;  // empty cartridge
    ws.inkEmptyToday = 1;
    ws.lifetimeDocumentCount = 7;
    proxy.UpdateWSStats(&ws);

    ItemStatsEvent item{};
    item.micrRejectCount = 2;
    item.codelineChars = 31;
    item.charactersPrinted = 12;
    item.itemKind = "5";
    item.itemKindLength = 10;
    proxy.PushItemStats(&item);

    const uint8_t exception[kExceptionCodeBytes] = {0x00, 0x01, 0x63, 0x00, 0x0e};
    proxy.PushExceptionInfoFromCode(exception);
    proxy.ShutDownClient();

    EXPECT_EQ(takeJournal(),
              "InitializeClientEx QuindleManager Olvenic Quindle Zentor serial=SN0000000000000000000000123 "
              "ink=Medium flash=3.2.1.40 lifetime=123456\n"
              "UpdateWSStats ink=(null) changed=0 empty=1 lifetime=7\n"
              "PushItemStats reject=2 chars=31 printed=12 kind=5/10\n"
              "PushExceptionInfoFromCode 00 01 63 00 0e\n"
              "ShutDownClient\n");
    EXPECT_EQ(countOf(traceText(trace_), std::string(kHexwickAbsentText)), 0);

    // Whatever the library answers is passed on unchanged.
    for (int result : {kHexwickComponentsMissing, 5, -1}) {
        setInit_(result);
        EXPECT_EQ(proxy.InitializeClientEx(&init), result);
    }
}

TEST_F(HexwickProxyTest, AbsentLibraryGivesOneTraceLineAndNothingElse) {
    const std::string empty = ::testing::TempDir();
    HexwickProxy proxy({.enabled = true, .folder = empty, .trace = &trace_});
    InitClientEvent init{};
    WorkstationStats ws{};
    ItemStatsEvent item{};
    const uint8_t exception[kExceptionCodeBytes] = {};
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(proxy.InitializeClientEx(&init), kHexwickComponentsMissing);
        proxy.UpdateWSStats(&ws);
        proxy.PushItemStats(&item);
        proxy.PushExceptionInfoFromCode(exception);
        proxy.ShutDownClient();
    }
    EXPECT_FALSE(proxy.available());
    EXPECT_EQ(trace_.recordCount(), 1);
    EXPECT_EQ(countOf(traceText(trace_), std::string(kHexwickAbsentText)), 1);
}

TEST_F(HexwickProxyTest, SwitchedOffNeverLoadsOrTraces) {
    openStandin();
    HexwickProxy proxy({.enabled = false, .folder = ZQ_HEXWICK_STANDIN_FOLDER, .trace = &trace_});
    InitClientEvent init{};
    const uint8_t exception[kExceptionCodeBytes] = {};
    EXPECT_EQ(proxy.InitializeClientEx(&init), kHexwickComponentsMissing);
    proxy.PushExceptionInfoFromCode(exception);
    proxy.ShutDownClient();
    EXPECT_FALSE(proxy.available());
    EXPECT_EQ(takeJournal(), "");
    EXPECT_EQ(trace_.recordCount(), 0);
}

// The manager points the loader's search folder at places it unpacks to; the
// statistics library must still come from the installation folder only.
TEST_F(HexwickProxyTest, NeverTakenFromTheLoaderSearchFolder) {
    const std::string previous = platform::libraryDirectory();
    platform::setLibraryDirectory(ZQ_HEXWICK_STANDIN_FOLDER);
    {
        HexwickProxy proxy({.enabled = true, .folder = ::testing::TempDir(), .trace = &trace_});
        EXPECT_FALSE(proxy.available());
    }
    platform::setLibraryDirectory(previous);
}

TEST_F(HexwickProxyTest, FirstUseFromSeveralThreadsBindsOnce) {
    openStandin();
    HexwickProxy proxy({.enabled = true, .folder = ZQ_HEXWICK_STANDIN_FOLDER, .trace = &trace_});
    std::vector<std::thread> threads;
    const uint8_t exception[kExceptionCodeBytes] = {0, 0, 0x80, 0x01, 0};
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { proxy.PushExceptionInfoFromCode(exception); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(countOf(takeJournal(), "PushExceptionInfoFromCode 00 00 80 01 00\n"), 4);
}

}  // namespace
}  // namespace kvmgr
