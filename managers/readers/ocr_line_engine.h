// The optical reading engine of one band: each line of the read window is
// binarised into runs of dark pixels, the runs are followed from line to line
// as components, at regular decision lines the box decision chooses the next
// character box, and the classifier turns each box into a character code.
// Lines run from the document's right edge to its left, so the characters
// are built right to left; the caller reverses them into reading order.
//
// All state lives in one engine with two reader slots; one band is read by
// one reader at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "managers/readers/barcode_reader.h"
#include "managers/readers/ocr_reader.h"
#include "managers/readers/ocr_tables.h"

namespace kvmgr::readers {

inline constexpr int kOcrRingLines = 5468;    // 700000 bytes as lines of 128 rows
inline constexpr int kOcrRingRows = 128;
inline constexpr int kOcrMaxLineRecords = 4000;
inline constexpr int kOcrMaxRuns = 20000;
inline constexpr uint32_t kOcrFirstRunCap = 17936;
inline constexpr int kOcrMaxLineRuns = 256;
inline constexpr int kOcrMaxListed = 123;
inline constexpr int kOcrMaxRecords = 97;
inline constexpr uint8_t kOcrReject = 26;
inline constexpr uint8_t kOcrBlank = 32;
inline constexpr int kOcrStartBrightness = 56;  // a pixel above it is paper
inline constexpr int kOcrStartPixels = 5;       // more such pixels: the document has begun

struct OcrRun {
    uint8_t start, end;
};

struct OcrBox {
    int kind = kBoxNone;
    int first = 0, last = 0, low = 0, high = 0;
    int score = 0;
    bool empty() const { return kind == kBoxNone && first == 0 && last == 0 && low == 0 && high == 0; }
    int lineExtent() const { return last - first; }
    int rowExtent() const { return high - low; }
    bool sameExtent(const OcrBox& o) const {
        return first == o.first && last == o.last && low == o.low && high == o.high;
    }
};

struct OcrBand {
    int value = 0, tolerance = 0;
    bool set = false;
    bool holds(int v) const { return set && v >= value - tolerance && v <= value + tolerance; }
};

// One listed component of a decision.
struct OcrListed {
    int first = 0, last = 0, low = 0, high = 0;
    int score = 0;
    bool scored = false;
};

struct OcrDecisionRecord {
    int fontClass = 0;
    int count = 0;
    bool afterCharacter = false;
    int windowEnd = 0;
    int boundary = 0;
    OcrBand prevLast;  // the previous box's last line (tolerance unused)
    OcrBand firstLine, middleLine, lastLine, highRow, middleRow, lowRow;
    std::array<OcrListed, kOcrMaxListed> listed{};
};

struct OcrCharRecord {
    uint8_t pass1 = 0, pass2 = 0, code = 0;
    int fontClass = 0, switchFont = 0, boxKind = 0;
    OcrBox box, alt;
    int level1 = 0, second1 = 0, char1 = 0, char1b = 0;
    int level2 = 0, second2 = 0, char2 = 0, char2b = 0;
    int rejectPosition = 0;
    bool retryAccepted = false;
};

inline constexpr int kOcrBandWindows = 100;
inline constexpr int kOcrWindowLines = 25;

struct OcrRowWindow {
    int sum = 0, count = 0, lower = 0, upper = 0;
};

struct OcrComponent {
    int curStart = 0, curEnd = 0, low = 0, high = 0, first = 0, last = 0;
};

// The state of one reader while it reads one band.
struct OcrReaderState {
    // Set up by the frame before each band.
    const OcrFont* font = nullptr;
    OcrGeometry geometry;
    FontSwitchTable switches{};
    int maxCharacters = 96;
    bool dashes = false;
    int mode = kOcrReaderModeOcr;

    // Band geometry as used.
    int height = 20;
    int firstLine = 0, lastLine = 0;  // band lines of the read window
    int lineCount = 0;                // window lines, later the document's end line

