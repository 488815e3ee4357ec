/*
 * Turns the grey lines of one scanned band into text. ReadBand drives it: BinarizeOcrLine reduces
 * a line to dark runs, and SegmentOcrLine links runs into components and, about once per character
 * pitch, has DecideOcrBox choose a box, UpdateWindow predict the next one and emit read it.
 * Reading means ComputeCharFeatures followed by Classify, with further checks for class-2
 * characters in MICR-by-OCR mode. FinishOcrLine then flushes what is pending and, in that mode,
 * segments the stored runs a second time and rechecks the characters. Nearly all state lives in
 * OcrReaderState, so lines have to arrive in order, starting from 0 after InitReaderState. Barcode
 * mode shares the binarising but hands its runs to the Barcode functions instead.
 */
#include "managers/readers/ocr_line_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>
#include <utility>

namespace kvmgr::readers {

namespace {

// The OCR path works on grey values shifted right by two, so its white is 255 >> 2 = 63, while the
// MICR-by-OCR path keeps full 0 to 255 pixels. The ring, the column sums and the tables must agree
// on the scale.
constexpr int kOcrWhite = 63;
constexpr int kMocrWhite = 255;
constexpr int kOcrBoxLines = 15;  // the OCR path's box sum and delay
constexpr int kMocrBoxLines = 9;
// Multiplying and shifting replaces a division by the 225 pixels of a 15 x 15 box: 9320 / 2^21 is
// about 1/225. An all-white box sums to 225 * 63 = 14175 and gives a mean of 62. A change of
// kOcrBoxLines needs a new scale.
constexpr int kOcrMeanScale = 9320;
constexpr int kOcrMeanShift = 21;
// This divides by the 81 pixels of a 9 x 9 box and by four as well, so that full-range pixels
// yield a mean of 0 to 63. An all-white box sums to 81 * 255 = 20655 and gives 63, the last
// threshold index.
constexpr int kMocrMeanScale = 3211;
constexpr int kMocrMeanShift = 20;
// The low two bits of 11 are 3, which is the largest weight ComputeCharFeatures can take from a
// mark. The dark pixels of this path therefore all count alike in the features.
constexpr uint8_t kMocrDark = 11;
constexpr int kEndLinesAfterDocument = 100;
constexpr int kMaxRetries = 4;
constexpr int kActiveBeforeClosing = 9;
constexpr int kManyComponents = 64;
constexpr int kMinBestScore = 50;
constexpr int kGrownCharacterScore = 199;
constexpr int kRevertCharacterScore = 484;
constexpr int kOverlapPenalty = 350;
constexpr int kNarrowClass1Box = 65;
constexpr int kAlignedRows = 8;
constexpr int kAlignedBestScore = 470;
constexpr int kAlignedComponents = 15;
constexpr int kLateBoxArea = 60;
constexpr int kMinScoredArea = 11;
constexpr int kRecognizableRows = 8;
constexpr int kRecognizableLines = 6;
constexpr int kKeptTemplates = 12;
constexpr uint8_t kSwitchMarkerString = 192;
constexpr uint8_t kSwitchMarkerPosition = 208;
constexpr int kWindowReach = 5;           // a character's centre counts in the windows this far either side
constexpr int kEmptyWindowUpper = 96;     // rows of a window no character fell in
constexpr int kNarrowPitch = 28;          // class-2 pitch below which windows are 34 rows high
constexpr int kResegmentEndMargin = 4;    // lines before the document's end the second pass stops
constexpr int kResegmentMaxLine = 2300;
constexpr uint32_t kResegmentMaxRun = 15001;
constexpr int kResegmentEmptyLines = 75;

// The first recognition pass's results of a record.
void copyPass1(OcrCharRecord& to, const OcrCharRecord& from) {
    to.pass1 = from.pass1;
    to.level1 = from.level1;
    to.second1 = from.second1;
    to.char1 = from.char1;
    to.char1b = from.char1b;
}

int slot(int line) { return ((line % kOcrRingLines) + kOcrRingLines) % kOcrRingLines; }
int clampExtent(int e) { return std::clamp(e, 0, kOcrExtents - 1); }
int mid(int a, int b) { return (a + b) / 2; }

bool isUpperLatin(uint8_t c) { return c >= 'A' && c <= 'Z'; }
// Letter O and digit 0 count as one character here, so that Classify does not refuse a round glyph
// because its two nearly equal templates compete. Which of them is reported can still be changed
// by the correction in emitCharacter.
bool sameCharacter(int a, int b) {
    const auto fold = [](int c) { return c == 'O' ? '0' : c; };
    return fold(a) == fold(b);
}

// The font pointer has to be set before this is called; SetFont tests it first for that reason.
// The index is clamped, so a font number out of range still reads an existing entry.
const OcrFontInfo& fontInfo(const OcrReaderState& r) {
    return r.font->info[static_cast<std::size_t>(std::clamp(r.font_, 0, kOcrFonts - 1))];
}

// Rows of the marks lie this many rows above the pixels they describe.
int markShift(const OcrReaderState& r) { return r.mode == kOcrReaderModeMicrByOcr ? 4 : 7; }

// The kind and score of the first box are carried over unchanged, so a caller that takes the union
// has to set its score afterwards, as grow does.
OcrBox unionOf(const OcrBox& a, const OcrListed& c) {
    OcrBox u = a;
    u.first = std::min(a.first, c.first);
    u.last = std::max(a.last, c.last);
    u.low = std::min(a.low, c.low);
    u.high = std::max(a.high, c.high);
    return u;
}
OcrBox boxOf(const OcrListed& c, int kind) {
    OcrBox b;
    b.kind = kind;
    b.first = c.first;
    b.last = c.last;
    b.low = c.low;
    b.high = c.high;
    b.score = c.score;
    return b;
}
OcrListed listedOf(const OcrBox& b) {
    OcrListed c;
    c.first = b.first;
    c.last = b.last;
    c.low = b.low;
    c.high = b.high;
    return c;
}

// What one decision needs, gathered for the helper functions. The record is a reference to
// r.record, so scores and list changes made by DecideOcrBox are visible through it. The expected
// box holds useful values only when the placed flag is set.
struct DecisionContext {
    OcrReaderState& r;
    const OcrDecisionRecord& rec;
    const OcrClassParams& P;
    const OcrClassGeometry& Q;
    int cls;
    bool placed;   // the previous character is placed
    OcrBox expected;
};

// Scores how well a component, or a merged box, fits the next character: a height value less a
// width value from the class tables, then small bonuses for landing where UpdateWindow predicted.
// Merged boxes use tables of their own, so a single and a merged box of equal size may score
// differently.
int scoreOf(const DecisionContext& d, const OcrListed& c, bool merged) {
    const OcrScoreTables& t = OcrScores();
    const auto cls = static_cast<std::size_t>(d.cls);
    const auto& H = merged ? t.heightMerged[cls] : t.heightSingle[cls];
    const auto& W = merged ? t.widthMerged[cls] : t.widthSingle[cls];
    // Distance from the boundary costs one point per line: a component starting 6 lines past it
    // loses 6, so of two equal shapes the nearer one wins.
    int s = H[static_cast<std::size_t>(clampExtent(c.high - c.low))] -
            W[static_cast<std::size_t>(clampExtent(c.last - c.first))] + (d.rec.boundary - c.first);
    if (d.rec.prevLast.set && c.first <= d.rec.prevLast.value) s -= 3;
    // Class 2 pays a second time for lines beyond the eleventh after the boundary. A start 15
    // lines past it loses 15 above and another 4 here.
    if (d.cls == 2) s -= std::max(0, c.first - d.rec.boundary - 11);
    if (d.rec.firstLine.set) {
        if (d.cls == 2) {
            if (d.rec.firstLine.holds(c.first)) s += 6;
        } else {
            if (d.rec.firstLine.holds(c.first)) s += 1;
            if (d.rec.lastLine.holds(c.last)) s += 1;
            if (d.rec.middleLine.holds(mid(c.first, c.last))) s += 3;
        }
    }
    if (d.rec.afterCharacter) {
        if (d.rec.highRow.holds(c.high)) s += 3;
        if (d.rec.lowRow.holds(c.low)) s += 3;
        if (d.rec.middleRow.holds(mid(c.low, c.high))) s += 3;
        const OcrBox& prev = d.r.prevBox;
        // A component whose rows hardly meet those of the previous character is taken for
        // something outside the text line. The penalty of 350 is large beside the minimum of 50 a
        // winner needs. After a small class-1 box the test is waived, as its rows say little about
        // the line: extents of 12 lines and 30 rows give 2 * 12 + 30 = 54, which is within 65.
        const bool apart = c.low >= prev.high - d.P[1] || (d.rec.lowRow.set && c.high <= prev.low + d.P[1]);
        const bool narrowClass1 =
            d.cls == 1 && prev.kind != kBoxNone && 2 * prev.lineExtent() + prev.rowExtent() <= kNarrowClass1Box;
        if (apart && !narrowClass1) s -= kOverlapPenalty;
    }
    return s;
}

// Each edge is judged on its own: one within the tolerance of the expected edge stays, one further
// off is replaced by it. Were the tolerance 3, an edge 2 away would stay and one 5 away would
// move. Callers must have the placed flag set, otherwise the expected box is empty.
OcrBox snap(const DecisionContext& d, OcrBox b) {
    const int tol = d.Q[16];
    const auto edge = [tol](int& v, int e) {
        if (std::abs(v - e) > tol) v = e;
    };
    edge(b.first, d.expected.first);
    edge(b.last, d.expected.last);
    edge(b.low, d.expected.low);
    edge(b.high, d.expected.high);
    b.kind = kBoxExpected;
    return b;
}

// Grows a box from a component by merging the components that overlap it.
OcrBox grow(const DecisionContext& d, const OcrBox& best, int bestScore, int& kind) {
    OcrBox box = best;
    box.score = bestScore;
    const OcrDecisionRecord& rec = d.rec;
    // The first pass merges components that overlap the box itself; the second widens the box by
    // Q[0] lines and Q[1] rows to catch detached parts close by. After a merge the scan starts
    // over, because the larger box may now reach components that were passed over before.
    for (int pass = 1; pass <= 2; ++pass) {
        const int wl = pass == 2 ? d.Q[0] : 0, wr = pass == 2 ? d.Q[1] : 0;
        const int tallLimit = pass == 2 ? d.Q[12] : d.Q[4];
        bool again = true;
        while (again) {
            again = false;
            for (int i = 0; i < rec.count; ++i) {
                const OcrListed& c = rec.listed[static_cast<std::size_t>(i)];
                const int f = box.first - wl, l = box.last + wl, lo = box.low - wr, hi = box.high + wr;
                const bool lines = (c.first >= f && c.first <= l) || (c.last >= f && c.last <= l);
                const bool rows = (c.high >= lo && c.high <= hi) || (c.low >= lo && c.low <= hi);
                if (!lines || !rows) continue;
                OcrBox u = unionOf(box, c);
                // A component already inside the box adds nothing. Skipping it also makes the loop
                // end, since every accepted merge must enlarge the box.
                if (u.sameExtent(box)) continue;
                const int s = scoreOf(d, listedOf(u), true);
                // The extra points help a merge to be accepted but are not stored with it. With a
                // box at 300, a union scoring 296 with 7 extra passes as 303, and the box then
                // continues at 296. Growth in rows earns 7 unless it is a big step to a tall box;
                // little growth in lines earns 3.
                int extra = 0;
                if (u.rowExtent() > box.rowExtent()) {
                    const int grew = u.rowExtent() - box.rowExtent();
                    if (!(grew >= d.Q[15] && u.rowExtent() >= tallLimit)) extra += 7;
                }
                if (u.lineExtent() - box.lineExtent() < d.Q[16]) extra += 3;
                if (s + extra > box.score) {
                    box = u;
                    box.score = s;
                    again = true;
                    break;
                }
            }
        }
    }
    // A box that became too large in both directions has swallowed foreign marks, so the growth is
    // undone and the starting component is judged by its own score: below 484 it is a reject,
    // otherwise a character. A box of acceptable size needs more than 199 to count as a character.
    if (box.rowExtent() > d.Q[18] && box.lineExtent() > d.Q[6] + 1) {
        box = best;
        box.score = bestScore;
        kind = bestScore < kRevertCharacterScore ? kBoxReject : kBoxCharacter;
    } else {
        kind = box.score > kGrownCharacterScore ? kBoxCharacter : kBoxNone;
    }
    box.kind = kind;
    return box;
}

}  // namespace

// BinarizeOcrLine stores at most kOcrMaxLineRuns runs for a line, so with this reserve the vector
// does not have to grow while a band is read.
OcrLineEngine::OcrLineEngine() { lineRuns_.reserve(kOcrMaxLineRuns); }

// The class is cached here because it selects the P and Q parameter rows everywhere else. The
// counts of aligned and empty places start over, as they were gathered under the previous font's
// geometry.
void OcrLineEngine::SetFont(OcrReaderState& r, int font) {
    r.font_ = std::clamp(font, 0, kOcrFonts - 1);
    r.fontClass = std::clamp(r.font ? fontInfo(r).fontClass : 0, 0, kOcrClasses - 1);
    r.aligned = r.empties = 0;
}

// Resets what segmentation and text output build up, but leaves the pixel and mark rings, the
// stored runs and the per-line records alone. ResegmentMocrBand depends on that, since it replays
// those runs after calling this. The retry count is also left, so both passes share one allowance.
void OcrLineEngine::StartSegmentation(OcrReaderState& r) {
    r.active.clear();
    r.closed.clear();
    r.candidates.clear();
    r.count = r.blankOffset = r.length = r.rejects = r.amountSymbols = 0;
    r.text.fill(0);
    r.records.fill(OcrCharRecord{});
    r.stringFired = {};
    // The font has to be chosen before the parameters are fetched, because it determines the class
    // whose P row is used below.
    SetFont(r, r.switches.initialFont);
    const auto& P = kOcrP[static_cast<std::size_t>(r.fontClass)];
    r.boundary = -P[5];
    r.nextDecision = P[9] - P[5];
    r.prevBox = r.emitted = r.alt = r.grown = OcrBox{};
    r.prevCharacter = r.fitted = false;
    r.prevKind = kBoxNone;
    r.nonCharacterRun = 0;
    r.bestScore = 0;
    r.record = OcrDecisionRecord{};
    r.record.windowEnd = r.boundary + P[6];
}

void OcrLineEngine::InitReaderState(OcrReaderState& r) {
    const bool mocr = r.mode == kOcrReaderModeMicrByOcr;
    const int delay = mocr ? kMocrBoxLines : kOcrBoxLines;
    const uint8_t white = mocr ? kMocrWhite : kOcrWhite;
    r.pixels.assign(static_cast<std::size_t>(kOcrRingLines) * kOcrRingRows, white);
    r.marks.assign(static_cast<std::size_t>(kOcrRingLines) * kOcrRingRows, 0);
    // The column sums must equal the sum of the last box-delay lines in the ring. An all-white
    // ring gives 15 * 63 = 945 or 9 * 255 = 2295 per row; any other start would leave a constant
    // error in every mean that follows.
    r.columnSums.fill(delay * white);
    r.background.fill(0);
    r.started = false;
    r.darkLines = 0;
    r.lineRunCounts.clear();
    r.lineFirstRuns.clear();
    r.runs.clear();
    r.retries = 0;
    StartSegmentation(r);
    if (r.mode == kOcrReaderModeBarcode) BarcodeInitReader(r);
}

// Stores one line, marks dark pixels by comparing them with the mean of the box around them, and
// returns the number of dark runs. The box has to be complete before its centre can be judged, so
// the marks of a line describe pixels half a box earlier and half a box lower.
int OcrLineEngine::BinarizeOcrLine(OcrReaderState& r, int line, const uint8_t* pixels, int bytesPerLine,
                                   std::vector<OcrRun>& lineRuns) {
    (void)bytesPerLine;
    lineRuns.clear();
    const bool mocr = r.mode == kOcrReaderModeMicrByOcr;
    const int delay = mocr ? kMocrBoxLines : kOcrBoxLines, half = delay / 2;
    const int h = r.height;
    uint8_t* store = &r.pixels[static_cast<std::size_t>(slot(line)) * kOcrRingRows];
    const uint8_t* dropped = &r.pixels[static_cast<std::size_t>(slot(line - delay)) * kOcrRingRows];
    uint8_t* marks = &r.marks[static_cast<std::size_t>(slot(line)) * kOcrRingRows];
    std::fill(marks, marks + kOcrRingRows, 0);
    // Called exactly once on each path through this method, so that the record index equals the
    // line number. It has to follow the storing of runs, because the second value is the position
    // where the next line's runs will begin.
    const auto record = [&](int n) {
        if (static_cast<int>(r.lineRunCounts.size()) < kOcrMaxLineRecords) {
            r.lineRunCounts.push_back(static_cast<uint8_t>(n));
            r.lineFirstRuns.push_back(std::min<uint32_t>(static_cast<uint32_t>(r.runs.size()), kOcrFirstRunCap));
        }
    };

    // Until a line has enough bright pixels, nothing of the document is under the scanner, and
    // lines are stored as white so that the dark background produces no marks. The line that
    // passes the test is itself still stored as white; binarising begins with the next one.
    if (!r.started) {
        int bright = 0;
        for (int y = 0; y < h; ++y)
            if (pixels[y] > kOcrStartBrightness) ++bright;
        const uint8_t white = mocr ? kMocrWhite : kOcrWhite;
        for (int y = 0; y < h; ++y) {
            r.columnSums[static_cast<std::size_t>(y)] += white - dropped[y];
            store[y] = white;
        }
        if (bright > kOcrStartPixels) r.started = true;
        r.darkLines = 0;
        record(0);
        return 0;
    }

    const OcrPixelTables& t = OcrPixels();
    if (mocr) {
        for (int y = 0; y < h; ++y) {
            r.columnSums[static_cast<std::size_t>(y)] += pixels[y] - dropped[y];
            store[y] = pixels[y];
        }
    } else {
        const auto& norm = t.norm[static_cast<std::size_t>(std::clamp(fontInfo(r).normalisation, 0, 3))];
        for (int y = 0; y < h; ++y) {
            const int v = pixels[y] >> 2;
            // The background estimate is kept per row and follows the paper from line to line. It
            // is updated before the lookup, so that the pixel is normalised against a background
            // that already includes it.
            int& b = r.background[static_cast<std::size_t>(y)];
            b = t.background[static_cast<std::size_t>(b)][static_cast<std::size_t>(v)];
            const uint8_t n = norm[static_cast<std::size_t>(b >> 2)][static_cast<std::size_t>(v)];
            r.columnSums[static_cast<std::size_t>(y)] += n - dropped[y];
            store[y] = n;
        }
    }
    // The window sum slides upwards by adding one column sum and dropping the one a box height
    // below. With a box of 15, the first complete window ends at row 14 and judges the pixel at
    // row 7, seven lines back. Rows below 14 keep the zero marks set earlier.
    const uint8_t* centreLine = &r.pixels[static_cast<std::size_t>(slot(line - half)) * kOcrRingRows];
    int box = 0, dark = 0;
    for (int y = 0; y < h; ++y) {
        box += r.columnSums[static_cast<std::size_t>(y)];
        if (y >= delay) box -= r.columnSums[static_cast<std::size_t>(y - delay)];
        if (y < delay - 1) continue;
        const int centre = centreLine[y - half];
        uint8_t m;
        if (mocr) {
            const int mean = (box * kMocrMeanScale) >> kMocrMeanShift;
            m = (centre >> 2) < kMocrThreshold[static_cast<std::size_t>(std::clamp(mean, 0, 63))] ? kMocrDark : 0;
        } else {
            const int mean = (box * kOcrMeanScale) >> kOcrMeanShift;
            m = t.mark[static_cast<std::size_t>(std::clamp(mean, 0, 63))][static_cast<std::size_t>(centre)];
        }
        marks[y] = m;
        if (m >= kOcrDarkMark) ++dark;
    }
    int start = -1;
    // The loop goes one step beyond the last row so that a run reaching the top edge is closed
    // too. Runs of a single row are dropped as specks: dark rows 10 to 12 give {10, 12}, while row
    // 10 alone gives nothing.
    for (int y = 0; y <= h; ++y) {
        const bool isDark = y < h && marks[y] >= kOcrDarkMark;
        if (isDark && start < 0) start = y;
        if (!isDark && start >= 0) {
            const int end = y - 1;
            if (end > start && static_cast<int>(lineRuns.size()) < kOcrMaxLineRuns) {
                lineRuns.push_back({static_cast<uint8_t>(start), static_cast<uint8_t>(end)});
                if (static_cast<int>(r.runs.size()) < kOcrMaxRuns)
                    r.runs.push_back({static_cast<uint8_t>(start), static_cast<uint8_t>(end)});
            }
            start = -1;
        }
    }
    // Counts consecutive lines that are dark over more than half their rows, as the background
    // behind the document is. One lighter line resets the count, so at the end it covers just the
    // final stretch, which FinishOcrLine subtracts from the line count.
    r.darkLines = dark > h / 2 ? r.darkLines + 1 : 0;
    record(static_cast<int>(lineRuns.size()));
    return static_cast<int>(lineRuns.size());
}

// First takes a due decision from the components gathered up to the previous line, then adds this
// line's runs to the components. Lines must be passed without gaps: the decision line is compared
// for equality, so skipping it would stop all further decisions.
int OcrLineEngine::SegmentOcrLine(OcrReaderState& r, int line, const std::vector<OcrRun>& lineRuns) {
    if (line == r.nextDecision) {
        const auto& P = kOcrP[static_cast<std::size_t>(r.fontClass)];
        // Closed components below the minimum area are discarded for good here. The others become
        // candidates, with any part before the boundary cut off, since that belongs to the
        // character already decided.
        const int minArea = r.fontClass == 2 ? kOcrClass2MinArea : P[2];
        for (const OcrComponent& c : r.closed) {
            if ((c.last - c.first + 1) * (c.high - c.low + 1) < minArea) continue;
            OcrComponent k = c;
            k.first = std::max(k.first, r.boundary);
            r.candidates.push_back(k);
        }
        r.closed.clear();
        OcrDecisionRecord& rec = r.record;
        rec.fontClass = r.fontClass;
        rec.boundary = r.boundary;
        rec.afterCharacter = r.prevCharacter;
        rec.count = 0;
        const auto list = [&](const OcrComponent& c) {
            if (rec.count >= kOcrMaxListed) return;
            OcrListed& e = rec.listed[static_cast<std::size_t>(rec.count++)];
            e = OcrListed{};
            e.first = c.first;
            e.last = c.last;
            e.low = c.low;
            e.high = c.high;
        };
        for (const OcrComponent& c : r.candidates) list(c);
        // Components still growing take part with the extent they have so far, provided they start
        // after the boundary. One that began earlier is left out until it closes.
        for (const OcrComponent& c : r.active)
            if (c.first >= r.boundary + 1) list(c);
        // With more than nine open components, those that began at least a pitch before the
        // boundary are closed by force, so long scratches or rules do not stay open indefinitely.
        // They are considered as candidates at the next decision, not at this one.
        if (static_cast<int>(r.active.size()) > kActiveBeforeClosing) {
            auto it = std::stable_partition(r.active.begin(), r.active.end(),
                                            [&](const OcrComponent& c) { return c.first > r.boundary - P[5]; });
            for (auto j = it; j != r.active.end(); ++j) r.closed.push_back(*j);
            r.active.erase(it, r.active.end());
        }
        DecideOcrBox(r);
        UpdateWindow(r);
        // The next decision line is fixed before emit runs. A font switch triggered by this
        // character therefore leaves that line as it is, and the new class's parameters take over
        // from the next decision on. Taking at least line + 1 keeps the equality test above
        // reachable.
        const auto& P2 = kOcrP[static_cast<std::size_t>(r.fontClass)];
        r.nextDecision = std::max(line + 1, r.boundary + P2[9]);
        emit(r);
    }

    // Component tracking.
    if (lineRuns.empty()) {
        for (OcrComponent& c : r.active) {
            c.last = line - 1;
            r.closed.push_back(c);
        }
        r.active.clear();
        return 0;
    }
    // Marks the runs that some open component has continued; what remains unclaimed starts new
    // components below.
    std::array<uint8_t, kOcrMaxLineRuns> claimed{};
    std::vector<OcrComponent> still;
    still.reserve(r.active.size() + lineRuns.size());
    // An open component takes all runs that touch its rows on the previous line, and its current
    // interval then spans from the first to the last of them. With rows 10 to 20 open, runs 5-11
    // and 18-30 extend it to 5-30, while 40-50 begins a new component. A run touching two
    // components continues both; joining them is left to grow.
    for (OcrComponent& c : r.active) {
        int s = -1, e = -1;
        for (std::size_t i = 0; i < lineRuns.size(); ++i) {
            const OcrRun& run = lineRuns[i];
            if (run.start > c.curEnd) break;
            if (run.end < c.curStart) continue;
            claimed[i] = 2;
            if (s < 0) s = run.start;
            e = run.end;
        }
        if (s < 0) {
            c.last = line - 1;
            r.closed.push_back(c);
            continue;
        }
        c.curStart = s;
        c.curEnd = e;
        c.low = std::min(c.low, s);
        c.high = std::max(c.high, e);
        c.last = line;
        still.push_back(c);
    }
    for (std::size_t i = 0; i < lineRuns.size(); ++i) {
        if (claimed[i] != 0) continue;
        OcrComponent c;
        c.curStart = c.low = lineRuns[i].start;
        c.curEnd = c.high = lineRuns[i].end;
        c.first = c.last = line;
        still.push_back(c);
    }
    r.active = std::move(still);
    return 0;
}

// Chooses the box for the next character place and leaves it in r.emitted, with a second choice in
// r.alt. Each path ends in exactly one call of finish, which also keeps the alignment counts. The
// method moves no boundary; UpdateWindow does that from the result.
void OcrLineEngine::DecideOcrBox(OcrReaderState& r) {
    OcrDecisionRecord& rec = r.record;
    const int cls = std::clamp(rec.fontClass, 0, kOcrClasses - 1);
    DecisionContext d{r, rec, kOcrP[static_cast<std::size_t>(cls)], kOcrQ[static_cast<std::size_t>(cls)], cls,
                      r.prevCharacter && rec.middleRow.set, {}};
    const auto& P = d.P;
    const auto& Q = d.Q;
    if (r.prevBox.kind != kBoxNone || r.prevCharacter) {
        const int ml = mid(r.prevBox.first, r.prevBox.last) + P[5], mr = mid(r.prevBox.low, r.prevBox.high);
        d.expected = {kBoxExpected, ml - Q[6], ml + Q[6], mr - Q[5], mr + Q[5], 0};
    }
    const OcrFontInfo& info = fontInfo(r);
    // The font's row limits refer to pixels, whereas boxes are measured in marks, which lie half a
    // binarising box higher. The shift has to be added wherever the two are compared.
    const int shift = markShift(r);
    OcrBox box;
    OcrBox alt;
    int kind = kBoxNone;
    int scoredCount = 0;
    r.fitted = false;
    r.bestScore = 0;

    // Stores the result and updates how well the line is running. A character on the previous
    // middle row raises the aligned count, an expected box lowers it by one, and the first of
    // several blanks lowers it once, from 5 or more to 3. Anything else, including a character off
    // the row, resets it to zero.
    const auto finish = [&](OcrBox b, int k, OcrBox a) {
        b.kind = k;
        // Bookkeeping.
        const bool aligned = k == kBoxCharacter && rec.middleRow.set &&
                             std::abs(mid(b.low, b.high) - rec.middleRow.value) < Q[0] &&
                             scoredCount < kAlignedComponents;
        if (aligned) {
            ++r.aligned;
            r.empties = 0;
        } else if (k == kBoxExpected) {
            r.aligned = std::max(0, r.aligned - 1);
        } else if (k == kBoxNone) {
            if (++r.empties == 1) r.aligned = r.aligned >= 5 ? 3 : std::max(0, r.aligned - 1);
        } else {
            r.aligned = r.empties = 0;
        }
        // An alternative is dropped when it equals the box or when the box is a bar or a later
        // kind, which emit does not try to recognise. Otherwise its kind is derived from its
        // extents, and a reject is replaced by the expected box if there is one.
        if (k >= kBoxBar || a.sameExtent(b)) {
            a = OcrBox{};
        } else if (!a.empty() && a.kind != kBoxExpected) {
            a.kind = OcrBoxKindOf(cls, r.dashes, a.lineExtent(), a.rowExtent());
            if (a.kind >= kBoxBar) a = OcrBox{};
            else if (a.kind == kBoxReject && d.placed) a = d.expected;
        }
        r.emitted = b;
        r.alt = a;
    };

    // 1. Scoring.
    for (int i = 0; i < rec.count; ++i) {
        OcrListed& c = rec.listed[static_cast<std::size_t>(i)];
        c.scored = false;
        c.score = 0;
        // Components starting beyond the window belong to a later character and stay unscored, as
        // do specks of fewer than 11 cells. They remain in the list, however, so grow may still
        // merge them into the box.
        if (c.first > rec.windowEnd) continue;
        c.score = scoreOf(d, c, false);
        c.scored = (c.last - c.first + 1) * (c.high - c.low + 1) >= kMinScoredArea;
        if (c.scored) ++scoredCount;
    }
    // 2. Selection.
    if (rec.count > kManyComponents) {
        OcrBox b{kBoxReject, rec.boundary, rec.boundary + Q[19] - 1, info.lowerRow + shift, info.upperRow + shift, 0};
        finish(b, kBoxReject, OcrBox{});
        return;
    }
    // Finds where the earliest scored component starts, but not before the boundary. Components
    // starting more than Q[9] lines after that point lose Q[10] points, so a strong following
    // character does not win over a weaker one that comes first.
    int ref = -1;
    for (int i = 0; i < rec.count; ++i) {
        const OcrListed& c = rec.listed[static_cast<std::size_t>(i)];
        if (c.scored && (ref < 0 || c.first < ref)) ref = c.first;
    }
    ref = std::max(ref, rec.boundary);
    int best = -1;
    for (int i = 0; i < rec.count; ++i) {
        OcrListed& c = rec.listed[static_cast<std::size_t>(i)];
        if (!c.scored) continue;
        if (c.first > ref + Q[9]) c.score -= Q[10] + (cls == 1 ? c.first - ref : 0);
        if (best < 0 || c.score > rec.listed[static_cast<std::size_t>(best)].score) best = i;
    }
    if (best < 0 || rec.listed[static_cast<std::size_t>(best)].score <= 0 ||
        rec.listed[static_cast<std::size_t>(best)].score < kMinBestScore) {
        finish(OcrBox{}, kBoxNone, d.placed ? d.expected : OcrBox{});
        return;
    }
    // This has to be a copy, because the class-2 step below compacts and sorts the list, after
    // which the index would point to another component.
    const OcrListed bestComponent = rec.listed[static_cast<std::size_t>(best)];
    r.bestScore = bestComponent.score;

    // 3. Class-2 list preparation.
    if (cls == 2) {
        int n = 0;
        for (int i = 0; i < rec.count; ++i) {
            const OcrListed& c = rec.listed[static_cast<std::size_t>(i)];
            if (rec.afterCharacter && c.first > rec.windowEnd && c.last > rec.windowEnd + Q[3]) continue;
            rec.listed[static_cast<std::size_t>(n++)] = c;
        }
        rec.count = n;
        std::stable_sort(rec.listed.begin(), rec.listed.begin() + n,
                         [](const OcrListed& a, const OcrListed& b) { return a.last < b.last; });
        if (n == 0) {
            finish(OcrBox{}, kBoxNone, OcrBox{});
            return;
        }
    }

    // 5. The fallback for boxes that cannot be taken as they are.
    const auto fallback = [&](const OcrBox& b) {
        if (b.first > rec.boundary + Q[19] - Q[16]) {
            finish(OcrBox{}, kBoxNone, OcrBox{});
        } else if (b.rowExtent() >= (info.upperRow - info.lowerRow) - 2 && b.lineExtent() < Q[22]) {
            finish(b, kBoxReject, OcrBox{});
        } else if (d.placed) {
            if (b.high >= r.prevBox.low + P[1] && b.low <= r.prevBox.high - P[1]) finish(snap(d, b), kBoxExpected, OcrBox{});
            else finish(OcrBox{}, kBoxNone, OcrBox{});
        } else {
            finish(b, kBoxReject, OcrBox{});
        }
    };
    // A box may not end past the lines of the document. FinishOcrLine lowers the line count to the
    // document's end before it flushes, so decisions taken then do not accept marks from the
    // background behind it.
    const auto unusable = [&](const OcrBox& b, int k) {
        return k == kBoxReject || b.last > r.lineCount || b.first > r.geometry.lineLimit;
    };

    // 4. Growth.
    box = grow(d, boxOf(bestComponent, kBoxCharacter), r.bestScore, kind);
    if (kind != kBoxNone && unusable(box, kind)) {
        fallback(box);
        return;
    }
    // 6. A late box is looked for again nearer the boundary.
    if (kind == kBoxCharacter && box.first > rec.boundary + Q[19] - Q[16]) {
        const int from = cls == 2 && rec.afterCharacter ? std::max(rec.boundary, r.prevBox.first + P[5] - P[1])
                                                         : rec.boundary;
        const int limit = from + Q[3];
        int late = -1;
        for (int i = 0; i < rec.count; ++i) {
            const OcrListed& c = rec.listed[static_cast<std::size_t>(i)];
            if (!c.scored || c.first > limit || (c.high - c.low) * (c.last - c.first) <= kLateBoxArea) continue;
            if (late < 0 || c.score > rec.listed[static_cast<std::size_t>(late)].score) late = i;
        }
        if (late < 0) {
            finish(OcrBox{}, kBoxNone, OcrBox{});
            return;
        }
        box = grow(d, boxOf(rec.listed[static_cast<std::size_t>(late)], kBoxCharacter), r.bestScore, kind);
        if (kind == kBoxReject || (kind != kBoxNone && unusable(box, kind))) {
            fallback(box);
            return;
        }
        if (kind == kBoxNone || box.first > rec.boundary + Q[19] - Q[16]) {
            finish(OcrBox{}, kBoxNone, OcrBox{});
            return;
        }
    }
    if (kind == kBoxNone) {
        finish(OcrBox{}, kBoxNone, d.placed ? d.expected : OcrBox{});
        return;
    }
    // Kept before the rows are adjusted, both to return to when the fitted box gets too tall and
    // to serve as the alternative in step 12.
    r.grown = box;

    // 7. Row fitting against the previous character's rows.
    if (d.placed && box.lineExtent() > 7) {
        const int h = box.rowExtent();
        const int pm = mid(r.prevBox.low, r.prevBox.high);
        OcrBox fittedBox = box;
        if (cls == 1 && h >= 11 && h < Q[14]) {
            const int tol = P[1] + Q[17];
            if (rec.highRow.set && std::abs(fittedBox.high - rec.highRow.value) <= tol) fittedBox.high = rec.highRow.value;
            if (rec.lowRow.set && std::abs(fittedBox.low - rec.lowRow.value) <= tol) fittedBox.low = rec.lowRow.value;
        } else if (h >= (cls == 1 ? Q[13] : Q[12]) || (cls == 0 && h >= 8 && h <= 18)) {
            const bool highIn = rec.highRow.holds(box.high), lowIn = rec.lowRow.holds(box.low);
            if (!highIn && lowIn) fittedBox.high = std::min(kOcrRingRows, 2 * pm + 1 - box.low);
            else if (highIn && !lowIn) fittedBox.low = std::max(0, 2 * pm - 1 - box.high);
        }
        if (!fittedBox.sameExtent(box)) {
            if (fittedBox.rowExtent() > Q[12]) {
                box = r.grown;
            } else {
                box = fittedBox;
                r.fitted = true;
            }
        }
    }

    // 8. Long boxes.
    const int len = box.lineExtent() + 1;
    // A long, flat box touching the lower or upper limit of the font's rows is an edge or a rule,
    // not a character, and is reported as a blank.
    if (box.lineExtent() > Q[23] && box.rowExtent() <= Q[5]) {
        if (box.low <= info.lowerRow + shift + 4 || box.high > info.upperRow + shift - 4) {
            finish(OcrBox{}, kBoxNone, OcrBox{});
            return;
        }
    }
    // From here on, boxes too long for one character are shortened. Class 2 is cut to a fixed
    // length counted from its first line; the other classes use the predicted positions where they
    // have them.
    const auto cut = [](OcrBox& b, int lines) { b.last = b.first + lines - 1; };
    if (cls == 2) {
        if (len >= Q[19]) cut(box, std::abs(box.rowExtent() - Q[2]) <= 5 ? Q[3] : 28);
    } else if (len >= Q[25]) {
        bool done = false;
        if (rec.firstLine.set && rec.lastLine.set && rec.middleLine.set) {
            const int em = rec.middleLine.value;
            const bool firstIn = std::abs(box.first - rec.firstLine.value) <= rec.firstLine.tolerance + Q[17];
            const bool lastIn = std::abs(box.last - rec.lastLine.value) <= rec.lastLine.tolerance + Q[17];
            // When both ends fit the prediction, the box is recentred on the predicted middle.
            // When just the start fits, the end is placed symmetrically: start 100 and middle 108
            // give 2 * 8 + 1 = 17 lines, up to 116, within the limits of Q[7] and Q[8]. When just
            // the end fits, the start is counted back from it.
            if (firstIn && lastIn) {
                box.first = em - Q[6];
                box.last = em + Q[6];
                done = true;
            } else if (firstIn) {
                int n = 2 * (em - box.first) + 1;
                if (n < Q[7]) n = Q[7];
                if (n > Q[8]) n = Q[3];
                cut(box, n);
                done = true;
            } else if (lastIn) {
                box.first = box.last - Q[7] + 1;
                done = true;
            }
        }
        if (!done) {
            if (std::abs(box.rowExtent() - Q[2]) <= 5) {
                cut(box, Q[3]);
            } else if (len >= Q[19]) {
                if (std::abs(box.rowExtent() - Q[2]) <= 10) {
                    cut(box, Q[20]);
                } else {
                    alt = box;
                    cut(alt, Q[3]);
                }
            }
        }
    }

    // 9. Kind by extents.
    kind = OcrBoxKindOf(cls, r.dashes, box.lineExtent(), box.rowExtent());

    // 10 and 11.
    if (kind == kBoxReject) {
        alt = OcrBox{};
        if (d.placed) {
            box = snap(d, box);
            kind = kBoxExpected;
        } else {
            // With no previous character to go by, a rejected box that reaches into the next place
            // is shortened by Q[19] lines, but it keeps at least its first line.
            const int after = box.last - rec.boundary;
            if (after > Q[19] && after < Q[22]) box.last = std::max(box.first, box.last - Q[19]);
        }
    } else if (d.placed) {
        const int pm = mid(r.prevBox.low, r.prevBox.high), bm = mid(box.low, box.high);
        bool ended = false;
        if (cls == 1 && std::abs(bm - pm) < kAlignedRows) {
        } else if (r.aligned > 2 && r.bestScore <= kAlignedBestScore) {
            alt = box;
            alt.kind = kind;
            box = snap(d, box);
            kind = kBoxExpected;
            ended = true;
        } else {
            alt = d.expected;
        }
        // The middle lies outside the previous character's rows. A character keeps its own box and
        // has the expected one to fall back on, whereas a dash or bar found there is replaced by
        // the expected box altogether.
        if (!ended && (bm < r.prevBox.low + P[1] || bm > r.prevBox.high - P[1])) {
            if (kind <= kBoxReject) {
                alt = d.expected;
            } else {
                box = snap(d, box);
                kind = kBoxExpected;
            }
        }
    }
    // 12.
    if (r.fitted && kind != kBoxReject) alt = r.grown;
    finish(box, kind, alt);
}

// Moves the boundary past the box just decided and predicts where the next one should lie. It must
// run after DecideOcrBox and before the next decision is scheduled, because r.boundary and
// r.record are the input of both.
void OcrLineEngine::UpdateWindow(OcrReaderState& r) {
    OcrDecisionRecord& rec = r.record;
    const int cls = std::clamp(r.fontClass, 0, kOcrClasses - 1);
    const auto& P = kOcrP[static_cast<std::size_t>(cls)];
    const OcrBox& b = r.emitted;
    const int kind = b.kind;
    const int A = b.first, B = b.last, C = b.low, D = b.high;
    const auto moveLines = [&](int by) {
        for (OcrBand* band : {&rec.firstLine, &rec.middleLine, &rec.lastLine})
            if (band->set) band->value += by;
        if (rec.prevLast.set) rec.prevLast.value += by;
    };
    if (kind == kBoxCharacter) {
        rec.windowEnd = A + P[8];
        int boundary = B;
        // A narrow class-1 character may be just part of its place, so the boundary is put at
        // P[11] lines from its start unless the old boundary plus one pitch already falls between
        // its end and that point. r.boundary still holds the old value here.
        if (cls == 1 && B - A <= P[11]) boundary = (r.boundary + P[5] > B && r.boundary + P[5] <= A + P[11]) ? B : A + P[11];
        r.boundary = boundary;
        rec.prevLast = {B, 0, true};
        rec.firstLine = {A + P[5], P[1], true};
        rec.middleLine = {mid(A, B) + P[5], 1, true};
        rec.lastLine = {B + P[5], P[1], true};
        rec.highRow = {D, P[1], true};
        rec.middleRow = {mid(C, D), 1, true};
        rec.lowRow = {C, P[1], true};
        // A class-2 box of 25 rows or fewer, such as rows 10 to 34, is a low symbol whose bottom
        // and middle say nothing about the digits. With the middle row unset, the next decision
        // does not treat this character as placed.
        if (cls == 2 && D - C + 1 <= 25) rec.middleRow.set = rec.lowRow.set = false;
        r.prevBox = b;
        r.nonCharacterRun = 0;
    } else if (kind == kBoxExpected) {
        // The place was filled by prediction rather than by a clear find, so everything moves on
        // by exactly one pitch and the row bands stay as they are. Since the previous-character
        // flag becomes false below, the following decision cannot be placed on this box.
        r.boundary += P[5];
        rec.windowEnd += P[5];
        moveLines(P[5]);
        r.prevBox = b;
    } else if (kind == kBoxE13bDash) {
        r.boundary = B;
        rec.windowEnd = B + P[6];
        if (r.prevKind == kBoxCharacter) moveLines(P[5]);
    } else {
        // After blanks, rejects, dashes and bars the line predictions no longer hold and are
        // dropped. The row bands survive a single such place, as in a gap between two words, and
        // are cleared by the second in a row.
        if (kind == kBoxDash) r.boundary = B;
        else if (kind == kBoxBar) r.boundary = std::max(r.boundary + P[5], B);
        else r.boundary += P[5];
        rec.windowEnd = r.boundary + P[6];
        rec.prevLast.set = rec.firstLine.set = rec.middleLine.set = rec.lastLine.set = false;
        if (++r.nonCharacterRun >= 2) rec.highRow.set = rec.middleRow.set = rec.lowRow.set = false;
    }
    r.prevCharacter = kind == kBoxCharacter;
    r.prevKind = kind;

    // Candidates behind the new boundary go, or start after it.
    const int bd = r.boundary;
    std::vector<OcrComponent> kept;
    kept.reserve(r.candidates.size());
    for (OcrComponent c : r.candidates) {
        if (mid(c.first, c.last) < bd) {
            if (c.last < bd + P[3]) continue;
            c.first = bd + 1;
        } else if (c.first <= bd) {
            if (kind == kBoxReject) {
                if (cls != 1 || c.last - c.first > P[11] || c.last - bd <= bd - c.first) c.first = bd + 1;
            } else if (c.first < bd - P[3]) {
                c.first = bd + 1;
            }
        }
        kept.push_back(c);
    }
    r.candidates = std::move(kept);
}

// Divides the box into 6 parts along the lines and 8 along the rows, takes the average mark weight
// of each cell and scales the 48 values to a vector of length 16384. Cell (a, c) is stored at 8 *
// a + c. The font builder makes its templates with the same function, so any change here requires
// new fonts.
void OcrLineEngine::ComputeCharFeatures(const OcrReaderState& r, const OcrBox& box, bool jitter,
                                        std::array<int16_t, 48>& features) {
    const int h = box.high - box.low + 1, w = box.last - box.first + 1;
    std::array<int, 8> rowSize{};
    std::array<int, 6> lineSize{};
    rowSize.fill(h / 8);
    lineSize.fill(w / 6);
    // Rows and lines left over by the division go to the outer cells first. With 27 rows each of
    // the 8 cells gets 3, and cells 0, 7 and 1 one more: 4, 4, 3, 3, 3, 3, 3, 4. With jitter they
    // are spread differently, which gives a failed box a slightly different grid.
    static constexpr std::array<int, 7> kRowOrder{0, 7, 1, 6, 2, 5, 3};
    static constexpr std::array<int, 5> kLineOrder{0, 5, 1, 4, 2};
    static const std::array<std::vector<int>, 8> kRowJitter{
        {{}, {3}, {0, 7}, {0, 3, 7}, {0, 3, 4, 7}, {0, 2, 4, 5, 7}, {0, 1, 3, 4, 6, 7}, {0, 1, 2, 4, 5, 6, 7}}};
    static const std::array<std::vector<int>, 6> kLineJitter{{{}, {2}, {1, 4}, {0, 2, 5}, {0, 2, 3, 5}, {0, 1, 3, 4, 5}}};
    const int rr = h % 8, lr = w % 6;
    if (jitter) {
        for (int c : kRowJitter[static_cast<std::size_t>(rr)]) ++rowSize[static_cast<std::size_t>(c)];
        for (int c : kLineJitter[static_cast<std::size_t>(lr)]) ++lineSize[static_cast<std::size_t>(c)];
    } else {
        for (int i = 0; i < rr; ++i) ++rowSize[static_cast<std::size_t>(kRowOrder[static_cast<std::size_t>(i)])];
        for (int i = 0; i < lr; ++i) ++lineSize[static_cast<std::size_t>(kLineOrder[static_cast<std::size_t>(i)])];
    }
    const auto& R = OcrReciprocal();
    std::array<float, 48> f{};
    double sum = 0;
    int line = box.first;
    for (int a = 0; a < 6; ++a) {
        int row = box.low;
        for (int c = 0; c < 8; ++c) {
            int s = 0;
            for (int l = line; l < line + lineSize[static_cast<std::size_t>(a)]; ++l) {
                // Marks come straight from the ring, so the lines of the box must not have been
                // overwritten yet; ReadBand limits the number of lines for this. Rows outside the
                // ring add no weight but still count in the cell's area.
                const uint8_t* m = &r.marks[static_cast<std::size_t>(slot(l)) * kOcrRingRows];
                for (int y = row; y < row + rowSize[static_cast<std::size_t>(c)]; ++y)
                    if (y >= 0 && y < kOcrRingRows) s += m[y] & 3;
            }
            const int area = std::min(255, lineSize[static_cast<std::size_t>(a)] * rowSize[static_cast<std::size_t>(c)]);
            const float v = static_cast<float>(s) * R[static_cast<std::size_t>(area)];
            f[static_cast<std::size_t>(8 * a + c)] = v;
            sum += static_cast<double>(v) * v;
            row += rowSize[static_cast<std::size_t>(c)];
        }
        line += lineSize[static_cast<std::size_t>(a)];
    }
    // A box without any marks would divide by zero; it gets a vector of zeros instead, which
    // scores 0 against every template.
    const double scale = sum > 0 ? 16384.0 / std::sqrt(sum) : 0.0;
    for (std::size_t i = 0; i < 48; ++i) features[i] = static_cast<int16_t>(static_cast<double>(f[i]) * scale);
}

// Compares a feature vector with the nominal row of all templates and keeps the twelve best. If
// the winner is not clear enough, the variant rows are added one at a time and the averages judged
// again. Pass 1 may go through all six rows, pass 2 through the first three.
int OcrLineEngine::Classify(const OcrReaderState& r, const std::array<int16_t, 48>& x, int pass,
                            OcrCharRecord* record, int* rowsCombined) {
    const OcrFont& font = *r.font;
    const auto& acceptance = OcrAcceptance();
    struct Kept {
        int level, sub, tmpl, code;
    };
    std::array<Kept, kKeptTemplates> kept{};
    int n = 0;
    const auto levelOf = [&](int sub, int tmpl, int row) {
        const std::size_t at = (static_cast<std::size_t>(sub) * kOcrFeatureRows + static_cast<std::size_t>(row)) *
                                   kOcrTemplatesPerSubFont * kOcrFeatureValues +
                               static_cast<std::size_t>(tmpl) * kOcrFeatureValues;
        if (at + 48 > font.templates.size()) return 0;
        int32_t raw = 0;
        // Both vectors have length 16384, so a perfect match approaches 2^28, which becomes 4096
        // after the shift by 16 and again 4096 after squaring and shifting by 12. Squaring spreads
        // out the good matches. A template beyond the end of the font data scores 0.
        for (std::size_t i = 0; i < 48; ++i) raw += static_cast<int32_t>(x[i]) * font.templates[at + i];
        const int v = static_cast<int16_t>(raw >> 16);
        return (v * v) >> 12;
    };
    const auto& table = font.table[static_cast<std::size_t>(std::clamp(r.font_, 0, kOcrFonts - 1))];
    for (int s = 0; s < font.subFonts; ++s)
        for (int t = 0; t < kOcrTemplatesPerSubFont; ++t) {
            const uint8_t code = table[static_cast<std::size_t>(s)][static_cast<std::size_t>(t)];
            if (code == kOcrNoCharacter) continue;
            const Kept k{levelOf(s, t, 0), s, t, code};
            // Insertion into a list sorted by falling level. Once twelve are held, a template no
            // better than the last is passed over, and otherwise the last one drops out.
            int at = 0;
            while (at < n && kept[static_cast<std::size_t>(at)].level > k.level) ++at;
            if (at >= kKeptTemplates) continue;
            for (int j = std::min(n, kKeptTemplates - 1); j > at; --j)
                kept[static_cast<std::size_t>(j)] = kept[static_cast<std::size_t>(j - 1)];
            kept[static_cast<std::size_t>(at)] = k;
            n = std::min(n + 1, kKeptTemplates);
        }
    if (n == 0) return kOcrReject;
    // The levels are sums over the rows used so far, and the divisor turns them into averages. The
    // runner-up is the best different character. The winner is accepted if its table entry is not
    // zero and the runner-up does not exceed that entry.
    const auto decide = [&](const std::array<int, kKeptTemplates>& levels, int divisor, int& bestCode, int& bestLevel,
                            int& secondCode, int& secondLevel) {
        int b = 0;
        for (int i = 1; i < n; ++i)
            if (levels[static_cast<std::size_t>(i)] > levels[static_cast<std::size_t>(b)]) b = i;
        bestCode = kept[static_cast<std::size_t>(b)].code;
        bestLevel = levels[static_cast<std::size_t>(b)] / divisor;
        secondLevel = 0;
        secondCode = 0;
        int sIdx = -1;
        for (int i = 0; i < n; ++i) {
            if (i == b || sameCharacter(kept[static_cast<std::size_t>(i)].code, bestCode)) continue;
            if (sIdx < 0 || levels[static_cast<std::size_t>(i)] > levels[static_cast<std::size_t>(sIdx)]) sIdx = i;
        }
        if (sIdx >= 0) {
            secondLevel = levels[static_cast<std::size_t>(sIdx)] / divisor;
            secondCode = kept[static_cast<std::size_t>(sIdx)].code;
        }
        const int idx = bestLevel >> 4;
        if (idx > 255) return false;
        const int a = acceptance[static_cast<std::size_t>(idx)];
        return a != 0 && (secondLevel >> 4) <= a;
    };
    std::array<int, kKeptTemplates> levels{};
    for (int i = 0; i < n; ++i) levels[static_cast<std::size_t>(i)] = kept[static_cast<std::size_t>(i)].level;
    int bestCode = 0, bestLevel = 0, secondCode = 0, secondLevel = 0;
    bool ok = decide(levels, 1, bestCode, bestLevel, secondCode, secondLevel);
    int rows = 1;
    const int lastRow = pass == 1 ? 5 : 2;
    for (int p = 1; !ok && p <= lastRow; ++p) {
        for (int i = 0; i < n; ++i)
            levels[static_cast<std::size_t>(i)] +=
                levelOf(kept[static_cast<std::size_t>(i)].sub, kept[static_cast<std::size_t>(i)].tmpl, p);
        rows = p + 1;
        ok = decide(levels, rows, bestCode, bestLevel, secondCode, secondLevel);
    }
    // The values of the last comparison are recorded for a reject as well, because
    // VerifyE13bCharacter looks at what the first pass took the box for even when it was not
    // accepted.
    if (record) {
        if (pass == 1) {
            record->level1 = bestLevel >> 4;
            record->second1 = secondLevel >> 4;
            record->char1 = bestCode;
            record->char1b = secondCode;
        } else {
            record->level2 = bestLevel >> 4;
            record->second2 = secondLevel >> 4;
            record->char2 = bestCode;
            record->char2b = secondCode;
        }
    }
    if (rowsCombined) *rowsCombined = rows;
    return ok ? bestCode : kOcrReject;
}

int OcrLineEngine::RecognizeCharacter(OcrReaderState& r, const OcrBox& box, int pass, bool jitter,
                                      OcrCharRecord* record) {
    // Smaller boxes are refused first, since below 8 rows or 6 lines some cells of the feature
    // grid would be empty.
    if (box.high - box.low + 1 < kRecognizableRows || box.last - box.first + 1 < kRecognizableLines ||
        r.font == nullptr)
        return kOcrReject;
    // The second segmentation keeps what the first read in the same box.
    if (r.resegmenting && r.count >= 0 && r.count < kOcrMaxRecords) {
        const auto at = static_cast<std::size_t>(r.count);
        const OcrCharRecord& first = r.firstPass[at];
        if ((first.boxKind == kBoxCharacter || first.boxKind == kBoxExpected) && first.box.sameExtent(box)) {
            if (record) copyPass1(*record, first);
            return r.firstPassText[at];
        }
    }
    std::array<int16_t, 48> x{};
    ComputeCharFeatures(r, box, jitter, x);
    int rows = 1;
    int code = Classify(r, x, pass, record, &rows);
    if (code != kOcrReject && r.mode == kOcrReaderModeMicrByOcr && r.fontClass == 2)
        code = VerifyE13bCharacter(r, pass, rows, code, box, x, record);
    if (record) {
        if (pass == 1) record->pass1 = static_cast<uint8_t>(code);
        else record->pass2 = static_cast<uint8_t>(code);
    }
    return code;
}

// Second opinion on a class-2 reading: it must have a plausible size, ink in the places that tell
// the character from similar ones, and a quick decision by Classify. It returns the same code or a
// reject, but not a different character.
int OcrLineEngine::VerifyE13bCharacter(OcrReaderState& r, int pass, int rowsCombined, int code, const OcrBox& box,
                                       const std::array<int16_t, 48>& xs, const OcrCharRecord* record) {
    const int h = box.high - box.low + 1, w = box.last - box.first + 1;
    struct Limit {
        int hLo, hHi, wLo, wHi;
    };
    // The initial limits form an empty range, so a code without a case in the switch is refused by
    // the size test.
    Limit lim{1, 0, 1, 0};
    switch (code) {
    case '0': lim = {25, 40, 18, 28}; break;
    case '1':
    case '2': lim = {25, 40, 10, 18}; break;
    case '3':
    case '5':
    case '7': lim = {25, 40, 13, 22}; break;
    case '4':
    case '6':
    case '9': lim = {25, 40, 16, 25}; break;
    case '8':
    case 150:
    case 151: lim = {25, 40, 19, 28}; break;
    case 152: lim = {19, 34, 19, 28}; break;
    default: break;
    }
    if (h < lim.hLo || h > lim.hHi || w < lim.wLo || w > lim.wHi) return kOcrReject;
    // This symbol is accepted near the start of the band, within 17 pitches, and no more than
    // twice. The counter goes up even if a later test refuses the reading, so a trial reading has
    // to save and restore it, as RecheckMocrCharacters does.
    if (code == 150) {
        if (box.first > 17 * kOcrP[2][5]) return kOcrReject;
        if (++r.amountSymbols > 2) return kOcrReject;
    }
    // An alternative box of nearly the same height that now reads 3 is refused if the first box
    // looked most like an 8, since an 8 cut short on one side looks like a 3. The record still
    // holds the first box at this time.
    if (code == '3' && pass == 2 && record && record->char1 == '8' &&
        std::abs((record->box.high - record->box.low) - (box.high - box.low)) <= 2)
        return kOcrReject;
    // Index 8 * a + c means part a along the lines, counted from the document's right edge, and
    // row c from the bottom. x(13), for example, is part 1, row 5: the upper right, one step in
    // from the edge.
    const auto x = [&](int i) { return static_cast<int>(xs[static_cast<std::size_t>(i)]); };
    const auto mn = [](int a, int b) { return std::min(a, b); };
    bool bad = false;
    switch (code) {
    // Beside its lower half, the upper half of a 3 is set back at the right, so the outermost
    // cells there may hold at most half the ink of their neighbours. The 8 is tested in the same
    // way on both sides.
    case '3': bad = x(5) + x(6) + x(7) > (x(13) + x(14) + x(15)) / 2; break;
    case '8':
        bad = x(5) + x(6) + x(7) + x(45) + x(46) + x(47) > (x(13) + x(14) + x(15) + x(37) + x(38) + x(39)) / 2;
        break;
    case '7': bad = x(0) + x(8) > (x(16) + x(24)) / 2; break;
    case '4': bad = x(6) + x(7) + x(14) + x(15) > (x(38) + x(39) + x(46) + x(47)) / 2; break;
    case '5': {
        const int a = mn(x(5) + x(13), x(6) + x(14)), b = mn(x(33) + x(41), x(34) + x(42));
        bad = a > b + a / 4;
        break;
    }
    // The upper right and lower left must be inked, and the opposite corners may hold at most half
    // as much. Taking the smaller of two adjacent rows keeps the position of a horizontal stroke
    // from deciding the matter.
    case '2': {
        const int a = mn(x(5) + x(13), x(6) + x(14)), b = mn(x(37) + x(45), x(38) + x(46));
        const int p = mn(x(33) + x(41), x(34) + x(42)), q = mn(x(1) + x(9), x(2) + x(10));
        bad = b > a / 2 || q > p / 2;
        break;
    }
    case '0': {
        // Counts the inked cells on the border of the grid: 16 on the two outer parts and 8 along
        // the top and bottom between them. Of these 24 at least 18 must have ink, so a figure with
        // an open side is not read as 0.
        int nonZero = 0;
        for (int c = 0; c < 8; ++c) nonZero += (x(c) != 0) + (x(40 + c) != 0);
        for (int rr = 1; rr <= 4; ++rr) nonZero += (x(8 * rr) != 0) + (x(8 * rr + 7) != 0);
        bad = nonZero < 18;
        break;
    }
    default: break;
    }
    if (bad) return kOcrReject;
    // Needing three or more template rows means the match was doubtful. That is tolerated for 5, 7
    // and 150 alone.
    if (rowsCombined >= 3 && code != '5' && code != '7' && code != 150) return kOcrReject;
    return code;
}

// Appends one character to the text and lets it switch the font for those that follow. The caller
// must have checked that there is room at r.count, as emit and emitWindowBlank do.
void OcrLineEngine::emitCharacter(OcrReaderState& r, uint8_t code) {
    const std::size_t at = static_cast<std::size_t>(r.count);
    OcrCharRecord& rec = r.records[at];
    // The test looks at the text already corrected, so an O counts as a letter for the next
    // character: A, 0, 0 becomes A, O, O, whereas an O after a digit or at the start becomes 0.
    if (fontInfo(r).correction && (code == '0' || code == 'O')) {
        const bool afterLetter = r.count > 0 && isUpperLatin(r.text[at - 1]);
        code = afterLetter ? 'O' : '0';
    }
    r.text[at] = code;
    rec.code = code;
    rec.fontClass = r.fontClass;
    // The length ends at the last character that is not a blank, so trailing blanks are counted in
    // r.count but do not lengthen the text.
    if (code != kOcrBlank) r.length = r.count + 1;
    if (code == kOcrReject) ++r.rejects;

    // Font switching.
    const FontSwitchTable& sw = r.switches;
    // A switch at position p reads the characters after the p-th in the new
    // font: the position counts this character.
    const int position = r.count + 1 + r.blankOffset;
    int newFont = -1, fired = -1;
    for (const auto& p : sw.positions)
        if (p[0] != 255 && p[0] == position) {
            newFont = p[1];
            break;
        }
    int marker = -1;
    if (newFont >= 0) {
        for (int i = 0; i < 8; ++i)
            if (sw.positions[i][0] == position) {
                marker = kSwitchMarkerPosition + i;
                break;
            }
    } else {
        const std::array<const char*, 2> strings{sw.string1, sw.string2};
        const std::array<uint8_t, 2> fonts{sw.string1Font, sw.string2Font};
        for (int s = 0; s < 2 && newFont < 0; ++s) {
            const char* str = strings[static_cast<std::size_t>(s)];
            if (str[0] == 0 || r.stringFired[static_cast<std::size_t>(s)]) continue;
            // The string is matched backwards from the current character: its first letter is
            // compared with this character, the second with the one before. A switch string "AB"
            // thus fires when the text ends in B, A. Each string fires at most once per
            // segmentation.
            if (static_cast<uint8_t>(str[0]) != code) continue;
            if (str[1] != 0 && (r.count < 1 || static_cast<uint8_t>(str[1]) != r.text[at - 1])) continue;
            if (str[2] != 0 && (r.count < 2 || static_cast<uint8_t>(str[2]) != r.text[at - 2])) continue;
            newFont = fonts[static_cast<std::size_t>(s)];
            fired = s;
            marker = kSwitchMarkerString + s;
        }
    }
    if (newFont >= 0 && r.count < r.maxCharacters - 1) {
        rec.switchFont = newFont;
        SetFont(r, newFont);
        if (fired >= 0) r.stringFired[static_cast<std::size_t>(fired)] = true;
        ++r.count;
        if (sw.reportSwitching && r.count < kOcrMaxRecords) r.text[static_cast<std::size_t>(r.count)] = static_cast<uint8_t>(marker);
        return;
    }
    ++r.count;
}

// Reads the box chosen by DecideOcrBox and appends the result. When the text is full nothing is
// added, though segmentation goes on. The boundary has already been moved from r.emitted, so the
// outcome here does not change where the next box is sought.
void OcrLineEngine::emit(OcrReaderState& r) {
    if (r.count >= kOcrMaxText || r.count >= r.maxCharacters) return;
    OcrCharRecord& rec = r.records[static_cast<std::size_t>(r.count)];
    rec = OcrCharRecord{};
    OcrBox box = r.emitted;
    rec.box = box;
    rec.alt = r.alt;
    rec.boxKind = box.kind;
    uint8_t code;
    switch (box.kind) {
    case kBoxNone: code = kOcrBlank; break;
    case kBoxCharacter:
    case kBoxExpected: {
        // Up to three attempts: the box itself, then the alternative box in pass 2, then the first
        // box again with a shifted grid. The third is allowed four times per band, because the
        // count is reset in InitReaderState and not for the second segmentation.
        int c = RecognizeCharacter(r, box, 1, false, &rec);
        if (c == kOcrReject && (r.alt.kind == kBoxCharacter || r.alt.kind == kBoxExpected)) {
            const int c2 = RecognizeCharacter(r, r.alt, 2, false, &rec);
            if (c2 != kOcrReject) {
                c = c2;
                rec.box = r.alt;
            }
        }
        if (c == kOcrReject && r.retries < kMaxRetries) {
            ++r.retries;
            const int c3 = RecognizeCharacter(r, box, 1, true, &rec);
            if (c3 != kOcrReject) {
                c = c3;
                rec.retryAccepted = true;
            }
        }
        code = static_cast<uint8_t>(c);
        break;
    }
    case kBoxReject: code = kOcrReject; break;
    case kBoxDash: code = '-'; break;
    case kBoxE13bDash: code = 153; break;
    default: code = '|'; break;
    }
    emitCharacter(r, code);
}

namespace {

// Blanks, and rejects on the background past the document's end, leave the
// end of the text.
void trimEnd(OcrReaderState& r, int end) {
    // Index 0 is left out, so the first character stays even if it is a reject. The reject count
    // is lowered along with the length, while r.count and the records are left as they were.
    for (int i = r.length - 1; i >= 1; --i) {
        const std::size_t at = static_cast<std::size_t>(i);
        const uint8_t c = r.text[at];
        if (c == kOcrBlank) {
            r.length = i;
            continue;
        }
        const OcrBox& b = r.records[at].box;
        if (b.first + b.lineExtent() < end) break;
        if (c != kOcrReject) break;
        r.length = i;
        --r.rejects;
    }
}

// Blanks, rejects, dashes, bars and 153 do not help to locate the text line; their boxes are
// missing, doubtful or not of a digit's height.
bool windowCharacter(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 150 && c <= 152); }

// The stored runs of a binarised line: its record holds their count and
// where the next line's begin.
std::pair<std::size_t, std::size_t> storedRuns(const OcrReaderState& r, int line) {
    // The record holds the end of the line's runs, and the start follows from the count: an end of
    // 10 with 3 runs means runs 7, 8 and 9. Both values are limited to what was really stored.
    const uint32_t end = r.lineFirstRuns[static_cast<std::size_t>(line)];
    const uint32_t n = r.lineRunCounts[static_cast<std::size_t>(line)];
    const std::size_t stop = std::min<std::size_t>(end, r.runs.size());
    return {std::min<std::size_t>(end >= n ? end - n : 0, stop), stop};
}

}  // namespace

