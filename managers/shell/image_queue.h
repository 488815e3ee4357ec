// The image rings and the slot table "ARRAY_OF_OIM_POINTERS" on the manager's
// side. Each rendition of a document is copied into a slot of its type's ring;
// the slot table says where in the ring it lies and how long it is, and the
// E_DOCIMAGECOMPLETE record names only the slot and the size. The writer never
// waits for the application: after slot-count images of one type the oldest
// slot is overwritten.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "interface/link/image_slots.h"
#include "interface/link/link_records.h"
#include "platform/kernel_objects.h"

namespace kvmgr {

class WCTrace;

// Document ids run 1 to 100; the tables are indexed by id directly.
inline constexpr uint16_t kMaxImageDocumentId = 100;
inline constexpr size_t kImageDocumentSlots = kMaxImageDocumentId + 1;
// A ring has at most one slot per row of the slot table.
inline constexpr uint32_t kMaxRingSlots = static_cast<uint32_t>(zqlink::kSlotTableRows);

// Trace numbers of the rings.
inline constexpr int kTraceSharedMemoryFailed = 210;  // system error code
inline constexpr int kTraceImageQueueFailed = 211;
inline constexpr int kTraceBadImageBuffer = 216;      // address, byte count
inline constexpr int kTraceRingUsage = 485;           // type, slot size, slot count
inline constexpr int kTraceRingsReady = 486;

// Slot size and slot count per image type (type 5 stays 0), filled by whoever
// asks for the rings before each set-up.
struct ImageRingUsage {
    std::array<uint32_t, zqlink::kImageTypeCount> slotSize{};
    std::array<uint32_t, zqlink::kImageTypeCount> slotCount{};
};

// The JPEG-only copy rule: where the JPEG stream of a little-endian TIFF
// starts, or 0 when the whole image is to be copied. The stream is the first
// non-zero StripOffsets value (tag 273) of the first directory that points at
// the bytes FF D8. Every read is bounded by the image: a header, directory or
// entry count that reaches past the last byte gives 0.
uint32_t jpegStreamOffset(std::span<const uint8_t> image);

// Where one image of a document lies in the manager's memory before it is
// queued. The record that goes to the application never carries the address.
struct ImageSource {
    const void* address = nullptr;
    uint32_t byteCount = 0;
};
using DocumentImages = std::array<ImageSource, zqlink::kImageTypeCount>;

// Per document: the types already queued and the slot and size each got.
struct ImageDocumentState {
    std::array<uint16_t, kImageDocumentSlots> queuedTypes{};  // bit per type
    std::array<std::array<int, kImageDocumentSlots>, zqlink::kImageTypeCount> slotOf{};
    std::array<std::array<uint32_t, kImageDocumentSlots>, zqlink::kImageTypeCount> sizeOf{};
    zqlink::ImageSlotTable* table = nullptr;  // the mapped slot table, null when none
};

// What one enqueue gave: the slot (0 when there is no image, -1 when the copy
// failed) and the bytes that now lie in the slot (0 for no image).
struct EnqueueResult {
    int slot = 0;
    uint32_t byteCount = 0;
};

// The writer of one ring.
class CImageQueue {
public:
    // state and trace are borrowed from the owning COIMSharedQueue.
    CImageQueue(ImageDocumentState* state, WCTrace* trace) : state_(state), trace_(trace) {}

    // Creates the named ring of slotSize x slotCount bytes (slot size rounded
    // up to the allocation granularity). The ring is not mapped here.
    bool CreateFileMapping(std::string_view name, uint32_t slotSize, uint32_t type,
                           uint32_t slotCount);

    // Copies one image of document docId into the slot at the write position
    // and records it in the slot table. An image of a type the document has
    // already queued gives its recorded slot without a copy. An image longer
    // than a slot is reported absent: it would be cut, and the application,
    // which reads the size from the event, would read past the slot.
    EnqueueResult enqueue(uint16_t docId, uint32_t byteCount, const void* image, bool jpegOnly);

    // Next images start again at slot 0.
    void rewind() { writePosition_ = 0; }

    uint32_t type() const { return type_; }
    uint32_t slotSize() const { return slotSize_; }
    uint32_t slotCount() const { return slotCount_; }
    uint32_t writePosition() const { return writePosition_; }

private:
    void traceText(const char* format, auto... args);
    void setEntry(uint32_t slot, uint32_t byteCount, uint32_t offset);

    ImageDocumentState* state_;
    WCTrace* trace_;
    uint32_t slotOffset_ = 0;
    uint32_t slotSize_ = 0;
    uint32_t slotCount_ = 0;
    uint32_t writePosition_ = 0;
    uint32_t type_ = 0;
    std::string name_;
    platform::Handle mapping_;
    // The whole ring, mapped at the first image and kept: a view per image
    // would fault every page of the slot in again for every image.
    platform::MappedView ring_;
};

// Owner of the rings and the slot table.
class COIMSharedQueue {
public:
    explicit COIMSharedQueue(WCTrace* trace = nullptr);
    COIMSharedQueue(const COIMSharedQueue&) = delete;
    COIMSharedQueue& operator=(const COIMSharedQueue&) = delete;
    virtual ~COIMSharedQueue();

    ImageRingUsage& usage() { return usage_; }
    void setJpegOnly(bool on) { jpegOnly_ = on; }
    bool jpegOnly() const { return jpegOnly_; }

    // One switch per ring, in the order of types 0, 2, 4, 1, 3, 6, 7, 8. 0
    // when every requested ring exists, -1 (trace 211) otherwise; rings made
    // before a failure stay.
    int setupImageUsage(const std::array<bool, zqlink::kImageRingOrder.size()>& requested);

    // -1 when no set-up ran since the last close, else 0.
    int close(bool zeroUsage);

    bool ringsCreated() const { return ringsCreated_; }
    CImageQueue* ring(uint32_t type) const;
    const zqlink::ImageSlotTable* slotTable() const { return state_.table; }

    // One image of a document; slot 0 and size 0 when its type has no ring.
    EnqueueResult enqueue(uint32_t type, uint16_t docId, ImageSource image, bool jpegOnly);

    // Forget a document: its types count as not queued again.
    void forgetDocument(uint16_t docId);

    // Queue a document's grey images (types 0, 2, 4, 1, 3, with the JPEG-only
    // switch) or its colour bitmaps (6, 7, 8, never JPEG-only), putting each
    // image's slot and size into the record. False when any copy failed.
    bool queueGreyImages(zqlink::EventDocImageComplete& record, const DocumentImages& images);
    bool queueColourImages(zqlink::EventDocImageComplete& record, const DocumentImages& images);

    // Every existing ring starts again at slot 0.
    void emptyRings();

private:
    bool queueImages(std::span<const zqlink::ImageTypeNumbers> types, bool jpegOnly,
                     zqlink::EventDocImageComplete& record, const DocumentImages& images);
    void closeRings();

    WCTrace* trace_;
    ImageRingUsage usage_;
    bool ringsCreated_ = false;
    bool setUpBefore_ = false;
    bool jpegOnly_ = false;

    std::array<std::unique_ptr<CImageQueue>, zqlink::kImageTypeCount> rings_;
    platform::Handle tableMapping_;
    platform::MappedView tableView_;
    ImageDocumentState state_;
};

}  // namespace kvmgr
