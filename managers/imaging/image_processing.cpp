/*
 * Runs the front and rear image threads and manages what surrounds the processing of a document:
 * the per-side contexts, the output slots, failure items and a text report of the settings. A
 * thread waits for its raw-image semaphore and calls ProcessDocumentImage; a rendition goes into a
 * slot from OpenRenditionBuffer, and publish hands it over and signals its reader. When a document
 * fails, PostImageFailure sends an empty item to each configured output instead. The contexts are
 * guarded by contextLock_, held exclusively to reset or free them and shared for the report. The
 * shutdown event ends the waits.
 */
#include "managers/imaging/image_processing.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/buffer_item_header.h"
#include "managers/controller/reader_services.h"
#include "managers/imaging/deskew.h"
#include "managers/imaging/doc_image.h"
#include "managers/imaging/doc_edges.h"
#include "managers/imaging/image_memory.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "platform/timing.h"

namespace kvmgr {

namespace {

// Where a rendition goes and which semaphore tells its reader. A row without a semaphore marks an
// output the side does not have.
struct OutputRow {
    BufQueId queue;
    std::optional<InterThreadSem> semaphore;
};
// The row position is the output slot number, because InitImageProcessingSide copies row i to
// outputs[i]. Reordering rows would send renditions to the wrong queue.
constexpr std::array<OutputRow, kOutSlotCount> kFrontOutputs{{
    {BufQueId::Front1, InterThreadSem::Sem2Front1Avail},
    {BufQueId::Front2, InterThreadSem::Sem2Front2Avail},
    {BufQueId::Front3, InterThreadSem::Sem2Front3Avail},
    {BufQueId::Front1Alt, InterThreadSem::Sem2Front1AltAvail},
    {BufQueId::Front2Alt, InterThreadSem::Sem2Front2AltAvail},
    {BufQueId::FrontBMP, InterThreadSem::Sem2FrontBmp1Avail},
    {BufQueId::FrontUvBMP, InterThreadSem::Sem2FrontBmp2Avail},
}};
// The rear has no third rendition and no UV bitmap. Endpoint0Out only fills the queue field in
// those rows: outputExists tests the present flag before it looks at the queue.
constexpr std::array<OutputRow, kOutSlotCount> kRearOutputs{{
    {BufQueId::Rear1, InterThreadSem::Sem2Rear1Avail},
    {BufQueId::Rear2, InterThreadSem::Sem2Rear2Avail},
    {BufQueId::Endpoint0Out, std::nullopt},
    {BufQueId::Rear1Alt, InterThreadSem::Sem2Rear1AltAvail},
    {BufQueId::Rear2Alt, InterThreadSem::Sem2Rear2AltAvail},
    {BufQueId::RearBMP, InterThreadSem::Sem2RearBmp1Avail},
    {BufQueId::Endpoint0Out, std::nullopt},
}};

using platform::formatText;

// The set-up entries are atomics read afresh on each call, so a changed reader mode takes effect
// from the next call.
bool anyOcrReaderConfigured() {
    return OcrReaderSetupEntries()[0].load() != kOcrModeNone || OcrReaderSetupEntries()[1].load() != kOcrModeNone;
}

bool anyOcrReadsMagneticFont() {
    return OcrReaderSetupEntries()[0].load() == kOcrModeReadsMagneticFont ||
           OcrReaderSetupEntries()[1].load() == kOcrModeReadsMagneticFont;
}

}  // namespace

// The event is read from s_, since the parameter has already been moved from. Both contexts exist
// with zeroed tables after this, but hold no rendition settings yet.
ImageProcessing::ImageProcessing(ImageServices services) : s_(std::move(services)) {
    stop_.shutdownEvent = s_.shutdownEvent;
    InstallDeskewOperations();
    InitImageProcessingSide('f');
    InitImageProcessingSide('r');
}

// Both thread functions must have returned before this runs, as they use the contexts and queues
// through this object.
ImageProcessing::~ImageProcessing() { FreeImageProcessing(); }

// Replaces the side's whole context, so settings made earlier are lost and have to be applied
// again. The exclusive lock keeps a report from reading a half-built context.
void ImageProcessing::InitImageProcessingSide(char side) {
    std::unique_lock lock(contextLock_);
    ImageProcessingSide& c = context(side);
    c = ImageProcessingSide{};
    c.side = side;
    c.rawQueue = side == 'f' ? BufQueId::FrontRaw : BufQueId::RearRaw;
    c.flipRotateQueue = side == 'f' ? BufQueId::FrontFlipRotate : BufQueId::RearFlipRotate;
    const auto& rows = side == 'f' ? kFrontOutputs : kRearOutputs;
    for (int i = 0; i < kOutSlotCount; ++i)
        c.outputs[i] = {rows[i].queue, rows[i].semaphore, rows[i].semaphore.has_value()};
    // The large tables live as long as the context; locked so that the
    // per-pixel lookups never page (a refused lock is not reported).
    c.whiteNorm.assign(static_cast<std::size_t>(kMaxLinePixels) * kGreyLevels, 0);
    // The colour tables cover kSensorPixels positions, while the white table covers
    // kMaxLinePixels; each position has one entry for every grey level.
    for (auto* t : {&c.redNorm, &c.greenNorm, &c.blueNorm, &c.blueIdNorm})
        t->assign(static_cast<std::size_t>(kSensorPixels) * kGreyLevels, 0);
    c.gainBias.assign(static_cast<std::size_t>(kMaxLinePixels) * 2, 0);
    for (auto& t : c.spotVoid) t.assign(kSpotFilterTableEntries, 0);
    // Lengths are in bytes, hence the sizeof for the spot-void entries. FreeImageProcessing must
    // unlock with the same lengths.
    LockBuffer(c.whiteNorm.data(), c.whiteNorm.size());
    for (auto& t : c.spotVoid) LockBuffer(t.data(), t.size() * sizeof(int32_t));
}

// Gives up its own buffer first, because overwriting the pointer would free memory that is still
// locked. The source is left with capacity 0. Without the self-test, assigning a buffer to itself
// would throw its data away.
SavedPlaneBuffer& SavedPlaneBuffer::operator=(SavedPlaneBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data = std::move(other.data);
        capacity = std::exchange(other.capacity, 0);
    }
    return *this;
}

