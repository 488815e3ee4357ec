/*
 * Holds the tables of track commands, file types and device opcodes to literal values and to one
 * another. One group of tests fixes names, ids and chosen rows, including what a lookup gives for
 * an id past the end. Another crosses the tables: it builds each command's main request from its
 * row and passes it through the device's setup check, then compares the opcodes in use with the
 * opcode table. The last test runs that check on hand-written packets, good and bad. The tests
 * share no state and can run in any order.
 */
#include "managers/controller/commands/command_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "managers/controller/commands/device_payloads.h"

namespace kvmgr {
namespace {

// Drops the filler entries of a fixed-size opcode list and keeps the rest in order. It skips
// kNoOpcode rather than stopping at it, so an entry after a gap still counts.
std::vector<uint8_t> opcodesOf(const std::array<uint8_t, kMaxOpcodesPerCommand>& list) {
    std::vector<uint8_t> out;
    for (uint8_t op : list)
        if (op != kNoOpcode) out.push_back(op);
    return out;
}

TEST(CommandTableTest, EveryIdOnceWithUniqueNamesAndTheUnknownIdsUnnamed) {
    std::set<std::string_view> names;
    std::set<uint32_t> unknown;
    for (uint32_t id = 0; id < kTcIdCount; ++id) {
        const TrackCommandInfo& row = kTrackCommands[id];
        // The position in the table must equal the id, because rows are reached by indexing with
        // the id, here and in RepresentativeRows. A row inserted or moved out of place fails here.
        EXPECT_EQ(static_cast<uint32_t>(row.id), id);
        if (row.executor == CommandExecutor::Unknown) {
            unknown.insert(id);
            EXPECT_EQ(row.name, kUnknownTrackCommandName);
            continue;
        }
        EXPECT_EQ(row.name.substr(0, 3), "TC_") << id;
        // insert() reports false in second when the name is already in the set, which is how a
        // duplicate shows up.
        EXPECT_TRUE(names.insert(row.name).second) << "duplicate name " << row.name;
    }
    // The parentheses around the set keep the commas in its braces from splitting the macro's
    // arguments.
    EXPECT_EQ(unknown, (std::set<uint32_t>{24, 30, 31, 32, 38, 43}));

    // 53 is the first id past the last named command, 52; the others lie far outside, up to the
    // largest 32-bit value.
    for (uint32_t id : {53u, 54u, 1000u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(isKnownTrackCommand(id)) << id;
        EXPECT_EQ(trackCommandName(id), "Unknown Track Command") << id;
        EXPECT_EQ(static_cast<uint32_t>(trackCommandInfo(id).id), id);
    }
    EXPECT_EQ(trackCommandName(52), "TC_STORE_DEVICE_PARAMETERS");
}

TEST(CommandTableTest, RepresentativeRows) {
    struct Case {
        TcId id;
        std::string_view name;
        uint8_t opcode;
        DataStage stage;
        uint16_t dataLength;
        CommandResponse response;
        BoardSteps board;
        // May differ from dataLength. TC_CONFIGURE_MACHINE takes 21 bytes, but its request is 22
        // long: 17 head bytes, the boardFitted byte and 4 tail bytes.
        uint16_t paramBytes;
        uint16_t returnedBytes;
    };
    using enum DataStage;
    // The numbers are written out rather than taken from the named constants, so a changed
    // constant fails too. A memory read counts as HostToDevice with 4 bytes because only the
    // address travels in the data stage; the word read comes back in the response.
    const Case cases[] = {
        {TcId::TC_GO_IDLE, "TC_GO_IDLE", 1, None, 0, CommandResponse::Standard,
         BoardSteps::TrackThenBoard, 0, 0},
        {TcId::TC_READ_MEM_ADDR, "TC_READ_MEM_ADDR", 8, HostToDevice, 4,
         CommandResponse::Standard, BoardSteps::None, 4, 4},
        {TcId::TC_RUN_MTR, "TC_RUN_MTR", 15, HostToDevice, 128, CommandResponse::MtrResult,
         BoardSteps::None, 131, 48},
        {TcId::TC_GET_MACHINE_STATISTICS, "TC_GET_MACHINE_STATISTICS", 20, DeviceToHost, 4096,
         CommandResponse::ThenReadResult, BoardSteps::None, 0, 4096},
        {TcId::TC_CONFIGURE_MACHINE, "TC_CONFIGURE_MACHINE", 25, HostToDevice, 22,
         CommandResponse::Standard, BoardSteps::None, 21, 0},
        {TcId::TC_DISPOSE_DOCUMENT, "TC_DISPOSE_DOCUMENT", 31, HostToDevice, 7,
         CommandResponse::Standard, BoardSteps::BoardThenTrack, 7, 0},
        {TcId::TC_GET_MACHINE_CAPABILITIES, "TC_GET_MACHINE_CAPABILITIES", 8, HostToDevice, 4,
         CommandResponse::Composite, BoardSteps::None, 0, 99},
        {TcId::TC_GET_ENDORSER_INFO, "TC_GET_ENDORSER_INFO", 34, DeviceToHost, 16,
         CommandResponse::Standard, BoardSteps::None, 0, 55},
        {TcId::TC_GET_TEB_REVISION, "TC_GET_TEB_REVISION", 17, None, 0, CommandResponse::Standard,
         BoardSteps::BoardOnly, 0, 7},
        {TcId::TC_GET_IMAGE_RESOLUTION, "TC_GET_IMAGE_RESOLUTION", 46, None, 0,
         CommandResponse::Standard, BoardSteps::None, 0, 4},
        {TcId::TC_STORE_DEVICE_PARAMETERS, "TC_STORE_DEVICE_PARAMETERS", 48, HostToDevice, 4096,
         CommandResponse::Standard, BoardSteps::None, 4096, 0},
    };
    for (const auto& c : cases) {
        const TrackCommandInfo& row = kTrackCommands[static_cast<uint32_t>(c.id)];
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(row.name, c.name);
        EXPECT_EQ(row.opcode, c.opcode);
        EXPECT_EQ(row.stage, c.stage);
        EXPECT_EQ(row.dataLength, c.dataLength);
        EXPECT_EQ(row.response, c.response);
        EXPECT_EQ(row.board, c.board);
        EXPECT_EQ(row.paramBytes, c.paramBytes);
        EXPECT_EQ(row.returnedBytes, c.returnedBytes);
    }
    // Only the three set-up commands refresh the settings snapshot.
    std::set<uint32_t> refreshing;
    // Goes through the whole table, so a flag set on a further row fails just as a missing one
    // does.
    for (const auto& row : kTrackCommands)
        if (row.refreshesSettings) refreshing.insert(static_cast<uint32_t>(row.id));
    EXPECT_EQ(refreshing, (std::set<uint32_t>{26, 27, 28}));
}

// Groups command ids by main opcode and keeps the groups with more than one id. Ids 3 and 25 both
// use opcode 8, for example, which gives {8, {3, 25}}. The maps are compared whole, so a new
// sharing and a lost one both fail. Further opcodes in a row's opcodes list are not counted.
TEST(CommandTableTest, OnlyTheseCommandsShareTheirMainOpcode) {
    std::map<uint8_t, std::set<uint32_t>> byOpcode;
    for (const auto& row : kTrackCommands)
        if (row.opcode != kNoOpcode) byOpcode[row.opcode].insert(static_cast<uint32_t>(row.id));
    std::map<uint8_t, std::set<uint32_t>> shared;
    for (const auto& [op, ids] : byOpcode)
        if (ids.size() > 1) shared[op] = ids;
    // A memory read serves the plain read and the capability read; revision
    // goes to either device; the table read and write serve several commands
    // that address the same non-volatile tables; opcode 11 reads raw lines for
    // the command and for the document check.
    const std::map<uint8_t, std::set<uint32_t>> expected{
        {8, {3, 25}}, {9, {4, 27}}, {11, {41, 48}}, {12, {6, 39, 47}}, {13, {42, 46}}, {17, {9, 45}}};
    EXPECT_EQ(shared, expected);
}

TEST(CommandTableTest, MainRequestOfEveryCommandPassesTheDevicesCheck) {
    for (const auto& row : kTrackCommands) {
        if (row.opcode == kNoOpcode) continue;
        SCOPED_TRACE(std::string(row.name));
        // The target matters for opcodes that only one device accepts: a request meant for the
        // board alone would be judged against the wrong target bit otherwise.
        const auto device = row.board == BoardSteps::BoardOnly ? usb::UsbDeviceKind::TebBoard
                                                               : usb::UsbDeviceKind::TrackController;
        // Commands without a data stage also go through writeSetup, since checkSetupPacket expects
        // the outgoing request type for everything except DeviceToHost.
        const auto packet = row.stage == DataStage::DeviceToHost
                                ? readSetup(row.opcode, row.dataLength)
                                : writeSetup(row.opcode, row.dataLength);
        EXPECT_EQ(checkSetupPacket(packet, device), SetupCheck::Ok);
        // Commands that involve both devices must pass for the board with the same packet. Opcode
        // 31 with 7 bytes does, as its row has both target bits and a fixed length of 7.
        if (row.board == BoardSteps::TrackThenBoard || row.board == BoardSteps::BoardThenTrack) {
            EXPECT_EQ(checkSetupPacket(packet, usb::UsbDeviceKind::TebBoard), SetupCheck::Ok);
        }
    }
}

// Compares two sets for equality, so it catches an opcode row that nothing uses as well as a used
// opcode without a row. Opcode 16 has a row although the device sends it unasked, so a command or
// file type must list it.
TEST(CommandTableTest, EveryDeviceOpcodeIsSentBySomeone) {
    std::set<uint8_t> sent;
    for (const auto& row : kTrackCommands)
        for (uint8_t op : opcodesOf(row.opcodes)) sent.insert(op);
    for (const auto& type : kFileTypes)
        for (uint8_t op : opcodesOf(type.opcodes)) sent.insert(op);
    // Sent outside the track commands: the device-trace reads of the
    // diagnostic report, the endorser prime pattern at flow start.
    for (uint8_t op : {opcode::kTraceSize, opcode::kTraceRead, opcode::kPrimePattern}) sent.insert(op);

    std::set<uint8_t> table;
    for (const auto& row : kDeviceOpcodes) table.insert(row.opcode);
    EXPECT_EQ(sent, table);
}

TEST(CommandTableTest, FileTypes) {
    EXPECT_EQ(fileTypeName(0), "FILE_RD_TRACE");
    EXPECT_EQ(fileTypeName(5), "FILE_WR_FPGA");
    EXPECT_EQ(fileTypeName(7), "FILE_WR_MOTOR_RAMP_TBL_TRK");
    // 8 is the first number past the last file type, 7.
    for (uint32_t t : {8u, 9u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(isKnownFileType(t));
        EXPECT_EQ(fileTypeName(t), "TC_XFER_FILE: Unknown file type");
    }
    // The two read types succeed without device traffic.
    EXPECT_FALSE(kFileTypes[0].touchesDevice);
    EXPECT_FALSE(kFileTypes[1].touchesDevice);
    EXPECT_EQ(kFileTypes[3].device, usb::UsbDeviceKind::TebBoard);
    // Compared as a vector, so the order counts: go idle (1) is listed before the logic data (14).
    EXPECT_EQ(opcodesOf(kFileTypes[5].opcodes), (std::vector<uint8_t>{1, 14}));
}

TEST(DeviceOpcodeTest, SetupCheckAsTheDeviceDoesIt) {
    using usb::UsbDeviceKind;
    struct Case {
        usb::Ep0SetupPacket packet;
        UsbDeviceKind device;
        SetupCheck expected;
    };
    // checkSetupPacket tests opcode, device, direction and length in that order and returns the
    // first failure, so each bad packet is right in the points tested before. Opcode 20 takes
    // exactly 4096 bytes, so 4095 is a bad length; opcode 17 takes 0 to 8, so 9 fails; opcode 66
    // takes 1 to 4096, so both 0 and 4097 fail. Opcode 21 has no data stage, so a single byte is
    // too many.
    const Case cases[] = {
        {readSetup(20, 4096), UsbDeviceKind::TrackController, SetupCheck::Ok},
        {readSetup(20, 4096), UsbDeviceKind::TebBoard, SetupCheck::NotForThisDevice},
        {writeSetup(20, 4096), UsbDeviceKind::TrackController, SetupCheck::WrongDirection},
        {readSetup(20, 4095), UsbDeviceKind::TrackController, SetupCheck::BadLength},
        {writeSetup(8, 3), UsbDeviceKind::TrackController, SetupCheck::BadLength},
        {writeSetup(8, 4), UsbDeviceKind::TrackController, SetupCheck::Ok},
        {writeSetup(21, 1), UsbDeviceKind::TrackController, SetupCheck::BadLength},
        {writeSetup(17, 8), UsbDeviceKind::TrackController, SetupCheck::Ok},
        {writeSetup(17, 0), UsbDeviceKind::TebBoard, SetupCheck::Ok},
        {writeSetup(17, 9), UsbDeviceKind::TrackController, SetupCheck::BadLength},
        {writeSetup(66, 0), UsbDeviceKind::TebBoard, SetupCheck::BadLength},
        {writeSetup(66, 4097), UsbDeviceKind::TrackController, SetupCheck::BadLength},
        // The MTR result record is never asked for.
        {writeSetup(16, 0), UsbDeviceKind::TrackController, SetupCheck::WrongDirection},
        {writeSetup(99, 0), UsbDeviceKind::TrackController, SetupCheck::UnknownOpcode},
        {writeSetup(0, 0), UsbDeviceKind::TrackController, SetupCheck::UnknownOpcode},
        {usb::Ep0SetupPacket{0x41, 1, 0, 0, 0}, UsbDeviceKind::TrackController,
         SetupCheck::WrongDirection},
    };
    // bRequest is cast to int because a uint8_t would be streamed as a character. The name printed
    // is that of the expected result.
    for (const auto& c : cases)
        EXPECT_EQ(checkSetupPacket(c.packet, c.device), c.expected)
            << "opcode " << int(c.packet.bRequest) << ": " << setupCheckName(c.expected);
}

}  // namespace
}  // namespace kvmgr
