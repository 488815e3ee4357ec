#include "managers/imaging/camera_calibration.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

#include "managers/imaging/camera_parameters.h"
#include "managers/imaging/image_source.h"
#include "managers/imaging/stored_calibration.h"
#include "platform/ini_file.h"
#include "platform/paths.h"

namespace kvmgr {
namespace {

// Step outcomes: the phase that runs next.
enum Outcome : uint32_t {
    kToOffset = 0,
    kToGain = 1,
    kPassed = kOutcomePassed,
    kFailed = kOutcomeFailed,
    kToIllumination = 4,
    kToColourBalance = 5,
    kToWhiteBalance = 6,
    kToVerification = 7,
};

constexpr uint32_t kGainMinimumCode = 1, kGainMaximumCode = 2, kOffsetCode = 3;
constexpr uint32_t kIniReadCode = 6, kLogWriteCode = 7, kDeviceCode = 10;
constexpr uint32_t kTooBrightCode = 11, kTooDimCode = 12, kBalanceCode = 13, kVerificationCode = 23;
constexpr uint32_t kLevelsWaitMs = 100;
constexpr int kVerifyMargin = 6;
constexpr uint8_t kStatusUndecided = 0, kStatusTooBright = 1, kStatusTooDark = 2, kStatusSettled = 3;

// The searches' state: one calibration runs at a time in the process.
struct SearchState {
    bool firstPass = false;
    int32_t sectionStatus[kCameraSections] = {};
    uint16_t illuminationLow = 0, illuminationHigh = 0;
    int illuminationTarget = 0, illuminationTolerance = 0;
    uint8_t balanceTolerance = 0, balanceLow = 0, balanceHigh = 0;
    uint16_t balanceBounds[3][2] = {};
    uint8_t gainBounds[kCameraSections][2] = {};
    uint32_t previousLed = 0;
};
SearchState g_search;

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
    char text[512];
    va_list args;
    va_start(args, f);
    std::vsnprintf(text, sizeof text, f, args);
    va_end(args);
    return text;
}

// The gray capture lands in the capture row's red and gray slots; a colour
// capture in its red, green and blue slots.
void storeCapture(CImageSource& s, const std::vector<uint8_t>& lines, int row) {
    if (s.colourMode == 0) {
        std::memcpy(s.line(row, 0), lines.data(), s.lineBytes);
        std::memcpy(s.line(row, kColourGray), lines.data(), s.lineBytes);
        return;
    }
    for (int c = 0; c < 3; ++c) std::memcpy(s.line(row, c), lines.data() + c * s.lineBytes, s.lineBytes);
}

void setHighs(std::array<uint16_t, 6>& pulses, uint16_t delay, uint16_t high) {
    for (int c = 0; c < 3; ++c) {
        pulses[2 * c] = delay;
        pulses[2 * c + 1] = high;
    }
}

// The next LED of a gray capture sequence: the previous one off, the named one lit.
void programGrayLed(CImageSource& s, uint16_t high) {
    s.workingPulseWidths[2 * g_search.previousLed + 1] = 0;
    s.workingPulseWidths[2 * std::min<uint32_t>(s.colourStep, 2) + 1] = high;
}

// Gray: the capture is the white line of the LED of the colour step; colour:
// all three. Returns whether all three have been measured.
bool takeWhiteCaptures(CImageSource& s) {
    if (s.colourMode == 0) {
        const uint32_t led = std::min<uint32_t>(s.colourStep, 2);
        std::memcpy(s.line(kRowWhite, static_cast<int>(led)), s.line(kRowCapture, 0), s.lineBytes);
        g_search.previousLed = led;
        ++s.colourStep;
    } else {
        for (int c = 0; c < 3; ++c) std::memcpy(s.line(kRowWhite, c), s.line(kRowCapture, c), s.lineBytes);
        s.colourStep = 3;
    }
    return s.colourStep > 2;
}

}  // namespace

uint8_t CImageSource::SequencePulseWidths() { return SequencePulseWidths(workingPulseWidths); }

