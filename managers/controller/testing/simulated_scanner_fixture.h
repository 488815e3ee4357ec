// Test support: the track controller's real command path against the
// simulated scanner. The fixture gives a test
//   - a write root of its own with the shipped firmware, logic and table
//     files in "\BIN\", where the loaders and DownloadFile look for them,
//   - a settings file that makes the transport load libkvdriver_sim.so from
//     the program's own folder (ZQ_SETTINGS_FILE),
//   - the transport's environment (this fixture's trace and shutdown event),
//   - the real TrackCommandThread over usbTrackTransport(), with real buffer
//     queues and inter-thread semaphores,
//   - the simulator reset, with both functions attached (the track controller
//     first, so that it is the accepted one),
//   - on request, a CWController over the same queues, so that its device
//     operations reach the scanner through the same thread.
// Teardown ends the thread, cancels the transfers, closes and unloads the kit.
//
// The simulator and the transport are process-wide: one fixture at a time.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/commands/command_records.h"
#include "managers/controller/commands/track_command_context.h"
#include "managers/controller/commands/track_command_dispatcher.h"
#include "managers/controller/controller_test_fixture.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/controller/usb/usb_transport.h"
#include "managers/controller/usb/wire.h"
#include "managers/controller/w_controller.h"
#include "managers/shell/application_settings.h"
#include "managers/shell/wc_trace.h"
#include "platform/ini_file.h"
#include "platform/kernel_objects.h"
#include "platform/timing.h"
#include "sim/usb_scanner/simulated_scanner.h"

#ifndef ZQ_FIRMWARE_DIR
#error "ZQ_FIRMWARE_DIR must name managers/resources/firmware"
#endif

namespace kvmgr::testing {

// Bounds of the fixture's own waits; they only end a test that would otherwise
// hang. Most answers take microseconds, but a command's answer may follow
// thousands of round trips through the simulated scanner's threads (a
// calibration that never settles runs 2000 steps): under a sanitizer on a busy
// two-core host, more than a minute.
inline constexpr uint32_t kSimAnswerWaitMs = 300000;
inline constexpr uint32_t kSimCallbackWaitMs = 5000;
inline constexpr uint32_t kSimInitWaitMs = 10000;
inline constexpr uint32_t kSimPollMs = 2;

// One result record of Endpoint0In.
struct SimAnswer {
    bool answered = false;
    uint32_t id = 0;
    TcResult result{};
    std::vector<uint8_t> data;  // from result byte 7 on
};

// Fills a command record after its id.
using SimParams = std::function<void(std::span<uint8_t> item)>;

class SimulatedScannerFixture : public ::testing::Test {
protected:
    static constexpr auto TC = sim::ScannerFunction::TrackController;
    static constexpr auto TEB = sim::ScannerFunction::EndorserBoard;

