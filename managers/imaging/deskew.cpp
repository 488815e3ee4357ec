#include "managers/imaging/deskew.h"

#include <algorithm>
#include <array>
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

namespace {

// The rotation's corrections, in radians unless named otherwise.
constexpr int32_t kPrePasses = 20;
constexpr int32_t kPrePassLineStep = 128;
constexpr double kPrePassReduction = 0.005;
constexpr int32_t kCorrectionsPerFailedPass = 6;
constexpr double kCorrectionStep = 0.001;
constexpr int32_t kCorrectionHold = 16;  // lines between two corrections, and the first hold with corrections
constexpr int32_t kLookAheadLines = 128;
constexpr double kNudgeStep = 0.0003125;
constexpr int32_t kNudgeHold = 32;
constexpr int32_t kNudgeFollowUps = 15;
constexpr double kSwitchInches = 1.1;  // the trailing end's turn starts this far before the limit
constexpr double kRampInches = 0.4;
constexpr double kRampDeadBand = 0.00001;
constexpr double kRampShiftPerRadian = 200000;  // 1/2048 pixel a line, per radian of the ramp step

struct Point {
    int32_t column, line;
};

// Cosine and sine of −φ in 1/2048, as the stepping uses them.
struct Stepping {
    int32_t cosine, sine;
    explicit Stepping(double phi)
        : cosine(static_cast<int32_t>(std::cos(-phi) * kOne)), sine(static_cast<int32_t>(std::sin(-phi) * kOne)) {}
    // One output line down moves the source position by (−sin, cos) of −φ.
    int64_t lineColumn() const { return -sine; }
    int64_t lineLine() const { return cosine; }
};

// The source position (1/2048 pixel, relative to the first column and the
// lower document line) of output column 0 on rotated line y.
std::array<int64_t, 2> startOf(const DeskewPlan& plan, double theta, double y) {
    const double v = y - plan.pivotLine;
    return {static_cast<int64_t>((plan.pivotColumn + v * std::sin(theta)) * kOne),
            static_cast<int64_t>((plan.pivotLine + v * std::cos(theta)) * kOne)};
}

// Where the output's first column passes the pivot line (source columns
// relative to the first column). The document's near side runs s1 columns a
// line and the recorded near edges of its middle half place it, whatever the
// edge check made of the first column. Paper beyond it (a tab) on at least a
// tenth of an inch of lines moves the start out to the tab, so that nothing
// of it is cut; shorter reaches (a speck on the track) are left to the
// rotation's corrections.
struct NearSide {
    double side = 0, start = 0;
};

NearSide nearSideAtPivot(const FrameRecord& f, double s1, const uint16_t* near, int32_t sourceLines, int32_t lower,
                         int32_t t, int32_t pivotLine) {
    const auto offset = [&](int32_t y) { return near[y] - s1 * (y - lower - pivotLine) - f.firstColumn; };
    std::vector<double> offsets;
    for (int32_t y = std::max(0, lower + t / 4); y <= lower + 3 * t / 4 && y < sourceLines; ++y)
        offsets.push_back(offset(y));
    if (offsets.empty()) return {};
    const auto middle = offsets.begin() + static_cast<std::ptrdiff_t>(offsets.size() / 2);
    std::nth_element(offsets.begin(), middle, offsets.end());
    NearSide n{*middle, *middle};
    offsets.clear();
    for (int32_t y = std::max(0, lower); y <= lower + t && y < sourceLines; ++y) offsets.push_back(offset(y));
    const std::size_t reach = static_cast<std::size_t>(std::max(1, f.work[kFrameResolution] / 10));
    if (offsets.size() > reach) {
        const auto outer = offsets.begin() + static_cast<std::ptrdiff_t>(reach);
        std::nth_element(offsets.begin(), outer, offsets.end());
        n.start = std::min(n.side, std::floor(*outer));
    }
    return n;
}

// True when the rotation, starting output line k at `column` (whole source
// pixels), would begin inside the paper of source line `line`.
bool cutsNearEdge(const uint16_t* near, int32_t sourceLines, int64_t column, int64_t line) {
    return line >= 0 && line < sourceLines && static_cast<int64_t>(near[line]) + 1 < column;
}

}  // namespace

