// Image storage's own trace: a fixed ring of binary entries in locked memory,
// cheap enough for every file operation, dumped as text on request; the error
// log "c:\errorstr.log" of hard errors; and the timing of every file
// operation, which traces slow ones (over 20 ms) with a running peak.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace storage {

inline constexpr size_t kTraceEntries = 10000;
inline constexpr size_t kTraceDataBytes = 75;
inline constexpr uint32_t kSlowOperationMs = 20;
inline constexpr uint64_t kErrorLogRollBytes = 524288;
inline constexpr const char* kErrorLogPath = "c:\\errorstr.log";
inline constexpr const char* kErrorLogRolledPath = "c:\\errorstr2.log";
inline constexpr const char* kTraceFileName = "storageTrace.txt";

enum TraceEvent : uint8_t {
    kEvStoring = 0, kEvInit, kEvNewStore, kEvWriteHdr, kEvWriteImg, kEvWriteCar, kEvWriteIdx, kEvEndWrite,
    kEvEndStore, kEvCloseFile, kEvCreateEof, kEvOpenFile, kEvInfo, kEvIoDone, kEvWriteXml, kEvTestEof,
    kEvWriteIqf, kEvSignImage, kEvEvalIqf, kEvWriteSig, kEvPeakIo, kEvCloseMutex, kEvWriteData, kEvIqfGenerate,
};

enum ErrorKind : uint8_t {
    kErrWinNt = 0, kErrCar, kErrScsi, kErrAspi, kErrNetwork, kErrImgHw, kErrImgSystem,
};

enum class TimedOperation : uint8_t { Write = 0, Open, Seek, Close, Read };

inline constexpr uint8_t kCategoryStorage = 4;

struct TraceEntry {
    uint32_t time;
    uint8_t category;
    uint8_t event;
    uint8_t detail;
    uint8_t document;
    int32_t din;
    uint8_t isText;
    uint8_t pad[3];
    uint32_t value;
    uint8_t data[kTraceDataBytes];
    uint8_t length;
};
static_assert(sizeof(TraceEntry) == 96);

class StorageTrace {
public:
    StorageTrace();
    ~StorageTrace();
    StorageTrace(const StorageTrace&) = delete;
    StorageTrace& operator=(const StorageTrace&) = delete;

    // Clears and locks the ring.
    void prepare();
    void add(const TraceEntry& entry);
    void text(std::string_view data, uint8_t event, uint8_t detail = 0, uint8_t document = 0, int32_t din = -1,
              uint32_t value = 0);
    // Writes "<runtimeBase>\Traces\storageTrace.txt"; false when it cannot be opened.
    bool dump(const std::string& runtimeBase);
    // The text of the dump (banner and body), without writing it.
    std::string dumpText();
    void logError(uint8_t kind, uint32_t code, std::string_view text);

    // After an operation timed from start (milliseconds of the tick clock).
    void timeOperation(TimedOperation operation, int fileIndex, uint32_t startMs);
    // The same with the elapsed time given.
    void timeElapsed(TimedOperation operation, int fileIndex, uint32_t elapsedMs);
    void resetTiming();
    uint32_t peakMs(TimedOperation operation) const;
    uint32_t slowCount(TimedOperation operation) const;

    // Texts added so far, oldest first (tests).
    size_t entryCount() const;

private:
    std::string bodyText();

    mutable std::mutex lock_;
    std::unique_ptr<std::array<TraceEntry, kTraceEntries>> ring_;
    size_t next_ = 0;
    bool wrapped_ = false;
    bool dumping_ = false;
    bool locked_ = false;
    std::mutex errorLogLock_;
    std::array<uint32_t, 5> slow_{};
    std::array<uint32_t, 5> peak_{};
};

}  // namespace storage