// Unlocking needs the address and length, so it comes before the reset. A second call finds no
// data and does nothing.
void SavedPlaneBuffer::release() {
    if (!data) return;
    UnlockBuffer(data.get(), capacity);
    data.reset();
    capacity = 0;
}

// Takes no lock itself; FreeImageProcessing calls it with contextLock_ held exclusively.
void ImageProcessing::releaseKeptBuffers() {
    for (KeptBuffers* k : {&keptFront_, &keptRear_}) {
        k->image.reset();
        k->saved.clear();
    }
}

// May run more than once: cleared tables are empty, so a second call unlocks nothing. The tables
// must be unlocked before they are cleared, while their sizes are still known.
void ImageProcessing::FreeImageProcessing() {
    std::unique_lock lock(contextLock_);
    releaseKeptBuffers();
    for (ImageProcessingSide* c : {&front_, &rear_}) {
        if (!c->whiteNorm.empty()) UnlockBuffer(c->whiteNorm.data(), c->whiteNorm.size());
        for (auto& t : c->spotVoid)
            if (!t.empty()) UnlockBuffer(t.data(), t.size() * sizeof(int32_t));
        c->whiteNorm.clear();
        for (auto& t : c->spotVoid) t.clear();
    }
}

// The path is joined with backslashes; dumpFolder shows how such a path goes through
// platform::resolvePath to become one the platform can open.
std::string ImageProcessing::binPath(const std::string& name) const { return s_.writeRoot + "\\bin\\" + name; }
std::string ImageProcessing::managerBinPath(const std::string& name) const {
    return s_.writeRoot + "\\Quindle\\bin\\" + name;
}
std::string ImageProcessing::dumpFolder() const { return platform::resolvePath(managerBinPath("temp")); }

// ---- Traces ----------------------------------------------------------------------------

void ImageProcessing::traceEvent(int id, uint32_t a, uint32_t b, uint32_t c) const {
    // Tracing is optional: without a trace object the event is dropped.
    if (s_.trace) s_.trace->TraceEvent(id, a, b, c);
}

void ImageProcessing::traceText(const std::string& text, int id, uint32_t a, uint32_t b) const {
    if (s_.trace) s_.trace->TraceText(text.c_str(), id, a, b);
}

// ---- The threads ----------------------------------------------------------------------------

uint32_t ImageProcessing::ProcessFrontImageThread() { return threadBody('f'); }
uint32_t ImageProcessing::ProcessRearImageThread() { return threadBody('r'); }

