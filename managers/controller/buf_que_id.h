// Queue ids: every thread of the manager reaches every buffer queue by its id
// through the one CBufQueMgr, without holding a pointer to the queue.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kvmgr {

enum class BufQueId : int32_t {
    Endpoint0Out = 0,
    Endpoint0In = 1,
    FrontRaw = 2,
    Front1 = 3,
    Front2 = 4,
    Front3 = 5,
    Front1Alt = 6,
    RearRaw = 7,
    Rear1 = 8,
    Rear2 = 9,
    Rear1Alt = 10,
    DoubleDocRaw = 11,
    DoubleDocResult = 12,
    MicrRaw = 13,
    MicrResult = 14,
    OcrRaw = 15,
    OcrResult = 16,
    Endorsement = 17,
    ErrorQueue = 18,
    Front2Alt = 19,
    Rear2Alt = 20,
    FrontFlipRotate = 21,
    MicrRawDetails = 22,
    RearFlipRotate = 23,
    MicrDblDocRaw = 24,
    FrontRawAlt = 25,
    FrontBMP = 26,
    FrontUvBMP = 27,
    RearBMP = 28,
};

inline constexpr int kBufQueIdCount = 29;

enum class BufQueLifetime : uint8_t {
    AtLoad,   // built when the library is loaded, lives until it is unloaded
    PerFlow,  // rebuilt at every ready-to-process
};

// Whether an item begins with a BufferItemHeader or is a record of its
// producer's own (track commands, device status, reader details, endorsement).
enum class BufQueItemKind : uint8_t { WithHeader, OwnRecord };

struct BufQueInfo {
    BufQueId id;
    std::string_view name;       // every trace line of the queue begins with it
    std::string_view className;  // names the queue in construction failures
    BufQueLifetime lifetime;
    BufQueItemKind itemKind;
    int32_t itemCount;  // load-time queues only; per-flow ones follow the flow
    int32_t itemSize;
};

inline constexpr int32_t kEndpoint0Items = 4;
inline constexpr int32_t kEndpoint0ItemBytes = 8192;
inline constexpr int32_t kReaderRawItems = 4;
inline constexpr int32_t kReaderRawItemBytes = 524288;
inline constexpr int32_t kDoubleDocResultItemBytes = 1024;
inline constexpr int32_t kMicrResultItemBytes = 256;
inline constexpr int32_t kResultItems = 4;
inline constexpr int32_t kOcrResultItemBytes = 512;
inline constexpr int32_t kErrorQueueItems = 24;
inline constexpr int32_t kErrorQueueItemBytes = 512;
inline constexpr int32_t kDetailsItems = 4;
inline constexpr int32_t kDetailsItemBytes = 256;

