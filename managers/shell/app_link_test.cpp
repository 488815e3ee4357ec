#include "managers/shell/app_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "interface/link/link_ids.h"
#include "interface/link/link_objects.h"
#include "platform/threads.h"
#include "platform/timing.h"

namespace kvmgr {
namespace {

using namespace zqlink;

// The library's view of the link: its own handles to the same named objects.
struct LibrarySide {
    LibrarySide()
        : linkMapping(platform::openFileMapping(kZqMemoryName)),
          statusMapping(platform::openFileMapping(kTrkStatusMemoryName)),
          trackIn(platform::openEvent(kZqTrackInName)),
          trackOut(platform::openEvent(kZqTrackOutName)),
          linkView(platform::MappedView::map(linkMapping)),
          statusView(platform::MappedView::map(statusMapping)) {}

    ZqLinkBlock* block() const { return static_cast<ZqLinkBlock*>(linkView.data()); }
    const uint8_t* status() const { return static_cast<const uint8_t*>(statusView.data()); }
    LinkRing events() const { return LinkRing::events(block()); }
    const uint8_t* eventSlot(uint32_t n) const {
        return reinterpret_cast<const uint8_t*>(block()) + n * kEventSlotSize;
    }
    // What the library's reader takes: the read size of the id.
    RingRead readEvent(std::vector<uint8_t>& out) {
        out.assign(kEventSlotSize, 0);
        return events().tryRead(out.data(), out.size(), [](int16_t id) { return eventReadSize(id); });
    }

    platform::Handle linkMapping, statusMapping, trackIn, trackOut;
    platform::MappedView linkView, statusView;
};

std::vector<uint8_t> filledEventRecord(uint16_t id, uint8_t fill) {
    std::vector<uint8_t> record(kEventSlotSize, fill);
    const uint32_t word = id;
    std::memcpy(record.data(), &word, sizeof word);
    return record;
}

class AppLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        shutdown_ = platform::createEvent(true, false);
        link_ = std::make_unique<AppLinkObjects>(&shutdown_);
        ASSERT_TRUE(link_->create());
        lib_ = std::make_unique<LibrarySide>();
        ASSERT_TRUE(lib_->linkView && lib_->statusView && lib_->trackIn && lib_->trackOut);
    }

    platform::Handle shutdown_;
    std::unique_ptr<AppLinkObjects> link_;
    std::unique_ptr<LibrarySide> lib_;
};

TEST_F(AppLinkTest, ObjectsAndStatusRecordAsTheLibraryFindsThem) {
    EXPECT_EQ(lib_->linkView.size(), kZqMemorySize);
    EXPECT_EQ(lib_->statusView.size(), kTrkStatusMemorySize);
    EXPECT_TRUE(platform::openEvent(kAppProcessTrackCtrlStateMachineName).valid());

    const uint8_t expected[24] = {1, 0, 0, 0, 1, 0, 0, 0, 9, 0, 3, 0,
                                  3, 0, 1, 0, 7, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(lib_->status(), expected, sizeof expected), 0);
    for (size_t i = sizeof expected; i < kTrkStatusMemorySize; ++i) EXPECT_EQ(lib_->status()[i], 0) << i;
    EXPECT_EQ(lib_->block()->managerProcessId, platform::currentProcessId());
    EXPECT_EQ(lib_->block()->eventWriteIndex, 0u);

    link_->setStatusFlag(kStatusIdCardPresent, true);
    link_->setStatusFlag(kStatusHopperEmpty, true);
    link_->setStatusFlag(kStatusIdCardPresent, false);
    EXPECT_EQ(loadStatusFlags(reinterpret_cast<ZqStatusRecord*>(lib_->statusView.data())),
              kStatusHopperEmpty);

    // Closing the manager's end leaves the library's handles working, and
    // the names go once the last handle goes.
    link_->close();
    EXPECT_FALSE(link_->isOpen());
    EXPECT_EQ(link_->writeEvent(filledEventRecord(E_IDLE, 0).data(), 4), EventWriteResult::NotOpen);
    lib_.reset();
    EXPECT_FALSE(platform::fileMappingExists(kZqMemoryName));
}

