#include "managers/imaging/camera_commands.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "managers/imaging/camera_calibration.h"
#include "managers/imaging/camera_kinds.h"
#include "managers/imaging/camera_parameters.h"
#include "managers/imaging/image_source.h"
#include "managers/imaging/stored_calibration.h"

namespace kvmgr {
namespace {

constexpr std::size_t kHardwareLevelByte = 92;
constexpr std::size_t kUvFeatureByte = 4;

// Replaced as a pair by CreateImageSources; used on the track-command thread
// and read by the image threads between documents.
std::unique_ptr<CImageSource> g_front;
std::unique_ptr<CImageSource> g_rear;

bool uvLevel(uint32_t level) { return level == 4 || (level >= 30 && level <= 34) || (level >= 105 && level <= 114); }

}  // namespace

CImageSource* FrontImageSource() { return g_front.get(); }
CImageSource* RearImageSource() { return g_rear.get(); }
CImageSource* ImageSourceForSide(uint32_t side) { return side == 1 ? g_front.get() : g_rear.get(); }

bool HasUvCamera(uint32_t level, uint8_t featureByte4) {
    if (featureByte4 != 0xFF) return featureByte4 != 0;
    return uvLevel(level) || ((IsUvImageFitted(level) || IsIrImageFitted(level)) && IsUvOverlayFitted(level)) ||
           IsUvCapableLevel(level, true);
}

TcResult CreateImageSources(CameraDevice& device) {
    std::array<uint8_t, kCapabilityBytes> capabilities{};
    std::array<uint8_t, kFeatureBytes> features{};
    features.fill(0xFF);
    const TcResult read = device.machineCapabilities(capabilities);
    if (read.failed()) return read;
    device.machineFeatures(features);
    const uint32_t level = capabilities[kHardwareLevelByte];
    SetCameraHardwareLevel(level);
    const bool uv = HasUvCamera(level, features[kUvFeatureByte]);
    g_front.reset();
    g_rear.reset();
    if (level < 40) {
        g_front = uv ? std::unique_ptr<CImageSource>(std::make_unique<CUVImageSource>())
                     : std::make_unique<CImageSource>();
        g_rear = std::make_unique<CImageSource>();
    } else if (level < 80) {
        g_front = std::make_unique<CPageImageSource>();
        g_rear = std::make_unique<CPageImageSource>();
    } else if (level >= 85 && level < 160) {
        g_front = uv ? std::unique_ptr<CImageSource>(std::make_unique<CZentorUVImageSource>())
                     : std::make_unique<CZentorImageSource>();
        g_rear = std::make_unique<CZentorImageSource>();
    } else {
        g_front = std::make_unique<CImageSource>();
        g_rear = std::make_unique<CImageSource>();
    }
    for (auto* source : {g_front.get(), g_rear.get()}) {
        source->device = &device;
        source->SetHardwareLevel(level);
    }
    g_front->SetSide(1);
    g_rear->SetSide(2);
    return read;
}

TcResult GetCalibrationResults(CameraDevice& device, uint32_t side, uint8_t colourMode, bool reportOff,
                               const std::string* logPath, uint8_t grayModeByte, uint8_t colourModeByte,
                               CalibrationResultsOut* out) {
    const std::string manager = device.managerFolder();
    const std::string log = logPath ? *logPath
                                    : manager + "\\bin\\" + (side == 1 ? "Front" : "Rear") +
                                          (colourMode == 0 ? "_gray" : "_color") + "_runtime.log";
    TcResult result;
    CImageSource* source = ImageSourceForSide(side);
    if (source == nullptr) {
        result = CreateImageSources(device);
        if (result.failed()) return result;
        source = ImageSourceForSide(side);
    }
    source->device = &device;
    LoadCalibrationParameters(*source, colourMode);
    if (colourMode == 0)
        source->CalibrateLevels(&result, reportOff, logPath != nullptr, device.sensorKind() == 2 ? grayModeByte : 0);
    else
        CalibrateColorLevels(&result, *source, reportOff, logPath != nullptr, colourModeByte);
    if (result.isClean() && !reportOff) {
        source->WriteCalibrationResults(manager + "\\HVE\\cal_runtime.ini");
        source->GenerateNormTables(colourMode);
        const std::string ini =
            source->runtimeIniFromFlash != 0
                ? manager + (side == 1 ? "\\HVE\\front_cal_runtime.ini" : "\\HVE\\rear_cal_runtime.ini")
                : manager + "\\HVE\\CAL.INI";
        source->WriteCalibrationLog(ini, log, false);
    }
    if (out) {
        out->leftRightThreshold = source->LeftRightThreshold;
        out->topBottomThreshold = source->TopBottomThreshold;
        out->desiredNormBlack = source->DesiredNormBlack;
    }
    return result;
}

TcResult CalibrateCamera(CameraDevice& device, uint32_t side) {
    const std::string name = side == 1 ? "Front" : "Rear";
    TcResult result;
    device.print(name + " grayscale calibration started\n");
    const TcResult created = CreateImageSources(device);
    for (uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
        const char* modeWord = mode == 0 ? "grayscale" : "color";
        if (mode == 1) device.print(name + " color calibration started\n");
        result = created.failed() ? created : GetCalibrationResults(device, side, mode, true, nullptr, 0, 0);
        if (!result.failed()) {
            CImageSource* source = ImageSourceForSide(side);
            if (RunCalibration(*source) != kOutcomePassed) result = TcResult{2, 0, 0};
        }
        device.print("\n\n" + name + " " + modeWord + " calibration " + (result.failed() ? "failed" : "passed") +
                     "\n\n");
        if (result.failed()) break;
    }
    return result;
}

TcResult CaptureScanLines(CameraDevice& device, uint32_t side, uint8_t colourMode, uint16_t n,
                          std::span<uint8_t> out) {
    TcResult result = CreateImageSources(device);
    if (result.failed()) return result;
    CImageSource* source = ImageSourceForSide(side);
    std::vector<uint8_t> buffer(source->GetCaptureBufferSize());
    LoadCalibrationParameters(*source, colourMode);
    source->CreateWorkImage();
    const std::size_t bytes = static_cast<std::size_t>(colourMode == 1 ? 3 : 1) * source->lineBytes;
    std::vector<uint8_t> lines(bytes);
    source->CaptureLines(lines.data(), result, buffer.data(), n);
    std::copy_n(lines.begin(), std::min(bytes, out.size()), out.begin());
    source->workImage.reset();
    return result;
}

}  // namespace kvmgr
