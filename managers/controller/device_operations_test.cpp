// Device operations over the command queues, answered by a stand-in for the
// track-command thread. The real thread and the simulated scanner are wired
// at integration; here each operation is checked for its one command, its
// parameters, what it keeps of the reply and its failure handling.
#include <gtest/gtest.h>

#include "interface/link/link_records.h"
#include "managers/controller/controller_test_fixture.h"

namespace kvmgr {
namespace {

using testing::ControllerFixture;
using testing::ScriptedReply;

// The fixture adds nothing to ControllerFixture beyond a suite name. A test sets the next reply
// with answer() or a script, calls an operation on controller_, and then reads the recorded
// commands, the trace, the exception code or the events sent to peers_. Replies stay in force
// until they are set again, so one answer() can serve several calls.
class DeviceOperationsTest : public ControllerFixture {};

// One row of the table test. The operations have different signatures, so each is wrapped in a
// callable that the loop can run in the same way.
struct OperationCase {
    const char* name;
    TcId id;
    // The controller comes in as an argument, while block and buffer are captured by reference in
    // the rows that need them. Those arrays must therefore outlive the table.
    std::function<void(CWController&)> run;
    // Holds the text up to the result values; the loop appends those. It is matched as written,
    // including the double space in the SendImageSetup row.
    const char* failureText;  // the trace of a failed run
    // False for SetUserLEDs, SendCalibrate and CheckForDocumentAtImagers: their failure is traced
    // like the others, but the exception code has to stay 0.
    bool raisesException;     // result 2 reaches SetException
};

// A single failing reply serves the whole table, so this test covers the failure path of each
// operation. A new operation needs a row with its command id, its trace text and whether it raises
// an exception.
TEST_F(DeviceOperationsTest, EachOperationIsOneCommandWithItsFailureTraceAndException) {
    // Both arrays are declared before the table because its lambdas keep references to them.
    std::array<uint8_t, 4096> block{};
    std::array<uint8_t, 8000> buffer{};
    const std::vector<OperationCase> cases = {
        {"WGoIdle", TcId::TC_GO_IDLE, [](CWController& c) { c.WGoIdle(); }, "WController: WGoIdle Exception", true},
        {"ReadWMemory", TcId::TC_READ_MEM_ADDR, [](CWController& c) { uint32_t v; c.ReadWMemory(1, v); }, "WController: ReadWMemory Exception", true},
        {"WriteWMemory", TcId::TC_WRITE_MEM_ADDR, [](CWController& c) { c.WriteWMemory(1, 2); }, "WController: WriteWMemory Exception", true},
        {"RetrieveWScanline", TcId::TC_SCANLINE_CAPTURE, [&](CWController& c) { c.RetrieveWScanline(block, buffer, 1); }, "WController: RetrieveWScanline Exception", true},
        {"StoreWCalLevels", TcId::TC_STORE_CALIBRATION_LEVELS, [&](CWController& c) { c.StoreWCalLevels(1, 0, 2, block); }, "WController: StoreWCalLevels Exception", true},
        {"GetCalResults", TcId::TC_GET_CALIBRATION_RESULTS, [](CWController& c) { c.GetCalResults(1, 2, "cal.txt"); }, "WController: GetCalResults Exception", true},
        {"WRunMtrTest", TcId::TC_RUN_MTR, [&](CWController& c) { c.WRunMtrTest(block, buffer); }, "WController: WRunMtrTest Exception", true},
        {"GetWRevision", TcId::TC_GET_REVISION, [](CWController& c) { c.GetWRevision(true, false); }, "WController: GetWRevision Exception", true},
        {"SetWCameraLevels", TcId::TC_SET_CAMERA_LEVELS, [&](CWController& c) { c.SetWCameraLevels(block); }, "WController: SetWCameraLevels Exception", true},
        {"GetMachineStatistics", TcId::TC_GET_MACHINE_STATISTICS, [&](CWController& c) { c.GetMachineStatistics(block); }, "WController: GetMachineStatistics Exception", true},
        {"SetMachineStatistics", TcId::TC_SET_MACHINE_STATISTICS, [&](CWController& c) { c.SetMachineStatistics(block); }, "WController: SetMachineStatistics Exception", true},
        {"GetMachineStatus", TcId::TC_GET_MACHINE_STATUS, [](CWController& c) { MachineStatus s; c.GetMachineStatus(s); }, "WController: GetMachineStatus Exception", true},
        {"SetUserLEDs", TcId::TC_SET_USER_LEDS, [](CWController& c) { c.SetUserLEDs(3, 1, true); }, "WController: SetUserLEDs Exception", false},
        {"ConfigureMachine", TcId::TC_CONFIGURE_MACHINE, [](CWController& c) { c.ConfigureMachine(); }, "WController: ConfigureMachine Exception", true},
        {"CompensateSensors", TcId::TC_COMPENSATE_SENSORS, [](CWController& c) { c.CompensateSensors(); }, "WController: CompensateSensors Exception", true},
        {"GoReadyToProcess", TcId::TC_GO_READY_TO_PROCESS, [](CWController& c) { c.GoReadyToProcess(); }, "WController: GoReadyToProcess Exception", true},
        {"RunMotors", TcId::TC_RUN_MOTORS, [](CWController& c) { c.RunMotors(1, 2); }, "WController: RunMotors Exception", true},
        {"GetMachineCapabilities", TcId::TC_GET_MACHINE_CAPABILITIES, [](CWController& c) { c.GetMachineCapabilities(); }, "WController: GetMachineCapabilities Exception", true},
        {"SendImageSetup", TcId::TC_IMAGE_SETUP, [](CWController& c) { c.SendImageSetup(); }, "WController:  SendImageSetup Exception", true},
        {"SendReaderSetup", TcId::TC_READER_SETUP, [](CWController& c) { c.SendReaderSetup(); }, "WController: SendReaderSetup Exception", true},
        {"SendCalibrate", TcId::TC_CALIBRATE_CAMERA, [](CWController& c) { c.SendCalibrate(1); }, "WController: SendCalibrate Exception", false},
        {"GetEndorserInfo", TcId::TC_GET_ENDORSER_INFO, [](CWController& c) { c.m_bNoCartridge = 0; EndorserCartridgeInfo i; c.GetEndorserInfo(i); }, "WController: GetEndorserInfo Exception", true},
        {"WriteEndorserMemory", TcId::TC_WRITE_ENDORSER_MEM, [](CWController& c) { c.m_bNoCartridge = 0; c.WriteEndorserMemory(13, 7); }, "WController: WriteEndorserMemory Exception", true},
        {"GetTrackAppStats", TcId::TC_GET_APP_STATS, [&](CWController& c) { c.GetTrackAppStats(block); }, "WController: GetTrackAppStats Exception", true},
        {"SetTrackAppStats", TcId::TC_SET_APP_STATS, [&](CWController& c) { c.SetTrackAppStats(block); }, "WController: SetTrackAppStats Exception", true},
        {"SendEndorserNoseBlow", TcId::TC_ENDORSER_NOSE_BLOW, [](CWController& c) { c.SendEndorserNoseBlow(3); }, "WController: SendEndorserNoseBlow Exception", true},
        {"StoreDblDocCalResults", TcId::TC_STORE_DBLDOC_CAL_DATA, [](CWController& c) { c.StoreDblDocCalResults(1, 2); }, "WController: StoreDblDocCalResults Exception", true},
        {"SetupWRawScanline", TcId::TC_RAW_SCANLINE_SETUP, [](CWController& c) { c.SetupWRawScanline(1, 3); }, "WController: SetupWRawScanline Exception", true},
        {"GetWRawScanline", TcId::TC_RAW_SCANLINE_XFER, [&](CWController& c) { c.GetWRawScanline(1, 100, buffer); }, "WController: GetWRawScanline Exception", true},
        {"GetWCalLevels", TcId::TC_GET_CALIBRATION_LEVELS, [&](CWController& c) { c.GetWCalLevels(1, 0, 2, buffer); }, "WController: GetWCalLevels Exception", true},
        {"DisableWNormalization", TcId::TC_DISABLE_NORMALIZATION, [](CWController& c) { c.DisableWNormalization(); }, "WController: DisableWNormalization Exception", true},
        {"GetTebRevision", TcId::TC_GET_TEB_REVISION, [](CWController& c) { c.GetTebRevision(); }, "WController: GetTebRevision Exception", true},
        {"RetrieveNVMAppData", TcId::TC_RETRIEVE_NVM_APP_DATA, [](CWController& c) { c.RetrieveNVMAppData(); }, "WController: RetrieveNVMAppData Exception", true},
        {"StoreNVMAppData", TcId::TC_STORE_NVM_APP_DATA, [](CWController& c) { c.StoreNVMAppData(); }, "WController: StoreNVMAppData Exception", true},
        {"CheckForDocumentAtImagers", TcId::TC_CHECK_FOR_DOCUMENT, [](CWController& c) { c.CheckForDocumentAtImagers(); }, "WController: CheckForDocumentAtImagers Exception", false},
        {"GetDeviceFeatures", TcId::TC_GET_MACHINE_FEATURES, [](CWController& c) { c.GetDeviceFeatures(); }, "WController: GetDeviceFeatures Exception", true},
        {"GetDeviceParameters", TcId::TC_GET_DEVICE_PARAMETERS, [&](CWController& c) { c.GetDeviceParameters(block); }, "WController: GetDeviceParameters Exception", true},
        {"StoreDeviceParameters", TcId::TC_STORE_DEVICE_PARAMETERS, [&](CWController& c) { c.StoreDeviceParameters(block); }, "WController: StoreDeviceParameters Exception", true},
    };
    // A device error with secondary 5: code 0x1630005.
    answer({TcResult{2, 16, 5}, {}});
    // The recorded ids pile up over the loop. Keeping the previous total lets each row prove that
    // it added exactly one command, neither none nor a retry.
    std::size_t commands = 0;
    for (const OperationCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the code left by one row would still be there for the next. SetUserLEDs,
        // which must show 0, runs straight after a row that raises an exception.
        controller_->ClearException();
        c.run(*controller_);
        const auto ids = commandThread().commandIds();
        // ASSERT ends the test here, because after a wrong count back() could be read from an
        // empty list and the counts of later rows would be off.
        ASSERT_EQ(ids.size(), commands + 1);
        EXPECT_EQ(ids.back(), static_cast<uint32_t>(c.id));
        commands = ids.size();
        // The suffix shows the three reply values in the order result, exception, secondary. The
        // failure texts differ from row to row, so a trace left by an earlier row cannot satisfy
        // this check.
        EXPECT_TRUE(traced(std::string(c.failureText) + ", Res = 2, Exc = 16, Sec = 5"));
        EXPECT_EQ(exceptionCode(), c.raisesException ? 0x1630005u : 0u);
    }
}

// The reply is filled so that each byte holds its own offset in the full reply, which makes a
// wrong offset show up as a wrong value.
TEST_F(DeviceOperationsTest, ParametersAndKeptReplyBytesSitAtTheirOffsets) {
    commandThread().setScript([](const std::vector<uint8_t>& command) {
        ScriptedReply reply;
        reply.data.assign(200, 0);
        // Data starts at reply offset 7, so data[0] is 7 and data[10] is 17. The last value is 199
        // + 7 = 206, which still fits a byte, so no value occurs twice.
        for (std::size_t i = 0; i < reply.data.size(); ++i) reply.data[i] = static_cast<uint8_t>(i + 7);
        (void)command;
        // The same reply goes back whatever the command was, so the checks below differ just in
        // which offsets each operation keeps.
        return reply;
    });
    uint32_t value = 0;
    EXPECT_EQ(controller_->ReadWMemory(0x2230, value), 0);
    EXPECT_EQ(value, 0x0A090807u);  // reply bytes 7 to 10
    EXPECT_EQ(controller_->RunMotors(1, 2), 0);
    EXPECT_EQ(controller_->GetMachineCapabilities(), 0);
    EXPECT_EQ(controller_->m_MachineType, 17);  // reply 17
    MachineStatus status;
    EXPECT_EQ(controller_->GetMachineStatus(status), 0);
    // Reply bytes 11 and 12 hold 0x0B and 0x0C; read low byte first they give 0x0C0B. The byte
    // array follows directly at offset 13.
    EXPECT_EQ(status.half, 0x0C0B);
    EXPECT_EQ(status.bytes[0], 13);

    const auto commands = commandThread().commands();
    // Four operations ran, one command each. The indexing below relies on that count, hence
    // ASSERT.
    ASSERT_EQ(commands.size(), 4u);
    // The first four bytes of a command hold its id, so parameters begin at offset 4, each a
    // little-endian 32-bit word here.
    EXPECT_EQ(wire::loadLe32(commands[0].data() + 4), 0x2230u);
    EXPECT_EQ(wire::loadLe32(commands[1].data() + 4), 1u);
    EXPECT_EQ(wire::loadLe32(commands[1].data() + 8), 2u);
}

// A file type outside the known ones has to be refused with result 2 before a command goes out,
// and without using up a queue item.
TEST_F(DeviceOperationsTest, DownloadFileWithAnInvalidTypeSendsNothingAndLeavesTheQueueFree) {
    answer({});
    EXPECT_EQ(controller_->DownloadFile(8, nullptr, nullptr), 2);
    EXPECT_TRUE(traced("WMANAGER: Invalid FileTransperType - 8"));
    EXPECT_TRUE(commandThread().commandIds().empty());
    // Every Endpoint0Out item is still free: the next command runs.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(controller_->WGoIdle(), 0);
    // The five commands are the five WGoIdle calls, so the refused download has not slipped one in
    // late either.
    EXPECT_EQ(commandThread().commandIds().size(), 5u);
}

// The hardware level changes the name for type 5 in this table: level 40 picks the _DL2 file and
// level 80 the plain one. The other types are run with level 0.
TEST_F(DeviceOperationsTest, DownloadFileNamesTheFileByTypeAndHardwareLevel) {
    answer({});
    const struct {
        uint32_t type;
        uint8_t level;
        std::string file;
    } cases[] = {
        {2, 0, "Quarn.hex"},         {3, 0, "Quarn_TEB.hex"},     {5, 40, "WFPGA_DL2.rbf"},
        {5, 80, "WFPGA.rbf"},        {6, 0, "TableFeeder.bin"},   {7, 0, "TableTrack.bin"},
    };
    for (const auto& c : cases) {
        // DownloadFile takes a pointer through which it can write the device's answer back, so it
        // gets a local copy and not the const table row.
        uint8_t level = c.level;
        EXPECT_EQ(controller_->DownloadFile(c.type, &level, nullptr), 0);
        // Copied by value, so the path pointer taken from it below stays valid after this
        // statement.
        const auto command = commandThread().commands().back();
        EXPECT_EQ(wire::loadLe32(command.data() + 4), c.type);
        // The command carries the id, then the type at offset 4, then the path as a
        // zero-terminated string from offset 8.
        const std::string path(reinterpret_cast<const char*>(command.data() + 8));
        // The command's path is joined with backslashes as literal text, so the expectation is
        // built the same way and not with the path operator.
        EXPECT_EQ(path, root_.string() + "\\BIN\\" + c.file);
    }
    // The level becomes a three-digit decimal key: level 40 is looked up as HWLEVEL_040. The trace
    // comes from the type 5 row run with that level.
    EXPECT_TRUE(traced("HWLEVEL_040"));
    {
        // The temporary stream is closed at the end of this statement, so the file is fully
        // written before the cache is cleared.
        std::ofstream(root_ / "BIN" / "hwlevel.ini") << "[FPGA]\r\nHWLEVEL_040=Special.rbf\r\n";
        // Makes the next lookup read the new file; the loop above has already looked up this key
        // while it had no entry.
        platform::ini::clearCache();
    }
    // The same type and level gave WFPGA_DL2.rbf in the table, so a different name now can come
    // just from the ini entry.
    uint8_t level = 40;
    controller_->DownloadFile(5, &level, nullptr);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(commandThread().commands().back().data() + 8)).find("Special.rbf"),
              std::string::npos);
}

