// The magnetic code-line decoder: turns the read head's waveform of one
// document (baseline removed, 1000 samples per inch, read from the
// document's right edge) into its code line. CMC-7 is read from the
// distances between the seven bars' edges of each character; E-13B by
// locating each character's leading positive peak and trailing negative
// trough and classifying it twice, by correlation against the templates of
// "MICRFONT.FON" and by its peak features against the font's feature table.
//
// One instance serves the MICR thread; LoadMicrFont runs at reader set-up,
// before documents flow, so nothing here is locked. The decoder works on
// buffers of its own, sized once by reserve(), never on the caller's samples
// and never past them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kvmgr::readers {

// ---- "MICRFONT.FON" layout (16-bit values big-endian) ---------------------------------
inline constexpr std::size_t kMicrFontMaxBytes = 15360;
inline constexpr std::size_t kMicrFontShippedBytes = 14208;
inline constexpr std::size_t kMicrFontLayoutBytes = 14004;  // a shorter file is refused
inline constexpr std::size_t kMicrFontHeaderBytes = 134;
inline constexpr std::size_t kMicrFontSlotsAt = 134;
inline constexpr std::size_t kMicrFontShiftTableAt = 690;
inline constexpr std::size_t kMicrFontTemplatesAt = 2774;
inline constexpr std::size_t kMicrFontFeatureCodesAt = 12976;
inline constexpr std::size_t kMicrFontMaxCostsAt = 13038;
inline constexpr std::size_t kMicrFontMinWidthsAt = 13098;
inline constexpr std::size_t kMicrFontFeaturesAt = 13164;
inline constexpr int kTemplateSlots = 20;
inline constexpr int kTemplateVariants = 5;
inline constexpr int kTemplateSamples = 51;      // stored per slot and variant
inline constexpr int kTemplateWorkSamples = 52;  // in memory: a zero appended
inline constexpr int kTemplateNorm = 16384;
inline constexpr int kShiftTableEntries = 16;
inline constexpr int kMaxTemplateShift = 15;  // either way; a font with more is refused
inline constexpr int kFeatureEntries = 30;
inline constexpr int kFeatureEntryBytes = 28;
inline constexpr int kFeaturePeaksPerPolarity = 3;
inline constexpr uint8_t kEmptySlot = 0xFF;

// ---- Code-line characters --------------------------------------------------------------
inline constexpr uint8_t kMicrReject = 0x1A;
inline constexpr uint8_t kMicrBlank = 0x20;
inline constexpr uint8_t kE13bAmount = 0x96;
inline constexpr uint8_t kE13bTransit = 0x97;
inline constexpr uint8_t kE13bOnUs = 0x98;
inline constexpr uint8_t kE13bDash = 0x99;
inline constexpr uint8_t kCmc7FirstSymbol = 0x91;  // SI .. SV are 0x91 .. 0x95
inline constexpr int kMicrMaxLine = 97;
inline constexpr int kMicrMaxPositions = 128;

// Decoder modes.
inline constexpr int kMicrModeCmc7 = 0;
inline constexpr int kMicrModeE13b = 8;          // the classifiers must not contradict
inline constexpr int kMicrModeE13bStrict = 9;    // they must agree
inline constexpr int kMicrModeAuto = 11;

// Samples of lead-in the splitter leaves before the code line; the decoder
// pads every waveform with this many zero samples.
inline constexpr int kMicrPadSamples = 160;
inline constexpr int kMicrReverseLimitSamples = 10000;
inline constexpr int kMicrShortWaveform = 256;  // this many or fewer: nothing decoded

// One parsed feature entry.
struct FeatureEntry {
    uint8_t code = kEmptySlot;
    uint8_t maxCost = 0;
    uint8_t minWidth = 0;
    int positives = 0, negatives = 0;
    std::array<int16_t, kFeaturePeaksPerPolarity> posPosition{}, posAmplitude{};
    std::array<int16_t, kFeaturePeaksPerPolarity> negPosition{}, negAmplitude{};
};

// The decoder's tables, parsed from a font image.
struct MicrFont {
    std::array<uint8_t, kTemplateSlots> slotCodes{};
    std::array<int16_t, kShiftTableEntries> shifts{};
    // [variant][slot][sample]
    std::array<std::array<std::array<int16_t, kTemplateWorkSamples>, kTemplateSlots>, kTemplateVariants> templates{};
    std::array<FeatureEntry, kFeatureEntries> features{};
};

// Why a font image was refused; empty when it was taken.
std::string ParseMicrFont(std::span<const uint8_t> image, MicrFont& font);

// What one code-line position holds.
struct MicrCharRecord {
    uint8_t templateBest = 0;
    uint8_t featureBest = 0;
    uint8_t character = 0;
    uint16_t start = 0;
    uint16_t end = 0;
};

struct MicrSetup {
    int mode = kMicrModeE13b;
    int maxCharacters = 96;
    int lengthLimit = 0;  // hundreds of samples; 0 gives 95
};

