// Program, logic and board loads, the non-volatile tables, the statistics and
// endorser commands, and the files the commands write, on the simulated
// scanner through the real command path.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <optional>

#include "managers/controller/commands/track_commands.h"
#include "managers/controller/testing/simulated_scanner_fixture.h"
#include "platform/ini_file.h"
#include "sim/usb_scanner/firmware_images.h"

namespace kvmgr {
namespace {

using testing::SimAnswer;
using sim::LoadKind;
using sim::SimPipe;

// Only loads that ended with result 0 count, so a failed attempt does not look like a load.
std::size_t loadsOf(const std::vector<sim::LoadRecord>& loads, LoadKind kind) {
    std::size_t n = 0;
    for (const auto& l : loads) n += l.kind == kind && l.result == 0 ? 1 : 0;
    return n;
}

class SimLoads : public testing::SimulatedScannerFixture {
protected:
    // Counts the set-up packets recorded so far. A test that wants the packets of one step calls
    // clearTransfers() before that step.
    std::size_t controlTransfersWith(uint8_t op) {
        std::size_t n = 0;
        for (const auto& p : scanner_.setupPackets(TC)) n += p.bRequest == op ? 1 : 0;
        return n;
    }
};

// When the track controller's program is loaded: a rev-build scanner takes the
// file of its hardware level when its rev build is lower or ff.ini forces it
// (once); a first-generation scanner takes the S-record file on any version
// difference.
TEST_F(SimLoads, TrackProgramLoadRules) {
    // A null ff means that no ff.ini exists, which is a different case from a file holding 0.
    struct Case {
        const char* name;
        bool firstGeneration;
        uint16_t revBuild;
        sim::firmware::ProgramVersion version;
        const char* ff;  // ff.ini's [ff] ff, or none
        bool loads;
    };
    // quarn is the version that Quarn.hex brings, as the check after a first-generation load
    // confirms. other differs from it, and the rev-build rows all use it to show that the version
    // plays no part in their decision.
    const sim::firmware::ProgramVersion other{3, 2, 1, {6, 15, 24}};
    const sim::firmware::ProgramVersion quarn{2, 10, 7, {6, 15, 24}};
    // The file's rev build is 0x0130, so 0x012F, 0x0130 and 0x0131 lie just below, at and just
    // above the limit. For the first generation a different last number is enough: 2.10.8 against
    // 2.10.7 loads, and a higher version in the scanner does not prevent the load.
    const std::vector<Case> cases = {
        {"rev build below the file's", false, 0x012F, other, nullptr, true},
        {"rev build equal", false, 0x0130, other, nullptr, false},
        {"rev build above", false, 0x0131, other, nullptr, false},
        {"rev build equal, ff forces", false, 0x0130, other, "1", true},
        {"rev build above, ff forces", false, 0x0140, other, "7", true},
        {"rev build equal, ff 0", false, 0x0130, other, "0", false},
        {"first generation, other version", true, 0, other, nullptr, true},
        {"first generation, other build only", true, 0, {2, 10, 8, {6, 15, 24}}, nullptr, true},
        {"first generation, same version", true, 0, quarn, nullptr, false},
        {"first generation, same version, ff ignored", true, 0, quarn, "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a restarted scanner, so the load and packet counts below belong to a
        // single command. The state is set only after the start.
        stop();
        start();
        // remove() accepts a missing file, so this also works in the first case.
        std::filesystem::remove(binFile("ff.ini"));
        if (c.ff != nullptr) writeBinFile("ff.ini", std::string("[ff]\r\nff=") + c.ff + "\r\n");
        scanner_.withTrackController([&](sim::TrackControllerState& s) {
            s.firstGeneration = c.firstGeneration;
            s.revBuild = c.revBuild;
            s.version = c.version;
        });
        // Drops what was printed during the start, so that the bypass text searched for below can
        // only come from this command.
        takePrinted();
        const SimAnswer a = transferFile(TcFileType::FILE_WR_LANVET, binPath("Quarn.hex"));
        ASSERT_TRUE(a.answered);
        EXPECT_EQ(a.result, TcResult{});
        const auto s = scanner_.trackController();
        EXPECT_EQ(loadsOf(s.loads, LoadKind::Program), c.loads ? 1u : 0u);
        const std::string printed = takePrinted();
        // Compares two truth values: the bypass line must be there when nothing was loaded and
        // must be absent when something was.
        EXPECT_EQ(printed.find("Lanvet load bypassed") != std::string::npos, !c.loads) << printed;
        if (c.loads) {
            // A loaded rev-build scanner takes over the file's 0x0130, while a first-generation
            // one stays at the 0 it was given.
            EXPECT_EQ(s.revBuild, c.firstGeneration ? 0 : 0x0130);
            if (c.firstGeneration) {
                EXPECT_EQ(s.version, quarn);
            }
            EXPECT_EQ(controlTransfersWith(opcode::kEnterBootloader), c.firstGeneration ? 1u : 0u)
                << "only a first-generation scanner is taken into its bootloader";
        } else {
            EXPECT_EQ(controlTransfersWith(opcode::kProgramData), 0u);
        }
        // A rev-build scanner is told the program is in place, loaded or not.
        EXPECT_EQ(s.programLoadedNotices, c.firstGeneration ? 0u : 1u);
        // The first generation's bypass reads the level from the hardware word.
        if (c.firstGeneration && !c.loads) {
            EXPECT_EQ(a.data[0], s.hardwareLevel);
        }
        if (c.ff != nullptr) {
            // The command may have rewritten the file, so the cached copy is dropped and the value
            // is read from disk.
            platform::ini::clearCache();
            // The default of -1 keeps a lost file or key from passing as the expected 0. A
            // first-generation scanner leaves the value as it was written.
            EXPECT_EQ(platform::ini::getInt("ff", "ff", -1, binFile("ff.ini").string()),
                      c.firstGeneration ? std::atoi(c.ff) : 0)
                << "a forced update puts ff back to 0";
        }
    }
}

TEST_F(SimLoads, ForcedUpdateAppliesOnceThenTheNextPowerUpBypasses) {
    // The rev build equals the file's, so ff alone can cause the first load. That load puts ff
    // back to 0, and the second request then has no reason left. Both requests answer with the
    // same result, which is why the number of loads is what gets checked.
    scanner_.withTrackController([](sim::TrackControllerState& s) { s.revBuild = 0x0130; });
    writeBinFile("ff.ini", "[ff]\r\nff=1\r\n");
    EXPECT_EQ(transferFile(TcFileType::FILE_WR_LANVET, binPath("Quarn.hex")).result, TcResult{});
    EXPECT_EQ(transferFile(TcFileType::FILE_WR_LANVET, binPath("Quarn.hex")).result, TcResult{});
    EXPECT_EQ(loadsOf(scanner_.trackController().loads, LoadKind::Program), 1u);
}

TEST_F(SimLoads, AMissingProgramFileFailsWithItsName) {
    // Rev-build scanner: the file comes from hwlevel.ini for its hardware level.
    writeBinFile("hwlevel.ini", "[TRK+FPGA]\r\nHWLEVEL_020=Missing.hex\r\n");
    takePrinted();
    // The command names Quarn.hex, but the message must name Missing.hex, which proves that
    // hwlevel.ini decides for this scanner.
    SimAnswer a = transferFile(TcFileType::FILE_WR_LANVET, binPath("Quarn.hex"));
    EXPECT_EQ(a.result, (TcResult{2, 18, 1}));
    EXPECT_NE(takePrinted().find("BOOTLOAD FAILURE: Error opening file: " + binPath("Missing.hex")),
              std::string::npos);
    // First generation: the path the command names.
    scanner_.withTrackController([](sim::TrackControllerState& s) { s.firstGeneration = true; });
    // hwlevel.ini still points to Missing.hex, so finding Absent.hex in the message shows that the
    // first generation does not go by that file.
    a = transferFile(TcFileType::FILE_WR_LANVET, binPath("Absent.hex"));
    EXPECT_EQ(a.result, (TcResult{2, 18, 1}));
    EXPECT_NE(takePrinted().find("BOOTLOAD FAILURE: Error opening file: " + binPath("Absent.hex")),
              std::string::npos);
    // Covers both attempts, since the list has not been cleared between them.
    EXPECT_EQ(loadsOf(scanner_.trackController().loads, LoadKind::Program), 0u);
}

// The logic image goes whenever opcode 1 says it is not loaded; a 4096-byte
// file is one packet, marked first (wValue 3) and last (wIndex 256).
TEST_F(SimLoads, LogicLoadsWhenNotLoadedAndAFullPacketFileIsOnePacket) {
    EXPECT_EQ(transferFile(TcFileType::FILE_WR_FPGA, binPath("WFPGA.rbf")).result, TcResult{});
    auto s = scanner_.trackController();
    EXPECT_TRUE(s.logicLoaded);
    EXPECT_EQ(loadsOf(s.loads, LoadKind::Logic), 1u);
    // The packets are 4096, 4096 and 1808 bytes long.
    EXPECT_EQ(controlTransfersWith(opcode::kFpgaData), 3u) << "10000 bytes in packets of 4096";

    // Clears the three packets of the first load, as the next check expects a count of zero.
    scanner_.clearTransfers();
    takePrinted();
    EXPECT_EQ(transferFile(TcFileType::FILE_WR_FPGA, binPath("WFPGA.rbf")).result, TcResult{});
    EXPECT_EQ(controlTransfersWith(opcode::kFpgaData), 0u);
    EXPECT_NE(takePrinted().find("FPGA load bypassed"), std::string::npos);

    // A file of exactly one full packet is the boundary case: its only packet must carry both
    // marks, and no empty packet may follow it. The count of two below would catch such an extra
    // one.
    const auto image = sim::firmware::makeLogicImage({7, 2}, usb::kMaxTransferRecordBytes);
    writeBinFile("Logic4096.rbf", std::string(image.begin(), image.end()));
    // Without this the request would be bypassed, just like the second one above.
    scanner_.withTrackController([](sim::TrackControllerState& st) { st.logicLoaded = false; });
    scanner_.clearTransfers();
    EXPECT_EQ(transferFile(TcFileType::FILE_WR_FPGA, binPath("Logic4096.rbf")).result, TcResult{});
    const auto packets = scanner_.setupPackets(TC);
    ASSERT_EQ(packets.size(), 2u);  // go idle, then the one packet
    const usb::Ep0SetupPacket p = packets[1];
    EXPECT_EQ(p.bRequest, opcode::kFpgaData);
    EXPECT_EQ(p.wValue, 3);
    EXPECT_EQ(p.wIndex, 256);
    EXPECT_EQ(p.wLength, 4096);
    // s is a copy taken earlier, so it has to be fetched again to show the new logic version.
    s = scanner_.trackController();
    EXPECT_EQ(s.logicVersion, (sim::firmware::LogicVersion{7, 2}));
}

// The board's program has no version comparison: every request (one per
// power-up of a scanner that expects the board) loads it.
TEST_F(SimLoads, BoardProgramLoadsOnEveryRequest) {
    // Successful loads add up in the board's list, so the expected count equals the round number.
    // A bypass in the second round would leave it at 1.
    for (int powerUp = 1; powerUp <= 2; ++powerUp) {
        EXPECT_EQ(transferFile(TcFileType::FILE_WR_TEB, binPath("Quarn_TEB.hex")).result, TcResult{});
        EXPECT_EQ(loadsOf(scanner_.endorserBoard().loads, LoadKind::Program), static_cast<std::size_t>(powerUp));
    }
    EXPECT_EQ(scanner_.endorserBoard().version, (sim::firmware::ProgramVersion{1, 4, 2, {6, 15, 24}}));
    EXPECT_FALSE(scanner_.endorserBoard().inBootloader);
}

// ---- Non-volatile tables --------------------------------------------------------------

using Tables = std::array<std::array<sim::nvm::Table, sim::nvm::kTableTypes>, sim::nvm::kCopies>;

// The range is half open: to is the first byte not covered. It must not be below from or beyond
// the table's end.
uint32_t crcOf(const sim::nvm::Table& t, std::size_t from, std::size_t to) {
    return static_cast<uint32_t>(crc32(0L, t.data() + from, static_cast<uInt>(to - from)));
}

TEST_F(SimLoads, StoringOneBlockChangesOnlyItsBytesWithZlibChecksPrimariesFirst) {
    // The copy has to be taken before the command runs, because the byte-by-byte comparison below
    // needs the old contents.
    const Tables before = scanner_.trackController().nvm;
    std::vector<uint8_t> block(128);
    // The values wrap at 256, so the block runs from 0xA0 to 0xFF and then from 0x00 to 0x1F.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0xA0 + i);
    const SimAnswer a = run(TcId::TC_STORE_NVM_APP_DATA, [&](std::span<uint8_t> c) {
        // The block index is at byte 4 of the command and the data starts at byte 8. Block 3 lands
        // at table byte 8 + 3 x 128 = 392.
        wire::storeLe32(c.data() + 4, 3);
        std::copy(block.begin(), block.end(), c.begin() + 8);
    });
    EXPECT_EQ(a.result, TcResult{});
    const auto s = scanner_.trackController();
    // Table 9 of camera 1: primary (copy 1) then backup (copy 3), nothing else.
    ASSERT_EQ(s.nvmWrites.size(), 2u);
    // The scanner numbers copies from 1 while the arrays count from 0, so copies 1 and 3 are
    // indexes 0 and 2 below.
    EXPECT_EQ(s.nvmWrites[0].copy, 1);
    EXPECT_EQ(s.nvmWrites[0].type, 9);
    EXPECT_EQ(s.nvmWrites[1].copy, 3);
    EXPECT_EQ(s.nvmWrites[1].type, 9);
    for (std::size_t copy = 0; copy < sim::nvm::kCopies; ++copy)
        for (std::size_t type = 0; type < sim::nvm::kTableTypes; ++type) {
            const auto& was = before[copy][type];
            const auto& now = s.nvm[copy][type];
            const bool changed = type == 9 && (copy == 0 || copy == 2);
            for (std::size_t i = 0; i < was.size(); ++i) {
                // Four areas of the two written tables may differ: the block at 392 to 519, byte
                // 7, the first check at 3 to 6, and everything from 1032 on. 1032 is 8 + 8 x 128,
                // the end of the eight blocks. The other blocks and bytes 0 to 2 must stay as they
                // were.
                const bool mayChange = changed && ((i >= 392 && i < 520) || i == 7 || (i >= 1032 && i < 2048) ||
                                                   (i >= 3 && i < 7));
                if (!mayChange) {
                    ASSERT_EQ(now[i], was[i]) << copy << "/" << type << " byte " << i;
                }
            }
            if (!changed) continue;
            EXPECT_TRUE(std::equal(block.begin(), block.end(), now.begin() + 392));
            EXPECT_EQ(now[7], 0);
            EXPECT_TRUE(std::all_of(now.begin() + 1032, now.begin() + 2044, [](uint8_t b) { return b == 0xFF; }));
            // The first check covers only bytes 0 to 2. The one at the end covers everything
            // before it, the first check included, so it has to be computed last.
            EXPECT_EQ(wire::loadLe32(now.data() + 3), crcOf(now, 0, 3));
            EXPECT_EQ(wire::loadLe32(now.data() + 2044), crcOf(now, 0, 2044));
        }

    // The application block: tables 0 and 4 with their own checks.
    std::vector<uint8_t> app(kNvmAppBlockBytes);
    // Multiplying by 7 gives neighbouring bytes different values, so data stored at a shifted
    // place would not compare equal.
    for (std::size_t i = 0; i < app.size(); ++i) app[i] = static_cast<uint8_t>(i * 7);
    // The same command takes this special index to store the whole application block, which then
    // goes to tables 0 and 4 instead of table 9.
    EXPECT_EQ(run(TcId::TC_STORE_NVM_APP_DATA, [&](std::span<uint8_t> c) {
                  wire::storeLe32(c.data() + 4, kNvmAppBlockIndex);
                  std::copy(app.begin(), app.end(), c.begin() + 8);
              }).result,
              TcResult{});
    const auto t = scanner_.trackController().nvm;
    for (std::size_t copy : {0u, 2u})
        for (std::size_t type : {0u, 4u}) {
            const auto& table = t[copy][type];
            // These tables keep their first check at byte 14, over bytes 0 to 13, and not at byte
            // 3 as table 9 does. The closing check is at 2044 in both layouts.
            EXPECT_EQ(wire::loadLe32(table.data() + 14), crcOf(table, 0, 14));
            EXPECT_EQ(wire::loadLe32(table.data() + 2044), crcOf(table, 0, 2044));
        }
    const SimAnswer back = run(TcId::TC_RETRIEVE_NVM_APP_DATA,
                               [](std::span<uint8_t> c) { wire::storeLe32(c.data() + 4, kNvmAppBlockIndex); });
    EXPECT_EQ(back.result, TcResult{});
    // The reply carries the data from byte 4 on, whereas the store command had it from byte 8.
    EXPECT_TRUE(std::equal(app.begin(), app.end(), back.data.begin() + 4));
}

TEST_F(SimLoads, AnErasedTableReadsWithoutWarningAndABadPrimaryFallsBackToItsBackup) {
    scanner_.withTrackController([](sim::TrackControllerState& s) {
        // Both copies are erased, so there is no good backup that the read could turn to.
        for (std::size_t copy : {0u, 2u}) s.nvm[copy][9].fill(0xFF);
    });
    SimAnswer a = run(TcId::TC_RETRIEVE_NVM_APP_DATA, [](std::span<uint8_t> c) { wire::storeLe32(c.data() + 4, 2); });
    EXPECT_EQ(a.result, TcResult{}) << "check fields 0xFFFFFFFF: no failure and no blank warning";
    EXPECT_TRUE(std::all_of(a.data.begin() + 4, a.data.begin() + 4 + 128, [](uint8_t b) { return b == 0xFF; }));

    // The second half needs valid tables again, and a packet list that starts empty, because it
    // looks at the third packet by its position.
    stop();
    start();
    // The backup is saved before the primary is damaged and serves as the expected data.
    const auto backup = scanner_.trackController().nvm[2][9];
    // Byte 400 lies inside block 3, and an XOR with a value other than 0 changes whatever it held.
    // The first check does not cover this byte, so only the closing check can reveal the damage.
    scanner_.withTrackController([](sim::TrackControllerState& s) { s.nvm[0][9][400] ^= 0x55; });
    a = run(TcId::TC_RETRIEVE_NVM_APP_DATA, [](std::span<uint8_t> c) { wire::storeLe32(c.data() + 4, 3); });
    EXPECT_EQ(a.result, TcResult{});
    EXPECT_TRUE(std::equal(a.data.begin() + 4, a.data.begin() + 4 + 128, backup.begin() + 392));
    const auto packets = scanner_.setupPackets(TC);
    // Guards the access to packets[2] below; a shorter list ends the test instead of reading past
    // its end.
    ASSERT_GE(packets.size(), 3u);
    EXPECT_EQ(packets[2].bRequest, opcode::kNvmTableRead);
    EXPECT_EQ(packets[2].wValue, 3) << "the backup copy of camera 1";
}

// ---- Statistics, endorser, device trace and board performance ----------------------------

TEST_F(SimLoads, StatisticsBlocksTravelWhole) {
    // The pattern differs from byte to byte, so a block that arrives shifted or cut short does not
    // compare equal.
    std::array<uint8_t, kDeviceBlockSize> machine{};
    for (std::size_t i = 0; i < machine.size(); ++i) machine[i] = static_cast<uint8_t>(i * 13 + 1);
    scanner_.withTrackController([&](sim::TrackControllerState& s) { s.machineStatistics = machine; });
    SimAnswer a = run(TcId::TC_GET_MACHINE_STATISTICS);
    EXPECT_EQ(a.result, TcResult{});
    EXPECT_TRUE(std::equal(machine.begin(), machine.end(), a.data.begin()));

    std::array<uint8_t, kDeviceBlockSize> app{};
    for (std::size_t i = 0; i < app.size(); ++i) app[i] = static_cast<uint8_t>(i * 3);
    // The command carries the block from byte 4 on, while both statistics replies below and above
    // have it from byte 0.
    a = run(TcId::TC_SET_APP_STATS, [&](std::span<uint8_t> c) { std::copy(app.begin(), app.end(), c.begin() + 4); });
    EXPECT_EQ(a.result, TcResult{});
    EXPECT_EQ(scanner_.trackController().appStatistics, app);
    a = run(TcId::TC_GET_APP_STATS);
    EXPECT_TRUE(std::equal(app.begin(), app.end(), a.data.begin()));
}

TEST_F(SimLoads, CartridgeInformationByInkType) {
    struct Case {
        uint8_t rawByte2;
        bool empty;
        uint32_t serial, capacity, outOfInk, lowWarning;
    };
    // The ink type is in the upper half of raw byte 2: 0x10 is the starter and 0x50 is type 5. A
    // type without settings still reports its serial number but has zero limits. A cartridge that
    // reads all 0xFF has its serial number reported as 0 too.
    const Case cases[] = {
        {0x00, false, 0x12345678, 750000000, 600000000, 600000000},  // standard
        {0x10, false, 0x12345678, 250000000, 100000000, 100000000},  // starter
        {0x50, false, 0x12345678, 390000000, 390000000, 340000000},  // type 5
        {0x30, false, 0x12345678, 0, 0, 0},                          // no settings: nothing
        {0xFF, true, 0, 0, 0, 0},                                    // no cartridge
    };
    for (const Case& c : cases) {
        // Without the cast the byte would be written to the trace as a character and not as a
        // number.
        SCOPED_TRACE(int(c.rawByte2));
        scanner_.withTrackController([&](sim::TrackControllerState& s) {
            // Earlier rounds leave their changes in the scanner, in the blank case over all the
            // bytes, so each round starts from the default cartridge.
            s.cartridge = sim::defaultTrackControllerState().cartridge;
            if (c.empty) s.cartridge.fill(0xFF);
            else s.cartridge[2] = c.rawByte2;
        });
        const SimAnswer a = run(TcId::TC_GET_ENDORSER_INFO);
        EXPECT_EQ(a.result, TcResult{});
        EndorserCartridgeInfo info{};
        std::memcpy(&info, a.data.data(), sizeof info);
        // Copied out: the record is packed, and a test macro binds references.
        const uint32_t serial = info.serialNumber, capacity = info.inkCapacity,
                       outOfInk = info.outOfInkThreshold, lowWarning = info.lowInkWarningThreshold;
        EXPECT_EQ(serial, c.serial);
        EXPECT_EQ(capacity, c.capacity);
        EXPECT_EQ(outOfInk, c.outOfInk);
        EXPECT_EQ(lowWarning, c.lowWarning);
        // The raw bytes must come back unchanged in each case, even where the decoded fields are
        // 0.
        EXPECT_TRUE(std::equal(info.raw, info.raw + kCartridgeRawBytes, scanner_.trackController().cartridge.begin()));
    }
}

TEST_F(SimLoads, NoBlowSendsNothing) {
    writeBinFile("Device.ini", "[Devices]\r\nNoBlow=1\r\n");
    EXPECT_EQ(run(TcId::TC_GET_MACHINE_CAPABILITIES).result, TcResult{});
    // Drops the transfers of the capabilities command, so that the empty list below speaks for the
    // nose blow alone. The command still answers with success, and only the missing transfer shows
    // that it was skipped.
    scanner_.clearTransfers();
    EXPECT_EQ(run(TcId::TC_ENDORSER_NOSE_BLOW, [](std::span<uint8_t> c) { c[4] = 1; }).result, TcResult{});
    EXPECT_TRUE(scanner_.transfers().empty());
    EXPECT_TRUE(scanner_.trackController().noseBlows.empty());
}

TEST_F(SimLoads, DeviceTraceFilesHoldWhatTheScannerHolds) {
    // Both functions are called directly with a target directory, and each writes its own file
    // there. The comparison is on whole contents, so chunks that were lost, doubled or out of
    // order would show.
    tcReadTrackTrace(ctx_, root_.string());
    tcReadTebTrace(ctx_, root_.string());
    EXPECT_EQ(readFile(root_ / "WTRACE.ztr"), scanner_.trackController().traceMemory);
    EXPECT_EQ(readFile(root_ / "WTRACE_TEB.ztr"), scanner_.endorserBoard().traceMemory);
    EXPECT_GT(scanner_.trackController().traceMemory.size(), usb::kMaxTransferRecordBytes) << "more than one chunk";
}

// The separate declaration carries the attribute, which GCC does not accept in this place on a
// definition. It lets the compiler check the arguments against the format: argument 1 is the
// format, and the values start at argument 2.
std::string line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string line(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the text at 255 characters instead of overrunning the buffer. The data row
    // built below is 106 characters long.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The board's timing data of each disposal, and its error, in
// "Stats\TebPerformance.csv" behind the heading and units lines.
TEST_F(SimLoads, BoardPerformanceLinesFromTheBoardsTimingData) {
    writeBinFile("Device.ini", "[Devices]\r\nTebBoardExpected=1\r\n");
    EXPECT_EQ(run(TcId::TC_GET_MACHINE_CAPABILITIES).result, TcResult{});
    sim::BoardDisposalReport report{};
    report.documentNumber = 12;
    // Except for the first pair, expected as 0, a pair gives (first + 1) x 100 - second / 8000,
    // cut to a whole number. {1, 792000} gives 200 - 99 = 101 and {4, 720000} gives 500 - 90 =
    // 410. {9, 799999} gives 900, not 901, so the cut comes after the subtraction.
    const uint32_t timers[7][2] = {{0, 5}, {3, 800000}, {1, 792000}, {7, 400000}, {2, 0}, {9, 799999}, {4, 720000}};
    std::memcpy(report.timers, timers, sizeof timers);
    report.counters[0] = 5;
    report.counters[1] = 6;
    report.counters[2] = 7;
    report.counters[3] = 8;
    scanner_.withEndorserBoard([&](sim::EndorserBoardState& s) { s.nextReport = report; });
    // Byte 10 of the command is 1 for both documents, so the pocket byte 0 that the controller
    // gets for document 13 comes from the board's failure and not from the request.
    const auto dispose = [&](uint32_t doc) {
        return run(TcId::TC_DISPOSE_DOCUMENT, [doc](std::span<uint8_t> c) {
            wire::storeLe32(c.data() + 4, doc);
            c[10] = 1;
        });
    };
    EXPECT_EQ(dispose(12).result, TcResult{});
    // The error code 63 is 0x3F. It comes back as the last part of the command's result and as the
    // low digits of 0x0163003F in the file.
    scanner_.failCommand(TEB, opcode::kDisposeDocument, 63);
    // With the timings off, document 13 adds no data row, and the file ends with its error line.
    scanner_.withEndorserBoard([](sim::EndorserBoardState& s) { s.reportTimings = false; });
    EXPECT_EQ(dispose(13).result, (TcResult{2, 16, 63}));
    EXPECT_EQ(scanner_.trackController().disposals.back().boardPocket, 0) << "the controller is told to reject";
    EXPECT_EQ(run(TcId::TC_GO_IDLE).result, TcResult{});  // closes the file

    const std::string heading =
        "docId,  Disp_Req,  Disp_Rsp,  Entry_LE,  Entry_TE, Throat_LE, Throat_TE,       NOW,frPro,toTeb,brush,drum ";
    // Lines end in CR LF, and the seven times keep the order of the timer pairs. The error line
    // begins with 13, the document that failed, while its docId text holds 12, the number from the
    // one report the board gave.
    const std::string expected =
        heading + "\r\n" +
        "     , per 100us, per 100us, per 100us, per 100us, per 100us, per 100us, per 100us,     ,     ,     ,     \r\n" +
        line("%5d,%10d,%10d,%10d,%10d,%10d,%10d,%10d,%5d,%5d,%5d,%5d", 12, 0, 300, 101, 750, 300, 900, 410, 5, 6, 7,
             8) +
        "\r\n" + "   13 sent to reject pocket,ERROR = 0x0163003F on docId 12,ERR_TEB_ENTRY_JAMMED,\r\n";
    // The bytes are read only after the go-idle command, and are turned into a string so that a
    // failure shows readable text.
    const auto bytes = readFile(root_ / "Quindle" / "Stats" / "TebPerformance.csv");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

}  // namespace
}  // namespace kvmgr
