// Documents through ZQ against the simulated scanner, with the pass-through
// image and reader workers, beside the floor each is measured against in the
// same run:
//   - documents per minute of a whole flow, beside glibc memcpy of the same
//     raw image bytes; of the whole flow's time, the part between the first
//     DocReadComplete and the last DocComplete is the stream, the rest the
//     flow's start and end (the start waits and the track settling, which
//     take their time by design);
//   - what the simulator itself spends drawing the same documents, which the
//     stream pays for at every feed;
//   - ZQDocProcess to the DocComplete callback (p50, p99), beside a bare POSIX
//     semaphore ping-pong between two threads.
// Run it from the build's bin/, where the manager and the simulator are.
#include <benchmark/benchmark.h>

#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ini_file.h"
#include "sim/documents/document_render.h"
#include "sim/usb_scanner/read_head.h"
#include "sim/usb_scanner/simulated_scanner.h"
#include "tests/support/bench_stats.h"
#include "zq/zq.h"

namespace {

namespace fs = std::filesystem;
namespace docs = sim::documents;
using Clock = std::chrono::steady_clock;

constexpr int kDpi = 200;
constexpr std::size_t kDocumentsPerFlow = 20;
constexpr auto kStepLimit = std::chrono::seconds(60);

// What the application side of the session saw; the callbacks carry no
// context.
struct Session {
    std::mutex lock;
    std::condition_variable changed;
    bool poweredUp = false, ready = false, failed = false;
    std::size_t hopperEmpty = 0, completed = 0, exceptions = 0;
    int32_t nextDin = 1;
    std::map<int32_t, Clock::time_point> processedAt;  // by DIN
    std::vector<double> latenciesUs;
    std::optional<Clock::time_point> firstRead;  // of the current flow
    Clock::time_point lastComplete{};
    PrandekHandle* handle = nullptr;
    fs::path folder;

    template <typename F>
    void update(F f) {
        {
            std::lock_guard<std::mutex> guard(lock);
            f();
        }
        changed.notify_all();
    }
    template <typename P>
    bool waitUntil(P done) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kStepLimit, [&] { return done() || failed; }) && !failed;
    }
};

Session session;

void onRead(PrandekHandle* h) {
    int32_t din;
    {
        std::lock_guard<std::mutex> guard(session.lock);
        din = session.nextDin++;
        if (!session.firstRead) session.firstRead = Clock::now();
    }
    ZQDocAccept(h);
    setZQpStkPocket(h, 1);
    setZQpAppDocDIN(h, din);
    const Clock::time_point at = Clock::now();
    {
        std::lock_guard<std::mutex> guard(session.lock);
        session.processedAt[din] = at;
    }
    ZQDocProcess(h);
}

void onComplete(PrandekHandle* h) {
    const Clock::time_point at = Clock::now();
    const int32_t din = getZQcAppDocDIN(h);
    session.update([&] {
        ++session.completed;
        session.lastComplete = at;
        const auto it = session.processedAt.find(din);
        if (it == session.processedAt.end()) return;
        session.latenciesUs.push_back(std::chrono::duration<double, std::micro>(at - it->second).count());
        session.processedAt.erase(it);
    });
}

