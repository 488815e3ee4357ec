// What the thread code of the platform runtime needs of the object table.
// Not for use outside platform/.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/kernel_objects.h"

namespace platform::detail {

// Process-local facts about a thread started by createThread, shared by every
// handle of that thread.
struct ThreadState {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> ended{false};
    std::atomic<uint32_t> exitCode{0};
};

struct ProcessWatch;

// One handle: one count in the holder list of its table slot.
struct HandleData {
    uint32_t slot = 0;
    uint32_t generation = 0;
    ObjectKind kind = ObjectKind::None;
    pid_t holderPid = 0;  // the process whose holder count this handle is
    int fd = -1;          // backing file of a mapping
    uint64_t mappingSize = 0;
    std::shared_ptr<ThreadState> thread;
    std::shared_ptr<ProcessWatch> process;
};

// An unnamed, unsignalled thread object.
Handle createThreadObject(std::shared_ptr<ThreadState> state);
// Signals a thread object once the thread's work is over and gives back the
// ending thread's own handle of it (self), both under the table lock: a
// waiter the signal wakes finds nothing of the thread's left to free.
bool endThreadObject(Handle&& self);
// This process's count of handles of the object (0 for an invalid handle).
uint32_t holderCountForTesting(const Handle& handle);
// Called on an ending thread of createThread right after its end is signalled.
void setThreadEndedHookForTesting(void (*hook)());
// Hands every mutex the calling thread owns to its next waiter as abandoned.
void abandonMutexesOfCurrentThread();

// Mapping files larger than bytes go to the fallback folder instead of
// /dev/shm, as they would on a machine with a small /dev/shm.
void setShmMappingLimitForTesting(uint64_t bytes);

}  // namespace platform::detail
