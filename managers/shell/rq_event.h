// The internal controller event (`RqEventIds`): what the track controller's
// threads hand to the application link, which turns it into the application
// event of the same number (or, for the image events, into E_DOCIMAGECOMPLETE).
// It stays inside the manager's process, so it may carry buffer addresses.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "interface/link/link_records.h"

namespace kvmgr {

// Internal ids without an application event of their own number.
enum RqEventIds : uint32_t {
    RQ_E_CONFIG2 = 42,          // written as E_GETCONFIG with the second text
    RQ_E_FRONTIMAGE = 36,       // a document's front images
    RQ_E_REARIMAGE = 37,        // its rear images (and the front ones again)
    RQ_E_FRONTCOLORIMAGE = 45,  // its front colour bitmaps
    RQ_E_REARCOLORIMAGE = 46,   // its rear colour bitmaps
};

inline constexpr size_t kRqExceptionCodeBytes = 5;
inline constexpr size_t kRqMtrResponseBytes = 261;
inline constexpr size_t kRqConfigTextBytes = 28;
inline constexpr size_t kRqGreyImages = 5;    // front 1, front 2, front snippet, rear 1, rear 2
inline constexpr size_t kRqColourImages = 3;  // front colour, front ultraviolet, rear colour
inline constexpr size_t kRqFrontGreyImages = 3;
inline constexpr size_t kRqFrontColourImages = 2;

// The buffers of an image event. The front side's are the first three grey
// and the first two colour entries.
struct RqImageBuffers {
    uint8_t release = 0;  // 1: the link frees the buffers once the event is written
    void* grey[kRqGreyImages] = {};
    uint32_t greyBytes[kRqGreyImages] = {};
    void* colour[kRqColourImages] = {};
    uint32_t colourBytes[kRqColourImages] = {};
};

struct RqEvent {
    uint32_t id = 0;
    uint32_t sorterId = 0;
    // 14: exception in progress.
    int32_t exceptionType = 0;
    int32_t exceptionDevice = 0;
    uint8_t exceptionCode[kRqExceptionCodeBytes] = {};
    // 23: MTR response.
    uint8_t mtrResponse[kRqMtrResponseBytes] = {};
    // 32, 42, 33: configuration.
    uint32_t configWord[2] = {};
    char configText[kRqConfigTextBytes] = {};
    char configText2[kRqConfigTextBytes] = {};  // 42 only
    uint32_t configWord3 = 0;                   // 42 only
    uint16_t configHalf = 0;                    // 42 only
    // 36, 37, 45, 46.
    RqImageBuffers images;
};

// The internal event that an application event record stands for: the id,
// the scanner number and whatever fields the record carries that the link
// always takes from the internal event (exception, MTR response).
inline RqEvent rqEventFromRecord(const void* record, size_t length) {
    RqEvent event;
    if (!record || length < sizeof(uint32_t)) return event;
    const auto* bytes = static_cast<const uint8_t*>(record);
    auto copy = [&](void* to, size_t offset, size_t n) {
        if (offset >= length) return;
        std::memcpy(to, bytes + offset, std::min(n, length - offset));
    };
    copy(&event.id, 0, sizeof event.id);
    event.id &= 0xFFFFu;
    copy(&event.sorterId, 4, sizeof event.sorterId);
    if (event.id == zqlink::E_EXCEPTIONINPROGRESS) {
        copy(&event.exceptionType, offsetof(zqlink::EventExceptionInProgress, exceptionType), 4);
        copy(&event.exceptionDevice, offsetof(zqlink::EventExceptionInProgress, exceptionDevice), 4);
        copy(event.exceptionCode, offsetof(zqlink::EventExceptionInProgress, exceptionCode),
             kRqExceptionCodeBytes);
    } else if (event.id == zqlink::E_MTRRESPONSE) {
        copy(event.mtrResponse, offsetof(zqlink::EventMtrResponse, response), kRqMtrResponseBytes);
    }
    return event;
}


}  // namespace kvmgr