// Opens, powers up and gets ready once for the whole run.
PrandekHandle* readySession() {
    if (session.handle != nullptr) return session.handle;
    session.folder = fs::temp_directory_path() / ("zq_flow_bench_" + std::to_string(::getpid()));
    fs::create_directories(session.folder);
    const fs::path settings = session.folder / "settings.ini";
    std::ofstream(settings) << "[SOFTWARE\\MIREVALE\\Quindle]\nUsbDriver=sz:simulator\n";
    ::setenv("ZQ_SETTINGS_FILE", settings.c_str(), 1);
    const fs::path reader = session.folder / "reader.ini";
    std::ofstream(reader) << "[READER2]\nREADERID=10\n[READER3]\nREADERID=10\n"
                             "[PAPERHANDLING]\nENABLEHOPPEREMPTYEVENT=1\nDISABLESTARTBUTTON=1\n";
    const fs::path image = session.folder / "image.ini";
    std::ofstream(image) << "[GENERAL]\n200DPI=1\n[OIMFRONTIMG1]\nCOMPRESSIONTYPE=2\n[OIMREARIMG1]\nCOMPRESSIONTYPE=2\n";

    sim::SimulatedScanner::instance().reset();
    sim::SimulatedScanner::instance().attach(sim::ScannerFunction::TrackController);
    sim::SimulatedScanner::instance().loadHopper({});
    const intptr_t opened = ZQOpenHandleEx(ZQ_DEVICE_QUINDLE, session.folder.c_str(), session.folder.c_str(), 0);
    if (opened <= 0) return nullptr;
    PrandekHandle* h = reinterpret_cast<PrandekHandle*>(opened);
    const std::string device = (session.folder / "bin" / "DEVICE.INI").string();
    platform::ini::writeString("Model", "ImageModuleType", "1", device.c_str());
    platform::ini::flush(device.c_str());
    ZQCallbackTable table{};
    table.size = ZQ_CALLBACK_TABLE_SIZE;
    table.PoweredUp = [](PrandekHandle*) { session.update([] { session.poweredUp = true; }); };
    table.ReadyToProcess = [](PrandekHandle*) { session.update([] { session.ready = true; }); };
    table.HopperEmpty = [](PrandekHandle*) { session.update([] { ++session.hopperEmpty; }); };
    table.MachineDead = [](PrandekHandle*) { session.update([] { session.failed = true; }); };
    table.ExceptionInProgress = [](PrandekHandle*) { session.update([] { ++session.exceptions; }); };
    table.DocReadComplete = onRead;
    table.DocComplete = onComplete;
    ZQSetCallBacks(h, &table);
    setZQiRdrFontLoadPath(h, reader.c_str());
    setZQiImgCarSetupFilePath(h, image.c_str());
    session.handle = h;
    if (ZQPowerUp(h) != 0 || !session.waitUntil([] { return session.poweredUp; })) return nullptr;
    if (ZQGoReadyToProcess(h) != 0 || !session.waitUntil([] { return session.ready; })) return nullptr;
    return h;
}

std::vector<sim::HopperDocument> flowOfCheques() {
    std::vector<sim::HopperDocument> out;
    for (std::size_t i = 0; i < kDocumentsPerFlow; ++i) {
        docs::DocumentSpec spec = docs::makeDocument(docs::DocumentKind::PersonalCheque, static_cast<uint32_t>(i + 1));
        spec.lengthTenths = 60;
        out.push_back({spec, {}});
    }
    return out;
}

// How the time of one flow divides.
struct FlowTimes {
    Clock::duration whole{}, stream{};
};

// Runs one flow of the hopper to HopperEmpty; nullopt when it did not end
// cleanly.
std::optional<FlowTimes> runFlow(PrandekHandle* h, const std::vector<sim::HopperDocument>& hopper) {
    std::size_t emptyBefore, completedBefore;
    {
        std::lock_guard<std::mutex> guard(session.lock);
        emptyBefore = session.hopperEmpty;
        completedBefore = session.completed;
        session.firstRead.reset();
    }
    sim::SimulatedScanner::instance().loadHopper(hopper);
    const Clock::time_point start = Clock::now();
    if (ZQFlowStart(h, 0) != 0) return std::nullopt;
    if (!session.waitUntil([&] { return session.hopperEmpty > emptyBefore; })) return std::nullopt;
    const Clock::time_point end = Clock::now();
    std::lock_guard<std::mutex> guard(session.lock);
    if (session.completed - completedBefore != hopper.size() || session.exceptions != 0 || !session.firstRead)
        return std::nullopt;
    return FlowTimes{end - start, session.lastComplete - *session.firstRead};
}

using e2e_bench::percentile;
using e2e_bench::perMinute;

