// Automatic contrast stretch of a grey plane, and the readers of the table
// files the image set-up loads: per-column normalisation tables ("norm_table"
// files, level-major on disk, column-major in memory) and gamma tables.
#pragma once

#include <cstdint>
#include <string>

namespace kvmgr {

inline constexpr int kGreyLevels = 256;
inline constexpr int kReducedLevels = 64;

// What the tone table was built from, for diagnostics and tests.
struct AutoContrastPoints {
    int32_t black = 0;  // b: entries up to it are 0
    int32_t high = 0;   // e: entries past it are 255
    int32_t white = 0;  // c
    int32_t d = 0;
    int32_t knee = 0;   // l
};

// Fills the 256-entry tone table from the plane's histogram (histogram: 256
// counts of work space).
AutoContrastPoints BuildAutoContrastTable(const uint8_t* pixels, int32_t width, int32_t height, uint8_t* table,
                                          int32_t* histogram);

// d of the tone table: 0.8 of the white point (a hair less), at least the black point.
int32_t AutoContrastDarkPoint(int32_t white, int32_t black);
// Fills the tone table from black point b, high point e and d; returns the knee level l.
int32_t FillToneTable(uint8_t* table, int32_t b, int32_t e, int32_t d);

// True when the file is exactly columns × levels bytes and was read whole; the
// file's byte at level × columns + column lands at table[column × levels + level].
bool ReadNormTable(const std::string& path, uint8_t* table, int32_t columns, int32_t levels);
// True when 2 × count bytes were read in file order.
bool ReadNormTableRaw(const std::string& path, uint8_t* buffer, int32_t count);
// True when length bytes were read in file order.
bool ReadGammaTable(const std::string& path, uint8_t* table, int32_t length);

}  // namespace kvmgr
