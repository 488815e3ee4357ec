#include "managers/imaging/image_source.h"

#include "managers/imaging/camera_kinds.h"
#include "platform/debug_output.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace kvmgr {

namespace {

constexpr double kGrayDefaultSpeed = 25.7133;    // inches per second
constexpr double kColourDefaultSpeed = 16.4127;
constexpr uint32_t kColourLinesPerLine = 3;      // each colour line is lit once per LED
constexpr uint16_t kPulseMargin = 2;             // counts besides the overhead
constexpr uint16_t kRedHighDefault = 31, kGreenHighDefault = 36, kBlueHighDefault = 26;
constexpr int32_t kBaseLineCapacity = 1296;
constexpr double kBaseMaxLengthInches = 12.2;

std::atomic<uint32_t> g_hardwareLevel{0};

}  // namespace

void SetCameraHardwareLevel(uint32_t level) { g_hardwareLevel.store(level, std::memory_order_relaxed); }
uint32_t CameraHardwareLevel() { return g_hardwareLevel.load(std::memory_order_relaxed); }

CImageSource::CImageSource() {
    allocateLines();
    allocateCaptureAndGainBias(kGainBiasBytes);
    SetLineSpeed(kGrayDefaultSpeed, false);
    SetLineSpeed(kColourDefaultSpeed, true);
    iniPulseWidths[kRedDelay] = MinDelay;
    iniPulseWidths[kRedHigh] = kRedHighDefault;
    iniPulseWidths[kGreenDelay] = static_cast<uint16_t>(iniPulseWidths[kRedDelay] + kRedHighDefault);
    iniPulseWidths[kGreenHigh] = kGreenHighDefault;
    iniPulseWidths[kBlueDelay] = static_cast<uint16_t>(iniPulseWidths[kGreenDelay] + kGreenHighDefault);
    iniPulseWidths[kBlueHigh] = kBlueHighDefault;
    gains.fill(0);
    offsets.fill(BlackDac);
    CalibrationReport.clear();
    AppendReport("No calibration requests");
}

CImageSource::~CImageSource() = default;

void CImageSource::allocateLines() {
    for (auto& row : lines_)
        for (auto& column : row) column = std::make_unique<uint8_t[]>(lineBytes);
}

void CImageSource::allocateCaptureAndGainBias(std::size_t gainBiasBytes) {
    captureBufferSize = lineBytes * kCaptureLines;
    captureBuffer_ = std::make_unique<uint8_t[]>(captureBufferSize);
    gainBias_ = std::make_unique<uint8_t[]>(gainBiasBytes);
}

// ---- Slots of this base -------------------------------------------------------------------

bool CImageSource::GetLevelsFlag() { return levelsFlag != 0; }

void CImageSource::PrintGainOffset(std::FILE* file) {
    if (!file) return;
    std::fprintf(file, "\nSection\tGain\tOffset");
    for (int s = 0; s < sections && s < kCameraSections; ++s)
        std::fprintf(file, "\n%7u\t%4u\t%6d", static_cast<unsigned>(s), static_cast<unsigned>(gains[s]), offsets[s]);
}

void CImageSource::GetGainsOffsets(uint8_t* record, bool swap) {
    const bool turn = swap && side == 1;
    for (int i = 0; i < kCameraSections; ++i) {
        const int s = turn ? kCameraSections - 1 - i : i;
        record[i] = gains[s];
        record[kCameraSections + i] = static_cast<uint8_t>(offsets[s]);
    }
}

void CImageSource::SetGains(const uint8_t* record, bool swap) {
    const bool turn = swap && side == 1;
    for (int i = 0; i < kCameraSections; ++i) gains[turn ? kCameraSections - 1 - i : i] = record[i];
}

void CImageSource::SetOffsets(const uint8_t* record, bool swap) {
    const bool turn = swap && side == 1;
    for (int i = 0; i < kCameraSections; ++i)
        offsets[turn ? kCameraSections - 1 - i : i] = record[kCameraSections + i];
}

uint32_t CImageSource::GetCaptureBufferSize() { return captureBufferSize; }
void CImageSource::SetHardwareLevel(uint32_t level) { hardwareLevel = level; }
bool CImageSource::IsKindOf(std::string_view name) { return name == "CImageSource"; }
uint32_t CImageSource::GetLineBytes() { return lineBytes; }
TcResult CImageSource::GetLastResult() { return lastResult_; }
std::string CImageSource::GetClassName() { return "W CIS Parameters"; }
void CImageSource::SetLevelsFlag(uint8_t) { levelsFlag = 1; }

uint16_t CImageSource::PulseWidthForSpeed(double speed, bool colour) {
    // A stopped, backward or unknown speed has no period: the longest pulse.
    if (!(speed > 0)) return pulseCeiling;
    const double n = static_cast<double>(resolution) * (colour ? kColourLinesPerLine : 1);
    const double counts = std::trunc(1.0 / (n * speed) / tick + 0.5);
    const double result = counts - pulseOverhead - kPulseMargin;
    if (result <= 0) return 0;
    return static_cast<uint16_t>(std::min<double>(result, pulseCeiling));
}

