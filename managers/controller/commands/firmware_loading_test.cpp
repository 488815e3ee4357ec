/*
 * Runs the commands that load track controller firmware against a fake transport and checks what
 * they send, return and print. The fixture gives each test its own directory, scripts device
 * answers by opcode and catches sleeps and printed text in members. A test writes its files, sets
 * the answers, calls one load command, then counts the recorded requests by opcode and looks at
 * their setup fields. Requests and text pile up across calls, so tests with several rounds clear
 * what they are about to check again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "managers/controller/commands/fake_track_transport.h"
#include "managers/controller/commands/track_commands.h"
#include "platform/ini_file.h"

namespace kvmgr {
namespace {

using testing::FakeTrackTransport;
namespace fs = std::filesystem;

class LoadTest : public ::testing::Test {
protected:
    LoadTest() {
        // The process id and test name keep test processes that run at the same time out of each
        // other's files.
        root = fs::temp_directory_path() / ("tcmd_load_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root / "BIN");
        ctx.transport = &fake;
        // Sleeps are recorded instead of waited out, so the tests run without delay and can check
        // the requested times.
        ctx.sleep = [this](uint32_t ms) { waits.push_back(ms); };
        ctx.print = [this](std::string_view text) { printed += text; };
        ctx.setWriteRoot(root.string());
        // The ini cache is not part of the fixture, so entries left by an earlier test have to be
        // dropped here.
        platform::ini::clearCache();
    }
    ~LoadTest() override { fs::remove_all(root); }

    void write(const fs::path& path, const std::string& bytes) {
        // Binary mode keeps the \r\n endings and raw bytes as given. The temporary stream closes
        // at the end of the statement, so the file is complete before a command reads it.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // The scanner's answer to opcode 17.
    void scanner(uint16_t revBuild, uint8_t major, uint8_t minor, uint8_t build, uint8_t hwLevel = 7) {
        // Captures by value because the answer is used after this helper has returned. A later
        // call replaces the earlier answer.
        fake.answers[17] = [=](const auto&, usb::Ep0Response& r, auto) {
            r.data[2] = major;
            r.data[3] = minor;
            r.data[4] = build;
            r.data[11] = hwLevel;
            wire::storeLe16(&r.data[12], revBuild);
        };
    }
    // The revision goes high byte first in the file, while the scanner answer stores it low byte
    // first: 0x0103 is 01 03 here and 03 01 there.
    std::string revBuildFile(uint16_t rev, std::size_t size = 5000) {
        std::string bytes(size, 'x');
        bytes[0] = static_cast<char>(rev >> 8);
        bytes[1] = static_cast<char>(rev);
        return bytes;
    }
    std::size_t count(uint8_t opcode) const {
        std::size_t n = 0;
        for (auto op : fake.opcodes()) n += op == opcode;
        return n;
    }

    // Declared before ctx, which holds its address, so it is destroyed after ctx.
    FakeTrackTransport fake;
    TrackCommandContext ctx;
    fs::path root;
    std::vector<uint32_t> waits;
    std::string printed;
};

// The rules that decide whether the track controller's program is loaded.
TEST_F(LoadTest, TrackProgramRules) {
    struct Case {
        const char* name;
        uint16_t scannerRev;
        uint16_t fileRev;
        // Written to ff.ini before the round; 1 forces a load even when both revisions are equal.
        int ff;
        bool loads;
    };
    const Case cases[] = {
        {"older scanner", 0x0102, 0x0103, 0, true},
        {"same rev build", 0x0103, 0x0103, 0, false},
        {"newer scanner", 0x0104, 0x0103, 0, false},
        {"forced by ff.ini", 0x0103, 0x0103, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.requests.clear();
        printed.clear();
        // Hardware level 5 picks the HWLEVEL_005 entry and so prog5.bin. The path argument
        // "unused" names no real file, yet the load succeeds.
        scanner(c.scannerRev, 1, 2, 3, 5);
        write(root / "BIN" / "hwlevel.ini", "[TRK+FPGA]\r\nHWLEVEL_005=prog5.bin\r\n");
        write(root / "BIN" / "prog5.bin", revBuildFile(c.fileRev));
        write(root / "BIN" / "ff.ini", "[ff]\r\nff=" + std::to_string(c.ff) + "\r\n");
        // Each round rewrites the ini files under the same names, so cached values from the round
        // before would be stale.
        platform::ini::clearCache();
        uint8_t level = 0;
        EXPECT_EQ(tcLoadTrackProgram(ctx, "unused", level), (TcResult{}));
        EXPECT_EQ(level, 5);
        EXPECT_EQ(count(66), c.loads ? 2u : 0u) << "5000 bytes in two records";
        EXPECT_EQ(count(67), c.loads ? 1u : 0u);
        EXPECT_EQ(count(42), 1u) << "program-loaded notice to a rev-build scanner";
        // The force flag works once: the last case starts with 1 and must end with 0. The default
        // of -1 tells a missing key from a stored 0.
        EXPECT_EQ(platform::ini::getInt("ff", "ff", -1, (root / "BIN" / "ff.ini").string()), 0);
        EXPECT_EQ(printed.find("Lanvet load bypassed") != std::string::npos, !c.loads);
        if (c.loads) {
            // Kept in one variable so that both iterators belong to the same sequence. The
            // position found is also the index into requests, which relies on one opcode per
            // request in the same order.
            const auto ops = fake.opcodes();
            const auto& first = fake.requests[std::distance(ops.begin(), std::find(ops.begin(), ops.end(), 66))];
            EXPECT_EQ(first.setup.wValue, usb::kTransferFirstRecord);
            EXPECT_EQ(first.setup.wLength, 4096);
        }
    }
}

// With a revision of 0 the version in the file's S0 header decides, and it is compared for
// equality, not order: against 01.02.03, both 1.2.4 and 1.1.3 cause a load.
TEST_F(LoadTest, FirstGenerationScannerLoadsOnAnyVersionDifference) {
    write(root / "prog.hex", "S00F0000:01.02.03 24/05/17\r\nS1130000000102030405060708090A0B0C0D0E0F74\r\n");
    struct Case {
        uint8_t major, minor, build;
        bool loads;
    };
    for (const Case c : {Case{1, 2, 3, false}, Case{1, 2, 4, true}, Case{2, 2, 3, true}, Case{1, 1, 3, true}}) {
        fake.requests.clear();
        scanner(0, c.major, c.minor, c.build);
        // The level 9 expected below differs from the fixture's default of 7, which shows that it
        // comes from this answer and not from opcode 17.
        fake.answers[8] = [](const auto&, usb::Ep0Response& r, auto) { wire::storeLe32(&r.data[2], 0x09000000); };
        uint8_t level = 0;
        EXPECT_EQ(tcLoadTrackProgram(ctx, (root / "prog.hex").string(), level), (TcResult{}));
        EXPECT_EQ(count(65) > 0, c.loads);
        EXPECT_EQ(count(66) > 0, c.loads);
        EXPECT_EQ(count(42), 0u);
        if (!c.loads) {
            EXPECT_EQ(level, 9) << "top byte of the hardware word";
        }
    }
}

TEST_F(LoadTest, MissingProgramFileFailsWithFileError) {
    // No ini or program file exists in this test, so the load must stop before any opcode 66
    // record goes out.
    scanner(0x0102, 1, 2, 3, 5);
    uint8_t level = 0;
    EXPECT_EQ(tcLoadTrackProgram(ctx, "unused", level), (TcResult{2, 18, 1}));
    EXPECT_NE(printed.find("BOOTLOAD FAILURE: Error opening file: "), std::string::npos);
    EXPECT_EQ(count(66), 0u);

    // First generation: bootloader ready, then the file is missing.
    fake.requests.clear();
    scanner(0, 1, 2, 3);
    printed.clear();
    EXPECT_EQ(tcLoadTrackProgram(ctx, (root / "none.hex").string(), level), (TcResult{2, 18, 1}));
    EXPECT_NE(printed.find("BOOTLOAD FAILURE: Error opening file: "), std::string::npos);
}

TEST_F(LoadTest, BootloaderThatNeverGetsReadyFails) {
    write(root / "prog.hex", "S00F0000:01.02.03\r\n");
    // Version 9.9.9 differs from the header's 01.02.03, so the load is not bypassed and the
    // bootloader is reached.
    scanner(0, 9, 9, 9);
    // A 1 in byte 2 on every poll keeps the bootloader unready; the command gives up after three
    // polls and sends no records.
    fake.answers[65] = [](const auto&, usb::Ep0Response& r, auto) { r.data[2] = 1; };
    uint8_t level = 0;
    const TcResult result = tcLoadTrackProgram(ctx, (root / "prog.hex").string(), level);
    EXPECT_EQ(result, (TcResult{2, 18, 2}));
    EXPECT_EQ(count(65), 3u);
    EXPECT_EQ(count(66), 0u);
    fake.requests.clear();
    EXPECT_EQ(tcLoadTebProgram(ctx, (root / "prog.hex").string()), (TcResult{2, 18, 2}));
}

TEST_F(LoadTest, FlashWaitFollowsTheDevice) {
    write(root / "prog.hex", "S00F0000:01.02.03\r\n");
    scanner(0, 9, 9, 9);
    // The device reports units of 10 ms, so 25 gives 250 ms; 0 falls back to 400 ms.
    for (auto [units, expected] : {std::pair<uint16_t, uint32_t>{0, 400}, {25, 250}}) {
        waits.clear();
        // A structured binding is captured by a copy of its own (clang 14 takes none).
        fake.answers[67] = [units = units](const auto&, usb::Ep0Response& r, auto) {
            wire::storeLe16(&r.data[2], units);
        };
        uint8_t level = 0;
        EXPECT_EQ(tcLoadTrackProgram(ctx, (root / "prog.hex").string(), level), (TcResult{}));
        ASSERT_FALSE(waits.empty());
        // The flash wait is the last sleep of the load, so earlier waits do not matter here.
        EXPECT_EQ(waits.back(), expected);
    }
}

TEST_F(LoadTest, LogicLoadsOnlyWhenNotLoaded) {
    write(root / "logic.bin", std::string(4096, '\x5A'));
    // Byte 2 of the opcode 1 answer tells whether the logic is already loaded: 1 skips the load, 0
    // lets it run.
    fake.answers[1] = [](const auto&, usb::Ep0Response& r, auto) { r.data[2] = 1; };
    EXPECT_EQ(tcLoadLogic(ctx, (root / "logic.bin").string()), (TcResult{}));
    EXPECT_EQ(count(14), 0u);
    EXPECT_NE(printed.find("FPGA load bypassed"), std::string::npos);

    fake.requests.clear();
    fake.answers[1] = [](const auto&, usb::Ep0Response& r, auto) { r.data[2] = 0; };
    EXPECT_EQ(tcLoadLogic(ctx, (root / "logic.bin").string()), (TcResult{}));
    ASSERT_EQ(count(14), 1u) << "a 4096-byte file is one packet";
    const auto& packet = fake.requests.back().setup;
    EXPECT_EQ(packet.wValue, 3);
    EXPECT_EQ(packet.wIndex, 256);
    EXPECT_EQ(packet.wLength, 4096);

    fake.requests.clear();
    // One byte over a full packet: 4096 bytes go first with wIndex 0, then the last byte with
    // wIndex 256, the value that the single packet above also carries as the final one.
    write(root / "logic.bin", std::string(4097, '\x5A'));
    EXPECT_EQ(tcLoadLogic(ctx, (root / "logic.bin").string()), (TcResult{}));
    ASSERT_EQ(count(14), 2u);
    EXPECT_EQ(fake.requests[1].setup.wIndex, 0);
    EXPECT_EQ(fake.requests[2].setup.wValue, 4);
    EXPECT_EQ(fake.requests[2].setup.wIndex, 256);
    EXPECT_EQ(fake.requests[2].setup.wLength, 1);
}

TEST_F(LoadTest, BadFilesNeverLoadAsSuccess) {
    write(root / "empty.bin", "");
    // One byte above the limit, which gives its own code 3 instead of the 1 used for empty,
    // missing or malformed files.
    write(root / "big.bin", std::string(kLogicImageMaxBytes + 1, '\0'));
    // The record's bytes add up to 0x8B, so the right checksum would be 0x74, not 00.
    write(root / "badsum.s19", "S1130000000102030405060708090A0B0C0D0E0F00\r\n");
    // The count 0x13 promises 19 bytes, but only five follow.
    write(root / "badlen.s19", "S1130000000102\r\n");
    write(root / "outside.s19", "S30900010000AABBCCDDF0\r\n");
    const std::string missing = (root / "missing").string();
    EXPECT_EQ(tcLoadLogic(ctx, (root / "empty.bin").string()), (TcResult{2, 18, 1}));
    EXPECT_EQ(tcLoadLogic(ctx, (root / "big.bin").string()), (TcResult{2, 18, 3}));
    EXPECT_EQ(tcLoadLogic(ctx, missing), (TcResult{2, 18, 1}));
    EXPECT_EQ(tcLoadBootProgram(ctx, (root / "badsum.s19").string()), (TcResult{2, 18, 1}));
    EXPECT_EQ(tcLoadBootProgram(ctx, (root / "badlen.s19").string()), (TcResult{2, 18, 1}));
    EXPECT_EQ(tcLoadBootProgram(ctx, (root / "outside.s19").string()), (TcResult{2, 18, 1}));
    EXPECT_EQ(tcLoadBootProgram(ctx, missing), (TcResult{2, 18, 1}));
    EXPECT_EQ(tcLoadMotorRampTable(ctx, missing, 1), (TcResult{2, 18, 1}));
    // A rejected file must be caught before the first packet, so that no partial image reaches the
    // device.
    EXPECT_EQ(count(14) + count(6) + count(24), 0u);
#ifdef NDEBUG
    fake.requests.clear();
    EXPECT_EQ(tcLoadLogic(ctx, "DUMMY"), (TcResult{2, 18, 1})) << "no skipping in a release build";
#endif
}

TEST_F(LoadTest, BootProgramFromSRecords) {
    // 32 bytes starting 16 below the end of the window: only 16 land.
    const uint32_t address = kBootImageBase + kBootImageSize - 16;
    char hex[16];
    uint32_t sum = 0;
    // The count 0x25 is 37 bytes: 4 of address, 32 of data and 1 of checksum.
    std::string line = "S325";
    std::snprintf(hex, sizeof hex, "%08X", address);
    line += hex;
    sum = 0x25 + (address >> 24) + ((address >> 16) & 0xFF) + ((address >> 8) & 0xFF) + (address & 0xFF);
    for (int i = 0; i < 32; ++i) {
        line += "22";
        sum += 0x22;
    }
    // An S-record checksum is the low byte of the complement of the sum over count, address and
    // data.
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(~sum) & 0xFF);
    line += hex;
    std::vector<uint8_t> image(kBootImageSize, kBootImageFill);
    uint32_t used = 0;
    ASSERT_EQ(applySRecords(line + "\r\n", image, used), SRecordParse::Ok);
    EXPECT_EQ(used, kBootImageSize);
    EXPECT_EQ(image[kBootImageSize - 16], 0x22);
    // The byte just below the record's address keeps the fill value, so the data starts exactly
    // where it should.
    EXPECT_EQ(image[kBootImageSize - 17], 0xFF);

    write(root / "boot.s19", line + "\r\n");
    EXPECT_EQ(tcLoadBootProgram(ctx, (root / "boot.s19").string()), (TcResult{}));
    ASSERT_EQ(count(6), 15u) << "0xF000 bytes in 4096-byte chunks";
    EXPECT_EQ(fake.requests[0].setup.wValue, 3);
    // Here wIndex is the chunk number counted from 0, unlike the logic packets, where 256 marks
    // the last one.
    EXPECT_EQ(fake.requests[14].setup.wIndex, 14);
    EXPECT_EQ(fake.requests[14].setup.wValue, 4);
    EXPECT_EQ(fake.requests[14].payload.back(), 0x22);
}

TEST_F(LoadTest, S0HeaderVersion) {
    // Version fields are read as hex, so 0A becomes 10, while the date is decimal: 24 stays 24.
    const auto v = parseS0Version("S00F0000:01.02.0A24/05/17\r\n");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->major, 1);
    EXPECT_EQ(v->minor, 2);
    EXPECT_EQ(v->build, 10);
    ASSERT_TRUE(v->date.has_value());
    EXPECT_EQ((*v->date)[0], 24);
    EXPECT_FALSE(parseS0Version("S1:01.02.03").has_value());
    EXPECT_FALSE(parseS0Version("S0 no colon").has_value());
    // A build field with a single digit is rejected, not read as 0.
    EXPECT_FALSE(parseS0Version("S0:01.02.0").has_value());
}

TEST_F(LoadTest, GoIdleFlashFailureDoesNotFailAndBoardFileCloses) {
    // Device error 35 on opcode 1 is printed but still counts as success; another error, such as
    // 42, comes back as the third result field.
    fake.deviceErrorOf[1] = 35;
    EXPECT_EQ(tcGoIdle(ctx, nullptr), (TcResult{}));
    EXPECT_NE(printed.find("GoIdle Flash Failure: W result = 35"), std::string::npos);
    fake.deviceErrorOf[1] = 42;
    EXPECT_EQ(tcGoIdle(ctx, nullptr), (TcResult{2, 16, 42}));
    fake.deviceErrorOf.clear();

    ctx.options.TebBoardExpected = true;
    fake.teb = true;
    // Writing a line opens the file, which gives the second tcGoIdle call something to close.
    ctx.performanceFile.WriteTebPerformanceLine("x");
    ASSERT_TRUE(ctx.performanceFile.isOpen());
    fake.requests.clear();
    EXPECT_EQ(tcGoIdle(ctx, nullptr), (TcResult{}));
    EXPECT_EQ(fake.requests.size(), 2u);
    EXPECT_EQ(fake.requests[1].device, TrackDevice::Teb);
    EXPECT_FALSE(ctx.performanceFile.isOpen());
}

}  // namespace
}  // namespace kvmgr
