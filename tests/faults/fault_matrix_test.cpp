// The fault matrix: a batch of synthetic documents scanned through ZQ against
// the simulated scanner with image storage on, one fault per row, and every
// document accounted for afterwards. For each row the test reconciles what the
// simulator fed and pocketed, the DocComplete callbacks and their status, and
// the records of the group's index and XML index:
//   - every document the application was shown completes exactly once;
//   - one that completes without a fault status was pocketed and has its
//     record, whose parts hold the images the application was handed;
//   - one that completes with a status says why (deleted, images incomplete,
//     ...) and has no record;
//   - every sheet fed was either pocketed or belongs to a document reported
//     with a status or to an exception;
//   - afterwards the scanner scans a clean batch.
// Each row prints its line of the results table.
//
// The plain build scans 200 documents a row; the sanitizer builds, whose
// flows run many times slower, scan 20, with the faults at the same places
// relative to the start and the end of the batch.
#include <netinet/in.h>
#include <sys/socket.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "managers/network/scanner_protocol.h"
#include "managers/storage/storage_layouts.h"
#include "platform/file_system_fault.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "sim/documents/document_render.h"
#include "sim/documents/pixel_loops.h"
#include "sim/network_scanner/network_scanner.h"
#include "tests/scanner_session.h"

#if defined(__SANITIZE_THREAD__)
// The C library hands a finished thread's dynamic TLS blocks (thread_local
// objects of the managers loaded with dlopen) to the thread that frees them,
// which ThreadSanitizer does not see.
extern "C" const char* __tsan_default_suppressions() { return "race:_dl_deallocate_tls\n"; }
#endif

namespace e2e {
namespace {

namespace docs = sim::documents;
using sim::ScannerFunction;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kMatrixDocuments = 20;
#else
constexpr std::size_t kMatrixDocuments = 200;
#endif
// The feed and read waits: short, so that a scanner that stops feeding ends
// the flow soon; on a loaded two-core host the simulated scanner took longer
// than 1.5 s to bring the next sheet in, and under a sanitizer longer still.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kScannerWaitMs = 6000;
#else
constexpr int kScannerWaitMs = 3000;
#endif
// The image wait of the row whose images go missing: only that row waits it
// out, twice. The plain build's images trail their documents by well under
// this even on a loaded host; the sanitizer builds keep the rows' long wait.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr const char* kMissingImageWaitMs = "20000";
#else
constexpr const char* kMissingImageWaitMs = "8000";
#endif
// The documents of the clean batch after each row.
constexpr std::size_t kNextFlowDocuments = 3;
// How long one row may take, whatever happens.
constexpr auto kRowLimit = std::chrono::minutes(4);
// The flow has ended when nothing arrives for this long after its end event.
constexpr auto kQuietTime = 400ms;

// DocComplete status bits.
constexpr int32_t kStatusDeleted = 0x4;

// ---- The application ---------------------------------------------------------------

struct MatrixDocument {
    int32_t readDocId = 0;
    int32_t din = 0;
    int32_t length = 0;  // tenths of an inch, as the reader event gave it
    std::vector<uint8_t> front, rear;
    int completions = 0;
    int32_t status = 0;
};

// What the application saw and how it answers; the callbacks carry no context,
// so one per process.
struct MatrixApp {
    std::mutex lock;
    std::vector<MatrixDocument> documents;  // in read order
    std::vector<std::string> exceptions;
    std::size_t strayCompletions = 0;  // a DocComplete matching no document shown
    int32_t nextDin = 1;
    bool leaving = false;  // the application is on its way out: it answers nothing more
    // Read index -> milliseconds the application takes before it answers.
    std::map<std::size_t, int> answerDelayMs;
    // The same for every document of this length (tenths of an inch).
    std::map<int32_t, int> answerDelayByLengthMs;
    // Called with the index of a document whose completion just arrived.
    std::function<void(std::size_t)> afterCompletion;

