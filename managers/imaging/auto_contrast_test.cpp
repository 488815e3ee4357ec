#include "managers/imaging/auto_contrast.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "managers/imaging/doc_image.h"
#include "platform/debug_output.h"

namespace kvmgr {
namespace {

struct ContrastBuilt {
    std::vector<uint8_t> table = std::vector<uint8_t>(256);
    std::vector<int32_t> histogram = std::vector<int32_t>(256);
    AutoContrastPoints points;
};

ContrastBuilt build(const std::vector<uint8_t>& pixels, int32_t w, int32_t h) {
    ContrastBuilt b;
    b.points = BuildAutoContrastTable(pixels.data(), w, h, b.table.data(), b.histogram.data());
    return b;
}

// A cheque-like plane: dark ink on paper of the given brightness, with noise.
std::vector<uint8_t> paperPlane(int32_t w, int32_t h, int paper, int spread, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, spread);
    std::vector<uint8_t> p(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < p.size(); ++i) {
        const int base = (i % 17 == 0) ? 40 : paper;
        p[i] = static_cast<uint8_t>(std::clamp(static_cast<int>(base + noise(rng)), 0, 255));
    }
    return p;
}

TEST(AutoContrast, BlackPointIsSixteenOrTwenty) {
    std::mt19937 rng(11);
    std::vector<std::vector<uint8_t>> planes = {
        std::vector<uint8_t>(100 * 100, 0),   std::vector<uint8_t>(100 * 100, 12), std::vector<uint8_t>(100 * 100, 128),
        std::vector<uint8_t>(100 * 100, 255), paperPlane(100, 100, 200, 10, 1), paperPlane(100, 100, 150, 30, 2),
        std::vector<uint8_t>(3 * 3, 90),
    };
    std::vector<uint8_t> noise(100 * 100);
    for (auto& v : noise) v = static_cast<uint8_t>(rng());
    planes.push_back(noise);
    for (std::size_t i = 0; i < planes.size(); ++i) {
        const int32_t side = planes[i].size() == 9 ? 3 : 100;
        const auto b = build(planes[i], side, side);
        EXPECT_TRUE(b.points.black == 16 || b.points.black == 20) << i << ": " << b.points.black;
        // The table never darkens as the input brightens.
        for (int k = 1; k < 256; ++k) ASSERT_GE(b.table[k], b.table[k - 1]) << i << " at " << k;
        EXPECT_EQ(b.table[0], 0);
        EXPECT_EQ(b.table[255], 255);
    }
}

TEST(AutoContrast, NoBrightPeakGivesWhitePointSixtyFour) {
    const auto b = build(std::vector<uint8_t>(64 * 64, 0), 64, 64);
    EXPECT_EQ(b.points.white, 64);
    EXPECT_EQ(b.points.high, 42);
    EXPECT_EQ(b.points.black, 16);
    EXPECT_EQ(b.points.d, 51);
    EXPECT_EQ(b.points.knee, 33);
    for (int i = 0; i <= 16; ++i) EXPECT_EQ(b.table[i], 0);
    // (0.5 i + 25.5 − 33) × 255 / 9, rounded.
    EXPECT_EQ(b.table[17], 28);
    EXPECT_EQ(b.table[21], 85);
    EXPECT_EQ(b.table[42], 255);
    for (int i = 43; i < 256; ++i) EXPECT_EQ(b.table[i], 255);
}

TEST(AutoContrast, PaperPeakSetsTheWhitePoint) {
    const auto b = build(paperPlane(200, 200, 200, 6, 3), 200, 200);
    EXPECT_GT(b.points.white, 64);
    EXPECT_LE(b.points.white, 220);
    EXPECT_EQ(b.points.d, AutoContrastDarkPoint(b.points.white, b.points.black));
    // Paper comes out near white, its brightest end white, ink black.
    EXPECT_GT(b.table[200], 200);
    EXPECT_EQ(b.table[b.points.high], 255);
    EXPECT_EQ(b.table[16], 0);
}

TEST(AutoContrast, DarkPointJustBelowFourFifths) {
    EXPECT_EQ(AutoContrastDarkPoint(200, 16), 159);
    EXPECT_EQ(AutoContrastDarkPoint(220, 20), 175);
    EXPECT_EQ(AutoContrastDarkPoint(64, 16), 51);
    EXPECT_EQ(AutoContrastDarkPoint(64, 85), 85);
    // Whole planes: paper at 220 puts the white point at 200, paper at 240 at
    // the highest white bin, 220.
    for (const auto& [paper, white, d] : {std::tuple{220, 200, 159}, std::tuple{240, 220, 175}}) {
        const auto b = build(paperPlane(200, 200, paper, 4, 3), 200, 200);
        EXPECT_EQ(b.points.white, white) << paper;
        EXPECT_EQ(b.points.d, d) << paper;
    }
}

TEST(AutoContrast, HighPointAtOrBelowTheKneeLevel) {
    // e = l: nothing to stretch over; e < l: a falling stretch, out of range.
    struct Case {
        int32_t b, e, d, knee;
    };
    for (const Case c : {Case{16, 44, 73, 44}, Case{20, 42, 100, 60}, Case{85, 42, 85, 85}}) {
        std::vector<uint8_t> table(256, 7);
        EXPECT_EQ(FillToneTable(table.data(), c.b, c.e, c.d), c.knee);
        for (int i = 0; i <= std::min(c.b, c.e); ++i) EXPECT_EQ(table[i], 0) << i;
        for (int i = c.b + 1; i < 256; ++i) EXPECT_EQ(table[i], 255) << i;
    }
}

TEST(AutoContrast, AppliedToAPlaneInPlace) {
    bool ok = false;
    auto plane = std::vector<uint8_t>(64 * 64, 0);
    plane[5] = 30;
    CDocImage image(plane.data(), 64, 64, 64, true, false, 200, 256, false, 1.0, 0, &ok, 0, 0);
    ASSERT_TRUE(ok);
    image.AutoContrast(kSlotWhite);
    EXPECT_EQ(image.planeData(kSlotWhite)[0], 0);
    EXPECT_EQ(image.planeData(kSlotWhite)[5], 213);  // (0.5 × 30 + 25.5 − 33) × 255 / 9
    image.AutoContrast(kSlotRed);                   // no plane: nothing happens
}

class TableFiles : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::path(testing::TempDir()) /
               ("tables_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::create_directories(dir_);
        previous_ = platform::setDebugSink([this](std::string_view t) { debug_ += t; });
    }
    void TearDown() override {
        platform::setDebugSink(previous_);
        std::filesystem::remove_all(dir_);
    }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const auto path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::filesystem::path dir_;
    std::string debug_;
    platform::DebugSink previous_;
};