uint8_t CImageSource::SequencePulseWidths(std::array<uint16_t, 6>& p) {
    p[kRedDelay] = MinDelay;
    p[kGreenDelay] = static_cast<uint16_t>(p[kRedDelay] + p[kRedHigh]);
    p[kBlueDelay] = static_cast<uint16_t>(p[kGreenDelay] + p[kGreenHigh]);
    if (uint32_t{p[kBlueDelay]} + p[kBlueHigh] > uint32_t{MaxPulseWidthGray} + MinDelay) {
        ReportError("Calibration Error: Lamps Too Dim", kTooDimCode);
        return 2;
    }
    return 1;
}

uint8_t CImageSource::AdjustOffset() {
    if (g_search.firstPass) {
        Print("\nAdjusting Offset");
        for (int32_t& status : g_search.sectionStatus) status = kStatusUndecided;
    } else {
        Print(".");
    }
    std::vector<int> planes;
    if (colourMode == 0) {
        std::memcpy(line(kRowBlack, kColourGray), line(kRowCapture, 0), lineBytes);
        planes = {kColourGray};
    } else {
        for (int c = 0; c < 3; ++c) std::memcpy(line(kRowBlack, c), line(kRowCapture, c), lineBytes);
        planes = {0, 1, 2};
    }
    const int T = DesiredBlack, B = BlackTolerance;
    uint8_t result = 0;
    for (int s = 0; s < std::min<int>(sections, kCameraSections); ++s) {
        int32_t& status = g_search.sectionStatus[s];
        if (status == kStatusSettled) continue;
        int m = 255;
        for (int p : planes) {
            uint8_t minima[kCameraSections];
            SectionMinima(line(kRowBlack, p), minima);
            m = std::min<int>(m, minima[s]);
        }
        bool moved = true;
        switch (status) {
        case kStatusUndecided: status = m > T + B ? kStatusTooBright : (m >= T - B ? kStatusSettled : kStatusTooDark); break;
        case kStatusTooBright:
            if (m > T + B)
                moved = IncrementOffset(s);
            else
                status = kStatusSettled;
            break;
        case kStatusTooDark:
            if (m >= T - B)
                status = kStatusSettled;
            else
                moved = DecrementOffset(s);
            break;
        default: break;
        }
        if (!moved) {
            ReportError("Calibration Error: Exceeded Minimum Offset", kOffsetCode);
            return 2;
        }
        if (status != kStatusSettled) result = 1;
    }
    return result;
}

uint8_t CImageSource::AdjustIllumination(bool first) {
    if (first) {
        Print("\nAdjusting Illumination");
        g_search.illuminationLow = 0;
        g_search.illuminationHigh = colourMode == 0 ? MaxPulseWidthGray : MaxPulseWidthColor;
        g_search.illuminationTarget = (100 - IllumAdjustSpanTolerance) * IllumAdjustMaxSpan / 100;
        g_search.illuminationTolerance = IllumAdjustMaxSpan * IllumAdjustSpanTolerance / 100;
    } else {
        Print(".");
    }
    const bool zentorUv = IsKindOf("CZentorUVImageSource");
    const int lastPlane = zentorUv ? 1 : 2;
    const auto program = [&] {
        if (colourMode == 0) {
            programGrayLed(*this, illuminationPulseWidth);
            return;
        }
        for (int c = 0; c < 3; ++c) workingPulseWidths[2 * c + 1] = illuminationPulseWidth;
        if (zentorUv) workingPulseWidths[kBlueHigh] = g_search.illuminationHigh;
    };
    if (!takeWhiteCaptures(*this)) {
        program();
        return 1;
    }
    colourStep = 0;
    int smallestMax = 256, smallestMean = 256;
    for (int c = 0; c <= lastPlane; ++c) {
        ComputeSpanLine(c);
        smallestMax = std::min<int>(smallestMax, SectionMaxima(line(kRowSpan, c), nullptr));
        const int mean = MeanSpan(line(kRowSpan, c));
        if (mean < smallestMean) {
            smallestMean = mean;
            referenceSpan = static_cast<uint8_t>(mean);
            weakestColour = static_cast<uint32_t>(c);
        }
    }
    uint8_t result = 0;
    switch (BinarySearchStep<uint16_t>(g_search.illuminationTarget, g_search.illuminationTolerance, smallestMax,
                                       g_search.illuminationLow, g_search.illuminationHigh, illuminationPulseWidth)) {
    case 0: result = 0; break;
    case 1: result = 1; break;
    case 2:
        ReportError(format("Calibration Error: %s LEDs Too Bright", ColourName(static_cast<int>(weakestColour))),
                    kTooBrightCode);
        result = 2;
        break;
    default:
        if (smallestMax < IllumAdjustMinSpan) {
            ReportError(format("Calibration Error: %s LEDs Too Dim", ColourName(static_cast<int>(weakestColour))),
                        kTooDimCode);
            result = 2;
        }
        break;
    }
    if (result != 2) program();
    return result;
}

