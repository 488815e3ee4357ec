// Bitonal images from one plane of a document image: Threshold looks each
// pixel up in a 64 × 256 decision table with the brightness of its square
// neighbourhood; SpotFilter removes lone dots and fills pinholes through a 13-pixel
// neighbourhood table and turns the bit order round on the way; PasteRegions
// puts regions of a bitmap made with other settings over the result.
// Bitmaps: one bit per pixel, 1 white, lines of ceil(width / 8) bytes.
#pragma once

#include <array>
#include <cstdint>

#include "managers/imaging/alt_threshold_region.h"
#include "managers/imaging/doc_image.h"

namespace kvmgr {

inline constexpr int kThresholdReducedLevels = 64;
inline constexpr int kThresholdSumClasses = 256;
inline constexpr int kSpotFilterTableEntries = 8192;

struct ThresholdParams {
    int32_t kind = 0;       // negative: a generated table; also thin-stroke darkening
    int32_t window = 9;     // N, the side of the neighbourhood
    int32_t margin = 4;     // N / 2
    int32_t keepBits = 4;   // significant bits of six kept of each reduced pixel in the sum
    int32_t rawBits = 6;    // below 6: the plane's pixels are masked in place first
    // [reduced pixel][neighbourhood sum >> 5]: 1 white, 0 black.
    std::array<std::array<uint8_t, kThresholdSumClasses>, kThresholdReducedLevels> table{};
};


// Writes height lines, first pixel in the least significant bit, into output
// (null: the image's white scratch). Overwrites the padded work buffer.
bool Threshold(CDocImage& image, const ThresholdParams& params, int boundsMode, int slot,
               uint8_t* output = nullptr);
// Re-orders (first pixel into the most significant bit) and, when on, filters
// the bitmap. Null output: the padded work buffer; null input: the white scratch.
// False for a bitmap narrower or shorter than 5 pixels.
bool SpotFilter(CDocImage& image, int slot, uint8_t* output, const int32_t* table, bool filterOn,
                const uint8_t* input = nullptr);
// Copies the regions' bytes from source into the padded work buffer (the
// regions' thresholds are not read here).
bool PasteRegions(CDocImage& image, const uint8_t* source, int count, const AltThresholdRegion* regions);

}  // namespace kvmgr
