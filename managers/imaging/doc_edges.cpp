// Where the document lies in the raw planes (a line is one camera scan line,
// a position a place along it, lines in transport order), the deskew step's
// preparation of the edge profiles, and the code-line band check.
#include "managers/imaging/doc_edges.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "managers/imaging/pixel_kernels.h"

namespace kvmgr {

namespace {

constexpr int32_t kLineRun = 15;          // pixels above the threshold that make a line edge
constexpr int32_t kColumnRun = 5;         // lines above the threshold that make a document line
constexpr int32_t kAssumedPixel = 20;     // the running sums start as if these had been seen
constexpr int32_t kNearWindow = 4;
constexpr int32_t kFarWindow = 8;  // the window pixels::FarWindowHit sums
constexpr int32_t kFarWindowBias = 50;
constexpr int32_t kFarReferenceStop = 8;  // the reference far scan stops at this position
constexpr int32_t kColumnTriggerFloor = 125;
constexpr int32_t kCoarseLineStep = 40;
constexpr int32_t kPlainLineStep = 8;
constexpr int32_t kReferenceLineStep = 1;
constexpr int32_t kProfileFloor = 20, kProfileCeiling = 68;
constexpr std::array<int32_t, 5> kFrontMarks = {92, 392, 692, 992, 1292};
constexpr std::array<int32_t, 5> kRearMarks = {111, 411, 711, 1011, 1311};
constexpr int32_t kMarkSearch300 = 20, kMarkSearchOther = 15;
constexpr int32_t kMarkWide300 = 14, kMarkWideOther = 7, kMarkNear = 2;
constexpr uint8_t kMarkWideFloor = 40, kMarkNearFloor = 45, kMarkFloor = 55;
constexpr int32_t kSkippedEdgeSamples = 3;  // samples dropped at each end of a profile
constexpr int32_t kFewestDeskewColumns = 8;
constexpr int32_t kDeskewDivisor = 40;
constexpr int32_t kShortDocumentInches = 7;
constexpr int32_t kTrendMargin = 4;
constexpr int32_t kLimitOffset = 100;
constexpr int32_t kSteepestEdgeStep = 6;  // lines between two sampled columns of an edge the deskew takes
// Code-line band.
constexpr int32_t kDarkPixel = 40;        // darker pixels count
constexpr int32_t kClearCount = 40;       // a position with fewer dark pixels is clear
constexpr double kInchesPerMetreBand = 39.37;

DeskewOperations& deskewOperations() {
    static DeskewOperations operations{
        [](const int32_t*, int32_t, int32_t, int32_t, double*, double* slope, int32_t* angle) -> int16_t {
            if (slope) *slope = 0;
            if (angle) *angle = 0;
            return 0;
        },
        [](const uint8_t*, uint8_t*, FrameRecord&, const uint16_t*, const uint16_t*, int32_t, int32_t, double*,
           double, double, int32_t, std::size_t) { return 2; }};
    return operations;
}

ImagingTraceHook& traceHook() {
    static ImagingTraceHook hook;
    return hook;
}

void trace(int id, uint32_t a, uint32_t b, uint32_t c) {
    if (traceHook()) traceHook()(id, a, b, c);
}

int32_t roundHalfUp(double v) { return static_cast<int32_t>(std::floor(v + 0.5)); }

// A ring of the last few values, starting as if each had been kAssumedPixel.
template <int N>
struct Ring {
    std::array<int32_t, N> value;
    std::array<int32_t, N> position;
    int next = 0;
    int32_t sum = N * kAssumedPixel;
    explicit Ring(int32_t beforeFirst, int32_t direction) {
        value.fill(kAssumedPixel);
        // Oldest first: the virtual values lie before the first real one.
        for (int k = 0; k < N; ++k) position[k] = beforeFirst - direction * (N - 1 - k);
    }
    void push(int32_t v, int32_t at) {
        sum += v - value[next];
        value[next] = v;
        position[next] = at;
        next = (next + 1) % N;
    }
    // The first value (oldest first) at least `floor`, else the newest.
    int32_t firstAtLeast(int32_t floor) const {
        for (int k = 0; k < N; ++k) {
            const int i = (next + k) % N;
            if (value[i] >= floor) return position[i];
        }
        return position[(next + N - 1) % N];
    }
};

// Of the window of n positions from oldest on (walking by direction, newest
// last), the first whose pixel is at least floor, else the newest; a position
// outside low .. high has not been walked and counts as kAssumedPixel.
int32_t firstInWindow(const uint8_t* line, int32_t oldest, int32_t direction, int32_t n, int32_t low,
                      int32_t high, int32_t floor) {
    for (int32_t k = 0; k < n; ++k) {
        const int32_t at = oldest + direction * k;
        const int32_t v = at >= low && at <= high ? line[at] : kAssumedPixel;
        if (v >= floor) return at;
    }
    return oldest + direction * (n - 1);
}

// The scanners. `at(i)` gives the i-th pixel walked; `pos(i)` its position.
struct Found {
    bool found = false;
    int32_t position = 0;
};

template <class At>
Found runScan(int32_t steps, int32_t run, int32_t t, At at) {
    int32_t seen = 0;
    for (int32_t i = 0; i < steps; ++i) {
        if (at(i) > t) {
            if (++seen == run) return {true, i - run + 1};
        } else {
            seen = 0;
        }
    }
    return {};
}

struct Extreme {
    int32_t value;
    bool smallest;
    int32_t take(const Found& f) {
        const int32_t result = f.found ? f.position : value;
        value = smallest ? std::min(value, result) : std::max(value, result);
        return result;
    }
};

}  // namespace

void SetDeskewOperations(DeskewOperations operations) { deskewOperations() = std::move(operations); }
void SetImagingTraceHook(ImagingTraceHook hook) { traceHook() = std::move(hook); }

bool DocumentColumnWindow(int32_t F, int32_t L, int32_t width, int32_t* start, int32_t* count) {
    int32_t c0 = kFirstSampledColumn, n;
    if (F < L) {
        if (F > kFirstSampledColumn)
            c0 = kDocumentColumnStep * ((F - kFirstSampledColumn - 1) / kDocumentColumnStep) + 100;
        if (L < c0) return false;
        n = (L - c0 + 1) / kDocumentColumnStep;
    } else {
        n = (width - kFirstSampledColumn) / kDocumentColumnStep;
    }
    *start = c0;
    *count = n;
    return n >= 1;
}

bool CDocImage::FindLineEdges(bool colour, bool reference, bool coarse, int32_t threshold, char side,
                              int32_t resolution, int32_t margin, int lastColourSlot) {
    const int32_t step = coarse ? kCoarseLineStep : reference ? kReferenceLineStep : kPlainLineStep;
    int32_t firstLineOfRange = 0, lines = std::max(0, height[kSlotWhite]);
    if (firstDocumentLine < lastDocumentLine) {
        firstLineOfRange = firstDocumentLine;
        lines = lastDocumentLine - firstDocumentLine + 1;
    }
    const int32_t samples = lines / step;
    std::vector<int> slots;
    if (reference && present(kSlotWhite)) {
        slots = {kSlotWhite};
    } else if (colour) {
        for (int s = 0; s <= std::min(lastColourSlot, kColourPlaneCount - 1); ++s)
            if (present(s)) slots.push_back(s);
    } else if (present(kSlotWhite)) {
        slots = {kSlotWhite};
    }
    const int32_t t = reference ? threshold : secondEdgeThreshold;
    edgeSampleFirstLine = firstLineOfRange;
    edgeSampleStep = step;
    const bool whiteSearched = width[kSlotWhite] > 0 &&
                               std::find(slots.begin(), slots.end(), static_cast<int>(kSlotWhite)) != slots.end();
    edgeSampleCount =
        whiteSearched ? std::min(samples, std::max(0, height[kSlotWhite] - firstLineOfRange + step - 1) / step) : 0;
    Extreme nearest{std::max(0, width[kSlotWhite]), true}, farthest{0, false};
    for (int s : slots) {
        const int32_t W = width[s];
        const int32_t H = std::max(0, height[s]);
        const uint8_t* p = plane[s].get();
        uint8_t* profile = referenceProfile[s].get();
        if (W <= 0) continue;
        if (reference && !coarse) {
            // The empty track before the document, with its bright marks raised
            // so they are never taken for the document.
            const auto& nominal = side == 'r' ? kRearMarks : kFrontMarks;
            const double factor = resolution == 240 ? 0.8 : resolution == 200 ? 0.6666 : 1.0;
            const int32_t search = resolution == 300 ? kMarkSearch300 : kMarkSearchOther;
            const int32_t wide = resolution >= 300 ? kMarkWide300 : kMarkWideOther;
            const int32_t L = std::min(W, lineCapacity);
            for (int32_t x = 0; x < L; ++x)
                profile[x] = static_cast<uint8_t>(std::clamp<int32_t>(p[x], kProfileFloor, kProfileCeiling));
            for (int32_t mark : nominal) {
                mark = static_cast<int32_t>(mark * factor);
                if (mark >= width[kSlotWhite] || mark >= L) continue;
                int32_t best = mark;
                for (int32_t x = std::max(0, mark - search); x <= std::min(L - 1, mark + search); ++x)
                    if (p[x] > p[best]) best = x;
                const auto raise = [&](int32_t radius, uint8_t floor) {
                    for (int32_t x = std::max(0, best - radius); x <= std::min(L - 1, best + radius); ++x)
                        profile[x] = std::max(profile[x], floor);
                };
                raise(wide, kMarkWideFloor);
                raise(kMarkNear, kMarkNearFloor);
                raise(0, kMarkFloor);
            }
        }
        for (int32_t i = 0; i < samples; ++i) {
            const int32_t y = firstLineOfRange + i * step;
            if (y < 0 || y >= H) break;
            const uint8_t* line = p + static_cast<std::size_t>(y) * W;
            Found nearHit, farHit;
            if (!reference) {
                nearHit = runScan(W, kLineRun, t, [&](int32_t k) { return line[k]; });
                const Found back = runScan(W, kLineRun, t, [&](int32_t k) { return line[W - 1 - k]; });
                // The run met from the end: its last pixel in forward order.
                if (back.found) farHit = {true, W - 1 - back.position};
            } else {
                // Window sums over the last few pixels and marks walked,
                // those before the walk's start taken as kAssumedPixel.
                const int32_t end = std::min(W, lineCapacity);
                int32_t pixelSum = kNearWindow * kAssumedPixel, markSum = pixelSum;
                for (int32_t x = 0; x < end; ++x) {
                    const int32_t gone = x - kNearWindow;
                    pixelSum += line[x] - (gone >= 0 ? line[gone] : kAssumedPixel);
                    markSum += profile[x] - (gone >= 0 ? profile[gone] : kAssumedPixel);
                    if (t + markSum < pixelSum) {
                        nearHit = {true, std::max(0, firstInWindow(line, x - kNearWindow + 1, 1, kNearWindow, 0,
                                                                   end - 1, (t + markSum) / kNearWindow))};
                        break;
                    }
                }
                // Walked back from the end over windows of kFarWindow, those
                // past the end taken as kAssumedPixel in both sums, which then
                // add nothing to their difference.
                const int32_t from = end - 1 - margin;
                const int32_t x = pixels::FarWindowHit(line, profile, from, kFarReferenceStop, 2 * t + kFarWindowBias);
                if (x >= 0) {
                    markSum = 0;
                    for (int32_t k = x; k < x + kFarWindow; ++k) markSum += k <= from ? profile[k] : kAssumedPixel;
                    const int32_t left = 2 * t + kFarWindowBias + markSum;
                    farHit = {true, std::min(W - 1, firstInWindow(line, x + kFarWindow - 1, -1, kFarWindow,
                                                                  kFarReferenceStop, from, left / kFarWindow))};
                }
            }
            nearEdge[s][i] = static_cast<uint16_t>(nearest.take(nearHit));
            farEdge[s][i] = static_cast<uint16_t>(farthest.take(farHit));
        }
    }
    for (auto& f : frame) {
        f.firstColumn = nearest.value;
        f.lastColumn = farthest.value;
        f.work[kFrameLineLength] = width[kSlotWhite];
    }
    return true;
}

bool CDocImage::FindDocumentLines(bool colour, bool reference, int32_t threshold, int lastColourSlot) {
    int32_t c0 = 0, count = 0;
    if (!DocumentColumnWindow(frame[kSlotWhite].firstColumn, frame[kSlotWhite].lastColumn, width[kSlotWhite],
                              &c0, &count))
        return false;
    std::vector<int> slots;
    if (reference && present(kSlotWhite)) {
        slots = {kSlotWhite};
    } else if (colour) {
        for (int s = 0; s <= std::min(lastColourSlot, kColourPlaneCount - 1); ++s)
            if (present(s)) slots.push_back(s);
    } else if (present(kSlotWhite)) {
        slots = {kSlotWhite};
    }
    const int32_t t = reference ? threshold : lineEdgeThreshold;
    Extreme first{std::max(0, height[kSlotWhite]), true}, last{0, false};
    for (int s : slots) {
        const int32_t W = width[s];
        const int32_t H = std::max(0, height[s]);
        const uint8_t* p = plane[s].get();
        const uint8_t* profile = referenceProfile[s].get();
        for (int32_t i = 0; i < count && i < lineCapacity; ++i) {
            const int32_t c = c0 + i * kDocumentColumnStep;
            if (c >= W) break;
            const auto pixel = [&](int32_t y) { return static_cast<int32_t>(p[static_cast<std::size_t>(y) * W + c]); };
            Found top, bottom;
            if (!reference) {
                top = runScan(H, kColumnRun, t, pixel);
                const Found back = runScan(H, kColumnRun, t, [&](int32_t k) { return pixel(H - 1 - k); });
                if (back.found) bottom = {true, H - 1 - back.position};
            } else {
                const int32_t left = std::max(kColumnTriggerFloor, t + 4 * profile[c]);
                Ring<4> down(-1, 1);
                for (int32_t y = 0; y < H; ++y) {
                    down.push(pixel(y), y);
                    if (left < down.sum) {
                        top = {true, std::max(0, down.firstAtLeast(left / 4))};
                        break;
                    }
                }
                Ring<4> up(H, -1);
                for (int32_t y = H - 1; y >= 0; --y) {
                    up.push(pixel(y), y);
                    if (left < up.sum) {
                        bottom = {true, std::min(H - 1, up.firstAtLeast(left / 4))};
                        break;
                    }
                }
            }
            firstLine[s][i] = static_cast<uint16_t>(first.take(top));
            lastLine[s][i] = static_cast<uint16_t>(last.take(bottom));
        }
    }
    firstDocumentLine = first.value;
    lastDocumentLine = last.value;
    for (auto& f : frame) {
        f.startLine = frontFlag ? first.value : last.value;
        f.endLine = frontFlag ? last.value : first.value;
        f.work[kFrameSampledColumns] = count;
        f.work[kFrameColumnStep] = kDocumentColumnStep;
    }
    return true;
}

namespace {

// The samples of a document line profile that lie on the edge itself: from
// each end, samples are dropped while the next one inwards differs by more
// than an edge skewed to the largest deskewed angle moves over one column
// step (30 × tan 8° = 4.2 lines, a line either way for where the edge
// falls in its pixels).
std::vector<int32_t> edgeSamplesOnly(const std::vector<int32_t>& p) {
    const auto steep = [&](std::size_t a, std::size_t b) { return std::abs(p[a] - p[b]) > kSteepestEdgeStep; };
    std::size_t begin = 0, end = p.size();
    while (end - begin > 1 && steep(begin, begin + 1)) ++begin;
    while (end - begin > 1 && steep(end - 1, end - 2)) --end;
    return {p.begin() + static_cast<std::ptrdiff_t>(begin), p.begin() + static_cast<std::ptrdiff_t>(end)};
}

}  // namespace

void RegulariseEdgeProfile(int32_t* p, int32_t n, int which) {
    if (n <= 0) return;
    int32_t falls = 0, rises = 0;
    for (int32_t k = 0; k + 1 < n; ++k) (p[k + 1] < p[k] ? falls : rises) += 1;
    const bool rising = rises - falls > kTrendMargin;
    const bool falling = !rising && falls - rises >= kTrendMargin + 1;
    const auto runningFromStart = [&](bool takeMax) {
        for (int32_t k = 1; k < n; ++k) p[k] = takeMax ? std::max(p[k], p[k - 1]) : std::min(p[k], p[k - 1]);
    };
    const auto runningFromEnd = [&](bool takeMax) {
        for (int32_t k = n - 2; k >= 0; --k) p[k] = takeMax ? std::max(p[k], p[k + 1]) : std::min(p[k], p[k + 1]);
    };
    const auto smooth = [&](bool up) {
        for (int32_t k = 0; k <= n - 4; ++k) {
            const int32_t mean = (p[k] + p[k + 2]) >> 1;
            p[k + 1] = up ? std::max(p[k + 1], mean) : std::min(p[k + 1], mean);
        }
    };
    const auto envelope = [&](bool hill) {
        int32_t v = hill ? std::min(p[0], p[n - 1]) : std::max(p[0], p[n - 1]);
        for (int32_t i = 1, j = n - 2; i < (n + 1) / 2; ++i, --j) {
            if (hill) {
                p[i] = std::max(p[i], v);
                p[j] = std::max(p[j], v);
                v = std::max(v, std::min(p[i], p[j]));
            } else {
                p[i] = std::min(p[i], v);
                p[j] = std::min(p[j], v);
                v = std::min(v, std::max(p[i], p[j]));
            }
        }
    };
    if (which == 1) {
        if (rising) {
            runningFromStart(true);
        } else if (falling) {
            runningFromEnd(true);
            runningFromStart(false);
        } else {
            smooth(true);
            envelope(true);
        }
    } else {
        if (rising)
            runningFromEnd(false);
        else if (falling)
            runningFromStart(false);
        smooth(false);
        envelope(false);
    }
}

bool CDocImage::Deskew(FrameRecord& copy, int32_t minimumAngleTenths, bool* rotated, double* angle) {
    if (rotated) *rotated = false;
    if (angle) *angle = 0;
    const int32_t D = copy.work[kFrameUpperLine] - copy.work[kFrameLowerLine];
    const int32_t R = copy.work[kFrameResolution];
    if (R <= 0) return false;
    const int32_t allowance = (D / R <= kShortDocumentInches ? 3 : 4) * R;
    if ((D - allowance) / kDeskewDivisor <= 1) return true;
    // The profiles drop three samples at each end and the limit reads two
    // more at each end of what is left: too few columns give nothing to fit.
    const int32_t count = copy.work[kFrameSampledColumns];
    if (count < kFewestDeskewColumns) return false;
    const int32_t n = count - 2 * kSkippedEdgeSamples;
    std::vector<int32_t> top(static_cast<std::size_t>(n)), bottom(static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        top[i] = firstLine[kSlotWhite][kSkippedEdgeSamples + i];
        bottom[i] = lastLine[kSlotWhite][kSkippedEdgeSamples + i];
    }
    // Past about 5 degrees the three samples left out at each end no longer
    // cover the document's long side: the columns beyond the leading (or
    // trailing) edge's end meet the side first, and the regularisation would
    // flatten them into the edge's extreme and pull the fit off by half a
    // degree. Such samples climb steeper than any edge the rotation takes.
    std::vector<int32_t> topEdge = edgeSamplesOnly(top), bottomEdge = edgeSamplesOnly(bottom);
    RegulariseEdgeProfile(top.data(), n, 0);
    RegulariseEdgeProfile(bottom.data(), n, 1);
    RegulariseEdgeProfile(topEdge.data(), static_cast<int32_t>(topEdge.size()), 0);
    RegulariseEdgeProfile(bottomEdge.data(), static_cast<int32_t>(bottomEdge.size()), 1);
    const int32_t limit = std::max((bottom[0] + bottom[1]) >> 1, ((bottom[n - 2] + bottom[n - 1]) >> 1) - kLimitOffset);
    const DeskewOperations& ops = deskewOperations();
    double residual = 0, s1 = 0, s2 = 0;
    int32_t milliradians = 0;
    const auto measure = [&](const std::vector<int32_t>& p, double* slope) {
        return ops.measureSkew(p.data(), static_cast<int32_t>(p.size()), kDocumentColumnStep, R, &residual, slope,
                               &milliradians);
    };
    // A profile that cannot be fitted leaves its slope unmeasured: no rotation.
    if (measure(topEdge, &s1) == kSkewNotMeasured || measure(bottomEdge, &s2) == kSkewNotMeasured) return true;
    // The rotation reads the near and far edge of every source line: a
    // search that sampled every few lines gives each line its nearest sample.
    const int32_t sourceLines = std::max(0, height[kSlotWhite]);
    const uint16_t* nearByLine = nearEdge[kSlotWhite].get();
    const uint16_t* farByLine = farEdge[kSlotWhite].get();
    std::vector<uint16_t> nearLines, farLines;
    if (edgeSampleCount <= 0) {
        nearByLine = farByLine = nullptr;
    } else if (edgeSampleStep != 1 || edgeSampleFirstLine != 0 || edgeSampleCount < sourceLines) {
        nearLines.resize(static_cast<std::size_t>(sourceLines));
        farLines.resize(static_cast<std::size_t>(sourceLines));
        for (int32_t y = 0; y < sourceLines; ++y) {
            const int32_t i = std::clamp((y - edgeSampleFirstLine + edgeSampleStep / 2) / edgeSampleStep, 0,
                                         edgeSampleCount - 1);
            nearLines[static_cast<std::size_t>(y)] = nearByLine[i];
            farLines[static_cast<std::size_t>(y)] = farByLine[i];
        }
        nearByLine = nearLines.data();
        farByLine = farLines.data();
    }
    double applied = 0;
    const int result = ops.rotateToDeskew(plane[kSlotWhite].get(), whiteScratch.get(), copy, nearByLine, farByLine, limit,
                                          minimumAngleTenths, &applied, -s1, s2, sourceLines,
                                          static_cast<std::size_t>(std::max(0, whiteScratchCapacity)));
    if (angle) *angle = applied;
    if (result != 0) return true;
    if (rotated) *rotated = true;
    swapWithScratch(kSlotWhite);
    int32_t lower = copy.work[kFrameLowerLine], upper = copy.work[kFrameUpperLine];
    if (upper < lower) std::swap(lower, upper);
    firstDocumentLine = lower;
    lastDocumentLine = upper;
    height[kSlotWhite] = upper - lower + 1;
    uint8_t* profile = referenceProfile[kSlotWhite].get();
    for (int32_t i = 0; i < std::min(kReferenceProfileBoosted, lineCapacity); ++i)
        profile[i] = static_cast<uint8_t>(std::min(255, profile[i] + kReferenceProfileBoost));
    return true;
}

bool CDocImage::CheckCodeLineBand(bool* e13b, bool* cmc7, int end) {
    bool e = false, m = false;
    if (e13b) *e13b = false;
    if (cmc7) *cmc7 = false;
    if (!present(kSlotWhite)) return false;
    const int32_t R = roundHalfUp(bmpInfo.xPelsPerMeter / kInchesPerMetreBand);
    const int32_t r = roundHalfUp(bmpInfo.yPelsPerMeter / kInchesPerMetreBand);
    const int32_t window = roundHalfUp(5.0 * r / 8) - 2;
    const int32_t clear = roundHalfUp(r / 8.0) - 2;
    const int32_t e13bHeight = roundHalfUp(0.013 * 9 * r);
    const int32_t cmc7Height = roundHalfUp(0.112 * r);
    const int32_t W = width[kSlotWhite], H = std::max(0, height[kSlotWhite]);
    if (W < window || window <= 0) return false;
    const char side = frontFlag ? 'f' : 'r';
    // Examined positions, outer end first.
    std::vector<uint8_t> isClear(static_cast<std::size_t>(window));
    const uint8_t* p = plane[kSlotWhite].get();
    for (int32_t k = 0; k < window; ++k) {
        const int32_t x = end == 0 ? 1 + k : W - 1 - k;
        int32_t dark = 0;
        for (int32_t y = R / 4; y < H; ++y) dark += p[static_cast<std::size_t>(y) * W + x] < kDarkPixel;
        isClear[k] = dark < kClearCount;
    }
    const auto positionOf = [&](int32_t k) { return end == 0 ? 1 + k : W - 1 - k; };
    int32_t k = 0, run = 0;
    for (; k < window; ++k) {
        if (isClear[k]) {
            ++run;
        } else if (run >= clear) {
            break;
        } else {
            run = 0;
        }
    }
    trace(kTraceOuterClearBand, static_cast<uint32_t>(side), static_cast<uint32_t>(run),
          static_cast<uint32_t>(positionOf(std::min(k, window - 1))));
    if (run < clear) return false;
    int32_t band = 0;
    for (; k < window && !isClear[k]; ++k) ++band;
    trace(kTraceCodeLinePresent, static_cast<uint32_t>(side), static_cast<uint32_t>(band),
          static_cast<uint32_t>(positionOf(std::min(k, window - 1))));
    e = e13bHeight - 2 <= band && band <= 2 * e13bHeight - 2;
    m = cmc7Height - 2 <= band && band <= 2 * cmc7Height - 2;
    if (e || m) {
        int32_t inner = 1;
        ++k;
        while (k < window && isClear[k] && inner < clear) {
            ++inner;
            ++k;
        }
        trace(kTraceInnerClearBand, static_cast<uint32_t>(side), static_cast<uint32_t>(inner),
              static_cast<uint32_t>(positionOf(std::min(k, window - 1))));
        if (inner < clear) e = m = false;
    }
    if (e13b) *e13b = e;
    if (cmc7) *cmc7 = m;
    return e || m;
}

}  // namespace kvmgr