    std::vector<uint8_t> pixels;  // ring of stored (raw or normalised) pixels
    std::vector<uint8_t> marks;   // ring of mark classes
    std::array<int, kOcrRingRows> columnSums{};
    std::array<int, kOcrRingRows> background{};
    bool started = false;
    int darkLines = 0;

    std::vector<uint8_t> lineRunCounts;
    std::vector<uint32_t> lineFirstRuns;
    std::vector<OcrRun> runs;

    std::vector<OcrComponent> active, closed, candidates;

    int font_ = 0, fontClass = 0;
    int boundary = 0, nextDecision = 0;
    int count = 0, blankOffset = 0;
    std::array<uint8_t, kOcrMaxRecords> text{};
    std::array<OcrCharRecord, kOcrMaxRecords> records{};
    int length = 0, rejects = 0;
    std::array<bool, 2> stringFired{};
    int retries = 0;
    int amountSymbols = 0;

    // The magnetic line read optically: the rows each 25-line group of the
    // band is read within on the second segmentation, and the first pass's
    // records while that pass runs.
    std::array<OcrRowWindow, kOcrBandWindows> windows{};
    bool resegmenting = false;
    std::array<OcrCharRecord, kOcrMaxRecords> firstPass{};
    std::array<uint8_t, kOcrMaxRecords> firstPassText{};

    BarcodeState barcode;

    // Box decision state.
    OcrBox prevBox, emitted, alt, grown;
    bool prevCharacter = false, fitted = false;
    int prevKind = kBoxNone;
    int nonCharacterRun = 0;
    int aligned = 0, empties = 0;
    int bestScore = 0;
    OcrDecisionRecord record;
};

class OcrLineEngine {
public:
    OcrLineEngine();

    // Reads one band with one reader; returns its characters in building
    // order (right to left on the document) and the count up to the last
    // non-blank one.
    void ReadBand(OcrReaderState& r, int lines, int bytesPerLine, const uint8_t* pixels);

    // Pieces, open to tests.
    static void InitReaderState(OcrReaderState& r);
    // The segmentation and box decision from the band's first line again.
    static void StartSegmentation(OcrReaderState& r);
    static int BinarizeOcrLine(OcrReaderState& r, int line, const uint8_t* pixels, int bytesPerLine,
                               std::vector<OcrRun>& lineRuns);
    int SegmentOcrLine(OcrReaderState& r, int line, const std::vector<OcrRun>& lineRuns);
    static void DecideOcrBox(OcrReaderState& r);
    static void UpdateWindow(OcrReaderState& r);
    static int RecognizeCharacter(OcrReaderState& r, const OcrBox& box, int pass, bool jitter,
                                  OcrCharRecord* record);
    static void ComputeCharFeatures(const OcrReaderState& r, const OcrBox& box, bool jitter,
                                    std::array<int16_t, 48>& features);
    static int Classify(const OcrReaderState& r, const std::array<int16_t, 48>& features, int pass,
                        OcrCharRecord* record, int* rowsCombined = nullptr);
    static int VerifyE13bCharacter(OcrReaderState& r, int pass, int rowsCombined, int code, const OcrBox& box,
                                   const std::array<int16_t, 48>& x, const OcrCharRecord* record);
    void FinishOcrLine(OcrReaderState& r, int line);
    // The magnetic line read optically, after the first segmentation: the
    // row windows from the characters read, and the band segmented again on
    // its stored runs clipped to them.
    static void BuildBandWindows(OcrReaderState& r);
    void ResegmentMocrBand(OcrReaderState& r);
    // Each character's box checked against its neighbours' rows and pitch,
    // rebuilt and read again where it strays.
    static void RecheckMocrCharacters(OcrReaderState& r);
    // The box shrunk to the dark pixels of the stored runs; false when
    // nothing is left.
    static bool TightenBox(const OcrReaderState& r, OcrBox& box);

    static void SetFont(OcrReaderState& r, int font);

private:
    void emit(OcrReaderState& r);
    void emitWindowBlank(OcrReaderState& r, int band);
    void emitCharacter(OcrReaderState& r, uint8_t code);
    std::vector<OcrRun> lineRuns_;
};

}  // namespace kvmgr::readers
