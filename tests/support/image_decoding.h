// Images read back the way an application's readers would: JPEG through
// libjpeg-turbo, bitmaps by their headers, TIFFs through libtiff. Shared by
// the image scenarios and the image threads' tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace zqtest {

// The 512 bytes a rendition TIFF keeps ahead of its image data.
inline constexpr std::size_t kRenditionTiffHeaderBytes = 512;

// Pixels top row first, components interleaved; `at` gives the first
// component. JPEG: density and the first quantisation table as read; BMP:
// density from the pixels per metre, bits per pixel and palette entries.
struct Picture {
    bool read = false;
    int width = 0, height = 0, components = 0, bits = 0, density = 0;
    uint32_t paletteEntries = 0;
    std::array<int, 64> quant{};
    std::vector<uint8_t> pixels;
    int at(int x, int y) const { return pixels[(static_cast<std::size_t>(y) * width + x) * components]; }
};

Picture decodeJpeg(const uint8_t* data, std::size_t length);
// A Windows bitmap file; 24-bit rows come back red, green, blue.
Picture decodeBmp(const uint8_t* data, std::size_t length);
// A JPEG rendition: behind its TIFF header area, or (bare) a stream that
// starts FF D8.
Picture decodeJpegRendition(const uint8_t* data, std::size_t length, bool bare = false);

// A bitonal or grey TIFF as libtiff reads it, through a scratch file: its
// tags and its pixels, top row first, true for black.
struct DecodedTiff {
    bool read = false;
    uint32_t width = 0, height = 0;
    uint16_t compression = 0;
    uint32_t strips = 0;
    uint64_t stripOffset = 0;
    float xResolution = 0;
    std::vector<uint8_t> black;
    bool at(int x, int y) const { return black[static_cast<std::size_t>(y) * width + x] != 0; }
};
DecodedTiff decodeTiff(const std::filesystem::path& scratch, const uint8_t* data, std::size_t length);

}  // namespace zqtest
