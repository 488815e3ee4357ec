// Registry of a library's long-lived threads and the one shutdown event that
// each of their wait loops includes. Stopping a library: BroadcastShutdown,
// then WaitAll.
//
// The list is touched only by the thread that owns the library's lifecycle
// (open and close, manager start-up and shutdown), never by the registered
// threads themselves, so it has no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel_objects.h"
#include "platform/threads.h"

class ThreadManager {
public:
    ThreadManager();
    virtual ~ThreadManager();

    ThreadManager(const ThreadManager&) = delete;
    ThreadManager& operator=(const ThreadManager&) = delete;

    // Starts a thread and registers it. The returned handle is the caller's
    // own; the registry keeps a handle of its own to the same thread. A failed
    // start still adds an (invalid) entry, as the list counts attempts.
    virtual platform::Handle CreateThread(std::string name, std::function<uint32_t()> body,
                                          platform::ThreadPriority priority = platform::ThreadPriority::Normal,
                                          uint32_t* threadId = nullptr);

    // Adds a thread started elsewhere; a thread already in the list is not
    // added twice. Always true.
    virtual bool Register(const platform::Handle& thread);

    // Removes the first entry for the thread; false when it was not listed.
    virtual bool unRegister(const platform::Handle& thread);

    // Waits for every listed thread in list order and closes the registry's
    // handle of each one. Entries stay listed, so an unRegister afterwards
    // still finds them.
    virtual void WaitAll(uint32_t timeoutMs = platform::kInfinite);

    virtual void BroadcastShutdown();

    // The manual-reset shutdown event, for the registered threads' waits.
    const platform::Handle& ShutdownEvent() const { return shutdownEvent_; }
    size_t Count() const { return threads_.size(); }

private:
    struct Entry {
        uint64_t id = 0;           // object identity, 0 for a failed start
        platform::Handle handle;   // closed by WaitAll
    };

    std::vector<Entry> threads_;
    platform::Handle shutdownEvent_;
};
