/*
 * Turns a document description into grey pixels, one side at a time, and can derive a skewed,
 * noisy or paler copy from a finished render. renderSide lays down the paper texture first, then
 * blends text, barcodes and, on the front, the code line onto it through one Canvas, which clips
 * each mark to its box. Positions start in mils and become pixels in pixelBox or toPixels before
 * drawing. Text and optical code lines share one Fonts object, whose faces are sized afresh for
 * each box. variedRender works on pixels alone and needs neither the document nor the fonts.
 */
#include "sim/documents/document_render.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <zint.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>

#include "platform/debug_output.h"
#include "sim/documents/magnetic_glyphs.h"
#include "sim/documents/pixel_loops.h"

namespace sim::documents {

namespace {

// Ink levels: the darkest a fully covered pixel of each kind of mark gets.
constexpr uint8_t kTextInk = 24;
// Each ink level must stay below kInkBelow (128), or a fully covered pixel would no longer count
// as ink where that threshold is applied.
constexpr uint8_t kRuleInk = 40;
constexpr uint8_t kMagneticInk = 16;
constexpr uint8_t kBarcodeInk = 8;
// The number of paper levels: 255 - 236 + 1 = 20, so paper() yields 236 to 255, both ends
// included.
constexpr uint8_t kPaperTextureRange = 255 - kPaperDarkest + 1;

// Font files of the Debian packages fonts-dejavu-core, fonts-ocr-a and fonts-ocr-b.
enum class FontFile : uint8_t { Sans, SansBold, Serif, Mono, OcrA, OcrB, Count };
// Indexed by FontFile, so the paths must keep the enum's order. The size follows Count: an
// enumerator added without a path leaves a null pointer in the last entry.
constexpr std::array<const char*, static_cast<std::size_t>(FontFile::Count)> kFontPaths{
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/ocr-a/OCRA.ttf",
    "/usr/share/fonts/opentype/ocr-b/OCRB.otf",
};

// FontFile::OcrA has no case because TextFont has no such face; drawCodeLine asks for that file
// directly.
FontFile fileOf(TextFont font) {
    switch (font) {
    case TextFont::Sans: return FontFile::Sans;
    case TextFont::SansBold: return FontFile::SansBold;
    case TextFont::Serif: return FontFile::Serif;
    case TextFont::Mono: return FontFile::Mono;
    case TextFont::OcrB: return FontFile::OcrB;
    }
    return FontFile::Sans;
}

// FreeType's library and faces for one render: FreeType objects are not
// shared between threads, and a render is short.
class Fonts {
public:
    Fonts() {
        if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
    }
    // Faces belong to the library and must go first: FT_Done_FreeType also frees the faces still
    // open, so a later FT_Done_Face would touch freed memory.
    ~Fonts() {
        for (FT_Face face : faces_)
            if (face != nullptr) FT_Done_Face(face);
        if (library_ != nullptr) FT_Done_FreeType(library_);
    }
    // A copy would hold the same FreeType handles and free them a second time.
    Fonts(const Fonts&) = delete;
    Fonts& operator=(const Fonts&) = delete;

    // Opens a face on first use and keeps it until the render ends. A failure is remembered in
    // tried_, so a missing font is reported once per Fonts object, not once per field; callers get
    // null and draw nothing. The face stays owned by this object.
    FT_Face face(FontFile file) {
        const auto i = static_cast<std::size_t>(file);
        if (!tried_[i]) {
            tried_[i] = true;
            if (library_ == nullptr || FT_New_Face(library_, kFontPaths[i], 0, &faces_[i]) != 0) {
                faces_[i] = nullptr;
                platform::debugOutput(std::string("sim documents: cannot load the font file ") + kFontPaths[i] +
                                      "; its text is left out\n");
            }
        }
        return faces_[i];
    }

private:
    FT_Library library_ = nullptr;
    std::array<FT_Face, static_cast<std::size_t>(FontFile::Count)> faces_{};
    std::array<bool, static_cast<std::size_t>(FontFile::Count)> tried_{};
};

// Scrambles 32 bits. Each step can be undone (shifts folded in by xor, odd multipliers), so
// different inputs always give different results; 0 stays 0.
SIM_PIXEL_LOOP uint32_t mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
}

// Paper: a texture of 2 x 2 pixel flecks chosen by the salt.
SIM_PIXEL_LOOP void paper(uint8_t* pixels, int width, int height, uint32_t salt) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Halving the coordinates makes four pixels share one value: x 4 and 5 with y 6 and 7
            // all hash column 2, row 3. The row sits in the upper 16 bits, so flecks get distinct
            // inputs while the width stays below 131072 pixels.
            const uint32_t h = mix(salt ^ (static_cast<uint32_t>(y / 2) << 16) ^ static_cast<uint32_t>(x / 2));
            pixels[static_cast<std::size_t>(y) * width + x] = static_cast<uint8_t>(255 - h % kPaperTextureRange);
        }
}

