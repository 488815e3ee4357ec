// Hands the track-command thread the image library's part of
// TC_IMAGE_SETUP, and gives the image set-up the device requests it sends.
#pragma once

namespace kvmgr {

class TrackCommandRunner;
class ImageProcessing;
struct ImageServices;

// The set-up's device requests over the runner's context; call before the
// ImageProcessing object is made from the services.
void AddImageDeviceRequests(TrackCommandRunner& runner, ImageServices& services);
// Both borrowed; the image processing outlives the runner's thread.
void InstallImageServices(TrackCommandRunner& runner, ImageProcessing& imaging);

}  // namespace kvmgr
