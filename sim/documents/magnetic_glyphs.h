// The glyphs of the two magnetic code-line fonts, kept as geometry: the
// renders draw them from these tables, and the magnetic reader's simulation
// derives the signal that each glyph's ink gives under the read head from the
// same tables, so image and signal always agree.
//
// E-13B: every glyph is built of rectangles of whole cells of a grid of
// 0.013-inch squares, nine cells (0.117 inch) high and at most seven wide,
// centred in its 0.125-inch character pitch. The shapes follow the font's
// construction on that grid (thick vertical strokes where the signal must
// peak); they are our own drawing, not a copy of the standard's outlines.
//
// CMC-7: every glyph is seven vertical bars of equal width separated by six
// gaps, two of them long and four short; the positions of the long gaps code
// the character (two of six). The bars run the full character height.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/documents/document.h"

namespace sim::documents {

// ---- E-13B ------------------------------------------------------------------------
inline constexpr int32_t kE13bCellMils = 13;
inline constexpr int32_t kE13bRows = 9;
inline constexpr int32_t kE13bMaxColumns = 7;
inline constexpr std::size_t kE13bMaxRects = 8;

struct GridRect {  // cells [x0, x1) x [y0, y1), rows counted down from the top
    uint8_t x0, y0, x1, y1;
};

struct E13bGlyph {
    char code;           // the character in a code-line text
    uint8_t columns;     // width in cells
    uint8_t rectCount;
    std::array<GridRect, kE13bMaxRects> rects;
};

// Digits 0 to 9, then transit 'T', amount 'A', on-us 'U' and dash 'D'.
extern const std::array<E13bGlyph, 14> kE13bGlyphs;

// ---- CMC-7 ------------------------------------------------------------------------
inline constexpr int32_t kCmc7BarMicrons = 150;
inline constexpr int32_t kCmc7ShortGapMicrons = 150;
inline constexpr int32_t kCmc7LongGapMicrons = 350;
inline constexpr int32_t kCmc7HeightMicrons = 2900;
inline constexpr int kCmc7Bars = 7;

struct Cmc7Glyph {
    char code;
    std::array<uint8_t, kCmc7Bars - 1> longGap;  // 1 where the gap after bar i is long
};

// Digits 0 to 9, then 'A' to 'E' for the symbols SI to SV.
extern const std::array<Cmc7Glyph, 15> kCmc7Glyphs;

// ---- Both -------------------------------------------------------------------------
// One rectangle of ink in mils, from the top-left corner of the character's
// pitch cell (the cell is the pitch wide and the code-line height high).
struct InkRect {
    double x0, y0, x1, y1;
};

const E13bGlyph* findE13bGlyph(char code);
const Cmc7Glyph* findCmc7Glyph(char code);

// The ink of one character of a magnetic font; empty for a blank or a
// character the font does not have. nullopt for the optical fonts.
std::optional<std::vector<InkRect>> magneticGlyphInk(CodeLineFont font, char code);

}  // namespace sim::documents
