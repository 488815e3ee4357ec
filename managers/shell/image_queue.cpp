#include "managers/shell/image_queue.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "interface/link/link_objects.h"
#include "managers/shell/trace_catalogue.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/memory_probe.h"

namespace kvmgr {

using namespace zqlink;

namespace {

// TIFF header and directory, as the JPEG-only rule reads them.
constexpr uint16_t kTiffMagic = 42;
constexpr size_t kTiffMagicOffset = 2;
constexpr size_t kTiffDirectoryOffsetField = 4;
constexpr size_t kTiffHeaderBytes = 8;
constexpr size_t kTiffEntryCountBytes = 2;
constexpr size_t kTiffEntryBytes = 12;
constexpr size_t kTiffEntryValueOffset = 8;
constexpr uint16_t kTiffTagStripOffsets = 273;
constexpr uint8_t kJpegStart[] = {0xFF, 0xD8};

// Longest free-text trace line built here.
constexpr size_t kTraceLineChars = 256;

uint16_t readLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t readLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A handle or address shown as the 32-bit number the trace lines carry.
uint32_t shown(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

uint32_t jpegStreamOffset(std::span<const uint8_t> image) {
    const uint64_t size = image.size();
    if (size < kTiffHeaderBytes || readLe16(&image[kTiffMagicOffset]) != kTiffMagic) return 0;
    const uint64_t directory = readLe32(&image[kTiffDirectoryOffsetField]);
    if (directory + kTiffEntryCountBytes > size) return 0;
    const uint64_t count = readLe16(&image[directory]);
    const uint64_t entries = directory + kTiffEntryCountBytes;
    // A directory that does not lie wholly inside the image is not trusted.
    if (entries + count * kTiffEntryBytes > size) return 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* entry = &image[entries + i * kTiffEntryBytes];
        if (readLe16(entry) != kTiffTagStripOffsets) continue;
        const uint64_t candidate = readLe32(entry + kTiffEntryValueOffset);
        if (candidate == 0 || candidate + sizeof kJpegStart > size) continue;
        if (std::memcmp(&image[candidate], kJpegStart, sizeof kJpegStart) == 0)
            return static_cast<uint32_t>(candidate);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// CImageQueue
// ---------------------------------------------------------------------------

void CImageQueue::traceText(const char* format, auto... args) {
    if (!trace_) return;
    char line[kTraceLineChars];
    std::snprintf(line, sizeof line, format, args...);
    trace_->TraceText(line, TraceCatalogue::kFreeTextId);
}

void CImageQueue::setEntry(uint32_t slot, uint32_t byteCount, uint32_t offset) {
    if (ImageSlotEntry* e = slotTableEntry(state_->table, slot, type_)) {
        e->byteCount = byteCount;
        e->offset = offset;
    }
}

bool CImageQueue::CreateFileMapping(std::string_view name, uint32_t slotSize, uint32_t type,
                                    uint32_t slotCount) {
    const uint64_t rounded = roundToGranularity(slotSize);
    slotSize_ = static_cast<uint32_t>(rounded);
    slotCount_ = slotCount;
    type_ = type;
    name_ = std::string(name);
    const uint64_t total = rounded * slotCount;
    // The table keeps offsets as 32-bit words and has one row per slot.
    const bool fits = hasImageRing(type) && slotCount >= 1 && slotCount <= kMaxRingSlots &&
                      rounded > 0 && total <= std::numeric_limits<uint32_t>::max();
    errno = 0;
    ring_.unmap();
    if (fits) mapping_ = platform::createFileMapping(total, name);
    traceText("CImageQueue::CreateFileMapping type=%d name=%s size=%d/0x%X entries=%d hdl=0x%X",
              static_cast<int>(type), name_.c_str(), static_cast<int>(slotSize_), slotSize_,
              static_cast<int>(slotCount), shown(mapping_.data()));
    if (!mapping_) {
        if (trace_) trace_->TraceEvent(kTraceSharedMemoryFailed, static_cast<uint32_t>(errno));
        return false;
    }
    return true;
}

EnqueueResult CImageQueue::enqueue(uint16_t docId, uint32_t byteCount, const void* image,
                                   bool jpegOnly) {
    // Ids run 1 to 100; anything else shares the unused row 0.
    const size_t doc = docId < kImageDocumentSlots ? docId : 0;
    EnqueueResult result;
    uint32_t jpegOffset = 0;

    const bool readable =
        byteCount != 0 && image != nullptr && platform::isReadableMemory(image, byteCount);
    if (!readable) {
        if (byteCount != 0 && image != nullptr && trace_)
            trace_->TraceEvent(kTraceBadImageBuffer, shown(image), byteCount);
        setEntry(writePosition_, 0, 0);
    } else if (state_->queuedTypes[doc] & (1u << type_)) {
        result = {state_->slotOf[type_][doc], state_->sizeOf[type_][doc]};
    } else {
        const auto* bytes = static_cast<const uint8_t*>(image);
        if (jpegOnly) jpegOffset = jpegStreamOffset({bytes, byteCount});
        const uint32_t copyBytes = byteCount - jpegOffset;
        if (copyBytes > slotSize_) {
            // Cutting the image would leave the event's size pointing past the
            // slot; the application gets no image of this type instead.
            traceText("CImageQueue::enqueue docId=%d type=%d size=%d exceeds the slot size %d: "
                      "image reported absent",
                      static_cast<int>(docId), static_cast<int>(type_),
                      static_cast<int>(copyBytes), static_cast<int>(slotSize_));
            char warning[kTraceLineChars];
            std::snprintf(warning, sizeof warning,
                          "Warning: image of type %u of document %u (%u bytes) does not fit its "
                          "ring slot of %u bytes and is left out\n",
                          type_, docId, copyBytes, slotSize_);
            platform::debugOutput(warning);
            setEntry(writePosition_, 0, 0);
        } else {
            slotOffset_ = slotSize_ * writePosition_;
            if (!ring_) ring_ = platform::MappedView::map(mapping_);
            if (!ring_) {
                const int error = errno;
                traceText("CImageQueue::Error MapViewOfFile size=%d/0x%X hdl=0x%X offset=0x%X "
                          "maxsize=0x%X",
                          static_cast<int>(slotSize_), slotSize_, shown(mapping_.data()),
                          slotOffset_, slotSize_ * slotCount_);
                if (trace_) trace_->TraceEvent(kTraceSharedMemoryFailed, static_cast<uint32_t>(error));
                result = {-1, 0};
            } else {
                std::memcpy(static_cast<uint8_t*>(ring_.data()) + slotOffset_, bytes + jpegOffset, copyBytes);
                setEntry(writePosition_, copyBytes, slotOffset_);
                state_->queuedTypes[doc] = static_cast<uint16_t>(state_->queuedTypes[doc] | (1u << type_));
                result = {static_cast<int>(writePosition_), copyBytes};
            }
            if (++writePosition_ >= slotCount_) writePosition_ = 0;
        }
    }

    state_->slotOf[type_][doc] = result.slot;
    state_->sizeOf[type_][doc] = result.byteCount;
    traceText("CImageQueue::enqueue docId=%d size=%d/0x%X hdl=0x%X imgptr=0x%X imgDataOffset=%d, "
              "cur=%d rear=%d offset=0x%X maxsize=0x%X",
              static_cast<int>(docId), static_cast<int>(byteCount), byteCount,
              shown(mapping_.data()), shown(image), static_cast<int>(jpegOffset), result.slot,
              static_cast<int>(writePosition_), slotOffset_, slotSize_ * slotCount_);
    return result;
}

// ---------------------------------------------------------------------------
// COIMSharedQueue
// ---------------------------------------------------------------------------

COIMSharedQueue::COIMSharedQueue(WCTrace* trace) : trace_(trace) {}

COIMSharedQueue::~COIMSharedQueue() { close(true); }

CImageQueue* COIMSharedQueue::ring(uint32_t type) const {
    return type < rings_.size() ? rings_[type].get() : nullptr;
}

int COIMSharedQueue::setupImageUsage(
    const std::array<bool, kImageRingOrder.size()>& requested) {
    ringsCreated_ = false;
    if (setUpBefore_) close(false);
    setUpBefore_ = true;

    if (trace_) {
        for (ImageTypeNumbers t : kImageRingOrder)
            trace_->TraceEvent(kTraceRingUsage, t, usage_.slotSize[t], usage_.slotCount[t]);
    }

    errno = 0;
    tableMapping_ = platform::createFileMapping(kOimSlotTableSize, kOimSlotTableName);
    if (!tableMapping_) {
        if (trace_) trace_->TraceEvent(kTraceSharedMemoryFailed, static_cast<uint32_t>(errno));
        if (trace_) trace_->TraceEvent(kTraceImageQueueFailed);
        return -1;
    }
    tableView_ = platform::MappedView::map(tableMapping_, 0, kOimSlotTableSize);
    if (!tableView_) {
        if (trace_) trace_->TraceEvent(kTraceImageQueueFailed);
        return -1;
    }
    state_ = ImageDocumentState{};
    state_.table = static_cast<ImageSlotTable*>(tableView_.data());
    std::memset(state_.table, 0, kOimSlotTableSize);

    // Creation runs by ring name: IMGQMEMORY1 to 5, then the bitmaps.
    for (size_t i = 0; i < kImageRingOrder.size(); ++i) {
        if (!requested[i]) continue;
        const ImageTypeNumbers t = kImageRingOrder[i];
        auto queue = std::make_unique<CImageQueue>(&state_, trace_);
        if (!queue->CreateFileMapping(imageRingName(t), usage_.slotSize[t], t,
                                      usage_.slotCount[t])) {
            if (trace_) trace_->TraceEvent(kTraceImageQueueFailed);
            return -1;
        }
        rings_[t] = std::move(queue);
    }
    ringsCreated_ = true;
    if (trace_) trace_->TraceEvent(kTraceRingsReady);
    return 0;
}

void COIMSharedQueue::closeRings() {
    for (auto& r : rings_) r.reset();
    state_.table = nullptr;
    tableView_.unmap();
    tableMapping_.close();
}

int COIMSharedQueue::close(bool zeroUsage) {
    if (!setUpBefore_) return -1;
    closeRings();
    ringsCreated_ = false;
    setUpBefore_ = false;
    jpegOnly_ = false;
    if (zeroUsage) usage_ = ImageRingUsage{};
    return 0;
}

EnqueueResult COIMSharedQueue::enqueue(uint32_t type, uint16_t docId, ImageSource image,
                                       bool jpegOnly) {
    CImageQueue* queue = ring(type);
    if (!queue) return {};
    return queue->enqueue(docId, image.byteCount, image.address, jpegOnly);
}

void COIMSharedQueue::forgetDocument(uint16_t docId) {
    if (docId >= kImageDocumentSlots) return;
    state_.queuedTypes[docId] = 0;
    for (size_t t = 0; t < kImageTypeCount; ++t) {
        state_.slotOf[t][docId] = 0;
        state_.sizeOf[t][docId] = 0;
    }
}

bool COIMSharedQueue::queueImages(std::span<const ImageTypeNumbers> types, bool jpegOnly,
                                  EventDocImageComplete& record, const DocumentImages& images) {
    bool ok = true;
    for (ImageTypeNumbers t : types) {
        const EnqueueResult r = enqueue(t, record.docId, images[t], jpegOnly);
        if (r.slot < 0) {
            ok = false;
            setDocImageRef(record, t, {});
        } else {
            setDocImageRef(record, t, {static_cast<uint32_t>(r.slot), r.byteCount});
        }
    }
    return ok;
}

bool COIMSharedQueue::queueGreyImages(EventDocImageComplete& record, const DocumentImages& images) {
    return queueImages(kGreyImageTypes, jpegOnly_, record, images);
}

bool COIMSharedQueue::queueColourImages(EventDocImageComplete& record,
                                        const DocumentImages& images) {
    return queueImages(kColourImageTypes, false, record, images);
}

void COIMSharedQueue::emptyRings() {
    for (auto& r : rings_)
        if (r) r->rewind();
}

}  // namespace kvmgr
