// The manager's in-memory trace: every part of the manager stores small fixed
// records (a catalogue number, three data words, optionally some text or
// bytes) in one ring; nothing is formatted at that moment unless the realtime
// echo is on. The ring is printed, oldest record first, when a dump is asked
// for.
//
// This is the trace's core: storage, echo and the rendering of a dump. The
// dump thread, its events and the "TRACE.INI" history sit on top of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "managers/shell/trace_catalogue.h"

namespace kvmgr {

inline constexpr int kTraceRingRecords = 5000;
inline constexpr int kTracePoolBytes = 800000;
// Trace number of a record that carries free text.
inline constexpr int kTraceFreeText = 207;
// Longest text or byte run one record keeps; longer ones are cut.
inline constexpr int kTraceMaxAttachedBytes = 1000;
inline constexpr int kTraceDumpCallbackSlots = 16;

// Printed after the body of a record whose text or bytes were overwritten in
// the pool by newer records, in place of whatever the pool now holds there.
inline constexpr std::string_view kTraceTextLost = "<trace text lost: overwritten by newer records>";

inline constexpr std::string_view kTraceDumpTitle = "    TRACE CAPTURED AT ";
inline constexpr std::string_view kTraceDumpLineEnd = "\r\n";
inline constexpr std::size_t kTraceDumpSeparatorStars = 80;
inline constexpr std::string_view kTraceDumpRecordsHeader =
    "\r\n\r\n*********************REALTIME TRACE IN SECONDS*********************\r\n";

// One ring slot.
struct TraceRecord {
    int64_t timeStamp = 0;
    int32_t id = 0;
    uint32_t data1 = 0;
    uint32_t data2 = 0;
    uint32_t data3 = 0;
    int32_t length = 0;      // attached bytes in the pool, 0 for none
    int32_t poolOffset = 0;  // where they start in the pool
    uint8_t textFlag = 0;    // 1: print the bytes as text, 0: as hexadecimal
    // The pass over the pool in which the bytes were stored: the pool is
    // reused from its start when full, and this tells whether a record's bytes
    // are still its own.
    uint32_t poolLap = 0;
};

// Where a dump is written: the dump file, or memory in tests. Sections that
// other parts register write through it.
class TraceDumpSink {
public:
    virtual ~TraceDumpSink() = default;
    virtual void write(std::string_view bytes) = 0;
    // One piece of the dump followed by its line end.
    void writePiece(std::string_view piece) {
        write(piece);
        write(kTraceDumpLineEnd);
    }
};

// Collects a dump in memory.
class StringTraceDumpSink final : public TraceDumpSink {
public:
    void write(std::string_view bytes) override { text.append(bytes); }
    std::string text;
};

// Time stamps are counter ticks; frequency is ticks per second.
struct TraceTimeBase {
    std::function<int64_t()> now;
    uint32_t frequency = 1;
    // A monotonic clock in microseconds.
    static TraceTimeBase steady();
};

class WCTrace {
public:
    using DumpCallback = std::function<void(TraceDumpSink&)>;
    // Receives one echo line, ended by "\n". Runs under the trace lock: it
    // must not trace.
    using EchoHook = std::function<void(std::string_view)>;

    // catalogue: the manager's own; the USB manager's by default.
    explicit WCTrace(TraceTimeBase timeBase = TraceTimeBase::steady(),
                     TraceCatalogueRef catalogue = TraceCatalogue::table());
    WCTrace(const WCTrace&) = delete;
    WCTrace& operator=(const WCTrace&) = delete;
    ~WCTrace();

    void TraceEvent(int id, uint32_t data1 = 0, uint32_t data2 = 0, uint32_t data3 = 0);
    // Attaches the zero-terminated text, cut to kTraceMaxAttachedBytes.
    void TraceText(const char* text, int id, uint32_t data1 = 0, uint32_t data2 = 0,
                   uint32_t data3 = 0);
    // Attaches the first length bytes (at most kTraceMaxAttachedBytes).
    void TraceBuffer(int length, int id, const void* bytes, bool textFlag, uint32_t data1 = 0,
                     uint32_t data2 = 0, uint32_t data3 = 0);

    // A section writer called at every dump before the records. Once all
    // slots are taken, a further one replaces the last.
    void LoadDumpCallback(DumpCallback callback);
    // Installs the realtime echo; an empty hook turns it off.
    void setEchoHook(EchoHook hook);

    // While stopped every trace call returns at once: set until the owner
    // has finished starting and again from the start of its shutdown.
    void setStopped(bool stopped);
    bool stopped() const;

    // One dump: title, registered sections (called outside the trace lock),
    // then every record in the ring, oldest first.
    void writeDump(TraceDumpSink& sink, std::string_view baseName);
    // Only the records, oldest first, each as one piece.
    void writeRecords(TraceDumpSink& sink);

    // Records in the ring now (at most kTraceRingRecords).
    int recordCount() const;

private:
    void append(int id, uint32_t data1, uint32_t data2, uint32_t data3, const void* bytes,
                int length, bool textFlag);
    bool attachedIntact(const TraceRecord& record) const;
    void formatRecord(std::string& out, const TraceRecord& record) const;

    const TraceTimeBase timeBase_;
    const TraceCatalogueRef catalogue_;

    mutable std::mutex lock_;  // innermost: nothing under it traces
    bool stopped_ = true;
    std::unique_ptr<TraceRecord[]> ring_;
    int writePosition_ = 0;
    bool wrapped_ = false;
    std::unique_ptr<uint8_t[]> pool_;
    int poolOffset_ = 0;
    uint32_t poolLap_ = 0;
    EchoHook echoHook_;
    std::string echoLine_;
    std::array<DumpCallback, kTraceDumpCallbackSlots> callbacks_;
    int callbackCount_ = 0;
};

}  // namespace kvmgr
