// Test support for the track controller: a controller wired to real buffer
// queues and inter-thread semaphores, a small stand-in for the track-command
// thread that answers each command record with a scripted result record, a
// recording peer, a temporary write root and the trace read back as lines.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/commands/command_records.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/controller/w_controller.h"
#include "managers/shell/storage_bridge.h"
#include "managers/shell/wc_trace.h"
#include "platform/ini_file.h"
#include "platform/timing.h"

namespace kvmgr::testing {

// What the stand-in answers: the result and the bytes from result byte 7 on.
struct ScriptedReply {
    // Bytes placed after the command id in the response. Left alone, it is a zero-initialised
    // TcResult, which is also what a command gets when no script is set.
    TcResult result{};
    // Copied in from kResultDataOffset on. Bytes past the end of the item are cut off, and those
    // not supplied stay zero.
    std::vector<uint8_t> data;
    // Slept after the command has been recorded and before a response buffer is claimed, so a test
    // can see the command in commands() while the controller is still waiting for its answer.
    uint32_t delayMs = 0;
};

// Takes one command at a time from Endpoint0Out, asks the script for a reply and puts it in
// Endpoint0In, releasing the response semaphore once per reply. It keeps references to the queues
// and semaphores, so it has to be destroyed before them.
class FakeCommandThread {
public:
    using Script = std::function<ScriptedReply(const std::vector<uint8_t>& command)>;

    FakeCommandThread(CBufQueMgr& queues, const InterThreadSemaphores& semaphores)
        : queues_(queues), semaphores_(semaphores), stop_(platform::createEvent(true, false)) {
        // Started in the constructor body, when the members that run() uses have already been
        // initialised.
        thread_ = std::thread([this] { run(); });
    }
    // Joins after setting the stop event. A command being served is finished first, including its
    // delay.
    ~FakeCommandThread() {
        platform::setEvent(stop_);
        thread_.join();
    }
    // Takes effect from the next command. run() calls the script with the same non-recursive mutex
    // held, so a script must not call setScript(), commands() or commandIds() itself, or it would
    // deadlock.
    void setScript(Script script) {
        std::lock_guard<std::mutex> lock(lock_);
        script_ = std::move(script);
    }
    // Returns a copy, so the caller can walk it while the thread goes on appending.
    std::vector<std::vector<uint8_t>> commands() const {
        std::lock_guard<std::mutex> lock(lock_);
        return commands_;
    }
    // The id is the little-endian word in the first four bytes of each command. No lock is taken
    // here, because commands() takes it and hands back a copy.
    std::vector<uint32_t> commandIds() const {
        std::vector<uint32_t> ids;
        for (const auto& c : commands()) ids.push_back(wire::loadLe32(c.data()));
        return ids;
    }

private:
    void run() {
        const platform::Handle& avail = semaphores_.get(InterThreadSem::Sem1TrackCommandAvail);
        for (;;) {
            // Index 0 is the command semaphore. Any other outcome, whether the stop event or a
            // failed wait, ends the thread.
            if (platform::waitAny({&avail, &stop_}, platform::kInfinite) != platform::kWaitObject0) return;
            uint8_t* item = queues_.openOldestBufQue(BufQueId::Endpoint0Out);
            // A release without a queued item gets no response; the loop simply waits again.
            if (item == nullptr) continue;
            // The whole item is copied because its buffer goes back to the queue before the script
            // runs.
            std::vector<uint8_t> command(item, item + kEndpoint0ItemBytes);
            queues_.closeOldestBufQue(BufQueId::Endpoint0Out);
            queues_.freeOldestBufQue(BufQueId::Endpoint0Out);
            ScriptedReply reply;
            {
                std::lock_guard<std::mutex> lock(lock_);
                commands_.push_back(command);
                if (script_) reply = script_(command);
            }
            // Outside the lock, so that a long delay does not block commands() or setScript().
            if (reply.delayMs != 0) platform::sleepMs(reply.delayMs);
            uint8_t* out;
            while ((out = queues_.openNewBufQue(BufQueId::Endpoint0In)) == nullptr) platform::sleepMs(1);
            // Clears the entire item first, so that nothing from an earlier use of the buffer can
            // pass for reply data.
            std::memset(out, 0, kEndpoint0ItemBytes);
            // The response starts with the id of the command it answers.
            std::memcpy(out, command.data(), 4);
            std::memcpy(out + 4, &reply.result, sizeof reply.result);
            // Skipped for empty data, whose pointer may be null and must not be given to memcpy.
            if (!reply.data.empty())
                std::memcpy(out + kResultDataOffset, reply.data.data(),
                            std::min(reply.data.size(), kEndpoint0ItemBytes - kResultDataOffset));
            // The item is closed before the semaphore is released, so the controller wakes to a
            // finished record.
            queues_.closeNewBufQue(BufQueId::Endpoint0In);
            semaphores_.release(InterThreadSem::Sem2TrackResponseAvail);
        }
    }

