#include "managers/shell/image_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "interface/link/link_objects.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"

namespace kvmgr {
namespace {

using namespace zqlink;

constexpr uint32_t kSlot = kAllocationGranularity;

std::vector<uint8_t> image(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(seed + i);
    return v;
}

// The rings and table with the library's views of them.
class ImageQueueTest : public ::testing::Test {
protected:
    ImageQueueTest() : queue_(&trace_) {}

    void setUp(std::array<bool, 8> requested) {
        ASSERT_EQ(queue_.setupImageUsage(requested), 0);
        tableMapping_ = platform::openFileMapping(kOimSlotTableName);
        tableView_ = platform::MappedView::map(tableMapping_);
        ASSERT_TRUE(tableView_);
    }
    const ImageSlotEntry& entry(uint32_t slot, uint32_t type) const {
        return *slotTableEntry(static_cast<const ImageSlotTable*>(tableView_.data()), slot, type);
    }
    // The bytes of slot s of ring type t, as the library maps them.
    std::vector<uint8_t> slotBytes(uint32_t type, uint32_t slot, size_t bytes) {
        platform::Handle ring = platform::openFileMapping(imageRingName(type));
        platform::MappedView view = platform::MappedView::map(ring);
        const auto* p = static_cast<const uint8_t*>(view.data()) + entry(slot, type).offset;
        return {p, p + bytes};
    }
    std::string dump() {
        StringTraceDumpSink sink;
        trace_.writeRecords(sink);
        return sink.text;
    }

    WCTrace trace_;
    COIMSharedQueue queue_;
    platform::Handle tableMapping_;
    platform::MappedView tableView_;
};

// One ring of four slots, fed a sequence of images; each step states the
// slot, the size and the next write position.
TEST_F(ImageQueueTest, SlotsAreReusedInTurnAndRecordedPerDocument) {
    queue_.usage().slotSize[kImageFront1] = kSlot;
    queue_.usage().slotCount[kImageFront1] = 4;
    setUp({true, false, false, false, false, false, false, false});

    struct Step {
        uint16_t doc;
        size_t bytes;
        bool nullAddress;
        int slot;
        uint32_t size;
        uint32_t positionAfter;
    };
    const Step steps[] = {
        {1, 1000, false, 0, 1000, 1},  // first image
        {1, 500, false, 0, 1000, 1},   // same type again for document 1: its recorded slot
        {2, 0, false, 0, 0, 1},        // zero count: empty entry, position stays
        {2, 700, true, 0, 0, 1},       // null address: the same
        {3, 2000, false, 1, 2000, 2},
        {4, 3000, false, 2, 3000, 3},
        {5, 4000, false, 3, 4000, 0},
        {6, 5000, false, 0, 5000, 1},  // the fifth image overwrites slot 0
    };
    uint8_t seed = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("document " + std::to_string(s.doc) + ", " + std::to_string(s.bytes) + " bytes");
        const uint32_t position = queue_.ring(kImageFront1)->writePosition();
        const auto bytes = image(s.bytes, ++seed);
        const EnqueueResult r = queue_.enqueue(
            kImageFront1, s.doc, {s.nullAddress ? nullptr : bytes.data(), static_cast<uint32_t>(s.bytes)},
            false);
        EXPECT_EQ(r.slot, s.slot);
        EXPECT_EQ(r.byteCount, s.size);
        EXPECT_EQ(queue_.ring(kImageFront1)->writePosition(), s.positionAfter);
        if (s.size == 0) {
            EXPECT_EQ(entry(position, kImageFront1).byteCount, 0u);
            EXPECT_EQ(entry(position, kImageFront1).offset, 0u);
        } else if (position != s.positionAfter) {  // copied
            EXPECT_EQ(entry(s.slot, kImageFront1).byteCount, s.size);
            EXPECT_EQ(entry(s.slot, kImageFront1).offset, s.slot * kSlot);
            EXPECT_EQ(slotBytes(kImageFront1, s.slot, s.bytes), bytes);
        }
    }
    // Forgotten, document 1 is copied again.
    queue_.forgetDocument(1);
    const auto again = image(10, 99);
    EXPECT_EQ(queue_.enqueue(kImageFront1, 1, {again.data(), 10}, false).slot, 1);
}

TEST_F(ImageQueueTest, UnreadableOrOversizedImagesAreReportedAbsent) {
    queue_.usage().slotSize[kImageFront1] = kSlot;
    queue_.usage().slotCount[kImageFront1] = 2;
    queue_.usage().slotSize[kImageRear1] = kSlot;
    queue_.usage().slotCount[kImageRear1] = 2;
    setUp({true, false, false, true, false, false, false, false});

    std::vector<std::string> debug;
    auto previous = platform::setDebugSink([&](std::string_view t) { debug.emplace_back(t); });

    // A page that cannot be read: trace 216 and an empty entry.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    EnqueueResult r = queue_.enqueue(kImageFront1, 7, {page, 4096}, false);
    EXPECT_EQ(r.slot, 0);
    EXPECT_EQ(r.byteCount, 0u);
    EXPECT_EQ(queue_.ring(kImageFront1)->writePosition(), 0u);
    EXPECT_NE(dump().find("ERROR: Image buffer is invalid"), std::string::npos);
    ::munmap(page, 4096);

    // One document: its front image is longer than a slot, its rear fits.
    // The front is left out with a trace and a warning; the rear goes through.
    const auto front = image(kSlot + 1, 1);
    const auto rear = image(300, 2);
    EventDocImageComplete record{};
    record.id = E_DOCIMAGECOMPLETE;
    record.docId = 8;
    DocumentImages images{};
    images[kImageFront1] = {front.data(), static_cast<uint32_t>(front.size())};
    images[kImageRear1] = {rear.data(), static_cast<uint32_t>(rear.size())};
    images[kImageFront2] = {rear.data(), 10};  // no ring of that type
    EXPECT_TRUE(queue_.queueGreyImages(record, images));
    platform::setDebugSink(previous);

    EXPECT_EQ(docImageRef(record, kImageFront1).size, 0u);
    EXPECT_EQ(docImageRef(record, kImageFront2).size, 0u);
    EXPECT_EQ(docImageRef(record, kImageRear1).slot, 0u);
    EXPECT_EQ(docImageRef(record, kImageRear1).size, 300u);
    EXPECT_EQ(entry(0, kImageFront1).byteCount, 0u);
    EXPECT_EQ(slotBytes(kImageRear1, 0, 300), rear);
    EXPECT_NE(dump().find("exceeds the slot size"), std::string::npos);
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.back().rfind("Warning: ", 0), 0u);
}

