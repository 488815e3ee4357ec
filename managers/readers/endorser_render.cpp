/*
 * Turns endorser text and an optional logo into a 1-bit bitmap for printing, with rows stored
 * bottom-up and cleared bits as ink. A font has to be loaded first: TrueType and bitmap fonts both
 * end up in the same glyph cache, which GenerateEndorserBMP reads together with the proportional
 * flag and cell size set by the loader. The logo functions check a BMP and write a copy with a
 * darkness level applied, sharing the header reader with the bitmap fonts. Priming builds lines of
 * toggle codes that can be passed to GenerateEndorserBMP like ordinary text.
 */
#include "managers/readers/endorser_render.h"

#include <iconv.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>

#include "managers/readers/endorser_bmp.h"
#include "platform/debug_output.h"
#include "platform/paths.h"

namespace kvmgr {
namespace {

namespace tr = endorser_trace;

constexpr int kTrueTypeCellWidth = 88;  // dots
constexpr int kDefaultPointSize = 70;
constexpr int kMinPointSize = 50, kMaxPointSize = 80;
constexpr double kNarrowScale = 0.8;
constexpr int kMaxOptionItems = 16;
constexpr uint32_t kHairlineFlags = 0x100;  // the outline filters
constexpr int kFontRows = 640;              // 8 rows of cells
constexpr int kCellsPerFontRow = 32;
constexpr std::size_t kWidthEntryBytes = 4;
constexpr std::size_t kWidthEntries = 256;
constexpr int kProportionalRowBytes = 320;  // 2560 dots
constexpr int kFixedRowBytes = 300;         // 2400 dots
constexpr int kFixedPairBytes = 15;
constexpr int kUnderlineDivisor = 17;

// Darkness level of each logo preset 0-5; other presets give 3.
constexpr std::array<int, 6> kPresetDarkness{0, 5, 4, 3, 2, 1};
constexpr int kDefaultLogoDarkness = 3;

uint32_t loadLe16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
uint32_t loadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

std::string format(const char* f, auto... args) {
    char text[1024];
    std::snprintf(text, sizeof text, f, args...);
    return text;
}

bool endsWithTtf(const std::string& path) {
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".ttf";
}

std::string narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out.push_back(static_cast<char>(c));
    return out;
}

int32_t roundUp32(int32_t dots) { return (dots + 31) / 32 * 32; }

// Set bits of every byte value, for the ink counts of the print bitmap.
constexpr std::array<uint8_t, 256> kBitCounts = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = static_cast<uint8_t>(std::popcount(static_cast<unsigned>(i)));
    return t;
}();

// One measured line: its characters as printed, toggles kept in place.
struct LineItem {
    uint8_t code;
    bool toggle;
};

}  // namespace

// ---- Code page ------------------------------------------------------------------

int32_t EndorserCodeToChar(uint8_t code) {
    // Built once, on the first call. Each code starts as its own value and the upper half is then
    // replaced through iconv, so 0x80 becomes 0x20AC, the euro sign. If iconv has no such
    // conversion, the plain values remain.
    static const std::array<int32_t, 256> table = [] {
        std::array<int32_t, 256> t{};
        for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = i;
        iconv_t cd = iconv_open("UTF-32LE", "CP1252");
        if (cd == reinterpret_cast<iconv_t>(-1)) return t;
        for (int i = 0x80; i < 0x100; ++i) {
            char in = static_cast<char>(i);
            uint8_t out[4]{};
            char* inPtr = &in;
            char* outPtr = reinterpret_cast<char*>(out);
            std::size_t inLeft = 1, outLeft = sizeof out;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            // The five codes the code page leaves undefined keep their own value.
            if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1) && outLeft == 0)
                t[static_cast<std::size_t>(i)] = static_cast<int32_t>(loadLe32(out));
        }
        iconv_close(cd);
        return t;
    }();
    if (code == kEndorserToggle) return -1;
    return table[code];
}

// ---- Files ----------------------------------------------------------------------

bool EndorserFileObject::Open(const std::string& path) {
    Close();
    if (path.empty()) return false;
    file_ = std::fopen(platform::resolvePath(path).c_str(), "rb");
    return file_ != nullptr;
}

std::size_t EndorserFileObject::Read(void* buffer, std::size_t count) {
    return file_ == nullptr ? 0 : std::fread(buffer, 1, count, file_);
}

