#include "managers/imaging/deskew.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "managers/imaging/doc_edges.h"

namespace kvmgr {

namespace {

constexpr int kFractionBits = 11;
constexpr int32_t kOne = 1 << kFractionBits;
constexpr int32_t kEdgeCheckStart = 1024;
constexpr int32_t kWidthSampleFirst = 300, kWidthSampleStep = 100, kWidthSampleLast = 1000;
constexpr int32_t kWidthAllowance = 10;

int32_t roundAway(double v) { return static_cast<int32_t>(v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5)); }

}  // namespace

int32_t FitLine(const double* x, const double* y, int n, double* residual, double* slope) {
    if (n < 3 || n >= kMaxFitPoints) return kFitRefused;
    double sxx = 0, sx = 0, sxy = 0, sy = 0;
    for (int i = 0; i < n; ++i) {
        sxx += x[i] * x[i];
        sx += x[i];
        sxy += x[i] * y[i];
        sy += y[i];
    }
    // [sxx sx | sxy; sx n | sy], partial pivoting on the first column.
    double m[2][3] = {{sxx, sx, sxy}, {sx, static_cast<double>(n), sy}};
    if (std::fabs(m[1][0]) > std::fabs(m[0][0])) std::swap(m[0], m[1]);
    double c1 = 0, c0 = 0;
    if (m[0][0] != 0) {
        const double f = m[1][0] / m[0][0];
        for (int k = 0; k < 3; ++k) m[1][k] -= f * m[0][k];
        c0 = m[1][1] != 0 ? m[1][2] / m[1][1] : 0;
        c1 = (m[0][2] - m[0][1] * c0) / m[0][0];
    }
    double r = 0;
    for (int i = 0; i < n; ++i) {
        const double d = y[i] - (c0 + c1 * x[i]);
        r += d * d;
    }
    if (residual) *residual = r / n;
    if (slope) *slope = c1;
    return roundAway(1000 * std::atan(c1));
}

int16_t MeasureSkew(const int32_t* p, int32_t n, int32_t step, int32_t first, double* residual, double* slope,
                    int32_t* angle) {
    int32_t a = kFitRefused;
    if (n > 0 && n <= kMaxFitPoints) {
        std::vector<int32_t> sorted(p, p + n);
        std::sort(sorted.begin(), sorted.end());
        const int32_t median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) >> 1;
        int64_t sum = 0;
        for (int32_t i = 0; i < n; ++i) sum += std::abs(p[i] - median);
        const int64_t D = std::max<int64_t>(3, sum / n);
        std::vector<double> x, y;
        for (int32_t i = 0; i < n; ++i)
            if (std::abs(p[i] - median) <= 2 * D) {
                x.push_back(first + static_cast<double>(step) * i);
                y.push_back(p[i]);
            }
        a = FitLine(x.data(), y.data(), static_cast<int>(x.size()), residual, slope);
    }
    if (angle) *angle = -a;
    return static_cast<int16_t>(roundAway(-a * 180.0 / 314.15));
}

