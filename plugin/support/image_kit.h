// CxImage: the plug-in's small imaging kit over libjpeg-turbo, libtiff,
// libpng and zlib. It holds one 8-bit grey image with its resolution, decodes
// BMP, JPEG, TIFF and PNG from memory (colour is turned to grey), resamples
// bilinearly and encodes BMP, JPEG, TIFF (compression 1, 5 or 7) and PNG into
// memory. Resolutions travel as TIFF tags, JFIF density, PNG pHYs and BMP
// pixels per metre. Nothing is written to the console: the codecs' own
// messages are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum CxImageFormat : int32_t {
    kCxFormatUnknown = 0,  // decode: detect from the data
    kCxFormatBmp = 1,
    kCxFormatJpeg = 2,
    kCxFormatTiff = 3,
    kCxFormatPng = 4,
};

// TIFF compression codes the kit writes (its codec option for TIFF).
inline constexpr uint32_t kCxTiffNone = 1;
inline constexpr uint32_t kCxTiffLzw = 5;
inline constexpr uint32_t kCxTiffJpeg = 7;

class CxImage {
public:
    CxImage() = default;
    // A grey image of width × height pixels, rows top to bottom.
    CxImage(uint32_t width, uint32_t height, std::vector<uint8_t> pixels, int32_t dpi);

    // kCxFormatUnknown detects the format from the first bytes.
    bool Decode(const uint8_t* data, size_t size, int32_t format);
    bool Resample(uint32_t width, uint32_t height);
    // The TIFF compression (other formats take no option).
    void SetCodecOption(uint32_t option, int32_t format);
    void SetJpegQuality(int32_t quality) { jpegQuality_ = quality; }
    void SetXDPI(int32_t dpi) { xDpi_ = dpi; }
    void SetYDPI(int32_t dpi) { yDpi_ = dpi; }
    bool Encode(std::vector<uint8_t>& out, int32_t format) const;

    bool IsValid() const { return width_ > 0 && height_ > 0; }
    uint32_t GetWidth() const { return width_; }
    uint32_t GetHeight() const { return height_; }
    int32_t GetXDPI() const { return xDpi_; }
    int32_t GetYDPI() const { return yDpi_; }
    const std::vector<uint8_t>& Pixels() const { return pixels_; }

    static int32_t DetectFormat(const uint8_t* data, size_t size);

private:
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    std::vector<uint8_t> pixels_;
    int32_t xDpi_ = 0;
    int32_t yDpi_ = 0;
    uint32_t tiffCompression_ = kCxTiffNone;
    int32_t jpegQuality_ = 75;
};
