#include "managers/readers/endorser_bmp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace kvmgr {
namespace {

constexpr std::size_t kMinimumBmpBytes = 27;  // anything shorter is refused outright
constexpr int kAdjustLimit = 100;              // brightness and contrast range, +/-
constexpr int kWarmUpPasses = 10;
constexpr int32_t kFixedShift = 16;
constexpr int32_t kWhiteFixed = 255 << kFixedShift;
constexpr int32_t kMidFixed = 128 << kFixedShift;

// Brightness of each darkness level 1-5; the contrast is its negation.
constexpr std::array<int, 5> kOneBitBrightness{77, 82, 86, 90, 93};
constexpr std::array<int, 5> kEightBitBrightness{66, 71, 75, 81, 85};

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::size_t strideOf(uint64_t bitsPerPixel, uint64_t width) {
    return static_cast<std::size_t>(((bitsPerPixel * width + 31) / 8) & ~uint64_t{3});
}

uint8_t paletteLuma(const uint8_t* entry) {
    // Palette entries are blue, green, red, reserved.
    const double y = 0.2126 * entry[2] + 0.7152 * entry[1] + 0.0722 * entry[0] + 0.5;
    return static_cast<uint8_t>(std::clamp(std::floor(y), 0.0, 255.0));
}

// The generator behind the first row's noise: fixed so that every build
// dithers alike.
class DitherRandom {
public:
    explicit DitherRandom(uint32_t seed) : state_(seed) {}
    uint32_t next() {
        state_ = state_ * 214013u + 2531011u;
        return (state_ >> 16) & 0x7FFF;
    }

private:
    uint32_t state_;
};

}  // namespace

bool ParseBmp(std::span<uint8_t> image, BmpInfo& info) {
    info = BmpInfo{};
    const std::size_t size = image.size();
    if (size < kMinimumBmpBytes || size < kBmpFileHeaderBytes + kBmpInfoHeaderBytes) return false;
    uint8_t* p = image.data();
    if (load16(p) != kBmpSignature) return false;
    BmpInfo r;
    r.fileSize = load32(p + 2);
    r.dataOffset = load32(p + 10);
    r.infoHeaderSize = load32(p + 14);
    r.width = static_cast<int32_t>(load32(p + 18));
    r.height = static_cast<int32_t>(load32(p + 22));
    r.bitsPerPixel = load16(p + 28);
    r.compression = load32(p + 30);
    r.imageSize = load32(p + 34);
    if (r.infoHeaderSize < kBmpInfoHeaderBytes || r.compression != 0) return false;
    if (r.width <= 0 || r.height <= 0 || r.bitsPerPixel == 0 || r.bitsPerPixel > 32) return false;
    const int64_t paletteBytes = int64_t{r.dataOffset} - int64_t{kBmpFileHeaderBytes} - int64_t{r.infoHeaderSize};
    if (paletteBytes < 0 || paletteBytes > (int64_t{4} << r.bitsPerPixel)) return false;
    r.stride = strideOf(r.bitsPerPixel, static_cast<uint64_t>(r.width));
    const uint64_t pixelBytes = uint64_t{r.stride} * static_cast<uint64_t>(r.height);
    if (uint64_t{kBmpFileHeaderBytes} + r.infoHeaderSize + static_cast<uint64_t>(paletteBytes) + pixelBytes != size)
        return false;
    if (r.fileSize != size) return false;
    r.paletteBytes = static_cast<std::size_t>(paletteBytes);
    r.palette = p + kBmpFileHeaderBytes + r.infoHeaderSize;
    r.bits = p + r.dataOffset;
    r.pixelDataSize = static_cast<std::size_t>(pixelBytes);
    info = r;
    return true;
}

uint8_t GetBmpPixelLuma(const uint8_t* palette, std::size_t paletteEntries, const uint8_t* bits,
                        int32_t width, std::size_t stride, int32_t height, int32_t x, int32_t y) {
    if (x < 0 || y < 0 || x >= width || y >= height) return 255;
    const uint8_t index = bits[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)];
    if (index >= paletteEntries) return 255;
    return paletteLuma(palette + 4 * std::size_t{index});
}