uint8_t CImageSource::ComputeColorBalance(bool first) {
    if (first) {
        Print("\nCompute Color Balance");
        g_search.balanceTolerance = static_cast<uint8_t>((2 * IllumAdjustSpanTolerance + 1) * referenceSpan / 200);
        g_search.balanceLow = static_cast<uint8_t>(referenceSpan - g_search.balanceTolerance);
        g_search.balanceHigh = static_cast<uint8_t>(referenceSpan + g_search.balanceTolerance);
        for (int c = 0; c < 3; ++c) {
            g_search.balanceBounds[c][0] = 0;
            g_search.balanceBounds[c][1] = calibratedPulseWidths[2 * c + 1];
        }
    } else {
        Print(".");
    }
    const auto program = [&] {
        if (colourMode != 0) {
            for (int c = 0; c < 3; ++c) workingPulseWidths[2 * c + 1] = calibratedPulseWidths[2 * c + 1];
            return;
        }
        programGrayLed(*this, calibratedPulseWidths[2 * std::min<uint32_t>(colourStep, 2) + 1]);
    };
    if (!takeWhiteCaptures(*this)) {
        program();
        return 1;
    }
    colourStep = 0;
    uint8_t result = 0;
    for (int c = 0; c < 3 && result != 2; ++c) {
        if (static_cast<uint32_t>(c) == weakestColour) continue;
        ComputeSpanLine(c);
        const uint8_t mean = MeanSpan(line(kRowSpan, c));
        if (mean >= g_search.balanceLow && mean <= g_search.balanceHigh) continue;
        uint16_t& high = calibratedPulseWidths[2 * c + 1];
        switch (BinarySearchStep<uint16_t>(referenceSpan, g_search.balanceTolerance, mean, g_search.balanceBounds[c][0],
                                           g_search.balanceBounds[c][1], high)) {
        case 1: result = 1; break;
        case 2:
            ReportError(format("Calibration Error: Color Balance Error - %s Average Span Too High", ColourName(c)),
                        kBalanceCode);
            result = 2;
            break;
        case 3:
            ReportError(format("Calibration Error: Color Balance Error - %s Average Span Too Low", ColourName(c)),
                        kBalanceCode);
            result = 2;
            break;
        default: break;
        }
    }
    program();
    return result;
}

uint8_t CImageSource::ComputeWhiteBalance(bool first, uint8_t* out) {
    if (colourMode != 0) {
        ReportError("Calibration Error: White balance operating mode incorrect", kBalanceCode);
        return 2;
    }
    if (first) {
        Print("\nCompute White Balance");
        calibratedPulseWidths = workingPulseWidths;
        const uint16_t coefficients[3] = {ColorBalanceCoefficientRed, ColorBalanceCoefficientGreen,
                                          ColorBalanceCoefficientBlue};
        for (int c = 0; c < 3; ++c) {
            uint16_t& high = workingPulseWidths[2 * c + 1];
            high = static_cast<uint16_t>((uint32_t{high} * coefficients[c] + 499) / 1000);
        }
        return SequencePulseWidths(workingPulseWidths);
    }
    Print(".");
    std::memcpy(line(kRowWhite, kColourGray), line(kRowCapture, 0), lineBytes);
    ComputeSpanLine(kColourGray);
    const uint8_t m = SectionMaxima(line(kRowSpan, kColourGray), nullptr);
    if (out) *out = m;
    if (m <= IllumAdjustMaxSpan) return 0;
    const uint32_t d = calibratedPulseWidths[2 * std::min<uint32_t>(weakestColour, 2) + 1];
    const auto lowered = static_cast<uint16_t>(std::min<uint32_t>(d > 0 ? d - 1 : 0, d * IllumAdjustMaxSpan / m));
    setHighs(calibratedPulseWidths, MinDelay, lowered);
    setHighs(workingPulseWidths, MinDelay, 0);
    workingPulseWidths[kRedHigh] = lowered;
    g_search.previousLed = 0;
    referenceSpan = static_cast<uint8_t>(
        std::min<uint32_t>(referenceSpan > 0 ? referenceSpan - 1u : 0u, uint32_t{IllumAdjustMaxSpan} * referenceSpan / m));
    return 1;
}