DeskewPlan PlanDeskew(const FrameRecord& f, double s1, const uint16_t* near, int32_t sourceLines) {
    DeskewPlan plan;
    const double theta1 = std::atan(s1);
    const int32_t R = f.work[kFrameResolution], W = f.work[kFrameLineLength];
    const int32_t lower = std::min(f.work[kFrameLowerLine], f.work[kFrameUpperLine]);
    const double t = std::abs(f.work[kFrameUpperLine] - f.work[kFrameLowerLine]);
    const double w = std::max(0, f.lastColumn - f.firstColumn);
    // The document's own rectangle: its long sides run t − a lines and
    // o × (t − a) columns, its ends w − o × (t − a) columns.
    const double o = std::fabs(s1);
    const double a = o < 1 ? std::clamp(t - (t - o * w) / (1 - o * o), 0.0, t) : 0.0;
    const int32_t T = static_cast<int32_t>(t), Wd = static_cast<int32_t>(w);
    const int32_t along = static_cast<int32_t>(t - a);
    const int32_t alongColumns = static_cast<int32_t>(o * (t - a));
    const int32_t across = std::max(0, static_cast<int32_t>(w - o * (t - a)));
    // Corners: leading near, leading far, trailing near, trailing far.
    Point leadNear, leadFar, trailNear, trailFar, pivot;
    if (s1 > 0) {
        leadNear = {0, T - along};
        leadFar = {across, 0};
        trailNear = {alongColumns, T};
        trailFar = {Wd, along};
        pivot = leadNear;
    } else {
        leadNear = {alongColumns, 0};
        leadFar = {Wd, T - along};
        trailNear = {0, along};
        trailFar = {across, T};
        pivot = trailNear;
    }
    const double c = std::cos(theta1), s = std::sin(theta1);
    const auto turned = [&](Point p) {
        const double u = p.column - pivot.column, v = p.line - pivot.line;
        return Point{pivot.column + static_cast<int32_t>(u * c - v * s), pivot.line + static_cast<int32_t>(u * s + v * c)};
    };
    const Point ln = turned(leadNear), lf = turned(leadFar), tn = turned(trailNear), tf = turned(trailFar);
    plan.pivotLine = pivot.line;
    // How far a tab moves the document away from the start of the line.
    int32_t tabColumns = 0;
    if (near != nullptr) {
        const NearSide side = nearSideAtPivot(f, s1, near, sourceLines, lower, T, pivot.line);
        plan.pivotColumn = side.start;
        tabColumns = static_cast<int32_t>(std::ceil(side.side - side.start));
    }
    // The leading edge may come before the lower line once turned; it is kept
    // (source line 0 bounds nothing here: the turn moves paper up).
    plan.firstLine = std::min(ln.line, lf.line);
    plan.documentLines = std::max(tn.line, tf.line) - plan.firstLine + 1;
    plan.lastLine = std::max(tn.line, tf.line) + R / 10;
    plan.lastColumn = std::min(W - 1, std::max(lf.column, tf.column) + tabColumns + 4 * (R / 10));
    plan.linesAbove = std::clamp(lower + plan.firstLine, 0, kLinesAboveDocument);
    if (near == nullptr) return plan;

    // Pre-pass: the first half of the document at a trial angle, from the
    // start the rotation will have; where a line would begin inside the
    // paper the angle comes down and the rotation gets corrections to spend.
    const auto first = startOf(plan, theta1, plan.firstLine);
    const int64_t originColumn = static_cast<int64_t>(f.firstColumn) * kOne, originLine = static_cast<int64_t>(lower) * kOne;
    double trial = theta1;
    for (int32_t pass = 0; pass < kPrePasses; ++pass) {
        const Stepping step(trial);
        bool failed = false;
        for (int32_t k = 0; k < plan.documentLines / 2 && !failed; k += kPrePassLineStep) {
            if (k <= R) continue;
            const int64_t column = (originColumn + first[0] + k * step.lineColumn()) >> kFractionBits;
            const int64_t line = (originLine + first[1] + k * step.lineLine()) >> kFractionBits;
            failed = cutsNearEdge(near, sourceLines, column, line);
        }
        if (!failed) break;
        ++plan.failedPasses;
        trial -= kPrePassReduction;
        plan.corrections += kCorrectionsPerFailedPass;
    }
    return plan;
}

