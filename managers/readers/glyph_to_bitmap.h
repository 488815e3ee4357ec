// TrueType characters rendered into the endorser's 1-bit character cells
// through FreeType, and the font path's parts (the option suffix of a font's
// file name chooses how it is rendered).
//
// A cell is height rows of bytesPerRow bytes, most significant bit leftmost,
// 0 = ink, bottom row first. The glyph's baseline lies on row pointSize counted
// from the top, so a cell of 80 rows leaves the rows below it to descenders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvmgr {

// ---- Font path ------------------------------------------------------------------
struct WidePathParts {
    std::wstring drive;      // "C:" or empty
    std::wstring folder;     // up to and including the last separator
    std::wstring name;       // without the extension
    std::wstring suffix;     // after the name's last "_", only with an extension
    std::wstring extension;  // from the last "." after the folder, or empty
};
inline constexpr std::size_t kWidePathPartChars = 255;
WidePathParts SplitWidePath(std::wstring_view path);
// The same for a narrow path, each byte taken as its own character.
WidePathParts SplitWidePath(std::string_view path);

// ---- Glyph engine ---------------------------------------------------------------
// Result codes.
inline constexpr int kGlyphOk = 0;
inline constexpr int kGlyphDisposeFailed = -1;
inline constexpr int kGlyphEngineFailed = -2;
inline constexpr int kGlyphFontCannotOpen = -3;
inline constexpr int kGlyphNotLoaded = -4;    // GetChar: the character's glyph cannot be loaded
inline constexpr int kGlyphFaceInvalid = -5;  // the file opens but is no usable face
inline constexpr int kGlyphCharSizeFailed = -8;
inline constexpr int kGlyphNoCharMap = -9;
inline constexpr int kGlyphNoMemory = -10;

struct GlyphCell {
    const uint8_t* bits = nullptr;
    std::size_t size = 0;
    int32_t width = 0;        // pixels
    int32_t height = 0;       // rows
    int32_t bytesPerRow = 0;
    int32_t rowsUsed = 0;
    int32_t inkCount = 0;     // ink dots kept
    int32_t usedWidth = 0;    // pixels
    int32_t advance = 0;      // pixels
    int32_t leftBearing = 0;  // pixels
};

// Rendering choices of GetChar.
inline constexpr uint32_t kGlyphFlagUnderline = 0x00FF;  // any of bits 0-7
inline constexpr uint32_t kGlyphFlagFilters = 0xFF00;    // any of bits 8-15: fill, thin, pattern
inline constexpr int kGlyphHorizontalScaleMin10 = 5, kGlyphHorizontalScaleMax10 = 15;

// One engine: Initialize, any number of GetChar, Dispose. The engine owns the
// cell the GlyphCell points into, overwritten by the next GetChar.
class GlyphEngine {
public:
    GlyphEngine();
    ~GlyphEngine();
    GlyphEngine(const GlyphEngine&) = delete;
    GlyphEngine& operator=(const GlyphEngine&) = delete;

    int Initialize(const std::string& fontPath, int pointSize, int cellWidth, int cellHeight);
    // character <= 0 gives the empty priming cell.
    int GetChar(int32_t character, int pointSize, int pattern, int darkness, int weight,
                double horizontalScale, uint32_t flags, GlyphCell& out);
    int Dispose();

private:
    struct FreeType;
    FreeType* ft_;
    int pointSize_ = 0;
    int cellWidth_ = 0;
    int cellHeight_ = 0;
    int bytesPerRow_ = 0;
    std::vector<uint8_t> cell_;
};

// The glyph operations under their own names, on one engine.
inline int GlyphToBitmap_Initialize(GlyphEngine& engine, const std::string& fontPath, int pointSize,
                                    int cellWidth, int cellHeight) {
    return engine.Initialize(fontPath, pointSize, cellWidth, cellHeight);
}
inline int GlyphToBitmap_GetChar(GlyphEngine& engine, int32_t character, int pointSize, int pattern,
                                 int darkness, int weight, double horizontalScale, uint32_t flags,
                                 GlyphCell& out) {
    return engine.GetChar(character, pointSize, pattern, darkness, weight, horizontalScale, flags, out);
}
inline int GlyphToBitmap_Dispose(GlyphEngine& engine) { return engine.Dispose(); }

// The cell filters of GetChar on a byte-per-pixel image (0 = ink, 255 =
// background) of width x height, exposed for their tests.
void FillEnclosedPixels(std::vector<uint8_t>& pixels, int width, int height);
void ThinToSkeleton(std::vector<uint8_t>& pixels, int width, int height);
void ApplyStrokePattern(std::vector<uint8_t>& pixels, int width, int height, int pattern);
// The darkness screen over a packed cell (set bits = ink, top row first):
// masks, counts, inverts and flips it; returns the ink count.
int ScreenInvertAndFlip(uint8_t* cell, int bytesPerRow, int height, int darkness);

}  // namespace kvmgr
