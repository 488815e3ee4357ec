// Image buffers: allocated once per document image, for the longest document,
// and kept resident so that the per-document pipeline neither allocates nor
// pages. The track controller's queues lock their storage the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kvmgr {

// Locks the buffer in memory. A lock refused for lack of allowance raises the
// allowance by size + 0x3000 bytes (up to the hard limit) and tries once more:
// false when that raise or the second lock fails. A lock refused for any other
// reason leaves the buffer unlocked and gives true: callers go on either way.
bool LockBuffer(void* address, std::size_t size);
void UnlockBuffer(void* address, std::size_t size);

// Allocates size bytes into an empty buffer and locks them (the lock's answer
// is not examined). A buffer that is already set is kept: true. False with the
// buffer null when memory is short. The owner unlocks before it frees.
bool AllocImageBuffer(std::unique_ptr<uint8_t[]>& buffer, std::size_t size);
// The same for count 16-bit entries.
bool AllocShortArray(std::unique_ptr<uint16_t[]>& array, std::size_t count);

// Test seam: the next `count` allocations succeed, every later one fails as
// if memory were short; a negative count lets every allocation through again.
void failImageAllocationsAfter(int count);
// Test seam: allocations asked for so far in the process.
uint64_t ImageAllocationCount();

}  // namespace kvmgr
