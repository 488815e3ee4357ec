// The stored image headers, read back by libtiff per kind, and the private
// tags of the network form.
#include "managers/storage/tiff_headers.h"

#include <map>

#include "managers/storage/testing/storage_fixture.h"

namespace storage {
namespace {

using namespace storage::testing;

struct Tag {
    uint16_t type;
    uint32_t count;
    uint32_t value;
};
std::map<uint16_t, Tag> directory(const uint8_t* bytes, uint32_t offset) {
    std::map<uint16_t, Tag> tags;
    uint16_t count;
    std::memcpy(&count, bytes + offset, 2);
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* e = bytes + offset + 2 + 12 * i;
        uint16_t tag, type;
        uint32_t n, value;
        std::memcpy(&tag, e, 2);
        std::memcpy(&type, e + 2, 2);
        std::memcpy(&n, e + 4, 4);
        std::memcpy(&value, e + 8, 4);
        if (type == 3 && n == 1) value &= 0xFFFF;
        if (type == 1 && n == 1) value &= 0xFF;
        tags[tag] = {type, n, value};
    }
    return tags;
}

class TiffHeaderTest : public StorageFixture {};

TEST_F(TiffHeaderTest, EachKindReadsBackWithLibtiff) {
    struct Case {
        uint16_t kind;
        size_t tagCount;
        uint16_t compression, photometric, bits, samples;
        float resolution;
    };
    const Case cases[] = {
        {1, 14, COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK, 1, 1, 200},
        {2, 12, COMPRESSION_CCITTFAX3, PHOTOMETRIC_MINISWHITE, 1, 1, 200},
        {3, 12, COMPRESSION_CCITTFAX3, PHOTOMETRIC_MINISWHITE, 1, 1, 200},
        {4, 12, COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 1, 1, 200},
        {5, 19, COMPRESSION_OJPEG, PHOTOMETRIC_MINISBLACK, 8, 1, 200},
        {6, 19, COMPRESSION_OJPEG, PHOTOMETRIC_MINISBLACK, 8, 1, 100},
        {8, 21, COMPRESSION_OJPEG, PHOTOMETRIC_YCBCR, 8, 3, 200},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> image;
        uint16_t width = 64, height = 32;
        if (c.kind >= 5)
            image = makeJpeg(width, height, c.kind == 8 ? 3 : 1);
        else if (c.kind == 4)
            image = makeG4(root_ + "/g4.tif", width, height);
        else
            image.assign(static_cast<size_t>(width / 8 * height), 0x5A);
        std::vector<uint8_t> part(kTiffHeaderBytes);
        TiffImageInfo info{.width = width, .height = height, .data = image.data(),
                           .length = static_cast<uint32_t>(image.size())};
        buildTiffHeader({.kind = c.kind, .resolution = 200}, info, part.data());
        EXPECT_EQ(directory(part.data(), 48).size(), c.tagCount) << c.kind;
        part.insert(part.end(), image.begin(), image.end());
        TiffPart tiff(root_ + "/part.tif", part, 0, static_cast<uint32_t>(part.size()));
        ASSERT_NE(tiff.tif, nullptr) << c.kind;
        EXPECT_EQ(tiff.u32(TIFFTAG_IMAGEWIDTH), width) << c.kind;
        EXPECT_EQ(tiff.u32(TIFFTAG_IMAGELENGTH), height) << c.kind;
        EXPECT_EQ(tiff.u16(TIFFTAG_COMPRESSION), c.compression) << c.kind;
        EXPECT_EQ(tiff.u16(TIFFTAG_PHOTOMETRIC), c.photometric) << c.kind;
        EXPECT_EQ(tiff.u16(TIFFTAG_BITSPERSAMPLE), c.bits) << c.kind;
        EXPECT_EQ(tiff.u16(TIFFTAG_SAMPLESPERPIXEL), c.samples) << c.kind;
        EXPECT_FLOAT_EQ(tiff.f(TIFFTAG_XRESOLUTION), c.resolution) << c.kind;
        EXPECT_FLOAT_EQ(tiff.f(TIFFTAG_YRESOLUTION), c.resolution) << c.kind;
        uint64_t* offsets = nullptr;
        ASSERT_TRUE(TIFFGetField(tiff.tif, TIFFTAG_STRIPOFFSETS, &offsets));
        EXPECT_EQ(offsets[0], kTiffHeaderBytes) << c.kind;
        if (c.kind >= 5) {
            std::vector<uint32_t> rgba(static_cast<size_t>(width * height));
            EXPECT_EQ(TIFFReadRGBAImageOriented(tiff.tif, width, height, rgba.data(), ORIENTATION_TOPLEFT, 0), 1)
                << c.kind;
            // The table tags point at the stream's own tables.
            const auto tags = directory(part.data(), 48);
            const uint32_t q = tags.at(519).count == 1 ? tags.at(519).value
                                                       : at<uint32_t>(part, tags.at(519).value);
            const JpegTables found = scanJpegTables(image.data(), image.size());
            EXPECT_EQ(q, kTiffHeaderBytes + static_cast<uint32_t>(found.quantization[0])) << c.kind;
        }
    }
}

TEST_F(TiffHeaderTest, PrivateTagsOfTheNetworkForm) {
    const auto image = makeJpeg(16, 16);
    TiffImageInfo info{.width = 16, .height = 16, .data = image.data(),
                       .length = static_cast<uint32_t>(image.size()), .documentType = 42};
    std::vector<uint8_t> plain(kTiffHeaderBytes), tagged(kTiffHeaderBytes);
    buildTiffHeader({.kind = 4, .resolution = 240}, info, plain.data());
    EXPECT_EQ(directory(plain.data(), 48).count(33885), 0u);
    buildTiffHeader({.kind = 4, .resolution = 240, .privateTags = true, .documentTypeTag = true}, info, tagged.data());
    const auto tags = directory(tagged.data(), 48);
    ASSERT_EQ(tags.count(33885), 1u);
    ASSERT_EQ(tags.count(50701), 1u);
    const auto privateIfd = directory(tagged.data(), tags.at(33885).value);
    ASSERT_EQ(privateIfd.size(), 1u);
    EXPECT_EQ(privateIfd.at(1039).value, 0u);
    const auto docType = directory(tagged.data(), tags.at(50701).value);
    EXPECT_EQ(docType.at(1280).value, 42u);
    EXPECT_LT(tags.at(50701).value + 18, kTiffHeaderBytes);
}

TEST_F(TiffHeaderTest, SigningTagsPointPastTheImage) {
    const std::vector<uint8_t> image(1001, 0x11);
    TiffImageInfo info{.width = 8, .height = 8, .data = image.data(), .length = 1001, .signatureLength = 71,
                       .certificateLength = 500, .certificateInfo = 9};
    const char name[] = "SEVENTEEN-CHARSXY";  // 17 characters, no NUL inside the field
    std::memcpy(info.names[0].data(), name, 17);
    std::vector<uint8_t> header(kTiffHeaderBytesLarge);
    buildTiffHeader({.kind = 4, .resolution = 200, .headerSize = kTiffHeaderBytesLarge, .privateTags = true,
                     .signing = true},
                    info, header.data());
    const auto tags = directory(header.data(), 48);
    const auto priv = directory(header.data(), tags.at(33885).value);
    EXPECT_EQ(priv.size(), 11u);
    EXPECT_EQ(priv.at(1039).value, 1u);
    EXPECT_EQ(priv.at(1045).count, 71u);
    EXPECT_EQ(priv.at(1045).value, 1024u + 1001 + 1);
    EXPECT_EQ(priv.at(1046).value, 1025u);
    EXPECT_EQ(priv.at(1047).value, 1001u);
    EXPECT_EQ(priv.at(1048).value, 9u);
    EXPECT_EQ(priv.at(1049).value, 1024u + 1002 + 72);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&header[priv.at(1040).value]), 17), name);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&header[priv.at(1041).value]), 17), std::string(17, ' '));
}

TEST(JpegTableScan, StaysInsideTheStream) {
    const auto image = makeJpeg(16, 16);
    for (size_t cut : {size_t{0}, size_t{3}, size_t{10}, size_t{25}, image.size() / 2}) {
        const JpegTables t = scanJpegTables(image.data(), cut);
        for (int32_t q : t.quantization) EXPECT_LT(q, static_cast<int32_t>(cut));
    }
    std::vector<uint8_t> lying = image;
    lying[4] = 0xFF;  // the first segment claims to run past the end
    lying[5] = 0xFF;
    const JpegTables t = scanJpegTables(lying.data(), lying.size());
    EXPECT_EQ(t.quantization[0], -1);
    // Tables their segments cut short: a quantization table of one byte, a
    // Huffman table whose counts promise more values than the segment holds.
    const std::vector<uint8_t> shortTables{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x03, 0x00, 0xFF, 0xC4, 0x00, 0x13,
                                           0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    const JpegTables cut = scanJpegTables(shortTables.data(), shortTables.size());
    EXPECT_EQ(cut.quantization[0], -1);
    EXPECT_EQ(cut.ac[0], -1);
}

}  // namespace
}  // namespace storage