// Handles one document for each wake. A stop request and a false return from ProcessDocumentImage
// both end the thread with 0.
uint32_t ImageProcessing::threadBody(char side) {
    const InterThreadSem request =
        side == 'f' ? InterThreadSem::Sem1FrontRawImageAvail : InterThreadSem::Sem1RearRawImageAvail;
    for (;;) {
        if (waitForWake(s_.semaphores->get(request), stop_, platform::kInfinite) != WakeResult::Wake) return 0;
        if (!ProcessDocumentImage(side)) return 0;
    }
}

// Waits until whoever holds the gate has left, then goes on without keeping it. It therefore
// delays a step but does not shut others out afterwards.
void ImageProcessing::passGate() {
    imageStepGate_.enter();
    imageStepGate_.leave();
}

// Both image threads can stall at once, so the lock covers the running test and the start
// together. A tool that cannot be started is only traced, and the caller goes on waiting for its
// slot.
void ImageProcessing::startTraceDump() {
    std::lock_guard<std::mutex> guard(traceDumpLock_);
    // Never two at once: a dump still running covers this stall too.
    if (traceDump_.started() && traceDump_.isRunning()) return;
    // The finished process object is replaced by a fresh one before the next start.
    traceDump_ = platform::ChildProcess{};
    std::string error;
    if (traceDump_.start(traceDumpProgram_, {"WT", "-Y"}, "", &error))
        traceDumpStarts_.fetch_add(1);
    else
        traceText("IMAGE: trace dump tool not started - " + error, kTraceFreeText);
}

// Returns a slot with a zeroed header, or null. With wait set it tries again every
// kBufQueRetryIntervalMs until the reader frees a slot or a stop is requested.
uint8_t* ImageProcessing::OpenRenditionBuffer(BufQueId queue, bool wait) {
    bool dumped = false;
    for (;;) {
        uint8_t* item = s_.queues->openNewBufQue(queue);
        if (item != nullptr) {
            // Slots are reused, so an earlier document's result and length would otherwise still
            // stand in the header.
            std::memset(item, 0, kBufferItemHeaderSize);
            return item;
        }
        // A queue that was not set up can never give a slot, so waiting for it would not end.
        if (!wait || s_.queues->queue(queue) == nullptr || stop_.stopRequested()) return nullptr;
        // One dump for each call is enough, however many retries the stall takes.
        if (!dumped) {
            dumped = true;
            startTraceDump();
        }
        platform::sleepMs(kBufQueRetryIntervalMs);
    }
}

// The side must have the slot and the queue must have been set up; either one missing means there
// is nowhere to post.
bool ImageProcessing::outputExists(const ImageProcessingSide& c, OutputSlot slot) const {
    const auto& o = c.outputs[slot];
    return o.present && s_.queues->queue(o.queue) != nullptr;
}

// Hands over the slot opened last and signals its reader. An output without a semaphore is
// skipped.
void ImageProcessing::publish(const ImageProcessingSide& c, OutputSlot slot) {
    const auto& o = c.outputs[slot];
    if (o.semaphore) publishBufQue(*s_.queues, o.queue, s_.semaphores->get(*o.semaphore));
}