void CImageSource::SetLineSpeed(double speed, bool colour) {
    if (colour) {
        colourTrackSpeed = speed;
        MaxPulseWidthColor = PulseWidthForSpeed(speed, true);
    } else {
        grayTrackSpeed = speed;
        MaxPulseWidthGray = PulseWidthForSpeed(speed, false);
    }
}

std::unique_ptr<CDocImage> CImageSource::NewDocImage(bool front, bool mirror, int32_t horizontal, int32_t grey,
                                                     bool colour, uint8_t, int32_t vertical) {
    return std::make_unique<CDocImage>(front, mirror, horizontal, grey, static_cast<uint16_t>(kBaseLineCapacity),
                                       kBaseMaxLengthInches, colour, vertical);
}

std::unique_ptr<CDocImage> CImageSource::NewDocImageFromBuffer(const uint8_t* raw, int32_t lines, int32_t length,
                                                               bool front, bool mirror, int32_t horizontal,
                                                               int32_t grey, bool colour, int32_t vertical,
                                                               bool* success) {
    return std::make_unique<CDocImage>(raw, lines, length, static_cast<uint16_t>(kBaseLineCapacity), front, mirror,
                                       horizontal, grey, colour, kBaseMaxLengthInches, vertical, success, 0x7u, 0u);
}

bool CImageSource::SetSide(uint32_t newSide) {
    side = newSide;
    const uint32_t level = hardwareLevel;
    const bool uvLevel = level == 4 || (level >= 30 && level <= 34) || (level >= 105 && level <= 114);
    if (uvLevel || ((IsUvImageFitted(level) || IsIrImageFitted(level)) && IsUvOverlayFitted(level))) {
        ColorBalanceCoefficientRed = 0;
        ColorBalanceCoefficientGreen = side == 1 ? 500 : 1000;
        ColorBalanceCoefficientBlue = side == 1 ? 1000 : 0;
    } else if (IsUvCapableLevel(level, true)) {
        ColorBalanceCoefficientRed = 0;
        ColorBalanceCoefficientGreen = 1000;
        ColorBalanceCoefficientBlue = 0;
    }
    return true;
}

CDocImage* CImageSource::CreateWorkImage() {
    workImage.reset();
    workImage = NewDocImage(side == 1, side == 1, 300, 256, colourMode != 0, 1, 0);
    return workImage.get();
}

bool CImageSource::IncrementOffset(int s) {
    if (s < 0 || s >= kCameraSections || offsets[s] == MaxOffset) return false;
    ++offsets[s];
    return true;
}

bool CImageSource::DecrementOffset(int s) {
    if (s < 0 || s >= kCameraSections || offsets[s] == MinOffset) return false;
    --offsets[s];
    return true;
}

void CImageSource::CopyWorkBuffers() {
    if (colourMode == 0) {
        std::memcpy(line(kRowWhite, kColourGray), line(kRowCapture, kColourGray), lineBytes);
    } else {
        for (int c = 0; c < 3; ++c) std::memcpy(line(kRowWhite, c), line(kRowCapture, c), lineBytes);
    }
}

// ---- Not virtual ---------------------------------------------------------------------------

void CImageSource::AppendReport(std::string_view text) {
    CalibrationReport.append(text);
    CalibrationReport.push_back('\n');
}

void CImageSource::ReportError(std::string_view text, uint32_t code) {
    AppendReport(text);
    if (CalibrationErrorCode == 0) CalibrationErrorCode = code;
}

void CImageSource::Print(std::string_view text) {
    if (device)
        device->print(text);
    else
        platform::debugOutput(text);
}

uint32_t CImageSource::FirstPixel() const { return BottomPixel; }

uint32_t CImageSource::LastPixel() const {
    const uint32_t end = std::min<uint32_t>(uint32_t{TopPixel} + 1, lineBytes);
    return std::max<uint32_t>(end, BottomPixel);
}

void CImageSource::AverageLines(uint32_t n, const uint8_t* lines, uint32_t bytes, uint8_t* out) {
    if (out == nullptr) return;
    if (n == 1) {
        std::memcpy(out, lines, bytes);
        return;
    }
    if (n == 0) return;
    std::vector<uint32_t> sums(bytes, 0);
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < bytes; ++x) sums[x] += lines[static_cast<std::size_t>(y) * bytes + x];
    for (uint32_t x = 0; x < bytes; ++x) out[x] = static_cast<uint8_t>(sums[x] / n);
}