uint8_t CImageSource::AdjustGain(bool first) {
    if (first) {
        Print("\nAdjusting Gain");
        for (auto& bounds : g_search.gainBounds) {
            bounds[0] = MinGain;
            bounds[1] = MaxGain;
        }
    } else {
        Print(".");
    }
    std::vector<int> planes;
    if (colourMode == 0) {
        std::memcpy(line(kRowWhite, kColourGray), line(kRowCapture, 0), lineBytes);
        planes = {kColourGray};
    } else {
        for (int c = 0; c < 3; ++c) std::memcpy(line(kRowWhite, c), line(kRowCapture, c), lineBytes);
        for (int c = IsKindOf("CUVImageSource") ? 1 : 0; c < 3; ++c) planes.push_back(c);
    }
    uint8_t result = 0;
    for (int s = 0; s < std::min<int>(sections, kCameraSections) && result != 2; ++s) {
        int brightest = planes.front();
        int best = -1;
        for (int p : planes) {
            uint8_t maxima[kCameraSections];
            SectionMaxima(line(kRowWhite, p), maxima);
            if (maxima[s] > best) {
                best = maxima[s];
                brightest = p;
            }
        }
        switch (BinarySearchStep<uint8_t>(DesiredWhite, WhiteTolerance, best, g_search.gainBounds[s][0],
                                          g_search.gainBounds[s][1], gains[s])) {
        case 1: result = 1; break;
        case 2:
            ReportError(format("Calibration Error: Exceeded Minimum Gain, brightest color %s", ColourName(brightest)),
                        kGainMinimumCode);
            result = 2;
            break;
        case 3:
            ReportError(format("Calibration Error: Exceeded Maximum Gain, brightest color %s", ColourName(brightest)),
                        kGainMaximumCode);
            result = 2;
            break;
        default: break;
        }
    }
    return result;
}