void SetBitmapPixel(uint8_t* bits, int32_t width, int32_t height, std::size_t stride, int32_t x,
                    int32_t y, bool white) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    uint8_t& byte = bits[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) / 8];
    const auto mask = static_cast<uint8_t>(0x80 >> (x % 8));
    byte = white ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

std::vector<uint8_t> Make1BitBmp(int32_t width, int32_t height) {
    const std::size_t stride = strideOf(1, static_cast<uint64_t>(width));
    const std::size_t pixels = stride * static_cast<std::size_t>(height);
    std::vector<uint8_t> image(kBmp1BitDataOffset + pixels, 0);
    uint8_t* p = image.data();
    store16(p, kBmpSignature);
    store32(p + 2, static_cast<uint32_t>(image.size()));
    store32(p + 10, static_cast<uint32_t>(kBmp1BitDataOffset));
    store32(p + 14, static_cast<uint32_t>(kBmpInfoHeaderBytes));
    store32(p + 18, static_cast<uint32_t>(width));
    store32(p + 22, static_cast<uint32_t>(height));
    store16(p + 26, 1);
    store16(p + 28, 1);
    store32(p + 34, static_cast<uint32_t>(pixels));
    // Palette: black, then white.
    std::memset(p + 58, 255, 3);
    return image;
}

const uint8_t* ConvertBmpTo1Bit(std::span<uint8_t> image, std::vector<uint8_t>& storage,
                                std::size_t& outSize) {
    outSize = 0;
    BmpInfo in;
    if (!ParseBmp(image, in)) return nullptr;
    if (in.bitsPerPixel == 1) {
        outSize = image.size();
        return image.data();
    }
    if (in.bitsPerPixel != 8) return nullptr;
    storage = Make1BitBmp(in.width, in.height);
    BmpInfo out;
    ParseBmp(storage, out);
    for (int32_t y = 0; y < in.height; ++y)
        for (int32_t x = 0; x < in.width; ++x)
            if (GetBmpPixelLuma(in.palette, in.paletteEntries(), in.bits, in.width, in.stride, in.height, x, y) >= 128)
                SetBitmapPixel(out.bits, out.width, out.height, out.stride, x, y, true);
    outSize = storage.size();
    return storage.data();
}

