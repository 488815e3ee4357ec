#include "sim/usb_scanner/document_imaging.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>

#include "sim/documents/pixel_loops.h"

namespace sim {

namespace {

constexpr int kSensorSections = 3;

// One camera line of a W x H render, pixel p of the line at (a, b) of the
// render, read between the four nearest pixels; the track off the document.
// Along the line only the pixel's own terms change: sdp[p] = s dp and
// cdp[p] = c dp, with cdl = c dl and msdl = -s dl the line's.
SIM_PIXEL_LOOP void sampleLine(const uint8_t* render, int W, int H, bool front, double cdl, double msdl,
                               const double* sdp, const double* cdp, int P, uint8_t* pixels) {
    for (int p = 0; p < P; ++p) {
        const double a = cdl + sdp[p] + W / 2.0 - 0.5, b = msdl + cdp[p] + H / 2.0 - 0.5;
        uint8_t v = kTrackLevel;
        if (a > -0.5 && b > -0.5 && a < W - 0.5 && b < H - 0.5) {
            const double col = front ? W - 1 - a : a;
            int x0 = static_cast<int>(std::floor(col)), y0 = static_cast<int>(std::floor(b));
            x0 = x0 < 0 ? 0 : x0 > W - 1 ? W - 1 : x0;
            y0 = y0 < 0 ? 0 : y0 > H - 1 ? H - 1 : y0;
            const int x1 = x0 + 1 < W - 1 ? x0 + 1 : W - 1, y1 = y0 + 1 < H - 1 ? y0 + 1 : H - 1;
            double fx = col - x0, fy = b - y0;
            fx = fx < 0.0 ? 0.0 : fx > 1.0 ? 1.0 : fx;
            fy = fy < 0.0 ? 0.0 : fy > 1.0 ? 1.0 : fy;
            const uint8_t* r0 = render + static_cast<std::size_t>(y0) * W;
            const uint8_t* r1 = render + static_cast<std::size_t>(y1) * W;
            const double top = r0[x0] * (1 - fx) + r0[x1] * fx;
            const double low = r1[x0] * (1 - fx) + r1[x1] * fx;
            v = static_cast<uint8_t>(roundedLevel(top * (1 - fy) + low * fy));
        }
        // The track side of the line is its start.
        pixels[P - 1 - p] = v;
    }
}

// Columns [x0, x0 + count) of the render one after another, each read from
// its bottom row up.
SIM_PIXEL_LOOP void bottomUpColumns(const uint8_t* render, int W, int H, int x0, int count, uint8_t* columns) {
    for (int y = 0; y < H; ++y) {
        const uint8_t* row = render + static_cast<std::size_t>(y) * W + x0;
        uint8_t* to = columns + (H - 1 - y);
        for (int k = 0; k < count; ++k, to += H) *to = row[k];
    }
}

// sampleLine's line where the document lies straight (no skew): every
// sampling point falls on a pixel of the render, line pixel q on row
// H - 1 + trackMargin - q of the line's column, so the line is that column
// read from the document's bottom edge up (bottomUp, of bottomUpColumns;
// null on the line after the document); the track off the document.
SIM_PIXEL_LOOP void straightLine(const uint8_t* bottomUp, int H, int trackMargin, int P, uint8_t* pixels) {
    // Line pixels [first, last] lie on the document.
    const long long first = trackMargin > 0 ? trackMargin : 0;
    const long long top = static_cast<long long>(trackMargin) + H - 1;
    const long long last = top < P - 1 ? top : P - 1;
    if (bottomUp == nullptr || first > last) {
        for (int q = 0; q < P; ++q) pixels[q] = kTrackLevel;
        return;
    }
    for (long long q = 0; q < first; ++q) pixels[q] = kTrackLevel;
    for (long long q = first; q <= last; ++q) pixels[q] = bottomUp[q - trackMargin];
    for (long long q = last + 1; q < P; ++q) pixels[q] = kTrackLevel;
}

// A line's pixels through a table of the 256 levels (a plane's shades).
SIM_PIXEL_LOOP void shadeLine(const uint8_t* pixels, int P, const uint8_t* shades, uint8_t* out) {
    for (int p = 0; p < P; ++p) out[p] = shades[pixels[p]];
}

// A line's pixels as reflectances, through a table of the 256 levels'.
SIM_PIXEL_LOOP void reflectanceLine(const uint8_t* pixels, int P, const float* reflectances, float* out) {
    for (int p = 0; p < P; ++p) out[p] = reflectances[pixels[p]];
}

// A line as it is.
SIM_PIXEL_LOOP void copyLine(const uint8_t* seen, int P, uint8_t* dst) {
    for (int p = 0; p < P; ++p) dst[p] = seen[p];
}

// Raw sensor order: pixel r × n + k of section r comes at 3k + r; the front
// camera's line is read from its far end.
SIM_PIXEL_LOOP void sensorOrder(const uint8_t* seen, int P, bool front, uint8_t* dst) {
    const int n = P / kSensorSections;
    const std::ptrdiff_t step = front ? -kSensorSections : kSensorSections;
    for (int r = 0; r < kSensorSections; ++r) {
        const uint8_t* section = seen + static_cast<std::ptrdiff_t>(r) * n;
        uint8_t* to = dst + (front ? P - 1 - r : r);
        for (int k = 0; k < n; ++k, to += step) *to = section[k];
    }
}

// cameraLines; sampleAlways: between the render's pixels even where the
// document lies straight.
std::vector<uint8_t> linesOf(const documents::GreyImage& render, bool front, CameraMode mode, double skewDegrees,
                             const DocumentCamera* camera, int trackMargin, bool sampleAlways) {
    const int W = render.width, H = render.height, P = mode.pixels;
    if (W <= 0 || H <= 0 || P <= 0) return {};
    const double t = skewDegrees * M_PI / 180.0, c = std::cos(t), s = std::sin(t);
    // Document corners (along the travel a, down the document b) about its
    // centre, turned by the skew into (line, pixel).
    const std::array<std::array<double, 2>, 4> corners{{{0, 0}, {1.0 * W, 0}, {0, 1.0 * H}, {1.0 * W, 1.0 * H}}};
    double minLine = 1e9, maxLine = -1e9, maxPixel = -1e9;
    for (const auto& k : corners) {
        const double a = k[0] - W / 2.0, b = k[1] - H / 2.0;
        minLine = std::min(minLine, c * a - s * b);
        maxLine = std::max(maxLine, c * a - s * b);
        maxPixel = std::max(maxPixel, s * a + c * b);
    }
    const double bottom = P - trackMargin;
    const double centreLine = -minLine, centrePixel = bottom - maxPixel;
    const int lines = static_cast<int>(std::ceil(maxLine - minLine)) + 1;  // and one after the document
    std::vector<uint8_t> pixels(static_cast<std::size_t>(P));
    std::vector<int> lit;
    for (int plane = 0; plane < 3; ++plane)
        if (mode.colourPlanes[front ? 0 : 1] & (1u << plane)) lit.push_back(plane);
    if (lit.empty()) lit.push_back(-1);
    std::vector<uint8_t> tinted(static_cast<std::size_t>(P));
    const std::size_t perLine = lit.size();
    std::optional<CameraModel> model;
    std::vector<float> reflectance;
    // Each lit plane's (or the grey line's) camera response, prepared once,
    // and what it makes of each of the 256 levels: the reflectance the camera
    // sees, or without a camera the plane's shade.
    std::vector<CameraModel::SpreadLine> response;
    std::vector<std::array<float, 256>> reflectances(perLine);
    std::vector<std::array<uint8_t, 256>> shades(perLine);
    for (std::size_t i = 0; i < perLine; ++i) {
        const int plane = lit[i];
        const double tint = plane >= 0 ? mode.tint[static_cast<std::size_t>(plane)] : 1.0;
        const double shade = tint * kReferenceReflectance / 255.0;
        for (int v = 0; v < 256; ++v) {
            reflectances[i][static_cast<std::size_t>(v)] = static_cast<float>(v * shade);
            shades[i][static_cast<std::size_t>(v)] = static_cast<uint8_t>(roundedLevel(v * tint));
        }
    }
    if (camera != nullptr) {
        model.emplace(camera->settings);
        reflectance.resize(static_cast<std::size_t>(P));
        // Levels for colour light one LED a line; grey levels light them all.
        for (const int plane : lit)
            response.push_back(model->spreadLine(
                camera->levels, plane >= 0 && camera->levels.colour ? plane : kAllLeds, static_cast<uint32_t>(P)));
    }
    // Without skew every line is a column of the render (straightLine): the
    // columns of the next few lines are turned into rows together, each row
    // of the render read along its length.
    const bool straight = skewDegrees == 0 && !sampleAlways;
    constexpr int kColumnsAtOnce = 64;
    std::vector<uint8_t> columns;
    if (straight) columns = pixelBuffer(static_cast<std::size_t>(kColumnsAtOnce) * H);
    int firstColumn = 0;
    // The camera's raw lines are not normalised: only the 240 dpi grey line is.
    const bool normalised = mode.pixels != kGrey300.pixels;
    std::vector<uint8_t> out = pixelBuffer(static_cast<std::size_t>(lines) * perLine * P);
    std::vector<double> sdp(static_cast<std::size_t>(P)), cdp(static_cast<std::size_t>(P));
    for (int p = 0; p < P; ++p) {
        const double dp = p + 0.5 - centrePixel;
        sdp[static_cast<std::size_t>(p)] = s * dp;
        cdp[static_cast<std::size_t>(p)] = c * dp;
    }
    for (int line = 0; line < lines; ++line) {
        if (straight) {
            const uint8_t* bottomUp = nullptr;
            if (line < W) {
                if (line % kColumnsAtOnce == 0) {
                    const int count = W - line < kColumnsAtOnce ? W - line : kColumnsAtOnce;
                    firstColumn = front ? W - line - count : line;
                    bottomUpColumns(render.pixels.data(), W, H, firstColumn, count, columns.data());
                }
                const int column = front ? W - 1 - line : line;
                bottomUp = columns.data() + static_cast<std::size_t>(column - firstColumn) * H;
            }
            straightLine(bottomUp, H, trackMargin, P, pixels.data());
        } else {
            const double dl = line + 0.5 - centreLine;
            sampleLine(render.pixels.data(), W, H, front, c * dl, -s * dl, sdp.data(), cdp.data(), P, pixels.data());
        }
        for (std::size_t i = 0; i < perLine; ++i) {
            const int plane = lit[i];
            const uint8_t* seen = pixels.data();
            if (model) {
                reflectanceLine(pixels.data(), P, reflectances[i].data(), reflectance.data());
                model->renderSpreadLine(response[i], camera->levels, reflectance,
                                        normalised ? std::span<const uint8_t>(camera->gainBias)
                                                   : std::span<const uint8_t>(),
                                        tinted);
                seen = tinted.data();
            } else if (plane >= 0) {
                shadeLine(pixels.data(), P, shades[i].data(), tinted.data());
                seen = tinted.data();
            }
            uint8_t* dst = out.data() + (static_cast<std::size_t>(line) * perLine + i) * P;
            if (P % kSensorSections != 0 || mode.pixels != kGrey300.pixels) {
                copyLine(seen, P, dst);
                continue;
            }
            sensorOrder(seen, P, front, dst);
        }
    }
    return out;
}

}  // namespace

documents::GreyImage turnedRender(const documents::GreyImage& render) {
    documents::GreyImage out = render;
    std::reverse(out.pixels.begin(), out.pixels.end());
    return out;
}

std::vector<uint8_t> cameraLines(const documents::GreyImage& render, bool front, CameraMode mode,
                                 double skewDegrees, const DocumentCamera* camera, int trackMargin) {
    return linesOf(render, front, mode, skewDegrees, camera, trackMargin, false);
}

namespace camera_lines_detail {

std::vector<uint8_t> sampledCameraLines(const documents::GreyImage& render, bool front, CameraMode mode,
                                        double skewDegrees, const DocumentCamera* camera, int trackMargin) {
    return linesOf(render, front, mode, skewDegrees, camera, trackMargin, true);
}

}  // namespace camera_lines_detail

}  // namespace sim
