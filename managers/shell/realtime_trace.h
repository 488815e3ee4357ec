// The realtime echo of the trace: when [General] EnableRealtimeTrace of
// "QuindleManager.ini" is on, every traced line is also appended to
// "Traces\realtime.txt" under the runtime root. The tracing thread only
// copies the line into a queue and sets an event; the file work happens on
// the idle-priority thread t_RealtimeTraceIO. With the echo off no hook is
// installed, so a trace call formats nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "managers/shell/manager_threads.h"
#include "managers/shell/trace_facility.h"
#include "managers/shell/wc_trace.h"
#include "platform/kernel_objects.h"

namespace kvmgr {

inline constexpr std::string_view kRealtimeLineAddedEventName = "Global\\TRACE_STRING_ADDED_TO_Q";
inline constexpr std::string_view kRealtimeTraceFileName = "realtime.txt";
inline constexpr std::string_view kRealtimeTraceSection = "General";
inline constexpr std::string_view kRealtimeTraceKey = "EnableRealtimeTrace";
// The file starts again, empty and with a fresh time header, when a line
// would take it past this size.
inline constexpr int64_t kRealtimeTraceMaxBytes = 0x2000000;  // 32 MiB

// Whether [General] EnableRealtimeTrace of managerIni is non-zero (default 0).
bool realtimeTraceEnabled(const std::string& managerIni);

class RealtimeTraceWriter {
public:
    // headerPrefix: what the time header starts with; empty gives "\n"
    // followed by the time text, otherwise the prefix and the time text.
    explicit RealtimeTraceWriter(std::filesystem::path file,
                                 int64_t maxBytes = kRealtimeTraceMaxBytes,
                                 std::string headerPrefix = {});
    RealtimeTraceWriter(const RealtimeTraceWriter&) = delete;
    RealtimeTraceWriter& operator=(const RealtimeTraceWriter&) = delete;
    ~RealtimeTraceWriter();

    // Creates the line event and starts t_RealtimeTraceIO at idle priority.
    // A failure is traced and printed; the manager goes on without the echo.
    bool start(ManagerThreads& threads, WCTrace& trace);
    // Installs the echo into trace when enabled; otherwise leaves it without.
    // The writer takes the echo out again when it is destroyed.
    void install(WCTrace& trace, bool enabled);
    // Waits for t_RealtimeTraceIO, which ends on the registry's shutdown.
    void join();

    // The echo hook: queues a copy of one line.
    void RealtimeTraceHook(std::string_view line);

private:
    uint32_t t_RealtimeTraceIO(const platform::Handle& shutdown);

    const std::filesystem::path file_;
    const int64_t maxBytes_;
    const std::string headerPrefix_;
    platform::Handle lineAdded_;
    TrackedThread thread_;
    WCTrace* echoing_ = nullptr;  // the trace whose echo this is, borrowed

    std::mutex queueLock_;
    std::deque<std::string> lines_;
    int64_t fileSize_ = -1;  // -1: unknown
    bool headerWritten_ = false;
};

}  // namespace kvmgr
