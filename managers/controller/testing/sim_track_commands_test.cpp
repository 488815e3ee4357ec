// Every track command through the real path: Endpoint0Out, TrackCommandThread,
// the USB transport and the simulated kit, checked on the scanner's side (what
// the simulator logged) and on the manager's (the result record and traces).
#include <gtest/gtest.h>

#include <ostream>
#include <set>

#include "managers/controller/commands/command_table.h"
#include "managers/controller/commands/device_opcodes.h"
#include "managers/controller/commands/track_commands.h"
#include "managers/controller/testing/simulated_scanner_fixture.h"

namespace kvmgr {
namespace {

using testing::SimAnswer;
using sim::ScannerFunction;
using sim::SimPipe;

struct Packet {
    ScannerFunction function;
    uint8_t requestType, opcode;
    uint16_t value, index, length;
    friend bool operator==(const Packet&, const Packet&) = default;
};

std::ostream& operator<<(std::ostream& os, const Packet& s) {
    return os << (s.function == ScannerFunction::EndorserBoard ? "TEB" : "TC") << " {0x" << std::hex
              << int(s.requestType) << ", " << std::dec << int(s.opcode) << ", " << s.value << ", " << s.index
              << ", " << s.length << "}";
}

constexpr auto TCF = ScannerFunction::TrackController;
constexpr auto TEBF = ScannerFunction::EndorserBoard;
constexpr uint8_t OUT = usb::kRequestTypeVendorOut, IN = usb::kRequestTypeVendorIn;

Packet w(uint8_t op, uint16_t len, uint16_t value = 0, uint16_t index = 0) { return {TCF, OUT, op, value, index, len}; }
Packet r(uint8_t op, uint16_t len, uint16_t value = 0, uint16_t index = 0) { return {TCF, IN, op, value, index, len}; }
Packet board(Packet p) {
    p.function = TEBF;
    return p;
}
const Packet kReadResult = w(44, 0);

std::vector<Packet> concat(std::vector<Packet> a, const std::vector<Packet>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void put32(std::span<uint8_t> c, std::size_t at, uint32_t v) { wire::storeLe32(c.data() + at, v); }

class SimTrackCommands : public testing::SimulatedScannerFixture {
protected:
    // Setup packets of the control transfers the scanner saw since the last call.
    std::vector<Packet> sentPackets() {
        std::vector<Packet> out;
        for (const sim::TransferRecord& t : scanner_.transfers()) {
            if (t.pipe != SimPipe::Control) continue;
            const usb::Ep0SetupPacket s = t.setup;
            out.push_back({t.function, s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength});
        }
        scanner_.clearTransfers();
        return out;
    }
};

struct Row {
    TcId id;
    testing::SimParams params;
    std::vector<Packet> expected;
};

// The setup packets of every track command, through the thread, as the
// simulated scanner received them, with the endorser board expected and
// attached so that the board steps show; every command succeeds on it.
TEST_F(SimTrackCommands, SetupPacketsOfEveryCommandAsTheScannerSawThem) {
    writeBinFile("Device.ini", "[Devices]\r\nTebBoardExpected=1\r\n");
    // An endorsement item for document 7 waits in the queue.
    uint8_t* item = queues_.openNewBufQue(BufQueId::Endorsement);
    ASSERT_NE(item, nullptr);
    wire::storeLe32(item, 7);
    item[kEndorsementStartOffset] = 3;
    wire::storeLe32(item + kEndorsementSizeOffset, 40);
    wire::storeLe32(item + kEndorsementSizeOffset + 4, 40);
    queues_.closeNewBufQue(BufQueId::Endorsement);

    std::vector<Packet> tableReads;
    for (uint16_t type = 0; type < 16; ++type) {
        tableReads.push_back(r(13, 2048, 1, type));
        tableReads.push_back(kReadResult);
    }
    const std::vector<Packet> storeBlock = concat(tableReads, {w(12, 2048, 1, 9), w(12, 2048, 3, 9)});
    const std::vector<Row> rows = {
        // First, so that the options of Device.ini are read.
        {TcId::TC_GET_MACHINE_CAPABILITIES, {}, {w(8, 4), w(9, 8), w(8, 4), w(8, 4), w(8, 4), w(8, 4), w(8, 4), w(8, 4), w(8, 4)}},  // then the serial number, a word a read
        {TcId::TC_GO_IDLE, {}, {w(1, 0), board(w(1, 0))}},
        {TcId::TC_XFER_FILE, [](auto c) { put32(c, 4, 0); }, {}},
        {TcId::TC_READ_FLASH_BYTE, {}, {}},
        {TcId::TC_READ_MEM_ADDR, [](auto c) { put32(c, 4, 0x1234); }, {w(8, 4)}},
        {TcId::TC_WRITE_MEM_ADDR, [](auto c) { put32(c, 4, 0x2000); put32(c, 8, 5); }, {w(9, 8)}},
        {TcId::TC_SCANLINE_CAPTURE, {}, {}},
        {TcId::TC_STORE_CALIBRATION_LEVELS, [](auto c) { put32(c, 4, 2); put32(c, 8, 5); c[2060] = 1; },
         {w(12, 2048, 4, 5)}},
        {TcId::TC_GET_CALIBRATION_RESULTS, {}, {}},
        {TcId::TC_RUN_MTR, [](auto c) { wire::storeLe16(c.data() + 5, 0x1234); }, {w(15, 128, 0x1234)}},
        {TcId::TC_GET_REVISION, {}, {w(17, 8)}},
        {TcId::TC_GET_CAMERA_TYPES, {}, {w(18, 0)}},
        {TcId::TC_SET_CAMERA_LEVELS, [](auto c) { put32(c, 4, 1); }, {w(19, 24, 1)}},
        {TcId::TC_GET_MACHINE_STATISTICS, {}, {r(20, 4096), kReadResult}},
        {TcId::TC_SET_MACHINE_STATISTICS, {}, {w(36, 4096)}},
        {TcId::TC_GET_MACHINE_STATUS, {}, {w(21, 0)}},
        {TcId::TC_GET_DOCUMENT_LENGTH, {}, {w(22, 0)}},
        {TcId::TC_SET_USER_LEDS, {}, {w(23, 2), board(w(23, 2))}},
        {TcId::TC_CONFIGURE_MACHINE, {}, {w(25, 22)}},
        {TcId::TC_COMPENSATE_SENSORS, {}, {w(26, 0), board(w(26, 0))}},
        {TcId::TC_GO_READY_TO_PROCESS, {}, {w(27, 64), board(w(27, 64))}},
        {TcId::TC_SEND_DOCUMENT_PARAMS, {}, {w(28, 5)}},
        {TcId::TC_RUN_MOTORS, {}, {w(29, 2)}},
        {TcId::TC_SEND_ENDORSEMENT, [](auto c) { put32(c, 4, 7); c[10] = 1; }, {w(30, 15)}},
        {TcId::TC_DISPOSE_DOCUMENT, [](auto c) { put32(c, 4, 7); c[10] = 1; }, {board(w(31, 7)), w(31, 7)}},
        {TcId::TC_IMAGE_SETUP, {}, {}},
        {TcId::TC_READER_SETUP, {}, {w(9, 8)}},
        {TcId::TC_ENDORSER_SETUP, {}, {}},
        {TcId::TC_CALIBRATE_CAMERA, {}, {}},
        {TcId::TC_GET_ENDORSER_INFO, {}, {r(34, 16)}},
        {TcId::TC_WRITE_ENDORSER_MEM, [](auto c) { c[4] = 13; c[5] = 7; }, {w(35, 2)}},
        {TcId::TC_GET_APP_STATS, {}, {r(38, 4096), kReadResult}},
        {TcId::TC_SET_APP_STATS, {}, {w(37, 4096)}},
        {TcId::TC_ENDORSER_NOSE_BLOW, {}, {w(1, 0), board(w(1, 0)), w(39, 0, 4)}},
        {TcId::TC_STORE_DBLDOC_CAL_DATA, [](auto c) { c[4] = 5; c[5] = 6; }, storeBlock},
        {TcId::TC_RAW_SCANLINE_SETUP, [](auto c) { put32(c, 4, 2); c[8] = 3; }, {w(10, 3, 2)}},
        {TcId::TC_RAW_SCANLINE_XFER, [](auto c) { c[4] = 1; wire::storeLe16(c.data() + 5, 100); },
         {r(11, 100, 3), kReadResult}},
        {TcId::TC_GET_CALIBRATION_LEVELS, [](auto c) { put32(c, 4, 1); put32(c, 8, 3); },
         {r(13, 2048, 1, 3), kReadResult}},
        {TcId::TC_DISABLE_NORMALIZATION, {}, {w(24, 2592, 1, 768), w(24, 2592, 2, 768)}},
        {TcId::TC_GET_TEB_REVISION, {}, {board(w(17, 0))}},
        {TcId::TC_RETRIEVE_NVM_APP_DATA, [](auto c) { put32(c, 4, 3); }, {r(13, 2048, 1, 9), kReadResult}},
        {TcId::TC_STORE_NVM_APP_DATA, [](auto c) { put32(c, 4, 3); c[8] = 1; }, storeBlock},
        {TcId::TC_CHECK_FOR_DOCUMENT, {},
         {w(10, 3, 1), r(11, 1296, 3), kReadResult, w(10, 3, 2), r(11, 1296, 3), kReadResult}},
        {TcId::TC_GET_MACHINE_FEATURES, {}, {r(45, 256), kReadResult}},
        {TcId::TC_GET_IMAGE_RESOLUTION, {}, {w(46, 0)}},
        {TcId::TC_GET_DEVICE_PARAMETERS, {}, {r(47, 4096), kReadResult}},
        {TcId::TC_STORE_DEVICE_PARAMETERS, {}, {w(48, 4096)}},
    };
    std::size_t known = 0;
    for (uint32_t id = 0; id < kTcIdCount; ++id) known += isKnownTrackCommand(id) ? 1 : 0;
    ASSERT_EQ(rows.size(), known) << "every command has a row";
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(trackCommandName(static_cast<uint32_t>(row.id))));
        const SimAnswer a = run(row.id, row.params);
        ASSERT_TRUE(a.answered);
        EXPECT_EQ(a.id, static_cast<uint32_t>(row.id));
        EXPECT_EQ(a.result, TcResult{});
        EXPECT_EQ(sentPackets(), row.expected);
    }
    const auto track = scanner_.trackController();
    ASSERT_EQ(track.endorsements.size(), 1u);
    EXPECT_EQ(track.endorsements[0].image.size(), 40u) << "the endorsement image went out on the bulk pipe";
    EXPECT_TRUE(track.unexpectedBulkOut.empty());
    EXPECT_EQ(scanner_.endorserBoard().disposals.size(), 1u);
}

// Ids without a row are answered (2, 18, 2), traced as unknown, and never
// reach the scanner.
TEST_F(SimTrackCommands, UnknownIdsAreAnsweredWithoutTraffic) {
    newLines();
    for (uint32_t id : {24u, 53u}) {
        const SimAnswer a = run(id);
        ASSERT_TRUE(a.answered);
        EXPECT_EQ(a.id, id);
        EXPECT_EQ(a.result, (TcResult{2, 18, 2})) << id;
    }
    EXPECT_EQ(countContaining(newLines(), "TRKCMD: Unknown Track Command Complete"), 2u);
    EXPECT_TRUE(sentPackets().empty());
}

// Responses of other opcodes are read past; past the bound the command fails
// and the endpoint-0 lock is free again for the next command.
TEST_F(SimTrackCommands, ResponsesForOtherOpcodesAreSkippedWithinABound) {
    scanner_.answerOtherOpcodesFirst(TC, 3, opcode::kGetRevision);
    SimAnswer a = run(TcId::TC_GET_MACHINE_STATUS);
    EXPECT_EQ(a.result, TcResult{});
    std::size_t reads = 0;
    for (const auto& t : scanner_.transfers()) reads += t.pipe == SimPipe::CommandResponse ? 1 : 0;
    EXPECT_EQ(reads, 4u) << "three stale responses, then the command's own";

    newLines();
    scanner_.answerOtherOpcodesFirst(TC, usb::kMaxSkippedResponses + 1, opcode::kGetRevision);
    a = run(TcId::TC_GET_MACHINE_STATUS);
    EXPECT_EQ(a.result, (TcResult{2, 17, 1}));
    EXPECT_EQ(countContaining(newLines(), "USB error on response for opcode 0x15: 17 responses for other opcodes"),
              1u);
    // The left-over answer of opcode 21 is read past by the next command.
    a = run(TcId::TC_GET_DOCUMENT_LENGTH);
    EXPECT_EQ(a.result, TcResult{});
}

// Control transfers carry the time-out of their opcode (4 s for 2 and 20, 30 s
// for the rest); each response read is bounded by 10 s overall.
TEST_F(SimTrackCommands, TimeOutsPerOpcode) {
    run(TcId::TC_GET_MACHINE_STATISTICS);
    run(TcId::TC_GET_MACHINE_STATUS);
    run(TcId::TC_GET_APP_STATS);
    tcReadTrackTrace(ctx_, root_.string());  // opcodes 2 and 3
    std::set<uint8_t> seen;
    for (const sim::TransferRecord& t : scanner_.transfers()) {
        if (t.pipe == SimPipe::Control) {
            const uint8_t op = t.setup.bRequest;
            seen.insert(op);
            EXPECT_EQ(t.timeoutMs, op == 2 || op == 20 ? 4000u : 30000u) << int(op);
        } else if (t.pipe == SimPipe::CommandResponse) {
            EXPECT_LE(t.timeoutMs, usb::kResponseTimeoutMs);
            EXPECT_GT(t.timeoutMs, usb::kResponseTimeoutMs - 1000);
        }
    }
    EXPECT_TRUE(seen.count(2) && seen.count(20) && seen.count(21) && seen.count(3) && seen.count(44));

    // A control transfer that times out, and a response that never comes.
    scanner_.timeOutTransfers(TC, SimPipe::Control, 1, opcode::kGetMachineStatistics);
    EXPECT_EQ(run(TcId::TC_GET_MACHINE_STATISTICS).result, (TcResult{2, 17, 1}));
    scanner_.timeOutTransfers(TC, SimPipe::CommandResponse, 1);
    EXPECT_EQ(run(TcId::TC_GET_MACHINE_STATUS).result, (TcResult{2, 17, 1}));
    const auto log = scanner_.transfers();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.back().status, sim::kit_status::kTimeout);
    EXPECT_EQ(run(TcId::TC_GET_MACHINE_STATUS).result, TcResult{}) << "the next command is served";
}

