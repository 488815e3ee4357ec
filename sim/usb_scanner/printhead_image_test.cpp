/*
 * Packs random images with the manager's code, decodes them with DecodePrintheadTransfer and
 * expects the same bytes back, the padding of each row included. Width 100, for example, gives
 * rows of 16 bytes.
 */
#include "sim/usb_scanner/printhead_image.h"

#include <gtest/gtest.h>

#include <random>

#include "managers/controller/commands/track_commands.h"

namespace sim {
namespace {

TEST(PrintheadImage, TheBoardPrintsTheImageTheManagerPacked) {
    std::mt19937 random(7);
    for (uint32_t width : {0u, 8u, 100u, 128u, 1000u, 5728u}) {
        const std::size_t rowBytes = (width + 31) / 32 * 4;
        std::vector<uint8_t> image(rowBytes * kPrintheadNozzleRows);
        for (uint8_t& b : image) b = static_cast<uint8_t>(random());
        const PrintedImage printed = DecodePrintheadTransfer(kvmgr::PackPrintheadImage(image, width));
        EXPECT_EQ(printed.rowBytes, rowBytes) << width;
        EXPECT_TRUE(printed.rows == image) << width;
    }
    EXPECT_TRUE(DecodePrintheadTransfer(std::vector<uint8_t>(100)).rows.empty());
    // Sixteen blocks leave one after the 15 of the head, which is no whole group of five.
    EXPECT_TRUE(DecodePrintheadTransfer(std::vector<uint8_t>(16 * 64)).rows.empty());
}

}  // namespace
}  // namespace sim
