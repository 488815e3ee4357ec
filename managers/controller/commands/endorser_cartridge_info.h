// The endorser cartridge information that TC_GET_ENDORSER_INFO returns from
// result byte 7: filled by the track command, kept and read by the
// controller's ink checks and application statistics. One definition for both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "managers/controller/usb/wire.h"

namespace kvmgr {

inline constexpr std::size_t kCartridgeRawBytes = 16;
inline constexpr uint32_t kCartridgeGaugePositions = 12;

#pragma pack(push, 1)
struct EndorserCartridgeInfo {
    uint32_t serialNumber;
    uint32_t gaugePosition;     // lowest set gauge bit, 12 when none
    uint32_t gaugePositions;    // 12
    uint32_t inkCapacity;       // dots
    uint32_t inkCapacityHigh;   // 0
    uint8_t inkType;
    uint8_t cartridgeId;
    uint8_t rawCartridgeId;
    uint8_t raw[kCartridgeRawBytes];
    uint32_t highThreshold;
    uint32_t mediumThreshold;
    uint32_t outOfInkThreshold;
    uint32_t lowInkWarningThreshold;
};
#pragma pack(pop)
static_assert(sizeof(EndorserCartridgeInfo) == 55);
static_assert(offsetof(EndorserCartridgeInfo, inkCapacity) == 12);
static_assert(offsetof(EndorserCartridgeInfo, inkType) == 20);
static_assert(offsetof(EndorserCartridgeInfo, cartridgeId) == 21);
static_assert(offsetof(EndorserCartridgeInfo, rawCartridgeId) == 22);
static_assert(offsetof(EndorserCartridgeInfo, raw) == 23);
static_assert(offsetof(EndorserCartridgeInfo, highThreshold) == 39);
static_assert(offsetof(EndorserCartridgeInfo, mediumThreshold) == 43);
static_assert(offsetof(EndorserCartridgeInfo, outOfInkThreshold) == 47);
static_assert(offsetof(EndorserCartridgeInfo, lowInkWarningThreshold) == 51);
static_assert(wire::kIsWireRecord<EndorserCartridgeInfo>);

}  // namespace kvmgr
