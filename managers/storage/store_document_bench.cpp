// One document (front and rear bitonal and grey images, a JPEG snippet, its
// ".IDX" and ".CAR" records) stored on tmpfs through the bridge, beside
// libtiff writing the same five parts with TIFFWriteRawStrip, in one run.
// Goal (ours): well under 1 ms of a document's 20 ms at 3000 documents a
// minute.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "managers/storage/downstream_imager.h"
#include "managers/storage/testing/test_images.h"
#include "platform/paths.h"

namespace {

using namespace storage;
using namespace storage::testing;

constexpr int kDocumentsPerGroup = 200;  // the group is emptied after this many, outside the timing

// Both benchmarks draw on this one set of parts. The renditions, TIFF directory included, go to
// the bridge, while the bare coded streams in the Data members go to libtiff, so both sides write
// the same image bytes.
struct Parts {
    std::string root;
    std::vector<uint8_t> frontG4, frontGrey, rearG4, rearGrey, snippet;
    std::vector<uint8_t> frontG4Data, greyData, snippetData;

    Parts() {
        // mkdtemp rewrites the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/dev/shm/zqstorebenchXXXXXX";
        root = ::mkdtemp(pattern);
        frontG4Data = makeG4(root + "/g4.tif", 1600, 700);
        greyData = makeJpeg(800, 350);
        snippetData = makeJpeg(400, 120);
        frontG4 = makeRendition(1600, 700, 4, 200, frontG4Data);
        // The rear images are copies of the front ones, which is why there is no rear Data member;
        // the libtiff side writes the front streams twice instead.
        rearG4 = frontG4;
        frontGrey = makeRendition(800, 350, 6, 100, greyData, true);
        rearGrey = frontGrey;
        snippet = makeRendition(400, 120, 6, 200, snippetData, true);
    }
    ~Parts() {
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }
};

// Built on the first call, which both benchmarks make before their timed loops, so encoding the
// images is never measured. The folder goes when the static is destroyed at program exit.
Parts& parts() {
    static Parts instance;
    return instance;
}

// Removes regular files only and leaves subfolders alone. A folder that cannot be opened gives an
// end iterator, so the loop simply does nothing.
void clearFolder(const std::string& folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.is_regular_file()) std::filesystem::remove(entry.path(), error);
}

void BM_StoreDocument(benchmark::State& state) {
    Parts& p = parts();
    const std::string previous = platform::setDriveRoot(p.root);
    ::setenv("ZQ_SETTINGS_FILE", (p.root + "/settings.ini").c_str(), 1);
    const std::string ini = p.root + "/image.ini";
    // The temporary stream closes at the end of this statement, so the settings are on disk before
    // readyToProcess is given the path.
    std::ofstream(ini) << "[CAR]\nCARENABLE=1\nCARTYPE=1\n";
    DownstreamImager bridge({.form = Form::Usb, .runtimeBase = p.root});
    bridge.init(true);
    bridge.setOutputType(2);
    bridge.setStoragePath("D:\\IMAGES");
    uint8_t annotation[kAnnotationBytes] = {};
    bridge.readyToProcess("BENCH", annotation, "RUN", ini.c_str());
    StorageSettings settings;
    settings.front1Kind = 2;
    settings.front2Kind = 3;
    settings.rear1Kind = 2;
    settings.rear2Kind = 3;
    settings.snippetKind = 5;
    settings.resolution = 200;
    if (bridge.enable(settings) != 0) {
        state.SkipWithError("storage could not be enabled");
        return;
    }
    StorageDocument d;
    d.documentType = 3;
    // The snippet sits third, between the front and rear pairs. The document receives pointers
    // into the shared vectors, which outlive the loop, so no image is copied here.
    const std::vector<uint8_t>* images[5] = {&p.frontG4, &p.frontGrey, &p.snippet, &p.rearG4, &p.rearGrey};
    for (int i = 0; i < 5; ++i) {
        d.images[static_cast<size_t>(i)] = images[i]->data();
        d.sizes[static_cast<size_t>(i)] = static_cast<uint32_t>(images[i]->size());
    }
    uint32_t din = 0;
    for (auto _ : state) {
        d.din = ++din;
        if (bridge.storeImages(d) != 0) state.SkipWithError("store failed");
        // Numbers start at 1, so this first holds after document 200. The group is stopped before
        // its files are deleted, and both happen with the clock paused.
        if (din % kDocumentsPerGroup == 0) {
            state.PauseTiming();
            bridge.stopProcessing();
            clearFolder(p.root + "/IMAGES/RUN");
            state.ResumeTiming();
        }
    }
    // Ends the group the loop left open: after 450 iterations, for example, 50 documents follow
    // the last pause.
    bridge.stopProcessing();
    bridge.shutdown();
    clearFolder(p.root + "/IMAGES/RUN");
    // One iteration is one document, so the reported items per second are documents per second.
    state.SetItemsProcessed(state.iterations());
    platform::setDriveRoot(previous);
}
BENCHMARK(BM_StoreDocument)->Unit(benchmark::kMicrosecond);

// Stores already coded bytes as a single strip: rows per strip equals the height, and the raw
// write bypasses the codec. What gets timed is therefore tag and file work, not compression.
void writeRawTiff(const std::string& path, uint16_t width, uint16_t height, uint16_t compression,
                  const std::vector<uint8_t>& data) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, compression == COMPRESSION_CCITTFAX4 ? 1 : 8);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, compression == COMPRESSION_CCITTFAX4 ? PHOTOMETRIC_MINISWHITE
                                                                                : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 200.0f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // The cast is needed because libtiff takes a non-const pointer.
    TIFFWriteRawStrip(tif, 0, const_cast<uint8_t*>(data.data()), static_cast<tmsize_t>(data.size()));
    TIFFClose(tif);
}

void BM_LibtiffRawStrips(benchmark::State& state) {
    Parts& p = parts();
    const std::string folder = p.root + "/libtiff";
    std::filesystem::create_directories(folder);
    TIFFSetWarningHandler(nullptr);
    uint32_t din = 0;
    for (auto _ : state) {
        const std::string base = folder + "/" + std::to_string(++din);
        writeRawTiff(base + "_f1.tif", 1600, 700, COMPRESSION_CCITTFAX4, p.frontG4Data);
        // The JPEG bytes go out unchanged under COMPRESSION_NONE, so no JPEG codec takes part in
        // the timing.
        writeRawTiff(base + "_f2.tif", 800, 350, COMPRESSION_NONE, p.greyData);
        writeRawTiff(base + "_r1.tif", 1600, 700, COMPRESSION_CCITTFAX4, p.frontG4Data);
        writeRawTiff(base + "_r2.tif", 800, 350, COMPRESSION_NONE, p.greyData);
        writeRawTiff(base + "_s.tif", 400, 120, COMPRESSION_NONE, p.snippetData);
        // Same interval as the bridge benchmark; at five files a document the folder holds at most
        // 1000 files.
        if (din % kDocumentsPerGroup == 0) {
            state.PauseTiming();
            clearFolder(folder);
            state.ResumeTiming();
        }
    }
    clearFolder(folder);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibtiffRawStrips)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
