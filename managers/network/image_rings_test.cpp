#include "managers/network/image_rings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "interface/link/link_ids.h"
#include "interface/link/link_ring.h"
#include "managers/network/net_ocx_comms.h"
#include "managers/network/testing/trace_capture.h"

namespace kvomgr {
namespace {

using namespace imagerecord;

uint32_t word(const uint8_t* at, size_t offset) {
    uint32_t v;
    std::memcpy(&v, at + offset, sizeof v);
    return v;
}
void put(uint8_t* at, size_t offset, uint32_t v) { std::memcpy(at + offset, &v, sizeof v); }

class NetImageRings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(comms_.init_ocxComms(false));
        comms_.applicationArrived();
    }

    // The next event the application would read: its bytes.
    std::vector<uint8_t> nextEvent() {
        zqlink::LinkRing ring = zqlink::LinkRing::events(comms_.link().block());
        std::vector<uint8_t> out(zqlink::kEventSlotSize);
        const auto got = ring.tryRead(out.data(), out.size(), [](int id) { return zqlink::eventWriteSize(id); });
        out.resize(got.taken ? got.bytes : 0);
        return out;
    }

    // A grey event of one document: front 1, 2, snippet and rear 1, 2 with
    // the given lengths; each image's bytes are its number.
    bool postGrey(int internal, uint16_t docId, std::array<uint32_t, 5> lengths) {
        front_.assign(lengths[0] + lengths[1] + lengths[2], 0);
        rear_.assign(lengths[3] + lengths[4], 0);
        std::memset(front_.data(), 1, lengths[0]);
        std::memset(front_.data() + lengths[0], 2, lengths[1]);
        std::memset(front_.data() + lengths[0] + lengths[1], 3, lengths[2]);
        std::memset(rear_.data(), 4, lengths[3]);
        std::memset(rear_.data() + lengths[3], 5, lengths[4]);
        ImageEvent event;
        put(event.record, 0, static_cast<uint32_t>(internal));
        std::memcpy(event.record + kDocId, &docId, sizeof docId);
        put(event.record, kFront1Length, lengths[0]);
        put(event.record, kFront2Length, lengths[1]);
        put(event.record, kSnippetLength, lengths[2]);
        put(event.record, kRear1Length, lengths[3]);
        put(event.record, kRear2Length, lengths[4]);
        for (uint32_t n = 0; n < 8; ++n) put(event.record, kSnippetValues + 4 * n, 100 + n);
        event.frontBlock = front_.data();
        event.rearBlock = rear_.data();
        return comms_.postImageEvent(event);
    }

    testing::TraceCapture trace_;
    CThread thread_{"ocxCommThread"};
    std::atomic<bool> running_{false};
    COcxComms comms_{thread_, running_, {}};
    std::vector<uint8_t> front_, rear_;
};

TEST_F(NetImageRings, SevenMappingsOfTheirSizes) {
    for (const RingRow& row : kImageRings) {
        platform::Handle mapping = platform::openFileMapping(row.name);
        ASSERT_TRUE(mapping) << row.name;
        const bool colour = row.name.find("BMP") != std::string_view::npos;
        EXPECT_EQ(platform::fileMappingSize(mapping), colour ? 62214168u : 8396884u) << row.name;
    }
}

TEST_F(NetImageRings, GreyEventPutsSlotsAndLengthsAtTheirOffsets) {
    ASSERT_TRUE(postGrey(kInternalRearImageEvent, 7, {1000, 0, 300, 2000, 500}));
    const std::vector<uint8_t> e = nextEvent();
    ASSERT_EQ(e.size(), kBytes);
    EXPECT_EQ(word(e.data(), 0), static_cast<uint32_t>(zqlink::E_DOCIMAGECOMPLETE));
    const struct {
        size_t slot, length;
        uint32_t expected;
    } fields[] = {{kFront1Slot, kFront1Length, 1000}, {kFront2Slot, kFront2Length, 0}, {kSnippetSlot, kSnippetLength, 300},
                  {kRear1Slot, kRear1Length, 2000}, {kRear2Slot, kRear2Length, 500}};
    for (const auto& f : fields) {
        EXPECT_EQ(word(e.data(), f.slot), 0u) << f.slot;
        EXPECT_EQ(word(e.data(), f.length), f.expected) << f.length;
    }
    // The absent second front image still took its slot: the next is slot 1.
    EXPECT_EQ(comms_.rings().m_front2ImageQueue.writePosition(), 1u);
    // The image lies where the reader looks: base + 24 + slot * 524,804, its
    // length in the slot's field.
    const uint8_t* rear1 = comms_.rings().m_rearImageQueue.view();
    EXPECT_EQ(word(rear1, 20), 2000u);
    EXPECT_EQ(rear1[24], 4);
    EXPECT_EQ(rear1[24 + 1999], 4);
    EXPECT_EQ(word(comms_.rings().m_front2ImageQueue.view(), 20), 0u);
}

