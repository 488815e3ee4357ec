// What the scanner's cameras deliver for a fed document: camera lines across
// the track, one line per step of the document's travel, the document's
// bottom edge on the track at a fixed pixel and the dark track around it.
//
// Lines follow the travel: the front camera sees the document's right edge
// first, the rear camera its left edge (as each side is rendered upright).
// Pixels run from the track up the document towards its top. A grey line of
// 1032 pixels (240 dpi) comes as the camera normalises it; one of 1296
// pixels (300 dpi) comes raw, as three interleaved sensor sections, the front
// camera's read from its far end.
//
// A camera the host has sent levels images the document through its model
// (camera_model.h): the render's level over 255 is the reflectance, so white
// paper reflects as the calibration reference does; the 240 dpi line is
// normalised with the gain/bias table the host sent, raw lines are not. A
// camera without levels gives the render's levels themselves, as a camera
// normalised to them would.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/documents/document_render.h"
#include "sim/usb_scanner/camera_model.h"

namespace sim {

inline constexpr uint8_t kTrackLevel = 16;
inline constexpr int kTrackMarginPixels = 40;  // pixels of track below the document's bottom edge

struct CameraMode {
    int dpi = 240;
    int pixels = 1032;
    // Colour, per camera (front, rear): the planes lit one after another for
    // every line (bit 0 red, bit 1 green, bit 2 blue); 0 grey.
    std::array<uint8_t, 2> colourPlanes{};
    // What each plane sees of the grey render (red, green, blue): the paper's
    // tint, print staying black.
    std::array<double, 3> tint{0.84, 0.90, 0.98};
    bool operator==(const CameraMode&) const = default;
};
inline constexpr CameraMode kGrey240{240, 1032};
inline constexpr CameraMode kGrey300{300, 1296};

// How a document passes the cameras.
struct DocumentPose {
    double skewDegrees = 0;  // positive: the trailing end rides higher
    bool turned = false;     // fed rotated by 180 degrees in its plane
    bool reversed = false;   // fed face down: each camera sees the other side, upside down
    // Pixels of track between the line's start and the document's lowest
    // point; 0 with a document taller than the line fills the line.
    int trackMargin = kTrackMarginPixels;
    bool operator==(const DocumentPose&) const = default;
};

// A side's camera as it stands when a document is fed: the levels of the
// last opcode 19, its physics (a noise seed of the document's own) and the
// gain/bias table of the last opcode 24 (empty: none).
struct DocumentCamera {
    CameraLevels levels;
    CameraSettings settings;
    std::vector<uint8_t> gainBias;
};

// The camera lines of one side of a render (made at mode.dpi), with one line
// after the document; in colour, one line of each lit plane per line. camera
// null: the render's levels as they are.
std::vector<uint8_t> cameraLines(const documents::GreyImage& render, bool front, CameraMode mode,
                                 double skewDegrees, const DocumentCamera* camera = nullptr,
                                 int trackMargin = kTrackMarginPixels);

namespace camera_lines_detail {
// cameraLines with every pixel sampled between the render's pixels, even
// where the document lies straight and its lines are the render's columns:
// what the straight lines are checked against.
std::vector<uint8_t> sampledCameraLines(const documents::GreyImage& render, bool front, CameraMode mode,
                                        double skewDegrees, const DocumentCamera* camera = nullptr,
                                        int trackMargin = kTrackMarginPixels);
}  // namespace camera_lines_detail

// The render turned by 180 degrees.
documents::GreyImage turnedRender(const documents::GreyImage& render);

}  // namespace sim