std::size_t EndorserFileObject::Write(const void* buffer, std::size_t count) {
    return file_ == nullptr ? 0 : std::fwrite(buffer, 1, count, file_);
}

bool EndorserFileObject::Close() {
    if (file_ == nullptr) return false;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return closed;
}

int EndorserFileObject::Seek(long offset) {
    return file_ == nullptr ? 0 : std::fseek(file_, offset, SEEK_SET);
}

long EndorserFileObject::Length() const {
    if (file_ == nullptr) return -1;
    const long here = std::ftell(file_);
    std::fseek(file_, 0, SEEK_END);
    const long length = std::ftell(file_);
    std::fseek(file_, here, SEEK_SET);
    return length;
}

// Reads both headers field by field as little-endian values, so neither struct packing nor the
// byte order of the machine matters. header.file is set only when true is returned. Whether the
// size, height or bit depth suits the purpose is left to the caller.
bool EndorserBMPFile(EndorserBmpHeader& header, const std::string& path,
                     const std::function<void(std::string_view)>& print) {
    header.file.reset();
    if (path.empty()) return false;
    auto file = std::make_unique<EndorserFileObject>(path);
    if (!file->IsOpen()) return false;
    const auto say = [&](const std::string& text) {
        if (print) print(text);
    };
    uint8_t fileHeader[kBmpFileHeaderBytes];
    const std::size_t got = file->Read(fileHeader, sizeof fileHeader);
    if (got < sizeof fileHeader) {
        say(format("EndorserBMPFile: %s is not a valid BMP file. Expected at least %d bytes, but read %d\n",
                   path.c_str(), static_cast<int>(kBmpFileHeaderBytes), static_cast<int>(got)));
        return false;
    }
    uint8_t info[kBmpInfoHeaderBytes];
    const std::size_t gotInfo = file->Read(info, sizeof info);
    if (gotInfo < sizeof info) {
        say(format("EndorserBMPFile: %s is not a valid BMP file. Expected at least %d bytes, but read %d\n",
                   path.c_str(), static_cast<int>(kBmpFileHeaderBytes + kBmpInfoHeaderBytes),
                   static_cast<int>(kBmpFileHeaderBytes + gotInfo)));
        return false;
    }
    header.signature = static_cast<uint16_t>(loadLe16(fileHeader));
    header.fileSize = loadLe32(fileHeader + 2);
    header.reserved1 = static_cast<uint16_t>(loadLe16(fileHeader + 6));
    header.reserved2 = static_cast<uint16_t>(loadLe16(fileHeader + 8));
    header.dataOffset = loadLe32(fileHeader + 10);
    header.infoSize = loadLe32(info);
    header.width = static_cast<int32_t>(loadLe32(info + 4));
    header.height = static_cast<int32_t>(loadLe32(info + 8));
    header.planes = static_cast<uint16_t>(loadLe16(info + 12));
    header.bitsPerPixel = static_cast<uint16_t>(loadLe16(info + 14));
    header.compression = loadLe32(info + 16);
    header.imageSize = loadLe32(info + 20);
    header.xResolution = static_cast<int32_t>(loadLe32(info + 24));
    header.yResolution = static_cast<int32_t>(loadLe32(info + 28));
    header.coloursUsed = loadLe32(info + 32);
    header.coloursImportant = loadLe32(info + 36);
    if (header.signature != kBmpSignature) {
        say(format("EndorserBMPFile: %s is not a valid BMP file. Expected 0x424D, but read %04X\n", path.c_str(),
                   static_cast<unsigned>(header.signature)));
        return false;
    }
    // The file is handed over positioned just behind a two-entry palette. loadBitmapFont reads its
    // width table from here without seeking, so callers depend on this position.
    file->Seek(static_cast<long>(kBmp1BitDataOffset));
    header.file = std::move(file);
    return true;
}

// ---- Fonts ----------------------------------------------------------------------

EndorserRenderer::EndorserRenderer() : print([](std::string_view text) { platform::debugOutput(text); }) {}

EndorserRenderer& TheEndorserRenderer() {
    static EndorserRenderer renderer;
    return renderer;
}

// The extension alone picks the loader, in any letter case, and only TrueType fonts use optionText
// and weight. Paths of five characters or fewer are refused, even a.ttf.
bool EndorserRenderer::LoadEndorserFont(const std::string& fontPath, const std::string& optionText, int weight) {
    if (fontPath.size() <= 5) return false;
    return endsWithTtf(fontPath) ? loadTrueType(fontPath, optionText, weight) : loadBitmapFont(fontPath);
}

