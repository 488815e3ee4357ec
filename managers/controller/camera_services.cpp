#include "managers/controller/camera_services.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "managers/controller/commands/device_opcodes.h"
#include "managers/controller/commands/device_payloads.h"
#include "managers/controller/commands/tc_ids.h"
#include "managers/controller/commands/track_command_context.h"
#include "managers/controller/commands/track_commands.h"
#include "managers/controller/reader_services.h"
#include "managers/controller/usb/wire.h"
#include "managers/imaging/camera_commands.h"

namespace kvmgr {
namespace {

constexpr std::size_t kSideAt = 4, kColourAt = 8, kLinesAt = 9, kLogPathAt = 9;
constexpr std::size_t kCapabilityResultBytes = kCapabilityBytes + 3;  // byte 0 widened to a u32

class TrackCameraDevice final : public CameraDevice {
public:
    explicit TrackCameraDevice(TrackCommandContext& ctx) : ctx_(ctx) {}

    TcResult readCalibrationTable(uint16_t camera, uint16_t table, bool alternate, bool verify,
                                  std::span<uint8_t> block) override {
        std::array<uint8_t, kCalibrationTableBytes> copy{};
        const TcResult r = tcGetCalibrationLevels(ctx_, camera, table, alternate, verify, copy);
        // A block whose transfer failed stays as the caller had it.
        if (!(r.failed() && (r.exceptionType == static_cast<uint8_t>(TcExceptionType::DeviceError) ||
                             r.exceptionType == static_cast<uint8_t>(TcExceptionType::UsbFailure))))
            std::copy_n(copy.begin(), std::min(copy.size(), block.size()), block.begin());
        return r;
    }
    TcResult writeCalibrationTable(uint16_t camera, uint16_t table, std::span<uint8_t> block, bool alternate,
                                   bool checksum) override {
        return tcStoreCalibrationLevels(ctx_, camera, table, block, alternate, checksum);
    }
    TcResult setCameraLevels(uint16_t camera, std::span<const uint8_t> payload) override {
        TcResult result;
        SetCameraLevelsRequest request{};
        std::memcpy(&request, payload.data(), std::min(payload.size(), sizeof request));
        standardStep(ctx_, result, TrackDevice::TrackController,
                     writeSetup(opcode::kSetCameraLevels, sizeof request, camera),
                     &request, sizeof request);
        return result;
    }
    TcResult requestScanLines(uint16_t side, uint16_t lines) override {
        return tcRawScanlineSetup(ctx_, lines, side, 0);
    }
    TcResult readScanLines(bool first, std::span<uint8_t> out) override {
        // A calibration reads thousands of pieces: they go untraced.
        TcResult result;
        if (out.empty() || out.size() > kScanReadChunk) {
            result.fail(TcExceptionType::BadRequest, kTcSecondaryUnknownRequest);
            return result;
        }
        const auto size = static_cast<uint16_t>(out.size());
        standardStep(ctx_, result, TrackDevice::TrackController, rawScanlineReadSetup(first, size), nullptr, 0,
                     out.data(), size, false);
        tcReadResult(ctx_, false);
        return result;
    }
    TcResult sendNormTable(uint16_t camera, std::span<const uint8_t> table) override {
        return SendCameraNormTable(ctx_, table, camera);
    }
    TcResult machineCapabilities(std::span<uint8_t> record) override {
        std::array<uint8_t, kCapabilityResultBytes> data{};
        const TcResult r = tcGetMachineCapabilities(ctx_, data);
        if (!record.empty()) record[0] = data[0];
        for (std::size_t i = 1; i < std::min(record.size(), kCapabilityBytes); ++i) record[i] = data[i + 3];
        return r;
    }
    TcResult machineFeatures(std::span<uint8_t> record) override { return tcGetMachineFeatures(ctx_, record); }
    int sensorKind() const override { return SensorKind().load(); }
    std::string writeRoot() const override { return ctx_.writeRoot; }
    std::string managerFolder() const override { return ctx_.writeRoot + "\\Quindle"; }
    void print(std::string_view text) override {
        if (ctx_.print) ctx_.print(text);
    }
    void wait(uint32_t ms) override { ctx_.wait(ms); }

private:
    TrackCommandContext& ctx_;
};

}  // namespace

std::unique_ptr<CameraDevice> MakeTrackCameraDevice(TrackCommandContext& ctx) {
    return std::make_unique<TrackCameraDevice>(ctx);
}

void InstallCameraServices(TrackCommandContext& ctx) {
    auto previous = ctx.services.imageLibrary;
    auto device = std::shared_ptr<CameraDevice>(MakeTrackCameraDevice(ctx));
    ctx.services.imageLibrary = [previous, device](uint32_t id, std::span<const uint8_t> c, std::span<uint8_t> out,
                                                   const ApplicationSettings* settings) -> TcResult {
        const auto u32 = [&](std::size_t at) { return c.size() >= at + 4 ? wire::loadLe32(c.data() + at) : 0u; };
        const auto u8 = [&](std::size_t at) { return c.size() > at ? c[at] : uint8_t{0}; };
        switch (static_cast<TcId>(id)) {
        case TcId::TC_SCANLINE_CAPTURE: {
            const uint16_t lines = c.size() >= kLinesAt + 2 ? wire::loadLe16(c.data() + kLinesAt) : 0;
            return CaptureScanLines(*device, u32(kSideAt) == 1 ? 1 : 2, u8(kColourAt) != 0 ? 1 : 0, lines, out);
        }
        case TcId::TC_GET_CALIBRATION_RESULTS: {
            std::string path;
            if (c.size() > kLogPathAt) {
                const auto text = c.subspan(kLogPathAt);
                const auto end = std::find(text.begin(), text.end(), uint8_t{0});
                path.assign(text.begin(), end);
            }
            return GetCalibrationResults(*device, u32(kSideAt) == 1 ? 1 : 2, u8(kColourAt) != 0 ? 1 : 0, false,
                                         path.empty() ? nullptr : &path, 0, 0);
        }
        case TcId::TC_CALIBRATE_CAMERA: return CalibrateCamera(*device, u32(kSideAt) == 1 ? 1 : 2);
        default: return previous ? previous(id, c, out, settings) : TcResult{};
        }
    };
}

}  // namespace kvmgr
