#include "managers/controller/machine_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "managers/shell/application_settings.h"

namespace kvmgr {
namespace {

struct SpeedCase {
    const char* what;
    uint8_t rated, machineType;
    int32_t throughput, runAt25;
    int32_t frontType;  // compression type of front image 1
    uint32_t a, b;
    uint8_t fast;
};

const SpeedCase kSpeedCases[] = {
    {"R155 T120 type 0: fast, T applies only on type 3", 155, 0, 120, 0, 2, 1793, 1180, 1},
    {"R155 T120 type 3", 155, 3, 120, 0, 2, 10433, 1290, 1},
    {"R120 T100 fast", 120, 0, 100, 0, 2, 19073, 1400, 1},
    {"R120 T80 not fast", 120, 0, 80, 0, 2, 8600, 1267, 0},
    {"R120 T100 colour forces slow", 120, 0, 100, 0, 7, 8600, 1267, 0},
    {"R45 colour", 45, 0, 120, 1, 7, 40775, 1675, 0},
    {"R45 RunAt25IPS", 45, 0, 120, 1, 2, 82435, 2204, 1},
    {"type 2 R70 fast", 70, 2, 120, 0, 2, 14509, 1342, 1},
    {"type 2 R120", 120, 2, 155, 0, 2, 14509, 1342, 1},
    {"T50 keeps the rated words", 80, 0, 50, 0, 2, 8600, 1267, 0},
    {"T65 below R80, slow", 80, 0, 65, 0, 2, 18146, 1388, 0},
    {"unknown rated speed", 100, 0, 120, 0, 2, 77546, 2142, 0},
    {"unknown rated speed, RunAt25IPS", 100, 0, 120, 1, 2, 140036, 2936, 1},
};

class ConfigureMachineTest : public ::testing::Test {
protected:
    ConfigureMachineTest() : settings_(std::make_unique<ApplicationSettings>()) {
        std::memset(settings_.get(), 0, sizeof *settings_);
        settings_->imageResolution = 200;
    }
    std::unique_ptr<ApplicationSettings> settings_;
};

TEST_F(ConfigureMachineTest, SpeedWordsAndFastFlagByRatedSpeedThroughputAndColour) {
    for (const SpeedCase& c : kSpeedCases) {
        SCOPED_TRACE(c.what);
        settings_->images[kFrontImage1].compressionType = c.frontType;
        MachineFacts facts;
        facts.ratedSpeed = c.rated;
        facts.machineType = c.machineType;
        TrackSpeedSettings track;
        track.ThroughputSetting = c.throughput;
        track.RunAt25IPS = c.runAt25;
        const ConfigureMachineParams p = buildConfigureMachine(*settings_, facts, track);
        EXPECT_EQ(p.speedA, c.a);
        EXPECT_EQ(p.speedB, c.b);
        EXPECT_EQ(p.fast, c.fast);
    }
}

TEST_F(ConfigureMachineTest, DeviceBytesFollowTheSettingsAndTheMachine) {
    settings_->images[kFrontImage1].compressionType = 2;
    settings_->images[kRearImage1].compressionType = 3;
    settings_->imageResolution = 300;
    settings_->DISABLEBUTTONCLEAR = 1;
    settings_->PRESETENDORSEMENT = 1;
    MachineFacts facts;
    facts.endorserFitted = 1;
    facts.stampFitted = 1;
    facts.ratedSpeed = 120;
    facts.machineType = 3;
    TrackSpeedSettings track;
    track.ThroughputSetting = 155;
    track.DisableAutoFlagOpen = 1;
    ConfigureMachineParams p = buildConfigureMachine(*settings_, facts, track);
    EXPECT_EQ(p.frontCamera, 1);
    EXPECT_EQ(p.rearCamera, 1);
    EXPECT_EQ(p.stampFitted, 1);
    EXPECT_EQ(p.endorse, 1);
    EXPECT_EQ(p.pageEndorse, 1);
    EXPECT_EQ(p.machineClass, 1);
    EXPECT_EQ(p.disableButtonClear, 1);
    EXPECT_EQ(p.disableAutoFlagOpen, 1);
    EXPECT_EQ(p.lowResolution, 1);

    facts.feedingFromIdCard = true;  // no endorsement from the ID-card entry
    p = buildConfigureMachine(*settings_, facts, track);
    EXPECT_EQ(p.endorse, 0);

    settings_->AddingMachineTape = 2;
    p = buildConfigureMachine(*settings_, facts, track);
    EXPECT_EQ(p.machineClass, 3);
    EXPECT_EQ(p.stampFitted, 0);
    EXPECT_EQ(p.fast, 0);

    settings_->AddingMachineTape = 0;
    settings_->readers[1].type = 4;  // an OCR reader needs the front camera
    settings_->images[kFrontImage1].compressionType = 0;
    settings_->images[kRearImage1].compressionType = 0;
    p = buildConfigureMachine(*settings_, facts, track);
    EXPECT_EQ(p.frontCamera, 1);
    EXPECT_EQ(p.rearCamera, 0);
}

TEST(MotorOnTime, KeyAndDefaultByMachine) {
    const struct {
        uint8_t type;
        bool fast, tape, colour;
        const char* key;
        uint32_t ms;
    } cases[] = {
        {2, true, false, false, "MotorOnTime_Fast_Dravel", 2100},
        {2, false, true, false, "MotorOnTime_Slow_Dravel", 4200},
        {3, true, true, false, "MotorOnTime_Slow_AddingMachineTape", 5500},
        {4, false, false, true, "MotorOnTime_Color_Zentor", 3000},
        {3, false, false, false, "MotorOnTime_Fast_OrvNol", 1200},
        {0, true, false, false, "MotorOnTime_Fast_OrvNol", 1200},
        {1, false, false, false, "MotorOnTime_Slow_OrvNol", 1800},
        {0, false, true, false, "MotorOnTime_Slow_AddingMachineTape", 5500},
    };
    for (const auto& c : cases) {
        const MotorOnTime t = motorOnTimeKey(c.type, c.fast, c.tape, c.colour);
        EXPECT_EQ(t.key, c.key);
        EXPECT_EQ(t.defaultMs, c.ms);
    }
}

}  // namespace
}  // namespace kvmgr
