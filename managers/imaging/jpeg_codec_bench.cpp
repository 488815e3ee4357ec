// CompressJpegFromBmp from BuildBmp's bitmap to the rendition, against bare
// libjpeg-turbo coding the same pixels with the same quantisation table; and
// the half-resolution, high-resolution and colour renditions from the plane to
// the coded bytes beside libjpeg-turbo coding the same planes with the same
// tables and restart interval, the two timed in turn in one loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>

#include "managers/imaging/bench_support.h"
#include "managers/imaging/jpeg_codec.h"

namespace {

using namespace kvmgr;

constexpr uint32_t kOutputBytes = 8u << 20;
constexpr int kLevel = 5;

struct Source {
    bench::Plane plane;
    std::unique_ptr<CDocImage> image;
    std::vector<uint8_t> bmp;
    bool colour = false;
};

// The 200 dpi render averaged over 2 × 2 pixels: the half-resolution plane.
bench::Plane halved(const bench::Plane& p) {
    bench::Plane h{p.width / 2, p.height / 2, p.dpi / 2, {}};
    h.pixels.resize(static_cast<std::size_t>(h.width) * h.height);
    for (int32_t y = 0; y < h.height; ++y)
        for (int32_t x = 0; x < h.width; ++x) {
            const uint8_t* q = p.pixels.data() + static_cast<std::size_t>(2 * y) * p.width + 2 * x;
            h.pixels[static_cast<std::size_t>(y) * h.width + x] =
                static_cast<uint8_t>((q[0] + q[1] + q[p.width] + q[p.width + 1] + 2) / 4);
        }
    return h;
}

Source source(int dpi, bool colour) {
    Source s;
    s.plane = dpi == 100 ? halved(bench::chequeFront(200)) : bench::chequeFront(dpi);
    s.colour = colour;
    s.image = bench::imageOf(s.plane, colour);
    if (!s.image) throw std::runtime_error("no image");
    if (colour) {
        // The render in all three planes, slightly apart.
        std::vector<uint8_t> p = s.plane.pixels;
        for (int c = 0; c < 3; ++c) {
            for (uint8_t& v : p) v = static_cast<uint8_t>(std::max(0, v - 10 * c));
            s.image->SetPlaneData(p.data(), c, s.plane.height, s.plane.width);
        }
        s.image->InterleaveColour();
    }
    uint8_t* data = nullptr;
    const uint32_t n = s.image->BuildBmp(kSlotWhite, &data);
    s.bmp.assign(data, data + n);
    return s;
}

void BM_CompressJpegFromBmp(benchmark::State& state) {
    const bool colour = state.range(1) != 0;
    Source s = source(static_cast<int>(state.range(0)), colour);
    std::vector<uint8_t> out(kOutputBytes);
    for (auto _ : state)
        benchmark::DoNotOptimize(CompressJpegFromBmp(colour, 0, *s.image, out.data(), kOutputBytes, s.bmp.data(),
                                                     static_cast<uint32_t>(s.bmp.size()),
                                                     static_cast<uint16_t>(s.plane.dpi), kLevel, 'f'));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompressJpegFromBmp)->Args({200, 0})->Args({240, 0})->Args({200, 1})->Unit(benchmark::kMicrosecond);

// Bare libjpeg-turbo coding rows into out with the renditions' quantisation
// (the grey table of the resolution and level, or the colour quality),
// restarting every restartRows MCU rows (0: none). rowAt(y) gives top-down rows.
template <class RowAt>
unsigned long bareCode(std::vector<uint8_t>& out, int32_t width, int32_t height, bool colour, int dpi,
                       int restartRows, RowAt rowAt) {
    unsigned int table[64];
    const int32_t* q = GetJpegQuantTable(dpi, 'f', kLevel);
    for (int i = 0; i < 64; ++i) table[i] = static_cast<unsigned int>(q[i]);
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* buffer = out.data();
    unsigned long size = out.size();
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = colour ? 3 : 1;
    c.in_color_space = colour ? JCS_EXT_BGR : JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    if (colour) jpeg_set_quality(&c, 99 - 3 * kLevel, TRUE);
    else jpeg_add_quant_table(&c, 0, table, 100, TRUE);
    c.restart_in_rows = restartRows;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(rowAt(c.next_scanline));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return size;
}

// The rows a bare coder takes from a source: the plane's (grey) or the
// bitmap's BGR rows, bottom-up in the bitmap (colour).
auto rowsOf(const Source& s) {
    const uint32_t rowBytes = s.colour ? ((static_cast<uint32_t>(s.plane.width) * 3 + 3) & ~3u) : 0;
    const uint8_t* pixels = s.bmp.data() + (s.bmp[10] | s.bmp[11] << 8);
    return [&s, rowBytes, pixels](uint32_t y) -> const uint8_t* {
        return s.colour ? pixels + static_cast<std::size_t>(s.plane.height - 1 - y) * rowBytes
                        : s.plane.pixels.data() + static_cast<std::size_t>(y) * s.plane.width;
    };
}

// Bare libjpeg-turbo: the plane's rows (grey) or the bitmap's rows (colour)
// straight into a memory destination, the same tables, no restarts.
void BM_BareLibjpeg(benchmark::State& state) {
    const bool colour = state.range(1) != 0;
    Source s = source(static_cast<int>(state.range(0)), colour);
    std::vector<uint8_t> out(kOutputBytes);
    const auto rows = rowsOf(s);
    for (auto _ : state) benchmark::DoNotOptimize(bareCode(out, s.plane.width, s.plane.height, colour, s.plane.dpi, 0, rows));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareLibjpeg)->Args({200, 0})->Args({240, 0})->Args({200, 1})->Unit(benchmark::kMicrosecond);

// The calling thread's processor time: what a path costs, whatever else
// shares the core while it runs.
struct ThreadClock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ThreadClock, duration>;
    static time_point now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return time_point(duration(static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec));
    }
};