// Arrivals and removals of both functions in the trace; a removal during a
// command fails it with the kit's status; a new arrival serves again.
TEST_F(SimTrackCommands, AttachAndDetachOfBothFunctions) {
    std::vector<std::string> lines = newLines();
    EXPECT_EQ(countContaining(lines, "USB ARRIVAL:  DeviceCount=1 Vendor=0x432 Product=0x31"), 1u);
    EXPECT_EQ(countContaining(lines, "USB ARRIVAL OF TEB: "), 1u);

    scanner_.detach(TEB);
    ASSERT_TRUE(sim::waitForKitCallbacks(testing::kSimCallbackWaitMs));
    EXPECT_EQ(countContaining(newLines(), "USB REMOVAL OF TEB: "), 1u);
    EXPECT_FALSE(usb::TebAttached());

    // The controller leaves while its command waits for the response.
    scanner_.holdResponses(TC, true);
    post(static_cast<uint32_t>(TcId::TC_GET_MACHINE_STATUS));
    ASSERT_TRUE(waitUntil([&] { return !scanner_.setupPackets(TC).empty(); }, testing::kSimAnswerWaitMs));
    // Gone while the response is being read, not between the command and the
    // read (the thread then reads nothing).
    ASSERT_TRUE(scanner_.waitForBlockedTransfers(1, testing::kSimAnswerWaitMs));
    scanner_.detach(TC);
    const SimAnswer a = answer();
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.result, (TcResult{2, 17, 1}));
    ASSERT_TRUE(sim::waitForKitCallbacks(testing::kSimCallbackWaitMs));
    lines = newLines();
    EXPECT_EQ(countContaining(lines, "USB REMOVAL:  DeviceCount=1 Vendor=0x432 Product=0x31"), 1u);
    EXPECT_EQ(countContaining(lines, "USB error on response for opcode 0x15"), 1u);
    bool kitStatusSeen = false;
    for (const auto& t : scanner_.transfers())
        kitStatusSeen |= t.pipe == SimPipe::CommandResponse && t.status == sim::kit_status::kDeviceNotFound;
    EXPECT_TRUE(kitStatusSeen) << "the read ended with the kit's device-not-found status";
    EXPECT_FALSE(usb::DeviceIsAttached());
    EXPECT_TRUE(usb::DeviceWasDetached());
    EXPECT_EQ(run(TcId::TC_GET_MACHINE_STATUS).result, (TcResult{2, 17, 1})) << "nothing to talk to";

    scanner_.holdResponses(TC, false);
    scanner_.attach(TC);
    scanner_.attach(TEB);
    ASSERT_TRUE(sim::waitForKitCallbacks(testing::kSimCallbackWaitMs));
    lines = newLines();
    EXPECT_EQ(countContaining(lines, "USB ARRIVAL:  DeviceCount=1 Vendor=0x432 Product=0x31"), 1u);
    EXPECT_EQ(countContaining(lines, "USB ARRIVAL OF TEB: "), 1u);
    EXPECT_EQ(run(TcId::TC_GET_MACHINE_STATUS).result, TcResult{});
    EXPECT_EQ(run(TcId::TC_GET_TEB_REVISION).result, TcResult{});
}

}  // namespace
}  // namespace kvmgr