bool EndorserRenderer::loadTrueType(const std::string& path, const std::string& optionText, int weight) {
    trace(tr::kTrueType);
    proportional_ = true;
    cellBytes_ = kTrueTypeCellBytes;

    std::string options = narrow(SplitWidePath(std::string_view(path)).suffix);
    if (options.empty()) options = optionText;
    int pointSize = kDefaultPointSize;
    double scale = 1.0;
    bool hairline = true;
    int glyphWeight = 1;  // an eighth of the advance added
    std::size_t at = 0;
    // Each item is an optional number followed by one letter. For example 60s2wn sets a point size
    // of 60, then glyph weight 2, then the narrow scale of 0.8. An unknown letter uses up its
    // number without effect, and parsing stops after 16 items.
    for (int item = 0; item < kMaxOptionItems && at < options.size(); ++item) {
        int number = 0;
        bool hasNumber = false;
        while (at < options.size() && std::isdigit(static_cast<unsigned char>(options[at])) != 0) {
            // The cap keeps a long run of digits from overflowing int: the largest intermediate
            // value is 1000000 * 10 + 9.
            number = std::min(number * 10 + (options[at] - '0'), 1000000);
            hasNumber = true;
            ++at;
        }
        if (at >= options.size()) break;
        switch (std::tolower(static_cast<unsigned char>(options[at++]))) {
        case 's':
            if (hasNumber && number >= kMinPointSize && number <= kMaxPointSize) pointSize = number;
            break;
        case 'n': scale = kNarrowScale; break;
        case 'r': hairline = false; break;
        case 'w': glyphWeight = number == 1 ? 0 : number == 2 ? 2 : 1; break;
        default: break;
        }
    }
    int pattern, darkness;
    // With the outline filters on, the font weight picks the pattern and darkness stays 0. With
    // them off, the pattern is fixed at 2 and the weight picks the darkness.
    if (hairline) {
        darkness = 0;
        pattern = weight == 0 ? 4 : weight == 2 ? 1 : 2;
    } else {
        pattern = 2;
        darkness = weight == 0 ? 4 : weight == 2 ? 2 : 3;
    }
    const uint32_t flags = hairline ? kHairlineFlags : 0;

    const int rc = GlyphToBitmap_Initialize(engine_, platform::resolvePath(path), pointSize, kTrueTypeCellWidth,
                                            kEndorserLineRows);
    if (rc != kGlyphOk) {
        trace(tr::kInitializeError, static_cast<uint32_t>(rc));
        trace(tr::kFontNotLoaded);
        return false;
    }
    for (int code = kEndorserFirstChar; code < kEndorserFirstChar + kEndorserCharCount; ++code) {
        GlyphCell cell;
        const int got = GlyphToBitmap_GetChar(engine_, EndorserCodeToChar(static_cast<uint8_t>(code)), pointSize,
                                              pattern, darkness, glyphWeight, scale, flags, cell);
        if (got != kGlyphOk) {
            trace(tr::kGetCharError, static_cast<uint32_t>(got));
            continue;
        }
        EndorserGlyph& g = cache_[static_cast<std::size_t>(code - kEndorserFirstChar)];
        g.bits.fill(0xFF);
        const std::size_t rowBytes = std::min<std::size_t>(static_cast<std::size_t>(cell.bytesPerRow), kTrueTypeCellBytes);
        for (int r = 0; r < std::min(cell.height, kEndorserLineRows); ++r)
            std::memcpy(g.bits.data() + static_cast<std::size_t>(r) * kTrueTypeCellBytes,
                        cell.bits + static_cast<std::size_t>(r) * static_cast<std::size_t>(cell.bytesPerRow), rowBytes);
        g.pointSize = pointSize;
        g.inkDots = cell.inkCount;
        g.advance = static_cast<uint8_t>(std::clamp(cell.advance, 0, 255));
        g.pattern = pattern;
        g.darkness = darkness;
        g.weight = glyphWeight;
        g.cell = cell;
        // The copied struct still refers to the pixels of the local cell, so it is pointed at the
        // bits stored in this cache entry.
        g.cell.bits = g.bits.data();
    }
    const int disposed = GlyphToBitmap_Dispose(engine_);
    if (disposed != kGlyphOk) {
        trace(tr::kDisposeError, static_cast<uint32_t>(disposed));
        trace(tr::kFontNotLoaded);
        return false;
    }
    trace(tr::kFontLoaded);
    return true;
}

