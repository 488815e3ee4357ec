// The controller's device operations with the real track-command thread
// against the simulated scanner: each operation's one command, its result and
// failure trace, a device error reaching the exception code, the machine
// configuration as the scanner received it, and the application statistics
// block read from and written back to the scanner.
#include <gtest/gtest.h>

#include "managers/controller/commands/device_opcodes.h"
#include "managers/controller/fitted_configuration.h"
#include "managers/controller/testing/simulated_scanner_fixture.h"
#include "sim/usb_scanner/scanner_models.h"

namespace kvmgr {
namespace {

using sim::ScannerFunction;

class SimDeviceOperations : public testing::SimulatedScannerFixture {};

struct OperationCase {
    // Also part of the expected failure trace, "WController: <name> Exception", so it must be
    // spelled as the controller traces it.
    const char* name;
    ScannerFunction function;
    uint8_t opcode;  // the step the scanner fails
    // Returns 0 for success and 2 for failure. It is called twice for each case, so it must set up
    // whatever it needs itself.
    std::function<uint8_t(CWController&)> run;
    // Tells whether a failure also sets the exception code. The failure trace is expected either
    // way; SetUserLEDs is the one case that traces without raising.
    bool raisesException;
};

TEST_F(SimDeviceOperations, EachOperationIsOneCommandWithItsResultFailureTraceAndException) {
    // Captured by reference by the three cases that pass a whole block, so it has to outlive the
    // table.
    std::array<uint8_t, 4096> block{};
    constexpr auto TCF = ScannerFunction::TrackController;
    // The opcode is the command an operation really sends, which its name need not show:
    // GetMachineCapabilities fails on kReadMemory, just like ReadWMemory. SetTrackAppStats returns
    // a bool, so its lambda maps that to 0 or 2. WriteEndorserMemory clears m_bNoCartridge before
    // each call.
    const std::vector<OperationCase> cases = {
        {"WGoIdle", TCF, opcode::kGoIdle, [](CWController& c) { return c.WGoIdle(); }, true},
        {"ReadWMemory", TCF, opcode::kReadMemory, [](CWController& c) { uint32_t v; return c.ReadWMemory(0x20000024, v); }, true},
        {"WriteWMemory", TCF, opcode::kWriteMemory, [](CWController& c) { return c.WriteWMemory(0x2230, 1); }, true},
        {"GetWRevision", TCF, opcode::kGetRevision, [](CWController& c) { return c.GetWRevision(false, false); }, true},
        {"GetMachineStatus", TCF, opcode::kGetMachineStatus, [](CWController& c) { MachineStatus s; return c.GetMachineStatus(s); }, true},
        {"SetUserLEDs", TCF, opcode::kSetUserLeds, [](CWController& c) { return c.SetUserLEDs(3, 1, true); }, false},
        {"ConfigureMachine", TCF, opcode::kConfigureMachine, [](CWController& c) { return c.ConfigureMachine(); }, true},
        {"CompensateSensors", TCF, opcode::kCompensateSensors, [](CWController& c) { return c.CompensateSensors(); }, true},
        {"GoReadyToProcess", TCF, opcode::kGoReadyToProcess, [](CWController& c) { return c.GoReadyToProcess(); }, true},
        {"RunMotors", TCF, opcode::kRunMotors, [](CWController& c) { return c.RunMotors(1, 2); }, true},
        {"GetMachineCapabilities", TCF, opcode::kReadMemory, [](CWController& c) { return c.GetMachineCapabilities(); }, true},
        {"WriteEndorserMemory", TCF, opcode::kWriteEndorserMemory, [](CWController& c) { c.m_bNoCartridge = 0; return c.WriteEndorserMemory(13, 7); }, true},
        {"SetTrackAppStats", TCF, opcode::kSetAppStats, [&](CWController& c) { return uint8_t(c.SetTrackAppStats(block) ? 0 : 2); }, true},
        {"GetDeviceFeatures", TCF, opcode::kGetMachineFeatures, [](CWController& c) { return c.GetDeviceFeatures(); }, true},
        {"GetDeviceParameters", TCF, opcode::kGetDeviceParameters, [&](CWController& c) { return c.GetDeviceParameters(block); }, true},
        {"StoreDeviceParameters", TCF, opcode::kStoreDeviceParameters, [&](CWController& c) { return c.StoreDeviceParameters(block); }, true},
        {"GetTebRevision", ScannerFunction::EndorserBoard, opcode::kGetRevision, [](CWController& c) { return c.GetTebRevision(); }, true},
    };
    // The this-> is needed: the new reference is already in scope in its own initializer and hides
    // the fixture's method.
    CWController& controller = this->controller();
    // Each case goes through a good run and then a failing one on the same controller. The failing
    // run leaves an exception code behind, which is why every round begins by clearing it.
    for (const OperationCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Good: one command, result 0, nothing traced or raised.
        controller.ClearException();
        // Emptied here so that the check for transfers at the end of the good run sees only this
        // operation's traffic.
        scanner_.clearTransfers();
        newLines();
        EXPECT_EQ(c.run(controller), 0);
        // Reading the lines also uses them up, so the failing run below starts with an empty trace
        // and its own count of one.
        EXPECT_EQ(countContaining(newLines(), "TRKCMD: opcode"), 1u) << "one track command";
        EXPECT_EQ(exceptionCode(), 0u);
        EXPECT_FALSE(scanner_.transfers().empty());

        // The scanner answers the step with device error 5.
        scanner_.failCommand(c.function, c.opcode, 5);
        // The failure set up for this call must be used up by it. ReadWMemory and
        // GetMachineCapabilities share an opcode, and the good run of the later one expects 0.
        EXPECT_EQ(c.run(controller), 2);
        const auto lines = newLines();
        EXPECT_EQ(countContaining(lines, "TRKCMD: opcode"), 1u);
        EXPECT_EQ(countContaining(lines, std::string("WController: ") + c.name + " Exception, Res = 2, Exc = 16, Sec = 5"),
                  1u);
        // The code is 0x1630000 plus the device error, here 5.
        EXPECT_EQ(exceptionCode(), c.raisesException ? 0x1630005u : 0u);
    }
}

// TC_CONFIGURE_MACHINE as the scanner received it, by the scanner's rated
// speed and class (from the capabilities), the resolution and colour.
TEST_F(SimDeviceOperations, ConfigureMachinePayloadOnTheScannersSide) {
    // One machine setup and the configuration fields expected from it; byte17 is named after its
    // place in the command.
    struct Case {
        const char* what;
        uint8_t rated, machineType;
        int32_t resolution, frontType;
        bool boardExpected;
        uint32_t a, b;
        uint8_t fast, byte17, res300;
    };
    // Neighbouring rows differ in little, to show what drives each field. The two R155 rows differ
    // only in machine type, and only byte17 follows. The two R45 rows differ only in the front
    // image type, and res300 drops from 1 to 0 for colour. The R70 row has 300 dpi and gray too,
    // yet its res300 stays 0.
    const Case cases[] = {
        {"R155 type 0, 200 dpi", 155, 0, 200, 2, false, 1793, 1180, 1, 0, 0},
        {"R155 type 3, ThroughputSetting default 155", 155, 3, 200, 2, false, 1793, 1180, 1, 1, 0},
        {"R120 colour", 120, 0, 200, 7, false, 8600, 1267, 0, 0, 0},
        {"R45 300 dpi gray", 45, 0, 300, 2, false, 40775, 1675, 0, 0, 1},
        {"R45 300 dpi colour", 45, 0, 300, 8, false, 40775, 1675, 0, 0, 0},
        {"type 2 R70, 300 dpi", 70, 2, 300, 2, true, 14509, 1342, 1, 1, 0},
        {"unknown rated speed, board", 100, 1, 200, 2, true, 77546, 2142, 0, 0, 0},
    };
    CWController& controller = this->controller();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeBinFile("Device.ini", std::string("[Devices]\r\nTebBoardExpected=") + (c.boardExpected ? "1" : "0") + "\r\n");
        // The model bytes have to be in place before GetMachineCapabilities, which is where the
        // controller picks up the rated speed and the machine type.
        ctx_.model.modelBytes[5] = c.rated;
        ctx_.model.modelBytes[kModelMachineTypeIndex] = c.machineType;
        settings_->imageResolution = c.resolution;
        settings_->images[kFrontImage1].compressionType = c.frontType;
        ASSERT_EQ(controller.GetMachineCapabilities(), 0);
        ASSERT_EQ(controller.m_MachineType, c.machineType);
        // Comes after the capabilities, because the payload depends on them; with those of the
        // previous row it would carry the wrong words.
        ASSERT_EQ(controller.ConfigureMachine(), 0);
        const auto received = scanner_.trackController().configuration;
        ASSERT_TRUE(received.has_value());
        // Since head begins at command byte 4, head + 4 is byte 8, head + 8 is byte 12, head[12]
        // is byte 16 and head[13] is byte 17. The tail begins at byte 21, so tail[3] is byte 24.
        const uint8_t* head = received->head;  // command bytes 4 to 20
        EXPECT_EQ(head[0], 1) << "front camera";
        EXPECT_EQ(wire::loadLe32(head + 4), c.a);
        EXPECT_EQ(wire::loadLe32(head + 8), c.b);
        EXPECT_EQ(head[12], c.fast);
        EXPECT_EQ(head[13], c.byte17);
        EXPECT_EQ(received->boardFitted, c.boardExpected ? 1 : 0) << "the board is attached";
        EXPECT_EQ(received->tail[3], c.res300) << "command byte 24";
    }
}

// The image module of the capability record: "Device.ini" [Model] names it;
// without that key a scanner whose hardware word carries the colour module
// bit reports the colour module, 4. The rated speed comes from [Model] too.
TEST_F(SimDeviceOperations, TheColourModuleComesFromTheHardwareWordUnlessDeviceIniNamesOne) {
    // An empty deviceIni stands for a file without the [Model] keys, so the hardware word decides
    // the module.
    struct Case {
        const char* what;
        bool colourCameras;
        const char* deviceIni;
        uint32_t imageModule;
        uint8_t ratedSpeed;
    };
    const Case cases[] = {
        {"grey scanner", false, "", 0, 0},
        {"colour scanner", true, "", 4, 0},
        {"colour scanner, module named", true, "[Model]\r\nImageModuleType=1\r\n", 1, 0},
        {"grey scanner, colour module named", false, "[Model]\r\nImageModuleType=4\r\n", 4, 0},
        {"rated speed named", false, "[Model]\r\nRatedSpeed=155\r\n", 0, 155},
    };
    CWController& controller = this->controller();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The file is rewritten in every round, so a key named by one row does not reach the next.
        writeBinFile("Device.ini", c.deviceIni);
        // Model values left by an earlier round would otherwise mix with those this row expects.
        ctx_.model = {};
        scanner_.withTrackController([&](sim::TrackControllerState& s) {
            // The grey rows pass 0 explicitly, because the simulator keeps its state between
            // rounds and two grey rows follow the colour ones.
            sim::fitColourCameras(s, {static_cast<uint8_t>(c.colourCameras ? 7 : 0), 0});
        });
        ASSERT_EQ(controller.GetMachineCapabilities(), 0);
        // The image module is the first little-endian 32-bit word of the capability record, while
        // the rated speed is a single byte further on.
        EXPECT_EQ(wire::loadLe32(controller.m_Capabilities.data()), c.imageModule);
        EXPECT_EQ(controller.m_Capabilities[fitted::kCapRatedSpeed], c.ratedSpeed);
    }
}

