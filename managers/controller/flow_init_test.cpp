/*
 * Checks what happens when a flow starts, from the inputs it reads to the commands it sends. The
 * first tests call the reading and deciding functions directly: parameters from the device ini,
 * the two OCR feeding modes, and the double-document calibration log with the thresholds computed
 * from it. The later tests set controller members and scripted device replies, run flowInit, and
 * then check the controller state, the raised exception or the recorded commands. Ini content,
 * replies and members have to be in place before flowInit is called, since each test judges only
 * what that call leaves behind.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <fstream>

#include "managers/controller/controller_test_fixture.h"

namespace kvmgr {
namespace {

using testing::ControllerFixture;

class FlowInitTest : public ControllerFixture {};

// The defaults are read before writeDeviceIni runs, so this order matters: swapped, the first
// block would see the written values.
TEST_F(FlowInitTest, ParametersAndTimeoutsComeFromDeviceIniWithTheirDefaults) {
    const FlowParameters defaults = readFlowParameters(deviceIniPath(), 2);
    EXPECT_EQ(defaults.timeouts.NoFeedTimeout, 4000u);
    EXPECT_EQ(defaults.timeouts.NoFeedTimeoutAddingMachineTape, 45000u);
    EXPECT_EQ(defaults.timeouts.NoReadTimeoutAddingMachineTape, 68000u);
    EXPECT_EQ(defaults.timeouts.NoPocketTimeoutPage, 4500u);
    EXPECT_EQ(defaults.timeouts.NoImageTimeoutPage, 25000u);
    EXPECT_TRUE(defaults.printWhenInkEmpty);
    EXPECT_EQ(defaults.NegativeExtraneousPeaksThreshold, 1);
    EXPECT_EQ(defaults.doubleDocOutsortPocket, 0u);

    writeDeviceIni(
        "[Track]\r\nNoFeedTimeout=1234\r\nNoImageTimeoutAddingMachineTape=9\r\nProOcrEmulation=1\r\n"
        "[Devices]\r\nPrintWhenInkEmpty=0\r\n"
        "[OutsortParameters]\r\nDoubleDocOutsortPocket=7\r\n"
        "[DoubleDocumentParameters]\r\nMicrRejectThreshold=3\r\nCardStockUsed=1\r\n");
    // The ini asks for pocket 7 in each case and only the pocket count changes: 1 pocket gives 0
    // and no display, 2 pockets give pocket 2, and 12 pockets give the 7 that was asked for.
    const struct {
        uint32_t pockets;
        uint32_t outsortPocket;
        bool display;
    } cases[] = {{1, 0, false}, {2, 2, true}, {12, 7, true}};
    for (const auto& c : cases) {
        const FlowParameters p = readFlowParameters(deviceIniPath(), c.pockets);
        EXPECT_EQ(p.doubleDocOutsortPocket, c.outsortPocket) << c.pockets;
        EXPECT_EQ(p.displayDoubleDocExceptionWhenOutsorting, c.display) << c.pockets;
        EXPECT_EQ(p.timeouts.NoFeedTimeout, 1234u);
        EXPECT_EQ(p.timeouts.NoImageTimeoutAddingMachineTape, 9u);
        // NoReadTimeout is not among the written keys, so a section that exists but lacks a key
        // still yields the default for it.
        EXPECT_EQ(p.timeouts.NoReadTimeout, 3000u);
        EXPECT_FALSE(p.printWhenInkEmpty);
        EXPECT_EQ(p.MicrRejectThreshold, 3);
        EXPECT_EQ(p.CardStockUsed, 1);
        EXPECT_EQ(p.ProOcrEmulation, 1);
    }
}

TEST(FlowModes, OverlappedFeedingAndMicrByOcr) {
    // The first row turns on overlapped feeding and the second MICR by OCR; the later rows mostly
    // change one input of those two to show that it alone switches the mode off. Options 4 is bit
    // 2, and 0xC adds bit 3 to it, which is enough to refuse MICR by OCR. No row expects both
    // modes together.
    const struct {
        const char* what;
        uint8_t type, endorser;
        std::array<uint8_t, 2> modes;
        uint32_t flowType;
        int32_t options, proOcr, mocrAll;
        bool overlapped, micrByOcr;
    } cases[] = {
        {"type 3 with OCR set up", 3, 1, {1, 0}, 0, 0, 0, 0, true, false},
        {"type 3 MICR font, next-doc endorsement", 3, 1, {2, 0}, 0, 4, 0, 0, false, true},
        {"second entry reads the MICR font", 3, 1, {0, 2}, 0, 4, 0, 0, false, true},
        {"first 2 second 1", 3, 1, {2, 1}, 0, 4, 0, 0, false, false},
        {"no endorser", 3, 0, {2, 0}, 0, 4, 0, 0, false, false},
        {"other machine", 0, 1, {2, 0}, 0, 4, 0, 0, false, false},
        {"flow type", 3, 1, {1, 0}, 1, 0, 0, 0, false, false},
        {"ProOcrEmulation", 3, 1, {1, 0}, 0, 0, 1, 0, false, false},
        {"option bit 3", 3, 1, {2, 0}, 0, 0xC, 0, 0, false, false},
        {"MocrAllDocs", 3, 1, {2, 0}, 0, 4, 0, 1, false, false},
        {"no OCR reader", 3, 1, {0, 0}, 0, 0, 0, 0, false, false},
    };
    for (const auto& c : cases) {
        FlowModeInputs in;
        in.machineType = c.type;
        in.endorserCapability = c.endorser;
        in.ocrReaderModes = c.modes;
        in.flowType = c.flowType;
        in.options = c.options;
        in.ProOcrEmulation = c.proOcr;
        in.MocrAllDocs = c.mocrAll;
        EXPECT_EQ(decideOverlappedFeeding(in), c.overlapped) << c.what;
        EXPECT_EQ(decideMicrByOcr(in), c.micrByOcr) << c.what;
    }
}

// Writes calibration logs in the layout the reader expects: serial number, entry count, two sensor
// levels, two threshold levels, then six headed tables of 256 bins with one count per line.
class DdocCalibrationTest : public ControllerFixture {
protected:
    void writeLog(const std::string& serial, uint32_t valid, int lower, int upper, int fillBin) {
        // Opening truncates the log of an earlier call, and the stream closes when the function
        // returns, so the reader sees one complete file each time.
        std::ofstream out(binPath("DdocValues.log"));
        out << serial << "\nVALID ENTRIES\n" << valid << "\nSENSOR LEVEL\n" << lower << "\n" << upper
            << "\nTHRESHOLD LEVEL\n0\n0\n";
        const char* headers[] = {"LOWER SENSOR MIN", "UPPER SENSOR MIN", "LOWER SENSOR MAX",
                                 "UPPER SENSOR MAX", "LOWER SENSOR DIFF", "UPPER SENSOR DIFF"};
        for (const char* h : headers) {
            out << h << "\n";
            // All entries of a table fall into the single bin fillBin, so each table adds up to
            // the valid count and its centre is known in advance.
            for (int bin = 0; bin < 256; ++bin) out << (bin == fillBin ? static_cast<int>(valid) : 0) << "\n";
        }
    }
};

// A foreign serial number leaves no valid entries, and a lower level of 8 leaves the level at
// 0xFF. The last log differs from the damaged one only in having 3 there, which shows that the
// level caused the rejection and not the layout.
TEST_F(DdocCalibrationTest, AForeignOrDamagedFileGivesNoCalibration) {
    writeLog("OTHER0001", 200, 3, 4, 100);
    EXPECT_EQ(readDdocCalibration(binPath("DdocValues.log").string(), "SCANNER01").validEntries, 0u);
    writeLog("SCANNER01", 200, 8, 4, 100);
    EXPECT_EQ(readDdocCalibration(binPath("DdocValues.log").string(), "SCANNER01").sensorLevels[0], 0xFF);
    writeLog("SCANNER01", 200, 3, 4, 100);
    const DdocCalibration good = readDdocCalibration(binPath("DdocValues.log").string(), "SCANNER01");
    EXPECT_EQ(good.validEntries, 200u);
    EXPECT_EQ(good.sensorLevels, (std::array<uint8_t, 2>{3, 4}));
    EXPECT_EQ(good.tables[1][100], 200);
}

TEST(DdocThresholds, QuartileRuleAboveOneHundredTwentyEightEntriesOrCompensatedLevels) {
    DdocCalibration c;
    // Both tables stay the same for the 128 and 129 cases, so the change of result comes from
    // validEntries alone.
    c.tables[0][100] = 129;
    c.tables[1][60] = 129;
    c.validEntries = 128;
    int32_t algorithm = 7;
    EXPECT_EQ(computeDdocThresholds(c, 0, 0, 0, 0, &algorithm), (std::array<uint8_t, 2>{0xFF, 0xFF}));
    c.validEntries = 129;
    // Centre 100: (256 - 100) x 0.30 + 100 = 146.8; centre 60: 118.8.
    EXPECT_EQ(computeDdocThresholds(c, 0, 0, 0, 0, &algorithm), (std::array<uint8_t, 2>{146, 118}));
    // Card stock alone: factor 0.35.
    EXPECT_EQ(computeDdocThresholds(c, 0, 0, 1, 0, &algorithm)[0], 154);
    // Compensated levels win and move the algorithm number.
    EXPECT_EQ(computeDdocThresholds(c, 40, 50, 0, 0, &algorithm), (std::array<uint8_t, 2>{104, 111}));
    // 7 % 3 is 1, so 1235 is expected. This also shows that the earlier calls left the number
    // alone: had one already moved it to 1235, the last call would arrive at 1236.
    EXPECT_EQ(algorithm, 1234 + 7 % 3);
}

TEST_F(FlowInitTest, FlowInitResetsTheFlowReadsItsParametersAndReadiesTheMachine) {
    answer({});
    writeDeviceIni("[Track]\r\nNoPocketTimeout=777\r\n");
    // Same machine type and reader modes as the first row of the mode table, hence the overlapped
    // feeding expected below.
    controller_->m_MachineType = 3;
    controller_->m_OcrReaderModes = {1, 0};
    // Non-zero leftovers of an earlier flow, without which the zeros checked below would prove
    // nothing.
    controller_->m_DocsInFlight = 4;
    controller_->m_FlowStopReason = 2;
    controller_->flowInit();
    EXPECT_EQ(controller_->m_FlowParameters.timeouts.NoPocketTimeout, 777u);
    EXPECT_EQ(controller_->m_DocsInFlight, 0u);
    EXPECT_EQ(controller_->m_FlowStopReason, 0u);
    EXPECT_EQ(controller_->m_bOverlappedFeeding, 1);
    EXPECT_EQ(controller_->m_LedPattern, kLedsFlowing);
    const std::vector<uint32_t> expected = {
        static_cast<uint32_t>(TcId::TC_SET_USER_LEDS), static_cast<uint32_t>(TcId::TC_GO_IDLE),
        static_cast<uint32_t>(TcId::TC_CONFIGURE_MACHINE), static_cast<uint32_t>(TcId::TC_CHECK_FOR_DOCUMENT),
        static_cast<uint32_t>(TcId::TC_GO_READY_TO_PROCESS)};
    // The whole list is compared, so an extra, missing or reordered command fails.
    EXPECT_EQ(commandThread().commandIds(), expected);
    EXPECT_EQ(controller_->m_DdocThresholds, (std::array<uint8_t, 2>{0xFF, 0xFF}));
}

TEST_F(FlowInitTest, AFailedImagerCheckCountsADocumentInTheTransport) {
    commandThread().setScript([](const std::vector<uint8_t>& command) {
        testing::ScriptedReply reply;
        // The command number is the first four bytes, little-endian. Only the document check
        // fails; other commands get the default reply.
        if (wire::loadLe32(command.data()) == static_cast<uint32_t>(TcId::TC_CHECK_FOR_DOCUMENT))
            reply.result = TcResult{2, 18, 4};
        return reply;
    });
    controller_->flowInit();
    EXPECT_TRUE(traced("WController: flowInit Exception, Res = 2, Exc = 18, Sec = 4"));
    EXPECT_EQ(exceptionCode(), 0x800352u);
    EXPECT_EQ(controller_->m_DocsInTransport, 1u);
}

TEST_F(FlowInitTest, NoCartridgeForAPresetEndorsementFlowRaisesTheInkException) {
    answer({});  // the endorser information has serial number 0
    controller_->m_Capabilities[12 - 7] = 1;  // endorser fitted
    controller_->m_MachineType = 1;
    settings_->PRESETENDORSEMENT = 1;
    controller_->flowInit();
    EXPECT_EQ(exceptionCode(), kExcNoCartridge);
    EXPECT_EQ(controller_->m_bAutoFeedBlocked, 1);
}

TEST_F(FlowInitTest, TheFirstEndorsingFlowPrimesEveryLineInUseAndASecondOneSoonAfterNone) {
    commandThread().setScript([](const std::vector<uint8_t>& command) {
        testing::ScriptedReply reply;
        if (wire::loadLe32(command.data()) == static_cast<uint32_t>(TcId::TC_GET_ENDORSER_INFO)) {
            EndorserCartridgeInfo info{};
            // Any non-zero serial number will do here; zero is what the previous test uses for an
            // absent cartridge.
            info.serialNumber = 0x1234;
            info.cartridgeId = 4;
            reply.data.resize(sizeof info);
            std::memcpy(reply.data.data(), &info, sizeof info);
        }
        return reply;
    });
    controller_->m_Capabilities[12 - 7] = 1;  // endorser fitted
    controller_->m_MachineType = 1;
    settings_->PRESETENDORSEMENT = 1;
    settings_->endorserLines = 0x5;  // lines 1 and 3
    // Collects the byte that follows the four-byte command number, the line mask, from each nose
    // blow recorded so far. It reads the record afresh on each call, so counts add up over several
    // flows.
    const auto noseBlows = [&] {
        std::vector<uint8_t> lines;
        for (const auto& c : commandThread().commands())
            if (wire::loadLe32(c.data()) == static_cast<uint32_t>(TcId::TC_ENDORSER_NOSE_BLOW)) lines.push_back(c[4]);
        return lines;
    };
    controller_->flowInit();
    // Mask 0x5 is split into one command per line, 0x1 and then 0x4, rather than sent as a whole.
    EXPECT_EQ(noseBlows(), (std::vector<uint8_t>{0x1, 0x4}));
    EXPECT_EQ(controller_->m_PrimedLinesMask, 0x5u);
    controller_->flowInit();
    EXPECT_EQ(noseBlows().size(), 2u) << "primed less than 5000 ms ago";
}

}  // namespace
}  // namespace kvmgr
