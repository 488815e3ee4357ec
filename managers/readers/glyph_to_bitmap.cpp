/*
 * Splits font paths into their parts and draws single characters, through FreeType, into a packed
 * 1-bit cell. Initialize opens the font and sizes the cell; GetChar refuses to work before that
 * and reuses the same buffer on each call, so a result lasts only until the next call or Dispose.
 * While a glyph is being drawn, set bits are ink and the top row comes first; ScreenInvertAndFlip
 * runs last and turns the cell into its stored form. The optional filters work before that on a
 * byte-per-pixel copy.
 */
#include "managers/readers/glyph_to_bitmap.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BITMAP_H

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

namespace kvmgr {
namespace {

constexpr int kDpi = 100;
constexpr int kSubPixels = 64;  // 26.6 fixed point
// Feeds only the ink count of the priming cell; the loop that writes the cell sets one byte per
// row by itself, so the two must change together.
constexpr int kPrimingInkBytes = 1;
constexpr int kPrimingUsedWidth = 8;
constexpr int kPrimingAdvance = 16;
constexpr uint8_t kInk = 0, kBackground = 255;
constexpr std::size_t kSpurPixels = 2;  // the skeleton's end tidying removes spurs this short

// Darkness screens: masks M[row phase][byte group].
struct Screen {
    // Row phases in use. The phase is taken modulo this, so the zero-filled mask rows beyond it
    // are not reached.
    int period;
    // Phases added per byte to the right, which shifts the pattern between neighbouring bytes of a
    // row.
    int step;
    int groups;
    std::array<std::array<uint8_t, 3>, 4> masks;
};
// Set bits are the dots that survive. Darkness 1 to 5 keeps 1/2, 1/3, 1/4, 1/8 and 1/12 of them;
// the second, for example, has 3 + 3 + 2 bits in 24.
constexpr std::array<Screen, 5> kScreens{{
    {2, 0, 1, {{{85}, {170}}}},
    {3, 0, 1, {{{73}, {146}, {36}}}},
    {2, 0, 1, {{{17}, {68}}}},
    {4, 2, 1, {{{1}, {16}, {4}, {64}}}},
    {4, 3, 3, {{{1, 0, 16}, {0, 32, 128}, {8, 4, 0}, {64, 0, 2}}}},
}};

// Rounds down to a whole pixel, for negative values too: -10 gives -64, where a division would
// truncate to 0.
FT_Pos floor64(FT_Pos v) { return v & ~FT_Pos{63}; }
FT_Pos ceil64(FT_Pos v) { return (v + 63) & ~FT_Pos{63}; }

// Does no bounds check; the caller must keep x and y inside the image.
bool isInk(const std::vector<uint8_t>& p, int w, int x, int y) {
    return p[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] < 128;
}

// Neighbours P2..P9 clockwise from north.
constexpr std::array<int, 8> kDx{0, 1, 1, 1, 0, -1, -1, -1};
// Rows grow downwards, so north is -1. The circular order matters: ThinToSkeleton counts changes
// between consecutive entries.
constexpr std::array<int, 8> kDy{-1, -1, 0, 1, 1, 1, 0, -1};

// Reads all eight neighbours unchecked, so it may be called only for dots that are not on the
// image's edge.
std::array<bool, 8> neighbours(const std::vector<uint8_t>& p, int w, int x, int y) {
    std::array<bool, 8> n{};
    for (int k = 0; k < 8; ++k) n[static_cast<std::size_t>(k)] = isInk(p, w, x + kDx[static_cast<std::size_t>(k)], y + kDy[static_cast<std::size_t>(k)]);
    return n;
}

// Unlike neighbours, this checks the bounds, because removeSpurs can walk onto the outermost dots.
int inkNeighbourCount(const std::vector<uint8_t>& p, int w, int h, int x, int y) {
    int count = 0;
    for (int k = 0; k < 8; ++k) {
        const int nx = x + kDx[static_cast<std::size_t>(k)], ny = y + kDy[static_cast<std::size_t>(k)];
        if (nx >= 0 && ny >= 0 && nx < w && ny < h && isInk(p, w, nx, ny)) ++count;
    }
    return count;
}

// Starts at each stroke end, an ink dot with one ink neighbour, and walks inwards. If a junction
// is met within kSpurPixels dots, the walked dots are erased and the junction stays; a longer
// branch or a free-standing line is left alone.
void removeSpurs(std::vector<uint8_t>& p, int w, int h) {
    const auto at = [&](int x, int y) -> uint8_t& {
        return p[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
    };
    for (int y = 1; y < h - 1; ++y) {
        for (int x = 1; x < w - 1; ++x) {
            if (!isInk(p, w, x, y) || inkNeighbourCount(p, w, h, x, y) != 1) continue;
            std::vector<std::pair<int, int>> path{{x, y}};
            int px = -1, py = -1, cx = x, cy = y;
            // The path holds one dot on the first round and two on the second, so a junction is
            // looked for behind one or two dots and the walk then gives up.
            while (path.size() <= kSpurPixels) {
                std::vector<std::pair<int, int>> next;
                for (int k = 0; k < 8; ++k) {
                    const int nx = cx + kDx[static_cast<std::size_t>(k)], ny = cy + kDy[static_cast<std::size_t>(k)];
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h || !isInk(p, w, nx, ny)) continue;
                    if ((nx == px && ny == py) || std::find(path.begin(), path.end(), std::pair{nx, ny}) != path.end())
                        continue;
                    next.emplace_back(nx, ny);
                }
                // No way on means the stroke ended without a junction; several ways on make the
                // branch ambiguous. Both leave the ink as it is.
                if (next.size() != 1) break;
                const auto [nx, ny] = next.front();
                if (inkNeighbourCount(p, w, h, nx, ny) >= 3) {
                    for (const auto& [sx, sy] : path) at(sx, sy) = kBackground;
                    break;
                }
                px = cx;
                py = cy;
                cx = nx;
                cy = ny;
                path.emplace_back(cx, cy);
            }
        }
    }
}

}  // namespace

// ---- Font path ------------------------------------------------------------------

WidePathParts SplitWidePath(std::wstring_view path) {
    WidePathParts parts;
    const auto cut = [](std::wstring_view text) {
        return std::wstring(text.substr(0, std::min(text.size(), kWidePathPartChars)));
    };
    std::wstring_view rest = path;
    if (rest.size() >= 2 && rest[1] == L':') {
        parts.drive = cut(rest.substr(0, 2));
        rest.remove_prefix(2);
    }
    const std::size_t separator = rest.find_last_of(L"/\\");
    // Without a separator the name starts at 0 and the folder comes out empty.
    const std::size_t nameStart = separator == std::wstring_view::npos ? 0 : separator + 1;
    parts.folder = cut(rest.substr(0, nameStart));
    const std::size_t dot = rest.rfind(L'.');
    // A dot inside a folder name is no extension: in "/a.b/plain" the dot is at 2 but the name
    // starts at 5.
    const bool hasExtension = dot != std::wstring_view::npos && dot >= nameStart;
    const std::wstring_view name =
        hasExtension ? rest.substr(nameStart, dot - nameStart) : rest.substr(nameStart);
    parts.name = cut(name);
    if (hasExtension) {
        parts.extension = cut(rest.substr(dot));
        // Searches the uncut name, so the suffix is still found when the name itself was shortened
        // to kWidePathPartChars.
        const std::size_t underscore = name.rfind(L'_');
        if (underscore != std::wstring_view::npos) parts.suffix = cut(name.substr(underscore + 1));
    }
    return parts;
}

WidePathParts SplitWidePath(std::string_view path) {
    std::wstring wide;
    wide.reserve(path.size());
    // Going through unsigned char keeps bytes from 128 up positive; a signed char would be
    // sign-extended into a different wide character.
    for (char c : path) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return SplitWidePath(std::wstring_view(wide));
}

// ---- Cell filters -----------------------------------------------------------------

void FillEnclosedPixels(std::vector<uint8_t>& pixels, int width, int height) {
    const std::vector<uint8_t> before = pixels;
    for (int y = 1; y < height - 1; ++y)
        for (int x = 1; x < width - 1; ++x) {
            // Only holes of a single dot close: two touching background dots each see the other
            // and both stay open. The outermost dots are not examined, since they lack some
            // neighbours.
            if (isInk(before, width, x, y)) continue;
            const auto n = neighbours(before, width, x, y);
            if (std::all_of(n.begin(), n.end(), [](bool b) { return b; }))
                pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] = kInk;
        }
}