// Estimates from the first pass on which rows the text runs along the document, so that the second
// pass can ignore marks above and below it. A character counts in up to 11 windows around it,
// which smooths the estimate and bridges rejects.
void OcrLineEngine::BuildBandWindows(OcrReaderState& r) {
    r.windows.fill(OcrRowWindow{});
    for (int i = 0; i < std::min(r.count, kOcrMaxRecords); ++i) {
        if (!windowCharacter(r.text[static_cast<std::size_t>(i)])) continue;
        const OcrBox& b = r.records[static_cast<std::size_t>(i)].box;
        const int centre = b.low + (b.rowExtent() + 1) / 2;
        const int at = (b.first + 12) / kOcrWindowLines;
        for (int w = std::max(0, at - kWindowReach); w <= at + kWindowReach && w < kOcrBandWindows; ++w) {
            r.windows[static_cast<std::size_t>(w)].sum += centre;
            ++r.windows[static_cast<std::size_t>(w)].count;
        }
    }
    const bool narrow = kOcrQ[2][19] < kNarrowPitch;
    for (OcrRowWindow& w : r.windows) {
        if (w.count == 0) {
            w.lower = 0;
            w.upper = kEmptyWindowUpper;
            continue;
        }
        const int m = w.sum / w.count;
        // The lower limit stops at 0 but the height stays the same: a mean centre of 30 gives rows
        // 10 to 50, and one of 12 gives rows 0 to 40. For a narrow pitch the window is 34 rows
        // high.
        w.lower = std::max(0, m - (narrow ? 17 : 20));
        w.upper = w.lower + (narrow ? 34 : 40);
    }
}

