// Whether a range of the process's own memory can be read, asked before a
// copy of bytes whose address came from another part of the stack, so that a
// bad address gives an error instead of ending the host application.
#pragma once

#include <cstddef>

namespace platform {

// True when every byte of [address, address + length) can be read now. A
// null address is never readable; length 0 at a non-null address is. When the
// system does not let the process examine its own memory the answer is true
// (the range is trusted).
bool isReadableMemory(const void* address, size_t length);

}  // namespace platform
