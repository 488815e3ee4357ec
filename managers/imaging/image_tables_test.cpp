// The shipped threshold and spot/void tables, their loading, and the skew
// measurement and rotation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "managers/imaging/deskew.h"
#include "managers/imaging/doc_edges.h"
#include "managers/imaging/image_tables.h"

namespace kvmgr {
namespace image_tables {

std::string tablesFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    const auto path = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

TEST(ShippedTables, ThresholdRowsStepFromWhiteToBlackAtTheListedBoundaries) {
    const std::vector<int32_t> level0{45, 47,  50,  50,  53,  55,  58,  61,  63,  66,  69,  71,  74,  77,
                                      79, 82,  85,  87,  90,  93,  95,  98,  101, 103, 106, 109, 111, 114,
                                      117, 119, 122, 122, 125, 127, 133, 135, 138, 141, 143, 146, 149, 151};
    const std::vector<int32_t> level15{45, 47, 50, 55, 58, 61, 63, 69, 71, 74, 79, 82, 87,
                                       90, 93, 98, 103, 109, 111, 117, 122, 127, 133, 138, 143, 149};
    struct Case {
        int level, first, full;
        const std::vector<int32_t>* steps;
    };
    for (const Case c : {Case{0, 17, 59, &level0}, Case{15, 13, 39, &level15}, Case{7, 17, 54, nullptr},
                         Case{12, 15, 48, nullptr}}) {
        SCOPED_TRACE(c.level);
        const auto bytes = ShippedThresholdFile(c.level);
        ASSERT_EQ(bytes.size(), 16385u);
        EXPECT_EQ(bytes.back(), 0xA8);
        const auto b = ShippedThresholdBoundaries(c.level);
        for (int r = 0; r < 64; ++r) {
            if (r < c.first) {
                EXPECT_EQ(b[r], 0) << r;
            }
            if (r >= c.full) {
                EXPECT_EQ(b[r], 152) << r;
            }
            if (r > 0) {
                EXPECT_GE(b[r], b[r - 1]) << r;
            }
            if (c.steps && r >= c.first && r < c.full) {
                EXPECT_EQ(b[r], (*c.steps)[r - c.first]) << r;
            }
            for (int col = 0; col < 256; ++col) ASSERT_EQ(bytes[r * 256 + col], col < b[r] ? 0 : 1) << r << " " << col;
        }
        EXPECT_EQ(b[c.first], 45);
        EXPECT_EQ(b[c.full - 1], c.steps ? c.steps->back() : 151);
        // Loaded back: file byte 0 is a white entry, and the window is 9.
        ThresholdRecord record;
        ASSERT_EQ(LoadThresholdTable(tablesFile("at", bytes), c.level, record), 0);
        EXPECT_EQ(record.params.window, 9);
        EXPECT_EQ(record.params.margin, 4);
        EXPECT_EQ(record.params.table[c.full][151], 1);
        EXPECT_EQ(record.params.table[0][0], 0);
    }
}

TEST(ShippedTables, SpotVoidRulesComeInTheirGroups) {
    const auto rules = ShippedSpotVoidRules();
    ASSERT_EQ(rules.size(), 1769u);
    std::map<int, int> byRule;
    int spots = 0;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (i > 0) {
            EXPECT_LT(rules[i - 1].code, rules[i].code);
        }
        ++byRule[rules[i].rule];
        if (rules[i].code & 0x4) ++spots;
    }
    EXPECT_EQ(spots, 1249);
    EXPECT_EQ(byRule[1], 1249);
    EXPECT_EQ(byRule[4], 64 + 4);
    EXPECT_EQ(byRule[5], 256 + 3 * 64 + 4);
    // A lone black pixel is whitened and a lone white one blackened.
    int32_t table[kSpotFilterTableEntries];
    ASSERT_EQ(LoadSpotVoidTable(tablesFile("sv", SpotVoidFile(rules)), table, false), 0);
    EXPECT_EQ(table[0x1FFF & ~(1 << 6)], 1) << "black pixel, white around";
    EXPECT_EQ(table[1 << 6], 0) << "white pixel, black around";
    EXPECT_EQ(table[0x1FFF], 1) << "white stays white";
    EXPECT_EQ(table[0], 0) << "black stays black";
}

TEST(ShippedTables, DamagedFilesFailTheirLoad) {
    ThresholdRecord record;
    auto shortTable = ShippedThresholdFile(3);
    shortTable.resize(16384);
    EXPECT_EQ(LoadThresholdTable(tablesFile("short", shortTable), 3, record), 1);
    EXPECT_EQ(LoadThresholdTable("/nonexistent/at_09_03", 3, record), 1);
    int32_t table[kSpotFilterTableEntries];
    const auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int result;
    };
    std::vector<uint8_t> good = SpotVoidFile({{12, 1}});
    std::vector<uint8_t> badIndex = text("8192 1");
    badIndex.push_back(0);
    badIndex.push_back('\n');
    std::vector<uint8_t> notNumber = text("x12 1");
    notNumber.push_back(0);
    notNumber.push_back('\n');
    std::vector<uint8_t> noZero = text("12 1\n");
    std::vector<uint8_t> noLineFeed = text("12 1");
    noLineFeed.push_back(0);
    for (const Case& c : {Case{"good", good, 0}, Case{"index past the table", badIndex, 1},
                          Case{"not a number", notNumber, 1}, Case{"no zero byte", noZero, 1},
                          Case{"no line feed", noLineFeed, 1}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoadSpotVoidTable(tablesFile("svcase", c.bytes), table, false), c.result);
    }
    EXPECT_EQ(LoadSpotVoidTable("/nonexistent/SVLUT2X2", table, false), 255);
}