uint8_t CImageSource::VerifyReference() {
    AppendReport("Reference Tool Verification Results");
    AppendReport("Condition\tSide \tColor\tDelta \tPixel\tReference\tValue\tVerify\tValue");
    const int rows[3] = {kRowCapture, kRowSample2, kRowSample3};
    std::vector<int> planes;
    if (colourMode == 0) {
        for (int row : rows) std::memcpy(line(row, kColourGray), line(row, 0), lineBytes);
        planes = {kColourGray};
    } else {
        planes = {0, 1, 2};
    }
    for (int p : planes) std::memcpy(line(kRowWhite, p), line(kRowCapture, p), lineBytes);
    const std::string sideWord = SideWord();
    struct Largest {
        double delta = 0;
        int pixel = 0, reference = 0, referenceValue = 0, verify = 0, verifyValue = 0;
        int plane = 0;
    } overall;
    const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (const auto& pair : pairs) {
        bool failed = false;
        for (int p : planes) {
            const uint16_t savedBottom = BottomPixel, savedTop = TopPixel;
            ComputeSpanLine(p);
            FindReferenceEdges(p);
            Largest plane;
            plane.plane = p;
            const uint8_t* ref = line(rows[pair[0]], p);
            const uint8_t* ver = line(rows[pair[1]], p);
            const int from = BottomPixel + kVerifyMargin;
            const int to = std::min<int>(TopPixel - kVerifyMargin, static_cast<int>(lineBytes) - 1);
            for (int x = from; x <= to; ++x) {
                double delta = 0;
                bool beyond = false;
                if (ref[x] == 0) {
                    beyond = ver[x] != 0;
                    delta = beyond ? 100.0 : 0.0;
                } else {
                    delta = (static_cast<double>(ver[x]) - ref[x]) * 100.0 / ref[x];
                    beyond = std::fabs(delta) > ReferenceVariation;
                }
                if (std::fabs(delta) > std::fabs(plane.delta) || x == from)
                    plane = {delta, x, pair[0], ref[x], pair[1], ver[x], p};
                if (beyond) {
                    AppendReport(format("%-9s\t%-5s\t%-5s\t%6.2f%%\t%5d\t%9d\t%5d\t%6d\t%5d", "Error", sideWord.c_str(),
                                        ColourName(p), delta, x, pair[0], ref[x], pair[1], ver[x]));
                    failed = true;
                }
            }
            if (std::fabs(plane.delta) > std::fabs(overall.delta)) overall = plane;
            AppendReport(format("%-9s\t%-5s\t%-5s\t%6.2f%%\t%5d\t%9d\t%5d\t%6d\t%5d", "Maximum", sideWord.c_str(),
                                ColourName(p), plane.delta, plane.pixel, plane.reference, plane.referenceValue,
                                plane.verify, plane.verifyValue));
            BottomPixel = savedBottom;
            TopPixel = savedTop;
        }
        if (!failed) {
            AppendReport(format("Reference Sample Match Found: Sample %i and Sample %i", pair[0], pair[1]));
            return 0;
        }
    }
    ReportError("Calibration Error: White Reference Verification Failure", kVerificationCode);
    AppendReport("Side \tColor\tDelta \tPixel\tReference\tValue\tVerify\tValue");
    AppendReport(format("%-5s\t%-5s\t%6.2f%%\t%5d\t%9d\t%5d\t%6d\t%5d", sideWord.c_str(), ColourName(overall.plane),
                        overall.delta, overall.pixel, overall.reference, overall.referenceValue, overall.verify,
                        overall.verifyValue));
    return 2;
}

