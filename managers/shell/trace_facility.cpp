/*
 * Runs the dump thread and what one dump consists of. start() creates the events and then the
 * thread; the thread sleeps until a stop, a dump request or the manager's shutdown, and answers a
 * request with DumpTrace() followed by the done event. DumpTrace() renews "TRACE.INI", rotates the
 * folder, writes the dump and the environment details, and then lists the files in the history.
 * listLock_ guards the history and the requested patterns; it is not recursive, so it is released
 * before another method that takes it is called.
 */
#include "managers/shell/trace_facility.h"

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

#include "managers/shell/trace_catalogue.h"
#include "managers/shell/trace_dump_file.h"
#include "platform/debug_output.h"
#include "platform/event_log.h"
#include "platform/ini_file.h"
#include "platform/library_loader.h"
#include "platform/paths.h"

namespace kvmgr {
namespace fs = std::filesystem;

namespace {

// The dump thread reads the sentinel row to know that the catalogue is whole.
static_assert(TraceCatalogue::kEntryCount == 538 && TraceCatalogue::kSentinelId == 537);

constexpr std::string_view kLastTraceProcessEntry = "Last Trace Process = ";
constexpr std::string_view kTraceDumpIniExtension = ".txt";
constexpr size_t kEntryChars = 64;

std::tm traceLocalNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return tm;
}

// Cuts the handle's address to 32 bits. The result only marks the handle in a trace record and
// cannot be turned back into a 64-bit pointer.
uint32_t shown(const platform::Handle& h) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h.data()));
}

}  // namespace

// trace may be null, in which case only the debug output tells of a failure. On failure thread
// keeps its former contents.
bool CreateTrackedThread(ManagerThreads& threads, WCTrace* trace, std::string name,
                         std::function<uint32_t()> body, TrackedThread& thread,
                         platform::ThreadPriority priority) {
    uint32_t id = 0;
    // Cleared first, so that a code traced below does not stem from an earlier call.
    errno = 0;
    platform::Handle handle = threads.CreateThread(std::move(name), std::move(body), priority, &id);
    if (!handle) {
        if (trace) trace->TraceEvent(kTraceThreadCreateFailed, static_cast<uint32_t>(errno));
        platform::debugOutput("Failed to create thread\n");
        return false;
    }
    // Traced before the move below, while handle still holds the thread.
    if (trace) trace->TraceEvent(kTraceThreadCreated, id, shown(handle));
    thread.handle = std::move(handle);
    thread.id = id;
    return true;
}

bool ReportEventLogError(std::string_view message, int errorCode) {
    if (errorCode == 0) return platform::reportEventLogError(kEventLogSource, {message});
    char first[kEntryChars];
    // A string_view need not end in a zero byte, so its length is passed along. The longest text,
    // "Quindle error: -2147483648", has 26 characters and fits the buffer.
    std::snprintf(first, sizeof first, "%.*s error: %d", static_cast<int>(kEventLogSource.size()),
                  kEventLogSource.data(), errorCode);
    return platform::reportEventLogError(kEventLogSource, {std::string_view(first), message});
}

TraceFacility::TraceFacility(WCTrace& trace, ManagerThreads& threads, Options options)
    : trace_(trace), threads_(threads), options_(std::move(options)) {
    if (!options_.localTime) options_.localTime = traceLocalNow;
}

std::string TraceFacility::traceIniPath() const {
    return (options_.traceFolder / kTraceIniName).string();
}

bool TraceFacility::start() {
    std::error_code ec;
    fs::create_directories(options_.traceFolder, ec);  // an existing folder is no error
    // The events must exist before the thread starts, because it waits on them. The stop event has
    // no name and so is not offered to other processes.
    dumpEvent_ = platform::createEvent(false, false, kDumpTraceEventName);
    doneEvent_ = platform::createEvent(false, false, kDumpTraceDoneEventName);
    stopEvent_ = platform::createEvent(false, false);
    resetDumpList();
    platform::debugOutput("ThreadMgr: Creating thread DumpTraceThread\n");
    return CreateTrackedThread(threads_, &trace_, "DumpTraceThread",
                               [this] { return DumpTraceThread(); }, dumpThread_);
}

// Also called by the destructor, so a second call must do no harm: the thread handle is then empty
// and the wait is skipped. Must not run on the dump thread, which would wait for its own end. The
// trace stays stopped afterwards; start() does not set it going again.
void TraceFacility::stop() {
    trace_.setStopped(true);
    if (dumpThread_.handle) {
        platform::setEvent(stopEvent_);
        if (platform::waitOne(dumpThread_.handle, kDumpThreadStopNoticeMs) == platform::kWaitTimeout) {
            // Ending the thread forcibly could leave the trace lock held; a
            // dump always ends, so it is waited for.
            platform::debugOutput("WCTrace: waiting for the dump in progress to finish\n");
            platform::waitOne(dumpThread_.handle, platform::kInfinite);
        }
        dumpThread_ = {};
    }
    // Closed only after the thread has ended, since it waits on these handles until then.
    dumpEvent_.close();
    doneEvent_.close();
    stopEvent_.close();
}

uint32_t TraceFacility::DumpTraceThread() {
    const char* sentinel = TraceCatalogue::format(TraceCatalogue::kSentinelId);
    if (!sentinel || std::string_view(sentinel) != TraceCatalogue::kSentinelText)
        platform::debugOutput("WCTrace: the trace catalogue is not whole\n");
    if (!dumpEvent_) return 0;

    const platform::Handle& shutdown = threads_.ShutdownEvent();
    while (true) {
        // The lowest index wins: a stop beats a pending dump.
        const uint32_t r = platform::waitAny({&stopEvent_, &dumpEvent_, &shutdown}, platform::kInfinite);
        if (r == platform::kWaitObject0) {
            platform::resetEvent(stopEvent_);
            return 0;
        }
        if (r != platform::kWaitObject0 + 1) return 0;  // shutdown, or the wait failed
        DumpTrace();
        // Set even when DumpTrace() returned at once because the trace is stopped, so a waiting
        // program is not left hanging.
        platform::setEvent(doneEvent_);
    }
}

