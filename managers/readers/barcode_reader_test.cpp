// Barcodes drawn by libzint into a reader's band, read back either way.
#include <gtest/gtest.h>
#include <zint.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "managers/readers/barcode_reader.h"
#include "managers/readers/ocr_line_engine.h"
#include "managers/readers/ocr_reader.h"

namespace kvmgr::readers {
namespace {

constexpr int kBarcodeBandRows = 160;
constexpr uint8_t kBarcodePaper = 225, kBarcodeInk = 25;

struct BarcodeBand {
    int lines = 0;
    std::vector<uint8_t> pixels;  // kBarcodeBandRows per line
};

// The modules of one symbol as dark/light columns, left to right.
std::vector<bool> zintModules(int symbology, const std::string& data) {
    std::unique_ptr<zint_symbol, void (*)(zint_symbol*)> symbol(ZBarcode_Create(), ZBarcode_Delete);
    symbol->symbology = symbology;
    symbol->show_hrt = 0;
    symbol->scale = 0.5f;  // one bitmap pixel per module
    const int status = ZBarcode_Encode_and_Buffer(symbol.get(), reinterpret_cast<const unsigned char*>(data.data()),
                                                  static_cast<int>(data.size()), 0);
    EXPECT_LT(status, ZINT_ERROR) << symbol->errtxt;
    std::vector<bool> modules;
    const int row = symbol->bitmap_height / 2;
    for (int x = 0; x < symbol->bitmap_width; ++x)
        modules.push_back(symbol->bitmap[(row * symbol->bitmap_width + x) * 3] < 128);
    return modules;
}

// Barcodes from left to right along the document with a quiet zone each;
// reversed, the document was fed the other way round.
// leadLines of blank paper come first in the band.
BarcodeBand drawBarcodes(const std::vector<std::vector<bool>>& symbols, int moduleLines, bool reversed,
                         int leadLines = 60) {
    std::vector<bool> columns;
    for (const auto& modules : symbols) {
        columns.insert(columns.end(), 120, false);
        for (bool m : modules)
            for (int i = 0; i < moduleLines; ++i) columns.push_back(m);
    }
    if (!reversed) std::reverse(columns.begin(), columns.end());  // the band runs right to left
    columns.insert(columns.begin(), static_cast<std::size_t>(leadLines), false);
    columns.insert(columns.end(), 120, false);
    BarcodeBand band;
    band.lines = static_cast<int>(columns.size());
    band.pixels.assign(static_cast<std::size_t>(band.lines * kBarcodeBandRows), kBarcodePaper);
    for (int l = 0; l < band.lines; ++l)
        if (columns[static_cast<std::size_t>(l)])
            for (int y = 20; y < 140; ++y) band.pixels[static_cast<std::size_t>(l * kBarcodeBandRows + y)] = kBarcodeInk;
    return band;
}

class BarcodeReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::filesystem::path font = std::filesystem::path(ZQ_RESOURCE_DIR) / "BARCODE.FON";
        EXPECT_EQ(engine_.LoadOcrFont(0, 1, font.string(), 1, 12, 0, 800, 96, 0), 0);
        OcrReaderSettings s;
        s.characters = 96;
        engine_.SetupFontSwitching(1, s);
    }
    std::string read(const BarcodeBand& band) {
        std::string text, mocr;
        engine_.RecognizeOcrLine(band.lines, 1, kBarcodeBandRows, band.pixels.data(), text, mocr);
        return text;
    }

    OcrEngine engine_;
};

TEST_F(BarcodeReaderTest, SymbologiesReadEitherWay) {
    const struct {
        int symbology;
        std::string data, text;
    } cases[] = {
        {BARCODE_UPCA, "03600029145", "036000291452"},
        {BARCODE_C25INTER, "12345670", "12345670"},
        {BARCODE_CODE39, "CODE-39", "*CODE-39*"},
    };
    for (const auto& c : cases)
        for (bool reversed : {false, true}) {
            const BarcodeBand band = drawBarcodes({zintModules(c.symbology, c.data)}, 3, reversed);
            EXPECT_EQ(read(band), c.text) << c.data << (reversed ? " reversed" : "");
        }
}

TEST_F(BarcodeReaderTest, TwoBarcodesAreSeparatedByABlank) {
    // The reader parts two barcodes only after its line 1250: the first one
    // met (the right one on the document) ends beyond it.
    const BarcodeBand band =
        drawBarcodes({zintModules(BARCODE_CODE39, "AB12"), zintModules(BARCODE_CODE39, "XY9")}, 3, false, 1100);
    EXPECT_EQ(read(band), "*AB12* *XY9*");
    // Before line 1250 the quiet zone between them does not end the first.
    const BarcodeBand close =
        drawBarcodes({zintModules(BARCODE_CODE39, "AB12"), zintModules(BARCODE_CODE39, "XY9")}, 3, false);
    EXPECT_EQ(read(close).find(' '), std::string::npos);
}

TEST_F(BarcodeReaderTest, BandWithoutBarsIsOneReject) {
    BarcodeBand band;
    band.lines = 600;
    band.pixels.assign(static_cast<std::size_t>(band.lines * kBarcodeBandRows), kBarcodePaper);
    EXPECT_EQ(read(band), std::string(1, static_cast<char>(kOcrReject)));
}

TEST(BarcodeThreshold, TwoPeaksGiveTheirMiddle) {
    std::array<int, kBarcodeHistogramBins> h{};
    h[3] = 100;
    h[7] = 50;
    EXPECT_EQ(ComputeWidthThreshold(h), 5);
    h[11] = 40;
    EXPECT_EQ(ComputeWidthThreshold(h), 0) << "three peaks";
    h = {};
    h[3] = 100;
    EXPECT_EQ(ComputeWidthThreshold(h), 0) << "one peak";
}

}  // namespace
}  // namespace kvmgr::readers
