#include "managers/readers/ocr_font_builder.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "managers/readers/ocr_line_engine.h"

namespace kvmgr::readers {

namespace {

constexpr uint8_t kPaper = 235;
constexpr uint8_t kInk = 30;
constexpr int kBandRows = 72;
constexpr int kGlyphLowRow = 24;
constexpr int kMarginLines = 40;
constexpr std::size_t kFontFileBytes = kOcrFontTemplatesAt + kOcrMaxSubFonts * kOcrFontSubFontBytes;

using P = OcrGlyphPoint;

// An arc of an ellipse centred at (cx, cy), angles in degrees, anticlockwise
// from a0 to a1 (a1 < a0 runs clockwise).
OcrGlyphStroke arc(float cx, float cy, float rx, float ry, float a0, float a1) {
    OcrGlyphStroke s;
    const int steps = 16;
    for (int i = 0; i <= steps; ++i) {
        const float a = (a0 + (a1 - a0) * static_cast<float>(i) / steps) * 3.14159265f / 180.0f;
        s.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
    }
    return s;
}

// The OCR-A and OCR-B drawings' coordinates are fitted to the simulator's
// print, clean and varied, as the reader's 6 x 8 grid sees it at 240 dpi: a
// stroke may end a little past the 4 x 6 grid where that squares a corner our
// round pen rounds, or a bar may lean where the print's falls across a cell.

// OCR-A: angular digits of straight strokes.
std::vector<OcrGlyphDrawing> ocrADigits() {
    constexpr float k8 = 1.1f;  // the eight's upper loop is narrower than its lower one
    return {
        {'0', {{P{0, 0}, P{4, 0}, P{4, 6}, P{0, 6}, P{0, 0}}}},
        {'1', {{P{0, 6}, P{2.2f, 6}, P{2.2f, 0}}, {P{0, 0}, P{4, 0}, P{4, 2.0f}}}},
        {'2', {{P{0.2f, 6}, P{4, 6}, P{4, 3}, P{0, 2.9f}, P{0, -0.1f}, P{3.9f, 0}}}, 0.96f},
        {'3', {{P{0, 6}, P{4, 6}, P{4, 0}, P{-0.1f, 0}}, {P{1.1f, 2.9f}, P{4, 2.7f}}}},
        {'4', {{P{0, 6}, P{0, 2.4f}, P{4, 2.4f}}, {P{3.3f, 5.2f}, P{3.3f, 0}}}, 0.9f},
        // The five's bowl closes a little lower at its stem.
        {'5', {{P{4, 5.9f}, P{1.2f, 6}, P{1.1f, 3}, P{4, 2.7f}, P{4, 0}, P{0.1f, -0.1f}, P{0, 0.8f}}}, 1.02f},
        {'6', {{P{0, 6}, P{0, 0}, P{4, 0}, P{4, 2.1f}, P{0, 2.1f}}}},
        {'7', {{P{0, 5.2f}, P{0, 6}, P{4, 6}, P{4, 4.1f}, P{1.8f, 2.0f}, P{1.8f, 0}}}},
        {'8', {{P{k8, 3.3f}, P{k8, 6}, P{4 - k8, 6}, P{4 - k8, 3.3f}}, {P{0, 3.3f}, P{4, 3.3f}, P{4, 0}, P{0, 0}, P{0, 3.3f}}}},
        {'9', {{P{4, 3.6f}, P{0, 3.6f}, P{0, 6}, P{4, 6}, P{4, 0}}}},
    };
}

// OCR-B: rounded digits in the shapes of ordinary print.
std::vector<OcrGlyphDrawing> ocrBDigits() {
    return {
        // The zero's sides run straight between its round ends.
        {'0', {arc(2, 4.2f, 2, 1.8f, 0, 180), {P{0, 4.2f}, P{0, 1.8f}}, arc(2, 1.8f, 2, 1.8f, 180, 360),
               {P{4, 1.8f}, P{4, 4.2f}}}},
        {'1', {{P{0.8f, 4.8f}, P{2.4f, 6}, P{2.4f, 0}}}},
        // The two's top is nearly flat, its right side drops before the diagonal.
        {'2', {{P{0, 5.2f}, P{0.5f, 6}, P{3.4f, 6}, P{4, 5.4f}, P{4, 4.2f}, P{0, 1.4f}, P{0, 0}, P{4, 0}}}},
        {'3', {{P{0.3f, 6.1f}, P{3.7f, 6.1f}, P{1.8f, 3.4f}}, arc(1.8f, 1.9f, 2, 1.9f, 110, -120)}, 1.02f},
        {'4', {{P{2.3f, 6.2f}, P{0, 2}, P{4, 1.7f}}, {P{2.9f, 3.4f}, P{2.8f, 0}}}},
        {'5', {{P{4, 6}, P{0.3f, 6}, P{0.3f, 3.8f}, P{2.0f, 3.8f}}, arc(2, 2.0f, 1.95f, 1.8f, 80, -110), {P{1.33f, 0.3f}, P{0.1f, 0.1f}}}},
        {'6', {{P{2.4f, 6}, P{0.4f, 2.8f}}, arc(2, 1.75f, 1.9f, 1.75f, 0, 360)}},
        // The seven's top falls slightly to the right; its stem ends on a
        // short foot.
        {'7', {{P{0.2f, 6}, P{4, 5.9f}, P{4, 5.3f}, P{1.1f, 1.4f}, P{1.3f, 0.3f}}}, 0.98f},
        {'8', {arc(2, 4.6f, 1.7f, 1.4f, 0, 360), arc(2, 1.6f, 2, 1.6f, 0, 360)}},
        {'9', {{P{1.1f, 0}, P{3.5f, 3.2f}}, arc(2, 4.2f, 2, 1.8f, 0, 360)}},
    };
}

// OCR-A capitals: straight strokes with cut corners, as the digits.
std::vector<OcrGlyphDrawing> ocrACapitals() {
    constexpr float c = 0.8f;  // the cut of a corner
    return {
        {'A', {{P{0.1f, 0}, P{0.1f, 1.8f}, P{2, 6}, P{3.9f, 1.8f}, P{3.9f, 0}}, {P{0.1f, 1.8f}, P{3.9f, 1.8f}}}},
        {'B', {{P{-0.1f, 0}, P{0, 6}, P{3.1f, 6}, P{4, 5.2f}, P{4, 3.9f}, P{3.2f, 2.9f}, P{0.2f, 3.1f}},
               {P{3.2f, 3.1f}, P{4, 2.3f}, P{4, c}, P{3.1f, 0}, P{0, -0.1f}}}},
        {'C', {{P{4, 6}, P{1.5f, 6}, P{0, 3.9f}, P{0, 2.1f}, P{1.5f, 0}, P{4, 0}}}},
        {'D', {{P{0, 0}, P{2.6f, 0}, P{4, 1.8f}, P{4, 4.2f}, P{2.6f, 6}, P{0, 6}}, {P{1, 6}, P{1, 0}}}},
        {'E', {{P{4, 6}, P{-0.2f, 5.9f}, P{0, -0.1f}, P{3.9f, 0}}, {P{0, 2.9f}, P{2, 3}}}, 1.02f},
        {'F', {{P{4, 6}, P{0, 6}, P{0, 0}}, {P{0, 3.6f}, P{3, 3.6f}}}},
        {'G', {{P{4.1f, 6}, P{1.5f, 6}, P{0.2f, 3.6f}, P{-0.2f, 0.9f}, P{0.9f, 0}, P{4, -0.1f}, P{4, 2.2f}, P{2.4f, 2}}}, 1.02f},
        // The H's bar sits a little below the middle.
        {'H', {{P{0, 0}, P{0, 5.8f}}, {P{4.1f, 0}, P{4, 6}}, {P{-0.2f, 3.1f}, P{4, 2.9f}}}, 0.98f},
        // The I's bars run the character's full width.
        {'I', {{P{0, 6}, P{4, 6}}, {P{2, 6}, P{2, 0}}, {P{0, 0}, P{4, 0}}}},
        {'J', {{P{4, 6.1f}, P{4, c}, P{3.2f, 0}, P{0.7f, -0.1f}, P{0.1f, 1}, P{-0.1f, 2}}}, 0.9f},
        {'K', {{P{0, 0}, P{0, 6}}, {P{4, 6}, P{0.3f, 3.0f}, P{4, 0}}}},
        {'L', {{P{0, 6}, P{0, 0}, P{4, 0}}}},
        // The M's V is drawn heavier than its sides.
        {'M', {{P{0, 0}, P{0, 6}, P{2, 3.4f}, P{4, 6}, P{4, 0}}, {P{0.5f, 6}, P{2, 3.9f}, P{3.5f, 6}}}},
        {'N', {{P{0, 0}, P{0, 6}, P{4, 0}, P{4, 6}}}},
        {'O', {arc(2, 3, 2.1f, 2.8f, -5, 360)}, 0.98f},
        {'P', {{P{0, 0}, P{0, 6}, P{3.2f, 6}, P{4, 5.2f}, P{4, 3.6f}, P{3.2f, 2.8f}, P{0, 2.8f}}}},
        // The Q's top left is cut away in one long diagonal.
        {'Q', {{P{2.6f, 6}, P{4, 6}, P{4, 0}, P{c, 0}, P{0, c}, P{0, 3.6f}, P{2.6f, 6}}, {P{1.8f, 2.4f}, P{3.4f, 0}}}},
        {'R', {{P{0, 0}, P{0, 6}, P{3.4f, 6}, P{4, 5.3f}, P{4, 3.9f}, P{3.2f, 3.1f}, P{0, 3.1f}},
               {P{2.2f, 3}, P{4.1f, -0.4f}}}, 0.98f},
        // The S's middle is one long diagonal.
        {'S', {{P{4, 4.8f}, P{4, 6}, P{0.1f, 5.9f}, P{0, 4.6f}, P{4, 1.6f}, P{4, 0}, P{-0.2f, 0}, P{0, 1.2f}}}, 1.02f},
        // The T's bar is heavier than its stem.
        {'T', {{P{-0.2f, 5.8f}, P{4.2f, 5.6f}}, {P{2, 6}, P{2, 0.4f}}}},
        {'U', {{P{0, 6}, P{0, c}, P{c, 0}, P{4 - c, 0}, P{4, c}, P{4, 6}}}},
        {'V', {{P{0, 6}, P{0, 4.0f}, P{2, 0}, P{4, 4.0f}, P{4, 6}}}},
        {'W', {{P{0, 5.9f}, P{0, 0}, P{4, 0}, P{4, 6}}, {P{2, 0}, P{2.2f, 3.9f}}}, 0.96f},
        {'X', {{P{0, 6}, P{0, 5.6f}, P{4, 0.4f}, P{4, 0}}, {P{4, 6}, P{4, 5.6f}, P{0, 0.4f}, P{0, 0}}}},
        {'Y', {{P{0, 6}, P{0, 4.6f}, P{2, 3}, P{4, 4.6f}, P{4, 6}}, {P{2, 3}, P{2, 0}}}},
        {'Z', {{P{0, 6}, P{4, 6}, P{4, 5}, P{0, 1}, P{0, 0}, P{4, 0}}}},
    };
}

// OCR-B capitals: the round shapes of ordinary print.
std::vector<OcrGlyphDrawing> ocrBCapitals() {
    return {
        {'A', {{P{0, 0}, P{2, 6}, P{4, 0}}, {P{0.7f, 2}, P{3.3f, 2}}}},
        {'B', {{P{0, 0}, P{0, 6}, P{2.6f, 6}}, arc(2.6f, 4.65f, 1.3f, 1.35f, 90, -90), {P{2.6f, 3.3f}, P{0, 3.3f}},
               arc(2.6f, 1.65f, 1.4f, 1.65f, 90, -90), {P{2.6f, 0}, P{0, 0}}}},
        {'C', {arc(2.1f, 3, 2.1f, 3, 45, 315)}},
        // The D's top and foot run straight from its stem into its bowl; the
        // stem runs past the foot, squaring the corner our round pen rounds.
        {'D', {{P{1.3f, 0.2f}, P{0.4f, -0.4f}, P{0.3f, 6.1f}, P{1.3f, 6}}, arc(1.3f, 3, 2.6f, 3, 100, -90)}, 1.02f},
        {'E', {{P{4, 6}, P{0, 6}, P{0, 0}, P{4, 0}}, {P{0, 3.2f}, P{3.2f, 3.2f}}}},
        {'F', {{P{3.9f, 5.8f}, P{0.3f, 6.1f}, P{0.4f, -0.6f}}, {P{-0.2f, 3.4f}, P{3.6f, 3.2f}}}},
        // The G's left side runs straight between its round ends; its right
        // side rises from the foot and its bar climbs into the bowl.
        {'G', {arc(2.2f, 4.2f, 1.8f, 1.8f, 40, 165), {P{-0.1f, 4.2f}, P{0, 2}}, arc(2.1f, 1.9f, 1.9f, 1.8f, 190, 360),
               {P{3.8f, 2}, P{3.8f, 2.3f}, P{2.2f, 2.9f}}}, 1.02f},
        {'H', {{P{-0.3f, 0}, P{-0.2f, 5.9f}}, {P{3.9f, 0.2f}, P{4, 6}}, {P{0, 3.2f}, P{4, 3.2f}}}},
        // The I's top bar is shorter than its foot.
        {'I', {{P{0.5f, 5.8f}, P{3.5f, 6}}, {P{2, 6}, P{1.8f, 0}}, {P{0, -0.1f}, P{3.9f, -0.2f}}}, 0.78f},
        {'J', {{P{4, 6}, P{4, 1.8f}}, arc(2, 1.8f, 1.9f, 1.8f, 0, -170)}, 0.73f},
        {'K', {{P{0, 0}, P{0, 6}}, {P{4, 6}, P{0, 2}}, {P{1.3f, 3.3f}, P{4, 0}}}},
        {'L', {{P{0, 6}, P{0, 0}, P{4, 0}}}},
        // The M's V is drawn heavier than its sides.
        {'M', {{P{0, 0}, P{0, 6}, P{2, 1.9f}, P{4, 6}, P{4, 0}}, {P{0.5f, 6}, P{2, 2.5f}, P{3.5f, 6}}}, 1.1f},
        {'N', {{P{0, 0}, P{0, 6}, P{4, 0}, P{4, 6}}}},
        {'O', {arc(2, 3, 2, 3, 0, 360)}},
        // The P's bowl reaches below the middle; its stem is thin, left of
        // the bowl's side.
        {'P', {{P{-0.35f, -0.4f}, P{-0.35f, 6}, P{2.4f, 5.8f}}, arc(2, 4.3f, 1.6f, 1.6f, 90, -95),
               {P{2.4f, 2.7f}, P{-0.35f, 2.6f}}}, 0.96f},
        // The Q's bowl is narrower than the O; its tail starts inside the
        // bowl's middle and crosses below it.
        {'Q', {arc(2.1f, 3.1f, 2.2f, 2.8f, -5, 375), {P{2.4f, 2.2f}, P{4.7f, -0.5f}}}, 0.94f},
        {'R', {{P{0, 0}, P{0, 6}, P{2.4f, 6}}, arc(2.4f, 4.4f, 1.6f, 1.7f, 90, -90), {P{2.4f, 2.8f}, P{0, 2.8f}},
               {P{1.8f, 3}, P{4, 0.2f}}}},
        {'S', {arc(2.1f, 4.6f, 1.9f, 1.5f, 25, 270), arc(2, 1.5f, 1.9f, 1.5f, 75, -165)}, 1.02f},
        {'T', {{P{0, 6}, P{4, 6}}, {P{2, 6}, P{2, 0}}}},
        {'U', {{P{0, 6}, P{0, 2}}, arc(2, 2, 2, 2, 180, 360), {P{4, 2}, P{4, 6}}}},
        {'V', {{P{0, 6}, P{2, 0}, P{4, 6}}}},
        {'W', {{P{0, 6}, P{1, 0}, P{2, 4}, P{3, 0}, P{4, 6}}}},
        {'X', {{P{-0.1f, 5.8f}, P{4.1f, 0.2f}}, {P{4, 6}, P{-0.1f, 0.2f}}}, 0.96f},
        {'Y', {{P{0, 6}, P{2, 3}, P{4, 6}}, {P{2, 3}, P{2, 0}}}},
        {'Z', {{P{0, 6}, P{4, 6}, P{0, 0}, P{4, 0}}}},
    };
}

// A small filled square drawn as a closed outline with a short inner stroke.
OcrGlyphStroke square(float x0, float y0, float x1, float y1) {
    return {P{x0, y0}, P{x1, y0}, P{x1, y1}, P{x0, y1}, P{x0, y0}, P{x1, y1}};
}

// A closed rectangle of strokes whose outer corners are rounded off by
// (cx, cy), as the figures of E-13B are.
OcrGlyphStroke roundedBox(float x0, float y0, float x1, float y1, float cx, float cy) {
    return {P{x0 + cx, y0}, P{x1 - cx, y0}, P{x1, y0 + cy}, P{x1, y1 - cy}, P{x1 - cx, y1},
            P{x0 + cx, y1}, P{x0, y1 - cy}, P{x0, y0 + cy}, P{x0 + cx, y0}};
}

// E-13B: block figures of thick vertical strokes, from the standard's
// character outlines, and its four symbols.
std::vector<OcrGlyphDrawing> e13bCharacters() {
    constexpr float narrow = 12.0f / 18.0f;  // "1" and "2" are two thirds as wide
    constexpr float kCorner = 0.6f;  // rounded outer corners of the closed figures
    constexpr float kWide = 7.0f / 6.0f;  // the eight and the symbols are seven cells wide
    return {
        {'0', {roundedBox(0, 0, 4, 6, kCorner, kCorner)}},
        {'1', {{P{2, 6}, P{2, 0}}, {P{0, 0.5f}, P{4, 0.5f}}}, narrow},
        {'2', {{P{0, 6}, P{4, 6}, P{4, 3.3f}, P{0, 3.3f}, P{0, 0}, P{4, 0}}}, narrow},
        {'3', {{P{0, 6}, P{3.2f, 6}, P{3.2f, 3.3f}, P{1, 3.3f}}, {P{3.2f, 3.3f}, P{4, 3.3f}, P{4, 0}, P{0, 0}}}},
        // The four's bar is two cells deep; its stem starts a cell above the
        // bar and its top right stays empty.
        {'4', {{P{0, 6}, P{0, 3.0f}, P{4, 3.0f}}, {P{0, 3.75f}, P{4, 3.75f}}, {P{3, 4.5f}, P{3, 0}}}},
        {'5', {{P{4, 6}, P{0, 6}, P{0, 3.3f}, P{4, 3.3f}, P{4, 0}, P{0, 0}}}},
        {'6', {{P{3.4f, 6}, P{0, 6}, P{0, 0}, P{4, 0}, P{4, 3.3f}, P{0, 3.3f}}}},
        {'7', {{P{0, 6}, P{4, 6}, P{4, 3.6f}, P{2, 2.4f}, P{2, 0}}}},
        // The eight is seven cells wide, its upper loop a cell narrower than
        // its lower one on both sides.
        {'8', {roundedBox(0, 0, 4, 3.1f, kCorner, kCorner), {P{0.55f, 3.1f}, P{0.55f, 6}, P{3.45f, 6}, P{3.45f, 3.1f}}},
         kWide},
        {'9', {{P{4, 3.1f}, P{0, 3.1f}, P{0, 6}, P{4, 6}, P{4, 0}, P{0.6f, 0}}}},
        // The symbols' strokes as our magnetic outline draws them (cells of
        // a ninth of the height). Amount: a bar down from the top, a bar up
        // from the foot right of it and a square in the top right corner.
        {150, {{P{0, 6}, P{0, 2.25f}}, {P{2.4f, 3.75f}, P{2.4f, 0}}, {P{4, 6}, P{4, 5.25f}}}, kWide},
        {151, {{P{0.2f, 0}, P{0.2f, 6}}, square(2.6f, 4.6f, 4, 6), square(2.6f, 0, 4, 1.4f)}},
        {152, {{P{0, 6}, P{0, 0.75f}}, {P{4, 6}, P{4, 0.75f}}, {P{0, 1.5f}, P{4, 1.5f}}, {P{0, 0.75f}, P{4, 0.75f}}},
         kWide},
        {153, {{P{0, 4.5f}, P{0, 1.5f}}, {P{2.0f, 4.5f}, P{2.0f, 1.5f}}, {P{4, 4.5f}, P{4, 1.5f}}}, kWide},
    };
}

std::vector<OcrGlyphDrawing> withCapitals(std::vector<OcrGlyphDrawing> digits, std::vector<OcrGlyphDrawing> capitals) {
    digits.insert(digits.end(), capitals.begin(), capitals.end());
    return digits;
}

float segmentDistance(float px, float py, const P& a, const P& b) {
    const float dx = b.x - a.x, dy = b.y - a.y;
    const float len = dx * dx + dy * dy;
    float t = len > 0 ? ((px - a.x) * dx + (py - a.y) * dy) / len : 0.0f;
    t = std::clamp(t, 0.0f, 1.0f);
    const float ex = a.x + t * dx - px, ey = a.y + t * dy - py;
    return std::sqrt(ex * ex + ey * ey);
}

// The feature rows of one character: nominal and five variants.
std::array<std::array<int16_t, 48>, kOcrFeatureRows> templateRows(const OcrGlyphDrawing& glyph, OcrGlyphSize size,
                                                                  int normalisation) {
    // Width, height and stroke factors and a sub-pixel shift.
    static constexpr std::array<std::array<float, 4>, kOcrFeatureRows> kVariants{{
        {1.0f, 1.0f, 1.0f, 0.0f},
        {1.0f, 1.0f, 0.8f, 0.0f},
        {1.0f, 1.0f, 1.25f, 0.0f},
        {1.0f, 1.0f, 1.0f, 0.5f},
        {1.0f, 1.06f, 1.0f, 0.0f},
        {1.1f, 1.0f, 1.0f, 0.0f},
    }};
    OcrFont font;
    font.subFonts = 1;
    font.info[0].lowerRow = 0;
    font.info[0].upperRow = kBandRows - 1;
    font.info[0].normalisation = normalisation;
    std::array<std::array<int16_t, 48>, kOcrFeatureRows> rows{};
    for (std::size_t v = 0; v < kOcrFeatureRows; ++v) {
        const OcrGlyphSize s{size.lines * glyph.widthScale * kVariants[v][0], size.rows * kVariants[v][1],
                             size.stroke * kVariants[v][2], size.strokeRows * kVariants[v][2]};
        OcrBandImage band;
        band.lines = static_cast<int>(s.lines) + 2 * kMarginLines;
        band.rows = kBandRows;
        band.pixels.assign(static_cast<std::size_t>(band.lines * band.rows), kPaper);
        DrawOcrGlyph(band, glyph, kMarginLines, kGlyphLowRow, s, kVariants[v][3]);
        OcrReaderState r;
        r.font = &font;
        r.mode = kOcrReaderModeOcr;
        r.height = band.rows;
        OcrLineEngine::InitReaderState(r);
        std::vector<OcrRun> runs;
        OcrBox box{kBoxCharacter, 1 << 20, -1, 1 << 20, -1, 0};
        for (int l = 0; l < band.lines; ++l) {
            OcrLineEngine::BinarizeOcrLine(r, l, &band.pixels[static_cast<std::size_t>(l * band.rows)], band.rows, runs);
            for (const OcrRun& run : runs) {
                box.first = std::min(box.first, l);
                box.last = std::max(box.last, l);
                box.low = std::min(box.low, static_cast<int>(run.start));
                box.high = std::max(box.high, static_cast<int>(run.end));
            }
        }
        if (box.last >= box.first) OcrLineEngine::ComputeCharFeatures(r, box, false, rows[v]);
    }
    return rows;
}

void putBe16(std::vector<uint8_t>& image, std::size_t at, int16_t v) {
    image[at] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
    image[at + 1] = static_cast<uint8_t>(v & 0xFF);
}

}  // namespace

std::vector<OcrGlyphDrawing> OcrDrawings(OcrDrawingSet set) {
    switch (set) {
    case OcrDrawingSet::OcrADigits: return ocrADigits();
    case OcrDrawingSet::OcrBDigits: return ocrBDigits();
    case OcrDrawingSet::OcrAAlphanumeric: return withCapitals(ocrADigits(), ocrACapitals());
    case OcrDrawingSet::OcrBAlphanumeric: return withCapitals(ocrBDigits(), ocrBCapitals());
    case OcrDrawingSet::E13b: return e13bCharacters();
    }
    return {};
}

void DrawOcrGlyph(OcrBandImage& band, const OcrGlyphDrawing& glyph, int firstLine, int lowRow, OcrGlyphSize size,
                  float shift) {
    // An elliptical pen: half widths across lines and across rows.
    const float hx = size.stroke / 2.0f, hy = (size.strokeRows > 0 ? size.strokeRows : size.stroke) / 2.0f;
    const float sx = (size.lines - 2 * hx) / 4.0f, sy = (size.rows - 2 * hy) / 6.0f;
    const float ry = hx / hy;  // rows scaled so that the pen is round
    const int w = static_cast<int>(std::ceil(size.lines)) + 1, h = static_cast<int>(std::ceil(size.rows)) + 1;
    for (int px = 0; px < w; ++px)
        for (int py = 0; py < h; ++py) {
            // Pixel centre in pixels from the drawing's origin; the band
            // runs right to left.
            const float x = static_cast<float>(px) + 0.5f - hx - shift;
            const float y = static_cast<float>(py) + 0.5f - hy - shift;
            float best = 1e9f;
            for (const OcrGlyphStroke& s : glyph.strokes)
                for (std::size_t i = 0; i + 1 < s.size(); ++i) {
                    const P a{s[i].x * sx, s[i].y * sy * ry}, b{s[i + 1].x * sx, s[i + 1].y * sy * ry};
                    best = std::min(best, segmentDistance(x, y * ry, a, b));
                }
            // Edge pixels partly covered, as print scanned at this size.
            const float cover = std::clamp(hx + 0.5f - best, 0.0f, 1.0f);
            if (cover <= 0.0f) continue;
            const int line = firstLine + (w - 1 - px), row = lowRow + py;
            if (line < 0 || line >= band.lines || row < 0 || row >= band.rows) continue;
            uint8_t& p = band.pixels[static_cast<std::size_t>(line * band.rows + row)];
            p = std::min(p, static_cast<uint8_t>(std::lround(kPaper - cover * (kPaper - kInk))));
        }
}

std::vector<uint8_t> BuildOcrFontFile(const std::vector<OcrFontPart>& parts, int readerMode) {
    std::vector<uint8_t> image(kFontFileBytes, 0);
    int subFonts = 0;
    for (std::size_t s = 0; s < kOcrMaxSubFonts; ++s)
        for (std::size_t i = 0; i < kOcrFonts * kOcrTemplatesPerSubFont; ++i)
            image[kOcrFontCharTablesAt + s * kOcrFontCharTableStride + i] = kOcrNoCharacter;
    for (std::size_t n = 0; n < parts.size() && n < static_cast<std::size_t>(kOcrFonts); ++n) {
        const OcrFontPart& part = parts[n];
        const std::vector<OcrGlyphDrawing> glyphs = OcrDrawings(part.set);
        const int needed = (static_cast<int>(glyphs.size()) + kOcrTemplatesPerSubFont - 1) / kOcrTemplatesPerSubFont;
        for (int g = 0; g < static_cast<int>(glyphs.size()); ++g) {
            const int sub = subFonts + g / kOcrTemplatesPerSubFont, t = g % kOcrTemplatesPerSubFont;
            if (sub >= kOcrMaxSubFonts) break;
            image[kOcrFontCharTablesAt + static_cast<std::size_t>(sub) * kOcrFontCharTableStride +
                  n * kOcrTemplatesPerSubFont + static_cast<std::size_t>(t)] = glyphs[static_cast<std::size_t>(g)].code;
            const auto rows = templateRows(glyphs[static_cast<std::size_t>(g)], part.size, part.normalisation);
            for (std::size_t j = 0; j < kOcrFeatureRows; ++j)
                for (std::size_t v = 0; v < 48; ++v)
                    putBe16(image,
                            kOcrFontTemplatesAt + static_cast<std::size_t>(sub) * kOcrFontSubFontBytes +
                                j * kOcrTemplatesPerSubFont * kOcrFeatureValues * 2 +
                                static_cast<std::size_t>(t) * kOcrFeatureValues * 2 + v * 2,
                            rows[j][v]);
        }
        subFonts = std::min(kOcrMaxSubFonts, subFonts + needed);
        uint8_t* info = &image[kOcrFontInfoAt + n * kOcrFontInfoBytes];
        info[0] = static_cast<uint8_t>(part.lowerRow + 7);
        info[1] = static_cast<uint8_t>(part.upperRow + 7);
        const int classBits = part.fontClass == 2 ? 8 : part.fontClass == 1 ? 12 : 0;
        info[2] = static_cast<uint8_t>(classBits | (part.correction ? 0x20 : 0));
        info[6] = static_cast<uint8_t>(part.normalisation);
    }
    image[kOcrFontSubFontsAt] = static_cast<uint8_t>(std::max(1, subFonts));
    image[kOcrFontMarkerAt] = kOcrFontMarker;
    image[kOcrFontReaderModeAt] = static_cast<uint8_t>(readerMode);
    image.resize(kOcrFontTemplatesAt + static_cast<std::size_t>(std::max(1, subFonts)) * kOcrFontSubFontBytes);
    return image;
}

std::vector<OcrShippedFont> BuildShippedOcrFonts() {
    // Digits 10 per inch: about 16 rows high and 10 lines wide at 240 dpi.
    const OcrFontPart ocrA{OcrDrawingSet::OcrADigits, {10.0f, 16.0f, 2.2f}, 0, 0, 120, 0};
    const OcrFontPart ocrB{OcrDrawingSet::OcrBDigits, {11.0f, 16.0f, 2.6f}, 0, 0, 120, 0};
    // The same with the capitals; "0" after a capital reads "O".
    OcrFontPart ocrAAlpha = ocrA, ocrBAlpha = ocrB;
    ocrAAlpha.set = OcrDrawingSet::OcrAAlphanumeric;
    ocrBAlpha.set = OcrDrawingSet::OcrBAlphanumeric;
    ocrAAlpha.correction = ocrBAlpha.correction = true;
    // E-13B 8 per inch: 0.117 inch high (28 rows), digits up to 18 lines wide.
    // Its vertical strokes are twice as thick as its horizontal ones.
    const OcrFontPart e13b{OcrDrawingSet::E13b, {18.0f, 27.0f, 6.0f, 3.0f}, 2, 0, 120, 2};
    return {
        {"A2E13B.FON", BuildOcrFontFile({e13b}, kOcrReaderModeOcr)},
        {"MICROCR.FON", BuildOcrFontFile({e13b}, kOcrReaderModeMicrByOcr)},
        {"A4OASE13.FON", BuildOcrFontFile({ocrA, e13b}, kOcrReaderModeOcr)},
        {"A4OBSE13.FON", BuildOcrFontFile({ocrB, e13b}, kOcrReaderModeOcr)},
        {"A4OASBAS.FON", BuildOcrFontFile({ocrA, ocrB}, kOcrReaderModeOcr)},
        {"A4E13SBN.FON", BuildOcrFontFile({e13b, ocrB}, kOcrReaderModeOcr)},
        {"A1OCRANS.FON", BuildOcrFontFile({ocrA}, kOcrReaderModeOcr)},
        {"A2OCRANS.FON", BuildOcrFontFile({ocrA}, kOcrReaderModeOcr)},
        {"A2OCRAAS.FON", BuildOcrFontFile({ocrAAlpha}, kOcrReaderModeOcr)},
        {"A2OCRBNS.FON", BuildOcrFontFile({ocrB}, kOcrReaderModeOcr)},
        {"A2OCRBAS.FON", BuildOcrFontFile({ocrBAlpha}, kOcrReaderModeOcr)},
        {"BARCODE.FON", BuildOcrFontFile({}, kOcrReaderModeBarcode)},
        {"A21428.FON", BuildOcrFontFile({}, kOcrReaderModeOcr)},
        {"A2407.FON", BuildOcrFontFile({}, kOcrReaderModeOcr)},
        {"A2OCR7B.FON", BuildOcrFontFile({}, kOcrReaderModeOcr)},
    };
}

}  // namespace kvmgr::readers
