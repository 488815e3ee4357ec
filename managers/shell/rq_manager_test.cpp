/*
 * Checks how settings turn into the values the controller works with: clamping by machine type,
 * rewriting of endorsement lines, and removal or replacement of reader and image choices the
 * scanner lacks. Each test fills zeroed settings, calls the free functions directly without an
 * RQManager, and reads the result from the return value, the settings or a TestController. No
 * state passes from one test to another.
 */
#include "managers/shell/rq_manager.h"

#include <gtest/gtest.h>

#include <cstring>

#include "managers/shell/testing/test_controller.h"

namespace kvmgr {
namespace {

struct AutoFeedCase {
    int32_t configured;
    int32_t machineType;
    int32_t expected;
};

TEST(EffectiveValues, AutoFeedTimeoutIsClampedByMachineType) {
    // A configured 0 stays 0 instead of rising to the minimum. Otherwise the minimum follows the
    // type, so 50 becomes 100 for type 1 but stays 50 for type 0, and 7000 falls to 5000.
    const AutoFeedCase cases[] = {
        {0, 1, 0},     {7000, 0, 5000}, {5000, 2, 5000}, {50, 1, 100}, {50, 3, 100},
        {50, 0, 50},   {5, 0, 10},      {5, 4, 10},      {200, 2, 300}, {400, 2, 400},
    };
    for (const AutoFeedCase& c : cases) {
        ApplicationSettings s{};
        s.AUTOFEEDTIMEOUT = c.configured;
        EXPECT_EQ(GetAutoFeedTimeout(s, c.machineType), c.expected) << c.configured << " type " << c.machineType;
    }
}

TEST(EffectiveValues, SmallMachinesForceTheirSwitches) {
    ApplicationSettings s{};
    // 150 lies between the two length limits, 120 and 160, so type 2 keeps it under the larger
    // one, while type 1 gets 0.
    s.REPORTDOUBLEDOCBASEDONLEN = 150;
    s.ENABLEDOUBLEDOCCALIBRATE = 1;
    EXPECT_EQ(GetReportDoubleDocBasedOnLen(s, 1), 0);
    EXPECT_EQ(GetReportDoubleDocBasedOnLen(s, 2), 150);
    EXPECT_EQ(GetDisableStartButton(s, 4), 1);
    EXPECT_EQ(GetDisableStartButton(s, 1), 0);
    EXPECT_EQ(GetEnableDoubleDocCalibrate(s, 0), 0);
    EXPECT_EQ(GetEnableDoubleDocCalibrate(s, 2), 1);
    EXPECT_EQ(GetDisableDoubleDocDetect(s, 0), 1);
}

void setLine(char (&line)[kEndorseLineBytes], const char* text) {
    std::memset(line, 0, kEndorseLineBytes);
    std::strncpy(line, text, kEndorseLineBytes - 1);
}

TEST(PresetEndorsement, SequenceFieldsAndDateTokens) {
    ApplicationSettings s{};
    testing::TestController c;
    s.PRESETENDORSEMENT = 1;
    setLine(s.ENDREARLINE[0], "No %nnnnnn on %Y");
    setLine(s.ENDREARLINE[1], "batch %nnnnnnnn");
    ParsePresetEndorsementLines(s, c);
    EXPECT_STREQ(s.ENDREARLINE[0], "No 000000 on 0Y");
    EXPECT_STREQ(s.ENDREARLINE[1], "batch 00000000");
    // The narrower field, with six digits, sets the limit: 10 to the power 6.
    EXPECT_EQ(c.m_EndorserSequenceLimit, 1000000u);
    EXPECT_EQ(c.documentTokens.sequence[0][0].position, 3);
    EXPECT_EQ(c.documentTokens.sequence[0][0].width, 6);
    EXPECT_EQ(c.documentTokens.tokenCount[0][1], 1);  // %Y
    // Offsets count in the rewritten line: the sequence field lost its %, so the date token starts
    // at 13, not 14.
    EXPECT_EQ(c.documentTokens.tokens[0][1][0], 13);
    EXPECT_TRUE(c.documentTokens.hasToken[0]);
}

TEST(PresetEndorsement, WideFieldsAndNoFields) {
    ApplicationSettings s{};
    testing::TestController c;
    s.PRESETENDORSEMENT = 1;
    setLine(s.ENDREARLINE[0], "%nnnnnnnnnnnn");  // twelve n's
    ParsePresetEndorsementLines(s, c);
    EXPECT_EQ(c.m_EndorserSequenceLimit, 0xFFFFFFFFu);
    // A field keeps at most ten digits, so the last ten of the twelve zeros, from offset 2, form
    // it. 10 to the power 10 exceeds 32 bits, hence the largest value as limit.
    EXPECT_EQ(c.documentTokens.sequence[0][0].width, 10);
    EXPECT_EQ(c.documentTokens.sequence[0][0].position, 2);
    EXPECT_STREQ(s.ENDREARLINE[0], "000000000000");

    ApplicationSettings plain{};
    setLine(plain.ENDREARLINE[0], "%nnn");  // not preset: left alone
    ParsePresetEndorsementLines(plain, c);
    EXPECT_STREQ(plain.ENDREARLINE[0], "%nnn");
    EXPECT_EQ(c.m_EndorserSequenceLimit, 0xFFFFFFFFu);
}

TEST(ReconcileSettings, RemovesWhatTheScannerCannotDo) {
    ApplicationSettings s{};
    testing::TestController c;
    c.imageModuleType = 1;
    c.frontUvSetting = 0;
    s.images[kFrontUv].compressionType = kCompressionBitmap;
    s.images[kFrontImage1].compressionType = 8;
    s.images[kRearImage1].compressionType = 7;
    s.imageResolution = 300;
    s.readers[0].type = 4;  // OCR without a full-height reader
    s.readers[1].type = kReaderOff;
    s.readers[2].type = kReaderOff;
    ReconcileSettingsWithScanner(s, c, nullptr);
    EXPECT_EQ(s.images[kFrontUv].compressionType, 0);
    EXPECT_EQ(s.images[kFrontImage1].compressionType, 0);
    EXPECT_EQ(s.images[kRearImage1].compressionType, 0);
    EXPECT_EQ(s.imageResolution, 240);
    EXPECT_EQ(s.readers[0].type, kReaderOff);
    // The request for code 7 is remembered although the compression type itself was cleared.
    EXPECT_TRUE(c.m_bCode7Requested);
    EXPECT_TRUE(c.settingsAdjusted);
    EXPECT_FALSE(c.m_bOcrReaderConfigured);
}

TEST(ReconcileSettings, MicrByOcrSelectsACombinedReader) {
    ApplicationSettings s{};
    testing::TestController c;
    s.readers[0].type = 4;
    std::strcpy(s.readers[0].FONTNAME, "MICROCR.FON");
    s.readers[1].type = kReaderOff;
    s.readers[2].type = kReaderOff;
    ReconcileSettingsWithScanner(s, c, nullptr);
    EXPECT_EQ(s.readers[0].type, 4);
    EXPECT_EQ(s.readers[1].type, kReaderCombinedMicr);
    EXPECT_EQ(s.readers[1].NUMBEROFCHARS, 96);
    EXPECT_EQ(s.MICRCOMBINED, 1);
    // 0x3 is kMicr with kOcr: reader 0 still gives OCR, and the added reader 1 gives MICR.
    EXPECT_EQ(RequestedDevices(s, c, nullptr) & 0x3u, 0x3u);
}

}  // namespace
}  // namespace kvmgr