// Zhang-Suen thinning: two alternating subpasses peel dots from opposite sides until neither finds
// one to remove, then short spurs are cut. A bar five dots thick loses its bottom and top rows in
// each round, going 5, 3, 1. Ink on the outermost rows and columns is not removed by the passes.
void ThinToSkeleton(std::vector<uint8_t>& pixels, int width, int height) {
    std::vector<std::size_t> removals;
    for (bool changed = true; changed;) {
        changed = false;
        for (int sub = 0; sub < 2; ++sub) {
            removals.clear();
            for (int y = 1; y < height - 1; ++y)
                for (int x = 1; x < width - 1; ++x) {
                    if (!isInk(pixels, width, x, y)) continue;
                    const auto n = neighbours(pixels, width, x, y);
                    const int b = static_cast<int>(std::count(n.begin(), n.end(), true));
                    // Fewer than two neighbours is a stroke end or a lone dot, which must survive;
                    // more than six lies inside the ink, not on its edge.
                    if (b < 2 || b > 6) continue;
                    int transitions = 0;
                    for (std::size_t k = 0; k < 8; ++k)
                        if (!n[k] && n[(k + 1) % 8]) ++transitions;
                    // One change from background to ink around the circle means the neighbours
                    // form a single run, so taking the dot away does not break the stroke. A dot
                    // within a thin line has two and stays.
                    if (transitions != 1) continue;
                    // n[0] = P2 (north), n[2] = P4 (east), n[4] = P6 (south), n[6] = P8 (west).
                    const bool keep = sub == 0 ? ((n[0] && n[2] && n[4]) || (n[2] && n[4] && n[6]))
                                               : ((n[0] && n[2] && n[6]) || (n[0] && n[4] && n[6]));
                    if (!keep)
                        removals.push_back(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                           static_cast<std::size_t>(x));
                }
            // Removals wait until the subpass has scanned the whole image, so each decision sees
            // the same picture. Erasing at once would let the scan order eat strokes away.
            for (std::size_t i : removals) pixels[i] = kBackground;
            if (!removals.empty()) changed = true;
        }
    }
    removeSpurs(pixels, width, height);
}