    static MatrixApp& instance() {
        static MatrixApp app;
        return app;
    }
    void reset() {
        std::lock_guard<std::mutex> guard(lock);
        documents.clear();
        exceptions.clear();
        strayCompletions = 0;
        nextDin = 1;
        leaving = false;
        answerDelayMs.clear();
        answerDelayByLengthMs.clear();
        afterCompletion = nullptr;
    }
};

std::vector<uint8_t> matrixCopy(const void* address, int32_t size) {
    if (address == nullptr || size <= 0) return {};
    const auto* bytes = static_cast<const uint8_t*>(address);
    return {bytes, bytes + size};
}

void matrixOnRead(PrandekHandle* h) {
    MatrixApp& app = MatrixApp::instance();
    int32_t din;
    int delayMs = 0;
    {
        std::lock_guard<std::mutex> guard(app.lock);
        if (app.leaving) return;
        MatrixDocument d;
        d.readDocId = getZQrRdrDocId(h);
        d.length = getZQrRdrDocLength(h);
        d.din = din = app.nextDin++;
        if (auto it = app.answerDelayMs.find(app.documents.size()); it != app.answerDelayMs.end()) delayMs = it->second;
        if (auto it = app.answerDelayByLengthMs.find(d.length); it != app.answerDelayByLengthMs.end())
            delayMs = it->second;
        app.documents.push_back(std::move(d));
    }
    EventRecorder::instance().note("DocReadComplete");
    // A slow application: its answer comes late, from inside the callback.
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ZQDocAccept(h);
    setZQpStkPocket(h, 1);
    setZQpAppDocDIN(h, din);
    setZQpImgOptions(h, 0x4F);
    ZQDocProcess(h);
}

void matrixOnImage(PrandekHandle* h) {
    MatrixApp& app = MatrixApp::instance();
    {
        std::lock_guard<std::mutex> guard(app.lock);
        // Ids repeat every hundred documents: the image belongs to the newest
        // document of its id not yet complete.
        const int32_t docId = getZQimgDocId(h);
        for (auto d = app.documents.rbegin(); d != app.documents.rend(); ++d) {
            if (d->readDocId != docId || d->completions != 0) continue;
            if (getZQimg1FrontSize(h) > 0) d->front = matrixCopy(getZQimg1FrontPtr(h), getZQimg1FrontSize(h));
            if (getZQimg1RearSize(h) > 0) d->rear = matrixCopy(getZQimg1RearPtr(h), getZQimg1RearSize(h));
            break;
        }
    }
    EventRecorder::instance().note("DocImageComplete");
}

void matrixOnComplete(PrandekHandle* h) {
    MatrixApp& app = MatrixApp::instance();
    std::function<void(std::size_t)> after;
    std::optional<std::size_t> index;
    {
        std::lock_guard<std::mutex> guard(app.lock);
        const int32_t din = getZQcAppDocDIN(h);
        // A document deleted before its answer reached the manager completes
        // without the DIN: the oldest one not yet complete.
        for (std::size_t i = 0; i < app.documents.size(); ++i) {
            MatrixDocument& d = app.documents[i];
            if (din != 0 ? d.din != din : d.completions != 0) continue;
            ++d.completions;
            d.status = getZQcDocCompleteDevInfo(h);
            index = i;
            break;
        }
        if (!index) ++app.strayCompletions;
        after = app.afterCompletion;
    }
    if (after && index) after(*index);
    EventRecorder::instance().note("DocComplete");
}

void matrixOnException(PrandekHandle* h) {
    char code[32] = {};
    getZQepExceptionCode(h, code, sizeof code);
    {
        std::lock_guard<std::mutex> guard(MatrixApp::instance().lock);
        MatrixApp::instance().exceptions.emplace_back(code);
    }
    EventRecorder::instance().note("ExceptionInProgress");
}

#define MATRIX_NOTE(name) [](PrandekHandle*) { EventRecorder::instance().note(name); }

ZQCallbackTable matrixCallbacks() {
    ZQCallbackTable t{};
    t.size = ZQ_CALLBACK_TABLE_SIZE;
    t.Connected = MATRIX_NOTE("Connected");
    t.Disconnected = MATRIX_NOTE("Disconnected");
    t.DocComplete = matrixOnComplete;
    t.DocImageComplete = matrixOnImage;
    t.DocReadComplete = matrixOnRead;
    t.ExceptionComplete = MATRIX_NOTE("ExceptionComplete");
    t.ExceptionInProgress = matrixOnException;
    t.FlowStopped = MATRIX_NOTE("FlowStopped");
    t.HopperEmpty = MATRIX_NOTE("HopperEmpty");
    t.Idle = MATRIX_NOTE("Idle");
    t.PoweredUp = MATRIX_NOTE("PoweredUp");
    t.ReadyToProcess = MATRIX_NOTE("ReadyToProcess");
    t.Warning = MATRIX_NOTE("Warning");
    return t;
}

#undef MATRIX_NOTE

// Lengths that differ from one document to the next, so that an image or a
// length given to the wrong document shows.
constexpr std::array<uint16_t, 4> kMatrixLengths{50, 56, 62, 68};
// The images are 200 dpi, their width along the track.
constexpr uint32_t kPixelsPerTenth = 20;

std::vector<sim::HopperDocument> matrixBatch(std::size_t n, uint32_t firstSeed) {
    std::vector<sim::HopperDocument> out;
    for (std::size_t i = 0; i < n; ++i) {
        auto cheque = docs::makeDocument(docs::DocumentKind::PersonalCheque, firstSeed + static_cast<uint32_t>(i));
        cheque.lengthTenths = kMatrixLengths[i % kMatrixLengths.size()];
        out.push_back({cheque, {}});
    }
    return out;
}

// Width and height of a TIFF, and its pixels as libtiff reads them (RGBA),
// through a scratch file; no pixels when libtiff refuses it. libtiff writes
// every pixel of the raster: it is neither filled first nor copied after.
struct MatrixPixels {
    uint32_t width = 0, height = 0;
    std::unique_ptr<uint32_t[]> pixels;
};
MatrixPixels matrixTiff(const std::filesystem::path& scratch, const uint8_t* data, std::size_t size) {
    std::ofstream(scratch, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    MatrixPixels out;
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(scratch.c_str(), "r");
    if (tif == nullptr) return out;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &out.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &out.height);
    const std::size_t count = static_cast<std::size_t>(out.width) * out.height;
    if (count != 0) out.pixels.reset(new uint32_t[count]);
    if (out.pixels && TIFFReadRGBAImage(tif, out.width, out.height, out.pixels.get(), 0) != 1) out.pixels.reset();
    TIFFClose(tif);
    return out;
}

// Whether two rasters of `count` pixels are the same.
SIM_PIXEL_LOOP bool samePixels(const uint32_t* a, const uint32_t* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// ---- The rows ------------------------------------------------------------------------

struct RowCounts {
    // takenOut: sheets fed and taken out of the track after an exception
    // (for the network scanner: dropped by the scanner at a break).
    std::size_t fed = 0, pocketed = 0, takenOut = 0, complete = 0, incomplete = 0, deleted = 0, indexed = 0,
                xmlItems = 0;
};

void printRow(const std::string& row, const RowCounts& c) {
    std::printf("%-34s %5s %9s %6s %9s %11s %8s %8s %5s\n", "row", "fed", "pocketed", "taken", "complete",
                "incomplete", "deleted", "indexed", "xml");
    std::printf("%-34s %5zu %9zu %6zu %9zu %11zu %8zu %8zu %5zu\n", row.c_str(), c.fed, c.pocketed, c.takenOut,
                c.complete, c.incomplete, c.deleted, c.indexed, c.xmlItems);
    std::fflush(stdout);
    // The table is kept beside the test program's CTest runs too, one
    // self-describing line a row (the rows run in processes of their own).
    if (std::FILE* kept = std::fopen("fault_matrix_results.txt", "a")) {
        std::fprintf(kept,
                     "%s: fed %zu pocketed %zu taken-out %zu complete %zu incomplete %zu deleted %zu indexed %zu "
                     "xml %zu\n",
                     row.c_str(), c.fed, c.pocketed, c.takenOut, c.complete, c.incomplete, c.deleted, c.indexed,
                     c.xmlItems);
        std::fclose(kept);
    }
}

// Polls until done or the time is up.
template <typename P>
bool matrixWaitUntil(P done, std::chrono::steady_clock::time_point end) {
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool allShownCompleted() {
    std::lock_guard<std::mutex> guard(MatrixApp::instance().lock);
    for (const MatrixDocument& d : MatrixApp::instance().documents)
        if (d.completions == 0) return false;
    return true;
}

class FaultMatrix : public ScannerSession {
protected:
    void SetUp() override {
        ScannerSession::SetUp();
        MatrixApp::instance().reset();
        drive_ = write_ / "drive";
        std::filesystem::create_directories(drive_);
        previousRoot_ = platform::setDriveRoot(drive_.string());
        platform::setFileSystem(&files_);
    }
    void TearDown() override {
        ScannerSession::TearDown();
        platform::setFileSystem(nullptr);
        platform::setDriveRoot(previousRoot_);
    }

    // Opens, powers up and asks for ready-to-process with image storage on
    // (the index and the XML index); every document is answered and stored.
    void ready(const std::map<std::string, std::string>& track = {}, const std::string& paperHandling = {}) {
        scanner().loadHopper({});
        ASSERT_NO_FATAL_FAILURE(open());
        const ZQCallbackTable table = matrixCallbacks();
        ASSERT_EQ(ZQSetCallBacks(handle_, &table), 0);
        const std::string device = (write_ / "bin" / "DEVICE.INI").string();
        // Short waits where the flow waits for the scanner; the image and
        // pocket waits long enough for a sanitizer build under load.
        std::map<std::string, std::string> timeouts{
            {"NoImageTimeout", "20000"},
            {"NoPocketTimeout", "20000"},
            {"NoFeedTimeoutNolvan", std::to_string(kScannerWaitMs)},
            {"NoFeedTimeout", std::to_string(kScannerWaitMs)},
            {"NoReadTimeout", std::to_string(kScannerWaitMs)},
            {"ExceptionDefaultBaseSettle", "300"},
            {"OutstandingDocsBaseSettle", "300"}, {"StoppedDocBaseSettle", "300"}};
        for (const auto& [key, value] : track) timeouts[key] = value;
        for (const auto& [key, value] : timeouts)
            platform::ini::writeString("Track", key.c_str(), value.c_str(), device.c_str());
        platform::ini::writeString("Model", "ImageModuleType", "1", device.c_str());
        platform::ini::flush(device.c_str());
        const auto reader = write_ / "reader.ini";
        std::ofstream(reader) << "[READER2]\nREADERID=10\n[READER3]\nREADERID=10\n[PAPERHANDLING]\n"
                                 "ENABLEHOPPEREMPTYEVENT=1\nDISABLESTARTBUTTON=1\n"
                              << paperHandling;
        setZQiRdrFontLoadPath(handle_, reader.c_str());
        ASSERT_NO_FATAL_FAILURE(powerUp());
        const auto image = write_ / "image.ini";
        std::ofstream(image) << "[GENERAL]\nOUTPUTTYPE=2\nRUNFILENAME=Batch7\n200DPI=1\n"
                                "[FRONTIMG1]\nCOMPRESSIONTYPE=2\n[REARIMG1]\nCOMPRESSIONTYPE=2\n";
        ASSERT_EQ(setZQiOutputXML(handle_, 2), 0);
        ASSERT_EQ(setZQiImageStoragePath(handle_, "D:\\IMAGES"), 0);
        ASSERT_EQ(setZQiImgImageDirectory(handle_, "grp 01"), 0);
        ASSERT_EQ(setZQiImgCarSetupFilePath(handle_, image.c_str()), 0);
        EventRecorder::instance().clear();
        ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
        ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess")) << seen();
    }

    // Scans the batch: starts the flow, and whenever a flow ends with
    // documents left in the hopper, lets `recover` act as the operator would
    // (a jam cleared, the scanner plugged in again) and starts again.
    // With `clearAtException` the operator clears the track as soon as an
    // exception shows, as a jam asks.
    void scan(std::vector<sim::HopperDocument> batch, const std::function<void()>& recover = {},
              bool clearAtException = false) {
        batchSize_ += batch.size();
        scanner().loadHopper(std::move(batch));
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + kRowLimit;
        for (int round = 0;; ++round) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the row takes too long; " << seen();
            const std::size_t ends = flowEnds();
            ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
            std::size_t exceptionsSeen = EventRecorder::instance().count("ExceptionInProgress");
            ASSERT_TRUE(matrixWaitUntil(
                [&] {
                    if (clearAtException && EventRecorder::instance().count("ExceptionInProgress") > exceptionsSeen) {
                        ++exceptionsSeen;
                        takeOutOfTrack();
                    }
                    return flowEnds() > ends;
                },
                end))
                << seen();
            settle();
            // Each flow's end, for a failure's reader.
            std::fprintf(stderr, "flow %d ended after %lld ms: hopper %zu, track %zu, exceptions %s\n", round,
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - start)
                                                    .count()),
                         hopperLeft(), trackSheets(), ::testing::PrintToString(exceptions()).c_str());
            const bool done = hopperLeft() == 0;
            // After the last exception too the operator clears the track (or
            // plugs the scanner in).
            const bool leftBehind = trackSheets() > 0 || !scanner().isAttached(ScannerFunction::TrackController);
            if (recover && (!done || leftBehind)) recover();
            if (done) break;
            ASSERT_LT(round, 100) << seen();
        }
        settle();
    }

