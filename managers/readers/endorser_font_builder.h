// The built-in bitmap endorser fonts ("normal_weight.bmp",
// "enhanced_weight.bmp", "economy_weight.bmp"), drawn from DejaVu Sans in the
// proportional bitmap-font layout: a 1-bit BMP of 2560 x 640 dots holding 8
// rows of 32 cells of 80 x 80 dots (characters 32 to 255 in the top seven
// rows), with the 256 advance widths in the fourth byte of the 4-byte entries
// from byte 62 and the pixels from byte 1086. Character 127 is the priming
// cell. make_endorser_fonts writes them into managers/resources; a test keeps
// the shipped files and this builder in step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvmgr {

enum class BitmapFontWeight : uint8_t { Normal, Enhanced, Economy };

struct BitmapFontSource {
    const char* fileName;      // the shipped file
    const char* trueTypeFile;  // in the DejaVu folder
    BitmapFontWeight weight;
};
inline constexpr BitmapFontSource kBuiltInBitmapFonts[] = {
    {"normal_weight.bmp", "DejaVuSans.ttf", BitmapFontWeight::Normal},
    {"enhanced_weight.bmp", "DejaVuSans-Bold.ttf", BitmapFontWeight::Enhanced},
    {"economy_weight.bmp", "DejaVuSans.ttf", BitmapFontWeight::Economy},
};
inline constexpr const char* kDejaVuFolder = "/usr/share/fonts/truetype/dejavu";

// The file image; empty when the TrueType font cannot be rendered.
std::vector<uint8_t> BuildBitmapFont(const std::string& trueTypePath, BitmapFontWeight weight);

}  // namespace kvmgr
