// KVOMgr through ZQ against the simulated network scanner of this process,
// each beside bare TCP loopback carrying the same bytes in the same run:
//   - method to callback (p50, p99): ZQFlowStop in READY to FlowStopped (the
//     manager's own answer) and an MTR binary command to the scanner's
//     answer, beside a TCP ping-pong of the records' sizes;
//   - documents a minute through the manager (read, image rings, storage,
//     completion), beside a TCP stream of the same records and images and
//     beside what the simulator alone spends making those documents.
// Run it on one core from the build's bin/, where KVOMgr is:
//   taskset -c 2 ./e2e_kvomgr_bench
// The simulator shares that core: its encoding of every document's images is
// part of the documents-a-minute figure.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "managers/network/scanner_protocol.h"
#include "platform/paths.h"
#include "sim/documents/document.h"
#include "sim/documents/document_render.h"
#include "sim/network_scanner/image_encoding.h"
#include "sim/network_scanner/network_scanner.h"
#include "tests/network_session.h"
#include "tests/support/bench_stats.h"
#include "zq/zq.h"

namespace {

namespace fs = std::filesystem;
namespace rq = kvomgr::rq;
using Clock = std::chrono::steady_clock;
using e2e_bench::percentile;
using e2e_bench::perMinute;

constexpr std::size_t kDocumentsPerFlow = 20;
constexpr auto kStepLimit = std::chrono::seconds(60);
// M_STOPFLOW and its event; M_MTRCOMMANDBINARY and its answer.
constexpr std::size_t kStopFlowBytes = 8, kFlowStoppedBytes = 8;
constexpr std::size_t kMtrCommandBytes = rq::off::kBinaryData + rq::off::kBinaryDataBytes;
constexpr std::size_t kMtrAnswerBytes = rq::kLargestEvent;

// What the application saw; the callbacks carry no context.
struct Session {
    std::mutex lock;
    std::condition_variable changed;
    bool poweredUp = false, connected = false, ready = false, mtrEntered = false, mtrExited = false;
    std::size_t flowStopped = 0, completed = 0, mtrAnswers = 0, exceptions = 0;
    std::size_t documentBytes = 0;  // images delivered, summed over documents
    int32_t nextDin = 1;
    PrandekHandle* handle = nullptr;
    sim::net::SimulatedNetworkScanner scanner;
    fs::path root;
    std::string previousDrive;
    bool driveSet = false;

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
        return changed.wait_for(guard, kStepLimit, done);
    }
};

Session& session() {
    static Session* s = new Session;  // outlives the manager's threads at exit
    return *s;
}

ZQCallbackTable callbacks() {
    ZQCallbackTable t{};
    t.size = ZQ_CALLBACK_TABLE_SIZE;
    t.PoweredUp = [](PrandekHandle*) { session().update([] { session().poweredUp = true; }); };
    t.Connected = [](PrandekHandle*) { session().update([] { session().connected = true; }); };
    t.ReadyToProcess = [](PrandekHandle*) { session().update([] { session().ready = true; }); };
    t.FlowStopped = [](PrandekHandle*) { session().update([] { ++session().flowStopped; }); };
    t.ExceptionInProgress = [](PrandekHandle*) { session().update([] { ++session().exceptions; }); };
    t.DocReadComplete = [](PrandekHandle* h) {
        int32_t din;
        {
            std::lock_guard<std::mutex> guard(session().lock);
            din = session().nextDin++;
        }
        ZQDocAccept(h);
        setZQpStkPocket(h, 1);
        setZQpAppDocDIN(h, din);
        ZQDocProcess(h);
    };
    t.DocImageComplete = [](PrandekHandle* h) {
        const auto bytes = static_cast<std::size_t>(std::max(0, getZQimg1FrontSize(h))) +
                           static_cast<std::size_t>(std::max(0, getZQimg1RearSize(h)));
        session().update([&] { session().documentBytes += bytes; });
    };
    t.DocComplete = [](PrandekHandle*) { session().update([] { ++session().completed; }); };
    return t;
}

std::vector<sim::documents::DocumentSpec> flowOfCheques() {
    std::vector<sim::documents::DocumentSpec> docs;
    for (std::size_t i = 0; i < kDocumentsPerFlow; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "T%09zuT %08zu0U %04zu", 111000025 + i, 1234500 + i, 100 + i);
        docs.push_back(sim::documents::makeDocument(sim::documents::DocumentKind::PersonalCheque,
                                                    static_cast<uint32_t>(7 + i), line));
    }
    return docs;
}