    SimulatedScannerFixture() : queues_(BufQueMgrOptions{false}), scanner_(sim::SimulatedScanner::instance()) {
        trace_.setStopped(false);
        EXPECT_TRUE(semaphores_.create());
        shutdown_ = platform::createEvent(true, false);
        stop_ = StopSignal{&shutdown_, nullptr};
        root_ = std::filesystem::temp_directory_path() /
                ("simscan_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
        // A folder an earlier process of the same number left behind would
        // hand this one its files.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "BIN");
        std::filesystem::create_directories(root_ / "Quindle");
        for (const auto& entry : std::filesystem::directory_iterator(ZQ_FIRMWARE_DIR))
            if (entry.is_regular_file() && entry.path().extension() != ".md")
                std::filesystem::copy_file(entry.path(), root_ / "BIN" / entry.path().filename());
        std::ofstream(root_ / "settings.ini") << "[SOFTWARE\\MIREVALE\\Quindle]\nUsbDriver=sz:simulator\n";
        ::setenv("ZQ_SETTINGS_FILE", (root_ / "settings.ini").c_str(), 1);
        platform::ini::clearCache();

        ctx_.transport = &usbTrackTransport();
        ctx_.trace = &trace_;
        ctx_.queues = &queues_;
        ctx_.stop = &stop_;
        ctx_.setWriteRoot(root_.string());
        // The loads wait for the flash; the simulator needs no time, so the
        // waits are recorded instead.
        ctx_.sleep = [this](uint32_t ms) {
            std::lock_guard guard(lock_);
            commandSleeps_.push_back(ms);
        };
        ctx_.print = [this](std::string_view text) {
            std::lock_guard guard(lock_);
            printed_ += text;
        };
    }

    ~SimulatedScannerFixture() override {
        stop();
        controller_.reset();
        ::unsetenv("ZQ_SETTINGS_FILE");
        platform::ini::clearCache();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    void SetUp() override { start(); }
    void TearDown() override { stop(); }

    // Power-on state, both functions attached, the thread running and the
    // transport up with both arrivals delivered.
    void start(bool attachBoard = true) {
        scanner_.reset();
        usb::ResetTransportForTesting();
        usb::SetKitLibraryPathForTesting({});
        ASSERT_TRUE(usb::KitLibraryPath().ends_with(usb::kKitSimulatorLibraryName)) << usb::KitLibraryPath();
        usb::SetTransportEnvironment({&trace_, &shutdown_});
        scanner_.attach(TC);
        if (attachBoard) scanner_.attach(TEB);
        running_ = true;
        thread_ = std::thread([this] { TrackCommandThread(ctx_, semaphores_, shutdown_); });
        ASSERT_TRUE(waitUntil([] { return usb::UsbInitialised(); }, kSimInitWaitMs));
        ASSERT_TRUE(sim::waitForKitCallbacks(kSimCallbackWaitMs));
        ASSERT_TRUE(usb::DeviceIsAttached());
        ASSERT_EQ(usb::TebAttached(), attachBoard);
        scanner_.clearTransfers();
    }

    void stop() {
        if (!running_) return;
        running_ = false;
        platform::setEvent(shutdown_);
        usb::CancelTransfers();
        thread_.join();
        usb::DriverUninit();
        usb::UnloadDriverKit();
        usb::SetTransportEnvironment({});
        usb::ResetTransportForTesting();
        scanner_.reset();
        platform::resetEvent(shutdown_);
    }

    // ---- Track commands straight into Endpoint0Out -------------------------------
    using Params = SimParams;

    // Posts one command record (id at 0, the rest zero unless params fills it)
    // without waiting for its answer.
    void post(uint32_t id, const Params& params = {}) {
        uint8_t* item = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (item = queues_.openNewBufQue(BufQueId::Endpoint0Out)) != nullptr; },
                              kSimAnswerWaitMs));
        std::memset(item, 0, kCommandItemSize);
        wire::storeLe32(item, id);
        if (params) params(std::span<uint8_t>(item, kCommandItemSize));
        ASSERT_TRUE(publishBufQue(queues_, BufQueId::Endpoint0Out,
                                  semaphores_.get(InterThreadSem::Sem1TrackCommandAvail)));
    }

    // The answer of the oldest command posted.
    SimAnswer answer(uint32_t waitMs = kSimAnswerWaitMs) {
        SimAnswer a;
        if (platform::waitOne(semaphores_.get(InterThreadSem::Sem2TrackResponseAvail), waitMs) !=
            platform::kWaitObject0)
            return a;
        const uint8_t* item = queues_.openOldestBufQue(BufQueId::Endpoint0In);
        if (item == nullptr) return a;
        TrackResultHeader header{};
        std::memcpy(&header, item, sizeof header);
        a.answered = true;
        a.id = header.id;
        a.result = header.result;
        const auto size = static_cast<std::size_t>(queues_.getBufSize(BufQueId::Endpoint0In));
        a.data.assign(item + kResultDataOffset, item + size);
        queues_.closeOldestBufQue(BufQueId::Endpoint0In);
        queues_.freeOldestBufQue(BufQueId::Endpoint0In);
        return a;
    }

    SimAnswer run(uint32_t id, const Params& params = {}) {
        post(id, params);
        return answer();
    }
    SimAnswer run(TcId id, const Params& params = {}) { return run(static_cast<uint32_t>(id), params); }