// variedRender's column x: shifted by `shift` rows, its ink scaled, noise
// drawn from `state`.
SIM_PIXEL_LOOP void variedColumn(const uint8_t* in, uint8_t* out, int width, int height, int x, double shift,
                                 double ink, int noise, uint32_t& state) {
    for (int y = 0; y < height; ++y) {
        // Output row y reads from row y + shift, so a positive shift moves the picture up. With
        // shift 3.25, row 10 takes 0.75 of row 13 and 0.25 of row 14. The input must be a separate
        // buffer, since rows already written may be read again.
        const double from = y + shift;
        const int y0 = static_cast<int>(std::floor(from));
        const double f = from - y0;
        // Rows beyond the image read as white (255), which is what a skew brings in at the edges.
        const int above = y0 < 0 || y0 >= height ? 255 : in[static_cast<std::size_t>(y0) * width + x];
        const int below = y0 + 1 < 0 || y0 + 1 >= height ? 255 : in[static_cast<std::size_t>(y0 + 1) * width + x];
        double v = above * (1 - f) + below * f;
        v = 255.0 - (255.0 - v) * ink;
        if (noise > 0) {
            // Adding y keeps the sequence from sticking at 0, which mix() maps to itself. For
            // noise 6 the remainder of 13 gives offsets from -6 to 6.
            state = mix(state + static_cast<uint32_t>(y));
            v += static_cast<int>(state % static_cast<uint32_t>(2 * noise + 1)) - noise;
        }
        const long level = roundedLevel(v);
        // Noise or an ink factor above 1 can leave the byte range: level 40 at ink 1.5 gives 255 -
        // 322.5 = -67.5, stored as 0.
        out[static_cast<std::size_t>(y) * width + x] = static_cast<uint8_t>(level < 0 ? 0 : level > 255 ? 255 : level);
    }
}

// A coverage mask (rows x cols, `pitch` bytes a row) inked towards `level`
// with its top left pixel at (left, top), kept to the clip box
// [x0, x1) x [y0, y1) and to the image.
SIM_PIXEL_LOOP void inkCoverage(uint8_t* pixels, int width, int height, int x0, int y0, int x1, int y1,
                                const uint8_t* mask, unsigned rows, unsigned cols, unsigned pitch, int left, int top,
                                uint8_t level) {
    for (unsigned row = 0; row < rows; ++row)
        for (unsigned col = 0; col < cols; ++col) {
            const uint32_t coverage = mask[row * pitch + col];
            const int x = left + static_cast<int>(col), y = top + static_cast<int>(row);
            if (coverage == 0 || x < x0 || x >= x1 || y < y0 || y >= y1 || x < 0 || y < 0 || x >= width ||
                y >= height)
                continue;
            uint8_t& p = pixels[static_cast<std::size_t>(y) * width + x];
            // Moves the pixel by its coverage's share of the distance to the ink: paper 240, level
            // 24 and coverage 128 give 240 - 216 * 128 / 255 = 132. Canvas::ink uses the same
            // formula, and the two must stay in step.
            const int value = p - static_cast<int>((p - level) * coverage / 255);
            if (value < p) p = static_cast<uint8_t>(value);
        }
}

// Rounds to the nearest pixel, whereas pixelBox truncates: at 200 dpi, 5688 mils become 1138 here
// and 1137 there. Strokes can therefore pass the band's edge by a pixel, and the clip box cuts
// them.
int toPixels(double mils, int dpi) { return static_cast<int>(std::lround(mils * dpi / kMilsPerInch)); }

// Holds a reference, so the image must outlive the canvas and have its pixels allocated before the
// first mark.
class Canvas {
public:
    explicit Canvas(GreyImage& image) : image_(image) {}