// Recognizes the layout by the file size in the header, checks that the picture dimensions agree
// with it and reads all pixels before the bits of a cached glyph are changed. A file that is too
// short therefore leaves the old bits in place.
bool EndorserRenderer::loadBitmapFont(const std::string& path) {
    trace(tr::kBitmapFont);
    const auto fail = [&] {
        trace(tr::kFontNotLoaded);
        return false;
    };
    EndorserBmpHeader h;
    if (!EndorserBMPFile(h, path, print)) return fail();
    for (EndorserGlyph& g : cache_) g.inkDots = 0;
    bool proportional;
    if (h.fileSize == kProportionalFontFileSize) proportional = true;
    else if (h.fileSize == kFixedFontFileSize) proportional = false;
    else {
        trace(tr::kBitmapFontSize, h.fileSize);
        return fail();
    }
    const uint32_t dataStart = proportional ? kProportionalFontDataOffset : static_cast<uint32_t>(kBmp1BitDataOffset);
    const int layoutRow = proportional ? kProportionalRowBytes : kFixedRowBytes;
    // BMP allows a size of 0 for uncompressed pictures; the bytes from dataStart to the end are
    // counted instead.
    const uint32_t imageSize = h.imageSize != 0 ? h.imageSize : h.fileSize - dataStart;
    // A width of 2560 gives 80 * 4 = 320 bytes and 2400 gives 300. The 64-bit type keeps a huge
    // width from a damaged header from overflowing in the sum or the product.
    const int64_t rowBytes = (int64_t{h.width} + 31) / 32 * 4;
    // Testing the height first also rejects top-down pictures, whose height is negative, and keeps
    // the division for the trace away from zero.
    if (h.height <= 0 || int64_t{imageSize} != rowBytes * h.height) {
        trace(tr::kBitmapFontRow, h.height > 0 ? imageSize / static_cast<uint32_t>(h.height) : imageSize,
              static_cast<uint32_t>(rowBytes));
        return fail();
    }
    // Only the layouts of the two file sizes can be read.
    if (rowBytes != layoutRow || h.height != kFontRows || h.bitsPerPixel != 1) {
        trace(tr::kBitmapFontRow, static_cast<uint32_t>(rowBytes), static_cast<uint32_t>(layoutRow));
        return fail();
    }
    std::array<uint8_t, kWidthEntries * kWidthEntryBytes> widths{};
    if (proportional && h.file->Read(widths.data(), widths.size()) != widths.size()) return fail();
    std::vector<uint8_t> pixels(static_cast<std::size_t>(layoutRow) * kFontRows);
    if (h.file->Seek(static_cast<long>(dataStart)) != 0 || h.file->Read(pixels.data(), pixels.size()) != pixels.size())
        return fail();
    h.file->Close();

    proportional_ = proportional;
    cellBytes_ = proportional ? kProportionalCellBytes : kFixedCellBytes;
    // File rows run bottom-up; the bottom row of cells is not used.
    for (int fromBottom = 1; fromBottom < kFontRows / kEndorserLineRows; ++fromBottom) {
        const int cellRow = kFontRows / kEndorserLineRows - 1 - fromBottom;  // from the top
        for (int r = 0; r < kEndorserLineRows; ++r) {
            const uint8_t* line =
                pixels.data() + static_cast<std::size_t>(fromBottom * kEndorserLineRows + r) * static_cast<std::size_t>(layoutRow);
            for (int c = 0; c < kCellsPerFontRow; ++c) {
                EndorserGlyph& g = cache_[static_cast<std::size_t>(cellRow * kCellsPerFontRow + c)];
                // Rows in the cache are kTrueTypeCellBytes apart for bitmap fonts as well, because
                // GenerateEndorserBMP steps by that distance whatever font is loaded.
                uint8_t* dst = g.bits.data() + static_cast<std::size_t>(r) * kTrueTypeCellBytes;
                if (proportional) {
                    std::memcpy(dst, line + c * kProportionalCellBytes, kProportionalCellBytes);
                } else {
                    // Two cells of 60 dots share 15 bytes. An even cell starts on a byte boundary;
                    // an odd one starts 4 bits into byte 7, so each of its bytes is put together
                    // from the low half of one byte and the high half of the next.
                    const uint8_t* pair = line + (c / 2) * kFixedPairBytes;
                    for (int k = 0; k < kFixedCellBytes; ++k)
                        dst[k] = (c % 2) == 0 ? pair[k]
                                              : static_cast<uint8_t>((pair[7 + k] << 4) | (pair[8 + k] >> 4));
                }
                for (int k = 0; k < cellBytes_; ++k) g.inkDots += std::popcount(static_cast<uint8_t>(~dst[k]));
            }
        }
    }
    for (int k = 0; k < kEndorserCharCount; ++k) {
        EndorserGlyph& g = cache_[static_cast<std::size_t>(k)];
        // Marks a bitmap glyph. The underline in GenerateEndorserBMP needs a positive point size,
        // so these glyphs are printed without one.
        g.pointSize = -1;
        g.advance = proportional ? widths[static_cast<std::size_t>(k) * kWidthEntryBytes + 3]
                                 : static_cast<uint8_t>(kEndorserFixedPitch);
        g.cell = GlyphCell{};
        g.cell.bits = g.bits.data();
        g.cell.rowsUsed = kEndorserLineRows;
    }
    trace(tr::kFontLoaded);
    return true;
}