void DitherRows(uint8_t* bits, uint8_t* palette, std::size_t paletteEntries, uint16_t bitsPerPixel,
                int32_t width, int32_t height, std::size_t stride, int brightness, int contrast,
                DitherKernel kernel) {
    if ((bitsPerPixel != 1 && bitsPerPixel != 8) || width <= 0 || height <= 0) return;
    const int b = std::clamp(brightness, -kAdjustLimit, kAdjustLimit);
    const int c = std::clamp(contrast, -kAdjustLimit, kAdjustLimit);
    const auto w = static_cast<std::size_t>(width);
    std::vector<int32_t> current(w), next(w);
    DitherRandom random(0);
    for (auto& v : next) v = static_cast<int32_t>(random.next() % 256) << kFixedShift;

    const auto loadRow = [&](int32_t row) {
        const uint8_t* line = bits + static_cast<std::size_t>(row) * stride;
        for (std::size_t x = 0; x < w; ++x) {
            double v;
            if (bitsPerPixel == 8)
                v = GetBmpPixelLuma(palette, paletteEntries, bits, width, stride, height, static_cast<int32_t>(x), row);
            else
                v = (line[x / 8] & (0x80 >> (x % 8))) != 0 ? 255.0 : 0.0;
            if (c != 0) v = (v - 128.0) * (1.0 + c / 100.0) + 128.0;
            if (b != 0) v = v + 1.28 * b;
            const int q = static_cast<int>(std::clamp(std::floor(v + 0.5), 0.0, 255.0));
            next[x] = (q + ((x % 2) == 0 ? 1 : -1)) * (1 << kFixedShift);
        }
    };
    const auto writePixel = [&](int32_t row, std::size_t x, bool white) {
        uint8_t* line = bits + static_cast<std::size_t>(row) * stride;
        if (bitsPerPixel == 8) {
            line[x] = white ? 255 : 0;
        } else {
            const auto mask = static_cast<uint8_t>(0x80 >> (x % 8));
            line[x / 8] = white ? static_cast<uint8_t>(line[x / 8] | mask) : static_cast<uint8_t>(line[x / 8] & ~mask);
        }
    };
    const auto clampIndex = [&](int64_t i, int64_t high) {
        return static_cast<std::size_t>(std::clamp<int64_t>(i, 0, std::max<int64_t>(high, 0)));
    };
    const int64_t last = static_cast<int64_t>(w) - 1;

    for (int32_t r = -kWarmUpPasses; r < height; ++r) {
        std::swap(current, next);
        if (r < height - 1) loadRow(std::max(r + 1, 0));
        const bool leftToRight = ((r + kWarmUpPasses) % 2) == 0;
        const int64_t dir = leftToRight ? 1 : -1;
        for (int64_t step = 0; step <= last; ++step) {
            const int64_t x = leftToRight ? step : last - step;
            const int32_t old = current[static_cast<std::size_t>(x)];
            const int32_t quantised = old >= kMidFixed ? kWhiteFixed : 0;
            const int32_t e = old - quantised;
            current[static_cast<std::size_t>(x)] = quantised;
            const std::size_t ahead = clampIndex(x + dir, last);
            const std::size_t behind = clampIndex(x - dir, last);
            if (kernel == DitherKernel::ThreeTap) {
                current[ahead] += e >> 1;
                next[static_cast<std::size_t>(x)] += e >> 2;
                next[behind] += e >> 2;
            } else {
                const std::size_t ahead2 = clampIndex(x + 2 * dir, last - 1);
                const std::size_t behind2 = clampIndex(x - 2 * dir, last);
                current[ahead] += e >> 2;
                current[ahead2] += (3 * e) >> 4;
                next[static_cast<std::size_t>(x)] += (3 * e) >> 4;
                next[ahead] += e >> 3;
                next[behind] += e >> 3;
                next[ahead2] += e >> 4;
                next[behind2] += e >> 4;
            }
            if (r >= 0) writePixel(r, static_cast<std::size_t>(x), quantised == kWhiteFixed);
        }
    }

    if (bitsPerPixel == 1) {
        if (paletteEntries >= 2) {
            std::memset(palette, 0, 4);
            std::memset(palette + 4, 255, 3);
            palette[7] = 0;
        }
    } else {
        for (std::size_t i = 0; i < paletteEntries && i < 256; ++i) {
            uint8_t* entry = palette + 4 * i;
            entry[0] = entry[1] = entry[2] = static_cast<uint8_t>(i);
            entry[3] = 0;
        }
    }
}

bool AdjustAndDither(std::span<uint8_t> image, int brightness, int contrast, DitherKernel kernel) {
    BmpInfo info;
    if (!ParseBmp(image, info)) return false;
    DitherRows(info.bits, info.palette, info.paletteEntries(), info.bitsPerPixel, info.width, info.height,
               info.stride, brightness, contrast, kernel);
    return true;
}

int ApplyDarknessLevel(std::span<uint8_t> image, int level, std::vector<uint8_t>& storage,
                       std::span<const uint8_t>& out) {
    out = {};
    BmpInfo info;
    if (!ParseBmp(image, info) || (info.bitsPerPixel != 1 && info.bitsPerPixel != 8)) return -1;
    if (level < 0 || level > 5) level = 0;
    const bool oneBit = info.bitsPerPixel == 1;
    if (level > 0) {
        const int brightness = (oneBit ? kOneBitBrightness : kEightBitBrightness)[static_cast<std::size_t>(level - 1)];
        AdjustAndDither(image, brightness, -brightness, oneBit ? DitherKernel::ThreeTap : DitherKernel::SevenTap);
    }
    std::size_t size = 0;
    const uint8_t* converted = ConvertBmpTo1Bit(image, storage, size);
    if (converted == nullptr) return -1;
    out = {converted, size};
    return 0;
}

}  // namespace kvmgr
