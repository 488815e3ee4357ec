#include "tests/scanner_session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/ini_file.h"
#include "platform/kernel_objects.h"

namespace e2e {

namespace {

constexpr const char* kDumpEvent = "Global\\DUMPTRACEEVENT";
constexpr const char* kDumpDoneEvent = "Global\\DUMPTRACEEVENTDONE";
constexpr uint32_t kDumpWaitMs = 10000;
constexpr std::size_t kTraceTailLines = 60;

#define E2E_NOTE(name) [](PrandekHandle*) { EventRecorder::instance().note(name); }

ZQCallbackTable callbackTable() {
    ZQCallbackTable t{};
    t.size = ZQ_CALLBACK_TABLE_SIZE;
    t.Connected = E2E_NOTE("Connected");
    t.Disconnected = E2E_NOTE("Disconnected");
    t.ExceptionComplete = E2E_NOTE("ExceptionComplete");
    t.ExceptionInProgress = E2E_NOTE("ExceptionInProgress");
    t.Idle = E2E_NOTE("Idle");
    t.MachineDead = E2E_NOTE("MachineDead");
    t.PoweredDown = E2E_NOTE("PoweredDown");
    t.PoweredUp = E2E_NOTE("PoweredUp");
    t.PoweringUp = E2E_NOTE("PoweringUp");
    t.Readying = E2E_NOTE("Readying");
    t.ReadyToProcess = E2E_NOTE("ReadyToProcess");
    t.Warning = E2E_NOTE("Warning");
    t.StateException = [](PrandekHandle*, const char*, const char*, const char*) {
        EventRecorder::instance().note("StateException");
    };
    return t;
}

ZQMtrCallbackTable mtrTable() {
    ZQMtrCallbackTable t{};
    t.size = ZQ_MTR_CALLBACK_TABLE_SIZE;
    t.MTREntered = E2E_NOTE("MTREntered");
    t.MTRExited = E2E_NOTE("MTRExited");
    t.MTRResponseBinary = E2E_NOTE("MTRResponseBinary");
    return t;
}

#undef E2E_NOTE

}  // namespace

EventRecorder& EventRecorder::instance() {
    static EventRecorder recorder;
    return recorder;
}

void EventRecorder::note(const char* name) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        events_.emplace_back(name);
    }
    changed_.notify_all();
}

std::vector<std::string> EventRecorder::events() const {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
}

void EventRecorder::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    events_.clear();
}

std::size_t EventRecorder::count(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), name));
}

bool EventRecorder::waitFor(const std::string& name, std::size_t times, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] {
        return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), name)) >= times;
    });
}

Watchdog::Watchdog(std::string what, std::chrono::milliseconds limit) {
    thread_ = std::thread([this, what = std::move(what), limit] {
        std::unique_lock<std::mutex> guard(lock_);
        if (!done_.wait_for(guard, limit, [this] { return disarmed_; })) {
            std::fprintf(stderr, "FAILED: %s did not return within %lld ms\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::_Exit(EXIT_FAILURE);
        }
    });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        disarmed_ = true;
    }
    done_.notify_all();
    thread_.join();
}

void useSimulatedKit() {
    static const bool done = [] {
        const std::filesystem::path file =
            std::filesystem::temp_directory_path() / ("zq_e2e_settings_" + std::to_string(::getpid()) + ".ini");
        std::ofstream out(file, std::ios::trunc);
        out << "[SOFTWARE\\MIREVALE\\Quindle]\nUsbDriver=sz:simulator\n";
        out.close();
        ::setenv("ZQ_SETTINGS_FILE", file.c_str(), 1);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove(std::filesystem::temp_directory_path() /
                                        ("zq_e2e_settings_" + std::to_string(::getpid()) + ".ini"),
                                    ignored);
        });
        return true;
    }();
    (void)done;
}

void ScannerSession::SetUp() {
    useSimulatedKit();
    // A folder no earlier process can have left behind: process ids come
    // round again, and a run that was killed or crashed never removed its
    // folder, whose image groups a new session would otherwise append to.
    static int counter = 0;
    std::string pattern = (std::filesystem::temp_directory_path() /
                           ("zq_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_XXXXXX"))
                              .string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
    write_ = pattern;
    scanner().reset();
    scanner().attach(sim::ScannerFunction::TrackController);
    EventRecorder::instance().clear();
}

void ScannerSession::TearDown() {
    if (handle_ != nullptr) close();
    scanner().reset();
    std::error_code ignored;
    std::filesystem::remove_all(write_, ignored);
}