void TraceFacility::DumpTrace() {
    if (trace_.stopped()) return;
    // Taken once, so that the file name, the title in the dump and the history entry carry the
    // same time even if the second changes meanwhile.
    const std::string baseName = traceDumpBaseName(options_.localTime());

    {
        std::lock_guard<std::mutex> guard(listLock_);
        { std::ofstream anew(traceIniPath(), std::ios::binary | std::ios::trunc); }
        std::string general(kLastTraceProcessEntry);
        general.append(kTraceDumpPrefix);
        // The first zero byte ends the entry, the second is the empty entry that ends the section:
        // "Last Trace Process = WManager", zero, zero.
        general.push_back('\0');
        general.push_back('\0');
        platform::ini::writeSection(std::string(kTraceIniGeneralSection).c_str(), general.data(),
                                    traceIniPath().c_str());
    }
    // Must come before the dump is written, or the new file would be moved into OLD as well.
    RotateTraceFolder(options_.traceFolder);
    resetDumpList();
    WriteTraceDumpFile(trace_, options_.traceFolder, baseName);
    writeEnvironment();
    UpdateTraceIni(baseName + std::string(kTraceDumpIniExtension), false);
    listDumpFiles();
    // Counted before the thread sets the done event, so whoever was woken by that event already
    // sees this dump in dumpsWritten().
    ++dumps_;
}

void TraceFacility::addFilesToDump(std::string pattern, bool fullPath, bool keep) {
    if (!fullPath) pattern = (options_.traceFolder / pattern).string();
    std::lock_guard<std::mutex> guard(listLock_);
    dumpFiles_.push_back({std::move(pattern), keep});
}

// Runs after the dump file is written, so patterns that a dump section added during the writing
// are still part of this dump. The requests are copied because UpdateTraceIni() takes listLock_
// for each file. A request without keep is dropped here even if no file matches it.
void TraceFacility::listDumpFiles() {
    std::vector<DumpFiles> requests;
    {
        std::lock_guard<std::mutex> guard(listLock_);
        requests = dumpFiles_;
        std::erase_if(dumpFiles_, [](const DumpFiles& f) { return !f.keep; });
    }
    for (const DumpFiles& request : requests) {
        const fs::path pattern = platform::resolvePath(request.pattern);
        const std::string name = pattern.filename().string();
        std::vector<std::string> found;
        std::error_code ec;
        // Only the last path component is a pattern; the folder is taken literally. A folder that
        // cannot be opened sets ec and gives an empty loop, not an exception.
        for (const auto& entry : fs::directory_iterator(pattern.parent_path(), ec))
            if (entry.is_regular_file(ec) && ::fnmatch(name.c_str(), entry.path().filename().c_str(), 0) == 0)
                found.push_back(entry.path().string());
        // Directory order is unspecified; sorting gives the same numbering for the same files.
        std::sort(found.begin(), found.end());
        for (const std::string& file : found) UpdateTraceIni(file, true);
    }
}

void TraceFacility::resetDumpList() {
    std::lock_guard<std::mutex> guard(listLock_);
    dumpList_.clear();
    nextEntry_ = 1;
}

// With the folder "/r/TRACES", a first call for "a.txt" stores "File1=/r/TRACES/a.txt" and a zero
// byte. The number advances only when an entry is stored, so a dropped one leaves no gap.
bool TraceFacility::UpdateTraceIni(std::string_view name, bool fullPath) {
    std::lock_guard<std::mutex> guard(listLock_);
    std::string entry = "File" + std::to_string(nextEntry_) + "=";
    if (!fullPath) {
        entry.append(options_.traceFolder.string());
        if (entry.back() != '/') entry.push_back('/');
    }
    entry.append(name);
    entry.push_back('\0');
    // Room is kept for the empty entry that ends the list.
    if (dumpList_.size() + entry.size() + 1 > kTraceIniListBytes) return false;
    dumpList_.append(entry);
    ++nextEntry_;
    // The closing empty entry goes on a copy, so that dumpList_ can still be appended to. The list
    // is written with all its entries each time; if writing fails, the new entry stays in it and
    // goes out with the next call.
    std::string list = dumpList_;
    list.push_back('\0');
    return platform::ini::writeSection(std::string(kTraceIniFilesSection).c_str(), list.data(),
                                       traceIniPath().c_str());
}

void TraceFacility::writeEnvironment() {
    const std::string details = (options_.traceFolder / kTraceDetailsName).string();
    if (options_.environmentWriter) {
        std::error_code ec;
        // An old details file is removed first, so that a writer that fails does not leave the
        // previous dump's description behind.
        fs::remove(details, ec);
        options_.environmentWriter(details);
        return;
    }
    std::string name(kEnvironmentLibraryName);
    if (!options_.libraryFolder.empty()) name = (fs::path(options_.libraryFolder) / name).string();
    platform::Library library = platform::Library::load(name);
    // Without the library or its function the method ends here or below, before the old details
    // file is touched.
    if (!library) return;
    using WriteEnvironFile = int (*)(const char*);
    auto write = reinterpret_cast<WriteEnvironFile>(library.symbol(kEnvironmentFunctionName));
    if (!write) return;
    std::error_code ec;
    fs::remove(details, ec);
    write(details.c_str());
}

}  // namespace kvmgr