void BM_DocumentsThroughZQ(benchmark::State& state) {
    PrandekHandle* h = readySession();
    if (h == nullptr) {
        state.SkipWithError("no session against the simulator");
        return;
    }
    const std::vector<sim::HopperDocument> hopper = flowOfCheques();
    std::size_t documents = 0;
    Clock::duration stream{}, whole{};
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        const auto times = runFlow(h, hopper);
        if (!times) {
            state.SkipWithError("the flow did not end cleanly");
            return;
        }
        documents += hopper.size();
        stream += times->stream;
        whole += times->whole;
    }
    const double flows = static_cast<double>(state.iterations());
    state.counters["docs_per_minute"] = perMinute(documents, Clock::now() - start);
    // The first document's read to the last one's completion: one fewer
    // document's span than were fed.
    state.counters["stream_docs_per_minute"] = perMinute(documents - static_cast<std::size_t>(flows), stream);
    state.counters["flow_start_and_end_ms"] =
        std::chrono::duration<double, std::milli>(whole - stream).count() / flows;
}
BENCHMARK(BM_DocumentsThroughZQ)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The floor: the raw front and rear bytes of the same documents copied once.
void BM_MemcpyOfTheSameRawBytes(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> sources;
    std::size_t bytes = 0;
    for (const sim::HopperDocument& d : flowOfCheques()) {
        for (docs::Side side : {docs::Side::Front, docs::Side::Rear}) {
            sources.push_back(docs::renderSide(d.spec, side, kDpi).pixels);
            bytes += sources.back().size();
        }
    }
    std::vector<uint8_t> target(bytes);
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        uint8_t* out = target.data();
        for (const auto& s : sources) {
            std::memcpy(out, s.data(), s.size());
            out += s.size();
        }
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.counters["docs_per_minute"] = perMinute(state.iterations() * kDocumentsPerFlow, Clock::now() - start);
}
BENCHMARK(BM_MemcpyOfTheSameRawBytes)->Unit(benchmark::kMicrosecond);

// The simulator's own share of every feed: both sides drawn and the reader
// record made, as the simulated track does when the document is fed.
void BM_SimulatorDrawsTheSameDocuments(benchmark::State& state) {
    const std::vector<sim::HopperDocument> hopper = flowOfCheques();
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        for (const sim::HopperDocument& d : hopper) {
            for (docs::Side side : {docs::Side::Front, docs::Side::Rear})
                benchmark::DoNotOptimize(docs::renderSide(d.spec, side, kDpi).pixels.data());
            benchmark::DoNotOptimize(sim::readerRecord({&d.spec}, d.reader, d.spec.seed).data());
        }
    }
    state.counters["ms_per_doc"] = std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
                                   static_cast<double>(state.iterations() * hopper.size());
}
BENCHMARK(BM_SimulatorDrawsTheSameDocuments)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DocProcessToDocComplete(benchmark::State& state) {
    PrandekHandle* h = readySession();
    if (h == nullptr) {
        state.SkipWithError("no session against the simulator");
        return;
    }
    {
        std::lock_guard<std::mutex> guard(session.lock);
        session.latenciesUs.clear();
    }
    const std::vector<sim::HopperDocument> hopper = flowOfCheques();
    for (auto _ : state) {
        if (!runFlow(h, hopper)) {
            state.SkipWithError("the flow did not end cleanly");
            return;
        }
    }
    std::vector<double> samples;
    {
        std::lock_guard<std::mutex> guard(session.lock);
        samples = session.latenciesUs;
    }
    state.counters["p50_us"] = percentile(samples, 0.50);
    state.counters["p99_us"] = percentile(samples, 0.99);
    state.counters["samples"] = static_cast<double>(samples.size());
}
BENCHMARK(BM_DocProcessToDocComplete)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The floor: a post on one POSIX semaphore to the wake of the thread waiting
// on it, timed one hand-over at a time.
void BM_SemaphorePingPong(benchmark::State& state) {
    sem_t ping, pong;
    ::sem_init(&ping, 0, 0);
    ::sem_init(&pong, 0, 0);
    std::atomic<bool> stop{false};
    std::vector<double> samples;
    samples.reserve(1 << 20);
    std::thread peer([&] {
        for (;;) {
            ::sem_wait(&ping);
            if (stop) return;
            ::sem_post(&pong);
        }
    });
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        ::sem_post(&ping);
        ::sem_wait(&pong);
        // Half a round trip: one hand-over.
        if (samples.size() < samples.capacity())
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 2);
    }
    stop = true;
    ::sem_post(&ping);
    peer.join();
    ::sem_destroy(&ping);
    ::sem_destroy(&pong);
    state.counters["p50_us"] = percentile(samples, 0.50);
    state.counters["p99_us"] = percentile(samples, 0.99);
}
BENCHMARK(BM_SemaphorePingPong)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (session.handle != nullptr) ZQCloseHandle(session.handle);
    std::error_code ignored;
    if (!session.folder.empty()) fs::remove_all(session.folder, ignored);
    return 0;
}
