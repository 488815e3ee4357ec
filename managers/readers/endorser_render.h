// The endorsement renderer: the endorser font (a TrueType file rendered once
// into a character cache, or a bitmap font file), the logos, the print bitmap
// of one document and the priming lines that clear the jets.
//
// The print bitmap: 320 rows of bytesPerRow bytes, 1 bit per dot, most
// significant bit leftmost, 0 = ink; rows bottom-up as in a BMP file. Text
// line 1 occupies rows 240-319, line 2 160-239, line 3 80-159, line 4 0-79;
// a logo occupies the first bytes of every row, the text follows it.
//
// One renderer serves the manager (TheEndorserRenderer); it runs on the
// track-command thread only and is not locked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "managers/readers/glyph_to_bitmap.h"

namespace kvmgr {

inline constexpr int kEndorserRows = 320;
inline constexpr int kEndorserLineRows = 80;
inline constexpr int kEndorserLines = 4;
inline constexpr std::size_t kEndorserLineChars = 95;
inline constexpr int kEndorserMaxDots = 5696;  // the widest logo and proportional line
inline constexpr int kEndorserFixedPitch = 60;  // dots per cell in fixed mode and per start cell
inline constexpr uint8_t kEndorserToggle = 0x7F;  // 0x7F "u" toggles underlining; 0x7F alone primes
inline constexpr int kEndorserFirstChar = 32;
inline constexpr int kEndorserCharCount = 224;   // codes 32 to 255
inline constexpr int kTrueTypeCellBytes = 11;
inline constexpr int kProportionalCellBytes = 10;
inline constexpr int kFixedCellBytes = 7;
inline constexpr uint32_t kProportionalFontFileSize = 205886;
inline constexpr uint32_t kFixedFontFileSize = 192062;
inline constexpr uint32_t kProportionalFontDataOffset = 1086;
inline constexpr int kMaxLogoFileBytes = 16 << 20;

// Trace ids of the renderer (catalogue texts "ENDORSE: ...").
namespace endorser_trace {
inline constexpr int kPrimed = 442;
inline constexpr int kTrueType = 462;
inline constexpr int kGetCharError = 464;
inline constexpr int kDisposeError = 465;
inline constexpr int kInitializeError = 466;
inline constexpr int kBitmapFont = 467;
inline constexpr int kBitmapFontSize = 468;
inline constexpr int kBitmapFontRow = 469;
inline constexpr int kFontLoaded = 470;
inline constexpr int kFontNotLoaded = 471;
inline constexpr int kLogoCannotOpen = 472;
inline constexpr int kLogoOutputCannotOpen = 473;
inline constexpr int kLogoProcessFailed = 474;
inline constexpr int kLogoInvalid = 475;
inline constexpr int kLogoReadFailed = 477;
inline constexpr int kLogoLoaded = 478;
inline constexpr int kLogoHeight = 480;
inline constexpr int kLogoWidth = 481;
inline constexpr int kGenerateStart = 482;
inline constexpr int kLogoCopy = 483;
inline constexpr int kGenerateComplete = 484;
}  // namespace endorser_trace

// Where the renderer's traces go; installed by the track controller. A hook
// that is not set drops its traces.
struct EndorserTraceHooks {
    std::function<void(int id, uint32_t d1, uint32_t d2, uint32_t d3)> event;
    std::function<void(int id, const std::string& text, uint32_t d1, uint32_t d2, uint32_t d3)> text;
    std::function<void(int id, const void* bytes, int length, uint32_t d1, uint32_t d2, uint32_t d3)> buffer;
};

// ---- Files ------------------------------------------------------------------------
class IEndorserFileObject {
public:
    virtual ~IEndorserFileObject() = default;
    virtual bool Open(const std::string& path) = 0;
    virtual bool IsOpen() const = 0;
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
    virtual bool Close() = 0;
    virtual int Seek(long offset) = 0;  // from the start; 0 on success
};

// A file opened for reading; paths are the configuration's (Windows-style).
class EndorserFileObject final : public IEndorserFileObject {
public:
    explicit EndorserFileObject(const std::string& path) { Open(path); }
    ~EndorserFileObject() override { Close(); }
    EndorserFileObject(const EndorserFileObject&) = delete;
    EndorserFileObject& operator=(const EndorserFileObject&) = delete;

