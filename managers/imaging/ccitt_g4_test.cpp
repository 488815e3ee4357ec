#include "managers/imaging/ccitt_g4.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <tiffio.h>

#include "managers/imaging/bench_support.h"
#include "managers/imaging/doc_image.h"

namespace kvmgr {
namespace {

// A document image whose padded work buffer holds `bitmap` for a plane of
// width × lines.
struct Bitonal {
    std::unique_ptr<CDocImage> image;
    Bitonal(const std::vector<uint8_t>& bitmap, int32_t width, int32_t lines, int32_t dpi = 200) {
        bool ok = false;
        const uint16_t capacity = static_cast<uint16_t>(std::max(width, 8));
        image = std::make_unique<CDocImage>(nullptr, 0, 0, capacity, true, true, dpi, 2, false,
                                            std::max(1.0, (lines + 1.0) / 300), 0, &ok, 0, 0);
        EXPECT_TRUE(ok);
        image->width[kSlotWhite] = width;
        image->height[kSlotWhite] = lines;
        EXPECT_LE(bitmap.size(), static_cast<std::size_t>(image->paddedWorkCapacity));
        std::copy(bitmap.begin(), bitmap.end(), image->paddedWorkBuffer());
        image->bmpInfo.xPelsPerMeter = static_cast<int32_t>(dpi * kInchesPerMetre + 0.5);
    }
    std::vector<uint8_t> compress(uint32_t capacity = 1u << 22) {
        std::vector<uint8_t> out(capacity);
        const uint32_t n = CompressG4(*image, out.data(), capacity, kSlotWhite);
        out.resize(n);
        return out;
    }
};

std::vector<uint8_t> coded(const std::vector<uint8_t>& tiff) { return {tiff.begin() + 512, tiff.end()}; }

TEST(CompressG4, GoldenVectors) {
    // One white line 16 pixels wide: V0, then the end-of-facsimile block.
    EXPECT_EQ(coded(Bitonal({0xFF, 0xFF}, 16, 1).compress()), (std::vector<uint8_t>{0x80, 0x08, 0x00, 0x80}));
    // The buffer's last line (four black pixels first) is coded first.
    EXPECT_EQ(coded(Bitonal({0xFF, 0xFF, 0x0F, 0xFF}, 16, 2).compress()),
              (std::vector<uint8_t>{0x26, 0xAE, 0x30, 0x01, 0x00, 0x10}));
    // No lines: the end-of-facsimile block alone.
    EXPECT_EQ(coded(Bitonal({}, 16, 0).compress()), (std::vector<uint8_t>{0x00, 0x10, 0x01}));
}

// Bits MSB first, for the run checks below.
std::string bitString(const std::vector<uint8_t>& bytes) {
    std::string s;
    for (uint8_t b : bytes)
        for (int i = 7; i >= 0; --i) s += ((b >> i) & 1) ? '1' : '0';
    return s;
}

TEST(CompressG4, LongRunsGetRepeatedMakeUpCodes) {
    struct Case {
        uint32_t blackPixels;
        std::string runCodes;  // after the horizontal prefix and the white run 0
    };
    // White 0 is 00110101; black make-up 2560 and 64 and terminating 0.
    const Case cases[] = {
        {2624, "000000011111" "0000001111" "0000110111"},
        {2560, "000000011111" "0000110111"},
        {5184, "000000011111" "000000011111" "0000001111" "0000110111"},
        // 3 × 2560 + 320.
        {8000, "000000011111" "000000011111" "000000011111" "000000110011" "0000110111"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blackPixels);
        const uint32_t width = c.blackPixels + 8;
        std::vector<uint8_t> line(width / 8, 0x00);
        line.back() = 0xFF;
        const std::string bits = bitString(coded(Bitonal(line, static_cast<int32_t>(width), 1).compress()));
        const std::string expected = "001" "00110101" + c.runCodes;
        EXPECT_EQ(bits.substr(0, expected.size()), expected);
    }
}

// Decodes a rendition with libtiff: rows top first, white 0.
std::vector<uint8_t> decodeWithLibtiff(const std::vector<uint8_t>& tiff, uint32_t& width, uint32_t& height) {
    char path[] = "/tmp/g4testXXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, tiff.data(), tiff.size()), static_cast<ssize_t>(tiff.size()));
    close(fd);
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(path, "r");
    std::vector<uint8_t> rows;
    if (t != nullptr) {
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
        const tmsize_t rowBytes = TIFFScanlineSize(t);
        rows.resize(static_cast<std::size_t>(rowBytes) * height);
        for (uint32_t y = 0; y < height; ++y)
            if (TIFFReadScanline(t, rows.data() + y * rowBytes, y) < 0) ADD_FAILURE() << "row " << y;
        TIFFClose(t);
    } else {
        ADD_FAILURE() << "libtiff cannot open the rendition";
    }
    unlink(path);
    return rows;
}

std::vector<uint8_t> pattern(const std::string& kind, uint32_t width, uint32_t lines, std::mt19937& random) {
    const uint32_t rowBytes = (width + 7) / 8;
    std::vector<uint8_t> b(static_cast<std::size_t>(rowBytes) * lines);
    for (uint32_t y = 0; y < lines; ++y)
        for (uint32_t i = 0; i < rowBytes; ++i) {
            uint8_t& v = b[y * rowBytes + i];
            if (kind == "white") v = 0xFF;
            else if (kind == "black") v = 0x00;
            else if (kind == "checker") v = (y & 1) ? 0xAA : 0x55;
            else if (kind == "random") v = static_cast<uint8_t>(random());
            else {  // "cheque": long white with a few dark strokes and text-like dots
                v = 0xFF;
                if ((y / 7) % 5 == 2 && (i % 13) < 4) v = static_cast<uint8_t>(random() | 0x81);
                if (y % 97 == 3) v = 0x00;
            }
        }
    return b;
}

TEST(CompressG4, LibtiffDecodesEveryBitmapBitForBit) {
    std::mt19937 random(7);
    for (const char* kind : {"white", "black", "checker", "random", "cheque"})
        for (uint32_t width : {1u, 7u, 9u, 1001u, 4260u, 6000u}) {
            const uint32_t lines = width > 1000 ? 40 : 13;
            SCOPED_TRACE(std::string(kind) + " " + std::to_string(width));
            const std::vector<uint8_t> bitmap = pattern(kind, width, lines, random);
            Bitonal b(bitmap, static_cast<int32_t>(width), static_cast<int32_t>(lines));
            const std::vector<uint8_t> tiff = b.compress();
            ASSERT_GT(tiff.size(), 512u);
            uint32_t w = 0, h = 0;
            const std::vector<uint8_t> rows = decodeWithLibtiff(tiff, w, h);
            EXPECT_EQ(w, (width + 7) & ~7u);
            ASSERT_EQ(h, lines);
            const uint32_t rowBytes = (width + 7) / 8;
            ASSERT_EQ(rows.size(), bitmap.size());
            bool same = true;
            for (uint32_t y = 0; y < lines && same; ++y)
                for (uint32_t i = 0; i < rowBytes && same; ++i)
                    same = rows[y * rowBytes + i] == static_cast<uint8_t>(~bitmap[(lines - 1 - y) * rowBytes + i]);
            EXPECT_TRUE(same);
        }
}

TEST(CompressG4, LibtiffDecodesThresholdedChequeRenders) {
    const ThresholdParams threshold = bench::generatedThreshold();
    const std::vector<int32_t> dots = bench::dotsAndPinholes();
    for (int dpi : {200, 240}) {
        SCOPED_TRACE(dpi);
        const bench::Plane cheque = bench::chequeFront(dpi, 17);
        std::unique_ptr<CDocImage> image = bench::imageOf(cheque);
        ASSERT_NE(image, nullptr);
        ASSERT_TRUE(Threshold(*image, threshold, 1, kSlotWhite));
        ASSERT_TRUE(SpotFilter(*image, kSlotWhite, nullptr, dots.data(), true));
        const uint32_t rowBytes = (static_cast<uint32_t>(cheque.width) + 7) / 8;
        const uint32_t lines = static_cast<uint32_t>(cheque.height);
        const std::vector<uint8_t> bitmap(image->paddedWorkBuffer(), image->paddedWorkBuffer() + rowBytes * lines);
        std::vector<uint8_t> tiff(4u << 20);
        tiff.resize(CompressG4(*image, tiff.data(), static_cast<uint32_t>(tiff.size()), kSlotWhite));
        ASSERT_GT(tiff.size(), 512u);
        uint32_t w = 0, h = 0;
        const std::vector<uint8_t> rows = decodeWithLibtiff(tiff, w, h);
        ASSERT_EQ(h, lines);
        ASSERT_EQ(rows.size(), bitmap.size());
        std::size_t differing = 0;
        for (uint32_t y = 0; y < lines; ++y)
            for (uint32_t i = 0; i < rowBytes; ++i)
                differing += rows[y * rowBytes + i] != static_cast<uint8_t>(~bitmap[(lines - 1 - y) * rowBytes + i]);
        EXPECT_EQ(differing, 0u);
        EXPECT_NE(std::count(bitmap.begin(), bitmap.end(), 0xFF), static_cast<std::ptrdiff_t>(bitmap.size()))
            << "the render has ink";
    }
}

TEST(CompressG4, RecordsTheWidthRoundedToWholeBytes) {
    std::mt19937 random(1);
    Bitonal b(pattern("cheque", 1001, 20, random), 1001, 20);
    const std::vector<uint8_t> tiff = b.compress();
    ASSERT_GT(tiff.size(), 512u);
    // ImageWidth: the first directory entry's value.
    EXPECT_EQ(tiff[50] | tiff[51] << 8, 256);
    EXPECT_EQ(tiff[58] | tiff[59] << 8, 1008);
}

TEST(CompressG4, CapacityDecidesAndNothingIsWrittenPastIt) {
    std::mt19937 random(3);
    struct Image {
        uint32_t width, lines;
        const char* kind;
    };
    for (const Image& im : {Image{64, 3, "checker"}, Image{2000, 60, "random"}}) {
        const std::vector<uint8_t> bitmap = pattern(im.kind, im.width, im.lines, random);
        Bitonal b(bitmap, static_cast<int32_t>(im.width), static_cast<int32_t>(im.lines));
        const uint32_t full = static_cast<uint32_t>(b.compress().size());
        const uint32_t codedBytes = full - 512;
        SCOPED_TRACE(codedBytes);
        struct Case {
            uint32_t capacity;
            bool fits;
        };
        std::vector<Case> cases = {{0, false}, {511, false}, {full + 2048, true}, {full + 4096, true}};
        if (full < 2048) {
            // The room check is off below 2048: exactly the coded size fits.
            cases.push_back({full, true});
            cases.push_back({full - 1, false});
        } else {
            // The room check before the last line already fails at an exact fit.
            cases.push_back({full, false});
            cases.push_back({full - 1, false});
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.capacity);
            constexpr uint32_t kGuard = 64;
            std::vector<uint8_t> out(c.capacity + kGuard, 0xA5);
            const uint32_t n = CompressG4(*b.image, out.data(), c.capacity, kSlotWhite);
            EXPECT_EQ(n, c.fits ? full : 0u);
            for (uint32_t i = c.capacity; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << "byte " << i;
        }
    }
}

}  // namespace
}  // namespace kvmgr