uint8_t CImageSource::MeanSpan(const uint8_t* span) const {
    const uint32_t first = FirstPixel(), end = LastPixel();
    if (end <= first) return 0;
    const uint32_t n = end - first;
    uint32_t sum = 0;
    for (uint32_t x = first; x < end; ++x) sum += span[x];
    return static_cast<uint8_t>((2 * sum + n) / (2 * n));
}

void CImageSource::MeasureNormWhite() {
    if (colourMode == 0) {
        DesiredNormWhite = SectionMaxima(line(kRowWhite, kColourGray), nullptr);
        return;
    }
    uint8_t m = 0;
    for (int c = 0; c < 3; ++c) m = std::max(m, SectionMaxima(line(kRowWhite, c), nullptr));
    DesiredNormWhite = m;
}

void CImageSource::CaptureLines(uint8_t* out, TcResult& result, uint8_t* buffer, uint16_t n) {
    const uint32_t f = colourMode == 1 ? 3 : 1;
    std::memset(out, 0, static_cast<std::size_t>(f) * lineBytes);
    result = TcResult{};
    const uint32_t total = f * n;
    if (total > kCaptureLines || (colourMode != 0 && colourMode != 1) || device == nullptr) {
        result.fail(TcExceptionType::BadRequest, 2);
        return;
    }
    const auto keep = [&](const TcResult& step) {
        if (step.failed()) result.fail(static_cast<TcExceptionType>(step.exceptionType), step.secondary);
    };
    keep(device->requestScanLines(static_cast<uint16_t>(side), static_cast<uint16_t>(total)));
    if (result.failed()) return;
    const std::size_t bytes = static_cast<std::size_t>(total) * lineBytes;
    for (std::size_t at = 0; at < bytes && !result.failed(); at += kScanReadChunk) {
        const std::size_t piece = std::min(kScanReadChunk, bytes - at);
        keep(device->readScanLines(at == 0, std::span<uint8_t>(buffer + at, piece)));
    }
    if (result.failed()) {
        std::memset(out, 0, static_cast<std::size_t>(f) * lineBytes);
        return;
    }
    CDocImage* image = workImage ? workImage.get() : CreateWorkImage();
    const auto lines = static_cast<int32_t>(total);
    const auto width = static_cast<int32_t>(lineBytes);
    if (image == nullptr || !image->SetPlaneData(buffer, kSlotWhite, lines, width)) {
        result.fail(TcExceptionType::BadRequest, 2);
        return;
    }
    if (!IsLineInterleavedColour(colourMode != 0))
        image->DeInterlace(sections, width / std::max<int>(sections, 1));
    std::vector<uint8_t> plane(bytes);
    if (colourMode == 0) {
        image->CopyPlaneOut(kSlotWhite, plane.data());
        AverageLines(n, plane.data(), lineBytes, out);
        return;
    }
    image->CreateColorPels(false);
    for (int c = 0; c < 3; ++c) {
        image->CopyPlaneOut(c, plane.data());
        AverageLines(n, plane.data(), lineBytes, out + static_cast<std::size_t>(c) * lineBytes);
    }
}

uint8_t CImageSource::SectionMaxima(const uint8_t* l, uint8_t* perSection) const {
    uint8_t m[kCameraSections] = {0, 0, 0};
    const uint32_t top = std::min<uint32_t>(TopPixel, lineBytes - 1);
    for (uint32_t x = BottomPixel; x <= top; ++x) {
        const uint32_t s = std::min<uint32_t>(x / std::max<uint16_t>(pixelsPerSection, 1), kCameraSections - 1);
        m[s] = std::max(m[s], l[x]);
    }
    if (perSection) std::copy(m, m + kCameraSections, perSection);
    return std::max({m[0], m[1], m[2]});
}

uint8_t CImageSource::SectionMinima(const uint8_t* l, uint8_t* perSection) const {
    uint8_t m[kCameraSections] = {255, 255, 255};
    const uint32_t top = std::min<uint32_t>(TopPixel, lineBytes - 1);
    for (uint32_t x = BottomPixel; x <= top; ++x) {
        const uint32_t s = std::min<uint32_t>(x / std::max<uint16_t>(pixelsPerSection, 1), kCameraSections - 1);
        m[s] = std::min(m[s], l[x]);
    }
    if (perSection) std::copy(m, m + kCameraSections, perSection);
    return std::min({m[0], m[1], m[2]});
}

void CImageSource::ComputeSpanLine(int c) {
    if (c < 0 || c >= kCameraColumns) return;
    uint8_t* span = line(kRowSpan, c);
    const uint8_t* black = line(kRowBlack, c);
    const uint8_t* white = line(kRowWhite, c);
    std::memset(span, 0, lineBytes);
    const uint32_t top = std::min<uint32_t>(TopPixel, lineBytes - 1);
    for (uint32_t x = BottomPixel; x <= top; ++x)
        span[x] = black[x] < white[x] ? static_cast<uint8_t>(white[x] - black[x]) : 0;
}

}  // namespace kvmgr
