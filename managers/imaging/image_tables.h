// The lookup tables the image set-up loads for each side: threshold decision
// tables ("at_%.2d_%.2d"), the spot/void table ("SVLUT2X2"), brightness and
// contrast remaps, the gamma table and normalisation tables; and the makers of
// the shipped threshold and spot/void files, which the build tool writes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "managers/imaging/auto_contrast.h"
#include "managers/imaging/threshold.h"

namespace kvmgr {

inline constexpr int32_t kShippedThresholdWindow = 9;
inline constexpr int kShippedThresholdLevels = 16;
inline constexpr std::size_t kThresholdTableBytes = kThresholdReducedLevels * kThresholdSumClasses;  // 16384
inline constexpr std::size_t kThresholdFileBytes = kThresholdTableBytes + 1;
inline constexpr uint8_t kShippedThresholdTrailer = 0xA8;  // window (t + 241) / 17 = 9
inline constexpr int32_t kLowestAltThresholdLevel = -16;


// The threshold record as the set-up fills it: the decision table and the
// values Threshold reads, with the two that travel beside them.
struct ThresholdRecord {
    ThresholdParams params;  // params.kind is the level
    double factor = 1.5;
    int32_t limit = 95;
};

// "at_09_05" for window 9, level 5.
std::string ThresholdFileName(int32_t window, int32_t level);

// Loads (level >= 0) or generates (level < 0) a decision table into record.
// path: the file for a loaded table (ignored for a generated one). 0 on
// success; 1 when the file cannot be opened, is shorter than a whole table
// and its trailer, or names a window outside 1-31. traceText receives the
// failure's text.
int LoadThresholdTable(const std::string& path, int32_t level, ThresholdRecord& record,
                       std::string* failureText = nullptr);

// Reads the spot/void rules file into the 8192-entry filter table; generated:
// the table for generated decision tables (isolated black pixels whitened).
// 0 on success, 255 when the file cannot be opened, 1 when a record is bad
// or names an index outside 0-8191.
int LoadSpotVoidTable(const std::string& path, int32_t* table, bool generated, std::string* failureText = nullptr);

// Brightness/contrast remap of n levels. 1 (no table) for 50/50, else 0.
int BuildContrastTable(int n, uint8_t* table, int32_t brightness, int32_t contrast);

// The gamma table shifted by `shift` entries; 1 (identity table) when the
// file cannot be read, else 0.
int LoadGammaTable(int n, uint8_t* table, const std::string& path, int shift);

// A normalisation table of count columns of n levels, or the identity when
// it cannot be read (false, with the printed message in `message`).
bool ReadNormTableOrIdentity(int n, int count, const std::string& path, uint8_t* table, std::string* message);

// ---- The shipped files ------------------------------------------------------------
// Where each row of the shipped threshold table of a level changes from white
// to black (b(r) of the row: entries below it are white).
std::array<int32_t, kThresholdReducedLevels> ShippedThresholdBoundaries(int level);
// The file bytes of "at_09_LL": 16384 table bytes (0 white, 1 black) and the trailer.
std::vector<uint8_t> ShippedThresholdFile(int level);

// One rule of the spot/void file: neighbourhood code (file order) and rule digit.
struct SpotVoidRule {
    int32_t code;
    int rule;
};
// The shipped rules, ascending by code.
std::vector<SpotVoidRule> ShippedSpotVoidRules();
// The file bytes of "SVLUT2X2".
std::vector<uint8_t> SpotVoidFile(const std::vector<SpotVoidRule>& rules);

}  // namespace kvmgr
