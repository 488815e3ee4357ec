// Both optical readers over code-line bands cut from the document model's
// renders at 240 dpi: time per band, against the readers' share of 3000
// documents a minute on one core (ours: both readers under 3 ms a document),
// beside tesseract (Debian's tesseract-ocr, its English model, digits only,
// one text line) reading the same bands in the same run.
//
// Accuracy per font over random digit lines of varied documents (the paper
// texture and the line's length change with the seed), drawn by the document
// model from Debian's OCR-A and OCR-B fonts and its own E-13B, never by our
// font tool: lines right, rejects and substitutions, in the context lines.
#include <benchmark/benchmark.h>
#include <tesseract/baseapi.h>

#include <memory>

#include <random>
#include <string>
#include <vector>

#include "managers/readers/ocr_line_engine.h"
#include "managers/readers/ocr_reader.h"
#include "sim/documents/document.h"
#include "sim/documents/document_render.h"

namespace {

using namespace kvmgr::readers;
namespace docs = sim::documents;

constexpr int kDpi = 240;
constexpr int kRows = 128;
constexpr int kAccuracyLines = 100;
constexpr int kTesseractLines = 20;  // tesseract takes far longer per band

struct Band {
    int lines = 0, rows = 0;
    std::vector<uint8_t> pixels;
};

Band cut(const docs::GreyImage& image) {
    Band b;
    b.lines = image.width;
    b.rows = std::min(kRows, image.height);
    b.pixels.resize(static_cast<std::size_t>(b.lines * b.rows));
    for (int l = 0; l < b.lines; ++l)
        for (int y = 0; y < b.rows; ++y)
            b.pixels[static_cast<std::size_t>(l * b.rows + y)] = image.at(image.width - 1 - l, image.height - 1 - y);
    return b;
}

struct FontCase {
    docs::CodeLineFont font;
    const char* file;
};
constexpr FontCase kFonts[] = {
    {docs::CodeLineFont::OcrA, "A2OCRANS.FON"},
    {docs::CodeLineFont::OcrB, "A2OCRBNS.FON"},
    {docs::CodeLineFont::E13B, "A2E13B.FON"},
};

void load(OcrEngine& engine, int reader, const char* file) {
    engine.LoadOcrFont(0, reader, std::string(ZQ_RESOURCE_DIR) + "/" + file, 1, 9, 1, 200, 96, 0);
    OcrReaderSettings s;
    s.characters = 96;
    engine.SetupFontSwitching(reader, s);
}

std::string randomDigits(std::mt19937& random, int n) {
    std::uniform_int_distribution<int> digit(0, 9);
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + digit(random));
    return s;
}

void BM_TwoReadersPerDocument(benchmark::State& state) {
    const FontCase& f = kFonts[state.range(0)];
    OcrEngine engine;
    load(engine, 0, f.file);
    load(engine, 1, f.file);
    const Band band = cut(docs::renderSide(
        docs::makeDocument(docs::DocumentKind::PersonalCheque, 3, "12345678901234567890123", f.font),
        docs::Side::Front, kDpi));
    std::string text, mocr;
    for (auto _ : state) {
        engine.RecognizeOcrLine(band.lines, 0, band.rows, band.pixels.data(), text, mocr);
        engine.RecognizeOcrLine(band.lines, 1, band.rows, band.pixels.data(), text, mocr);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetLabel(f.file);

    // Accuracy.
    std::mt19937 random(7);
    int right = 0, rejects = 0, substitutions = 0, characters = 0;
    for (int i = 0; i < kAccuracyLines; ++i) {
        const std::string line = randomDigits(random, 12);
        const Band b = cut(docs::renderSide(
            docs::makeDocument(docs::DocumentKind::PersonalCheque, static_cast<uint32_t>(100 + i), line, f.font),
            docs::Side::Front, kDpi));
        engine.RecognizeOcrLine(b.lines, 0, b.rows, b.pixels.data(), text, mocr);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        right += text == line;
        characters += static_cast<int>(line.size());
        for (std::size_t k = 0; k < line.size(); ++k) {
            const char c = k < text.size() ? text[k] : ' ';
            if (c == static_cast<char>(kOcrReject)) ++rejects;
            else if (c != line[k]) ++substitutions;
        }
    }
    state.counters["lines_right_pct"] = 100.0 * right / kAccuracyLines;
    state.counters["rejects_per_10k"] = 10000.0 * rejects / characters;
    state.counters["substitutions_per_10k"] = 10000.0 * substitutions / characters;
}
BENCHMARK(BM_TwoReadersPerDocument)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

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
    const Band band = cut(docs::renderSide(
        docs::makeDocument(docs::DocumentKind::PersonalCheque, 3, "12345678901234567890123", f.font),
        docs::Side::Front, kDpi));
    for (auto _ : state) benchmark::DoNotOptimize(tesseractRead(api, band));
    state.SetLabel(f.file);
    std::mt19937 random(7);
    int right = 0;
    for (int i = 0; i < kTesseractLines; ++i) {
        const std::string line = randomDigits(random, 12);
        const Band b = cut(docs::renderSide(
            docs::makeDocument(docs::DocumentKind::PersonalCheque, static_cast<uint32_t>(100 + i), line, f.font),
            docs::Side::Front, kDpi));
        right += tesseractRead(api, b) == line;
    }
    state.counters["lines_right_pct"] = 100.0 * right / kTesseractLines;
    api.End();
}
BENCHMARK(BM_TesseractPerBand)->DenseRange(0, 2)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