    // The operator takes every sheet out of the track (a jam cleared, a
    // scanner unplugged): they are counted as taken out, not fed again.
    void takeOutOfTrack() {
        takenOut_ += trackSheets();
        scanner().clearTrack();
    }
    std::size_t trackSheets() {
        return scanner().withTrackController([](sim::TrackControllerState& s) {
            std::size_t n = 0;
            for (const auto& d : s.paper.track) n += d.sheets.size();
            return n;
        });
    }

    // Until every document shown has completed and nothing arrived for a
    // while (bounded).
    void settle() {
        const auto end = std::chrono::steady_clock::now() + kStepLimit;
        std::size_t last = EventRecorder::instance().events().size();
        auto quietSince = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
            const std::size_t now = EventRecorder::instance().events().size();
            if (now != last) {
                last = now;
                quietSince = std::chrono::steady_clock::now();
                continue;
            }
            if (std::chrono::steady_clock::now() - quietSince >= kQuietTime && allShownCompleted()) return;
        }
    }

    // The end of a flow: the hopper emptied, the flow stopped or an exception
    // ran its course.
    static std::size_t flowEnds() {
        auto& r = EventRecorder::instance();
        return r.count("HopperEmpty") + r.count("FlowStopped") + r.count("ExceptionComplete");
    }
    std::size_t hopperLeft() {
        return scanner().withTrackController([](sim::TrackControllerState& s) { return s.paper.hopper.size(); });
    }

