// Alternate thresholds through ZQ against the simulated scanner: cheques that
// "AltTDocs.txt" lists by routing/transit number and account get the regions
// named for them thresholded at the alternate level in their front image 1,
// the rest of the image as the normal threshold gives it; cheques the list
// does not name keep their normal image.
#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/ini_file.h"
#include "sim/documents/document.h"
#include "tests/scanner_session.h"
#include "tests/support/image_decoding.h"

namespace e2e {
namespace altthreshold {

namespace docs = sim::documents;

struct FrontImages {
    std::mutex lock;
    std::map<int32_t, std::vector<uint8_t>> byDocId;
    static FrontImages& instance() {
        static FrontImages images;
        return images;
    }
};

void onAltRead(PrandekHandle* h) {
    EventRecorder::instance().note("DocReadComplete");
    ZQDocAccept(h);
    setZQpStkPocket(h, 1);
    setZQpImgOptions(h, 0x4F);
    ZQDocProcess(h);
}

void onAltImage(PrandekHandle* h) {
    const auto* bytes = static_cast<const uint8_t*>(getZQimg1FrontPtr(h));
    const int32_t size = getZQimg1FrontSize(h);
    if (bytes != nullptr && size > 0) {
        std::lock_guard<std::mutex> guard(FrontImages::instance().lock);
        FrontImages::instance().byDocId[getZQimgDocId(h)].assign(bytes, bytes + size);
    }
    EventRecorder::instance().note("DocImageComplete");
}

#define ALT_NOTE(name) [](PrandekHandle*) { EventRecorder::instance().note(name); }
ZQCallbackTable altCallbacks() {
    ZQCallbackTable t{};
    t.size = ZQ_CALLBACK_TABLE_SIZE;
    t.DocComplete = ALT_NOTE("DocComplete");
    t.DocImageComplete = onAltImage;
    t.DocReadComplete = onAltRead;
    t.ExceptionComplete = ALT_NOTE("ExceptionComplete");
    t.HopperEmpty = ALT_NOTE("HopperEmpty");
    t.PoweredUp = ALT_NOTE("PoweredUp");
    t.ReadyToProcess = ALT_NOTE("ReadyToProcess");
    return t;
}
#undef ALT_NOTE

// Region 1 lies over the right middle of a 6.0 by 2.8 inch cheque, region 2
// over all of it (tenths of an inch, X from the right edge, Y from the top).
constexpr const char* kAltTDocs =
    "; cheques thresholded at their own levels\n"
    "[ROI1]\nX1=25\nY1=18\nX2=5\nY2=8\n"
    "[ROI2]\nX1=59\nY1=27\nX2=1\nY2=1\n"
    "[ROI3]\nX1=20\nY1=20\nX2=40\nY2=10\n"  // X1 not beyond X2: undefined
    "021000021,123 456 789/1/3\n"
    "011000015/2\n";
// A light normal threshold and a dark alternate one.
constexpr int kAltLevel = 14;
constexpr int kDpi = 200;
constexpr int kPixelsPerTenth = kDpi / 10;

struct Rect {
    int x0, y0, x1, y1;  // pixels, top left inclusive, bottom right exclusive
    bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// The share of the pixels of `area` (shrunk by the shift's reach) at which a
// and b differ, b shifted by the best of up to two pixels each way: the
// framing may place two documents a pixel apart.
template <class Inside>
double differing(const zqtest::DecodedTiff& a, const zqtest::DecodedTiff& b, Inside inside) {
    constexpr int kReach = 2;
    double best = 1.0;
    for (int dy = -kReach; dy <= kReach; ++dy)
        for (int dx = -kReach; dx <= kReach; ++dx) {
            std::size_t n = 0, differ = 0;
            for (int y = kReach; y < static_cast<int>(a.height) - kReach; ++y)
                for (int x = kReach; x < static_cast<int>(a.width) - kReach; ++x) {
                    if (!inside(x, y) || x + dx >= static_cast<int>(b.width) || y + dy >= static_cast<int>(b.height))
                        continue;
                    ++n;
                    differ += a.at(x, y) != b.at(x + dx, y + dy);
                }
            if (n != 0) best = std::min(best, static_cast<double>(differ) / static_cast<double>(n));
        }
    return best;
}

class ScannerAltThreshold : public ScannerSession {};

TEST_F(ScannerAltThreshold, ListedChequesGetTheirRegionsAtTheAlternateLevel) {
    std::filesystem::create_directories(write_ / "bin");
    std::ofstream(write_ / "bin" / "AltTDocs.txt") << kAltTDocs;
    scanner().loadHopper({});
    ASSERT_NO_FATAL_FAILURE(open());
    // The manager puts its own "Device.ini" in place as it opens.
    const std::string device = (write_ / "bin" / "DEVICE.INI").string();
    platform::ini::writeString("Front Image Parameters", "AlternateThresholdEnabled", "1", device.c_str());
    platform::ini::writeString("Front Image Parameters", "AlternateThresholdLevel", std::to_string(kAltLevel).c_str(),
                               device.c_str());
    const ZQCallbackTable table = altCallbacks();
    ASSERT_EQ(ZQSetCallBacks(handle_, &table), 0);
    ASSERT_NO_FATAL_FAILURE(readyWithImages("[GENERAL]\n200DPI=1\n[FRONTIMG1]\nCOMPRESSIONTYPE=2\nTHRESHOLD=2\n"
                                            "[REARIMG1]\nCOMPRESSIONTYPE=2\n"));

    // The diagnostic report writes the list as loaded.
    (void)dumpTrace();
    std::ifstream sortedFile(write_ / "Quindle" / "bin" / "AltTDocs-sorted.txt");
    std::stringstream sorted;
    sorted << sortedFile.rdbuf();
    EXPECT_NE(sorted.str().find("Region Definitions:\nRegion 1: X1=25 Y1=18 X2=5 Y2=8 T=14\n"
                                "Region 2: X1=59 Y1=27 X2=1 Y2=1 T=14\n\n\n"
                                "Alt Threshold RTs followed by indented accounts (if any):\n\n"),
              std::string::npos)
        << sorted.str();
    EXPECT_NE(sorted.str().find("021000021\n\t123456789 : Region Numbers for this Account: 1 \n"), std::string::npos)
        << sorted.str();
    EXPECT_NE(sorted.str().find("011000015 : Region Numbers for this RT: 2 \n"), std::string::npos) << sorted.str();

    // One cheque four times over, only its code line changed.
    struct Cheque {
        const char* name;
        const char* codeLine;
    };
    const Cheque cheques[] = {
        {"listed account", "T021000021T 123456789U 1001"},
        {"listed R/T, another account", "T021000021T 555555555U 1002"},
        {"listed R/T without accounts", "T011000015T 123456789U 1003"},
        {"not listed", "T031000053T 123456789U 1004"},
    };
    std::vector<sim::HopperDocument> hopper;
    for (const Cheque& c : cheques) {
        docs::DocumentSpec spec = docs::makeDocument(docs::DocumentKind::PersonalCheque, 77);
        spec.widthTenths = 28;
        spec.lengthTenths = 60;
        spec.codeLine = c.codeLine;
        hopper.push_back({spec, {}});
    }
    {
        std::lock_guard<std::mutex> guard(FrontImages::instance().lock);
        FrontImages::instance().byDocId.clear();
    }
    EventRecorder::instance().clear();
    scanner().loadHopper(hopper);
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("DocComplete", hopper.size()));