// Both downloads get the same slow reply, so the difference in events comes from the file type and
// not from the waiting time.
TEST_F(DeviceOperationsTest, AFirmwareFlashKeepsTheApplicationInformedAndATableDownloadDoesNot) {
    ScriptedReply slow;
    // Long enough for at least one progress event to fall within the wait. The exact number
    // depends on timing, so the check below is a lower bound.
    slow.delayMs = 1300;
    slow.data = {0x42};
    answer(slow);
    uint8_t level = 0;
    EXPECT_EQ(controller_->DownloadFile(2, &level, nullptr), 0);
    EXPECT_EQ(level, 0x42);  // the device's answer for the flashed firmware
    EXPECT_GE(peers_.eventsWithId(zqlink::E_POWERINGUP).size(), 1u);
    // The events of the flash stay recorded, so the table download is judged by whether this
    // number grows.
    const std::size_t after = peers_.eventsWithId(zqlink::E_POWERINGUP).size();
    // Type 7 is run without a level pointer, which is accepted; the type 2 flash above writes its
    // answer through that pointer.
    EXPECT_EQ(controller_->DownloadFile(7, nullptr, nullptr), 0);
    EXPECT_EQ(peers_.eventsWithId(zqlink::E_POWERINGUP).size(), after);
}

// Secondary codes 39 and 40 mark the border: both come with result 2, but 39 is passed over
// without an exception and 40 raises one.
TEST_F(DeviceOperationsTest, StatisticsReadsTolerateTheNoStatisticsAnswers) {
    std::array<uint8_t, 4096> block{};
    // The block starts as 0xAA and the reply carries 0x55, so a zero afterwards proves that the
    // block was cleared, neither left alone nor filled from the failed reply.
    block.fill(0xAA);
    answer({TcResult{2, 16, 39}, std::vector<uint8_t>(4096, 0x55)});
    // Tolerated does not mean reported as success: the caller still gets result 2 and secondary 39
    // and has to look at them.
    EXPECT_EQ(controller_->GetMachineStatistics(block).result, 2);
    EXPECT_EQ(exceptionCode(), 0u);
    EXPECT_EQ(controller_->GetTrackAppStats(block).secondary, 39);
    EXPECT_EQ(block[100], 0);  // zero-filled
    EXPECT_EQ(exceptionCode(), 0u);
    answer({TcResult{2, 16, 40}, {}});
    controller_->GetMachineStatistics(block);
    // The secondary code sits in the low byte: 40 is 0x28, just as 5 gave 0x1630005 in the table
    // test.
    EXPECT_EQ(exceptionCode(), 0x1630028u);
}

