/*
 * Builds an internal event from the raw bytes of an application event record, where the id decides
 * which extra fields are taken and a short record leaves the remaining fields at their zero
 * defaults.
 */
#include "managers/shell/rq_event.h"

#include <algorithm>
#include <cstring>

#include "interface/link/link_records.h"

namespace kvmgr {

RqEvent rqEventFromRecord(const void* record, size_t length) {
    RqEvent event;
    if (!record || length < sizeof(uint32_t)) return event;
    const auto* bytes = static_cast<const uint8_t*>(record);
    // Clips each copy to the record's end: with length 6, the four-byte copy at offset 4 moves 2
    // bytes.
    auto copy = [&](void* to, size_t offset, size_t n) {
        if (offset >= length) return;
        std::memcpy(to, bytes + offset, std::min(n, length - offset));
    };
    copy(&event.id, 0, sizeof event.id);
    // The id is cut to 16 bits before it is compared, so 0x0001000E selects 14.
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
