// The camera track commands on the real track-command thread against the
// simulated scanner's cameras: a calibration over the white reference, its
// tables in the scanner and its files, and the scan-line capture.
#include <gtest/gtest.h>

#include <cmath>

#include "managers/controller/camera_services.h"
#include "managers/controller/commands/command_table.h"
#include "managers/controller/testing/simulated_scanner_fixture.h"
#include "managers/imaging/camera_commands.h"
#include "managers/imaging/image_source.h"
#include "platform/ini_file.h"
#include "sim/usb_scanner/nvm_tables.h"

#ifndef ZQ_RESOURCES_DIR
#error "ZQ_RESOURCES_DIR must name managers/resources"
#endif

namespace kvmgr {
namespace {

constexpr uint32_t kLine = 1296;

class SimCameraCalibration : public testing::SimulatedScannerFixture {
protected:
    void SetUp() override {
        SimulatedScannerFixture::SetUp();
        InstallCameraServices(ctx_);
        std::filesystem::create_directories(root_ / "Quindle" / "HVE");
        std::filesystem::create_directories(root_ / "Quindle" / "bin");
        std::filesystem::copy_file(std::filesystem::path(ZQ_RESOURCES_DIR) / "CAL.INI",
                                   root_ / "Quindle" / "HVE" / "CAL.INI");
        platform::ini::clearCache();
        // The image sources live as long as the process: a capture makes new ones.
        ASSERT_TRUE(capture(1, 0, 1).answered);
        scanner_.clearTransfers();
    }
    void placeReference(bool present = true) {
        scanner_.withTrackController([&](sim::TrackControllerState& s) { s.trackTarget.present = present; });
    }
    std::filesystem::path managerFile(const std::string& relative) const { return root_ / "Quindle" / relative; }
    sim::TrackControllerState state() { return scanner_.trackController(); }
    testing::SimAnswer calibrate(uint32_t side) {
        return run(TcId::TC_CALIBRATE_CAMERA, [&](std::span<uint8_t> c) { wire::storeLe32(c.data() + 4, side); });
    }
    testing::SimAnswer restore(uint32_t side, uint8_t colour, const std::string& logPath = {}) {
        return run(TcId::TC_GET_CALIBRATION_RESULTS, [&](std::span<uint8_t> c) {
            wire::storeLe32(c.data() + 4, side);
            c[8] = colour;
            std::memcpy(c.data() + 9, logPath.data(), logPath.size());
        });
    }
    std::size_t sent(uint8_t code) const {
        std::size_t n = 0;
        for (const auto& setup : scanner_.setupPackets(TC)) n += setup.bRequest == code;
        return n;
    }
    void storeIniText(uint16_t camera, const std::string& text) {
        scanner_.withTrackController([&](sim::TrackControllerState& s) {
            sim::nvm::Table& t = s.nvm[camera - 1][3];
            t.fill(0);
            std::memcpy(t.data(), text.data(), text.size());
            sim::nvm::seal(t, 3);
        });
    }
    testing::SimAnswer capture(uint32_t side, uint8_t colour, uint16_t lines) {
        return run(TcId::TC_SCANLINE_CAPTURE, [&](std::span<uint8_t> c) {
            wire::storeLe32(c.data() + 4, side);
            c[8] = colour;
            wire::storeLe16(c.data() + 9, lines);
        });
    }
};

TEST_F(SimCameraCalibration, FrontCalibrationSettlesTheLevelsAndRewritesItsTables) {
    placeReference();
    const auto before = state().nvm;
    const testing::SimAnswer a = calibrate(1);
    ASSERT_TRUE(a.answered);
    const std::string printed = takePrinted();
    EXPECT_EQ(a.result, TcResult{}) << printed;
    // The four announcements, in order.
    std::size_t at = 0;
    for (const char* text : {"Front grayscale calibration started\n", "\n\nFront grayscale calibration passed\n\n",
                             "Front color calibration started\n", "\n\nFront color calibration passed\n\n"}) {
        const std::size_t found = printed.find(text, at);
        ASSERT_NE(found, std::string::npos) << text << printed;
        at = found + 1;
    }
    // The settled levels of the colour run, as the camera holds them.
    const sim::TrackControllerState s = state();
    ASSERT_TRUE(s.cameraLevels[0].has_value());
    const sim::CameraLevels levels = sim::decodeCameraLevels(*s.cameraLevels[0]);
    EXPECT_TRUE(levels.colour);
    sim::CameraModel quiet = s.cameras[0];
    quiet.settings().noiseSigma = 0;
    sim::TrackTarget reference;
    reference.present = true;
    const auto refl = sim::targetReflectance(reference, kLine);
    const sim::Reflectance view{refl[0], refl[1], refl[2]};
    sim::CameraLevels dark = levels;
    dark.high = {0, 0, 0};
    std::vector<double> maxima(3, 0), minima(3, 255);
    for (uint32_t p = 20; p <= 1275; ++p) {
        const uint32_t section = std::min<uint32_t>(p / 432, 2);
        minima[section] = std::min(minima[section], quiet.rawLevel(dark, sim::kAllLeds, p, view));
        double brightest = 0;
        for (int c = 0; c < 3; ++c) brightest = std::max(brightest, quiet.rawLevel(levels, c, p, view));
        maxima[section] = std::max(maxima[section], brightest);
    }
    for (int section = 0; section < 3; ++section) {
        EXPECT_NEAR(minima[section], 6, 3 + 0.5) << section;
        EXPECT_NEAR(maxima[section], 233, 5 + 0.5) << section;
    }
    // A gray capture at the stored gray levels, through the new gray table, is flat
    // across the field of view.
    const sim::nvm::Table& grayLevels = s.nvm[0][0];
    sim::CameraLevels gray;
    for (int c = 0; c < 3; ++c) gray.high[c] = wire::loadLe16(grayLevels.data() + 2 * c);
    for (int k = 0; k < 3; ++k) {
        gray.gain[k] = grayLevels[6 + k];
        gray.offset[k] = grayLevels[9 + k];
    }
    std::vector<uint8_t> raw(kLine);
    sim::CameraModel camera = s.cameras[0];
    camera.renderLine(gray, sim::kAllLeds, view, {}, raw);
    const std::vector<uint8_t> table = readFile(managerFile("bin/front_gray.tbl"));
    ASSERT_EQ(table.size(), 256u * kLine);
    int low = 255, high = 0;
    for (uint32_t p = 30; p <= 1265; ++p) {
        const int v = table[static_cast<std::size_t>(raw[p]) * kLine + p];
        low = std::min(low, v);
        high = std::max(high, v);
    }
    // The colour run rewrites the gray table last, from its lowered white level.
    EXPECT_LE(high - low, 6) << low << " to " << high;
    EXPECT_GE(low, 200);
    // Tables rewritten: gray 0, 1, 2 and colour 4 to 8 of camera 1, primaries first.
    const std::vector<uint16_t> rewritten{0, 1, 2, 4, 5, 6, 7, 8};
    for (uint16_t copy = 1; copy <= sim::nvm::kCopies; ++copy) {
        for (uint16_t type = 0; type < sim::nvm::kTableTypes; ++type) {
            const bool mine = (copy == 1 || copy == 3) &&
                              std::find(rewritten.begin(), rewritten.end(), type) != rewritten.end();
            if (mine)
                EXPECT_TRUE(sim::nvm::checksMatch(s.nvm[copy - 1][type], type)) << copy << "/" << type;
            else
                EXPECT_EQ(s.nvm[copy - 1][type], before[copy - 1][type]) << copy << "/" << type;
        }
    }
    // Each save writes every table of both cameras, the primaries first.
    constexpr std::size_t kWritesPerSave = 2 * 2 * sim::nvm::kTableTypes;
    ASSERT_EQ(s.nvmWrites.size(), 2 * kWritesPerSave);
    for (std::size_t i = 0; i < s.nvmWrites.size(); ++i)
        EXPECT_EQ(s.nvmWrites[i].copy > 2, i % kWritesPerSave >= kWritesPerSave / 2) << i;
    // The files of both runs.
    for (const char* file : {"bin/Front_gray.log", "bin/Front_color.log", "bin/front_gray.tbl", "bin/front_gb_gray.tbl",
                             "bin/front_red.tbl", "bin/front_green.tbl", "bin/front_blue.tbl", "bin/front_blue_id.tbl"})
        EXPECT_TRUE(std::filesystem::exists(managerFile(file))) << file;
    EXPECT_EQ(std::filesystem::file_size(managerFile("bin/front_gray.tbl")), 331776u);
    EXPECT_EQ(std::filesystem::file_size(managerFile("bin/front_gb_gray.tbl")), 2592u);
    EXPECT_FALSE(std::filesystem::exists(managerFile("HVE/CALERR.INI")));
    const std::string cal = managerFile("HVE/CAL.INI").string();
    EXPECT_NE(platform::ini::getInt("W CIS Parameters", "FrontGrayGain0", -1, cal.c_str()), -1);
    EXPECT_NE(platform::ini::getInt("W CIS Parameters", "FrontColorRedHighPulseWidth", -1, cal.c_str()), -1);
    EXPECT_NE(platform::ini::getInt("W CIS Parameters", "FrontColorDesiredNormWhite", -1, cal.c_str()), -1);
}

TEST_F(SimCameraCalibration, RestoreWithALogPathWritesTheReportAndSendsNoLevels) {
    scanner_.withTrackController([](sim::TrackControllerState& s) { sim::storeModelCalibration(s); });
    const std::string log = root_.string() + "\\Quindle\\bin\\restore.log";
    const testing::SimAnswer a = restore(1, 0, log);
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.result, TcResult{});
    EXPECT_EQ(sent(opcode::kSetCameraLevels), 0u);
    for (const char* file : {"bin/restore.log", "HVE/cal_runtime.ini", "bin/front_gray.tbl", "bin/front_gb_gray.tbl"})
        EXPECT_TRUE(std::filesystem::exists(managerFile(file))) << file;
    // Table 3 held no text: the runtime INI is empty and CAL.INI heads the log.
    EXPECT_EQ(std::filesystem::file_size(managerFile("HVE/front_cal_runtime.ini")), 0u);
    const std::vector<uint8_t> text = readFile(managerFile("bin/restore.log"));
    EXPECT_EQ(std::string(text.begin(), text.begin() + 10), "; Paramete");
    const std::string ini = managerFile("HVE/cal_runtime.ini").string();
    EXPECT_EQ(platform::ini::getInt("W CIS Parameters", "FrontGrayRedHighPulseWidth", -1, ini.c_str()), 78);
    EXPECT_EQ(platform::ini::getInt("W CIS Parameters", "FrontGrayGain1", -1, ini.c_str()), 116);
}

TEST_F(SimCameraCalibration, RestoreWithoutALogPathSendsTheStoredLevels) {
    scanner_.withTrackController([](sim::TrackControllerState& s) {
        sim::storeModelCalibration(s);
        // A primary copy that fails its checksum: the alternate is read instead.
        s.nvm[0][1][100] ^= 0xFF;
    });
    storeIniText(2, "[W CIS Parameters]\r\nDesiredNormBlack=9\r\n");
    struct Case {
        uint32_t side;
        uint8_t colour;
        const char* log;
        std::array<uint16_t, 3> highs;
        uint8_t normBlack;
    };
    for (const Case& c : {Case{1, 0, "bin/Front_gray_runtime.log", {78, 86, 97}, 6},
                          Case{2, 1, "bin/Rear_color_runtime.log", {233, 259, 292}, 9}}) {
        SCOPED_TRACE(c.log);
        const testing::SimAnswer a = restore(c.side, c.colour);
        ASSERT_TRUE(a.answered);
        EXPECT_EQ(a.result, TcResult{});
        const sim::TrackControllerState s = state();
        ASSERT_TRUE(s.cameraLevels[c.side - 1].has_value());
        const sim::CameraLevels levels = sim::decodeCameraLevels(*s.cameraLevels[c.side - 1]);
        EXPECT_EQ(levels.colour, c.colour != 0);
        EXPECT_EQ(levels.high, c.highs);
        EXPECT_EQ(levels.gain, (std::array<uint8_t, 3>{116, 116, 116}));
        EXPECT_EQ(levels.offset, (std::array<uint8_t, 3>{127, 127, 127}));
        EXPECT_EQ(levels.normBlack, c.normBlack);
        EXPECT_TRUE(std::filesystem::exists(managerFile(c.log)));
    }
    // The rear's INI text became its runtime INI and heads its log.
    const std::vector<uint8_t> runtime = readFile(managerFile("HVE/rear_cal_runtime.ini"));
    EXPECT_EQ(std::string(runtime.begin(), runtime.end()), "[W CIS Parameters]\r\nDesiredNormBlack=9\r\n");
    const std::vector<uint8_t> log = readFile(managerFile("bin/Rear_color_runtime.log"));
    EXPECT_EQ(std::string(log.begin(), log.begin() + 18), "[W CIS Parameters]");
}

TEST_F(SimCameraCalibration, AnErasedTableIsNoStoredCalibration) {
    for (bool sealed : {true, false}) {
        SCOPED_TRACE(sealed);
        scanner_.withTrackController([&](sim::TrackControllerState& s) {
            sim::storeModelCalibration(s);
            for (uint16_t copy : {1, 3}) {
                s.nvm[copy - 1][2].fill(0xFF);
                if (sealed) sim::nvm::seal(s.nvm[copy - 1][2], 2);
            }
            s.cameraLevels = {};
        });
        const testing::SimAnswer a = restore(1, 0);
        ASSERT_TRUE(a.answered);
        EXPECT_EQ(a.result, (TcResult{1, 19, 3}));
        EXPECT_FALSE(state().cameraLevels[0].has_value());
    }
}

TEST_F(SimCameraCalibration, CaptureAveragesTheModelsLines) {
    const testing::SimAnswer tooMany = capture(1, 1, 86);
    ASSERT_TRUE(tooMany.answered);
    EXPECT_EQ(tooMany.result, (TcResult{2, 18, 2}));
    EXPECT_EQ(sent(opcode::kRawScanlineSetup), 0u);
    placeReference();
    sim::CameraLevels levels;
    levels.colour = true;
    levels.high = {100, 200, 300};
    levels.offset = {127, 127, 127};
    scanner_.withTrackController([&](sim::TrackControllerState& s) { s.cameraLevels[0] = sim::encodeCameraLevels(levels); });
    const testing::SimAnswer a = capture(1, 1, 32);
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.result, TcResult{});
    ASSERT_GE(a.data.size(), 3u * kLine);
    sim::CameraModel quiet(sim::CameraSettings{.noiseSigma = 0});
    sim::TrackTarget reference;
    reference.present = true;
    const auto refl = sim::targetReflectance(reference, kLine);
    const sim::Reflectance view{refl[0], refl[1], refl[2]};
    for (int c = 0; c < 3; ++c)
        for (uint32_t p : {5u, 300u, 648u, 1000u})
            // The average is truncated.
            EXPECT_NEAR(a.data[c * kLine + p], quiet.rawLevel(levels, c, p, view) - 0.5, 1.0) << c << "/" << p;
}