int RotateToDeskew(const uint8_t* src, uint8_t* dst, FrameRecord& f, const uint16_t* near, const uint16_t* far,
                   int32_t limit, int32_t minimum, double* angleDegrees, double s1, double s2, int32_t sourceLines,
                   std::size_t destinationBytes) {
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

    // The document's rectangle comes from its frame as found: the edge check
    // below may move the first column to the near edge at the leading end,
    // which for a document skewed one way is not its near corner. Where the
    // near side lies, the recorded near edges tell.
    FrameRecord bounds = f;
    bounds.work[kFrameLowerLine] = lower;
    bounds.work[kFrameUpperLine] = upper;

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

    const DeskewPlan plan = PlanDeskew(bounds, s1, near, sourceLines);
    const int32_t lines = plan.linesAbove + plan.lastLine - plan.firstLine + 1;
    if (plan.documentLines <= 0 || plan.lastColumn < 0 ||
        (static_cast<std::size_t>(lines) + kLinesAboveDocument) * static_cast<std::size_t>(W) > destinationBytes)
        return kTooSkewed;

    // Source positions in 1/2048 pixel, absolute; output line j lies on
    // rotated line firstLine − linesAbove + j.
    const int64_t originColumn = static_cast<int64_t>(bounds.firstColumn) * kOne;
    const int64_t originLine = static_cast<int64_t>(lower) * kOne;
    const auto first = startOf(plan, theta1, plan.firstLine - plan.linesAbove);
    int64_t startColumn = originColumn + first[0], startLine = originLine + first[1];
    double phi = theta1;
    Stepping step(phi);
    const int64_t lastSource = static_cast<int64_t>(sourceLines) - 1;
    const int32_t S = static_cast<int32_t>(limit - kSwitchInches * R - plan.firstLine - lower);
    const int32_t rampLines = static_cast<int32_t>(std::ceil(kRampInches * R));
    double ramp = 0;
    int32_t rampLeft = 0;
    int32_t corrections = plan.corrections;
    int32_t hold = corrections > 0 ? kCorrectionHold : R, followUps = 0;
    for (int32_t j = 0; j < lines; ++j) {
        uint8_t* out = dst + static_cast<std::size_t>(j) * W;
        int64_t sx = startColumn, sy = startLine;
        for (int32_t x = 0; x <= plan.lastColumn; ++x, sx += step.cosine, sy += step.sine) {
            const int64_t ix = sx >> kFractionBits, iy = sy >> kFractionBits;
            uint8_t v = 0;
            if (ix >= 0 && iy >= 0 && ix + 1 < W && iy < lastSource) {
                const int64_t fx = sx & (kOne - 1), fy = sy & (kOne - 1);
                const uint8_t* p = src + static_cast<std::size_t>(iy) * W + static_cast<std::size_t>(ix);
                const int64_t pa = p[0], pb = p[1], pc = p[W], pd = p[W + 1];
                v = static_cast<uint8_t>(((pa * (kOne - fy) + pc * fy) * (kOne - fx) + (pb * (kOne - fy) + pd * fy) * fx) >>
                                         (2 * kFractionBits));
            }
            out[x] = v;
        }
        if (plan.lastColumn + 1 < W)
            std::memset(out + plan.lastColumn + 1, kDeskewBackground, static_cast<std::size_t>(W - plan.lastColumn - 1));

        // Along the document the angle follows its near edge and, towards the
        // trailing end, turns to the skew measured there.
        const int32_t k = j - plan.linesAbove;
        const double before = phi;
        if (k >= 0 && k < plan.documentLines) {
            if (k == S) {
                ramp = (-phi - theta2) / (kRampInches * R);
                rampLeft = rampLines;
            }
            if (followUps > 0) {
                --followUps;
                phi -= kNudgeStep;
            }
            if (k < S) {
                if (corrections > 0) {
                    if (k > hold) {
                        phi -= kCorrectionStep;
                        --corrections;
                        hold = k + kCorrectionHold;
                    }
                } else if (k > hold && k < S - kLookAheadLines && near != nullptr) {
                    const int64_t column = (startColumn + kLookAheadLines * step.lineColumn()) >> kFractionBits;
                    const int64_t line = (startLine + kLookAheadLines * step.lineLine()) >> kFractionBits;
                    if (cutsNearEdge(near, sourceLines, column, line)) {
                        phi -= kNudgeStep;
                        hold = k + kNudgeHold;
                        followUps = kNudgeFollowUps;
                    }
                }
            } else if (rampLeft > 0) {
                --rampLeft;
                phi += ramp;
                if (ramp < -kRampDeadBand) startColumn += static_cast<int64_t>((ramp + kRampDeadBand) * kRampShiftPerRadian);
            }
        }
        if (phi != before) step = Stepping(phi);
        startColumn += step.lineColumn();
        startLine += step.lineLine();
    }
    std::memset(dst + static_cast<std::size_t>(lines) * W, kDeskewBackground,
                static_cast<std::size_t>(kLinesAboveDocument) * W);

    f.lastColumn = plan.lastColumn;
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