    CBufQueMgr& queues_;
    const InterThreadSemaphores& semaphores_;
    platform::Handle stop_;
    mutable std::mutex lock_;
    Script script_;
    std::vector<std::vector<uint8_t>> commands_;
    std::thread thread_;
};

class RecordingPeers : public ControllerPeers {
public:
    struct Event {
        // True for records from postEventToApp, false for those from SendEventToApp.
        bool viaSendEvent;
        std::vector<uint8_t> bytes;
        // Reads four bytes without a size check, so a recorded event must be at least that long.
        uint32_t id() const { return wire::loadLe32(bytes.data()); }
    };
    void postEventToApp(const void* record, std::size_t size) override { add(true, record, size); }
    void SendEventToApp(const void* record, std::size_t size) override { add(false, record, size); }
    // Keeps copies of the three values, since the record is valid only during the call.
    void SendFlushEvent(FlushEventKind kind, const TrackDocumentRecord& record) override {
        std::lock_guard<std::mutex> guard(lock);
        flushEvents.push_back({kind, record.docId, record.docCompleteStatus});
    }
    void changeException(uint32_t, const ExceptionBytes& bytes) override { exceptionBytesSeen.push_back(bytes); }
    void changeState(uint32_t state) override { states.push_back(state); }
    // Keeps only the latest set, unlike the states and exception bytes, which are collected as a
    // history.
    void changeStatistics(const std::array<uint32_t, kMonitorStatisticsCount>& values) override {
        statistics = values;
    }
    void changeInkCartridge(uint32_t serial, uint32_t type, uint32_t value) override {
        ink.push_back({serial, type, value});
    }
    void changeFlashVersion(uint8_t major, uint8_t minor, uint8_t patch, uint8_t build) override {
        std::lock_guard<std::mutex> guard(lock);
        flashVersion = {major, minor, patch, build};
    }
    void changeLastGoodCodeline(int line, int pocket, const std::string& text) override {
        std::lock_guard<std::mutex> guard(lock);
        codelines.push_back({line, pocket, text});
    }
    bool statisticsClientLoaded() override { return statisticsLoaded.load(); }
    void pushItemStatistics(const ItemStatistics& s) override {
        std::lock_guard<std::mutex> guard(lock);
        itemStatistics.push_back({s.micrRejectCount, s.codelineChars, s.charactersPrinted});
    }
    void changeCodelineFlag(uint32_t flag) override {
        std::lock_guard<std::mutex> guard(lock);
        codelineFlags.push_back(flag);
    }
    void changeProcessingExceptionFlag(uint32_t flag) override {
        std::lock_guard<std::mutex> guard(lock);
        processingExceptionFlags.push_back(flag);
    }
    // Returns copies in order of arrival. It takes the lock itself, so the caller must not be
    // holding it.
    std::vector<Event> eventsWithId(uint32_t id) const {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Event> out;
        for (const Event& e : events)
            if (e.id() == id) out.push_back(e);
        return out;
    }