TEST_F(DeviceOperationsTest, LedsAreNotResentUnchangedUnlessForced) {
    answer({});
    // The two members are what the new request is compared with. Setting them to the values passed
    // below makes the first call a repeat.
    controller_->m_LedPattern = 5;
    controller_->m_UserLeds = 0;
    EXPECT_EQ(controller_->SetUserLEDs(5, 0, false), 0);
    EXPECT_TRUE(commandThread().commandIds().empty());
    // The same values again, now forced: one command goes out although nothing has changed.
    controller_->SetUserLEDs(5, 0, true);
    EXPECT_EQ(commandThread().commandIds().size(), 1u);
}

// Marks run from position 1 to 12 across cartridge bytes 13 and 14. The expected bit is position +
// 3 counted from byte 13: position 4 gives 7, the last bit of byte 13, and position 5 gives 8,
// which is bit 0 of byte 14.
TEST_F(DeviceOperationsTest, InkLevelMarksSetTheCartridgeBits) {
    answer({});
    controller_->m_bNoCartridge = 0;
    const struct {
        uint32_t position;
        uint8_t result, byte, bit;
    } cases[] = {{4, 0, 13, 7}, {1, 0, 13, 4}, {5, 0, 14, 0}, {12, 0, 14, 7}};
    for (const auto& c : cases) {
        EXPECT_EQ(controller_->WriteInkLevelMark(c.position), c.result);
        const auto command = commandThread().commands().back();
        // Byte number and bit number are single bytes placed next to each other at offsets 4 and
        // 5, not 32-bit words as in RunMotors.
        EXPECT_EQ(command[4], c.byte) << c.position;
        EXPECT_EQ(command[5], c.bit) << c.position;
    }
    // Both calls below must leave this count alone. Position 0 succeeds with nothing to mark,
    // while 13 lies past the last mark and is refused with 2.
    const std::size_t sent = commandThread().commandIds().size();
    EXPECT_EQ(controller_->WriteInkLevelMark(0), 0);
    EXPECT_EQ(controller_->WriteInkLevelMark(13), 2);
    EXPECT_EQ(commandThread().commandIds().size(), sent);
}