TEST_F(NetImageRings, SnippetEventComesFirstWhenSnippetsAreOn) {
    comms_.setSnippetsEnabled(true);
    ASSERT_TRUE(postGrey(kInternalFrontImageEvent, 9, {10, 20, 30, 40, 50}));
    const std::vector<uint8_t> snippet = nextEvent();
    ASSERT_EQ(snippet.size(), kSnippetEventBytes);
    EXPECT_EQ(word(snippet.data(), 0), static_cast<uint32_t>(zqlink::E_DOCIMAGESNIPPETCOMPLETE));
    EXPECT_EQ(word(snippet.data(), 6), 0u);    // slot
    EXPECT_EQ(word(snippet.data(), 10), 30u);  // length
    EXPECT_EQ(word(snippet.data(), 14), 100u);
    EXPECT_EQ(word(snippet.data(), 42), 107u);
    EXPECT_EQ(word(nextEvent().data(), 0), static_cast<uint32_t>(zqlink::E_DOCIMAGECOMPLETE));
    // The rear event of the same document gives no snippet event.
    ASSERT_TRUE(postGrey(kInternalRearImageEvent, 9, {10, 20, 30, 40, 50}));
    EXPECT_EQ(nextEvent().size(), kBytes);
}

TEST_F(NetImageRings, TheSeventeenthGreyEventLandsInSlotZeroAndANewApplicationStartsAtZero) {
    for (int n = 0; n < 16; ++n) {
        ASSERT_TRUE(postGrey(kInternalRearImageEvent, 1, {10, 10, 10, 10, 10}));
        EXPECT_EQ(word(nextEvent().data(), kFront1Slot), static_cast<uint32_t>(n));
    }
    uint8_t done[16] = {};
    put(done, 0, kInternalProcessDocComplete);
    ASSERT_TRUE(comms_.postEventToApp(done, sizeof done));  // releases, which changes no slot
    EXPECT_EQ(word(nextEvent().data(), 0), static_cast<uint32_t>(zqlink::E_PROCESSDOCCOMPLETE));
    ASSERT_TRUE(postGrey(kInternalRearImageEvent, 2, {10, 10, 10, 10, 10}));
    EXPECT_EQ(word(nextEvent().data(), kFront1Slot), 0u);

    ASSERT_TRUE(postGrey(kInternalRearImageEvent, 3, {10, 10, 10, 10, 10}));
    EXPECT_EQ(word(nextEvent().data(), kRear2Slot), 1u);
    comms_.applicationGone(true);
    EXPECT_FALSE(postGrey(kInternalRearImageEvent, 4, {10, 10, 10, 10, 10}));  // nobody to write to
    comms_.applicationArrived();
    ASSERT_TRUE(postGrey(kInternalRearImageEvent, 5, {10, 10, 10, 10, 10}));
    const std::vector<uint8_t> e = nextEvent();
    for (size_t slot : {kFront1Slot, kFront2Slot, kSnippetSlot, kRear1Slot, kRear2Slot}) EXPECT_EQ(word(e.data(), slot), 0u);
}

TEST_F(NetImageRings, AnImageLongerThanItsSlotIsNotCut) {
    ASSERT_TRUE(postGrey(kInternalRearImageEvent, 6, {600000, 10, 0, 10, 0}));
    const std::vector<uint8_t> e = nextEvent();
    EXPECT_EQ(word(e.data(), kFront1Length), 0u);
    EXPECT_EQ(word(e.data(), kFront2Length), 10u);
    EXPECT_EQ(word(comms_.rings().m_frontImageQueue.view(), 20), 0u);
    EXPECT_NE(trace_.text().find("ERROR: Image buffer is invalid"), std::string::npos);
}

TEST(NetImageQueue, ReleaseCountsWrittenSlotsOnly) {
    CImageQueueColor ring;
    ring.release();
    EXPECT_EQ(ring.readPosition(), 0u);
    EXPECT_EQ(ring.written(), 0u);
    EXPECT_EQ(ring.enqueue(nullptr, 0), 0);  // no mapping: bookkeeping only
    EXPECT_EQ(ring.enqueue(nullptr, 0), 1);
    ring.release();
    EXPECT_EQ(ring.readPosition(), 1u);
    EXPECT_EQ(ring.written(), 1u);
    for (int n = 0; n < 2; ++n) ring.enqueue(nullptr, 0);
    EXPECT_EQ(ring.enqueue(nullptr, 0), 0);  // four slots
}

}  // namespace
}  // namespace kvomgr
