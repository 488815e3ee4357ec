// What the camera code asks of the scanner and of its surroundings: the device
// requests of the cameras and of the calibration tables, the folders, the
// console and the waits. The track controller implements it over its track
// commands (managers/controller/camera_services.h); the camera code runs on
// the track-command thread only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "managers/controller/commands/tc_result.h"

namespace kvmgr {

inline constexpr std::size_t kCalibrationTableBytes = 2048;
inline constexpr std::size_t kCameraLevelsPayloadBytes = 24;
inline constexpr std::size_t kCapabilityBytes = 96;
inline constexpr std::size_t kFeatureBytes = 256;
inline constexpr std::size_t kScanReadChunk = 4096;

class CameraDevice {
public:
    virtual ~CameraDevice() = default;

    // One calibration table (camera 1 or 2; alternate: the copy at camera + 2).
    // A read fills the block only when its transfer succeeded; verify checks
    // the checksums (a mismatch is (2, 19 or 20, 3)).
    virtual TcResult readCalibrationTable(uint16_t camera, uint16_t table, bool alternate, bool verify,
                                          std::span<uint8_t> block) = 0;
    // checksum: the table's check fields are computed before sending (tables 0-11).
    virtual TcResult writeCalibrationTable(uint16_t camera, uint16_t table, std::span<uint8_t> block,
                                           bool alternate, bool checksum) = 0;
    // Opcode 19 with its 24-byte payload.
    virtual TcResult setCameraLevels(uint16_t camera, std::span<const uint8_t> payload) = 0;
    // Opcode 10 (value = side) asking for `lines` lines.
    virtual TcResult requestScanLines(uint16_t side, uint16_t lines) = 0;
    // One opcode 11 piece of at most 4096 bytes, then the pending-result read.
    virtual TcResult readScanLines(bool first, std::span<uint8_t> out) = 0;
    // Opcode 24: a normalisation (gain/bias) table to a camera.
    virtual TcResult sendNormTable(uint16_t camera, std::span<const uint8_t> table) = 0;
    // The 96-byte capability record (byte 92: hardware level) and the 256-byte
    // feature record (pre-filled with 0xFF).
    virtual TcResult machineCapabilities(std::span<uint8_t> record) = 0;
    virtual TcResult machineFeatures(std::span<uint8_t> record) = 0;
    virtual int sensorKind() const = 0;

    // The write base folder and the manager folder (write base + "\Quindle\"),
    // Windows-style.
    virtual std::string writeRoot() const = 0;
    virtual std::string managerFolder() const = 0;

    virtual void print(std::string_view text) = 0;
    virtual void wait(uint32_t ms) = 0;
};

}  // namespace kvmgr
