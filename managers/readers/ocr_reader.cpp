/*
 * Turns font files and settings into what the line engine needs to read a band, and returns the
 * characters found. For each reader, LoadOcrFont parses a font and derives the read window, and
 * SetupFontSwitching builds the switch table against that font, so it has to follow the load.
 * RecognizeOcrLine copies these settings into the reader's state, runs the engine and reverses its
 * characters into reading order. The state outlives the call, which lets DumpOcrRawData write the
 * runs of the last band to a file.
 */
#include "managers/readers/ocr_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "managers/readers/mocr_merge.h"
#include "managers/readers/ocr_line_engine.h"
#include "managers/shell/wc_trace.h"
#include "platform/paths.h"

namespace kvmgr::readers {

namespace {

constexpr int kPixelsPerTwentieth = 12;
constexpr int kLinesPerTruncationUnit = 25;
constexpr int kDefaultTruncation = 100;
constexpr int kMinimumLines = 30;
constexpr int kMinimumRows = 20;
constexpr int kBarcodeRows = 127;
constexpr int kBandRowLimit = 113;
// The size of a font with the full number of sub-fonts; LoadOcrFont stops reading a file once it
// passes this.
constexpr std::size_t kOcrFontMaxBytes = kOcrFontTemplatesAt + kOcrMaxSubFonts * kOcrFontSubFontBytes;

}  // namespace

// Returns an empty string on success, otherwise the reason for refusal. The result is built in a
// local font and moved out at the end, so a refused image leaves the caller's font untouched.
std::string ParseOcrFont(std::span<const uint8_t> image, OcrFont& font) {
    if (image.size() <= kOcrFontMarkerAt) return "shorter than its header";
    if (image[kOcrFontMarkerAt] != kOcrFontMarker) return "no font marker";
    const int subFonts = image[kOcrFontSubFontsAt];
    if (subFonts < 1 || subFonts > kOcrMaxSubFonts) return "a sub-font count outside 1 to 4";
    if (image.size() < kOcrFontTemplatesAt + static_cast<std::size_t>(subFonts) * kOcrFontSubFontBytes)
        return "shorter than its sub-fonts";
    OcrFont f{};
    f.subFonts = subFonts;
    for (auto& perFont : f.table)
        for (auto& perSub : perFont) perSub.fill(kOcrNoCharacter);
    // The file groups the character tables by sub-font and then font, while the table in memory is
    // indexed by font first, hence the swapped subscripts.
    for (int s = 0; s < subFonts; ++s)
        for (int n = 0; n < kOcrFonts; ++n)
            for (int t = 0; t < kOcrTemplatesPerSubFont; ++t)
                f.table[static_cast<std::size_t>(n)][static_cast<std::size_t>(s)][static_cast<std::size_t>(t)] =
                    image[kOcrFontCharTablesAt + static_cast<std::size_t>(s) * kOcrFontCharTableStride +
                          static_cast<std::size_t>(n * kOcrTemplatesPerSubFont + t)];
    for (int n = 0; n < kOcrFonts; ++n) {
        const uint8_t* b = image.data() + kOcrFontInfoAt + static_cast<std::size_t>(n) * kOcrFontInfoBytes;
        OcrFontInfo& info = f.info[static_cast<std::size_t>(n)];
        // The low seven bits carry the row plus 7: a stored 27 gives row 20, and values below 7
        // become row 0.
        info.lowerRow = std::max(0, (b[0] & 127) - 7);
        info.upperRow = std::clamp((b[1] & 127) - 7, 0, kBandRowLimit);
        const int bits = b[2] & 0x0C;
        // Bits 8 give class 2 and bits 12 class 1; 0 and 4 both fall to class 0.
        info.fontClass = bits == 8 ? 2 : bits == 12 ? 1 : 0;
        info.correction = (b[2] & 0x20) != 0;
        info.normalisation = b[6] > 3 ? 0 : b[6];
        // Class 2 overrides whatever the normalisation byte says, so this has to come after it is
        // read.
        if (info.fontClass == 2) info.normalisation = 2;
    }
    f.readerMode = image[kOcrFontReaderModeAt];
    const std::size_t values = static_cast<std::size_t>(subFonts) * kOcrFontSubFontBytes / 2;
    f.templates.resize(values);
    // Template values are signed 16-bit, high byte first: bytes 1 and 2 give 258, and 255 and 254
    // give -2.
    for (std::size_t i = 0; i < values; ++i)
        f.templates[i] = static_cast<int16_t>((image[kOcrFontTemplatesAt + 2 * i] << 8) | image[kOcrFontTemplatesAt + 2 * i + 1]);
    font = std::move(f);
    return {};
}

OcrEngine::OcrEngine()
    : engine_(std::make_unique<OcrLineEngine>()), magnetic_(std::make_unique<MagneticLine>()) {
    for (auto& s : states_) s = std::make_unique<OcrReaderState>();
}
OcrEngine::~OcrEngine() = default;

void OcrEngine::setMagneticLine(const MagneticLine& line) { *magnetic_ = line; }

// Drops the font switching and the MICR-by-OCR reader, with -1 meaning none; loaded fonts,
// geometry and settings stay.
void OcrEngine::reset() {
    switches_ = {};
    micrByOcrReader_ = -1;
}

// Returns 0 when the font is taken and 1 when it is refused. The line limit and the two settings
// are stored before the file is opened, so they change even on a refusal, while font and window do
// not.
int OcrEngine::LoadOcrFont(int truncationLength, int reader, const std::string& fontPath, int bottom, int top,
                           int right, int left, int characters, int dashes) {
    const auto r = static_cast<std::size_t>(reader);
    OcrGeometry& g = geometry_[r];
    // A truncation length of 0 counts as 100, giving 2500 lines; 80 gives 2000.
    g.lineLimit = (truncationLength != 0 ? truncationLength : kDefaultTruncation) * kLinesPerTruncationUnit;
    settings_[r].dashes = dashes;
    settings_[r].characters = characters;

    const auto refuse = [&](const char* why) {
        if (trace_) {
            char text[400];
            std::snprintf(text, sizeof text, "OCR: font %s refused: %s; the reader keeps its previous font",
                          fontPath.c_str(), why);
            trace_->TraceText(text, kTraceFreeText);
        }
        return 1;
    };
    std::FILE* file = std::fopen(platform::resolvePath(fontPath).c_str(), "rb");
    if (file == nullptr) return refuse("cannot be opened");
    std::vector<uint8_t> image;
    uint8_t buffer[8192];
    std::size_t got;
    bool tooLong = false;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        image.insert(image.end(), buffer, buffer + got);
        if (image.size() > kOcrFontMaxBytes) {
            tooLong = true;
            break;
        }
    }
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    if (readError) return refuse("cannot be read whole");
    if (tooLong) return refuse("longer than four sub-fonts");
    OcrFont font;
    const std::string why = ParseOcrFont(image, font);
    if (!why.empty()) return refuse(why.c_str());
    fonts_[r] = std::move(font);
    loaded_[r] = true;
    // At most one reader is remembered for this mode. Loading another kind of font clears the mark
    // only if this same reader held it.
    if (fonts_[r].readerMode == kOcrReaderModeMicrByOcr) micrByOcrReader_ = reader;
    else if (micrByOcrReader_ == reader) micrByOcrReader_ = -1;

