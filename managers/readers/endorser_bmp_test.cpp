#include "managers/readers/endorser_bmp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace kvmgr {
namespace {

void put32(std::vector<uint8_t>& v, std::size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(x >> (8 * i));
}

// An 8-bit image with a grey-ramp palette of `entries` entries, pixel (x, y) = f(x, y).
std::vector<uint8_t> make8Bit(int32_t w, int32_t h, uint32_t entries, auto f) {
    const std::size_t stride = (static_cast<std::size_t>(w) + 3) & ~std::size_t{3};
    const std::size_t offset = 54 + 4 * entries;
    std::vector<uint8_t> v(offset + stride * static_cast<std::size_t>(h), 0);
    v[0] = 'B';
    v[1] = 'M';
    put32(v, 2, static_cast<uint32_t>(v.size()));
    put32(v, 10, static_cast<uint32_t>(offset));
    put32(v, 14, 40);
    put32(v, 18, static_cast<uint32_t>(w));
    put32(v, 22, static_cast<uint32_t>(h));
    v[26] = 1;
    v[28] = 8;
    for (uint32_t i = 0; i < entries; ++i) std::memset(&v[54 + 4 * i], static_cast<int>(i * 255 / std::max(entries - 1, 1u)), 3);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) v[offset + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)] = f(x, y);
    return v;
}

uint32_t inkOf(std::span<const uint8_t> oneBit) {
    BmpInfo info;
    std::vector<uint8_t> copy(oneBit.begin(), oneBit.end());
    if (!ParseBmp(copy, info)) return ~0u;
    uint32_t ink = 0;
    for (int32_t y = 0; y < info.height; ++y)
        for (int32_t x = 0; x < info.width; ++x)
            if ((info.bits[static_cast<std::size_t>(y) * info.stride + static_cast<std::size_t>(x) / 8] & (0x80 >> (x % 8))) == 0) ++ink;
    return ink;
}

uint32_t fnv(std::span<const uint8_t> bytes) {
    uint32_t h = 2166136261u;
    for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
    return h;
}

