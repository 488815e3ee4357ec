/*
 * Checks events, semaphores, mutexes, mappings, thread and process handles and prefixes by driving
 * the public calls and comparing what later waits and opens report. Tests inside one process use
 * helper threads. Tests across processes fork a child that reaches the objects by name and reports
 * through its exit code, which the parent collects with reap() or waitpid and checks. The prefix
 * tests start the program itself again, and a static object then does the helper's work before
 * main. Some tests build a std::string straight from ZQ_OBJECT_PREFIX, so the variable must be set
 * before they run.
 */
#include "platform/kernel_objects.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/critical_section.h"
#include "platform/kernel_objects_internal.h"
#include "platform/thread_priority.h"
#include "platform/threads.h"

namespace platform {
namespace {

constexpr uint32_t kPeerTimeoutMs = 10000;  // bound on every wait for another thread or process
// 209,715,200 bytes, so the last byte lies at offset 209,715,199.
constexpr uint64_t kBigMappingBytes = 200ull << 20;
// Only the presence of this variable matters: it turns a restarted copy of this program into the
// helper, and its value is not looked at.
constexpr char kHelperVariable[] = "ZQ_KERNEL_OBJECTS_TEST_HELPER";

// ---------------------------------------------------------------------------
// Child processes

// Waits for a child, killing it when it outlives kPeerTimeoutMs. Returns its
// exit code, or -signal.
int reap(pid_t pid) {
    // Polls in 10 ms steps, since a blocking waitpid could not enforce the limit. The count adds
    // up the sleeps rather than measuring time. -1000 (waitpid failed) and -2000 (child had to be
    // killed) lie outside both the exit codes 0 to 255 and the negated signal numbers, so a caller
    // can tell them apart.
    for (uint32_t waited = 0;; waited += 10) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // Without WUNTRACED, waitpid reports only children that ended, so one that did not exit
        // was ended by a signal. A child killed with SIGKILL gives -9.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        if (r < 0) return -1000;
        if (waited > kPeerTimeoutMs) {
            kill(pid, SIGKILL);
            // The child is collected after the kill too, so that it does not stay behind as a
            // zombie.
            waitpid(pid, &status, 0);
            return -2000;
        }
        usleep(10000);
    }
}

// Runs body in a forked child, which ends with body's result and never returns.
pid_t forkChild(const std::function<int()>& body) {
    pid_t pid = fork();
    // _exit skips the atexit handlers and static destructors inherited from the parent and does
    // not flush copied stdio buffers, so the child neither runs the parent's cleanup nor prints
    // its pending output again.
    if (pid == 0) _exit(body());
    return pid;
}

// A pipe for "ready" bytes from a child to the parent.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    void send(char c) const { EXPECT_EQ(write(fds[1], &c, 1), 1); }
    // Blocks until a byte arrives. 0 stands for a read that gave nothing, so senders use letters
    // as their messages.
    char receive() const {
        char c = 0;
        return read(fds[0], &c, 1) == 1 ? c : 0;
    }
};

// ---------------------------------------------------------------------------
// Waits

struct WaitCase {
    // Goes into SCOPED_TRACE, so a failure inside run() names its case.
    const char* name;
    std::function<void()> run;
};

// The value the body returns becomes the exit code that threadExitCode() reads once the handle is
// signalled.
Handle startThread(std::function<uint32_t()> body) { return createThread("test", std::move(body)); }