    // Darkens the pixel towards the ink level by coverage (0 to 255), never
    // outside the clip box and never lighter than it is.
    void ink(int x, int y, uint8_t level, uint32_t coverage, const PixelBox& clip) {
        if (!clip.contains(x, y) || x < 0 || y < 0 || x >= image_.width || y >= image_.height) return;
        uint8_t& p = image_.pixels[static_cast<std::size_t>(y) * image_.width + x];
        const int value = p - static_cast<int>((p - level) * coverage / 255);
        if (value < p) p = static_cast<uint8_t>(value);
    }
    // A coverage mask, as ink() of each of its pixels.
    void inkMask(const uint8_t* mask, unsigned rows, unsigned cols, unsigned pitch, int left, int top, uint8_t level,
                 const PixelBox& clip) {
        inkCoverage(image_.pixels.data(), image_.width, image_.height, clip.x0, clip.y0, clip.x1, clip.y1, mask, rows,
                    cols, pitch, left, top, level);
    }
    void fill(const PixelBox& box, uint8_t level, const PixelBox& clip) {
        for (int y = box.y0; y < box.y1; ++y)
            for (int x = box.x0; x < box.x1; ++x) ink(x, y, level, 255, clip);
    }

private:
    GreyImage& image_;
};

// One glyph of a face with its left edge at penX (26.6) on the baseline.
// Returns the advance (26.6).
long drawGlyph(Canvas& canvas, FT_Face face, unsigned char c, long penX, int baseline, const PixelBox& clip) {
    // A character that cannot be loaded adds no advance, so the next one takes its place.
    if (FT_Load_Char(face, c, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0) return 0;
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
        // penX is in 64ths of a pixel; the shift drops the fraction for placement only, and the
        // caller's pen keeps it. bitmap_top counts upward from the baseline while rows count
        // downward, hence the subtraction below.
        const int left = static_cast<int>(penX >> 6) + slot->bitmap_left;
        const int top = baseline - slot->bitmap_top;
        canvas.inkMask(bitmap.buffer, bitmap.rows, bitmap.width, static_cast<unsigned>(bitmap.pitch), left, top,
                       kTextInk, clip);
    }
    return slot->advance.x;
}

// Sets the face's size so that its ascent and descent fill the box height;
// returns the baseline row, or -1 when the face cannot be sized.
int sizeToBox(FT_Face face, const PixelBox& box) {
    // The descender is negative in font units, so the difference is the full height. With 2048
    // units per em, ascender 1900 and descender -500, a box 40 pixels high gets em 40 * 2048 /
    // 2400 = 34 and its baseline 31 rows below the top.
    const int span = face->ascender - face->descender;
    if (span <= 0) return -1;
    const int height = box.y1 - box.y0;
    const int em = std::max(1, height * face->units_per_EM / span);
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(em)) != 0) return -1;
    return box.y0 + height * face->ascender / span;
}

void drawText(Canvas& canvas, Fonts& fonts, const PrintedField& field, int dpi) {
    const PixelBox box = pixelBox(field.box, dpi);
    if (field.text.empty()) {
        canvas.fill(box, kRuleInk, box);
        return;
    }
    FT_Face face = fonts.face(fileOf(field.font));
    if (face == nullptr) return;
    // Fields share cached faces and each sizing replaces the last, so the size must be set again
    // before every field's text.
    const int baseline = sizeToBox(face, box);
    if (baseline < 0) return;
    long pen = static_cast<long>(box.x0) << 6;
    // One byte is one character code; the unsigned cast keeps bytes above 127 from turning
    // negative. Text is neither wrapped nor shrunk to the width: what runs past the box is
    // clipped.
    for (char c : field.text) pen += drawGlyph(canvas, face, static_cast<unsigned char>(c), pen, baseline, box);
}

