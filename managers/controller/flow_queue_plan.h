// Sizing of the per-flow image and OCR queues: which of them a flow needs and
// how big their items are, from the flow's requested renditions, compression
// types, resolution and paper settings. Each item is sized for the largest
// image the configured paper can give, so a document never waits for memory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "managers/controller/buf_que_id.h"

namespace kvmgr {

// Bits of the RequestedDevices set that the sizing reads.
namespace requested {
inline constexpr uint32_t kOcrReader = 0x2;
inline constexpr uint32_t kFront1 = 0x4;
inline constexpr uint32_t kFront2 = 0x8;
inline constexpr uint32_t kFront3 = 0x10;
inline constexpr uint32_t kRear1 = 0x20;
inline constexpr uint32_t kRear2 = 0x40;
inline constexpr uint32_t kFront1Alt = 0x200;
inline constexpr uint32_t kFront2Alt = 0x400;
inline constexpr uint32_t kRear1Alt = 0x800;
inline constexpr uint32_t kRear2Alt = 0x1000;
inline constexpr uint32_t kAltThresholdCopies = kFront1Alt | kFront2Alt | kRear1Alt | kRear2Alt;
inline constexpr uint32_t kFrontGreyBmp = 0x2000;
inline constexpr uint32_t kFrontUvGreyBmp = 0x4000;
inline constexpr uint32_t kRearGreyBmp = 0x8000;
inline constexpr uint32_t kAnyFront =
    kFront1 | kFront2 | kFront3 | kFront1Alt | kFront2Alt | kFrontGreyBmp | kFrontUvGreyBmp;
inline constexpr uint32_t kAnyRear = kRear1 | kRear2 | kRearGreyBmp;
}  // namespace requested

// Compression types of an image descriptor that the sizing tells apart.
inline constexpr int32_t kCompressionColour = 7;
inline constexpr int32_t kCompressionLargeRendition = 8;

inline constexpr int32_t kHighResolutionDpi = 300;

// What a flow's queue sizing depends on: the caller takes these from its
// snapshot of the application settings of the flow.
struct FlowQueueSettings {
    uint32_t requestedDevices = 0;
    int32_t compressionFront1 = 0;
    int32_t compressionFront2 = 0;
    int32_t compressionRear1 = 0;
    int32_t compressionRear2 = 0;
    int32_t captureDpi = 200;       // 200, 240 or 300
    int32_t addingMachineTape = 0;  // [PAPERHANDLING] AddingMachineTape; 0 off
    int32_t maxPageLength = 0;      // [PAPERHANDLING] MAXPAGELENGTH: 0, 1 or 2
    int32_t autoFlip = 0;           // [GENERAL] AutoFlip
    int32_t autoRotate = 0;         // [GENERAL] AutoRotate
    bool scannerClass2 = false;
    uint32_t frontIlluminations = 0;  // bits 0x1, 0x2, 0x4
    uint32_t rearIlluminations = 0;
};

// Image rings of the application link, by number.
inline constexpr int kImageRingCount = 9;
inline constexpr int kRingFront1 = 0;
inline constexpr int kRingRear1 = 1;
inline constexpr int kRingFront2 = 2;
inline constexpr int kRingRear2 = 3;
inline constexpr int kRingFront3 = 4;
inline constexpr int kRingFrontColourBmp = 6;
inline constexpr int kRingRearColourBmp = 7;
inline constexpr int kRingFrontUvBmp = 8;

// Ring entries are whole multiples of this, so each entry can be mapped on
// its own.
inline constexpr uint32_t kImageRingAllocationGranularity = 0x10000;

struct PlannedRingUsage {
    std::array<bool, kImageRingCount> used{};
    std::array<uint32_t, kImageRingCount> entrySize{};
    std::array<uint32_t, kImageRingCount> entryCount{};
};

struct PlannedQueue {
    BufQueId id;
    int32_t itemCount;
    int32_t itemSize;
    // The image ring the rendition is copied into, for rendition queues.
    std::optional<int> ring;

    bool operator==(const PlannedQueue&) const = default;
};

// The stage of the set-up that builds a queue; a failure is reported by stage.
enum class FlowQueueStage : uint8_t { Front, Rear, Ocr, FlipRotate };

struct FlowQueuePlan {
    // In build order.
    std::vector<std::pair<FlowQueueStage, PlannedQueue>> queues;
    PlannedRingUsage rings;

    const PlannedQueue* find(BufQueId id) const;
};

FlowQueuePlan planFlowQueues(const FlowQueueSettings& settings);

}  // namespace kvmgr
