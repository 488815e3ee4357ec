#include "managers/controller/stand_in_workers.h"

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/buffer_item_header.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/controller/reader_services.h"
#include "managers/controller/usb/doc_data.h"
#include "platform/timing.h"

namespace kvmgr {

namespace {

constexpr std::array<BufQueId, 7> kFrontRenditions{BufQueId::Front1,    BufQueId::Front2,    BufQueId::Front3,
                                                   BufQueId::Front1Alt, BufQueId::Front2Alt, BufQueId::FrontBMP,
                                                   BufQueId::FrontUvBMP};
constexpr std::array<BufQueId, 5> kRearRenditions{BufQueId::Rear1, BufQueId::Rear2, BufQueId::Rear1Alt,
                                                  BufQueId::Rear2Alt, BufQueId::RearBMP};

class StandIn {
public:
    explicit StandIn(const StandInWorkerContext& context)
        : c_(context), stop_{context.shutdownEvent, nullptr} {}

    bool wake(InterThreadSem sem) const {
        return waitForWake(c_.semaphores->get(sem), stop_, platform::kInfinite) == WakeResult::Wake;
    }

    // The oldest item of a queue, copied out and freed; nullopt on shutdown or
    // when the queue does not exist.
    std::optional<std::vector<uint8_t>> take(BufQueId id) const {
        if (c_.queues->queue(id) == nullptr) return std::nullopt;
        const uint8_t* item;
        while ((item = c_.queues->openOldestBufQue(id)) == nullptr) {
            if (stop_.stopRequested() || c_.queues->queue(id) == nullptr) return std::nullopt;
            platform::sleepMs(kBufQueRetryIntervalMs);
        }
        const auto size = static_cast<std::size_t>(c_.queues->getBufSize(id));
        std::size_t length = size;
        if (kBufQueTable[static_cast<int>(id)].itemKind == BufQueItemKind::WithHeader) {
            BufferItemHeader header{};
            std::memcpy(&header, item, sizeof header);
            length = std::min(size, kBufferItemHeaderSize + static_cast<std::size_t>(header.dataLength));
        }
        std::vector<uint8_t> copy(item, item + length);
        c_.queues->closeOldestBufQue(id);
        c_.queues->freeOldestBufQue(id);
        return copy;
    }

    // Publishes one item built by fill (given the cleared item and its size)
    // and wakes the queue's consumer.
    template <typename Fill>
    bool put(BufQueId id, InterThreadSem wakeSem, Fill&& fill) const {
        if (c_.queues->queue(id) == nullptr) return false;
        uint8_t* item = openNewBufQueWaiting(*c_.queues, id, stop_, platform::kInfinite);
        if (item == nullptr) return false;
        const auto size = static_cast<std::size_t>(c_.queues->getBufSize(id));
        std::memset(item, 0, std::min(size, kBufferItemHeaderSize));
        fill(item, size);
        return publishBufQue(*c_.queues, id, c_.semaphores->get(wakeSem));
    }

    static BufferItemHeader headerOf(const std::vector<uint8_t>& item) {
        BufferItemHeader header{};
        std::memcpy(&header, item.data(), std::min(item.size(), sizeof header));
        return header;
    }
    static bool flushed(const BufferItemHeader& h) {
        return h.result == kItemResultFailed && h.exceptionType == kItemExceptionUsbError &&
               h.secondaryCode == usb::kItemSecondaryDequeueThis;
    }

    // The header of a result: the raw item's document and ticks, result good.
    static void startResult(uint8_t* item, const BufferItemHeader& raw) {
        BufferItemHeader header{};
        header.documentId = raw.documentId;
        header.openTick = platform::tickCount();
        header.completeTick = header.openTick;
        std::memcpy(item, &header, sizeof header);
    }

    void imageWorker(InterThreadSem wakeSem, BufQueId raw, std::span<const BufQueId> renditions,
                     bool front) const {
        while (wake(wakeSem)) {
            const auto item = take(raw);
            if (!item) continue;
            const BufferItemHeader header = headerOf(*item);
            if (flushed(header)) continue;
            for (BufQueId id : renditions) {
                const auto wakeRule = queueWakeRule(id).wake;
                if (!wakeRule) continue;
                put(id, *wakeRule, [&](uint8_t* out, std::size_t size) {
                    if (item->size() <= size) {
                        std::memcpy(out, item->data(), item->size());
                        return;
                    }
                    BufferItemHeader failed = header;
                    failed.dataLength = 0;
                    recordItemFailure(failed, kRenditionTooLargeException, kRenditionTooLargeSecondary);
                    std::memcpy(out, &failed, sizeof failed);
                });
            }
            if (front) {
                const bool mocr = OcrReaderSetupEntries()[0] == kOcrModeReadsMagneticFont ||
                                  OcrReaderSetupEntries()[1] == kOcrModeReadsMagneticFont;
                put(BufQueId::OcrRaw, mocr ? InterThreadSem::Sem2OcrRawAvailForMocr : InterThreadSem::Sem1OcrRawAvail,
                    [&](uint8_t* out, std::size_t) { startResult(out, header); });
            }
        }
    }