// The cases use unnamed objects held in locals, so none depends on what an earlier one left. A
// failing ASSERT returns only from the lambda of its case, and the loop goes on with the next one.
TEST(KernelObjectsTest, WaitCases) {
    const WaitCase cases[] = {
        {"auto-reset set without waiter satisfies exactly one wait",
         [] {
             Handle e = createEvent(false, false);
             ASSERT_TRUE(setEvent(e));
             ASSERT_TRUE(setEvent(e));  // still one: an event is no counter
             EXPECT_EQ(waitOne(e, 0), kWaitObject0);
             EXPECT_EQ(waitOne(e, 0), kWaitTimeout);
         }},
        {"manual reset stays set until reset",
         [] {
             Handle e = createEvent(true, true);
             EXPECT_EQ(waitOne(e, 0), kWaitObject0);
             EXPECT_EQ(waitOne(e, 0), kWaitObject0);
             ASSERT_TRUE(resetEvent(e));
             EXPECT_EQ(waitOne(e, 0), kWaitTimeout);
         }},
        {"wait-any takes the lowest signalled index and consumes only it",
         [] {
             Handle idle = createEvent(false, false);
             Handle s = createSemaphore(1, 5);
             Handle e = createEvent(false, true);
             // Index 1 wins although the event at index 2 is signalled as well. That takes the
             // semaphore from 1 to 0 and leaves the event set, so the second call returns index 2
             // and the third finds nothing.
             EXPECT_EQ(waitAny({&idle, &s, &e}, 0), kWaitObject0 + 1);
             EXPECT_EQ(waitAny({&idle, &s, &e}, 0), kWaitObject0 + 2);
             EXPECT_EQ(waitAny({&idle, &s, &e}, 0), kWaitTimeout);
         }},
        {"wait-any over 64 objects, more fail",
         [] {
             std::vector<Handle> events;
             std::vector<const Handle*> all;
             // 65 events: one more than a wait accepts, so the same list serves both the largest
             // legal call and the one that fails.
             for (size_t i = 0; i < kMaxWaitObjects + 1; ++i) events.push_back(createEvent(true, false));
             for (Handle& h : events) all.push_back(&h);
             // Index 63 is the last one a full wait can report. It is set before 40, so the result
             // shows that the order of the list counts and not the order of the sets.
             setEvent(events[63]);
             setEvent(events[40]);
             std::span<const Handle* const> span(all);
             EXPECT_EQ(waitAny(span.first(kMaxWaitObjects), 0), kWaitObject0 + 40);
             // 65 handles fail although two of them are signalled, and so does an empty list: the
             // count is refused whatever the state of the objects.
             EXPECT_EQ(waitAny(span, 0), kWaitFailed);
             EXPECT_EQ(waitAny(span.first(0), 0), kWaitFailed);
         }},
        {"semaphore at its maximum refuses a release and keeps its count",
         [] {
             Handle s = createSemaphore(1, 2);
             int32_t previous = -1;
             // The count goes from 1 to 2, its maximum, and previous receives the value before the
             // release. The next two releases, one too many and one of 0, must change nothing,
             // which the three waits then prove: two succeed and the third times out.
             ASSERT_TRUE(releaseSemaphore(s, 1, &previous));
             EXPECT_EQ(previous, 1);
             EXPECT_FALSE(releaseSemaphore(s, 1, &previous));
             EXPECT_FALSE(releaseSemaphore(s, 0));
             EXPECT_EQ(waitOne(s, 0), kWaitObject0);
             EXPECT_EQ(waitOne(s, 0), kWaitObject0);
             EXPECT_EQ(waitOne(s, 0), kWaitTimeout);
             // The count is 0 here, and a release of 3 would pass the maximum of 2. It is refused
             // as a whole instead of being cut down to 2.
             EXPECT_FALSE(releaseSemaphore(s, 3));
             EXPECT_FALSE(createSemaphore(3, 2));
             EXPECT_FALSE(createSemaphore(0, 0));
         }},
        {"mutex of a thread that ended is handed over as abandoned, once",
         [] {
             Handle m = createMutex(false);
             // The thread ends without releasing the mutex and returns the result of its wait, so
             // the exit code proves that it really owned the mutex when it ended.
             Handle t = startThread([&m] { return waitOne(m, 0); });
             ASSERT_EQ(waitOne(t, kPeerTimeoutMs), kWaitObject0);
             uint32_t code = 99;
             ASSERT_TRUE(threadExitCode(t, &code));
             ASSERT_EQ(code, kWaitObject0);
             EXPECT_EQ(waitOne(m, kPeerTimeoutMs), kWaitAbandoned0);
             EXPECT_TRUE(releaseMutex(m));
             // The same thread takes the mutex again and gets the plain result: the abandonment is
             // reported to one waiter and is not a lasting state.
             EXPECT_EQ(waitOne(m, 0), kWaitObject0);
             EXPECT_TRUE(releaseMutex(m));
         }},
        {"mutex of a plain std::thread that ended is abandoned too",
         [] {
             Handle m = createMutex(false);
             // This thread does not go through createThread, so the hand-over must also work for
             // threads the platform code did not start.
             std::thread([&m] { waitOne(m, 0); }).join();
             EXPECT_EQ(waitOne(m, kPeerTimeoutMs), kWaitAbandoned0);
             EXPECT_TRUE(releaseMutex(m));
         }},
        {"a waiting thread gets an abandoned mutex at its index",
         [] {
             Handle ownerReady = createEvent(true, false);
             Handle ownerGo = createEvent(true, false);
             Handle m = createMutex(false);
             Handle t = startThread([&] {
                 waitOne(m, 0);
                 setEvent(ownerReady);
                 waitOne(ownerGo, kPeerTimeoutMs);
                 return 0u;
             });
             // The owner must hold the mutex before the poll below. Without this step the poll
             // could take the free mutex itself instead of timing out.
             ASSERT_EQ(waitOne(ownerReady, kPeerTimeoutMs), kWaitObject0);
             Handle idle = createEvent(false, false);
             EXPECT_EQ(waitAny({&idle, &m}, 0), kWaitTimeout);
             setEvent(ownerGo);
             // The owner returns with the mutex still held, and the result carries the index in
             // the abandoned range: 0x80 + 1 = 0x81.
             EXPECT_EQ(waitAny({&idle, &m}, kPeerTimeoutMs), kWaitAbandoned0 + 1);
             EXPECT_TRUE(releaseMutex(m));
         }},
        {"time-out 0 polls, a short time-out expires",
         [] {
             Handle e = createEvent(false, false);
             EXPECT_EQ(waitOne(e, 0), kWaitTimeout);
             EXPECT_EQ(waitOne(e, 20), kWaitTimeout);
         }},
        {"a set from another thread wakes an endless wait",
         [] {
             Handle e = createEvent(false, false);
             // The set may come before or after the wait begins. An auto-reset event stays set
             // until a wait consumes it, so the test passes in either order.
             Handle t = startThread([&e] { return setEvent(e) ? 0u : 1u; });
             EXPECT_EQ(waitOne(e, kInfinite), kWaitObject0);
             EXPECT_EQ(waitOne(t, kPeerTimeoutMs), kWaitObject0);
         }},
        {"wait-all consumes all or nothing",
         [] {
             Handle a = createEvent(false, true);
             Handle b = createEvent(false, false);
             Handle s = createSemaphore(1, 1);
             EXPECT_EQ(waitAll({&a, &b, &s}, 0), kWaitTimeout);
             EXPECT_EQ(waitOne(a, 0), kWaitObject0);  // still set: nothing was taken
             // The wait above consumed the event, so it is set again. With b set and the semaphore
             // still at 1, the next wait-all can take the three together, and the wait-any after
             // it shows that none was left signalled.
             setEvent(a);
             setEvent(b);
             EXPECT_EQ(waitAll({&a, &b, &s}, 0), kWaitObject0);
             EXPECT_EQ(waitAny({&a, &b, &s}, 0), kWaitTimeout);
             // A second handle is enough to trigger the failure: what counts is that both refer to
             // one object, not that the same Handle is passed twice.
             Handle again = a.duplicate();
             setEvent(a);
             EXPECT_EQ(waitAll({&a, &again}, 0), kWaitFailed);
         }},
        {"wait-all waits for the last object from another thread",
         [] {
             Handle a = createEvent(true, true);
             Handle b = createEvent(true, false);
             Handle t = startThread([&b] { return setEvent(b) ? 0u : 1u; });
             EXPECT_EQ(waitAll({&a, &b}, kPeerTimeoutMs), kWaitObject0);
         }},
        {"bad handles fail",
         [] {
             Handle none;
             // A valid handle, but of a kind that can be neither waited on nor set, unlike the
             // empty handle above it.
             Handle mapping = createFileMapping(4096);
             Handle e = createEvent(true, true);
             EXPECT_EQ(waitOne(none, 0), kWaitFailed);
             EXPECT_EQ(waitOne(mapping, 0), kWaitFailed);
             // The null entry fails the whole call, although the event at index 0 is signalled and
             // could have satisfied it.
             EXPECT_EQ(waitAny({&e, nullptr}, 0), kWaitFailed);
             EXPECT_FALSE(setEvent(mapping));
             EXPECT_FALSE(releaseMutex(e));
         }},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// More sleepers than a wait can tell apart by object (their objects share
// wake-ups): each is woken for its own event and consumes only that one.
TEST(KernelObjectsTest, ManySleepersEachTakeTheirOwnEvent) {
    constexpr int kSleepers = 200;
    Handle never = createEvent(true, false);
    std::vector<Handle> events;
    for (int i = 0; i < kSleepers; ++i) events.push_back(createEvent(false, false));
    // Sized before the threads start: each thread writes only its own element, and the vector does
    // not move while they run. The initial kWaitFailed makes a missing result show up.
    std::vector<uint32_t> results(kSleepers, kWaitFailed);
    std::atomic<int> started{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < kSleepers; ++i)
        sleepers.emplace_back([&, i] {
            // Counted before the wait begins, so a thread may still be on its way into waitAny
            // when its event is set. The event keeps the signal until then.
            ++started;
            results[i] = waitAny({&never, &events[i]}, kPeerTimeoutMs * 3);
        });
    while (started < kSleepers) std::this_thread::yield();
    // The last event is set first, so the wake-ups do not simply follow the order in which the
    // threads were started.
    for (int i = kSleepers - 1; i >= 0; --i) ASSERT_TRUE(setEvent(events[i]));
    for (std::thread& t : sleepers) t.join();
    for (int i = 0; i < kSleepers; ++i) EXPECT_EQ(results[i], kWaitObject0 + 1) << i;
    for (const Handle& e : events) EXPECT_EQ(waitOne(e, 0), kWaitTimeout);
}

TEST(KernelObjectsTest, MutexIsRecursiveAndOwned) {
    // The creation counts as the first acquisition and the wait below as the second. Two releases
    // therefore succeed, and the third finds the mutex no longer owned.
    Handle m = createMutex(true);
    ASSERT_TRUE(m);
    EXPECT_EQ(waitOne(m, 0), kWaitObject0);
    Handle t = startThread([&m] {
        // The exit code gathers both checks: bit 1 for a poll that did not time out, bit 2 for a
        // release accepted from a thread that is not the owner. 0 means both behaved.
        uint32_t result = waitOne(m, 0) == kWaitTimeout ? 0 : 1;
        if (releaseMutex(m)) result |= 2;  // not the owner
        return result;
    });
    ASSERT_EQ(waitOne(t, kPeerTimeoutMs), kWaitObject0);
    uint32_t code = 99;
    ASSERT_TRUE(threadExitCode(t, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(releaseMutex(m));
    EXPECT_TRUE(releaseMutex(m));
    EXPECT_FALSE(releaseMutex(m));
    // A different thread can take the mutex only if both acquisitions were really undone. Code 1
    // means it could not take it, code 2 that it could not release it.
    Handle other = startThread([&m] {
        if (waitOne(m, 0) != kWaitObject0) return 1u;
        return releaseMutex(m) ? 0u : 2u;
    });
    ASSERT_EQ(waitOne(other, kPeerTimeoutMs), kWaitObject0);
    ASSERT_TRUE(threadExitCode(other, &code));
    EXPECT_EQ(code, 0u);
}

TEST(KernelObjectsTest, Names) {
    CreateInfo info;
    // Preset to the opposite value, so the check proves that the create function writes false and
    // does not merely leave the field alone.
    info.alreadyExisted = true;
    Handle first = createEvent(false, false, "Global\\Named", &info);
    ASSERT_TRUE(first);
    EXPECT_FALSE(info.alreadyExisted);
    Handle second = createEvent(true, true, "Named", &info);  // "Global\" names the same object
    ASSERT_TRUE(second);
    EXPECT_TRUE(info.alreadyExisted);
    EXPECT_EQ(waitOne(second, 0), kWaitTimeout);  // the first creation's state holds
    setEvent(second);
    EXPECT_EQ(waitOne(first, 0), kWaitObject0);
    EXPECT_EQ(waitOne(second, 0), kWaitTimeout);  // and it is auto-reset

    EXPECT_FALSE(openEvent("Missing"));
    // A name belongs to one kind of object. While the event holds it, creating or opening another
    // kind under it gives an invalid handle, and fileMappingExists() does not count the event as a
    // mapping.
    EXPECT_FALSE(createSemaphore(0, 1, "Named"));
    EXPECT_FALSE(createMutex(false, "Named"));
    EXPECT_FALSE(createFileMapping(4096, "Named"));
    EXPECT_FALSE(openSemaphore("Named"));
    EXPECT_FALSE(openFileMapping("Named"));
    EXPECT_FALSE(fileMappingExists("Named"));
    EXPECT_FALSE(createEvent(false, false, std::string(300, 'x')));

    Handle opened = openEvent("Local\\Named");
    ASSERT_TRUE(opened);
    // Every handle of one object has its identity; other objects differ.
    EXPECT_EQ(objectId(opened), objectId(first));
    EXPECT_EQ(objectId(first.duplicate()), objectId(second));
    // The temporary event lives until the end of the statement while first is still open, so two
    // live objects are compared.
    EXPECT_NE(objectId(first), objectId(createEvent(false, false)));
    EXPECT_EQ(objectId(Handle()), 0u);
    first.close();
    second.close();
    // Of the three lasting handles only opened is left, and it keeps the name. The temporary
    // handle made here closes at the end of the statement and does not prolong it.
    EXPECT_TRUE(openEvent("Named"));
    opened.close();
    EXPECT_FALSE(openEvent("Named"));  // last handle closed: the name is gone
    Handle fresh = createEvent(false, false, "Named", &info);
    EXPECT_FALSE(info.alreadyExisted);

    Handle s = createSemaphore(0, 3, "Sem");
    // Asks for an initial count of 3, but the existing semaphore keeps its 0, so the wait below
    // times out.
    Handle s2 = createSemaphore(3, 3, "Sem", &info);
    EXPECT_TRUE(info.alreadyExisted);
    EXPECT_EQ(waitOne(s2, 0), kWaitTimeout);
    Handle m = createMutex(true, "Mtx");
    Handle m2 = createMutex(true, "Mtx", &info);
    EXPECT_TRUE(info.alreadyExisted);
    // Ownership belongs to the thread, not to the handle, so a mutex taken through m can be
    // released through m2.
    EXPECT_TRUE(releaseMutex(m2));
    EXPECT_FALSE(releaseMutex(m2));  // the second create did not take it again

    std::string prefix = std::getenv("ZQ_OBJECT_PREFIX");
    EXPECT_EQ(objectName("Global\\ZQTRACKIN"), prefix + "ZQTRACKIN");
}

TEST(KernelObjectsTest, ThreadHandles) {
    // Holds the thread inside its body, so the checks before setEvent see a running thread: no
    // exit code yet, and a poll that times out.
    Handle go = createEvent(true, false);
    uint32_t tid = 0;
    Handle t = createThread(
        "a-thread-name-longer-than-fifteen", [&go] { return waitOne(go, kPeerTimeoutMs) == kWaitObject0 ? 7u : 8u; },
        ThreadPriority::TimeCritical, &tid);
    ASSERT_TRUE(t);
    EXPECT_NE(tid, 0u);
    EXPECT_NE(tid, currentThreadId());
    uint32_t code = 0;
    EXPECT_FALSE(threadExitCode(t, &code));
    EXPECT_EQ(waitOne(t, 0), kWaitTimeout);
    EXPECT_TRUE(setThreadPriority(t, ThreadPriority::Highest));  // best effort, never refused
    setEvent(go);
    Handle copy = t.duplicate();
    EXPECT_EQ(waitOne(t, kPeerTimeoutMs), kWaitObject0);
    // Unlike an auto-reset event, a thread's end is not consumed: further waits succeed, also
    // through the duplicate.
    EXPECT_EQ(waitOne(t, 0), kWaitObject0);
    EXPECT_EQ(waitOne(copy, 0), kWaitObject0);
    ASSERT_TRUE(threadExitCode(copy, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_FALSE(setThreadPriority(t, ThreadPriority::Normal));

    // The exception must become an exit code instead of ending the process. The return type is
    // spelled out because a body that only throws would be deduced as void and not fit
    // startThread.
    Handle thrower = startThread([]() -> uint32_t { throw std::runtime_error("body failed"); });
    ASSERT_EQ(waitOne(thrower, kPeerTimeoutMs), kWaitObject0);
    ASSERT_TRUE(threadExitCode(thrower, &code));
    EXPECT_EQ(code, kThreadExitCodeException);
    EXPECT_TRUE(setCurrentThreadPriority(ThreadPriority::Normal));
}

// A waiter woken by a thread's end may at once look for leaks (as a fuzzer
// does after each input) or unload the library: by then the ending thread has
// given back its own handle of itself. The hook runs on the ending thread
// just after the signal, where an early signal would still show two holders.
std::atomic<const Handle*> g_endingThread{nullptr};
// Limits the hook to the thread under test, as other threads of createThread may end while it is
// installed.
std::atomic<uint32_t> g_endingThreadId{0};
std::atomic<uint32_t> g_holdersAtEnd{0};
std::atomic<bool> g_endHookRan{false};

TEST(KernelObjectsTest, AnEndedThreadHoldsNoHandleOfItselfOnceItsEndIsSignalled) {
    // The hook is a plain function pointer and cannot capture anything, which is why the test
    // hands its data over in globals.
    detail::setThreadEndedHookForTesting([] {
        if (currentThreadId() != g_endingThreadId) return;
        // The exchange claims the pointer, so a round's handle is examined at most once.
        if (const Handle* watched = g_endingThread.exchange(nullptr)) {
            g_holdersAtEnd = detail::holderCountForTesting(*watched);
            // Stored after the count, so the test reads a finished g_holdersAtEnd once it sees
            // this flag.
            g_endHookRan = true;
        }
    });
    for (int round = 0; round < 20; ++round) {
        Handle go = createEvent(true, false);
        uint32_t tid = 0;
        Handle t = createThread(
            "ending", [&go] { return waitOne(go, kPeerTimeoutMs) == kWaitObject0 ? 0u : 1u; },
            ThreadPriority::Normal, &tid);
        ASSERT_TRUE(t);
        // The globals are filled in while the thread is still blocked on go. Setting the event
        // first could let the thread end before the hook knows what to look for.
        g_endingThreadId = tid;
        g_endHookRan = false;
        g_endingThread = &t;
        setEvent(go);
        ASSERT_EQ(waitOne(t, kPeerTimeoutMs), kWaitObject0);
        EXPECT_EQ(detail::holderCountForTesting(t), 1u) << "round " << round;
        // The signal comes before the hook, so the wait above can return while the hook has yet to
        // run. Polling for the flag also keeps t alive until the hook has read it.
        for (uint32_t waited = 0; !g_endHookRan && waited < kPeerTimeoutMs; waited += 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(g_endHookRan);
        EXPECT_EQ(g_holdersAtEnd.load(), 1u) << "round " << round;
        uint32_t code = 1;
        ASSERT_TRUE(threadExitCode(t, &code));
        EXPECT_EQ(code, 0u);
    }
    // Removed again, so threads of later tests do not run it.
    detail::setThreadEndedHookForTesting(nullptr);
}

// A stretch at a raised priority ends back at the normal one; where the
// process may not raise it (a user without the right), the raise is refused,
// the thread keeps its priority, and nothing fails.
TEST(KernelObjectsTest, APriorityStretchRaisesAndPutsTheThreadBack) {
    std::atomic<int> failures{0};
    // Starts as Failed, so the check after the wait also catches a thread that never stored a
    // result.
    PriorityChange change = PriorityChange::Failed;
    Handle t = createThread(
        "stretch",
        [&] {
            const auto expect = [&](bool ok) { failures += ok ? 0 : 1; };
            expect(currentThreadPriority() == ThreadPriority::Normal);
            ThreadPriorityStretch stretch(ThreadPriority::TimeCritical, ThreadPriority::Normal);
            change = stretch.change();
            // Either outcome is accepted, as the right to raise depends on the user running the
            // test. The priority must match whichever result was reported.
            expect(currentThreadPriority() ==
                   (change == PriorityChange::Applied ? ThreadPriority::TimeCritical : ThreadPriority::Normal));
            stretch.restore();
            expect(currentThreadPriority() == ThreadPriority::Normal);
            // A second restore must leave the thread at Normal, so calling it early and again
            // later does no harm.
            stretch.restore();
            expect(currentThreadPriority() == ThreadPriority::Normal);
            return 0u;
        },
        ThreadPriority::Normal);
    ASSERT_TRUE(t);
    ASSERT_EQ(waitOne(t, kPeerTimeoutMs), kWaitObject0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_NE(change, PriorityChange::Failed);

    // A child that gives up the right (as root: becomes "nobody").
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
        // Each check has its own bit, so the exit status shows which ones failed: 12, for example,
        // means both checks inside the stretch. 2 is kept for a failed setuid.
        int code = 0;
        {
            ThreadPriorityStretch stretch(ThreadPriority::TimeCritical, ThreadPriority::Normal);
            if (stretch.change() != PriorityChange::Refused) code |= 4;
            if (currentThreadPriority() != ThreadPriority::Normal) code |= 8;
        }
        // The stretch ended with the block above, so this looks at the priority its destructor
        // leaves behind.
        if (currentThreadPriority() != ThreadPriority::Normal) code |= 16;
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A waiter may unload the library whose code a thread ran as soon as the
// thread's handle is signalled: its thread_local objects must be gone by then.
std::atomic<bool> threadLocalDestroyed{false};
// The sleep makes the destructor slow on purpose. A handle signalled before the destructor
// finished would let the waiter read the flag while it is still false.
struct SlowThreadLocal {
    bool used = false;
    ~SlowThreadLocal() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        threadLocalDestroyed = true;
    }
};
thread_local SlowThreadLocal slowThreadLocal;

TEST(KernelObjectsTest, AThreadHandleIsSignalledOnlyAfterTheThreadLocalObjectsAreDestroyed) {
    Handle t = startThread([] {
        // The object is set up for a thread only when that thread uses it. Without this write
        // there would be no destructor to run at its end.
        slowThreadLocal.used = true;
        return 3u;
    });
    ASSERT_EQ(waitOne(t, kPeerTimeoutMs), kWaitObject0);
    EXPECT_TRUE(threadLocalDestroyed);
    uint32_t code = 0;
    ASSERT_TRUE(threadExitCode(t, &code));
    EXPECT_EQ(code, 3u);
}

TEST(KernelObjectsTest, CriticalSectionIsRecursive) {
    CriticalSection cs;
    cs.enter();
    EXPECT_TRUE(cs.tryEnter());
    Handle t = startThread([&cs] {
        // The section is held twice by the main thread, so the attempt must fail and give code 0.
        // Should it succeed, the thread leaves again before reporting 1.
        if (!cs.tryEnter()) return 0u;
        cs.leave();
        return 1u;
    });
    ASSERT_EQ(waitOne(t, kPeerTimeoutMs), kWaitObject0);
    uint32_t code = 9;
    threadExitCode(t, &code);
    EXPECT_EQ(code, 0u);
    // One leave for enter() and one for the nested tryEnter().
    cs.leave();
    cs.leave();
    EXPECT_TRUE(cs.tryEnter());
    cs.leave();
}

// ---------------------------------------------------------------------------
// Mappings

TEST(KernelObjectsTest, MappingViews) {
    // 12,388 bytes, not a whole number of pages, so the size checks show that the exact size is
    // kept and not rounded up.
    Handle m = createFileMapping(3 * 4096 + 100, "Ring");
    ASSERT_TRUE(m);
    EXPECT_TRUE(fileMappingExists("Global\\Ring"));
    EXPECT_EQ(fileMappingSize(m), 3u * 4096 + 100);
    MappedView whole = MappedView::map(m);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole.size(), 3u * 4096 + 100);
    const auto* bytes = static_cast<const unsigned char*>(whole.data());
    for (size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;  // zero-filled

    // Covers offsets 4106 to 4155. The checks below look at both edges and at the byte on either
    // side, through the other view, which must show the same memory.
    MappedView part = MappedView::map(m, 4096 + 10, 50);  // offset off a page boundary
    ASSERT_TRUE(part);
    std::memset(part.data(), 0x5A, part.size());
    EXPECT_EQ(bytes[4096 + 9], 0);
    EXPECT_EQ(bytes[4096 + 10], 0x5A);
    EXPECT_EQ(bytes[4096 + 59], 0x5A);
    EXPECT_EQ(bytes[4096 + 60], 0);
    // An offset equal to the size leaves nothing to map. The next call asks for bytes up to 16,384
    // of 12,388, and is refused rather than shortened.
    EXPECT_FALSE(MappedView::map(m, 3 * 4096 + 100));
    EXPECT_FALSE(MappedView::map(m, 4096, 3 * 4096));

    // A view keeps the mapping alive after its handles are closed.
    m.close();
    EXPECT_TRUE(fileMappingExists("Ring"));
    Handle again = openFileMapping("Ring");
    ASSERT_TRUE(again);
    // With length 0 the view runs to the end of the mapping, 8,282 bytes from offset 4106.
    MappedView tail = MappedView::map(again, 4096 + 10);
    EXPECT_EQ(static_cast<unsigned char*>(tail.data())[0], 0x5A);
    again.close();
    // After again is closed, only the three views hold the mapping. The name must be gone once the
    // last of them is unmapped.
    tail.unmap();
    part.unmap();
    whole.unmap();
    EXPECT_FALSE(fileMappingExists("Ring"));
    EXPECT_FALSE(createFileMapping(0, "Empty"));
}

// Big mappings in /dev/shm and, as on a machine whose /dev/shm is small, in
// the fallback folder; a second process sees the writes at the end.
TEST(KernelObjectsTest, BigMappingSharedWithChild) {
    // With UINT64_MAX no file is larger than the limit, with 0 each non-empty one is. The handle
    // and view close at the end of a round, so the second round creates "Big" anew in the other
    // place.
    for (uint64_t shmLimit : {UINT64_MAX, uint64_t{0}}) {
        SCOPED_TRACE(shmLimit ? "in /dev/shm" : "in the fallback folder");
        detail::setShmMappingLimitForTesting(shmLimit);
        Handle m = createFileMapping(kBigMappingBytes, "Big");
        ASSERT_TRUE(m);
        MappedView view = MappedView::map(m);
        ASSERT_TRUE(view);
        auto* bytes = static_cast<unsigned char*>(view.data());
        bytes[kBigMappingBytes - 1] = 0xA5;
        pid_t child = forkChild([] {
            Handle opened = openFileMapping("Big");
            if (!opened || fileMappingSize(opened) != kBigMappingBytes) return 1;
            // Maps just the last 4096 bytes: index 4095 is the byte the parent wrote, and 4094 is
            // where the child puts its answer.
            MappedView end = MappedView::map(opened, kBigMappingBytes - 4096);
            if (!end || end.size() != 4096) return 2;
            auto* tail = static_cast<unsigned char*>(end.data());
            if (tail[4095] != 0xA5 || tail[0] != 0) return 3;
            tail[4094] = 0x3C;
            return 0;
        });
        EXPECT_EQ(reap(child), 0);
        EXPECT_EQ(bytes[kBigMappingBytes - 2], 0x3C);
    }
    // Puts back the limit without effect for the tests that follow.
    detail::setShmMappingLimitForTesting(UINT64_MAX);
}

// ---------------------------------------------------------------------------
// Across processes

TEST(KernelObjectsTest, ChildSharesEventMappingAndSemaphore) {
    Handle event = createEvent(false, false, "Go");
    Handle sem = createSemaphore(0, 10, "Count");
    Handle mapping = createFileMapping(4096, "Shared");
    MappedView view = MappedView::map(mapping);
    ASSERT_TRUE(event && sem && view);
    // Volatile, because another process changes these bytes and the compiler must really read them
    // each time.
    auto* bytes = static_cast<volatile unsigned char*>(view.data());
    bytes[0] = 0x11;
    // The exit codes 1 to 5 name the step that failed. The objects exist before the fork, so the
    // child finds them by name without waiting.
    pid_t child = forkChild([] {
        CreateInfo info;
        Handle e = createEvent(false, false, "Go", &info);
        Handle s = openSemaphore("Count");
        Handle m = openFileMapping("Shared");
        if (!e || !info.alreadyExisted || !s || !m) return 1;
        MappedView v = MappedView::map(m);
        auto* b = static_cast<volatile unsigned char*>(v.data());
        if (b[0] != 0x11) return 2;
        b[1] = 0x22;
        // Released after b[1] is written: the parent reads that byte only once its waits have
        // succeeded. The 2 counts satisfy the parent's two waits.
        if (!releaseSemaphore(s, 2)) return 3;
        if (waitOne(e, kPeerTimeoutMs) != kWaitObject0) return 4;
        return b[2] == 0x33 ? 0 : 5;
    });
    EXPECT_EQ(waitOne(sem, kPeerTimeoutMs), kWaitObject0);
    EXPECT_EQ(waitOne(sem, kPeerTimeoutMs), kWaitObject0);
    EXPECT_EQ(bytes[1], 0x22);
    // Written before the set, since the child reads this byte as soon as its wait on the event
    // returns.
    bytes[2] = 0x33;
    setEvent(event);
    EXPECT_EQ(reap(child), 0);
    EXPECT_EQ(waitOne(event, 0), kWaitTimeout);  // the child took the one set
}

TEST(KernelObjectsTest, KilledHolderTakesItsNamesAlong) {
    Pipe ready;
    pid_t child = forkChild([&ready] {
        Handle guard = createEvent(true, false, "Global\\Guard");
        Handle mapping = createFileMapping(1 << 20, "Block");
        Handle mutex = createMutex(true, "Owned");
        ready.send(guard && mapping && mutex ? 'r' : 'x');
        // Keeps the child alive with its handles open until the signal kills it, so no destructor
        // gets to close them.
        pause();
        return 0;
    });
    ASSERT_EQ(ready.receive(), 'r');
    EXPECT_TRUE(fileMappingExists("Block"));
    Handle mutex = openMutex("Owned");
    ASSERT_TRUE(mutex);
    EXPECT_EQ(waitOne(mutex, 0), kWaitTimeout);
    {
        // Closed again by the end of the block: a handle still open here would keep "Guard" alive
        // after the child's death.
        Handle peek = openEvent("Guard");
        EXPECT_TRUE(peek);
    }
    kill(child, SIGKILL);
    EXPECT_EQ(reap(child), -SIGKILL);

    // The mutex itself survives, as this process holds a handle to it. Its owner died, so the next
    // wait gets it as abandoned.
    EXPECT_EQ(waitOne(mutex, kPeerTimeoutMs), kWaitAbandoned0);
    EXPECT_TRUE(releaseMutex(mutex));
    EXPECT_FALSE(openEvent("Guard"));
    EXPECT_FALSE(fileMappingExists("Block"));
    CreateInfo info;
    info.alreadyExisted = true;
    Handle fresh = createEvent(true, false, "Global\\Guard", &info);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(info.alreadyExisted);
    EXPECT_EQ(waitOne(fresh, 0), kWaitTimeout);
}

// Children killed at random points, often inside the table lock: the table
// stays usable and nothing of theirs stays behind.
TEST(KernelObjectsTest, ChildKilledMidOperationLeavesTableUsable) {
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        Pipe ready;
        pid_t child = forkChild([&ready] {
            ready.send('r');
            // The handles close at the end of each turn, so the loop keeps creating and removing
            // the three objects, and the mutex goes while still owned.
            for (;;) {
                Handle e = createEvent(false, false, "Busy");
                Handle m = createMutex(true, "BusyMutex");
                setEvent(e);
                waitOne(e, 0);
                Handle map = createFileMapping(8192, "BusyMap");
            }
            // Not reached, but it gives the lambda the int result that forkChild needs.
            return 0;
        });
        ASSERT_EQ(ready.receive(), 'r');
        // Moves the kill from 1.0 ms in the first round to 7.3 ms in the last, so that it hits
        // different points of the loop.
        usleep(static_cast<useconds_t>(1000 + round * 700));
        kill(child, SIGKILL);
        ASSERT_EQ(reap(child), -SIGKILL);
        EXPECT_FALSE(openEvent("Busy"));
        EXPECT_FALSE(fileMappingExists("BusyMap"));
        Handle m = createMutex(false, "BusyMutex");
        ASSERT_TRUE(m);
        uint32_t r = waitOne(m, kPeerTimeoutMs);
        // Either result is accepted. What matters is that the wait ends and the mutex can be used.
        EXPECT_TRUE(r == kWaitObject0 || r == kWaitAbandoned0) << r;
        EXPECT_TRUE(releaseMutex(m));
    }
}

TEST(KernelObjectsTest, ProcessHandleSignalledWhenChildEnds) {
    Pipe release;
    pid_t child = forkChild([&release] {
        char c = 0;
        return read(release.fds[0], &c, 1) == 1 ? 0 : 1;
    });
    Handle process = openProcess(static_cast<uint32_t>(child));
    ASSERT_TRUE(process);
    EXPECT_EQ(process.kind(), ObjectKind::Process);
    EXPECT_EQ(waitOne(process, 0), kWaitTimeout);
    release.send('g');
    // The child has ended but is not yet collected by reap(), so the end must be noticed without
    // the parent's waitpid.
    EXPECT_EQ(waitOne(process, kPeerTimeoutMs), kWaitObject0);
    EXPECT_EQ(waitOne(process, 0), kWaitObject0);
    EXPECT_EQ(reap(child), 0);
    // Once reap() has collected the child, its pid no longer names a process, and opening it
    // fails.
    EXPECT_FALSE(openProcess(static_cast<uint32_t>(child)));

    Handle self = currentProcessHandle();
    ASSERT_TRUE(self);
    EXPECT_EQ(waitOne(self, 0), kWaitTimeout);
}

// ---------------------------------------------------------------------------
// Prefixes: this program started again with another ZQ_OBJECT_PREFIX runs the
// helper below before main.

std::string tablePathFor(const std::string& prefix) { return "/dev/shm/zqk." + prefix + ".v2.table"; }

// In a normal run the constructor returns at once. In a restarted copy it does the helper's work
// and exits, so main and the tests are never reached there.
struct PrefixHelper {
    PrefixHelper() {
        const char* mode = std::getenv(kHelperVariable);
        if (!mode) return;
        // Create the shared name, report whether it existed, hold it until
        // the parent closes our input, then exit normally.
        CreateInfo info;
        // 3 remains if the answer could not be written. Otherwise 0 means the parent closed the
        // input, and 2 that the read gave anything else.
        int code = 3;
        {
            Handle h = createEvent(true, false, "Shared", &info);
            // 'x' for no handle, 'e' for a name that already existed, 'n' for a new object.
            char answer = !h ? 'x' : info.alreadyExisted ? 'e' : 'n';
            if (write(STDOUT_FILENO, &answer, 1) == 1) {
                char c = 0;
                code = read(STDIN_FILENO, &c, 1) == 0 ? 0 : 2;
            }
        }
        // The handle is already closed by the block above. Unlike _exit, std::exit runs the exit
        // handlers and static destructors, which makes this the normal exit whose cleanup the
        // parent checks.
        std::exit(code);
    }
};
const PrefixHelper g_prefixHelper;

TEST(KernelObjectsTest, DifferentPrefixesDoNotMeet) {
    const std::string base = std::getenv("ZQ_OBJECT_PREFIX");
    // A third "Shared", under this program's own prefix, held throughout so that the last check
    // can find it again.
    Handle mine = createEvent(true, false, "Shared");
    ASSERT_TRUE(mine);
    struct Child {
        std::string prefix;
        pid_t pid = -1;
        int toChild = -1;
        int fromChild = -1;
    };
    std::array<Child, 2> children{Child{base + "iso_a_"}, Child{base + "iso_b_"}};
    for (Child& c : children) {
        int in[2], out[2];
        // Close-on-exec matters here: a helper that inherited a write end of an input pipe would
        // keep that pipe open, and the parent's close would not be seen as the end of input.
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        c.pid = fork();
        if (c.pid == 0) {
            // The copies made by dup2 do not carry the close-on-exec flag, so the helper keeps
            // them as its standard input and output.
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            setenv("ZQ_OBJECT_PREFIX", c.prefix.c_str(), 1);
            setenv(kHelperVariable, "1", 1);
            // Starts the same program again, so the helper reads its prefix from the new
            // environment and shares no state of the parent's memory. The exit code 127 below is
            // reached only when this fails.
            execl("/proc/self/exe", "kernel_objects_helper", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        c.toChild = in[1];
        c.fromChild = out[0];
    }
    // Both answer while both hold their "Shared": neither met the other.
    for (Child& c : children) {
        char answer = 0;
        EXPECT_EQ(read(c.fromChild, &answer, 1), 1);
        EXPECT_EQ(answer, 'n') << c.prefix;
    }
    for (Child& c : children) {
        // The end of input releases the helper, which closes its event and exits. This starts only
        // after both have answered, so the two held their objects at the same time.
        close(c.toChild);
        EXPECT_EQ(reap(c.pid), 0);
        close(c.fromChild);
        // A normal exit of the last user removes its namespace.
        EXPECT_NE(access(tablePathFor(c.prefix).c_str(), F_OK), 0) << c.prefix;
    }
    CreateInfo info;
    Handle again = createEvent(true, false, "Shared", &info);
    // The parent's own event was untouched by the helpers and by the removal of their namespaces.
    EXPECT_TRUE(info.alreadyExisted);
}

// A prefix too long for any object's name (and any file's): the objects are
// refused, nothing crashes.
TEST(KernelObjectsTest, APrefixTooLongForAnyNameRefusesTheObjects) {
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // The prefix alone is longer than the 255 characters a name may have, so even the short
    // "Shared" cannot be created.
    const std::string prefix = std::getenv("ZQ_OBJECT_PREFIX") + std::string(300, 'p');
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        setenv("ZQ_OBJECT_PREFIX", prefix.c_str(), 1);
        setenv(kHelperVariable, "1", 1);
        execl("/proc/self/exe", "kernel_objects_helper", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    char answer = 0;
    EXPECT_EQ(read(out[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'x');
    close(in[1]);
    // The helper still waits for the end of its input after answering 'x' and then exits with 0,
    // so a crash during the refusal or the later cleanup would show here.
    EXPECT_EQ(reap(pid), 0);
    close(out[0]);
}

}  // namespace
}  // namespace platform
