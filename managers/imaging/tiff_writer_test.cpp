#include <gtest/gtest.h>

#include <vector>

#include "managers/imaging/doc_image.h"
#include "managers/imaging/rendition_test_support.h"

namespace kvmgr {
namespace {

using testing::TiffEntry;

std::unique_ptr<CDocImage> emptyImage() {
    bool ok = false;
    auto image = std::make_unique<CDocImage>(true, true, 200, 256, 64, 1.0, false, 0, &ok);
    EXPECT_TRUE(ok);
    return image;
}

// The header area after BuildTiffHeader and WrapTiff of a stream with no tables.
std::vector<uint8_t> header(uint16_t kind, uint32_t width, uint32_t height, uint32_t length) {
    auto image = emptyImage();
    image->BuildTiffHeader(kind, 240);
    image->codedWidth = width;
    image->codedHeight = height;
    const std::vector<uint8_t> stream(length, 0);
    image->WrapTiff(length, kind == kTiffGroup4 ? kTiffCodecGroup4 : kTiffCodecJpeg, 240, stream.data());
    return {image->tiffHeaderArea(), image->tiffHeaderArea() + 512};
}

TEST(RenditionTiff, HeadersOfTheThreeKindsAsLaidDown) {
    struct Case {
        uint16_t kind;
        std::vector<TiffEntry> entries;
        std::size_t zeroFrom;
    };
    // Width 1700, height 800, 5000 bytes; a stream with no tables points them at 512.
    const Case cases[] = {
        {kTiffGroup4,
         {{256, 4, 1, 1700}, {257, 4, 1, 800}, {259, 3, 1, 4}, {262, 3, 1, 0}, {266, 3, 1, 1},
          {273, 4, 1, 512}, {278, 4, 1, 800}, {279, 4, 1, 5000}, {282, 5, 1, 8}, {283, 5, 1, 16},
          {293, 4, 1, 0}, {296, 3, 1, 2}},
         198},
        {kTiffGreyJpeg,
         {{256, 4, 1, 1700}, {257, 4, 1, 800}, {258, 3, 1, 8}, {259, 3, 1, 6}, {262, 3, 1, 1},
          {266, 3, 1, 1}, {273, 4, 1, 512}, {278, 4, 1, 800}, {279, 4, 1, 5000}, {282, 5, 1, 8},
          {283, 5, 1, 16}, {296, 3, 1, 2}, {512, 3, 1, 1}, {513, 4, 1, 512}, {514, 4, 1, 5000},
          {515, 3, 1, 213}, {519, 4, 1, 512}, {520, 4, 1, 512}, {521, 4, 1, 512}},
         282},
        {kTiffColourJpeg,
         {{256, 4, 1, 1700}, {257, 4, 1, 800}, {258, 3, 3, 306}, {259, 3, 1, 6}, {262, 3, 1, 6},
          {266, 3, 1, 1}, {273, 4, 1, 512}, {274, 3, 1, 1}, {277, 3, 1, 3}, {278, 4, 1, 800},
          {279, 4, 1, 5000}, {282, 5, 1, 8}, {283, 5, 1, 16}, {296, 3, 1, 2}, {512, 3, 1, 1},
          {513, 4, 1, 512}, {514, 4, 1, 5000}, {515, 3, 1, 213}, {519, 4, 1, 512}, {520, 4, 1, 512},
          {521, 4, 1, 512}},
         348},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::vector<uint8_t> h = header(c.kind, 1700, 800, 5000);
        EXPECT_EQ((std::vector<uint8_t>(h.begin(), h.begin() + 8)),
                  (std::vector<uint8_t>{'I', 'I', 42, 0, 48, 0, 0, 0}));
        EXPECT_EQ(testing::le32(&h[8]), 240u);
        EXPECT_EQ(testing::le32(&h[12]), 1u);
        EXPECT_EQ(testing::le32(&h[16]), 240u);
        EXPECT_EQ(testing::le32(&h[20]), 1u);
        EXPECT_EQ(testing::directory(h.data()), c.entries);
        const std::size_t directoryEnd = 50 + 12 * c.entries.size();
        EXPECT_EQ(testing::le32(&h[directoryEnd]), 0u) << "no further directory";
        for (std::size_t i = 24; i < 48; ++i) ASSERT_EQ(h[i], 0) << i;
        for (std::size_t i = c.zeroFrom; i < 512; ++i) ASSERT_EQ(h[i], 0) << i;
        if (c.kind == kTiffColourJpeg) {
            for (int i = 0; i < 3; ++i) EXPECT_EQ(testing::le16(&h[306 + 2 * i]), 8);
        }
    }
}

TEST(RenditionTiff, TiffdumpReadsEachKind) {
    if (!testing::toolPresent("tiffdump")) GTEST_SKIP() << "tiffdump (libtiff-tools) is not installed";
    struct Case {
        uint16_t kind;
        int entries;
    };
    for (const Case& c : {Case{kTiffGroup4, 12}, Case{kTiffGreyJpeg, 19}, Case{kTiffColourJpeg, 21}}) {
        std::vector<uint8_t> file = header(c.kind, 16, 2, 4);
        file.insert(file.end(), {0x80, 0x08, 0x00, 0x80});
        const testing::TempFile tiff(file);
        const std::string dump = testing::run("tiffdump " + tiff.path() + " 2>&1");
        EXPECT_NE(dump.find("Directory 0: offset 48 (0x30) next 0 (0)"), std::string::npos) << dump;
        // One line per entry: "Name (tag) TYPE (type) count<values>".
        int entries = 0;
        for (std::size_t at = dump.find(") 1<"); at != std::string::npos; at = dump.find(") 1<", at + 1)) ++entries;
        for (std::size_t at = dump.find(") 3<"); at != std::string::npos; at = dump.find(") 3<", at + 1)) ++entries;
        EXPECT_EQ(entries, c.entries) << dump;
        EXPECT_EQ(dump.find("rror"), std::string::npos) << dump;
    }
}

TEST(RenditionTiff, TablePositionsFromTheStream) {
    auto image = emptyImage();
    struct Case {
        const char* what;
        uint16_t kind;
        std::vector<uint8_t> stream;
        uint32_t qCount, qValue;
    };
    std::vector<uint8_t> oneTable(100, 0);
    oneTable[20] = 0xFF;
    oneTable[21] = 0xDB;
    std::vector<uint8_t> none(100, 0);
    // Two tables with the same identifier: the later one counts, and with two
    // markers the frame decides; a grey frame gives the first table found.
    std::vector<uint8_t> twoGrey(100, 0);
    twoGrey[10] = 0xFF, twoGrey[11] = 0xDB, twoGrey[14] = 0x00;
    twoGrey[40] = 0xFF, twoGrey[41] = 0xDB, twoGrey[44] = 0x01;
    twoGrey[60] = 0xFF, twoGrey[61] = 0xC0, twoGrey[69] = 1;
    const Case cases[] = {
        {"first DQT at 20", kTiffGreyJpeg, oneTable, 1, 537},
        {"no markers", kTiffGreyJpeg, none, 1, 512},
        {"two tables, one component", kTiffGreyJpeg, twoGrey, 1, 527},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        image->BuildTiffHeader(c.kind, 200);
        image->codedWidth = 8;
        image->codedHeight = 8;
        image->WrapTiff(static_cast<uint32_t>(c.stream.size()), kTiffCodecJpeg, 200, c.stream.data());
        bool found = false;
        for (const TiffEntry& e : testing::directory(image->tiffHeaderArea()))
            if (e.tag == 519) {
                found = true;
                EXPECT_EQ(e.count, c.qCount);
                EXPECT_EQ(e.value, c.qValue);
            }
        EXPECT_TRUE(found);
    }
}

}  // namespace
}  // namespace kvmgr
