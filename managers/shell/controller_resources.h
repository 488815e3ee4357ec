// The track controller's shared resources that the manager's start-up owns:
// the inter-thread semaphores and the buffer-queue manager. Kept behind this
// small owner so that the start-up code does not see the controller's
// headers beside the link's.
#pragma once

#include <memory>

#include "platform/kernel_objects.h"

namespace kvmgr {

class WCTrace;
class CBufQueMgr;
class InterThreadSemaphores;

class ControllerResources {
public:
    ControllerResources();
    ~ControllerResources();
    ControllerResources(const ControllerResources&) = delete;
    ControllerResources& operator=(const ControllerResources&) = delete;

    // Creates the 32 semaphores and the event, and the buffer-queue manager.
    bool create(WCTrace* trace);
    // The semaphore that wakes worker row, or null for a worker without one.
    const platform::Handle* workerWake(int row) const;
    CBufQueMgr& queues();
    const InterThreadSemaphores& semaphores() const;
    // The buffer-queue manager's shutdown.
    void shutdownQueues();
    // Closes the semaphores in creation order, the event last.
    void closeSemaphores();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvmgr
