// The JPEG-only copy of an image into its ring over an arbitrary image: the
// stream found (if any) must lie inside the image, and the slot must hold
// exactly the bytes from there to the end, with the slot table saying so.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "interface/link/image_slots.h"
#include "interface/link/link_objects.h"
#include "managers/shell/image_queue.h"

namespace {

using namespace zqlink;

constexpr uint32_t kRingSlots = 4;

struct Rings {
    kvmgr::COIMSharedQueue queue;
    platform::Handle tableMapping;
    platform::MappedView table;
    platform::Handle ringMapping;
    platform::MappedView ring;
    uint16_t nextDocument = 1;

    Rings() {
        queue.usage().slotSize[kImageFront1] = kAllocationGranularity;
        queue.usage().slotCount[kImageFront1] = kRingSlots;
        if (queue.setupImageUsage({true, false, false, false, false, false, false, false}) != 0) std::abort();
        queue.setJpegOnly(true);
        tableMapping = platform::openFileMapping(kOimSlotTableName);
        table = platform::MappedView::map(tableMapping);
        ringMapping = platform::openFileMapping(imageRingName(kImageFront1));
        ring = platform::MappedView::map(ringMapping);
        if (!table || !ring) std::abort();
    }
};

Rings& rings() {
    static Rings* r = new Rings;
    return *r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Named objects of this process alone.
    const std::string prefix = "zqfuzzring" + std::to_string(::getpid()) + "_";
    ::setenv("ZQ_OBJECT_PREFIX", prefix.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kAllocationGranularity) return -1;
    const std::span<const uint8_t> image(data, size);
    const uint32_t offset = kvmgr::jpegStreamOffset(image);
    if (offset != 0 && (offset + 2 > size || data[offset] != 0xFF || data[offset + 1] != 0xD8)) std::abort();

    Rings& r = rings();
    const uint16_t document = r.nextDocument;
    r.nextDocument = static_cast<uint16_t>(document % kvmgr::kMaxImageDocumentId + 1);
    r.queue.forgetDocument(document);
    const uint32_t slot = r.queue.ring(kImageFront1)->writePosition();
    const kvmgr::EnqueueResult result =
        r.queue.enqueue(kImageFront1, document, {size ? data : nullptr, static_cast<uint32_t>(size)}, true);
    if (size == 0) {
        if (result.slot != 0 || result.byteCount != 0) std::abort();
        return 0;
    }
    const uint32_t copied = static_cast<uint32_t>(size) - offset;
    if (result.slot != static_cast<int>(slot) || result.byteCount != copied) std::abort();
    const ImageSlotEntry* entry = slotTableEntry(static_cast<ImageSlotTable*>(r.table.data()), slot, kImageFront1);
    if (entry == nullptr || entry->byteCount != copied || entry->offset != slot * kAllocationGranularity) std::abort();
    if (std::memcmp(static_cast<const uint8_t*>(r.ring.data()) + entry->offset, data + offset, copied) != 0)
        std::abort();
    return 0;
}
