/*
 * Stamps an item's header when its producer opens it and later records the first failure met.
 */
#include "managers/controller/buffer_item_header.h"

#include <cstring>

#include "platform/timing.h"

namespace kvmgr {

void beginItemHeader(BufferItemHeader& header, uint32_t documentId) {
    std::memset(&header, 0, sizeof header);
    header.documentId = documentId;
    header.result = kItemResultGood;
    header.openTick = platform::tickCount();
}

void recordItemFailure(BufferItemHeader& header, uint8_t exceptionType, uint8_t secondaryCode) {
    // A warning may still become a failure, but a failed item keeps its first exception type and
    // code.
    if (header.result != kItemResultGood && header.result != kItemResultWarning) return;
    header.result = kItemResultFailed;
    header.exceptionType = exceptionType;
    header.secondaryCode = secondaryCode;
}

}  // namespace kvmgr
