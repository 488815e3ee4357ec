// Threads whose handles can be waited on like any kernel object, priorities
// given best effort, and the current thread and process ids.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/kernel_objects.h"

namespace platform {

// Priorities with the values of the original platform. Raising a priority
// without the privilege to do so quietly keeps the old one.
enum class ThreadPriority : int {
    Idle = -15,
    Lowest = -2,
    BelowNormal = -1,
    Normal = 0,
    AboveNormal = 1,
    Highest = 2,
    TimeCritical = 15,
};

// Exit code of a thread whose body ended with an exception.
constexpr uint32_t kThreadExitCodeException = 0xE0000001u;

// Starts body on a new thread named name (cut to 15 characters for the
// kernel). The returned handle is signalled when the thread has ended and
// gives its exit code. threadId, when given, receives the thread's id. An
// exception that leaves body is caught and ends the thread with
// kThreadExitCodeException. Priorities map to nice values of SCHED_OTHER.
Handle createThread(std::string name, std::function<uint32_t()> body,
                    ThreadPriority priority = ThreadPriority::Normal, uint32_t* threadId = nullptr);

bool setThreadPriority(const Handle& thread, ThreadPriority priority);
bool setCurrentThreadPriority(ThreadPriority priority);

// False while the thread still runs.
bool threadExitCode(const Handle& thread, uint32_t* exitCode);

uint32_t currentThreadId();
uint32_t currentProcessId();

}  // namespace platform