    std::vector<zqtest::DecodedTiff> front;
    {
        std::lock_guard<std::mutex> guard(FrontImages::instance().lock);
        ASSERT_EQ(FrontImages::instance().byDocId.size(), hopper.size());
        for (const auto& [docId, bytes] : FrontImages::instance().byDocId) {
            front.push_back(zqtest::decodeTiff(write_ / "front.tif", bytes.data(), bytes.size()));
            ASSERT_TRUE(front.back().read) << "document " << docId;
        }
    }
    const auto& listed = front[0];
    const auto& otherAccount = front[1];
    const auto& wholeAlternate = front[2];
    const auto& plain = front[3];
    const int W = static_cast<int>(plain.width), H = static_cast<int>(plain.height);
    const Rect region1{W - 25 * kPixelsPerTenth, 8 * kPixelsPerTenth, W - 5 * kPixelsPerTenth, 18 * kPixelsPerTenth};
    // The code lines differ: their band along the bottom is left out.
    const int codeLineTop = H - 6 * kPixelsPerTenth;
    const auto inRegion = [&](int x, int y) { return region1.contains(x, y); };
    const auto elsewhere = [&](int x, int y) { return !region1.contains(x, y) && y < codeLineTop; };
    const auto anywhere = [&](int, int y) { return y < codeLineTop; };

    // The cheques are imaged alike pixel for pixel, so what differs comes
    // from the levels alone; the alternate level gives the region another
    // image than the normal one.
    const double levelsApart = differing(wholeAlternate, plain, inRegion);
    EXPECT_GT(levelsApart, 0.008);
    EXPECT_LT(differing(listed, wholeAlternate, inRegion), levelsApart / 3) << "the region at the alternate level";
    EXPECT_LT(differing(listed, plain, elsewhere), 0.001) << "the rest at the normal level";
    EXPECT_LT(differing(otherAccount, plain, anywhere), 0.001) << "an account the list does not name: normal";
    EXPECT_GT(differing(wholeAlternate, plain, elsewhere), 0.005) << "region 2 covers the whole cheque";
    ASSERT_NO_FATAL_FAILURE(close());
}

}  // namespace altthreshold
}  // namespace e2e
