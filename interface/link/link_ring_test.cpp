/*
 * Drives both ends of the shared-memory rings inside one process, on a block the tests allocate
 * themselves. A record goes in through tryWrite on one view and comes out through tryRead on
 * another, and the tests check the bytes, the index words and the full and empty answers in
 * between. Some cases set the index words directly to reach the wrap or to feed in bad values, and
 * one runs the two ends on separate threads. The last test leaves the rings and pins the byte
 * layout of the status record.
 */
#include "interface/link/link_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer_wait.h"

namespace zqlink {
namespace {

// A zeroed link block on a page boundary, as a fresh mapping gives it.
struct BlockDeleter {
    // Memory from the aligned operator new has to go back through the aligned operator delete with
    // the same alignment, which a default deleter would not guarantee.
    void operator()(ZqLinkBlock* p) const { ::operator delete(p, std::align_val_t{4096}); }
};

std::unique_ptr<ZqLinkBlock, BlockDeleter> freshBlock() {
    void* raw = ::operator new(sizeof(ZqLinkBlock), std::align_val_t{4096});
    // All-zero index words make both rings start empty, because write index 0 equals read index 0.
    std::memset(raw, 0, sizeof(ZqLinkBlock));
    return std::unique_ptr<ZqLinkBlock, BlockDeleter>(static_cast<ZqLinkBlock*>(raw));
}

class LinkRingTest : public ::testing::Test {
protected:
    // Must stay declared before the two views: members are initialised in this order, and both
    // views take their addresses from block.get().
    std::unique_ptr<ZqLinkBlock, BlockDeleter> block = freshBlock();
    LinkRing library = LinkRing::methods(block.get());  // Prandek's end of the method ring
    LinkRing manager = LinkRing::methods(block.get());  // the manager's end

