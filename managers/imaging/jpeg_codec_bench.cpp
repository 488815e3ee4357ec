// CompressJpegFromBmp from BuildBmp's bitmap to the rendition, against bare
// libjpeg-turbo coding the same pixels with the same quantisation table.
#include <benchmark/benchmark.h>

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

Source source(int dpi, bool colour) {
    Source s;
    s.plane = bench::chequeFront(dpi);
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

// Bare libjpeg-turbo: the plane's rows (grey) or the bitmap's rows (colour)
// straight into a memory destination, the same tables, no restarts.
void BM_BareLibjpeg(benchmark::State& state) {
    const bool colour = state.range(1) != 0;
    Source s = source(static_cast<int>(state.range(0)), colour);
    std::vector<uint8_t> out(kOutputBytes);
    const uint32_t rowBytes = colour ? ((s.plane.width * 3 + 3) & ~3u) : 0;
    const uint8_t* pixels = s.bmp.data() + (s.bmp[10] | s.bmp[11] << 8);
    unsigned int table[64];
    const int32_t* q = GetJpegQuantTable(s.plane.dpi, 'f', kLevel);
    for (int i = 0; i < 64; ++i) table[i] = static_cast<unsigned int>(q[i]);
    for (auto _ : state) {
        jpeg_compress_struct c{};
        jpeg_error_mgr e{};
        c.err = jpeg_std_error(&e);
        jpeg_create_compress(&c);
        unsigned char* buffer = out.data();
        unsigned long size = out.size();
        jpeg_mem_dest(&c, &buffer, &size);
        c.image_width = static_cast<JDIMENSION>(s.plane.width);
        c.image_height = static_cast<JDIMENSION>(s.plane.height);
        c.input_components = colour ? 3 : 1;
        c.in_color_space = colour ? JCS_EXT_BGR : JCS_GRAYSCALE;
        jpeg_set_defaults(&c);
        if (colour) jpeg_set_quality(&c, 99 - 3 * kLevel, TRUE);
        else jpeg_add_quant_table(&c, 0, table, 100, TRUE);
        jpeg_start_compress(&c, TRUE);
        while (c.next_scanline < c.image_height) {
            const uint32_t y = c.next_scanline;
            JSAMPROW row = colour ? const_cast<uint8_t*>(pixels + static_cast<std::size_t>(s.plane.height - 1 - y) * rowBytes)
                                  : s.plane.pixels.data() + static_cast<std::size_t>(y) * s.plane.width;
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        benchmark::DoNotOptimize(size);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareLibjpeg)->Args({200, 0})->Args({240, 0})->Args({200, 1})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