uint32_t CImageSource::CalibrationStep() {
    const uint32_t entryState = calibrationState;
    const bool first = g_search.firstPass;
    const auto enter = [&](uint32_t state, uint32_t outcome) {
        calibrationState = state;
        stepOutcome = outcome;
        g_search.firstPass = true;
        if (state == 1 || state == 2 || state == 5 || state == 6) stepCounter = 0;
    };
    const auto stay = [&](uint32_t outcome) {
        stepOutcome = outcome;
        g_search.firstPass = false;
    };
    const auto fail = [&] {
        stepOutcome = kFailed;
        calibrationState = 0;
        g_search.firstPass = false;
    };
    const auto highs = [&](std::array<uint16_t, 6>& pulses, uint16_t value) {
        for (int c = 0; c < 3; ++c) pulses[2 * c + 1] = value;
    };
    switch (calibrationState) {
    case 0: {
        stepCounter = 0;
        CalibrationErrorCode = 0;
        for (int s = 0; s < kCameraSections; ++s) {
            gains[s] = IllumAdjustGain;
            offsets[s] = BlackDac;
        }
        setHighs(workingPulseWidths, MinDelay, 0);
        enter(1, kToOffset);
        break;
    }
    case 1:
        switch (AdjustOffset()) {
        case 0:
            setHighs(workingPulseWidths, MinDelay, 0);
            if (colourMode == 0)
                for (int c = 0; c < 3; ++c) std::memcpy(line(kRowBlack, c), line(kRowBlack, kColourGray), lineBytes);
            illuminationPulseWidth = IllumAdjustPulseWidth;
            colourStep = 0;
            g_search.previousLed = 0;
            if (colourMode == 0)
                workingPulseWidths[kRedHigh] = illuminationPulseWidth;
            else
                highs(workingPulseWidths, illuminationPulseWidth);
            enter(2, kToIllumination);
            break;
        case 1: stay(kToOffset); break;
        default: fail(); break;
        }
        break;
    case 2:
        switch (AdjustIllumination(first)) {
        case 0:
            setHighs(calibratedPulseWidths, MinDelay, illuminationPulseWidth);
            enter(5, kToColourBalance);
            break;
        case 1: stay(kToIllumination); break;
        default: fail(); break;
        }
        break;
    case 5:
        switch (ComputeColorBalance(first)) {
        case 0:
            workingPulseWidths = calibratedPulseWidths;
            if (colourMode == 0)
                enter(6, kToWhiteBalance);
            else
                enter(3, kToGain);
            break;
        case 1: stay(kToColourBalance); break;
        default: fail(); break;
        }
        break;
    case 6: {
        uint8_t span = 0;
        switch (ComputeWhiteBalance(first, &span)) {
        case 0: enter(3, kToGain); break;
        case 1:
            if (first)
                stay(kToWhiteBalance);
            else
                enter(5, kToColourBalance);
            break;
        default: fail(); break;
        }
        break;
    }
    case 3:
        switch (AdjustGain(first)) {
        case 0:
            if (first) {
                Print("\nAdjustments completed");
                enter(7, kToVerification);
            } else {
                calibratedPulseWidths = workingPulseWidths;
                highs(workingPulseWidths, 0);
                enter(4, kToOffset);
            }
            break;
        case 1: stay(kToGain); break;
        default: fail(); break;
        }
        break;
    case 4:
        switch (AdjustOffset()) {
        case 0:
            for (int c = 0; c < 3; ++c) workingPulseWidths[2 * c + 1] = calibratedPulseWidths[2 * c + 1];
            if (first) {
                Print("\nAdjustments completed");
                enter(7, kToVerification);
            } else {
                enter(3, kToGain);
            }
            break;
        case 1: stay(kToOffset); break;
        default: fail(); break;
        }
        break;
    case 7:
        stepOutcome = VerifyReference() == 0 ? kPassed : kFailed;
        calibrationState = 0;
        g_search.firstPass = false;
        break;
    default: fail(); break;
    }
    if (DebugLog != 0) {
        const std::string manager = device ? device->managerFolder() : std::string();
        const std::string name =
            manager + "\\bin\\" + SideWord() + (colourMode == 0 ? "_gray" : "_color") +
            format("_caldbg%04u_CS%02u_%02u.log", stepCounter, entryState, stepOutcome);
        if (WriteCalibrationLog(manager + "\\HVE\\CAL.INI", name, false) != 0) stepOutcome = kFailed;
    }
    ++stepCounter;
    return stepOutcome;
}

