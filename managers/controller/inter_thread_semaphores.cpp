/*
 * Creates the kernel objects that threads use to wake one another around the buffer queues, and
 * supplies the waits for both sides of a queue. A producer calls openNewBufQueWaiting, fills the
 * item and calls publishBufQue, which releases the semaphore the consumer is blocked on in
 * waitForWake. Both waits take a StopSignal and measure their limit from a single start tick, so
 * retries and polling slices do not stretch it.
 */
#include "managers/controller/inter_thread_semaphores.h"

#include <algorithm>

#include "managers/controller/buf_que_mgr.h"
#include "platform/timing.h"

namespace kvmgr {

bool InterThreadSemaphores::create() {
    bool ok = true;
    for (int i = 0; i < kInterThreadSemCount; ++i) {
        if (i == kWaitOcrCompleteEventPosition) {
            waitOcrComplete_ = platform::createEvent(false, false, kWaitOcrCompleteEventName);
            ok = ok && waitOcrComplete_.valid();
        }
        semaphores_[i] = platform::createSemaphore(
            kInterThreadSemInitialCount, kInterThreadSemMaximumCount, kInterThreadSemNames[i]);
        // The creation call runs before ok is tested, so an earlier failure does not short-circuit
        // the ones that follow.
        ok = ok && semaphores_[i].valid();
    }
    return ok;
}

void InterThreadSemaphores::close() {
    for (platform::Handle& semaphore : semaphores_) semaphore.close();
    waitOcrComplete_.close();
}

bool InterThreadSemaphores::release(InterThreadSem sem) const {
    const platform::Handle& semaphore = get(sem);
    return semaphore.valid() && platform::releaseSemaphore(semaphore);
}

bool StopSignal::stopRequested() const {
    if (stopFlag != nullptr && stopFlag->load(std::memory_order_acquire)) return true;
    return shutdownEvent != nullptr &&
           platform::waitOne(*shutdownEvent, 0) == platform::kWaitObject0;
}

namespace {

// Milliseconds left of maxWaitMs since start; kInfinite stays infinite.
uint32_t remainingMs(uint32_t start, uint32_t maxWaitMs) {
    if (maxWaitMs == platform::kInfinite) return platform::kInfinite;
    // Unsigned subtraction stays right when the tick counter wraps: start 0xFFFFFFF0 and now 0x10
    // give 32 ms.
    const uint32_t elapsed = platform::tickCount() - start;
    return elapsed >= maxWaitMs ? 0 : maxWaitMs - elapsed;
}

}  // namespace

uint8_t* openNewBufQueWaiting(CBufQueMgr& queues, BufQueId id, const StopSignal& stop,
                              uint32_t maxWaitMs) {
    const uint32_t start = platform::tickCount();
    for (;;) {
        // Checked before the open, so a raised stop wins over a free slot. With maxWaitMs 0 one
        // attempt is still made.
        if (stop.stopRequested()) return nullptr;
        if (uint8_t* item = queues.openNewBufQue(id)) return item;
        const uint32_t left = remainingMs(start, maxWaitMs);
        if (left == 0) return nullptr;
        const uint32_t pause = std::min(left, kBufQueRetryIntervalMs);
        // The pause itself ends on shutdown.
        if (stop.shutdownEvent != nullptr) {
            if (platform::waitOne(*stop.shutdownEvent, pause) == platform::kWaitObject0)
                return nullptr;
        } else {
            platform::sleepMs(pause);
        }
    }
}

bool publishBufQue(CBufQueMgr& queues, BufQueId id, const platform::Handle& wake) {
    // The item must be closed before the release, or the woken consumer could look before it is
    // there. A false result can also mean that the item was closed but its wake was refused.
    if (!queues.closeNewBufQue(id)) return false;
    return platform::releaseSemaphore(wake);
}

WakeResult waitForWake(const platform::Handle& wake, const StopSignal& stop, uint32_t timeoutMs) {
    if (!wake.valid()) return WakeResult::Failed;
    const uint32_t start = platform::tickCount();
    for (;;) {
        if (stop.stopFlag != nullptr && stop.stopFlag->load(std::memory_order_acquire))
            return WakeResult::Stop;
        uint32_t slice = remainingMs(start, timeoutMs);
        // A flag cannot interrupt a kernel wait, so the wait is cut up: a 25 ms timeout becomes
        // slices of about 10, 10 and 5 ms.
        if (stop.stopFlag != nullptr) slice = std::min(slice, kStopFlagPollMs);
        uint32_t result;
        if (stop.shutdownEvent != nullptr)
            result = platform::waitAny({stop.shutdownEvent, &wake}, slice);
        else
            result = platform::waitOne(wake, slice);
        // The shutdown event, when given, takes position 0 in the list and moves wake to 1.
        const uint32_t wakeIndex = stop.shutdownEvent != nullptr ? 1 : 0;
        if (result == platform::kWaitObject0 + wakeIndex) return WakeResult::Wake;
        if (stop.shutdownEvent != nullptr && result == platform::kWaitObject0)
            return WakeResult::Stop;
        if (result != platform::kWaitTimeout) return WakeResult::Failed;
        // A timed-out slice ends the call only once the whole timeout is used up; with kInfinite
        // that never happens.
        if (remainingMs(start, timeoutMs) == 0) return WakeResult::Timeout;
    }
}

}  // namespace kvmgr