    // TC_XFER_FILE of a file type with a Windows-style path.
    SimAnswer transferFile(TcFileType type, const std::string& path) {
        return run(TcId::TC_XFER_FILE, [&](std::span<uint8_t> c) {
            wire::storeLe32(c.data() + 4, static_cast<uint32_t>(type));
            std::memcpy(c.data() + 8, path.c_str(), std::min(path.size(), c.size() - 9));
        });
    }

    // ---- The controller ---------------------------------------------------------------
    CWController& controller() {
        if (!controller_) {
            ControllerContext context;
            context.queues = &queues_;
            context.semaphores = &semaphores_;
            context.shutdownEvent = &shutdown_;
            context.trace = &trace_;
            context.peers = &peers_;
            context.writeRoot = root_.string();
            context.snapshotSettings = [this](ApplicationSettings& s) { s = *settings_; };
            context.sleep = [this](uint32_t ms) {
                std::lock_guard guard(lock_);
                controllerSleeps_.push_back(ms);
            };
            context.documentParameters = [this](uint8_t* out, bool& fromStartFlow) {
                std::memcpy(out, &documentArea_, sizeof documentArea_);
                fromStartFlow = documentAreaFromStartFlow_;
            };
            settings_ = std::make_unique<ApplicationSettings>();
            std::memset(settings_.get(), 0, sizeof *settings_);
            controller_ = std::make_unique<CWController>(std::move(context));
            EXPECT_TRUE(controller_->createMethodSemaphores());
        }
        return *controller_;
    }
    uint32_t exceptionCode() {
        uint32_t type = 0, device = 0, code = 0;
        controller().GetException(type, device, code);
        return code;
    }

    // ---- Files ------------------------------------------------------------------------
    std::filesystem::path binFile(const std::string& name) const { return root_ / "BIN" / name; }
    // The Windows-style path a command carries for a file of "\BIN\".
    std::string binPath(const std::string& name) const { return ctx_.binPath(name); }
    void writeBinFile(const std::string& name, const std::string& text) {
        std::ofstream(binFile(name), std::ios::binary) << text;
        platform::ini::clearCache();
    }
    static std::vector<uint8_t> readFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    // ---- Trace and console ----------------------------------------------------------
    // Trace lines so far without their time field; only those not seen before.
    std::vector<std::string> newLines() {
        StringTraceDumpSink sink;
        trace_.writeRecords(sink);
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = sink.text.find("\r\n", start)) != std::string::npos; start = end + 2) {
            std::string line = sink.text.substr(start, end - start);
            lines.push_back(line.size() > 10 ? line.substr(10) : line);
        }
        std::vector<std::string> fresh(lines.begin() + static_cast<long>(std::min(seen_, lines.size())),
                                       lines.end());
        seen_ = lines.size();
        return fresh;
    }
    static std::size_t countContaining(const std::vector<std::string>& lines, const std::string& text) {
        std::size_t n = 0;
        for (const std::string& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    std::string takePrinted() {
        std::lock_guard guard(lock_);
        return std::exchange(printed_, {});
    }

    static bool waitUntil(const std::function<bool()>& ready, uint32_t timeoutMs) {
        const uint64_t end = platform::tickCount64() + timeoutMs;
        while (!ready()) {
            if (platform::tickCount64() >= end) return false;
            platform::sleepMs(kSimPollMs);
        }
        return true;
    }

    static int& counter() {
        static int n = 0;
        return n;
    }

    WCTrace trace_;
    CBufQueMgr queues_;
    InterThreadSemaphores semaphores_;
    platform::Handle shutdown_;
    StopSignal stop_;
    TrackCommandContext ctx_;
    sim::SimulatedScanner& scanner_;
    std::filesystem::path root_;
    RecordingPeers peers_;
    std::unique_ptr<ApplicationSettings> settings_;
    // The method handling's document parameter area as the controller sees it.
    zqlink::EndorsementParams documentArea_{};
    bool documentAreaFromStartFlow_ = false;
    std::unique_ptr<CWController> controller_;
    std::mutex lock_;
    std::string printed_;
    std::vector<uint32_t> commandSleeps_;
    std::vector<uint32_t> controllerSleeps_;
    std::size_t seen_ = 0;

private:
    std::thread thread_;
    bool running_ = false;
};

}  // namespace kvmgr::testing