int RotateToDeskew(const uint8_t* src, uint8_t* dst, FrameRecord& f, const uint16_t* near, const uint16_t* far,
                   int32_t limit, int32_t minimum, double* angleDegrees, double s1, double s2, int32_t sourceLines,
                   std::size_t destinationBytes) {
    (void)limit;
    const double theta1 = std::atan(s1), theta2 = std::atan(s2);
    const double degrees = theta1 * kDegreesPerRadian;
    if (angleDegrees) *angleDegrees = degrees;
    const int32_t W = f.work[kFrameLineLength];
    const int32_t R = f.work[kFrameResolution];
    int32_t lower = std::min(f.work[kFrameLowerLine], f.work[kFrameUpperLine]);
    int32_t upper = std::max(f.work[kFrameLowerLine], f.work[kFrameUpperLine]);
    if (W <= 0 || R <= 0 || sourceLines <= 0 || src == nullptr || dst == nullptr) return kTooSkewed;
    lower = std::clamp(lower, 0, sourceLines - 1);
    upper = std::clamp(upper, lower, sourceLines - 1);

    // A document edge that runs nearer the track than the frame says near its
    // start moves the frame's first column.
    if (near != nullptr && far != nullptr) {
        int32_t smallest = kEdgeCheckStart, at = -1;
        for (int32_t line = lower + 3; line < std::min(lower + R, sourceLines); ++line)
            if (near[line] < smallest) {
                smallest = near[line];
                at = line;
            }
        int32_t widest = 0;
        for (int32_t line = kWidthSampleFirst; line < upper && line <= kWidthSampleLast && line < sourceLines;
             line += kWidthSampleStep)
            widest = std::max(widest, static_cast<int32_t>(far[line]) - near[line]);
        if (at >= 0 && smallest > f.firstColumn && far[at] - near[at] > widest - kWidthAllowance)
            f.firstColumn = smallest;
    }

    if (std::fabs(degrees) <= minimum / 10.0) return kBelowMinimum;
    if (std::fabs(degrees) >= kMaxDeskewDegrees || std::fabs(theta2 * kDegreesPerRadian) >= kMaxDeskewDegrees)
        return kTooSkewed;

    // The document's own rectangle inside its skewed frame, kept about the
    // frame's centre.
    const double c = std::cos(theta1), s = std::sin(std::fabs(theta1));
    const double t = upper - lower, w = std::max(0, f.lastColumn - f.firstColumn);
    const double det = c * c - s * s;
    const double length = det > 0 ? std::max(0.0, (t * c - w * s) / det) : t;
    const double across = det > 0 ? std::max(0.0, (w * c - t * s) / det) : w;
    const double cy = (lower + upper) / 2.0, cx = (f.firstColumn + f.lastColumn) / 2.0;
    const int32_t docTop = static_cast<int32_t>(cy - length / 2), docBottom = static_cast<int32_t>(cy + length / 2);
    const int32_t firstLine = std::max(0, docTop - kLinesAboveDocument);
    const int32_t lastLine = docBottom + R / 10;
    const int32_t lastColumn = std::min(W - 1, static_cast<int32_t>(cx + across / 2) + 4 * (R / 10));
    const int32_t lines = lastLine - firstLine + 1;
    if (lines <= 0 || lastColumn < 0 ||
        (static_cast<std::size_t>(lines) + kLinesAboveDocument) * static_cast<std::size_t>(W) > destinationBytes)
        return kTooSkewed;

    // Output (column x, line y) comes from source centre + R(a)(out - centre),
    // a the skew of the leading edge; stepped in 1/2048 pixel.
    const double a = -theta1;
    const int32_t cosA = static_cast<int32_t>(std::cos(a) * kOne), sinA = static_cast<int32_t>(std::sin(a) * kOne);
    for (int32_t j = 0; j < lines; ++j) {
        uint8_t* out = dst + static_cast<std::size_t>(j) * W;
        const double dy = firstLine + j - cy, dx0 = -cx;
        int64_t sx = static_cast<int64_t>((cx + std::cos(a) * dx0 - std::sin(a) * dy) * kOne);
        int64_t sy = static_cast<int64_t>((cy + std::sin(a) * dx0 + std::cos(a) * dy) * kOne);
        for (int32_t x = 0; x <= lastColumn; ++x, sx += cosA, sy += sinA) {
            const int64_t ix = sx >> kFractionBits, iy = sy >> kFractionBits;
            uint8_t v = 0;
            if (ix >= 0 && iy >= 0 && ix + 1 < W && iy + 1 < sourceLines) {
                const int64_t fx = sx & (kOne - 1), fy = sy & (kOne - 1);
                const uint8_t* p = src + static_cast<std::size_t>(iy) * W + ix;
                const int64_t pa = p[0], pb = p[1], pc = p[W], pd = p[W + 1];
                v = static_cast<uint8_t>(((pa * (kOne - fy) + pc * fy) * (kOne - fx) + (pb * (kOne - fy) + pd * fy) * fx) >>
                                         (2 * kFractionBits));
            }
            out[x] = v;
        }
        if (lastColumn + 1 < W) std::memset(out + lastColumn + 1, kDeskewBackground, static_cast<std::size_t>(W - lastColumn - 1));
    }
    std::memset(dst + static_cast<std::size_t>(lines) * W, kDeskewBackground,
                static_cast<std::size_t>(kLinesAboveDocument) * W);

    f.lastColumn = lastColumn;
    f.firstColumn = 0;
    f.work[kFrameLowerLine] = 0;
    f.work[kFrameUpperLine] = lines - 1;
    f.work[kFrameLineLength] = W;
    return kRotated;
}

void InstallDeskewOperations() {
    SetDeskewOperations({MeasureSkew, RotateToDeskew});
}

}  // namespace kvmgr
