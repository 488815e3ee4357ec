// What every kvdriver library shares: the status texts and the kit's events
// (manual-reset, waits counted in seconds) and recursive mutexes. Compiled
// into each kit library, which exports them.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "managers/controller/usb/kvdriver/kvdriver.h"

namespace {

// Events and mutexes are handed out as opaque heap pointers, which the caller owns from create
// until close. Signal, reset and wait cast the handle back and meet on one flag under the event's
// own lock, so a signal given before the wait still counts. Those three report a null handle as an
// invalid parameter, while locking or unlocking a null mutex does nothing.
constexpr uint32_t kInfiniteSeconds = 0xFFFFFFFFu;

}  // namespace

extern "C" {

KVD_API const char* Stat2Str(WD_STATUS status) {
    switch (status) {
    case KVD_STATUS_SUCCESS: return "Success";
    case KVD_STATUS_INTERNAL_ERROR: return "Internal error";
    case KVD_STATUS_INVALID_PARAMETER: return "Invalid parameter";
    case KVD_STATUS_DEVICE_NOT_FOUND: return "Device not found";
    case KVD_STATUS_TIMEOUT: return "Time-out expired";
    case KVD_STATUS_CANCELLED: return "Transfer cancelled";
    case KVD_STATUS_TRANSACTION_ERROR: return "USB transaction error";
    case KVD_STATUS_BABBLE: return "USB babble detected";
    case KVD_STATUS_STALL: return "USB pipe stalled";
    default: return "Unrecognized error code";
    }
}
namespace {
// The flag is read and written only under the lock, and a successful wait leaves it set.
struct OsEvent {
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
};
}  // namespace

KVD_API WD_STATUS OsEventCreate(KVD_OS_EVENT* event) {
    if (event == nullptr) return KVD_STATUS_INVALID_PARAMETER;
    *event = new (std::nothrow) OsEvent;
    return *event == nullptr ? KVD_STATUS_INTERNAL_ERROR : KVD_STATUS_SUCCESS;
}

// Null is harmless, but no thread may still be waiting, since the lock and condition go with the
// event.
KVD_API void OsEventClose(KVD_OS_EVENT event) {
    delete static_cast<OsEvent*>(event);
}

KVD_API WD_STATUS OsEventWait(KVD_OS_EVENT handle, uint32_t timeoutSeconds) {
    auto* event = static_cast<OsEvent*>(handle);
    if (event == nullptr) return KVD_STATUS_INVALID_PARAMETER;
    std::unique_lock guard(event->lock);
    if (timeoutSeconds == kInfiniteSeconds) {
        event->changed.wait(guard, [&] { return event->signalled; });
        return KVD_STATUS_SUCCESS;
    }
    // The flag is tested before sleeping and again at the deadline, so a time-out of 0 just polls
    // it.
    return event->changed.wait_for(guard, std::chrono::seconds(timeoutSeconds), [&] { return event->signalled; })
               ? KVD_STATUS_SUCCESS
               : KVD_STATUS_TIMEOUT;
}

KVD_API WD_STATUS OsEventSignal(KVD_OS_EVENT handle) {
    auto* event = static_cast<OsEvent*>(handle);
    if (event == nullptr) return KVD_STATUS_INVALID_PARAMETER;
    {
        // Setting the flag under the lock keeps a waiter from missing the wake between its test
        // and its sleep.
        std::lock_guard guard(event->lock);
        event->signalled = true;
    }
    event->changed.notify_all();
    return KVD_STATUS_SUCCESS;
}

KVD_API WD_STATUS OsEventReset(KVD_OS_EVENT handle) {
    auto* event = static_cast<OsEvent*>(handle);
    if (event == nullptr) return KVD_STATUS_INVALID_PARAMETER;
    std::lock_guard guard(event->lock);
    // A woken waiter that has not yet retested the flag goes back to sleep if the reset gets in
    // first.
    event->signalled = false;
    return KVD_STATUS_SUCCESS;
}

KVD_API WD_STATUS OsMutexCreate(KVD_OS_MUTEX* mutex) {
    if (mutex == nullptr) return KVD_STATUS_INVALID_PARAMETER;
    *mutex = new (std::nothrow) std::recursive_mutex;
    return *mutex == nullptr ? KVD_STATUS_INTERNAL_ERROR : KVD_STATUS_SUCCESS;
}

KVD_API void OsMutexClose(KVD_OS_MUTEX mutex) {
    delete static_cast<std::recursive_mutex*>(mutex);
}

// The owning thread may lock again; two locks need two unlocks before another thread gets in.
KVD_API void OsMutexLock(KVD_OS_MUTEX mutex) {
    if (mutex != nullptr) static_cast<std::recursive_mutex*>(mutex)->lock();
}

KVD_API void OsMutexUnlock(KVD_OS_MUTEX mutex) {
    if (mutex != nullptr) static_cast<std::recursive_mutex*>(mutex)->unlock();
}

}  // extern "C"