void OcrLineEngine::ResegmentMocrBand(OcrReaderState& r) {
    // The engine starts again; the first pass's records stay for the boxes
    // found again.
    r.firstPass = r.records;
    // The records and text must both be copied before StartSegmentation clears them;
    // RecognizeCharacter looks them up while the resegmenting flag is set.
    r.firstPassText = r.text;
    StartSegmentation(r);
    r.resegmenting = true;

    // The blanks before the read window again, so that each character
    // finds its first reading at its own index.
    for (int band = 0; band < r.firstLine; ++band) emitWindowBlank(r, band);
    const int recorded = static_cast<int>(r.lineRunCounts.size());
    const int last = std::min({r.lastLine - r.firstLine, r.lineCount - kResegmentEndMargin, kResegmentMaxLine,
                               recorded - 1});
    std::vector<OcrRun> runs;
    bool failed = false;
    int line = 0;
    for (; line <= last; ++line) {
        const uint32_t first = r.lineFirstRuns[static_cast<std::size_t>(line)];
        if (first >= kResegmentMaxRun) break;
        const int group = std::min(line / kOcrWindowLines, kOcrBandWindows - 1);
        const OcrRowWindow& w = r.windows[static_cast<std::size_t>(group)];
        runs.clear();
        const auto [begin, end] = storedRuns(r, line);
        for (std::size_t k = begin; k < end; ++k) {
            // Runs are clipped to the row window, and what shrinks to a single row or less is
            // dropped. With a window of 10 to 50, the run 5-20 becomes 10-20 and the run 5-10
            // disappears.
            const int lo = std::max<int>(r.runs[k].start, w.lower), hi = std::min<int>(r.runs[k].end, w.upper);
            if (hi > lo) runs.push_back({static_cast<uint8_t>(lo), static_cast<uint8_t>(hi)});
        }
        if (SegmentOcrLine(r, line, runs) != 0) {
            failed = true;
            break;
        }
    }
    runs.clear();
    // The first empty line closes all open components. The others carry the line number past the
    // decisions still due, so that the last characters are emitted as well.
    for (int k = 0; !failed && k < kResegmentEmptyLines; ++k, ++line)
        if (SegmentOcrLine(r, line, runs) != 0) break;
    r.resegmenting = false;
}