    // A method record carrying a sequence number after its id.
    static std::vector<uint8_t> method(uint16_t id, uint32_t seq) {
        // The record gets the exact size the reader will compute from the id, so the tests can
        // compare lengths. The id is stored as a full 32-bit word, of which tryRead uses the low
        // 16 bits; a record shorter than 8 bytes would carry no sequence number.
        std::vector<uint8_t> r(methodRecordSize(id), 0);
        const uint32_t word = id;
        std::memcpy(r.data(), &word, 4);
        if (r.size() >= 8) std::memcpy(r.data() + 4, &seq, 4);
        return r;
    }
};

TEST_F(LinkRingTest, PowerUpRecordCrossesByteForByte) {
    MethodPowerUp up{};
    up.id = M_POWERUP;
    // setText returns the length it kept: of 300 characters 259 remain, and getText below reads
    // back exactly those.
    EXPECT_EQ(setText(up.sorterIdentifier, std::string(300, 'S')), 259);
    setText(up.ipAddressBase, "10.0.0.7");
    up.baseNetworkPortNumber = 5000;
    ASSERT_TRUE(library.tryWrite(&up, methodRecordSize(M_POWERUP)));
    EXPECT_EQ(block->methodWriteIndex, 1u);
    EXPECT_EQ(block->methodReadIndex, 0u);

    MethodPowerUp got{};
    // The size function turns the id found in the slot into the byte count, here 528, so the
    // reader needs no length from the writer.
    const RingRead r = manager.tryRead(&got, sizeof got, methodRecordSize);
    ASSERT_TRUE(r.taken);
    EXPECT_EQ(r.id, M_POWERUP);
    EXPECT_EQ(r.bytes, 528u);
    EXPECT_EQ(std::memcmp(&got, &up, sizeof up), 0);
    EXPECT_EQ(getText(got.sorterIdentifier), std::string(259, 'S'));
    EXPECT_EQ(getText(got.ipAddressBase), "10.0.0.7");
    EXPECT_EQ(got.baseNetworkPortNumber, 5000);
    EXPECT_EQ(block->methodReadIndex, 1u);
    EXPECT_TRUE(manager.empty());
    EXPECT_FALSE(manager.tryRead(&got, sizeof got, methodRecordSize).taken);
}

TEST_F(LinkRingTest, EndorsementLineOfFieldSizeLosesItsLastCharacter) {
    MethodStartFlow flow{};
    flow.id = M_STARTFLOW;
    // The stored length is what setText returned, not the 95 characters passed in, so length word
    // and text agree at 94.
    flow.nextEndRear.lineLength[0] = setText(flow.nextEndRear.line[0], std::string(95, 'L'));
    EXPECT_EQ(flow.nextEndRear.lineLength[0], 94);
    EXPECT_EQ(getText(flow.nextEndRear.line[0]), std::string(94, 'L'));
    // The length word and the line sit where the manager reads them.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&flow);
    EXPECT_EQ(bytes[20], 94);
    EXPECT_EQ(bytes[28], 'L');
    EXPECT_EQ(bytes[28 + 94], 0);
}

TEST_F(LinkRingTest, NineRecordsFillTheRingAndOneReadMakesRoom) {
    // Nine writes move the write index from 0 to 9. next(9) is 0, which equals the read index, so
    // the ring counts as full with slot 9 still unused.
    for (uint32_t seq = 0; seq < 9; ++seq)
        ASSERT_TRUE(library.tryWrite(method(M_SETLED, seq).data(), 10)) << seq;
    EXPECT_TRUE(library.full());
    EXPECT_EQ(library.producerSlot(), nullptr);
    EXPECT_FALSE(library.tryWrite(method(M_SETLED, 9).data(), 10));
    EXPECT_EQ(block->methodWriteIndex, 9u);

    MethodSetLed got{};
    ASSERT_TRUE(manager.tryRead(&got, sizeof got, methodRecordSize).taken);
    EXPECT_EQ(got.sorterId, 0u);
    // The read moved the read index to 1, so this record goes into slot 9 and the write index
    // wraps to 0. next(0) is 1, hence full again.
    ASSERT_TRUE(library.tryWrite(method(M_SETLED, 9).data(), 10));
    EXPECT_EQ(block->methodWriteIndex, 0u);  // wrapped
    EXPECT_TRUE(library.full());

    for (uint32_t seq = 1; seq <= 9; ++seq) {
        ASSERT_TRUE(manager.tryRead(&got, sizeof got, methodRecordSize).taken);
        EXPECT_EQ(got.sorterId, seq);
    }
    EXPECT_TRUE(manager.empty());
}

TEST_F(LinkRingTest, BothIndexesAtNineWrapToZero) {
    // Equal indexes mean empty wherever they stand, so 9 and 9 is a valid start; the record lands
    // in the last slot and both indexes then step to 0.
    block->methodWriteIndex = 9;
    block->methodReadIndex = 9;
    EXPECT_TRUE(library.empty());
    ASSERT_TRUE(library.tryWrite(method(M_IDLE, 1).data(), 8));
    EXPECT_EQ(block->methodWriteIndex, 0u);
    EXPECT_EQ(recordId(block->methodSlots[9]), M_IDLE);
    MethodIdle got{};
    ASSERT_TRUE(manager.tryRead(&got, sizeof got, methodRecordSize).taken);
    EXPECT_EQ(block->methodReadIndex, 0u);
}

TEST_F(LinkRingTest, EventWrittenLongerThanReadKeepsTheRingInStep) {
    LinkRing mgr = LinkRing::events(block.get());
    LinkRing lib = LinkRing::events(block.get());
    // The manager writes more bytes for this event than the library reads. The reader copies only
    // 4, but release() advances by a whole slot, so the idle event behind it is still found at its
    // start. The 0xC5 filler would show up in buffer[4] if more were copied.
    std::vector<uint8_t> config(eventWriteSize(E_GETCONFIG), 0xC5);
    const uint32_t id = E_GETCONFIG;
    std::memcpy(config.data(), &id, 4);
    const EventIdOnly idle{E_IDLE};
    ASSERT_TRUE(mgr.tryWrite(config.data(), config.size()));
    ASSERT_TRUE(mgr.tryWrite(&idle, eventWriteSize(E_IDLE)));

    std::vector<uint8_t> buffer(kEventSlotSize, 0);
    RingRead r = lib.tryRead(buffer.data(), buffer.size(), eventReadSize);
    EXPECT_EQ(r.id, E_GETCONFIG);
    EXPECT_EQ(r.bytes, 4u);
    EXPECT_EQ(buffer[4], 0);  // only the id was copied
    r = lib.tryRead(buffer.data(), buffer.size(), eventReadSize);
    EXPECT_EQ(r.id, E_IDLE);
    EXPECT_TRUE(lib.empty());
}

TEST_F(LinkRingTest, ReaderTakesTheLowSixteenBitsOfTheIdAsSigned) {
    LinkRing mgr = LinkRing::events(block.get());
    LinkRing lib = LinkRing::events(block.get());
    // The high half 0xABCD is dropped, leaving E_IDLE; 0xFFFF read as a signed 16-bit value is -1,
    // for which eventReadSize gives the id-only size.
    const EventIdOnly odd{0xABCD0000u | E_IDLE};
    const EventIdOnly negative{0x0000FFFFu};
    ASSERT_TRUE(mgr.tryWrite(&odd, 4));
    ASSERT_TRUE(mgr.tryWrite(&negative, 4));
    uint8_t buffer[kEventSlotSize];
    EXPECT_EQ(lib.tryRead(buffer, sizeof buffer, eventReadSize).id, E_IDLE);
    const RingRead r = lib.tryRead(buffer, sizeof buffer, eventReadSize);
    EXPECT_EQ(r.id, -1);
    EXPECT_EQ(r.bytes, kIdOnlyRecordSize);
}

TEST_F(LinkRingTest, RecordLargerThanASlotIsRefused) {
    std::vector<uint8_t> big(kMethodSlotSize + 1, 0);
    EXPECT_FALSE(library.tryWrite(big.data(), big.size()));
    EXPECT_TRUE(library.empty());
    // A record of exactly the slot size still fits, since only a larger one is refused.
    std::vector<uint8_t> exact(kMethodSlotSize, 0);
    EXPECT_TRUE(library.tryWrite(exact.data(), exact.size()));
}

TEST_F(LinkRingTest, ReadCapacityBoundsTheCopy) {
    // The copy is the smallest of record size, capacity and slot size: 528 against 8 gives 8.
    ASSERT_TRUE(library.tryWrite(method(M_POWERUP, 7).data(), 528));
    uint8_t small[8] = {};
    const RingRead r = manager.tryRead(small, sizeof small, methodRecordSize);
    EXPECT_TRUE(r.taken);
    EXPECT_EQ(r.bytes, sizeof small);
}

TEST_F(LinkRingTest, IndexFromABadPeerStaysInsideTheRing) {
    // Modulo 10, 37 becomes 7 and 0xFFFFFFFF (4294967295) becomes 5. next(5) is 6, not 7, so the
    // ring is not full and the producer gets slot 5.
    block->methodReadIndex = 37;   // the manager's word, garbage
    block->methodWriteIndex = 0xFFFFFFFFu;
    uint8_t* slot = library.producerSlot();
    ASSERT_NE(slot, nullptr);
    const uint8_t* first = block->methodSlots[0];
    EXPECT_GE(slot, first);
    EXPECT_LT(slot, first + sizeof block->methodSlots);
    EXPECT_LT(library.writeIndex(), kRingSlots);
}

// One producer thread, one consumer thread, far more records than slots: every
// record arrives whole and in order. On a loaded host the run takes what it
// takes; only a ring that stops moving fails it.
TEST_F(LinkRingTest, ProducerAndConsumerThreadsAgree) {
    constexpr uint32_t kRecords = 20000;
    constexpr auto kStall = std::chrono::seconds(60);
    // Producer and consumer both pick the id as sequence number modulo the length of this list, so
    // the consumer knows which id and size to expect. Mixed sizes leave older bytes in reused
    // slots.
    const uint16_t ids[] = {M_SETLED, M_POWERUP, M_PROCESSDOC, M_IDLE, M_MTRCOMMANDBINARY};
    std::atomic<bool> stalled{false};

    std::thread producer([&] {
        zqtest::PeerWait wait;
        for (uint32_t seq = 0; seq < kRecords; ++seq) {
            const uint16_t id = ids[seq % std::size(ids)];
            std::vector<uint8_t> r = method(id, seq);
            // Fill the record's tail so that a torn copy would show.
            for (size_t i = 8; i < r.size(); ++i) r[i] = static_cast<uint8_t>(seq + i);
            // A refused write leaves the ring untouched, so the same record can be offered again
            // until a slot is free.
            while (!library.tryWrite(r.data(), r.size())) {
                if (stalled) return;
                wait();
            }
            wait.progressed();
        }
    });

    std::vector<uint8_t> got(kMethodSlotSize);
    uint32_t expected = 0;
    bool intact = true;
    zqtest::PeerWait wait;
    while (expected < kRecords) {
        const RingRead r = manager.tryRead(got.data(), got.size(), methodRecordSize);
        if (!r.taken) {
            if (wait.stalledFor(kStall)) {
                stalled = true;
                break;
            }
            wait();
            continue;
        }
        wait.progressed();
        const uint16_t id = ids[expected % std::size(ids)];
        uint32_t seq = 0;
        std::memcpy(&seq, got.data() + 4, 4);
        if (r.id != id || r.bytes != methodRecordSize(id) || seq != expected) intact = false;
        for (size_t i = 8; i < r.bytes; ++i)
            if (got[i] != static_cast<uint8_t>(expected + i)) intact = false;
        // Leaves before the increment, so expected still names the damaged record in the message
        // below.
        if (!intact) break;
        ++expected;
    }
    // Has to come before join(): with the consumer gone, a producer facing a full ring would
    // otherwise retry forever and join() would never return.
    stalled = stalled || !intact;  // ends a producer waiting on a full ring
    producer.join();
    EXPECT_TRUE(intact) << "record " << expected;
    EXPECT_EQ(expected, kRecords) << "the ring stood still for " << kStall.count() << " s";
    EXPECT_TRUE(manager.empty());
}

TEST(LinkStatus, RecordAsTheManagerWritesIt) {
    // The flags word is reached through atomic_ref, which needs an aligned address; alignas
    // provides it for this local record.
    alignas(8) ZqStatusRecord status = usbManagerStatusRecord();
    storeStatusFlags(&status, kStatusHopperEmpty | kStatusIdCardPresent);
    // Values lie low byte first, so this array fixes field order, widths and byte order together.
    // The two flags set above combine to 3.
    const uint8_t expected[24] = {1, 0, 0, 0, 1, 0, 0, 0, 9, 0, 3, 0, 3, 0, 1, 0,
                                  7, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&status, expected, sizeof expected), 0);
    EXPECT_EQ(loadStatusFlags(&status), 3u);

    // The substitute differs from the manager's record in its lead words, both 3, and has zero for
    // device type and major version.
    const ZqStatusRecord substitute = substituteStatusRecord();
    EXPECT_EQ(substitute.leadWord0, 3u);
    EXPECT_EQ(substitute.leadWord1, 3u);
    EXPECT_EQ(substitute.deviceType, 0u);
    EXPECT_EQ(substitute.versionMajor, 0u);
}

}  // namespace
}  // namespace zqlink
