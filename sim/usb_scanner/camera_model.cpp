#include "sim/usb_scanner/camera_model.h"

#include <algorithm>
#include <cmath>

#include "sim/documents/pixel_loops.h"

namespace sim {
namespace {

SIM_PIXEL_LOOP uint8_t clampLevel(double v) {
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    return static_cast<uint8_t>(roundedLevel(v));
}

// The next number of the xorshift64* generator whose state is `state`.
SIM_PIXEL_LOOP uint64_t xorshiftStar(uint64_t& state) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
}

// The next uniform number in (0, 1) of that generator.
SIM_PIXEL_LOOP double uniformOf(uint64_t& state) {
    return (static_cast<double>(xorshiftStar(state) >> 11) + 0.5) / 9007199254740992.0;
}

// Normal deviates for the noise of a document's lines: Box-Muller over a
// fixed xorshift sequence, the same table everywhere.
const std::array<float, 4096>& normalDeviates() {
    static const std::array<float, 4096> deviates = [] {
        std::array<float, 4096> d{};
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::size_t i = 0; i < d.size(); i += 2) {
            const double radius = std::sqrt(-2.0 * std::log(uniformOf(x))), angle = 2 * M_PI * uniformOf(x);
            d[i] = static_cast<float>(radius * std::cos(angle));
            d[i + 1] = static_cast<float>(radius * std::sin(angle));
        }
        return d;
    }();
    return deviates;
}

// The next deviate of the xorshift64* state, scaled by sigma.
SIM_PIXEL_LOOP double drawDeviate(uint64_t& state, const float* deviates, double sigma) {
    return deviates[xorshiftStar(state) >> 52] * sigma;
}

// A pixel's raw level as the scanner sends it: clamped to a byte's range,
// then through the pixel's bias and gain when the table holds them. Always
// inlined: called for every pixel of a document's lines, the call cost more
// than its work.
SIM_PIXEL_LOOP inline __attribute__((always_inline)) uint8_t correctedLevel(double v, const uint8_t* gainBias,
                                                                            std::size_t gainBiasBytes,
                                                                            std::size_t pixel, uint8_t normBlack) {
    v = v < 0.0 ? 0.0 : v > 255.0 ? 255.0 : v;
    if (gainBiasBytes >= 2 * (pixel + 1)) {
        const auto bias = static_cast<int8_t>(gainBias[2 * pixel]);
        const uint8_t gain = gainBias[2 * pixel + 1];
        v = (v - bias) * gain / 128.0 + normBlack;
    }
    return clampLevel(v);
}

// renderSpreadLine's pixels; the noise state goes on from `state`.
SIM_PIXEL_LOOP void spreadPixels(std::size_t n, const uint32_t* sensorPixel, const float* dark, const float* light,
                                 const float* reflectance, const uint8_t* gainBias, std::size_t gainBiasBytes,
                                 uint8_t normBlack, uint64_t& state, const float* deviates, double sigma,
                                 uint8_t* out) {
    for (std::size_t p = 0; p < n; ++p) {
        const uint32_t q = sensorPixel[p];
        const double v = dark[p] + light[p] * reflectance[p] + (sigma <= 0 ? 0.0 : drawDeviate(state, deviates, sigma));
        out[p] = correctedLevel(v, gainBias, gainBiasBytes, q, normBlack);
    }
}

// The terms of a raw level that stay the same along a line: what rawAt
// reads of the settings and the levels, as plain numbers.
struct RawTerms {
    uint32_t pixels = 1, perSection = 1;
    double dark[kCameraSections] = {};
    double gainFactor[kCameraSections] = {};
    double fallOff = 0;      // 1 - the illumination at the ends of the line
    bool lit[3] = {};
    double ledLight[3] = {};  // efficiency x pulse high
    double lightScale = 1;
};