int CImageSource::WriteCalibrationLog(const std::string& ini, const std::string& log, bool echo) {
    int result = 0;
    std::string text;
    {
        std::ifstream in(platform::resolvePath(ini), std::ios::binary);
        if (in) {
            text.assign(std::istreambuf_iterator<char>(in), {});
            text = text.substr(0, text.find('\0'));
        } else {
            ReportError("Error reading INI file " + ini, kIniReadCode);
            result = 1;
        }
    }
    std::FILE* f = std::fopen(platform::resolvePath(log).c_str(), "w");
    if (f == nullptr) {
        ReportError("Error writing calibration log file " + log, kLogWriteCode);
        return 1;
    }
    std::fputs(text.c_str(), f);
    std::fputs("\n\n\n#####################################################\n", f);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[16], clock[16];
    std::strftime(date, sizeof date, "%m/%d/%y", &local);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    std::fprintf(f, "%s\t\t%s\n", date, clock);
    std::fprintf(f, "\n\n%s", CalibrationReport.c_str());
    const std::vector<int> planes = colourMode == 0 ? std::vector<int>{0, 1, 2, kColourGray} : std::vector<int>{0, 1, 2};
    const int n = std::min<int>(sections, kCameraSections);
    for (int p : planes) {
        std::fprintf(f, "\n\n\nIllumination Color: %s", ColourName(p));
        uint8_t v[kCameraSections];
        const struct {
            const char* label;
            int row;
            bool minimum;
        } groups[] = {{"Min Black Pixel", kRowBlack, true},
                      {"Max Black Pixel", kRowBlack, false},
                      {"Min White Pixel", kRowWhite, true},
                      {"Max White Pixel", kRowWhite, false}};
        for (const auto& g : groups) {
            std::fputs("\n", f);
            if (g.minimum)
                SectionMinima(line(g.row, p), v);
            else
                SectionMaxima(line(g.row, p), v);
            for (int s = 0; s < n; ++s) std::fprintf(f, "\n%s: section %i, output %i = %u", g.label, s, 0, v[s]);
        }
    }
    std::fputs("\n\n\nLED Pulse Widths\nColor\tDelay\tHigh", f);
    for (int c = 0; c < 3; ++c)
        std::fprintf(f, "\n%5s\t%5d\t%4d", ColourName(c), workingPulseWidths[2 * c] & delayMask,
                     workingPulseWidths[2 * c + 1]);
    std::fputs("\n", f);
    PrintGainOffset(f);
    std::fprintf(f, "\n\nBottom Pixel = %d", BottomPixel);
    std::fprintf(f, "\nTop Pixel = %d", TopPixel);
    std::fprintf(f, "\nField Of View = %d", TopPixel - BottomPixel + 1);
    if (colourMode == 0)
        std::fputs("\nPixel\tSection\tOutput\tBlack\tRed\tGreen\tBlue\tWhite\tWhite_Span", f);
    else
        std::fputs("\nPixel\tSection\tOutput\tBlack\tRed\tGreen\tBlue\tRed_Span\tGreen_Span\tBlue_Span", f);
    for (int s = 0; s < n; ++s) {
        for (int k = 0; k < pixelsPerSection; ++k) {
            const uint32_t x = static_cast<uint32_t>(s) * pixelsPerSection + static_cast<uint32_t>(k);
            if (x >= lineBytes) break;
            if (colourMode == 0)
                std::fprintf(f, "\n%5d\t%7d\t%6d\t%5d\t%3d\t%5d\t%4d\t%5d\t%10d", x, s, 0, line(kRowBlack, kColourGray)[x],
                             line(kRowWhite, 0)[x], line(kRowWhite, 1)[x], line(kRowWhite, 2)[x],
                             line(kRowWhite, kColourGray)[x], line(kRowSpan, kColourGray)[x]);
            else
                std::fprintf(f, "\n%5d\t%7d\t%6d\t%5d\t%3d\t%5d\t%4d\t%8d\t%10d\t%9d", x, s, 0, line(kRowBlack, 0)[x],
                             line(kRowWhite, 0)[x], line(kRowWhite, 1)[x], line(kRowWhite, 2)[x],
                             line(kRowSpan, 0)[x], line(kRowSpan, 1)[x], line(kRowSpan, 2)[x]);
        }
    }
    if (std::fclose(f) != 0) result = 1;
    if (echo) Print("\n" + CalibrationReport + "\n");
    return result;
}

int CImageSource::WriteCalibrationResults(const std::string& ini) {
    if (colourMode > 1) return 255;
    const std::string section = GetClassName();
    const std::string prefix = SideWord() + (colourMode == 0 ? "Gray" : "Color");
    static constexpr const char* kPulseKeys[6] = {"RedDelayPulseWidth",   "RedHighPulseWidth",  "GreenDelayPulseWidth",
                                                  "GreenHighPulseWidth", "BlueDelayPulseWidth", "BlueHighPulseWidth"};
    bool ok = true;
    const auto put = [&](const std::string& key, long value) {
        ok = platform::ini::writeString(section, prefix + key, std::to_string(value), ini) && ok;
    };
    for (int i = 0; i < 6; ++i) put(kPulseKeys[i], workingPulseWidths[i]);
    iniPulseWidths = workingPulseWidths;
    for (int s = 0; s < kCameraSections; ++s) put("Gain" + std::to_string(s), gains[s]);
    for (int s = 0; s < kCameraSections; ++s) put("Offset" + std::to_string(s), offsets[s]);
    put("CalIniReadFromFlash", runtimeIniFromFlash);
    put("DesiredNormWhite", DesiredNormWhite);
    return ok ? 0 : 1;
}

