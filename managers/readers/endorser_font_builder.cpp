/*
 * Draws each endorser character from a TrueType font into a 1-bit BMP held in memory.
 * BuildBitmapFont writes the headers and palette, then fills one cell and one width entry per
 * character, and the finished bytes have the layout that loadBitmapFont in endorser_render.cpp
 * reads. Nothing partial is returned: if the glyph engine cannot start or cannot be released, the
 * result is an empty vector.
 */
#include "managers/readers/endorser_font_builder.h"

#include <algorithm>
#include <cstring>

#include "managers/readers/endorser_bmp.h"
#include "managers/readers/endorser_render.h"
#include "managers/readers/glyph_to_bitmap.h"

namespace kvmgr {
namespace {

constexpr int kPointSize = 50;  // capitals of about 50 dots, room below for descenders
constexpr int kCellDots = 80;
constexpr int kCellBytes = kCellDots / 8;
constexpr int kCellsPerRow = 32;
constexpr int kWidthDots = kCellsPerRow * kCellDots;  // 2560
constexpr int kHeightDots = 640;
constexpr std::size_t kRowBytes = kWidthDots / 8;
constexpr std::size_t kWidthTableOffset = kBmp1BitDataOffset;
constexpr uint32_t kFiltersFlag = 0x100;
constexpr int kTwoDotStrokes = 0;

void storeBmp16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void storeBmp32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<uint8_t> BuildBitmapFont(const std::string& trueTypePath, BitmapFontWeight weight) {
    GlyphEngine engine;
    if (GlyphToBitmap_Initialize(engine, trueTypePath, kPointSize, kCellDots, kCellDots) != kGlyphOk) return {};

    std::vector<uint8_t> file(kProportionalFontFileSize, 0);
    uint8_t* p = file.data();
    storeBmp16(p, kBmpSignature);
    storeBmp32(p + 2, kProportionalFontFileSize);
    storeBmp32(p + 10, kProportionalFontDataOffset);
    storeBmp32(p + 14, kBmpInfoHeaderBytes);
    storeBmp32(p + 18, kWidthDots);
    storeBmp32(p + 22, kHeightDots);
    storeBmp16(p + 26, 1);
    storeBmp16(p + 28, 1);
    storeBmp32(p + 34, static_cast<uint32_t>(kRowBytes * kHeightDots));
    storeBmp32(p + 46, 2);  // two palette entries; the width table follows them
    // The second palette entry, at byte 54 + 4 = 58, becomes white while the first stays black
    // from the zero fill. A cleared pixel bit is therefore ink and a set bit is paper.
    std::memset(p + 58, 255, 3);
    uint8_t* pixels = p + kProportionalFontDataOffset;
    // Starting from white leaves the unused bottom cells and the cells of characters that could
    // not be drawn blank.
    std::memset(pixels, 0xFF, kRowBytes * kHeightDots);

    const bool economy = weight == BitmapFontWeight::Economy;
    for (int k = 0; k < kEndorserCharCount; ++k) {
        const auto code = static_cast<uint8_t>(kEndorserFirstChar + k);
        GlyphCell cell;
        if (GlyphToBitmap_GetChar(engine, EndorserCodeToChar(code), kPointSize, kTwoDotStrokes, 0, 0, 1.0,
                                  economy ? kFiltersFlag : 0, cell) != kGlyphOk)
            continue;
        p[kWidthTableOffset + 4 * static_cast<std::size_t>(k) + 3] =
            static_cast<uint8_t>(std::clamp(cell.advance, 0, kCellDots));
        // Cell rows are bottom-up like the file's; the bottom row of cells is unused.
        const int cellRowFromTop = k / kCellsPerRow;
        // Characters 32 to 63 have cellRowFromTop 0 and start at file row (8 - 1 - 0) * 80 = 560;
        // the last group has 6 and starts at 80, so rows 0 to 79 stay white.
        const int fileRowBase = (kHeightDots / kCellDots - 1 - cellRowFromTop) * kCellDots;
        for (int r = 0; r < kCellDots; ++r)
            std::memcpy(pixels + static_cast<std::size_t>(fileRowBase + r) * kRowBytes +
                            static_cast<std::size_t>(k % kCellsPerRow) * kCellBytes,
                        cell.bits + static_cast<std::size_t>(r) * static_cast<std::size_t>(cell.bytesPerRow), kCellBytes);
    }
    if (GlyphToBitmap_Dispose(engine) != kGlyphOk) return {};
    return file;
}

}  // namespace kvmgr
