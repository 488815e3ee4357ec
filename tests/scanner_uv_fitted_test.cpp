// The fitted ultraviolet and infrared cameras as the camera code sees them:
// a simulated level-50 scanner powers up through the ZQ exports, the manager
// writes what its feature record reports into the fitted file, and the
// camera predicates read that file.
#include <gtest/gtest.h>

#include <string>

#include "managers/controller/commands/device_payloads.h"
#include "managers/controller/fitted_configuration.h"
#include "managers/imaging/camera_kinds.h"
#include "platform/ini_file.h"
#include "tests/scanner_session.h"

namespace e2e {
namespace {

using sim::ScannerFunction;

constexpr uint8_t kLevel = 50;

class ScannerUvFitted : public ScannerSession {};

TEST_F(ScannerUvFitted, FittedCamerasDecideWhetherTheLevelIsUvCapable) {
    struct Case {
        const char* name;
        uint8_t uvFront, uvRear, irFront;
        const char* fittedKey;
        bool overlay, uvCapable;
    };
    const Case cases[] = {
        {"front infrared", 0, 0, 1, "Front_IR_ImageFitted", false, true},
        {"rear ultraviolet", 0, 1, 0, "Rear_UV_ImageFitted", false, true},
        {"front ultraviolet", 1, 0, 0, "Front_UV_ImageFitted", true, false},
    };
    const std::string managerFolder = (write_ / "Quindle").string();
    kvmgr::SetCameraManagerFolder(managerFolder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scanner().reset();
        scanner().attach(ScannerFunction::TrackController);
        scanner().withTrackController([&](sim::TrackControllerState& s) {
            sim::setHardwareLevel(s, kLevel);
            s.features[kvmgr::fitted::kFeatUvFront] = c.uvFront;
            s.features[kvmgr::fitted::kFeatUvRear] = c.uvRear;
            s.features[kvmgr::fitted::kFeatIrFront] = c.irFront;
        });
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_NO_FATAL_FAILURE(powerUp());
        const std::string file = (write_ / "Quindle" / "HVE" / "QuindleCfg.ini").string();
        platform::ini::clearCache();
        EXPECT_EQ(platform::ini::getInt("ACTUAL", c.fittedKey, -1, file), 1);
        EXPECT_EQ(platform::ini::getInt("ACTUAL", "UV_OverlayFitted", -1, file), c.overlay ? 1 : 0);
        EXPECT_EQ(kvmgr::IsUvCapableLevel(kLevel, true), c.uvCapable);
        EXPECT_FALSE(kvmgr::IsUvCapableLevel(kLevel, false));
        close();
    }
    kvmgr::SetCameraManagerFolder("");
}

}  // namespace
}  // namespace e2e
