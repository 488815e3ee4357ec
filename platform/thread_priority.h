// A thread's priority for a stretch of its work, with the outcome of each
// change told to the caller: raising a priority needs a right that a
// desktop user lacks, and a refusal is for the caller to trace, never a
// failure of the work.
#pragma once

#include "platform/threads.h"

namespace platform {

// How a change of priority went: applied, refused for want of the right to
// raise it (the thread keeps its priority), or failed otherwise.
enum class PriorityChange { Applied, Refused, Failed };

// The calling thread's priority for a stretch of its work: the constructor
// moves the thread to `raised`, restore() (or the destructor, when restore()
// was not called) moves it to `normal`. Used on the thread that made it. A
// refused raise leaves the thread where it was; change() says so, for the
// caller to trace, and the work goes on.
class ThreadPriorityStretch {
public:
    ThreadPriorityStretch(ThreadPriority raised, ThreadPriority normal);
    ~ThreadPriorityStretch();
    ThreadPriorityStretch(const ThreadPriorityStretch&) = delete;
    ThreadPriorityStretch& operator=(const ThreadPriorityStretch&) = delete;

    PriorityChange change() const { return change_; }
    // Back to `normal`; later calls do nothing.
    void restore();

private:
    ThreadPriority normal_;
    PriorityChange change_;
    bool restored_ = false;
};

// The calling thread's priority as the system holds it now: the level whose
// nice value is nearest to the thread's.
ThreadPriority currentThreadPriority();

}  // namespace platform
