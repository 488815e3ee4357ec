// The barcode reader of an optical reader whose font selects barcode mode:
// each binarised line of the read window is cut into sixteen slices of eight
// rows, each slice follows its bars and spaces along the document, and when a
// barcode has passed (or the band ends) the element widths are decoded as
// UPC-A, Interleaved 2 of 5 or Code 39, read either way along the document.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kvmgr::readers {

struct OcrReaderState;
struct OcrRun;

inline constexpr int kBarcodeSlices = 16;
inline constexpr int kBarcodeSliceRows = 8;
inline constexpr int kBarcodeMaxElements = 1980;
inline constexpr int kBarcodeHistogramBins = 16;
inline constexpr int kBarcodeLongElement = 32;
inline constexpr int kBarcodeLastLine = 2500;

struct BarcodeElement {
    int32_t line;   // where the next element began
    int32_t width;  // lines
    bool bar;
};

struct BarcodeSlice {
    bool bar = false;
    int width = 0;
    std::vector<BarcodeElement> elements;
    int readFrom = 0;
};

struct BarcodeState {
    std::array<BarcodeSlice, kBarcodeSlices> slices{};
    std::array<int, kBarcodeHistogramBins> bars{}, spaces{};
    bool started = false, done = false;
    int longSlices = 0;
    int startLine = -1;
};

void BarcodeInitReader(OcrReaderState& r);
void BarcodeProcessLine(OcrReaderState& r, int line, const std::vector<OcrRun>& runs);
void BarcodeFinish(OcrReaderState& r);

// The narrow/wide threshold of a width histogram, 0 when it has not exactly
// two peaks.
int ComputeWidthThreshold(const std::array<int, kBarcodeHistogramBins>& histogram);

// Decoders over one slice's elements in reading direction (first element
// first, starting at a bar); the decoded text or empty.
std::string DecodeUpcElements(const std::vector<BarcodeElement>& elements);
std::string DecodeInterleaved2of5Elements(const std::vector<BarcodeElement>& elements, int barThreshold,
                                          int spaceThreshold);
std::string DecodeCode39Elements(const std::vector<BarcodeElement>& elements, int barThreshold, int spaceThreshold);

}  // namespace kvmgr::readers