// Opened and powered up once for every benchmark.
PrandekHandle* poweredUp() {
    Session& s = session();
    if (s.handle != nullptr) return s.poweredUp ? s.handle : nullptr;
    s.root = fs::temp_directory_path() / ("zq_kvomgr_bench_" + std::to_string(::getpid()));
    fs::create_directories(s.root / "write" / "Config");
    fs::create_directories(s.root / "patch");
    fs::create_directories(s.root / "drive");
    s.previousDrive = platform::setDriveRoot((s.root / "drive").string());
    s.driveSet = true;
    std::ofstream(s.root / "patch" / "DeridezOdarudManager.ini")
        << "[General]\nIpAddressBase=127.0.0.1\nServerMode=1\n";
    const int port = e2e::freeNetworkBasePort();
    if (port == 0 || !s.scanner.start()) return nullptr;
    const intptr_t opened = ZQOpenHandleEx(ZQ_DEVICE_DERIDEZODARUD, (s.root / "write").c_str(),
                                           (s.root / "patch").c_str(), 0);
    if (opened <= 0) return nullptr;
    s.handle = reinterpret_cast<PrandekHandle*>(opened);
    const ZQCallbackTable table = callbacks();
    ZQSetCallBacks(s.handle, &table);
    ZQMtrCallbackTable mtr{};
    mtr.size = ZQ_MTR_CALLBACK_TABLE_SIZE;
    mtr.MTREntered = [](PrandekHandle*) { session().update([] { session().mtrEntered = true; }); };
    mtr.MTRExited = [](PrandekHandle*) { session().update([] { session().mtrExited = true; }); };
    mtr.MTRResponseBinary = [](PrandekHandle*) { session().update([] { ++session().mtrAnswers; }); };
    ZQQHVMTRC(s.handle, &mtr);
    setZQpupSorterIdentifier(s.handle, s.scanner.sorterIdentifier().c_str());
    setZQpupIpAddressBase(s.handle, "127.0.0.1");
    setZQpupBaseNetworkPortNumber(s.handle, port);
    if (ZQPowerUp(s.handle) != 0 || !s.waitUntil([&] { return s.poweredUp && s.connected; })) {
        s.poweredUp = false;
        return nullptr;
    }
    return s.handle;
}

// Ready to process with storage on: both sides' first images as Group 4
// into the application's storage path.
PrandekHandle* readyToStore() {
    PrandekHandle* h = poweredUp();
    Session& s = session();
    if (h == nullptr || s.ready) return h;
    const fs::path files = s.root / "app";
    fs::create_directories(files);
    std::ofstream(files / "reader.ini") << "[GENERAL]\nRETURNDOCLENGTH=1\n";
    std::ofstream(files / "image.ini") << "[GENERAL]\nOUTPUTTYPE=2\nRUNFILENAME=Bench\n200DPI=1\n"
                                          "[FRONTIMG1]\nCOMPRESSIONTYPE=2\n[REARIMG1]\nCOMPRESSIONTYPE=2\n";
    std::ofstream(files / "endorser.ini") << "[MJEREAR]\nENDREARLINE1=PAID\n";
    setZQiRdrFontLoadPath(h, (files / "reader.ini").c_str());
    setZQiImgCarSetupFilePath(h, (files / "image.ini").c_str());
    setZQiEndFontSetup(h, (files / "endorser.ini").c_str());
    setZQiImageStoragePath(h, "D:\\IMAGES");
    setZQiImgImageDirectory(h, "bench");
    if (ZQGoReadyToProcess(h) != 0 || !s.waitUntil([&] { return s.ready; })) return nullptr;
    return h;
}

// One flow of the hopper; the bytes its documents' images held.
bool runFlow(PrandekHandle* h, std::size_t* imageBytes) {
    Session& s = session();
    std::size_t completedBefore, stoppedBefore, bytesBefore;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        completedBefore = s.completed;
        stoppedBefore = s.flowStopped;
        bytesBefore = s.documentBytes;
    }
    s.scanner.loadHopper(flowOfCheques());
    if (ZQFlowStart(h, 0) != 0) return false;
    if (!s.waitUntil([&] { return s.completed - completedBefore >= kDocumentsPerFlow && s.flowStopped > stoppedBefore; }))
        return false;
    std::lock_guard<std::mutex> guard(s.lock);
    if (imageBytes) *imageBytes = s.documentBytes - bytesBefore;
    return s.exceptions == 0;
}

