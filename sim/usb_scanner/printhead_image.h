// What the endorser prints from a transfer: the printhead's packed firing
// words turned back into the 1-bit image (320 rows bottom-up, 0 = ink, most
// significant bit leftmost), so that tests compare what the board would print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sim {

inline constexpr std::size_t kPrintheadNozzleRows = 320;

struct PrintedImage {
    std::size_t rowBytes = 0;
    std::vector<uint8_t> rows;  // kPrintheadNozzleRows x rowBytes
};

// Empty for a transfer whose size no image width gives.
PrintedImage DecodePrintheadTransfer(std::span<const uint8_t> transfer);

}  // namespace sim