TEST_F(SimCameraCalibration, FailingScannersFailTheGrayRunWithTheirReportAndCode) {
    struct Case {
        const char* name;
        std::function<void(sim::TrackControllerState&)> scanner;
        std::function<void(sim::SimulatedScanner&)> faults;
        std::string report;
        uint32_t code;
        bool tablesBuilt;  // the run failed after building its tables
    };
    const Case cases[] = {
        {"weak LEDs", [](auto& s) { s.cameras[0].settings().ledEfficiency = {0.10, 0.10, 0.05}; }, {},
         "Calibration Error: Blue LEDs Too Dim", 12, false},
        {"dark level", [](auto& s) { s.cameras[0].settings().darkAtZeroOffset = {120, 120, 120}; }, {},
         "Calibration Error: Exceeded Minimum Offset", 3, false},
        {"reference past pixel 150", [](auto& s) { s.trackTarget.firstPixel = 160; }, {},
         "Calibration Error: Document Bottom Not Found", 8, true},
        {"weak pixel", [](auto& s) { s.cameras[0].settings().weakPixels = {{600, 0.3}}; }, {},
         "Front Calibration Error: Span Error Center 90% Low at pixel  600", 19, true},
        {"samples apart", [](auto& s) { s.cameras[0].settings().lampDriftPerCapture = -0.1; }, {},
         "Calibration Error: White Reference Verification Failure", 23, false},
        {"capture fails", {}, [](sim::SimulatedScanner& sc) { sc.failCommand(TC, opcode::kRawScanlineRead, 0x33); },
         "Calibration Error: Capture Scan Failed\n\tResult =  2, Exception = 16, Secondary = 51", 10, false},
        {"table write refused", {},
         [](sim::SimulatedScanner& sc) { sc.failCommand(TC, opcode::kNvmTableWrite, 0x34, 1000); },
         "Calibration Error: Unable To Save Calibration Data To The Transport\n\tResult =  2, Exception = 16, "
         "Secondary = 52",
         10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scanner_.clearFaults();
        scanner_.withTrackController([&](sim::TrackControllerState& s) {
            s.cameras = {};
            s.trackTarget = {};
            s.trackTarget.present = true;
            s.nvmWrites.clear();
            if (c.scanner) c.scanner(s);
        });
        if (c.faults) c.faults(scanner_);
        std::filesystem::remove(managerFile("bin/Front_grayerr.log"));
        std::filesystem::remove(managerFile("HVE/CALERR.INI"));
        const auto tablesBefore = state().nvm;
        const testing::SimAnswer a = calibrate(1);
        ASSERT_TRUE(a.answered);
        EXPECT_EQ(a.result, (TcResult{2, 0, 0}));
        const std::string printed = takePrinted();
        EXPECT_NE(printed.find("\n\nFront grayscale calibration failed\n\n"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("color calibration"), std::string::npos) << "no colour part";
        const CImageSource* front = FrontImageSource();
        ASSERT_NE(front, nullptr);
        EXPECT_EQ(front->CalibrationErrorCode, c.code) << front->CalibrationReport;
        EXPECT_NE(front->CalibrationReport.find(c.report + "\n"), std::string::npos) << front->CalibrationReport;
        const std::vector<uint8_t> log = readFile(managerFile("bin/Front_grayerr.log"));
        EXPECT_NE(std::string(log.begin(), log.end()).find(c.report), std::string::npos);
        if (!c.tablesBuilt) {
            EXPECT_TRUE(std::filesystem::exists(managerFile("HVE/CALERR.INI")));
            EXPECT_TRUE(state().nvm == tablesBefore);
            EXPECT_EQ(state().nvmWrites.size(), 0u) << front->CalibrationReport.substr(0, 3000);
        }
    }
}

}  // namespace
}  // namespace kvmgr