uint32_t RunCalibration(CImageSource& s) {
    const std::string manager = s.device ? s.device->managerFolder() : std::string();
    const std::string calIni = manager + "\\HVE\\CAL.INI";
    const std::string calErrIni = manager + "\\HVE\\CALERR.INI";
    const std::string logBase = manager + "\\bin\\" + s.SideWord() + (s.colourMode == 0 ? "_gray" : "_color");
    s.CalibrationErrorCode = 0;
    s.calibrationState = 0;
    s.CalibrationReport.clear();
    g_search = SearchState{};
    s.CreateWorkImage();
    const uint32_t perCapture = s.colourMode == 0 ? 1 : 3;
    std::vector<uint8_t> lines(static_cast<std::size_t>(perCapture) * s.lineBytes);
    const auto deviceFailure = [&](const char* what, const TcResult& r) {
        s.ReportError(format("Calibration Error: %s\n\tResult =%3u, Exception =%3u, Secondary =%3u", what, r.result,
                             r.exceptionType, r.secondary),
                      kDeviceCode);
    };
    const auto capture = [&](int row) {
        TcResult r;
        s.CaptureLines(lines.data(), r, s.captureBuffer(), kCalibrationSampleLines);
        if (r.failed()) {
            deviceFailure("Capture Scan Failed", r);
            return false;
        }
        storeCapture(s, lines, row);
        return true;
    };
    uint32_t outcome = kOutcomeFailed;
    for (uint32_t steps = 0;; ++steps) {
        if (steps >= kCalibrationStepLimit) {
            s.ReportError("Calibration Error: Iteration Limit Exceeded", kIterationLimitCode);
            outcome = kOutcomeFailed;
            break;
        }
        outcome = s.CalibrationStep();
        if (outcome == kOutcomePassed || outcome == kOutcomeFailed) break;
        uint8_t levels[kLevelsRecordBytes];
        s.GetGainsOffsets(levels, false);
        const TcResult r = SendLevels(s, s.workingPulseWidths, s.colourMode != 0, 0, levels, 0, 0);
        if (r.failed()) {
            deviceFailure("Set Camera Levels Failed", r);
            outcome = kOutcomeFailed;
            break;
        }
        if (s.device) s.device->wait(kLevelsWaitMs);
        bool captured = capture(kRowCapture);
        // Verification compares three samples of the reference.
        if (captured && s.calibrationState == 7) captured = capture(kRowSample2) && capture(kRowSample3);
        if (!captured) {
            outcome = kOutcomeFailed;
            break;
        }
    }
    if (outcome == kOutcomeFailed) s.calibrationState = 0;
    if (outcome == kOutcomePassed) {
        s.Print(format("\nGenerating %s %s normalization table%s", s.side == 2 ? "rear" : "front",
                       s.colourMode == 0 ? "grayscale" : "color", s.colourMode == 0 ? "" : "s"));
        int localError = 0;
        const uint8_t savedExisting = s.UseExistingNormTables;
        s.UseExistingNormTables = 0;
        if (s.GenerateNormTables(s.colourMode) != 0) localError = 7;
        s.UseExistingNormTables = savedExisting;
        const TcResult saved = SaveCalibrationToFlash(s);
        if (saved.failed()) {
            s.ReportError(format("Calibration Error: Unable To Save Calibration Data To The Transport\n\tResult "
                                 "=%3u, Exception =%3u, Secondary =%3u",
                                 saved.result, saved.exceptionType, saved.secondary),
                          kDeviceCode);
            if (localError == 0) localError = 9;
        }
        const bool failed = localError != 0 || s.CalibrationErrorCode != 0;
        const std::string log = logBase + (failed ? "err" : "") + ".log";
        s.Print(format("\nWriting calibration report to %s", log.c_str()));
        bool written = s.WriteCalibrationLog(calIni, log, true) == 0;
        if (written) written = s.WriteCalibrationResults(calIni) == 0;
        outcome = written && !failed && s.CalibrationErrorCode == 0 ? kOutcomePassed : kOutcomeFailed;
    } else {
        s.WriteCalibrationLog(calIni, logBase + "err" + ".log", true);
        s.WriteCalibrationResults(calErrIni);
    }
    s.workImage.reset();
    return outcome;
}

}  // namespace kvmgr
