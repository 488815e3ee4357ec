// Both optical readers over code-line bands cut from the document model's
// renders at 240 dpi: time per band, against the readers' share of 3000
// documents a minute on one core (ours: both readers under 3 ms a document),
// beside tesseract (Debian's tesseract-ocr, its English model, digits only,
// one text line) reading the same bands in the same run.
//
// Accuracy per font over random digit lines (and lines of capitals and
// digits for the fonts with capitals) of cheques drawn by the document model
// from Debian's OCR-A and OCR-B fonts and its own E-13B, never by our font
// tool, every other one varied in ink, noise and skew (reader_accuracy.h):
// lines right, rejects and substitutions per font.
#include <benchmark/benchmark.h>
#include <tesseract/baseapi.h>

#include <memory>

#include <random>
#include <string>
#include <vector>

#include "managers/readers/ocr_line_engine.h"
#include "managers/readers/ocr_reader.h"
#include "managers/readers/reader_accuracy.h"
#include "sim/documents/document.h"
#include "sim/documents/document_render.h"

namespace {

using namespace kvmgr::readers;
namespace docs = sim::documents;

using accuracy::Band;
constexpr int kDpi = accuracy::kBandDpi;
constexpr int kAccuracyLines = 100;
constexpr int kTesseractLines = 20;  // tesseract takes far longer per band

struct FontCase {
    docs::CodeLineFont font;
    const char* file;
    bool capitals = false;
};
// Tesseract reads the first three (digits only).
constexpr FontCase kFonts[] = {
    {docs::CodeLineFont::OcrA, "A2OCRANS.FON"},
    {docs::CodeLineFont::OcrB, "A2OCRBNS.FON"},
    {docs::CodeLineFont::E13B, "A2E13B.FON"},
    {docs::CodeLineFont::OcrA, "A2OCRAAS.FON", true},
    {docs::CodeLineFont::OcrB, "A2OCRBAS.FON", true},
};

void load(OcrEngine& engine, int reader, const char* file) {
    accuracy::loadOpticalFont(engine, reader, std::string(ZQ_RESOURCE_DIR) + "/" + file);
}

Band band(docs::CodeLineFont font, uint32_t seed, const std::string& line) {
    return accuracy::cutBand(docs::renderSide(docs::makeDocument(docs::DocumentKind::PersonalCheque, seed, line, font),
                                              docs::Side::Front, kDpi));
}

void BM_TwoReadersPerDocument(benchmark::State& state) {
    const FontCase& f = kFonts[state.range(0)];
    OcrEngine engine;
    load(engine, 0, f.file);
    load(engine, 1, f.file);
    const Band b = band(f.font, 3, f.capitals ? "KWZB 0417 HQAE 9352 TXMR" : "12345678901234567890123");
    std::string text, mocr;
    for (auto _ : state) {
        engine.RecognizeOcrLine(b.lines, 0, b.rows, b.pixels.data(), text, mocr);
        engine.RecognizeOcrLine(b.lines, 1, b.rows, b.pixels.data(), text, mocr);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetLabel(f.file);

    // Accuracy over varied documents.
    accuracy::setCounters(state, accuracy::opticalAccuracy(engine, 0, f.font, kAccuracyLines, 7, f.capitals));
}
BENCHMARK(BM_TwoReadersPerDocument)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The band turned back into a picture of the document's bottom strip.
std::vector<uint8_t> picture(const Band& b) {
    std::vector<uint8_t> p(static_cast<std::size_t>(b.lines * b.rows));
    for (int l = 0; l < b.lines; ++l)
        for (int y = 0; y < b.rows; ++y)
            p[static_cast<std::size_t>((b.rows - 1 - y) * b.lines + (b.lines - 1 - l))] =
                b.pixels[static_cast<std::size_t>(l * b.rows + y)];
    return p;
}

std::string tesseractRead(tesseract::TessBaseAPI& api, const Band& b) {
    const std::vector<uint8_t> p = picture(b);
    api.SetImage(p.data(), b.lines, b.rows, 1, b.lines);
    api.SetSourceResolution(kDpi);
    std::unique_ptr<char[]> text(api.GetUTF8Text());
    std::string t = text ? text.get() : "";
    t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c == '\n' || c == ' '; }), t.end());
    return t;
}

void BM_TesseractPerBand(benchmark::State& state) {
    const FontCase& f = kFonts[state.range(0)];
    tesseract::TessBaseAPI api;
    if (api.Init(nullptr, "eng") != 0) {
        state.SkipWithError("tesseract has no English model");
        return;
    }
    api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    api.SetVariable("tessedit_char_whitelist", "0123456789");
    api.SetVariable("debug_file", "/dev/null");
    const Band b3 = band(f.font, 3, "12345678901234567890123");
    for (auto _ : state) benchmark::DoNotOptimize(tesseractRead(api, b3));
    state.SetLabel(f.file);
    std::mt19937 random(7);
    int right = 0;
    for (int i = 0; i < kTesseractLines; ++i) {
        const std::string line = accuracy::randomDigits(random, 12);
        right += tesseractRead(api, band(f.font, static_cast<uint32_t>(100 + i), line)) == line;
    }
    state.counters["lines_right_pct"] = 100.0 * right / kTesseractLines;
    api.End();
}
BENCHMARK(BM_TesseractPerBand)->DenseRange(0, 2)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