// Indexed by id.
inline constexpr std::array<BufQueInfo, kBufQueIdCount> kBufQueTable{{
    {BufQueId::Endpoint0Out, "Endpoint0Out", "Que_ENDPOINT_0_OUT", BufQueLifetime::AtLoad,
     BufQueItemKind::OwnRecord, kEndpoint0Items, kEndpoint0ItemBytes},
    {BufQueId::Endpoint0In, "Endpoint0In", "Que_ENDPOINT_0_IN", BufQueLifetime::AtLoad,
     BufQueItemKind::OwnRecord, kEndpoint0Items, kEndpoint0ItemBytes},
    {BufQueId::FrontRaw, "FrontRaw", "Que_FRONT_RAW", BufQueLifetime::PerFlow,
     BufQueItemKind::WithHeader, 0, 0},
    {BufQueId::Front1, "Front1", "Que_FRONT_1", BufQueLifetime::PerFlow, BufQueItemKind::WithHeader,
     0, 0},
    {BufQueId::Front2, "Front2", "Que_FRONT_2", BufQueLifetime::PerFlow, BufQueItemKind::WithHeader,
     0, 0},
    {BufQueId::Front3, "Front3", "Que_FRONT_3", BufQueLifetime::PerFlow, BufQueItemKind::WithHeader,
     0, 0},
    {BufQueId::Front1Alt, "Front1Alt", "Que_FRONT_1_ALT", BufQueLifetime::PerFlow,
     BufQueItemKind::WithHeader, 0, 0},
    {BufQueId::RearRaw, "RearRaw", "Que_REAR_RAW", BufQueLifetime::PerFlow,
     BufQueItemKind::WithHeader, 0, 0},
    {BufQueId::Rear1, "Rear1", "Que_REAR_1", BufQueLifetime::PerFlow, BufQueItemKind::WithHeader, 0,
     0},
    {BufQueId::Rear2, "Rear2", "Que_REAR_2", BufQueLifetime::PerFlow, BufQueItemKind::WithHeader, 0,
     0},
    {BufQueId::Rear1Alt, "Rear1Alt", "Que_REAR_1_ALT", BufQueLifetime::PerFlow,
     BufQueItemKind::WithHeader, 0, 0},
    {BufQueId::DoubleDocRaw, "DoubleDocRaw", "Que_DOUBLEDOC_RAW", BufQueLifetime::AtLoad,
     BufQueItemKind::WithHeader, kReaderRawItems, kReaderRawItemBytes},
    {BufQueId::DoubleDocResult, "DoubleDocResult", "Que_DOUBLEDOC_RESULT", BufQueLifetime::AtLoad,
     BufQueItemKind::WithHeader, kResultItems, kDoubleDocResultItemBytes},
    {BufQueId::MicrRaw, "MicrRaw", "Que_MICR_RAW", BufQueLifetime::AtLoad,
     BufQueItemKind::WithHeader, kReaderRawItems, kReaderRawItemBytes},
    {BufQueId::MicrResult, "MicrResult", "Que_MICR_RESULT", BufQueLifetime::AtLoad,
     BufQueItemKind::WithHeader, kResultItems, kMicrResultItemBytes},
    {BufQueId::OcrRaw, "OcrRaw", "Que_OCR_RAW", BufQueLifetime::PerFlow, BufQueItemKind::WithHeader,
     0, 0},
    // The optical readers' texts start at byte 40, over a header's data length.
    {BufQueId::OcrResult, "OcrResult", "Que_OCR_RESULT", BufQueLifetime::PerFlow,
     BufQueItemKind::OwnRecord, kResultItems, kOcrResultItemBytes},
    {BufQueId::Endorsement, "Endorsement", "Que_ENDORSEMENT", BufQueLifetime::AtLoad,
     BufQueItemKind::OwnRecord, kReaderRawItems, kReaderRawItemBytes},
    {BufQueId::ErrorQueue, "ErrorQueue", "Que_ERROR_QUEUE", BufQueLifetime::AtLoad,
     BufQueItemKind::OwnRecord, kErrorQueueItems, kErrorQueueItemBytes},
    {BufQueId::Front2Alt, "Front2Alt", "Que_FRONT_2_ALT", BufQueLifetime::PerFlow,
     BufQueItemKind::WithHeader, 0, 0},
    {BufQueId::Rear2Alt, "Rear2Alt", "Que_REAR_2_ALT", BufQueLifetime::PerFlow,
     BufQueItemKind::WithHeader, 0, 0},
    {BufQueId::FrontFlipRotate, "FrontFlipRotate", "Que_FRONT_FLIP_ROTATE", BufQueLifetime::PerFlow,
     BufQueItemKind::WithHeader, 0, 0},
    {BufQueId::MicrRawDetails, "MicrRawDetails", "Que_MICR_RAW_DETAILS", BufQueLifetime::AtLoad,
     BufQueItemKind::OwnRecord, kDetailsItems, kDetailsItemBytes},
    {BufQueId::RearFlipRotate, "RearFlipRotate", "Que_REAR_FLIP_ROTATE", BufQueLifetime::PerFlow,
     BufQueItemKind::WithHeader, 0, 0},
    {BufQueId::MicrDblDocRaw, "MicrDblDocRaw", "Que_MICR_DBLDOC_RAW", BufQueLifetime::AtLoad,
     BufQueItemKind::WithHeader, kReaderRawItems, kReaderRawItemBytes},
    {BufQueId::FrontRawAlt, "FrontRawAlt", "Que_FRONT_RAW_ALT", BufQueLifetime::PerFlow,
     BufQueItemKind::WithHeader, 0, 0},
    {BufQueId::FrontBMP, "FrontBMP", "Que_FRONT_BMP1", BufQueLifetime::PerFlow,
     BufQueItemKind::WithHeader, 0, 0},
    {BufQueId::FrontUvBMP, "FrontUvBMP", "Que_FRONT_BMP2", BufQueLifetime::PerFlow,
     BufQueItemKind::WithHeader, 0, 0},
    {BufQueId::RearBMP, "RearBMP", "Que_REAR_BMP1", BufQueLifetime::PerFlow,
     BufQueItemKind::WithHeader, 0, 0},
}};

// The details queue that is built at load with the others but has no id: no
// operation reaches it. Kept so the load-time footprint stays what it was.
inline constexpr std::string_view kDoubleDocRawDetailsClass = "Que_DOUBLEDOC_RAW_DETAILS";
inline constexpr int32_t kDoubleDocRawDetailsItems = 1;
inline constexpr int32_t kDoubleDocRawDetailsItemBytes = 256;

// Load-time queues in the order they are built; the details queue without id
// is built between ErrorQueue and MicrRawDetails.
inline constexpr std::array<BufQueId, 10> kLoadTimeBuildOrder{
    BufQueId::Endpoint0Out,    BufQueId::Endpoint0In, BufQueId::DoubleDocRaw,
    BufQueId::DoubleDocResult, BufQueId::MicrRaw,     BufQueId::MicrResult,
    BufQueId::Endorsement,     BufQueId::ErrorQueue,  BufQueId::MicrRawDetails,
    BufQueId::MicrDblDocRaw,
};

inline constexpr bool isValidBufQueId(BufQueId id) {
    return static_cast<int32_t>(id) >= 0 && static_cast<int32_t>(id) < kBufQueIdCount;
}

// The queue's trace name; "BufQue?" for an id outside the table.
inline constexpr std::string_view bufQueName(BufQueId id) {
    return isValidBufQueId(id) ? kBufQueTable[static_cast<int32_t>(id)].name : "BufQue?";
}

}  // namespace kvmgr