    struct Flush {
        FlushEventKind kind;
        uint16_t docId;
        uint32_t status;
    };
    mutable std::mutex lock;
    std::vector<Event> events;
    std::vector<Flush> flushEvents;
    std::vector<ExceptionBytes> exceptionBytesSeen;
    std::vector<uint32_t> states;
    std::array<uint32_t, kMonitorStatisticsCount> statistics{};
    std::vector<std::array<uint32_t, 3>> ink;
    std::array<uint8_t, 4> flashVersion{};
    struct Codeline {
        int line;
        int pocket;
        std::string text;
        bool operator==(const Codeline&) const = default;
    };
    std::vector<Codeline> codelines;
    std::vector<uint32_t> codelineFlags, processingExceptionFlags;
    std::atomic<bool> statisticsLoaded{false};
    std::vector<std::array<uint16_t, 3>> itemStatistics;  // reject count, code-line characters, printed

private:
    // Copies the bytes, because the record belongs to the caller and may be gone once the call
    // returns.
    void add(bool viaSendEvent, const void* record, std::size_t size) {
        std::lock_guard<std::mutex> guard(lock);
        const auto* p = static_cast<const uint8_t*>(record);
        events.push_back({viaSendEvent, std::vector<uint8_t>(p, p + size)});
    }
};

// A scanner attachment the test sets by hand.
class FakeConnection : public ControllerConnection {
public:
    bool usbInitialised() override { return initialised.load(); }
    bool deviceIsAttached() override { return attached.load(); }
    bool tebAttached() override { return teb.load(); }
    bool deviceWasDetached() override { return wasDetached.load(); }
    void clearDeviceWasDetached() override { wasDetached = false; }
    platform::CriticalSection& attachLock() override { return lock; }
    void requestDocumentDataPause(bool pause) override { pauseRequested = pause; }
    // The pause counts as reached at once, so a test needs no document-data thread;
    // requestDocumentDataPause() only notes the request.
    bool documentDataPaused() override { return true; }
    void cancelTransfers() override { ++cancels; }

