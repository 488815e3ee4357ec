/*
 * Builds TIFF inputs in memory, runs them through the two header utilities and checks the output
 * bytes, the logged texts and what libtiff reads back. Group 4 inputs are written by libtiff into
 * a temporary folder and read back as bytes, while JPEG wrappers are assembled by hand so that
 * each offset is known. The fixture routes the call logger to a recording host, which is how the
 * refusal tests tell one reason from another. The last test needs no files and checks the
 * canonical header's bytes directly.
 */
#include "plugin/support/tiff_header.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <tiffio.h>

#include "plugin/support/call_logger.h"
#include "plugin/support/image_kit.h"
#include "sim/host/recording_host.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kWidth = 1728;
constexpr uint32_t kHeight = 800;
// One bit per pixel without padding, so a row takes 1728 / 8 = 216 bytes; the scanline loops below
// step through the bitmap by this.
constexpr uint32_t kRowBytes = kWidth / 8;

// Bilevel rows with text-like structure.
std::vector<uint8_t> bitmap() {
    std::vector<uint8_t> rows(static_cast<size_t>(kRowBytes) * kHeight, 0);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kRowBytes; ++x)
            if ((y / 40 + x / 12) % 3 == 0 && y % 40 < 30) rows[y * kRowBytes + x] = static_cast<uint8_t>(0xF0 >> (y % 4));
    return rows;
}

// The defaults describe the input RebuildTiffHeader accepts; a test names just the field it
// departs from.
struct TiffOptions {
    uint16_t compression = COMPRESSION_CCITTFAX4;
    bool resolution = true;
    bool rowsPerStrip = true;
    int pages = 1;
};

// Owns one scratch folder for a test. It holds a single in.tif and a single out.tif, so each write
// or open replaces the file of the one before.
class TiffFiles {
public:
    // The process id keeps test processes that run side by side out of each other's folder.
    // Removing first clears what an aborted run with the same id may have left.
    TiffFiles() : folder_(fs::temp_directory_path() / ("tiff_header_" + std::to_string(::getpid()))) {
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    ~TiffFiles() { fs::remove_all(folder_); }

    // A TIFF written by libtiff: the strip first, at offset 8, the directory
    // behind it.
    std::vector<uint8_t> write(const TiffOptions& options) {
        const fs::path path = folder_ / "in.tif";
        // The "l" asks libtiff for little-endian output on any machine; the reader refuses
        // everything that does not begin with "II".
        TIFF* tiff = TIFFOpen(path.c_str(), "wl");
        const std::vector<uint8_t> rows = bitmap();
        for (int page = 0; page < options.pages; ++page) {
            TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
            TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
            TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
            TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
            TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
            TIFFSetField(tiff, TIFFTAG_COMPRESSION, options.compression);
            // The whole image goes into one strip, the form the canonical header describes.
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, kHeight);
            if (options.resolution) {
                // X and Y differ from each other, and the unit differs from the canonical inch, so
                // a swapped or uncopied value would show in the rebuilt file.
                TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 240.0f);
                TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 200.0f);
                TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
            }
            for (uint32_t y = 0; y < kHeight; ++y)
                TIFFWriteScanline(tiff, const_cast<uint8_t*>(rows.data()) + y * kRowBytes, y, 0);
            TIFFWriteDirectory(tiff);
        }
        TIFFClose(tiff);
        std::vector<uint8_t> bytes = read(path);
        // The tag is removed from the finished bytes, because it has to be set while libtiff
        // writes in order to get the single strip.
        if (!options.rowsPerStrip) dropTag(bytes, TIFFTAG_ROWSPERSTRIP);
        return bytes;
    }

    // Opens bytes with libtiff; the caller closes.
    TIFF* open(const uint8_t* data, size_t size) {
        const fs::path path = folder_ / "out.tif";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        return TIFFOpen(path.c_str(), "r");
    }

    static std::vector<uint8_t> read(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // Renumbers a tag of the first directory to an unknown one.
    static void dropTag(std::vector<uint8_t>& bytes, uint16_t tag) {
        // Bytes 4 to 7 of the header hold the offset of the first directory, low byte first. The
        // directory is a 2-byte count followed by 12-byte entries, so entry i starts at ifd + 2 +
        // 12 * i.
        const uint32_t ifd = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | bytes[7] << 24;
        const uint16_t count = static_cast<uint16_t>(bytes[ifd] | bytes[ifd + 1] << 8);
        for (uint16_t i = 0; i < count; ++i) {
            uint8_t* entry = bytes.data() + ifd + 2 + i * 12;
            // Only the number is overwritten; the entry keeps its place, so the count and the
            // offsets stored in the file stay right.
            if ((entry[0] | entry[1] << 8) == tag) entry[0] = entry[1] = 0xFE;  // 65278, ignored by everyone
        }
    }

private:
    fs::path folder_;
};

