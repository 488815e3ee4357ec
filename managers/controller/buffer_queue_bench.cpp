// Throughput of the queues: the bare ring, the manager's calls with tracing
// off and on, and two threads passing items.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/buffer_queue.h"
#include "managers/shell/wc_trace.h"

namespace kvmgr {
namespace {

constexpr int32_t kItems = 4;
constexpr int32_t kItemBytes = 256;

void BM_RingPublishAndDrop(benchmark::State& state) {
    BufferQueueBase q(kItems, kItemBytes, false);
    for (auto _ : state) {
        q.lockTail();
        benchmark::DoNotOptimize(q.openNewItem());
        q.tailunlock();
        q.lockHead();
        benchmark::DoNotOptimize(q.oldestItem());
        q.dropOldest();
        q.headunlock();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingPublishAndDrop);

void BM_ManagerRoundTrip(benchmark::State& state) {
    CBufQueMgr mgr(BufQueMgrOptions{.lockStorage = false});
    WCTrace trace;
    if (state.range(0) != 0) {
        trace.setStopped(false);
        mgr.setTrace(&trace);
    }
    const BufQueId id = BufQueId::MicrResult;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mgr.openNewBufQue(id));
        mgr.closeNewBufQue(id);
        benchmark::DoNotOptimize(mgr.openOldestBufQue(id));
        mgr.closeOldestBufQue(id);
        mgr.freeOldestBufQue(id);
    }
    mgr.setTrace(nullptr);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ManagerRoundTrip)->Arg(0)->Arg(1)->ArgName("traced");

void BM_TwoThreadTransfer(benchmark::State& state) {
    const int32_t itemBytes = static_cast<int32_t>(state.range(0));
    BufferQueueBase q(kItems, itemBytes, false);
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        while (!done.load(std::memory_order_relaxed)) {
            if (!q.lockHead()) continue;
            if (const uint8_t* item = q.oldestItem()) {
                benchmark::DoNotOptimize(item[itemBytes - 1]);
                q.dropOldest();
            }
            q.headunlock();
        }
    });
    for (auto _ : state) {
        for (;;) {
            q.lockTail();
            uint8_t* item = q.openNewItem();
            if (item != nullptr) std::memset(item, 0x5A, static_cast<size_t>(itemBytes));
            q.tailunlock();
            if (item != nullptr) break;
        }
    }
    done = true;
    consumer.join();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * itemBytes);
}
BENCHMARK(BM_TwoThreadTransfer)->Arg(256)->Arg(8192)->Arg(524288)->UseRealTime();

}  // namespace
}  // namespace kvmgr

BENCHMARK_MAIN();
