// The demo's handle wrapper: end to end against the simulated USB scanner,
// and against the fake device manager where a test must choose the events.
#include "demo/prandek_wrapper.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "demo/scan_list.h"
#include "demo/testing/demo_test_support.h"
#include "interface/common/dll_proxy.h"
#include "interface/link/image_slots.h"
#include "interface/link/link_ids.h"
#include "interface/link/link_objects.h"
#include "interface/link/link_records.h"
#include "interface/testing/fake_manager_control.h"
#include "platform/kernel_objects.h"
#include "sim/usb_scanner/simulated_scanner.h"

namespace {

using namespace std::chrono_literals;
using namespace zqlink;
using demo_testing::LogCapture;
using demo_testing::ProgramFolder;
using demo_testing::writeFile;

// Every sink operation as a name, in the order they ran.
class RecordingSink : public PrandekEventSink {
public:
    explicit RecordingSink(std::string tag) : tag_(std::move(tag)) {}

    std::vector<std::string> names() {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_;
    }
    bool waitFor(const std::string& name, std::chrono::milliseconds limit = 30s) {
        return waitForPrefix(name, limit, true);
    }
    bool waitForPrefix(const std::string& prefix, std::chrono::milliseconds limit, bool whole = false) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::any_of(names_.begin(), names_.end(), [&](const std::string& name) {
                return whole ? name == prefix : name.rfind(prefix, 0) == 0;
            });
        });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        names_.clear();
    }
    // The order both sinks were called in, across sinks.
    static std::vector<std::string>& order() {
        static std::vector<std::string> seen;
        return seen;
    }
    static std::mutex& orderLock() {
        static std::mutex lock;
        return lock;
    }

    std::function<void(PrandekHandle*)> onImageComplete;

#define RECORD(op) \
    void op(PrandekHandle*) override { note(#op); }
    RECORD(OnConnected)
    RECORD(OnDisconnected)
    RECORD(OnDocComplete)
    RECORD(OnDocReadComplete)
    RECORD(OnExceptionComplete)
    RECORD(OnExceptionInProgress)
    RECORD(OnFlowStopped)
    RECORD(OnHopperEmpty)
    RECORD(OnIdle)
    RECORD(OnMachineDead)
    RECORD(OnPoweredDown)
    RECORD(OnPoweredUp)
    RECORD(OnPoweringUp)
    RECORD(OnReadying)
    RECORD(OnReadyToProcess)
    RECORD(OnWarning)
#undef RECORD
    void OnDocImageComplete(PrandekHandle* handle) override {
        if (onImageComplete) onImageComplete(handle);
        note("OnDocImageComplete");
    }
    void OnStateException(PrandekHandle*, const char* state, const char* method, const char* message) override {
        note(std::string("OnStateException:") + state + "|" + method + "|" + message);
    }

private:
    void note(const std::string& name) {
        {
            std::lock_guard<std::mutex> lock(orderLock());
            order().push_back(tag_ + " " + name);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        names_.push_back(name);
        changed_.notify_all();
    }

    std::string tag_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
};

// Names of this process's threads.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        names.push_back(name);
    }
    return names;
}

// The program folder of a test: ZQ_DEMO_FOLDER names it for the wrapper.
class WrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        demo_testing::application();
        ::setenv("ZQ_DEMO_FOLDER", folder_.path().c_str(), 1);
        // The folders the program ships with.
        std::filesystem::create_directories(folder_.file("Runtime"));
        std::filesystem::create_directories(folder_.file("Patching"));
    }
    void TearDown() override { ::unsetenv("ZQ_DEMO_FOLDER"); }
    ProgramFolder folder_;
};

// ---- against the simulated USB scanner ----

class WrapperEndToEnd : public WrapperTest {
protected:
    void SetUp() override {
        WrapperTest::SetUp();
        const std::string settings = folder_.file("settings.ini");
        writeFile(settings, "[SOFTWARE\\MIREVALE\\Quindle]\nUsbDriver=sz:simulator\n");
        ::setenv("ZQ_SETTINGS_FILE", settings.c_str(), 1);
        sim::SimulatedScanner::instance().reset();
        sim::SimulatedScanner::instance().attach(sim::ScannerFunction::TrackController);
    }
    void TearDown() override {
        sim::SimulatedScanner::instance().reset();
        WrapperTest::TearDown();
    }
};

