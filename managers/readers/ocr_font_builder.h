// Builds the optical reader's ".FON" fonts from our own template drawings:
// each character is a set of centre lines on a 4 x 6 grid, drawn at a stroke
// width into a grey band, binarised as the reader binarises a band, and
// turned into the reader's 6 x 8 feature grid. Template row 0 is the nominal
// print; rows 1 to 5 are variants (thinner, bolder, taller, shorter, wider).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvmgr::readers {

struct OcrGlyphPoint {
    float x, y;  // x 0..4 left to right, y 0..6 bottom to top
};
using OcrGlyphStroke = std::vector<OcrGlyphPoint>;
struct OcrGlyphDrawing {
    uint8_t code;
    std::vector<OcrGlyphStroke> strokes;
    float widthScale = 1.0f;  // narrow characters of a font of varying widths
};

// Our drawings of a font's characters.
enum class OcrDrawingSet : uint8_t { OcrADigits, OcrBDigits, E13b, OcrAAlphanumeric, OcrBAlphanumeric };
std::vector<OcrGlyphDrawing> OcrDrawings(OcrDrawingSet set);

// Size of a drawn character at 240 dots per inch.
struct OcrGlyphSize {
    float lines, rows, stroke;
    float strokeRows = 0.0f;  // height of horizontal strokes when they are thinner
};

// Draws a character into a band (lines from the document's right edge,
// rows from its bottom): paper 235, ink 30, edges partly covered; shift
// moves it by a fraction of a pixel.
struct OcrBandImage {
    int lines = 0, rows = 0;
    std::vector<uint8_t> pixels;  // line after line
};
void DrawOcrGlyph(OcrBandImage& band, const OcrGlyphDrawing& glyph, int firstLine, int lowRow, OcrGlyphSize size,
                  float shift = 0.0f);

// One font of a file: its characters, its class and its band rows.
struct OcrFontPart {
    OcrDrawingSet set;
    OcrGlyphSize size;
    int fontClass;       // 0, 1 or 2
    int lowerRow, upperRow;
    int normalisation;
    bool correction = false;  // "0" after a capital reads "O", "O" elsewhere "0"
};

// A complete font file image with the given fonts (font n = parts[n], each
// in sub-fonts of its own) and reader mode; an empty part list gives a valid
// file whose character tables are all 255.
std::vector<uint8_t> BuildOcrFontFile(const std::vector<OcrFontPart>& parts, int readerMode);

// Every font file we ship: name and contents.
struct OcrShippedFont {
    std::string name;
    std::vector<uint8_t> image;
};
std::vector<OcrShippedFont> BuildShippedOcrFonts();

}  // namespace kvmgr::readers