void ScannerSession::open() {
    const intptr_t result = ZQOpenHandleEx(ZQ_DEVICE_QUINDLE, write_.c_str(), write_.c_str(), 0);
    ASSERT_GT(result, 0) << "open failed: " << result;
    handle_ = reinterpret_cast<PrandekHandle*>(result);
    const ZQCallbackTable table = callbackTable();
    ASSERT_EQ(ZQSetCallBacks(handle_, &table), 0);
    const ZQMtrCallbackTable mtr = mtrTable();
    ASSERT_EQ(ZQQHVMTRC(handle_, &mtr), 0);
    EventRecorder::instance().clear();
}

void ScannerSession::close() {
    PrandekHandle* handle = handle_;
    handle_ = nullptr;
    Watchdog watchdog("ZQCloseHandle", kCloseLimit);
    ZQCloseHandle(handle);
}

void ScannerSession::powerUp() {
    ASSERT_EQ(ZQPowerUp(handle_), 0);
    if (EventRecorder::instance().waitFor("PoweredUp")) return;
    // The manager's own account of where it stopped.
    const auto lines = dumpTrace();
    std::string tail;
    for (std::size_t i = lines.size() > kTraceTailLines ? lines.size() - kTraceTailLines : 0; i < lines.size(); ++i)
        tail += lines[i] + "\n";
    FAIL() << "no PoweredUp; events " << ::testing::PrintToString(EventRecorder::instance().events())
           << "\ntrace:\n" << tail;
}

void ScannerSession::readyWithImages(const std::string& imageIni, const char* imageModuleType,
                                     const std::map<std::string, std::string>& track) {
    const std::string device = (write_ / "bin" / "DEVICE.INI").string();
    // Under the thread sanitizer, with a second test beside it, a colour
    // document takes seconds from the feed request to its feed: these
    // scenarios are about the images, so no document wait may end them.
    for (const char* key : {"NoFeedTimeoutNolvan", "NoFeedTimeout", "NoReadTimeout", "NoImageTimeout", "NoPocketTimeout"})
        platform::ini::writeString("Track", key, "20000", device.c_str());
    for (const auto& [key, value] : track) platform::ini::writeString("Track", key.c_str(), value.c_str(), device.c_str());
    if (imageModuleType != nullptr) platform::ini::writeString("Model", "ImageModuleType", imageModuleType, device.c_str());
    platform::ini::flush(device.c_str());
    const auto reader = write_ / "reader.ini";
    std::ofstream(reader) << "[READER2]\nREADERID=10\n[READER3]\nREADERID=10\n[PAPERHANDLING]\n"
                             "ENABLEHOPPEREMPTYEVENT=1\nDISABLESTARTBUTTON=1\n";
    setZQiRdrFontLoadPath(handle_, reader.c_str());
    ASSERT_NO_FATAL_FAILURE(powerUp());
    const auto image = write_ / "image.ini";
    std::ofstream(image) << imageIni;
    ASSERT_EQ(setZQiImgCarSetupFilePath(handle_, image.c_str()), 0);
    EventRecorder::instance().clear();
    ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess"));
}

std::vector<std::string> ScannerSession::dumpTrace() {
    platform::Handle dump = platform::createEvent(false, false, kDumpEvent);
    platform::Handle done = platform::createEvent(false, false, kDumpDoneEvent);
    EXPECT_TRUE(dump && done);
    if (!dump || !done) return {};
    platform::setEvent(dump);
    EXPECT_EQ(platform::waitOne(done, kDumpWaitMs), platform::kWaitObject0);
    // The dump's name carries the time to the second; the newest is the last
    // one written.
    std::filesystem::path newest;
    std::filesystem::file_time_type newestTime{};
    for (const auto& entry : std::filesystem::directory_iterator(write_ / "Quindle" / "Traces")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("WManager", 0) != 0) continue;
        if (newest.empty() || entry.last_write_time() >= newestTime) {
            newest = entry.path();
            newestTime = entry.last_write_time();
        }
    }
    EXPECT_FALSE(newest.empty()) << "no trace dump";
    std::vector<std::string> lines;
    std::ifstream in(newest, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> ScannerSession::stateChanges(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines)
        if (line.find(" To ") != std::string::npos && line.find("ST_TC_") != std::string::npos) out.push_back(line);
    return out;
}

std::vector<std::string> ScannerSession::iniSection(const std::filesystem::path& file, const std::string& section) {
    return iniSectionLines(file, section);
}

std::vector<std::string> iniSectionLines(const std::filesystem::path& file, const std::string& section) {
    std::ifstream in(file);
    std::vector<std::string> out;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            inside = line == "[" + section + "]";
            continue;
        }
        if (inside && !line.empty()) out.push_back(line);
    }
    return out;
}

std::size_t ScannerSession::commandsSent(uint8_t opcode) const {
    std::size_t n = 0;
    for (const auto& setup : scanner().setupPackets(sim::ScannerFunction::TrackController))
        n += setup.bRequest == opcode;
    return n;
}

}  // namespace e2e
