// The image threads over real queues and semaphores: the set-up, a document
// from camera lines to its renditions, the failures each output reports, a
// queue kept full, and both threads at once.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/buffer_item_header.h"
#include "managers/controller/flow_queue_plan.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/controller/reader_services.h"
#include "managers/imaging/image_memory.h"
#include "managers/imaging/image_processing.h"
#include "managers/imaging/threshold.h"
#include "managers/shell/wc_trace.h"
#include <tiffio.h>

#include "platform/kernel_objects.h"
#include "platform/process.h"
#include "sim/documents/document.h"
#include "sim/documents/document_render.h"
#include "sim/usb_scanner/document_imaging.h"

namespace kvmgr {
namespace image_threads {

namespace docs = sim::documents;

// A field of a packed record, copied: gtest's checks take their arguments by
// reference, which a packed field cannot be bound to.
template <typename T>
T packedValue(T value) {
    return value;
}

// Bounds the wait for an item that is expected. A take returns as soon as the semaphore is
// signalled, so the full 20 seconds pass only when the item never comes. Checks that expect
// nothing pass 10 or 50 ms instead, because they always wait their time out.
constexpr uint32_t kWaitMs = 20000;

// A write root with the shipped tables in its bin folder.
class TableFolder {
public:
    // Builds a folder of its own for each instance: the process id keeps test processes running
    // side by side apart, the counter keeps the fixtures of one process apart.
    TableFolder() {
        root_ = std::filesystem::temp_directory_path() /
                ("image_threads_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
        // A folder left by an earlier process with the same id would bring old dumps or tables
        // into the test, so it goes first.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "bin");
        // Made without a temp folder inside it. The dump test depends on that: its first document
        // must find no temp folder and must not create one.
        std::filesystem::create_directories(root_ / "Quindle" / "bin");
        // One file for each shipped level, under the name the set-up looks for. A level outside
        // this range has no file, which is how the set-up test gets its missing table with level
        // 40.
        for (int level = 0; level < kShippedThresholdLevels; ++level) {
            const auto bytes = ShippedThresholdFile(level);
            std::ofstream(root_ / "bin" / ThresholdFileName(kShippedThresholdWindow, level), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        const auto sv = SpotVoidFile(ShippedSpotVoidRules());
        std::ofstream(root_ / "bin" / "SVLUT2X2", std::ios::binary)
            .write(reinterpret_cast<const char*>(sv.data()), static_cast<std::streamsize>(sv.size()));
    }
    ~TableFolder() { std::filesystem::remove_all(root_); }
    const std::filesystem::path& path() const { return root_; }

private:
    // A function-local static needs no definition outside the class and starts at 0 on first use.
    // It is not locked, so fixtures must be made on one thread.
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path root_;
};

// The base every test starts from: slot 1 of both sides coded as CCITT grey at 200 dpi, with the
// other slots left at their initial values. Tests change single fields of the returned copy.
ApplicationSettings bitonalSettings() {
    ApplicationSettings s{};
    s.imageResolution = 200;
    for (int e : {kFrontImage1, kRearImage1}) {
        s.images[e].compressionType = kTypeCcittGrey;
        s.images[e].bitonal.threshold = 8;
        s.images[e].bitonal.spotVoid = 1;
        // The level is given but altThresholdEnabled is not set here, so no alternate rendition is
        // made until a test switches it on.
        s.images[e].bitonal.altThresholdLevel = -8;
    }
    for (CameraSettings* c : {&s.frontCamera, &s.rearCamera}) {
        c->FramingAlgorithm = 1;
        c->FramingThresholdDifference = 75;
        c->EnableImageDeskew = 1;
        // Counted in tenths of a degree: the deskew test sets 5 and expects a trace of 0.50
        // degrees, so 10 here is a minimum of one degree.
        c->MinimumDeskewAngle = 10;
    }
    return s;
}

// Holds real queues, semaphores and a trace around one ImageProcessing. A test posts raw items
// with postRaw, runs ProcessDocumentImage on its own thread or starts the image threads, and
// collects the results with take. The set-up must have run before a document is processed.
class ImageThreads : public ::testing::Test {
protected:
    ImageThreads() : queues_(BufQueMgrOptions{false}) {
        EXPECT_TRUE(semaphores_.create());
        // Trace lines arrive from whichever thread writes them, the image threads included, so the
        // list is guarded by the lock that traced also takes.
        trace_.setEchoHook([this](std::string_view line) {
            std::lock_guard<std::mutex> guard(traceLock_);
            traces_.emplace_back(line);
        });
        FlowQueueSettings flow;
        // Only Front1 and Rear1 are requested here. A test that needs alternate, flip/rotate or
        // OCR queues calls setupImageQueues again with its own requests before its set-up.
        flow.requestedDevices = requested::kFront1 | requested::kRear1;
        flow.compressionFront1 = flow.compressionRear1 = kTypeCcittGrey;
        EXPECT_TRUE(queues_.setupImageQueues(flow));
        ImageServices s;
        s.queues = &queues_;
        s.semaphores = &semaphores_;
        s.shutdownEvent = &shutdown_;
        s.trace = &trace_;
        s.writeRoot = folder_.path().string();
        // Answers in place of a calibration run and records each call with its arguments. A camera
        // without an entry in calibrationAnswers_ gets a clean result and its outputs are left as
        // the caller passed them; with an entry, the outputs are written even when the result is a
        // failure.
        s.getCalibrationResults = [this](int camera, uint8_t colourMode, uint8_t planes, uint8_t greyMode,
                                         CalibrationOutputs* out) {
            ++calibrationReads_;
            calibrationCalls_.push_back({camera, colourMode, planes, greyMode});
            const auto at = calibrationAnswers_.find(camera);
            if (at == calibrationAnswers_.end()) return TcResult{};
            if (out != nullptr) *out = at->second.first;
            return at->second.second;
        };
        imaging_ = std::make_unique<ImageProcessing>(std::move(s));
    }
    ~ImageThreads() override {
        // Must come before the joins: the image threads run until this event is set, and joining
        // them first would hang. The joins in turn must end before the members the threads use are
        // destroyed.
        platform::setEvent(shutdown_);
        for (std::thread& t : threads_) t.join();
        // The sensor kind and the allocation failure are settings outside the fixture. They are
        // put back here too, because a fatal check can leave a test before its own reset, and the
        // next test would then run with them.
        SensorKind() = 0;
        failImageAllocationsAfter(-1);
    }

    void setUp(const ApplicationSettings& s = bitonalSettings()) {
        // Forced, so that the set-up runs in full even when the settings equal the previous ones.
        // The fatal check below leaves only this helper, which is why tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        const TcResult r = imaging_->SetupImaging(s, true);
        ASSERT_TRUE(r.isClean()) << int(r.result) << " " << int(r.exceptionType) << " " << int(r.secondary);
    }

    // A raw item of the side's queue: header fields and data.
    void postRaw(char side, uint32_t docId, const std::vector<uint8_t>& data, uint8_t result = 0,
                 uint8_t exception = 0, uint8_t secondary = 0) {
        const BufQueId id = side == 'f' ? BufQueId::FrontRaw : BufQueId::RearRaw;
        uint8_t* item = nullptr;
        // openNewBufQue gives null while the queue has no free buffer. The loop retries once a
        // millisecond, up to 5000 times, so a producer that runs ahead of the image thread is held
        // back for about five seconds before the check fails.
        for (int tries = 0; item == nullptr && tries < 5000; ++tries) {
            item = queues_.openNewBufQue(id);
            if (item == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_NE(item, nullptr);
        BufferItemHeader h{};
        h.documentId = docId;
        h.result = result;
        h.exceptionType = exception;
        h.secondaryCode = secondary;
        h.dataLength = static_cast<uint32_t>(data.size());
        // The header is copied bytewise to the start of the item and the data follows at
        // kBufferItemHeaderSize. The data must fit the queue's buffer; it is not cut here.
        std::memcpy(item, &h, sizeof h);
        if (!data.empty()) std::memcpy(item + kBufferItemHeaderSize, data.data(), data.size());
        // Publishing also signals the side's raw semaphore, which is what wakes
        // ProcessDocumentImage. The front and rear semaphores must not be mixed up, or the
        // document waits unnoticed in its queue.
        ASSERT_TRUE(publishBufQue(queues_, id,
                                  semaphores_.get(side == 'f' ? InterThreadSem::Sem1FrontRawImageAvail
                                                              : InterThreadSem::Sem1RearRawImageAvail)));
    }
    static std::vector<uint8_t> chequeLines(char side, uint32_t seed, double skew = 0) {
        // The same seed gives the same cheque, so a front and a rear made with one seed are the
        // two sides of one document. It is rendered at 240 dpi to match the kGrey240 camera lines
        // made from it.
        const auto cheque = docs::makeDocument(docs::DocumentKind::PersonalCheque, seed);
        const auto render = docs::renderSide(cheque, side == 'f' ? docs::Side::Front : docs::Side::Rear, 240);
        return sim::cameraLines(render, side == 'f', sim::kGrey240, skew);
    }
    // The next item of an output queue, or nullopt when none came.
    std::optional<std::pair<BufferItemHeader, std::vector<uint8_t>>> take(BufQueId id, InterThreadSem wake,
                                                                          uint32_t waitMs = kWaitMs) {
        // The semaphore is waited on before the queue is opened, so each successful take uses up
        // one signal for one item. Skipping a take would leave a signal behind that satisfies a
        // later wait.
        if (platform::waitOne(semaphores_.get(wake), waitMs) != platform::kWaitObject0) return std::nullopt;
        const uint8_t* item = queues_.openOldestBufQue(id);
        if (item == nullptr) return std::nullopt;
        BufferItemHeader h{};
        std::memcpy(&h, item, sizeof h);
        // The copy starts with the header, so the offsets of header fields such as kRenditionDpiAt
        // apply to it directly, while the image data begins at kBufferItemHeaderSize. It is made
        // before the item is freed, since the buffer can then be filled again.
        std::vector<uint8_t> whole(item, item + kBufferItemHeaderSize + h.dataLength);
        queues_.closeOldestBufQue(id);
        queues_.freeOldestBufQue(id);
        return std::pair{h, whole};
    }
    // Looks for the text anywhere in any line since the fixture was made. Lines of earlier
    // documents in the same test still match, so a false answer covers the whole test so far.
    bool traced(const std::string& text) {
        std::lock_guard<std::mutex> guard(traceLock_);
        for (const auto& line : traces_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // The order of the members matters. imaging_ borrows the queues, semaphores, event and trace,
    // so it is declared after them and is destroyed before them.
    TableFolder folder_;
    CBufQueMgr queues_;
    InterThreadSemaphores semaphores_;
    platform::Handle shutdown_ = platform::createEvent(true, false);
    WCTrace trace_;
    std::mutex traceLock_;
    std::vector<std::string> traces_;
    int calibrationReads_ = 0;
    // Camera, colour mode, colour planes, grey mode of each calibration read;
    // a camera's answer when a test gives one.
    std::vector<std::array<int, 4>> calibrationCalls_;
    std::map<int, std::pair<CalibrationOutputs, TcResult>> calibrationAnswers_;
    std::unique_ptr<ImageProcessing> imaging_;
    std::vector<std::thread> threads_;
};

TEST_F(ImageThreads, AChequeFrontBecomesOneGroupFourTiffInFront1) {
    ASSERT_NO_FATAL_FAILURE(setUp());
    postRaw('f', 7, chequeLines('f', 3));
    // Runs on the test's own thread and returns once the document is done, so no image thread is
    // needed and the item is already queued when take is called.
    ASSERT_TRUE(imaging_->ProcessDocumentImage('f'));
    const auto item = take(BufQueId::Front1, InterThreadSem::Sem2Front1Avail);
    ASSERT_TRUE(item);
    EXPECT_EQ(packedValue(item->first.documentId), 7u);
    EXPECT_EQ(packedValue(item->first.result), 0);
    ASSERT_GT(packedValue(item->first.dataLength), 512u);
    // Four bytes are compared, the closing null of the literal included: 49 49 2A 00 in hex, the
    // mark of a little-endian TIFF.
    EXPECT_EQ(std::memcmp(item->second.data() + kBufferItemHeaderSize, "II*", 4), 0);
    uint32_t dpi;
    // Copied out rather than read through a pointer, because byte 21 of the item is not aligned
    // for a 32-bit value.
    std::memcpy(&dpi, item->second.data() + kRenditionDpiAt, 4);
    EXPECT_EQ(dpi, 200u);
    EXPECT_FALSE(take(BufQueId::Rear1, InterThreadSem::Sem2Rear1Avail, 50)) << "the rear gets nothing of the front";
}

// Each failure reaches every configured output of the side once, with its
// codes; a partial transfer reaches none.
TEST_F(ImageThreads, FailuresReachTheSidesConfiguredOutputs) {
    ASSERT_NO_FATAL_FAILURE(setUp());
    struct Case {
        const char* name;
        std::function<void()> post;
        bool posted;
        uint8_t exception, secondary;
    };
    // Exactly one camera line of even grey. It is not empty, yet it holds fewer than the two lines
    // the pipeline needs, so it gives the same code as an empty item.
    const std::vector<uint8_t> oneLine(sim::kGrey240.pixels, 200);
    // In the expected codes, 20 is the rear's own exception, with secondary 1 for geometry, 2 for
    // an empty raw item and 4 for no memory. An item that the transfer already failed keeps the
    // codes it came with: 17 and 1 are passed on, not replaced by 20.
    const Case cases[] = {
        {"empty raw item", [&] { postRaw('r', 1, {}); }, true, 20, 2},
        {"raw item under two lines", [&] { postRaw('r', 2, oneLine); }, true, 20, 2},
        {"partial transfer", [&] { postRaw('r', 3, oneLine, 2, 17, 0x80); }, false, 0, 0},
        {"raw item failed by the transfer", [&] { postRaw('r', 4, oneLine, 2, 17, 1); }, true, 17, 1},
        {"document filling the line",
         [&] {
             SensorKind() = 3;
             postRaw('r', 5, std::vector<uint8_t>(static_cast<std::size_t>(sim::kGrey240.pixels) * 800, 220));
         },
         true, 20, 1},
        {"no memory for the document image",
         [&] {
             // A set-up lets the image an earlier document left go.
             setUp();
             // Armed only after the set-up, so that the failure falls on the document image and
             // not on the set-up's own allocations. The value 0 lets no further allocation
             // succeed; -1 switches the failure off again.
             failImageAllocationsAfter(0);
             postRaw('r', 6, chequeLines('r', 5));
         },
         true, 20, 4},
        {"longer than the document image holds",
         [&] { postRaw('r', 7, std::vector<uint8_t>(static_cast<std::size_t>(sim::kGrey240.pixels) * 4000, 200)); },
         true, 20, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.post();
        ASSERT_TRUE(imaging_->ProcessDocumentImage('r'));
        // Reset as soon as the document is processed, before any check can leave the test or
        // continue with the next case.
        SensorKind() = 0;
        failImageAllocationsAfter(-1);
        // The partial transfer is expected to give no item, so a short wait is enough there; the
        // other cases get the long one.
        const auto item = take(BufQueId::Rear1, InterThreadSem::Sem2Rear1Avail, c.posted ? kWaitMs : 50);
        ASSERT_EQ(item.has_value(), c.posted);
        if (!item) continue;
        EXPECT_EQ(packedValue(item->first.result), 2);
        EXPECT_EQ(packedValue(item->first.exceptionType), c.exception);
        EXPECT_EQ(packedValue(item->first.secondaryCode), c.secondary);
        EXPECT_EQ(packedValue(item->first.dataLength), 0u);
        EXPECT_FALSE(take(BufQueId::Front1, InterThreadSem::Sem2Front1Avail, 10)) << "only the rear's outputs";
    }
    EXPECT_TRUE(traced("Bad partial Image Data - Dequeue and toss"));
}

TEST_F(ImageThreads, DeskewBelowTheMinimumIsTracedAndNotPerformed) {
    ApplicationSettings s = bitonalSettings();
    // Five tenths of a degree, while the document below is skewed by 0.3, so the measured skew
    // stays under the minimum.
    s.frontCamera.MinimumDeskewAngle = 5;
    ASSERT_NO_FATAL_FAILURE(setUp(s));
    postRaw('f', 8, chequeLines('f', 6, 0.3));
    ASSERT_TRUE(imaging_->ProcessDocumentImage('f'));
    ASSERT_TRUE(take(BufQueId::Front1, InterThreadSem::Sem2Front1Avail));
    EXPECT_TRUE(traced("Deskew not performed - Minimum Skew thresh = 0.50 degrees"));
    // The reframing is part of a deskew that is carried out, so its missing trace shows that the
    // step was really left out and not just reported so.
    EXPECT_FALSE(traced("Vertically Reframe"));
}

TEST_F(ImageThreads, ASecondIdenticalSetUpIsSkipped) {
    const ApplicationSettings s = bitonalSettings();
    // Not forced, unlike setUp, because only an unforced set-up may be skipped. This first one
    // still runs, as there is no earlier configuration to compare with.
    ASSERT_TRUE(imaging_->SetupImaging(s, false).isClean());
    const int reads = calibrationReads_;
    // Makes sure the counter moves when a set-up runs. Without this check, equal counts after the
    // second call would prove nothing.
    EXPECT_GT(reads, 0);
    ASSERT_TRUE(imaging_->SetupImaging(s, false).isClean());
    EXPECT_EQ(calibrationReads_, reads);
    EXPECT_TRUE(traced("Application Image/OCR configuration unchanged - Skipping image initialization"));
    ApplicationSettings changed = s;
    // One threshold level changed from 8 to 9 is enough to make the configurations differ, so the
    // calibration is read again.
    changed.images[kFrontImage1].bitonal.threshold = 9;
    ASSERT_TRUE(imaging_->SetupImaging(changed, false).isClean());
    EXPECT_GT(calibrationReads_, reads);
}

// Each camera's calibration is read with the planes it delivers left out of
// its colour mode byte; the results frame and gamma-shift its side, and a
// camera whose results fail ends the set-up with them.
TEST_F(ImageThreads, SetUpReadsEachCamerasCalibrationAndTakesItsResults) {
    struct Case {
        const char* name;
        int32_t frontType, rearType;
        std::array<int, 4> front, rear;  // camera, colour mode, planes byte, grey mode
    };
    // A value unlike any other in the table, so that the fourth argument can only match when it
    // was taken from MAXPAGELENGTH.
    constexpr int32_t kPageLength = 3;
    // The planes byte starts from 7 and loses the planes the camera delivers. A grey camera
    // delivers none and keeps 7; a colour front delivers all three and gives 0; a rear that
    // captures green alone gives 5. The rear is read this way even when it has no slot configured.
    const Case cases[] = {
        {"grey both sides", kTypeCcittGrey, kTypeCcittGrey, {1, 0, 7, kPageLength}, {2, 0, 7, kPageLength}},
        {"colour front, rear green", kTypeColourJpeg, kTypeCcittGrey, {1, 1, 0, kPageLength}, {2, 1, 5, kPageLength}},
        {"colour front, no rear slot", kTypeColourJpeg, 0, {1, 1, 0, kPageLength}, {2, 1, 5, kPageLength}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApplicationSettings s = bitonalSettings();
        s.MAXPAGELENGTH = kPageLength;
        s.images[kFrontImage1].compressionType = c.frontType;
        s.images[kRearImage1].compressionType = c.rearType;
        calibrationCalls_.clear();
        // All six numbers differ, so results swapped between the cameras, or between left/right
        // and top/bottom, would fail the checks below.
        calibrationAnswers_ = {{1, {CalibrationOutputs{61, 72, 9}, TcResult{}}},
                               {2, {CalibrationOutputs{63, 74, 11}, TcResult{}}}};
        ASSERT_TRUE(imaging_->SetupImaging(s, true).isClean());
        ASSERT_EQ(calibrationCalls_.size(), 2u);
        EXPECT_EQ(calibrationCalls_[0], c.front);
        EXPECT_EQ(calibrationCalls_[1], c.rear);
        EXPECT_EQ(imaging_->context('f').framingThresholds, (std::array<uint8_t, 2>{61, 72}));
        EXPECT_EQ(imaging_->context('f').gammaShift, 9);
        EXPECT_EQ(imaging_->context('r').framingThresholds, (std::array<uint8_t, 2>{63, 74}));
        EXPECT_EQ(imaging_->context('r').gammaShift, 11);
    }
    // The rear camera's results fail: the set-up ends with them.
    calibrationCalls_.clear();
    // Only the rear's result is changed; the front still answers cleanly from the last case. Two
    // recorded calls therefore show that the front was read first and that the rear's failure came
    // back unchanged.
    calibrationAnswers_[2].second = TcResult{2, 18, 3};
    EXPECT_EQ(imaging_->SetupImaging(bitonalSettings(), true), (TcResult{2, 18, 3}));
    EXPECT_EQ(calibrationCalls_.size(), 2u);
}

TEST_F(ImageThreads, SetUpSortsTheSlotsOfEachSide) {
    struct Case {
        const char* name;
        std::function<void(ApplicationSettings&)> change;
        std::function<void(ImageProcessingSide&, ImageProcessingSide&)> check;
        TcResult result;
    };
    // Each case starts from fresh settings, changes a few fields and looks at the contexts the
    // set-up filled. Unless a case says otherwise, the set-up must end cleanly, even when it
    // ignores or limits a value.
    const Case cases[] = {
        {"brightness and contrast 50 need no remap",
         [](ApplicationSettings& s) {
             s.images[kFrontImage2].compressionType = kTypeJpegGrey;
             s.images[kFrontImage2].grey = {8, 0, 50, 50, 0};
             s.images[kRearImage2].compressionType = kTypeJpegGrey;
             s.images[kRearImage2].grey = {8, 0, 60, 50, 0};
         },
         [](ImageProcessingSide& f, ImageProcessingSide& r) {
             EXPECT_FALSE(f.remapOn[1]);
             EXPECT_TRUE(r.remapOn[1]);
         },
         {}},
        {"a negative threshold level generates a window of 11",
         [](ApplicationSettings& s) { s.images[kFrontImage1].bitonal.threshold = -3; },
         [](ImageProcessingSide& f, ImageProcessingSide&) {
             EXPECT_EQ(f.threshold[0].params.window, 11);
             EXPECT_EQ(f.threshold[0].params.kind, -3);
         },
         {}},
        {"a rear type 9 and a front slot 1 type 5 are ignored",
         [](ApplicationSettings& s) {
             // Neither type is taken for its slot, and neither is replaced by another: the type
             // fields stay 0 and the result is still clean.
             s.images[kRearImage1].compressionType = kTypeCcittBlue;
             s.images[kFrontImage1].compressionType = kTypeHrJpegGrey;
         },
         [](ImageProcessingSide& f, ImageProcessingSide& r) {
             EXPECT_EQ(r.ccittType[0], 0);
             EXPECT_EQ(f.hrJpegType[0], 0);
             EXPECT_EQ(f.ccittType[0], 0);
         },
         {}},
        {"an alternate level of -20 is kept at -16",
         [](ApplicationSettings& s) {
             // Lower than the level the set-up accepts: -20 becomes -16, and like other negative
             // levels it generates a table with a window of 11 instead of loading a file.
             s.images[kFrontImage1].bitonal.altThresholdEnabled = 1;
             s.images[kFrontImage1].bitonal.altThresholdLevel = -20;
         },
         [](ImageProcessingSide& f, ImageProcessingSide&) {
             EXPECT_EQ(f.iAltThreshLevelCCITT[0], -16);
             EXPECT_EQ(f.altThreshold[0].params.window, 11);
         },
         {}},
        {"a front colour JPEG has the grey rear capture green at 300 dpi",
         [](ApplicationSettings& s) { s.images[kFrontImage2].compressionType = kTypeColourJpeg; },
         [](ImageProcessingSide& f, ImageProcessingSide& r) {
             EXPECT_EQ(f.iDoColor, 7);
             // The rear slot is still CCITT grey, but with a colour front it captures the green
             // plane only, at 300 dpi and with 1296 pixels a line.
             EXPECT_EQ(r.iDoColor, kColourPlaneGreen);
             EXPECT_EQ(r.iXDpiIn, 300);
             EXPECT_EQ(r.iRuntimePixelsInArray, 1296);
         },
         {}},
        {"a missing threshold table fails the set-up's result only",
         [](ApplicationSettings& s) { s.images[kRearImage1].bitonal.threshold = 40; },
         [](ImageProcessingSide& f, ImageProcessingSide&) { EXPECT_EQ(f.iDpiOut, 200); },
         {2, 18, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApplicationSettings s = bitonalSettings();
        c.change(s);
        // Called directly and not through setUp, because one case expects a failure and its
        // contexts are checked all the same.
        const TcResult r = imaging_->SetupImaging(s, true);
        EXPECT_EQ(r.result, c.result.result);
        EXPECT_EQ(r.exceptionType, c.result.exceptionType);
        EXPECT_EQ(r.secondary, c.result.secondary);
        c.check(imaging_->context('f'), imaging_->context('r'));
    }
}

TEST_F(ImageThreads, AFullQueueStartsTheTraceDumpOnceAndWorkResumesWhenAnItemIsFreed) {
    ASSERT_NO_FATAL_FAILURE(setUp());
    const auto report = folder_.path() / "dump-report.txt";
    ::setenv("ZQ_STANDIN_REPORT", report.c_str(), 1);
    ::setenv("ZQ_STANDIN_SLEEP_MS", "100", 1);
    platform::setInstallationFolder(ZQ_STANDIN_FOLDER);
    imaging_->setTraceDumpProgram("standin_program");
    // Fill Rear1: each failure item takes one.
    int posted = 0;
    // Empty raw items fail without any image work and put one failure item each into Rear1.
    // Nothing takes them, so after four the queue has no free buffer and the next document has to
    // wait.
    while (queues_.getQueCount(BufQueId::Rear1) < 4) {
        postRaw('r', static_cast<uint32_t>(++posted), {});
        ASSERT_TRUE(imaging_->ProcessDocumentImage('r'));
    }
    // Waits first for the raw item posted below and then, because Rear1 is full, for an output
    // buffer. That second wait is what starts the trace dump.
    std::thread worker([this] { imaging_->ProcessDocumentImage('r'); });
    postRaw('r', 99, {});
    for (int i = 0; i < 2000 && imaging_->traceDumpStarts() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(imaging_->traceDumpStarts(), 1);
    // Frees one buffer of Rear1, which lets the worker put its own item in and end. The queue is
    // then full again, as the last part of the test needs.
    ASSERT_TRUE(take(BufQueId::Rear1, InterThreadSem::Sem2Rear1Avail));
    worker.join();
    EXPECT_EQ(imaging_->traceDumpStarts(), 1);
    // The started program runs on its own and writes its report in its own time, so the file is
    // polled for up to about two seconds before it is read.
    for (int i = 0; i < 2000 && !std::filesystem::exists(report); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::ifstream in(report);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("arg=WT\narg=-Y\n"), std::string::npos) << text;
    ::unsetenv("ZQ_STANDIN_REPORT");
    ::unsetenv("ZQ_STANDIN_SLEEP_MS");
    platform::setInstallationFolder("");

    // A close while the thread waits ends the wait.
    std::thread waiting([this] { imaging_->ProcessDocumentImage('r'); });
    postRaw('r', 100, {});
    // Gives the thread time to reach the wait for an output buffer. Should it be slower, the event
    // ends its wait for the raw item instead, so the join returns either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    platform::setEvent(shutdown_);
    waiting.join();
}

// Both threads at once over a run mixing good documents and failures: one
// item per document on each side's output, in order.
TEST_F(ImageThreads, FiftyDocumentsOfBothSidesComeOutInOrder) {
    ASSERT_NO_FATAL_FAILURE(setUp());
    // Kept in threads_, so the fixture's destructor sets the shutdown event and joins both
    // threads, also when a check ends the test early.
    threads_.emplace_back([this] { imaging_->ProcessFrontImageThread(); });
    threads_.emplace_back([this] { imaging_->ProcessRearImageThread(); });
    const std::vector<uint8_t> good = chequeLines('f', 9), goodRear = chequeLines('r', 9);
    std::vector<uint32_t> expected;
    // Posts from its own thread because the raw queues are short: postRaw waits for free buffers,
    // and these come free only while the loop below empties the outputs.
    std::thread producer([&] {
        for (uint32_t id = 1; id <= 50; ++id) {
            const bool partial = id % 7 == 0;
            // Tested before the partial transfer, so document 35, a multiple of both 5 and 7, is
            // posted as an empty item and does give a failure item.
            if (id % 5 == 0) {
                postRaw('f', id, {});
                postRaw('r', id, {});
            } else if (partial) {
                postRaw('f', id, good, 2, 17, 0x80);
                postRaw('r', id, goodRear, 2, 17, 0x80);
            } else {
                postRaw('f', id, good);
                postRaw('r', id, goodRear);
            }
        }
    });
    // Leaves out the multiples of 7 except 35. Six of the 50 documents vanish, so 44 items are
    // expected on each side, ten of them failures.
    for (uint32_t id = 1; id <= 50; ++id)
        if (id % 7 != 0 || id % 5 == 0) expected.push_back(id);
    for (uint32_t id : expected) {
        // Front and rear are taken in turn for each document. Emptying one side first would let
        // the other's output queue fill, stall its thread and in the end the producer.
        for (const auto& [queue, sem] : {std::pair{BufQueId::Front1, InterThreadSem::Sem2Front1Avail},
                                         std::pair{BufQueId::Rear1, InterThreadSem::Sem2Rear1Avail}}) {
            SCOPED_TRACE(bufQueName(queue));
            const auto item = take(queue, sem);
            ASSERT_TRUE(item) << id;
            EXPECT_EQ(packedValue(item->first.documentId), id);
            EXPECT_EQ(packedValue(item->first.result), id % 5 == 0 ? 2 : 0) << id;
        }
    }
    producer.join();
}

TEST_F(ImageThreads, TheReportShowsEachSidesSettings) {
    ApplicationSettings s = bitonalSettings();
    s.images[kFrontImage2].compressionType = kTypeCcittGrey;
    s.images[kFrontImage2].bitonal = {8, 1, 0, 1, -4};
    std::strcpy(s.frontCamera.UVGainFactor, "0");
    std::strcpy(s.frontCamera.UVGainFactorIDCard, "3.5");
    // A second ImageProcessing is built because the report needs frontUvSetting, which the
    // fixture's services lack. It has no trace, and it shares the fixture's queues, semaphores and
    // write root.
    ImageServices services;
    services.queues = &queues_;
    services.semaphores = &semaphores_;
    services.shutdownEvent = &shutdown_;
    services.writeRoot = folder_.path().string();
    services.frontUvSetting = [] { return 1; };
    ImageProcessing uv(std::move(services));
    uv.SetupImaging(s, true);
    const std::string golden = std::string(ZQ_IMAGING_TESTDATA) + "/image_processing_report.txt";
    std::ifstream in(golden, std::ios::binary);
    const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string got = uv.DumpImageProcessing();
    // With the variable set, the file is rewritten with the new report. The expected text was read
    // before that, so the same run still compares with the old content and passes only from the
    // next run on.
    if (std::getenv("ZQ_WRITE_GOLDEN")) std::ofstream(golden, std::ios::binary) << got;
    EXPECT_EQ(got, want);
}

TEST_F(ImageThreads, DumpsAreWrittenOnlyIntoAnExistingTempFolder) {
    FlowQueueSettings flow;
    flow.requestedDevices = requested::kFront1 | requested::kFront1Alt | requested::kRear1;
    flow.compressionFront1 = flow.compressionRear1 = kTypeCcittGrey;
    // The alternate output needs both halves: its queue requested here and the alternate threshold
    // switched on in the settings below.
    ASSERT_TRUE(queues_.setupImageQueues(flow));
    ApplicationSettings s = bitonalSettings();
    s.images[kFrontImage1].bitonal.altThresholdEnabled = 1;
    ASSERT_NO_FATAL_FAILURE(setUp(s));
    const auto temp = folder_.path() / "Quindle" / "bin" / "temp";
    // Takes both renditions of the document, so the queues and semaphores are empty for the next
    // one. A fatal check leaves only the lambda, hence the wrapper around each call.
    const auto processFront = [&](uint32_t docId) {
        postRaw('f', docId, chequeLines('f', 2));
        ASSERT_TRUE(imaging_->ProcessDocumentImage('f'));
        ASSERT_TRUE(take(BufQueId::Front1, InterThreadSem::Sem2Front1Avail));
        ASSERT_TRUE(take(BufQueId::Front1Alt, InterThreadSem::Sem2Front1AltAvail));
    };
    ASSERT_NO_FATAL_FAILURE(processFront(1));
    EXPECT_FALSE(std::filesystem::exists(temp));
    std::filesystem::create_directories(temp);
    ASSERT_NO_FATAL_FAILURE(processFront(2));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(temp)) names.push_back(e.path().filename().string());
    // Only the second document was processed with the folder in place, so each kind of file must
    // be there exactly once. The names are compared by their ends because their beginnings vary.
    for (const char* tail : {"-front-image-raw.bmp", "-front-image-norm.bmp", "-front-image-trans.bmp",
                             "-front-ccitt1.tif", "-front-ccitt-alt1.tif"})
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [&](const std::string& n) { return n.ends_with(tail); }),
                  1)
            << tail << " " << ::testing::PrintToString(names);
}

// The black pixels of a TIFF as libtiff reads it, top row first.
struct Bits {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> black;
    // The coordinates are not checked against the size; callers stay inside width and height and
    // make sure that the decoding gave any pixels.
    bool at(uint32_t x, uint32_t y) const { return black[static_cast<std::size_t>(y) * width + x] != 0; }
};
// Goes through a file because TIFFOpen takes a path. The stream is a temporary that closes at the
// end of its statement, so the bytes are on disk before the file is opened. When the file cannot
// be opened or decoded, black stays empty.
Bits decodeTiff(const std::filesystem::path& scratch, const uint8_t* data, std::size_t size) {
    std::ofstream(scratch, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Bits b;
    TIFF* tif = TIFFOpen(scratch.c_str(), "r");
    if (tif == nullptr) return b;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &b.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &b.height);
    std::vector<uint32_t> rgba(static_cast<std::size_t>(b.width) * b.height);
    if (TIFFReadRGBAImageOriented(tif, b.width, b.height, rgba.data(), ORIENTATION_TOPLEFT, 0) != 1) rgba.clear();
    TIFFClose(tif);
    // libtiff packs the red channel into the lowest byte of each pixel. In a bitonal image the
    // channels are equal, so red alone tells black from white.
    for (uint32_t v : rgba) b.black.push_back((v & 0xFF) < 128);
    return b;
}

// The code-line check item of a front document, and the rendition rebuilt
// from it for a turned document: the pipeline's rendition turned by 180°.
TEST_F(ImageThreads, TheFlipRotateItemRebuildsTheRenditionTurned) {
    FlowQueueSettings flow;
    flow.requestedDevices = requested::kFront1 | requested::kRear1;
    flow.compressionFront1 = flow.compressionRear1 = kTypeCcittGrey;
    // Requests the flip/rotate queue that the code-line check reads; AutoFlip and AutoRotate in
    // the settings below make the pipeline fill it.
    flow.autoFlip = flow.autoRotate = 1;
    ASSERT_TRUE(queues_.setupImageQueues(flow));
    ApplicationSettings s = bitonalSettings();
    s.AutoFlip = s.AutoRotate = 1;
    ASSERT_NO_FATAL_FAILURE(setUp(s));
    postRaw('f', 11, chequeLines('f', 12));
    ASSERT_TRUE(imaging_->ProcessDocumentImage('f'));
    const auto rendition = take(BufQueId::Front1, InterThreadSem::Sem2Front1Avail);
    ASSERT_TRUE(rendition);
    // Opened without waiting, as the document is finished by now. The item stays open until the
    // rebuild has read it, and is closed and freed before the result is checked.
    const uint8_t* item = queues_.openOldestBufQue(BufQueId::FrontFlipRotate);
    ASSERT_NE(item, nullptr);
    BufferItemHeader h{};
    std::memcpy(&h, item, sizeof h);
    uint32_t lines, pixels, dpi;
    std::memcpy(&lines, item + kFlipRotateLinesAt, 4);
    std::memcpy(&pixels, item + kFlipRotatePixelsAt, 4);
    std::memcpy(&dpi, item + kRenditionDpiAt, 4);
    EXPECT_EQ(packedValue(h.documentId), 11u);
    // The resolution is that of the rendition to rebuild, 200 dpi, while the stored lines and
    // pixels are still at the camera's resolution and take one byte a pixel.
    EXPECT_EQ(dpi, 200u);
    EXPECT_EQ(item[kFlipRotateFrontAt], 1);
    EXPECT_EQ(packedValue(h.dataLength), lines * pixels);
    EXPECT_GT(lines, 1000u) << "the document's lines at the camera's resolution";
    EXPECT_GT(pixels, 600u) << "the document's height at the camera's resolution";
    // The band flags are flags.
    for (std::size_t at : {kFlipRotateE13bEndAt, kFlipRotateCmc7EndAt, kFlipRotateE13bStartAt, kFlipRotateCmc7StartAt})
        EXPECT_LE(item[at], 1);

    std::array<RebuiltRendition, 3> out;
    const TcResult r = imaging_->RecompressFlipRotate(item, 'f', true, out);
    queues_.closeOldestBufQue(BufQueId::FrontFlipRotate);
    queues_.freeOldestBufQue(BufQueId::FrontFlipRotate);
    ASSERT_TRUE(r.isClean());
    ASSERT_GT(out[0].bytes, 512u);
    // The front has only slot 1 configured, so the rebuild leaves the second rendition empty.
    EXPECT_EQ(out[1].bytes, 0u);
    const Bits normal = decodeTiff(folder_.path() / "normal.tif", rendition->second.data() + kBufferItemHeaderSize,
                                   rendition->first.dataLength);
    const Bits turned = decodeTiff(folder_.path() / "turned.tif", out[0].buffer.get(), out[0].bytes);
    ASSERT_FALSE(normal.black.empty());
    ASSERT_EQ(turned.width, normal.width);
    ASSERT_EQ(turned.height, normal.height);
    // Each coding pads its lines to whole bytes on the right: compare inside.
    long same = 0, all = 0;
    for (uint32_t y = 0; y < normal.height; ++y)
        for (uint32_t x = 8; x + 8 < normal.width; ++x) {
            ++all;
            // A turn maps x to width - 1 - x, less the odd pixels beyond the last whole byte. At a
            // width of 20 these are 4, so x = 8 is compared with 20 - 1 - 8 - 4 = 7. The margin of
            // 8 on both sides keeps the index at 1 or more.
            same += normal.at(x, y) == turned.at(normal.width - 1 - x - (normal.width % 8), normal.height - 1 - y);
        }
    EXPECT_GE(static_cast<double>(same) / all, 0.99);
    // The rebuilt buffer belongs to the caller and is locked in memory, so it is unlocked before
    // its pointer frees it. The size is the capacity allocated, not the bytes used.
    UnlockBuffer(out[0].buffer.get(), out[0].capacity);
}

// The front hands the OCR reader a band of every document, none of one
// longer than 2850 lines.
TEST_F(ImageThreads, TheOcrBandIsLeftOutForAVeryLongDocument) {
    FlowQueueSettings flow;
    flow.requestedDevices = requested::kFront1 | requested::kRear1 | requested::kOcrReader;
    flow.compressionFront1 = flow.compressionRear1 = kTypeCcittGrey;
    ASSERT_TRUE(queues_.setupImageQueues(flow));
    // Set before the set-up and put back to none at the end, since the entry lives outside the
    // fixture and would otherwise turn on OCR bands in later tests.
    OcrReaderSetupEntries()[0] = kOcrModeSetUp;
    ASSERT_NO_FATAL_FAILURE(setUp());
    auto longOne = docs::makeDocument(docs::DocumentKind::PersonalCheque, 4);
    // 125 tenths of an inch at 240 lines an inch give 3000 lines, just above the limit of 2850.
    longOne.lengthTenths = 125;
    for (const auto& [docId, lines] : {std::pair{1u, chequeLines('f', 4)},
                                       std::pair{2u, sim::cameraLines(docs::renderSide(longOne, docs::Side::Front, 240),
                                                                      true, sim::kGrey240, 0)}}) {
        SCOPED_TRACE(docId);
        postRaw('f', docId, lines);
        ASSERT_TRUE(imaging_->ProcessDocumentImage('f'));
        // A band item is expected for the long document as well. It has width 0 and no data but a
        // clean result, so the reader still gets one item per document and stays in step.
        const auto band = take(BufQueId::OcrRaw, InterThreadSem::Sem1OcrRawAvail);
        ASSERT_TRUE(band);
        uint32_t width, height;
        std::memcpy(&width, band->second.data() + kOcrBandWidthAt, 4);
        std::memcpy(&height, band->second.data() + kOcrBandHeightAt, 4);
        EXPECT_EQ(packedValue(band->first.documentId), docId);
        EXPECT_EQ(packedValue(band->first.result), 0);
        if (docId == 1) {
            EXPECT_GT(width, 0u);
            EXPECT_EQ(packedValue(band->first.dataLength), width * height);
        } else {
            EXPECT_EQ(width, 0u);
            EXPECT_EQ(packedValue(band->first.dataLength), 0u);
        }
        ASSERT_TRUE(take(BufQueId::Front1, InterThreadSem::Sem2Front1Avail));
    }
    EXPECT_TRUE(traced("Page image - No OCR"));
    OcrReaderSetupEntries()[0] = kOcrModeNone;
}

// The region-of-interest rebuild takes the alternate threshold inside the
// regions and the normal rendition everywhere else.
TEST_F(ImageThreads, TheRegionOfInterestRebuildChangesOnlyItsRegions) {
    FlowQueueSettings flow;
    flow.requestedDevices = requested::kFront1 | requested::kFront1Alt | requested::kRear1;
    flow.compressionFront1 = flow.compressionRear1 = kTypeCcittGrey;
    ASSERT_TRUE(queues_.setupImageQueues(flow));
    ApplicationSettings s = bitonalSettings();
    s.images[kFrontImage1].bitonal.altThresholdEnabled = 1;
    s.images[kFrontImage1].bitonal.altThresholdLevel = -12;
    ASSERT_NO_FATAL_FAILURE(setUp(s));
    postRaw('f', 21, chequeLines('f', 22));
    ASSERT_TRUE(imaging_->ProcessDocumentImage('f'));
    const auto normal = take(BufQueId::Front1, InterThreadSem::Sem2Front1Avail);
    const auto alternate = take(BufQueId::Front1Alt, InterThreadSem::Sem2Front1AltAvail);
    ASSERT_TRUE(normal);
    ASSERT_TRUE(alternate);
    EXPECT_GT(packedValue(alternate->first.dataLength), 512u);
    // The raw plane kept aside for the rebuild when the alternate threshold is on. It must stay
    // open until BuildRoiCcittRendition has returned.
    const uint8_t* saved = queues_.openOldestBufQue(BufQueId::FrontRawAlt);
    ASSERT_NE(saved, nullptr);
    uint32_t planeWidth = 0;
    std::memcpy(&planeWidth, saved + kFlipRotatePixelsAt, 4);
    const AltThresholdRegion region{40, 20, 10, 5, 0};
    std::array<RebuiltRendition, 2> out;
    const TcResult r = imaging_->BuildRoiCcittRendition(saved, 1, &region, out);
    queues_.closeOldestBufQue(BufQueId::FrontRawAlt);
    queues_.freeOldestBufQue(BufQueId::FrontRawAlt);
    ASSERT_TRUE(r.isClean());
    ASSERT_GT(out[0].bytes, 512u);
    const Bits before = decodeTiff(folder_.path() / "normal.tif", normal->second.data() + kBufferItemHeaderSize,
                                   normal->first.dataLength);
    const Bits after = decodeTiff(folder_.path() / "roi.tif", out[0].buffer.get(), out[0].bytes);
    ASSERT_EQ(after.width, before.width);
    ASSERT_EQ(after.height, before.height);
    // The region in the coded rows (the bitmap's last line first), 20 pixels a tenth.
    const int64_t W = before.width, H = before.height, e = 20;
    // The region is measured from the right edge of the plane, not of the coded image, whose lines
    // can be wider through padding to whole bytes.
    const int64_t P = planeWidth;
    ASSERT_LE(P, W);
    // Counted back from the right edge, so the larger x1 gives the first column. Columns are
    // rounded down to whole bytes, so 205 would become 200, and a region reaching past the left
    // edge is cut at 0.
    const int64_t firstColumn = (std::max<int64_t>(0, P - e * region.x1) / 8) * 8;
    const int64_t endColumn = (std::max<int64_t>(0, P - e * region.x2) / 8) * 8;
    // The lines' padding to whole bytes is left out.
    long inside = 0, outside = 0;
    for (int64_t y = 0; y < H; ++y)
        for (int64_t x = 0; x + 8 < W; ++x) {
            if (before.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) ==
                after.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y)))
                continue;
            // Rows count from the bottom, so y1 gives the upper edge. The values are signed, so a
            // region taller than the image gives a negative bound that still compares correctly.
            const bool in = x >= firstColumn && x < endColumn && y >= H - e * region.y1 && y < H - e * region.y2;
            (in ? inside : outside) += 1;
        }
    // Both checks are needed: a change inside shows that the alternate threshold was applied, and
    // no change outside shows that the rest equals the normal rendition pixel for pixel.
    EXPECT_GT(inside, 0);
    EXPECT_EQ(outside, 0);
    UnlockBuffer(out[0].buffer.get(), out[0].capacity);
}

}  // namespace image_threads
}  // namespace kvmgr