namespace kvmgr {
namespace {

TEST_F(SimCameraCalibration, ACameraThatNeverSettlesStopsAtTheIterationLimit) {
    // Each offset check after the gain reads a black swung away from the last
    // one and moves the offset a whole band, which puts the white out of its
    // band again: gain and offset take turns for ever.
    scanner_.withTrackController([](sim::TrackControllerState& s) {
        s.trackTarget.present = true;
        sim::CameraSettings& camera = s.cameras[0].settings();
        camera.darkAfterLitSwing = 20;
        camera.darkPerOffset = 12;
        camera.darkAtZeroOffset = {1206, 1206, 1206};
    });
    const auto tablesBefore = state().nvm;
    const testing::SimAnswer a = calibrate(1);
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.result, (TcResult{2, 0, 0}));
    const std::string printed = takePrinted();
    EXPECT_NE(printed.find("\n\nFront grayscale calibration failed\n\n"), std::string::npos);
    EXPECT_EQ(printed.find("color calibration"), std::string::npos);
    const CImageSource* front = FrontImageSource();
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(front->CalibrationErrorCode, 24u) << front->CalibrationReport.substr(0, 2000);
    EXPECT_NE(front->CalibrationReport.find("Calibration Error: Iteration Limit Exceeded\n"), std::string::npos);
    // The starting levels, then one set per step: the 2000th step was the last.
    EXPECT_EQ(sent(opcode::kSetCameraLevels), 1u + 2000u);
    const std::vector<uint8_t> log = readFile(managerFile("bin/Front_grayerr.log"));
    EXPECT_NE(std::string(log.begin(), log.end()).find("Calibration Error: Iteration Limit Exceeded"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(managerFile("HVE/CALERR.INI")));
    EXPECT_TRUE(state().nvm == tablesBefore);
    EXPECT_EQ(state().nvmWrites.size(), 0u);
}

}  // namespace
}  // namespace kvmgr