    g.bottomRow = std::max(0, bottom * kPixelsPerTwentieth);
    g.firstLine = std::max(0, right * kPixelsPerTwentieth);
    g.lastLine = left * kPixelsPerTwentieth;
    if (g.lastLine < g.firstLine + kMinimumLines) g.lastLine = g.firstLine + kMinimumLines;
    if (fonts_[r].readerMode == kOcrReaderModeBarcode) {
        // A barcode font ignores the requested top and takes a fixed height above the bottom row.
        g.topRow = g.bottomRow + kBarcodeRows;
    } else {
        g.topRow = top * kPixelsPerTwentieth;
        if (g.topRow < g.bottomRow + kMinimumRows) g.topRow = g.bottomRow + kMinimumRows;
    }
    return 0;
}

void OcrEngine::SetupFontSwitching(int reader, const OcrReaderSettings& s) {
    const auto r = static_cast<std::size_t>(reader);
    FontSwitchTable& t = switches_[r];
    std::memset(&t, 0, sizeof t);
    for (auto& p : t.positions) p[0] = 128;
    // An out-of-range or unusable font becomes font 0. The range is tested first because the
    // number indexes the info table.
    const auto usable = [&](int32_t font) -> uint8_t {
        if (font < 0 || font >= kOcrFonts || !fonts_[r].info[static_cast<std::size_t>(font)].usable()) return 0;
        return static_cast<uint8_t>(font);
    };
    t.maxCharacters = static_cast<uint8_t>(std::clamp(s.characters, 0, 255));
    for (int i = 0; i < 8; ++i) {
        const int32_t position = s.switchPositions[static_cast<std::size_t>(i)];
        // Position 0 is stored as 255; the others are clamped to a byte, so 300 also becomes 255.
        t.positions[i][0] = position == 0 ? 255 : static_cast<uint8_t>(std::clamp(position, 0, 255));
        t.positions[i][1] = usable(s.switchPositionFonts[static_cast<std::size_t>(i)]);
    }
    std::memcpy(t.string1, s.switchStrings[0].data(), 3);
    t.string1Font = usable(s.switchStringFonts[0]);
    std::memcpy(t.string2, s.switchStrings[1].data(), 3);
    t.string2Font = usable(s.switchStringFonts[1]);
    t.initialFont = usable(s.initialFont);
    t.reportSwitching = static_cast<uint8_t>(s.reportFontSwitching != 0);
}

