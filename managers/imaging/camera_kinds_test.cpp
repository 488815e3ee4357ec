#include "managers/imaging/camera_kinds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

namespace kvmgr {
namespace {

TEST(CameraKinds, ConstructionValues) {
    struct Expected {
        const char* name;
        std::unique_ptr<CImageSource> camera;
        uint32_t lineBytes;
        uint16_t topPixel, bottomPixel, topFov, bottomFov, maxFov;
        uint16_t maxGray, maxColour;
        uint32_t edgePercent;
        uint16_t red, green, blue;
        std::string className;
    };
    Expected cases[] = {
        {"Zentor", std::make_unique<CZentorImageSource>(), 1296, 1285, 10, 1285, 10, 1276, 1023, 1023, 50, 333, 333, 333,
         "Zentor CIS Parameters"},
        {"Zentor UV", std::make_unique<CZentorUVImageSource>(), 1296, 1285, 10, 1285, 10, 1286, 1312, 1312, 70, 0, 1000,
         0, "Zentor UV CIS Parameters"},
        {"UV", std::make_unique<CUVImageSource>(), 1296, 1287, 8, 1295, 10, 1286, 934, 447, 70, 0, 1000, 0,
         "UV CIS Parameters"},
        {"page", std::make_unique<CPageImageSource>(), 2592, 2571, 20, 2591, 10, 2582, 1023, 979, 50, 333, 333, 333,
         "A4 CIS Parameters"},
        {"base", std::make_unique<CImageSource>(), 1296, 1285, 10, 1285, 10, 1276, 934, 447, 50, 333, 333, 333,
         "W CIS Parameters"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CImageSource& s = *c.camera;
        EXPECT_EQ(s.GetLineBytes(), c.lineBytes);
        EXPECT_EQ(s.GetCaptureBufferSize(), c.lineBytes * 256);
        EXPECT_EQ(s.TopPixel, c.topPixel);
        EXPECT_EQ(s.BottomPixel, c.bottomPixel);
        EXPECT_EQ(s.TopFieldOfView, c.topFov);
        EXPECT_EQ(s.BottomFieldOfView, c.bottomFov);
        EXPECT_EQ(s.MaxFieldOfView, c.maxFov);
        EXPECT_EQ(s.MaxPulseWidthGray, c.maxGray);
        EXPECT_EQ(s.MaxPulseWidthColor, c.maxColour);
        EXPECT_EQ(s.edgeThresholdPercent, c.edgePercent);
        EXPECT_EQ(s.ColorBalanceCoefficientRed, c.red);
        EXPECT_EQ(s.ColorBalanceCoefficientGreen, c.green);
        EXPECT_EQ(s.ColorBalanceCoefficientBlue, c.blue);
        EXPECT_EQ(s.GetClassName(), c.className);
        EXPECT_EQ(s.CalibrationReport, "No calibration requests\n");
    }
    CZentorImageSource zentor;
    EXPECT_EQ(zentor.sections, 1);
    EXPECT_EQ(zentor.MaxGain, 63);
    EXPECT_EQ(zentor.MinOffset, -255);
    EXPECT_EQ(zentor.DesiredWhite, 254);
    EXPECT_EQ(zentor.GetClampLevel(), 2);
    EXPECT_EQ(zentor.pulseCeiling, 4095);
    // The same speeds set again under the Zentor ceiling.
    zentor.SetLineSpeed(23.88, false);
    zentor.SetLineSpeed(6.404, true);
    EXPECT_EQ(zentor.MaxPulseWidthGray, 1032);
    EXPECT_EQ(zentor.MaxPulseWidthColor, 1303);
    auto page = CPageImageSource().NewDocImage(true, true, 300, 256, false, 1, 0);
    EXPECT_EQ(page->lineCapacity, 2592);
}

TEST(CameraKinds, KindsAnswerForTheirBases) {
    CZentorUVImageSource zentorUv;
    for (const char* name : {"CZentorUVImageSource", "CZentorImageSource", "CUVImageSource", "CImageSource"})
        EXPECT_TRUE(zentorUv.IsKindOf(name)) << name;
    EXPECT_FALSE(zentorUv.IsKindOf("CPageImageSource"));
    CZentorImageSource zentor;
    EXPECT_FALSE(zentor.IsKindOf("CUVImageSource"));
    EXPECT_TRUE(CPageImageSource().IsKindOf("CImageSource"));
}

TEST(CameraKinds, ZentorPulseWidths) {
    CZentorUVImageSource uv;
    EXPECT_EQ(uv.PulseWidthForSpeed(23.86, false), 1312);
    EXPECT_EQ(uv.PulseWidthForSpeed(0, false), 4095);
    EXPECT_EQ(uv.PulseWidthForSpeed(-3, true), 4095);
    EXPECT_EQ(uv.PulseWidthForSpeed(std::numeric_limits<double>::quiet_NaN(), true), 4095);
    EXPECT_EQ(uv.PulseWidthForSpeed(1e9, true), 0);  // fewer counts than the overhead
    EXPECT_EQ(uv.PulseWidthForSpeed(0.5, false), 4095);
    CImageSource base;
    EXPECT_EQ(base.PulseWidthForSpeed(25.7133, false), 934);
    EXPECT_EQ(base.PulseWidthForSpeed(1.0, false), 1023);
}

TEST(CameraKinds, ZentorLevelsRecord) {
    CZentorImageSource z;
    z.offsets[0] = -5;
    z.gains[0] = 7;
    uint8_t record[6];
    z.GetGainsOffsets(record, true);
    EXPECT_EQ(std::vector<uint8_t>(record, record + 6), (std::vector<uint8_t>{0x07, 0x00, 0x05, 0x01, 0x42, 0xB2}));
    CZentorImageSource back;
    back.SetGains(record, false);
    back.SetOffsets(record, false);
    uint8_t again[6];
    back.GetGainsOffsets(again, false);
    EXPECT_EQ(std::memcmp(record, again, 6), 0);
    EXPECT_EQ(back.offsets[0], -5);
    EXPECT_EQ(z.GainFactor(0), 1.0);
    EXPECT_DOUBLE_EQ(z.GainFactor(63), 76.0 / 13);
    EXPECT_EQ(z.GainFactor(255), 1.0);
    EXPECT_DOUBLE_EQ(z.GainFactor(100), 76.0 / 13);
    z.SetClampLevel(0x1F);
    EXPECT_EQ(z.clampRegister, 0xBF);
}

TEST(CameraKinds, ZentorOffsetStepping) {
    struct Case {
        const char* what;
        int16_t offset;
        uint8_t clamp, levelsFlag;
        bool increment, result;
        int16_t offsetAfter;
        uint8_t clampAfter;
    };
    const Case cases[] = {
        {"clamp step up", -100, 2, 1, true, true, 52, 3},
        {"at the highest clamp", -100, 15, 1, true, false, -100, 15},
        {"plain step down", -10, 2, 1, true, true, -11, 2},
        {"at the lowest offset", -255, 15, 1, true, false, -255, 15},
        {"levels flag clear", -100, 2, 0, true, true, -101, 2},
        {"clamp step down", 100, 3, 1, false, true, -52, 2},
        {"at the top, flag clear", 255, 3, 0, false, false, 255, 3},
        {"plain step up", 10, 3, 1, false, true, 11, 3},
    };
    for (const Case& c : cases) {
        CZentorImageSource z;
        z.offsets[0] = c.offset;
        z.SetClampLevel(c.clamp);
        z.SetLevelsFlag(c.levelsFlag);
        EXPECT_EQ(c.increment ? z.IncrementOffset(0) : z.DecrementOffset(0), c.result) << c.what;
        EXPECT_EQ(z.offsets[0], c.offsetAfter) << c.what;
        EXPECT_EQ(z.GetClampLevel(), c.clampAfter) << c.what;
    }
}

TEST(CameraKinds, PrintGainOffset) {
    CZentorImageSource z;
    z.gains[0] = 12;
    z.offsets[0] = -40;
    char text[200] = {};
    std::FILE* f = fmemopen(text, sizeof text, "w");
    ASSERT_NE(f, nullptr);
    z.PrintGainOffset(f);
    std::fclose(f);
    EXPECT_STREQ(text, "\nGain\tOffset\tClamp\n  12\t   -40\t    2");
}

TEST(CameraKinds, GainSearchErrors) {
    struct Case {
        uint8_t white, gain;
        const char* text;
        uint32_t code;
    };
    for (const Case c : {Case{255, 0, "Calibration Error: Exceeded Minimum Gain", 1},
                         Case{10, 63, "Calibration Error: Exceeded Maximum Gain", 2}}) {
        CZentorImageSource z;
        z.gains[0] = c.gain;
        std::memset(z.line(kRowCapture, kColourGray), c.white, z.lineBytes);
        EXPECT_EQ(z.AdjustGain(true), 2);
        EXPECT_EQ(z.CalibrationReport, std::string("No calibration requests\n") + c.text + "\n");
        EXPECT_EQ(z.CalibrationErrorCode, c.code);
    }
    // A white inside the window needs nothing; one just too bright halves the gain range.
    CZentorImageSource z;
    z.gains[0] = 20;
    std::memset(z.line(kRowCapture, kColourGray), 254, z.lineBytes);
    EXPECT_EQ(z.AdjustGain(true), 0);
    std::memset(z.line(kRowCapture, kColourGray), 255, z.lineBytes);
    z.DesiredWhite = 200;
    EXPECT_EQ(z.AdjustGain(false), 1);
    EXPECT_EQ(z.gains[0], 9);
}

TEST(CameraKinds, UvBalanceErrors) {
    struct Case {
        uint8_t span;
        uint16_t pulse;
        const char* text;
    };
    for (const Case c : {Case{250, 0, "Calibration Error: UV Color Balance Error - Red Max Span Too High"},
                         Case{10, 1312, "Calibration Error: UV Color Balance Error - Red Max Span Too Low"}}) {
        CZentorUVImageSource uv;
        uv.colourMode = 1;
        uv.MaxPulseWidthColor = 1312;
        uv.calibratedPulseWidths[kRedHigh] = c.pulse;
        for (int colour = 0; colour < 3; ++colour) std::memset(uv.line(kRowCapture, colour), c.span, uv.lineBytes);
        EXPECT_EQ(uv.ComputeColorBalance(true), 2);
        EXPECT_EQ(uv.CalibrationReport, std::string("No calibration requests\n") + c.text + "\n");
        EXPECT_EQ(uv.CalibrationErrorCode, 13u);
    }
    CZentorUVImageSource uv;
    uv.colourMode = 1;
    uint8_t out = 0;
    EXPECT_EQ(uv.ComputeWhiteBalance(true, &out), 2);
    EXPECT_EQ(uv.CalibrationReport,
              "No calibration requests\nCalibration Error: White balance operating mode incorrect\n");
    EXPECT_EQ(uv.CalibrationErrorCode, 13u);
    EXPECT_EQ(uv.ComputeWhiteBalance(false, &out), 0);
    // Gray mode mixes the light: each high pulse by its coefficient per mille.
    CUVImageSource gray;
    gray.workingPulseWidths = {0, 400, 0, 400, 0, 400};
    EXPECT_EQ(gray.ComputeWhiteBalance(true, &out), 1);
    // ... and the pulses follow one another from MinDelay.
    EXPECT_EQ(gray.workingPulseWidths, (std::array<uint16_t, 6>{79, 0, 79, 400, 479, 0}));
}

TEST(CameraKinds, LineInterleavedColourByLevel) {
    struct Case {
        uint32_t level;
        bool gray, colour;
    };
    for (const Case c : {Case{100, true, true}, Case{20, true, false}, Case{50, false, false}, Case{0, false, false},
                         Case{85, true, true}, Case{159, true, true}, Case{168, true, false}, Case{160, false, false},
                         Case{229, true, false}}) {
        SetCameraHardwareLevel(c.level);
        EXPECT_EQ(IsLineInterleavedColour(false), c.gray) << c.level;
        EXPECT_EQ(IsLineInterleavedColour(true), c.colour) << c.level;
    }
    SetCameraHardwareLevel(0);
}

TEST(CameraKinds, FittedConfiguration) {
    const auto root = std::filesystem::path(testing::TempDir()) / "fitted_camera";
    std::filesystem::create_directories(root / "HVE");
    SetCameraManagerFolder(root.string());
    struct Case {
        const char* actual;
        bool uvCapable50;
    };
    for (const Case c : {Case{"Front_UV_ImageFitted=1\r\nUV_OverlayFitted=0\r\n", true},
                         Case{"Front_IR_ImageFitted=1\r\n", true}, Case{"Rear_UV_ImageFitted=1\r\nUV_OverlayFitted=1\r\n", false},
                         Case{"", false}}) {
        std::ofstream(root / "HVE" / "QuindleCfg.ini") << "[ACTUAL]\r\n" << c.actual;
        EXPECT_EQ(IsUvCapableLevel(50, true), c.uvCapable50) << c.actual;
        EXPECT_FALSE(IsUvCapableLevel(50, false));
        EXPECT_FALSE(IsUvCapableLevel(170, true));  // nothing writes the file of those levels
    }
    EXPECT_TRUE(IsUvCapableLevel(36, false));
    EXPECT_TRUE(IsUvCapableLevel(7, false));
    EXPECT_TRUE(IsUvCapableLevel(124, false));
    // SetSide chooses the colour balance by level.
    CImageSource front, rear;
    front.SetHardwareLevel(31);
    rear.SetHardwareLevel(31);
    front.SetSide(1);
    rear.SetSide(2);
    EXPECT_EQ((std::array<int, 3>{front.ColorBalanceCoefficientRed, front.ColorBalanceCoefficientGreen,
                                  front.ColorBalanceCoefficientBlue}),
              (std::array<int, 3>{0, 500, 1000}));
    EXPECT_EQ(rear.ColorBalanceCoefficientGreen, 1000);
    SetCameraManagerFolder("");
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kvmgr