TEST_F(WrapperEndToEnd, BothListenersSeeASessionInOrderAndNothingStaysBehind) {
    const size_t threadsBefore = threadNames().size();
    RecordingSink first("first"), second("second");
    RecordingSink::order().clear();
    LogCapture log;
    auto wrapper = std::make_unique<Prandek>(&first);
    wrapper->AddListener(&second);
    ASSERT_GT(wrapper->HandleValue(), 0);
    PrandekHandle* handle = wrapper->Handle();
    EXPECT_EQ(handle->appContext, reinterpret_cast<uintptr_t>(wrapper.get()));
    EXPECT_EQ(handle->deviceType, static_cast<uint32_t>(ZQ_DEVICE_QUINDLE));
    EXPECT_EQ(getZQpupRemapCharsAbove80Hex(handle), 1);
    const std::vector<std::string> lines = log.lines();
    const std::string opened = "Setting trkBaseWrite to " + folder_.path() + "Runtime\\, trkBaseConfig to " +
                               folder_.path() + "Patching\\";
    EXPECT_NE(std::find(lines.begin(), lines.end(), opened), lines.end());
    EXPECT_EQ(wrapper->GetTrkBaseWritePath(), folder_.path() + "Runtime\\");

    ASSERT_EQ(ZQPowerUp(handle), 0);
    ASSERT_TRUE(second.waitFor("OnPoweredUp"));
    ASSERT_EQ(ZQGoReadyToProcess(handle), 0);
    ASSERT_TRUE(second.waitFor("OnReadyToProcess"));
    ASSERT_EQ(ZQGoIdle(handle), 0);
    ASSERT_TRUE(second.waitFor("OnIdle"));
    ASSERT_EQ(ZQPowerDown(handle), 0);
    ASSERT_TRUE(second.waitFor("OnPoweredDown"));

    std::vector<std::string> seen = first.names();
    // Power-up reports its progress at least once.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "OnPoweringUp");
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    // Powering off reports the scanner gone, then powered down.
    EXPECT_EQ(seen, (std::vector<std::string>{"OnPoweringUp", "OnConnected", "OnPoweredUp", "OnReadying",
                                              "OnReadyToProcess", "OnIdle", "OnDisconnected", "OnPoweredDown"}));
    EXPECT_EQ(first.names(), second.names());
    {
        std::lock_guard<std::mutex> lock(RecordingSink::orderLock());
        const auto& order = RecordingSink::order();
        for (size_t i = 0; i + 1 < order.size(); i += 2) {
            EXPECT_EQ(order[i].substr(0, 6), "first ") << i;
            EXPECT_EQ(order[i + 1].substr(0, 7), "second ") << i;
        }
    }

    wrapper.reset();
    // The library's and the manager's threads are gone with the handle.
    for (int i = 0; i < 100 && threadNames().size() > threadsBefore; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_LE(threadNames().size(), threadsBefore) << ::testing::PrintToString(threadNames());
}

// ---- against the fake device manager ----

class WrapperOnFakeManager : public WrapperTest {
protected:
    void SetUp() override {
        WrapperTest::SetUp();
        fakeManager_ = std::make_unique<demo_testing::FakeManagerScope>(folder_.file("managers"));
    }
    void TearDown() override {
        wrapper_.reset();
        fakeManager_.reset();
        WrapperTest::TearDown();
    }
    void open() {
        wrapper_ = std::make_unique<Prandek>(&sink_);
        ASSERT_GT(wrapper_->HandleValue(), 0);
        handle_ = wrapper_->Handle();
    }
    void powerUpAndReady(uint32_t devicesFitted = 0) {
        using namespace zqlink;
        EventPoweredUp poweredUp{};
        poweredUp.id = E_POWEREDUP;
        poweredUp.devicesFitted = devicesFitted;
        {
            std::lock_guard<std::mutex> guard(fakemgr::control().lock);
            fakemgr::control().replies[M_POWERUP] = {fakemgr::recordOf(poweredUp)};
            fakemgr::control().replies[M_READYTOPROCESS] = {fakemgr::eventRecord(E_READYTOPROCESS)};
        }
        ASSERT_EQ(ZQPowerUp(handle_), 0);
        ASSERT_TRUE(sink_.waitFor("OnPoweredUp"));
        ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
        ASSERT_TRUE(sink_.waitFor("OnReadyToProcess"));
        sink_.clear();
    }
    void post(const fakemgr::Record& record, const std::string& sinkOperation) {
        ASSERT_TRUE(fakemgr::control().postEvent(record));
        ASSERT_TRUE(sink_.waitFor(sinkOperation, 5s)) << sinkOperation;
    }

    std::unique_ptr<demo_testing::FakeManagerScope> fakeManager_;
    RecordingSink sink_{"sink"};
    std::unique_ptr<Prandek> wrapper_;
    PrandekHandle* handle_ = nullptr;
};

TEST_F(WrapperOnFakeManager, TheDeviceTypeComesFromTheDeviceFile) {
    struct Case {
        const char* file;  // null: no file
        uint32_t type;
    };
    const Case cases[] = {{nullptr, ZQ_DEVICE_QUINDLE},
                          {"[OSTREL]\r\nDEVICE=0\r\n", ZQ_DEVICE_QUINDLE},
                          {"[OSTREL]\r\nDEVICE=1\r\n", ZQ_DEVICE_DERIDEZODARUD},
                          {"[OSTREL]\r\nDEVICE=-3\r\n", ZQ_DEVICE_DERIDEZODARUD}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "no file");
        if (c.file) writeFile(folder_.file("OstrelIdentifier.ini"), c.file);
        open();
        EXPECT_EQ(handle_->deviceType, c.type);
        wrapper_.reset();
    }
}

