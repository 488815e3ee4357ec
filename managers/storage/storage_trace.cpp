/*
 * Keeps a fixed ring of trace entries behind one mutex and turns it into text on request. Text
 * lines and slow-operation reports become entries that pass through add(), which picks the slot
 * and stamps the time. A dump raises a flag that makes add() drop entries until the file is
 * written. The mutex is not recursive, so bodyText() relies on its callers to hold it, and
 * timeElapsed() releases it before it traces. Hard errors go to a separate log file under a mutex
 * of their own.
 */
#include "managers/storage/storage_trace.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/debug_output.h"
#include "platform/file_system.h"
#include "platform/memory_lock.h"
#include "platform/timing.h"

namespace storage {
namespace {

// Indexed by the event code, so the order must follow TraceEvent. Each name is padded to ten
// characters to keep the dump's columns aligned.
constexpr const char* kEventNames[] = {
    "STORING   ", "INIT      ", "NEW STORE ", "WRITE HDR ", "WRITE IMG ", "WRITE CAR ", "WRITE IDX ", "END WRITE ",
    "END STORE ", "CLOSE FILE", "CREATE EOF", "OPEN FILE ", "INFO      ", "IO DONE   ", "WRITE XML ", "TEST EOF ?",
    "WRITE IQF ", "SIGN IMAGE", "EVAL IQF  ", "WRITE SIG ", "PEAK IO   ", "CLOSEMUTEX", "WRITE DATA", "IQF_GENRTE",
};
constexpr const char* kCategoryNames[] = {"CAPCTRL", "DOCUMNT", "CAR    ", "IMGCTRL", "STORAGE"};
constexpr const char* kErrorKindNames[] = {"WIN NT ERROR", "CAR ERROR", "SCSI ERROR", "ASPI ERROR",
                                           "NETWORK ERROR", "IMG HW ERROR", "IMG SYSTEM "};
constexpr int kVersionMajor = 9, kVersionMinor = 3, kVersionPatch = 3, kBuild = 1;

std::string localTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &parts);
    return text;
}

// snprintf returns the length the text needed, not what fitted. A 600-character result therefore
// gives n = 600 and is clamped to the 511 characters in the buffer; a negative result gives an
// empty string.
template <typename... Args>
std::string traceFormat(const char* pattern, Args... args) {
    char buffer[512];
    const int n = std::snprintf(buffer, sizeof buffer, pattern, args...);
    return std::string(buffer, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

}  // namespace

StorageTrace::StorageTrace() : ring_(std::make_unique<std::array<TraceEntry, kTraceEntries>>()) {}

// Runs before ring_ frees its memory, so the unlock still sees a valid address.
StorageTrace::~StorageTrace() {
    if (locked_) platform::unlockMemory(ring_.get(), sizeof(*ring_));
}

// Also callable again: it empties the ring but locks the memory only once. If locking fails,
// tracing works in unlocked memory and the next call tries again. The timing counters are left
// alone.
void StorageTrace::prepare() {
    std::lock_guard<std::mutex> guard(lock_);
    std::memset(ring_.get(), 0, sizeof(*ring_));
    next_ = 0;
    wrapped_ = false;
    if (!locked_ && platform::lockMemory(ring_.get(), sizeof(*ring_))) {
        locked_ = true;
        platform::debugPrintf("Locked Trace Q at %u bytes.\n", static_cast<unsigned>(sizeof(*ring_)));
    }
}

void StorageTrace::add(const TraceEntry& entry) {
    size_t slot;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Entries that arrive during a dump are lost, not queued.
        if (dumping_) return;
        slot = next_++;
        if (next_ == kTraceEntries) {
            next_ = 0;
            wrapped_ = true;
        }
        // The copy stays under the lock: a reader of the ring (the dump) must
        // never see half an entry.
        TraceEntry& target = (*ring_)[slot];
        target = entry;
        // Replaces whatever time the caller set. Stamping under the lock keeps the times in slot
        // order.
        target.time = platform::tickCount();
    }
}

void StorageTrace::text(std::string_view data, uint8_t event, uint8_t detail, uint8_t document, int32_t din,
                        uint32_t value) {
    TraceEntry entry{};
    entry.category = kCategoryStorage;
    entry.event = event;
    entry.detail = detail;
    entry.document = document;
    entry.din = din;
    entry.isText = 1;
    entry.value = value;
    // The stored text has no terminator; length alone marks its end. An 80-byte text keeps its
    // first 75 bytes.
    entry.length = static_cast<uint8_t>(std::min(data.size(), kTraceDataBytes));
    std::memcpy(entry.data, data.data(), entry.length);
    add(entry);
}

