// The header at the start of every item of the raw-data and result queues.
// Producers and consumers on different threads, and the code-line and image
// workers built apart from the controller, agree on it byte for byte, so it
// keeps its packed little-endian layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvmgr {

inline constexpr std::size_t kBufferItemHeaderSize = 43;
inline constexpr std::size_t kBufferItemQueueFieldsSize = 24;

// Values of BufferItemHeader::result.
inline constexpr uint8_t kItemResultGood = 0;
inline constexpr uint8_t kItemResultWarning = 1;
inline constexpr uint8_t kItemResultFailed = 2;

// Exception types an item may carry (as in TcResult).
inline constexpr uint8_t kItemExceptionDeviceError = 16;
inline constexpr uint8_t kItemExceptionUsbError = 17;

#pragma pack(push, 1)
struct BufferItemHeader {
    uint32_t documentId;
    uint8_t result;
    uint8_t exceptionType;
    uint8_t secondaryCode;
    // Owned by the producer and consumer of each queue (reader kind, detection
    // result and LED levels, a byte of the device's data header, ...).
    uint8_t queueFields[kBufferItemQueueFieldsSize];
    uint32_t openTick;      // tickCount() when the producer opened the item
    uint32_t completeTick;  // tickCount() when the producer completed it
    uint32_t dataLength;    // bytes of data after the header
};
#pragma pack(pop)

static_assert(sizeof(BufferItemHeader) == kBufferItemHeaderSize);
static_assert(offsetof(BufferItemHeader, documentId) == 0);
static_assert(offsetof(BufferItemHeader, result) == 4);
static_assert(offsetof(BufferItemHeader, exceptionType) == 5);
static_assert(offsetof(BufferItemHeader, secondaryCode) == 6);
static_assert(offsetof(BufferItemHeader, queueFields) == 7);
static_assert(offsetof(BufferItemHeader, openTick) == 31);
static_assert(offsetof(BufferItemHeader, completeTick) == 35);
static_assert(offsetof(BufferItemHeader, dataLength) == 39);

// The item's data, which follows the header.
inline uint8_t* itemData(void* item) {
    return static_cast<uint8_t*>(item) + kBufferItemHeaderSize;
}
inline const uint8_t* itemData(const void* item) {
    return static_cast<const uint8_t*>(item) + kBufferItemHeaderSize;
}

// Most data bytes an item of itemSize bytes can carry after its header.
inline constexpr std::size_t itemDataCapacity(std::size_t itemSize) {
    return itemSize > kBufferItemHeaderSize ? itemSize - kBufferItemHeaderSize : 0;
}

// Starts an item: document id, result good, open tick; everything else zero.
void beginItemHeader(BufferItemHeader& header, uint32_t documentId);

// Records a failure unless one is recorded already: the first failure of an
// item is the one reported, later ones would only hide its cause.
void recordItemFailure(BufferItemHeader& header, uint8_t exceptionType, uint8_t secondaryCode);

}  // namespace kvmgr
