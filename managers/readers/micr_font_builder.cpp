#include "managers/readers/micr_font_builder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "managers/readers/micr_decoder.h"

namespace kvmgr::readers {

namespace {

constexpr int kCellMils = 13;
constexpr int kRows = 9;
constexpr int kMarginSamples = 60;

// One character drawn on the 0.013-inch grid, a row of text per grid row
// from the top, "#" an inked cell. Strokes that meet share their cells, so a
// cell is never inked twice.
struct Outline {
    uint8_t code;
    std::array<const char*, kRows> rows;
};

// The fourteen characters as we draw them from the font's construction:
// heavy vertical strokes two or three cells wide where the standard puts
// the signal's peaks, one-cell bars joining them, widths four to seven
// cells.
const std::array<Outline, 14>& outlines() {
    static const std::array<Outline, 14> table{{
        {'0', {".####.", "##..##", "##..##", "##..##", "##..##", "##..##", "##..##", "##..##", ".####."}},
        {'1', {".##.", ".##.", ".##.", ".##.", ".##.", ".##.", "####", "####", "####"}},
        {'2', {"####", "..##", "..##", "..##", "####", "##..", "##..", "##..", "####"}},
        {'3', {"####..", "...##.", "...##.", "...##.", ".#####", "...###", "...###", "...###", "######"}},
        {'4', {"##....", "##....", "##.##.", "######", "######", "...##.", "...##.", "...##.", "...##."}},
        {'5', {"#####", "##...", "##...", "##...", "#####", "...##", "...##", "...##", "#####"}},
        {'6', {"#####.", "##....", "##....", "##....", "######", "##..##", "##..##", "##..##", "######"}},
        {'7', {"######", "######", "....##", "....##", "..##..", "..##..", "..##..", "..##..", "..##.."}},
        {'8', {".#####.", ".#...#.", ".#...#.", ".#...#.", ".#####.", "##...##", "##...##", "##...##", ".#####."}},
        {'9', {"######", "##..##", "##..##", "##..##", "######", "....##", "....##", "....##", "######"}},
        {kE13bAmount, {"##...##", "##...##", "##.....", "##.##..", "##.##..", "##.##..", "...##..", "...##..", "...##.."}},
        {kE13bTransit, {"##..###", "##..###", "##..###", "##.....", "##.....", "##.....", "##..###", "##..###", "##..###"}},
        {kE13bOnUs, {"##...##", "##...##", "##...##", "##...##", "##...##", "##...##", "#######", "#######", "......."}},
        {kE13bDash, {".......", ".......", "##.#.##", "##.#.##", "##.#.##", "##.#.##", "##.#.##", ".......", "......."}},
    }};
    return table;
}

int columnsOf(const Outline& o) { return static_cast<int>(std::strlen(o.rows[0])); }

const Outline* outlineOf(uint8_t code) {
    for (const Outline& o : outlines())
        if (o.code == code) return &o;
    return nullptr;
}

void putBe16(std::vector<uint8_t>& b, std::size_t at, int value) {
    b[at] = static_cast<uint8_t>((value >> 8) & 0xFF);
    b[at + 1] = static_cast<uint8_t>(value & 0xFF);
}

// The leading peak (start) and trailing trough (end) of a modelled waveform,
// as the decoder's own locator finds them.
std::pair<int, int> extentOf(const std::vector<int16_t>& x) {
    constexpr int kPaddedSamples = 400;
    std::vector<int16_t> padded(x);
    if (padded.size() < kPaddedSamples) padded.resize(kPaddedSamples, 0);
    MicrDecoder locator;
    locator.reserve(padded.size());
    locator.LoadMicrFont({}, {kMicrModeE13b, 96, 0});  // no templates: it only locates
    char text[kMicrMaxLine + 1];
    int length = 0, peaks[2] = {}, direction = 0;
    locator.DecodeMicr(static_cast<int>(padded.size()), padded.data(), text, &length, peaks, &direction);
    for (const MicrCharRecord& r : locator.records())
        if (r.character != kMicrBlank) return {r.start, r.end};
    return {0, 0};
}

constexpr std::array<uint8_t, kTemplateSlots> kSlotCodes{
    '0', '0', kEmptySlot, kEmptySlot, '1', '2', '3', '3', '4', '5', '6', '7', '8', '8', '9',
    kE13bAmount, kE13bTransit, kE13bOnUs, kE13bDash, kEmptySlot};
constexpr std::array<int16_t, kShiftTableEntries> kShiftTable{-3, -2, -2, -1, -1, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 4};
constexpr int kFeatureCodeCount = 23;
constexpr std::array<uint8_t, kFeatureCodeCount> kFeatureCodes{
    '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', kE13bAmount, kE13bTransit, kE13bOnUs, kE13bDash,
    '9', '6', '0', '0', '6', '4', '7', kE13bTransit, kE13bAmount};
constexpr std::array<int, kTemplateVariants> kApertures{6, 5, 7, 4, 8};
constexpr int kModelPeak = 1000;
constexpr const char kVersionText[] = "E13B template set 1.0, drawn and modelled\r\n";

}  // namespace

std::vector<int16_t> ModelE13bWaveform(uint8_t code, int aperture, int peak) {
    const Outline* o = outlineOf(code);
    if (o == nullptr) return {};
    const int columns = columnsOf(*o);
    const int width = columns * kCellMils;
    const int length = width + 2 * kMarginSamples;
    // Ink height in cells per mil column, the document's left at index 0.
    std::vector<double> ink(static_cast<std::size_t>(length), 0.0);
    for (int c = 0; c < columns; ++c) {
        int height = 0;
        for (const char* row : o->rows) height += row[c] == '#' ? 1 : 0;
        for (int x = c * kCellMils; x < (c + 1) * kCellMils; ++x)
            ink[static_cast<std::size_t>(kMarginSamples + x)] = height;
    }
    // Flux under a triangular aperture, read from the right edge.
    aperture = std::clamp(aperture, 1, 8);
    std::vector<double> flux(static_cast<std::size_t>(length), 0.0);
    for (int t = 0; t < length; ++t) {
        const int centre = length - 1 - t;
        double sum = 0, weight = 0;
        for (int k = -aperture; k <= aperture; ++k) {
            const int x = centre + k;
            const double w = aperture + 1 - std::abs(k);
            if (x >= 0 && x < length) sum += w * ink[static_cast<std::size_t>(x)];
            weight += w;
        }
        flux[static_cast<std::size_t>(t)] = sum / weight;
    }
    std::vector<double> d(static_cast<std::size_t>(length), 0.0);
    double big = 0;
    for (int t = 1; t < length; ++t) {
        d[static_cast<std::size_t>(t)] = flux[static_cast<std::size_t>(t)] - flux[static_cast<std::size_t>(t - 1)];
        big = std::max(big, std::abs(d[static_cast<std::size_t>(t)]));
    }
    std::vector<int16_t> out(static_cast<std::size_t>(length), 0);
    if (big > 0)
        for (int t = 0; t < length; ++t)
            out[static_cast<std::size_t>(t)] = static_cast<int16_t>(std::lround(d[static_cast<std::size_t>(t)] * peak / big));
    return out;
}

std::vector<uint8_t> BuildMicrFont() {
    std::vector<uint8_t> b(kMicrFontShippedBytes, 0);
    b[0] = 'Z';
    b[1] = 'Q';
    b[6] = 0x10;
    b[7] = 0x20;
    std::memcpy(b.data() + 8, kVersionText, sizeof kVersionText - 1);
    for (int s = 0; s < kTemplateSlots; ++s) putBe16(b, kMicrFontSlotsAt + 2 * static_cast<std::size_t>(s), kSlotCodes[static_cast<std::size_t>(s)]);
    for (int k = 0; k < kShiftTableEntries; ++k)
        putBe16(b, kMicrFontShiftTableAt + 2 * static_cast<std::size_t>(k), kShiftTable[static_cast<std::size_t>(k)]);

    for (int v = 0; v < kTemplateVariants; ++v)
        for (int s = 0; s < kTemplateSlots; ++s) {
            const uint8_t code = kSlotCodes[static_cast<std::size_t>(s)];
            if (code == kEmptySlot) continue;
            const std::vector<int16_t> x = ModelE13bWaveform(code, kApertures[static_cast<std::size_t>(v)], kModelPeak);
            // The second slot of a character starts one sample later.
            const bool second = s > 0 && kSlotCodes[static_cast<std::size_t>(s - 1)] == code;
            const int start = extentOf(x).first + (second ? 1 : 0);
            std::array<double, kTemplateSamples> t{};
            double energy = 0;
            for (int j = 0; j < kTemplateSamples; ++j) {
                const std::size_t at = static_cast<std::size_t>(start + 2 * j);
                t[static_cast<std::size_t>(j)] = at < x.size() ? x[at] : 0;
                energy += t[static_cast<std::size_t>(j)] * t[static_cast<std::size_t>(j)];
            }
            const double scale = energy > 0 ? kTemplateNorm / std::sqrt(energy) : 0;
            for (int j = 0; j < kTemplateSamples; ++j) {
                const std::size_t at = kMicrFontTemplatesAt +
                                       static_cast<std::size_t>(((v * kTemplateSlots + s) * kTemplateSamples + j) * 2);
                putBe16(b, at, static_cast<int>(std::lround(t[static_cast<std::size_t>(j)] * scale)));
            }
        }

    for (int e = 0; e < kFeatureEntries; ++e) {
        const auto idx = static_cast<std::size_t>(e);
        const uint8_t code = e < kFeatureCodeCount ? kFeatureCodes[idx] : kEmptySlot;
        putBe16(b, kMicrFontFeatureCodesAt + 2 * idx, code);
        if (code == kEmptySlot) continue;
        // Entries past the fourteenth are the characters under a wider head.
        const std::vector<int16_t> x = ModelE13bWaveform(code, e < 14 ? 6 : 8, kModelPeak);
        const auto [start, end] = extentOf(x);
        const int w = std::min((end - start) / 2 + 1, kTemplateSamples);
        const MicrDecoder::MeasuredFeatures m = MicrDecoder::measureFeatures(x.data() + start, w);
        const int maxCost = code == '1' ? 70 : code >= kE13bAmount ? 88 : 79;
        putBe16(b, kMicrFontMaxCostsAt + 2 * idx, maxCost);
        putBe16(b, kMicrFontMinWidthsAt + 2 * idx, std::clamp(w - 10, 20, 40));
        const std::size_t base = kMicrFontFeaturesAt + idx * kFeatureEntryBytes;
        putBe16(b, base, m.positives);
        putBe16(b, base + 2, m.negatives);
        for (int i = 0; i < kFeaturePeaksPerPolarity; ++i) {
            const auto ii = static_cast<std::size_t>(i);
            putBe16(b, base + 4 + 4 * ii, i < m.positives ? m.posPosition[ii] : 0);
            putBe16(b, base + 6 + 4 * ii, i < m.positives ? m.posAmplitude[ii] : 0);
            putBe16(b, base + 16 + 4 * ii, i < m.negatives ? m.negPosition[ii] : 0);
            putBe16(b, base + 18 + 4 * ii, i < m.negatives ? m.negAmplitude[ii] : 0);
        }
    }
    return b;
}

}  // namespace kvmgr::readers