// Each iteration's time from act() to the session's count passing what it
// was before, in microseconds; the benchmark is skipped with failure when act
// fails or the count does not move.
template <typename Act>
std::vector<double> timeRoundTrips(benchmark::State& state, std::size_t Session::*count, Act act,
                                   const char* failure) {
    Session& s = session();
    std::vector<double> samples;
    for (auto _ : state) {
        std::size_t before;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            before = s.*count;
        }
        const Clock::time_point start = Clock::now();
        if (!act() || !s.waitUntil([&] { return s.*count > before; })) {
            state.SkipWithError(failure);
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return samples;
}

void reportLatency(benchmark::State& state, const std::vector<double>& samples) {
    state.counters["p50_us"] = percentile(samples, 0.50);
    state.counters["p99_us"] = percentile(samples, 0.99);
}

void BM_MtrCommandToItsAnswer(benchmark::State& state) {
    PrandekHandle* h = poweredUp();
    Session& s = session();
    const ZQMtrInterface* mtr = ZQQHVMTRI();
    if (h == nullptr || mtr->Enter(h) != 0 || !s.waitUntil([&] { return s.mtrEntered; })) {
        state.SkipWithError("no MTR session against the simulator");
        return;
    }
    std::vector<uint8_t> block(rq::off::kBinaryDataBytes, 0);
    std::memcpy(block.data(), "SLFC", 4);
    block[4] = 2;
    const std::vector<double> samples = timeRoundTrips(
        state, &Session::mtrAnswers,
        [&] { return mtr->SendBinary(h, block.data(), static_cast<uint32_t>(block.size())) == 0; },
        "an MTR command went unanswered");
    mtr->Exit(h);
    s.waitUntil([&] { return s.mtrExited; });
    reportLatency(state, samples);
}
BENCHMARK(BM_MtrCommandToItsAnswer)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

void BM_FlowStopInReadyToFlowStopped(benchmark::State& state) {
    PrandekHandle* h = readyToStore();
    if (h == nullptr) {
        state.SkipWithError("no ready session against the simulator");
        return;
    }
    reportLatency(state, timeRoundTrips(state, &Session::flowStopped, [&] { return ZQFlowStop(h) == 0; },
                                        "no FlowStopped"));
}
BENCHMARK(BM_FlowStopInReadyToFlowStopped)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

std::atomic<std::size_t> bytesPerFlow{0};

void BM_DocumentsThroughKVOMgr(benchmark::State& state) {
    PrandekHandle* h = readyToStore();
    if (h == nullptr) {
        state.SkipWithError("no ready session against the simulator");
        return;
    }
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        std::size_t bytes = 0;
        if (!runFlow(h, &bytes)) {
            state.SkipWithError("the flow did not end cleanly");
            return;
        }
        bytesPerFlow = bytes;
    }
    state.counters["docs_per_minute"] = perMinute(state.iterations() * kDocumentsPerFlow, Clock::now() - start);
}
BENCHMARK(BM_DocumentsThroughKVOMgr)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// What the simulator itself spends on the same documents (drawing both sides
// and encoding them as Group 4), which the flow above pays on the same core.
void BM_SimulatorMakesTheSameDocuments(benchmark::State& state) {
    const auto documents = flowOfCheques();
    const int dpi = sim::net::ScannerOptions{}.dpi;
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        for (const auto& document : documents)
            for (auto side : {sim::documents::Side::Front, sim::documents::Side::Rear})
                benchmark::DoNotOptimize(
                    sim::net::encodeTiffG4(sim::documents::renderSide(document, side, dpi)).data());
    }
    state.counters["docs_per_minute"] = perMinute(state.iterations() * kDocumentsPerFlow, Clock::now() - start);
}
BENCHMARK(BM_SimulatorMakesTheSameDocuments)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// The floor: bare TCP on loopback between two threads of this process.