TEST_F(TableFiles, NormTableIsStoredColumnMajor) {
    const int32_t C = 5, L = 4;
    std::vector<uint8_t> file(C * L);
    for (int level = 0; level < L; ++level)
        for (int column = 0; column < C; ++column) file[level * C + column] = static_cast<uint8_t>(10 * column + level);
    std::vector<uint8_t> table(C * L, 0xEE);
    ASSERT_TRUE(ReadNormTable(write("full.tbl", file), table.data(), C, L));
    for (int column = 0; column < C; ++column)
        for (int level = 0; level < L; ++level) EXPECT_EQ(table[column * L + level], 10 * column + level);

    // One byte short (or long) is refused before anything is read.
    std::vector<uint8_t> untouched(C * L, 0xEE);
    file.pop_back();
    EXPECT_FALSE(ReadNormTable(write("short.tbl", file), untouched.data(), C, L));
    file.resize(C * L + 1);
    EXPECT_FALSE(ReadNormTable(write("long.tbl", file), untouched.data(), C, L));
    EXPECT_FALSE(ReadNormTable((dir_ / "missing.tbl").string(), untouched.data(), C, L));
    EXPECT_EQ(untouched, std::vector<uint8_t>(C * L, 0xEE));
    EXPECT_EQ(debug_, "");
}

TEST_F(TableFiles, EndOfFileWhileReading) {
    std::vector<uint8_t> buffer(600);
    EXPECT_TRUE(ReadNormTableRaw(write("raw.bin", std::vector<uint8_t>(20, 3)), buffer.data(), 10));
    EXPECT_EQ(debug_, "");
    EXPECT_FALSE(ReadNormTableRaw(write("rawshort.bin", std::vector<uint8_t>(19, 3)), buffer.data(), 10));
    EXPECT_EQ(debug_, "\nError: norm_table End-of-File encountered.");

    debug_.clear();
    std::vector<uint8_t> gamma(300);
    for (int i = 0; i < 300; ++i) gamma[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> table(300, 0);
    EXPECT_TRUE(ReadGammaTable(write("gamma.tbl", gamma), table.data(), 256));
    EXPECT_TRUE(std::equal(table.begin(), table.begin() + 256, gamma.begin()));
    EXPECT_EQ(table[256], 0);
    EXPECT_FALSE(ReadGammaTable(write("gshort.tbl", std::vector<uint8_t>(255, 1)), table.data(), 256));
    EXPECT_EQ(debug_, "\nError: gamma_table End-of-File encountered.");
    EXPECT_FALSE(ReadGammaTable((dir_ / "none.tbl").string(), table.data(), 256));
}

}  // namespace
}  // namespace kvmgr
