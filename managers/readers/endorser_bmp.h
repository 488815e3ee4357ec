// In-memory BMP images for the endorser's logos: parsing, luminance, the
// 1-bit conversion, and the darkness levels made of a brightness and contrast
// adjustment followed by error-diffusion dithering. Everything works on
// complete BMP file images in memory; the renderer reads and writes the files.
//
// Rows are stored bottom-up as in the file; x and y below address the stored
// rows (y = 0 is the first row in memory, the bottom of the picture).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kvmgr {

inline constexpr uint16_t kBmpSignature = 0x4D42;  // "BM"
inline constexpr std::size_t kBmpFileHeaderBytes = 14;
inline constexpr std::size_t kBmpInfoHeaderBytes = 40;
// A 1-bit image with its two-entry palette: the pixel data offset.
inline constexpr std::size_t kBmp1BitDataOffset = kBmpFileHeaderBytes + kBmpInfoHeaderBytes + 8;

// What ParseBmp finds in a valid image; the pointers point into it.
struct BmpInfo {
    uint32_t fileSize = 0;
    uint32_t dataOffset = 0;
    uint32_t infoHeaderSize = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint16_t bitsPerPixel = 0;
    uint32_t compression = 0;
    uint32_t imageSize = 0;  // as the header says (may be 0)
    uint8_t* palette = nullptr;
    std::size_t paletteBytes = 0;
    uint8_t* bits = nullptr;
    std::size_t stride = 0;          // bytes per stored row, a multiple of 4
    std::size_t pixelDataSize = 0;   // stride x height
    std::size_t paletteEntries() const { return paletteBytes / 4; }
};

// True for an uncompressed image whose headers, palette and pixel data add up
// to exactly its size; info is cleared otherwise.
bool ParseBmp(std::span<uint8_t> image, BmpInfo& info);

// Luminance 0-255 of an 8-bit pixel through its palette entry; 255 outside the
// image and for an index beyond the palette's entries.
uint8_t GetBmpPixelLuma(const uint8_t* palette, std::size_t paletteEntries, const uint8_t* bits,
                        int32_t width, std::size_t stride, int32_t height, int32_t x, int32_t y);

// Sets (white) or clears (black) one bit of a 1-bit image; outside: nothing.
void SetBitmapPixel(uint8_t* bits, int32_t width, int32_t height, std::size_t stride, int32_t x,
                    int32_t y, bool white);

// A new 1-bit image (62-byte headers, black-then-white palette, 1 = white) of
// the given size, all black.
std::vector<uint8_t> Make1BitBmp(int32_t width, int32_t height);

// 1-bit input: the input itself. 8-bit input: a new 1-bit image in storage,
// white where the luminance is 128 or more. Anything else: null.
const uint8_t* ConvertBmpTo1Bit(std::span<uint8_t> image, std::vector<uint8_t>& storage,
                                std::size_t& outSize);

enum class DitherKernel : uint8_t { ThreeTap, SevenTap };

// The error diffusion over the pixel rows of a 1- or 8-bit image, in place;
// the palette is rewritten (black and white, or a grey ramp).
void DitherRows(uint8_t* bits, uint8_t* palette, std::size_t paletteEntries, uint16_t bitsPerPixel,
                int32_t width, int32_t height, std::size_t stride, int brightness, int contrast,
                DitherKernel kernel);

// ParseBmp and DitherRows; false for an image ParseBmp refuses.
bool AdjustAndDither(std::span<uint8_t> image, int brightness, int contrast, DitherKernel kernel);

// Darkness level 0-5 (others act as 0) applied to a 1- or 8-bit image: the
// image is dithered in place, an 8-bit image converted into storage. out is
// the resulting 1-bit image: the input itself for a 1-bit image. 0, or -1
// for an image that is not a valid 1- or 8-bit BMP.
int ApplyDarknessLevel(std::span<uint8_t> image, int level, std::vector<uint8_t>& storage,
                       std::span<const uint8_t>& out);

}  // namespace kvmgr
