// Normalisation tables: from a side's black and white reference lines, per
// pixel and input level the output level that maps the pixel's black to
// DesiredNormBlack and its white to DesiredNormWhite, written as files of the
// manager's "bin" folder; gray mode also writes the gain/bias table.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "managers/imaging/camera_kinds.h"
#include "managers/imaging/image_source.h"
#include "platform/paths.h"

namespace kvmgr {
namespace {

// Works through one camera index at a time: the span line is computed, the two document edges are
// searched in it, and each pixel's 256 output levels are scaled into captureBuffer_, with a
// gain/bias pair into gainBias_. GenerateNormTables writes captureBuffer_ to its file before the
// next index refills it. The member functions that generate and write return true or 1 on failure,
// and the first failure ends the run, leaving files already written in place. BottomPixel and
// TopPixel are working state during a pass and are put back afterwards.
constexpr uint32_t kLevels = 256;
constexpr uint32_t kBottomSearchEnd = 150;  // the bottom window must end at or before this pixel
// The upper end of the top window may not lie below lineBytes - 146.
constexpr uint32_t kTopSearchMargin = 146;
constexpr uint32_t kEdgeWindow = 6;
constexpr uint32_t kInvalidModeCode = 5;
constexpr uint32_t kBottomNotFoundCode = 8, kTopNotFoundCode = 9;

// The 8-bit sRGB encoding curve.
const std::array<uint8_t, 256>& OutputCurve() {
    static const std::array<uint8_t, 256> curve = [] {
        std::array<uint8_t, 256> c{};
        for (int v = 0; v < 256; ++v) {
            const double x = v / 255.0;
            const double f = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
            c[v] = static_cast<uint8_t>(std::min(255.0, std::floor(255.0 * f + 0.5)));
        }
        return c;
    }();
    return curve;
}

// A true result keeps the sRGB curve out of the three colour tables. Only side 1 can qualify:
// level 32 gives true there, and false on side 2.
bool uvFront(uint32_t level, uint32_t side) {
    const bool uvLevel = level == 4 || (level >= 30 && level <= 34) || (level >= 105 && level <= 114);
    return side == 1 && (uvLevel || ((IsUvImageFitted(level) || IsIrImageFitted(level)) && IsUvOverlayFitted(level)) ||
                         IsUvCapableLevel(level, true));
}

bool writeFile(const std::string& path, const uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(platform::resolvePath(path).c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    // fclose comes first in the condition so that the file is closed even after a short write; its
    // own failure counts too, as buffered bytes may only be written then.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

// Levels up to black give base; above it the distance from black is scaled, truncated and capped
// at 255. With level 120, black 20, scale 245, span 200 and base 10, 24500 / 200 gives 122, so
// 132; a gain of 1.5 gives 183 + 10 = 193. span must not be zero.
int NormTableLevel(int level, int black, int scale, int span, int base, double gain) {
    if (level <= black) return base;
    const int numerator = (level - black) * scale;
    // |numerator| < 2^24 and 1 <= span <= 255: a quotient that is not a whole
    // number lies at least 1/255 from one, far beyond the double's rounding
    // (|quotient| * 2^-53), so truncating the double quotient gives the integer
    // quotient (both toward zero), and the sum and the minimum stay exact.
    if (gain == 1.0) return std::min(255, numerator / span + base);
    return static_cast<int>(std::min(255.0, std::trunc(gain * numerator / span) + base));
}

int CImageSource::WriteNormTable(const std::string& path) {
    if (writeFile(path, captureBuffer_.get(), static_cast<std::size_t>(lineBytes) * kLevels)) return 0;
    ReportError("Error writing NormTable " + path, kInvalidModeCode);
    return 1;
}

int CImageSource::WriteGainBiasTable(const std::string& path) {
    if (writeFile(path, gainBias_.get(), kGainBiasBytes)) return 0;
    ReportError("Error writing Gain Bias Table " + path, kInvalidModeCode);
    return 1;
}

int CImageSource::GenerateNormTables(int mode) {
    // Returns success without generating or writing anything.
    if (UseExistingNormTables != 0) return 0;
    const std::string base = (device ? device->managerFolder() : std::string()) + "\\bin\\" +
                             (side == 2 ? "rear" : "front");
    const auto one = [&](int index, const char* suffix) {
        if (GenerateNormTable(index)) return 1;
        return WriteNormTable(base + suffix);
    };
    if (mode == 1) {
        if (one(0, "_red.tbl") || one(1, "_green.tbl") || one(2, "_blue.tbl")) return 1;
        const double saved = UVGainFactor;
        UVGainFactor = UVGainFactorIDCard;
        const int idCard = one(2, "_blue_id.tbl");
        // Restored before the result is tested, so a failed table does not leave the ID card gain
        // in force.
        UVGainFactor = saved;
        if (idCard) return 1;
        return one(kColourGray, "_gray.tbl");
    }
    if (mode == 0) {
        if (one(kColourGray, "_gray.tbl")) return 1;
        return WriteGainBiasTable(base + "_gb_gray.tbl");
    }
    char text[96];
    std::snprintf(text, sizeof text, "Error: Invalid mode in GenerateNormTables = %d", mode);
    ReportError(text, kInvalidModeCode);
    return 1;
}

bool CImageSource::GenerateNormTable(int index) {
    if (index < 0 || index >= kCameraColumns) return true;
    const bool curve = index < 3 && !uvFront(hardwareLevel, side);
    const int W = DesiredNormWhite, B0 = DesiredNormBlack;
    int S = W - B0;
    if (curve) {
        // Stretches the range for a black of 0: W = 245 and B0 = 10 give 235 * 255 / 245 = 244.
        // The test for 255 avoids a division by zero.
        S = B0 >= 255 ? 0 : (W - B0) * 255 / (255 - B0);
        DesiredNormWhite = static_cast<uint8_t>(W - B0);
        DesiredNormBlack = 0;
    }
    const int B = DesiredNormBlack;
    // FindReferenceEdges overwrites both members and ReportSpanError reads them, so they are
    // restored on each return after this point.
    const uint16_t savedBottom = BottomPixel, savedTop = TopPixel;
    ComputeSpanLine(index);
    if (FindReferenceEdges(index)) {
        BottomPixel = savedBottom;
        TopPixel = savedTop;
        return true;
    }
    const uint8_t* black = line(kRowBlack, index);
    const uint8_t* white = line(kRowWhite, index);
    const uint8_t* span = line(kRowSpan, index);
    for (uint32_t p = FirstPixel(); p < LastPixel(); ++p)
        if (span[p] <= MinSpan) ReportSpanError(p);
    uint8_t* table = captureBuffer_.get();
    // Pixels outside the field of view or with too low a span keep these zeros at every level.
    std::memset(table, 0, static_cast<std::size_t>(lineBytes) * kLevels);
    std::memset(gainBias_.get(), 0, kGainBiasBytes);
    const double d = (IsKindOf("CUVImageSource") && index == 2) ? UVGainFactor : 1.0;
    const auto& out = OutputCurve();
    const uint32_t last = std::min<uint32_t>(TopFieldOfView, lineBytes - 1);
    for (uint32_t i = BottomFieldOfView; i <= last; ++i) {
        if (span[i] <= MinSpan) continue;
        for (uint32_t j = 0; j < kLevels; ++j) {
            int v = NormTableLevel(static_cast<int>(j), black[i], S, span[i], B, d);
            if (curve) v = out[static_cast<uint8_t>(v)];
            // One row of lineBytes per input level, one column per pixel; WriteNormTable writes
            // the rows in this order.
            table[static_cast<std::size_t>(j) * lineBytes + i] = static_cast<uint8_t>(v);
        }
        if (2 * i + 1 < kGainBiasBytes) {
            // The pair is the black level, capped at 127, then the gain in 1/128. S = 235 over a
            // white-black difference of 200 is 1.175, stored as 150; gains near 2 and above
            // saturate at 255.
            const float g = static_cast<float>(S) / static_cast<float>(white[i] - black[i]);
            gainBias_[2 * i] = std::min<uint8_t>(black[i], 127);
            gainBias_[2 * i + 1] = static_cast<uint8_t>(std::min(255.0f, std::trunc(g * 128.0f)));
        }
    }
    BottomPixel = savedBottom;
    TopPixel = savedTop;
    return false;
}

// Returns true when an edge is missing. BottomPixel may already have changed by then, so the
// caller has to restore it.
bool CImageSource::FindReferenceEdges(int index) {
    const uint8_t* span = line(kRowSpan, index);
    // A maximum of 200 with 30 percent gives 200 * 70 / 100 = 140; the percentage is capped at 100
    // to keep the unsigned subtraction from wrapping.
    uint32_t threshold = uint32_t{SectionMaxima(span, nullptr)} * (100 - std::min<uint32_t>(edgeThresholdPercent, 100)) / 100;
    if (!(IsKindOf("CZentorUVImageSource") && index == 2)) threshold = std::max<uint32_t>(threshold, BorderSpan);
    const auto windowMean = [&](uint32_t from) {
        uint32_t sum = 0;
        for (uint32_t p = from; p < from + kEdgeWindow; ++p) sum += span[p];
        // The mean is truncated, so against a threshold of 140 a sum of 845 fails and 846 passes.
        return sum / kEdgeWindow;
    };
    bool found = false;
    if (BottomFieldOfView <= kBottomSearchEnd - (kEdgeWindow - 1)) {
        for (uint32_t i = BottomFieldOfView; i + kEdgeWindow - 1 <= kBottomSearchEnd && i + kEdgeWindow <= lineBytes;
             ++i) {
            if (windowMean(i) <= threshold) continue;
            BottomPixel = static_cast<uint16_t>(i + kEdgeWindow - 1);
            // Walks down from the window's upper end while the span stays above the threshold. For
            // window 40 to 45 with only 43 to 45 above it, BottomPixel becomes 43. Writing p + 1 >
            // i ends the loop even when i is 0 and p wraps.
            for (uint32_t p = i + kEdgeWindow - 1; p + 1 > i; --p) {
                if (span[p] <= threshold) break;
                BottomPixel = static_cast<uint16_t>(p);
            }
            found = true;
            break;
        }
    }
    if (!found) {
        ReportError("Calibration Error: Document Bottom Not Found", kBottomNotFoundCode);
        return true;
    }
    const uint32_t lowest = lineBytes > kTopSearchMargin ? lineBytes - kTopSearchMargin : 0;
    const uint32_t start = std::min<uint32_t>(TopFieldOfView, lineBytes - 1);
    if (start >= lowest && start + 1 >= kEdgeWindow) {
        // Mirrors the bottom search: the window ending at k moves down from the field of view's
        // top, and TopPixel then climbs from the window's lower end. For window 995 to 1000 with
        // 999 too low and 995 to 998 high, it becomes 998.
        for (uint32_t k = start; k >= lowest && k + 1 >= kEdgeWindow; --k) {
            if (windowMean(k - (kEdgeWindow - 1)) > threshold) {
                TopPixel = static_cast<uint16_t>(k - (kEdgeWindow - 1));
                for (uint32_t p = k - (kEdgeWindow - 1); p <= k; ++p) {
                    if (span[p] <= threshold) break;
                    TopPixel = static_cast<uint16_t>(p);
                }
                return false;
            }
            if (k == 0) break;
        }
    }
    ReportError("Calibration Error: Document Top Not Found", kTopNotFoundCode);
    return true;
}

// Zones are percentages of the distance between the found edges, tested from the bottom up. With
// edges 100 and 1100, pixel 110 is still "Bottom 1%", 1049 is "Center 90%" and 1050 is "Top 5%".
// Pixels beyond an edge fall into the outermost zone on that side.
void CImageSource::ReportSpanError(uint32_t p) {
    const int64_t bottom = BottomPixel, top = TopPixel, d = top - bottom;
    const auto pct = [&](int n) { return d * n / 100; };
    const int64_t q = p;
    const char* zone;
    uint32_t code;
    if (q <= bottom + pct(1)) {
        zone = "Bottom 1%", code = 16;
    } else if (q <= bottom + pct(2)) {
        zone = "Bottom 2%", code = 17;
    } else if (q <= bottom + pct(5)) {
        zone = "Bottom 5%", code = 18;
    } else if (q < top - pct(5)) {
        zone = "Center 90%", code = 19;
    } else if (q < top - pct(2)) {
        zone = "Top 5%", code = 20;
    } else if (q < top - pct(1)) {
        zone = "Top 2%", code = 21;
    } else {
        zone = "Top 1%", code = 22;
    }
    char text[128];
    std::snprintf(text, sizeof text, "%s Calibration Error: Span Error %s Low at pixel %4d", SideWord().c_str(), zone,
                  static_cast<int>(p));
    ReportError(text, code);
}

}  // namespace kvmgr
