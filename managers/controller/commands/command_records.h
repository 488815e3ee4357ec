// The command and result records of the track-command queues: a requester puts
// a command record into Endpoint0Out and the track-command thread answers with
// a result record in Endpoint0In. Offsets of a command's parameters are
// offsets of the command record; offsets of its returned data are offsets of
// the result record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "managers/controller/commands/tc_result.h"
#include "managers/controller/usb/wire.h"

namespace kvmgr {

inline constexpr std::size_t kCommandItemSize = 8192;
inline constexpr std::size_t kCommandHeaderSize = 4;
inline constexpr std::size_t kCommandParamOffset = 4;
inline constexpr std::size_t kResultHeaderSize = 7;
inline constexpr std::size_t kResultDataOffset = 7;
// The dispatcher refuses to run a command when the result items are smaller:
// the largest returned block (three colour scan lines of 2592 pixels) must fit.
inline constexpr std::size_t kResultItemMinSize = 7783;

#pragma pack(push, 1)
struct TrackCommandHeader {
    uint32_t id;  // TcId
};

struct TrackResultHeader {
    uint32_t id;  // TcId of the command answered
    TcResult result;
};
#pragma pack(pop)
static_assert(sizeof(TrackCommandHeader) == kCommandHeaderSize);
static_assert(offsetof(TrackCommandHeader, id) == 0);
static_assert(sizeof(TrackResultHeader) == kResultHeaderSize);
static_assert(offsetof(TrackResultHeader, id) == 0);
static_assert(offsetof(TrackResultHeader, result) == 4);
static_assert(wire::kIsWireRecord<TrackCommandHeader>);
static_assert(wire::kIsWireRecord<TrackResultHeader>);

enum class RecordParse : uint8_t {
    Ok,
    TooShort,  // the buffer cannot hold the header and the fields asked for
};

// Reads the header of a result record and checks that the buffer also holds
// returnedBytes of data after it.
inline RecordParse parseResultRecord(std::span<const uint8_t> item, std::size_t returnedBytes,
                                     TrackResultHeader& out) {
    if (item.size() < kResultHeaderSize || item.size() - kResultHeaderSize < returnedBytes)
        return RecordParse::TooShort;
    std::memcpy(&out, item.data(), sizeof out);
    return RecordParse::Ok;
}

// Bounded field reads of a command or result record: false and out untouched
// when the field does not lie wholly inside the buffer.
inline bool readU8(std::span<const uint8_t> record, std::size_t offset, uint8_t& out) {
    if (offset >= record.size()) return false;
    out = record[offset];
    return true;
}

inline bool readU16(std::span<const uint8_t> record, std::size_t offset, uint16_t& out) {
    if (offset > record.size() || record.size() - offset < 2) return false;
    out = wire::loadLe16(record.data() + offset);
    return true;
}

inline bool readU32(std::span<const uint8_t> record, std::size_t offset, uint32_t& out) {
    if (offset > record.size() || record.size() - offset < 4) return false;
    out = wire::loadLe32(record.data() + offset);
    return true;
}

// The zero-terminated text of a command (a file path) from offset on; false
// when the buffer ends before the terminator.
inline bool readText(std::span<const uint8_t> record, std::size_t offset, std::string_view& out) {
    if (offset >= record.size()) return false;
    const auto tail = record.subspan(offset);
    for (std::size_t i = 0; i < tail.size(); ++i) {
        if (tail[i] == 0) {
            out = std::string_view(reinterpret_cast<const char*>(tail.data()), i);
            return true;
        }
    }
    return false;
}

}  // namespace kvmgr
