// The part of the thread registry (ThreadManager) that the manager's shell
// uses: start a registered thread, and the shutdown event that every wait loop
// of a registered thread includes.
//
// The registry itself lives with the interface library's shared code
// (interface/common/thread_manager.h); the manager binds it with
// ThreadManagerThreads<ThreadManager>, and this seam stays for the test doubles.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/kernel_objects.h"
#include "platform/threads.h"

namespace kvmgr {

class ManagerThreads {
public:
    virtual ~ManagerThreads() = default;
    // Starts body on a new registered thread; an invalid handle on failure.
    virtual platform::Handle CreateThread(std::string name, std::function<uint32_t()> body,
                                          platform::ThreadPriority priority,
                                          uint32_t* threadId) = 0;
    // Manual-reset; set once when the library shuts down.
    virtual const platform::Handle& ShutdownEvent() const = 0;
};

// Binds any registry with ThreadManager's operations. The registry is
// borrowed and must outlive the binding.
template <typename Registry>
class ThreadManagerThreads final : public ManagerThreads {
public:
    explicit ThreadManagerThreads(Registry& registry) : registry_(registry) {}
    platform::Handle CreateThread(std::string name, std::function<uint32_t()> body,
                                  platform::ThreadPriority priority, uint32_t* threadId) override {
        return registry_.CreateThread(std::move(name), std::move(body), priority, threadId);
    }
    const platform::Handle& ShutdownEvent() const override { return registry_.ShutdownEvent(); }

private:
    Registry& registry_;
};

}  // namespace kvmgr
