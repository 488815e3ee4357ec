#include "platform/timing.h"

#include <atomic>
#include <cerrno>
#include <ctime>

#include <sched.h>

namespace platform {

namespace {

constexpr uint64_t kNanosecondsPerSecond = 1000000000ull;
constexpr uint64_t kNanosecondsPerMillisecond = 1000000ull;
constexpr uint32_t kMillisecondsPerSecond = 1000u;

std::atomic<uint32_t> tickOffset{0};

uint64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * kNanosecondsPerSecond + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

uint64_t tickCount64() {
    return monotonicNanoseconds() / kNanosecondsPerMillisecond + tickOffset.load(std::memory_order_relaxed);
}

uint32_t tickCount() { return static_cast<uint32_t>(tickCount64()); }

uint64_t performanceCounter() { return monotonicNanoseconds(); }

uint64_t performanceFrequency() { return kNanosecondsPerSecond; }

void sleepMs(uint32_t milliseconds) {
    if (milliseconds == 0) {
        ::sched_yield();
        return;
    }
    timespec remaining{static_cast<time_t>(milliseconds / kMillisecondsPerSecond),
                       static_cast<long>(milliseconds % kMillisecondsPerSecond) *
                           static_cast<long>(kNanosecondsPerMillisecond)};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void setTickOffsetForTesting(uint32_t offset) { tickOffset.store(offset, std::memory_order_relaxed); }

}  // namespace platform