class MicrDecoder {
public:
    MicrDecoder();

    // Buffers for waveforms of up to maxSamples samples (plus the pad).
    void reserve(std::size_t maxSamples);

    // Takes a font image and resets the decoder. A refused image (the text
    // says why) leaves no E-13B templates: every E-13B character then reads
    // as a reject. CMC-7 needs no templates.
    std::string LoadMicrFont(std::span<const uint8_t> image, const MicrSetup& setup);
    void setMinimumCharacters(int value) { minimumCharacters_ = value; }

    // Where the CMC-7 tracking file goes (a "doctrack.txt" path); empty: none.
    void setTrackingFile(std::string path) { trackingFile_ = std::move(path); }

    // Decodes one waveform. text gets the code line in document order,
    // NUL-terminated (room for kMicrMaxLine + 1); peakCounts[0] the
    // extraneous negative, [1] the positive peaks; directionFlag in: 1 asks
    // for the reverse check; out: 1, 2 (only the reversed waveform read) or 0.
    int DecodeMicr(int sampleCount, const int16_t* samples, char* text, int* length, int peakCounts[2],
                   int* directionFlag);

    // The positions of the last pass, in waveform order.
    std::span<const MicrCharRecord> records() const { return {records_.data(), static_cast<std::size_t>(positions_)}; }
    int mode() const { return mode_; }
    bool fontLoaded() const { return fontLoaded_; }

    // The classifiers alone, for the font tool: w pairs from start.
    uint8_t classifyTemplate(const int16_t* x, int w, uint8_t* best);
    uint8_t classifyFeatures(const int16_t* x, int w, uint8_t* best, bool* extraPeak);

    // Peak features of w pairs from x, as the feature table stores them.
    struct MeasuredFeatures {
        int positives = 0, negatives = 0;
        std::array<int, kFeaturePeaksPerPolarity> posPosition{}, posAmplitude{};
        std::array<int, kFeaturePeaksPerPolarity> negPosition{}, negAmplitude{};
        bool extraPeak = false;
        int centre = 0;
        bool valid = false;
    };
    static MeasuredFeatures measureFeatures(const int16_t* x, int w);

private:
    struct Line {
        std::array<uint8_t, kMicrMaxPositions> codes{};
        std::array<MicrCharRecord, kMicrMaxPositions> recs{};
        std::array<int, kMicrMaxPositions> peak{};
        int positions = 0;
        int length = 0;  // after the last character that is not a blank
        int characters = 0;
        int rejects = 0;
        void clear() { positions = length = characters = rejects = 0; }
        bool append(uint8_t code, const MicrCharRecord& rec, int peakLevel, int maxPositions);
        void removeLast();
    };
    struct Located {
        bool found = false;
        int start = 0, end = 0, resume = 0, peakLevel = 0;
        bool startMoved = false, endMoved = false;
    };

    bool pass(int n, bool reverse);
    void scanE13b(int n);
    Located locate(int p, int limit, bool hasPrevious, int previousStart, int previousEnd) const;
    int troughFrom(int hit) const;
    void classifyE13b(Located loc, int n);
    Located unstretch(const Located& previous, int distance);
    void rereadStretched(const Located& previous, int distance, int n);
    void scanCmc7(int n);
    void closeCmc7(std::vector<std::pair<int, int>>& edges, bool weakStart, int& reference);
    uint8_t decodeCmc7Edges(const std::array<int, 7>& e);
    bool cmc7ShapeOk(const std::array<int, 7>& e) const;
    void appendCmc7Blanks(int upTo, int& reference);
    void countExtraneous(int n);
    void blankWeakRejects();
    bool chooseAndJudge(bool reverse);
    void writeTracking() const;

    int16_t at(int i) const { return i >= 0 && i < workLength_ ? work_[static_cast<std::size_t>(i)] : 0; }
    int16_t cx(int i) const { return at(i + 1); }  // the CMC-7 scan's view

    MicrFont font_{};
    bool fontLoaded_ = false;
    int mode_ = kMicrModeE13b;
    int maxCharacters_ = 96;
    int lengthLimit_ = 95;
    int minimumCharacters_ = 11;
    std::string trackingFile_;

    std::vector<int16_t> work_;
    std::vector<int16_t> input_;
    int workLength_ = 0;

    // Amplitude class.
    int detection_ = 64, minPeak_ = 96, negative_ = 48, trailing_ = 72;

    Line e13b_, cmc7_;
    const Line* chosen_ = nullptr;
    std::array<MicrCharRecord, kMicrMaxPositions> records_{};
    int positions_ = 0;
    int extNeg_ = 0, extPos_ = 0;

    // CMC-7 gap histogram: [position][width 9..27], with the character count.
    std::array<std::array<uint32_t, 19>, kMicrMaxPositions> gapHistogram_{};
    std::array<uint32_t, kMicrMaxPositions> gapCharacters_{};
    std::array<int, 6> lastGaps_{};
};

}  // namespace kvmgr::readers
