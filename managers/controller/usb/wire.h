// Byte-level helpers for the records that travel to and from the scanner.
// Every wire record is a packed struct laid directly over the bytes; that only
// works because the host is little-endian like the device, which is pinned here
// once for every record that includes this header.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace kvmgr::wire {

static_assert(std::endian::native == std::endian::little,
              "wire records are laid over host structs and the device is little-endian");

inline uint16_t loadLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t loadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void storeLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void storeLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// A wire record must be copyable as bytes and carry nothing but bytes.
template <typename Record>
inline constexpr bool kIsWireRecord =
    std::is_trivially_copyable_v<Record> && std::is_standard_layout_v<Record> &&
    alignof(Record) == 1;

template <typename Record>
std::span<const uint8_t, sizeof(Record)> bytesOf(const Record& record) {
    static_assert(kIsWireRecord<Record>);
    return std::span<const uint8_t, sizeof(Record)>(reinterpret_cast<const uint8_t*>(&record),
                                                    sizeof(Record));
}

// Copies exactly sizeof(Record) bytes; false (and out untouched) when the
// buffer holds any other number of bytes.
template <typename Record>
bool recordFromBytes(std::span<const uint8_t> bytes, Record& out) {
    static_assert(kIsWireRecord<Record>);
    if (bytes.size() != sizeof(Record)) return false;
    std::memcpy(&out, bytes.data(), sizeof(Record));
    return true;
}

}  // namespace kvmgr::wire