    // The index's records after its header, each checked against its sum.
    std::vector<storage::IdxRecord> records() {
        const auto index = groupFile("BATCH7.IDX");
        EXPECT_EQ(index.size() % 512, 0u);
        std::vector<storage::IdxRecord> out;
        for (std::size_t at = 512; at + 512 <= index.size(); at += 512) {
            storage::IdxRecord record;
            std::memcpy(&record, &index[at], sizeof record);
            EXPECT_EQ(static_cast<uint16_t>(record.check), storage::recordChecksum(&record)) << at;
            out.push_back(record);
        }
        return out;
    }
    // The DINs of the XML index's items, in order.
    std::vector<int32_t> xmlItems() {
        const auto bytes = groupFile("BATCH7.XML");
        const std::string text(bytes.begin(), bytes.end());
        std::vector<int32_t> out;
        const std::string mark = "<item din=\"";
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
            out.push_back(std::atoi(text.c_str() + at + mark.size()));
        return out;
    }
    std::vector<uint8_t> groupFile(const char* name) {
        std::ifstream in(drive_ / "IMAGES" / "GRP01" / name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    // The stored part of one side: the image the application was handed for
    // that document, at the size the record gives; with expectedWidth, as
    // long as the document along the track.
    void expectPart(const std::vector<uint8_t>& group, uint8_t present, uint32_t offset, uint32_t length,
                    uint16_t recordWidth, uint16_t recordHeight, const std::vector<uint8_t>& rendition,
                    uint32_t expectedWidth, const char* side) {
        SCOPED_TRACE(side);
        ASSERT_EQ(present, 1);
        ASSERT_FALSE(rendition.empty());
        ASSERT_LE(static_cast<std::size_t>(offset) + length, group.size());
        const MatrixPixels stored = matrixTiff(write_ / "part.tif", group.data() + offset, length);
        const MatrixPixels handed = matrixTiff(write_ / "rendition.tif", rendition.data(), rendition.size());
        ASSERT_TRUE(stored.pixels);
        ASSERT_TRUE(handed.pixels);
        EXPECT_EQ(stored.width, handed.width);
        EXPECT_EQ(stored.height, handed.height);
        EXPECT_EQ(recordWidth, stored.width);
        EXPECT_EQ(recordHeight, stored.height);
        EXPECT_TRUE(stored.width == handed.width && stored.height == handed.height &&
                    samePixels(stored.pixels.get(), handed.pixels.get(),
                               static_cast<std::size_t>(stored.width) * stored.height));
        if (expectedWidth != 0) {
            EXPECT_EQ(handed.width, expectedWidth) << "an image as long as the document";
        }
    }

    // The row's reconciliation. Sheets the operator took out of the track
    // after an exception were fed and not pocketed; the documents among them
    // the application was shown completed with a status, and the others
    // were reported by the exception.
    RowCounts reconcile(const std::string& row) {
        SCOPED_TRACE(row);
        RowCounts c;
        std::vector<MatrixDocument> shown;
        std::size_t stray;
        {
            std::lock_guard<std::mutex> guard(MatrixApp::instance().lock);
            shown = MatrixApp::instance().documents;
            stray = MatrixApp::instance().strayCompletions;
        }
        c.fed = batchSize_ - hopperLeft();
        const auto pocketed = scanner().pockets();
        c.pocketed = pocketed.size();
        const auto stored = records();
        const auto items = xmlItems();
        c.indexed = stored.size();
        c.xmlItems = items.size();
        EXPECT_EQ(stray, 0u) << "completions of documents never shown";

        std::map<int32_t, const storage::IdxRecord*> byDin;
        for (const auto& r : stored) {
            EXPECT_TRUE(byDin.emplace(static_cast<int32_t>(r.din), &r).second) << "two records of DIN " << r.din;
        }
        std::set<int32_t> xmlDins;
        for (const int32_t din : items) EXPECT_TRUE(xmlDins.insert(din).second) << "two XML items of DIN " << din;

        // Pocketed sheets by document, in disposal order; a doubled document
        // puts two sheets under one id.
        std::vector<std::pair<uint32_t, std::vector<const sim::PocketedDocument*>>> disposals;
        for (const auto& p : pocketed) {
            if (disposals.empty() || disposals.back().first != p.docId) disposals.push_back({p.docId, {}});
            disposals.back().second.push_back(&p);
        }

        std::vector<const MatrixDocument*> good;
        for (const MatrixDocument& d : shown) {
            SCOPED_TRACE("DIN " + std::to_string(d.din) + " doc id " + std::to_string(d.readDocId));
            EXPECT_EQ(d.completions, 1) << "each document shown completes once";
            if (d.completions == 0) continue;
            if (d.status == 0) {
                ++c.complete;
                good.push_back(&d);
            } else {
                ++((d.status & kStatusDeleted) != 0 ? c.deleted : c.incomplete);
                EXPECT_EQ(byDin.count(d.din), 0u) << "a document with status " << d.status << " has no record";
            }
        }

        // The complete documents were pocketed, in order; the pocketed
        // documents that are not complete were reported with a status. A
        // complete document of one sheet has that sheet's length, and its
        // image is as long as the sheet: an image of another document
        // shows.
        std::map<int32_t, uint16_t> sheetLength;  // by DIN, single sheets
        std::size_t g = 0, pocketedWithStatus = 0;
        for (const auto& [docId, sheets] : disposals) {
            if (g < good.size() && static_cast<uint32_t>(good[g]->readDocId) == docId) {
                if (sheets.size() == 1) {
                    EXPECT_EQ(good[g]->length, sheets.front()->spec.lengthTenths) << "DIN " << good[g]->din;
                    sheetLength[good[g]->din] = sheets.front()->spec.lengthTenths;
                }
                ++g;
            } else {
                ++pocketedWithStatus;
            }
        }
        EXPECT_EQ(g, good.size()) << "complete documents not found among the pocketed ones";
        EXPECT_LE(pocketedWithStatus, c.incomplete + c.deleted) << "pocketed documents reported nowhere";

        // Each complete document has its record and XML item, whose parts
        // hold the images the application was handed for it.
        const auto front = groupFile("BATCH7.FIM"), rear = groupFile("BATCH7.RIM");
        for (const MatrixDocument* d : good) {
            SCOPED_TRACE("DIN " + std::to_string(d->din) + " doc id " + std::to_string(d->readDocId));
            EXPECT_EQ(xmlDins.count(d->din), 1u) << "a complete document has its XML item";
            const auto it = byDin.find(d->din);
            if (it == byDin.end()) {
                ADD_FAILURE() << "a complete document has its record";
                continue;
            }
            const storage::IdxRecord& r = *it->second;
            const auto length = sheetLength.find(d->din);
            const uint32_t width = length == sheetLength.end() ? 0 : length->second * kPixelsPerTenth;
            expectPart(front, r.front1Present, static_cast<uint32_t>(r.front1Offset),
                       static_cast<uint32_t>(r.front1Length), static_cast<uint16_t>(r.front1Width),
                       static_cast<uint16_t>(r.front1Height), d->front, width, "front");
            expectPart(rear, r.rear1Present, static_cast<uint32_t>(r.rear1Offset), static_cast<uint32_t>(r.rear1Length),
                       static_cast<uint16_t>(r.rear1Width), static_cast<uint16_t>(r.rear1Height), d->rear, width,
                       "rear");
        }
        // Every record belongs to a document reported complete.
        for (const auto& r : stored) {
            const auto din = static_cast<int32_t>(r.din);
            EXPECT_TRUE(std::any_of(good.begin(), good.end(), [&](const MatrixDocument* d) { return d->din == din; }))
                << "record of DIN " << din << " not reported complete";
        }
        EXPECT_EQ(c.indexed, c.complete);
        EXPECT_EQ(c.xmlItems, c.complete);

        // Every sheet fed was pocketed or taken out of the track after an
        // exception.
        c.takenOut = takenOut_;
        EXPECT_EQ(c.fed, c.pocketed + c.takenOut) << "sheets fed and lost";
        if (c.takenOut > 0) {
            EXPECT_FALSE(exceptions().empty()) << "sheets taken out without an exception";
        }
        printRow(row, c);
        return c;
    }

    // The scanner scans a clean batch after the row: each document complete
    // and stored.
    void expectNextFlow() {
        const std::size_t before = EventRecorder::instance().count("DocComplete");
        const std::size_t indexed = records().size();
        std::size_t shownBefore;
        {
            std::lock_guard<std::mutex> guard(MatrixApp::instance().lock);
            shownBefore = MatrixApp::instance().documents.size();
            MatrixApp::instance().answerDelayMs.clear();
            MatrixApp::instance().answerDelayByLengthMs.clear();
            MatrixApp::instance().afterCompletion = nullptr;
        }
        ASSERT_NO_FATAL_FAILURE(scan(matrixBatch(kNextFlowDocuments, 9000)));
        EXPECT_EQ(EventRecorder::instance().count("DocComplete"), before + kNextFlowDocuments) << seen();
        std::lock_guard<std::mutex> guard(MatrixApp::instance().lock);
        const auto& all = MatrixApp::instance().documents;
        ASSERT_EQ(all.size(), shownBefore + kNextFlowDocuments) << seen();
        for (std::size_t i = shownBefore; i < all.size(); ++i) EXPECT_EQ(all[i].status, 0) << "next flow " << i;
        EXPECT_EQ(records().size(), indexed + kNextFlowDocuments);
    }

    std::vector<std::string> exceptions() {
        std::lock_guard<std::mutex> guard(MatrixApp::instance().lock);
        return MatrixApp::instance().exceptions;
    }
    std::string seen() {
        auto events = EventRecorder::instance().events();
        if (events.size() > 60) events.erase(events.begin(), events.end() - 60);
        return "last events " + ::testing::PrintToString(events) + " exceptions " +
               ::testing::PrintToString(exceptions());
    }

    // Positions of the faulted documents in a batch: near the start, the
    // middle and the end.
    static std::vector<std::size_t> faultPositions(std::size_t count) {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < count; ++i) out.push_back(2 + i * (kMatrixDocuments - 6) / std::max<std::size_t>(count - 1, 1));
        return out;
    }

    platform::FaultInjectingFileSystem files_;
    std::filesystem::path drive_;
    std::string previousRoot_;
    std::size_t batchSize_ = 0;
    std::size_t takenOut_ = 0;  // sheets the operator took out of the track
};

TEST_F(FaultMatrix, MissingData) {
    ASSERT_NO_FATAL_FAILURE(ready({{"NoImageTimeout", kMissingImageWaitMs}}));
    auto batch = matrixBatch(kMatrixDocuments, 1);
    const auto at = faultPositions(3);
    batch[at[0]].faults.missingFront = true;
    batch[at[1]].faults.missingRear = true;
    batch[at[2]].faults.unfinishedStream = sim::DataStream::Reader;
    ASSERT_NO_FATAL_FAILURE(scan(batch, [&] { takeOutOfTrack(); }));
    const RowCounts c = reconcile("missing data");
    EXPECT_EQ(c.fed, kMatrixDocuments);
    EXPECT_GE(c.incomplete + c.deleted, 3u);
    ASSERT_NO_FATAL_FAILURE(expectNextFlow());
}

TEST_F(FaultMatrix, DoubleFeed) {
    // Detected: two cheques under one id, which the double-document detector
    // reports. Not detected: two short sheets the detector does not tell
    // apart, together no longer than a cheque (nor than the length check's
    // 7 inches); the application sees one document imaged with both.
    ASSERT_NO_FATAL_FAILURE(ready({}, "REPORTDOUBLEDOCBASEDONLEN=70\n"));
    auto batch = matrixBatch(kMatrixDocuments, 1);
    const auto at = faultPositions(4);
    batch[at[0]].faults.doubleFeed = true;
    batch[at[1]].faults.doubleFeed = true;
    for (std::size_t i : {at[2], at[3]}) {
        batch[i].faults.doubleFeed = true;
        batch[i].spec.lengthTenths = 30;
        batch[i + 1].spec.lengthTenths = 30;
    }
    ASSERT_NO_FATAL_FAILURE(scan(batch, [&] { takeOutOfTrack(); }));
    // The detected pairs stay in the track behind their exception, never
    // shown to the application, until the operator takes them out.
    const RowCounts c = reconcile("double feed (detected, not)");
    // Both sheets of each detected pair; a slow host's feed time-out may
    // leave another.
    EXPECT_GE(c.takenOut, 4u);
    const auto codes = exceptions();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "0000830000"), 2) << seen();
    EXPECT_EQ(c.fed, kMatrixDocuments);
    ASSERT_NO_FATAL_FAILURE(expectNextFlow());
}

