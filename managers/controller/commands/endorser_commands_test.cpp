/*
 * Drives the endorser, statistics, trace and disposal commands against a scripted transport, so no
 * scanner is needed. Each test gets its own directory under the temp folder as write root, puts
 * Device.ini there when a setting matters, and registers per-opcode answers in the fake. It then
 * checks three things: the returned TcResult, the requests the fake recorded, and the files left
 * on disk. The ini cache has to be cleared after a Device.ini is written, and the performance file
 * closed before it is read back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "managers/controller/commands/fake_track_transport.h"
#include "managers/controller/commands/track_commands.h"
#include "platform/ini_file.h"

namespace kvmgr {
namespace {

using testing::FakeTrackTransport;
namespace fs = std::filesystem;

class EndorserTest : public ::testing::Test {
protected:
    // Process id and test name go into the directory name, so tests run in parallel processes do
    // not share files.
    EndorserTest() {
        root = fs::temp_directory_path() / ("tcmd_endo_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died before its destructor may have left files behind; they would distort the
        // tests that compare whole files.
        fs::remove_all(root);
        fs::create_directories(root / "BIN");
        ctx.transport = &fake;
        // Print and sleep stay empty, so the commands called here have to work without either
        // hook.
        ctx.print = nullptr;
        ctx.sleep = nullptr;
        ctx.setWriteRoot(root.string());
        platform::ini::clearCache();
    }
    ~EndorserTest() override { fs::remove_all(root); }
    // Binary mode keeps the \r\n pairs that the expected strings spell out. A missing file reads
    // as an empty string, so it fails a comparison instead of throwing.
    std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Declared before ctx because ctx.transport points at it: members are destroyed in reverse
    // order, so the fake outlives the context.
    FakeTrackTransport fake;
    TrackCommandContext ctx;
    fs::path root;
};

TEST_F(EndorserTest, CartridgeInformationByInkType) {
    // A record of all 0xFF reads as blank: serial, capacity and gauge positions become 0 while the
    // raw bytes are passed on unchanged.
    std::array<uint8_t, kCartridgeRawBytes> raw{};
    raw.fill(0xFF);
    EndorserCartridgeInfo info = buildCartridgeInfo(ctx, raw);
    // The unary plus makes a temporary, so the macro binds no reference to the field itself, and a
    // uint8_t prints as a number.
    EXPECT_EQ(+info.serialNumber, 0u);
    EXPECT_EQ(+info.inkCapacity, 0u);
    EXPECT_EQ(+info.gaugePositions, 0u);
    EXPECT_EQ(+info.raw[0], 0xFF);

    struct Case {
        uint8_t inkType;
        uint32_t capacity, high, medium, outOfInk, low;
    };
    // Type 3 stands for a type without a table entry and gets zeros throughout. The low-ink
    // warning equals the out-of-ink limit for types 0 and 1, but the medium threshold for type 5.
    for (const Case c : {Case{0, 750000000, 200000000, 400000000, 600000000, 600000000},
                         Case{1, 250000000, 0, 0, 100000000, 100000000},
                         Case{5, 390000000, 170000000, 340000000, 390000000, 340000000},
                         Case{3, 0, 0, 0, 0, 0}}) {
        // The ink type sits in the high half of byte 2, so type 5 gives 0x50. Bytes 6 to 9 hold
        // the serial number in little-endian order: 78 56 34 12 reads as 0x12345678.
        raw = {0x00, 0x23, static_cast<uint8_t>(c.inkType << 4), 0, 0, 0, 0x78, 0x56, 0x34, 0x12,
               0, 0, 0, 0x40, 0x00, 0};
        info = buildCartridgeInfo(ctx, raw);
        EXPECT_EQ(+info.serialNumber, 0x12345678u);
        EXPECT_EQ(+info.gaugePosition, 2u) << "raw byte 13 bit 6 is gauge bit 2";
        EXPECT_EQ(+info.cartridgeId, 3);
        EXPECT_EQ(+info.inkType, c.inkType);
        EXPECT_EQ(+info.inkCapacity, c.capacity);
        EXPECT_EQ(+info.highThreshold, c.high);
        EXPECT_EQ(+info.mediumThreshold, c.medium);
        EXPECT_EQ(+info.outOfInkThreshold, c.outOfInk);
        EXPECT_EQ(+info.lowInkWarningThreshold, c.low);
        EXPECT_EQ(inkUsedPercent(info, 1000).has_value(), c.capacity != 0) << "no accounting without settings";
    }
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // cache is cleared and the file read.
    std::ofstream(root / "BIN" / "Device.ini") << "[Endorser]\r\nStarter_Ink_Capacity=1000\r\n";
    platform::ini::clearCache();
    ctx.options.UCartridge = 1;
    // Ink type 1 would give 250000000, but with UCartridge set the capacity comes from Device.ini,
    // so 500 used of 1000 is 50 percent.
    raw[2] = 0x10;
    info = buildCartridgeInfo(ctx, raw);
    EXPECT_EQ(+info.cartridgeId, 4);
    EXPECT_EQ(+info.inkCapacity, 1000u);
    EXPECT_EQ(inkUsedPercent(info, 500), 50u);

    // Through the command, the record is kept.
    fake.answers[34] = [&](const auto&, usb::Ep0Response&, std::span<uint8_t> data) {
        std::copy(raw.begin(), raw.end(), data.begin());
    };
    std::vector<uint8_t> out(64);
    EXPECT_EQ(tcGetEndorserInfo(ctx, out), (TcResult{}));
    EXPECT_EQ(+ctx.keptCartridge.inkCapacity, 1000u);
    // The caller's buffer gets more than the 16 raw bytes: byte 21 holds the derived cartridge id,
    // 4 as above.
    EXPECT_EQ(out[21], 4);
}

TEST_F(EndorserTest, NoseBlow) {
    ctx.options.NoBlow = 1;
    EXPECT_EQ(tcEndorserNoseBlow(ctx, 1), (TcResult{}));
    EXPECT_TRUE(fake.requests.empty()) << "NoBlow sends nothing";

    ctx.options.NoBlow = 0;
    std::ofstream(root / "BIN" / "Device.ini") << "[EndorserDebug]\r\nPrimeStepsAboveTarget=9\r\n";
    platform::ini::clearCache();
    EXPECT_EQ(tcEndorserNoseBlow(ctx, 0), (TcResult{}));
    // ASSERT rather than EXPECT, because the next line indexes requests[1] and must not run on a
    // shorter list.
    ASSERT_EQ(fake.opcodes(), (std::vector<uint8_t>{1, 39}));
    EXPECT_EQ(fake.requests[1].setup.wValue, 4) << "above 5 counts as 4";
}

TEST_F(EndorserTest, StatisticsBlocksAndText) {
    std::array<uint8_t, 4096> block{};
    block[0] = 3;
    block[1] = 1;
    wire::storeLe16(&block[2], 139);
    wire::storeLe32(&block[4], 77);
    wire::storeLe16(&block[8], 2024);
    block[10] = 5;
    block[11] = 17;
    block[12] = 13;
    block[13] = 45;
    block[14] = 59;
    wire::storeLe16(&block[15], 999);
    // Writes 31 counters at offsets 17 to 137. Each value follows from its own offset (1002, 1006,
    // up to 1122), so a counter printed in the wrong place changes the text.
    for (std::size_t n = 2; n <= 122; n += 4) wire::storeLe32(&block[15 + n], static_cast<uint32_t>(1000 + n));
    // Marks the last four bytes of the block, so a transfer that stops short of 4096 bytes fails
    // the comparisons below.
    wire::storeLe32(&block[4092], 0xDEADBEEF);

    fake.answers[20] = [&](const auto&, usb::Ep0Response&, std::span<uint8_t> data) {
        std::copy(block.begin(), block.end(), data.begin());
    };
    std::vector<uint8_t> out(4096);
    EXPECT_EQ(tcReadDeviceBlock(ctx, 20, out), (TcResult{}));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), block.begin()));
    EXPECT_EQ(tcWriteDeviceBlock(ctx, 36, block), (TcResult{}));
    EXPECT_EQ(fake.requests.back().payload.size(), 4096u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), fake.requests.back().payload.begin()));

    const fs::path text = root / "stats.txt";
    // The test neither closes nor flushes this stream, so the comparison relies on
    // WriteMachineStatistics having done so.
    WriteMachineStatistics(std::fopen(text.c_str(), "w"), block);
    EXPECT_EQ(slurp(text), slurp(fs::path(ZQ_COMMANDS_TESTDATA) / "machine_statistics.txt"));
}

TEST_F(EndorserTest, DeviceTraceFilesHoldWhatTheDeviceHolds) {
    // 5000 bytes do not fit one 4096-byte record, so each trace has to be fetched in two chunks,
    // 4096 and 904 bytes.
    std::vector<uint8_t> memory(5000);
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i * 13);
    std::size_t offset = 0;
    fake.answers[2] = [&](const auto&, usb::Ep0Response& r, auto) {
        wire::storeLe32(&r.data[2], static_cast<uint32_t>(memory.size()));
        // Both devices share these answers. Asking for the size rewinds the read position, so the
        // second trace starts at byte 0 again.
        offset = 0;
    };
    fake.answers[3] = [&](const testing::SentRequest& q, usb::Ep0Response&, std::span<uint8_t> data) {
        std::copy_n(memory.begin() + offset, q.setup.wLength, data.begin());
        offset += q.setup.wLength;
    };
    tcReadTrackTrace(ctx, root.string());
    tcReadTebTrace(ctx, root.string());
    const std::string expected(memory.begin(), memory.end());
    EXPECT_EQ(slurp(root / "WTRACE.ztr"), expected);
    EXPECT_EQ(slurp(root / "WTRACE_TEB.ztr"), expected);
    std::size_t readResults = 0;
    // Adds 1 for each matching request. Two chunks from the track controller give 2; the board's
    // chunks must add nothing.
    for (const auto& q : fake.requests) readResults += q.setup.bRequest == 44 && q.device == TrackDevice::TrackController;
    EXPECT_EQ(readResults, 2u) << "after each chunk of the track controller only";
}

// Golden vectors worked out by hand from the nozzle layout: one inked pixel
// lands in exactly one bit of one word.
TEST_F(EndorserTest, PrintheadPackingGoldenVectors) {
    struct Case {
        uint32_t nozzle;  // image row 319 - nozzle
        std::size_t imageByte;
        uint8_t value;    // the 0 bit inks
        std::size_t offset;
        uint32_t mask;
    };
    const Case cases[] = {
        {0, 0, 0x7F, 96, 0x80000000},      // bit 7: pair B, word 4
        {2, 1, 0xBF, 1244, 0x10000000},    // bit 6: pair A, word 11, group 1
        {45, 0, 0xFE, 1152, 0x01000000},   // bit 0: pair A, word 8, next group
        {45, 0, 0xFD, 352, 0x02000000},    // bit 1: pair B, word 8, plane 3
        {1, 0, 0xDF, 196, 0x80000000},     // bit 5: pair B, word 9, plane 1
    };
    constexpr uint32_t kWidth = 32;  // 4 bytes a row
    EXPECT_EQ(packedPrintheadBytes(kWidth), (5u * 4 + 15) * 64);
    for (const Case& c : cases) {
        std::vector<uint8_t> image(4 * kPrintheadRows, 0xFF);
        // Nozzle 0 is the bottom row. For nozzle 2 and byte 1 the index is 317 * 4 + 1 = 1269, and
        // 0xBF clears bit 6, which inks column 9.
        image[(319 - c.nozzle) * 4 + c.imageByte] = c.value;
        const std::vector<uint8_t> packed = PackPrintheadImage(image, kWidth);
        // Every word is checked, not just the expected one, so a stray bit elsewhere fails too.
        for (std::size_t at = 0; at + 4 <= packed.size(); at += 4) {
            const uint32_t word = wire::loadLe32(packed.data() + at);
            EXPECT_EQ(word, at == c.offset ? c.mask : 0u) << "nozzle " << c.nozzle << " offset " << at;
        }
    }
    // The prime pattern goes out as opcode 40 with its size, then the bulk write.
    std::vector<uint8_t> image(4 * kPrintheadRows, 0xFF);
    EXPECT_EQ(SendEndorserPrimePattern(ctx, 0, kPrimeAllLinesMask, image, kWidth), (TcResult{}));
    ASSERT_EQ(fake.bulkOut.size(), 1u);
    EXPECT_EQ(wire::loadLe32(fake.requests.back().payload.data()), fake.bulkOut[0].size());
}

TEST_F(EndorserTest, DisposalThroughTheBoardWritesThePerformanceFile) {
    ctx.options.TebBoardExpected = true;
    fake.teb = true;
    fake.answers[31] = [&](const testing::SentRequest& q, usb::Ep0Response& r, auto) {
        // Opcode 31 goes to both devices; the track controller keeps the default success, and only
        // the board reports the jam.
        if (q.device != TrackDevice::Teb) return;
        wire::storeLe32(&r.data[2], 12);
        wire::storeLe32(&r.data[6], 3);        // (3, 800000) -> 300
        wire::storeLe32(&r.data[10], 800000);
        wire::storeLe32(&r.data[62], 1);       // counters present
        r.result = 63;
    };
    EXPECT_EQ(tcDisposeDocument(ctx, 12, 0, 0, 1), (TcResult{2, 16, 63}));
    ASSERT_EQ(fake.requests.size(), 2u);
    EXPECT_EQ(fake.requests[1].payload[6], 0) << "the track controller is told the board refused";
    // Closing writes out buffered lines; without it the file read next could be incomplete.
    ctx.performanceFile.CloseTebPerformanceFile();
    const std::string file = slurp(root / "Quindle" / "Stats" / "TebPerformance.csv");
    EXPECT_NE(file.find("   12,       300,         0,"), std::string::npos);
    // The last byte of the logged code is the board's result: 63 is 0x3F.
    EXPECT_NE(file.find("   12 sent to reject pocket,ERROR = 0x0163003F on docId 11,ERR_TEB_ENTRY_JAMMED,\r\n"),
              std::string::npos);

    // Forgets the first disposal, so the count below covers the second one alone.
    fake.requests.clear();
    EXPECT_EQ(tcDisposeDocument(ctx, 13, 0, 0, 0), (TcResult{}));
    ASSERT_EQ(fake.requests.size(), 1u) << "B10 = 0 never talks to the board";
    EXPECT_EQ(boardTimer(0, 5), 0u);
    EXPECT_EQ(boardTimer(3, 800000), 300u);
}

TEST_F(EndorserTest, PerformanceFileStartLinesAndRotation) {
    TebPerformanceFile& file = ctx.performanceFile;
    const fs::path path = root / "Quindle" / "Stats" / "TebPerformance.csv";
    const fs::path prev = root / "Quindle" / "Stats" / "TebPerformancePrev.csv";
    file.WriteTebPerformanceLine("");
    file.CloseTebPerformanceFile();
    const std::string heading(kTebPerformanceHeading);
    const std::string units =
        "     , per 100us, per 100us, per 100us, per 100us, per 100us, per 100us, per 100us,     ,     ,     ,     \r\n";
    EXPECT_EQ(slurp(path), heading + units + " \r\n");

    file.WriteTebPerformanceLine("a");
    file.CloseTebPerformanceFile();
    EXPECT_EQ(slurp(path), heading + units + " \r\n\r\na\r\n") << "a reopened file gets an empty line first";

    // The two sizes straddle the limit: a file of 256000 bytes is still appended to, one of 256001
    // is moved to the Prev file.
    for (std::size_t size : {std::size_t{256000}, std::size_t{256001}}) {
        std::ofstream(prev) << "old";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
        file.WriteTebPerformanceLine("b");
        file.CloseTebPerformanceFile();
        if (size == 256000) {
            // Two bytes for the empty line on reopening and three for "b\r\n", 256005 in all.
            EXPECT_EQ(fs::file_size(path), size + 2 + 3) << "not rotated";
            EXPECT_TRUE(slurp(prev) == "old");
        } else {
            // The size also shows that the earlier Prev file, holding "old", was replaced and not
            // appended to.
            EXPECT_EQ(fs::file_size(prev), size + 2) << "rotated behind its empty line";
            EXPECT_TRUE(slurp(path) == heading + units + "b\r\n");
        }
    }
}

}  // namespace
}  // namespace kvmgr
