// The image threads' pipeline on a 6 × 2.75 inch cheque, both sides, 200 dpi
// out, deskew on, two Group 4 renditions a side, in documents a minute; beside
// it libtiff's own Group 4 coding of the same thresholded planes, the coding
// alone; and the same document with every kind of rendition, colour included,
// against the 3000-a-minute goal. Times and rates are the benchmark thread's
// processor time (the pipeline runs on it): other programs'
// turns on a shared core do not count.
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/buffer_item_header.h"
#include "managers/controller/flow_queue_plan.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/imaging/ccitt_g4.h"
#include "managers/imaging/image_processing.h"
#include "managers/imaging/threshold.h"
#include "platform/kernel_objects.h"
#include "sim/documents/document.h"
#include "sim/documents/document_render.h"
#include "sim/usb_scanner/document_imaging.h"

namespace {

using namespace kvmgr;
namespace docs = sim::documents;

// Size is held in whole tenths of an inch, so 2.75 inches becomes 28 tenths: the benchmarks run on
// a 6.0 × 2.8 inch cheque. The pipeline and the libtiff benchmark both take their document from
// here, which keeps their rates comparable.
sim::documents::DocumentSpec cheque() {
    auto spec = docs::makeDocument(docs::DocumentKind::PersonalCheque, 21);
    spec.lengthTenths = 60;
    spec.widthTenths = 28;
    return spec;
}

// One complete pipeline without its threads: tables on disk, queues, semaphores, the
// ImageProcessing object and the raw lines of both sides. The caller posts raw lines, runs
// ProcessDocumentImage on its own thread and takes the renditions, so no semaphore has to be
// waited for.
struct Bench {
    // everyRendition: a colour front (colour JPEG, Group 4, full-resolution
    // JPEG and the grey bitmap) and a rear with a half-resolution JPEG and
    // Group 4; else two Group 4 renditions a side.
    explicit Bench(bool everyRendition = false) : queues(BufQueMgrOptions{false}), every(everyRendition) {
        // The process id keeps two runs at the same time out of each other's folder. Within one
        // process the name is the same each time, so two Bench objects must not live together: the
        // first to go would delete the other's tables.
        root = std::filesystem::temp_directory_path() / ("image_pipeline_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(root / "bin");
        // The tables have to be on disk before SetupImaging below, because the pipeline is given
        // only this root folder and not the bytes. Each temporary stream closes at the end of its
        // statement, so the file is complete by then.
        for (int level = 0; level < kShippedThresholdLevels; ++level) {
            const auto bytes = ShippedThresholdFile(level);
            std::ofstream(root / "bin" / ThresholdFileName(kShippedThresholdWindow, level), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        const auto sv = SpotVoidFile(ShippedSpotVoidRules());
        std::ofstream(root / "bin" / "SVLUT2X2", std::ios::binary)
            .write(reinterpret_cast<const char*>(sv.data()), static_cast<std::streamsize>(sv.size()));
        if (!semaphores.create()) throw std::runtime_error("no semaphores");
        FlowQueueSettings flow;
        // The queue plan and the ApplicationSettings below describe the same renditions twice and
        // must agree. For example Front1 gets type 8 both here and in images[kFrontImage1] when
        // every rendition is asked for.
        flow.requestedDevices = requested::kFront1 | requested::kFront2 | requested::kRear1 | requested::kRear2;
        flow.compressionFront1 = flow.compressionFront2 = flow.compressionRear1 = flow.compressionRear2 = 2;
        if (every) {
            flow.requestedDevices |= requested::kFront3 | requested::kFrontGreyBmp;
            flow.compressionFront1 = 8;
            flow.compressionRear1 = 3;
            flow.frontIlluminations = 7;
            flow.rearIlluminations = 2;
        }
        if (!queues.setupImageQueues(flow)) throw std::runtime_error("no queues");
        ImageServices s;
        s.queues = &queues;
        s.semaphores = &semaphores;
        // The services keep pointers to members of this object, so a Bench has to stay where it
        // was built.
        s.shutdownEvent = &shutdown;
        s.writeRoot = root.string();
        imaging = std::make_unique<ImageProcessing>(std::move(s));
        ApplicationSettings a{};
        a.imageResolution = 200;
        for (int e : {kFrontImage1, kFrontImage2, kRearImage1, kRearImage2}) {
            a.images[e].compressionType = 2;
            // First images use level 8 and second images level 4, the same pair the libtiff
            // benchmark thresholds with.
            a.images[e].bitonal.threshold = e == kFrontImage2 || e == kRearImage2 ? 4 : 8;
            a.images[e].bitonal.spotVoid = 1;
        }
        for (CameraSettings* c : {&a.frontCamera, &a.rearCamera}) {
            c->FramingAlgorithm = 1;
            c->FramingThresholdDifference = 75;
            c->EnableImageDeskew = 1;
            c->MinimumDeskewAngle = 10;
        }
        if (every) {
            a.images[kFrontImage1].compressionType = 8;
            a.images[kRearImage1].compressionType = 3;
            a.images[kFrontImage3].compressionType = 5;
            a.images[kFrontColour].compressionType = 20;
            for (int e : {kFrontImage1, kRearImage1}) a.images[e].grey.brightness = a.images[e].grey.contrast = 50;
            a.images[kFrontImage3].highResBrightness = a.images[kFrontImage3].highResContrast = 50;
        }
        if (imaging->SetupImaging(a, true).failed()) throw std::runtime_error("set-up failed");
        // The camera modes repeat the illuminations given to the queue plan: 7 for the front and 2
        // for the rear.
        sim::CameraMode frontMode = sim::kGrey240, rearMode = sim::kGrey240;
        if (every) {
            frontMode = rearMode = sim::kGrey300;
            frontMode.colourPlanes[0] = 7;
            rearMode.colourPlanes[1] = 2;
        }
        // Rendered once here, so drawing the cheque and simulating the camera never enter the
        // timed loop.
        front = sim::cameraLines(docs::renderSide(cheque(), docs::Side::Front, frontMode.dpi), true, frontMode, 2.0);
        rear = sim::cameraLines(docs::renderSide(cheque(), docs::Side::Rear, rearMode.dpi), false, rearMode, 2.0);
    }
    ~Bench() {
        platform::setEvent(shutdown);
        std::filesystem::remove_all(root);
    }
    // Puts one raw side in its queue as the USB thread would, header first and lines after it. A
    // full queue throws instead of waiting, since the thread that would empty it is this one.
    void post(BufQueId id, const std::vector<uint8_t>& data) {
        uint8_t* item = queues.openNewBufQue(id);
        if (item == nullptr) throw std::runtime_error("raw queue full");
        BufferItemHeader h{};
        h.documentId = 1;
        h.dataLength = static_cast<uint32_t>(data.size());
        std::memcpy(item, &h, sizeof h);
        std::memcpy(item + kBufferItemHeaderSize, data.data(), data.size());
        queues.closeNewBufQue(id);
    }
    // Copies the header out before the slot is freed, as the slot may be reused afterwards. A
    // failure item from PostImageFailure has a failed result and length 0, so a failed document
    // stops the benchmark instead of counting as a fast one.
    uint32_t take(BufQueId id) {
        const uint8_t* item = queues.openOldestBufQue(id);
        if (item == nullptr) throw std::runtime_error("no rendition");
        BufferItemHeader h{};
        std::memcpy(&h, item, sizeof h);
        queues.closeOldestBufQue(id);
        queues.freeOldestBufQue(id);
        if (h.result != 0 || h.dataLength == 0) throw std::runtime_error("a rendition failed");
        return h.dataLength;
    }

    std::filesystem::path root;
    CBufQueMgr queues;
    InterThreadSemaphores semaphores;
    platform::Handle shutdown = platform::createEvent(true, false);
    // Declared after the queues, semaphores and event it points to, so it is destroyed before
    // them.
    std::unique_ptr<ImageProcessing> imaging;
    bool every = false;
    std::vector<uint8_t> front, rear;
};

// Both sides of one document a round, every rendition taken.
void runDocuments(benchmark::State& state, Bench& b, std::initializer_list<BufQueId> renditions) {
    // The list must name every queue the set-up fills. One left out would fill up after some
    // rounds, and a wait for a free slot could not end because the same thread does the emptying.
    for (auto _ : state) {
        // The raw lines arrive by the USB thread's copy, not the image thread's.
        state.PauseTiming();
        b.post(BufQueId::FrontRaw, b.front);
        b.post(BufQueId::RearRaw, b.rear);
        state.ResumeTiming();
        b.imaging->ProcessDocumentImage('f');
        b.imaging->ProcessDocumentImage('r');
        uint32_t bytes = 0;
        for (BufQueId id : renditions) bytes += b.take(id);
        benchmark::DoNotOptimize(bytes);
    }
    // kIsRate divides by the elapsed time in seconds, and the 60 turns that into minutes: 100
    // documents in 2 seconds give 6000 / 2 = 3000.
    state.counters["documents_per_minute"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 60, benchmark::Counter::kIsRate);
}

void BM_PipelineBothSidesTwoGroup4Each(benchmark::State& state) {
    Bench b;
    runDocuments(state, b, {BufQueId::Front1, BufQueId::Front2, BufQueId::Rear1, BufQueId::Rear2});
}
BENCHMARK(BM_PipelineBothSidesTwoGroup4Each)->Unit(benchmark::kMillisecond);

// Every kind of rendition on one document: the goal is 3000 documents a
// minute on one core, beside the libtiff floor below.
void BM_PipelineEveryRendition(benchmark::State& state) {
    Bench b(true);
    runDocuments(state, b, {BufQueId::Front1, BufQueId::Front2, BufQueId::Front3, BufQueId::FrontBMP, BufQueId::Rear1,
                            BufQueId::Rear2});
}
// One iteration is one document, so the goal of 3000 a minute is reached at 20 ms an iteration.
BENCHMARK(BM_PipelineEveryRendition)->Unit(benchmark::kMillisecond);

// libtiff coding the four thresholded planes of a document, into a file in
// memory-backed /dev/shm when there is one.
void BM_LibtiffGroup4OfTheSamePlanes(benchmark::State& state) {
    // Filled in the order front 8, front 4, rear 8, rear 4, all before timing starts. One width
    // and height serve all four planes, so both sides must render to the same size.
    std::vector<std::vector<uint8_t>> planes;
    uint32_t width = 0, height = 0;
    for (const auto side : {docs::Side::Front, docs::Side::Rear}) {
        const docs::GreyImage g = docs::renderSide(cheque(), side, 200);
        bool ok = false;
        CDocImage image(g.pixels.data(), g.height, g.width, static_cast<uint16_t>(g.width), true, true, 200, 256, false,
                        (g.height + 1.0) / 200, 0, &ok, 0, 0);
        if (!ok) throw std::runtime_error("no image");
        for (int level : {8, 4}) {
            ThresholdRecord record;
            const auto bytes = ShippedThresholdFile(level);
            // The same file is rewritten for each level and read back at once; opening it for
            // output empties it first.
            const auto path = std::filesystem::temp_directory_path() / "bench_at";
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            LoadThresholdTable(path.string(), level, record);
            std::vector<int32_t> table(kSpotFilterTableEntries);
            const auto sv = SpotVoidFile(ShippedSpotVoidRules());
            const auto svPath = std::filesystem::temp_directory_path() / "bench_sv";
            std::ofstream(svPath, std::ios::binary)
                .write(reinterpret_cast<const char*>(sv.data()), static_cast<std::streamsize>(sv.size()));
            LoadSpotVoidTable(svPath.string(), table.data(), false);
            // Thresholding has to come first: the spot filter then cleans the black and white
            // plane it leaves.
            Threshold(image, record.params, 0, kSlotWhite);
            SpotFilter(image, kSlotWhite, nullptr, table.data(), true);
            // Rounds up to whole bytes: 1201 pixels become 1208, while 1200 stays 1200.
            width = static_cast<uint32_t>(g.width + 7) & ~7u;
            height = static_cast<uint32_t>(g.height);
            const uint8_t* bits = image.paddedWorkBuffer();
            std::vector<uint8_t> rows(static_cast<std::size_t>(width / 8) * height);
            // The bits are inverted because the file is declared MINISWHITE, where a 0 bit is
            // white: 0xF0 becomes 0x0F.
            for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(~bits[i]);
            planes.push_back(std::move(rows));
        }
    }
    const std::string path = std::filesystem::exists("/dev/shm") ? "/dev/shm/bench_g4.tif" : "/tmp/bench_g4.tif";
    for (auto _ : state) {
        for (const auto& rows : planes) {
            TIFF* t = TIFFOpen(path.c_str(), "w");
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
            // One strip holds the whole plane. Group 4 restarts from a white reference line in
            // each strip, so smaller strips would change both the size and the work.
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
            for (uint32_t y = 0; y < height; ++y)
                TIFFWriteScanline(t, const_cast<uint8_t*>(rows.data() + static_cast<std::size_t>(y) * (width / 8)), y, 0);
            // Closing writes out the last data and the directory, so that cost belongs to the
            // measured time.
            TIFFClose(t);
        }
    }
    std::filesystem::remove(path);
    // One iteration codes all four planes, which is one document, so this rate compares directly
    // with the pipeline's.
    state.counters["documents_per_minute"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 60, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibtiffGroup4OfTheSamePlanes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