TEST_F(FaultMatrix, Jam) {
    ASSERT_NO_FATAL_FAILURE(ready());
    auto batch = matrixBatch(kMatrixDocuments, 1);
    const auto at = faultPositions(3);
    // At the feeder exit (the sensor stays covered), under the front camera,
    // and past the rear camera on the way to the pockets.
    batch[at[0]].faults.jam = sim::JamFault{0x0002, 0};
    batch[at[1]].faults.jam = sim::JamFault{0x0010, 1};
    batch[at[2]].faults.jam = sim::JamFault{0x0400, 1};
    ASSERT_NO_FATAL_FAILURE(scan(batch, [&] { takeOutOfTrack(); }, true));
    const RowCounts c = reconcile("jam (feeder, camera, pocket)");
    EXPECT_EQ(c.fed, kMatrixDocuments);
    EXPECT_GE(exceptions().size(), 3u);
    ASSERT_NO_FATAL_FAILURE(expectNextFlow());
}

TEST_F(FaultMatrix, SlowApplication) {
    // The feed and read waits at kScannerWaitMs; four answers come just inside
    // them and four past them. (The image and pocket waits count from the
    // answer, and nothing waits for the answer itself.)
    //
    // One more answer comes after a jam at the pocket has ended the flow and
    // the exception has finished the document: it must not become the answer
    // of the first document of the next flow, whose images would then be
    // stored under the late document's DIN. The late document has a length
    // of its own, by which the application knows it whatever went before.
    constexpr uint16_t kLateLength = 59;
    ASSERT_NO_FATAL_FAILURE(ready());
    auto batch = matrixBatch(kMatrixDocuments, 1);
    const std::size_t jammed = kMatrixDocuments / 2 + 1;
    batch[jammed].spec.lengthTenths = kLateLength;
    batch[jammed].faults.jam = sim::JamFault{0x0400, 1};
    {
        std::lock_guard<std::mutex> guard(MatrixApp::instance().lock);
        const auto at = faultPositions(8);
        for (std::size_t i = 0; i < at.size(); ++i) MatrixApp::instance().answerDelayMs[at[i]] = kScannerWaitMs + (i % 2 == 0 ? -200 : 300);
        MatrixApp::instance().answerDelayByLengthMs[kLateLength] = 4000;
    }
    ASSERT_NO_FATAL_FAILURE(scan(batch, [&] { takeOutOfTrack(); }));
    const RowCounts c = reconcile("slow application (and late past a jam)");
    EXPECT_EQ(c.fed, kMatrixDocuments);
    EXPECT_GE(c.takenOut, 1u) << "the jammed sheet";
    // The late document, when the application was shown it, completed once
    // as deleted and has no record (reconcile holds every record to the
    // images of its own document).
    {
        std::lock_guard<std::mutex> guard(MatrixApp::instance().lock);
        for (const MatrixDocument& d : MatrixApp::instance().documents) {
            if (d.length != kLateLength) continue;
            EXPECT_EQ(d.completions, 1);
            EXPECT_NE(d.status & kStatusDeleted, 0) << "DIN " << d.din;
        }
    }
    ASSERT_NO_FATAL_FAILURE(expectNextFlow());
}