// The device answers with result 1, yet the caller sees 2 and an exception is stored. Secondary 3
// ends up in the low byte of 0x1620003.
TEST_F(DeviceOperationsTest, ACameraTableWarningIsRaisedAsAnException) {
    answer({TcResult{1, 19, 3}, {}});
    EXPECT_EQ(controller_->SendImageSetup(), 2);
    EXPECT_EQ(exceptionCode(), 0x1620003u);
    EXPECT_EQ(commandThread().commands().back()[4], 1);  // first set-up since construction
}

TEST_F(DeviceOperationsTest, ReadinessUpdatesTheHopperAndIdCardStatus) {
    std::vector<uint8_t> data(20, 0);
    // Indexes are written as reply offset minus 7, because the data vector begins at reply byte 7.
    // The remaining bytes stay zero.
    data[10 - 7] = 1;  // documents in the hopper
    data[15 - 7] = 1;  // an ID card present
    answer({TcResult{}, data});
    EXPECT_EQ(controller_->GoReadyToProcess(), 0);
    EXPECT_EQ(controller_->m_bHopperEmpty, 0);
    EXPECT_EQ(controller_->m_bIdCardPresent, 1);
    EXPECT_TRUE(traced("WController: GoReadyToProcess Hopper not empty"));
}

// Result 2 is also what a failed command returns, so the missing trace and exception are what set
// a shutdown apart from a device error.
TEST_F(DeviceOperationsTest, AnOperationEndsOnShutdownWithoutTracingAFailure) {
    ScriptedReply slow;
    // The reply must come well after the 50 ms at which the event is set, so that WGoIdle is still
    // waiting when the shutdown arrives.
    slow.delayMs = 300;
    answer(slow);
    std::thread stopper([this] {
        platform::sleepMs(50);
        platform::setEvent(shutdown_);
    });
    EXPECT_EQ(controller_->WGoIdle(), 2);
    // A std::thread that is still joinable when destroyed ends the process, so the checks before
    // this line are EXPECT and cannot leave the test early.
    stopper.join();
    EXPECT_TRUE(controller_->shutdownSeen());
    EXPECT_FALSE(traced("WGoIdle Exception"));
    EXPECT_EQ(exceptionCode(), 0u);
}