// ---- Logos ----------------------------------------------------------------------

bool EndorserRenderer::CheckEndorserLogo(const std::string& path) {
    EndorserBmpHeader h;
    if (!EndorserBMPFile(h, path, print)) return false;
    // Accepts 8-bit pictures too, because ConvertEndorserLogo uses this check on its input;
    // GenerateEndorserBMP itself prints only 1-bit logos.
    const bool valid = (h.bitsPerPixel == 1 || h.bitsPerPixel == 8) && h.height == kEndorserRows && h.width >= 1 &&
                       h.width <= kEndorserMaxDots;
    if (!valid) trace(tr::kLogoInvalid, h.bitsPerPixel, static_cast<uint32_t>(h.width), static_cast<uint32_t>(h.height));
    return valid;
}

// Reads the input into memory, checks it, applies the darkness level and only then opens the
// output, so a rejected input leaves an existing output file untouched.
bool EndorserRenderer::ConvertEndorserLogo(int preset, const std::string& inputPath, const std::string& outputPath) {
    if (inputPath.empty() || outputPath.empty()) return false;
    EndorserFileObject input(inputPath);
    if (!input.IsOpen()) {
        trace(tr::kLogoCannotOpen);
        return false;
    }
    const int level = preset >= 0 && preset < static_cast<int>(kPresetDarkness.size())
                          ? kPresetDarkness[static_cast<std::size_t>(preset)]
                          : kDefaultLogoDarkness;
    // The whole file, as long as it really is; a header that claims another
    // size is no usable picture.
    const long length = input.Length();
    std::vector<uint8_t> image;
    // The limit is applied before memory is reserved. A failed length query, an oversized file or
    // a short read all leave image empty, and the size test below rejects that.
    if (length > 0 && length <= kMaxLogoFileBytes) {
        image.resize(static_cast<std::size_t>(length));
        if (input.Read(image.data(), image.size()) != image.size()) image.clear();
    }
    input.Close();
    if (image.size() < kBmpFileHeaderBytes || loadLe32(image.data() + 2) != image.size()) {
        trace(tr::kLogoReadFailed, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image.data())),
              static_cast<uint32_t>(std::max<long>(length, 0)));
        return false;
    }
    if (!CheckEndorserLogo(inputPath)) return false;
    std::vector<uint8_t> storage;
    // A view that owns no memory, so image and storage have to stay alive until the output has
    // been written.
    std::span<const uint8_t> converted;
    const int rc = ApplyDarknessLevel(image, level, storage, converted);
    if (rc != 0 || converted.empty()) {
        trace(tr::kLogoProcessFailed, static_cast<uint32_t>(rc),
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(converted.data())));
        return false;
    }
    std::FILE* out = std::fopen(platform::resolvePath(outputPath).c_str(), "wb");
    if (out == nullptr) {
        trace(tr::kLogoOutputCannotOpen);
        return false;
    }
    const bool written = std::fwrite(converted.data(), 1, converted.size(), out) == converted.size();
    // Buffered data may be written out only at this point, so a failed close counts as a failed
    // write.
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) {
        trace(tr::kLogoOutputCannotOpen);
        return false;
    }
    trace(tr::kLogoLoaded);
    return true;
}