RawTerms rawTerms(const CameraSettings& settings, const CameraLevels& levels, int led, double lightScale) {
    RawTerms t;
    t.pixels = std::max<uint32_t>(levels.pixelsPerLine, 1);
    t.perSection = std::max<uint32_t>(t.pixels / kCameraSections, 1);
    for (uint32_t s = 0; s < kCameraSections; ++s) {
        t.dark[s] = settings.darkAtZeroOffset[s] - settings.darkPerOffset * levels.offset[s];
        t.gainFactor[s] = 1.0 + settings.gainPerCount * levels.gain[s];
    }
    t.fallOff = 1.0 - settings.endIllumination;
    for (int c = 0; c < 3; ++c) {
        t.lit[c] = led == kAllLeds || led == c;
        t.ledLight[c] = settings.ledEfficiency[c] * levels.high[c];
    }
    t.lightScale = lightScale;
    return t;
}

SIM_PIXEL_LOOP double rawPixel(const RawTerms& t, uint32_t pixel, double weakFactor, const double* reflectance) {
    const uint32_t bySection = pixel / t.perSection;
    const uint32_t section = bySection < kCameraSections - 1 ? bySection : kCameraSections - 1;
    // Parabolic fall-off towards both ends of the line.
    const double x = (2.0 * pixel + 1.0) / t.pixels - 1.0;
    double illumination = 1.0 - t.fallOff * x * x;
    illumination *= weakFactor;
    double light = 0;
    for (int c = 0; c < 3; ++c)
        if (t.lit[c]) light += t.ledLight[c] * illumination * reflectance[c];
    return t.dark[section] + t.gainFactor[section] * light * t.lightScale;
}

// The next Gaussian deviate of the xorshift64* state through Box-Muller, the
// second of each pair kept for the next call: the same numbers on every
// platform.
SIM_PIXEL_LOOP double boxMuller(uint64_t& state, bool& spare, double& spareValue) {
    if (spare) {
        spare = false;
        return spareValue;
    }
    double u[2];
    for (double& to : u) to = uniformOf(state);
    const double radius = std::sqrt(-2.0 * std::log(u[0]));
    spare = true;
    spareValue = radius * std::sin(2 * M_PI * u[1]);
    return radius * std::cos(2 * M_PI * u[1]);
}

// renderLine's pixels. The weak pixels come in ascending order; a
// reflectance shorter than the line reads 0 past its end.
SIM_PIXEL_LOOP void linePixels(const RawTerms& t, uint32_t n, const uint32_t* weakPixel, const double* weakFactor,
                               std::size_t weakCount, const float* const* reflectance, const std::size_t* reflectanceSize,
                               double sigma, uint64_t& state, bool& spare, double& spareValue, const uint8_t* gainBias,
                               std::size_t gainBiasBytes, uint8_t normBlack, uint8_t* out) {
    std::size_t weak = 0;
    for (uint32_t p = 0; p < n; ++p) {
        double r[3];
        for (int c = 0; c < 3; ++c) r[c] = p < reflectanceSize[c] ? reflectance[c][p] : 0.0;
        while (weak < weakCount && weakPixel[weak] < p) ++weak;
        const double factor = weak < weakCount && weakPixel[weak] == p ? weakFactor[weak] : 1.0;
        const double noise = sigma <= 0 ? 0.0 : boxMuller(state, spare, spareValue) * sigma;
        out[p] = correctedLevel(rawPixel(t, p, factor, r) + noise, gainBias, gainBiasBytes, p, normBlack);
    }
}

}  // namespace

CameraLevels decodeCameraLevels(const kvmgr::SetCameraLevelsRequest& r) {
    CameraLevels l;
    l.colour = r.gain[0] != 0;
    l.grayMode = r.gain[1];
    const uint32_t words[3] = {r.word2, r.word6, r.word10};  // copies: the record is packed
    for (int i = 0; i < 3; ++i) {
        l.delay[i] = static_cast<uint16_t>(words[i] & 0xFFFF);
        l.high[i] = static_cast<uint16_t>(words[i] >> 16);
    }
    for (uint32_t s = 0; s < kCameraSections; ++s) {
        l.gain[s] = r.levels[s];
        l.offset[s] = r.levels[kCameraSections + s];
    }
    const uint16_t pixels = r.pixelsPerLine;
    l.pixelsPerLine = pixels == 0 ? kCameraLinePixels : pixels;
    l.normBlack = r.byte22;
    l.colourMode = r.byte23;
    return l;
}