// ReadNvmBlock takes no argument: the request has to be posted and taken as the current method
// copy before the call.
TEST_F(DeviceOperationsTest, NvmReadFillsTheCopyAndSendsTheBlockToTheApplication) {
    zqlink::MethodNvmBlock record{};
    record.id = zqlink::M_READNVMBLOCK;
    // Block 13 is requested here, but the command and the event are both expected to carry 5.
    record.blockIndex = 13;
    controller_->postMethod(&record, sizeof record);
    controller_->takeMethodCopy(zqlink::M_READNVMBLOCK);
    // The reply data is a 4-byte little-endian block index followed by the 128 bytes of the block,
    // so data[4] becomes the first byte of the event's data.
    std::vector<uint8_t> data(4 + 128, 0);
    wire::storeLe32(data.data(), 5);
    data[4] = 0x77;
    answer({TcResult{}, data});
    controller_->ReadNvmBlock();
    EXPECT_EQ(wire::loadLe32(commandThread().commands().back().data() + 4), 5u);
    const auto events = peers_.eventsWithId(zqlink::E_NVMREADCOMPLETE);
    ASSERT_EQ(events.size(), 1u);
    zqlink::EventNvmReadComplete event;
    std::memcpy(&event, events[0].bytes.data(), sizeof event);
    EXPECT_EQ(event.blockIndex, 5u);
    EXPECT_EQ(event.length, 128u);
    EXPECT_EQ(event.data[0], 0x77);
}