int OcrEngine::RecognizeOcrLine(int lines, int reader, int bytesPerLine, const uint8_t* pixels, std::string& text,
                                std::string& mocrText) {
    text.clear();
    mocrText.clear();
    const auto r = static_cast<std::size_t>(reader);
    OcrReaderState& st = *states_[r];
    // Clearing the run counts here makes a later dump show zero lines instead of the previous
    // band's.
    if (!loaded_[r] || lines <= 0 || bytesPerLine <= 0 || pixels == nullptr) {
        st.lineRunCounts.clear();
        st.runs.clear();
        return 0;
    }
    // The state points at the reader's font but holds copies of its geometry and switch table.
    st.font = &fonts_[r];
    st.geometry = geometry_[r];
    st.switches = switches_[r];
    st.maxCharacters = settings_[r].characters > 0 ? std::min(settings_[r].characters, kOcrMaxText) : kOcrMaxText;
    st.dashes = settings_[r].dashes != 0;
    st.mode = fonts_[r].readerMode;
    engine_->ReadBand(st, lines, bytesPerLine, pixels);
    const int n = std::clamp(st.length, 0, kOcrMaxText);
    for (int i = n - 1; i >= 0; --i) text.push_back(static_cast<char>(st.text[static_cast<std::size_t>(i)]));
    // Uses the line last given to setMagneticLine, so that call must come before this one.
    if (st.mode == kOcrReaderModeMicrByOcr) mocrText = BuildMocrText(st, *magnetic_);
    return 0;
}

bool OcrEngine::DumpOcrRawData(int reader, const std::string& path) const {
    const OcrReaderState& st = *states_[static_cast<std::size_t>(reader)];
    constexpr std::size_t kHeaderBytes = 33;
    constexpr int kMaxDumpLines = 2500;
    constexpr int kOverLines = 3000;
    constexpr int kOverLinesTaken = 2000;
    constexpr std::size_t kMaxRunBytes = 19000;
    constexpr int kBlockLines = 250;
    constexpr int kBlockSlots = 10;
    int lines = static_cast<int>(st.lineRunCounts.size());
    // Above 3000 lines only 2000 are taken, otherwise up to 2500: 2800 gives 2500, but 3200 gives
    // 2000.
    if (lines > kOverLines) lines = kOverLinesTaken;
    lines = std::min(lines, kMaxDumpLines);
    std::vector<uint8_t> counts;
    std::vector<uint8_t> runData;
    std::vector<uint32_t> blockStarts;
    for (int l = 0; l < lines; ++l) {
        // Notes the byte offset in the run data at every 250th line; ten slots cover the 2500-line
        // maximum.
        if (l % kBlockLines == 0 && static_cast<int>(blockStarts.size()) < kBlockSlots)
            blockStarts.push_back(static_cast<uint32_t>(runData.size()));
        const std::size_t n = st.lineRunCounts[static_cast<std::size_t>(l)];
        const std::size_t first = st.lineFirstRuns[static_cast<std::size_t>(l)] - n;  // the record holds the next line's
        // A line that does not fit is written with a count of 0, which keeps the counts in step
        // with line numbers; a later, shorter line may still fit.
        if (runData.size() + 2 * n > kMaxRunBytes || first + n > st.runs.size()) {
            counts.push_back(0);
            continue;
        }
        counts.push_back(static_cast<uint8_t>(n));
        for (std::size_t i = 0; i < n; ++i) {
            runData.push_back(st.runs[first + i].start);
            runData.push_back(st.runs[first + i].end);
        }
    }
    while (blockStarts.size() < kBlockSlots) blockStarts.push_back(blockStarts.empty() ? 0 : blockStarts.back());
    std::FILE* file = std::fopen(platform::resolvePath(path).c_str(), "wb");
    if (file == nullptr) return false;
    std::array<uint8_t, kHeaderBytes> header{};
    header[6] = 1;
    header[32] = 32;
    std::fwrite(header.data(), 1, header.size(), file);
    // Writes hex digits left-aligned in four bytes padded with zero bytes: 250 becomes "fa" and
    // two zeros. The largest value, 19000, is "4a38" and just fills the field.
    const auto hex4 = [&](uint32_t v) {
        char text[16] = {};
        std::snprintf(text, sizeof text, "%x", v);
        std::array<char, 4> field{};
        std::memcpy(field.data(), text, std::min<std::size_t>(4, std::strlen(text)));
        std::fwrite(field.data(), 1, field.size(), file);
    };
    // After the header come the line count, ten block offsets and the run byte count, then one
    // count byte per line and the start and end pairs.
    hex4(static_cast<uint32_t>(lines));
    for (uint32_t b : blockStarts) hex4(b);
    hex4(static_cast<uint32_t>(runData.size()));
    std::fwrite(counts.data(), 1, counts.size(), file);
    std::fwrite(runData.data(), 1, runData.size(), file);
    std::fclose(file);
    return true;
}

}  // namespace kvmgr::readers
