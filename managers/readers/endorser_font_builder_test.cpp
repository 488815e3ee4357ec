/*
 * Checks the font builder against the shipped font files, and checks those files through the
 * renderer that loads them. The first test rebuilds each font and compares bytes, the second loads
 * the files and compares their ink, and the third gives the builder a font path that does not
 * exist.
 */
#include "managers/readers/endorser_font_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "managers/readers/endorser_render.h"

namespace kvmgr {
namespace {

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// When this fails, change the builder on purpose and run
//   build/bin/make_endorser_fonts managers/resources
TEST(EndorserFontBuilder, TheShippedFontsAreTheBuildersOutput) {
    for (const BitmapFontSource& source : kBuiltInBitmapFonts) {
        const std::vector<uint8_t> built =
            BuildBitmapFont(std::string(ZQ_DEJAVU_DIR) + "/" + source.trueTypeFile, source.weight);
        ASSERT_EQ(built.size(), kProportionalFontFileSize) << source.fileName;
        // An absent resource file reads as an empty vector, so it fails here too, because the
        // built size has just been asserted.
        EXPECT_TRUE(built == readFile(std::filesystem::path(ZQ_RESOURCE_DIR) / source.fileName)) << source.fileName;
    }
}

TEST(EndorserFontBuilder, TheWeightsDifferInInkAndTheyPrimeAlike) {
    std::array<int32_t, 3> ink{};
    for (std::size_t i = 0; i < 3; ++i) {
        EndorserRenderer renderer;
        ASSERT_TRUE(renderer.LoadEndorserFont(std::string(ZQ_RESOURCE_DIR) + "/" + kBuiltInBitmapFonts[i].fileName, "", 1));
        for (char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")) ink[i] += renderer.glyph(c).inkDots;
        // The priming cell must hold 640 ink dots in each weight, so the ink it lays down does not
        // depend on the font.
        EXPECT_EQ(renderer.glyph(127).inkDots, 8 * 80);
        EXPECT_EQ(renderer.glyph(127).advance, 16);
        EXPECT_EQ(renderer.glyph(' ').inkDots, 0);
    }
    EXPECT_GT(ink[1], ink[0]) << "enhanced is bolder";
    EXPECT_LT(ink[2], ink[0]) << "economy saves ink";
}

TEST(EndorserFontBuilder, AFontThatCannotBeRenderedBuildsNothing) {
    EXPECT_TRUE(BuildBitmapFont("/nonexistent.ttf", BitmapFontWeight::Normal).empty());
}

}  // namespace
}  // namespace kvmgr
