// The library's end of the application link against the manager's end, both
// as they ship, meeting only through the named objects.
#include <gtest/gtest.h>

#include <cstring>

#include "interface/link/link_ids.h"
#include "interface/link/link_records.h"
#include "interface/trk_comms.h"
#include "managers/shell/app_link.h"

namespace {

using namespace zqlink;

// Joins both ends of the link in one process and passes records through it in each direction. The
// manager's end creates the named objects and the library's end attaches to them, so create must
// come before ConnectToTrack. Methods then travel from client_ to manager_, events travel back,
// and the status block is shared by both.
class LinkEndsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(manager_.create());
        ASSERT_EQ(client_.ConnectToTrack(), 1);
    }

    kvmgr::AppLinkObjects manager_;
    CTRKCOMMS client_;
};

TEST_F(LinkEndsTest, StatusBlockSeenByTheLibrary) {
    // This points into the shared block itself, so the flag set further down shows through the
    // same pointer without another fetch.
    const ZqStatusRecord* status = client_.StatusView();
    EXPECT_EQ(status->versionMajor, 9);
    EXPECT_EQ(status->versionMinor, 3);
    EXPECT_EQ(status->versionPatch, 3);
    EXPECT_EQ(status->versionBuild, 1);
    EXPECT_EQ(client_.DeviceType(), 7u);
    EXPECT_TRUE(client_.LinkUsable());
    manager_.setStatusFlag(kStatusHopperEmpty, true);
    // The cast only satisfies the parameter type of loadStatusFlags; the mask leaves other flags
    // out of the comparison.
    EXPECT_EQ(loadStatusFlags(const_cast<ZqStatusRecord*>(status)) & kStatusHopperEmpty, kStatusHopperEmpty);
}

TEST_F(LinkEndsTest, MethodsAndEventsCrossWhole) {
    MethodPowerUp powerUp{};
    setText(powerUp.sorterIdentifier, "SORTER");
    powerUp.baseNetworkPortNumber = 50001;
    MethodSendResult result;
    client_.sendMethodToTrkWDataExt(&result, &powerUp, M_POWERUP);
    EXPECT_EQ(result.checkResult, 2);
    EXPECT_FALSE(result.notSent);
    // A timeout of 0 does not wait, so the send must have signalled the event before it returned.
    EXPECT_EQ(platform::waitOne(manager_.methodEvent(), 0), platform::kWaitObject0);

    uint8_t method[kMethodSlotSize];
    const RingRead read = manager_.readMethod(method, sizeof method);
    ASSERT_TRUE(read.taken);
    EXPECT_EQ(read.id, M_POWERUP);
    EXPECT_EQ(read.bytes, 528u);
    EXPECT_EQ(std::memcmp(method, &powerUp, sizeof powerUp), 0);

    // An E_DOCREADCOMPLETE of 854 bytes, then an E_GETCONFIG written at 1102
    // and read at 4: the ring stays in step.
    std::vector<uint8_t> readComplete(eventWriteSize(E_DOCREADCOMPLETE), 0x5A);
    const uint32_t readCompleteId = E_DOCREADCOMPLETE;
    std::memcpy(readComplete.data(), &readCompleteId, sizeof readCompleteId);
    ASSERT_EQ(manager_.writeEvent(readComplete.data(), readComplete.size()), kvmgr::EventWriteResult::Written);
    std::vector<uint8_t> getConfig(eventWriteSize(E_GETCONFIG), 0x11);
    const uint32_t getConfigId = E_GETCONFIG;
    std::memcpy(getConfig.data(), &getConfigId, sizeof getConfigId);
    ASSERT_EQ(manager_.writeEvent(getConfig.data(), getConfig.size()), kvmgr::EventWriteResult::Written);
    // A bare id of four bytes placed behind the long record. Should the reader fail to skip the
    // 1098 unread bytes of E_GETCONFIG, it would meet the 0x11 filling instead of this id.
    const uint32_t poweredDown = E_POWEREDDOWN;
    ASSERT_EQ(manager_.writeEvent(&poweredDown, sizeof poweredDown), kvmgr::EventWriteResult::Written);

    ASSERT_EQ(client_.getNextEvent(), 1);
    EXPECT_EQ(std::memcmp(client_.EventBuffer(), readComplete.data(), readComplete.size()), 0);
    ASSERT_EQ(client_.getNextEvent(), 1);
    EXPECT_EQ(recordId(client_.EventBuffer()), E_GETCONFIG);
    ASSERT_EQ(client_.getNextEvent(), 1);
    EXPECT_EQ(recordId(client_.EventBuffer()), E_POWEREDDOWN);
    // An empty ring answers 0, which shows that three writes gave exactly three events.
    EXPECT_EQ(client_.getNextEvent(), 0);
}

}  // namespace
