// A process-local, recursive lock with the enter/leave shape that the stack's
// code was written against. Not shared between processes; use a named mutex
// for that.
#pragma once

#include <mutex>

namespace platform {

class CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void enter() { mutex_.lock(); }
    bool tryEnter() { return mutex_.try_lock(); }
    void leave() { mutex_.unlock(); }

    // BasicLockable, so std::lock_guard and std::scoped_lock work too.
    void lock() { enter(); }
    void unlock() { leave(); }

private:
    std::recursive_mutex mutex_;
};

}  // namespace platform