TEST_F(WrapperOnFakeManager, AnOpenRefusedByTheManagerLeavesAHarmlessWrapper) {
    fakemgr::control().initResult = -1011;
    auto wrapper = std::make_unique<Prandek>(&sink_);
    EXPECT_EQ(wrapper->HandleValue(), -1011);
    EXPECT_EQ(wrapper->Handle(), nullptr);
    EXPECT_EQ(wrapper->GetCodeLine1(), "");
    wrapper.reset();
    EXPECT_TRUE(sink_.names().empty());
    EXPECT_TRUE(fakemgr::control().takeMethods().empty());
}

TEST_F(WrapperOnFakeManager, EachEventReachesItsSinkOperationAndTheUninstalledOnesNone) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(powerUpAndReady());
    // Events the wrapper does not install first: the installed ones after them
    // show they were dispatched.
    for (uint32_t id : {E_DOCIMAGESNIPPETCOMPLETE, E_WARNING, E_NVMREADCOMPLETE, E_MAKEREADYTOFLOWCOMPLETE}) {
        ASSERT_TRUE(fakemgr::control().postEvent(fakemgr::eventRecord(id, eventWriteSize(id))));
    }
    const std::pair<uint32_t, const char*> events[] = {
        {E_DOCREADCOMPLETE, "OnDocReadComplete"},     {E_DOCIMAGECOMPLETE, "OnDocImageComplete"},
        {E_PROCESSDOCCOMPLETE, "OnDocComplete"},      {E_EXCEPTIONINPROGRESS, "OnExceptionInProgress"},
        {E_EXCEPTIONCOMPLETE, "OnExceptionComplete"}, {E_HOPPEREMPTY, "OnHopperEmpty"},
        {E_FLOWSTOPPED, "OnFlowStopped"},             {E_DISCONNECTED, "OnDisconnected"},
        {E_CONNECTED, "OnConnected"},
    };
    for (const auto& [id, operation] : events) {
        ASSERT_NO_FATAL_FAILURE(post(fakemgr::eventRecord(id, eventWriteSize(id)), operation));
    }
    ASSERT_TRUE(fakemgr::control().postEvent(fakemgr::eventRecord(E_MACHINEDEAD, eventWriteSize(E_MACHINEDEAD))));
    // A method the state refuses comes back as a state exception with its
    // three texts.
    ASSERT_EQ(ZQPowerUp(handle_), 0);
    ASSERT_TRUE(sink_.waitForPrefix("OnStateException:", 5s)) << ::testing::PrintToString(sink_.names());
    std::vector<std::string> seen = sink_.names();
    const auto refused = std::find_if(seen.begin(), seen.end(),
                                      [](const std::string& name) { return name.rfind("OnStateException:", 0) == 0; });
    EXPECT_NE(refused->find("|M_POWERUP|M_POWERUP method illegal during state "), std::string::npos) << *refused;
    for (const char* never : {"OnMachineDead", "OnWarning"}) {
        EXPECT_EQ(std::count(seen.begin(), seen.end(), never), 0) << never;
    }
    std::vector<std::string> installed;
    for (const auto& [id, operation] : events) installed.push_back(operation);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + static_cast<long>(installed.size())), installed);
}