// Shrinks a box to its real ink, using the stored runs instead of the marks. It returns false if
// the box is empty after clamping or has fewer than two rows left; the box may have been changed
// by then, so callers pass a copy.
bool OcrLineEngine::TightenBox(const OcrReaderState& r, OcrBox& box) {
    constexpr int kFaint = 5, kFaintBeside = 6, kStrongNext = 14;
    const int recorded = static_cast<int>(r.lineRunCounts.size());
    box.first = std::max(box.first, 0);
    box.last = std::min(box.last, recorded - 1);
    box.low = std::max(box.low, 0);
    box.high = std::min(box.high, kOcrRingRows - 1);
    if (box.last < box.first || box.high < box.low) return false;
    std::vector<int> perLine(static_cast<std::size_t>(box.last - box.first + 1), 0);
    std::vector<int> perRow(static_cast<std::size_t>(box.high - box.low + 1), 0);
    for (int l = box.first; l <= box.last; ++l) {
        const auto [begin, end] = storedRuns(r, l);
        for (std::size_t k = begin; k < end; ++k) {
            const int lo = std::max<int>(r.runs[k].start, box.low), hi = std::min<int>(r.runs[k].end, box.high);
            for (int y = lo; y <= hi; ++y) {
                ++perLine[static_cast<std::size_t>(l - box.first)];
                ++perRow[static_cast<std::size_t>(y - box.low)];
            }
        }
    }
    // An edge moves inwards past faint lines, and past a slightly darker one
    // with a strong one inside it.
    const auto faint = [&](const std::vector<int>& c, int at, int inside) {
        const int v = c[static_cast<std::size_t>(at)];
        if (v < kFaint) return true;
        return v <= kFaintBeside && inside >= 0 && inside < static_cast<int>(c.size()) &&
               c[static_cast<std::size_t>(inside)] >= kStrongNext;
    };
    // Moving in from an edge, counts of 3, 6 and 15 lose the first as faint and the second because
    // a strong line follows it, and stop at the third. At least one line and one row remain. The
    // row counts still include the lines cut off here.
    int a = 0, b = static_cast<int>(perLine.size()) - 1;
    while (a < b && faint(perLine, a, a + 1)) ++a;
    while (b > a && faint(perLine, b, b - 1)) --b;
    int lo = 0, hi = static_cast<int>(perRow.size()) - 1;
    while (lo < hi && faint(perRow, lo, lo + 1)) ++lo;
    while (hi > lo && faint(perRow, hi, hi - 1)) --hi;
    const int first = box.first;
    box.first = first + a;
    box.last = first + b;
    const int low = box.low;
    box.low = low + lo;
    box.high = low + hi;
    return hi > lo;
}