    bool Open(const std::string& path) override;
    bool IsOpen() const override { return file_ != nullptr; }
    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    bool Close() override;
    int Seek(long offset) override;
    long Length() const;  // -1 without a file

private:
    std::FILE* file_ = nullptr;
};

// The headers of a BMP file and the file, left open after them.
struct EndorserBmpHeader {
    uint16_t signature = 0;
    uint32_t fileSize = 0;
    uint16_t reserved1 = 0, reserved2 = 0;
    uint32_t dataOffset = 0;
    uint32_t infoSize = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint16_t planes = 0;
    uint16_t bitsPerPixel = 0;
    uint32_t compression = 0;
    uint32_t imageSize = 0;
    int32_t xResolution = 0, yResolution = 0;
    uint32_t coloursUsed = 0, coloursImportant = 0;
    std::unique_ptr<EndorserFileObject> file;
};

// Opens path and checks its headers; true when a BMP is open, positioned at
// byte 62. An empty path drops the record's file. What is wrong with a file
// goes to print.
bool EndorserBMPFile(EndorserBmpHeader& header, const std::string& path,
                     const std::function<void(std::string_view)>& print);

// ---- The renderer -----------------------------------------------------------------
struct EndorserGlyph {
    std::array<uint8_t, kEndorserLineRows * kTrueTypeCellBytes> bits{};  // rows bottom-up, 0 = ink
    int32_t pointSize = 0;  // -1 for a bitmap font
    int32_t inkDots = 0;
    uint8_t advance = 0;
    int pattern = 0, darkness = 0, weight = 0;
    GlyphCell cell{};
};

struct EndorserBitmapInfo {
    int32_t totalWidth = 0;   // uncut logo and text before fitting
    int32_t fittedWidth = 0;  // logo and text as printed
    int32_t bytesPerRow = 0;
    uint32_t inkDots = 0;
    std::array<uint32_t, kEndorserLines> lineInkDots{};
};

// Priming: the counts of 0x7F characters that clear each line's jets.
inline constexpr int kPrimeTableMode = 5;
inline constexpr int kPrimeTimeSlots = 10;
inline constexpr int kPrimeAdjustments = 13;
inline constexpr uint32_t kPrimeOvernightMs = 43200000;  // 12 hours
struct PrimeParameters {
    std::array<int32_t, kEndorserLines> minPrimeChars{};
    std::array<int32_t, kEndorserLines> maxPrimeChars{};
    std::array<double, kEndorserLines> mult{};
    std::array<std::array<int32_t, kPrimeAdjustments>, kEndorserLines> adjustments{};
    uint32_t elapsedMs = 0;  // since the jets last fired
    int32_t globalMaximum = 0;
    int32_t mode = 0;
    std::array<int32_t, kPrimeTimeSlots> timeLimitsSeconds{};
    std::array<int32_t, kPrimeTimeSlots> counts{};
    int32_t tableIndex = 0;  // the adjustment used, 0-12
};

class EndorserRenderer {
public:
    EndorserRenderer();

    EndorserTraceHooks hooks;
    std::function<void(std::string_view)> print;  // the BMP checks' messages; the debug output

    bool LoadEndorserFont(const std::string& fontPath, const std::string& optionText, int weight);
    bool CheckEndorserLogo(const std::string& path);
    bool ConvertEndorserLogo(int preset, const std::string& inputPath, const std::string& outputPath);
    void GenerateEndorserBMP(const std::array<std::string, kEndorserLines>& lines, int startCells,
                             int printLength, bool keep, const std::string& logoPath,
                             EndorserBitmapInfo& info);
    std::array<std::string, kEndorserLines> BuildPrimeLines(const PrimeParameters& p);

    // The bitmap of the last GenerateEndorserBMP: 320 rows of bytesPerRow.
    std::span<const uint8_t> bitmap() const { return bitmap_; }
    bool proportional() const { return proportional_; }
    int cellBytes() const { return cellBytes_; }
    const EndorserGlyph& glyph(int code) const { return cache_[static_cast<std::size_t>(code - kEndorserFirstChar)]; }

private:
    void trace(int id, uint32_t d1 = 0, uint32_t d2 = 0, uint32_t d3 = 0) const {
        if (hooks.event) hooks.event(id, d1, d2, d3);
    }
    bool loadTrueType(const std::string& path, const std::string& optionText, int weight);
    bool loadBitmapFont(const std::string& path);
    int advanceOf(uint8_t code) const;

    std::array<EndorserGlyph, kEndorserCharCount> cache_{};
    bool proportional_ = true;
    int cellBytes_ = kProportionalCellBytes;
    std::vector<uint8_t> bitmap_;
    GlyphEngine engine_;
};

// The manager's renderer.
EndorserRenderer& TheEndorserRenderer();

// Windows-1252 byte to the character the glyph engine is asked for; 127 is
// the priming cell (-1).
int32_t EndorserCodeToChar(uint8_t code);

}  // namespace kvmgr
