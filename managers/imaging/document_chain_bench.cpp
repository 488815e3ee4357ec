// One cheque side through the chain an image thread runs per document: the
// document image from the raw lines, threshold, spot filter and Group 4, then
// the grey BMP and its JPEG. The goal is 3000 documents a minute on one core
// (20 ms a document); the counter "documents_per_minute" says how far off.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <vector>

#include "managers/imaging/bench_support.h"
#include "managers/imaging/ccitt_g4.h"
#include "managers/imaging/jpeg_codec.h"

namespace {

using namespace kvmgr;

constexpr uint32_t kOutputBytes = 4u << 20;
constexpr double kGoalDocumentsPerMinute = 3000;
constexpr double kMaxDocumentInches = 9.0;

void BM_ChequeSide(benchmark::State& state) {
    const bench::Plane plane = bench::chequeFront(static_cast<int>(state.range(0)));
    const ThresholdParams threshold = bench::generatedThreshold();
    const std::vector<int32_t> spots = bench::dotsAndPinholes();
    std::vector<uint8_t> g4(kOutputBytes), jpeg(kOutputBytes);
    for (auto _ : state) {
        bool ok = false;
        CDocImage image(plane.pixels.data(), plane.height, plane.width, static_cast<uint16_t>(plane.width), true,
                        true, plane.dpi, 256, false, kMaxDocumentInches, 0, &ok, 0, 0);
        if (!ok) throw std::runtime_error("no image");
        Threshold(image, threshold, 0, kSlotWhite);
        SpotFilter(image, kSlotWhite, nullptr, spots.data(), true);
        const uint32_t g4Bytes = CompressG4(image, g4.data(), kOutputBytes, kSlotWhite);
        uint8_t* bmp = nullptr;
        const uint32_t bmpBytes = image.BuildBmp(kSlotWhite, &bmp);
        const uint32_t jpegBytes = CompressJpegFromBmp(false, 0, image, jpeg.data(), kOutputBytes, bmp, bmpBytes,
                                                       static_cast<uint16_t>(plane.dpi), 5, 'f');
        if (g4Bytes == 0 || jpegBytes == 0) throw std::runtime_error("a rendition failed");
        benchmark::DoNotOptimize(g4Bytes + jpegBytes);
    }
    state.counters["documents_per_minute"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 60, benchmark::Counter::kIsRate);
    state.counters["goal_documents_per_minute"] = kGoalDocumentsPerMinute;
}
BENCHMARK(BM_ChequeSide)->Arg(200)->Arg(240)->Unit(benchmark::kMillisecond)->UseRealTime();

// The chain's parts, to see where a document's time goes: 0 the document
// image alone, 1 with threshold and spot filter, 2 with Group 4 too.
void BM_ChequeSideUpTo(benchmark::State& state) {
    const bench::Plane plane = bench::chequeFront(static_cast<int>(state.range(0)));
    const ThresholdParams threshold = bench::generatedThreshold();
    const std::vector<int32_t> spots = bench::dotsAndPinholes();
    std::vector<uint8_t> g4(kOutputBytes);
    const int64_t upTo = state.range(1);
    for (auto _ : state) {
        bool ok = false;
        CDocImage image(plane.pixels.data(), plane.height, plane.width, static_cast<uint16_t>(plane.width), true,
                        true, plane.dpi, 256, false, kMaxDocumentInches, 0, &ok, 0, 0);
        if (upTo >= 1) {
            Threshold(image, threshold, 0, kSlotWhite);
            SpotFilter(image, kSlotWhite, nullptr, spots.data(), true);
        }
        if (upTo >= 2) benchmark::DoNotOptimize(CompressG4(image, g4.data(), kOutputBytes, kSlotWhite));
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_ChequeSideUpTo)->ArgsProduct({{200, 240}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
