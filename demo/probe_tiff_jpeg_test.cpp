#include "demo/options_form.h"

#include <gtest/gtest.h>

#include <vector>

#include <QBuffer>
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include "demo/testing/demo_test_support.h"

namespace {

// A little-endian TIFF of one directory with a strip-offsets entry, the
// strip holding the given bytes.
std::vector<uint8_t> tiffWithStrip(const std::vector<uint8_t>& strip, uint32_t stripOffsetOverride = 1) {
    std::vector<uint8_t> file = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto put16 = [&](uint16_t v) { file.push_back(v & 0xFF), file.push_back(v >> 8); };
    const auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put16(2);
    put16(256), put16(4), put32(1), put32(16);           // ImageWidth
    const uint32_t stripOffset = 8 + 2 + 2 * 12 + 4;
    put16(273), put16(4), put32(1), put32(stripOffsetOverride == 1 ? stripOffset : stripOffsetOverride);
    put32(0);
    file.insert(file.end(), strip.begin(), strip.end());
    return file;
}

// The smallest JPEG a decoder takes: 8 x 8 grey, from Qt's own encoder.
std::vector<uint8_t> smallJpeg() {
    QImage image(8, 8, QImage::Format_Grayscale8);
    image.fill(128);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return {bytes.begin(), bytes.end()};
}

TEST(ProbeTiffJpeg, FindsAJpegStripAndNeverReadsOutsideTheImage) {
    demo_testing::application();
    const std::vector<uint8_t> jpeg = smallJpeg();
    std::vector<uint8_t> good = tiffWithStrip(jpeg);
    uint32_t offset = 99;
    EXPECT_TRUE(ProbeTiffJpeg(nullptr, good.data(), good.size(), &offset));
    EXPECT_EQ(offset, 38u);
    QPixmap pixmap;
    EXPECT_TRUE(ProbeTiffJpeg(&pixmap, good.data(), good.size(), nullptr));
    EXPECT_EQ(pixmap.size(), QSize(8, 8));

    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        uint32_t expectedOffset;
    };
    std::vector<uint8_t> bigEndian = good;
    bigEndian[0] = bigEndian[1] = 'M';
    bigEndian[2] = 0, bigEndian[3] = 42;
    std::vector<uint8_t> directoryPastEnd = good;
    directoryPastEnd[4] = 0xF0;
    std::vector<uint8_t> truncatedEntries(good.begin(), good.begin() + 20);
    const Case cases[] = {
        {"strip offset 0", tiffWithStrip(jpeg, 0), 0},
        {"strip not JPEG", tiffWithStrip({0x00, 0x11, 0x22}), 0},
        {"big-endian", bigEndian, 99},
        {"directory past the end", directoryPastEnd, 99},
        {"entries past the end", truncatedEntries, 99},
        {"strip offset past the end", tiffWithStrip(jpeg, 100000), 0},
        {"strip offset at the last byte", tiffWithStrip({0xFF}, 38), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of exactly the image's size, so reading past it is caught.
        std::vector<uint8_t> exact(c.image);
        exact.shrink_to_fit();
        uint32_t out = 99;
        EXPECT_FALSE(ProbeTiffJpeg(nullptr, exact.data(), exact.size(), &out));
        EXPECT_EQ(out, c.expectedOffset);
    }
}

TEST(HideUnlessEngineering, HidesOutsideTheEngineeringModeAndSaysSo) {
    demo_testing::application();
    QWidget parent;
    QWidget* shown = new QWidget(&parent);
    QWidget* hidden = new QWidget(&parent);
    hidden->setObjectName("btnTestStrings");
    demo_testing::LogCapture log;
    HideUnlessEngineering(shown, kModeEngineering);
    HideUnlessEngineering(hidden, kModeDemoOrSales);
    EXPECT_FALSE(shown->isHidden());
    EXPECT_TRUE(hidden->isHidden());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Setting widget btnTestStrings visible to 0"});
}

}  // namespace