void drawCodeLine(Canvas& canvas, Fonts& fonts, const DocumentSpec& d, int dpi) {
    const Box band = codeLineBox(d);
    if (band.width == 0) return;
    const PixelBox clip = pixelBox(band, dpi);
    const int32_t pitch = codeLinePitchMils(d.codeLineFont);
    const int32_t right = band.x + band.width;
    const int32_t n = static_cast<int32_t>(d.codeLine.size());
    FT_Face face = nullptr;
    int baseline = -1;
    if (d.codeLineFont == CodeLineFont::OcrA || d.codeLineFont == CodeLineFont::OcrB) {
        face = fonts.face(d.codeLineFont == CodeLineFont::OcrA ? FontFile::OcrA : FontFile::OcrB);
        // The loop below takes a null face to mean a magnetic font, so an optical font that failed
        // to load must leave here.
        if (face == nullptr) return;
        baseline = sizeToBox(face, clip);
        if (baseline < 0) return;
    }
    for (int32_t i = 0; i < n; ++i) {
        const char c = d.codeLine[static_cast<std::size_t>(i)];
        // Cells are counted back from the right end: with 11 characters at pitch 125 the first
        // starts 1375 mils left of it and the last 125. A line too long loses its leading
        // characters to the clip.
        const int32_t cellX = right - (n - i) * pitch;
        if (face == nullptr) {
            // A character with no ink leaves its cell blank without moving its neighbours.
            const std::vector<InkRect> glyph = magneticGlyphInk(d.codeLineFont, c).value_or(std::vector<InkRect>{});
            for (const InkRect& r : glyph) {
                // Rounding absolute positions keeps errors from adding up: at 300 dpi a pitch of
                // 125 mils is 37.5 pixels, so cells step by 37 or 38 and stay on the grid.
                const PixelBox ink{toPixels(cellX + r.x0, dpi), toPixels(band.y + r.y0, dpi),
                                   toPixels(cellX + r.x1, dpi), toPixels(band.y + r.y1, dpi)};
                // A stroke narrower than a pixel still leaves one.
                canvas.fill({ink.x0, ink.y0, std::max(ink.x1, ink.x0 + 1), std::max(ink.y1, ink.y0 + 1)},
                            kMagneticInk, clip);
            }
            continue;
        }
        // Loaded once just for the advance, which must be known to centre the glyph. At 200 dpi a
        // 100 mil cell is 1280 units of 1/64 pixel; an advance of 896 starts 192 units, or 3
        // pixels, in.
        if (FT_Load_Char(face, static_cast<unsigned char>(c), FT_LOAD_DEFAULT) != 0) continue;
        const long advance = face->glyph->advance.x;
        const long cellLeft = static_cast<long>(std::lround(cellX * dpi * 64.0 / kMilsPerInch));
        const long cellWidth = static_cast<long>(std::lround(pitch * dpi * 64.0 / kMilsPerInch));
        drawGlyph(canvas, face, static_cast<unsigned char>(c), cellLeft + (cellWidth - advance) / 2, baseline, clip);
    }
}

int zintSymbology(BarcodeSymbology symbology) {
    switch (symbology) {
    case BarcodeSymbology::Code128: return BARCODE_CODE128;
    case BarcodeSymbology::Interleaved2of5: return BARCODE_C25INTER;
    case BarcodeSymbology::Pdf417: return BARCODE_PDF417;
    case BarcodeSymbology::QrCode: return BARCODE_QRCODE;
    case BarcodeSymbology::UpcA: return BARCODE_UPCA;
    case BarcodeSymbology::Code39: return BARCODE_CODE39;
    }
    return BARCODE_CODE128;
}

