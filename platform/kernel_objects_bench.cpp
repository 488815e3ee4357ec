// Signal-to-wake latency of events: a ping-pong of two auto-reset events
// between two threads and between two processes. One iteration is one round
// trip, two signal-to-wake hand-overs.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/kernel_objects.h"
#include "platform/threads.h"

namespace {

constexpr uint32_t kPeerTimeoutMs = 5000;

using namespace platform;

void BM_EventPingPongThreads(benchmark::State& state) {
    Handle ping = createEvent(false, false);
    Handle pong = createEvent(false, false);
    std::atomic<bool> stop{false};
    Handle peer = createThread("bench-pong", [&] {
        while (waitOne(ping, kPeerTimeoutMs) == kWaitObject0 && !stop) setEvent(pong);
        return 0u;
    });
    for (auto _ : state) {
        setEvent(ping);
        if (waitOne(pong, kPeerTimeoutMs) != kWaitObject0) {
            state.SkipWithError("peer did not answer");
            break;
        }
    }
    stop = true;
    setEvent(ping);
    waitOne(peer, kPeerTimeoutMs);
}
BENCHMARK(BM_EventPingPongThreads)->UseRealTime();

void BM_EventPingPongProcesses(benchmark::State& state) {
    Handle ping = createEvent(false, false, "BenchPing");
    Handle pong = createEvent(false, false, "BenchPong");
    Handle stop = createEvent(true, false, "BenchStop");
    pid_t child = fork();
    if (child == 0) {
        Handle childPing = openEvent("BenchPing");
        Handle childPong = openEvent("BenchPong");
        Handle childStop = openEvent("BenchStop");
        while (waitAny({&childStop, &childPing}, kPeerTimeoutMs) == kWaitObject0 + 1) setEvent(childPong);
        _exit(0);
    }
    for (auto _ : state) {
        setEvent(ping);
        if (waitOne(pong, kPeerTimeoutMs) != kWaitObject0) {
            state.SkipWithError("peer process did not answer");
            break;
        }
    }
    setEvent(stop);
    int status = 0;
    waitpid(child, &status, 0);
}
BENCHMARK(BM_EventPingPongProcesses)->UseRealTime();

// Uncontended cost of one set and one satisfied wait on the same thread.
void BM_EventSetWaitSameThread(benchmark::State& state) {
    Handle e = createEvent(false, false);
    for (auto _ : state) {
        setEvent(e);
        benchmark::DoNotOptimize(waitOne(e, 0));
    }
}
BENCHMARK(BM_EventSetWaitSameThread);

}  // namespace

int main(int argc, char** argv) {
    // A namespace of our own, as the test programs have.
    std::string prefix = "bench" + std::to_string(getpid()) + "_";
    setenv("ZQ_OBJECT_PREFIX", prefix.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
