#include "sim/network_scanner/method_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace sim::net {
namespace {

std::vector<uint8_t> recordOf(uint32_t id, size_t size) {
    std::vector<uint8_t> r(size);
    for (size_t i = 0; i < size; ++i) r[i] = static_cast<uint8_t>(i * 31 + id);
    for (size_t i = 0; i < 4 && i < size; ++i) r[i] = static_cast<uint8_t>(id >> (8 * i));
    return r;
}

// Records of the protocol's sizes, records that end a block exactly or do not
// fit its rest, one larger than a block and empty ones read back as written.
TEST(MethodLogTest, RecordsReadBackInOrderAcrossBlocks) {
    const std::vector<size_t> sizes = {8,       6156,    812,         (size_t{1} << 20) - 6976, 0,   16,
                                       1 << 19, 3 << 19, (1 << 20) + 5, 14327,                  3,  0};
    MethodLog log;
    std::vector<std::vector<uint8_t>> written;
    for (size_t i = 0; i < sizes.size(); ++i) {
        written.push_back(recordOf(static_cast<uint32_t>(0x01020300u + i), sizes[i]));
        log.append(written.back().data(), written.back().size());
    }
    ASSERT_EQ(log.size(), written.size());
    for (size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(log.at(i), written[i]) << i;
        if (sizes[i] >= 4) {
            EXPECT_EQ(log.idAt(i), 0x01020300u + i) << i;
        } else if (sizes[i] == 0) {
            EXPECT_EQ(log.idAt(i), 0u) << i;
        }
    }
    EXPECT_THROW(log.at(written.size()), std::out_of_range);
}

}  // namespace
}  // namespace sim::net
