#include "sim/network_scanner/method_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace sim::net {
namespace {

// A record of size bytes: id, then a pattern, then zeroTail zero bytes.
std::vector<uint8_t> recordOf(uint32_t id, size_t size, size_t zeroTail) {
    std::vector<uint8_t> r(size, 0);
    for (size_t i = 0; i + zeroTail < size; ++i) r[i] = static_cast<uint8_t>(1 + (i * 31 + id) % 255);
    for (size_t i = 0; i < 4 && i < size; ++i) r[i] = static_cast<uint8_t>(id >> (8 * i));
    return r;
}

// Records of the protocol's sizes, zero padded or not, all zero, with an id
// whose high bytes are zero, records that end a block exactly or do not fit
// its rest and one larger than a block read back as written.
TEST(MethodLogTest, RecordsReadBackInOrderAcrossBlocks) {
    struct Case {
        uint32_t id;
        size_t size, zeroTail;
    };
    const std::vector<Case> cases = {
        {0x0102030Au, 8, 0},     {7, 6156, 6140},        {0x01020311u, 812, 0},
        {5, 8, 4},               {0, 16, 16},            {0x01020312u, (size_t{1} << 20) - 820, 0},
        {0x01020313u, 1 << 19, 0}, {0x01020314u, (1 << 20) + 5, 0}, {0x01020315u, 14327, 9000},
        {0x01020316u, 0, 0},
    };
    MethodLog log;
    std::vector<std::vector<uint8_t>> written;
    for (const Case& c : cases) {
        written.push_back(recordOf(c.id, c.size, c.zeroTail));
        log.append(written.back().data(), written.back().size());
    }
    ASSERT_EQ(log.size(), written.size());
    for (size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(log.at(i), written[i]) << i;
        EXPECT_EQ(log.idAt(i), cases[i].size >= 4 ? cases[i].id : 0u) << i;
    }
    EXPECT_THROW(log.at(written.size()), std::out_of_range);
}

}  // namespace
}  // namespace sim::net