    // Starts as a scanner that is up and attached, without the endorser board. The flags are
    // atomic so that a test can change them while controller threads read them.
    std::atomic<bool> initialised{true}, attached{true}, teb{false}, wasDetached{false};
    std::atomic<bool> pauseRequested{false};
    std::atomic<int> cancels{0};
    platform::CriticalSection lock;
};

// A controller over real queues and semaphores, with a write root of its own.
class ControllerFixture : public ::testing::Test {
protected:
    // Builds everything the controller points to before the controller itself. The context holds
    // addresses of fixture members, which therefore have to outlive it.
    ControllerFixture() : queues_(BufQueMgrOptions{false}) {
        trace_.setStopped(false);
        EXPECT_TRUE(semaphores_.create());
        shutdown_ = platform::createEvent(true, false);
        // The process id separates parallel test processes and the counter separates fixtures
        // within one: process 1234 uses wctrl_1234_0, then wctrl_1234_1.
        root_ = std::filesystem::temp_directory_path() /
                ("wctrl_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
        // Both folders must exist beforehand, because opening an output file does not create its
        // directory.
        std::filesystem::create_directories(root_ / "BIN");
        std::filesystem::create_directories(root_ / "Quindle" / "bin");
        ControllerContext context;
        context.queues = &queues_;
        context.semaphores = &semaphores_;
        context.shutdownEvent = &shutdown_;
        context.trace = &trace_;
        context.peers = &peers_;
        context.writeRoot = root_.string();
        // Reads the settings at each call, so a change a test makes to *settings_ shows up in the
        // next snapshot.
        context.snapshotSettings = [this](ApplicationSettings& s) { s = *settings_; };
        // Records the requested time instead of waiting, so tests run fast and can check the
        // sleeps in sleeps_.
        context.sleep = [this](uint32_t ms) { sleeps_.push_back(ms); };
        context.connection = &connection_;
        context.stateSleep = [](uint32_t) {};
        context.appConnected = [this] { return appConnected_.load(); };
        context.storage = &storage_;
        // The test for an empty function comes first, since calling an empty std::function throws.
        // Without a converter the result is false.
        context.convertReceiptImage = [this](int preset, const std::string& input, const std::string& output) {
            return convertReceipt_ && convertReceipt_(preset, input, output);
        };
        settings_ = std::make_unique<ApplicationSettings>();
        // Sets every setting to zero, including those for which the type may have another default,
        // so a test starts from known values.
        std::memset(settings_.get(), 0, sizeof *settings_);
        controller_ = std::make_unique<CWController>(std::move(context));
        EXPECT_TRUE(controller_->createMethodSemaphores());
    }
    ~ControllerFixture() override {
        commands_.reset();
        controller_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        platform::ini::clearCache();
    }

    // Created on first use. Until then nothing answers commands, and a test can inspect the queue
    // itself.
    FakeCommandThread& commandThread() {
        if (!commands_) commands_ = std::make_unique<FakeCommandThread>(queues_, semaphores_);
        return *commands_;
    }
    // Gives the same reply to every command, whatever its id, until the script is replaced.
    void answer(ScriptedReply reply) {
        commandThread().setScript([reply](const std::vector<uint8_t>&) { return reply; });
    }

    std::string deviceIniPath() const { return (root_ / "BIN" / "Device.ini").string(); }
    std::filesystem::path binPath(const char* name) const { return root_ / "Quindle" / "bin" / name; }
    // Replaces the whole file. The temporary stream is closed at the end of its statement, so the
    // text is written before the cache is cleared and the next read sees it.
    void writeDeviceIni(const std::string& text) {
        std::ofstream(deviceIniPath()) << text;
        platform::ini::clearCache();
    }

    // Trace lines so far, without the time field; only the new ones.
    std::vector<std::string> newLines() {
        // The sink receives the whole trace at each call; seen_ decides which lines are new.
        StringTraceDumpSink sink;
        trace_.writeRecords(sink);
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Only text ended by CR LF counts as a line, so an unfinished tail is left out.
        for (std::size_t end; (end = sink.text.find("\r\n", start)) != std::string::npos; start = end + 2) {
            std::string line = sink.text.substr(start, end - start);
            // Each line begins with the ten characters of its time field.
            lines.push_back(line.size() > 10 ? line.substr(10) : line);
        }
        // With seen_ at 5 and 8 lines, the last 3 are returned. The minimum keeps the start in
        // range if the dump has become shorter: 5 seen and 3 present gives none, and seen_ drops
        // to 3.
        std::vector<std::string> fresh(lines.begin() + static_cast<long>(std::min(seen_, lines.size())), lines.end());
        seen_ = lines.size();
        return fresh;
    }
    // Uses up all new lines, matching or not. To look for two texts from the same step, call
    // newLines() once and search its result, as a second traced() sees only later lines.
    bool traced(const std::string& text) {
        for (const std::string& line : newLines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    uint32_t exceptionCode() const {
        uint32_t type, device, code;
        controller_->GetException(type, device, code);
        return code;
    }

    // A function-local static gives all fixtures of the process one shared count without a
    // separate definition outside the header.
    static int& counter() {
        static int n = 0;
        return n;
    }

    FakeConnection connection_;
    std::atomic<bool> appConnected_{true};
    WCTrace trace_;
    CBufQueMgr queues_;
    InterThreadSemaphores semaphores_;
    platform::Handle shutdown_;
    RecordingPeers peers_;
    std::filesystem::path root_;
    std::unique_ptr<ApplicationSettings> settings_;
    // Times asked for through context.sleep, in order; waits through stateSleep are dropped
    // unrecorded.
    std::vector<uint32_t> sleeps_;
    CDownstreamImager storage_;
    // The receipt picture's conversion; empty: it fails.
    std::function<bool(int, const std::string&, const std::string&)> convertReceipt_;
    std::unique_ptr<CWController> controller_;
    std::unique_ptr<FakeCommandThread> commands_;
    std::size_t seen_ = 0;
};

}  // namespace kvmgr::testing
