// The shipped template file is what the font tool builds, and the decoder
// refuses template files it cannot read whole.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

#include "managers/readers/micr_decoder.h"
#include "managers/readers/micr_font_builder.h"

namespace kvmgr::readers {
namespace {

std::vector<uint8_t> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MicrFontTest, ShippedFileIsRebuiltByteForByte) {
    const auto shipped = readFile(RESOURCES_DIR "/MICRFONT.FON");
    const auto built = BuildMicrFont();
    ASSERT_EQ(built.size(), kMicrFontShippedBytes);
    EXPECT_TRUE(shipped == built) << "run make_micr_font managers/resources/MICRFONT.FON";
}

TEST(MicrFontTest, LayoutHoldsTheSlotsShiftsAndFeatureCodes) {
    MicrFont font;
    ASSERT_EQ(ParseMicrFont(BuildMicrFont(), font), "");
    const std::vector<uint8_t> slots{'0', '0', 0xFF, 0xFF, '1', '2', '3', '3', '4', '5',
                                     '6', '7', '8', '8', '9', 0x96, 0x97, 0x98, 0x99, 0xFF};
    EXPECT_EQ(std::vector<uint8_t>(font.slotCodes.begin(), font.slotCodes.end()), slots);
    const std::vector<int16_t> shifts{-3, -2, -2, -1, -1, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 4};
    EXPECT_EQ(std::vector<int16_t>(font.shifts.begin(), font.shifts.end()), shifts);
    const std::vector<uint8_t> codes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0x96, 0x97,
                                     0x98, 0x99, '9', '6', '0', '0', '6', '4', '7', 0x97, 0x96};
    for (std::size_t e = 0; e < font.features.size(); ++e) {
        const FeatureEntry& entry = font.features[e];
        if (e < codes.size()) {
            EXPECT_EQ(entry.code, codes[e]) << e;
            EXPECT_TRUE(entry.maxCost == 70 || entry.maxCost == 79 || entry.maxCost == 88) << e;
            EXPECT_GE(entry.minWidth, 20) << e;
            EXPECT_LE(entry.minWidth, 40) << e;
            EXPECT_GT(entry.positives, 0) << e;
        } else {
            EXPECT_EQ(entry.code, kEmptySlot) << e;
        }
    }
    // Every filled template variant has the stored norm.
    for (const auto& variant : font.templates)
        for (int s = 0; s < kTemplateSlots; ++s) {
            if (font.slotCodes[static_cast<std::size_t>(s)] == kEmptySlot) continue;
            double energy = 0;
            for (int16_t v : variant[static_cast<std::size_t>(s)]) energy += double(v) * v;
            EXPECT_NEAR(std::sqrt(energy), kTemplateNorm, 40) << s;
        }
}

TEST(MicrFontTest, ShortFileIsRefusedAndLeavesNoTemplates) {
    auto font = BuildMicrFont();
    MicrDecoder decoder;
    font.resize(kMicrFontLayoutBytes - 1);
    EXPECT_NE(decoder.LoadMicrFont(font, {kMicrModeE13b, 96, 0}), "");
    EXPECT_FALSE(decoder.fontLoaded());
    font.resize(kMicrFontLayoutBytes);
    EXPECT_EQ(decoder.LoadMicrFont(font, {kMicrModeE13b, 96, 0}), "");
    EXPECT_TRUE(decoder.fontLoaded());
}

TEST(MicrFontTest, AShiftPastFifteenBitsIsRefusedAndLeavesNoTemplates) {
    struct Case {
        int16_t shift;
        bool taken;
    };
    for (const Case c : {Case{15, true}, Case{-15, true}, Case{16, false}, Case{-16, false}, Case{255, false},
                         Case{-32768, false}}) {
        auto font = BuildMicrFont();
        font[kMicrFontShiftTableAt + 2 * 7] = static_cast<uint8_t>(static_cast<uint16_t>(c.shift) >> 8);
        font[kMicrFontShiftTableAt + 2 * 7 + 1] = static_cast<uint8_t>(c.shift);
        MicrDecoder decoder;
        EXPECT_EQ(decoder.LoadMicrFont(font, {kMicrModeE13b, 96, 0}).empty(), c.taken) << c.shift;
        EXPECT_EQ(decoder.fontLoaded(), c.taken) << c.shift;
    }
}

}  // namespace
}  // namespace kvmgr::readers
