// The camera parameters file, the calibration's search step and pulse
// ceiling, the normalisation table arithmetic and the image-source factory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "managers/imaging/camera_calibration.h"
#include "managers/imaging/camera_commands.h"
#include "managers/imaging/camera_kinds.h"
#include "managers/imaging/image_source.h"
#include "platform/ini_file.h"

#ifndef ZQ_RESOURCES_DIR
#error "ZQ_RESOURCES_DIR must name managers/resources"
#endif

namespace kvmgr {
namespace {

class CalTempFolder {
public:
    CalTempFolder() {
        static int n = 0;
        path_ = std::filesystem::temp_directory_path() / ("camcal_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_ / "Quindle" / "bin");
        std::filesystem::create_directories(path_ / "Quindle" / "HVE");
    }
    ~CalTempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ / name, std::ios::binary) << text;
        platform::ini::clearCache();
        return (path_ / name).string();
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A scanner for the factory and the table writers: a capability record, a
// feature record and the folders; every device request succeeds.
class CalFakeDevice final : public CameraDevice {
public:
    uint8_t level = 20;
    uint8_t uvByte = 0xFF;
    std::string root;
    TcResult readCalibrationTable(uint16_t, uint16_t, bool, bool, std::span<uint8_t>) override { return {}; }
    TcResult writeCalibrationTable(uint16_t, uint16_t, std::span<uint8_t>, bool, bool) override { return {}; }
    TcResult setCameraLevels(uint16_t, std::span<const uint8_t>) override { return {}; }
    TcResult requestScanLines(uint16_t, uint16_t) override { return {}; }
    TcResult readScanLines(bool, std::span<uint8_t>) override { return {}; }
    TcResult sendNormTable(uint16_t, std::span<const uint8_t>) override { return {}; }
    TcResult machineCapabilities(std::span<uint8_t> record) override {
        record[92] = level;
        return {};
    }
    TcResult machineFeatures(std::span<uint8_t> record) override {
        record[4] = uvByte;
        return {};
    }
    int sensorKind() const override { return 0; }
    std::string writeRoot() const override { return root; }
    std::string managerFolder() const override { return root + "\\Quindle"; }
    void print(std::string_view) override {}
    void wait(uint32_t) override {}
};

TEST(CameraParameters, LoadParametersReadsTheKeysInOrderWithTheirDerivedDefaults) {
    struct Case {
        const char* name;
        std::string cal;
        std::string device;
        std::function<void(const CImageSource&)> check;
    };
    const Case cases[] = {
        {"General TopPixel stands without a class section", "[General Parameters]\nTopPixel=1200\n", "",
         [](const CImageSource& s) { EXPECT_EQ(s.TopPixel, 1200); }},
        {"BlackDac from the offset limits", "[W CIS Parameters]\nMinOffset=10\nMaxOffset=101\n", "",
         [](const CImageSource& s) { EXPECT_EQ(s.BlackDac, 55); }},
        {"IllumAdjustMinSpan from the span aim",
         "[W CIS Parameters]\nIllumAdjustMaxSpan=55\nIllumAdjustSpanTolerance=10\n", "",
         [](const CImageSource& s) { EXPECT_EQ(s.IllumAdjustMinSpan, 49); }},
        {"BorderSpan raised to MinSpan and the tolerance",
         "[General Parameters]\nBorderSpan=25\nValidEndpointTolerance=2\n[W CIS Parameters]\nMinSpan=100\n", "",
         [](const CImageSource& s) { EXPECT_EQ(s.BorderSpan, 102); }},
        {"MaxPulseWidthGray follows the track speed", "[W CIS Parameters]\nMaxPulseWidthGray=500\n", "",
         [](const CImageSource& s) { EXPECT_EQ(s.MaxPulseWidthGray, 934); }},
        {"Device.ini thresholds win", "[General Parameters]\nTopBottomThreshold=75\n",
         "[Image Parameters]\nTopBottomThreshold=60\n",
         [](const CImageSource& s) { EXPECT_EQ(s.TopBottomThreshold, 60); }},
        {"a text value counts nine characters", "[W CIS Parameters]\nReferenceVariation=1.23456789\nBlackDac=1234567890\n",
         "", [](const CImageSource& s) {
             EXPECT_DOUBLE_EQ(s.ReferenceVariation, 1.2345678);
             EXPECT_EQ(s.BlackDac, static_cast<int16_t>(123456789));
         }},
        {"a byte key is cut to its width", "[W CIS Parameters]\nMinSpan=300\n", "",
         [](const CImageSource& s) { EXPECT_EQ(s.MinSpan, 300 % 256); }},
        {"the class section overrides the field of view",
         "[General Parameters]\nFrontTopFieldOfView=1200\n[W CIS Parameters]\nFrontTopFieldOfView=1280\n", "",
         [](const CImageSource& s) { EXPECT_EQ(s.TopFieldOfView, 1280); }},
        {"gray pulse delays follow the highs read", "[W CIS Parameters]\nMinDelay=50\nFrontGrayRedHighPulseWidth=40\n",
         "", [](const CImageSource& s) {
             EXPECT_EQ(s.iniPulseWidths, (std::array<uint16_t, 6>{50, 40, 90, 36, 126, 26}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalTempFolder folder;
        const std::string cal = folder.write("CAL.INI", c.cal);
        const std::string device = c.device.empty() ? std::string() : folder.write("Device.ini", c.device);
        CImageSource source;
        source.SetSide(1);
        source.LoadParameters(cal, device);
        c.check(source);
    }
    // An empty Device.ini path skips the override.
    CalTempFolder folder;
    folder.write("Device.ini", "[Image Parameters]\nTopBottomThreshold=60\n");
    CImageSource source;
    source.LoadParameters(folder.write("CAL.INI", "[General Parameters]\nTopBottomThreshold=75\n"), "");
    EXPECT_EQ(source.TopBottomThreshold, 75);
}

TEST(CameraParameters, TheDefaultFileGivesEachClassItsValues) {
    const std::string cal = (std::filesystem::path(ZQ_RESOURCES_DIR) / "CAL.INI").string();
    platform::ini::clearCache();
    CImageSource w;
    w.SetSide(2);
    w.LoadParameters(cal, "");
    EXPECT_EQ(w.SamplesPerScan, 28);
    EXPECT_EQ(w.TopBottomThreshold, 75);
    EXPECT_EQ(w.MinSpan, 100);
    EXPECT_EQ(w.IllumAdjustMinSpan, 78);
    EXPECT_DOUBLE_EQ(w.ReferenceVariation, 5.0);
    EXPECT_EQ(w.TopFieldOfView, 1285);
    EXPECT_EQ(w.BorderSpan, 102);
    EXPECT_EQ(w.BlackDac, 127);
    CUVImageSource uv;
    uv.SetSide(1);
    uv.LoadParameters(cal, "");
    EXPECT_EQ(uv.MinSpan, 64);
    EXPECT_EQ(uv.IllumAdjustMaxSpan, 55);
    EXPECT_EQ(uv.IllumAdjustMinSpan, 40);
    EXPECT_EQ(uv.IllumAdjustPulseWidth, 0);
    EXPECT_DOUBLE_EQ(uv.ReferenceVariation, 15.0);
    CPageImageSource page;
    page.SetSide(1);
    page.LoadParameters(cal, "");
    EXPECT_EQ(page.TopFieldOfView, 2581);
    EXPECT_EQ(page.MaxFieldOfView, 2592);
}

TEST(CameraCalibrationSteps, SearchStepAndPulseCeiling) {
    uint8_t low = 0, high = 255, current = 128;
    EXPECT_EQ(BinarySearchStep<uint8_t>(100, 5, 200, low, high, current), 1);
    EXPECT_EQ(high, 127);
    EXPECT_EQ(current, 63);
    current = low;
    EXPECT_EQ(BinarySearchStep<uint8_t>(100, 5, 200, low, high, current), 2);
    EXPECT_EQ(current, 0);
    EXPECT_EQ(high, 127);
    current = high;
    EXPECT_EQ(BinarySearchStep<uint8_t>(100, 5, 10, low, high, current), 3);
    EXPECT_EQ(BinarySearchStep<uint8_t>(100, 5, 104, low, high, current), 0);

    CImageSource s;
    EXPECT_EQ(s.PulseWidthForSpeed(25.7133, false), 934);
    EXPECT_EQ(s.PulseWidthForSpeed(16.4127, true), 447);
    EXPECT_EQ(s.PulseWidthForSpeed(1.0, false), 1023);
    EXPECT_EQ(s.PulseWidthForSpeed(0.0, false), 1023);
    EXPECT_EQ(s.PulseWidthForSpeed(-3.0, true), 1023);
    EXPECT_EQ(s.PulseWidthForSpeed(std::nan(""), true), 1023);
    EXPECT_EQ(s.PulseWidthForSpeed(1e6, false), 0);
}

TEST(CameraCalibrationSteps, SequencedPulsesBeyondTheGrayCeilingAreLampsTooDim) {
    CImageSource s;
    std::array<uint16_t, 6> pulses{0, 300, 0, 300, 0, 300};
    EXPECT_EQ(s.SequencePulseWidths(pulses), 1);
    EXPECT_EQ(pulses, (std::array<uint16_t, 6>{79, 300, 379, 300, 679, 300}));
    pulses = {0, 400, 0, 400, 0, 400};
    EXPECT_EQ(s.SequencePulseWidths(pulses), 2);
    EXPECT_EQ(s.CalibrationErrorCode, 12u);
    EXPECT_NE(s.CalibrationReport.find("Calibration Error: Lamps Too Dim\n"), std::string::npos);
}

TEST(NormTables, GrayTableAndGainBiasFromTheReferenceLines) {
    CalTempFolder folder;
    CalFakeDevice device;
    device.root = folder.path().string();
    CImageSource s;
    s.device = &device;
    s.SetSide(1);
    std::memset(s.line(kRowBlack, kColourGray), 20, s.lineBytes);
    std::memset(s.line(kRowWhite, kColourGray), 220, s.lineBytes);
    s.line(kRowBlack, kColourGray)[600] = 200;
    s.line(kRowWhite, kColourGray)[600] = 255;
    s.MinSpan = 50;
    ASSERT_EQ(s.GenerateNormTables(0), 0) << s.CalibrationReport;
    std::ifstream in(folder.path() / "Quindle" / "bin" / "front_gray.tbl", std::ios::binary);
    const std::vector<uint8_t> table((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(table.size(), 256u * 1296);
    const auto at = [&](int level, int pixel) { return table[static_cast<std::size_t>(level) * 1296 + pixel]; };
    EXPECT_EQ(at(20, 300), 6);
    EXPECT_EQ(at(120, 300), 119);
    EXPECT_EQ(at(220, 300), 233);
    EXPECT_EQ(at(220, 5), 0) << "outside the field of view";
    std::ifstream gb(folder.path() / "Quindle" / "bin" / "front_gb_gray.tbl", std::ios::binary);
    const std::vector<uint8_t> gainBias((std::istreambuf_iterator<char>(gb)), {});
    ASSERT_EQ(gainBias.size(), 2592u);
    EXPECT_EQ(gainBias[2 * 600], 127) << "bias at most 127";
    EXPECT_EQ(gainBias[2 * 300], 20);
    EXPECT_EQ(gainBias[2 * 300 + 1], static_cast<uint8_t>(227.0f / 200.0f * 128.0f));
}

TEST(NormTables, EdgesModesAndSpanErrors) {
    CalTempFolder folder;
    CalFakeDevice device;
    device.root = folder.path().string();
    CImageSource s;
    s.device = &device;
    s.SetSide(1);
    std::memset(s.line(kRowBlack, kColourGray), 6, s.lineBytes);
    std::memset(s.line(kRowWhite, kColourGray), 6, s.lineBytes);
    // A reference from pixel 149: the first window above the threshold would
    // begin at pixel 146, past the search.
    std::memset(s.line(kRowWhite, kColourGray) + 149, 230, 1100);
    EXPECT_NE(s.GenerateNormTables(0), 0);
    EXPECT_EQ(s.CalibrationErrorCode, 8u);
    EXPECT_NE(s.CalibrationReport.find("Calibration Error: Document Bottom Not Found"), std::string::npos);
    // An invalid mode fails.
    CImageSource t;
    t.device = &device;
    EXPECT_NE(t.GenerateNormTables(7), 0);
    EXPECT_EQ(t.CalibrationErrorCode, 5u);
    EXPECT_NE(t.CalibrationReport.find("Error: Invalid mode in GenerateNormTables = 7"), std::string::npos);
    // A weak pixel in the middle of the reference.
    CImageSource u;
    u.device = &device;
    u.SetSide(2);
    std::memset(u.line(kRowBlack, kColourGray), 6, u.lineBytes);
    std::memset(u.line(kRowWhite, kColourGray), 230, u.lineBytes);
    u.line(kRowWhite, kColourGray)[600] = 60;
    EXPECT_EQ(u.GenerateNormTables(0), 0);
    EXPECT_EQ(u.CalibrationErrorCode, 19u);
    EXPECT_NE(u.CalibrationReport.find("Rear Calibration Error: Span Error Center 90% Low at pixel  600"),
              std::string::npos);
    // Existing tables are kept: nothing is written.
    CImageSource v;
    v.device = &device;
    v.UseExistingNormTables = 1;
    std::filesystem::remove_all(folder.path() / "Quindle" / "bin");
    EXPECT_EQ(v.GenerateNormTables(0), 0);
}

TEST(NormTables, AtUnitGainTheIntegerLevelIsTheDoubleFormulas) {
    // The entry as first written, in doubles.
    const auto reference = [](int level, int black, int scale, int span, int base, double gain) {
        if (level <= black) return base;
        const double scaled = std::trunc(gain * ((level - black) * scale) / span);
        return static_cast<int>(std::min(255.0, scaled + base));
    };
    // The scales a table can have: W - B without the output curve, and
    // (W - B) * 255 / (255 - B) with it, down to (0 - 254) * 255.
    for (int scale : {-64770, -1000, -255, -7, -1, 0, 1, 2, 113, 200, 227, 255})
        for (int black : {0, 1, 20, 100, 200, 254, 255})
            for (int base : {0, 6}) {
                int wrong = 0;
                std::string first;
                for (int span = 1; span <= 255; ++span)
                    for (int level = 0; level < 256; ++level) {
                        const int want = reference(level, black, scale, span, base, 1.0);
                        const int got = NormTableLevel(level, black, scale, span, base, 1.0);
                        if (got != want && wrong++ == 0)
                            first = "span " + std::to_string(span) + " level " + std::to_string(level) + ": " +
                                    std::to_string(got) + " for " + std::to_string(want);
                    }
                EXPECT_EQ(wrong, 0) << "scale " << scale << " black " << black << " base " << base << ", first at "
                                    << first;
            }
}

TEST(NormTables, AColourSequenceLowersTheNormalisationWhite) {
    CalTempFolder folder;
    CalFakeDevice device;
    device.root = folder.path().string();
    CImageSource s;
    s.device = &device;
    s.SetSide(2);
    for (int c = 0; c < 4; ++c) {
        std::memset(s.line(kRowBlack, c), 10, s.lineBytes);
        std::memset(s.line(kRowWhite, c), 230, s.lineBytes);
    }
    s.MinSpan = 50;
    ASSERT_EQ(s.GenerateNormTables(1), 0) << s.CalibrationReport;
    EXPECT_EQ(s.DesiredNormWhite, 227);
    EXPECT_EQ(s.DesiredNormBlack, 0);
    for (const char* name : {"rear_red.tbl", "rear_green.tbl", "rear_blue.tbl", "rear_blue_id.tbl", "rear_gray.tbl"})
        EXPECT_TRUE(std::filesystem::exists(folder.path() / "Quindle" / "bin" / name)) << name;
}

TEST(ImageSourceFactory, ClassesByHardwareLevelAndUltravioletCamera) {
    struct Case {
        uint8_t level;
        uint8_t uvByte;
        const char* front;
        const char* rear;
    };
    for (const Case& c : {Case{39, 1, "CUVImageSource", "CImageSource"}, Case{39, 0, "CImageSource", "CImageSource"},
                          Case{30, 0, "CImageSource", "CImageSource"}, Case{30, 0xFF, "CUVImageSource", "CImageSource"},
                          Case{40, 0, "CPageImageSource", "CPageImageSource"},
                          Case{84, 1, "CImageSource", "CImageSource"},
                          Case{85, 0, "CZentorImageSource", "CZentorImageSource"},
                          Case{110, 0xFF, "CZentorUVImageSource", "CZentorImageSource"},
                          Case{160, 1, "CImageSource", "CImageSource"}}) {
        SCOPED_TRACE(static_cast<int>(c.level) * 1000 + c.uvByte);
        CalFakeDevice device;
        device.level = c.level;
        device.uvByte = c.uvByte;
        ASSERT_EQ(CreateImageSources(device), TcResult{});
        CImageSource* front = FrontImageSource();
        CImageSource* rear = RearImageSource();
        ASSERT_TRUE(front && rear);
        EXPECT_TRUE(front->IsKindOf(c.front));
        EXPECT_TRUE(rear->IsKindOf(c.rear));
        // The most derived answers for its own name only.
        EXPECT_EQ(front->IsKindOf("CUVImageSource"), std::string(c.front).find("UV") != std::string::npos);
        EXPECT_EQ(front->side, 1u);
        EXPECT_EQ(rear->side, 2u);
        EXPECT_EQ(front->hardwareLevel, c.level);
    }
}

}  // namespace
}  // namespace kvmgr