TEST_F(FaultMatrix, BadRecords) {
    ASSERT_NO_FATAL_FAILURE(ready());
    auto batch = matrixBatch(kMatrixDocuments, 1);
    const auto at = faultPositions(5);
    batch[at[0]].faults.strayHeaderBytes = 31;
    batch[at[1]].faults.unknownOpcode = 0x5A;
    batch[at[2]].faults.wrongDocId = true;
    batch[at[3]].faults.wrongSentBefore = true;
    batch[at[4]].faults.strayHeaderBytes = 33;
    ASSERT_NO_FATAL_FAILURE(scan(batch, [&] { takeOutOfTrack(); }));
    const RowCounts c = reconcile("bad records");
    EXPECT_EQ(c.fed, kMatrixDocuments);
    ASSERT_NO_FATAL_FAILURE(expectNextFlow());
}

TEST_F(FaultMatrix, Detach) {
    ASSERT_NO_FATAL_FAILURE(ready());
    auto batch = matrixBatch(kMatrixDocuments, 1);
    const auto at = faultPositions(3);
    batch[at[0]].faults.detach = sim::DetachFault{sim::DataStream::Front, 2000};
    batch[at[1]].faults.detach = sim::DetachFault{sim::DataStream::Rear, 2000};
    batch[at[2]].faults.detachAfterDisposal = true;
    // The operator takes the sheets out and plugs the scanner in again; the
    // manager brings it back to the application's state by itself.
    const auto reattach = [&] {
        takeOutOfTrack();
        if (scanner().isAttached(ScannerFunction::TrackController)) return;
        const std::size_t connected = EventRecorder::instance().count("Connected");
        scanner().attach(ScannerFunction::TrackController);
        ASSERT_TRUE(EventRecorder::instance().waitFor("Connected", connected + 1)) << seen();
        std::this_thread::sleep_for(500ms);
    };
    ASSERT_NO_FATAL_FAILURE(scan(batch, reattach));
    const RowCounts c = reconcile("detach (front, rear, disposal)");
    EXPECT_EQ(c.fed, kMatrixDocuments);
    ASSERT_NO_FATAL_FAILURE(expectNextFlow());
}

TEST_F(FaultMatrix, DiskFull) {
    ASSERT_NO_FATAL_FAILURE(ready());
    // Once the document before it is complete (and so stored), a write of the
    // chosen document into the group fails with ENOSPC: its front part (the
    // first), its rear part (a middle one) or its index record (the last).
    const auto at = faultPositions(3);
    const std::map<std::size_t, std::string> failing{{at[0] - 1, "BATCH7.FIM"}, {at[1] - 1, "BATCH7.RIM"},
                                                     {at[2] - 1, "BATCH7.IDX"}};
    {
        std::lock_guard<std::mutex> guard(MatrixApp::instance().lock);
        MatrixApp::instance().afterCompletion = [this, failing](std::size_t index) {
            if (auto it = failing.find(index); it != failing.end())
                files_.failOperation(platform::FileOperation::Write, 112, 1, 0, it->second);
        };
    }
    ASSERT_NO_FATAL_FAILURE(scan(matrixBatch(kMatrixDocuments, 1), [&] { takeOutOfTrack(); }));
    const RowCounts c = reconcile("disk full (first, middle, last)");
    EXPECT_EQ(c.fed, kMatrixDocuments);
    EXPECT_EQ(c.incomplete, 3u);
    ASSERT_NO_FATAL_FAILURE(expectNextFlow());
}