kvmgr::SetCameraLevelsRequest encodeCameraLevels(const CameraLevels& l) {
    kvmgr::SetCameraLevelsRequest r{};
    r.gain[0] = l.colour ? 1 : 0;
    r.gain[1] = l.grayMode;
    r.word2 = l.delay[0] | (static_cast<uint32_t>(l.high[0]) << 16);
    r.word6 = l.delay[1] | (static_cast<uint32_t>(l.high[1]) << 16);
    r.word10 = l.delay[2] | (static_cast<uint32_t>(l.high[2]) << 16);
    for (uint32_t s = 0; s < kCameraSections; ++s) {
        r.levels[s] = l.gain[s];
        r.levels[kCameraSections + s] = l.offset[s];
    }
    r.pixelsPerLine = l.pixelsPerLine;
    r.byte22 = l.normBlack;
    r.byte23 = l.colourMode;
    return r;
}

std::array<std::vector<float>, 3> targetReflectance(const TrackTarget& t, uint32_t pixels) {
    std::array<std::vector<float>, 3> r;
    for (int c = 0; c < 3; ++c) {
        r[c].assign(pixels, static_cast<float>(t.background));
        if (!t.present) continue;
        for (uint32_t p = t.firstPixel; p <= t.lastPixel && p < pixels; ++p) r[c][p] = static_cast<float>(t.reflectance[c]);
    }
    return r;
}

CameraModel::CameraModel(CameraSettings settings)
    : settings_(std::move(settings)), state_(0x9E3779B97F4A7C15ull ^ settings_.seed) {}

double CameraModel::rawLevel(const CameraLevels& levels, int led, uint32_t pixel, const Reflectance& reflectance,
                             double lightScale) const {
    std::array<double, 3> r{};
    for (int c = 0; c < 3; ++c) r[c] = pixel < reflectance[c].size() ? reflectance[c][pixel] : 0.0;
    return rawAt(levels, led, pixel, r, lightScale);
}

double CameraModel::rawAt(const CameraLevels& levels, int led, uint32_t pixel, const std::array<double, 3>& reflectance,
                          double lightScale) const {
    const auto weak = settings_.weakPixels.find(pixel);
    return rawPixel(rawTerms(settings_, levels, led, lightScale), pixel,
                    weak == settings_.weakPixels.end() ? 1.0 : weak->second, reflectance.data());
}

void CameraModel::renderLine(const CameraLevels& levels, int led, const Reflectance& reflectance,
                             std::span<const uint8_t> gainBias, std::span<uint8_t> out, double lightScale) {
    const uint32_t pixels = std::min<uint32_t>(levels.pixelsPerLine, static_cast<uint32_t>(out.size()));
    std::vector<uint32_t> weakPixel;
    std::vector<double> weakFactor;
    for (const auto& [pixel, factor] : settings_.weakPixels) {
        weakPixel.push_back(pixel);
        weakFactor.push_back(factor);
    }
    const float* rows[3] = {reflectance[0].data(), reflectance[1].data(), reflectance[2].data()};
    const std::size_t sizes[3] = {reflectance[0].size(), reflectance[1].size(), reflectance[2].size()};
    linePixels(rawTerms(settings_, levels, led, lightScale), pixels, weakPixel.data(), weakFactor.data(), weakPixel.size(), rows,
               sizes, settings_.noiseSigma, state_, spare_, spareValue_, gainBias.data(), gainBias.size(),
               levels.normBlack, out.data());
}

