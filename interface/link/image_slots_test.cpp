/*
 * Checks the arithmetic that turns an image type and slot number into a place in shared memory:
 * table entry offsets, ring names, slot sizes, and the slot and size pairs inside the event
 * record. Expected values are written out as literals, so a change to a packed struct or a
 * constant shows up as a failed number. The central case runs the whole path, from a record naming
 * a slot, through the table entry, to a pointer in the reader's view. Each test builds its own
 * table, ring or record on the spot, so no state passes between tests and their order is free.
 */
#include "interface/link/image_slots.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace zqlink {
namespace {

TEST(ImageSlots, EntryOffsetsInTheTable) {
    struct Case {
        uint32_t slot, type;
        size_t offset;
    };
    // An entry takes 16 bytes and a row of nine types 144, so slot 3, type 1 lies at 3 x 144 + 16
    // = 448.
    const Case cases[] = {{0, 0, 0}, {0, 8, 128}, {1, 0, 144}, {3, 1, 448}, {31, 8, 4592}};
    auto table = std::make_unique<ImageSlotTable>();
    const auto* base = reinterpret_cast<const uint8_t*>(table.get());
    for (const Case& c : cases) {
        EXPECT_EQ(slotTableEntryOffset(c.slot, c.type), c.offset);
        const ImageSlotEntry* e = slotTableEntry(table.get(), c.slot, c.type);
        // Stops the test here on null, since the next line subtracts pointers into the table.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(e) - base, static_cast<ptrdiff_t>(c.offset));
    }
    // The last entry must end exactly at the table's size: 4592 + 16 = 4608.
    EXPECT_EQ(slotTableEntryOffset(31, 8) + sizeof(ImageSlotEntry), kOimSlotTableSize);
    // 32 and 9 are the first slot and type past the ends.
    EXPECT_EQ(slotTableEntry(table.get(), 32, 0), nullptr);
    EXPECT_EQ(slotTableEntry(table.get(), 0, 9), nullptr);
    // The cast picks the non-const overload; a bare nullptr would fit both and not compile.
    EXPECT_EQ(slotTableEntry(static_cast<ImageSlotTable*>(nullptr), 0, 0), nullptr);
}

TEST(ImageSlots, RingNamesByType) {
    EXPECT_EQ(imageRingName(kImageFront1), "IMGQMEMORY1");
    EXPECT_EQ(imageRingName(kImageRear1), "IMGQMEMORY4");
    EXPECT_EQ(imageRingName(kImageFront2), "IMGQMEMORY2");
    EXPECT_EQ(imageRingName(kImageRear2), "IMGQMEMORY5");
    EXPECT_EQ(imageRingName(kImageFront3), "IMGQMEMORY3");
    EXPECT_EQ(imageRingName(kImageNoType), "");
    EXPECT_EQ(imageRingName(kImageFrontColourBmp), "IMGQMEMORY_FC_BMP");
    EXPECT_EQ(imageRingName(kImageRearColourBmp), "IMGQMEMORY_RC_BMP");
    EXPECT_EQ(imageRingName(kImageFrontUvBmp), "IMGQMEMORY_FUV_BMP");
    EXPECT_EQ(imageRingName(9), "");

    // The creation order walks the names 1 to 5, then the bitmaps.
    std::vector<std::string_view> order;
    for (ImageTypeNumbers t : kImageRingOrder) order.push_back(imageRingName(t));
    const std::vector<std::string_view> expected = {
        "IMGQMEMORY1", "IMGQMEMORY2", "IMGQMEMORY3", "IMGQMEMORY4",
        "IMGQMEMORY5", "IMGQMEMORY_FC_BMP", "IMGQMEMORY_RC_BMP", "IMGQMEMORY_FUV_BMP"};
    EXPECT_EQ(order, expected);
}

TEST(ImageSlots, SlotSizesFollowTheGranularity) {
    EXPECT_EQ(roundToGranularity(0), 0u);
    EXPECT_EQ(roundToGranularity(1), 65536u);
    EXPECT_EQ(roundToGranularity(65536), 65536u);
    // One byte over a multiple takes a whole further unit: (65537 + 65535) / 65536 = 2 units, or
    // 131072 bytes.
    EXPECT_EQ(roundToGranularity(65537), 131072u);
    EXPECT_EQ(ringSlotOffset(3, 131072), 393216u);
}

// The event names slot 3 of the first front image with 5000 bytes; the table
// says where slot 3 lies; the reader's pointer lands there in its own view.
TEST(ImageSlots, DocImageCompleteResolvesToTheSlotInTheRing) {
    // Two granules make a slot 131072 bytes, so slot 3 starts at 393216 in a ring of 524288.
    constexpr uint64_t kSlotSize = 2 * kAllocationGranularity;
    constexpr uint32_t kSlots = 4;
    std::vector<uint8_t> ring(kSlotSize * kSlots);
    auto table = std::make_unique<ImageSlotTable>();
    *slotTableEntry(table.get(), 3, kImageFront1) = {5000, static_cast<uint32_t>(3 * kSlotSize), {}};

    EventDocImageComplete record{};
    record.id = E_DOCIMAGECOMPLETE;
    setDocImageRef(record, kImageFront1, {3, 5000});
    const ImageRef ref = docImageRef(record, kImageFront1);
    EXPECT_EQ(ref.slot, 3u);
    EXPECT_EQ(ref.size, 5000u);

    const uint8_t* image =
        imageInRing(ring.data(), ring.size(), table.get(), ref.slot, kImageFront1, ref.size);
    EXPECT_EQ(image, ring.data() + 3 * kSlotSize);

    // No image of a type: size 0 in the record gives no pointer, whatever the table says.
    EXPECT_EQ(imageInRing(ring.data(), ring.size(), table.get(), 3, kImageFront1, 0), nullptr);
    // An entry that would reach past the view gives no pointer.
    *slotTableEntry(table.get(), 3, kImageFront1) = {5000, static_cast<uint32_t>(ring.size() - 100), {}};
    // The entry leaves only 100 bytes before the end of the ring, fewer than the 5000 asked for.
    EXPECT_EQ(imageInRing(ring.data(), ring.size(), table.get(), 3, kImageFront1, 5000), nullptr);
    // Slots beyond the table and the type without a ring give none.
    EXPECT_EQ(imageInRing(ring.data(), ring.size(), table.get(), 32, kImageFront1, 10), nullptr);
    // Type 5 does have a column in the table, so it is the ring check, made before the lookup,
    // that refuses it.
    EXPECT_EQ(imageInRing(ring.data(), ring.size(), table.get(), 0, kImageNoType, 10), nullptr);
}

// Each image type has its own pair in the record; the snippet's pair gives the
// size first.
TEST(ImageSlots, DocImagePairsByType) {
    struct Case {
        uint32_t type;
        size_t slotOffset, sizeOffset;
    };
    // Pairs are 8 bytes each from offset 10, so pair 10, the front colour bitmap, starts at 10 +
    // 80 = 90.
    const Case cases[] = {
        {kImageFront1, 10, 14},          {kImageRear1, 18, 22},
        {kImageFront2, 26, 30},          {kImageRear2, 34, 38},
        {kImageFront3, 46, 42},          {kImageFrontColourBmp, 90, 94},
        {kImageRearColourBmp, 98, 102},  {kImageFrontUvBmp, 106, 110},
    };
    for (const Case& c : cases) {
        EventDocImageComplete record{};
        // All eight bytes differ, so swapped fields or a shifted offset cannot pass unnoticed.
        setDocImageRef(record, c.type, {0x01020304u, 0x0A0B0C0Du});
        const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
        uint32_t slot = 0, size = 0;
        // Copied rather than read through a pointer, because offsets such as 10 are not aligned
        // for a uint32_t.
        std::memcpy(&slot, bytes + c.slotOffset, 4);
        std::memcpy(&size, bytes + c.sizeOffset, 4);
        EXPECT_EQ(slot, 0x01020304u) << "type " << c.type;
        EXPECT_EQ(size, 0x0A0B0C0Du) << "type " << c.type;
        const ImageRef back = docImageRef(record, c.type);
        EXPECT_EQ(back.slot, 0x01020304u);
        EXPECT_EQ(back.size, 0x0A0B0C0Du);
    }
    EventDocImageComplete record{};
    setDocImageRef(record, kImageNoType, {1, 1});
    EXPECT_EQ(docImageRef(record, kImageNoType).size, 0u);
    const EventDocImageComplete zero{};
    // Writing a type without a pair must leave the whole record untouched, not merely read back as
    // size 0.
    EXPECT_EQ(std::memcmp(&record, &zero, sizeof record), 0);
}

TEST(ImageSlots, NetworkRingLayoutWithoutATable) {
    EXPECT_EQ(networkRingImageOffset(kImageFront1, 0), 24u);
    // Rear images use the grey stride too; only the three bitmap types take the larger one.
    EXPECT_EQ(networkRingImageOffset(kImageRear2, 2), 2u * 524804u + 24u);
    EXPECT_EQ(networkRingImageOffset(kImageFrontColourBmp, 1), 15553540u + 12u);
    EXPECT_EQ(networkRingImageOffset(kImageFrontUvBmp, 3), 3u * 15553540u + 12u);
}

}  // namespace
}  // namespace zqlink