// Goes over the text once more using the regular pitch of this print: a box that does not agree
// with its neighbours is rebuilt and read again. Characters are handled in order, so the neighbour
// before has already been corrected and the one after has not.
void OcrLineEngine::RecheckMocrCharacters(OcrReaderState& r) {
    const int p = kOcrQ[2][19], q = 3 * p / 4, q2 = kOcrQ[2][2];
    constexpr int kRowSlack = 3, kStartSlack = 10, kLineSlack = 4, kMiddleSlack = 2, kFarMiddle = 5;
    constexpr int kRebuiltLines = 20;
    const int n = std::min(r.count, kOcrMaxRecords);
    const auto usable = [&](int j) {
        if (j < 0 || j >= n) return false;
        const uint8_t c = r.text[static_cast<std::size_t>(j)];
        return c != kOcrBlank && c != kOcrReject && c != 153 &&
               r.records[static_cast<std::size_t>(j)].boxKind != kBoxNone;
    };
    const auto boxAt = [&](int j) -> const OcrBox& { return r.records[static_cast<std::size_t>(j)].box; };
    // Reads a rebuilt box; the record takes the reading when it is a
    // character.
    const auto readAgain = [&](const OcrBox& box) {
        OcrCharRecord scratch;
        // The count of amount symbols is set aside during a trial, so that it is neither refused
        // by the limit of two nor uses it up.
        const int saved = r.amountSymbols;
        r.amountSymbols = 0;
        const int c = RecognizeCharacter(r, box, 1, false, &scratch);
        r.amountSymbols = saved;
        return std::pair{c, scratch};
    };
    const auto take = [&](int i, const OcrBox& box, const OcrCharRecord& scratch, int c) {
        OcrCharRecord& rec = r.records[static_cast<std::size_t>(i)];
        uint8_t& t = r.text[static_cast<std::size_t>(i)];
        copyPass1(rec, scratch);
        rec.box = box;
        rec.box.kind = kBoxExpected;
        // A reject takes the new reading. A character whose rebuilt box reads differently becomes
        // a reject instead, since two conflicting readings are worth less than none. Callers pass
        // accepted readings that differ from the current one, so the reject count stays right.
        if (t == kOcrReject) {
            t = static_cast<uint8_t>(c);
            --r.rejects;
        } else {
            t = kOcrReject;
            ++r.rejects;
        }
    };
    for (int i = 0; i < n; ++i) {
        const uint8_t c = r.text[static_cast<std::size_t>(i)];
        const OcrCharRecord& rec = r.records[static_cast<std::size_t>(i)];
        if (c == kOcrBlank || rec.boxKind == kBoxNone) continue;
        const bool before = usable(i - 1), after = usable(i + 1);
        OcrBox box = rec.box;
        bool changed = false, tighten = false;
        // Rows from the neighbours.
        if (std::abs(box.high - box.low + 1 - q2) > kRowSlack) {
            int lowSum = 0, lowN = 0, highSum = 0, highN = 0;
            for (const auto& [ok, j, expected] : {std::tuple{before, i - 1, before ? boxAt(i - 1).first + p : 0},
                                                  std::tuple{after, i + 1, after ? boxAt(i + 1).first - p : 0}}) {
                if (!ok || std::abs(box.first - expected) > kStartSlack) continue;
                const OcrBox& nb = boxAt(j);
                if (box.low < nb.low - kRowSlack) lowSum += nb.low, ++lowN;
                if (box.high > nb.high + kRowSlack) highSum += nb.high, ++highN;
            }
            if (lowN) box.low = lowSum / lowN, changed = true;
            if (highN) box.high = highSum / highN, changed = true;
        }
        // Lines from the pitch.
        const bool wide = box.last - box.first + 1 > q + kRowSlack;
        int lineSum = 0, lineN = 0;
        const auto propose = [&](bool ok, int at) {
            if (ok && wide && box.first < at - kLineSlack) lineSum += at, ++lineN;
        };
        propose(before, before ? boxAt(i - 1).first + p : 0);
        propose(after, after ? boxAt(i + 1).first - p : 0);
        // If no single neighbour gave a start, the middle between both is used. A wide box needs
        // to begin more than 2 lines before it; any box beginning more than 5 before it qualifies
        // if the neighbours are less than 2.5 pitches apart, so that exactly one character fits
        // between them.
        if (lineN == 0 && before && after) {
            const int a = boxAt(i - 1).first, b = boxAt(i + 1).first, middle = (a + b) / 2;
            if ((box.first < middle - kMiddleSlack && wide) ||
                (box.first < middle - kFarMiddle && std::abs(b - a) * 2 < 5 * p))
                lineSum += middle, ++lineN;
        }
        if (lineN) {
            box.first = lineSum / lineN;
            // If the box is still too wide after its start moved, it is set to 20 lines and then
            // trimmed to its ink by TightenBox. If nothing usable remains, it is not read again.
            if (box.last - box.first + 1 > q + kRowSlack) {
                box.last = box.first + kRebuiltLines - 1;
                tighten = true;
            }
            changed = true;
        } else if (wide) {
            box.last = box.first + q - 1;
            changed = true;
        }
        bool rebuilt = false;
        if (changed && (!tighten || TightenBox(r, box))) {
            box.kind = kBoxCharacter;
            const auto [nc, scratch] = readAgain(box);
            if (nc != kOcrReject && nc != c) {
                take(i, box, scratch, nc);
                rebuilt = true;
            }
        }
        if (r.text[static_cast<std::size_t>(i)] != kOcrReject) continue;
        // A reject: a box at the pitch from the next character, then one
        // from its own start.
        const auto tryBox = [&](OcrBox b) {
            if (!TightenBox(r, b)) return false;
            b.kind = kBoxCharacter;
            const auto [nc, scratch] = readAgain(b);
            if (nc == kOcrReject) return false;
            take(i, b, scratch, nc);
            return true;
        };
        // A rebuilt box that is now a reject was a character whose two readings disagreed. The
        // next character's position then gives a third box, one pitch before it and with its rows.
        if (rebuilt && after) {
            const OcrBox& na = boxAt(i + 1);
            OcrBox b{kBoxCharacter, na.first - p, na.first - p + kRebuiltLines - 1, na.low, na.high, 0};
            if (tryBox(b)) continue;
        }
        if (rec.boxKind <= kBoxExpected) {
            const OcrBox& now = r.records[static_cast<std::size_t>(i)].box;
            OcrBox b{kBoxCharacter, now.first, now.first + kRebuiltLines - 1, now.low, now.high, 0};
            if (rec.alt.kind == kBoxCharacter && rec.alt.last > b.last) b.last = rec.alt.last;
            tryBox(b);
        }
    }
}

