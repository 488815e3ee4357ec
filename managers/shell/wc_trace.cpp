#include "managers/shell/wc_trace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "managers/shell/trace_catalogue.h"

namespace kvmgr {
namespace {

constexpr uint32_t kMicrosecondsPerSecond = 1000000;
// Room for "%9.3f " of any 64-bit time stamp.
constexpr std::size_t kTimeFieldChars = 48;
// An echo line: time, body, attached bytes as hexadecimal, line end.
constexpr std::size_t kEchoLineReserve = kTimeFieldChars + 1024 + 3 * kTraceMaxAttachedBytes + 1;

}  // namespace

TraceTimeBase TraceTimeBase::steady() {
    return TraceTimeBase{
        [] {
            auto since = std::chrono::steady_clock::now().time_since_epoch();
            return static_cast<int64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(since).count());
        },
        kMicrosecondsPerSecond};
}

WCTrace::WCTrace(TraceTimeBase timeBase, TraceCatalogueRef catalogue)
    : timeBase_(std::move(timeBase)),
      catalogue_(catalogue),
      ring_(new TraceRecord[kTraceRingRecords]()),
      // Not zeroed: a record's bytes are read only after it copied them in.
      pool_(new uint8_t[kTracePoolBytes]) {
    echoLine_.reserve(kEchoLineReserve);
    stopped_ = false;
}

WCTrace::~WCTrace() {
    setStopped(true);
}

void WCTrace::setStopped(bool stopped) {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = stopped;
}

bool WCTrace::stopped() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stopped_;
}

void WCTrace::TraceEvent(int id, uint32_t data1, uint32_t data2, uint32_t data3) {
    append(id, data1, data2, data3, nullptr, 0, false);
}

void WCTrace::TraceText(const char* text, int id, uint32_t data1, uint32_t data2,
                        uint32_t data3) {
    int length = text == nullptr ? 0 : static_cast<int>(::strnlen(text, kTraceMaxAttachedBytes));
    append(id, data1, data2, data3, text, length, true);
}

void WCTrace::TraceBuffer(int length, int id, const void* bytes, bool textFlag, uint32_t data1,
                          uint32_t data2, uint32_t data3) {
    append(id, data1, data2, data3, bytes, bytes == nullptr ? 0 : length, textFlag);
}

void WCTrace::append(int id, uint32_t data1, uint32_t data2, uint32_t data3, const void* bytes,
                     int length, bool textFlag) {
    length = std::clamp(length, 0, kTraceMaxAttachedBytes);

    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_) return;

    TraceRecord& r = ring_[writePosition_];
    r.timeStamp = timeBase_.now ? timeBase_.now() : 0;
    r.id = id;
    r.data1 = data1;
    r.data2 = data2;
    r.data3 = data3;
    r.length = length;
    r.textFlag = textFlag ? 1 : 0;
    r.poolOffset = 0;
    r.poolLap = poolLap_;
    if (length > 0) {
        // Bytes never straddle the end of the pool: a run that does not fit
        // starts a new pass from offset 0, overwriting the oldest bytes.
        if (poolOffset_ + length < kTracePoolBytes) {
            r.poolOffset = poolOffset_;
            poolOffset_ += length;
        } else {
            ++poolLap_;
            r.poolOffset = 0;
            poolOffset_ = length;
        }
        r.poolLap = poolLap_;
        std::memcpy(&pool_[r.poolOffset], bytes, static_cast<std::size_t>(length));
    }

    if (echoHook_) {
        echoLine_.clear();
        formatRecord(echoLine_, r);
        echoLine_.push_back('\n');
        echoHook_(echoLine_);
    }

    if (++writePosition_ == kTraceRingRecords) {
        writePosition_ = 0;
        wrapped_ = true;
    }
}

bool WCTrace::attachedIntact(const TraceRecord& record) const {
    // Within one pass, later runs lie above a record's bytes. The next pass
    // has rewritten [0, poolOffset_); any pass after that has rewritten all.
    uint32_t passesSince = poolLap_ - record.poolLap;
    if (passesSince == 0) return true;
    if (passesSince == 1) return record.poolOffset >= poolOffset_;
    return false;
}

void WCTrace::formatRecord(std::string& out, const TraceRecord& record) const {
    char time[kTimeFieldChars];
    double seconds = static_cast<double>(record.timeStamp) /
                     static_cast<double>(timeBase_.frequency == 0 ? 1 : timeBase_.frequency);
    std::snprintf(time, sizeof time, "%9.3f ", seconds);
    out.append(time);

    catalogue_.appendBody(out, record.id, record.data1, record.data2, record.data3);
    if (record.length <= 0) return;
    if (!attachedIntact(record)) {
        out.append(kTraceTextLost);
        return;
    }
    TraceCatalogue::appendAttached(out, &pool_[record.poolOffset],
                                   static_cast<std::size_t>(record.length), record.textFlag != 0);
}

void WCTrace::LoadDumpCallback(DumpCallback callback) {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_ || !callback) return;
    if (callbackCount_ < kTraceDumpCallbackSlots) {
        callbacks_[callbackCount_++] = std::move(callback);
    } else {
        callbacks_[kTraceDumpCallbackSlots - 1] = std::move(callback);
    }
}

void WCTrace::setEchoHook(EchoHook hook) {
    std::lock_guard<std::mutex> guard(lock_);
    echoHook_ = std::move(hook);
}

int WCTrace::recordCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return wrapped_ ? kTraceRingRecords : writePosition_;
}

void WCTrace::writeDump(TraceDumpSink& sink, std::string_view baseName) {
    std::string title(kTraceDumpTitle);
    title.append(baseName);
    sink.writePiece(title);

    // Sections may take long and may trace: they run on a copy, outside the lock.
    std::vector<DumpCallback> sections;
    {
        std::lock_guard<std::mutex> guard(lock_);
        sections.assign(callbacks_.begin(), callbacks_.begin() + callbackCount_);
    }
    const std::string separator =
        "\r\n\r\n" + std::string(kTraceDumpSeparatorStars, '*') + "\r\n";
    for (auto& section : sections) {
        sink.writePiece(separator);
        section(sink);
    }

    sink.writePiece(kTraceDumpRecordsHeader);
    writeRecords(sink);
}

void WCTrace::writeRecords(TraceDumpSink& sink) {
    std::lock_guard<std::mutex> guard(lock_);
    // Once the ring has wrapped, the slot about to be written holds the oldest
    // record; every slot is printed, so a full ring gives all its records.
    int count = wrapped_ ? kTraceRingRecords : writePosition_;
    int first = wrapped_ ? writePosition_ : 0;
    std::string line;
    line.reserve(kEchoLineReserve);
    for (int n = 0; n < count; ++n) {
        line.clear();
        formatRecord(line, ring_[(first + n) % kTraceRingRecords]);
        sink.writePiece(line);
    }
}

}  // namespace kvmgr