CameraModel::SpreadLine CameraModel::spreadLine(const CameraLevels& levels, int led, uint32_t n) const {
    SpreadLine line;
    CameraLevels whole = levels;
    whole.pixelsPerLine = kCameraLinePixels;
    line.sensorPixel.resize(n);
    line.dark.resize(n);
    line.light.resize(n);
    for (uint32_t p = 0; p < n; ++p) {
        const uint32_t q = std::min<uint32_t>((2 * p + 1) * kCameraLinePixels / (2 * n), kCameraLinePixels - 1);
        line.sensorPixel[p] = q;
        // The raw level is affine in a reflectance that every LED sees alike.
        const double dark = rawAt(whole, led, q, {0.0, 0.0, 0.0}, 1.0);
        line.dark[p] = static_cast<float>(dark);
        line.light[p] = static_cast<float>(rawAt(whole, led, q, {1.0, 1.0, 1.0}, 1.0) - dark);
    }
    return line;
}

void CameraModel::renderSpreadLine(const SpreadLine& line, const CameraLevels& levels,
                                   std::span<const float> reflectance, std::span<const uint8_t> gainBias,
                                   std::span<uint8_t> out) {
    const std::size_t n = std::min({out.size(), reflectance.size(), line.sensorPixel.size()});
    spreadPixels(n, line.sensorPixel.data(), line.dark.data(), line.light.data(), reflectance.data(), gainBias.data(),
                 gainBias.size(), levels.normBlack, state_, normalDeviates().data(), settings_.noiseSigma, out.data());
}

std::vector<uint8_t> CameraModel::renderArea(const CameraLevels& levels, std::span<const Reflectance> rows,
                                             std::span<const uint8_t> gainBias) {
    const uint32_t pixels = levels.pixelsPerLine;
    const int periodLines = levels.colour ? 3 : 1;
    std::vector<uint8_t> area(rows.size() * periodLines * pixels);
    std::size_t at = 0;
    for (const Reflectance& row : rows) {
        for (int l = 0; l < periodLines; ++l, at += pixels)
            renderLine(levels, levels.colour ? l : kAllLeds, row, gainBias,
                       std::span<uint8_t>(area.data() + at, pixels));
    }
    return area;
}

bool linesInPixelOrder(uint32_t level, bool colour) {
    if ((level >= 2 && level <= 39) || (level >= 80 && level <= 84) || level == 168 || level == 169 ||
        level == 228 || level == 229)
        return !colour;
    return level >= 85 && level <= 159;
}

void interleaveSections(std::span<const uint8_t> line, bool front, std::span<uint8_t> out) {
    const std::size_t n = line.size() / kCameraSections;
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t j = 0; j < kCameraSections; ++j) {
            // The front camera sends its pixels from the far end, each pixel's
            // section bytes in reverse order.
            const std::size_t to = front ? (n - 1 - k) * kCameraSections + (kCameraSections - 1 - j)
                                         : k * kCameraSections + j;
            out[to] = line[j * n + k];
        }
    }
}

std::vector<uint8_t> captureScanLines(CameraModel& camera, const CameraLevels* levels, const TrackTarget& target,
                                      uint32_t lines, uint32_t hardwareLevel, bool front, double lightScale) {
    const uint32_t pixels = levels ? levels->pixelsPerLine : kCameraLinePixels;
    std::vector<uint8_t> data(static_cast<std::size_t>(lines) * pixels, 0);
    if (levels == nullptr) return data;
    const auto reflectance = targetReflectance(target, pixels);
    const Reflectance view{reflectance[0], reflectance[1], reflectance[2]};
    const bool pixelOrder = linesInPixelOrder(hardwareLevel, levels->colour);
    std::vector<uint8_t> line(pixels);
    for (uint32_t y = 0; y < lines; ++y) {
        const int led = levels->colour ? static_cast<int>(y % 3) : kAllLeds;
        std::span<uint8_t> out(data.data() + static_cast<std::size_t>(y) * pixels, pixels);
        if (pixelOrder) {
            camera.renderLine(*levels, led, view, {}, out, lightScale);
        } else {
            camera.renderLine(*levels, led, view, {}, line, lightScale);
            interleaveSections(line, front, out);
        }
    }
    return data;
}

}  // namespace sim
