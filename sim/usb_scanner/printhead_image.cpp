/*
 * Turns a transfer back into pixels by looking up, for every dot, the firing word and bit that
 * carry it. makeMap works out those places once for the 320 rows; DecodePrintheadTransfer adds the
 * offsets of the byte column and the bit plane, reads the word and clears an image bit where the
 * firing bit is set.
 */
#include "sim/usb_scanner/printhead_image.h"

#include <array>

namespace sim {
namespace {

constexpr std::size_t kBlockBytes = 64;
constexpr std::size_t kHeadBlocks = 15;
constexpr std::size_t kBlocksPerGroup = 5;  // one group of 320 bytes per image byte of a row
constexpr std::size_t kGroupBytes = 320;
constexpr std::size_t kPairBOffset = 80, kPairAOffset = 800, kPlaneStride = 80;

// The nozzle layout: 40-row columns of staggered pairs, each row's dots in
// its own bit of a firing word.
struct NozzleMap {
    std::array<uint32_t, kPrintheadNozzleRows> maskA{}, wordA{}, maskB{}, wordB{};
};

// Each 40-row column owns four bits of a word, two per pair, and eight columns fill all 32. The
// word index stays within 0 to 19, the 80 bytes of one plane. Row 45 has a = 2 and shift = 4,
// which gives bit 24 and word 8 for pair A.
NozzleMap makeMap() {
    NozzleMap m;
    for (int32_t i = 0; i < static_cast<int32_t>(kPrintheadNozzleRows); ++i) {
        const int32_t r = i % 40;
        const int32_t a = ((r & 6) != 0 && ((r >> 1) & 3) != 3) ? 2 : 1;
        const int32_t b = i - (r & 7);
        const int32_t t = ((((i >> 1) & 3) + 1) % 3 + 1) * (a - 1);
        const int32_t shift = 4 * (i / 40);
        const int32_t groupA = b % 16 != 0 ? (b + 40) >> 4 : b >> 4;
        const int32_t groupB = (b + 320) % 16 != 0 ? (b + 360) >> 4 : (b >> 4) + 20;
        const auto row = static_cast<std::size_t>(i);
        m.maskA[row] = 1u << (static_cast<uint32_t>(-2 * a - shift) & 31);
        m.wordA[row] = static_cast<uint32_t>((i & 3) * 5 - (t + groupA) % 5 + 4);
        m.maskB[row] = 1u << (static_cast<uint32_t>(1 - 2 * a - shift) & 31);
        m.wordB[row] = static_cast<uint32_t>((i & 3) * 5 - (t + groupB) % 5 + 4);
    }
    return m;
}

uint32_t wordAt(std::span<const uint8_t> t, std::size_t at) {
    if (at + 4 > t.size()) return 0;
    return static_cast<uint32_t>(t[at]) | (static_cast<uint32_t>(t[at + 1]) << 8) |
           (static_cast<uint32_t>(t[at + 2]) << 16) | (static_cast<uint32_t>(t[at + 3]) << 24);
}

}  // namespace

PrintedImage DecodePrintheadTransfer(std::span<const uint8_t> transfer) {
    PrintedImage out;
    if (transfer.size() % kBlockBytes != 0 || transfer.size() / kBlockBytes < kHeadBlocks) return out;
    // The 15 extra blocks leave room for dots that lie past the last group: its furthest read ends
    // 1200 bytes after base, within its own 320 bytes plus those 960.
    const std::size_t blocks = transfer.size() / kBlockBytes - kHeadBlocks;
    if (blocks % kBlocksPerGroup != 0) return out;
    static const NozzleMap map = makeMap();
    out.rowBytes = blocks / kBlocksPerGroup;
    out.rows.assign(out.rowBytes * kPrintheadNozzleRows, 0xFF);
    for (std::size_t g = 0; g < out.rowBytes; ++g) {
        const std::size_t base = kGroupBytes * g;
        for (std::size_t i = 0; i < kPrintheadNozzleRows; ++i) {
            uint8_t v = 0xFF;
            const std::size_t wordB = base + kPairBOffset + 4 * map.wordB[i];
            const std::size_t wordA = base + kPairAOffset + 4 * map.wordA[i];
            for (std::size_t k = 0; k < 4; ++k)
                if ((wordAt(transfer, wordB + kPlaneStride * k) & map.maskB[i]) != 0) v &= static_cast<uint8_t>(~(0x80 >> (2 * k)));
            for (std::size_t k = 1; k < 4; ++k)
                if ((wordAt(transfer, wordA + kPlaneStride * k) & map.maskA[i]) != 0)
                    v &= static_cast<uint8_t>(~(0x80 >> (2 * k - 1)));
            // Plane 4 of pair A lies one whole group on, as 4 * 80 = 320, and carries the lowest
            // bit.
            if ((wordAt(transfer, wordA + kGroupBytes) & map.maskA[i]) != 0) v &= static_cast<uint8_t>(~0x01);
            out.rows[(kPrintheadNozzleRows - 1 - i) * out.rowBytes + g] = v;
        }
    }
    return out;
}

}  // namespace sim
