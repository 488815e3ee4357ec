/*
 * Computes, stores and verifies the CRC-32 fields of a table. Sealing and checking both ask
 * perTypeCheck and hasWholeTableCheck which fields a type carries, so writer and verifier agree on
 * them. Fill in the contents first and seal last: a covered byte changed afterwards makes
 * checksMatch fail.
 */
#include "sim/usb_scanner/nvm_tables.h"

#include <zlib.h>

namespace sim::nvm {

namespace {
constexpr uint16_t kLastCheckedType = 11;
// Length equals offset in each pair because the field directly follows the bytes it covers: with
// 1296, bytes 0-1295 are summed and the CRC lies in bytes 1296-1299.
constexpr Check kHeaderCheck{14, 14};      // types 0 and 4
constexpr Check kCalibrationCheck{3, 3};   // type 9
constexpr Check kLevelsCheck{1296, 1296};  // types 1, 2, 5 to 8, 10, 11
}  // namespace

std::optional<Check> perTypeCheck(uint16_t type) {
    switch (type) {
    case 0: case 4: return kHeaderCheck;
    case 9: return kCalibrationCheck;
    case 1: case 2: case 5: case 6: case 7: case 8: case 10: case 11: return kLevelsCheck;
    default: return std::nullopt;  // 3 has only the whole-table check; 12 to 15 none
    }
}

bool hasWholeTableCheck(uint16_t type) { return type <= kLastCheckedType; }

uint32_t crcOf(std::span<const uint8_t> bytes) {
    return static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

// Assembled byte by byte so the result doesn't depend on the host's byte order; offset + 3 must
// still lie inside the table.
uint32_t storedCheck(const Table& table, std::size_t offset) {
    return static_cast<uint32_t>(table[offset]) | (static_cast<uint32_t>(table[offset + 1]) << 8) |
           (static_cast<uint32_t>(table[offset + 2]) << 16) |
           (static_cast<uint32_t>(table[offset + 3]) << 24);
}

namespace {
void storeCheck(Table& table, std::size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) table[offset + static_cast<std::size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}
}  // namespace

void seal(Table& table, uint16_t type) {
    if (const auto check = perTypeCheck(type))
        storeCheck(table, check->offset, crcOf(std::span(table).first(check->length)));
    if (hasWholeTableCheck(type))
        storeCheck(table, kWholeCheckOffset, crcOf(std::span(table).first(kWholeCheckOffset)));
}

bool checksMatch(const Table& table, uint16_t type) {
    if (const auto check = perTypeCheck(type))
        if (storedCheck(table, check->offset) != crcOf(std::span(table).first(check->length)))
            return false;
    if (hasWholeTableCheck(type))
        if (storedCheck(table, kWholeCheckOffset) != crcOf(std::span(table).first(kWholeCheckOffset)))
            return false;
    // Types 12 to 15 skip both tests, so any contents pass for them.
    return true;
}

}  // namespace sim::nvm