// ---- The print bitmap -----------------------------------------------------------

int EndorserRenderer::advanceOf(uint8_t code) const {
    if (code < kEndorserFirstChar) return 0;
    return proportional_ ? glyph(code).advance : kEndorserFixedPitch;
}

// Works in four steps: read the logo, collect and measure the lines, cut both to printLength
// unless keep is set, then draw them into bitmap_. A logo that cannot be used is left out and the
// text is still printed. info receives the widths before and after cutting as well as the ink
// counts.
void EndorserRenderer::GenerateEndorserBMP(const std::array<std::string, kEndorserLines>& lines, int startCells,
                                           int printLength, bool keep, const std::string& logoPath,
                                           EndorserBitmapInfo& info) {
    info = EndorserBitmapInfo{};
    trace(tr::kGenerateStart);
    startCells = std::max(startCells, 0);
    // A start beyond the print length is pulled back to the last whole cell that fits, and a
    // negative length counts as 0. The 64-bit product cannot overflow for a large start.
    if (int64_t{startCells} * kEndorserFixedPitch > printLength) startCells = std::max(printLength, 0) / kEndorserFixedPitch;
    // The offset only reduces the room left for logo and text; no blank columns are drawn for it.
    const int32_t startDots = startCells * kEndorserFixedPitch;

    // The logo, rows bottom-up, each logoStride bytes.
    int32_t logoWidth = 0, realLogoWidth = 0;
    std::size_t logoStride = 0;
    std::vector<uint8_t> logo;
    EndorserBmpHeader h;
    if (!logoPath.empty() && EndorserBMPFile(h, logoPath, print)) {
        if (h.height != kEndorserRows) {
            trace(tr::kLogoHeight, static_cast<uint32_t>(h.height), kEndorserRows);
        } else if (h.width > kEndorserMaxDots) {
            trace(tr::kLogoWidth, static_cast<uint32_t>(h.width), kEndorserMaxDots);
        } else if (h.width > 0 && h.bitsPerPixel == 1) {
            const uint32_t imageSize = h.imageSize != 0 ? h.imageSize : h.fileSize - static_cast<uint32_t>(kBmp1BitDataOffset);
            // A picture 100 dots wide is stored in rows of 128 dots, or 16 bytes. realLogoWidth
            // keeps the 100 so that the padding can be blanked later.
            const int32_t width = roundUp32(h.width);
            logoStride = static_cast<std::size_t>(width / 8);
            logo.assign(logoStride * kEndorserRows, 0xFF);
            std::size_t got = 0;
            if (h.file->Seek(static_cast<long>(h.dataOffset)) == 0) got = h.file->Read(logo.data(), logo.size());
            trace(tr::kLogoCopy, static_cast<uint32_t>(got), imageSize,
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(logo.data())));
            // A short file is left out rather than printed from an unfilled buffer.
            if (got == logo.size()) {
                logoWidth = width;
                realLogoWidth = h.width;
            }
        }
        h.file.reset();
    }
    const int32_t uncutLogoWidth = logoWidth;

    // The lines as they will print: proportional lines stop at the widest print.
    std::array<std::vector<LineItem>, kEndorserLines> items;
    const auto measure = [&](const std::vector<LineItem>& line) {
        int32_t w = 0;
        for (const LineItem& item : line)
            if (!item.toggle) w += advanceOf(item.code);
        return w;
    };
    int32_t textWidth = 0;
    for (int n = 0; n < kEndorserLines; ++n) {
        const std::string& text = lines[static_cast<std::size_t>(n)];
        const std::size_t count = std::min(text.size(), kEndorserLineChars);
        std::vector<LineItem>& line = items[static_cast<std::size_t>(n)];
        int32_t w = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const auto code = static_cast<uint8_t>(text[i]);
            if (code < kEndorserFirstChar) continue;
            // In proportional fonts the toggle code followed by a u switches underlining and uses
            // up both characters without adding width. On its own the toggle code is an ordinary
            // glyph, which is what the priming lines rely on.
            if (proportional_ && code == kEndorserToggle && i + 1 < count && text[i + 1] == 'u') {
                line.push_back({code, true});
                ++i;
                continue;
            }
            const int advance = advanceOf(code);
            if (proportional_ && w + advance > kEndorserMaxDots) break;
            w += advance;
            line.push_back({code, false});
        }
        textWidth = std::max(textWidth, w);
    }
    info.totalWidth = uncutLogoWidth + textWidth;

    // Logo and offset already fill the print length, so the text is dropped and the logo loses 32
    // dots at a time. With a length of 300 and no offset, a logo of 320 shrinks to 288. Steps of
    // 32 keep its rows a multiple of 4 bytes.
    if (!keep && logoWidth + startDots >= printLength) {
        for (auto& line : items) line.clear();
        textWidth = 0;
        while (logoWidth > 0 && logoWidth + startDots >= printLength) logoWidth -= 32;
        logoWidth = std::max(logoWidth, 0);
    }
    if (!keep) {
        // Only the lines that are as wide as the widest lose a character in each pass. With room
        // for 450 dots and characters of 30, lines of 500 and 480 become 470 and 480, then 470 and
        // 450, then 440 and 450, and the loop stops.
        while (textWidth > 0 && textWidth + startDots > printLength - logoWidth) {
            for (auto& line : items) {
                if (measure(line) != textWidth) continue;
                while (!line.empty() && line.back().toggle) line.pop_back();
                // Toggles at the end have no width, so they go first and a printed character goes
                // here. Each pass thus takes an item from the widest line, which guarantees that
                // the loop ends.
                if (!line.empty()) line.pop_back();
            }
            textWidth = 0;
            for (const auto& line : items) textWidth = std::max(textWidth, measure(line));
        }
    }

    const int32_t textBytes = roundUp32(textWidth) / 8;
    const int32_t logoBytes = logoWidth / 8;
    const int32_t rowBytes = logoBytes + textBytes;
    info.fittedWidth = logoWidth + textWidth;
    info.bytesPerRow = rowBytes;
    bitmap_.assign(static_cast<std::size_t>(rowBytes) * kEndorserRows, 0xFF);

    for (int n = 1; n <= kEndorserLines; ++n) {
        uint32_t& lineInk = info.lineInkDots[static_cast<std::size_t>(n - 1)];
        for (int r = 0; r < kEndorserLineRows; ++r) {
            // The logo row of this pass, row for row.
            const int logoRow = kEndorserLineRows * (n - 1) + r;
            uint8_t* dst = bitmap_.data() + static_cast<std::size_t>(logoRow) * static_cast<std::size_t>(rowBytes);
            for (int32_t j = 0; j < logoBytes; ++j) {
                // Only bytes wholly inside the real width are copied. For 100 dots these are bytes
                // 0 to 11; byte 12 ends at dot 103 and is left white together with the padding
                // behind it.
                const bool beyond = j * 8 + 7 >= realLogoWidth;
                const uint8_t v = beyond ? 0xFF : logo[static_cast<std::size_t>(logoRow) * logoStride + static_cast<std::size_t>(j)];
                dst[j] = v;
                lineInk += kBitCounts[static_cast<uint8_t>(~v)];
            }
            // The text line of this pass.
            uint8_t* row = bitmap_.data() + static_cast<std::size_t>(kEndorserRows - kEndorserLineRows * n + r) *
                                                static_cast<std::size_t>(rowBytes);
            int64_t bit = logoWidth;
            // The items are walked again for each dot row, so underlining has to start switched
            // off each time.
            bool underline = false;
            for (const LineItem& item : items[static_cast<std::size_t>(n - 1)]) {
                if (item.toggle) {
                    underline = !underline;
                    continue;
                }
                const EndorserGlyph& g = glyph(item.code);
                const int advance = advanceOf(item.code);
                const uint8_t* src = g.bits.data() + static_cast<std::size_t>(r) * kTrueTypeCellBytes;
                // Picks one row of the cell, counted from the bottom. At 70 points this is 80 - 70
                // / 17 - 70 - 1 = 5, and at 50 points 80 - 2 - 50 - 1 = 27. That row is filled
                // across the whole advance, so underlined neighbours of one size join into one
                // line.
                const bool solid = underline && g.pointSize > 0 &&
                                   r == kEndorserLineRows - g.pointSize / kUnderlineDivisor - g.pointSize - 1;
                for (int k = 0; k * 8 < advance; ++k) {
                    const int dots = std::min(8, advance - 8 * k);
                    // Masks the last byte down to the dots that belong to the character: an
                    // advance of 20 leaves 4 dots for k = 2, giving 0xF0.
                    const auto valid = static_cast<uint8_t>(0xFF << (8 - dots));
                    const uint8_t source = k < cellBytes_ ? src[k] : 0xFF;
                    const auto ink = static_cast<uint8_t>((solid ? 0xFF : static_cast<uint8_t>(~source)) & valid);
                    if (ink == 0) continue;
                    const int64_t at = bit + 8 * k;
                    const auto byte = static_cast<std::size_t>(at / 8);
                    const int shift = static_cast<int>(at % 8);
                    // Clearing bits adds ink and leaves what is already there. At dot 20 the shift
                    // is 4, so the upper half of ink lands in the low half of byte 2 and the rest
                    // in the high half of byte 3.
                    row[byte] &= static_cast<uint8_t>(~(ink >> shift));
                    // In the last byte of a row nothing is left to carry over, and the test keeps
                    // the access inside the row.
                    if (shift != 0 && byte + 1 < static_cast<std::size_t>(rowBytes))
                        row[byte + 1] &= static_cast<uint8_t>(~(ink << (8 - shift)));
                    lineInk += kBitCounts[ink];
                }
                bit += advance;
            }
        }
        info.inkDots += lineInk;
    }
    trace(tr::kGenerateComplete, info.inkDots);
}

