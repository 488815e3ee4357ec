// The optical readers' frame: the OCR font file, each reader's settings and
// font-switch table, the band geometry, and the recognition entry point.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kvmgr {
class WCTrace;
struct ReaderSettings;
}  // namespace kvmgr

namespace kvmgr::readers {

class OcrLineEngine;
struct OcrReaderState;
struct MagneticLine;

// ---- OCR font file layout (16-bit values big-endian) --------------------------------
inline constexpr std::size_t kOcrFontSubFontsAt = 394;
inline constexpr std::size_t kOcrFontMarkerAt = 396;
inline constexpr uint8_t kOcrFontMarker = 70;  // "F"
inline constexpr std::size_t kOcrFontCharTablesAt = 2000;
inline constexpr std::size_t kOcrFontCharTableStride = 250;
inline constexpr std::size_t kOcrFontInfoAt = 3000;
inline constexpr std::size_t kOcrFontInfoBytes = 12;
inline constexpr std::size_t kOcrFontReaderModeAt = 3008;
inline constexpr std::size_t kOcrFontTemplatesAt = 5500;
inline constexpr std::size_t kOcrFontSubFontBytes = 15876;
inline constexpr int kOcrFonts = 8;
inline constexpr int kOcrMaxSubFonts = 4;
inline constexpr int kOcrTemplatesPerSubFont = 27;
inline constexpr int kOcrFeatureRows = 6;
inline constexpr int kOcrFeatureValues = 49;
inline constexpr uint8_t kOcrNoCharacter = 255;

// Reader modes of a font.
inline constexpr int kOcrReaderModeOcr = 0;
inline constexpr int kOcrReaderModeBarcode = 1;
inline constexpr int kOcrReaderModeMicrByOcr = 2;

// Reader states.
inline constexpr int kOcrStateDisabled = 0;
inline constexpr int kOcrStateEnabled = 1;
inline constexpr int kOcrStateMicrByOcr = 2;
inline constexpr const char* kMicrByOcrFontName = "MICROCR.FON";
inline constexpr int kOcrMaxText = 96;

struct OcrFontInfo {
    int lowerRow = 0, upperRow = 0, fontClass = 0, normalisation = 0;
    bool correction = false;
    bool usable() const { return lowerRow < upperRow; }
};

struct OcrFont {
    // [font][sub-font][template] character codes.
    std::array<std::array<std::array<uint8_t, kOcrTemplatesPerSubFont>, kOcrMaxSubFonts>, kOcrFonts> table{};
    std::array<OcrFontInfo, kOcrFonts> info{};
    int readerMode = kOcrReaderModeOcr;
    int subFonts = 0;
    std::vector<int16_t> templates;  // sub-font, template, row, value
};

struct OcrReaderSettings {
    int32_t state = kOcrStateDisabled;
    int32_t right = 0, left = 0, bottom = 0, top = 0;
    int32_t automaticPositioning = 0;
    int32_t characters = 0;
    int32_t initialFont = 0;
    int32_t reportFontSwitching = 0;
    std::array<std::array<char, 4>, 3> switchStrings{};
    std::array<int32_t, 3> switchStringFonts{};
    std::array<int32_t, 8> switchPositions{};
    std::array<int32_t, 8> switchPositionFonts{};
    int32_t dashes = 0;
    std::string fontPath;
};

#pragma pack(push, 1)
struct FontSwitchTable {
    uint8_t maxCharacters;
    uint8_t spare1;
    uint8_t initialFont;
    uint8_t reportSwitching;
    char string1[3];
    uint8_t string1Font;
    char string2[3];
    uint8_t string2Font;
    uint8_t positions[8][2];  // position, font
    uint8_t spare2;
};
#pragma pack(pop)
static_assert(sizeof(FontSwitchTable) == 29);

// The band geometry of one reader, in band pixels (240 per inch).
struct OcrGeometry {
    int bottomRow = 0, topRow = 0, firstLine = 0, lastLine = 0, lineLimit = 0;
};

// Why a font image was refused; empty when it was taken.
std::string ParseOcrFont(std::span<const uint8_t> image, OcrFont& font);

class OcrEngine {
public:
    OcrEngine();
    ~OcrEngine();
    OcrEngine(const OcrEngine&) = delete;
    OcrEngine& operator=(const OcrEngine&) = delete;
    void setTrace(WCTrace* trace) { trace_ = trace; }
    void reset();

    // 0 loaded, 1 not opened or refused (the previous tables stay).
    int LoadOcrFont(int truncationLength, int reader, const std::string& fontPath, int bottom, int top, int right,
                    int left, int characters, int dashes);
    void SetupFontSwitching(int reader, const OcrReaderSettings& s);
    // Runs one reader over a band; the text (at most 96 characters) left to
    // right; a MICR-by-OCR text only from a reader in that mode.
    int RecognizeOcrLine(int lines, int reader, int bytesPerLine, const uint8_t* pixels, std::string& text,
                         std::string& mocrText);

    OcrReaderSettings& settings(int reader) { return settings_[static_cast<std::size_t>(reader)]; }
    const OcrReaderSettings& settings(int reader) const { return settings_[static_cast<std::size_t>(reader)]; }
    const FontSwitchTable& switchTable(int reader) const { return switches_[static_cast<std::size_t>(reader)]; }
    const OcrFont& font(int reader) const { return fonts_[static_cast<std::size_t>(reader)]; }
    const OcrGeometry& geometry(int reader) const { return geometry_[static_cast<std::size_t>(reader)]; }
    bool fontLoaded(int reader) const { return loaded_[static_cast<std::size_t>(reader)]; }
    int micrByOcrReader() const { return micrByOcrReader_; }
    // The state the last band left in a reader (its lines, runs and records).
    const OcrReaderState& readerState(int reader) const { return *states_[static_cast<std::size_t>(reader)]; }

    // The magnetic reading of the document that the next band belongs to,
    // for a reader that reads the magnetic line optically.
    void setMagneticLine(const MagneticLine& line);

    // Writes the raw dump of a reader's binarised lines to path; false when
    // the file cannot be created (the dump folder is absent).
    bool DumpOcrRawData(int reader, const std::string& path) const;

private:
    WCTrace* trace_ = nullptr;
    std::array<OcrReaderSettings, 2> settings_{};
    std::array<FontSwitchTable, 2> switches_{};
    std::array<OcrFont, 2> fonts_{};
    std::array<OcrGeometry, 2> geometry_{};
    std::array<bool, 2> loaded_{};
    int micrByOcrReader_ = -1;
    std::unique_ptr<OcrLineEngine> engine_;
    std::unique_ptr<MagneticLine> magnetic_;
    std::array<std::unique_ptr<OcrReaderState>, 2> states_;
};

}  // namespace kvmgr::readers
