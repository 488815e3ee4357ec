#include "managers/imaging/camera_kinds.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/debug_output.h"
#include "platform/ini_file.h"
#include "platform/paths.h"

namespace kvmgr {

namespace {

// Zentor camera.
constexpr double kZentorTick = 1.25e-7;  // seconds per pulse-width count
constexpr uint16_t kZentorPixels = 1296;
constexpr uint16_t kZentorPixelMargin = 11;  // TopPixel = line bytes − this
constexpr uint16_t kZentorBottomPixel = 10;
constexpr double kZentorGraySpeed = 23.88, kZentorColourSpeed = 6.404;
constexpr uint16_t kZentorMinFieldOfView = 1240;
constexpr uint16_t kZentorPulseCeiling = 4095;
constexpr double kGainFactorBase = 76.0;
constexpr uint8_t kClampLevelMask = 0x0F;
constexpr uint16_t kOffsetNegativeBit = 0x100;
// UV camera.
constexpr uint16_t kUvPixelMargin = 9, kUvBottomPixel = 8;
constexpr uint32_t kUvEdgeThresholdPercent = 70;
constexpr uint8_t kZentorUvMaxSpan = 40;
constexpr double kZentorUvGraySpeed = 23.86, kZentorUvColourSpeed = 6.363;
constexpr double kZentorUvGrayLinesPerInch = 240, kColourLinesPerInch = 300;
constexpr uint16_t kCameraPulseMargin = 2;
constexpr uint8_t kWhiteBalanceCode = 13;
constexpr uint8_t kMinimumGainCode = 1, kMaximumGainCode = 2;
// Page camera.
constexpr uint16_t kPagePixelsPerSection = 864;
constexpr uint16_t kPagePixelMargin = 21, kPageBottomPixel = 20;
constexpr double kPageGraySpeed = 16.4127, kPageColourSpeed = 8.20635;
constexpr int32_t kPageLineCapacity = 2592;
constexpr double kPageMaxLengthInches = 14.2;

constexpr const char* kFittedSection = "ACTUAL";

// Bounds of the gain and span searches: one calibration at a time, on the
// track-command thread, and reset by each first pass.
struct GainSpanSearch {
    std::array<uint8_t, kCameraSections> gainLow{}, gainHigh{};
    std::array<uint16_t, 3> spanLow{}, spanHigh{};
    std::array<bool, 3> accepted{};
    uint8_t windowLow = 0, windowHigh = 0;
    int measuredLed = 0;
};
GainSpanSearch g_gainSpanSearch;

std::mutex g_folderLock;
std::string g_managerFolder;

int32_t fittedKey(uint32_t level, const char* key) {
    std::string folder;
    {
        std::lock_guard lock(g_folderLock);
        folder = g_managerFolder;
    }
    if (folder.empty()) return 0;
    const std::string file = platform::resolvePath(folder + "\\HVE\\" + (level >= 160 ? "OstrelCfg.Ini" : "QuindleCfg.Ini"));
    return platform::ini::getInt(kFittedSection, key, 0, file);
}

bool reportError(CImageSource& camera, const std::string& text, uint8_t code) {
    camera.AppendReport(text);
    if (camera.CalibrationErrorCode == 0) camera.CalibrationErrorCode = code;
    return true;
}

}  // namespace

void SetCameraManagerFolder(std::string folder) {
    std::lock_guard lock(g_folderLock);
    g_managerFolder = std::move(folder);
}

bool IsUvImageFitted(uint32_t level) {
    return fittedKey(level, "Front_UV_ImageFitted") == 1 || fittedKey(level, "Rear_UV_ImageFitted") == 1;
}
bool IsIrImageFitted(uint32_t level) {
    return fittedKey(level, "Front_IR_ImageFitted") == 1 || fittedKey(level, "Rear_IR_ImageFitted") == 1;
}
bool IsUvOverlayFitted(uint32_t level) { return fittedKey(level, "UV_OverlayFitted") == 1; }

bool IsUvCapableLevel(uint32_t level, bool checkFitted) {
    if (level == 7 || (level >= 35 && level <= 39) || (level >= 115 && level <= 124)) return true;
    return checkFitted && (IsUvImageFitted(level) || IsIrImageFitted(level)) && !IsUvOverlayFitted(level);
}

bool IsLineInterleavedColour(bool colour) {
    const uint32_t level = CameraHardwareLevel();
    if ((level >= 2 && level <= 39) || (level >= 80 && level <= 84) || level == 168 || level == 169 || level == 228 ||
        level == 229)
        return !colour;
    return level >= 85 && level <= 159;
}

int GainSearchStep(int32_t measured, int32_t lower, int32_t upper, uint8_t& gain, uint8_t& low, uint8_t& high) {
    if (measured > upper) {
        if (gain <= low) return 2;
        high = static_cast<uint8_t>(gain - 1);
        gain = static_cast<uint8_t>((low + high) / 2);
        return 1;
    }
    if (measured < lower) {
        if (gain >= high) return 3;
        low = static_cast<uint8_t>(gain + 1);
        gain = static_cast<uint8_t>((low + high) / 2);
        return 1;
    }
    return 0;
}

int SpanSearchStep(int32_t target, int32_t tolerance, uint16_t& pulse, int32_t measured, uint16_t& low,
                   uint16_t& high) {
    if (measured > target + tolerance) {
        if (pulse <= low) return 2;
        high = static_cast<uint16_t>(pulse - 1);
        pulse = static_cast<uint16_t>((low + high) / 2);
        return 1;
    }
    if (measured >= target - tolerance) return 0;
    if (pulse >= high) return 3;
    low = static_cast<uint16_t>(pulse + 1);
    pulse = static_cast<uint16_t>((low + high) / 2);
    return 1;
}

// ---- Page camera ---------------------------------------------------------------------------

CPageImageSource::CPageImageSource() {
    pixelsPerSection = kPagePixelsPerSection;
    lineBytes = static_cast<uint32_t>(kPagePixelsPerSection) * sections;
    TopPixel = static_cast<uint16_t>(lineBytes - kPagePixelMargin);
    BottomPixel = kPageBottomPixel;
    TopFieldOfView = static_cast<uint16_t>(lineBytes - 1);
    SetLineSpeed(kPageGraySpeed, false);
    SetLineSpeed(kPageColourSpeed, true);
    MaxFieldOfView = static_cast<uint16_t>(TopFieldOfView - BottomFieldOfView + 1);
    allocateLines();
    allocateCaptureAndGainBias(2 * static_cast<std::size_t>(lineBytes));
}

bool CPageImageSource::IsKindOf(std::string_view name) {
    return name == "CPageImageSource" || CImageSource::IsKindOf(name);
}
std::string CPageImageSource::GetClassName() { return "A4 CIS Parameters"; }

std::unique_ptr<CDocImage> CPageImageSource::NewDocImage(bool front, bool mirror, int32_t horizontal, int32_t grey,
                                                         bool colour, uint8_t, int32_t vertical) {
    return std::make_unique<CDocImage>(front, mirror, horizontal, grey, static_cast<uint16_t>(kPageLineCapacity),
                                       kPageMaxLengthInches, colour, vertical);
}

std::unique_ptr<CDocImage> CPageImageSource::NewDocImageFromBuffer(const uint8_t* raw, int32_t lines, int32_t length,
                                                                   bool front, bool mirror, int32_t horizontal,
                                                                   int32_t grey, bool colour, int32_t vertical,
                                                                   bool* success) {
    return std::make_unique<CDocImage>(raw, lines, length, static_cast<uint16_t>(kPageLineCapacity), front, mirror,
                                       horizontal, grey, colour, kPageMaxLengthInches, vertical, success, 0x7u, 0u);
}

// ---- UV camera -----------------------------------------------------------------------------

CUVImageSource::CUVImageSource() {
    TopPixel = static_cast<uint16_t>(lineBytes - kUvPixelMargin);
    BottomPixel = kUvBottomPixel;
    TopFieldOfView = static_cast<uint16_t>(lineBytes - 1);
    MaxFieldOfView = static_cast<uint16_t>(TopFieldOfView - BottomFieldOfView + 1);
    allocateCaptureAndGainBias(2 * static_cast<std::size_t>(lineBytes));
    ColorBalanceCoefficientRed = 0;
    ColorBalanceCoefficientGreen = 1000;
    ColorBalanceCoefficientBlue = 0;
    edgeThresholdPercent = kUvEdgeThresholdPercent;
}

bool CUVImageSource::IsKindOf(std::string_view name) {
    return name == "CUVImageSource" || CImageSource::IsKindOf(name);
}
std::string CUVImageSource::GetClassName() { return "UV CIS Parameters"; }

uint8_t CUVImageSource::ComputeWhiteBalance(bool firstPass, uint8_t*) {
    if (!firstPass) return 0;
    platform::debugOutput("\nCompute White Balance");
    if (colourMode != 0) {
        reportError(*this, "Calibration Error: White balance operating mode incorrect", kWhiteBalanceCode);
        return 2;
    }
    calibratedPulseWidths = workingPulseWidths;
    const uint16_t coefficients[3] = {ColorBalanceCoefficientRed, ColorBalanceCoefficientGreen,
                                      ColorBalanceCoefficientBlue};
    uint32_t sum = 0;
    for (int c = 0; c < 3; ++c) {
        uint16_t& high = workingPulseWidths[2 * c + 1];
        high = static_cast<uint16_t>((uint32_t{high} * coefficients[c] + 499) / 1000);
        sum += high;
    }
    if (sum > MaxPulseWidthGray)
        for (int c = 0; c < 3; ++c) {
            uint16_t& high = workingPulseWidths[2 * c + 1];
            high = static_cast<uint16_t>(uint32_t{high} * MaxPulseWidthGray / sum);
        }
    return SequencePulseWidths();
}

// ---- Zentor camera -------------------------------------------------------------------------

CZentorImageSource::CZentorImageSource() {
    tick = kZentorTick;
    pixelsPerSection = kZentorPixels;
    sections = 1;
    lineBytes = static_cast<uint32_t>(sections) * pixelsPerSection;
    TopPixel = static_cast<uint16_t>(lineBytes - kZentorPixelMargin);
    BottomPixel = kZentorBottomPixel;
    TopFieldOfView = TopPixel;
    BottomFieldOfView = BottomPixel;
    // The ceiling is still the base's here, so both come out at 1023 until
    // the speeds are set again.
    SetLineSpeed(kZentorGraySpeed, false);
    SetLineSpeed(kZentorColourSpeed, true);
    MaxFieldOfView = static_cast<uint16_t>(TopFieldOfView - BottomFieldOfView + 1);
    MinFieldOfView = kZentorMinFieldOfView;
    allocateLines();
    allocateCaptureAndGainBias(2 * static_cast<std::size_t>(lineBytes));
    MinGain = 0;
    MaxGain = 63;
    IllumAdjustMaxSpan = 89;
    IllumAdjustSpanTolerance = 5;
    ColorBalanceCoefficientRed = ColorBalanceCoefficientGreen = ColorBalanceCoefficientBlue = 333;
    BlackDac = 0;
    gains.fill(0);
    offsets.fill(BlackDac);
    pulseCeiling = kZentorPulseCeiling;
    delayMask = kZentorPulseCeiling;
    MinDelay = 89;
    MinOffset = -255;
    MaxOffset = 255;
    BlackTolerance = 5;
    DesiredWhite = static_cast<uint8_t>(MaximumWhiteValuePossible - 1);
    WhiteTolerance = 12;
}

double CZentorImageSource::GainFactor(uint8_t gain) {
    const int g = gain == 255 ? 0 : std::clamp<int>(gain, MinGain, MaxGain);
    return kGainFactorBase / (kGainFactorBase - g);
}

uint8_t CZentorImageSource::GetClampLevel() { return clampRegister & kClampLevelMask; }

uint16_t CZentorImageSource::GetOffsetCode(int s) {
    const int16_t o = offsets[std::clamp(s, 0, kCameraSections - 1)];
    return static_cast<uint16_t>((std::abs(o) & 0xFF) | (o < 0 ? kOffsetNegativeBit : 0));
}

uint16_t CZentorImageSource::GetGain(int s) { return gains[std::clamp(s, 0, kCameraSections - 1)]; }

void CZentorImageSource::SetClampLevel(uint8_t level) {
    clampRegister = static_cast<uint8_t>((clampRegister & ~kClampLevelMask) | (level & kClampLevelMask));
}

bool CZentorImageSource::GetLevelsFlag() { return levelsFlag != 0; }
void CZentorImageSource::SetLevelsFlag(uint8_t value) { levelsFlag = value; }

void CZentorImageSource::PrintGainOffset(std::FILE* file) {
    if (!file) return;
    std::fprintf(file, "\nGain\tOffset\tClamp");
    std::fprintf(file, "\n%4u\t%6d\t%5u", static_cast<unsigned>(gains[0]), offsets[0],
                 static_cast<unsigned>(GetClampLevel()));
}

void CZentorImageSource::GetGainsOffsets(uint8_t* record, bool) {
    const uint16_t gain = GetGain(0), code = GetOffsetCode(0);
    record[0] = static_cast<uint8_t>(gain);
    record[1] = static_cast<uint8_t>(gain >> 8);
    record[2] = static_cast<uint8_t>(code);
    record[3] = static_cast<uint8_t>(code >> 8);
    record[4] = controlRegister;
    record[5] = clampRegister;
}

void CZentorImageSource::SetGains(const uint8_t* record, bool) { gains[0] = record[0]; }

void CZentorImageSource::SetOffsets(const uint8_t* record, bool) {
    offsets[0] = static_cast<int16_t>((record[3] & 1) ? -record[2] : record[2]);
    controlRegister = record[4];
    clampRegister = record[5];
}

bool CZentorImageSource::IsKindOf(std::string_view name) {
    return name == "CZentorImageSource" || CImageSource::IsKindOf(name);
}
std::string CZentorImageSource::GetClassName() { return "Zentor CIS Parameters"; }

bool CZentorImageSource::IncrementOffset(int s) {
    if (s < 0 || s >= sections) return false;
    const uint8_t clamp = GetClampLevel();
    if (!(offsets[s] > MinOffset || (clamp < maximumClampLevel && levelsFlag))) return false;
    if (levelsFlag && std::abs(offsets[s] + kZentorClampStep) < std::abs(offsets[s])) {
        // Move the clamp up by the step that brings the offsets nearest the middle.
        const int centre = (MinOffset + MaxOffset) / 2;
        int best = MaxOffset - centre, kept = 0;
        for (int k = 1; clamp + k <= maximumClampLevel; ++k) {
            int deviation = 0;
            bool over = false;
            for (int i = 0; i < sections; ++i) {
                const int v = offsets[i] + kZentorClampStep * k;
                over = over || v > MaxOffset;
                deviation = std::max(deviation, std::abs(v - centre));
            }
            if (over) break;
            if (deviation < best) best = deviation, kept = k;
        }
        if (kept == 0) return false;
        SetClampLevel(static_cast<uint8_t>(clamp + kept));
        for (int i = 0; i < sections; ++i) offsets[i] = static_cast<int16_t>(offsets[i] + kZentorClampStep * kept);
        --offsets[s];
        return true;
    }
    --offsets[s];
    return true;
}

bool CZentorImageSource::DecrementOffset(int s) {
    if (s < 0 || s >= sections) return false;
    const uint8_t clamp = GetClampLevel();
    if (!(offsets[s] < MaxOffset || (clamp > minimumClampLevel && levelsFlag))) return false;
    if (levelsFlag && std::abs(offsets[s] - kZentorClampStep) < std::abs(offsets[s]) && clamp > minimumClampLevel) {
        const int centre = (MinOffset + MaxOffset) / 2;
        int best = MaxOffset - centre, kept = 0;
        for (int k = 1; clamp - k >= minimumClampLevel; ++k) {
            int deviation = 0;
            bool under = false;
            for (int i = 0; i < sections; ++i) {
                const int v = offsets[i] - kZentorClampStep * k;
                under = under || v < MinOffset;
                deviation = std::max(deviation, std::abs(v - centre));
            }
            if (under) break;
            if (deviation < best) best = deviation, kept = k;
        }
        if (kept != 0) {
            SetClampLevel(static_cast<uint8_t>(clamp - kept));
            for (int i = 0; i < sections; ++i) offsets[i] = static_cast<int16_t>(offsets[i] - kZentorClampStep * kept);
        }
    }
    if (offsets[s] >= MaxOffset) return false;
    ++offsets[s];
    return true;
}

bool CZentorImageSource::GenerateNormTable(int colourIndex) {
    if (colourIndex == kColourGray || sections != 1) return CImageSource::GenerateNormTable(colourIndex);
    const uint8_t saved = MinSpan;
    ComputeSpanLine(colourIndex);
    const uint8_t maximum = SectionMaxima(line(kRowSpan, colourIndex), nullptr);
    MinSpan = static_cast<uint8_t>(maximum * (1.0 - edgeThresholdPercent / 100.0));
    const bool result = CImageSource::GenerateNormTable(colourIndex);
    MinSpan = saved;
    return result;
}

uint8_t CZentorImageSource::AdjustGain(bool firstPass) {
    if (firstPass) {
        platform::debugOutput("\nAdjusting Gain");
        g_gainSpanSearch.gainLow.fill(MinGain);
        g_gainSpanSearch.gainHigh.fill(MaxGain);
    } else {
        platform::debugOutput(".");
    }
    CopyWorkBuffers();
    uint8_t result = 0;
    for (int s = 0; s < sections && result != 2; ++s) {
        int32_t m = 0;
        uint8_t perSection[kCameraSections];
        for (int c = colourMode ? 0 : kColourGray; c <= (colourMode ? 2 : kColourGray); ++c) {
            SectionMaxima(line(kRowWhite, c), perSection);
            m = std::max<int32_t>(m, perSection[s]);
        }
        const uint8_t g = gains[s];
        const int32_t lower =
            static_cast<int32_t>(DesiredWhite * GainFactor(static_cast<uint8_t>(g - 1)) / GainFactor(g) + 0.5);
        const int32_t upper =
            std::min<int32_t>(static_cast<int32_t>(DesiredWhite * GainFactor(static_cast<uint8_t>(g + 1)) / GainFactor(g) + 0.5),
                              MaximumWhiteValuePossible - 1);
        switch (GainSearchStep(m, lower, upper, gains[s], g_gainSpanSearch.gainLow[s], g_gainSpanSearch.gainHigh[s])) {
        case 1: result = 1; break;
        case 2:
            reportError(*this, "Calibration Error: Exceeded Minimum Gain", kMinimumGainCode);
            result = 2;
            break;
        case 3:
            reportError(*this, "Calibration Error: Exceeded Maximum Gain", kMaximumGainCode);
            result = 2;
            break;
        default: break;
        }
    }
    return result;
}

// ---- Zentor UV camera ----------------------------------------------------------------------

CZentorUVImageSource::CZentorUVImageSource() {
    TopPixel = static_cast<uint16_t>(lineBytes - kZentorPixelMargin);
    BottomPixel = kZentorBottomPixel;
    TopFieldOfView = TopPixel;
    BottomFieldOfView = BottomPixel;
    IllumAdjustMaxSpan = kZentorUvMaxSpan;
    ColorBalanceCoefficientRed = 0;
    ColorBalanceCoefficientGreen = 1000;
    ColorBalanceCoefficientBlue = 0;
    BlackDac = 0;
    SetLineSpeed(kZentorUvGraySpeed, false);
    SetLineSpeed(kZentorUvColourSpeed, true);
    edgeThresholdPercent = kUvEdgeThresholdPercent;
}

bool CZentorUVImageSource::IsKindOf(std::string_view name) {
    return name == "CZentorUVImageSource" || CZentorImageSource::IsKindOf(name) || CUVImageSource::IsKindOf(name);
}
std::string CZentorUVImageSource::GetClassName() { return "Zentor UV CIS Parameters"; }

uint16_t CZentorUVImageSource::PulseWidthForSpeed(double speed, bool colour) {
    if (!(speed > 0)) return pulseCeiling;
    const double n = colour ? 3 * kColourLinesPerInch : kZentorUvGrayLinesPerInch;
    const double counts = std::trunc(1.0 / (n * speed * tick) + 0.5);
    const double result = counts - pulseOverhead - kCameraPulseMargin;
    if (result <= 0) return 0;
    return static_cast<uint16_t>(std::min<double>(result, pulseCeiling));
}

uint8_t CZentorUVImageSource::ComputeColorBalance(bool firstPass) {
    const uint16_t ceiling = colourMode ? MaxPulseWidthColor : MaxPulseWidthGray;
    if (firstPass) {
        platform::debugOutput("\nCompute Color Balance");
        const int t = IllumAdjustMaxSpan * (2 * IllumAdjustSpanTolerance + 1) / 200;
        g_gainSpanSearch.windowLow = static_cast<uint8_t>(IllumAdjustMaxSpan - t);
        g_gainSpanSearch.windowHigh = static_cast<uint8_t>(IllumAdjustMaxSpan + t);
        g_gainSpanSearch.spanLow.fill(0);
        g_gainSpanSearch.spanHigh.fill(ceiling);
        g_gainSpanSearch.accepted.fill(false);
        calibratedPulseWidths[kBlueHigh] = ceiling;
    } else {
        platform::debugOutput(".");
    }
    uint8_t result = 1;
    if (colourMode) {
        CopyWorkBuffers();
        colourStep = 3;
    } else {
        const int led = static_cast<int>(std::min<uint32_t>(colourStep, 2));
        std::memcpy(line(kRowWhite, led), line(kRowCapture, kColourGray), lineBytes);
        g_gainSpanSearch.measuredLed = led;
        ++colourStep;
    }
    if (colourStep > 2) {
        colourStep = 0;
        result = 0;
        const int t = IllumAdjustMaxSpan * (2 * IllumAdjustSpanTolerance + 1) / 200;
        for (int c = 0; c < 2 && result != 2; ++c) {
            if (g_gainSpanSearch.accepted[c]) continue;
            ComputeSpanLine(c);
            const int32_t m = SectionMaxima(line(kRowSpan, c), nullptr);
            if (m >= g_gainSpanSearch.windowLow && m <= g_gainSpanSearch.windowHigh) {
                g_gainSpanSearch.accepted[c] = true;
                continue;
            }
            const std::string name = ColourName(c);
            switch (SpanSearchStep(IllumAdjustMaxSpan, t, calibratedPulseWidths[2 * c + 1], m, g_gainSpanSearch.spanLow[c],
                                   g_gainSpanSearch.spanHigh[c])) {
            case 1: result = 1; break;
            case 2:
                reportError(*this, "Calibration Error: UV Color Balance Error - " + name + " Max Span Too High",
                            kWhiteBalanceCode);
                result = 2;
                break;
            case 3:
                if (m >= IllumAdjustMinSpan) {
                    g_gainSpanSearch.accepted[c] = true;
                } else {
                    reportError(*this, "Calibration Error: UV Color Balance Error - " + name + " Max Span Too Low",
                                kWhiteBalanceCode);
                    result = 2;
                }
                break;
            default: break;
            }
        }
    }
    if (colourMode) {
        for (int c = 0; c < 3; ++c) workingPulseWidths[2 * c + 1] = calibratedPulseWidths[2 * c + 1];
    } else {
        workingPulseWidths[2 * g_gainSpanSearch.measuredLed + 1] = 0;
        const int next = static_cast<int>(std::min<uint32_t>(colourStep, 2));
        workingPulseWidths[2 * next + 1] = calibratedPulseWidths[2 * next + 1];
    }
    return result;
}

}  // namespace kvmgr
