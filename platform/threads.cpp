// Threads: pthreads, detached, with a table object that is signalled once
// the body has returned, the thread's mutexes have been handed on and the
// thread's thread_local objects are destroyed. A waiter may unload the
// library whose code the thread ran as soon as the handle is signalled, so
// the signal comes from a key destructor: the C library runs those after
// every thread_local destructor, and it is code of this library.
// Priorities become nice values of the thread (SCHED_OTHER); raising one
// needs privilege that desktop users lack, and then the old value stays.
#include "platform/threads.h"
#include "platform/thread_priority.h"

#include <atomic>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/kernel_objects_internal.h"

namespace platform {
namespace {

constexpr size_t kKernelThreadNameLength = 15;

struct PriorityNice {
    ThreadPriority priority;
    int nice;
};
constexpr PriorityNice kPriorityNice[] = {
    {ThreadPriority::Idle, 19},        {ThreadPriority::Lowest, 10},  {ThreadPriority::BelowNormal, 5},
    {ThreadPriority::Normal, 0},       {ThreadPriority::AboveNormal, -5}, {ThreadPriority::Highest, -10},
    {ThreadPriority::TimeCritical, -20},
};

int niceOf(ThreadPriority priority) {
    for (const PriorityNice& p : kPriorityNice)
        if (p.priority == priority) return p.nice;
    return 0;
}

PriorityChange changePriority(pid_t tid, ThreadPriority priority) {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), niceOf(priority)) == 0) return PriorityChange::Applied;
    return errno == EPERM || errno == EACCES ? PriorityChange::Refused : PriorityChange::Failed;
}

bool applyPriority(pid_t tid, ThreadPriority priority) { return changePriority(tid, priority) != PriorityChange::Failed; }

struct ThreadStart {
    std::string name;
    std::function<uint32_t()> body;
    ThreadPriority priority;
    Handle self;  // keeps the thread object alive until the thread has ended
    std::shared_ptr<detail::ThreadState> state;
};

std::atomic<void (*)()> threadEndedHook{nullptr};

// Everything the thread allocated for itself is given back before its end is
// signalled: a waiter may check for leaks, or unload this library, as soon as
// it wakes, and the ending thread's own handle is the last of it.
void endThread(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    start->state->ended = true;
    Handle self = std::move(start->self);
    start.reset();
    detail::endThreadObject(std::move(self));
    if (void (*hook)() = threadEndedHook.load()) hook();
}

pthread_key_t endKey;
std::once_flag endKeyOnce;
// Read by the library's destructor on whichever thread unloads it.
std::atomic<bool> endKeyMade{false};

// Null when the key could not be made: the thread then signals its handle
// itself as it returns.
const pthread_key_t* threadEndKey() {
    std::call_once(endKeyOnce, [] { endKeyMade = pthread_key_create(&endKey, endThread) == 0; });
    return endKeyMade ? &endKey : nullptr;
}

// The key's destructor is code of this library: the key goes with it.
__attribute__((destructor)) void deleteThreadEndKey() {
    if (endKeyMade) pthread_key_delete(endKey);
}

void* threadMain(void* arg) {
    ThreadStart* start = static_cast<ThreadStart*>(arg);
    const pthread_key_t* endKey = threadEndKey();
    const bool endsWithKey = endKey != nullptr && pthread_setspecific(*endKey, start) == 0;
    pthread_setname_np(pthread_self(), start->name.substr(0, kKernelThreadNameLength).c_str());
    applyPriority(gettid(), start->priority);
    start->state->tid = gettid();
    start->state->tid.notify_all();
    uint32_t code = kThreadExitCodeException;
    try {
        code = start->body();
    } catch (...) {
    }
    start->body = nullptr;  // captures go before the handle says the thread ended
    start->state->exitCode = code;
    detail::abandonMutexesOfCurrentThread();
    if (!endsWithKey) endThread(start);
    return nullptr;
}

}  // namespace

namespace detail {
void setThreadEndedHookForTesting(void (*hook)()) { threadEndedHook = hook; }
}  // namespace detail

Handle createThread(std::string name, std::function<uint32_t()> body, ThreadPriority priority,
                    uint32_t* threadId) {
    if (!body) return {};
    auto state = std::make_shared<detail::ThreadState>();
    Handle handle = detail::createThreadObject(state);
    if (!handle) return {};
    auto start = std::make_unique<ThreadStart>();
    start->name = std::move(name);
    start->body = std::move(body);
    start->priority = priority;
    start->self = handle.duplicate();
    start->state = state;
    if (!start->self) return {};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, threadMain, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return {};
    start.release();
    if (threadId) {
        state->tid.wait(0);
        *threadId = static_cast<uint32_t>(state->tid.load());
    }
    return handle;
}

bool setThreadPriority(const Handle& thread, ThreadPriority priority) {
    if (thread.kind() != ObjectKind::Thread || !thread.data()->thread) return false;
    const detail::ThreadState& state = *thread.data()->thread;
    state.tid.wait(0);
    if (state.ended) return false;
    return applyPriority(state.tid, priority);
}

bool setCurrentThreadPriority(ThreadPriority priority) { return applyPriority(gettid(), priority); }

bool threadExitCode(const Handle& thread, uint32_t* exitCode) {
    if (thread.kind() != ObjectKind::Thread || !thread.data()->thread) return false;
    const detail::ThreadState& state = *thread.data()->thread;
    if (!state.ended) return false;
    if (exitCode) *exitCode = state.exitCode;
    return true;
}

ThreadPriorityStretch::ThreadPriorityStretch(ThreadPriority raised, ThreadPriority normal)
    : normal_(normal), change_(changePriority(gettid(), raised)) {}

ThreadPriorityStretch::~ThreadPriorityStretch() { restore(); }

void ThreadPriorityStretch::restore() {
    if (restored_) return;
    restored_ = true;
    // Lowering needs no right; after a refused raise the thread is where it was.
    if (change_ == PriorityChange::Applied) changePriority(gettid(), normal_);
}

ThreadPriority currentThreadPriority() {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    ThreadPriority best = ThreadPriority::Normal;
    int distance = 100;
    if (errno != 0) return best;
    for (const PriorityNice& p : kPriorityNice)
        if (std::abs(p.nice - nice) < distance) {
            distance = std::abs(p.nice - nice);
            best = p.priority;
        }
    return best;
}

uint32_t currentThreadId() { return static_cast<uint32_t>(gettid()); }
uint32_t currentProcessId() { return static_cast<uint32_t>(getpid()); }

}  // namespace platform
