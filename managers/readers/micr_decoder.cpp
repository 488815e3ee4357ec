/*
 * Turns a sampled magnetic waveform into the text of an E-13B or CMC-7 line. LoadMicrFont sets the
 * tables and limits; DecodeMicr then copies the samples into a zero-padded work buffer and runs
 * pass, which scans for one or both alphabets into separate lines, tidies the result and picks the
 * line to report. The E-13B path finds a leading peak and a trailing trough and puts the span
 * between them to a template and a feature classifier; the CMC-7 path collects edges and looks up
 * the pattern of the six gaps between seven of them. The scanning helpers share the work buffer,
 * the amplitude thresholds and both lines, so they depend on pass having set these up first.
 */
#include "managers/readers/micr_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"

namespace kvmgr::readers {

namespace {

// Amplitude classes: {largest sample below, detection, minimum peak, negative, trailing}.
struct AmplitudeClass {
    // below is exclusive: a largest sample of 768 selects the first row, 769 the second. Within a
    // row the levels hang together: minPeak is 1.5 times detection, negative is half of minPeak
    // and trailing three quarters of it.
    int below, detection, minPeak, negative, trailing;
};
// Rows must stay in rising order of below, because pass takes the first that fits. The last bound
// is beyond any 16-bit sample, so a row is found for every waveform.
constexpr std::array<AmplitudeClass, 3> kAmplitudeClasses{{
    {769, 64, 96, 48, 72},
    {1366, 144, 216, 108, 162},
    {1 << 30, 192, 288, 144, 216},
}};

constexpr int kBlankPitch = 126;        // E-13B: samples of gap that make a blank
constexpr int kAfterCharacterGap = 48;  // E-13B: gap allowance behind a character
// Where the search goes on behind an accepted start. It is less than the pitch of 125 samples, so
// the next character's leading peak is still ahead.
constexpr int kResumeAfterStart = 102;
// Samples beyond this level, in either sign, are treated as a clipped run whose middle stands in
// for the true extreme.
constexpr int kSaturation = 1950;
// Widths count every second sample, both ends included: a start and end 40 samples apart give 40 /
// 2 + 1 = 21 pairs.
constexpr int kMinClassifiedWidth = 21;  // pairs
constexpr int kMaxClassifiedWidth = 51;
constexpr int kE13bPitch = 125;  // samples
constexpr int kStretchWindow = 1000;  // stretching is looked for this near the end
// The upper distance also sizes the buffers in rereadStretched and unstretch, so the range and the
// buffers change together.
constexpr int kStretchMinDistance = 130, kStretchMaxDistance = 140;

// CMC-7.
constexpr int kCmc7EdgeMinimum = 65;
// With eight or more edges, exactly seven above this strength are taken as the character and the
// others dropped.
constexpr int kCmc7StrongEdge = 300;
// A character whose strongest edge does not exceed this becomes a blank instead of a reject when
// it cannot be resolved.
constexpr int kCmc7WeakEdge = 149;
// Distance behind the first edge at which the collected edges are judged.
constexpr int kCmc7DecisionDistance = 110;
// Two edges nearer than this belong to the same character; it is also how long the scan waits for
// a further edge before closing one.
constexpr int kCmc7EdgeFollow = 26;
constexpr int kCmc7GapMin = 9, kCmc7GapMax = 27, kCmc7ShortBelow = 17;
constexpr int kCmc7BlankPitch = 128, kCmc7BlankAdvance = 125;

// The key holds one bit per gap, first gap in the highest of six bits, 1 for a short gap. Each key
// has four short and two long gaps, so short, short, long, long, short, short is 110011, or 0x33,
// and reads '0'.
constexpr std::array<std::pair<uint8_t, uint8_t>, 15> kCmc7GapTable{{
    {0x0F, 0x95}, {0x17, 0x94}, {0x1B, 0x93}, {0x1D, 0x92}, {0x1E, 0x91},
    {0x27, '5'}, {0x2B, '6'}, {0x2D, '8'}, {0x2E, '1'}, {0x33, '0'},
    {0x35, '9'}, {0x36, '4'}, {0x39, '2'}, {0x3A, '3'}, {0x3C, '7'},
}};

uint8_t lookupCmc7(int pattern) {
    // A pattern without exactly four short gaps matches no entry; decodeCmc7Edges takes the reject
    // as its cue to try another limit between short and long.
    for (const auto& [index, code] : kCmc7GapTable)
        if (index == pattern) return code;
    return kMicrReject;
}

int be16(std::span<const uint8_t> b, std::size_t at) {
    // The high byte comes first, and the cast through int16_t restores the sign: bytes FF FE give
    // -2, not 65534. The caller must make sure that at + 1 is inside the span.
    return static_cast<int16_t>(static_cast<uint16_t>((b[at] << 8) | b[at + 1]));
}

}  // namespace

// ---- Font ---------------------------------------------------------------------------

std::string ParseMicrFont(std::span<const uint8_t> image, MicrFont& font) {
    // The reads below have no bounds checks of their own and rely on this one.
    if (image.size() < kMicrFontLayoutBytes) return "shorter than its layout";
    if (image.size() > kMicrFontMaxBytes) return "longer than a template file can be";
    // Everything is parsed into a local copy and assigned at the end, so a refused image leaves
    // the caller's font as it was.
    MicrFont f{};
    // Each code occupies the low byte of a two-byte big-endian entry, hence the + 1. The feature
    // codes, costs and widths below are read the same way.
    for (int s = 0; s < kTemplateSlots; ++s)
        f.slotCodes[static_cast<std::size_t>(s)] = image[kMicrFontSlotsAt + 2 * static_cast<std::size_t>(s) + 1];
    for (int k = 0; k < kShiftTableEntries; ++k) {
        const int shift = be16(image, kMicrFontShiftTableAt + 2 * static_cast<std::size_t>(k));
        // A sample is shifted by it: further than its own 15 bits is no scaling at all.
        if (shift < -kMaxTemplateShift || shift > kMaxTemplateShift)
            return "shift " + std::to_string(shift) + " at entry " + std::to_string(k) + " is past 15 bits";
        f.shifts[static_cast<std::size_t>(k)] = static_cast<int16_t>(shift);
    }
    for (int v = 0; v < kTemplateVariants; ++v)
        for (int s = 0; s < kTemplateSlots; ++s)
            for (int i = 0; i < kTemplateSamples; ++i) {
                // Templates are stored variant by variant, slot by slot within a variant, and
                // sample by sample within a slot, two bytes each.
                const std::size_t at = kMicrFontTemplatesAt +
                                       static_cast<std::size_t>(((v * kTemplateSlots + s) * kTemplateSamples + i) * 2);
                f.templates[static_cast<std::size_t>(v)][static_cast<std::size_t>(s)][static_cast<std::size_t>(i)] =
                    static_cast<int16_t>(be16(image, at));
            }
    for (int e = 0; e < kFeatureEntries; ++e) {
        FeatureEntry& entry = f.features[static_cast<std::size_t>(e)];
        const auto idx = static_cast<std::size_t>(e);
        entry.code = image[kMicrFontFeatureCodesAt + 2 * idx + 1];
        entry.maxCost = image[kMicrFontMaxCostsAt + 2 * idx + 1];
        entry.minWidth = image[kMicrFontMinWidthsAt + 2 * idx + 1];
        const std::size_t base = kMicrFontFeaturesAt + idx * kFeatureEntryBytes;
        // The counts bound loops over fixed arrays in polarityCost, so a larger value in the image
        // is cut to the array size.
        entry.positives = std::min(image[base + 1], static_cast<uint8_t>(kFeaturePeaksPerPolarity));
        entry.negatives = std::min(image[base + 3], static_cast<uint8_t>(kFeaturePeaksPerPolarity));
        // Each peak is a position word followed by an amplitude word. The three positive peaks
        // start at bytes 4, 8 and 12 of the entry, the three negative ones at 16, 20 and 24.
        for (int i = 0; i < kFeaturePeaksPerPolarity; ++i) {
            const auto ii = static_cast<std::size_t>(i);
            entry.posPosition[ii] = static_cast<int16_t>(be16(image, base + 4 + 4 * ii));
            entry.posAmplitude[ii] = static_cast<int16_t>(be16(image, base + 6 + 4 * ii));
            entry.negPosition[ii] = static_cast<int16_t>(be16(image, base + 16 + 4 * ii));
            entry.negAmplitude[ii] = static_cast<int16_t>(be16(image, base + 18 + 4 * ii));
        }
    }
    font = f;
    return {};
}

// ---- Decoder -------------------------------------------------------------------------

MicrDecoder::MicrDecoder() { reserve(kMicrReverseLimitSamples); }

void MicrDecoder::reserve(std::size_t maxSamples) {
    // The padding lets the scans look past the last sample and find zeros. DecodeMicr derives its
    // capacity from this size, so longer waveforms need a larger reserve first or they are cut.
    work_.assign(maxSamples + kMicrPadSamples, 0);
    input_.assign(maxSamples + kMicrPadSamples, 0);
}

std::string MicrDecoder::LoadMicrFont(std::span<const uint8_t> image, const MicrSetup& setup) {
    // Setup modes 1 to 3 share one decoding mode; any other value is kept and compared with the
    // mode constants later.
    mode_ = (setup.mode >= 1 && setup.mode <= 3) ? kMicrModeE13b : setup.mode;
    maxCharacters_ = std::clamp(setup.maxCharacters, 0, kMicrMaxPositions);
    // Counted in hundreds of samples: the default of 95 ends both scans at sample 9500.
    lengthLimit_ = setup.lengthLimit == 0 ? 95 : setup.lengthLimit;
    minimumCharacters_ = 11;
    e13b_.clear();
    cmc7_.clear();
    positions_ = 0;
    extNeg_ = extPos_ = 0;
    const std::string why = ParseMicrFont(image, font_);
    fontLoaded_ = why.empty();
    // A font that failed to parse is replaced by one with every slot and entry marked empty. Both
    // classifiers skip empty ones, so E-13B characters then come out as rejects instead of being
    // matched against zeroed tables.
    if (!fontLoaded_) {
        font_ = MicrFont{};
        font_.slotCodes.fill(kEmptySlot);
        for (auto& e : font_.features) e.code = kEmptySlot;
    }
    return why;
}

bool MicrDecoder::Line::append(uint8_t code, const MicrCharRecord& rec, int peakLevel, int maxPositions) {
    // A full line refuses the entry and changes nothing; the scans test the position count
    // themselves and ignore this result.
    if (positions >= maxPositions || positions >= kMicrMaxPositions) return false;
    const auto i = static_cast<std::size_t>(positions);
    codes[i] = code;
    recs[i] = rec;
    recs[i].character = code;
    peak[i] = peakLevel;
    ++positions;
    // A blank takes a position but does not extend length, so trailing blanks stay out of the
    // text. A character, a blank and another character give lengths 1, 1 and 3.
    if (code == kMicrBlank) return true;
    length = positions;
    if (code == kMicrReject) ++rejects;
    else ++characters;
    return true;
}

// Decodes in the forward direction and writes that text; a reverse pass only settles the direction
// flag, which becomes 1 for forward or unchecked, 2 if only the reversed waveform is credible and
// 0 if neither is. The text buffer needs room for kMicrMaxLine characters and the closing zero.
// Samples beyond the reserved capacity are dropped.
int MicrDecoder::DecodeMicr(int sampleCount, const int16_t* samples, char* text, int* length, int peakCounts[2],
                            int* directionFlag) {
    const int capacity = static_cast<int>(work_.size()) - kMicrPadSamples;
    const int n = std::clamp(sampleCount, 0, capacity);
    std::copy_n(samples, n, input_.begin());
    const bool reverseCheck = directionFlag != nullptr && *directionFlag == 1;

    // Reversal also negates, because a character runs from a positive peak to a negative trough
    // and the mirrored signal would otherwise begin with the trough. A sample of -32768 is first
    // raised to -32767, as its negation does not fit 16 bits.
    const auto load = [&](bool reversed) {
        for (int i = 0; i < n; ++i)
            work_[static_cast<std::size_t>(i)] =
                reversed ? static_cast<int16_t>(-std::max<int>(input_[static_cast<std::size_t>(n - 1 - i)], -32767))
                         : input_[static_cast<std::size_t>(i)];
        // Clears whatever an earlier, longer waveform left behind the last sample.
        std::fill_n(work_.begin() + n, kMicrPadSamples, 0);
        workLength_ = n + kMicrPadSamples;
    };

    load(false);
    const bool credible = pass(n, false);
    // The line is collected in waveform order, the reverse of reading order.
    const int len = std::min(chosen_->length, kMicrMaxLine);
    for (int i = 0; i < len; ++i) text[i] = static_cast<char>(chosen_->codes[static_cast<std::size_t>(len - 1 - i)]);
    text[len] = 0;
    if (length) *length = len;

    int direction = 1;
    if (reverseCheck && !credible) {
        // Long waveforms are reversed only up to the reverse buffer's size.
        const int reverseCount = std::min(n, kMicrReverseLimitSamples);
        load(true);
        direction = pass(reverseCount, true) ? 2 : 0;
        // The reverse pass replaced the records, position count and peak counts, so the forward
        // pass is repeated to make them match the text already written. The samples must be loaded
        // again first, since the buffer holds the reversed ones.
        load(false);
        pass(n, false);
    }
    if (directionFlag) *directionFlag = direction;
    // Negative peaks go first, positive second.
    if (peakCounts) {
        peakCounts[0] = extNeg_;
        peakCounts[1] = extPos_;
    }
    return 0;
}

// Runs one complete decode over the first n samples of work_ and tells whether the result is
// credible. The per-line state is cleared first, so passes can follow one another.
bool MicrDecoder::pass(int n, bool reverse) {
    e13b_.clear();
    cmc7_.clear();
    extNeg_ = extPos_ = 0;
    // Set before the short-waveform exit below, because DecodeMicr reads the chosen line whatever
    // this function returns.
    chosen_ = mode_ == kMicrModeCmc7 ? &cmc7_ : &e13b_;
    positions_ = 0;
    if (n <= kMicrShortWaveform) return false;
    // Only positive samples count towards the class; a waveform without any falls into the first
    // one.
    int largest = 0;
    for (int i = 0; i < n; ++i) largest = std::max<int>(largest, work_[static_cast<std::size_t>(i)]);
    const AmplitudeClass* cls = &kAmplitudeClasses[0];
    for (const AmplitudeClass& c : kAmplitudeClasses)
        if (largest < c.below) {
            cls = &c;
            break;
        }
    detection_ = cls->detection;
    minPeak_ = cls->minPeak;
    negative_ = cls->negative;
    trailing_ = cls->trailing;

    // The CMC-7 scan comes first because scanE13b may rewrite samples in work_ when it shrinks a
    // stretched character.
    if (mode_ == kMicrModeCmc7 || mode_ == kMicrModeAuto) scanCmc7(n);
    if (mode_ != kMicrModeCmc7) scanE13b(n);
    // Must run before blankWeakRejects: it skips blanks, so peaks inside a reject that had already
    // been blanked would be counted as extraneous.
    countExtraneous(n);
    if (mode_ != kMicrModeCmc7) blankWeakRejects();
    const bool credible = chooseAndJudge(reverse);
    if (mode_ == kMicrModeCmc7 || mode_ == kMicrModeAuto) writeTracking();
    positions_ = chosen_->positions;
    std::copy_n(chosen_->recs.begin(), positions_, records_.begin());
    return credible;
}

// ---- E-13B ---------------------------------------------------------------------------

int MicrDecoder::troughFrom(int hit) const {
    // Walks down towards earlier samples in steps of two, so the trough lies at or before the hit.
    int t = hit;
    while (t - 2 >= 0 && at(t - 2) < at(t)) t -= 2;
    // A clipped trough has no single lowest sample, so the middle of the whole clipped run is
    // used.
    if (at(t) < -kSaturation) {
        int a = t, b = t;
        while (a - 1 >= 0 && at(a - 1) < -kSaturation) --a;
        while (b + 1 < workLength_ && at(b + 1) < -kSaturation) ++b;
        return (a + b) / 2;
    }
    // A flat bottom is widened both ways and its middle taken: equal samples at 100, 102 and 104
    // give 102.
    int a = t, b = t;
    while (a - 2 >= 0 && at(a - 2) == at(t)) a -= 2;
    while (at(b + 2) == at(t) && b + 2 < workLength_) b += 2;
    return (a + b) / 2;
}

// Tries to find one character from p onwards. On success start, end and peakLevel are set;
// otherwise found stays unset and resume tells scanE13b where to go on. The previous character's
// limits only loosen some of the tests.
MicrDecoder::Located MicrDecoder::locate(int p, int limit, bool hasPrevious, int previousStart,
                                         int previousEnd) const {
    Located loc;
    // 1. The leading peak: climb while the samples do not fall; a small dip
    // followed by a further rise is ripple.
    int i = p;
    for (;;) {
        // The climb ran out of samples without passing a top, so there is nothing more to find.
        if (i + 2 >= limit) {
            loc.resume = limit;
            return loc;
        }
        if (at(i + 2) >= at(i)) {
            i += 2;
            continue;
        }
        // Samples 100, 95, 103, 110 at steps of two count as one climb: the dip is 5, and both
        // later samples exceed 100, so the climb goes on from 110.
        if (at(i) - at(i + 2) < 8 && at(i + 4) > at(i) && at(i + 6) > at(i)) {
            i += 6;
            continue;
        }
        break;
    }
    // Kept apart from start, which may move earlier, so that resume still lies behind the top just
    // examined.
    const int stop = i;
    // 2. The peak's position: the middle of its flat top or of a saturated run.
    int saturated = 0;
    // Looks at every second sample over the 22 before the top; three clipped ones mean that the
    // top is a clipped run.
    for (int k = 1; k <= 11; ++k)
        if (at(i - 2 * k) > kSaturation) ++saturated;
    int start;
    if (saturated >= 3) {
        int a = i, b = i;
        while (a - 1 >= 0 && at(a - 1) > kSaturation) --a;
        while (b + 1 < workLength_ && at(b + 1) > kSaturation) ++b;
        start = (a + b) / 2;
        // An even number of clipped samples has two middle ones; the higher is taken.
        if ((a + b) % 2 != 0 && at(start + 1) > at(start)) ++start;
    } else {
        int a = i;
        while (a - 2 >= p && at(a - 2) == at(i)) a -= 2;
        start = (a + i) / 2;
    }
    // 3. An early start: the leading stroke began before the peak.
    {
        // The six earlier samples must show a raised level. For a peak of 400 they must all exceed
        // 150 or average more than 260, and the two farthest must add up to more than 320; then
        // start moves 12 samples back.
        int peak = at(start);
        int level = 3 * peak / 8;
        int reference = 65 * peak / 100;
        // For low peaks the limits are derived from the detection level instead, so that noise
        // just ahead of a weak peak does not pass for a stroke.
        if (level < detection_) {
            level = detection_;
            peak = 8 * detection_ / 3;
            reference = static_cast<int>(1.71 * detection_);
        }
        bool all = true;
        int sum = 0;
        for (int k = 12; k >= 2; k -= 2) {
            const int v = at(start - k);
            all = all && v > level;
            sum += v;
        }
        if ((all || sum / 6 > reference) && at(start - 12) + at(start - 10) > static_cast<int>(0.8 * peak) &&
            start >= 12) {
            start -= 12;
            loc.startMoved = true;
        }
    }
    // 4. The peak level.
    int pl = start == 0 ? 100 : at(start);
    // The level is the largest magnitude of either sign in the 50 samples from start + 4, or the
    // start itself if that is higher. The tests that follow scale with it.
    for (int k = start + 4; k < start + 54; ++k) pl = std::max(pl, std::abs(static_cast<int>(at(k))));
    if (pl < detection_) {
        // A weak stretch is jumped over by 94 samples; the later failures resume only two samples
        // behind the top.
        loc.resume = stop + 94;
        return loc;
    }
    loc.resume = stop + 2;
    // 5. Strong enough, and a start that rises far enough.
    if (pl < minPeak_) return loc;
    // A start about one pitch behind the previous one is expected, so less height is asked of it:
    // at a level of 320 it needs 50 instead of 70.
    const bool close = hasPrevious && start - previousStart >= 110 && start - previousStart <= 180;
    if (at(start) < (close ? 5 * pl / 32 : 7 * pl / 32)) return loc;
    // 6. The trailing trough: the farthest qualifying sample.
    int hit = -1;
    // Searched from far to near, with a deeper trough demanded at 80 to 102 samples than at 28 to
    // 78. At level 320 in the first amplitude class the far limit is -90 and the near one -60.
    for (int k = 51; k >= 40 && hit < 0; --k)
        if (at(start + 2 * k) < -std::max(trailing_, 9 * pl / 32)) hit = start + 2 * k;
    for (int k = 39; k >= 14 && hit < 0; --k)
        if (at(start + 2 * k) < -std::max(negative_, 6 * pl / 32)) hit = start + 2 * k;
    if (hit < 0) return loc;
    int end = troughFrom(hit);
    // 7. A trough too close to the start.
    if (end - start < 36) {
        if (!(hasPrevious && start - previousEnd > 20)) return loc;
        int second = -1;
        for (int k = start + 74; k >= start + 54 && second < 0; k -= 2)
            if (at(k) < 10 - negative_) second = k;
        if (second < 0) return loc;
        end = troughFrom(second);
    }
    // 8. A late end: the trailing stroke goes on past the trough.
    const int w = (end - start) / 2 + 1;
    if (w >= 65 && w <= 91) {
        const int trough = at(end);
        bool all = true;
        int sum = 0;
        for (int k = 12; k >= 2; k -= 2) {
            all = all && at(end + k) < 3 * trough / 8;
            sum += at(end + k);
        }
        if ((all || sum / 6 < static_cast<int>(0.65 * trough)) &&
            at(end + 12) + at(end + 10) < static_cast<int>(0.8 * trough)) {
            end += 12;
            loc.endMoved = true;
        }
    }
    loc.found = true;
    loc.start = start;
    loc.end = end;
    loc.peakLevel = pl;
    return loc;
}

// Walks the waveform in steps of two, adding blanks as they fall due and one entry per located
// character. reference is the start of the last character or the end of the last blank, and blanks
// are measured from it.
void MicrDecoder::scanE13b(int n) {
    const int scanEnd = std::min(n - 1, 100 * lengthLimit_);
    const int limit = n + kMicrPadSamples;
    int reference = 0, allowance = 0, p = 0;
    bool hasPrevious = false, blankSincePrevious = true;
    int previousStart = 0, previousEnd = 0;
    Located previous;
    // A character at 1000 leaves an allowance of 48, so the first blank falls due past 1174 and
    // covers 1000 to 1174. Behind a blank there is no allowance, and the next one is due past
    // 1300.
    const auto blankDue = [&](int position) {
        while (position > reference + allowance + kBlankPitch && e13b_.positions < maxCharacters_) {
            MicrCharRecord rec{};
            rec.start = static_cast<uint16_t>(reference);
            rec.end = static_cast<uint16_t>(reference + allowance + kBlankPitch);
            e13b_.append(kMicrBlank, rec, 0, maxCharacters_);
            reference += allowance + kBlankPitch;
            allowance = 0;
            blankSincePrevious = true;
        }
    };
    while (p <= scanEnd && e13b_.positions < maxCharacters_) {
        blankDue(p);
        // The blanks just added may have filled the line.
        if (e13b_.positions >= maxCharacters_) break;
        if (at(p) <= detection_) {
            p += 2;
            continue;
        }
        const Located loc = locate(p + 1, limit, hasPrevious, previousStart, previousEnd);
        if (!loc.found) {
            // p + 2 is the least advance, so the loop moves on whatever resume holds.
            p = std::max(loc.resume, p + 2);
            continue;
        }
        // The start found can lie well past p, and blanks in between must enter the line before
        // the character does. They also set blankSincePrevious, which rules out the stretch test
        // below.
        blankDue(loc.start);
        if (e13b_.positions >= maxCharacters_) break;
        const int w = (loc.end - loc.start) / 2 + 1;
        int wide = 0;
        if (hasPrevious && !blankSincePrevious && w > 65) wide = w < 80 ? (80 - w) * 2 : 30;
        // A document slowing at its end stretches its last characters: the
        // previous one is shrunk back to the pitch and read again.
        const int distance = loc.start - previousStart;
        if (hasPrevious && !blankSincePrevious && loc.start >= n - kStretchWindow && distance >= kStretchMinDistance &&
            distance <= kStretchMaxDistance && e13b_.positions > 0) {
            // Has to happen before the new character is appended, because it replaces the last
            // entry of the line.
            rereadStretched(previous, distance, n);
        }
        classifyE13b(loc, n);
        hasPrevious = true;
        blankSincePrevious = false;
        previousStart = loc.start;
        previousEnd = loc.end;
        previous = loc;
        allowance = kAfterCharacterGap;
        // Blanks are measured from start to start, not from the end of a character.
        reference = loc.start;
        p = loc.start + kResumeAfterStart - wide;
        // A character reaching past the usual resume point is skipped whole, so its own trough and
        // tail are not searched again.
        if (loc.end > p) p = loc.end + 2;
    }
}

// Expects the last entry of the line to be the character described by previous; scanE13b ensures
// this by calling only when no blank came between.
void MicrDecoder::rereadStretched(const Located& previous, int distance, int n) {
    // Characters of different widths stand at distances in the stretch range
    // too: a character that read before and rejects shrunk was not stretched,
    // so its first reading and its samples are kept.
    const auto last = static_cast<std::size_t>(e13b_.positions - 1);
    const uint8_t firstCode = e13b_.codes[last];
    const MicrCharRecord firstRec = e13b_.recs[last];
    const int firstPeak = e13b_.peak[last];
    std::array<int16_t, kStretchMaxDistance> saved{};
    // unstretch writes fewer than distance samples from previous.start, so saving this many covers
    // all that it may change.
    const int kept = std::clamp(std::min(distance, workLength_ - previous.start), 0, kStretchMaxDistance);
    std::copy_n(work_.begin() + static_cast<std::ptrdiff_t>(previous.start), kept, saved.begin());
    e13b_.removeLast();
    classifyE13b(unstretch(previous, distance), n);
    // The second reading stands if it is no reject, or if the first was a reject too; the samples
    // then stay shrunk.
    if (firstCode == kMicrReject || e13b_.positions == 0 ||
        e13b_.codes[static_cast<std::size_t>(e13b_.positions - 1)] != kMicrReject)
        return;
    std::copy_n(saved.begin(), kept, work_.begin() + static_cast<std::ptrdiff_t>(previous.start));
    e13b_.removeLast();
    e13b_.append(firstCode, firstRec, firstPeak, maxCharacters_);
}

// Shrinks the previous character in place and returns its new limits. At a distance of 135 the
// factor is 125 / 136, so 116 input samples become 106 and the next character's samples are left
// alone.
MicrDecoder::Located MicrDecoder::unstretch(const Located& previous, int distance) {
    // Output sample j averages the input samples [j / f, (j + 1) / f),
    // each weighted by its overlap.
    const double factor = static_cast<double>(kE13bPitch) / (distance + 1);
    const int count = distance - 19;
    const int from = previous.start;
    std::array<double, kStretchMaxDistance> in{};
    // The input is copied out first, because the output overwrites the same stretch of work_.
    for (int k = 0; k < count; ++k) in[static_cast<std::size_t>(k)] = at(from + k);
    const int outCount = static_cast<int>(count * factor);
    const double step = 1.0 / factor;
    for (int j = 0; j < outCount && from + j < workLength_; ++j) {
        const double lo = j * step, hi = (j + 1) * step;
        double sum = 0;
        for (int k = static_cast<int>(lo); k < count && k < hi; ++k)
            sum += in[static_cast<std::size_t>(k)] * (std::min<double>(hi, k + 1) - std::max<double>(lo, k));
        // Each output sample spans 1 / factor input samples, so multiplying the weighted sum by
        // factor makes it an average.
        work_[static_cast<std::size_t>(from + j)] = static_cast<int16_t>(std::lround(sum * factor));
    }
    Located loc = previous;
    // The strokes that moved the limits were judged on the unshrunk samples; with the flags
    // cleared, classifyE13b retries by nudging the limits one sample instead.
    loc.startMoved = loc.endMoved = false;
    const int span = static_cast<int>(factor * (previous.end - previous.start + 1));
    loc.end = loc.start + span;
    // The classifiers take every second sample from start, so end must lie an even distance away.
    // An end 90 samples off at distance 135 gives span 83, which becomes 82 or 84, whichever
    // sample is lower.
    if (span % 2 != 0) loc.end += at(loc.end - 1) < at(loc.end + 1) ? -1 : 1;
    return loc;
}

void MicrDecoder::Line::removeLast() {
    if (positions == 0) return;
    --positions;
    const uint8_t code = codes[static_cast<std::size_t>(positions)];
    if (code == kMicrReject) --rejects;
    else if (code != kMicrBlank) --characters;
    // Taking away a character can expose blanks before it, so length is found anew from the last
    // entry that is not a blank.
    length = 0;
    for (int i = positions; i > 0; --i)
        if (codes[static_cast<std::size_t>(i - 1)] != kMicrBlank) {
            length = i;
            break;
        }
}

// Puts the located span to both classifiers, retries with shifted limits if either rejects,
// combines the two answers and appends one entry. The record keeps the original limits even when a
// retry decided the code.
void MicrDecoder::classifyE13b(Located loc, int n) {
    (void)n;
    MicrCharRecord rec{};
    rec.start = static_cast<uint16_t>(loc.start);
    rec.end = static_cast<uint16_t>(loc.end);
    int w = (loc.end - loc.start) / 2 + 1;
    uint8_t code = kMicrReject;
    // Anything narrower stays a reject without being classified.
    if (w >= kMinClassifiedWidth) {
        w = std::min(w, kMaxClassifiedWidth);
        bool extra = false;
        uint8_t t = classifyTemplate(&work_[static_cast<std::size_t>(loc.start)], w, &rec.templateBest);
        uint8_t f = classifyFeatures(&work_[static_cast<std::size_t>(loc.start)], w, &rec.featureBest, &extra);
        if (t == kMicrReject || f == kMicrReject) {
            int start = loc.start, end = loc.end;
            // An extra peak suggests that moving the limit took in a neighbouring stroke, so the
            // move of 12 samples is undone.
            if (loc.startMoved && extra) {
                start += 12;
            } else if (loc.endMoved && extra) {
                end -= 12;
            } else if (!loc.startMoved && !loc.endMoved) {
                // With unmoved limits, start shifts one sample towards a higher neighbour.
                if (at(start - 1) > at(start)) --start;
                else if (at(start + 1) > at(start)) ++start;
                // end shifts by one as well, to its lower neighbour, which keeps the distance
                // even.
                if (start != loc.start) end += at(end + 1) < at(end - 1) ? 1 : -1;
            }
            if (start != loc.start || end != loc.end) {
                const int w2 = std::min((end - start) / 2 + 1, kMaxClassifiedWidth);
                if (w2 >= kMinClassifiedWidth && start >= 0) {
                    const int16_t* x = &work_[static_cast<std::size_t>(start)];
                    // Only the classifier that rejected is asked again; a code already found is
                    // kept.
                    if (t == kMicrReject) t = classifyTemplate(x, w2, &rec.templateBest);
                    if (f == kMicrReject) f = classifyFeatures(x, w2, &rec.featureBest, &extra);
                }
            }
        }
        // Strict mode demands the same code from both. Otherwise '5' against a reject gives '5',
        // while '5' against '6' is a contradiction and gives a reject.
        if (mode_ == kMicrModeE13bStrict) code = t == f ? t : kMicrReject;
        else if (t == f) code = t;
        else if (t == kMicrReject) code = f;
        else if (f == kMicrReject) code = t;
        else code = kMicrReject;
    }
    e13b_.append(code, rec, loc.peakLevel, maxCharacters_);
}

// Brings the samples to a common energy, correlates them with the templates of each variant and
// accepts a code that clearly beats every other code. best receives the leading code even if it is
// then refused.
uint8_t MicrDecoder::classifyTemplate(const int16_t* x, int w, uint8_t* best) {
    std::array<int32_t, kTemplateWorkSamples> s{};
    int64_t energy = 0;
    for (int j = 0; j < w; ++j) {
        s[static_cast<std::size_t>(j)] = x[2 * j];
        energy += static_cast<int64_t>(x[2 * j]) * x[2 * j];
    }
    const int64_t e = energy / 2048;
    int k = 0;
    // k counts the unused high bits of a 16-bit energy: 0x0100 has its top bit at 8 and gives 7,
    // zero gives 16 before the cap. It selects the font's shift for signals that weak; stronger
    // ones use entry 0.
    if (e < 0x8000) {
        k = 16;
        for (int bit = 15; bit >= 0; --bit)
            if ((e >> bit) & 1) {
                k = 15 - bit;
                break;
            }
        k = std::min(k, kShiftTableEntries - 1);
    }
    const int shift = font_.shifts[static_cast<std::size_t>(k)];
    int64_t shiftedEnergy = 0;
    for (int j = 0; j < w; ++j) {
        int32_t v = s[static_cast<std::size_t>(j)];
        // ParseMicrFont has limited the shift to kMaxTemplateShift either way. Left shifts are cut
        // back to 16 bits, right shifts keep the sign.
        v = shift < 0 ? (v >> -shift) : static_cast<int16_t>(v << shift);
        s[static_cast<std::size_t>(j)] = v;
        shiftedEnergy += static_cast<int64_t>(v) * v;
    }
    const double root = std::sqrt(static_cast<double>(shiftedEnergy / 2048));
    // Scaling by 128 / root brings the sum of squares to about 2048 * 16384 whatever the signal
    // strength. A silent span gets factor 0, which avoids the division and leaves all scores at
    // zero.
    const int64_t factor = root > 0 ? static_cast<int64_t>(131072.0 / root) : 0;
    for (int j = 0; j < w; ++j)
        s[static_cast<std::size_t>(j)] = static_cast<int32_t>((s[static_cast<std::size_t>(j)] * factor) >> 10);
    // An odd width is rounded up to even; the extra element is one of the zeros s was filled with.
    const int span = std::min((w + 1) / 2 * 2, kTemplateWorkSamples);

    std::array<uint32_t, kTemplateSlots> score{};
    for (int v = 0; v < kTemplateVariants; ++v) {
        for (int slot = 0; slot < kTemplateSlots; ++slot) {
            if (font_.slotCodes[static_cast<std::size_t>(slot)] == kEmptySlot) continue;
            const auto& t = font_.templates[static_cast<std::size_t>(v)][static_cast<std::size_t>(slot)];
            int64_t corr = 0;
            for (int j = 0; j < span; ++j)
                corr += static_cast<int64_t>(s[static_cast<std::size_t>(j)]) * t[static_cast<std::size_t>(j)];
            const int64_t c = corr / 65536;
            // Squaring drops the sign of the correlation, so an inverted match scores like an
            // upright one. Scores add up over the variants, and a later variant is tried only if
            // the earlier ones settled nothing.
            score[static_cast<std::size_t>(slot)] += static_cast<uint16_t>((c * c) / 512);
        }
        int bestSlot = -1;
        for (int slot = 0; slot < kTemplateSlots; ++slot) {
            if (font_.slotCodes[static_cast<std::size_t>(slot)] == kEmptySlot) continue;
            if (bestSlot < 0 || score[static_cast<std::size_t>(slot)] > score[static_cast<std::size_t>(bestSlot)])
                bestSlot = slot;
        }
        if (bestSlot < 0) return kMicrReject;
        const uint8_t bestCode = font_.slotCodes[static_cast<std::size_t>(bestSlot)];
        if (best) *best = bestCode;
        // Slots holding the same code as the best do not compete with it, so a character may have
        // several templates.
        uint32_t runner = 0;
        for (int slot = 0; slot < kTemplateSlots; ++slot) {
            const uint8_t c = font_.slotCodes[static_cast<std::size_t>(slot)];
            if (c == kEmptySlot || c == bestCode) continue;
            runner = std::max(runner, score[static_cast<std::size_t>(slot)]);
        }
        const int c = static_cast<int>(score[static_cast<std::size_t>(bestSlot)] / 16);
        // The runner-up may come closer the better the best score is: 245 allows 238, 230 allows
        // 209, 200 allows 150. Below 191 nothing is accepted.
        int allowed = 0;
        if (c >= 252) allowed = 251;
        else if (c >= 242) allowed = 2 * c - 252;
        else if (c >= 215) allowed = 2 * c - 251;
        else if (c >= 191) allowed = 2 * c - 250;
        if (allowed != 0 && static_cast<int>(runner / 16) <= allowed) {
            // Width checks apply after a clear win and end the search with a reject; later
            // variants are not tried. The widths are in pairs.
            if (bestCode == '2' && w >= 30) return kMicrReject;
            if (bestCode == '3' && w >= 38) return kMicrReject;
            if (bestCode == '5' && (w < 30 || w > 37)) return kMicrReject;
            return bestCode;
        }
    }
    return kMicrReject;
}

// Reduces the span to at most three peaks per polarity, with positions relative to a centre and
// amplitudes relative to their sum. valid is set only at the very end, so the early returns mark a
// span without usable peaks.
MicrDecoder::MeasuredFeatures MicrDecoder::measureFeatures(const int16_t* x, int w) {
    MeasuredFeatures m;
    // s(1)..s(w); s(0) and past s(w) are 0.
    std::array<int, kMaxClassifiedWidth + 4> s{};
    for (int i = 1; i <= w; ++i) s[static_cast<std::size_t>(i)] = x[2 * (i - 1)];
    // Zeros outside 1 to w let the peak test compare two neighbours on each side at the borders.
    const auto S = [&](int i) { return i < 0 || i > w ? 0 : s[static_cast<std::size_t>(i)]; };
    const auto A = [&](int i) { return std::abs(S(i)); };
    int big = 0;
    for (int i = 1; i <= w; ++i) big = std::max(big, A(i));
    std::vector<int> peaks;
    // A peak must exceed the two samples before it but only equal those after it, so a flat top is
    // listed once, at its first sample.
    for (int i = 2; i <= w; ++i)
        if (A(i) > 5 * big / 32 && A(i) > A(i - 1) && A(i) > A(i - 2) && A(i) >= A(i + 1) && A(i) >= A(i + 2))
            peaks.push_back(i);
    if (peaks.empty()) return m;
    // Without a peak in the first three samples, the first sample itself stands for the leading
    // edge; the last sample does the same further down.
    if (peaks.front() >= 4) peaks.insert(peaks.begin(), 1);
    // Shoulders of long plateaus.
    std::vector<int> listed = peaks;
    // Between peaks more than 9 apart, a shoulder is listed 6 samples in if at least five of those
    // six keep the peak's sign and more than a quarter of its height. Additions go to listed, so
    // the loop over peaks is not disturbed.
    for (std::size_t k = 0; k + 1 < peaks.size(); ++k) {
        const int a = peaks[k], b = peaks[k + 1];
        if (b - a <= 9) continue;
        int count = 0;
        for (int j = a + 1; j <= a + 6; ++j)
            if ((S(j) > 0) == (S(a) > 0) && S(j) != 0 && A(j) > A(a) / 4) ++count;
        if (count > 4) listed.push_back(a + 6);
        count = 0;
        for (int j = b - 6; j <= b - 1; ++j)
            if ((S(j) > 0) == (S(b) > 0) && S(j) != 0 && A(j) > A(b) / 4) ++count;
        if (count > 4) listed.push_back(b - 6);
    }
    if (peaks.back() < w - 5) listed.push_back(w);
    std::sort(listed.begin(), listed.end());
    // Entries can coincide: peaks at 10 and 22 may both place a shoulder at 16.
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    // Keep the strong ones.
    int m1 = 0, m2 = 0;
    for (int i : listed) {
        if (A(i) > m1) {
            m2 = m1;
            m1 = A(i);
        } else if (A(i) > m2) {
            m2 = A(i);
        }
    }
    // With a largest magnitude of 400 and a second-largest listed one of 320, the limits are 62
    // and 65, so peaks below 65 are dropped. The cap of 95 keeps moderate peaks in strong signals.
    const int keep = std::min(95, std::max(5 * big / 32, 13 * m2 / 64));
    std::vector<int> kept;
    for (int i : listed)
        if (A(i) >= keep && S(i) != 0) kept.push_back(i);
    if (kept.empty()) return m;
    // Half the position of the last kept peak. With that at 33 the centre is 17, and a peak at 1
    // gets position -16.
    m.centre = (kept.back() + 1) / 2;
    const int left = kept.front(), right = kept.back();
    std::vector<int> others;
    for (int i : kept)
        if (i != left && i != right) others.push_back(i);
    // Strongest first; the stable sort leaves equal peaks in waveform order, so results are
    // repeatable.
    std::stable_sort(others.begin(), others.end(), [&](int a, int b) { return A(a) > A(b); });
    int reference = A(left) + (right != left ? A(right) : 0);
    int negSeen = 0, posSeen = 0;
    int thirdNeg = 0, thirdPos = 0;
    bool haveThirdNeg = false, haveThirdPos = false;
    for (int i : others) {
        if (S(i) < 0) {
            if (negSeen < 2) reference += A(i);
            else if (negSeen == 2) {
                thirdNeg = S(i);
                haveThirdNeg = true;
            }
            ++negSeen;
        } else {
            if (posSeen < 2) reference += A(i);
            else if (posSeen == 2) {
                thirdPos = S(i);
                haveThirdPos = true;
            }
            ++posSeen;
        }
    }
    // True if a third inner peak is stronger than the outer peak of its own kind: a negative one
    // deeper than the right end, or a positive one higher than the left. classifyE13b uses it to
    // undo moved limits.
    m.extraPeak = (haveThirdNeg && thirdNeg < S(right)) || (haveThirdPos && S(left) < thirdPos);
    if (reference <= 0) return m;
    // The outer peaks go first. With a positive left and a negative right peak, each lands at
    // index 0 of its polarity, which the per-character rules in classifyFeatures build on.
    std::vector<int> order{left};
    if (right != left) order.push_back(right);
    order.insert(order.end(), others.begin(), others.end());
    int posCount = 0, negCount = 0;
    for (int i : order) {
        const int amp = A(i) * 128 / reference;
        if (S(i) > 0) {
            // Peaks of 8 or less out of 128 are dropped unless they are the left end or the second
            // of their polarity. posCount counts dropped peaks too, so it can run ahead of
            // positives.
            const bool use = amp > 8 || i == left || posCount == 1;
            if (use && m.positives < kFeaturePeaksPerPolarity) {
                m.posPosition[static_cast<std::size_t>(m.positives)] = i - m.centre;
                m.posAmplitude[static_cast<std::size_t>(m.positives)] = amp;
                ++m.positives;
            }
            ++posCount;
        } else {
            const bool use = amp > 8 || i == right || negCount == 1;
            if (use && m.negatives < kFeaturePeaksPerPolarity) {
                m.negPosition[static_cast<std::size_t>(m.negatives)] = i - m.centre;
                m.negAmplitude[static_cast<std::size_t>(m.negatives)] = amp;
                ++m.negatives;
            }
            ++negCount;
        }
    }
    m.valid = true;
    return m;
}

namespace {

// Cost of one polarity's peaks against an entry's.
int polarityCost(int measured, const std::array<int, kFeaturePeaksPerPolarity>& position,
                 const std::array<int, kFeaturePeaksPerPolarity>& amplitude, int entryCount,
                 const std::array<int16_t, kFeaturePeaksPerPolarity>& entryPosition,
                 const std::array<int16_t, kFeaturePeaksPerPolarity>& entryAmplitude) {
    // Each measured peak takes the nearest unused entry peak less than 5 positions away. Position
    // 10 with amplitude 40 against position 12 with amplitude 36 costs 4 + 4 * 2 = 12; a peak
    // without a partner costs 35.
    int cost = 0, matches = 0;
    std::array<bool, kFeaturePeaksPerPolarity> matched{};
    for (int k = 0; k < measured; ++k) {
        if (entryCount == 0) {
            cost += 35;
            continue;
        }
        int nearest = -1, distance = 1 << 20;
        for (int e = 0; e < entryCount; ++e) {
            if (matched[static_cast<std::size_t>(e)]) continue;
            const int d = std::abs(entryPosition[static_cast<std::size_t>(e)] - position[static_cast<std::size_t>(k)]);
            if (d < distance) {
                distance = d;
                nearest = e;
            }
        }
        if (nearest < 0 || distance >= 5) {
            cost += 35;
            continue;
        }
        cost += std::abs(entryAmplitude[static_cast<std::size_t>(nearest)] - amplitude[static_cast<std::size_t>(k)]) +
                4 * distance;
        matched[static_cast<std::size_t>(nearest)] = true;
        ++matches;
    }
    // Entry peaks left without a partner cost 35 each, one of them being waived if only one peak
    // was measured: an entry of three with one match adds 70 - 35 = 35.
    if (entryCount != matches) {
        cost += 35 * (entryCount - matches);
        if (measured == 1) cost -= 35;
    }
    return cost;
}

}  // namespace

// Finds the font entry with the lowest cost, demands a clear lead over the best entry of any other
// code, then applies rules for single characters. best is set even if the code is refused in the
// end.
uint8_t MicrDecoder::classifyFeatures(const int16_t* x, int w, uint8_t* best, bool* extraPeak) {
    const MeasuredFeatures m = measureFeatures(x, w);
    if (extraPeak) *extraPeak = m.extraPeak;
    if (!m.valid) return kMicrReject;
    // Entries costing 500 or more cannot win, and with no rival the runner-up stays at 500.
    int bestCost = 500, runnerCost = 500, bestEntry = -1;
    uint8_t bestCode = kEmptySlot;
    for (int e = 0; e < kFeatureEntries; ++e) {
        const FeatureEntry& entry = font_.features[static_cast<std::size_t>(e)];
        if (entry.code == kEmptySlot) continue;
        const int cost =
            polarityCost(m.positives, m.posPosition, m.posAmplitude, entry.positives, entry.posPosition,
                         entry.posAmplitude) +
            polarityCost(m.negatives, m.negPosition, m.negAmplitude, entry.negatives, entry.negPosition,
                         entry.negAmplitude);
        if (cost < bestCost) {
            // The old best becomes runner-up only if its code differs, since several entries may
            // describe the same character.
            if (entry.code != bestCode) runnerCost = bestCost;
            bestCost = cost;
            bestCode = entry.code;
            bestEntry = e;
        } else if (entry.code != bestCode && cost < runnerCost) {
            runnerCost = cost;
        }
    }
    if (bestEntry < 0) return kMicrReject;
    if (best) *best = bestCode;
    const FeatureEntry& entry = font_.features[static_cast<std::size_t>(bestEntry)];
    const int gap = runnerCost - bestCost;
    uint8_t code = bestCode;
    // A lead beyond 35 loosens the entry's own limit by half the excess: a lead of 55 allows 10
    // more than maxCost.
    if (gap < 10 || bestCost > entry.maxCost + std::max(0, (gap - 35) / 2)) code = kMicrReject;
    // A rejected '1' is rescued if its second positive peak lies about midway between the first
    // positive and the negative one. Positions -16, 0 and 15 give -1, which is within the 4
    // allowed.
    if (code == kMicrReject && bestCode == '1' && m.positives == 2 && m.negatives == 1) {
        const int v = m.posPosition[0] - 2 * m.posPosition[1] + m.negPosition[0];
        if (v >= -4 && v <= 4) code = '1';
    }
    if (code == kMicrReject) return code;
    if (w < entry.minWidth || (m.extraPeak && w > 48)) return kMicrReject;

    const int P = m.positives, N = m.negatives;
    // These look only at indexes 1 and 2, the peaks behind the outer one. With fewer than three
    // peaks they return index 1, so callers check for at least two first.
    const auto later = [](const std::array<int, 3>& pos, int count) {
        return count >= 3 ? std::max(pos[1], pos[2]) : pos[1];
    };
    const auto earlier = [](const std::array<int, 3>& pos, int count) {
        return count >= 3 ? std::min(pos[1], pos[2]) : pos[1];
    };
    const auto ampOf = [](const std::array<int, 3>& pos, const std::array<int, 3>& amp, int count, int p) {
        for (int i = 1; i < count; ++i)
            if (pos[static_cast<std::size_t>(i)] == p) return amp[static_cast<std::size_t>(i)];
        return 0;
    };
    const int a0 = m.posAmplitude[0], b0 = m.negAmplitude[0];
    const int p0 = m.posPosition[0], q0 = m.negPosition[0];
    bool refuse = false;
    // These rules can only turn the match into a reject, not into another character.
    switch (code) {
    case '1': refuse = N >= 2 && q0 - later(m.negPosition, N) > 10; break;
    case '2':
        refuse = w > 30 || (P >= 2 && q0 - later(m.posPosition, P) > 10) ||
                 (N >= 2 && ampOf(m.negPosition, m.negAmplitude, N, later(m.negPosition, N)) >
                                static_cast<int>(1.5 * b0));
        break;
    case '4': refuse = b0 > 3 * a0; break;
    case '5': refuse = P >= 2 && later(m.posPosition, P) + m.centre > 31; break;
    case '6':
        // The comparison with 18 names a position in the font's feature table, so it depends on
        // the order of the entries there.
        refuse = N + P < 4 || (a0 > 30 && bestEntry == 18) ||
                 (N >= 2 && a0 + ampOf(m.negPosition, m.negAmplitude, N, earlier(m.negPosition, N)) > 42) ||
                 (P >= 2 && ampOf(m.posPosition, m.posAmplitude, P, later(m.posPosition, P)) + b0 <= 50);
        break;
    case '7': refuse = a0 + b0 > 69 || (P >= 2 && earlier(m.posPosition, P) - p0 < 10); break;
    case kE13bAmount: refuse = a0 >= 3 * b0; break;
    case kE13bDash: refuse = N >= 2 && earlier(m.negPosition, N) - p0 > 10; break;
    default: break;
    }
    return refuse ? kMicrReject : code;
}

// ---- CMC-7 ---------------------------------------------------------------------------

void MicrDecoder::appendCmc7Blanks(int upTo, int& reference) {
    // A gap of 108 makes the first blank. A gap of 300 gives 320 / 128 = 2 blanks, and reference
    // moves on by 250. If upTo is not beyond reference, nothing is added.
    const int count = (upTo - reference + 20) / kCmc7BlankPitch;
    for (int i = 0; i < count && cmc7_.positions < maxCharacters_; ++i) {
        MicrCharRecord rec{};
        rec.start = static_cast<uint16_t>(reference + i * kCmc7BlankAdvance);
        rec.end = static_cast<uint16_t>(reference + (i + 1) * kCmc7BlankAdvance);
        cmc7_.append(kMicrBlank, rec, 0, maxCharacters_);
    }
    if (count > 0) reference += kCmc7BlankAdvance * count;
}

// Checks that the signal around seven edges looks like seven separate bars: a clear drop between
// neighbours, one clean maximum per bar and a minimum behind it. Any failure refuses the
// character.
bool MicrDecoder::cmc7ShapeOk(const std::array<int, 7>& e) const {
    // Equal values are allowed before c but not after it, so a flat top counts at its last sample.
    // isMin below treats a flat bottom the same way.
    const auto isMax = [&](int c) {
        for (int k = 1; k <= 3; ++k)
            if (cx(c) < cx(c - k) || cx(c) <= cx(c + k)) return false;
        return true;
    };
    const auto isMin = [&](int t) {
        for (int k = 1; k <= 3; ++k)
            if (cx(t) > cx(t - k) || cx(t) >= cx(t + k)) return false;
        return true;
    };
    for (int j = 0; j + 1 < 7; ++j) {
        if (e[static_cast<std::size_t>(j)] >= e[static_cast<std::size_t>(j + 1)]) return false;
        // Between neighbouring edges the signal must drop below a quarter of the higher edge
        // value: for 400 and 320, below 100.
        const int h = std::max(cx(e[static_cast<std::size_t>(j)]), cx(e[static_cast<std::size_t>(j + 1)])) >> 2;
        bool below = false;
        for (int k = e[static_cast<std::size_t>(j)]; k < e[static_cast<std::size_t>(j + 1)] && !below; ++k)
            below = cx(k) < h;
        if (!below) return false;
    }
    int m1 = -1, m2 = -1, c1 = 0;
    for (int edge : e) {
        int c = -1;
        for (int k = edge - 6; k <= edge + 1; ++k)
            if (isMax(k)) {
                c = k;
                break;
            }
        // A bar with no maximum in its window gives nothing to check it by:
        // the character is refused.
        if (c < 0) return false;
        // Above 60 percent of the maximum the flanks must not turn up again, or the bar has a
        // second hump.
        const int t = static_cast<int>(0.6 * cx(c));
        for (int k = c - 5; k <= c - 2; ++k)
            if (cx(k) > t && cx(k) > cx(k + 1)) return false;
        for (int k = c + 3; k <= c + 6; ++k)
            if (cx(k) > t && cx(k) > cx(k - 1)) return false;
        const int last = edge - c >= 3 ? c + 11 : c + 12;
        bool minimum = false;
        for (int k = c + 1; k <= last && !minimum; ++k) minimum = isMin(k);
        if (!minimum) return false;
        if (cx(c) > m1) {
            m2 = m1;
            m1 = cx(c);
            c1 = c;
        } else if (cx(c) > m2) {
            m2 = cx(c);
        }
    }
    // One bar more than twice as high as the next is suspect, so the first minimum 3 to 10 samples
    // behind it is examined as well; later minima are not.
    if (m1 > 2 * m2) {
        for (int t = c1 + 3; t <= c1 + 10; ++t) {
            if (!isMin(t)) continue;
            const int t6 = static_cast<int>(0.6 * cx(t)), t3 = static_cast<int>(0.3 * cx(t));
            for (int k = t - 4; k <= t - 2; ++k)
                if (cx(k) < t6 && cx(k) < cx(k + 1)) return false;
            for (int k = t + 4; k <= t + 6; ++k)
                if (cx(k) < t6 && cx(k) < cx(k - 1)) return false;
            // For a minimum of -200, six values that stay at or below -60 without falling mean
            // that the signal recovers too slowly, and the character is refused.
            bool flat = true;
            for (int k = t + 3; k <= t + 8 && flat; ++k) flat = cx(k) <= t3 && (k == t + 3 || cx(k) >= cx(k - 1));
            if (flat) return false;
            break;
        }
    }
    return true;
}

// Sorts the six gaps into short and long and looks up the pattern. lastGaps_ is stored before any
// test because closeCmc7 reads it for the statistics.
uint8_t MicrDecoder::decodeCmc7Edges(const std::array<int, 7>& e) {
    std::array<int, 6> gaps{};
    for (int j = 0; j < 6; ++j) gaps[static_cast<std::size_t>(j)] = e[static_cast<std::size_t>(j + 1)] - e[static_cast<std::size_t>(j)];
    lastGaps_ = gaps;
    for (int g : gaps)
        if (g < kCmc7GapMin || g > kCmc7GapMax) return kMicrReject;
    const auto classify = [&](int shortBelow, int* borderline, int lowBorder) {
        int pattern = 0, maxShort = 0, minLong = 1000;
        for (int g : gaps) {
            pattern <<= 1;
            if (g < shortBelow) {
                pattern |= 1;
                maxShort = std::max(maxShort, g);
            } else {
                minLong = std::min(minLong, g);
            }
            if (borderline && (g == lowBorder || g == lowBorder + 1)) ++*borderline;
        }
        // The groups must be at least 2 apart: a longest short gap of 15 with a shortest long one
        // of 17 passes, 16 with 17 does not.
        return std::make_pair(pattern, maxShort < minLong - 1);
    };
    auto [pattern, separated] = classify(kCmc7ShortBelow, nullptr, 0);
    if (!separated) return kMicrReject;
    uint8_t code = lookupCmc7(pattern);
    if (code == kMicrReject) {
        // An unknown pattern is retried with the limit moved to suit a narrow or wide character.
        // Gaps 12, 16, 12, 12, 12, 20 span 84; with the limit at 16 the second counts as long,
        // giving 101110, or 0x2E, which is '1'.
        const int span = e[6] - e[0];
        int borderline = 0;
        if (span < 88) pattern = classify(16, &borderline, 15).first;
        else if (span > 90) pattern = classify(18, &borderline, 16).first;
        else return kMicrReject;
        // Two or more gaps right at the moved limit could each go either way, so the result would
        // be arbitrary.
        if (borderline > 1) return kMicrReject;
        code = lookupCmc7(pattern);
    }
    return code;
}

// Decodes the first seven edges, checks the shape and appends the result. edges must hold at least
// seven entries.
void MicrDecoder::closeCmc7(std::vector<std::pair<int, int>>& edges, bool weakStart, int& reference) {
    (void)weakStart;
    std::array<int, 7> e{};
    for (int i = 0; i < 7; ++i) e[static_cast<std::size_t>(i)] = edges[static_cast<std::size_t>(i)].first;
    uint8_t code = decodeCmc7Edges(e);
    const int position = cmc7_.positions;
    // Counted before the shape check, so a character refused for its shape still enters the
    // statistics. pass does not clear these counters, so they add up over passes.
    if (code != kMicrReject && position < kMicrMaxPositions) {
        for (int g : lastGaps_)
            if (g >= 9 && g <= 27) ++gapHistogram_[static_cast<std::size_t>(position)][static_cast<std::size_t>(g - 9)];
        ++gapCharacters_[static_cast<std::size_t>(position)];
    }
    if (code != kMicrReject && !cmc7ShapeOk(e)) code = kMicrReject;
    MicrCharRecord rec{};
    rec.start = static_cast<uint16_t>(e[0]);
    rec.end = static_cast<uint16_t>(e[6]);
    cmc7_.append(code, rec, 0, maxCharacters_);
    // Blanks behind a CMC-7 character are measured from its last edge.
    reference = e[6];
}

// Slides along the waveform collecting edges, and judges them once the scan is 110 samples past
// the first. Depending on how many there are and how strong, it closes a character, records a
// reject or blank, drops leading edges and tries again, or forgets them.
void MicrDecoder::scanCmc7(int n) {
    // The character being collected. confirmed means that its first two edges are close together,
    // weak that both of them are faint, and decision is the position from which the edges are
    // judged.
    struct Open {
        bool active = false, confirmed = false, weak = false;
        int decision = 0;
        std::vector<std::pair<int, int>> edges;  // position, strength
    } ch;
    ch.edges.reserve(64);
    int reference = 0;
    std::array<int, 7> d{};
    const int limit = 100 * lengthLimit_;

    // The gap up to the new edge is filled with blanks at once, before the character itself is
    // appended.
    const auto startAt = [&](std::pair<int, int> edge) {
        ch.active = true;
        ch.confirmed = false;
        ch.weak = false;
        ch.edges.assign(1, edge);
        ch.decision = edge.first + kCmc7DecisionDistance;
        appendCmc7Blanks(edge.first, reference);
    };
    const auto confirmIfClose = [&]() {
        if (ch.edges.size() >= 2 && ch.edges[1].first - ch.edges[0].first < kCmc7EdgeFollow) {
            ch.confirmed = true;
            ch.weak = ch.edges[0].second <= kCmc7WeakEdge && ch.edges[1].second <= kCmc7WeakEdge;
        }
    };
    const auto resync = [&]() {
        // Drops the first two edges as noise and continues with the rest; with fewer than three
        // nothing would remain. Further leading edges go until two are close together or only one
        // is left.
        if (ch.edges.size() < 3) {
            ch.active = false;
            return;
        }
        ch.edges.erase(ch.edges.begin(), ch.edges.begin() + 2);
        ch.decision = ch.edges[0].first + kCmc7DecisionDistance;
        appendCmc7Blanks(ch.edges[0].first, reference);
        ch.confirmed = false;
        while (ch.edges.size() >= 2 && ch.edges[1].first - ch.edges[0].first >= kCmc7EdgeFollow) {
            ch.edges.erase(ch.edges.begin());
            ch.decision = ch.edges[0].first + kCmc7DecisionDistance;
        }
        confirmIfClose();
    };
    const auto closeWith = [&](int lastUsed) {
        ch.active = false;
        ch.decision += kCmc7DecisionDistance;
        // Moves the starting point for blanks to the last edge used, so that edges dropped as
        // noise do not shift it.
        reference = lastUsed;
    };
    const auto strongest = [&]() {
        int s = 0;
        for (const auto& e : ch.edges) s = std::max(s, e.second);
        return s;
    };
    const auto appendPlain = [&](uint8_t code) {
        MicrCharRecord rec{};
        rec.start = static_cast<uint16_t>(ch.edges.front().first);
        rec.end = static_cast<uint16_t>(ch.edges.back().first);
        cmc7_.append(code, rec, 0, maxCharacters_);
    };

    // k + 6 is the farthest index taken here, so the bounds hold it within both the waveform and
    // the length limit.
    for (int k = 0; k + 6 <= limit && k + 6 < n - 1 && cmc7_.positions < maxCharacters_; ++k) {
        // d holds the last seven differences. The middle one, d[3], belongs to k - 3, so an edge
        // is recognised three samples late and the window is full only from k = 6.
        for (int i = 0; i < 6; ++i) d[static_cast<std::size_t>(i)] = d[static_cast<std::size_t>(i + 1)];
        d[6] = cx(k) - cx(k + 6);
        const int here = k - 3;
        if (k >= 6) {
            const int v = d[3];
            // The steepest drop within three steps either side; of equal values the earliest
            // counts, so an edge is not recorded twice.
            if (v > kCmc7EdgeMinimum && v > d[0] && v > d[1] && v > d[2] && v >= d[4] && v >= d[5] && v >= d[6]) {
                const std::pair<int, int> edge{here, v};
                if (!ch.active) {
                    startAt(edge);
                } else if (!ch.confirmed) {
                    if (edge.first - ch.edges.back().first < kCmc7EdgeFollow) {
                        ch.edges.push_back(edge);
                        confirmIfClose();
                    } else {
                        startAt(edge);
                    }
                } else {
                    ch.edges.push_back(edge);
                }
            }
        }
        if (!ch.active || here < ch.decision) continue;
        const int kCount = static_cast<int>(ch.edges.size());
        int strongCount = 0, lastStrong = 0;
        for (const auto& e : ch.edges)
            if (e.second > kCmc7StrongEdge) {
                ++strongCount;
                lastStrong = e.first;
            }
        if (kCount == 7) {
            // An eighth edge may still follow, so the decision waits until 26 samples have passed
            // behind the seventh. If one arrives, the branches for eight or more take over.
            if (here - ch.edges.back().first < kCmc7EdgeFollow) {
                ch.decision = ch.edges.back().first + kCmc7EdgeFollow;
                continue;
            }
            closeCmc7(ch.edges, ch.weak, reference);
            closeWith(ch.edges.back().first);
        } else if (kCount >= 8 && strongCount == 7) {
            // Exactly seven strong edges among more: the faint ones are left out, and the wait is
            // measured from the last strong one.
            if (here - lastStrong < kCmc7EdgeFollow) {
                ch.decision = lastStrong + kCmc7EdgeFollow;
                continue;
            }
            std::vector<std::pair<int, int>> strong;
            for (const auto& e : ch.edges)
                if (e.second > kCmc7StrongEdge) strong.push_back(e);
            closeCmc7(strong, ch.weak, reference);
            closeWith(lastStrong);
        } else if (kCount >= 8) {
            std::vector<int> strengths;
            for (const auto& e : ch.edges) strengths.push_back(e.second);
            std::sort(strengths.rbegin(), strengths.rend());
            const int s7 = strengths[6];
            int sum7 = 0;
            for (int i = 0; i < 7; ++i) sum7 += strengths[static_cast<std::size_t>(i)];
            // The limit is a quarter of the average of the seven strongest edges, raised to 400 or
            // to 40 percent of the seventh. A sum of 2800 with a seventh of 280 gives 100, raised
            // to 112.
            int t = sum7 / 28;
            if (s7 > 400 && t < 400) t = 400;
            else if (t < static_cast<int>(0.4 * s7)) t = static_cast<int>(0.4 * s7);
            if (s7 < t) {
                const int firstTwo = ch.edges[0].second + ch.edges[1].second;
                // Faint edges at the front point to noise ahead of the character, so they are
                // dropped and collection goes on.
                if (firstTwo < 2 * t ||
                    (!ch.weak && t / 2 > s7 && ch.edges[0].second < t / 2 && ch.edges[1].second < t / 2)) {
                    resync();
                    continue;
                }
                // Just under the seventh strength, so that at least seven edges pass the filter.
                t = s7 - 1;
            }
            std::vector<std::pair<int, int>> kept;
            for (const auto& e : ch.edges)
                if (e.second > t) kept.push_back(e);
            if (kept.size() == 7) {
                closeCmc7(kept, ch.weak, reference);
                closeWith(kept.back().first);
            } else if (kept.size() == 8 &&
                       std::min_element(kept.begin(), kept.end(), [](auto a, auto b) { return a.second < b.second; }) ==
                           kept.end() - 1 &&
                       (kept.back().second < 3 * s7 / 4 || cx(kept.back().first + 3) < 130)) {
                // The eighth edge is the last and strictly the weakest, so it is taken as a
                // trailer and removed.
                kept.pop_back();
                closeCmc7(kept, ch.weak, reference);
                closeWith(kept.back().first);
            } else {
                // No set of seven stands out. Strong edges mean an unreadable character, faint
                // ones an empty place.
                appendPlain(strongest() > kCmc7WeakEdge ? kMicrReject : kMicrBlank);
                closeWith(ch.edges.back().first);
            }
        } else if (kCount == 5 || kCount == 6) {
            // Five or six edges with a faint start may be noise followed by the beginning of a
            // real character, so nothing is recorded yet.
            if (ch.weak) {
                resync();
                continue;
            }
            appendPlain(strongest() > kCmc7WeakEdge ? kMicrReject : kMicrBlank);
            closeWith(ch.edges.back().first);
        } else if (kCount >= 3 || ch.weak) {
            resync();
        } else {
            // One or two stray edges leave no entry of their own; only blanks that are due are
            // added.
            appendCmc7Blanks(ch.edges.back().first, reference);
            ch.active = false;
        }
    }
}

// ---- After the scans -------------------------------------------------------------------

void MicrDecoder::countExtraneous(int n) {
    // Counts the peaks and troughs lying ahead of each E-13B entry that is not a blank and behind
    // the one before it. Those behind the last such entry are not counted.
    extNeg_ = extPos_ = 0;
    if (mode_ == kMicrModeCmc7) return;
    int count = n;
    // The tail of a long waveform is left out, gradually so in the middle range: 9000 samples are
    // cut to 7800 and 7500 to 7000.
    if (count > 8500) count -= 1200;
    else if (count >= 6500) count -= (8500 - count) / 2;
    if (count <= 1012) return;
    const int level = std::max(detection_, 100);
    std::vector<int> pos, neg;
    for (int i = 1006; i + 6 < count; i += 2) {
        const int v = at(i);
        bool isPos = v > level, isNeg = v < -level;
        // All six neighbours must be strictly lower, or strictly higher for a trough, so a plateau
        // is not counted.
        for (int k = -6; k <= 6 && (isPos || isNeg); k += 2) {
            if (k == 0) continue;
            if (at(i + k) >= v) isPos = false;
            if (at(i + k) <= v) isNeg = false;
        }
        if (isPos && pos.size() < 1024) pos.push_back(i);
        if (isNeg && neg.size() < 1024) neg.push_back(i);
    }
    // Far enough below zero that everything ahead of the first character falls into its gap.
    int previousEnd = -1000000;
    for (int c = 0; c < e13b_.positions; ++c) {
        if (e13b_.codes[static_cast<std::size_t>(c)] == kMicrBlank) continue;
        const int start = e13b_.recs[static_cast<std::size_t>(c)].start;
        for (int p : pos)
            if (p < start - 2 && p > previousEnd + 2) ++extPos_;
        for (int p : neg)
            if (p < start - 2 && p > previousEnd + 2) ++extNeg_;
        previousEnd = e13b_.recs[static_cast<std::size_t>(c)].end;
    }
}

// Turns rejects into blanks if their level is under half that of the weakest character read: with
// a weakest level of 300, those below 150. Without any character read there is no yardstick and
// the line stays as it is.
void MicrDecoder::blankWeakRejects() {
    int weakest = 0;
    for (int c = 0; c < e13b_.positions; ++c) {
        const uint8_t code = e13b_.codes[static_cast<std::size_t>(c)];
        const int level = e13b_.peak[static_cast<std::size_t>(c)];
        if (code != kMicrBlank && code != kMicrReject && level > 0 && (weakest == 0 || level < weakest))
            weakest = level;
    }
    if (weakest == 0) return;
    for (int c = 0; c < e13b_.positions; ++c) {
        const auto i = static_cast<std::size_t>(c);
        if (e13b_.codes[i] == kMicrReject && e13b_.peak[i] < weakest / 2) {
            e13b_.codes[i] = kMicrBlank;
            e13b_.recs[i].character = kMicrBlank;
            --e13b_.rejects;
        }
    }
    // A reject at the end may have become a blank, which must no longer count towards the length.
    e13b_.length = 0;
    for (int c = 0; c < e13b_.positions; ++c)
        if (e13b_.codes[static_cast<std::size_t>(c)] != kMicrBlank) e13b_.length = c + 1;
}

// Picks the line to report and judges whether it is credible enough to settle the reading
// direction.
bool MicrDecoder::chooseAndJudge(bool reverse) {
    if (mode_ == kMicrModeCmc7) {
        chosen_ = &cmc7_;
    } else if (mode_ == kMicrModeAuto) {
        // A line without characters loses. Next, one with six or more beats one with fewer; if
        // that does not decide, fewer rejects win and a tie goes to E-13B.
        const int ce = cmc7_.characters, ee = e13b_.characters, cr = cmc7_.rejects, er = e13b_.rejects;
        if (ce == 0) chosen_ = &e13b_;
        else if (ee == 0) chosen_ = &cmc7_;
        else if (ce < 6 && ee < 6) chosen_ = er <= cr ? &e13b_ : &cmc7_;
        else if (ce >= 6 && ee < 6) chosen_ = &cmc7_;
        else if (ee >= 6 && ce < 6) chosen_ = &e13b_;
        else chosen_ = er <= cr ? &e13b_ : &cmc7_;
    } else {
        chosen_ = &e13b_;
    }
    const int total = chosen_->characters + chosen_->rejects;
    const int r = chosen_->rejects;
    if (total < 11) return total >= minimumCharacters_ && r == 0;
    // Rejects must stay below 15 percent, or 30 percent for the reversed waveform: of 40
    // characters, 5 rejects pass forward and 6 fail.
    if (total * (reverse ? 0.3 : 0.15) <= r) return false;
    if (chosen_ == &cmc7_ && total >= 7) {
        // Special symbols crowding a window are noise read as symbols.
        std::vector<uint8_t> chars;
        for (int c = 0; c < cmc7_.positions; ++c)
            if (cmc7_.codes[static_cast<std::size_t>(c)] != kMicrBlank) chars.push_back(cmc7_.codes[static_cast<std::size_t>(c)]);
        int crowded = 0;
        const int count = static_cast<int>(chars.size());
        // The first window holds seven characters, later ones up to eight, each starting one
        // character further on.
        for (int from = 0, to = std::min(7, count); from < count; ++from, to = std::min(from + 8, count)) {
            int symbols = 0;
            // Codes above 0x90 include the five entries of kCmc7GapTable that are not digits.
            for (int i = from; i < to; ++i)
                if (chars[static_cast<std::size_t>(i)] > 0x90) ++symbols;
            if (symbols >= 4) return false;
            // Windows overlap, so one cluster of three symbols can be counted several times; the
            // limits below apply to windows, not clusters.
            if (symbols >= 3) ++crowded;
            if (to == count) break;
        }
        if (crowded > 3 || (crowded > 1 && r > 2)) return false;
    }
    return true;
}

// Writes the collected gap statistics as a table, one row per character position. The file is
// rewritten each time, and if it cannot be opened the step is skipped silently.
void MicrDecoder::writeTracking() const {
    if (trackingFile_.empty()) return;
    std::FILE* f = std::fopen(platform::resolvePath(trackingFile_).c_str(), "w");
    if (f == nullptr) return;
    std::fputs("CMC7 Document tracking information", f);
    std::fputs("\n\n                           Distance between peaks", f);
    std::fputs("\nCHAR#  9  10  11  12  13  14  15  16  17  18  19  20  21  22  23  24  25  26  27 Total", f);
    int last = 0;
    for (int p = 0; p < 96; ++p)
        if (gapCharacters_[static_cast<std::size_t>(p)] != 0) last = p + 1;
    for (int p = 0; p < last; ++p) {
        const uint32_t total = gapCharacters_[static_cast<std::size_t>(p)];
        if (total == 0) {
            // The filler of 83 puts the zero in column 86, where the five-digit totals of the
            // other rows end.
            std::fprintf(f, "\n%2d%83s0", p + 1, "");
            continue;
        }
        std::fprintf(f, "\n%2d  ", p + 1);
        for (int g = 9; g <= 27; ++g) {
            const uint32_t count = gapHistogram_[static_cast<std::size_t>(p)][static_cast<std::size_t>(g - 9)];
            if (count == 0) {
                std::fputs("    ", f);
                continue;
            }
            // Percentages within each group. A character has four short and two long gaps, so
            // counts are weighted by 100 / 4 up to 16 and 100 / 2 above: 12 gaps of 11 in 10
            // characters are 12 * 25 / 10 = 30 percent. Anything above zero but under 1 shows as
            // 1.
            const uint32_t v = count * (g <= 16 ? 25u : 50u);
            if (v < total) std::fputs("   1", f);
            else std::fprintf(f, " %3u", v / total);
        }
        std::fprintf(f, " %5u", total);
    }
    std::fclose(f);
}

}  // namespace kvmgr::readers