// The run is three motor commands with pauses recorded in sleeps_. The middle pause is the motor
// time: 3000 unless the ini key for this machine and colour setting gives another.
TEST_F(DeviceOperationsTest, TimedMotorRunUsesTheMachinesKeyAndLeavesBothModesAtTwo) {
    answer({});
    controller_->m_MachineType = 3;
    settings_->images[kFrontImage1].compressionType = 7;  // colour
    controller_->RunMotorsTimed();
    EXPECT_EQ(sleeps_, (std::vector<uint32_t>{400, 3000, 100}));
    const auto commands = commandThread().commands();
    ASSERT_EQ(commands.size(), 3u);
    // Each pair holds the two mode parameters of one command, in sending order. The last pair is
    // also what both mode members hold afterwards.
    const uint32_t modes[3][2] = {{0, 1}, {0, 0}, {2, 2}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(wire::loadLe32(commands[static_cast<std::size_t>(i)].data()), static_cast<uint32_t>(TcId::TC_RUN_MOTORS));
        EXPECT_EQ(wire::loadLe32(commands[static_cast<std::size_t>(i)].data() + 4), modes[i][0]);
        EXPECT_EQ(wire::loadLe32(commands[static_cast<std::size_t>(i)].data() + 8), modes[i][1]);
    }
    EXPECT_EQ(controller_->m_MotorMode1, 2u);
    EXPECT_EQ(controller_->m_MotorMode2, 2u);

    // Emptied so that the second comparison sees the pauses of the second run alone.
    sleeps_.clear();
    writeDeviceIni("[Track]\r\nMotorOnTime_Color_Zentor=2500\r\n");
    controller_->RunMotorsTimed();
    // The ini value replaces the middle pause; the 400 before it and the 100 after it are not
    // affected by the key.
    EXPECT_EQ(sleeps_, (std::vector<uint32_t>{400, 2500, 100}));
}