void ApplyStrokePattern(std::vector<uint8_t>& pixels, int width, int height, int pattern) {
    // Pattern 2 matches neither branch below and leaves the image unchanged, as does a negative
    // pattern.
    if (pattern > 4) pattern = 2;
    const auto index = [&](int x, int y) {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
    };
    if (pattern == 0 || pattern == 1) {
        // Decisions read the copy, otherwise a dot just added would itself be widened when the
        // scan reached it.
        const std::vector<uint8_t> before = pixels;
        for (int y = 1; y < height - 1; ++y)
            for (int x = 1; x < width - 1; ++x) {
                if (!isInk(before, width, x, y)) continue;
                // Pattern 0 widens every thin stroke; pattern 1 adds to the right on odd rows and
                // below on even columns only, giving a broken second line.
                const bool horizontal = pattern == 0 || (y % 2) == 1;
                const bool vertical = pattern == 0 || (x % 2) == 0;
                if (horizontal && !isInk(before, width, x - 1, y) && !isInk(before, width, x + 1, y))
                    pixels[index(x + 1, y)] = kInk;
                if (vertical && !isInk(before, width, x, y - 1) && !isInk(before, width, x, y + 1))
                    pixels[index(x, y + 1)] = kInk;
            }
    } else if (pattern == 3 || pattern == 4) {
        // Row spacing of the gaps in ink with nothing to its right, such as a one-dot vertical
        // stroke: every fourth row for pattern 3, every second for pattern 4.
        const int a = pattern == 3 ? 4 : 2;
        for (int y = 1; y < height - 1; ++y) {
            bool leftRemoved = false;
            for (int x = 1; x < width - 1; ++x) {
                bool removed = false;
                // A dot whose left neighbour was just removed is kept, so horizontal runs lose
                // alternate dots: ink in columns 1 to 8 leaves 2, 4, 6 and 8.
                if (isInk(pixels, width, x, y) && !leftRemoved &&
                    (isInk(pixels, width, x + 1, y) || (y % a) == 0)) {
                    pixels[index(x, y)] = kBackground;
                    removed = true;
                }
                leftRemoved = removed;
            }
        }
    }
}

