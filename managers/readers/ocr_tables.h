// The optical reader's built-in tables: the per-class parameters and
// geometry, the box kind rules, the box score progressions, the background
// and normalisation tables of the line binariser, its mark classes, and the
// classifier's acceptance and reciprocal tables. Everything here is built
// from constants and never changes while documents flow.
#pragma once

#include <array>
#include <cstdint>

namespace kvmgr::readers {

inline constexpr int kOcrClasses = 3;
inline constexpr int kOcrExtents = 128;  // score tables are indexed 0..127

// Class parameters P and geometry Q, one row per font class.
inline constexpr int kOcrParams = 12;
inline constexpr int kOcrGeometry = 27;
using OcrClassParams = std::array<int, kOcrParams>;
using OcrClassGeometry = std::array<int, kOcrGeometry>;
inline constexpr std::array<OcrClassParams, kOcrClasses> kOcrP{{
    {19, 2, 3, 6, 9, 25, 31, 37, 40, 100, 0, 21},
    {25, 2, 3, 8, 12, 36, 45, 54, 60, 144, 1, 28},
    {23, 2, 8, 4, 11, 31, 38, 46, 54, 124, 2, 25},
}};
inline constexpr std::array<OcrClassGeometry, kOcrClasses> kOcrQ{{
    {6, 6, 28, 19, 31, 14, 9, 17, 21, 16, 10, 475, 34, 32, 21, 4, 2, 2, 40, 25, 23, 13, 37, 62, 0, 23, 3},
    {9, 15, 44, 27, 50, 22, 13, 24, 29, 24, 10, 420, 55, 50, 33, 4, 2, 2, 60, 36, 34, 18, 54, 90, 1, 33, 5},
    {10, 12, 29, 23, 36, 14, 11, 20, 25, 20, 20, 460, 36, 33, 21, 4, 2, 2, 40, 31, 29, 15, 46, 77, 2, 28, 3},
}};
// Minimum component area of class 2 as the reader set-up leaves it.
inline constexpr int kOcrClass2MinArea = 17;

// Box kinds.
enum OcrBoxKind : int {
    kBoxNone = 0,
    kBoxCharacter = 1,
    kBoxExpected = 2,
    kBoxReject = 3,
    kBoxBar = 4,
    kBoxDash = 5,
    kBoxE13bDash = 6,
};

struct OcrKindRule {
    int lineLo, lineHi, rowLo, rowHi, kind;
};
// The kind of a box by its line extent (last - first) and row extent
// (highest - lowest); dashes selects the class-0 variant of "ENABLEDASHES".
int OcrBoxKindOf(int fontClass, bool dashes, int lineExtent, int rowExtent);

struct OcrScoreTables {
    std::array<std::array<int16_t, kOcrExtents>, kOcrClasses> heightSingle{}, heightMerged{}, widthSingle{},
        widthMerged{};
};
const OcrScoreTables& OcrScores();

// Binarisation tables.
struct OcrPixelTables {
    std::array<std::array<uint8_t, 64>, 256> background{};         // [old background][pixel bucket]
    std::array<std::array<std::array<uint8_t, 64>, 64>, 4> norm{};  // [mode][background bucket][pixel bucket]
    std::array<std::array<uint8_t, 64>, 64> mark{};                // [mean bucket][centre value]
};
const OcrPixelTables& OcrPixels();
inline constexpr uint8_t kOcrDarkMark = 9;  // marks at or above are dark
extern const std::array<uint8_t, 64> kMocrThreshold;

// Classifier tables.
const std::array<uint8_t, 256>& OcrAcceptance();
const std::array<float, 256>& OcrReciprocal();

}  // namespace kvmgr::readers
