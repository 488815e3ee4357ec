/*
 * Exercises CompressJpegFromBmp, which codes a bitmap into a caller's buffer as a 512-byte TIFF
 * header followed by a JPEG stream and returns the length, or 0 on failure. A Source makes a
 * synthetic document image, builds its bitmap once and then codes that bitmap with the settings a
 * test asks for. The results are taken apart tag by tag and marker by marker, and quantisation
 * tables are compared with ones fetched from libjpeg or from the table bank. The last tests code
 * hand-edited bitmaps: one that must give identical bytes, others that must be refused.
 */
#include "managers/imaging/jpeg_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "managers/imaging/doc_image.h"
#include "managers/imaging/rendition_test_support.h"
#include "managers/shell/image_queue.h"

namespace kvmgr {
namespace {

constexpr uint32_t kCapacity = 1u << 21;

// A document image with a grey plane (or three colour planes) of gentle
// gradients, and its BMP.
struct Source {
    std::unique_ptr<CDocImage> image;
    std::vector<uint8_t> bmp;
    // The planes have to be set before the bitmap is built, and for colour they must also be
    // interleaved first. Failures here are EXPECTs because a constructor cannot use the ASSERT
    // macros.
    Source(int32_t width, int32_t lines, bool colour, int32_t dpi = 200) {
        bool ok = false;
        image = std::make_unique<CDocImage>(true, true, dpi, 256, static_cast<uint16_t>(width), 1.0, colour, 0, &ok);
        EXPECT_TRUE(ok);
        std::vector<uint8_t> plane(static_cast<std::size_t>(width) * lines);
        for (int c = 0; c < (colour ? 3 : 1); ++c) {
            // The sum wraps at 256, so each row has sharp edges as well as slopes: with y and c at
            // 0, x = 85 gives 255 and x = 86 gives 2. The c * 60 term keeps the three planes
            // different, so a colour image is not neutral grey.
            for (int32_t y = 0; y < lines; ++y)
                for (int32_t x = 0; x < width; ++x)
                    plane[static_cast<std::size_t>(y) * width + x] = static_cast<uint8_t>((x * 3 + y * 2 + c * 60) & 0xFF);
            EXPECT_TRUE(image->SetPlaneData(plane.data(), colour ? c : kSlotWhite, lines, width));
        }
        if (colour) {
            EXPECT_TRUE(image->InterleaveColour());
        }
        uint8_t* data = nullptr;
        const uint32_t n = image->BuildBmp(kSlotWhite, &data);
        EXPECT_GT(n, 0u);
        // Keeps a copy of its own, so a test can alter the bitmap's bytes without touching the
        // image.
        bmp.assign(data, data + n);
    }
    // The buffer starts at full capacity and is cut to the returned length. A failed call
    // therefore gives an empty vector, which is why callers check for more than 512 bytes before
    // they read the stream.
    std::vector<uint8_t> code(bool colour, int fixedQuality, int level, char side,
                              uint32_t capacity = kCapacity, uint16_t dpi = 200) {
        std::vector<uint8_t> out(capacity);
        const uint32_t n = CompressJpegFromBmp(colour, fixedQuality, *image, out.data(), capacity, bmp.data(),
                                               static_cast<uint32_t>(bmp.size()), dpi, level, side);
        out.resize(n);
        return out;
    }
};

const uint8_t* stream(const std::vector<uint8_t>& r) { return r.data() + 512; }
// Needs a result of at least 512 bytes; on a shorter one the unsigned subtraction would wrap to a
// huge length.
std::size_t streamLength(const std::vector<uint8_t>& r) { return r.size() - 512; }

TEST(CompressJpegFromBmp, DjpegDecodesTheStripAndTheHeaderMeasuresIt) {
    const bool haveDjpeg = testing::toolPresent("djpeg");
    for (bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "colour" : "grey");
        Source s(1700, 40, colour);
        const std::vector<uint8_t> r = s.code(colour, 0, 5, 'f');
        ASSERT_GT(r.size(), 512u);
        EXPECT_EQ(stream(r)[0], 0xFF);
        EXPECT_EQ(stream(r)[1], 0xD8);
        // Tag 279 is the TIFF strip byte count and 514 the JPEG stream length. Both must measure
        // the stream without the 512 bytes of header.
        EXPECT_EQ(testing::entryValue(r.data(), 279), streamLength(r));
        EXPECT_EQ(testing::entryValue(r.data(), 514), streamLength(r));
        EXPECT_EQ(testing::entryValue(r.data(), 256), 1700u);
        EXPECT_EQ(testing::entryValue(r.data(), 257), 40u);
        // Tag 515 is the restart interval: 1700 / 8 = 212.5, rounded up to 213 blocks, and the
        // same value is expected for grey and colour.
        EXPECT_EQ(testing::entryValue(r.data(), 515), 213u);
        EXPECT_EQ(jpegStreamOffset(r), 512u) << "the shell hands the application the stream alone";
        if (colour) {
            const std::vector<testing::TiffEntry> d = testing::directory(r.data());
            // Tags 519, 520 and 521 point to the quantisation, DC and AC table offsets. Each has
            // type 4 (a 4-byte integer) and count 3, one per component, so the arrays lie 12 bytes
            // apart: 312, 324, 336.
            EXPECT_NE(std::find(d.begin(), d.end(), testing::TiffEntry{519, 4, 3, 312}), d.end());
            EXPECT_NE(std::find(d.begin(), d.end(), testing::TiffEntry{520, 4, 3, 324}), d.end());
            EXPECT_NE(std::find(d.begin(), d.end(), testing::TiffEntry{521, 4, 3, 336}), d.end());
            // Component 1 on the luminance tables, 2 and 3 on the chrominance ones.
            const uint32_t q0 = testing::le32(&r[312]), q1 = testing::le32(&r[316]), q2 = testing::le32(&r[320]);
            EXPECT_NE(q0, q1);
            EXPECT_EQ(q1, q2);
            // The offsets point at the 64 table values; the byte just before them in the JPEG
            // segment carries the table's number in its low four bits.
            EXPECT_EQ(r[q0 - 1] & 0x0F, 0);
            EXPECT_EQ(r[q1 - 1] & 0x0F, 1);
        }
        // The checks above need no external tool, so both colour modes run through them even where
        // djpeg is absent; the skip is reported after the loop.
        if (!haveDjpeg) continue;
        const testing::TempFile jpeg(std::vector<uint8_t>(r.begin() + 512, r.end()));
        int status = 0;
        const std::string pnm = testing::run("djpeg -pnm " + jpeg.path() + " 2>/dev/null", &status);
        EXPECT_EQ(status, 0);
        // The 13 characters cover the format, the size and the first two digits of the maximum
        // value 255: P6 is colour and P5 grey.
        EXPECT_EQ(pnm.substr(0, 13), colour ? "P6\n1700 40\n25" : "P5\n1700 40\n25");
    }
    if (!haveDjpeg) GTEST_SKIP() << "djpeg (libjpeg-turbo-progs) is not installed";
}

// libjpeg's own tables for a quality: luminance (0) and chrominance (1).
std::vector<int> libraryTable(int quality, int slot) {
    // The error manager must be in place before the create call, and the input colour space before
    // the defaults, which are chosen from it. RGB input leads to a luminance and a chrominance
    // table. The values are copied out before the destroy call, which frees the tables.
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    c.in_color_space = JCS_RGB;
    c.input_components = 3;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    std::vector<int> t(c.quant_tbl_ptrs[slot]->quantval, c.quant_tbl_ptrs[slot]->quantval + 64);
    jpeg_destroy_compress(&c);
    return t;
}

std::vector<int> bankTable(int32_t dpi, char side, int level) {
    const int32_t* q = GetJpegQuantTable(dpi, side, level);
    return {q, q + 64};
}

// A fixed quality of 0 lets the level decide, through the bank for grey and through a libjpeg
// quality for colour; a non-zero one goes to libjpeg directly. An empty chrominance table in a
// grey case means that the stream must have no table 1.
TEST(CompressJpegFromBmp, QualityRule) {
    Source grey(64, 16, false), colour(64, 16, true);
    struct Case {
        const char* what;
        Source& source;
        bool colour;
        int fixed, level;
        char side;
        std::vector<int> luminance, chrominance;
    };
    const Case cases[] = {
        {"colour, level 5: quality 84", colour, true, 0, 5, 'f', libraryTable(84, 0), libraryTable(84, 1)},
        {"grey, front", grey, false, 0, 7, 'f', bankTable(200, 'f', 7), {}},
        {"grey, rear: the general table whatever the side", grey, false, 0, 7, 'r', bankTable(200, 'f', 7), {}},
        {"grey, fixed 75: the level is ignored", grey, false, 75, 12, 'f', libraryTable(75, 0), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> r = c.source.code(c.colour, c.fixed, c.level, c.side);
        ASSERT_GT(r.size(), 512u);
        EXPECT_EQ(testing::quantTable(stream(r), streamLength(r), 0), c.luminance);
        EXPECT_EQ(testing::quantTable(stream(r), streamLength(r), 1), c.chrominance);
    }
}

TEST(CompressJpegFromBmp, HuffmanTablesRestartsAndDensity) {
    struct Case {
        bool colour;
        char side;
        int32_t dpi;
        std::vector<uint8_t> dcCounts, acCounts;
        // For the 100-pixel source, grey MCUs are 8 pixels wide, giving 12.5 rounded up to 13,
        // while colour ones are 16 wide, giving 6.25 rounded up to 7.
        uint16_t restartInterval;  // MCUs in one row
        std::vector<uint8_t> dcSymbols, acEnds;  // every DC symbol; the first four and last two AC ones
    };
    const std::vector<uint8_t> dcFront = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0B, 0x07, 0x08, 0x09, 0x0A};
    const std::vector<uint8_t> dcRear = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0A, 0x0B, 0x08, 0x09};
    const std::vector<uint8_t> acFront = {0x01, 0x02, 0x11, 0x00, 0x07, 0x08};
    const std::vector<uint8_t> acRear = {0x00, 0x01, 0x02, 0x11, 0xB8, 0xB9};
    const Case cases[] = {
        {false, 'f', 200, {0, 3, 1, 1, 1, 1, 0, 2, 3, 0, 0, 0, 0, 0, 0, 0}, {0, 2, 1, 3, 3, 1, 4, 5, 7, 6, 9, 6, 1, 1, 2, 111}, 13, dcFront, acFront},
        {false, 'r', 240, {0, 3, 1, 1, 1, 1, 1, 0, 3, 1, 0, 0, 0, 0, 0, 0}, {0, 2, 2, 0, 4, 2, 5, 7, 9, 7, 2, 0, 0, 1, 2, 119}, 13, dcRear, acRear},
        {true, 'x', 0, {0, 3, 1, 1, 1, 1, 0, 2, 3, 0, 0, 0, 0, 0, 0, 0}, {0, 2, 1, 3, 3, 1, 4, 5, 7, 6, 9, 6, 1, 1, 2, 111}, 7, dcFront, acFront},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.side) + (c.colour ? " colour" : " grey"));
        Source s(100, 24, c.colour, c.dpi);
        const std::vector<uint8_t> r = s.code(c.colour, 0, 3, c.side);
        ASSERT_GT(r.size(), 512u);
        std::vector<uint8_t> dc, ac, dcSymbols, acSymbols;
        // Stays at -1 when the stream has no restart marker segment, so a missing one fails the
        // comparison.
        int restart = -1;
        std::vector<uint8_t> jfif;
        for (const testing::Segment& seg : testing::segments(stream(r), streamLength(r))) {
            if (seg.marker == 0xC4) {
                // One DHT segment may hold several tables, each made of a class byte, 16
                // code-length counts and as many symbols as the counts add up to. A table of 12
                // symbols takes 17 + 12 = 29 bytes, which is how far the index moves on.
                for (std::size_t i = 0; i < seg.payload.size();) {
                    const uint8_t classId = seg.payload[i];
                    std::vector<uint8_t> counts(seg.payload.begin() + i + 1, seg.payload.begin() + i + 17);
                    int symbolCount = 0;
                    for (uint8_t n : counts) symbolCount += n;
                    const std::vector<uint8_t> symbols(seg.payload.begin() + i + 17,
                                                       seg.payload.begin() + i + 17 + symbolCount);
                    // Only table 0 of each class is kept: 0x00 is DC and 0x10 is AC. The
                    // chrominance tables of a colour stream are passed over.
                    if (classId == 0x00) dc = counts, dcSymbols = symbols;
                    if (classId == 0x10) ac = counts, acSymbols = symbols;
                    i += 17 + static_cast<std::size_t>(symbolCount);
                }
            }
            if (seg.marker == 0xDD) restart = seg.payload[0] << 8 | seg.payload[1];
            if (seg.marker == 0xE0) jfif = seg.payload;
        }
        EXPECT_EQ(dc, c.dcCounts);
        EXPECT_EQ(ac, c.acCounts);
        EXPECT_EQ(dcSymbols, c.dcSymbols);
        ASSERT_EQ(acSymbols.size(), 162u);
        EXPECT_EQ((std::vector<uint8_t>{acSymbols[0], acSymbols[1], acSymbols[2], acSymbols[3], acSymbols[160],
                                        acSymbols[161]}),
                  c.acEnds);
        EXPECT_EQ(restart, c.restartInterval);
        // In the JFIF payload the density unit is at byte 7 and the two densities are at 8 and 10,
        // high byte first, so 12 bytes must be there before they are read.
        ASSERT_GE(jfif.size(), 12u);
        if (c.dpi == 0) {
            // No pixels per metre in the bitmap: the library's default density.
            EXPECT_EQ(jfif[7], 0);
            EXPECT_EQ(jfif[8] << 8 | jfif[9], 1);
        } else {
            EXPECT_EQ(jfif[7], 1);
            EXPECT_EQ(jfif[8] << 8 | jfif[9], c.dpi);
            EXPECT_EQ(jfif[10] << 8 | jfif[11], c.dpi);
        }
    }
}

