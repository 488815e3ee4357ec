/*
 * Appends traced lines to a text file of limited size from a thread of its own. The hook queues
 * each line under a lock and sets an event; the thread wakes, drains the queue in order and writes
 * line by line. Call start() before install(), since the hook sets the event that start() creates.
 * The file size and header state belong to the writing thread alone.
 */
#include "managers/shell/realtime_trace.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "managers/shell/trace_catalogue.h"
#include "platform/debug_output.h"
#include "platform/ini_file.h"

namespace kvmgr {
namespace {

constexpr char kCannotStart[] = "Can not start realtimetraceIO thread";

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

bool realtimeTraceEnabled(const std::string& managerIni) {
    return platform::ini::getInt(kRealtimeTraceSection, kRealtimeTraceKey, 0, managerIni) != 0;
}

RealtimeTraceWriter::RealtimeTraceWriter(std::filesystem::path file, int64_t maxBytes,
                                         std::string headerPrefix)
    : file_(std::move(file)), maxBytes_(maxBytes), headerPrefix_(std::move(headerPrefix)) {}

// The hook comes out first so that no new line reaches a dying object. join() then blocks until
// the thread ends, so the registry's shutdown must be signalled before a started writer is
// destroyed.
RealtimeTraceWriter::~RealtimeTraceWriter() {
    if (echoing_) echoing_->setEchoHook({});
    join();
}

bool RealtimeTraceWriter::start(ManagerThreads& threads, WCTrace& trace) {
    lineAdded_ = platform::createEvent(false, false, kRealtimeLineAddedEventName);
    platform::debugOutput("ThreadMgr: Creating thread t_RealtimeTraceIO\n");
    // The thread keeps this reference, so the registry must outlive it.
    const platform::Handle& shutdown = threads.ShutdownEvent();
    if (!lineAdded_ ||
        !CreateTrackedThread(threads, &trace, "t_RealtimeTraceIO",
                             [this, &shutdown] { return t_RealtimeTraceIO(shutdown); }, thread_,
                             platform::ThreadPriority::Idle)) {
        trace.TraceText(kCannotStart, TraceCatalogue::kFreeTextId);
        platform::debugPrintf("%s\n", kCannotStart);
        return false;
    }
    return true;
}

void RealtimeTraceWriter::install(WCTrace& trace, bool enabled) {
    if (!enabled) return;
    echoing_ = &trace;
    trace.setEchoHook([this](std::string_view line) { RealtimeTraceHook(line); });
}

void RealtimeTraceWriter::join() {
    if (thread_.handle) platform::waitOne(thread_.handle, platform::kInfinite);
    // Clearing the handle makes a second join(), such as the destructor's, return at once.
    thread_ = {};
}

void RealtimeTraceWriter::RealtimeTraceHook(std::string_view line) {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        lines_.emplace_back(line);
    }
    platform::setEvent(lineAdded_);
}

uint32_t RealtimeTraceWriter::t_RealtimeTraceIO(const platform::Handle& shutdown) {
    const std::string path = file_.string();
    while (true) {
        // Anything but the line event, shutdown included, ends the thread.
        if (platform::waitAny({&lineAdded_, &shutdown}, platform::kInfinite) != platform::kWaitObject0)
            return 0;
        while (true) {
            std::lock_guard<std::mutex> guard(queueLock_);
            if (lines_.empty()) break;
            const std::string line = std::move(lines_.front());
            lines_.pop_front();

            File file(std::fopen(path.c_str(), "a+"));
            if (!file) continue;  // the line is dropped
            bool restarted = false;
            // Measured once from the end of the file, so text from earlier runs counts towards the
            // limit.
            if (fileSize_ < 0) {
                std::fseek(file.get(), 0, SEEK_END);
                fileSize_ = std::ftell(file.get());
            }
            fileSize_ += static_cast<int64_t>(line.size());
            // With a limit of 100 and 90 bytes present, a 20-byte line gives 110, so the file is
            // emptied first and the line opens the new one.
            if (fileSize_ > maxBytes_) {
                file.reset(std::fopen(path.c_str(), "w"));
                if (!file) {
                    // The echo stops for the rest of the run.
                    platform::resetEvent(lineAdded_);
                    return static_cast<uint32_t>(-1);
                }
                // Makes the next line measure the file again, which then includes the new header.
                fileSize_ = -1;
                restarted = true;
            }
            if (restarted || !headerWritten_) {
                const std::time_t now = std::time(nullptr);
                char when[32] = {};
                ::ctime_r(&now, when);
                if (headerPrefix_.empty()) {
                    std::fprintf(file.get(), "\n%s\n", when);
                } else {
                    // ctime_r ends its text with a newline; it is cut here because the format adds
                    // one.
                    when[std::strcspn(when, "\n")] = '\0';
                    std::fprintf(file.get(), "%s%s\n", headerPrefix_.c_str(), when);
                }
                headerWritten_ = true;
            }
            // Written by length, as it came; no newline is added.
            std::fwrite(line.data(), 1, line.size(), file.get());
        }
        // The auto-reset event was consumed by the wait; a line queued while
        // the queue drained sets it again, so nothing waits unseen.
    }
}

}  // namespace kvmgr