// A child process scans in the row's folder and leaves mid-flow with the
// device open: once by returning from main (the library's unload takes the
// device down), once killed. Each writes what it saw before leaving; then
// this process opens, finds the group as they left it and scans.
TEST_F(FaultMatrix, ApplicationExits) {
    struct Left {
        std::size_t fed = 0, pocketed = 0, inTrack = 0;
        int32_t firstDin = 0, nextDin = 0;
        std::vector<std::pair<int32_t, int32_t>> completed;  // DIN, status
    };
    const auto child = [&](bool kill, int32_t firstDin, const std::filesystem::path& report) {
        {
            std::lock_guard<std::mutex> guard(MatrixApp::instance().lock);
            MatrixApp::instance().nextDin = firstDin;
        }
        ready();
        if (::testing::Test::HasFatalFailure()) std::_Exit(2);
        const std::size_t total = kMatrixDocuments / 2;
        batchSize_ += total;
        scanner().loadHopper(matrixBatch(total, static_cast<uint32_t>(firstDin)));
        if (ZQFlowStart(handle_, 0) != 0) std::_Exit(3);
        // Mid-flow: a third of the batch complete.
        const auto end = std::chrono::steady_clock::now() + kRowLimit;
        if (!matrixWaitUntil([] { return EventRecorder::instance().count("DocComplete") >= kMatrixDocuments / 6; }, end))
            std::_Exit(4);
        {
            std::lock_guard<std::mutex> guard(MatrixApp::instance().lock);
            MatrixApp& app = MatrixApp::instance();
            app.leaving = true;
            std::ofstream out(report);
            out << batchSize_ - hopperLeft() << " " << scanner().pockets().size() << " " << trackSheets() << " "
                << firstDin << " " << app.nextDin << "\n";
            for (const MatrixDocument& d : app.documents)
                if (d.completions > 0) out << d.din << " " << d.status << "\n";
        }
        if (kill) ::raise(SIGKILL);
        std::exit(0);
    };
    const auto readReport = [](const std::filesystem::path& report) {
        Left left;
        std::ifstream in(report);
        in >> left.fed >> left.pocketed >> left.inTrack >> left.firstDin >> left.nextDin;
        for (int32_t din, status; in >> din >> status;) left.completed.push_back({din, status});
        return left;
    };
    const auto returned = write_ / "returned.txt", killed = write_ / "killed.txt";
    EXPECT_EXIT(child(false, 1001, returned), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(child(true, 2001, killed), ::testing::KilledBySignal(SIGKILL), "");
    const std::array<Left, 2> children{readReport(returned), readReport(killed)};

    // The next process: the group as the children left it, then a batch of
    // its own.
    {
        std::lock_guard<std::mutex> guard(MatrixApp::instance().lock);
        MatrixApp::instance().nextDin = 5001;
    }
    ASSERT_NO_FATAL_FAILURE(ready());
    EXPECT_EQ(EventRecorder::instance().count("ExceptionInProgress"), 0u) << seen();
    ASSERT_NO_FATAL_FAILURE(scan(matrixBatch(kNextFlowDocuments, 9000)));

    RowCounts c;
    std::map<int32_t, int> recordsByDin;
    const auto stored = records();
    for (const auto& r : stored) ++recordsByDin[static_cast<int32_t>(r.din)];
    const auto items = xmlItems();
    c.indexed = stored.size();
    c.xmlItems = items.size();
    for (const auto& [din, n] : recordsByDin) EXPECT_EQ(n, 1) << "DIN " << din;
    for (const Left& left : children) {
        SCOPED_TRACE(left.firstDin);
        ASSERT_GT(left.nextDin, left.firstDin);
        c.fed += left.fed;
        c.pocketed += left.pocketed;
        // Sheets in the track when the application left: the next operator
        // takes them out.
        c.takenOut += left.inTrack;
        EXPECT_EQ(left.fed, left.pocketed + left.inTrack);
        // What the child heard of is stored; what else is stored is a
        // document it had been shown, stored before it left.
        for (const auto& [din, status] : left.completed) {
            ++(status == 0 ? c.complete : (status & kStatusDeleted) != 0 ? c.deleted : c.incomplete);
            if (status == 0) {
                EXPECT_EQ(recordsByDin.count(din), 1u) << "DIN " << din;
            }
        }
        EXPECT_GE(left.completed.size(), kMatrixDocuments / 6);
        EXPECT_LE(left.completed.size(), left.pocketed);
    }
    for (const auto& [din, n] : recordsByDin) {
        const bool known = din >= 5001 || std::any_of(children.begin(), children.end(), [din = din](const Left& left) {
                               return din >= left.firstDin && din < left.nextDin;
                           });
        EXPECT_TRUE(known) << "a record of DIN " << din << " no application gave";
    }
    // This process's own documents: complete and stored, with their images.
    std::vector<MatrixDocument> own;
    {
        std::lock_guard<std::mutex> guard(MatrixApp::instance().lock);
        own = MatrixApp::instance().documents;
    }
    ASSERT_EQ(own.size(), kNextFlowDocuments) << seen();
    const auto front = groupFile("BATCH7.FIM"), rear = groupFile("BATCH7.RIM");
    for (std::size_t i = 0; i < own.size(); ++i) {
        const MatrixDocument& d = own[i];
        const uint32_t width = kMatrixLengths[i % kMatrixLengths.size()] * kPixelsPerTenth;
        SCOPED_TRACE(d.din);
        EXPECT_EQ(d.status, 0);
        ++c.complete;
        const auto r = std::find_if(stored.begin(), stored.end(),
                                    [&](const storage::IdxRecord& x) { return static_cast<int32_t>(x.din) == d.din; });
        ASSERT_NE(r, stored.end());
        expectPart(front, r->front1Present, static_cast<uint32_t>(r->front1Offset),
                   static_cast<uint32_t>(r->front1Length), static_cast<uint16_t>(r->front1Width),
                   static_cast<uint16_t>(r->front1Height), d.front, width, "front");
        expectPart(rear, r->rear1Present, static_cast<uint32_t>(r->rear1Offset), static_cast<uint32_t>(r->rear1Length),
                   static_cast<uint16_t>(r->rear1Width), static_cast<uint16_t>(r->rear1Height), d.rear, width, "rear");
    }
    c.fed += kNextFlowDocuments;
    c.pocketed += scanner().pockets().size();
    printRow("application exits (return, kill)", c);
}

// ---- The network scanner -------------------------------------------------------------

// A base port whose nine ports are free now.
int matrixBasePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const auto bindsTo = [](int port) {
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(static_cast<uint16_t>(port));
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
            socklen_t length = sizeof at;
            ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &length);
            ::close(s);
            return bound ? static_cast<int>(ntohs(at.sin_port)) : 0;
        };
        const int base = bindsTo(0);
        if (base == 0 || base + 8 > 65535) continue;
        bool free = true;
        for (int p = base; p <= base + 8 && free; ++p) free = bindsTo(p) != 0;
        if (free) return base;
    }
    return 0;
}

