// The track controller's non-volatile tables: 16 types per camera, each 2048
// bytes, in a primary and a backup copy, with their CRC-32 check fields
// (zlib's crc32, stored little-endian). The device stores what it is sent; the
// check fields are the writer's business, so these helpers are used to give
// the simulated scanner well-formed tables and to inspect what was written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace sim::nvm {

inline constexpr std::size_t kTableSize = 2048;
inline constexpr uint16_t kTableTypes = 16;
inline constexpr uint16_t kCameras = 2;             // 1 front, 2 rear
inline constexpr uint16_t kBackupCameraOffset = 2;  // wValue of a backup copy: camera + 2
inline constexpr uint16_t kCopies = 4;              // wValue 1 to 4
inline constexpr std::size_t kWholeCheckOffset = 2044;  // CRC of bytes 0-2043
inline constexpr uint32_t kErasedCheck = 0xFFFFFFFF;

using Table = std::array<uint8_t, kTableSize>;

// The per-type check of a table type: CRC of bytes [0, length) stored at
// `offset`; none for types 3 (only the whole-table check) and 12 to 15.
struct Check {
    std::size_t length;
    std::size_t offset;
};
std::optional<Check> perTypeCheck(uint16_t type);
bool hasWholeTableCheck(uint16_t type);  // types 0 to 11

uint32_t crcOf(std::span<const uint8_t> bytes);
uint32_t storedCheck(const Table& table, std::size_t offset);

// Computes both check fields into the table (per-type first, as it lies
// inside the whole-table range).
void seal(Table& table, uint16_t type);

// Whether the stored check fields match the contents.
bool checksMatch(const Table& table, uint16_t type);

// wValue of a copy: camera 1 or 2, plus 2 for the backup copy.
constexpr uint16_t copyValue(uint16_t camera, bool backup) {
    return static_cast<uint16_t>(camera + (backup ? kBackupCameraOffset : 0));
}

}  // namespace sim::nvm