class TiffHeaderTest : public ::testing::Test {
protected:
    // The logger keeps a pointer to host_, a member of the fixture, so TearDown has to take it
    // back before the fixture is destroyed.
    void SetUp() override { setCallLoggerHost(&host_); }
    void TearDown() override { setCallLoggerHost(nullptr); }

    // Compares the text before the last one, because a refused call logs its entry, then the
    // reason, then one closing text. The size check covers a log too short to have such a text.
    bool lastTextIs(const std::string& text) {
        const auto texts = host_.texts(5);
        return texts.size() >= 2 && texts[texts.size() - 2] == text;
    }

    simhost::RecordingHost host_;
    TiffFiles files_;
};

TEST_F(TiffHeaderTest, Group4TiffBecomesTheCanonicalHeaderAndItsStrip) {
    const std::vector<uint8_t> input = files_.write({});
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    TIFF* original = files_.open(input.data(), input.size());
    ASSERT_NE(original, nullptr);
    ASSERT_TRUE(TIFFGetField(original, TIFFTAG_STRIPOFFSETS, &offsets));
    ASSERT_TRUE(TIFFGetField(original, TIFFTAG_STRIPBYTECOUNTS, &counts));
    // The arrays belong to libtiff and end with TIFFClose, so the values are copied out first. The
    // file also has to be closed before the next open rewrites out.tif.
    const uint64_t stripAt = offsets[0];
    const uint64_t stripLength = counts[0];
    TIFFClose(original);
    ASSERT_EQ(stripAt, 8u);

    KalvueImageUtility utility;
    ASSERT_TRUE(utility.RebuildTiffHeader(input.data(), input.size(), 0));
    // The output is exactly the 256 header bytes and the strip, with nothing after it; the strip's
    // bytes are compared with the input unchanged, not recoded.
    ASSERT_EQ(static_cast<uint64_t>(utility.GetSize()), kCanonTiffHeaderSize + stripLength);
    EXPECT_EQ(std::memcmp(utility.GetData() + kCanonTiffHeaderSize, input.data() + stripAt, stripLength), 0);
    EXPECT_EQ(host_.texts(5).front(), "-> KalvueImageUtility::RebuildTiffHeader(...,...,0)");

    TIFF* rebuilt = files_.open(utility.GetData(), utility.GetSize());
    ASSERT_NE(rebuilt, nullptr);
    uint32_t width = 0, height = 0, rows = 0;
    // The expected photometric value is 0, so the variable starts at 9 to reveal a field that
    // libtiff did not fill in.
    uint16_t compression = 0, unit = 0, photometric = 9;
    float xResolution = 0, yResolution = 0;
    TIFFGetField(rebuilt, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(rebuilt, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(rebuilt, TIFFTAG_ROWSPERSTRIP, &rows);
    TIFFGetField(rebuilt, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(rebuilt, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(rebuilt, TIFFTAG_XRESOLUTION, &xResolution);
    TIFFGetField(rebuilt, TIFFTAG_YRESOLUTION, &yResolution);
    TIFFGetField(rebuilt, TIFFTAG_RESOLUTIONUNIT, &unit);
    ASSERT_TRUE(TIFFGetField(rebuilt, TIFFTAG_STRIPOFFSETS, &offsets));
    ASSERT_TRUE(TIFFGetField(rebuilt, TIFFTAG_STRIPBYTECOUNTS, &counts));
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    EXPECT_EQ(rows, kHeight);
    EXPECT_EQ(compression, COMPRESSION_CCITTFAX4);
    EXPECT_EQ(photometric, PHOTOMETRIC_MINISWHITE);
    EXPECT_EQ(xResolution, 240.0f);
    EXPECT_EQ(yResolution, 200.0f);
    EXPECT_EQ(unit, RESUNIT_CENTIMETER);
    EXPECT_EQ(offsets[0], 256u);
    EXPECT_EQ(counts[0], stripLength);
    const std::vector<uint8_t> expected = bitmap();
    std::vector<uint8_t> row(kRowBytes);
    // Decoding all rows proves more than equal strip bytes: width, height, compression and
    // photometric must fit the strip for the pixels to come out right.
    for (uint32_t y = 0; y < kHeight; ++y) {
        ASSERT_EQ(TIFFReadScanline(rebuilt, row.data(), y, 0), 1);
        ASSERT_EQ(std::memcmp(row.data(), expected.data() + y * kRowBytes, kRowBytes), 0) << y;
    }
    TIFFClose(rebuilt);
}

TEST_F(TiffHeaderTest, AbsentTagsKeepTheCanonicalValues) {
    std::vector<uint8_t> input = files_.write({.resolution = false, .rowsPerStrip = false});
    KalvueImageUtility utility;
    ASSERT_TRUE(utility.RebuildTiffHeader(input.data(), input.size(), 0));
    const uint8_t* h = utility.GetData();
    // Reads a little-endian 32-bit value at a byte offset of the header. Entry i starts at 10 + 12
    // * i with its value 8 bytes in, so RowsPerStrip, entry 9, starts at 118 and its value at 126.
    const auto u32 = [h](size_t at) { return h[at] | h[at + 1] << 8 | h[at + 2] << 16 | static_cast<uint32_t>(h[at + 3]) << 24; };
    EXPECT_EQ(u32(166 + 8), 2u);                  // ResolutionUnit
    EXPECT_EQ(u32(192), 200u);                    // X resolution 200/1
    EXPECT_EQ(u32(196), 1u);
    EXPECT_EQ(u32(208), 200u);                    // Y resolution 200/1
    EXPECT_EQ(u32(212), 1u);
    EXPECT_EQ(u32(118 + 8), kHeight);             // RowsPerStrip from the height
    EXPECT_EQ(u32(82 + 8), 256u);                 // StripOffsets
    EXPECT_EQ(u32(178), 0u);                      // no next directory
    // The Y resolution occupies bytes 208 to 215, so everything from 216 up to the strip at 256 is
    // padding and must be zero.
    EXPECT_EQ(std::vector<uint8_t>(h + 216, h + 256), std::vector<uint8_t>(40, 0));
}

TEST_F(TiffHeaderTest, OnlyTheFirstOfTwoDirectoriesIsUsed) {
    const std::vector<uint8_t> input = files_.write({.pages = 2});
    TIFF_FileReader reader;
    ASSERT_TRUE(reader.Read(input.data(), input.size()));
    EXPECT_EQ(reader.DirectoryCount(), 2u);
    // Numbers start at 1, so with two directories 0 and 3 are the nearest numbers outside the
    // range on either side.
    EXPECT_EQ(reader.GetDirectory(0), nullptr);
    EXPECT_EQ(reader.GetDirectory(3), nullptr);
    KalvueImageUtility utility;
    ASSERT_TRUE(utility.RebuildTiffHeader(input.data(), input.size(), 0));
    // The first page's strip lies at offset 8 of the input, which is where the copied strip must
    // come from.
    EXPECT_EQ(std::memcmp(utility.GetData() + kCanonTiffHeaderSize, input.data() + 8, utility.GetSize() - 256), 0);
}

TEST_F(TiffHeaderTest, RefusalsWriteTheirTextsAndKeepTheOutput) {
    const std::vector<uint8_t> group4 = files_.write({});
    const std::vector<uint8_t> plain = files_.write({.compression = COMPRESSION_NONE});
    KalvueImageUtility utility;
    ASSERT_TRUE(utility.RebuildTiffHeader(group4.data(), group4.size(), 0));
    // One utility serves the whole test. Its size after the successful call is compared again at
    // the end, so a refusal in between that cleared or replaced the output with another length
    // would be noticed.
    const int32_t size = utility.GetSize();

    EXPECT_FALSE(utility.RebuildTiffHeader(plain.data(), plain.size(), 0));
    EXPECT_TRUE(lastTextIs("This image doesn't appear to be Tiff-G4. Returning."));
    EXPECT_FALSE(utility.RebuildTiffHeader(group4.data(), group4.size(), 1));
    EXPECT_TRUE(lastTextIs("Invalid header type. Returning."));
    EXPECT_FALSE(utility.StripTiffHeaderFromJpeg(group4.data(), group4.size()));
    EXPECT_TRUE(lastTextIs("This image doesn't appear to be JPEG. Returning."));
    // Each case starts from a fresh copy of the good file with one tag removed, so the logged text
    // can only come from that tag.
    std::vector<uint8_t> noCompression = group4;
    TiffFiles::dropTag(noCompression, TIFFTAG_COMPRESSION);
    EXPECT_FALSE(utility.RebuildTiffHeader(noCompression.data(), noCompression.size(), 0));
    EXPECT_TRUE(lastTextIs("Compression Tag not found. Returning."));
    std::vector<uint8_t> noOffset = group4;
    TiffFiles::dropTag(noOffset, TIFFTAG_STRIPOFFSETS);
    EXPECT_FALSE(utility.RebuildTiffHeader(noOffset.data(), noOffset.size(), 0));
    EXPECT_TRUE(lastTextIs("Offset Tag not found. Returning."));
    std::vector<uint8_t> noLength = group4;
    TiffFiles::dropTag(noLength, TIFFTAG_STRIPBYTECOUNTS);
    EXPECT_FALSE(utility.RebuildTiffHeader(noLength.data(), noLength.size(), 0));
    EXPECT_TRUE(lastTextIs("Strip length Tag not found. Returning."));
    std::vector<uint8_t> bigEndian = group4;
    // Only the byte order mark changes; the rest stays little-endian, which is enough because the
    // mark is what the reader refuses.
    bigEndian[0] = bigEndian[1] = 'M';
    EXPECT_FALSE(utility.RebuildTiffHeader(bigEndian.data(), bigEndian.size(), 0));
    EXPECT_TRUE(lastTextIs("ReadFailed. Returning."));
    EXPECT_EQ(utility.GetSize(), size);
}

// A JPEG-in-TIFF whose directory holds the JPEG interchange tags and, in
// front of them, strip tags that point elsewhere.
std::vector<uint8_t> jpegInTiff(const std::vector<uint8_t>& jpeg, uint16_t compression, uint32_t nextDirectory = 0) {
    std::vector<uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const struct {
        uint16_t tag, type;
        uint32_t value;
    } entries[] = {
        {256, 4, 64}, {257, 4, 48}, {259, 3, compression}, {273, 4, 0}, {279, 4, 16}, {513, 4, 0}, {514, 4, 0},
    };
    const uint32_t count = std::size(entries);
    // With 7 entries the data starts at 8 + 2 + 84 + 4 = 98: header, count, entries,
    // next-directory offset. The 16 filler bytes lie there and the JPEG follows at 114.
    const uint32_t dataAt = 8 + 2 + count * 12 + 4;
    const auto put = [&out](uint32_t v, int bytes) {
        // Appends the low bytes of v first; put(259, 2) gives 0x03 0x01. A SHORT value written as
        // 4 bytes this way still has its number in the first two, where a reader expects it.
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(count, 2);
    for (const auto& e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(1, 4);
        uint32_t value = e.value;
        // These three values depend on the layout or the stream, so the table holds 0 for them and
        // they are filled in here.
        if (e.tag == 273) value = dataAt;
        if (e.tag == 513) value = dataAt + 16;
        if (e.tag == 514) value = static_cast<uint32_t>(jpeg.size());
        put(value, 4);
    }
    put(nextDirectory, 4);
    out.insert(out.end(), 16, 0x11);
    out.insert(out.end(), jpeg.begin(), jpeg.end());
    return out;
}

// The pixel pattern runs through changing grey values, so the encoder gets real content rather
// than a flat image.
std::vector<uint8_t> smallJpeg() {
    std::vector<uint8_t> pixels(64 * 48);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
    CxImage image(64, 48, std::move(pixels), 200);
    std::vector<uint8_t> jpeg;
    image.Encode(jpeg, kCxFormatJpeg);
    return jpeg;
}

TEST_F(TiffHeaderTest, JpegInTiffYieldsTheInterchangeBytes) {
    const std::vector<uint8_t> jpeg = smallJpeg();
    for (const uint16_t compression : {5, 6, 7}) {
        const std::vector<uint8_t> input = jpegInTiff(jpeg, compression);
        KalvueImageUtility utility;
        ASSERT_TRUE(utility.StripTiffHeaderFromJpeg(input.data(), input.size())) << compression;
        // Equality with the JPEG shows that the interchange tags were followed: the strip tags
        // lead to the 16 filler bytes instead.
        EXPECT_EQ(std::vector<uint8_t>(utility.GetData(), utility.GetData() + utility.GetSize()), jpeg);
        CxImage decoded;
        ASSERT_TRUE(decoded.Decode(utility.GetData(), utility.GetSize(), kCxFormatJpeg));
        EXPECT_EQ(decoded.GetWidth(), 64u);
    }
    // Compression 7 and the tags are acceptable here, so the refusal has to come from looking at
    // the stream itself.
    const std::vector<uint8_t> notJpeg = jpegInTiff(std::vector<uint8_t>(100, 0x42), 7);
    KalvueImageUtility utility;
    EXPECT_FALSE(utility.StripTiffHeaderFromJpeg(notJpeg.data(), notJpeg.size()));
    EXPECT_TRUE(lastTextIs("The strip is not a JPEG stream. Returning."));
}

TEST_F(TiffHeaderTest, CutInputsAndLoopingChainsAreRefusedWithoutReadingOutside) {
    const std::vector<uint8_t> group4 = files_.write({});
    const std::vector<uint8_t> jpeg = jpegInTiff(smallJpeg(), 7);
    KalvueImageUtility utility;
    // The directory lies behind the strip, so each shorter length loses at least part of the
    // directory or of its values and must be refused.
    for (size_t length = 0; length < group4.size(); ++length) {
        // An exact copy, so that AddressSanitizer sees any read past its end.
        const std::vector<uint8_t> cut(group4.begin(), group4.begin() + static_cast<std::ptrdiff_t>(length));
        // Clearing before the call makes the three texts those of this call alone: entry, reason
        // and closing.
        host_.clear();
        ASSERT_FALSE(utility.RebuildTiffHeader(cut.data(), cut.size(), 0)) << length;
        ASSERT_EQ(host_.texts(5).size(), 3u) << length;
    }
    // Here the JPEG comes last, so the longer cuts keep a whole directory and test the stream's
    // end against the input's length instead.
    for (size_t length = 0; length < jpeg.size(); ++length) {
        const std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(length));
        host_.clear();
        ASSERT_FALSE(utility.StripTiffHeaderFromJpeg(cut.data(), cut.size())) << length;
        ASSERT_EQ(host_.texts(5).size(), 3u) << length;
    }
    // The next-directory offset 8 is the directory's own position, so the chain would never end if
    // visited offsets were not remembered.
    const std::vector<uint8_t> looping = jpegInTiff(smallJpeg(), 7, 8);
    EXPECT_FALSE(utility.StripTiffHeaderFromJpeg(looping.data(), looping.size()));
    EXPECT_TRUE(lastTextIs("ReadFailed. Returning."));
    TIFF_FileReader reader;
    EXPECT_FALSE(reader.Read(looping.data(), looping.size()));
    EXPECT_FALSE(reader.Errors().empty());
}

TEST(CanonTiffHeaderMakerTest, NewMakerHoldsTheCanonicalDefaults) {
    CanonTiffHeaderMaker maker;
    const auto& h = maker.GetHeader();
    const uint8_t start[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 14, 0};
    EXPECT_EQ(std::memcmp(h.data(), start, sizeof start), 0);
    const uint16_t tags[] = {254, 256, 257, 258, 259, 262, 273, 274, 277, 278, 279, 282, 283, 296};
    // The rational entries hold offsets, 192 and 208, not values. The strip offset is 256,
    // directly behind the header.
    const uint32_t values[] = {0, 0, 0, 1, 4, 0, 256, 1, 1, 0, 0, 192, 208, 2};
    for (size_t i = 0; i < 14; ++i) {
        const uint8_t* e = h.data() + 10 + i * 12;
        EXPECT_EQ(e[0] | e[1] << 8, tags[i]) << i;
        EXPECT_EQ(e[4], 1) << i;
        EXPECT_EQ(static_cast<uint32_t>(e[8] | e[9] << 8 | e[10] << 16 | e[11] << 24), values[i]) << i;
    }
    maker.SetPhotometric(true);
    // Compression is a SHORT, so just the low 16 bits may be stored. 0x10004 is 04 00 01 00 in
    // bytes; the third byte has to stay 0 instead of 1. The reference h shows the change without
    // fetching the header again.
    maker.SetCompression(0x10004);
    EXPECT_EQ(h[70 + 8], 1);
    EXPECT_EQ(h[58 + 8], 4);
    EXPECT_EQ(h[58 + 10], 0);
}

}  // namespace
