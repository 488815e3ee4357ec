// Our barcode reader beside zbar (libzbar) and ZXing-C++ (libzxing) on the
// same bands: UPC-A, Interleaved 2 of 5 and Code 39 symbols drawn by libzint
// into a 240 dpi band, fed either way. Decode rate (texts right, in the
// context lines) and time per band.
#include <benchmark/benchmark.h>
#include <zbar.h>
#include <zint.h>
#define ZX_USE_UTF8 1  // ZXing-C++ 1.4: text() gives UTF-8
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "managers/readers/ocr_line_engine.h"
#include "managers/readers/ocr_reader.h"

namespace {

using namespace kvmgr::readers;

constexpr int kRows = 160;
constexpr int kModuleLines = 3;
constexpr int kCases = 60;
constexpr uint8_t kPaper = 225, kInk = 25;

struct Symbology {
    int zint;
    int digits;
    const char* name;
};
constexpr Symbology kSymbologies[] = {
    {BARCODE_UPCA, 11, "UPC-A"},
    {BARCODE_C25INTER, 10, "Interleaved 2 of 5"},
    {BARCODE_CODE39, 8, "Code 39"},
};

struct Case {
    std::vector<uint8_t> band;     // lines of kRows, right to left along the document
    std::vector<uint8_t> picture;  // the same as the document shows it
    int lines = 0;
    std::string text;              // what a reader should give
};

Case makeCase(const Symbology& s, const std::string& data, bool reversed) {
    std::unique_ptr<zint_symbol, void (*)(zint_symbol*)> symbol(ZBarcode_Create(), ZBarcode_Delete);
    symbol->symbology = s.zint;
    symbol->show_hrt = 0;
    symbol->scale = 0.5f;
    ZBarcode_Encode_and_Buffer(symbol.get(), reinterpret_cast<const unsigned char*>(data.data()),
                               static_cast<int>(data.size()), 0);
    std::vector<bool> columns(120, false);
    const int row = symbol->bitmap_height / 2;
    for (int x = 0; x < symbol->bitmap_width; ++x)
        for (int i = 0; i < kModuleLines; ++i) columns.push_back(symbol->bitmap[(row * symbol->bitmap_width + x) * 3] < 128);
    columns.insert(columns.end(), 120, false);
    Case c;
    c.lines = static_cast<int>(columns.size());
    c.band.assign(static_cast<std::size_t>(c.lines * kRows), kPaper);
    c.picture.assign(static_cast<std::size_t>(c.lines * kRows), kPaper);
    for (int x = 0; x < c.lines; ++x) {
        if (!columns[static_cast<std::size_t>(x)]) continue;
        // Fed the usual way the band meets the document's right end first.
        const int line = reversed ? x : c.lines - 1 - x;
        for (int y = 20; y < 140; ++y) {
            c.band[static_cast<std::size_t>(line * kRows + y)] = kInk;
            c.picture[static_cast<std::size_t>(y * c.lines + (c.lines - 1 - line))] = kInk;
        }
    }
    c.text = data;
    if (s.zint == BARCODE_UPCA) {
        int sum = 0;
        for (int k = 0; k < 11; ++k) sum += (k % 2 == 0 ? 3 : 1) * (data[static_cast<std::size_t>(k)] - '0');
        c.text += static_cast<char>('0' + (10 - sum % 10) % 10);
    }
    if (s.zint == BARCODE_CODE39) c.text = "*" + data + "*";
    return c;
}

std::vector<Case> makeCases(const Symbology& s) {
    std::mt19937 random(11);
    std::vector<Case> cases;
    for (int i = 0; i < kCases; ++i) {
        std::string data;
        for (int k = 0; k < s.digits; ++k) data += static_cast<char>('0' + random() % 10);
        cases.push_back(makeCase(s, data, i % 2 == 1));
    }
    return cases;
}

std::string ours(OcrEngine& engine, const Case& c) {
    std::string text, mocr;
    engine.RecognizeOcrLine(c.lines, 0, kRows, c.band.data(), text, mocr);
    return text;
}

std::string withZbar(zbar::ImageScanner& scanner, const Case& c) {
    zbar::Image image(static_cast<unsigned>(c.lines), kRows, "Y800", c.picture.data(), c.picture.size());
    scanner.scan(image);
    std::string text;
    for (auto s = image.symbol_begin(); s != image.symbol_end(); ++s) text = s->get_data();
    return text;
}

std::string withZxing(const Case& c) {
    const ZXing::Result r = ZXing::ReadBarcode(ZXing::ImageView(c.picture.data(), c.lines, kRows, ZXing::ImageFormat::Lum));
    return r.isValid() ? r.text() : std::string();
}

// Reader 0 ours, 1 zbar, 2 ZXing.
void BM_Barcode(benchmark::State& state) {
    const Symbology& s = kSymbologies[state.range(0)];
    const int reader = static_cast<int>(state.range(1));
    const std::vector<Case> cases = makeCases(s);
    OcrEngine engine;
    engine.LoadOcrFont(0, 0, std::string(ZQ_RESOURCE_DIR) + "/BARCODE.FON", 1, 12, 0, 800, 96, 0);
    OcrReaderSettings settings;
    settings.characters = 96;
    engine.SetupFontSwitching(0, settings);
    zbar::ImageScanner scanner;
    scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 1);
    const auto read = [&](const Case& c) {
        switch (reader) {
        case 0: return ours(engine, c);
        case 1: return withZbar(scanner, c);
        default: return withZxing(c);
        }
    };
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(read(cases[i++ % cases.size()]));
    int right = 0;
    for (const Case& c : cases) {
        std::string t = read(c);
        // zbar and ZXing leave out Code 39's delimiters, ours keeps them.
        if (s.zint == BARCODE_CODE39 && reader != 0) t = "*" + t + "*";
        right += t == c.text;
    }
    state.counters["decoded_pct"] = 100.0 * right / static_cast<double>(cases.size());
    state.SetLabel(std::string(s.name) + (reader == 0 ? " ours" : reader == 1 ? " zbar" : " ZXing"));
}
BENCHMARK(BM_Barcode)->ArgsProduct({{0, 1, 2}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