int ScreenInvertAndFlip(uint8_t* cell, int bytesPerRow, int height, int darkness) {
    // A darkness outside 1 to 5 applies no screen, and all the ink is kept.
    const Screen* screen = darkness >= 1 && darkness <= 5 ? &kScreens[static_cast<std::size_t>(darkness - 1)] : nullptr;
    int ink = 0;
    for (int r = 0; r < height; ++r) {
        uint8_t* row = cell + static_cast<std::size_t>(r) * static_cast<std::size_t>(bytesPerRow);
        for (int i = 0; i < bytesPerRow; ++i) {
            if (screen != nullptr)
                row[i] &= screen->masks[static_cast<std::size_t>((r + 1 + screen->step * i) % screen->period)]
                                       [static_cast<std::size_t>((i + 1) % screen->groups)];
            // Counted after masking and before inverting, while set bits still mean ink.
            ink += std::popcount(row[i]);
            row[i] = static_cast<uint8_t>(~row[i]);
        }
    }
    // Swaps rows from both ends towards the middle; with an odd height the middle row stays in
    // place.
    for (int r = 0; r < height / 2; ++r)
        std::swap_ranges(cell + static_cast<std::size_t>(r) * static_cast<std::size_t>(bytesPerRow),
                         cell + static_cast<std::size_t>(r + 1) * static_cast<std::size_t>(bytesPerRow),
                         cell + static_cast<std::size_t>(height - 1 - r) * static_cast<std::size_t>(bytesPerRow));
    return ink;
}

// ---- Glyph engine -------------------------------------------------------------------

struct GlyphEngine::FreeType {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
};

GlyphEngine::GlyphEngine() : ft_(new FreeType) {}

// Dispose must come first, since it reads the handles inside the structure deleted here.
GlyphEngine::~GlyphEngine() {
    Dispose();
    delete ft_;
}

// Can be called again on a live engine, as it first releases the earlier font. Any failure after
// the library starts goes through fail, which leaves no face and an empty cell, so GetChar then
// answers kGlyphNotLoaded.
int GlyphEngine::Initialize(const std::string& fontPath, int pointSize, int cellWidth, int cellHeight) {
    Dispose();
    if (FT_Init_FreeType(&ft_->library) != 0) {
        ft_->library = nullptr;
        return kGlyphEngineFailed;
    }
    const auto fail = [&](int code) {
        Dispose();
        return code;
    };
    const FT_Error opened = FT_New_Face(ft_->library, fontPath.c_str(), 0, &ft_->face);
    if (opened != 0) {
        ft_->face = nullptr;
        return fail(opened == FT_Err_Cannot_Open_Resource ? kGlyphFontCannotOpen : kGlyphFaceInvalid);
    }
    // The size is given in 1/64 point, and the zero width means the same as the height. 70 points
    // at 100 dpi make 70 * 100 / 72, about 97 pixels per em.
    if (FT_Set_Char_Size(ft_->face, 0, static_cast<FT_F26Dot6>(pointSize) * kSubPixels, kDpi, kDpi) != 0)
        return fail(kGlyphCharSizeFailed);
    // Character codes are looked up in the font's first character map, whichever encoding that
    // has.
    if (ft_->face->num_charmaps < 1 || FT_Set_Charmap(ft_->face, ft_->face->charmaps[0]) != 0)
        return fail(kGlyphNoCharMap);
    if (cellWidth <= 0 || cellHeight <= 0) return fail(kGlyphNoMemory);
    pointSize_ = pointSize;
    cellWidth_ = cellWidth;
    cellHeight_ = cellHeight;
    // Rounds up to whole bytes: 88 pixels take 11 bytes, and so would 81.
    bytesPerRow_ = (cellWidth + 7) / 8;
    cell_.assign(static_cast<std::size_t>(bytesPerRow_) * static_cast<std::size_t>(cellHeight), 0);
    return kGlyphOk;
}

