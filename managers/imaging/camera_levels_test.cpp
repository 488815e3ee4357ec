// The Zentor camera's levels record through the camera-levels track command
// to the simulated scanner.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "managers/controller/commands/command_table.h"
#include "managers/controller/testing/simulated_scanner_fixture.h"
#include "managers/imaging/camera_kinds.h"

namespace kvmgr {
namespace {

constexpr std::size_t kCommandCameraAt = 4;
constexpr std::size_t kCommandLevelsAt = 22;

class ZentorCameraLevels : public testing::SimulatedScannerFixture {};

TEST_F(ZentorCameraLevels, RecordReachesTheScannerUnchanged) {
    CZentorImageSource camera;
    camera.gains[0] = 7;
    camera.offsets[0] = -5;
    uint8_t record[kLevelsRecordBytes];
    camera.GetGainsOffsets(record, false);
    ASSERT_EQ(std::vector<uint8_t>(record, record + 6), (std::vector<uint8_t>{0x07, 0x00, 0x05, 0x01, 0x42, 0xB2}));
    const testing::SimAnswer a = run(TcId::TC_SET_CAMERA_LEVELS, [&](std::span<uint8_t> c) {
        wire::storeLe32(c.data() + kCommandCameraAt, 1);
        std::memcpy(c.data() + kCommandLevelsAt, record, sizeof record);
    });
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.result, TcResult{});
    const auto stored = scanner_.trackController().cameraLevels[0];
    ASSERT_TRUE(stored.has_value());
    uint8_t received[kLevelsRecordBytes];
    std::memcpy(received, stored->levels, sizeof received);
    EXPECT_EQ(std::memcmp(received, record, sizeof record), 0);
    // Restored into another camera, it reads back as it was written.
    CZentorImageSource restored;
    restored.SetGains(received, false);
    restored.SetOffsets(received, false);
    uint8_t again[kLevelsRecordBytes];
    restored.GetGainsOffsets(again, false);
    EXPECT_EQ(std::memcmp(again, record, sizeof record), 0);
    EXPECT_EQ(restored.offsets[0], -5);
    EXPECT_EQ(restored.GetClampLevel(), 2);
}

}  // namespace
}  // namespace kvmgr