TEST(CompressJpegFromBmp, GreyPaletteBitmapCodesLikeTheSamePixelsInColour) {
    Source grey(333, 50, false);
    // The same pixels as a 24-bit bitmap.
    std::vector<uint8_t> rgb(54);
    // The copied headers keep the size and the pixels per metre the same; only the pixel offset
    // and the bit depth are then changed for a bitmap without a palette.
    std::memcpy(rgb.data(), grey.bmp.data(), 54);
    // Bitmap rows are padded to four bytes: 333 * 3 = 999 becomes 1000 here, and 333 becomes 336
    // for the grey rows.
    const uint32_t rowBytes = (333 * 3 + 3) & ~3u;
    const uint32_t greyRow = (333 + 3) & ~3u;
    rgb[10] = 54, rgb[11] = rgb[12] = rgb[13] = 0;
    rgb[28] = 24;
    rgb.resize(54 + rowBytes * 50, 0);
    for (uint32_t y = 0; y < 50; ++y)
        for (uint32_t x = 0; x < 333; ++x)
            for (int c = 0; c < 3; ++c) rgb[54 + y * rowBytes + 3 * x + c] = grey.bmp[1078 + y * greyRow + x];
    const std::vector<uint8_t> a = grey.code(false, 0, 4, 'f');
    std::vector<uint8_t> b(kCapacity);
    b.resize(CompressJpegFromBmp(false, 0, *grey.image, b.data(), kCapacity, rgb.data(),
                                 static_cast<uint32_t>(rgb.size()), 200, 4, 'f'));
    // Two failed calls would give two equal empty vectors, so one result must be shown to hold a
    // stream first.
    ASSERT_GT(a.size(), 512u);
    EXPECT_EQ(a, b);
}

