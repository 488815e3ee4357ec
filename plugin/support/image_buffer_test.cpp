#include "plugin/support/image_buffer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <tiffio.h>

#include "plugin/support/image_kit.h"

namespace {

TEST(ImageBufferTest, GrowsWithSlackAndReservesZeroBytes) {
    ImageBuffer buffer;
    EXPECT_EQ(buffer.Data(), nullptr);
    std::vector<uint8_t> bytes(5000, 0xAB);
    buffer.Assign(bytes.data(), 100);
    EXPECT_EQ(buffer.Capacity(), 10340);
    EXPECT_EQ(buffer.Length(), 100);
    const uint8_t* block = buffer.Data();
    buffer.Assign(bytes.data(), 5000);
    EXPECT_EQ(buffer.Data(), block);
    EXPECT_EQ(buffer.Length(), 5000);
    buffer.Assign(bytes.data(), 0);
    EXPECT_EQ(buffer.Length(), 0);
    EXPECT_EQ(buffer.Capacity(), 10340);

    buffer.Assign(bytes.data(), 5000);
    buffer.Reserve(20000);
    EXPECT_EQ(buffer.Capacity(), 30240);
    ASSERT_EQ(buffer.Length(), 20000);
    EXPECT_EQ(std::vector<uint8_t>(buffer.Data(), buffer.Data() + 20000), std::vector<uint8_t>(20000, 0));
    buffer.Reserve(10);
    EXPECT_EQ(buffer.Length(), 10);
    EXPECT_EQ(buffer.Capacity(), 30240);
}

// A grey page with structure in both directions.
CxImage page(uint32_t width, uint32_t height, int32_t dpi) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) pixels[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>((x / 7 + y / 5) * 9);
    return CxImage(width, height, std::move(pixels), dpi);
}

std::vector<uint8_t> encoded(const CxImage& image, int32_t format, uint32_t option = kCxTiffNone) {
    CxImage copy = image;
    copy.SetCodecOption(option, format);
    std::vector<uint8_t> out;
    EXPECT_TRUE(copy.Encode(out, format));
    return out;
}

uint16_t tiffCompressionOf(const ImageBuffer& buffer) {
    const auto path = std::filesystem::temp_directory_path() / ("converter_" + std::to_string(::getpid()) + ".tif");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(buffer.Data()), buffer.Length());
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    uint16_t compression = 0;
    if (tiff) {
        TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
        TIFFClose(tiff);
    }
    std::filesystem::remove(path);
    return compression;
}

TEST(ImageConverterTest, EveryTypeDecodesBackAtTheTargetResolution) {
    const CxImage source = page(1700, 800, 200);
    CxImage expected = source;
    ASSERT_TRUE(expected.Resample(850, 400));

    const struct {
        int32_t type;
        int32_t format;
        uint16_t tiffCompression;
        bool lossless;
    } cases[] = {
        {0, kCxFormatBmp, 0, true},  {1, kCxFormatJpeg, 0, false}, {2, kCxFormatTiff, 1, true},
        {3, kCxFormatTiff, 7, false}, {4, kCxFormatTiff, 5, true},  {5, kCxFormatPng, 0, true},
        {9, kCxFormatBmp, 0, true},
    };
    // The source arrives in any of the kit's formats.
    for (const int32_t sourceFormat : {kCxFormatTiff, kCxFormatBmp, kCxFormatPng}) {
        const std::vector<uint8_t> bytes = encoded(source, sourceFormat, kCxTiffLzw);
        ImageConverter converter;
        converter.SetSource(bytes.data(), static_cast<int32_t>(bytes.size()), 200, ImageConverter::kDepthGrey);
        for (const auto& c : cases) {
            ImageBuffer output;
            converter.Convert(output, 100, c.type, 1, 128, 75);
            ASSERT_GT(output.Length(), 0) << c.type;
            EXPECT_EQ(CxImage::DetectFormat(output.Data(), output.Length()), c.format) << c.type;
            CxImage back;
            ASSERT_TRUE(back.Decode(output.Data(), output.Length(), kCxFormatUnknown)) << c.type;
            EXPECT_EQ(back.GetWidth(), 850u) << c.type;
            EXPECT_EQ(back.GetHeight(), 400u) << c.type;
            EXPECT_EQ(back.GetXDPI(), 100) << c.type;
            EXPECT_EQ(back.GetYDPI(), 100) << c.type;
            if (c.format == kCxFormatTiff) {
                EXPECT_EQ(tiffCompressionOf(output), c.tiffCompression) << c.type;
            }
            if (c.lossless) {
                EXPECT_EQ(back.Pixels(), expected.Pixels()) << c.type;
            }
        }
    }
}

TEST(ImageConverterTest, SameResolutionKeepsTheSizeAndJpegSourcesDecode) {
    const std::vector<uint8_t> jpeg = encoded(page(640, 480, 300), kCxFormatJpeg);
    ImageConverter converter;
    converter.SetSource(jpeg.data(), static_cast<int32_t>(jpeg.size()), 300, ImageConverter::kDepthGrey);
    ImageBuffer output;
    converter.Convert(output, 300, kImageOutputPng, 1, 128, 75);
    CxImage back;
    ASSERT_TRUE(back.Decode(output.Data(), output.Length(), kCxFormatUnknown));
    EXPECT_EQ(back.GetWidth(), 640u);
    EXPECT_EQ(back.GetHeight(), 480u);
    EXPECT_EQ(back.GetXDPI(), 300);
}

TEST(ImageConverterTest, UndecodableSourceGivesAnEmptyBuffer) {
    const std::vector<uint8_t> tiff = encoded(page(64, 64, 200), kCxFormatTiff);
    const std::vector<std::vector<uint8_t>> sources = {
        std::vector<uint8_t>(1000, 0x5A),
        std::vector<uint8_t>(tiff.begin(), tiff.begin() + 40),
        {'B', 'M', 0, 0},
        {0xFF, 0xD8, 0xFF, 0xE0, 0, 16},
    };
    for (const auto& source : sources) {
        ImageConverter converter;
        converter.SetSource(source.data(), static_cast<int32_t>(source.size()), 200, 1);
        ImageBuffer output;
        const uint8_t previous[4] = {1, 2, 3, 4};
        output.Assign(previous, 4);
        converter.Convert(output, 100, kImageOutputJpeg, 1, 128, 75);
        EXPECT_EQ(output.Length(), 0);
    }
}

}  // namespace
