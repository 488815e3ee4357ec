// Scaling a 1296 × 3000 grey plane (a 10-inch cheque side at 300 dpi) by each
// fixed kernel, beside Qt's smooth scaling of the same plane; and the per-
// document work around it: contrast stretch, edge search and code-line band
// check. The goal is 3000 documents a minute on one core (20 ms a document).
#include <benchmark/benchmark.h>

#include <random>
#include <stdexcept>
#include <vector>

#if ZQ_HAVE_QT_GUI
#include <QImage>
#endif

#include "managers/imaging/auto_contrast.h"
#include "managers/imaging/doc_edges.h"
#include "managers/imaging/doc_image.h"

namespace {

using namespace kvmgr;

constexpr int32_t kWidth = 1296, kLines = 3000, kDpi = 300;
constexpr double kMaxInches = 10.5;
constexpr double kGoalDocumentsPerMinute = 3000;

// A bright document with writing, on the dark track.
std::vector<uint8_t> rawSide() {
    std::vector<uint8_t> p(static_cast<std::size_t>(kWidth) * kLines, 25);
    std::mt19937 random(3);
    for (int y = 120; y < kLines - 120; ++y)
        for (int x = 60; x < kWidth - 60; ++x) {
            const bool ink = (random() % 23) == 0 || (x > 1150 && x < 1180 && y % 40 < 30);
            p[static_cast<std::size_t>(y) * kWidth + x] = static_cast<uint8_t>(ink ? 30 : 190 + random() % 30);
        }
    return p;
}

std::unique_ptr<CDocImage> imageOf(const std::vector<uint8_t>& pixels) {
    bool ok = false;
    auto image = std::make_unique<CDocImage>(pixels.data(), kLines, kWidth, static_cast<uint16_t>(kWidth), true, true,
                                             kDpi, 256, false, kMaxInches, 0, &ok, 0, 0);
    if (!ok) throw std::runtime_error("no image");
    return image;
}

void reload(CDocImage& image, const std::vector<uint8_t>& pixels) {
    image.SetPlaneData(pixels.data(), kSlotWhite, kLines, kWidth);
    image.horizontalResolution[kSlotWhite] = image.verticalResolution[kSlotWhite] = kDpi;
}

// Target resolution from 300 dpi: 240 (4 : 5), 200 (2 : 3), 150 (1 : 2).
void BM_Scale(benchmark::State& state) {
    const auto pixels = rawSide();
    auto image = imageOf(pixels);
    const auto target = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        reload(*image, pixels);
        if (!image->Scale(target, 0, kSlotWhite)) throw std::runtime_error("scale failed");
        benchmark::DoNotOptimize(image->planeData(kSlotWhite)[0]);
    }
}
BENCHMARK(BM_Scale)->Arg(240)->Arg(200)->Arg(150)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reload alone, to take out of the figures above.
void BM_ScaleReloadOnly(benchmark::State& state) {
    const auto pixels = rawSide();
    auto image = imageOf(pixels);
    for (auto _ : state) {
        reload(*image, pixels);
        benchmark::DoNotOptimize(image->planeData(kSlotWhite)[0]);
    }
}
BENCHMARK(BM_ScaleReloadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

#if ZQ_HAVE_QT_GUI
void BM_QtSmoothScale(benchmark::State& state) {
    const auto pixels = rawSide();
    const QImage source(pixels.data(), kWidth, kLines, kWidth, QImage::Format_Grayscale8);
    const auto target = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        // Both sides by the same ratio: the width decides the height.
        const QImage scaled = source.scaledToWidth(kWidth * target / kDpi, Qt::SmoothTransformation);
        benchmark::DoNotOptimize(scaled.constBits());
    }
}
BENCHMARK(BM_QtSmoothScale)->Arg(240)->Arg(200)->Arg(150)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// One document's share of this work: framing, code-line check at both ends,
// the 200 dpi grey rendition's scaling and its contrast stretch.
void BM_DocumentShare(benchmark::State& state) {
    const auto pixels = rawSide();
    auto image = imageOf(pixels);
    for (auto _ : state) {
        reload(*image, pixels);
        image->firstDocumentLine = image->lastDocumentLine = 0;
        image->FindLineEdges(false, false, false, 0, 'f', kDpi, 0, 2);
        if (!image->FindDocumentLines(false, false, 0, 2)) throw std::runtime_error("no document");
        bool e13b = false, cmc7 = false;
        image->CheckCodeLineBand(&e13b, &cmc7, 1);
        image->CheckCodeLineBand(&e13b, &cmc7, 0);
        image->Scale(200, 0, kSlotWhite);
        image->AutoContrast(kSlotWhite);
        benchmark::DoNotOptimize(e13b || cmc7);
    }
    state.counters["documents_per_minute"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 60, benchmark::Counter::kIsRate);
    state.counters["goal_documents_per_minute"] = kGoalDocumentsPerMinute;
}
BENCHMARK(BM_DocumentShare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