// A little-endian TIFF: header, one directory at dirOffset with the given
// entries, the JPEG stream at stripOffset.
struct TiffCase {
    const char* name;
    bool bigEndian;
    uint32_t dirOffset;
    uint16_t entryCount;
    uint32_t stripOffset;
    bool jpegAtStrip;
    size_t size;
    uint32_t expected;
};

std::vector<uint8_t> tiff(const TiffCase& c) {
    std::vector<uint8_t> t(c.size, 0);
    auto put16 = [&](size_t at, uint16_t v) {
        if (at + 2 > t.size()) return;
        if (c.bigEndian) { t[at] = v >> 8; t[at + 1] = v & 0xFF; }
        else { t[at] = v & 0xFF; t[at + 1] = v >> 8; }
    };
    auto put32 = [&](size_t at, uint32_t v) {
        if (at + 4 > t.size()) return;
        for (int i = 0; i < 4; ++i)
            t[at + i] = static_cast<uint8_t>(c.bigEndian ? v >> (24 - 8 * i) : v >> (8 * i));
    };
    t[0] = t[1] = c.bigEndian ? 'M' : 'I';
    put16(2, 42);
    put32(4, c.dirOffset);
    put16(c.dirOffset, c.entryCount);
    // Entry 0: image width; entry 1: StripOffsets (273), LONG, count 1.
    const size_t e0 = c.dirOffset + 2;
    put16(e0, 256);
    put32(e0 + 8, 1728);
    put16(e0 + 12, 273);
    put16(e0 + 14, 4);
    put32(e0 + 16, 1);
    put32(e0 + 20, c.stripOffset);
    if (c.jpegAtStrip && c.stripOffset + 2 <= t.size()) {
        t[c.stripOffset] = 0xFF;
        t[c.stripOffset + 1] = 0xD8;
    }
    return t;
}

