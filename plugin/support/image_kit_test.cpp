/*
 * Checks CxImage from outside through its public methods. Hand-built BMPs exercise the depths and
 * row orders that the encoder does not write, files from Encode are cut at every length and
 * decoded, and small images test resampling and the refusal of bad sizes.
 */
#include "plugin/support/image_kit.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// A BMP of 3 × 2 pixels as other programs write it.
std::vector<uint8_t> bmp(uint16_t bits, bool topDown, const std::vector<uint8_t>& palette,
                         const std::vector<std::vector<uint8_t>>& rowsTopFirst) {
    // With 3 pixels per row the stride is 4 bytes at 1 or 8 bits and 12 at 24 bits, so each depth
    // needs padding.
    const uint32_t stride = ((3 * bits + 31) / 32) * 4;
    const uint32_t pixelsAt = 54 + static_cast<uint32_t>(palette.size());
    std::vector<uint8_t> out = {'B', 'M'};
    put32(out, pixelsAt + stride * 2);
    put32(out, 0);
    put32(out, pixelsAt);
    put32(out, 40);
    put32(out, 3);
    // A negative height marks rows stored from top to bottom.
    put32(out, topDown ? static_cast<uint32_t>(-2) : 2u);
    put16(out, 1);
    put16(out, bits);
    put32(out, 0);
    put32(out, stride * 2);
    put32(out, 11811);  // 300 dpi
    put32(out, 7874);   // 200 dpi
    // For 24-bit files the palette is empty and this count is 0.
    put32(out, static_cast<uint32_t>(palette.size() / 4));
    put32(out, 0);
    out.insert(out.end(), palette.begin(), palette.end());
    for (int i = 0; i < 2; ++i) {
        // Bottom-up files store the last row first: i = 0 picks row 1.
        const auto& row = rowsTopFirst[topDown ? i : 1 - i];
        out.insert(out.end(), row.begin(), row.end());
        out.insert(out.end(), stride - row.size(), 0);
    }
    return out;
}

TEST(CxImageTest, DecodesTheBmpVariantsOfOtherWriters) {
    const std::vector<uint8_t> blackWhite = {0, 0, 0, 0, 255, 255, 255, 0};
    // Entries are blue, green, red, reserved. The first gives (30 * 299 + 20 * 587 + 10 * 114) /
    // 1000 = 21, the second 96.
    const std::vector<uint8_t> inverted = {10, 20, 30, 0, 200, 100, 50, 0};
    // In the 1-bit rows 0xA0 starts with bits 1, 0, 1 and 0x40 with 0, 1, 0. Both row orders must
    // give the same pixels.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"1-bit bottom-up", bmp(1, false, blackWhite, {{0xA0}, {0x40}}), {255, 0, 255, 0, 255, 0}},
        {"1-bit top-down", bmp(1, true, blackWhite, {{0xA0}, {0x40}}), {255, 0, 255, 0, 255, 0}},
        {"8-bit palette", bmp(8, false, inverted, {{0, 1, 0}, {1, 1, 0}}), {21, 96, 21, 96, 96, 21}},
        {"24-bit", bmp(24, false, {}, {{0, 0, 255, 0, 255, 0, 255, 0, 0}, {9, 9, 9, 0, 0, 0, 255, 255, 255}}),
         {76, 149, 29, 9, 0, 255}},
    };
    for (const auto& c : cases) {
        CxImage image;
        ASSERT_TRUE(image.Decode(c.bytes.data(), c.bytes.size(), kCxFormatUnknown)) << c.name;
        EXPECT_EQ(image.GetWidth(), 3u) << c.name;
        EXPECT_EQ(image.GetHeight(), 2u) << c.name;
        EXPECT_EQ(image.Pixels(), c.expected) << c.name;
        EXPECT_EQ(image.GetXDPI(), 300) << c.name;
        EXPECT_EQ(image.GetYDPI(), 200) << c.name;
    }
}

TEST(CxImageTest, CutInputsNeverReadOutside) {
    std::vector<uint8_t> pixels(40 * 24);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 13);
    const CxImage source(40, 24, pixels, 200);
    for (const int32_t format : {kCxFormatBmp, kCxFormatJpeg, kCxFormatTiff, kCxFormatPng}) {
        CxImage writer = source;
        // Changes the TIFF output only; for the other formats the call has no effect.
        writer.SetCodecOption(kCxTiffLzw, format);
        std::vector<uint8_t> whole;
        ASSERT_TRUE(writer.Encode(whole, format)) << format;
        // Begins with an empty input, which detection must turn down for being too short.
        for (size_t length = 0; length < whole.size(); ++length) {
            // An exact copy, so that AddressSanitizer sees any read past its end.
            const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
            CxImage image;
            // The codecs decode some cut files (libjpeg fills in missing
            // rows, libtiff skips values it does not need); a cut BMP is
            // always refused.
            const bool decoded = image.Decode(cut.data(), cut.size(), kCxFormatUnknown);
            // The encoder puts the pixel rows last and 40 columns need no padding, so losing even
            // one byte cuts into the rows.
            if (format == kCxFormatBmp) {
                EXPECT_FALSE(decoded) << length;
            }
        }
        CxImage image;
        ASSERT_TRUE(image.Decode(whole.data(), whole.size(), kCxFormatUnknown)) << format;
        // Size and resolution are compared but not pixels, since JPEG does not keep them exactly.
        EXPECT_EQ(image.GetWidth(), 40u);
        EXPECT_EQ(image.GetXDPI(), 200);
    }
}

TEST(CxImageTest, ResampleKeepsFlatAreasAndRefusesEmptySizes) {
    // One value everywhere shows any error in weights or rounding, while 23 by 7 enlarges one axis
    // and shrinks the other.
    CxImage image(10, 10, std::vector<uint8_t>(100, 77), 200);
    ASSERT_TRUE(image.Resample(23, 7));
    EXPECT_EQ(image.Pixels(), std::vector<uint8_t>(23 * 7, 77));
    EXPECT_FALSE(image.Resample(0, 7));
    // Three bytes cannot fill 2 by 2 pixels, so the constructor yields the empty image.
    EXPECT_FALSE(CxImage(2, 2, std::vector<uint8_t>(3), 200).IsValid());
    std::vector<uint8_t> out;
    EXPECT_FALSE(CxImage().Encode(out, kCxFormatPng));
}

}  // namespace