TEST_F(AppLinkTest, EventTakesItsSizeAtTheHeadAndTheHeadWraps) {
    // Leave a pattern in slot 0 so that bytes past the record show.
    std::memset(lib_->block()->eventSlots[0], 0xEE, kEventSlotSize);

    const auto record = filledEventRecord(E_DOCREADCOMPLETE, 0x5A);
    ASSERT_EQ(link_->writeEvent(record.data(), eventWriteSize(E_DOCREADCOMPLETE)),
              EventWriteResult::Written);
    EXPECT_EQ(platform::waitOne(lib_->trackIn, 0), platform::kWaitObject0);
    EXPECT_EQ(lib_->block()->eventWriteIndex, 1u);
    EXPECT_EQ(std::memcmp(lib_->eventSlot(0), record.data(), 854), 0);
    EXPECT_EQ(lib_->eventSlot(0)[853], 0x5A);
    EXPECT_EQ(lib_->eventSlot(0)[854], 0xEE);

    // Around the ring: the head runs 1 .. 9, 0, 1 while the library reads.
    std::vector<uint8_t> out;
    for (uint32_t n = 1; n <= 11; ++n) {
        ASSERT_TRUE(lib_->readEvent(out).taken);
        ASSERT_EQ(link_->writeEvent(record.data(), record.size()), EventWriteResult::Written);
        EXPECT_EQ(lib_->block()->eventWriteIndex, (n + 1) % kRingSlots);
    }
}

TEST_F(AppLinkTest, GetConfigWrittenWholeReadAsItsIdKeepsTheRingInStep) {
    const auto getConfig = filledEventRecord(E_GETCONFIG, 0x11);
    const auto idle = filledEventRecord(E_IDLE, 0);
    ASSERT_EQ(link_->writeEvent(getConfig.data(), 1102), EventWriteResult::Written);
    ASSERT_EQ(link_->writeEvent(idle.data(), 4), EventWriteResult::Written);
    EXPECT_EQ(lib_->eventSlot(0)[1101], 0x11);

    std::vector<uint8_t> out;
    RingRead first = lib_->readEvent(out);
    EXPECT_TRUE(first.taken);
    EXPECT_EQ(first.id, E_GETCONFIG);
    EXPECT_EQ(first.bytes, 4u);
    RingRead second = lib_->readEvent(out);
    EXPECT_EQ(second.id, E_IDLE);
    EXPECT_TRUE(lib_->events().empty());
}

TEST_F(AppLinkTest, EventsTheManagerNeverWritesAreRejected) {
    EXPECT_EQ(link_->writeEvent(filledEventRecord(E_BLACKBANDEVENT, 0).data(), 4), EventWriteResult::Rejected);
    EXPECT_EQ(link_->writeEvent(filledEventRecord(99, 0).data(), 4), EventWriteResult::Rejected);
    // A record shorter than its id's size would be read past its end.
    EXPECT_EQ(link_->writeEvent(filledEventRecord(E_DOCREADCOMPLETE, 0).data(), 100),
              EventWriteResult::Rejected);
    EXPECT_TRUE(lib_->events().empty());
    EXPECT_EQ(platform::waitOne(lib_->trackIn, 0), platform::kWaitTimeout);
}

TEST_F(AppLinkTest, FullRingWaitsForRoomOrForShutdown) {
    const auto idle = filledEventRecord(E_IDLE, 0);
    for (int n = 0; n < 9; ++n) ASSERT_EQ(link_->writeEvent(idle.data(), 4), EventWriteResult::Written);
    EXPECT_TRUE(lib_->events().full());

    // The library reads one after a while: the tenth goes in.
    std::thread reader([&] {
        platform::sleepMs(20);
        std::vector<uint8_t> out;
        lib_->readEvent(out);
    });
    EXPECT_EQ(link_->writeEvent(idle.data(), 4), EventWriteResult::Written);
    reader.join();

    // Nobody reads: shutdown ends the wait and nothing is written.
    std::thread stopper([&] {
        platform::sleepMs(20);
        platform::setEvent(shutdown_);
    });
    EXPECT_EQ(link_->writeEvent(idle.data(), 4), EventWriteResult::Shutdown);
    stopper.join();
    EXPECT_EQ(lib_->block()->eventWriteIndex, 0u);
}

TEST_F(AppLinkTest, MethodReaderTakesEachIdsRecordSize) {
    LinkRing methods = LinkRing::methods(lib_->block());
    std::vector<uint8_t> ready(methodRecordSize(M_READYTOPROCESS), 0x33);
    const uint32_t readyId = M_READYTOPROCESS;
    std::memcpy(ready.data(), &readyId, 4);
    ASSERT_TRUE(methods.tryWrite(ready.data(), ready.size()));
    const uint32_t unknown = 77;
    ASSERT_TRUE(methods.tryWrite(&unknown, 4));

    std::vector<uint8_t> out(kMethodSlotSize);
    RingRead r = link_->readMethod(out.data(), out.size());
    EXPECT_TRUE(r.taken);
    EXPECT_EQ(r.id, M_READYTOPROCESS);
    EXPECT_EQ(r.bytes, 2648u);
    EXPECT_EQ(out[2647], 0x33);
    r = link_->readMethod(out.data(), out.size());
    EXPECT_EQ(r.id, 77);
    EXPECT_EQ(r.bytes, 4u);
    EXPECT_FALSE(link_->readMethod(out.data(), out.size()).taken);
    EXPECT_EQ(lib_->block()->methodReadIndex, 2u);
}

}  // namespace
}  // namespace kvmgr