// Binds `fd` to a loopback port the kernel picks, given back in `at`.
bool bindLoopback(int fd, sockaddr_in& at) {
    at = sockaddr_in{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    return ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
           ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0;
}

struct LoopbackPair {
    int client = -1, server = -1;
    LoopbackPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at;
        if (bindLoopback(listener, at) && ::listen(listener, 1) == 0) {
            client = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) server = ::accept(listener, nullptr, nullptr);
        }
        ::close(listener);
        const int one = 1;
        for (int fd : {client, server})
            if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~LoopbackPair() {
        for (int fd : {client, server})
            if (fd >= 0) ::close(fd);
    }
    bool ok() const { return client >= 0 && server >= 0; }
};

bool sendAll(int fd, const uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool receiveAll(int fd, uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A request of state.range(0) bytes answered by state.range(1) bytes.
void BM_TcpLoopbackPingPong(benchmark::State& state) {
    LoopbackPair pair;
    if (!pair.ok()) {
        state.SkipWithError("no loopback connection");
        return;
    }
    const auto request = static_cast<std::size_t>(state.range(0)), answer = static_cast<std::size_t>(state.range(1));
    std::thread peer([&] {
        std::vector<uint8_t> in(request), out(answer, 0x5A);
        while (receiveAll(pair.server, in.data(), in.size()) && sendAll(pair.server, out.data(), out.size())) {
        }
    });
    std::vector<uint8_t> out(request, 0xA5), in(answer);
    std::vector<double> samples;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        if (!sendAll(pair.client, out.data(), out.size()) || !receiveAll(pair.client, in.data(), in.size())) {
            state.SkipWithError("the loopback connection broke");
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::shutdown(pair.client, SHUT_RDWR);
    peer.join();
    state.counters["p50_us"] = percentile(samples, 0.50);
    state.counters["p99_us"] = percentile(samples, 0.99);
}
// The flow stop's and the MTR command's request and answer sizes.
void recordPairs(benchmark::internal::Benchmark* b) {
    b->Args({static_cast<int64_t>(kStopFlowBytes), static_cast<int64_t>(kFlowStoppedBytes)});
    b->Args({static_cast<int64_t>(kMtrCommandBytes), static_cast<int64_t>(kMtrAnswerBytes)});
}
BENCHMARK(BM_TcpLoopbackPingPong)
    ->Apply(recordPairs)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(2000);

// A flow's records and images as one stream, each document's method answered
// by its completion event.
void BM_TcpLoopbackStreamOfTheSameBytes(benchmark::State& state) {
    if (bytesPerFlow == 0) {
        state.SkipWithError("run with the documents benchmark, which measures the bytes");
        return;
    }
    LoopbackPair pair;
    if (!pair.ok()) {
        state.SkipWithError("no loopback connection");
        return;
    }
    // Per document: the read event, both image events with their bytes, the
    // process-document method one way and the completion the other.
    const std::size_t imageBytes = bytesPerFlow / kDocumentsPerFlow;
    const std::size_t toManager = 4 + 818 + 2 * (4 + 178) + imageBytes;
    const std::size_t processDoc = 812, completion = 4 + 14;
    std::thread scanner([&] {
        std::vector<uint8_t> document(toManager + completion, 0x11), method(processDoc);
        for (;;) {
            if (!sendAll(pair.server, document.data(), toManager)) return;
            if (!receiveAll(pair.server, method.data(), method.size())) return;
            if (!sendAll(pair.server, document.data() + toManager, completion)) return;
        }
    });
    std::vector<uint8_t> in(toManager + completion), method(processDoc, 0x22);
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        for (std::size_t i = 0; i < kDocumentsPerFlow; ++i) {
            if (!receiveAll(pair.client, in.data(), toManager) || !sendAll(pair.client, method.data(), method.size()) ||
                !receiveAll(pair.client, in.data() + toManager, completion)) {
                state.SkipWithError("the loopback connection broke");
                break;
            }
        }
    }
    const Clock::duration elapsed = Clock::now() - start;
    ::shutdown(pair.client, SHUT_RDWR);
    scanner.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDocumentsPerFlow * (toManager + processDoc + completion)));
    state.counters["docs_per_minute"] = perMinute(state.iterations() * kDocumentsPerFlow, elapsed);
}
BENCHMARK(BM_TcpLoopbackStreamOfTheSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// sockperf (Debian's package), where installed: its TCP loopback ping-pong in
// round trips and its throughput test, in the same run as the figures above.
// Its messages are one size both ways and at least 14 bytes: a pair's larger
// record; its largest message is 65,507 bytes.

constexpr std::size_t kSockperfSmallest = 14, kSockperfLargest = 65507;

bool sockperfInstalled() { return std::system("command -v sockperf >/dev/null 2>&1") == 0; }

// "sockperf server" on a loopback port of its own for as long as it lives.
class SockperfServer {
public:
    SockperfServer() {
        // A port the kernel has just handed out and taken back.
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at;
        if (bindLoopback(probe, at)) port_ = ntohs(at.sin_port);
        ::close(probe);
        if (!sockperfInstalled()) {
            failure_ = "sockperf is not installed";
            return;
        }
        if (port_ == 0) return;
        const std::string port = std::to_string(port_);
        const char* argv[] = {"sockperf", "server", "--tcp", "-i", "127.0.0.1", "-p", port.c_str(), nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "sockperf", &quiet, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&quiet);
        // Listening once a connection is taken (at most two seconds).
        for (int tries = 0; pid_ != 0 && tries < 200 && !listening_; ++tries) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            listening_ = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
            ::close(fd);
            if (!listening_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~SockperfServer() {
        if (pid_ == 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool ok() const { return listening_; }
    const char* failure() const { return failure_; }
    std::string client(const char* test, std::size_t bytes, const char* more = "") const {
        const std::string command = std::string("sockperf ") + test + " --tcp -i 127.0.0.1 -p " + std::to_string(port_) +
                                    " -m " + std::to_string(bytes) + " -t 2 " + more + " 2>&1";
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
            ::pclose(pipe);
        }
        return out;
    }

private:
    uint16_t port_ = 0;
    pid_t pid_ = 0;
    bool listening_ = false;
    const char* failure_ = "sockperf server did not start";
};

// The number after `key` in sockperf's report; negative when missing.
double sockperfFigure(const std::string& report, const std::string& key) {
    const std::size_t at = report.find(key);
    if (at == std::string::npos) return -1;
    return std::strtod(report.c_str() + at + key.size(), nullptr);
}

void BM_SockperfTcpPingPong(benchmark::State& state) {
    SockperfServer server;
    if (!server.ok()) {
        state.SkipWithError(server.failure());
        return;
    }
    const std::size_t bytes = std::clamp(static_cast<std::size_t>(std::max(state.range(0), state.range(1))),
                                         kSockperfSmallest, kSockperfLargest);
    std::string report;
    for (auto _ : state) report = server.client("ping-pong", bytes, "--full-rtt");
    const double p50 = sockperfFigure(report, "percentile 50.000 ="), p99 = sockperfFigure(report, "percentile 99.000 =");
    if (p50 < 0 || p99 < 0) {
        state.SkipWithError("no percentiles in sockperf's report");
        return;
    }
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SockperfTcpPingPong)
    ->Apply(recordPairs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// One message a document, of a document's bytes from the scanner (capped at
// sockperf's largest message, the documents a minute scaled to the bytes).
void BM_SockperfTcpThroughput(benchmark::State& state) {
    if (bytesPerFlow == 0) {
        state.SkipWithError("run with the documents benchmark, which measures the bytes");
        return;
    }
    SockperfServer server;
    if (!server.ok()) {
        state.SkipWithError(server.failure());
        return;
    }
    const std::size_t document = bytesPerFlow / kDocumentsPerFlow;
    const std::size_t bytes = std::clamp(document, kSockperfSmallest, kSockperfLargest);
    std::string report;
    for (auto _ : state) report = server.client("throughput", bytes);
    const double megabytes = sockperfFigure(report, "BandWidth is");
    if (megabytes < 0) {
        state.SkipWithError("no bandwidth in sockperf's report");
        return;
    }
    const double bytesPerSecond = megabytes * 1024 * 1024;
    state.counters["bytes_per_second"] = bytesPerSecond;
    state.counters["docs_per_minute"] = bytesPerSecond * 60 / static_cast<double>(document);
}
BENCHMARK(BM_SockperfTcpThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Session& s = session();
    if (s.handle != nullptr) ZQCloseHandle(s.handle);
    s.scanner.stop();
    if (s.driveSet) platform::setDriveRoot(s.previousDrive);
    std::error_code ignored;
    if (!s.root.empty()) fs::remove_all(s.root, ignored);
    return 0;
}