TEST_F(DeviceOperationsTest, ExceptionReportSetsTheLampsSendsTheEventAndFlushes) {
    answer({});
    controller_->ReportExceptionInProgress(1, 0x20, 0x1630011);
    const auto events = peers_.eventsWithId(zqlink::E_EXCEPTIONINPROGRESS);
    ASSERT_EQ(events.size(), 1u);
    zqlink::EventExceptionInProgress event;
    std::memcpy(&event, events[0].bytes.data(), sizeof event);
    EXPECT_EQ(event.exceptionType, 1);
    EXPECT_EQ(event.exceptionDevice, 0x20);
    // The code goes out as five bytes, high byte first: 0x1630011 becomes 01 63 00 11 with a
    // leading 0.
    EXPECT_EQ(std::vector<uint8_t>(event.exceptionCode, event.exceptionCode + 5),
              (std::vector<uint8_t>{0, 1, 0x63, 0, 0x11}));
    EXPECT_EQ(controller_->m_LedPattern, kLedsException);
    EXPECT_EQ(controller_->m_SorterState.load(), SORTER_READY);
    EXPECT_TRUE(traced("RQ_E_EXCEPTIONINPROGRESS ErrCode=00 01 63 00 11, ExceptionType=1, ExceptionDevice=20x"));

    const std::size_t sent = commandThread().commandIds().size();
    // Moved away from the exception pattern, so that a lamp command could not be held back merely
    // for being unchanged, as SetUserLEDs does.
    controller_->m_LedPattern = 0;
    controller_->ReportExceptionInProgress(6, 1, kExcHopperEmpty);  // leaves the lamps alone
    EXPECT_EQ(commandThread().commandIds().size(), sent);
}

}  // namespace
}  // namespace kvmgr