// The caller must hold lock_, since the ring and its indices are read here without locking.
std::string StorageTrace::bodyText() {
    std::string out = "\n \n ************************************************************\n";
    out += traceFormat("\n \n COMMON IMAGE STORAGE TRACE DUMP V %02.2d.%02.2d.%02.2d  Build %d\n     %s \n\n",
                       kVersionMajor, kVersionMinor, kVersionPatch, kBuild, localTimeText().c_str());
    out += " ************************************************************\n\n";
    // Once wrapped, next_ is the oldest slot and is left out. After 10001 entries next_ is 1, so
    // printing starts at slot 2 and runs through slot 9999 to slot 0, which holds the newest: 9999
    // lines.
    const size_t count = wrapped_ ? kTraceEntries - 1 : next_;
    const size_t first = wrapped_ ? (next_ + 1) % kTraceEntries : 0;
    for (size_t i = 0; i < count; ++i) {
        const TraceEntry& e = (*ring_)[(first + i) % kTraceEntries];
        // Only the low 16 bits of the tick are shown, in hex and decimal: 0x12345 prints as "2345
        // (09029)". The column starts over every 65536 ms.
        out += traceFormat("%04.4x (%05.5d)  ", e.time & 0xFFFF, static_cast<int>(e.time & 0xFFFF));
        const char* category = e.category < 5 ? kCategoryNames[e.category] : "???????";
        const char* event = e.event < std::size(kEventNames) ? kEventNames[e.event] : "          ";
        out += traceFormat("%s %s %02.2x ", category, event, e.detail);
        // The 20 blanks are as wide as the DOC and DIN columns they replace.
        if (e.din == -1)
            out += std::string(20, ' ');
        else
            out += traceFormat(" DOC%03.3d DIN%08.8x ", e.document, static_cast<uint32_t>(e.din));
        out += traceFormat("%08.8x ", e.value);
        // add() takes entries from any caller unchecked, so length is bounded again before data is
        // read.
        const size_t length = std::min<size_t>(e.length, kTraceDataBytes);
        for (size_t b = 0; b < length; ++b) {
            if (e.isText)
                out.push_back(e.data[b] < 32 ? '.' : static_cast<char>(e.data[b]));
            else
                out += traceFormat("%02.2x ", e.data[b]);
        }
        out += "\n";
    }
    return out;
}

std::string StorageTrace::dumpText() {
    std::lock_guard<std::mutex> guard(lock_);
    return traceFormat("\r\n\r\n>>>>>> COMMON IMAGE STORAGE V %02.2d.%02.2d.%02.2d  Build %d <<<<<<\r\n\r\n", kVersionMajor,
                       kVersionMinor, kVersionPatch, kBuild) +
           bodyText();
}

bool StorageTrace::dump(const std::string& runtimeBase) {
    // Must come before dumping_ is set, or add() would drop it. The count of 13 includes the NUL,
    // which the dump prints as a dot.
    text(std::string_view("Trace Dumped\0", 13), kEvInfo);
    {
        std::lock_guard<std::mutex> guard(lock_);
        dumping_ = true;
    }
    platform::debugOutput("******D*U*M*P*I*N*G****T*R*A*C*E******\n");
    const std::string path = runtimeBase + "\\Traces\\" + kTraceFileName;
    platform::FileSystem& files = platform::fileSystem();
    platform::FileHandle handle = platform::kNoFile;
    const uint32_t error =
        files.open(path, {.mode = platform::OpenMode::CreateAlways, .read = false, .write = true}, handle);
    bool done = false;
    if (error != 0) {
        platform::debugPrintf("FAILURE TO OPEN TRACE FILE %s\n", kTraceFileName);
        platform::debugOutput("\a\a\a\a\a\a\a\a\a\a\n");
    } else {
        std::string content;
        {
            // Held only while the text is built. A trace call made during the file write then
            // returns at the dumping_ check instead of waiting for the disk, or deadlocking if it
            // comes from this thread.
            std::lock_guard<std::mutex> guard(lock_);
            content = traceFormat("\r\n\r\n>>>>>> COMMON IMAGE STORAGE V %02.2d.%02.2d.%02.2d  Build %d <<<<<<\r\n\r\n",
                                  kVersionMajor, kVersionMinor, kVersionPatch, kBuild) +
                      bodyText();
        }
        size_t written = 0;
        done = files.writeAt(handle, 0, content.data(), content.size(), written) == 0;
        files.close(handle);
        platform::debugOutput("******T*R*A*C*E*S**C*A*P*T*U*R*E*D****\n");
    }
    std::lock_guard<std::mutex> guard(lock_);
    dumping_ = false;
    return done;
}