// ---- Priming --------------------------------------------------------------------

std::array<std::string, kEndorserLines> EndorserRenderer::BuildPrimeLines(const PrimeParameters& p) {
    std::array<std::string, kEndorserLines> lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        int32_t count;
        // Table mode looks the count up by elapsed time, and an elapsed time of 0 gives the full
        // maximum. The other mode computes the count from a minimum, a logarithm and an
        // adjustment.
        if (p.mode == kPrimeTableMode) {
            const int32_t maximum = p.maxPrimeChars[i];
            if (maximum < 1) {
                count = 0;
            } else {
                count = maximum;
                if (p.elapsedMs != 0) {
                    const int64_t seconds = p.elapsedMs / 1000;
                    for (int k = 0; k < kPrimeTimeSlots; ++k) {
                        // The first limit above the elapsed seconds wins, and a limit of 0 matches
                        // any time. With limits 60, 600 and 0, 90000 ms is 90 s and selects the
                        // second count. If no slot matches, the maximum stays.
                        const int32_t limit = p.timeLimitsSeconds[static_cast<std::size_t>(k)];
                        if (limit == 0 || limit > seconds) {
                            count = std::min(p.counts[static_cast<std::size_t>(k)], maximum);
                            break;
                        }
                    }
                }
            }
        } else {
            const int32_t m = std::min(p.globalMaximum, p.maxPrimeChars[i]);
            count = std::min(m, p.minPrimeChars[i]);
            // The count grows with the logarithm of the seconds: with mult 2, 60000 ms adds
            // trunc(2 * 4.09) = 8. Below one second the logarithm is negative and a positive mult
            // lowers the count.
            if (m > 0) {
                // No logarithm of an elapsed time of 0: the global maximum applies then anyway.
                if (p.elapsedMs > 0) count += static_cast<int32_t>(std::trunc(p.mult[i] * std::log(p.elapsedMs / 1000.0)));
                if (p.tableIndex >= 0 && p.tableIndex < kPrimeAdjustments)
                    count += p.adjustments[i][static_cast<std::size_t>(p.tableIndex)];
            }
            const bool recent = p.elapsedMs < kPrimeOvernightMs && p.elapsedMs != 0;
            // Within the overnight limit the computed count is capped at m. With an elapsed time
            // of 0, or from kPrimeOvernightMs on, globalMaximum is used instead, unless m is below
            // 1; then the count cannot exceed m and nothing is primed.
            count = (recent || m < 1) ? std::min(count, m) : p.globalMaximum;
        }
        trace(tr::kPrimed, static_cast<uint32_t>(i + 1), static_cast<uint32_t>(count));
        // Counts of 0 or less leave the line empty. Longer ones are cut to kEndorserLineChars,
        // which is also where GenerateEndorserBMP stops reading a line.
        if (count > 0)
            lines[i].assign(std::min<std::size_t>(static_cast<std::size_t>(count), kEndorserLineChars),
                            static_cast<char>(kEndorserToggle));
    }
    return lines;
}

}  // namespace kvmgr
