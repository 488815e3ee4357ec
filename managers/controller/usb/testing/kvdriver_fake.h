// A scripted stand-in for the kit, for the transport's tests: a shared library
// with the kit's exports (kvdriver.h) plus these controls. The test program
// links it and the transport loads the same file by path, so both see one
// instance.
//
// Devices have three pipes in the order of the scanner's endpoint list:
// index 0 bulk in (kPipeDocumentData), 1 bulk out, 2 bulk in (responses).
#pragma once

#include <cstdint>
#include <vector>

#include "managers/controller/usb/kvdriver/kvdriver.h"

#define KVFAKE_API __attribute__((visibility("default")))

namespace kvfake {

inline constexpr uint32_t kPipeDocumentData = 0x81;
inline constexpr uint32_t kPipeEndorsementOut = 0x02;
inline constexpr uint32_t kPipeResponse = 0x83;

struct TransferCall {
    WDU_DEVICE_HANDLE device;
    uint32_t pipe;
    bool read;
    uint32_t size;
    uint32_t timeoutMs;
    uint8_t setup[8];
};

// Forgets every device, script and record; the kit must be closed.
KVFAKE_API void reset();
// Forgets the records and scripts only; devices stay.
KVFAKE_API void clearRecords();
// A device arrives: when the kit is open its attach callback runs on this
// thread before the call returns, otherwise at the next WDU_Init.
KVFAKE_API WDU_DEVICE_HANDLE attach(uint16_t vendorId, uint16_t productId);
// The device leaves: transfers on it end with KVD_STATUS_DEVICE_NOT_FOUND,
// then the detach callback runs on this thread.
KVFAKE_API void detach(WDU_DEVICE_HANDLE device);
// The next record a read on the response pipe of the device returns.
KVFAKE_API void queueResponse(WDU_DEVICE_HANDLE device, const std::vector<uint8_t>& record);
// The next transfer on this pipe (0: control) of any device ends with this
// status and moves nothing.
KVFAKE_API void failNextTransfer(uint32_t pipe, WD_STATUS status);
// While set, every transfer waits until it is cancelled, its device leaves
// or its time-out passes.
KVFAKE_API void blockTransfers(bool block);
// Transfers waiting inside the kit now.
KVFAKE_API int blockedTransfers();
KVFAKE_API void refuseDriverName(bool refuse);
// The next transfer a read on the document-data pipe of the device returns.
KVFAKE_API void queueBulkIn(WDU_DEVICE_HANDLE device, const std::vector<uint8_t>& data);
// The next count WDU_Init calls fail with status.
KVFAKE_API void failInit(int count, WD_STATUS status);
KVFAKE_API int initCalls();
KVFAKE_API bool kitOpen();
KVFAKE_API std::vector<TransferCall> transfers();
KVFAKE_API std::vector<uint32_t> resetPipes();

}  // namespace kvfake
