/*
 * Runs the table commands against a fake transport that keeps the device's tables in a map, so a
 * test can damage a table, issue a command and inspect both the requests sent and the bytes left
 * behind. The fixture answers reads from the map and stores writes into it. Tests clear the
 * request log after their setup and then check which tables were written and in what order.
 * Expected results are triples, in which a first number of 1 is a warning and 2 a failure.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

#include "managers/controller/commands/device_opcodes.h"
#include "managers/controller/commands/fake_track_transport.h"
#include "managers/controller/commands/track_commands.h"

namespace kvmgr {
namespace {

using testing::FakeTrackTransport;

// Tables of the device, keyed by (wValue, type), answered to opcode 13 and
// replaced by opcode 12.
class NvmTest : public ::testing::Test {
protected:
    NvmTest() {
        ctx.transport = &fake;
        ctx.print = nullptr;
        ctx.sleep = nullptr;
        fake.answers[13] = [this](const testing::SentRequest& q, usb::Ep0Response&, std::span<uint8_t> data) {
            auto& t = table(q.setup.wValue, q.setup.wIndex);
            std::copy(t.begin(), t.end(), data.begin());
        };
        fake.answers[12] = [this](const testing::SentRequest& q, usb::Ep0Response&, std::span<uint8_t>) {
            table(q.setup.wValue, q.setup.wIndex) = q.payload;
        };
    }
    // A table that was not set up appears as zeros on first use. Its check fields are then 0,
    // which counts as unset, so reading it raises no failure.
    std::vector<uint8_t>& table(uint16_t value, uint16_t type) {
        auto& t = tables[{value, type}];
        if (t.empty()) t.assign(kNvmTableSize, 0);
        return t;
    }
    // A valid table of every type for both cameras and copies.
    void fillValid() {
        // The value selects camera and copy: 1 and 3 are the primary and backup of camera 1, and 2
        // is the primary of camera 2.
        for (uint16_t value = 1; value <= 4; ++value)
            for (uint16_t type = 0; type < 16; ++type) {
                auto& t = table(value, type);
                // The pattern depends on type and value, so the two copies of a table differ and a
                // mix-up shows. Byte 0 of table 9 in the first copy is 0 * 7 + 9 + 1 = 10.
                for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(i * 7 + type + value);
                nvmComputeChecks(nullptr, type, t);
            }
    }

    FakeTrackTransport fake;
    TrackCommandContext ctx;
    std::map<std::pair<uint16_t, uint16_t>, std::vector<uint8_t>> tables;
};

TEST_F(NvmTest, CheckFieldsAreZlibCrc32) {
    std::vector<uint8_t> t(kNvmTableSize);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(i * 31);
    // zlib serves as an independent reference. It runs after the checks are stored, so the
    // whole-table value includes the first check field.
    const auto z = [&](std::size_t n) { return static_cast<uint32_t>(crc32(0L, t.data(), static_cast<uInt>(n))); };
    struct Case {
        uint16_t type;
        std::size_t covered, at;
        bool whole;
    };
    for (const Case c : {Case{0, 14, 14, true}, Case{4, 14, 14, true}, Case{3, 2044, 2044, false},
                         Case{9, 3, 3, true}, Case{1, 1296, 1296, true}, Case{11, 1296, 1296, true}}) {
        nvmComputeChecks(nullptr, c.type, t);
        EXPECT_EQ(wire::loadLe32(t.data() + c.at), z(c.covered)) << c.type;
        if (c.whole) {
            EXPECT_EQ(wire::loadLe32(t.data() + 2044), z(2044)) << c.type;
        }
    }
    auto copy = t;
    nvmComputeChecks(nullptr, 12, copy);
    EXPECT_EQ(copy, t) << "types 12 to 15 have no checks";
}

TEST_F(NvmTest, CheckedReadVerdicts) {
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> make;
        TcResult expected;
    };
    // Byte 5 lies in the covered part and spoils both checks. Byte 1500 lies behind the first
    // check field, so the whole-table check alone catches it. In the blank case the checks are
    // valid but the content is all 0xFF, which gives the warning.
    const Case cases[] = {
        {"valid", [](auto& t) { t.assign(2048, 0x12); nvmComputeChecks(nullptr, 1, t); }, {}},
        {"erased", [](auto& t) { t.assign(2048, 0xFF); }, {}},
        {"checks zero", [](auto& t) { t.assign(2048, 0x12); wire::storeLe32(t.data() + 1296, 0); wire::storeLe32(t.data() + 2044, 0); }, {}},
        {"blank with valid checks",
         [](auto& t) { t.assign(2048, 0xFF); nvmComputeChecks(nullptr, 1, t); }, {1, 20, 3}},
        {"corrupt", [](auto& t) { t.assign(2048, 0x12); nvmComputeChecks(nullptr, 1, t); t[5] ^= 1; }, {2, 20, 3}},
        {"whole corrupt", [](auto& t) { t.assign(2048, 0x12); nvmComputeChecks(nullptr, 1, t); t[1500] ^= 1; }, {2, 20, 3}},
    };
    for (const Case& c : cases) {
        c.make(table(2, 1));
        std::vector<uint8_t> out(kNvmTableSize);
        EXPECT_EQ(tcGetCalibrationLevels(ctx, 2, 1, false, true, out), c.expected) << c.name;
    }
}

TEST_F(NvmTest, StoringOneBlockChangesOnlyItsBytes) {
    fillValid();
    const auto before = tables;
    std::vector<uint8_t> block(kNvmSmallBlockBytes, 0xA5);
    fake.requests.clear();
    ASSERT_EQ(tcStoreNvmData(ctx, 3, 0, 0, block), (TcResult{}));

    // Writes: only table 9 of camera 1, primary before backup.
    std::vector<std::pair<uint16_t, uint16_t>> writes;
    for (const auto& q : fake.requests)
        if (q.setup.bRequest == 12) writes.push_back({q.setup.wValue, q.setup.wIndex});
    EXPECT_EQ(writes, (std::vector<std::pair<uint16_t, uint16_t>>{{1, 9}, {3, 9}}));

    for (const auto& [key, t] : tables) {
        if (key.second != 9 || (key.first != 1 && key.first != 3)) {
            EXPECT_EQ(t, before.at(key)) << key.first << "/" << key.second;
            continue;
        }
        // The backup is compared with the old primary as well, since the update is built from the
        // primary copy and then written to both.
        const auto& old = before.at({1, 9});
        for (std::size_t i = 0; i < kNvmTableSize; ++i) {
            // Block 3 starts at 8 + 3 * 128 = 392 and is 128 bytes long.
            const bool block3 = i >= 392 && i <= 519;
            const bool listed = i == 7 || (i >= 1032 && i <= 2043) || (i >= 3 && i <= 6) || i >= 2044;
            uint8_t expected = old[i];
            if (block3) expected = 0xA5;
            else if (i == 7) expected = 0;
            else if (i >= 1032 && i <= 2043) expected = 0xFF;
            else if (listed) continue;  // check fields
            EXPECT_EQ(t[i], expected) << i;
        }
        TcResult verdict;
        nvmCheckTable(nullptr, 1, 9, t, verdict);
        EXPECT_EQ(verdict, (TcResult{})) << "check fields agree with the new contents";
    }
    // And it reads back.
    std::vector<uint8_t> out(kNvmSmallBlockBytes);
    EXPECT_EQ(tcRetrieveNvmData(ctx, 3, out, nullptr), (TcResult{}));
    EXPECT_EQ(out, block);
}

TEST_F(NvmTest, AppBlockSpansTablesZeroAndFour) {
    fillValid();
    std::vector<uint8_t> data(kNvmAppBlockBytes);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    fake.requests.clear();
    ASSERT_EQ(tcStoreNvmData(ctx, static_cast<int32_t>(kNvmAppBlockIndex), 0, 0, data), (TcResult{}));
    std::vector<std::pair<uint16_t, uint16_t>> writes;
    for (const auto& q : fake.requests)
        if (q.setup.bRequest == 12) writes.push_back({q.setup.wValue, q.setup.wIndex});
    // Table 9 is written too, although the data goes to tables 0 and 4, because the update fills
    // its tail with 0xFF and the test pattern had other bytes there.
    EXPECT_EQ(writes, (std::vector<std::pair<uint16_t, uint16_t>>{{1, 0}, {1, 4}, {1, 9}, {3, 0}, {3, 4}, {3, 9}}));
    std::vector<uint8_t> out(kNvmAppBlockBytes);
    EXPECT_EQ(tcRetrieveNvmData(ctx, static_cast<int32_t>(kNvmAppBlockIndex), out, nullptr), (TcResult{}));
    EXPECT_EQ(out, data);
}

TEST_F(NvmTest, UnreadableTableWritesNothing) {
    fillValid();
    table(1, 6)[100] ^= 1;  // primary corrupt: the backup is used
    fake.requests.clear();
    std::vector<uint8_t> block(kNvmSmallBlockBytes, 1);
    EXPECT_EQ(tcStoreNvmData(ctx, 0, 0, 0, block), (TcResult{}));

    // The store above did not change table 6, so its primary copy is still corrupt; damaging the
    // backup now leaves no readable copy.
    table(3, 6)[100] ^= 1;  // both copies corrupt
    fake.requests.clear();
    EXPECT_EQ(tcStoreNvmData(ctx, 0, 0, 0, block), (TcResult{2, 19, 3}));
    for (const auto& q : fake.requests) EXPECT_NE(q.setup.bRequest, 12);
}

TEST_F(NvmTest, DoubleDocCalibration) {
    fillValid();
    table(1, 9)[0] = 1;
    // The checks are renewed after the edit. Without this the primary would fail its check and the
    // backup would be read in its place.
    nvmComputeChecks(nullptr, 9, table(1, 9));
    std::array<uint8_t, 2> values{9, 9};
    EXPECT_EQ(tcRetrieveNvmData(ctx, -1, {}, &values), (TcResult{1, 19, 3}));
    // The starting values must survive, because a table without stored values may not touch the
    // outputs.
    EXPECT_EQ(values, (std::array<uint8_t, 2>{9, 9}));
    EXPECT_EQ(tcStoreNvmData(ctx, -1, 40, 41, {}), (TcResult{}));
    EXPECT_EQ(tcRetrieveNvmData(ctx, -1, {}, &values), (TcResult{}));
    EXPECT_EQ(values, (std::array<uint8_t, 2>{40, 41}));
}

TEST_F(NvmTest, RefusedSizesAndClass2) {
    std::vector<uint8_t> out(8192);
    fake.requests.clear();
    // The buffer has room for 8192 bytes, so it is the size of 4097 that is refused.
    EXPECT_EQ(tcRawScanlineXfer(ctx, true, 4097, out), (TcResult{2, 18, 2}));
    ctx.machineType = 2;
    EXPECT_EQ(tcDisableNormalization(ctx), (TcResult{}));
    // Covers both calls: the refused transfer and the class 2 shortcut return before any request
    // is sent.
    EXPECT_TRUE(fake.requests.empty());
}

}  // namespace
}  // namespace kvmgr