// Ends the band: fixes where the document stops, feeds empty lines so that pending components and
// decisions are completed, and trims the text. The line argument is the number of lines binarised.
void OcrLineEngine::FinishOcrLine(OcrReaderState& r, int line) {
    const int end = line - r.darkLines;
    // This has to be set before the empty lines are fed, because DecideOcrBox uses it to refuse
    // boxes that reach into the dark background.
    r.lineCount = end;
    if (r.mode == kOcrReaderModeBarcode) {
        BarcodeFinish(r);
        BarcodeInitReader(r);
        return;
    }
    const int windowLines = r.lastLine - r.firstLine + 1;
    std::vector<OcrRun> none;
    for (int l = line; l < std::min(windowLines, end + kEndLinesAfterDocument); ++l)
        if (SegmentOcrLine(r, l, none) != 0) break;
    trimEnd(r, end);
    if (r.mode == kOcrReaderModeMicrByOcr) {
        // The order matters: the windows come from the first pass's records, the second pass needs
        // the windows, and the recheck works on the second pass's text. Since that pass builds
        // length and rejects anew, the end has to be trimmed again.
        BuildBandWindows(r);
        ResegmentMocrBand(r);
        RecheckMocrCharacters(r);
        trimEnd(r, end);
    }
    r.active.clear();
    r.closed.clear();
    r.candidates.clear();
}

