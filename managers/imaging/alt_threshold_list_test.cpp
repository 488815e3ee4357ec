// The alternate-threshold document list: loading, the code-line split, the
// look-up and the sorted dump.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "managers/imaging/alt_threshold_list.h"
#include "platform/ini_file.h"

namespace kvmgr {
namespace {

class AltThresholds : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() / ("alt_thresholds_" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        platform::ini::clearCache();
        std::filesystem::remove_all(folder_);
    }
    int load(const std::string& text, int32_t defaultThreshold = 12) {
        const std::string path = (folder_ / "AltTDocs.txt").string();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        platform::ini::clearCache();
        return LoadAltThresholdList(path, list_, defaultThreshold);
    }
    std::filesystem::path folder_;
    AltThresholdDocuments list_;
};

constexpr const char* kList =
    "[ROI3]\nX1=60\nY1=30\nX2=20\nY2=10\nThreshold=5\n"
    "[ROI7]\nX1=90\nY1=25\nX2=70\nY2=5\n"
    "[ROI9]\nX1=20\nY1=30\nX2=40\nY2=10\n"
    "111000025,12 34-5/3/7\n"
    "222000011/3\n"
    "333000017/9\n"
    ",999/3\n";

std::string codeLine(const std::string& rt, const std::string& account) {
    return "\x97" + rt + "\x97 " + account + "\x98 0100";
}

TEST_F(AltThresholds, LookUpsFollowTheList) {
    // Section and key lines with digits are list lines too; they match no cheque.
    ASSERT_EQ(load(kList), 17);
    struct Case {
        const char* name;
        std::string codeLine;
        bool found;
        std::vector<int> x1;  // the regions by their X1
    };
    const Case cases[] = {
        {"R/T and account with regions 3 and 7", codeLine("111000025", "12 34-5"), true, {60, 90}},
        {"the same R/T, another account", codeLine("111000025", "12 34-6"), false, {}},
        {"R/T with region 3 alone, any account", codeLine("222000011", "555"), true, {60}},
        {"X1 20 with X2 40 is no region", codeLine("333000017", "1"), true, {}},
        {"unlisted R/T", codeLine("444000019", "1"), false, {}},
        {"no transit symbol, no look-up", "12345\x98 0100", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string rt, account;
        const bool split = SplitCodelineRtAccount(c.codeLine, &rt, &account);
        AltThresholdRegion regions[kAltThresholdRegionsPerEntry]{};
        int count = -1;
        EXPECT_EQ(split && FindAltThresholdRegions(list_, rt, regions, account, &count), c.found);
        if (!split) {
            EXPECT_TRUE(rt.empty());
        }
        ASSERT_EQ(count < 0 ? 0 : count, static_cast<int>(c.x1.size()));
        for (std::size_t i = 0; i < c.x1.size(); ++i) EXPECT_EQ(regions[i].x1, c.x1[i]);
    }
    std::string rt, account;
    SplitCodelineRtAccount(codeLine("111000025", "12 34\x99" "5"), &rt, &account);
    EXPECT_EQ(rt, "111000025");
    EXPECT_EQ(account, "1234-5") << "spaces go, dashes stay";
    SplitCodelineRtAccount("021000021\x97 77\x98", &rt, &account);
    EXPECT_EQ(rt, "021000021") << "one transit symbol: the text before it";
    AltThresholdRegion regions[kAltThresholdRegionsPerEntry]{};
    int count = 0;
    ASSERT_TRUE(FindAltThresholdRegions(list_, "111000025", regions, "1234-5", &count));
    EXPECT_EQ(regions[0].threshold, 5);
    EXPECT_EQ(regions[1].threshold, 12) << "the default threshold";
}

TEST_F(AltThresholds, TheDumpListsRegionsThenEntries) {
    ASSERT_EQ(load(kList), 17);
    const std::string path = (folder_ / "AltTDocs-sorted.txt").string();
    DumpAltThresholdList(&list_, path);
    std::stringstream written;
    written << std::ifstream(path, std::ios::binary).rdbuf();
    EXPECT_EQ(written.str(),
              "Region Definitions:\n"
              "Region 3: X1=60 Y1=30 X2=20 Y2=10 T=5\n"
              "Region 7: X1=90 Y1=25 X2=70 Y2=5 T=12\n"
              "\n\n"
              "Alt Threshold RTs followed by indented accounts (if any):\n\n"
              "111000025\n"
              "\t1234-5 : Region Numbers for this Account: 3 7 \n"
              // The key and section lines, as text sorts them.
              "120\n125\n130\n160\n190\n210\n220\n"
              "222000011 : Region Numbers for this RT: 3 \n"
              "\n"
              "240\n25\n270\n3\n"
              "333000017\n"
              "5\n7\n9\n");
}

TEST_F(AltThresholds, AnEmptyFileGivesNoEntries) {
    EXPECT_EQ(load(""), 0);
    EXPECT_EQ(load("; Alternate thresholds\n[GENERAL]\n"), 0) << "no digit, no dash, no list line";
}

}  // namespace
}  // namespace kvmgr