    void ocrWorker() const {
        while (wake(InterThreadSem::Sem1OcrRawAvail)) {
            const auto item = take(BufQueId::OcrRaw);
            if (!item) continue;
            put(BufQueId::OcrResult, InterThreadSem::Sem2OcrResultAvail,
                [&](uint8_t* out, std::size_t) { startResult(out, headerOf(*item)); });
        }
    }

    void splitter() const {
        while (wake(InterThreadSem::Sem1RawMicrDblDocAvail)) {
            const auto item = take(BufQueId::MicrDblDocRaw);
            if (!item) continue;
            const BufferItemHeader header = headerOf(*item);
            if (flushed(header)) continue;
            const bool mocr = OcrReaderSetupEntries()[0] == kOcrModeReadsMagneticFont ||
                              OcrReaderSetupEntries()[1] == kOcrModeReadsMagneticFont;
            put(BufQueId::MicrRaw, mocr ? InterThreadSem::Sem2MicrRawAvailForMocr : InterThreadSem::Sem1MicrRawAvail,
                [&](uint8_t* out, std::size_t) { startResult(out, header); });
            put(BufQueId::DoubleDocRaw, InterThreadSem::Sem1DoubleDocRawAvail,
                [&](uint8_t* out, std::size_t) { startResult(out, header); });
        }
    }

    void resultWorker(InterThreadSem wakeSem, BufQueId raw, BufQueId result, InterThreadSem resultSem) const {
        while (wake(wakeSem)) {
            const auto item = take(raw);
            if (!item) continue;
            put(result, resultSem, [&](uint8_t* out, std::size_t) { startResult(out, headerOf(*item)); });
        }
    }

private:
    const StandInWorkerContext& c_;
    StopSignal stop_;
};

}  // namespace

uint32_t RunStandInWorker(int row, const StandInWorkerContext& context) {
    const StandIn s(context);
    switch (row) {
    case 2: s.imageWorker(InterThreadSem::Sem1FrontRawImageAvail, BufQueId::FrontRaw, kFrontRenditions, true); break;
    case 3: s.imageWorker(InterThreadSem::Sem1RearRawImageAvail, BufQueId::RearRaw, kRearRenditions, false); break;
    case 4: s.ocrWorker(); break;
    case 5: s.splitter(); break;
    case 6:
        s.resultWorker(InterThreadSem::Sem1MicrRawAvail, BufQueId::MicrRaw, BufQueId::MicrResult,
                       InterThreadSem::Sem2MicrResultAvail);
        break;
    case 7:
        s.resultWorker(InterThreadSem::Sem1DoubleDocRawAvail, BufQueId::DoubleDocRaw, BufQueId::DoubleDocResult,
                       InterThreadSem::Sem2DoubleDocResultAvail);
        break;
    default: break;
    }
    return 0;
}

// ---- Published values and the endorser renderer's stand-in --------------------------

std::array<std::atomic<uint8_t>, kDdocLevelCount>& DdocLevelBytes() {
    static std::array<std::atomic<uint8_t>, kDdocLevelCount> levels{};
    return levels;
}

int SensorKindFor(uint32_t bits, uint8_t hardwareLevel) {
    const bool sensor = (bits & kCapabilitySensorBit) != 0, longLine = (bits & kCapabilityLongLineBit) != 0;
    if (hardwareLevel >= kSensorKindHardwareLevel) return sensor || longLine ? 3 : 4;
    if (sensor) return 1;
    if (longLine) return 2;
    return 0;
}

std::atomic<int>& SensorKind() {
    static std::atomic<int> kind{0};
    return kind;
}

std::atomic<int>& CameraPixelMode() {
    static std::atomic<int> mode{1};
    return mode;
}

namespace {
std::mutex& identityLock() {
    static std::mutex lock;
    return lock;
}
std::string& identityText() {
    static std::string text;
    return text;
}
}  // namespace

std::string MachineIdentity() {
    std::lock_guard<std::mutex> guard(identityLock());
    return identityText();
}

void SetMachineIdentity(std::string identity) {
    std::lock_guard<std::mutex> guard(identityLock());
    identityText() = std::move(identity);
}

std::array<std::atomic<uint32_t>, 2>& OcrReaderSetupEntries() {
    static std::array<std::atomic<uint32_t>, 2> entries{};
    return entries;
}

bool GenerateEndorserBMP(const std::array<std::string, 4>& lines, const std::string& logoPath,
                         int32_t columnPosition, int32_t blockPosition, EndorserImage& image,
                         std::span<uint8_t> out) {
    (void)lines;
    (void)logoPath;
    (void)columnPosition;
    (void)blockPosition;
    if (image.width < 0) image.width = 0;
    const std::size_t stride = (static_cast<std::size_t>(image.width) + 7) / 8;
    const std::size_t bytes = stride * kEndorserImageHeight;
    if (bytes > out.size()) return false;
    std::memset(out.data(), 0, bytes);
    image.height = kEndorserImageHeight;
    image.dots = 0;
    return true;
}

}  // namespace kvmgr