void drawBarcode(Canvas& canvas, const BarcodeField& field, int dpi) {
    const PixelBox box = pixelBox(field.box, dpi);
    // The symbol owns its bitmap, so it must live until the modules are copied; the deleter frees
    // both on every return.
    std::unique_ptr<zint_symbol, void (*)(zint_symbol*)> symbol(ZBarcode_Create(), ZBarcode_Delete);
    if (!symbol) return;
    symbol->symbology = zintSymbology(field.symbology);
    symbol->show_hrt = 0;
    symbol->scale = 0.5f;  // one raster pixel per module
    // Gives one character per pixel instead of three colour bytes, which the indexing below
    // depends on.
    symbol->output_options |= OUT_BUFFER_INTERMEDIATE;
    const int status = ZBarcode_Encode_and_Buffer(symbol.get(), reinterpret_cast<const unsigned char*>(field.data.data()),
                                                  static_cast<int>(field.data.size()), 0);
    // Statuses below ZINT_ERROR are warnings, and their symbol is still drawn.
    if (status >= ZINT_ERROR || symbol->bitmap == nullptr || symbol->bitmap_width <= 0 || symbol->bitmap_height <= 0) {
        platform::debugOutput("sim documents: barcode \"" + field.data + "\" cannot be encoded: " + symbol->errtxt + "\n");
        return;
    }
    const int bw = symbol->bitmap_width;
    const int bh = symbol->bitmap_height;
    // Whole pixels per module: a symbol 123 modules wide in a 400 pixel box gets 3, leaving 31
    // pixels blank at the right. One wider than the box still gets 1 and is cut.
    const int module = std::max(1, (box.x1 - box.x0) / bw);
    const bool twoDimensional =
        field.symbology == BarcodeSymbology::Pdf417 || field.symbology == BarcodeSymbology::QrCode;
    // Linear symbols stretch their bars over the box height; matrix symbols
    // keep square modules.
    const int height = twoDimensional ? bh * module : box.y1 - box.y0;
    for (int ty = 0; ty < height; ++ty) {
        // Maps the output row back to a bitmap row. For a linear symbol with bh 50 and height 80,
        // row 79 reads 79 * 50 / 80 = 49, the last one.
        const int sy = twoDimensional ? ty / module : ty * bh / std::max(1, height);
        for (int tx = 0; tx < bw * module; ++tx) {
            const unsigned char v = symbol->bitmap[static_cast<std::size_t>(sy) * bw + tx / module];
            if (v != '0' && v != 'W') canvas.ink(box.x0 + tx, box.y0 + ty, kBarcodeInk, 255, box);
        }
    }
}

}  // namespace

// Converts both edges rather than the width, so boxes that touch in mils also touch in pixels,
// with no gap or overlap.
PixelBox pixelBox(const Box& box, int dpi) {
    return {box.x * dpi / kMilsPerInch, box.y * dpi / kMilsPerInch, (box.x + box.width) * dpi / kMilsPerInch,
            (box.y + box.height) * dpi / kMilsPerInch};
}

// Supported resolutions are multiples of 10, so the division is exact: 60 tenths at 240 dpi are
// 1440 pixels.
int renderWidth(const DocumentSpec& document, int dpi) { return document.lengthTenths * dpi / 10; }
int renderHeight(const DocumentSpec& document, int dpi) { return document.widthTenths * dpi / 10; }

// Must list the same marks that renderSide draws; a new kind of mark missing here would count as
// stray ink in the tests.
std::vector<Box> inkBoxes(const DocumentSpec& document, Side side) {
    std::vector<Box> boxes;
    for (const auto& f : document.fields)
        if (f.side == side) boxes.push_back(f.box);
    for (const auto& b : document.barcodes)
        if (b.side == side) boxes.push_back(b.box);
    if (side == Side::Front && !document.codeLine.empty()) boxes.push_back(codeLineBox(document));
    return boxes;
}

GreyImage renderSide(const DocumentSpec& document, Side side, int dpi) {
    GreyImage image;
    if (!isSupportedResolution(dpi)) return image;
    image.width = renderWidth(document, dpi);
    image.height = renderHeight(document, dpi);
    image.dpi = dpi;
    image.pixels = pixelBuffer(static_cast<std::size_t>(image.width) * image.height);
    // Paper: a texture chosen by the seed and the side.
    paper(image.pixels.data(), image.width, image.height, mix(document.seed * 2u + (side == Side::Rear ? 1u : 0u)));
    Canvas canvas(image);
    Fonts fonts;
    for (const auto& field : document.fields)
        if (field.side == side) drawText(canvas, fonts, field, dpi);
    for (const auto& barcode : document.barcodes)
        if (barcode.side == side) drawBarcode(canvas, barcode, dpi);
    if (side == Side::Front) drawCodeLine(canvas, fonts, document, dpi);
    return image;
}

GreyImage variedRender(const GreyImage& render, const PrintVariation& variation, uint32_t seed) {
    if (variation == PrintVariation{}) return render;
    GreyImage out = render;
    // Skew: each column is shifted up or down by its distance from the
    // middle, read between the two nearest rows.
    const double slope = std::tan(variation.skewDegrees * 3.14159265358979 / 180.0);
    // One noise state runs through the columns from left to right, so changing their order would
    // change the copy a seed gives.
    uint32_t state = mix(seed ^ 0x5EEDu);
    for (int x = 0; x < render.width; ++x)
        variedColumn(render.pixels.data(), out.pixels.data(), render.width, render.height, x,
                     (x - render.width / 2.0) * slope, variation.ink, variation.noise, state);
    return out;
}

}  // namespace sim::documents