TEST(JpegRule, OnlyABoundedLittleEndianTiffWithAJpegStripIsCut) {
    const TiffCase cases[] = {
        {"little-endian, strip starts FF D8", false, 8, 2, 200, true, 400, 200},
        {"big-endian", true, 8, 2, 200, true, 400, 0},
        {"strip without FF D8", false, 8, 2, 200, false, 400, 0},
        {"strip offset 0", false, 8, 2, 0, false, 400, 0},
        {"strip offset at the last byte", false, 8, 2, 399, true, 400, 0},
        {"strip offset past the end", false, 8, 2, 5000, true, 400, 0},
        {"directory offset past the end", false, 4000, 2, 200, true, 400, 0},
        {"directory cut by the end of the image", false, 8, 2, 24, true, 26, 0},
        {"huge entry count", false, 8, 0xFFFF, 200, true, 400, 0},
        {"header only", false, 8, 0, 0, false, 8, 0},
        {"shorter than a header", false, 8, 0, 0, false, 5, 0},
    };
    for (const TiffCase& c : cases) {
        const std::vector<uint8_t> t = tiff(c);
        EXPECT_EQ(jpegStreamOffset(t), c.expected) << c.name;
    }
    EXPECT_EQ(jpegStreamOffset({}), 0u);
}

TEST_F(ImageQueueTest, JpegOnlyCopiesTheStreamOfGreyImagesOnly) {
    for (uint32_t t : {kImageFront1, kImageFrontColourBmp}) {
        queue_.usage().slotSize[t] = kSlot;
        queue_.usage().slotCount[t] = 1;
    }
    setUp({true, false, false, false, false, true, false, false});
    queue_.setJpegOnly(true);

    const std::vector<uint8_t> t = tiff({"", false, 8, 2, 200, true, 400, 200});
    EventDocImageComplete record{};
    record.docId = 3;
    DocumentImages images{};
    images[kImageFront1] = {t.data(), static_cast<uint32_t>(t.size())};
    images[kImageFrontColourBmp] = images[kImageFront1];
    EXPECT_TRUE(queue_.queueGreyImages(record, images));
    EXPECT_TRUE(queue_.queueColourImages(record, images));

    // The grey ring holds the stream, and the record and table say how long it is.
    EXPECT_EQ(docImageRef(record, kImageFront1).size, 200u);
    EXPECT_EQ(entry(0, kImageFront1).byteCount, 200u);
    EXPECT_EQ(slotBytes(kImageFront1, 0, 200), std::vector<uint8_t>(t.begin() + 200, t.end()));
    // The colour ring always gets the whole image.
    EXPECT_EQ(docImageRef(record, kImageFrontColourBmp).size, 400u);
    EXPECT_EQ(slotBytes(kImageFrontColourBmp, 0, 400), t);
}

TEST_F(ImageQueueTest, SetUpCloseAndAFailedRing) {
    EXPECT_EQ(queue_.close(false), -1);  // nothing set up yet

    queue_.usage().slotSize[kImageFront1] = 1000;  // rounded up to a whole granule
    queue_.usage().slotCount[kImageFront1] = 2;
    setUp({true, false, false, false, false, false, false, false});
    EXPECT_TRUE(queue_.ringsCreated());
    EXPECT_EQ(queue_.ring(kImageFront1)->slotSize(), kSlot);
    EXPECT_EQ(platform::fileMappingSize(platform::openFileMapping("IMGQMEMORY1")), 2u * kSlot);
    const auto bytes = image(100, 5);
    queue_.enqueue(kImageFront1, 1, {bytes.data(), 100}, false);
    EXPECT_EQ(entry(0, kImageFront1).byteCount, 100u);

    // A second set-up closes the first and clears the table; a ring with no
    // slots cannot be made, the ones before it stay.
    queue_.usage().slotSize[kImageFront2] = kSlot;
    queue_.usage().slotCount[kImageFront2] = 0;
    EXPECT_EQ(queue_.setupImageUsage({true, true, false, false, false, false, false, false}), -1);
    EXPECT_FALSE(queue_.ringsCreated());
    EXPECT_NE(queue_.ring(kImageFront1), nullptr);
    EXPECT_EQ(queue_.ring(kImageFront2), nullptr);
    EXPECT_EQ(queue_.slotTable()->entry[0][kImageFront1].byteCount, 0u);
    EXPECT_NE(dump().find("ERROR: Failed to initialize image queue"), std::string::npos);

    EXPECT_EQ(queue_.close(true), 0);
    EXPECT_EQ(queue_.ring(kImageFront1), nullptr);
    EXPECT_EQ(queue_.usage().slotCount[kImageFront1], 0u);
    EXPECT_EQ(queue_.close(true), -1);
}

}  // namespace
}  // namespace kvmgr
