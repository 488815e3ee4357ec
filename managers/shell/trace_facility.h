// The trace facility around the trace core: the dump thread and its
// machine-wide events, the dump itself with the "TRACE.INI" history and the
// rotation of the trace folder, and the small services every manager thread
// uses (CreateTrackedThread, ReportEventLogError).
//
// An outside program (or the trace trigger) sets "Global\DUMPTRACEEVENT";
// the dump thread writes one dump file into the trace folder and then sets
// "Global\DUMPTRACEEVENTDONE". Both events are auto-reset, so any number of
// settings during one dump give exactly one more dump.
#pragma once

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "managers/shell/manager_threads.h"
#include "managers/shell/wc_trace.h"
#include "platform/kernel_objects.h"
#include "platform/threads.h"

namespace kvmgr {

inline constexpr std::string_view kDumpTraceEventName = "Global\\DUMPTRACEEVENT";
inline constexpr std::string_view kDumpTraceDoneEventName = "Global\\DUMPTRACEEVENTDONE";
inline constexpr std::string_view kTraceIniName = "TRACE.INI";
inline constexpr std::string_view kTraceIniGeneralSection = "GENERAL";
inline constexpr std::string_view kTraceIniFilesSection = "TRACK";
inline constexpr std::string_view kTraceDetailsName = "TraceDetails.txt";
inline constexpr std::string_view kEnvironmentLibraryName = "Tessmer.dll";
inline constexpr std::string_view kEnvironmentFunctionName = "WriteEnvironFile";
// The history of dump files: key=value entries, each ended by a zero byte,
// the list ended by an empty entry.
inline constexpr size_t kTraceIniListBytes = 15000;
// How long stopping waits before it says that the dump thread is still busy.
inline constexpr uint32_t kDumpThreadStopNoticeMs = 3500;
inline constexpr std::string_view kEventLogSource = "Quindle";

// Trace numbers of the thread services.
inline constexpr int kTraceThreadCreateFailed = 208;  // error code
inline constexpr int kTraceThreadCreated = 224;       // thread id, handle

// What CreateTrackedThread gives its caller: the thread's handle and id.
struct TrackedThread {
    platform::Handle handle;
    uint32_t id = 0;
};

// Starts body as a registered thread with a normal stack. On success traces
// 224 (thread id, handle) and fills thread; on failure traces 208 with the
// error code and writes "Failed to create thread" to the debug output.
bool CreateTrackedThread(ManagerThreads& threads, WCTrace* trace, std::string name,
                         std::function<uint32_t()> body, TrackedThread& thread,
                         platform::ThreadPriority priority = platform::ThreadPriority::Normal);

// One error entry in the system event log under the source "Quindle": with a
// non-zero code two strings ("Quindle error: <code>", then the message), else
// the message alone.
bool ReportEventLogError(std::string_view message, int errorCode);

class TraceFacility {
public:
    // Writes the environment description into the given full path.
    using EnvironmentWriter = std::function<void(const std::string& path)>;

    struct Options {
        std::filesystem::path traceFolder;  // runtime root + "TRACES"; created when missing
        std::function<std::tm()> localTime;  // default: the local time now
        // Default: "Tessmer.dll" bound at every dump from libraryFolder (or
        // by plain name when it is empty); without it nothing is written.
        EnvironmentWriter environmentWriter;
        std::string libraryFolder;
    };

    // trace and threads are borrowed and must outlive the facility.
    TraceFacility(WCTrace& trace, ManagerThreads& threads, Options options);
    TraceFacility(const TraceFacility&) = delete;
    TraceFacility& operator=(const TraceFacility&) = delete;
    ~TraceFacility() { stop(); }

    // Creates the trace folder, the events and the dump thread. False when
    // the dump thread could not be started (the trace itself still works).
    bool start();
    // Stops the trace, then lets the dump thread end on its stop event: a dump
    // in progress is finished, never cut off.
    void stop();

    // One dump, on the dump thread.
    void DumpTrace();
    // Adds "File<n>=<name>" (the name prefixed with the trace folder unless
    // fullPath) to the history and writes it as section "TRACK" of
    // "TRACE.INI". False when the history is full; the entry is dropped.
    bool UpdateTraceIni(std::string_view name, bool fullPath);
    // Files that a dump lists in "TRACE.INI" after its own file, for the
    // tool that collects a dump: pattern is a file name, or one with '*' and
    // '?' in its last component, under the trace folder unless fullPath.
    // Without keep only the next dump lists them. A dump section may add
    // files to its own dump.
    void addFilesToDump(std::string pattern, bool fullPath, bool keep);

    const std::filesystem::path& traceFolder() const { return options_.traceFolder; }
    int dumpsWritten() const { return dumps_.load(); }

private:
    uint32_t DumpTraceThread();
    std::string traceIniPath() const;
    void resetDumpList();
    void writeEnvironment();
    void listDumpFiles();

    WCTrace& trace_;
    ManagerThreads& threads_;
    Options options_;

    platform::Handle dumpEvent_;
    platform::Handle doneEvent_;
    platform::Handle stopEvent_;
    TrackedThread dumpThread_;
    std::atomic<int> dumps_{0};

    std::mutex listLock_;  // "TRACE.INI" and the history
    std::string dumpList_;  // entries with their zero bytes, without the final empty entry
    int nextEntry_ = 1;
    struct DumpFiles {
        std::string pattern;  // a full path
        bool keep = false;
    };
    std::vector<DumpFiles> dumpFiles_;  // under listLock_
};

}  // namespace kvmgr