// One rendition path a run: 0 half resolution (the plane scaled to 100 dpi),
// 1 high resolution (200 dpi grey), 2 colour (200 dpi, three planes). Each
// round builds the bitmap from the image's planes and codes it, then lets
// libjpeg-turbo code the same planes; "ratio" is the rendition's time over
// the bare coding's, the goal at most 1.1. Both are timed on the thread's
// processor clock: on a shared core the wall clock adds other programs'
// turns to whichever of the two they fall in.
void BM_RenditionAgainstBareLibjpeg(benchmark::State& state) {
    const int path = static_cast<int>(state.range(0));
    const bool colour = path == 2;
    const int dpi = path == 0 ? 100 : 200;
    Source s = source(dpi, colour);
    std::vector<uint8_t> out(kOutputBytes), bare(kOutputBytes);
    const auto rows = rowsOf(s);
    using Clock = ThreadClock;
    Clock::duration rendition{}, library{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        uint8_t* data = nullptr;
        const uint32_t n = s.image->BuildBmp(kSlotWhite, &data);
        const uint32_t coded = CompressJpegFromBmp(colour, 0, *s.image, out.data(), kOutputBytes, data, n,
                                                   static_cast<uint16_t>(dpi), kLevel, 'f');
        const auto t1 = Clock::now();
        const unsigned long size = bareCode(bare, s.plane.width, s.plane.height, colour, dpi, 1, rows);
        const auto t2 = Clock::now();
        if (coded == 0 || size == 0) {
            state.SkipWithError("coding failed");
            break;
        }
        rendition += t1 - t0;
        library += t2 - t1;
    }
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["rendition_ms"] = ms(rendition) / n;
    state.counters["libjpeg_ms"] = ms(library) / n;
    state.counters["ratio"] = library.count() > 0 ? ms(rendition) / ms(library) : 0;
}
BENCHMARK(BM_RenditionAgainstBareLibjpeg)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
