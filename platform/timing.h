// Clocks: a 32-bit millisecond tick that wraps like the original platform's,
// a high-resolution counter, and sleep.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary start, wrapping at 2^32 (about 49.7 days).
// Compare ticks by unsigned difference, never by order.
uint32_t tickCount();
uint64_t tickCount64();

// Monotonic counter in units of 1 / performanceFrequency() seconds.
uint64_t performanceCounter();
uint64_t performanceFrequency();

// Sleeps at least the given time; 0 only yields the processor.
void sleepMs(uint32_t milliseconds);

// Test seam: added to every later tickCount() and tickCount64(), so a test can
// put the tick just before the wrap. 0 restores the plain clock.
void setTickOffsetForTesting(uint32_t offset);

}  // namespace platform