TEST_F(WrapperOnFakeManager, AccessorsPassTheirTextsWhole) {
    // No device: every text is empty.
    Prandek* none = nullptr;
    {
        fakemgr::control().initResult = -1011;
        Prandek refused(&sink_);
        none = &refused;
        for (const std::string& text : {none->GetExceptionCode(), none->GetCodeLine1(), none->GetCodeLine2(),
                                        none->GetCodeLine3(), none->GetTrkBaseConfigPath(),
                                        none->GetTrkBaseWritePath(), none->GetSerialNumber()}) {
            EXPECT_EQ(text, "");
        }
        fakemgr::control().initResult = 0;
    }

    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(powerUpAndReady());
    using namespace zqlink;
    EventDocReadComplete read{};
    read.id = E_DOCREADCOMPLETE;
    read.docId = 7;
    const std::string longest(sizeof read.read.reader[0].codeLine, '8');
    std::memcpy(read.read.reader[0].codeLine, longest.data(), longest.size());
    std::memcpy(read.read.reader[2].codeLine, "<3>", 3);
    std::string code1, code2, code3;
    ASSERT_NO_FATAL_FAILURE(post(fakemgr::recordOf(read), "OnDocReadComplete"));
    EXPECT_EQ(wrapper_->GetCodeLine1(), longest);
    EXPECT_EQ(wrapper_->GetCodeLine2(), "");
    EXPECT_EQ(wrapper_->GetCodeLine3(), "<3>");

    const std::string folder = "/" + std::string(700, 'w') + "/";
    ASSERT_EQ(setZQpupTrkBaseWritePath(handle_, folder.c_str()), 0);
    EXPECT_EQ(wrapper_->GetTrkBaseWritePath(), folder);

    for (int n = 1; n <= 4; ++n) {
        wrapper_->EnableEndorserLine(n);
        EXPECT_EQ(getZQiEndorserLines(handle_), (1 << n) - 1) << n;
    }
    wrapper_->SetEndorseLine(2, "SECOND");
    wrapper_->SetEndorseLine(5, "NOWHERE");
    wrapper_->SetNextEndorseLine(4, "NEXT");
    char text[128] = {};
    getZQpEndRearLine2(handle_, text, sizeof text);
    EXPECT_STREQ(text, "SECOND");
    for (auto getter : {getZQpEndRearLine1, getZQpEndRearLine3, getZQpEndRearLine4}) {
        getter(handle_, text, sizeof text);
        EXPECT_STREQ(text, "");
    }
    getZQnextEndRearLine4(handle_, text, sizeof text);
    EXPECT_STREQ(text, "NEXT");
}

// The image rings and slot table, as a manager creates them.
struct Rings {
    static constexpr uint64_t kSlotSize = 65536;
    platform::Handle mappings[kImageTypeCount];
    platform::MappedView views[kImageTypeCount];
    platform::Handle tableMapping;
    platform::MappedView tableView;

    Rings() {
        for (uint32_t type : kImageRingOrder) {
            mappings[type] = platform::createFileMapping(2 * kSlotSize, imageRingName(type));
            views[type] = platform::MappedView::map(mappings[type]);
        }
        tableMapping = platform::createFileMapping(kOimSlotTableSize, kOimSlotTableName);
        tableView = platform::MappedView::map(tableMapping);
    }
    ImageSlotTable* table() { return static_cast<ImageSlotTable*>(tableView.data()); }
    uint8_t* at(uint32_t type, uint64_t offset) { return static_cast<uint8_t*>(views[type].data()) + offset; }
};

