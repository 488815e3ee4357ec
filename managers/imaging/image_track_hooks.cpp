#include "managers/imaging/image_track_hooks.h"

#include <memory>

#include "managers/controller/camera_services.h"
#include "managers/controller/commands/tc_ids.h"
#include "managers/controller/commands/track_command_context.h"
#include "managers/controller/commands/track_commands.h"
#include "managers/controller/track_command_runner.h"
#include "managers/controller/usb/wire.h"
#include "managers/imaging/camera_commands.h"
#include "managers/imaging/image_processing.h"

namespace kvmgr {

void AddImageDeviceRequests(TrackCommandRunner& runner, ImageServices& services) {
    TrackCommandContext* ctx = &runner.context();
    services.getImageResolution = [ctx](uint16_t* x, uint16_t* y) {
        std::array<uint8_t, 4> answer{};
        const TcResult r = tcGetImageResolution(*ctx, answer);
        *x = wire::loadLe16(answer.data());
        *y = wire::loadLe16(answer.data() + 2);
        return r;
    };
    services.sendCameraNormTable = [ctx](std::span<const uint8_t> table, uint16_t camera) {
        return SendCameraNormTable(*ctx, table, camera);
    };
    // The image sources keep the device they were made with: it lives as
    // long as the set-up's requests.
    std::shared_ptr<CameraDevice> device = MakeTrackCameraDevice(*ctx);
    services.rebuildImageSources = [device] { return CreateImageSources(*device); };
    // Each camera's stored calibration is restored, its levels sent and its
    // report files written; the framing thresholds and the gamma shift come
    // from it.
    services.getCalibrationResults = [device](int camera, uint8_t colourMode, uint8_t colourPlanes, uint8_t greyMode,
                                              CalibrationOutputs* out) {
        CalibrationResultsOut results;
        const TcResult r = GetCalibrationResults(*device, camera == 1 ? 1 : 2, colourMode != 0 ? 1 : 0, false,
                                                 nullptr, greyMode, colourPlanes, &results);
        if (out != nullptr && !r.failed()) {
            out->leftRightThreshold = results.leftRightThreshold;
            out->topBottomThreshold = results.topBottomThreshold;
            out->desiredNormBlack = results.desiredNormBlack;
        }
        return r;
    };
}

void InstallImageServices(TrackCommandRunner& runner, ImageProcessing& imaging) {
    NeighbourServices& s = runner.services();
    auto previous = s.imageLibrary;
    s.imageLibrary = [&imaging, previous](uint32_t id, std::span<const uint8_t> command, std::span<uint8_t> result,
                                          const ApplicationSettings* settings) -> TcResult {
        if (id == static_cast<uint32_t>(TcId::TC_IMAGE_SETUP) && settings != nullptr)
            return imaging.SetupImaging(*settings, false);
        return previous ? previous(id, command, result, settings) : TcResult{};
    };
}

}  // namespace kvmgr
