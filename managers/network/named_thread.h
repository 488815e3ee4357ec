// `CThread`: the named descriptor of one manager thread. It starts a thread,
// says whether it still runs, and waits for it with a time-out; the name is
// given once and appears in every warning and trace about the thread.
//
// One owner at a time calls run and wait; is_running may be asked by anyone.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/kernel_objects.h"

namespace kvomgr {

inline constexpr uint32_t kThreadWaitEnded = 0;
inline constexpr uint32_t kThreadWaitTimeout = 258;

class CThread {
public:
    explicit CThread(std::string name) : name_(std::move(name)) {}
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;
    ~CThread() = default;

    // Starts body on a new thread with a normal stack. A thread started
    // earlier and not yet waited for is warned about (its handle is dropped;
    // the thread itself runs on).
    bool run(std::function<uint32_t()> body);
    // 0 once the thread has ended (the descriptor is empty then), 258 on a
    // time-out, another value on a failure. An empty descriptor gives 0.
    uint32_t wait(uint32_t milliseconds);
    // True while a started thread has not ended.
    bool is_running() const;
    // True while the descriptor holds a thread not yet waited for.
    bool holdsThread() const;

    const std::string& name() const { return name_; }
    uint32_t threadId() const;

private:
    const std::string name_;
    mutable std::mutex lock_;
    platform::Handle m_hThread;
    uint32_t threadId_ = 0;
};

}  // namespace kvomgr
