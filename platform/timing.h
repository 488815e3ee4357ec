// Clocks: a 32-bit millisecond tick that wraps like the original platform's,
// a high-resolution counter, and sleep.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary start, wrapping at 2^32 (about 49.7 days).
// Compare ticks by unsigned difference, never by order.
uint32_t tickCount();
uint64_t tickCount64();

uint64_t performanceCounter();
uint64_t performanceFrequency();

void sleepMs(uint32_t milliseconds);

}  // namespace platform
