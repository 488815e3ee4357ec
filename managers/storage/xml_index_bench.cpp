// One document's XML item and image-quality window update, measured as the
// difference between storing a small document with the binary index only and
// with the XML index and quality flags on (every other document flagged),
// beside libxml2's xmlTextWriter writing the same item to a file, in one run.
// Goal (ours): item and window update well under 0.2 ms of a document's 20 ms
// at 3000 documents a minute.
#include <benchmark/benchmark.h>
#include <libxml/xmlwriter.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "managers/storage/downstream_imager.h"
#include "managers/storage/testing/test_images.h"
#include "platform/paths.h"

namespace {

using namespace storage;
using namespace storage::testing;

constexpr int kDocumentsPerGroup = 500;  // the group is emptied after this many, outside the timing

// Flags front 1 of every other document.
class AlternateFlags : public QualityLibrary {
public:
    int32_t loadINI(const char*) override { return 0; }
    int32_t CloseFiles() override { return 0; }
    int32_t TrivoGenerateIQF(int32_t din, const QualityInput*, uint8_t* output) override {
        std::memset(output, 0, kQualityOutputBytes);
        if (din & 1) output[0] = 0x01;
        return 0;
    }
};

struct Bench {
    std::string root;
    std::vector<uint8_t> front, rear;
    AlternateFlags library;

    Bench() {
        char pattern[] = "/dev/shm/zqxmlbenchXXXXXX";
        root = ::mkdtemp(pattern);
        front = makeRendition(64, 32, 4, 200, makeG4(root + "/g4.tif", 64, 32));
        rear = makeRendition(48, 24, 6, 200, makeJpeg(48, 24), true);
        std::filesystem::create_directories(root + "/bin");
        std::FILE* ini = std::fopen((root + "/bin/IQF.INI").c_str(), "w");
        std::fputs("[Image Quality Flags]\nCreateImageQualityFlags=1\nEnablePartialImageFlag=1\n"
                   "[Image Quality Stop Flow]\nDocumentQualityQueueSize=50\n"
                   "EnablePartialImageRatioCount=1\nPartialImageRatioCount=200\n",
                   ini);
        std::fclose(ini);
        ::setenv("RIVAVEVIRORUZOR", root.c_str(), 1);
        ::setenv("YRCBASEDIR", root.c_str(), 1);
    }
    ~Bench() {
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }
};

Bench& bench() {
    static Bench instance;
    return instance;
}

void clearFolder(const std::string& folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.is_regular_file()) std::filesystem::remove(entry.path(), error);
}

void storeDocuments(benchmark::State& state, bool xmlAndQuality) {
    Bench& b = bench();
    const std::string previous = platform::setDriveRoot(b.root);
    DownstreamImager bridge(StorageConfig{.form = Form::Usb, .runtimeBase = b.root});
    if (xmlAndQuality) bridge.imageStorage().setQualityLibrary(&b.library);
    StorageSettings settings;
    settings.front1Kind = 2;
    settings.rear1Kind = 3;
    settings.resolution = 200;
    settings.indexFormat = xmlAndQuality ? 2 : 0;
    uint8_t annotation[kAnnotationBytes] = {};
    auto ready = [&] {
        if (bridge.enabled()) bridge.stopProcessing();
        bridge.disable();
        bridge.init(true);
        bridge.setOutputType(2);
        bridge.setStoragePath("D:\\IMAGES");
        bridge.readyToProcess("Bench", annotation, "XMLB", "");
        bridge.enable(settings);
    };
    ready();
    StorageDocument d;
    d.images[kDocFront1] = b.front.data();
    d.sizes[kDocFront1] = static_cast<uint32_t>(b.front.size());
    d.images[kDocRear1] = b.rear.data();
    d.sizes[kDocRear1] = static_cast<uint32_t>(b.rear.size());
    d.userDataForm = 0x04;
    d.userDataLength = 12;
    std::memcpy(d.userData, "ACCOUNT 4711", 12);
    uint32_t din = 0;
    int inGroup = 0;
    for (auto _ : state) {
        d.din = ++din;
        benchmark::DoNotOptimize(bridge.storeImages(d));
        if (++inGroup == kDocumentsPerGroup) {
            state.PauseTiming();
            bridge.stopProcessing();
            clearFolder(platform::resolvePath("D:\\IMAGES\\XMLB"));
            ready();
            inGroup = 0;
            state.ResumeTiming();
        }
    }
    bridge.stopProcessing();
    clearFolder(platform::resolvePath("D:\\IMAGES\\XMLB"));
    platform::setDriveRoot(previous);
    state.SetItemsProcessed(state.iterations());
}