// Sends a failed item with no data to each configured output, so that readers waiting for this
// document get an answer instead of falling out of step. An exception of 0 means the side's own
// code is used.
void ImageProcessing::PostImageFailure(const ImageProcessingSide& c, uint32_t id, uint32_t start, uint32_t end,
                                       uint8_t exception, uint8_t secondary) {
    if (exception == 0) exception = c.exception();
    const auto fill = [&](uint8_t* item) {
        BufferItemHeader h{};
        std::memcpy(&h, item, sizeof h);
        h.documentId = id;
        h.openTick = start;
        h.completeTick = end;
        h.dataLength = 0;
        // A result already worse than a warning keeps its own codes; anything up to a warning is
        // overwritten.
        if (h.result <= kItemResultWarning) {
            h.result = kItemResultFailed;
            h.exceptionType = exception;
            h.secondaryCode = secondary;
        }
        std::memcpy(item, &h, sizeof h);
    };
    // The OCR reader waits for a band from every document a good one would
    // have sent one for.
    if (c.side == 'f' && anyOcrReaderConfigured() && !c.colourBmp && !c.addingMachineTape &&
        s_.queues->queue(BufQueId::OcrRaw) != nullptr) {
        // Opened without OpenRenditionBuffer, so a stall here starts no trace dump and the header
        // has to be zeroed by hand. Null means the item is skipped, and the renditions below are
        // still tried.
        if (uint8_t* item = openNewBufQueWaiting(*s_.queues, BufQueId::OcrRaw, stop_, platform::kInfinite)) {
            std::memset(item, 0, kBufferItemHeaderSize);
            fill(item);
            // If either reader reads the magnetic font, the band is announced on that reader's
            // semaphore first; otherwise on the general one.
            publishBufQue(*s_.queues, BufQueId::OcrRaw,
                          s_.semaphores->get(anyOcrReadsMagneticFont() ? InterThreadSem::Sem2OcrRawAvailForMocr
                                                                    : InterThreadSem::Sem1OcrRawAvail));
        }
    }
    const auto post = [&](OutputSlot slot) {
        if (!outputExists(c, slot)) return;
        uint8_t* item = OpenRenditionBuffer(c.outputs[slot].queue, true);
        if (item == nullptr) return;
        fill(item);
        publish(c, slot);
    };
    // Settings decide which items go out, one for each slot. With ccittType[0] = 2 and
    // altThresholdOn[0] set, a front failure posts to Front1 and Front1Alt. The colour bitmap
    // counts towards slot 1, not the bitmap slot.
    if (c.hrJpegType[2]) post(kOutSlot3);
    if (c.ccittType[0] || c.jpegType[0] || c.colourJpegType[0] || c.colourBmp || c.hrJpegType[0]) post(kOutSlot1);
    if (c.altThresholdOn[0]) post(kOutAlt1);
    if (c.ccittType[1] || c.jpegType[1] || c.colourJpegType[1] || c.hrJpegType[1]) post(kOutSlot2);
    if (c.altThresholdOn[1]) post(kOutAlt2);
    if (c.greyBmp) post(kOutBmp);
    if (c.greyUvBmp) post(kOutUvBmp);
}

// ---- The report --------------------------------------------------------------------------