int GlyphEngine::GetChar(int32_t character, int pointSize, int pattern, int darkness, int weight,
                         double horizontalScale, uint32_t flags, GlyphCell& out) {
    (void)pointSize;  // the engine renders at the size it was initialised with
    if (ft_->face == nullptr || cell_.empty()) return kGlyphNotLoaded;
    std::fill(cell_.begin(), cell_.end(), 0);
    out = GlyphCell{};
    out.bits = cell_.data();
    out.size = cell_.size();
    out.width = cellWidth_;
    out.height = cellHeight_;
    out.bytesPerRow = bytesPerRow_;
    out.rowsUsed = cellHeight_;
    const auto bpr = static_cast<std::size_t>(bytesPerRow_);
    const int s = pointSize_;

    // This cell is written directly in the stored form, where 0 is ink, and its rows are all
    // alike, so it skips the inversion and flip. Scale, flags, pattern and darkness have no effect
    // on it, but the weight still widens its advance.
    if (character <= 0) {
        // The priming cell: one byte of ink at the start of every row.
        std::fill(cell_.begin(), cell_.end(), 255);
        for (int r = 0; r < cellHeight_; ++r) cell_[static_cast<std::size_t>(r) * bpr] = 0;
        out.usedWidth = kPrimingUsedWidth;
        out.advance = kPrimingAdvance;
        out.inkCount = 8 * kPrimingInkBytes * cellHeight_;
    } else {
        FT_Face face = ft_->face;
        const FT_UInt index = FT_Get_Char_Index(face, static_cast<FT_ULong>(character));
        // Embedded bitmaps are refused because the scaling and drawing below need an outline. A
        // character the font lacks has index 0 and draws the font's missing-glyph shape.
        if (FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0 ||
            face->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
            return kGlyphNotLoaded;
        FT_Outline* outline = &face->glyph->outline;
        FT_BBox box;
        FT_Outline_Get_CBox(outline, &box);
        // Measured before scaling; usedWidth multiplies it by the scale later.
        const FT_Pos boxWidth = (ceil64(box.xMax) - floor64(box.xMin)) / kSubPixels;
        double scale = 1.0;
        if (horizontalScale != 0.0 && horizontalScale != 1.0) {
            scale = std::clamp(horizontalScale, kGlyphHorizontalScaleMin10 / 10.0, kGlyphHorizontalScaleMax10 / 10.0);
            // FreeType matrices are 16.16 fixed point: a scale of 1.5 becomes 98304, while 0x10000
            // leaves the height unchanged.
            FT_Matrix matrix{static_cast<FT_Fixed>(std::lround(scale * 65536.0)), 0, 0, 0x10000};
            FT_Outline_Transform(outline, &matrix);
            FT_Outline_Get_CBox(outline, &box);
        }
        const FT_Pos left = floor64(box.xMin), bottom = floor64(box.yMin);
        const FT_Pos right = ceil64(box.xMax), top = ceil64(box.yMax);
        const int bw = static_cast<int>((right - left) / kSubPixels);
        const int bh = static_cast<int>((top - bottom) / kSubPixels);
        // A space has an empty box: nothing is drawn, but its advance is still reported.
        if (bw > 0 && bh > 0) {
            const int pitch = (bw + 7) / 8;
            std::vector<uint8_t> buffer(static_cast<std::size_t>(pitch) * static_cast<std::size_t>(bh), 0);
            FT_Bitmap bitmap;
            FT_Bitmap_Init(&bitmap);
            bitmap.rows = static_cast<unsigned>(bh);
            bitmap.width = static_cast<unsigned>(bw);
            // A positive pitch makes FreeType write the top row first, the order used in cell_
            // until the final flip.
            bitmap.pitch = pitch;
            bitmap.pixel_mode = FT_PIXEL_MODE_MONO;
            bitmap.num_grays = 2;
            bitmap.buffer = buffer.data();
            // Moves the box's lower left corner to the bitmap's origin. Both offsets are multiples
            // of 64, so the outline moves by whole pixels and keeps its position within the pixel
            // grid.
            FT_Outline_Translate(outline, -left, -bottom);
            if (FT_Outline_Get_Bitmap(ft_->library, outline, &bitmap) == 0) {
                const int column0 = static_cast<int>(left / kSubPixels);
                // Puts the baseline on row s: with s = 70 and a top 51 pixels above the baseline,
                // drawing starts on row 19 and the last row above the baseline is 69.
                const int row0 = s - static_cast<int>(top / kSubPixels);
                for (int i = 0; i < bh; ++i) {
                    const int row = row0 + i;
                    // Ink outside the cell is clipped, here by row and below by column.
                    if (row < 0 || row >= cellHeight_) continue;
                    for (int j = 0; j < bw; ++j) {
                        const int column = column0 + j;
                        if (column < 0 || column >= cellWidth_) continue;
                        if ((buffer[static_cast<std::size_t>(i * pitch + j / 8)] & (0x80 >> (j % 8))) == 0) continue;
                        cell_[static_cast<std::size_t>(row) * bpr + static_cast<std::size_t>(column / 8)] |=
                            static_cast<uint8_t>(0x80 >> (column % 8));
                    }
                }
            }
        }
        // Transforming the outline leaves the glyph's metrics as loaded, so the scale is applied
        // here by hand.
        out.advance = static_cast<int32_t>(static_cast<double>(face->glyph->metrics.horiAdvance) * scale / kSubPixels);
        out.usedWidth = static_cast<int32_t>(static_cast<double>(boxWidth) * scale);
        out.leftBearing = static_cast<int32_t>(face->glyph->metrics.horiBearingX / kSubPixels);

        if ((flags & kGlyphFlagFilters) != 0) {
            const std::size_t w = static_cast<std::size_t>(cellWidth_);
            std::vector<uint8_t> pixels(w * static_cast<std::size_t>(cellHeight_));
            for (int r = 0; r < cellHeight_; ++r)
                for (std::size_t x = 0; x < w; ++x)
                    pixels[static_cast<std::size_t>(r) * w + x] =
                        (cell_[static_cast<std::size_t>(r) * bpr + x / 8] & (0x80 >> (x % 8))) != 0 ? kInk : kBackground;
            // The order matters: a pinhole left open would survive thinning as a ring, and the
            // patterns expect strokes one dot wide.
            FillEnclosedPixels(pixels, cellWidth_, cellHeight_);
            ThinToSkeleton(pixels, cellWidth_, cellHeight_);
            ApplyStrokePattern(pixels, cellWidth_, cellHeight_, pattern);
            // Ink is only ORed back in, so the dots that the filters removed must be cleared
            // first.
            std::fill(cell_.begin(), cell_.end(), 0);
            for (int r = 0; r < cellHeight_; ++r)
                for (std::size_t x = 0; x < w; ++x)
                    if (pixels[static_cast<std::size_t>(r) * w + x] < 128)
                        cell_[static_cast<std::size_t>(r) * bpr + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
        // Drawn after the filters, which would otherwise alter the dots, and before the screen,
        // which masks and counts them. For s = 70 the first row is 70 + 70 / 20 = 73.
        if ((flags & kGlyphFlagUnderline) != 0) {
            const int first = s + s / 20;
            for (int k = 0; k < 2; ++k) {
                const int row = first + k;
                if (row < 0 || row >= cellHeight_) continue;
                for (std::size_t i = 0; i < bpr; ++i) cell_[static_cast<std::size_t>(row) * bpr + i] |= k == 0 ? 170 : 85;
            }
        }
        out.inkCount = ScreenInvertAndFlip(cell_.data(), bytesPerRow_, cellHeight_, darkness);
    }

    if (weight == 1) out.advance += out.advance / 8;
    else if (weight == 2) out.advance += out.advance / 6;
    else if (weight == 3) out.advance += out.advance / 4;
    // Applied after the weight's increase, so the advance cannot exceed the cell's width.
    out.advance = std::min(out.advance, cellWidth_);
    return kGlyphOk;
}

// The face goes before the library that owns it, since closing the library would release it as
// well. Cleared handles make a second call harmless. Freeing the cell leaves the bits pointer of
// an earlier GlyphCell dangling.
int GlyphEngine::Dispose() {
    int result = kGlyphOk;
    if (ft_->face != nullptr) FT_Done_Face(ft_->face);
    ft_->face = nullptr;
    if (ft_->library != nullptr && FT_Done_FreeType(ft_->library) != 0) result = kGlyphDisposeFailed;
    ft_->library = nullptr;
    cell_.clear();
    cell_.shrink_to_fit();
    return result;
}

}  // namespace kvmgr
