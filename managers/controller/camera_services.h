// The cameras' device and the image library's camera track commands on the
// track-command thread: TC_SCANLINE_CAPTURE, TC_GET_CALIBRATION_RESULTS and
// TC_CALIBRATE_CAMERA.
#pragma once

#include <memory>

#include "managers/imaging/camera_device.h"

namespace kvmgr {

struct TrackCommandContext;

// The camera code's device over the track commands of a context.
std::unique_ptr<CameraDevice> MakeTrackCameraDevice(TrackCommandContext& ctx);

// Takes the three camera commands into the context's image-library hook;
// every other command goes on to the hook installed before.
void InstallCameraServices(TrackCommandContext& ctx);

}  // namespace kvmgr
