// A trace call sits on every path of the manager, the document paths
// included: it must stay a lock, a few stores and a copy.
#include <benchmark/benchmark.h>

#include "managers/shell/wc_trace.h"

namespace {

void BM_TraceEvent(benchmark::State& state) {
    kvmgr::WCTrace trace;
    uint32_t n = 0;
    for (auto _ : state) trace.TraceEvent(218, ++n);
}
BENCHMARK(BM_TraceEvent);

void BM_TraceText(benchmark::State& state) {
    kvmgr::WCTrace trace;
    const char* text = "WController: GetMachineCapabilities Exception, Res = 2, Exc = 7, Sec = 1";
    for (auto _ : state) trace.TraceText(text, 207);
}
BENCHMARK(BM_TraceText);

void BM_DumpFullRing(benchmark::State& state) {
    kvmgr::WCTrace trace;
    for (int i = 0; i < kvmgr::kTraceRingRecords; ++i) trace.TraceText("OCR line", 387, i);
    for (auto _ : state) {
        kvmgr::StringTraceDumpSink sink;
        trace.writeRecords(sink);
        benchmark::DoNotOptimize(sink.text.data());
    }
}
BENCHMARK(BM_DumpFullRing);

}  // namespace

BENCHMARK_MAIN();
