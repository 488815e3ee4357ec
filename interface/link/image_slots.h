// Image rings and the slot table "ARRAY_OF_OIM_POINTERS".
//
// Image data never passes through the link rings. The USB manager copies each
// rendition into a named ring of fixed-size slots, one ring per image type, and
// records in the slot table where in its ring each image lies and how long it
// is; E_DOCIMAGECOMPLETE names only slot numbers and sizes. Prandek maps the
// rings and the table and hands out pointers into its own views.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "interface/link/link_objects.h"
#include "interface/link/link_records.h"

namespace zqlink {

enum ImageTypeNumbers : uint32_t {
    kImageFront1 = 0,
    kImageRear1 = 1,
    kImageFront2 = 2,
    kImageRear2 = 3,
    kImageFront3 = 4,  // the front snippet
    kImageNoType = 5,  // no ring
    kImageFrontColourBmp = 6,
    kImageRearColourBmp = 7,
    kImageFrontUvBmp = 8,
};

inline constexpr size_t kImageTypeCount = 9;

// Ring of each image type; type 5 has none.
inline constexpr std::array<std::string_view, kImageTypeCount> kImageRingNames = {
    "IMGQMEMORY1",       "IMGQMEMORY4",       "IMGQMEMORY2",
    "IMGQMEMORY5",       "IMGQMEMORY3",       "",
    "IMGQMEMORY_FC_BMP", "IMGQMEMORY_RC_BMP", "IMGQMEMORY_FUV_BMP",
};

// The eight rings in the order in which they are created, mapped and traced.
inline constexpr std::array<ImageTypeNumbers, 8> kImageRingOrder = {
    kImageFront1, kImageFront2, kImageFront3, kImageRear1,
    kImageRear2,  kImageFrontColourBmp, kImageRearColourBmp, kImageFrontUvBmp,
};

// The grey renditions (JPEG-only copy may apply) and the colour bitmaps, each
// in the order a document's images are queued.
inline constexpr std::array<ImageTypeNumbers, 5> kGreyImageTypes = {
    kImageFront1, kImageFront2, kImageFront3, kImageRear1, kImageRear2};
inline constexpr std::array<ImageTypeNumbers, 3> kColourImageTypes = {
    kImageFrontColourBmp, kImageRearColourBmp, kImageFrontUvBmp};

constexpr bool hasImageRing(uint32_t type) {
    return type < kImageTypeCount && type != kImageNoType;
}

constexpr std::string_view imageRingName(uint32_t type) {
    return type < kImageTypeCount ? kImageRingNames[type] : std::string_view{};
}

// ---------------------------------------------------------------------------
// Slots
// ---------------------------------------------------------------------------

// Slot counts a ring may have.
inline constexpr uint32_t kRingSlotCounts[] = {1, 2, 4};

// Slot sizes are whole multiples of the allocation granularity, so each slot
// can be mapped alone at its own offset.
constexpr uint64_t roundToGranularity(uint64_t bytes) {
    return (bytes + kAllocationGranularity - 1) / kAllocationGranularity * kAllocationGranularity;
}

constexpr uint64_t ringSlotOffset(uint32_t slot, uint64_t slotSize) {
    return static_cast<uint64_t>(slot) * slotSize;
}

// ---------------------------------------------------------------------------
// "ARRAY_OF_OIM_POINTERS"
// ---------------------------------------------------------------------------

inline constexpr size_t kSlotTableRows = 32;

#pragma pack(push, 1)

// Where one image lies. The offset is relative to the start of its ring's
// mapping, so each side adds it to its own view; the table never holds an
// address.
struct ImageSlotEntry {
    uint32_t byteCount;  // 0 = no image
    uint32_t offset;     // slot x slot size
    uint8_t reserved[8];
};
static_assert(sizeof(ImageSlotEntry) == 16);
static_assert(offsetof(ImageSlotEntry, offset) == 4);

// Row s holds one entry per image type; only rows below a ring's slot count
// are used. Cleared each time the rings are set up.
struct ImageSlotTable {
    ImageSlotEntry entry[kSlotTableRows][kImageTypeCount];
};
static_assert(sizeof(ImageSlotTable) == kOimSlotTableSize);
static_assert(sizeof(ImageSlotTable::entry[0]) == 144);

#pragma pack(pop)

constexpr size_t slotTableEntryOffset(uint32_t slot, uint32_t type) {
    return static_cast<size_t>(slot) * sizeof(ImageSlotTable::entry[0]) +
           static_cast<size_t>(type) * sizeof(ImageSlotEntry);
}

// The entry of (slot, type), or null outside the table.
inline ImageSlotEntry* slotTableEntry(ImageSlotTable* table, uint32_t slot, uint32_t type) {
    if (!table || slot >= kSlotTableRows || type >= kImageTypeCount) return nullptr;
    return &table->entry[slot][type];
}

inline const ImageSlotEntry* slotTableEntry(const ImageSlotTable* table, uint32_t slot,
                                            uint32_t type) {
    return slotTableEntry(const_cast<ImageSlotTable*>(table), slot, type);
}

// The image of type t in slot s as the reader sees it: its ring view plus the
// entry's offset. byteCount is the size from the event record, not from the
// table. Null when there is no image, or when the image would not lie wholly
// inside the view (a stale or bad entry).
inline const uint8_t* imageInRing(const uint8_t* ringView, uint64_t ringSize,
                                  const ImageSlotTable* table, uint32_t slot, uint32_t type,
                                  uint32_t byteCount) {
    if (!ringView || byteCount == 0 || !hasImageRing(type)) return nullptr;
    const ImageSlotEntry* e = slotTableEntry(table, slot, type);
    if (!e) return nullptr;
    const uint64_t offset = e->offset;
    if (offset > ringSize || byteCount > ringSize - offset) return nullptr;
    return ringView + offset;
}

// Without a slot table (the network manager creates none) the rings have a
// fixed layout: each slot starts with a header before the image.
inline constexpr uint64_t kNetworkGreySlotStride = 524804;
inline constexpr uint64_t kNetworkGreyImageOffset = 24;
inline constexpr uint64_t kNetworkColourSlotStride = 15553540;
inline constexpr uint64_t kNetworkColourImageOffset = 12;

constexpr bool isColourImageType(uint32_t type) {
    return type == kImageFrontColourBmp || type == kImageRearColourBmp || type == kImageFrontUvBmp;
}

constexpr uint64_t networkRingImageOffset(uint32_t type, uint32_t slot) {
    return isColourImageType(type) ? slot * kNetworkColourSlotStride + kNetworkColourImageOffset
                                   : slot * kNetworkGreySlotStride + kNetworkGreyImageOffset;
}

// ---------------------------------------------------------------------------
// Images named by E_DOCIMAGECOMPLETE
// ---------------------------------------------------------------------------

// The record's pair of each image type; types without a pair give -1.
inline constexpr std::array<int, kImageTypeCount> kDocImagePairOfType = {0, 1, 2, 3, 4, -1, 10, 11,
                                                                         12};

struct ImageRef {
    uint32_t slot = 0;
    uint32_t size = 0;  // 0 = no image of that type
};

inline ImageRef docImageRef(const EventDocImageComplete& record, uint32_t type) {
    if (type >= kImageTypeCount || kDocImagePairOfType[type] < 0) return {};
    const size_t index = static_cast<size_t>(kDocImagePairOfType[type]);
    const ImageSlotRef pair = record.pair[index];
    if (index == kSnippetPairIndex) return {pair.second, pair.first};
    return {pair.first, pair.second};
}

inline void setDocImageRef(EventDocImageComplete& record, uint32_t type, ImageRef ref) {
    if (type >= kImageTypeCount || kDocImagePairOfType[type] < 0) return;
    const size_t index = static_cast<size_t>(kDocImagePairOfType[type]);
    if (index == kSnippetPairIndex)
        record.pair[index] = {ref.size, ref.slot};
    else
        record.pair[index] = {ref.slot, ref.size};
}

}  // namespace zqlink