void BM_StoreWithBinaryIndexOnly(benchmark::State& state) { storeDocuments(state, false); }
BENCHMARK(BM_StoreWithBinaryIndexOnly);

void BM_StoreWithXmlIndexAndQualityFlags(benchmark::State& state) { storeDocuments(state, true); }
BENCHMARK(BM_StoreWithXmlIndexAndQualityFlags);

// The same item through libxml2's writer, to a file, one write per item.
void BM_LibxmlTextWriterItem(benchmark::State& state) {
    Bench& b = bench();
    const std::string path = b.root + "/libxml.xml";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    uint32_t din = 0;
    for (auto _ : state) {
        xmlBufferPtr buffer = xmlBufferCreate();
        xmlTextWriterPtr writer = xmlNewTextWriterMemory(buffer, 0);
        xmlTextWriterStartElement(writer, BAD_CAST "item");
        xmlTextWriterWriteFormatAttribute(writer, BAD_CAST "din", "%u", ++din);
        xmlTextWriterWriteFormatAttribute(writer, BAD_CAST "clock", "%u", din * 7);
        for (const char* side : {"f1", "r1"}) {
            xmlTextWriterStartElement(writer, BAD_CAST "image");
            xmlTextWriterWriteAttribute(writer, BAD_CAST "side", BAD_CAST side);
            xmlTextWriterWriteFormatAttribute(writer, BAD_CAST "offs", "%u", din * 1024);
            xmlTextWriterWriteFormatAttribute(writer, BAD_CAST "size", "%u", 1583u);
            xmlTextWriterWriteFormatAttribute(writer, BAD_CAST "w", "%u", 64u);
            xmlTextWriterWriteFormatAttribute(writer, BAD_CAST "h", "%u", 32u);
            if (din & 1) {
                xmlTextWriterStartElement(writer, BAD_CAST "iqflags");
                xmlTextWriterWriteAttribute(writer, BAD_CAST "global-iqf", BAD_CAST "1");
                xmlTextWriterWriteFormatAttribute(writer, BAD_CAST "offs", "%u", din * 512);
                xmlTextWriterEndElement(writer);
            }
            xmlTextWriterEndElement(writer);
        }
        xmlTextWriterStartElement(writer, BAD_CAST "userdata");
        xmlTextWriterWriteAttribute(writer, BAD_CAST "encoding", BAD_CAST "base64");
        xmlTextWriterWriteBase64(writer, "ACCOUNT 4711", 0, 12);
        xmlTextWriterEndElement(writer);
        xmlTextWriterStartElement(writer, BAD_CAST "itemnum");
        xmlTextWriterWriteFormatAttribute(writer, BAD_CAST "num", "%u", din);
        xmlTextWriterEndElement(writer);
        xmlTextWriterEndElement(writer);
        xmlTextWriterEndDocument(writer);
        xmlFreeTextWriter(writer);
        std::fwrite(xmlBufferContent(buffer), 1, static_cast<size_t>(xmlBufferLength(buffer)), file);
        std::fflush(file);
        xmlBufferFree(buffer);
    }
    std::fclose(file);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibxmlTextWriterItem);

}  // namespace

BENCHMARK_MAIN();
