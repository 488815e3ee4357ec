// Camera calibration end to end: an application in MTR mode sends the binary
// calibration commands through ZQ to the real manager, whose track-command
// thread calibrates, restores and captures the simulated scanner's cameras.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>

#include "managers/controller/commands/device_opcodes.h"
#include "platform/debug_output.h"
#include "platform/ini_file.h"
#include "sim/usb_scanner/nvm_tables.h"
#include "tests/scanner_session.h"

namespace e2e {
namespace {

namespace op = kvmgr::opcode;
// A whole calibration waits 100 ms per step on the real clock.
constexpr auto kCalibrationLimit = std::chrono::milliseconds(60000);

struct MtrReply {
    std::string status;
    std::vector<uint8_t> data;
};

class ScannerCalibration : public ScannerSession {
protected:
    void SetUp() override {
        ScannerSession::SetUp();
        previousSink_ = platform::setDebugSink([this](std::string_view text) {
            std::lock_guard guard(lock_);
            debug_ += text;
        });
    }
    void TearDown() override {
        ScannerSession::TearDown();
        platform::setDebugSink(previousSink_);
    }
    void enterMtr() {
        // An installed system has started before: its write root's "CAL.INI"
        // is there for the start-up to copy into the manager folder.
        std::filesystem::create_directories(write_ / "HVE");
        std::filesystem::copy_file(std::filesystem::path(ZQ_RESOURCES_DIR) / "CAL.INI", write_ / "HVE" / "CAL.INI");
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_NO_FATAL_FAILURE(powerUp());
        mtr_ = ZQQHVMTRI();
        ASSERT_EQ(mtr_->Enter(handle_), 0);
        ASSERT_TRUE(EventRecorder::instance().waitFor("MTREntered"));
    }
    MtrReply send(const char* command, const std::vector<uint8_t>& parameters = {}) {
        std::vector<uint8_t> block(4 + parameters.size());
        std::memcpy(block.data(), command, 4);
        std::copy(parameters.begin(), parameters.end(), block.begin() + 4);
        const std::size_t before = EventRecorder::instance().count("MTRResponseBinary");
        EXPECT_EQ(mtr_->SendBinary(handle_, block.data(), static_cast<uint32_t>(block.size())), 0);
        MtrReply reply;
        if (!EventRecorder::instance().waitFor("MTRResponseBinary", before + 1, kCalibrationLimit)) return reply;
        std::vector<uint8_t> back(6144);
        int32_t length = 0;
        mtr_->GetResponseBinary(handle_, back.data(), static_cast<int32_t>(back.size()), &length);
        reply.status.assign(back.begin(), back.begin() + 4);
        reply.data.assign(back.begin() + 4, back.begin() + std::clamp<int32_t>(length, 4, 6144));
        return reply;
    }
    static std::vector<uint8_t> text(const std::string& s) {
        std::vector<uint8_t> bytes(s.begin(), s.end());
        bytes.push_back(0);
        return bytes;
    }
    std::string takeDebug() {
        std::lock_guard guard(lock_);
        return std::exchange(debug_, {});
    }
    std::filesystem::path managerFile(const std::string& relative) const { return write_ / "Quindle" / relative; }
    static std::string fileText(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void resetCameras(const std::function<void(sim::TrackControllerState&)>& change = {}) {
        scanner().withTrackController([&](sim::TrackControllerState& s) {
            s.cameras = {};
            s.trackTarget = {};
            s.trackTarget.present = true;
            if (change) change(s);
        });
    }

    const ZQMtrInterface* mtr_ = nullptr;
    platform::DebugSink previousSink_;
    std::mutex lock_;
    std::string debug_;
};

TEST_F(ScannerCalibration, StartUpUnpacksTheDefaultCalibrationFile) {
    // A fresh write root and no patch file of that name: the start-up unpacks
    // the built-in default, byte for byte the reviewed copy.
    ASSERT_NO_FATAL_FAILURE(open());
    const std::string unpacked = fileText(write_ / "HVE" / "CAL.INI");
    const std::string golden = fileText(std::filesystem::path(E2E_TESTDATA_DIR) / "default_CAL.INI");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(unpacked, golden);
}

TEST_F(ScannerCalibration, CalfCalibratesTheFrontCameraAndSavesItIntoTheScanner) {
    ASSERT_NO_FATAL_FAILURE(enterMtr());
    resetCameras();
    const auto before = scanner().trackController().nvm;
    takeDebug();
    const MtrReply reply = send("CALF");
    const std::string printed = takeDebug();
    EXPECT_EQ(reply.status, "OKOK") << printed;
    std::size_t at = 0;
    for (const char* line : {"Front grayscale calibration started\n", "\n\nFront grayscale calibration passed\n\n",
                             "Front color calibration started\n", "\n\nFront color calibration passed\n\n"}) {
        const std::size_t found = printed.find(line, at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found + 1;
    }
    for (const char* file : {"bin/Front_gray.log", "bin/Front_color.log", "bin/front_gray.tbl", "bin/front_gb_gray.tbl",
                             "bin/front_red.tbl", "bin/front_green.tbl", "bin/front_blue.tbl", "bin/front_blue_id.tbl"})
        EXPECT_TRUE(std::filesystem::exists(managerFile(file))) << file;
    EXPECT_EQ(std::filesystem::file_size(managerFile("bin/front_gray.tbl")), 331776u);
    EXPECT_EQ(std::filesystem::file_size(managerFile("bin/front_gb_gray.tbl")), 2592u);
    const std::string cal = managerFile("HVE/CAL.INI").string();
    platform::ini::clearCache();
    for (const char* key : {"FrontGrayRedHighPulseWidth", "FrontGrayGain0", "FrontGrayOffset2",
                            "FrontColorBlueHighPulseWidth", "FrontColorDesiredNormWhite", "FrontGrayCalIniReadFromFlash"})
        EXPECT_NE(platform::ini::getInt("W CIS Parameters", key, -1, cal.c_str()), -1) << key;
    // Camera 1's gray and colour tables rewritten with valid checksums; the rest as they were.
    const sim::TrackControllerState s = scanner().trackController();
    for (uint16_t copy = 1; copy <= sim::nvm::kCopies; ++copy) {
        for (uint16_t type = 0; type < sim::nvm::kTableTypes; ++type) {
            const bool mine = (copy == 1 || copy == 3) && (type <= 2 || (type >= 4 && type <= 8));
            if (mine)
                EXPECT_TRUE(sim::nvm::checksMatch(s.nvm[copy - 1][type], type)) << copy << "/" << type;
            else
                EXPECT_TRUE(s.nvm[copy - 1][type] == before[copy - 1][type]) << copy << "/" << type;
        }
    }
}

TEST_F(ScannerCalibration, FailingScannersAnswerFailWithTheirReport) {
    ASSERT_NO_FATAL_FAILURE(enterMtr());
    struct Case {
        const char* name;
        std::function<void(sim::TrackControllerState&)> change;
        std::function<void()> faults;
        const char* report;
        bool tablesKept;
        const char* blackDac = nullptr;  // the starting offset, from the calibration file
    };
    const Case cases[] = {
        {"weak LEDs", [](auto& s) { s.cameras[0].settings().ledEfficiency = {0.10, 0.10, 0.05}; }, {},
         "Calibration Error: Blue LEDs Too Dim", true},
        // Started near the top so that the offset runs out within a few steps.
        {"dark level", [](auto& s) { s.cameras[0].settings().darkAtZeroOffset = {120, 120, 120}; }, {},
         "Calibration Error: Exceeded Minimum Offset", true, "250"},
        {"reference past pixel 150", [](auto& s) { s.trackTarget.firstPixel = 160; }, {},
         "Calibration Error: Document Bottom Not Found", false},
        {"weak pixel", [](auto& s) { s.cameras[0].settings().weakPixels = {{600, 0.3}}; }, {},
         "Front Calibration Error: Span Error Center 90% Low at pixel  600", false},
        {"samples apart", [](auto& s) { s.cameras[0].settings().lampDriftPerCapture = -0.1; }, {},
         "Calibration Error: White Reference Verification Failure", true},
        {"capture fails", {}, [this] { scanner().failCommand(sim::ScannerFunction::TrackController, op::kRawScanlineRead, 0x33); },
         "Calibration Error: Capture Scan Failed", true},
        {"table write refused", {},
         [this] { scanner().failCommand(sim::ScannerFunction::TrackController, op::kNvmTableWrite, 0x34, 1000); },
         "Calibration Error: Unable To Save Calibration Data To The Transport", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scanner().clearFaults();
        resetCameras(c.change);
        if (c.faults) c.faults();
        std::filesystem::remove(managerFile("bin/Front_grayerr.log"));
        std::filesystem::remove(managerFile("HVE/CALERR.INI"));
        const auto before = scanner().trackController().nvm;
        const std::string cal = managerFile("HVE/CAL.INI").string();
        if (c.blackDac) {
            ASSERT_TRUE(platform::ini::writeString("W CIS Parameters", "BlackDac", c.blackDac, cal));
            platform::ini::flush(cal.c_str());
        }
        takeDebug();
        const MtrReply reply = send("CALF");
        const std::string printed = takeDebug();
        if (c.blackDac) {
            platform::ini::deleteKey("W CIS Parameters", "BlackDac", cal);
            platform::ini::flush(cal.c_str());
        }
        EXPECT_EQ(reply.status, "FAIL");
        EXPECT_NE(printed.find("\n\nFront grayscale calibration failed\n\n"), std::string::npos);
        EXPECT_EQ(printed.find("Front color calibration started"), std::string::npos);
        EXPECT_NE(fileText(managerFile("bin/Front_grayerr.log")).find(c.report), std::string::npos);
        if (c.tablesKept) {
            EXPECT_TRUE(std::filesystem::exists(managerFile("HVE/CALERR.INI")));
            EXPECT_TRUE(scanner().trackController().nvm == before);
        }
    }
    scanner().clearFaults();
}

TEST_F(ScannerCalibration, GetCalibrationDataRestoresWithOrWithoutALog) {
    ASSERT_NO_FATAL_FAILURE(enterMtr());
    scanner().withTrackController([](sim::TrackControllerState& s) {
        sim::storeModelCalibration(s);
        s.cameraLevels = {};
    });
    scanner().clearTransfers();
    const std::string log = write_.string() + "\\Quindle\\bin\\mtr_restore.log";
    EXPECT_EQ(send("GGCF", text(log)).status, "OKOK");
    EXPECT_EQ(commandsSent(op::kSetCameraLevels), 0u);
    for (const char* file : {"bin/mtr_restore.log", "HVE/cal_runtime.ini", "bin/front_gray.tbl", "bin/front_gb_gray.tbl"})
        EXPECT_TRUE(std::filesystem::exists(managerFile(file))) << file;
    EXPECT_EQ(send("GGCF", text("")).status, "OKOK");
    EXPECT_EQ(commandsSent(op::kSetCameraLevels), 1u);
    EXPECT_TRUE(std::filesystem::exists(managerFile("bin/Front_gray_runtime.log")));
    EXPECT_EQ(send("GCCR", text("")).status, "OKOK");
    EXPECT_EQ(commandsSent(op::kSetCameraLevels), 2u);
    EXPECT_TRUE(std::filesystem::exists(managerFile("bin/Rear_color_runtime.log")));
    EXPECT_TRUE(std::filesystem::exists(managerFile("bin/rear_blue_id.tbl")));
}

TEST_F(ScannerCalibration, ScanLineCaptureAnswersAveragedLinesOrFailsBeforeAsking) {
    ASSERT_NO_FATAL_FAILURE(enterMtr());
    resetCameras();
    scanner().clearTransfers();
    // Colour, 86 lines: 258 lines are more than the capture holds.
    EXPECT_EQ(send("SCRF", {1, 86}).status, "FAIL");
    EXPECT_EQ(commandsSent(op::kRawScanlineSetup), 0u);
    sim::CameraLevels levels;
    levels.colour = true;
    levels.high = {100, 200, 300};
    levels.offset = {127, 127, 127};
    scanner().withTrackController([&](sim::TrackControllerState& s) { s.cameraLevels[0] = sim::encodeCameraLevels(levels); });
    const MtrReply reply = send("SCRF", {1, 32});
    EXPECT_EQ(reply.status, "OKOK");
    ASSERT_GE(reply.data.size(), 3u * 1296);
    sim::CameraModel quiet(sim::CameraSettings{.noiseSigma = 0});
    sim::TrackTarget reference;
    reference.present = true;
    const auto refl = sim::targetReflectance(reference, 1296);
    const sim::Reflectance view{refl[0], refl[1], refl[2]};
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(reply.data[c * 1296 + 648], quiet.rawLevel(levels, c, 648, view) - 0.5, 1.0) << c;
}

}  // namespace
}  // namespace e2e