// The application statistics block: read from the scanner at power-up and
// written back with the manager's header, record version and counters at
// their offsets, its CRC word 0.
TEST_F(SimDeviceOperations, ApplicationStatisticsBlockReadFromAndWrittenBackToTheScanner) {
    // Every field gets a value that can be recognised after the round trip, so a field written
    // back at a wrong offset shows up.
    std::array<uint8_t, kDeviceBlockSize> onScanner{};
    onScanner[0] = 0;
    onScanner[1] = 0x30;
    wire::storeLe16(&onScanner[2], kDeviceBlockSize);
    wire::storeLe32(&onScanner[4], 41);  // flash writes
    wire::storeLe32(&onScanner[17], 1);  // record version
    wire::storeLe32(&onScanner[21], 0xCAFE0001);  // cartridge serial
    // The counters start at 17 + 68 = 85. Counter 0 is 100 at byte 85, counter 16 is 116 at byte
    // 149, and the last one ends just before byte 153.
    for (uint32_t i = 0; i < 17; ++i) wire::storeLe32(&onScanner[17 + 68 + 4 * i], 100 + i);
    // Sealed last, once all the fields have their values.
    sim::sealStatisticsBlock(onScanner);
    scanner_.withTrackController([&](sim::TrackControllerState& s) { s.appStatistics = onScanner; });

    CWController& controller = this->controller();
    controller.LoadAppStats();
    EXPECT_EQ(controller.m_bStatsPushEnabled, 1);
    // Saves what LoadAppStats has just read, so the order of the two calls matters: the flash
    // write count goes from 41 to 42, and the serial and counters come back unchanged.
    controller.SaveAppStats();
    const auto written = scanner_.trackController().appStatistics;
    EXPECT_EQ(written[0], 0);
    EXPECT_EQ(written[1], 0x30);
    EXPECT_EQ(wire::loadLe16(&written[2]), kDeviceBlockSize);
    EXPECT_EQ(wire::loadLe32(&written[4]), 42u) << "flash writes of the block read, plus one";
    EXPECT_EQ(wire::loadLe32(&written[17]), 1u);
    EXPECT_EQ(wire::loadLe32(&written[21]), 0xCAFE0001u);
    // These 60 bytes lie between the cartridge serial, which ends at byte 24, and the first
    // counter at byte 85.
    for (std::size_t i = 25; i < 85; ++i) EXPECT_EQ(written[i], 0) << "reserved byte " << i;
    for (uint32_t i = 0; i < 17; ++i) EXPECT_EQ(wire::loadLe32(&written[85 + 4 * i]), 100 + i) << "counter " << i;
    // An ASSERT, so that a misplaced block stops at the first wrong byte and does not report
    // thousands. The range ends at the CRC word in the last four bytes.
    for (std::size_t i = 153; i < 4092; ++i) ASSERT_EQ(written[i], 0) << i;
    EXPECT_EQ(wire::loadLe32(&written[4092]), 0u) << "CRC word";
}

TEST_F(SimDeviceOperations, AStatisticsReadFailureOfTheListedKindIsTolerated) {
    // pushEnabled also stands for "tolerated": with 1 there must be no trace and no exception,
    // with 0 there must be both.
    struct Case {
        uint8_t deviceResult;
        uint8_t pushEnabled;
    };
    // 0x27 and 0x23 leave the statistics push on, while 0x28 turns it off and is reported.
    for (const Case c : {Case{0x27, 1}, Case{0x23, 1}, Case{0x28, 0}}) {
        SCOPED_TRACE(int(c.deviceResult));
        CWController& controller = this->controller();
        controller.ClearException();
        scanner_.failCommand(TC, opcode::kGetAppStats, c.deviceResult);
        newLines();
        controller.LoadAppStats();
        EXPECT_EQ(controller.m_bStatsPushEnabled, c.pushEnabled);
        EXPECT_EQ(countContaining(newLines(), "Could not load application stats"), c.pushEnabled ? 0u : 1u);
        // For 0x28 the expected code is 0x1630000 + 0x28 = 0x1630028.
        EXPECT_EQ(exceptionCode(), c.pushEnabled ? 0u : 0x1630000u + c.deviceResult);
    }
}

}  // namespace
}  // namespace kvmgr