TEST(CompressJpegFromBmp, BadBitmapsAndShortBuffersFailWithoutWritingPastCapacity) {
    Source s(40, 10, false);
    struct Case {
        const char* what;
        // The bytes overwrite the good bitmap from this offset on; cut then drops bytes from its
        // end.
        std::size_t at;
        std::vector<uint8_t> bytes;
        uint32_t capacity;
        std::size_t cut = 0;
    };
    const Case cases[] = {
        {"not BM", 0, {'B', 'A'}, kCapacity},
        {"header size 20", 14, {20, 0, 0, 0}, kCapacity},
        {"two planes", 26, {2, 0}, kCapacity},
        {"16 bits", 28, {16, 0}, kCapacity},
        {"compression 1", 30, {1, 0, 0, 0}, kCapacity},
        {"300 colours", 46, {0x2C, 0x01, 0, 0}, kCapacity},
        {"cut short", 0, {}, kCapacity, 100},
        {"capacity below 512", 0, {}, 300},
        {"capacity 0", 0, {}, 0},
        {"stream does not fit", 0, {}, 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bmp = s.bmp;
        std::copy(c.bytes.begin(), c.bytes.end(), bmp.begin() + static_cast<std::ptrdiff_t>(c.at));
        if (c.cut) bmp.resize(bmp.size() - c.cut);
        // The guard bytes lie beyond the capacity that the codec is told about, so a write past
        // the end shows up as a changed 0xA5. They also keep the buffer non-empty when the
        // capacity is 0.
        constexpr uint32_t kGuard = 64;
        std::vector<uint8_t> out(c.capacity + kGuard, 0xA5);
        EXPECT_EQ(CompressJpegFromBmp(false, 0, *s.image, out.data(), c.capacity, bmp.data(),
                                      static_cast<uint32_t>(bmp.size()), 200, 3, 'f'),
                  0u);
        for (std::size_t i = c.capacity; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << i;
    }
    // The same image still codes afterwards.
    EXPECT_GT(s.code(false, 0, 3, 'f').size(), 512u);
}

}  // namespace
}  // namespace kvmgr