TEST_F(WrapperOnFakeManager, CopyImagesTakesEachKindIntoItsEmptySlot) {
    Rings rings;
    // The eight kinds in the entry's slot order, with their sizes.
    const uint32_t kinds[kImageSlotCount] = {kImageFront1, kImageFront2, kImageRear1,         kImageRear2,
                                             kImageFront3, kImageFrontColourBmp, kImageRearColourBmp,
                                             kImageFrontUvBmp};
    const int32_t sizes[kImageSlotCount] = {5000, 0, 300, 40, 1, 2000, 77, 64};  // front 2 absent
    for (int slot = 0; slot < kImageSlotCount; ++slot) {
        rings.table()->entry[1][kinds[slot]] = {static_cast<uint32_t>(sizes[slot]), Rings::kSlotSize, {}};
        for (int32_t i = 0; i < sizes[slot]; ++i) *rings.at(kinds[slot], Rings::kSlotSize + i) = static_cast<uint8_t>(slot * 31 + i);
    }
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(powerUpAndReady(kDevicesFittedImageCapable));

    Entry entry;
    sink_.onImageComplete = [&](PrandekHandle*) { wrapper_->CopyImages(&entry); };
    EventDocImageComplete first{};
    first.id = E_DOCIMAGECOMPLETE;
    first.docId = 3;
    for (int slot = 0; slot < kImageSlotCount; ++slot) {
        if (sizes[slot] > 0 && slot != kSlotRear2) setDocImageRef(first, kinds[slot], {1, static_cast<uint32_t>(sizes[slot])});
    }
    LogCapture log;
    ASSERT_NO_FATAL_FAILURE(post(fakemgr::recordOf(first), "OnDocImageComplete"));
    for (int slot = 0; slot < kImageSlotCount; ++slot) {
        SCOPED_TRACE(slot);
        if (sizes[slot] == 0 || slot == kSlotRear2) {
            EXPECT_EQ(entry.Buffer(slot), nullptr);
            EXPECT_EQ(entry.Size(slot), 0);
            continue;
        }
        ASSERT_EQ(entry.Size(slot), sizes[slot]);
        EXPECT_EQ(std::memcmp(entry.Buffer(slot), rings.at(kinds[slot], Rings::kSlotSize), sizes[slot]), 0);
    }
    const std::vector<std::string> lines = log.lines();
    const auto copied = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& line) { return line.rfind("Copying image data: ", 0) == 0; });
    ASSERT_NE(copied, lines.end());
    EXPECT_EQ(copied->rfind("Copying image data: F1[5000 @", 0), 0u) << *copied;
    EXPECT_NE(copied->find("] F2[0 @0] R1[300 @"), std::string::npos) << *copied;
    EXPECT_NE(copied->find("] R2[0 @0] S[1 @"), std::string::npos) << *copied;
    EXPECT_NE(copied->find("] F4[2000 @"), std::string::npos) << *copied;
    EXPECT_NE(copied->find("] R3[77 @"), std::string::npos) << *copied;
    EXPECT_NE(copied->find("] F5[64 @"), std::string::npos) << *copied;

    // A second image event for the document fills only what is missing.
    const uint8_t* front = entry.Buffer(kSlotFront1);
    std::memset(rings.at(kImageFront1, Rings::kSlotSize), 0xEE, 16);
    EventDocImageComplete second{};
    second.id = E_DOCIMAGECOMPLETE;
    second.docId = 3;
    setDocImageRef(second, kImageFront1, {1, 5000});
    setDocImageRef(second, kImageRear2, {1, 40});
    sink_.clear();
    ASSERT_NO_FATAL_FAILURE(post(fakemgr::recordOf(second), "OnDocImageComplete"));
    EXPECT_EQ(entry.Buffer(kSlotFront1), front);
    EXPECT_NE(entry.Buffer(kSlotFront1)[0], 0xEE);
    EXPECT_EQ(entry.Size(kSlotRear2), 40);
}

}  // namespace