// The network row: the simulated network scanner drops the connection at
// three points of a document, and stalls past the heartbeat; the manager
// completes the open documents with status 4, invites the scanner again and
// brings it back to the application's state, which feeds the rest. The
// network manager's ready-to-process does not drive the storage, so this row
// has no index to count.
class NetworkFaultMatrix : public ::testing::Test {
protected:
    void SetUp() override {
        useSimulatedKit();
        MatrixApp::instance().reset();
        EventRecorder::instance().clear();
        root_ = std::filesystem::temp_directory_path() / ("zq_fault_net_" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        write_ = root_ / "write";
        std::filesystem::create_directories(write_ / "Config");
        std::filesystem::create_directories(root_ / "patch");
        std::filesystem::create_directories(root_ / "app");
        port_ = matrixBasePort();
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        if (handle_ != nullptr) {
            Watchdog watchdog("ZQCloseHandle", kCloseLimit);
            ZQCloseHandle(handle_);
        }
        scanner_.stop();
        std::filesystem::remove_all(root_);
    }

    void ready() {
        std::ofstream(root_ / "patch" / "DeridezOdarudManager.ini")
            << "[General]\nIpAddressBase=127.0.0.1\nServerMode=1\n";
        const intptr_t r = ZQOpenHandleEx(ZQ_DEVICE_DERIDEZODARUD, write_.c_str(), (root_ / "patch").c_str(), 0);
        ASSERT_GT(r, 0);
        handle_ = reinterpret_cast<PrandekHandle*>(r);
        const ZQCallbackTable table = matrixCallbacks();
        ASSERT_EQ(ZQSetCallBacks(handle_, &table), 0);
        setZQpupSorterIdentifier(handle_, scanner_.sorterIdentifier().c_str());
        setZQpupIpAddressBase(handle_, "127.0.0.1");
        setZQpupBaseNetworkPortNumber(handle_, port_);
        ASSERT_EQ(ZQPowerUp(handle_), 0);
        ASSERT_TRUE(EventRecorder::instance().waitFor("PoweredUp"));
        ASSERT_TRUE(EventRecorder::instance().waitFor("Connected"));
        std::ofstream(root_ / "app" / "reader.ini") << "[GENERAL]\nRETURNDOCLENGTH=1\n";
        std::ofstream(root_ / "app" / "image.ini") << "[GENERAL]\nOUTPUTTYPE=0\n";
        setZQiRdrFontLoadPath(handle_, (root_ / "app" / "reader.ini").c_str());
        setZQiImgCarSetupFilePath(handle_, (root_ / "app" / "image.ini").c_str());
        ASSERT_EQ(ZQGoReadyToProcess(handle_), 0);
        ASSERT_TRUE(EventRecorder::instance().waitFor("ReadyToProcess"));
    }

    std::filesystem::path root_, write_;
    int port_ = 0;
    sim::net::SimulatedNetworkScanner scanner_;
    PrandekHandle* handle_ = nullptr;
};

TEST_F(NetworkFaultMatrix, Network) {
    // Each fault waits for kMatrixDocuments / 8 more documents shown, and a
    // slow host's scanner reads a few more ahead of each break: a short
    // sanitizer batch could run dry before the last fault.
    const std::size_t documents = std::max<std::size_t>(kMatrixDocuments, 48);
    std::vector<docs::DocumentSpec> batch;
    for (const auto& d : matrixBatch(documents, 1)) batch.push_back(d.spec);
    scanner_.loadHopper(batch);
    ASSERT_TRUE(scanner_.start());
    ASSERT_NO_FATAL_FAILURE(ready());

    // Each fault once the flow is under way again: a drop after a document's
    // code line, in the middle of its image, after its images; a stall.
    const sim::net::DropPoint drops[] = {sim::net::DropPoint::AfterRead, sim::net::DropPoint::MidImage,
                                         sim::net::DropPoint::AfterImages};
    const auto end = std::chrono::steady_clock::now() + kRowLimit;
    const auto waitShown = [&](std::size_t n) {
        return matrixWaitUntil(
            [&] {
                std::lock_guard<std::mutex> guard(MatrixApp::instance().lock);
                return MatrixApp::instance().documents.size() >= n;
            },
            end);
    };
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    std::size_t disconnects = 0;
    for (int fault = 0; fault < 4; ++fault) {
        SCOPED_TRACE(fault);
        std::size_t shown;
        {
            std::lock_guard<std::mutex> guard(MatrixApp::instance().lock);
            shown = MatrixApp::instance().documents.size();
        }
        ASSERT_TRUE(waitShown(shown + kMatrixDocuments / 8));
        if (fault < 3)
            scanner_.dropAfterDocuments(2, drops[fault]);
        else
            scanner_.setStalled(true);
        ++disconnects;
        ASSERT_TRUE(EventRecorder::instance().waitFor("Disconnected", disconnects, 60s));
        scanner_.setStalled(false);
        ASSERT_TRUE(EventRecorder::instance().waitFor("Connected", disconnects + 1, 60s));
    }
    // The replayed flow feeds the rest of the hopper.
    ASSERT_TRUE(matrixWaitUntil([&] { return scanner_.documentsFed() == documents; }, end))
        << scanner_.documentsFed();
    ASSERT_TRUE(matrixWaitUntil([] { return allShownCompleted(); }, end));
    std::this_thread::sleep_for(kQuietTime);

    RowCounts c;
    c.fed = scanner_.documentsFed();
    c.pocketed = scanner_.documentsPocketed();
    std::vector<MatrixDocument> shown;
    {
        std::lock_guard<std::mutex> guard(MatrixApp::instance().lock);
        shown = MatrixApp::instance().documents;
        EXPECT_EQ(MatrixApp::instance().strayCompletions, 0u);
    }
    for (const MatrixDocument& d : shown) {
        SCOPED_TRACE(d.din);
        EXPECT_EQ(d.completions, 1);
        if (d.status == 0) {
            ++c.complete;
            EXPECT_FALSE(d.front.empty());
            EXPECT_FALSE(d.rear.empty());
        } else {
            EXPECT_EQ(d.status, 4) << "a broken connection";
            ++c.incomplete;
        }
    }
    // The documents the scanner pocketed completed; those open at a break
    // were reported with status 4.
    // The DINs of the scanner's process-document methods: each once.
    std::map<int32_t, int> processed;
    for (const auto& method : scanner_.methods()) {
        if (method.size() < 4 || kvomgr::rq::get<uint32_t>(method.data(), 0) != kvomgr::rq::M_PROCESSDOC) continue;
        ++processed[kvomgr::rq::get<int32_t>(method.data(), kvomgr::rq::off::kDocDin)];
    }
    std::string twice;
    for (const auto& [din, n] : processed)
        if (n > 1) twice += " " + std::to_string(din) + "x" + std::to_string(n);
    EXPECT_TRUE(twice.empty()) << "process-document methods sent more than once:" << twice;
    // Every document reported complete was pocketed; a document the scanner
    // pocketed as the connection broke may be reported with status 4. A
    // document the scanner had fed but not yet announced when the
    // connection broke never reaches the application: the scanner drops it
    // at the next connection, at most one a break.
    EXPECT_LE(c.complete, c.pocketed);
    EXPECT_LE(c.pocketed, c.complete + c.incomplete);
    c.takenOut = c.fed - shown.size();
    EXPECT_LE(c.takenOut, 4u);
    printRow("network (3 drops, stall)", c);

    // The scanner scans the next batch.
    const std::size_t completed = EventRecorder::instance().count("DocComplete");
    ASSERT_TRUE(EventRecorder::instance().waitFor("FlowStopped"));
    std::vector<docs::DocumentSpec> next;
    for (const auto& d : matrixBatch(kNextFlowDocuments, 9000)) next.push_back(d.spec);
    scanner_.loadHopper(next);
    ASSERT_EQ(ZQFlowStart(handle_, 0), 0);
    ASSERT_TRUE(EventRecorder::instance().waitFor("DocComplete", completed + kNextFlowDocuments));
    std::lock_guard<std::mutex> guard(MatrixApp::instance().lock);
    const auto& all = MatrixApp::instance().documents;
    ASSERT_EQ(all.size(), shown.size() + kNextFlowDocuments);
    for (std::size_t i = shown.size(); i < all.size(); ++i) EXPECT_EQ(all[i].status, 0) << "next flow " << i;
}

}  // namespace
}  // namespace e2e