TEST(ShippedTables, ContrastTableIsNeededOnlyAwayFromTheMiddle) {
    uint8_t t[256];
    EXPECT_EQ(BuildContrastTable(256, t, 50, 50), 1);
    ASSERT_EQ(BuildContrastTable(256, t, 50, 60), 0);
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[255], 255);
    for (int i = 1; i < 256; ++i) EXPECT_GE(t[i], t[i - 1]);
    ASSERT_EQ(BuildContrastTable(256, t, 80, 50), 0);
    EXPECT_GT(t[128], 128);
}

TEST(SkewMeasurement, FitsAStraightProfileAndRefusesTooFewPoints) {
    double residual = -1, slope = -1;
    const double x[2] = {0, 1}, y[2] = {0, 1};
    EXPECT_EQ(FitLine(x, y, 2, &residual, &slope), 51546);
    EXPECT_EQ(residual, -1);
    EXPECT_EQ(slope, -1);
    std::vector<int32_t> flat{100, 100};
    int32_t angle = 0;
    EXPECT_EQ(MeasureSkew(flat.data(), 2, 30, 70, &residual, &slope, &angle), kSkewNotMeasured);
    EXPECT_EQ(angle, -51546);

    // A profile rising 1 line in 30 columns, with one outlier far from it.
    std::vector<int32_t> profile;
    for (int i = 0; i < 30; ++i) profile.push_back(200 + i);
    profile[12] = 900;
    ASSERT_EQ(MeasureSkew(profile.data(), 30, 30, 70, &residual, &slope, &angle),
              static_cast<int16_t>(std::lround(-std::lround(1000 * std::atan(1.0 / 30)) * 180 / 314.15)));
    EXPECT_NEAR(slope, 1.0 / 30, 1e-9) << "the outlier is left out";
    EXPECT_NEAR(residual, 0, 1e-9);
}

TEST(SkewMeasurement, RotationDecidesByTheAngleAndNeverWritesPastItsDestination) {
    constexpr int32_t W = 400, H = 600;
    std::vector<uint8_t> source(static_cast<std::size_t>(W) * H, 16);
    for (int y = 50; y < 550; ++y)
        for (int x = 60; x < 340; ++x) source[static_cast<std::size_t>(y) * W + x] = 230;
    std::vector<uint16_t> near(H, 60), far(H, 339);
    const auto frame = [] {
        FrameRecord f;
        f.firstColumn = 60;
        f.lastColumn = 339;
        f.work[kFrameLowerLine] = 50;
        f.work[kFrameUpperLine] = 549;
        f.work[kFrameResolution] = 200;
        f.work[kFrameLineLength] = W;
        return f;
    };
    struct Case {
        const char* name;
        double degrees;
        int32_t minimumTenths;
        std::size_t destination;
        int result;
    };
    const std::size_t whole = static_cast<std::size_t>(W) * (H + 40);
    for (const Case c : {Case{"below the minimum", 0.3, 5, whole, kBelowMinimum},
                         Case{"too skewed", 9.0, 5, whole, kTooSkewed},
                         Case{"rotated", 2.0, 5, whole, kRotated},
                         Case{"no room for the background lines", 2.0, 5, static_cast<std::size_t>(W) * 500, kTooSkewed}}) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> destination(c.destination + 64, 0xEE);
        FrameRecord f = frame();
        double angle = 0;
        const double s = std::tan(c.degrees * M_PI / 180);
        EXPECT_EQ(RotateToDeskew(source.data(), destination.data(), f, near.data(), far.data(), 500, c.minimumTenths,
                                 &angle, s, -s, H, c.destination),
                  c.result);
        EXPECT_NEAR(angle, c.degrees, 0.01);
        for (std::size_t i = c.destination; i < destination.size(); ++i) ASSERT_EQ(destination[i], 0xEE) << i;
        if (c.result == kRotated) {
            EXPECT_EQ(f.firstColumn, 0);
            EXPECT_EQ(f.work[kFrameLowerLine], 0);
            const std::size_t lines = static_cast<std::size_t>(f.work[kFrameUpperLine]) + 1;
            for (std::size_t i = lines * W; i < (lines + 10) * W; ++i) ASSERT_EQ(destination[i], 20) << i;
        }
    }
}

}  // namespace image_tables
}  // namespace kvmgr
