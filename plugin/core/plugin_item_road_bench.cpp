// The item road with three images per item against the fake manager: the
// front Group 4 image gets its header rebuilt, the front grey JPEG is
// stripped, the rear Group 4 image becomes a PNG, and the host stand-in
// answers at once. Beside it the same script run bare through ZQ, with the
// application copying the three images. Each run feeds a batch of items: the
// manager answers each document's M_PROCESSDOC with its image and completion
// events and the next document's read, the last with an empty hopper.
// Counters give items per minute; run under `taskset -c 0` for one core.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>

#include "interface/link/link_ids.h"
#include "interface/testing/fake_manager_control.h"
#include "plugin/core/kalvue_plugin_interface.h"
#include "plugin/core/testing/image_road.h"
#include "plugin/support/zq_quindle_api.h"
#include "sim/host/kalvue_host.h"

namespace {

namespace fs = std::filesystem;
namespace images = storage::testing;
using Plugin = KalvueToPluginScannerInterface;
using namespace std::chrono_literals;

// Items in one iteration. Three iterations number the documents 1 to 900, well within the 16 bits
// of a document number.
constexpr int kBatch = 300;

// The first call builds the folder and later calls return the same path. The process number in the
// name keeps two runs apart, and remove_all clears leftovers first, because create_symlink fails
// on a name that exists. The object prefix is put in the environment here too, so root() has to
// run before the plug-in or the library is loaded.
fs::path root() {
    static const fs::path folder = [] {
        const fs::path f = fs::temp_directory_path() / ("plugcore_bench_" + std::to_string(::getpid()));
        fs::remove_all(f);
        fs::create_directories(f / "data");
        fs::create_directories(f / "program");
        fs::create_symlink(ZQ_PRANDEK_PATH, f / "program" / "libPrandek.so");
        fs::create_symlink(ZQ_FAKE_MANAGER_PATH, f / "program" / "KVMgrEx.bin");
        ::setenv("ZQ_OBJECT_PREFIX", ("plugcore_bench_" + std::to_string(::getpid()) + "_").c_str(), 1);
        return f;
    }();
    return folder;
}

// The three images, in the rings for every document, and the event record
// that names them.
zqlink::EventDocImageComplete& imagesNamed() {
    // One record for the whole run: rings() fills in its image fields and imageRecord copies it
    // for each document.
    static zqlink::EventDocImageComplete record{};
    return record;
}

plugintest::ImageRings& rings() {
    static plugintest::ImageRings r;
    // The static flag makes the lambda run once, however often rings() is called. r is declared
    // before it because the lambda writes into r.
    static const bool filled = [] {
        std::vector<uint8_t> pixels;
        const auto front = plugintest::groupFourTiff(root() / "front.tif", 1200, 560, pixels);
        const auto rear = plugintest::groupFourTiff(root() / "rear.tif", 1200, 560, pixels);
        const auto grey = images::makeRendition(600, 280, 7, 100, images::makeJpeg(600, 280));
        r.put(imagesNamed(), zqlink::kImageFront1, front);
        r.put(imagesNamed(), zqlink::kImageFront2, grey);
        r.put(imagesNamed(), zqlink::kImageRear1, rear);
        return true;
    }();
    (void)filled;
    return r;
}

fakemgr::Record readRecord(uint16_t doc) {
    zqlink::EventDocReadComplete r{};
    r.id = zqlink::E_DOCREADCOMPLETE;
    r.docId = doc;
    // Three characters are copied without a terminator; the rest of the record is zero from its
    // initialisation.
    std::memcpy(r.read.reader[0].codeLine, "123", 3);
    return fakemgr::recordOf(r);
}

fakemgr::Record imageRecord(uint16_t doc) {
    // Called for its effect: without it the shared record might not name the images yet. Each
    // document gets a copy with its own id and number, naming the same three images, so no image
    // data is produced during a batch.
    rings();
    zqlink::EventDocImageComplete r = imagesNamed();
    r.id = zqlink::E_DOCIMAGECOMPLETE;
    r.docId = doc;
    return fakemgr::recordOf(r);
}

fakemgr::Record completeRecord(int32_t din) {
    zqlink::EventProcessDocComplete r{};
    r.id = zqlink::E_PROCESSDOCCOMPLETE;
    // The DIN and the pocket match what the bare application sets for a document: its own number,
    // and pocket 1.
    r.appDocDin = din;
    r.stkPocket = 1;
    return fakemgr::recordOf(r);
}

// Power-up, ready, idle and stop answers, with the image module fitted.
void scriptSession() {
    zqlink::EventPoweredUp poweredUp{};
    poweredUp.id = zqlink::E_POWEREDUP;
    poweredUp.numPockets = 3;
    poweredUp.devicesFitted = 0x100 | zqlink::kDevicesFittedImageCapable;
    zqlink::EventConnected connected{};
    connected.id = zqlink::E_CONNECTED;
    connected.numPockets = 3;
    // Both events report the same devices, so the image module is seen whichever of them is read.
    connected.devicesFitted = poweredUp.devicesFitted;
    auto& c = fakemgr::control();
    // Drops what an earlier benchmark scripted, since both benchmarks start from this function.
    c.reset();
    std::lock_guard<std::mutex> guard(c.lock);
    // One power-up request is answered by three events in this order: powering up, connected,
    // powered up.
    c.replies[zqlink::M_POWERUP] = {fakemgr::eventRecord(zqlink::E_POWERINGUP), fakemgr::recordOf(connected),
                                    fakemgr::recordOf(poweredUp)};
    c.replies[zqlink::M_READYTOPROCESS] = {fakemgr::eventRecord(zqlink::E_READYTOPROCESS)};
    c.replies[zqlink::M_IDLE] = {fakemgr::eventRecord(zqlink::E_IDLE)};
    c.replies[zqlink::M_POWERDOWN] = {fakemgr::eventRecord(zqlink::E_POWEREDDOWN)};
    c.replies[zqlink::M_STOPFLOW] = {fakemgr::eventRecord(zqlink::E_FLOWSTOPPED)};
}

// One batch: documents first .. first + kBatch - 1, each DIN its number.
void scriptBatch(int first) {
    auto& c = fakemgr::control();
    std::lock_guard<std::mutex> guard(c.lock);
    // Starting the flow yields the read of the first document alone; the later reads come from the
    // answers to M_PROCESSDOC below.
    c.replySequence[zqlink::M_STARTFLOW] = {{readRecord(static_cast<uint16_t>(first))}};
    auto& processed = c.replySequence[zqlink::M_PROCESSDOC];
    // Answers left over from an earlier batch would carry its document numbers, so they go first.
    processed.clear();
    for (int n = first; n < first + kBatch; ++n) {
        const bool last = n == first + kBatch - 1;
        // With first = 1, the answer for document 1 is image 1, completion 1 and the read of 2,
        // and so on. Document 300 gets its image, its completion and the empty hopper. Each answer
        // thus sets off the next request, and the batch runs by itself once the flow has started.
        processed.push_back({imageRecord(static_cast<uint16_t>(n)), completeRecord(n),
                             last ? fakemgr::eventRecord(zqlink::E_HOPPEREMPTY) : readRecord(static_cast<uint16_t>(n + 1))});
    }
}

void BM_PluginItemRoad(benchmark::State& state) {
    // Draws and encodes the images now, so that this work falls outside the timed loop.
    rings();
    scriptSession();
    simhost::KalvueHost host;
    const fs::path unique = root() / "unique.ini";
    // The options files are written and their name given to the recorder before the plug-in is
    // loaded and initialised with them.
    std::ofstream(unique) << "[General]\n";
    fs::create_directories(root() / "data" / "API Files" / "Quindle" / "HVE");
    std::ofstream(root() / "data" / "API Files" / "Quindle" / "HVE" / "QuindleCfg.ini") << "[ACTUAL]\n";
    host.recorder().setUniqueOptionsFileName(unique.string());
    if (!host.load(ZQ_PLUGIN_PATH) || !simhost::RecordingHost::installErrorList((root() / "data").string() + "/", false)) {
        state.SkipWithError("the plug-in did not load");
        return;
    }
    const std::string request = "<InitializePlugin><LocalDataDirectory>" + (root() / "data").string() +
                                "/</LocalDataDirectory><LocalProgramDirectory>" + (root() / "program").string() +
                                "/</LocalProgramDirectory><UniqueOptionsFileName>" + unique.string() +
                                "</UniqueOptionsFileName></InitializePlugin>";
    // A call that yields no value counts as false, so a failed call and a refused one are handled
    // alike below.
    const auto slot = [&host](auto f) { return host.call(f).value_or(false); };
    // The start-up steps depend on one another: the && chain skips the remaining steps after a
    // failure, and the waits hold each following step until the host has seen the event it needs.
    bool ok = slot([&](Plugin* p) { return p->InitializePlugin(request); }) && host.waitFor("PluginStartupComplete");
    ok = ok && slot([](Plugin* p) { return p->InitializeDevices(); });
    ok = ok && slot([](Plugin* p) { return p->PrepareToChangeOptions("d"); }) && host.waitFor("ReadyToChangeOptions");
    ok = ok && slot([](Plugin* p) {
             return p->EnableOptions("d", plugintest::kThreeImagesGeneric, plugintest::kThreeImagesUnique);
         }) && host.waitFor("DeviceIdle");
    if (!ok) {
        state.SkipWithError("the plug-in did not get ready");
        return;
    }
    int first = 1;
    int64_t items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The waits and the image count below look at recorded calls. Without clearing them, the
        // 300 ItemFinished calls of the previous batch would satisfy the wait at once.
        host.recorder().clear();
        scriptBatch(first);
        state.ResumeTiming();
        // The timed part runs from StartFeeding until 300 items have finished and feeding has
        // stopped, with limits of 120 and 30 seconds.
        if (!slot([](Plugin* p) { return p->StartFeeding("d", 0, 0); }) ||
            !host.waitFor("ItemFinished", kBatch, 120s) || !host.waitFor("FeedingStopped", 1, 30s)) {
            state.SkipWithError("the batch did not finish");
            break;
        }
        state.PauseTiming();
        // Three images for each of 300 items make 900 calls. A different count stops the
        // benchmark, so a run that skipped image work is not reported as a fast one.
        if (host.count("NewImageAvailable") != 3u * kBatch) {
            state.SkipWithError("an image was not handed over");
            break;
        }
        // Waits untimed for the device to be idle, so the next StartFeeding does not meet one that
        // is still stopping.
        host.waitFor("DeviceIdle", 1, 30s);
        // The batches start at 1, 301 and 601. A failed batch leaves the loop before this point
        // and is not counted.
        first += kBatch;
        items += kBatch;
        state.ResumeTiming();
    }
    // Reached after a failed batch as well, since break leaves just the loop.
    slot([](Plugin* p) { return p->ShutdownPlugin(); });
    state.SetItemsProcessed(items);
    // kIsRate divides by the elapsed seconds, and the factor 60 turns that into minutes: 900 items
    // in 3 seconds give 900 * 60 / 3 = 18000.
    state.counters["items_per_minute"] = benchmark::Counter(static_cast<double>(items) * 60, benchmark::Counter::kIsRate);
}
// Real time is measured because the benchmark thread mostly waits, and its processor time would
// leave out work done on other threads.
BENCHMARK(BM_PluginItemRoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The bare application: accept to pocket 1 with the document's number as its
// DIN, copy the three images, count the completions.
struct Bare {
    CZQQuindleAPI api;
    std::mutex lock;
    std::condition_variable changed;
    // This count and the flags below are written through update and tested through wait, so both
    // sides hold the lock.
    int completed = 0;
    bool poweredUp = false, ready = false, hopperEmpty = false, flowStopped = false;
    // In order: first front image, second front image, first rear image.
    std::vector<uint8_t> copies[3];

    // Applies f under the lock and notifies after releasing it, so a woken waiter does not run
    // straight into a held lock.
    template <typename F>
    void update(F f) {
        {
            std::lock_guard<std::mutex> guard(lock);
            f();
        }
        changed.notify_all();
    }
    // Returns false if the condition still does not hold after 120 seconds. done runs with the
    // lock held, so it must not call update, which would lock the same mutex again.
    bool wait(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 120s, done);
    }
};
// The callbacks are plain functions that receive a handle and nothing else, so they reach the
// running benchmark's state through this pointer.
Bare* bare = nullptr;