// A line before the read window adds a blank at every character pitch.
void OcrLineEngine::emitWindowBlank(OcrReaderState& r, int band) {
    // Counted back from the window's first line, so the blanks line up with the characters that
    // follow: with the first line at 60 and a pitch of 24, they fall on bands 12 and 36. They pass
    // through emitCharacter and so count for font switches by position.
    const int q19 = kOcrQ[static_cast<std::size_t>(r.fontClass)][19];
    if (r.mode != kOcrReaderModeBarcode && (band - r.firstLine) % q19 == 0 && r.count < kOcrMaxText &&
        r.count < r.maxCharacters) {
        r.records[static_cast<std::size_t>(r.count)] = OcrCharRecord{};
        emitCharacter(r, kOcrBlank);
    }
}

// Reads a whole band from start to end. The font, mode, geometry and font switches in the state
// have to be filled in beforehand, since InitReaderState already uses them. The result is left in
// r.text, r.records and r.length.
void OcrLineEngine::ReadBand(OcrReaderState& r, int lines, int bytesPerLine, const uint8_t* pixels) {
    InitReaderState(r);
    const OcrGeometry& g = r.geometry;
    // The row difference is taken modulo 256, so a top row of 10 with a bottom row of 250 gives
    // 16, which is then raised to 20. The last limit, the bytes available in a line, may lower it
    // again, even to 0, and then FinishOcrLine is not called.
    int height = ((g.topRow - g.bottomRow) % 256 + 256) % 256;
    height = std::max(height, 20);
    height = std::min(height, kOcrRingRows);
    height = std::min(height, std::max(0, bytesPerLine - g.bottomRow));
    r.height = height;
    r.firstLine = g.firstLine;
    // No more lines are read than the ring holds. Marks are therefore not overwritten during a
    // band, and the second pass and the recheck can still compute features for its first
    // characters.
    r.lastLine = std::min({g.lastLine, lines - 1, g.firstLine + kOcrRingLines - 1});
    r.lineCount = std::max(0, r.lastLine - r.firstLine + 1);
    const int stop = std::min(lines, g.lineLimit + 100);
    int line = 0;
    for (int band = 0; band < stop; ++band) {
        if (band < r.firstLine) {
            emitWindowBlank(r, band);
            continue;
        }
        if (band > r.lastLine) break;
        line = band - r.firstLine;
        const uint8_t* px = pixels + static_cast<std::size_t>(band) * static_cast<std::size_t>(bytesPerLine) +
                            static_cast<std::size_t>(g.bottomRow);
        BinarizeOcrLine(r, line, px, bytesPerLine, lineRuns_);
        if (r.mode == kOcrReaderModeBarcode) BarcodeProcessLine(r, line, lineRuns_);
        else if (SegmentOcrLine(r, line, lineRuns_) != 0) break;
        lineRuns_.clear();
        // Leaves the variable one past the last line processed when the loop ends, which is the
        // count FinishOcrLine expects.
        ++line;
    }
    if (height > 0) FinishOcrLine(r, line);
}

}  // namespace kvmgr::readers