namespace {

// Appends one side's settings as CRLF lines. It takes no lock, so the caller must hold
// contextLock_.
void dumpSide(std::string& out, const ImageProcessingSide& c) {
    const char* n = c.side == 'f' ? "Front" : "Rear";
    const auto line = [&](const std::string& text) { out += text + "\r\n"; };
    line(formatText("%s iGraylevels=%d", n, c.iGraylevels));
    line(formatText("%s maxWhite=%d", n, c.maxWhite));
    line(formatText("%s iPixelsInArray=%d", n, c.iPixelsInArray));
    line(formatText("%s iRuntimePixelsInArray=%d", n, c.iRuntimePixelsInArray));
    line(formatText("%s iXDpiIn=%d", n, c.iXDpiIn));
    line(formatText("%s iYDpiIn=%d", n, c.iYDpiIn));
    line(formatText("%s iDpiOcr=%d", n, c.iDpiOcr));
    line(formatText("%s iDpiOut=%d", n, c.iDpiOut));
    line(formatText("%s iPageDpiOut=%d", n, c.iPageDpiOut));
    // k is the number printed and i the array index. The third image has only a high-resolution
    // JPEG, so at k = 3 just hrJpegType[2] is read and the two-image settings are left alone.
    for (int k = 1; k <= 3; ++k) {
        const int i = k - 1;
        if (k <= 2) {
            if (c.ccittType[i]) {
                line(formatText("\r\n%s #%d CCITT=Type %d", n, k, c.ccittType[i]));
                line(formatText("%s #%d at_lutname=%s", n, k, c.thresholdNames[i].c_str()));
                line(formatText("%s #%d bDoSpotVoid=%d", n, k, c.bDoSpotVoid));
                line(formatText("%s #%d bDoWhiteFill=%d", n, k, c.bDoWhiteFill));
                if (c.altThresholdOn[i]) line(formatText("%s #%d iAltThreshLevelCCITT=%d", n, k, c.iAltThreshLevelCCITT[i]));
            }
            if (c.jpegType[i] || c.colourJpegType[i]) {
                if (c.jpegType[i])
                    line(formatText("\r\n%s #%d JPEG=Type %d", n, k, c.jpegType[i]));
                else
                    line(formatText("\r\n%s #%d Color JPEG=Type %d", n, k, c.colourJpegType[i]));
                // A quality other than 0 is reported in place of the compression level; 0 means
                // the level is shown.
                if (c.iJpegQuality[i])
                    line(formatText("%s #%d iJpegQuality=%d", n, k, c.iJpegQuality[i]));
                else
                    line(formatText("%s #%d iJpegCompressionLevel=%d", n, k, c.iJpegCompressionLevel[i]));
                if (c.jpegType[i]) line(formatText("%s #%d bDoGrayStretch=%d", n, k, c.bDoGrayStretch[i]));
                line(formatText("%s #%d iJpegContrast=%d    iJpegBrightness=%d", n, k, c.iJpegContrast[i],
                                c.iJpegBrightness[i]));
            }
        }
        if (c.hrJpegType[i]) {
            line(formatText("\r\n%s #%d HRJPEG=Type %d", n, k, c.hrJpegType[i]));
            if (c.iHRJpegQuality)
                line(formatText("%s #%d iHRJpegQuality=%d", n, k, c.iHRJpegQuality));
            else
                line(formatText("%s #%d iHRJpegCompressionLevel=%d", n, k, c.iHRJpegCompressionLevel));
            line(formatText("%s #%d iHRJpegContrast=%d   iHRJpegBrightness=%d", n, k, c.iHRJpegContrast,
                            c.iHRJpegBrightness));
        }
    }
    line(formatText("\r\n%s bDoAutoFlip=%d    bDoAutoRotate=%d", n, c.bDoAutoFlip, c.bDoAutoRotate));
    if (c.colourBmp) line(formatText("%s Color BMP is enabled", n));
    // A mask, so 0x5 means red and blue.
    if (c.iDoColor) line(formatText("%s iDoColor=0x%x  <<bit 0 = red, bit 1 = green, bit 2 = blue>>", n, c.iDoColor));
    if (c.uvScanner) {
        line(formatText("%s Scanner is UV or UV Ready", n));
        if (c.iUvOptions)
            line(formatText("%s iUvOptions=0x%x <<bit 0 = UV, bit 1 = UVInvert, bit 2 = IR, bit 3 = IR is for OCR only, "
                            "bit 4 = Green is for frame only>>",
                            n, c.iUvOptions));
        const auto gain = [&](const std::array<char, kGainFactorBytes>& text, const char* what) {
            // The text may fill the whole array with no terminating zero, so its length is bounded
            // by the array size.
            const std::string value(text.data(), strnlen(text.data(), text.size()));
            if (value.empty() || value == "0")
                line(formatText("%s %s is calibrated default (usually 4.0)", n, what));
            else
                line(formatText("%s %s is %s", n, what, value.c_str()));
        };
        gain(c.uvGainFactor, "UV Gain Factor");
        gain(c.uvIdGainFactor, "UV ID Card Gain Factor");
    }
    if (c.greyBmp) line(formatText("%s Gray BMP is enabled", n));
    if (c.greyUvBmp) line(formatText("%s Gray UV BMP is enabled", n));
    if (c.addingMachineTape) line(formatText("%s Adding Machine Tape is enabled", n));
    // The page limits are printed only when the side has the page sensor's pixel count.
    if (c.iPixelsInArray == kPageSensorPixels)
        line(formatText("%s bPagePortrait=%d iPageMinHeightInPixels=%d iPageMinWidthInPixels=%d bPageBothDimensions=%d", n,
                        c.bPagePortrait, c.iPageMinHeightInPixels, c.iPageMinWidthInPixels, c.bPageBothDimensions));
    if (c.deskewOn)
        line(formatText("%s iMinimumDeskewAngle=%d", n, c.iMinimumDeskewAngle));
    else
        line(formatText("%s No Deskew", n));
    line(formatText("%s iFramingAlgorithm=%d (%sBackground Framing)", n, c.iFramingAlgorithm,
                    c.iFramingAlgorithm ? "" : "NOT "));
}

}  // namespace

// The shared lock lets several reports run together but keeps out a reset or free. A thread that
// already holds contextLock_ must not call this.
std::string ImageProcessing::DumpImageProcessing() const {
    std::shared_lock lock(contextLock_);
    std::string out = "\r\n\r\n>>>>>>>>>>>>>>>>>> ImageProcessing Content <<<<<<<<<<<<<<<<<<<<<\r\n\r\n";
    out += "\r\n\r\n>>> Front <<<\r\n\r\n";
    dumpSide(out, front_);
    out += "\r\n\r\n>>> Rear <<<\r\n\r\n";
    dumpSide(out, rear_);
    out += "\r\n\r\n>>>>>>>>>>>>> ImageProcessing Content Finished <<<<<<<<<<<<<<<<\r\n\r\n";
    return out;
}

}  // namespace kvmgr