// The mutex covers reading the size and writing at it, so two errors cannot land on the same
// offset. If the log cannot be opened, the error is dropped silently.
void StorageTrace::logError(uint8_t kind, uint32_t code, std::string_view text) {
    std::lock_guard<std::mutex> guard(errorLogLock_);
    platform::FileSystem& files = platform::fileSystem();
    platform::FileHandle handle = platform::kNoFile;
    if (files.open(kErrorLogPath, {.mode = platform::OpenMode::OpenAlways, .read = false, .write = true}, handle) != 0)
        return;
    uint64_t size = 0;
    files.size(handle, size);
    std::string line = localTimeText();
    line += traceFormat("    %s %04.4x %04.4x  ", kind < std::size(kErrorKindNames) ? kErrorKindNames[kind] : "", kind,
                        code);
    line.append(text);
    line += "  \n";
    size_t written = 0;
    files.writeAt(handle, size, line.data(), line.size(), written);
    size += written;
    files.close(handle);
    // Checked after the append, so the line that passes the limit moves to the rolled file too,
    // and the next error starts a new log.
    if (size > kErrorLogRollBytes) {
        files.copy(kErrorLogPath, kErrorLogRolledPath);
        files.remove(kErrorLogPath);
    }
}

void StorageTrace::timeOperation(TimedOperation operation, int fileIndex, uint32_t startMs) {
    // Unsigned subtraction survives the tick counter's wrap: a start of 0xFFFFFFF0 and a tick of
    // 0x10 give 32 ms.
    timeElapsed(operation, fileIndex, platform::tickCount() - startMs);
}

void StorageTrace::timeElapsed(TimedOperation operation, int fileIndex, uint32_t elapsedMs) {
    if (elapsedMs <= kSlowOperationMs) return;
    static constexpr const char* kNames[] = {"Write", "Open", "Seek", "Close", "Read"};
    const auto index = static_cast<size_t>(operation);
    const bool close = operation == TimedOperation::Close;
    std::string line;
    {
        // This scope must end before text() is called, because add() takes the same mutex.
        std::lock_guard<std::mutex> guard(lock_);
        ++slow_[index];
        // Times of 21, 25 and 22 ms give two "Peak" lines, then a "Time" line with Peak=25 and a
        // count of 3. Equalling the peak also gives a "Time" line.
        if (elapsedMs > peak_[index]) {
            peak_[index] = elapsedMs;
            line = close ? traceFormat("Peak %s=%ums, over 20ms=%u, f#=%d", kNames[index], elapsedMs, slow_[index], fileIndex)
                         : traceFormat("Peak %s=%ums, over 20ms=%u", kNames[index], elapsedMs, slow_[index]);
        } else {
            line = close ? traceFormat("Time %s=%ums, Peak=%ums, over 20ms=%u, f#=%d", kNames[index], elapsedMs,
                                       peak_[index], slow_[index], fileIndex)
                         : traceFormat("Time %s=%ums, Peak=%ums, over 20ms=%u", kNames[index], elapsedMs, peak_[index],
                                       slow_[index]);
        }
    }
    text(line, kEvPeakIo, static_cast<uint8_t>(fileIndex));
}

void StorageTrace::resetTiming() {
    std::lock_guard<std::mutex> guard(lock_);
    slow_.fill(0);
    peak_.fill(0);
}

// Zero means no operation of this kind was slow since the last reset, as faster ones are never
// recorded.
uint32_t StorageTrace::peakMs(TimedOperation operation) const {
    std::lock_guard<std::mutex> guard(lock_);
    return peak_[static_cast<size_t>(operation)];
}

uint32_t StorageTrace::slowCount(TimedOperation operation) const {
    std::lock_guard<std::mutex> guard(lock_);
    return slow_[static_cast<size_t>(operation)];
}

// Gives 10000 once the ring has wrapped, although a dump then prints 9999 entries.
size_t StorageTrace::entryCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return wrapped_ ? kTraceEntries : next_;
}

}  // namespace storage
