/*
 * Checks the statistics class by itself first, then through a controller whose scanner answers are
 * scripted. The plain tests cover tick arithmetic, count ids, ink use and loading a record. The
 * fixture tests follow the counts in controller_->m_Statistics as they are loaded from the flash
 * block, saved again, published to the monitor, compared with an ink cartridge and raised by
 * exceptions. Saved blocks are checked at raw byte offsets, so a field that moves in the packed
 * structs fails here.
 */
#include "managers/controller/app_statistics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "managers/controller/controller_test_fixture.h"

namespace kvmgr {
namespace {

using testing::ControllerFixture;

TEST(AppStatistics, ElapsedMinutesStayRightAcrossTheTickWrap) {
    CAppStatistics stats;
    stats.setMachineStatistics(100, 0, 0xFFFFFFFFu - 120000);  // two minutes before the wrap
    EXPECT_EQ(stats.GetElapsedMinutes(0xFFFFFFFFu - 120000), 0u);
    EXPECT_EQ(stats.GetElapsedMinutes(0xFFFFFFFFu - 60000), 1u);
    // The unsigned difference survives the wrap: 180000 - (0xFFFFFFFF - 120000) is 300001 ms
    // modulo 2^32, and 300001 / 60000 gives 5.
    EXPECT_EQ(stats.GetElapsedMinutes(180000), 5u);  // across the wrap
    // The 100 minutes given at load plus the 5 elapsed since.
    EXPECT_EQ(stats.GetCount(kGetPowerOnMinutes, 180000), 105u);
}

TEST(AppStatistics, CountsByIdWithJamsAddingToTheTotal) {
    CAppStatistics stats;
    stats.setMachineStatistics(0, 1000, 0);
    stats.AddCount(kAddDocuments, 2);
    stats.AddCount(kAddFeederJam, 1);
    stats.AddCount(kAddRearImagerJam, 1);
    // This id has no counter of its own; the 5 must not turn up in the total jams, which are read
    // at the matching id 5 below.
    stats.AddCount(kAddNothing, 5);
    stats.AddCount(kAddEndorserDots, 300);
    // Ids 2 to 16 read what AddCount counts under the id minus 2: 2 reads kAddDocuments (0), 7
    // reads kAddFeederJam (5) and 16 reads kAddEndorserDots (14).
    EXPECT_EQ(stats.GetCount(2), 2u);
    EXPECT_EQ(stats.GetCount(5), 2u);  // total jams
    EXPECT_EQ(stats.GetCount(7), 1u);
    EXPECT_EQ(stats.GetCount(16), 300u);
    // The lifetime count moves with the documents: 1000 from the machine statistics plus the 2
    // added.
    EXPECT_EQ(stats.GetCount(kGetLifetimeDocuments), 1002u);
    // An id outside the known range falls back to the lifetime documents.
    EXPECT_EQ(stats.GetCount(40), 1002u);
}

TEST(AppStatistics, CartridgeDotsFollowTheGaugeAndNeverFall) {
    CAppStatistics stats;
    // The serial differs from the initial 0 and the gauge stands at 0, so this is a new and full
    // cartridge.
    CartridgeDotsUpdate u = stats.UpdateCartridgeDots(0, 10, 1000000, 0xABC);
    EXPECT_TRUE(u.newFullCartridge);
    EXPECT_EQ(u.newDots, 0u);
    u = stats.UpdateCartridgeDots(3, 10, 1000000, 0xABC);
    // 3 of 10 positions of 1000000 dots makes 300000.
    EXPECT_EQ(stats.counter(kCntEndorserDots), 300000u);
    u = stats.UpdateCartridgeDots(1, 10, 1000000, 0xABC);
    // Position 1 would give only 100000 for the same serial, so the higher count stays.
    EXPECT_EQ(stats.counter(kCntEndorserDots), 300000u);
    // An ink type without settings: no positions or no capacity, nothing counted.
    u = stats.UpdateCartridgeDots(5, 0, 1000000, 0xDEF);
    EXPECT_EQ(stats.counter(kCntEndorserDots), 300000u);
    // The serial 0xDEF is not taken over either, so the next usable reading is still compared with
    // 0xABC.
    EXPECT_EQ(stats.cartridgeSerial(), 0xABCu);
}

TEST(AppStatistics, AnEmptyRecordGivesZeroCounters) {
    CAppStatistics stats;
    stats.AddCount(kAddDoubleDoc, 4);
    // All zero means version 0, the mark of a block without statistics.
    StatisticsRecord record{};
    bool empty = false;
    stats.FromFlashRecord(record, empty);
    EXPECT_TRUE(empty);
    // The 4 counted before the load are cleared, not kept beside the empty record.
    EXPECT_EQ(stats.counter(kCntDoubleDocs), 0u);
    EXPECT_TRUE(stats.loaded());
}

class AppStatsControllerTest : public ControllerFixture {};

TEST_F(AppStatsControllerTest, TheBlockIsReadAndWrittenBackWithItsHeaderAndCountersAtTheirOffsets) {
    AppStatsBlock device{};
    device.header.flashWrites = 41;
    device.record.version = 1;
    device.record.cartridgeSerial = 0x1234;
    device.record.counters[kCntDocumentsPassed] = 500;
    device.record.counters[kCntDoubleDocs] = 3;
    // Any nonzero value will do: loading must ignore it and saving must replace it with 0.
    device.crc = 0xDEADBEEF;
    MachineStatsBlock machine{};
    machine.powerOnMinutes = 600;
    machine.documentsPassed = 90000;
    // Each command is answered by its id: the application block for TC_GET_APP_STATS, the machine
    // block for anything else, the later save included. The blocks are captured by reference and
    // must outlive the commands.
    commandThread().setScript([&](const std::vector<uint8_t>& command) {
        testing::ScriptedReply reply;
        const uint32_t id = wire::loadLe32(command.data());
        const auto* p = id == static_cast<uint32_t>(TcId::TC_GET_APP_STATS)
                            ? reinterpret_cast<const uint8_t*>(&device)
                            : reinterpret_cast<const uint8_t*>(&machine);
        reply.data.assign(p, p + kStatsBlockSize);
        return reply;
    });
    controller_->LoadAppStats();
    EXPECT_EQ(controller_->m_bStatsPushEnabled, 1);
    EXPECT_EQ(controller_->m_Statistics.counter(kCntDocumentsPassed), 500u);
    EXPECT_EQ(controller_->m_Statistics.lifetimeDocuments(), 90000u);

    controller_->m_Statistics.AddCount(kAddDocuments, 1);
    controller_->SaveAppStats();
    const auto command = commandThread().commands().back();
    ASSERT_EQ(wire::loadLe32(command.data()), static_cast<uint32_t>(TcId::TC_SET_APP_STATS));
    // The block follows the 4-byte command id.
    const uint8_t* block = command.data() + 4;
    EXPECT_EQ(block[0], 0);      // version
    EXPECT_EQ(block[1], 0x30);   // type
    EXPECT_EQ(wire::loadLe16(block + 2), 4096);
    EXPECT_EQ(wire::loadLe32(block + 4), 42u);  // flash writes + 1
    EXPECT_EQ(wire::loadLe32(block + 17), 1u);  // record version
    EXPECT_EQ(wire::loadLe32(block + 21), 0x1234u);
    // 17 header bytes plus 68 to the counters in the record is offset 85; the value is the 500
    // loaded plus the 1 added.
    EXPECT_EQ(wire::loadLe32(block + 17 + 68), 501u);  // documents passed
    EXPECT_EQ(wire::loadLe32(block + 17 + 68 + 4 * kCntDoubleDocs), 3u);
    EXPECT_EQ(wire::loadLe32(block + 4092), 0u);  // CRC written as 0
}

TEST_F(AppStatsControllerTest, ANoStatisticsAnswerIsToleratedAndOtherFailuresStopThePushing) {
    // This result is the "no statistics" answer, which must not leave the load failure in the
    // trace.
    answer({TcResult{2, 16, 0x27}, {}});
    controller_->LoadAppStats();
    EXPECT_EQ(controller_->m_bStatsPushEnabled, 0);  // the machine statistics failed too
    EXPECT_FALSE(traced("Could not load application stats."));
    answer({TcResult{2, 17, 1}, {}});
    controller_->LoadAppStats();
    EXPECT_EQ(controller_->m_bStatsPushEnabled, 0);
    EXPECT_TRUE(traced("WCONTROLLER: GetTrackAppStats failed. Could not load application stats."));
}

TEST_F(AppStatsControllerTest, StatisticsArePublishedToTheMonitorInTheirOrder) {
    controller_->m_Statistics.AddCount(kAddDocuments, 9);
    controller_->m_Statistics.AddCount(kAddCantRead, 2);
    controller_->m_Statistics.AddCount(kAddEndorserDots, 77);
    controller_->PublishStatistics();
    // The monitor has its own slot order, unrelated to the counter indexes: the dots are counter
    // 16 but go to slot 7.
    EXPECT_EQ(peers_.statistics[1], 9u);  // lifetime documents
    EXPECT_EQ(peers_.statistics[2], 9u);  // documents passed
    EXPECT_EQ(peers_.statistics[3], 2u);  // can't read
    EXPECT_EQ(peers_.statistics[7], 77u);  // endorser dots
    EXPECT_EQ(peers_.statistics[8], 0u);
}

TEST_F(AppStatsControllerTest, ACartridgeChangeIsWrittenToTheEndorserLog) {
    controller_->m_Capabilities[12 - 7] = 1;
    std::memcpy(controller_->m_SerialNumber, "SN9", 3);
    EndorserCartridgeInfo info{};
    info.serialNumber = 0xBEEF;
    info.gaugePosition = 0;
    info.gaugePositions = 12;
    info.inkCapacity = 1000000;
    info.cartridgeId = 4;
    info.rawCartridgeId = 4;
    // Nothing was loaded from flash, so the stored serial is 0 and any real cartridge counts as
    // changed.
    controller_->UpdateInkCartridge(&info);
    EXPECT_EQ(controller_->m_bInkChangedToday, 1);
    info.gaugePosition = 6;  // the same cartridge, more ink used than counted
    controller_->UpdateInkCartridge(&info);
    std::ifstream in(binPath("endorser.log"));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("NEW CARTRIDGE: Cartridge serial number does not match value in flash.\n"
                              "Old Flash SerialNumber = 0x0, Old Flash Drop Count = 0.\n"),
              std::string::npos);
    EXPECT_NE(text.str().find("DROP COUNT TOO LOW: Drop Count in flash (0)"), std::string::npos);
    EXPECT_NE(text.str().find("\tQuindle SerialNumber = SN9, EndorserCartridge SerialNumber = 0xBEEF.\n"),
              std::string::npos);
    // 6 of 12 positions of 1000000 is 500000, above the 0 counted so far, hence the "too low"
    // entry.
    EXPECT_NE(text.str().find("\tDropCount = 500000."), std::string::npos);
    ASSERT_FALSE(peers_.ink.empty());
    EXPECT_EQ(peers_.ink.back()[0], 0xBEEFu);
}

TEST_F(AppStatsControllerTest, ARearJamRightAfterATrackClearIsNotCounted) {
    // No document has been fed yet, so this rear jam is left out; the same code counts once
    // m_DocsFedCount is 1.
    controller_->CountExceptionStatistics(0x800356);
    EXPECT_EQ(controller_->m_Statistics.counter(kCntRearImagerJams), 0u);
    controller_->m_DocsFedCount = 1;
    controller_->CountExceptionStatistics(0x800356);
    EXPECT_EQ(controller_->m_Statistics.counter(kCntRearImagerJams), 1u);
    controller_->CountExceptionStatistics(0x163000B);
    EXPECT_EQ(controller_->m_Statistics.counter(kCntCompensationFailures), 1u);
}

}  // namespace
}  // namespace kvmgr