void copyImage(std::vector<uint8_t>& to, int64_t address, int32_t size) {
    // An absent image leaves the previous copy in place.
    if (address == 0 || size <= 0) return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
    // assign reuses the storage of the previous copy when it is large enough, so after the first
    // document the cost is mainly the copying itself.
    to.assign(bytes, bytes + size);
}

void BM_BareItemRoad(benchmark::State& state) {
    rings();
    scriptSession();
    Bare b;
    // Set before the handle is opened, because the callbacks dereference it without a test.
    bare = &b;
    // Load reports success as true, whereas OpenHandleEx does so with a value above 0.
    if (!b.api.Load((root() / "program").string() + "/") ||
        b.api.OpenHandleEx(7, (root() / "data").c_str(), (root() / "data").c_str(), 0) <= 0) {
        state.SkipWithError("Prandek did not open");
        return;
    }
    // Zeroed first, so callbacks that are not assigned below stay null. The lambdas capture
    // nothing, which is what lets them convert to function pointers.
    ZQCallbackTable table{};
    table.size = ZQ_CALLBACK_TABLE_SIZE;
    table.PoweredUp = [](PrandekHandle*) { bare->update([] { bare->poweredUp = true; }); };
    table.ReadyToProcess = [](PrandekHandle*) { bare->update([] { bare->ready = true; }); };
    table.HopperEmpty = [](PrandekHandle*) { bare->update([] { bare->hopperEmpty = true; }); };
    table.FlowStopped = [](PrandekHandle*) { bare->update([] { bare->flowStopped = true; }); };
    table.DocReadComplete = [](PrandekHandle*) {
        CZQQuindleAPI& api = bare->api;
        const int32_t doc = api.GetRRdrDocId();
        // The pocket and the DIN are set before DocProcess, which sends the document on. The
        // scripted answer to it brings the images, the completion and the next read.
        api.DocAccept();
        api.SetPStkPocket(1);
        api.SetPAppDocDIN(doc);
        api.DocProcess();
    };
    table.DocImageComplete = [](PrandekHandle*) {
        CZQQuindleAPI& api = bare->api;
        copyImage(bare->copies[0], api.GetImg1FrontPtr(), api.GetImg1FrontSize());
        copyImage(bare->copies[1], api.GetImg2FrontPtr(), api.GetImg2FrontSize());
        copyImage(bare->copies[2], api.GetImg1RearPtr(), api.GetImg1RearSize());
    };
    table.DocComplete = [](PrandekHandle*) { bare->update([] { ++bare->completed; }); };
    // Installed before PowerUp, or the powered-up event that the next line waits for could pass
    // unseen.
    b.api.SetCallBacks(&table);
    bool ok = b.api.PowerUp() == 0 && b.wait([&] { return b.poweredUp; });
    ok = ok && b.api.GoReadyToProcess() == 0 && b.wait([&] { return b.ready; });
    if (!ok) {
        state.SkipWithError("the device did not get ready");
        b.api.CloseHandle();
        return;
    }
    int first = 1;
    int64_t items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        scriptBatch(first);
        // Reset before the flow starts. Left from the previous batch, a count of 300 and a raised
        // hopperEmpty would end the wait immediately.
        b.update([&] {
            b.completed = 0;
            b.hopperEmpty = b.flowStopped = false;
        });
        state.ResumeTiming();
        // An empty hopper leaves the flow on until the application stops it.
        if (b.api.FlowStart(0) != 0 || !b.wait([&] { return b.completed == kBatch && b.hopperEmpty; }) ||
            b.api.FlowStop() != 0 || !b.wait([&] { return b.flowStopped; })) {
            state.SkipWithError("the batch did not finish");
            break;
        }
        first += kBatch;
        items += kBatch;
    }
    // bare is cleared after the handle is closed, so callbacks that arrive during the shutdown
    // still find it.
    b.api.GoIdle();
    b.api.CloseHandle();
    bare = nullptr;
    state.SetItemsProcessed(items);
    state.counters["items_per_minute"] = benchmark::Counter(static_cast<double>(items) * 60, benchmark::Counter::kIsRate);
}
// Same unit, clock and iteration count as the plug-in's benchmark, so the two rates can be
// compared directly.
BENCHMARK(BM_BareItemRoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
