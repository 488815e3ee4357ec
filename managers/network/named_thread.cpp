/*
 * Starts a named thread, waits for its end and tells whether it still runs, through one handle
 * guarded by lock_. run puts the handle in place, and wait closes it once the thread has ended. A
 * thread that ended without a wait still fills the descriptor: holdsThread gives true while
 * is_running gives false.
 */
#include "managers/network/named_thread.h"

#include <cerrno>

#include "managers/network/net_trace.h"
#include "platform/debug_output.h"
#include "platform/threads.h"

namespace kvomgr {

bool CThread::run(std::function<uint32_t()> body) {
    std::lock_guard<std::mutex> guard(lock_);
    if (m_hThread)
        platform::debugPrintf(
            "CThread(%s)::run - WARNING: starting new thread while previous thread is still running. Will leak "
            "previous thread handle.\n",
            name_.c_str());
    uint32_t id = 0;
    // Cleared first, so the traced error code does not stem from an earlier call.
    errno = 0;
    platform::Handle handle = platform::createThread(name_, std::move(body), platform::ThreadPriority::Normal, &id);
    if (!handle) {
        TraceEvent(nettrace::kThreadCreateFailed, static_cast<uint32_t>(errno));
        say("Failed to create thread\n");
        return false;
    }
    m_hThread = std::move(handle);
    threadId_ = id;
    TraceEvent(nettrace::kThreadCreated, id, static_cast<uint32_t>(platform::objectId(m_hThread)));
    TraceText(name_);
    return true;
}

uint32_t CThread::wait(uint32_t milliseconds) {
    // The handle is waited on through this pointer after lock_ is released; holding the lock would
    // block is_running for the whole wait.
    platform::Handle* handle = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!m_hThread) {
            platform::debugPrintf("CThread(%s)::wait - WARNING: m_hThread is NULL!\n", name_.c_str());
            return kThreadWaitEnded;
        }
        handle = &m_hThread;
    }
    // Only the owner replaces the handle, so it stays put while we wait.
    const uint32_t result = platform::waitOne(*handle, milliseconds);
    std::lock_guard<std::mutex> guard(lock_);
    const auto shown = static_cast<unsigned>(platform::objectId(m_hThread));
    if (result == platform::kWaitObject0) {
        platform::debugPrintf("CThread(%s)::wait - thread %x exited!\n", name_.c_str(), shown);
        m_hThread.close();
        return kThreadWaitEnded;
    }
    platform::debugPrintf("CThread(%s)::wait - thread %x Error on wait: %d, GLE:%d\n", name_.c_str(), shown,
                          static_cast<int>(result), errno);
    // A time-out or failure keeps the handle, so wait can be called again.
    return result == platform::kWaitTimeout ? kThreadWaitTimeout : result;
}

bool CThread::is_running() const {
    std::lock_guard<std::mutex> guard(lock_);
    // A wait of 0 ms returns at once; a time-out means the thread has not ended.
    return m_hThread && platform::waitOne(m_hThread, 0) == platform::kWaitTimeout;
}

bool CThread::holdsThread() const {
    std::lock_guard<std::mutex> guard(lock_);
    return m_hThread.valid();
}

uint32_t CThread::threadId() const {
    std::lock_guard<std::mutex> guard(lock_);
    return threadId_;
}

}  // namespace kvomgr
