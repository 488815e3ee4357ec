// The simulated scanner's cameras: per side a contact image sensor line of
// three sections, each with its analog gain and offset, lit by red, green and
// blue LEDs. What a camera sees is driven only by what the host sent it: the
// camera levels (opcode 19) and, for normalised output, the gain/bias table
// (opcode 24). A raw pixel is
//
//   dark(section offset)                          falls as the offset rises
//   + gain factor(section gain) x sum over the lit LEDs of
//       efficiency x pulse high x illumination(pixel) x reflectance
//   + seeded Gaussian noise, clamped to 0..255.
//
// The illumination darkens towards the ends of the line; efficiencies, weak
// pixels, noise and lamp drift are settings a test changes.
//
// Two uses: the scan-line capture (opcodes 10 and 11) renders the track as it
// stands (the calibration target or nothing), and a document renderer can
// render a document's reflectance through the same camera with
// renderLine/renderArea.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "managers/controller/commands/device_payloads.h"

namespace sim {

inline constexpr uint32_t kCameraLinePixels = 1296;
inline constexpr uint32_t kCameraSections = 3;
inline constexpr int kAllLeds = -1;  // renderLine: every LED with a non-zero high
// The reflectance of the calibration reference; a document's white paper
// (level 255 of its render) reflects as much.
inline constexpr double kReferenceReflectance = 0.9;

// The camera levels as the camera holds them (opcode 19's payload, decoded).
struct CameraLevels {
    bool colour = false;            // payload byte 0: one LED per line period
    uint8_t grayMode = 0;           // byte 1
    std::array<uint16_t, 3> delay{};  // red, green, blue
    std::array<uint16_t, 3> high{};
    std::array<uint8_t, kCameraSections> gain{};
    std::array<uint8_t, kCameraSections> offset{};  // low bytes as sent
    uint16_t pixelsPerLine = kCameraLinePixels;
    uint8_t normBlack = 0;
    uint8_t colourMode = 0;
};
CameraLevels decodeCameraLevels(const kvmgr::SetCameraLevelsRequest& request);
kvmgr::SetCameraLevelsRequest encodeCameraLevels(const CameraLevels& levels);

// The physics of one camera; the defaults are a healthy camera that the
// calibration settles at its default targets.
struct CameraSettings {
    // Output levels per pulse-width count at reflectance 1, full illumination, gain 0.
    std::array<double, 3> ledEfficiency{0.50, 0.45, 0.40};
    // Dark level of each section at offset 0, and how much one offset count lowers it.
    std::array<double, kCameraSections> darkAtZeroOffset{40.0, 41.0, 39.0};
    double darkPerOffset = 0.27;
    // Gain factor = 1 + gain x gainPerCount.
    double gainPerCount = 0.01;
    // Illumination at the ends of the line, relative to the middle (falls off as a parabola).
    double endIllumination = 0.85;
    double noiseSigma = 0.6;
    uint32_t seed = 1;
    // Pixels that collect less light: pixel -> factor.
    std::map<uint32_t, double> weakPixels;
    // Light added, as a fraction, by each capture taken with no new levels
    // since the one before (the lamp drifting while the levels stay).
    double lampDriftPerCapture = 0.0;
    // Levels added to or taken away from every pixel (a seeded choice) of the
    // first dark capture after a lit one: an unsteady black that never reads
    // the same twice.
    double darkAfterLitSwing = 0.0;
};

// What lies in the track in front of the cameras: a white calibration
// reference over some pixels, or nothing (the dark background).
struct TrackTarget {
    bool present = false;
    std::array<double, 3> reflectance{kReferenceReflectance, kReferenceReflectance, kReferenceReflectance};  // r, g, b
    uint32_t firstPixel = 20;
    uint32_t lastPixel = 1275;
    double background = 0.03;
};

// Reflectance per colour (red, green, blue) and pixel, 0..1, each span at
// least the line's pixels long.
using Reflectance = std::array<std::span<const float>, 3>;

// The reflectance line of a track target.
std::array<std::vector<float>, 3> targetReflectance(const TrackTarget& target, uint32_t pixels);

class CameraModel {
public:
    CameraModel() : CameraModel(CameraSettings{}) {}
    explicit CameraModel(CameraSettings settings);

    CameraSettings& settings() { return settings_; }
    const CameraSettings& settings() const { return settings_; }

    // The raw level of one pixel, noise-free.
    double rawLevel(const CameraLevels& levels, int led, uint32_t pixel, const Reflectance& reflectance,
                    double lightScale = 1.0) const;

    // One line in the camera's pixel order. led: 0-2 lights that LED alone
    // with its high, kAllLeds every LED. gainBias (2 bytes per pixel: bias,
    // gain in 1/128), when given, normalises: (raw - bias) x gain / 128 + the
    // levels' normalisation black.
    void renderLine(const CameraLevels& levels, int led, const Reflectance& reflectance,
                    std::span<const uint8_t> gainBias, std::span<uint8_t> out, double lightScale = 1.0);

    // A line of n pixels spread along the whole sensor: output pixel p sees
    // the light, section and gain/bias entry of sensor pixel
    // (p + 1/2) x 1296 / n (a 240 dpi line of 1032 pixels). Its raw level
    // is dark + light x the reflectance, prepared once for the levels and the
    // LED (the levels' own pixel count is not used).
    struct SpreadLine {
        std::vector<uint32_t> sensorPixel;
        std::vector<float> dark, light;
    };
    SpreadLine spreadLine(const CameraLevels& levels, int led, uint32_t n) const;
    // One such line of a reflectance (one value a pixel, the same for every
    // LED), with the camera's noise; gainBias as renderLine.
    void renderSpreadLine(const SpreadLine& line, const CameraLevels& levels, std::span<const float> reflectance,
                          std::span<const uint8_t> gainBias, std::span<uint8_t> out);

    // `lines` lines of a reflectance area (rows of Reflectance), as renderLine,
    // one after another; in colour each period gives a red, green and blue line.
    std::vector<uint8_t> renderArea(const CameraLevels& levels, std::span<const Reflectance> rows,
                                    std::span<const uint8_t> gainBias);

private:
    double rawAt(const CameraLevels& levels, int led, uint32_t pixel, const std::array<double, 3>& reflectance,
                 double lightScale) const;

    CameraSettings settings_;
    uint64_t state_;
    bool spare_ = false;
    double spareValue_ = 0;
};

// Whether the scanner of this hardware level delivers its lines in pixel
// order in this mode; otherwise each line goes out with its three sections
// interleaved pixel by pixel (the front camera from its far end).
bool linesInPixelOrder(uint32_t hardwareLevel, bool colour);

// Reorders a modelled line into the interleaved transfer order.
void interleaveSections(std::span<const uint8_t> line, bool front, std::span<uint8_t> out);

// A scan-line capture (opcode 10, then read with opcode 11): `lines` lines of
// the camera at its levels over the target, raw, in transfer order. In colour
// each period is a red, a green and a blue line. No levels yet: all zero.
std::vector<uint8_t> captureScanLines(CameraModel& camera, const CameraLevels* levels, const TrackTarget& target,
                                      uint32_t lines, uint32_t hardwareLevel, bool front, double lightScale);

}  // namespace sim
