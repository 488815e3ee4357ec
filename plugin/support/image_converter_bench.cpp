// ImageConverter::Convert of a 1700 × 800 grey page to JPEG (quality 75) and
// to PNG, beside bare libjpeg-turbo and bare libpng encoding the same pixels
// with the same settings. The source is an 8-bit BMP, as cheap to decode as a
// grey source gets, so the difference is what the converter adds.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "plugin/support/image_buffer.h"
#include "plugin/support/image_kit.h"

namespace {

constexpr uint32_t kWidth = 1700;
constexpr uint32_t kHeight = 800;
constexpr int32_t kDpi = 200;
constexpr int kQuality = 75;

const std::vector<uint8_t>& pixels() {
    static const std::vector<uint8_t> page = [] {
        std::vector<uint8_t> p(static_cast<size_t>(kWidth) * kHeight);
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x)
                p[static_cast<size_t>(y) * kWidth + x] = static_cast<uint8_t>(200 - ((x / 9 + y / 13) % 5) * 30 + (x * y) % 7);
        return p;
    }();
    return page;
}

const std::vector<uint8_t>& bmpSource() {
    static const std::vector<uint8_t> bmp = [] {
        CxImage image(kWidth, kHeight, pixels(), kDpi);
        std::vector<uint8_t> out;
        image.Encode(out, kCxFormatBmp);
        return out;
    }();
    return bmp;
}

void BM_ConvertToJpeg(benchmark::State& state) {
    ImageConverter converter;
    converter.SetSource(bmpSource().data(), static_cast<int32_t>(bmpSource().size()), kDpi, ImageConverter::kDepthGrey);
    ImageBuffer output;
    for (auto _ : state) {
        converter.Convert(output, kDpi, kImageOutputJpeg, 1, 128, kQuality);
        benchmark::DoNotOptimize(output.Data());
    }
}
BENCHMARK(BM_ConvertToJpeg)->Unit(benchmark::kMillisecond);

void BM_BareLibjpeg(benchmark::State& state) {
    for (auto _ : state) {
        jpeg_compress_struct info;
        jpeg_error_mgr error;
        info.err = jpeg_std_error(&error);
        jpeg_create_compress(&info);
        unsigned char* buffer = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&info, &buffer, &size);
        info.image_width = kWidth;
        info.image_height = kHeight;
        info.input_components = 1;
        info.in_color_space = JCS_GRAYSCALE;
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, kQuality, TRUE);
        jpeg_start_compress(&info, TRUE);
        while (info.next_scanline < kHeight) {
            JSAMPROW row = const_cast<uint8_t*>(pixels().data()) + static_cast<size_t>(info.next_scanline) * kWidth;
            jpeg_write_scanlines(&info, &row, 1);
        }
        jpeg_finish_compress(&info);
        jpeg_destroy_compress(&info);
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
    }
}
BENCHMARK(BM_BareLibjpeg)->Unit(benchmark::kMillisecond);

void BM_ConvertToPng(benchmark::State& state) {
    ImageConverter converter;
    converter.SetSource(bmpSource().data(), static_cast<int32_t>(bmpSource().size()), kDpi, ImageConverter::kDepthGrey);
    ImageBuffer output;
    for (auto _ : state) {
        converter.Convert(output, kDpi, kImageOutputPng, 1, 128, kQuality);
        benchmark::DoNotOptimize(output.Data());
    }
}
BENCHMARK(BM_ConvertToPng)->Unit(benchmark::kMillisecond);

void appendPng(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
void flushPng(png_structp) {}

void BM_BareLibpng(benchmark::State& state) {
    std::vector<uint8_t> out;
    for (auto _ : state) {
        out.clear();
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_write_fn(png, &out, appendPng, flushPng);
        png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (uint32_t y = 0; y < kHeight; ++y) png_write_row(png, pixels().data() + static_cast<size_t>(y) * kWidth);
        png_write_end(png, info);
        png_destroy_write_struct(&png, &info);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_BareLibpng)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