TEST(EndorserBmp, ParseBmpRefusesImagesWhoseHeadersDisagree) {
    const auto good = make8Bit(10, 3, 256, [](int, int) { return uint8_t{7}; });
    BmpInfo info;
    std::vector<uint8_t> image = good;
    ASSERT_TRUE(ParseBmp(image, info));
    EXPECT_EQ(info.stride, 12u);
    EXPECT_EQ(info.paletteEntries(), 256u);

    struct Case {
        const char* what;
        std::size_t at;
        uint32_t value;
    };
    const Case cases[] = {
        {"size field", 2, static_cast<uint32_t>(good.size() + 1)},
        {"signature", 0, 0x4D43},
        {"info header size", 14, 39},
        {"compression", 30, 1},
        {"zero width", 18, 0},
        {"negative height", 22, 0xFFFFFFFD},
        {"palette larger than the depth allows", 10, 54 + 4 * 257},
        {"huge width", 18, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        image = good;
        put32(image, c.at, c.value);
        if (c.at == 0) image[1] = 'C';
        EXPECT_FALSE(ParseBmp(image, info)) << c.what;
        EXPECT_EQ(info.bits, nullptr) << c.what;
    }
    image = good;
    image.pop_back();
    EXPECT_FALSE(ParseBmp(image, info)) << "one byte short";
}

TEST(EndorserBmp, LumaReadsThePaletteAndIsWhiteOutsideTheImageOrPalette) {
    auto image = make8Bit(4, 2, 16, [](int x, int) { return static_cast<uint8_t>(x == 3 ? 200 : x * 5); });
    BmpInfo info;
    ASSERT_TRUE(ParseBmp(image, info));
    info.palette[4 * 5 + 0] = 0;    // blue
    info.palette[4 * 5 + 1] = 0;    // green
    info.palette[4 * 5 + 2] = 255;  // red
    EXPECT_EQ(GetBmpPixelLuma(info.palette, 16, info.bits, 4, info.stride, 2, 0, 0), 0);
    EXPECT_EQ(GetBmpPixelLuma(info.palette, 16, info.bits, 4, info.stride, 2, 1, 1), 54);  // 0.2126 x 255
    EXPECT_EQ(GetBmpPixelLuma(info.palette, 16, info.bits, 4, info.stride, 2, 3, 0), 255) << "index beyond the palette";
    EXPECT_EQ(GetBmpPixelLuma(info.palette, 16, info.bits, 4, info.stride, 2, 4, 0), 255);
    EXPECT_EQ(GetBmpPixelLuma(info.palette, 16, info.bits, 4, info.stride, 2, 0, -1), 255);
}

TEST(EndorserBmp, EightBitImagesBecomeOneBitAtLuminance128AndOthersAreRefused) {
    auto image = make8Bit(40, 2, 256, [](int x, int) { return static_cast<uint8_t>(x < 20 ? 127 : 128); });
    std::vector<uint8_t> storage;
    std::size_t size = 0;
    const uint8_t* out = ConvertBmpTo1Bit(image, storage, size);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(size, 62u + 8 * 2);
    EXPECT_EQ(out[10], 62);
    EXPECT_EQ(out[28], 1);
    EXPECT_EQ(std::vector<uint8_t>(out + 54, out + 62), (std::vector<uint8_t>{0, 0, 0, 0, 255, 255, 255, 0}));
    EXPECT_EQ(inkOf({out, size}), 40u);
    // Row 0: 20 black then 20 white dots.
    EXPECT_EQ(std::vector<uint8_t>(out + 62, out + 67), (std::vector<uint8_t>{0, 0, 0x0F, 0xFF, 0xFF}));

    auto oneBit = Make1BitBmp(9, 3);
    EXPECT_EQ(ConvertBmpTo1Bit(oneBit, storage, size), oneBit.data());
    oneBit[28] = 4;
    EXPECT_EQ(ConvertBmpTo1Bit(oneBit, storage, size), nullptr);
}

TEST(EndorserBmp, LevelZeroReturnsAOneBitLogoItself) {
    auto logo = Make1BitBmp(64, 8);
    std::vector<uint8_t> storage;
    std::span<const uint8_t> out;
    ASSERT_EQ(ApplyDarknessLevel(logo, 0, storage, out), 0);
    EXPECT_EQ(out.data(), logo.data());
    EXPECT_EQ(out.size(), logo.size());
    ASSERT_EQ(ApplyDarknessLevel(logo, 9, storage, out), 0) << "levels outside 0 to 5 act as 0";
    EXPECT_EQ(out.data(), logo.data());
    std::vector<uint8_t> junk(100, 1);
    EXPECT_EQ(ApplyDarknessLevel(junk, 3, storage, out), -1);
    EXPECT_TRUE(out.empty());
}

TEST(EndorserBmp, TheWarmUpPassesWriteNothing) {
    // One row of bits preceded by a guard row: only the image row may change.
    auto image = Make1BitBmp(64, 2);
    BmpInfo info;
    ASSERT_TRUE(ParseBmp(image, info));
    std::memset(info.bits, 0x5A, info.stride);
    std::memset(info.bits + info.stride, 0, info.stride);
    DitherRows(info.bits + info.stride, info.palette, 2, 1, 64, 1, info.stride, 80, -80, DitherKernel::ThreeTap);
    EXPECT_EQ(std::vector<uint8_t>(info.bits, info.bits + info.stride), std::vector<uint8_t>(info.stride, 0x5A));
}

TEST(EndorserBmp, DarknessLevelsOfAGreyRampAreFixedAndLighterAsTheLevelRises) {
    // Golden outputs: the generator is fixed, so every build dithers alike.
    const auto ramp = make8Bit(320, 32, 256, [](int x, int y) { return static_cast<uint8_t>((x * 255 / 319 + y) & 0xFF); });
    uint32_t previousInk = ~0u;
    const uint32_t golden[6] = {0xee4b421a, 0x6807f40b, 0x2625f6e1, 0xdec9e678, 0x775eacbe, 0x84d0e79b};
    for (int level = 0; level <= 5; ++level) {
        auto image = ramp;
        std::vector<uint8_t> storage;
        std::span<const uint8_t> out;
        ASSERT_EQ(ApplyDarknessLevel(image, level, storage, out), 0);
        const uint32_t ink = inkOf(out);
        if (level > 0) {
            EXPECT_LT(ink, previousInk) << "level " << level;
        }
        previousInk = ink;
        EXPECT_EQ(fnv(out), golden[level]) << "level " << level << std::hex << " hash 0x" << fnv(out);
    }
    // A 1-bit logo dithers with the three-tap kernel and stays 1-bit.
    auto logo = Make1BitBmp(320, 16);
    BmpInfo info;
    ASSERT_TRUE(ParseBmp(logo, info));
    for (std::size_t i = 0; i < info.pixelDataSize; ++i) info.bits[i] = (i % 3) == 0 ? 0x00 : 0xFF;
    std::vector<uint8_t> storage;
    std::span<const uint8_t> out;
    ASSERT_EQ(ApplyDarknessLevel(logo, 5, storage, out), 0);
    EXPECT_EQ(out.data(), logo.data());
    EXPECT_LT(inkOf(out), 320u * 16 / 3);
}

}  // namespace
}  // namespace kvmgr
