#include "sim/documents/magnetic_glyphs.h"

#include <algorithm>

namespace sim::documents {

namespace {
constexpr double kMicronsPerMil = 25.4;

// A glyph's rectangles, the rest of the table zero.
template <std::size_t N>
constexpr E13bGlyph e13b(char code, uint8_t columns, const GridRect (&rects)[N]) {
    static_assert(N <= kE13bMaxRects);
    E13bGlyph glyph{code, columns, static_cast<uint8_t>(N), {}};
    for (std::size_t i = 0; i < N; ++i) glyph.rects[i] = rects[i];
    return glyph;
}

constexpr GridRect g0[] = {{1, 0, 5, 1}, {1, 8, 5, 9}, {0, 1, 2, 8}, {4, 1, 6, 8}};
constexpr GridRect g1[] = {{1, 0, 3, 6}, {0, 6, 4, 9}};
// The two is drawn a column narrower than the five: both have the same
// strokes mirrored, so only their widths tell them apart under a read head.
constexpr GridRect g2[] = {{0, 0, 4, 1}, {2, 1, 4, 4}, {0, 4, 4, 5}, {0, 5, 2, 8}, {0, 8, 4, 9}};
constexpr GridRect g3[] = {{0, 0, 5, 1}, {3, 1, 5, 4}, {1, 4, 5, 5}, {3, 5, 6, 8}, {0, 8, 6, 9}};
// The four's stem starts two cells below the top, so its top right corner
// stays empty. Its bar is two cells deep where it reaches past the stem: the
// step the head meets there is strong enough to begin the character every
// time (past a one-cell bar a character began now there, now at the stem,
// and from the stem on a four reads much like the amount symbol). Ink never
// lies twice.
constexpr GridRect g4[] = {{0, 0, 2, 3}, {3, 2, 5, 3}, {0, 3, 6, 5}, {3, 5, 5, 9}};
constexpr GridRect g5[] = {{0, 0, 5, 1}, {0, 1, 2, 4}, {0, 4, 5, 5}, {3, 5, 5, 8}, {0, 8, 5, 9}};
// The six's bowl meets its right stroke below the corner: the right stroke
// stays weaker than the left, which is what tells a six from a zero.
constexpr GridRect g6[] = {{0, 0, 5, 1}, {0, 1, 2, 8}, {2, 4, 5, 5}, {4, 5, 6, 8}, {0, 8, 6, 9}};
constexpr GridRect g7[] = {{0, 0, 6, 2}, {4, 2, 6, 4}, {2, 4, 4, 9}};
// The eight is seven cells wide, its upper loop a cell narrower than its
// lower one on both sides.
constexpr GridRect g8[] = {{1, 0, 6, 1}, {1, 1, 2, 4}, {5, 1, 6, 4}, {1, 4, 6, 5},
                           {0, 5, 2, 8}, {5, 5, 7, 8}, {1, 8, 6, 9}};
constexpr GridRect g9[] = {{0, 0, 6, 1}, {0, 1, 2, 4}, {4, 1, 6, 9}, {0, 4, 4, 5}, {0, 8, 4, 9}};
constexpr GridRect gTransit[] = {{0, 0, 2, 9}, {4, 0, 7, 3}, {4, 6, 7, 9}};
constexpr GridRect gAmount[] = {{0, 0, 2, 6}, {3, 3, 5, 9}, {5, 0, 7, 2}};
constexpr GridRect gOnUs[] = {{0, 0, 2, 6}, {5, 0, 7, 6}, {0, 6, 7, 8}};
constexpr GridRect gDash[] = {{0, 2, 2, 7}, {3, 2, 4, 7}, {5, 2, 7, 7}};
}  // namespace

const std::array<E13bGlyph, 14> kE13bGlyphs{{
    e13b('0', 6, g0), e13b('1', 4, g1), e13b('2', 4, g2), e13b('3', 6, g3), e13b('4', 6, g4),
    e13b('5', 5, g5), e13b('6', 6, g6), e13b('7', 6, g7), e13b('8', 7, g8), e13b('9', 6, g9),
    e13b('T', 7, gTransit), e13b('A', 7, gAmount), e13b('U', 7, gOnUs), e13b('D', 7, gDash),
}};

const std::array<Cmc7Glyph, 15> kCmc7Glyphs{{
    {'0', {0, 0, 1, 1, 0, 0}}, {'1', {1, 0, 0, 0, 1, 0}}, {'2', {0, 1, 1, 0, 0, 0}},
    {'3', {1, 0, 1, 0, 0, 0}}, {'4', {1, 0, 0, 1, 0, 0}}, {'5', {0, 0, 0, 1, 1, 0}},
    {'6', {0, 0, 1, 0, 1, 0}}, {'7', {1, 1, 0, 0, 0, 0}}, {'8', {0, 1, 0, 0, 1, 0}},
    {'9', {0, 1, 0, 1, 0, 0}}, {'A', {1, 0, 0, 0, 0, 1}}, {'B', {0, 1, 0, 0, 0, 1}},
    {'C', {0, 0, 1, 0, 0, 1}}, {'D', {0, 0, 0, 1, 0, 1}}, {'E', {0, 0, 0, 0, 1, 1}},
}};

const E13bGlyph* findE13bGlyph(char code) {
    const auto it = std::find_if(kE13bGlyphs.begin(), kE13bGlyphs.end(),
                                 [code](const E13bGlyph& g) { return g.code == code; });
    return it == kE13bGlyphs.end() ? nullptr : &*it;
}

const Cmc7Glyph* findCmc7Glyph(char code) {
    const auto it = std::find_if(kCmc7Glyphs.begin(), kCmc7Glyphs.end(),
                                 [code](const Cmc7Glyph& g) { return g.code == code; });
    return it == kCmc7Glyphs.end() ? nullptr : &*it;
}

std::optional<std::vector<InkRect>> magneticGlyphInk(CodeLineFont font, char code) {
    std::vector<InkRect> ink;
    if (font == CodeLineFont::E13B) {
        const E13bGlyph* glyph = findE13bGlyph(code);
        if (glyph == nullptr) return ink;
        const double left = (kMagneticPitchMils - glyph->columns * kE13bCellMils) / 2.0;
        const double top = (kCodeLineHeightMils - kE13bRows * kE13bCellMils) / 2.0;
        for (uint8_t i = 0; i < glyph->rectCount; ++i) {
            const GridRect& r = glyph->rects[i];
            ink.push_back({left + r.x0 * kE13bCellMils, top + r.y0 * kE13bCellMils,
                           left + r.x1 * kE13bCellMils, top + r.y1 * kE13bCellMils});
        }
        return ink;
    }
    if (font == CodeLineFont::CMC7) {
        const Cmc7Glyph* glyph = findCmc7Glyph(code);
        if (glyph == nullptr) return ink;
        int32_t widthMicrons = kCmc7Bars * kCmc7BarMicrons;
        for (uint8_t gap : glyph->longGap) widthMicrons += gap ? kCmc7LongGapMicrons : kCmc7ShortGapMicrons;
        const double height = kCmc7HeightMicrons / kMicronsPerMil;
        const double top = (kCodeLineHeightMils - height) / 2.0;
        double x = (kMagneticPitchMils - widthMicrons / kMicronsPerMil) / 2.0;
        for (int bar = 0; bar < kCmc7Bars; ++bar) {
            const double barWidth = kCmc7BarMicrons / kMicronsPerMil;
            ink.push_back({x, top, x + barWidth, top + height});
            x += barWidth;
            if (bar + 1 < kCmc7Bars)
                x += (glyph->longGap[bar] ? kCmc7LongGapMicrons : kCmc7ShortGapMicrons) / kMicronsPerMil;
        }
        return ink;
    }
    return std::nullopt;
}

}  // namespace sim::documents
