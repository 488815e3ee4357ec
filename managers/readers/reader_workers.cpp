/*
 * Turns raw reader data into results on four worker threads that pass items through the buffer
 * queues. A splitter takes items in which magnetic and double-document samples alternate, centres
 * the magnetic ones and feeds two queues; one thread decodes each of these, and a fourth reads
 * optical bands. SetupReaders loads the fonts and decides which readers run. One mutex guards the
 * decoder, the detector, the OCR state and the histories, so set-up and decoding exclude each
 * other. Output slots are opened before that mutex is taken, because the wait for one can depend
 * on another worker.
 */
#include "managers/readers/reader_workers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/buffer_item_header.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/controller/reader_services.h"
#include "managers/controller/usb/wire.h"
#include "managers/readers/mocr_merge.h"
#include "managers/shell/application_settings.h"
#include "managers/shell/rq_manager.h"
#include "managers/shell/wc_trace.h"
#include "platform/memory_lock.h"
#include "platform/paths.h"
#include "platform/timing.h"

namespace kvmgr::readers {

namespace {

// Event numbers for the trace: the first three go out as events during set-up, the last two tag
// the text of decoded lines.
constexpr int kTraceInvalidReader = 330;
constexpr int kTraceForcedMicr = 332;
constexpr int kTraceNoMicr = 333;
constexpr int kTraceOcr = 387;
constexpr int kTraceMicr = 388;

// Descriptor types that SetupReaders looks for or writes itself: a disabled descriptor can be
// turned into the forced magnetic one, which then gets this fixed character count.
constexpr int kReaderTypeDisabled = 10;
constexpr int kReaderTypeMicrForced = 9;
constexpr int kForcedCharacters = 96;
constexpr std::size_t kMicrFontReadLimit = kMicrFontMaxBytes;

// The magnetic decoder's mode of each reader type; -1: not a magnetic reader.
int magneticMode(int type, bool combined) {
    // The combined flag matters only for types 8 and 9, so a caller that just asks whether a type
    // is magnetic may pass false. Type 9 with the flag set gives the strict E-13B mode, the same
    // one SetupReaders loads when it forces a magnetic reader.
    switch (type) {
    case 0: return kMicrModeCmc7;
    case 1: return 3;
    case 2: return 2;
    case 3: return 3;
    case 8:
    case 9: return combined ? kMicrModeE13bStrict : kMicrModeE13b;
    case 11: return kMicrModeAuto;
    default: return -1;
    }
}

// Types 4, 6, 10 and 12 are valid although magneticMode gives -1 for them, so a -1 alone must not
// be reported as an invalid type.
bool invalidType(int type) { return type == 5 || type == 7 || type > 12; }

// The first magnetic descriptor, tracing the invalid ones on the way.
int findMagnetic(const ApplicationSettings& s, WCTrace* trace) {
    // The search ends at the first magnetic descriptor, so invalid types behind it go untraced.
    // With types 7 and 8 in the first two places it traces type 7 at position 1, counted from one,
    // and returns index 1.
    for (int i = 0; i < kReaderCount; ++i) {
        const int type = s.readers[i].type;
        if (magneticMode(type, false) >= 0) return i;
        if (invalidType(type) && trace) trace->TraceEvent(kTraceInvalidReader, static_cast<uint32_t>(type), static_cast<uint32_t>(i + 1));
    }
    return -1;
}

int findOptical(const ApplicationSettings& s, int type) {
    // Any type can be searched for, not just the optical ones: SetupReaders also uses this to find
    // a disabled descriptor it can take over.
    for (int i = 0; i < kReaderCount; ++i)
        if (s.readers[i].type == type) return i;
    return -1;
}

// strnlen stops at the field's size, so a name that fills the whole field without a terminator is
// not read past its end.
std::string fixedText(const char* text, std::size_t bytes) { return std::string(text, strnlen(text, bytes)); }

std::string timeStamp() {
    // Gives month and day, hour and minute, seconds and milliseconds in local time; 14:05:07 and
    // 42 ms ends in 1405-07-042. The year is left out, and the milliseconds keep files of quickly
    // following documents apart.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d%02d-%02d%02d-%02d-%03d", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, static_cast<int>(ms));
    return text;
}

// The general merge rule of result bytes.
void mergeResult(uint8_t* out, const BufferItemHeader& in) {
    // A result of 0 gives way to any other, and 1 gives way only to 2; in every other case the
    // earlier result stays. An out of 2 with an in of 1 is therefore unchanged. The two exception
    // bytes move together with the result, so they always describe the result they stand beside.
    const uint8_t result = out[4];
    if ((result == 0 && in.result != 0) || (result == 1 && in.result == 2)) {
        out[4] = in.result;
        out[5] = in.exceptionType;
        out[6] = in.secondaryCode;
    }
}

BufferItemHeader headerOf(const uint8_t* item) {
    // Copied out with memcpy because the item is a plain byte buffer, whose address need not suit
    // a direct read through a struct pointer.
    BufferItemHeader h;
    std::memcpy(&h, item, sizeof h);
    return h;
}

std::FILE* openForWriting(const std::string& path, const char* mode) {
    // Yields null when the folder does not exist. Callers then skip that diagnostic file and carry
    // on, so a document's result never depends on these files.
    return std::fopen(platform::resolvePath(path).c_str(), mode);
}

}  // namespace

// The context is moved into c_, so the body has to use c_.trace and not the emptied parameter. The
// histories get their full size here and must not be resized afterwards: ProcessMicrDblDocThread
// locks two of them in memory by address, and a reallocation would leave the wrong block locked.
ReaderWorkers::ReaderWorkers(ReaderWorkerContext context)
    : c_(std::move(context)),
      micrHistory_(kHistoryEntries),
      dblDocHistory_(kHistoryEntries),
      adcHistory_(kHistoryEntries) {
    detector_.setTrace(c_.trace);
    ocr_.setTrace(c_.trace);
    // Room for the largest magnetic item the queue carries.
    const std::size_t largest = static_cast<std::size_t>(kReaderRawItemBytes) / 2;
    decoder_.reserve(largest);
    // ProcessMicrItem limits its sample count to this size, so decoding a document needs no new
    // sample buffer.
    samples_.resize(largest);
    decoder_.setTrackingFile(runtimePath("\\traces\\doctrack.txt"));
}

ReaderWorkers::~ReaderWorkers() = default;

// Both helpers build backslash paths; the files opened here go through platform::resolvePath
// first, and a new fopen on such a path has to do the same.
std::string ReaderWorkers::binPath(const std::string& name) const { return c_.writeRoot + "\\bin\\" + name; }
std::string ReaderWorkers::runtimePath(const std::string& tail) const { return c_.writeRoot + "\\Quindle" + tail; }

// ---- Set-up -------------------------------------------------------------------------------

bool ReaderWorkers::loadMicrFont(int mode, int characters, const ApplicationSettings& settings) {
    const std::string path = binPath("MICRFONT.FON");
    std::vector<uint8_t> image;
    std::string why;
    if (std::FILE* f = std::fopen(platform::resolvePath(path).c_str(), "rb")) {
        // The buffer starts at the limit and is then cut to what fread delivered. A longer file is
        // taken only up to the limit, and a shorter one leaves no zero padding for the parser to
        // stumble over.
        image.resize(kMicrFontReadLimit);
        image.resize(std::fread(image.data(), 1, image.size(), f));
        if (std::ferror(f) != 0) why = "cannot be read whole";
        std::fclose(f);
    } else {
        why = "cannot be opened";
    }
    MicrSetup setup{mode, characters, settings.TRUNCATIONLENGTH};
    // Called even if the file could not be read, then with an empty image, so that the decoder
    // still receives mode, character count and truncation length. The file error keeps precedence
    // over the parser's text, which would only describe the empty image.
    const std::string parsed = decoder_.LoadMicrFont(why.empty() ? image : std::vector<uint8_t>{}, setup);
    if (why.empty()) why = parsed;
    minimumCharacters_ = settings.FlipRotateMinMicrCodelineLength;
    decoder_.setMinimumCharacters(minimumCharacters_);
    micrAdjustmentDisabled_ = settings.DisableMicrBaselineAdjustment != 0;
    if (!why.empty() && c_.trace) {
        const std::string text = "MICR: " + path + " refused (" + why + "): E-13B characters read as rejects";
        c_.trace->TraceText(text.c_str(), kTraceFreeText);
    }
    // A false return does not switch the reader off: SetupReaders leaves micrEnabled_ true, and
    // documents still go through the decoder.
    return why.empty();
}

TcResult ReaderWorkers::SetupReaders(const ApplicationSettings& input) {
    std::lock_guard<std::mutex> guard(lock_);
    // Works on a copy, because forcing a magnetic reader further down rewrites a descriptor and
    // MICRCOMBINED; the caller's settings stay untouched.
    ApplicationSettings settings = input;
    ocr_.reset();
    // Once setFlipRotateEnabled has been called, its value outranks the settings in this and later
    // set-ups.
    if (!flipRotateForced_) flipRotate_ = IsFlipRotateEnabled(settings, 0);

    const int magnetic = findMagnetic(settings, c_.trace);
    micrEnabled_ = magnetic >= 0;
    if (micrEnabled_) {
        const ReaderSettings& d = settings.readers[magnetic];
        loadMicrFont(magneticMode(d.type, settings.MICRCOMBINED != 0), d.NUMBEROFCHARS, settings);
    }
    // Reader 0 takes the first descriptor of type 4, reader 1 the first of type 6. If one is
    // missing, only that reader is disabled and the loop goes on to the next.
    constexpr std::array<int, 2> kOpticalTypes{4, 6};
    for (int reader = 0; reader < 2; ++reader) {
        OcrReaderSettings& o = ocr_.settings(reader);
        const int index = findOptical(settings, kOpticalTypes[static_cast<std::size_t>(reader)]);
        if (index < 0) {
            o.state = kOcrStateDisabled;
            continue;
        }
        o.state = kOcrStateEnabled;
        const std::string font = fixedText(settings.readers[index].FONTNAME, kSettingsPathBytes);
        const bool micrFont = font == kMicrByOcrFontName;
        // Reading the magnetic font optically relies on the magnetic decoder's line, which
        // ProcessOcrItem hands over for merging; without a magnetic reader, or with one in CMC-7
        // mode, one is forced into E-13B. A magnetic descriptor is taken over first, else a
        // disabled one; if there is neither, the optical reader is switched off too.
        if (micrFont && (!micrEnabled_ || decoder_.mode() == kMicrModeCmc7)) {
            // No trace is passed here, since the first findMagnetic call of this set-up has
            // already reported the invalid types.
            int forced = findMagnetic(settings, nullptr);
            if (forced < 0) forced = findOptical(settings, kReaderTypeDisabled);
            if (forced < 0) {
                if (c_.trace) c_.trace->TraceEvent(kTraceNoMicr);
                o.state = kOcrStateDisabled;
            } else {
                if (c_.trace) c_.trace->TraceEvent(kTraceForcedMicr, static_cast<uint32_t>(forced + 1));
                // Keeps the copied settings in step with the decoder: type 9 together with
                // MICRCOMBINED is what magneticMode maps to the strict E-13B mode. The descriptor
                // changed here cannot be the one at index, because that has type 4 or 6 while this
                // one was magnetic or disabled.
                settings.readers[forced].type = kReaderTypeMicrForced;
                settings.readers[forced].NUMBEROFCHARS = kForcedCharacters;
                settings.MICRCOMBINED = 1;
                micrEnabled_ = true;
                // Ours: the forced decoder reads the template file and the
                // [Track] values as a configured one does.
                loadMicrFont(kMicrModeE13bStrict, kForcedCharacters, settings);
            }
        }
        // Tested again because the branch above may just have disabled the reader; without the
        // check the state would be overwritten and the reader would run with no magnetic line to
        // merge.
        if (o.state != kOcrStateDisabled && micrFont) o.state = kOcrStateMicrByOcr;
        const ReaderSettings& d = settings.readers[index];
        o.right = d.RIGHTPOSITION;
        o.left = d.LEFTPOSITION;
        o.bottom = d.BOTTOMPOSITION;
        o.top = d.TOPPOSITION;
        o.automaticPositioning = d.AUTOMATICPOSITIONINGACTIVE;
        o.characters = d.NUMBEROFCHARS;
        o.initialFont = d.INITIALFONT;
        o.reportFontSwitching = d.REPORTFONTSWITCHING;
        for (int i = 0; i < kSwitchStringCount; ++i) {
            std::memcpy(o.switchStrings[static_cast<std::size_t>(i)].data(), d.switchStrings[i].text, 3);
            o.switchStringFonts[static_cast<std::size_t>(i)] = d.switchStrings[i].font;
        }
        for (int i = 0; i < kSwitchPositionCount; ++i) {
            o.switchPositions[static_cast<std::size_t>(i)] = d.switchPositions[i].position;
            o.switchPositionFonts[static_cast<std::size_t>(i)] = d.switchPositions[i].font;
        }
        o.dashes = d.ENABLEDASHES;
        o.fontPath = binPath(font);
        // A reader disabled for want of a magnetic descriptor has its positions and font path
        // recorded like the others, but no font is loaded for it.
        if (o.state != kOcrStateDisabled) {
            ocr_.LoadOcrFont(settings.TRUNCATIONLENGTH, reader, o.fontPath, o.bottom, o.top, o.right, o.left,
                             o.characters, o.dashes);
            ocr_.SetupFontSwitching(reader, o);
        }
    }
    // Copies the final states to the shared entries that micrByOcr reads. This has to come after
    // the loop, since a state can change from enabled to disabled or to magnetic-by-optical while
    // the loop runs.
    for (int reader = 0; reader < 2; ++reader)
        OcrReaderSetupEntries()[static_cast<std::size_t>(reader)] =
            static_cast<uint32_t>(ocr_.settings(reader).state);
    return TcResult{};
}

// The mode is kept twice, here and in the detector, and both copies change under one lock.
// ProcessDblDocItem therefore cannot see a new mode in one and the old mode in the other. The two
// calibration values are used only in the calibrated mode.
void ReaderWorkers::setDoubleDocCalibration(uint8_t mode, uint8_t lower, uint8_t upper) {
    std::lock_guard<std::mutex> guard(lock_);
    ddocMode_ = mode;
    ddocCalibration_ = {lower, upper};
    detector_.setCompensationMode(mode);
}

void ReaderWorkers::LoadDdocParameters() {
    std::lock_guard<std::mutex> guard(lock_);
    detector_.LoadDdocParameters(binPath("DDOC.ini"), binPath("Device.ini"));
    // Ours: every set-up starts the settings' choice afresh.
    detector_.resetChosenSettings();
}

void ReaderWorkers::EnableAlternateDdoc(bool enable) {
    std::lock_guard<std::mutex> guard(lock_);
    if (enable) detector_.EnableAlternateDdoc();
    else detector_.disableAlternate();
}

// Sets the value and marks it as forced, which stops SetupReaders from replacing it with the one
// derived from the settings.
void ReaderWorkers::setFlipRotateEnabled(bool enabled) {
    std::lock_guard<std::mutex> guard(lock_);
    flipRotate_ = enabled;
    flipRotateForced_ = true;
}

bool ReaderWorkers::micrEnabled() const {
    std::lock_guard<std::mutex> guard(lock_);
    return micrEnabled_;
}
int ReaderWorkers::micrMode() const {
    std::lock_guard<std::mutex> guard(lock_);
    return decoder_.mode();
}
// Must not take lock_: the splitter calls this while holding it, and a std::mutex locked twice by
// the same thread can hang. That is why it reads the shared set-up entries instead of the states
// inside ocr_.
bool ReaderWorkers::micrByOcr() const {
    return OcrReaderSetupEntries()[0] == kOcrModeReadsMagneticFont ||
           OcrReaderSetupEntries()[1] == kOcrModeReadsMagneticFont;
}
std::array<int, 2> ReaderWorkers::ocrStates() const {
    std::lock_guard<std::mutex> guard(lock_);
    return {ocr_.settings(0).state, ocr_.settings(1).state};
}

// ---- Queues -------------------------------------------------------------------------------

uint8_t* ReaderWorkers::takeOldest(int id) {
    const auto q = static_cast<BufQueId>(id);
    const StopSignal stop{c_.shutdownEvent, nullptr};
    // The queue is tried before the stop signal is looked at, so an item that is ready is still
    // handed out during shutdown. Null means a stop or a queue that does not exist, and the steps
    // answer it by ending their thread.
    for (;;) {
        if (uint8_t* item = c_.queues->openOldestBufQue(q)) return item;
        if (stop.stopRequested() || c_.queues->queue(q) == nullptr) return nullptr;
        platform::sleepMs(kBufQueRetryIntervalMs);
    }
}

uint8_t* ReaderWorkers::openNew(int id) {
    const auto q = static_cast<BufQueId>(id);
    // A missing queue is caught first, because it is dereferenced in the next line. After that the
    // wait for a free slot has no time limit and ends early only through the shutdown event.
    if (c_.queues->queue(q) == nullptr) return nullptr;
    return openNewBufQueWaiting(*c_.queues, q, StopSignal{c_.shutdownEvent, nullptr}, platform::kInfinite);
}

// ---- Threads ------------------------------------------------------------------------------

uint32_t ReaderWorkers::runRow(int row) {
    // The row number picks the thread body, and the call returns only when that worker ends; an
    // unknown row returns 0 at once.
    switch (row) {
    case 4: return ProcessOcrThread();
    case 5: return ProcessMicrDblDocThread();
    case 6: return ProcessMicrThread();
    case 7: return ProcessDblDocThread();
    default: return 0;
    }
}

namespace {
// Runs one step for each wake of the semaphore. The loop ends when the wait returns anything but a
// wake, or when a step returns false because it could not get a slot. A step that discards its
// item still returns true, so that the thread lives on.
template <typename Step>
uint32_t workerLoop(const InterThreadSemaphores& semaphores, InterThreadSem sem, const platform::Handle* shutdown,
                    Step&& step) {
    const StopSignal stop{shutdown, nullptr};
    while (waitForWake(semaphores.get(sem), stop, platform::kInfinite) == WakeResult::Wake)
        if (!step()) break;
    return 0;
}
}  // namespace

uint32_t ReaderWorkers::ProcessOcrThread() {
    return workerLoop(*c_.semaphores, InterThreadSem::Sem1OcrRawAvail, c_.shutdownEvent,
                      [this] { return ProcessOcrItem(); });
}

uint32_t ReaderWorkers::ProcessMicrDblDocThread() {
    const std::size_t blockBytes = sizeof(HistoryEntry) * kHistoryEntries;
    // A lock over the allowance is retried once with the allowance raised by
    // the block's size and some slack; a history that cannot be locked even
    // then is kept unlocked.
    const bool micrLocked = platform::lockMemory(micrHistory_.data(), blockBytes);
    // The two results are kept apart so that at the end only a block that was really locked is
    // unlocked.
    const bool ddocLocked = platform::lockMemory(dblDocHistory_.data(), blockBytes);
    const uint32_t r = workerLoop(*c_.semaphores, InterThreadSem::Sem1RawMicrDblDocAvail, c_.shutdownEvent,
                                  [this] { return ProcessMicrDoubleDoc(); });
    if (micrLocked) platform::unlockMemory(micrHistory_.data(), blockBytes);
    if (ddocLocked) platform::unlockMemory(dblDocHistory_.data(), blockBytes);
    return r;
}

uint32_t ReaderWorkers::ProcessMicrThread() {
    return workerLoop(*c_.semaphores, InterThreadSem::Sem1MicrRawAvail, c_.shutdownEvent,
                      [this] { return ProcessMicrItem(); });
}

uint32_t ReaderWorkers::ProcessDblDocThread() {
    return workerLoop(*c_.semaphores, InterThreadSem::Sem1DoubleDocRawAvail, c_.shutdownEvent,
                      [this] { return ProcessDblDocItem(); });
}

// ---- The splitter -------------------------------------------------------------------------

bool ReaderWorkers::ProcessMicrDoubleDoc() {
    uint8_t* raw = takeOldest(static_cast<int>(BufQueId::MicrDblDocRaw));
    if (raw == nullptr) return false;
    const BufferItemHeader in = headerOf(raw);
    // Each way out after the item was taken runs this, so the raw slot goes back to its queue
    // whether the item was split, tossed or caught by a shutdown.
    const auto release = [&] {
        c_.queues->closeOldestBufQue(BufQueId::MicrDblDocRaw);
        c_.queues->freeOldestBufQue(BufQueId::MicrDblDocRaw);
    };
    // Only this exact combination is dropped, with nothing published for the document. Items with
    // another failure go on through the split, and fillHeader carries their result bytes into both
    // outputs.
    if (in.result == kItemResultFailed && in.exceptionType == kBadPartialException &&
        in.secondaryCode == kBadPartialSecondary) {
        if (c_.trace)
            c_.trace->TraceText("ProcessMicrDoubleDoc - Bad partial MICR/DblDoc Data - Dequeue and toss", kTraceFreeText);
        release();
        return true;
    }
    uint8_t* micr = openNew(static_cast<int>(BufQueId::MicrRaw));
    // The second slot is requested only once the first one is held. A null from either means a
    // stop or a missing queue, so the step returns false and the thread ends.
    uint8_t* ddoc = micr ? openNew(static_cast<int>(BufQueId::DoubleDocRaw)) : nullptr;
    if (micr == nullptr || ddoc == nullptr) {
        release();
        return false;
    }
    // Only whole pairs inside the item are read; a 2- or 3-byte remainder
    // gives its magnetic sample alone. A length past the item is cut.
    const std::size_t rawCapacity = itemDataCapacity(static_cast<std::size_t>(c_.queues->getBufSize(BufQueId::MicrDblDocRaw)));
    std::size_t length = in.dataLength;
    if (length > rawCapacity) {
        if (c_.trace) {
            char text[128];
            std::snprintf(text, sizeof text, "ProcessMicrDoubleDoc - data length %u beyond the item, cut to %zu",
                          in.dataLength, rawCapacity);
            c_.trace->TraceText(text, kTraceFreeText);
        }
        length = rawCapacity;
    }
    const std::size_t outCapacity = std::min(
        itemDataCapacity(static_cast<std::size_t>(c_.queues->getBufSize(BufQueId::MicrRaw))),
        itemDataCapacity(static_cast<std::size_t>(c_.queues->getBufSize(BufQueId::DoubleDocRaw))));
    // Four bytes make a pair, a magnetic sample followed by two double-document bytes. A length of
    // 10 gives 10 / 4 = 2 full pairs and a remainder of 2, hence 3 magnetic samples but only 4
    // double-document bytes; a length of 9 gives 2 pairs, and its last byte is ignored.
    std::size_t pairs = length < 2 ? 0 : length / 4 + (length % 4 >= 2 ? 1 : 0);
    // Each output receives at most two bytes per pair, so half the smaller output's capacity
    // bounds the pairs for both.
    pairs = std::min(pairs, outCapacity / 2);
    const uint8_t* data = itemData(raw);
    uint8_t* micrData = itemData(micr);
    uint8_t* ddocData = itemData(ddoc);

    // Taken only now that both output slots are open. openNew may wait until ProcessMicrItem or
    // ProcessDblDocItem frees a slot, and both need this lock before they do; waiting with the
    // lock held could stop all of them for good.
    std::lock_guard<std::mutex> guard(lock_);
    int baseline = kBaselineCentre;
    int32_t sum = 0;
    int adjustment = kBaselineCentre;
    std::size_t ddocBytes = 0;
    for (std::size_t i = 0; i < pairs; ++i) {
        int s = static_cast<int16_t>(wire::loadLe16(data + 4 * i));
        // Limits the sample so that the difference stored next stays between -kBaselineCentre and
        // kBaselineCentre - 1. With a centre of 2048 and the baseline still there, a raw 5000 is
        // cut to 4095 and stored as 2047; with a baseline of 2060, a raw 5 is raised to 12 and
        // stored as -2048.
        s = std::clamp(s, baseline - kBaselineCentre, baseline + kBaselineCentre - 1);
        wire::storeLe16(micrData + 2 * i, static_cast<uint16_t>(static_cast<int16_t>(s - baseline)));
        if (i < static_cast<std::size_t>(kBaselinePairs)) {
            // Sums the deviations from the centre over the first block. The shift by 8 divides by
            // 256, so it yields the mean only as long as kBaselinePairs is 256. If those samples
            // average 2060 around a centre of 2048, the sum is 256 * 12 = 3072, the shift gives 12
            // and the adjustment is 2060.
            sum += s - kBaselineCentre;
            if (i + 1 == static_cast<std::size_t>(kBaselinePairs)) {
                adjustment = (sum >> 8) + kBaselineCentre;
                // Takes effect from the next pair on; the first block has already been stored
                // against the centre and is not corrected. A document shorter than the block keeps
                // the centre throughout. The adjustment is computed even when it is disabled,
                // because the history report prints it.
                if (!micrAdjustmentDisabled_) baseline = adjustment;
            }
        }
        // Both double-document bytes must lie inside the data, so a remainder of 2 or 3 bytes adds
        // nothing here and ddocBytes can end up smaller than the magnetic byte count.
        if (4 * i + 3 < length) {
            ddocData[ddocBytes++] = data[4 * i + 2];
            ddocData[ddocBytes++] = data[4 * i + 3];
        }
    }
    // Both outputs get the document's id and ticks but their own data length. The header starts
    // out zeroed, so mergeResult, which runs after the copy, takes over any result other than 0
    // from the raw item.
    const auto fillHeader = [&](uint8_t* out, uint32_t bytes) {
        BufferItemHeader h{};
        h.documentId = in.documentId;
        h.openTick = in.openTick;
        h.completeTick = in.completeTick;
        h.dataLength = bytes;
        std::memcpy(out, &h, sizeof h);
        mergeResult(out, in);
    };
    fillHeader(micr, static_cast<uint32_t>(2 * pairs));
    fillHeader(ddoc, static_cast<uint32_t>(ddocBytes));

    // Magnetic and double-document data of one document share a slot number, which
    // DumpMicrDblDocHistory relies on to write them as a pair. Only the low byte of the id is
    // kept, so document 300 is recorded as 44, and data beyond kHistoryBytes is cut.
    HistoryEntry& m = micrHistory_[static_cast<std::size_t>(historyIndex_)];
    m.docId = static_cast<uint8_t>(in.documentId);
    m.baseline = static_cast<uint16_t>(adjustment);
    m.bytes = static_cast<uint16_t>(std::min<std::size_t>(2 * pairs, kHistoryBytes));
    std::memcpy(m.data.data(), micrData, m.bytes);
    HistoryEntry& d = dblDocHistory_[static_cast<std::size_t>(historyIndex_)];
    d.docId = m.docId;
    d.bytes = static_cast<uint16_t>(std::min<std::size_t>(ddocBytes, kHistoryBytes));
    std::memcpy(d.data.data(), ddocData, d.bytes);
    // The index always points at the slot to be overwritten next, while the fill count stops at
    // the ring's size; together they tell the report how many entries hold a document.
    historyIndex_ = (historyIndex_ + 1) % kHistoryEntries;
    historyFill_ = std::min(historyFill_ + 1, kHistoryEntries);

    {
        // Written only where someone made the folder.
        const std::string folder = runtimePath("\\bin\\temp\\");
        const std::string t = timeStamp();
        if (std::FILE* f = openForWriting(folder + "micr-" + t + ".txt", "w")) {
            for (std::size_t i = 0; i < pairs; ++i) std::fprintf(f, "%04X\n", wire::loadLe16(micrData + 2 * i));
            std::fclose(f);
        }
        if (std::FILE* f = openForWriting(folder + "dbldoc-" + t + ".bin", "wb")) {
            std::fwrite(ddocData, 1, ddocBytes, f);
            std::fclose(f);
        }
    }
    writeDdocCsv(in.documentId, ddocData, ddocBytes);

    release();
    // While an optical reader reads the magnetic font, a different semaphore is signalled.
    // ProcessMicrThread waits on Sem1MicrRawAvail and so is not woken by this item in that case.
    const bool mocr = micrByOcr();
    publishBufQue(*c_.queues, BufQueId::MicrRaw,
                  c_.semaphores->get(mocr ? InterThreadSem::Sem2MicrRawAvailForMocr : InterThreadSem::Sem1MicrRawAvail));
    publishBufQue(*c_.queues, BufQueId::DoubleDocRaw, c_.semaphores->get(InterThreadSem::Sem1DoubleDocRawAvail));
    return true;
}

void ReaderWorkers::writeDdocCsv(uint32_t docId, const uint8_t* data, std::size_t bytes) {
    // Expects lock_ to be held by the caller, as it reads the detector. The choice and the minima
    // are those the detector holds at this moment, before the document reaches ProcessDblDocItem.
    // A setting out of range, with no usable column to point at, means no file.
    const uint8_t lowerSetting = detector_.chosenLower(), upperSetting = detector_.chosenUpper();
    if (lowerSetting >= kDdocSettings || upperSetting >= kDdocSettings) return;
    // The scanner identity becomes part of a file name.
    std::string identity = MachineIdentity();
    // Everything but letters, digits, hyphen and underscore becomes an underscore, so an identity
    // such as A/1 7 turns into A_1_7 and cannot add a folder level to the path.
    for (char& ch : identity)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') ch = '_';
    char number[8];
    // The remainder keeps the number at three digits, so it fits the small buffer; document 12034
    // becomes 034.
    std::snprintf(number, sizeof number, "%03d", static_cast<int>(docId % 1000));
    const std::string path =
        runtimePath("\\bin\\tempDD\\") + "dbldoc" + identity + "-" + timeStamp() + "-" + number + ".csv";
    std::FILE* f = openForWriting(path, "w");
    if (f == nullptr) return;
    // Readings from records of 20 bytes, read only inside the data.
    constexpr std::size_t kRecord = 20, kSet = kRecord * kDdocSettings;
    // Only full sets count, one record per setting. With the 8 settings of the heading a set is
    // 160 bytes, so 500 bytes give 3 sets and the last 20 bytes are left out.
    const std::size_t sets = bytes / kSet;
    const auto value = [&](std::size_t set, int s, int byte) -> int {
        // The offset goes by set, then setting, then byte within the record: with 8 settings, set
        // 1, setting 2, byte 16 is 160 + 40 + 16 = 216. An offset beyond the data reads as 0,
        // which matters for the drive row below, written even if there is no full set.
        const std::size_t at = set * kSet + static_cast<std::size_t>(s) * kRecord + static_cast<std::size_t>(byte);
        return at < bytes ? data[at] : 0;
    };
    const DdocStatistics& st = detector_.statistics();
    std::fputs(",,,,Lower Drive,,,,,,,,,Upper Drive,,,,,,Lower,Delay\n", f);
    std::fputs("Sample,Setting1,Setting2,Setting3,Setting4,Setting5,Setting6,Setting7,Setting8,Sample,Setting1,Setting2,"
               "Setting3,Setting4,Setting5,Setting6,Setting7,Setting8,,SettingLow,MinVal,SettingHigh,MinVal\n",
               f);
    std::fputs(",", f);
    // The drive columns come from the first set alone: byte 17 of each record for the lower
    // sensor, byte 19 for the upper. The readings in the rows below are bytes 16 and 18.
    for (int s = 0; s < kDdocSettings; ++s) std::fprintf(f, "%d,", value(0, s, 17));
    std::fputs(",", f);
    for (int s = 0; s < kDdocSettings; ++s) std::fprintf(f, "%d,", value(0, s, 19));
    std::fprintf(f, ",%d,%d,%d,%d\n", value(0, lowerSetting, 17), st.lowerMin, value(0, upperSetting, 19), st.upperMin);
    for (std::size_t j = 0; j < sets; ++j) {
        std::fprintf(f, "%d,", static_cast<int>(j));
        for (int s = 0; s < kDdocSettings; ++s) std::fprintf(f, "%d,", value(j, s, 16));
        std::fprintf(f, "%d,", static_cast<int>(j));
        for (int s = 0; s < kDdocSettings; ++s) std::fprintf(f, "%d,", value(j, s, 18));
        std::fputs(",", f);
        // The window covers this set and the five after it, so it must end inside the data; the
        // first set is left out as well. With 10 sets, rows 1 to 4 get these columns and the
        // others end after the readings.
        if (j != 0 && j + 5 < sets) {
            for (int sensor = 0; sensor < 2; ++sensor) {
                const int setting = sensor == 0 ? lowerSetting : upperSetting;
                const int byte = sensor == 0 ? 16 : 18;
                int low = 255;
                for (std::size_t k = j; k <= j + 5; ++k) low = std::min(low, value(k, setting, byte));
                std::fprintf(f, "%d,", value(j, setting, byte));
                // A window minimum below 11 leaves its cell empty, but the comma is written
                // regardless and the columns stay aligned. Readings of 14, 12, 15, 13, 12 and 16
                // print 12; a single 10 among them prints nothing.
                if (low >= 11) std::fprintf(f, "%d", low);
                std::fputs(sensor == 0 ? "," : "", f);
            }
        }
        std::fputs("\n", f);
    }
    std::fclose(f);
}

// ---- The magnetic reader -------------------------------------------------------------------

bool ReaderWorkers::ProcessMicrItem() {
    uint8_t* raw = takeOldest(static_cast<int>(BufQueId::MicrRaw));
    if (raw == nullptr) return false;
    // Opened before lock_ is taken, as the wait for a free result slot may be long. If it fails,
    // the raw item is given back unread and the thread ends.
    uint8_t* out = openNew(static_cast<int>(BufQueId::MicrResult));
    if (out == nullptr) {
        c_.queues->closeOldestBufQue(BufQueId::MicrRaw);
        c_.queues->freeOldestBufQue(BufQueId::MicrRaw);
        return false;
    }
    const BufferItemHeader in = headerOf(raw);
    const std::size_t size = static_cast<std::size_t>(c_.queues->getBufSize(BufQueId::MicrResult));
    // Clears everything up to the end of the text, so a document that is not decoded shows length
    // 0 and an empty line instead of bytes already in the slot.
    std::memset(out, 0, std::min(size, kResultTextAt + kResultTextBytes));
    wire::storeLe32(out, in.documentId);
    wire::storeLe32(out + 7, in.openTick);
    wire::storeLe32(out + 11, in.completeTick);
    out[kResultReaderKindAt] = kReaderKindMagnetic;
    // readDirection 1 stands when the decoder does not run.
    wire::storeLe32(out + kResultDirectionAt, 1);

    const std::size_t capacity = itemDataCapacity(static_cast<std::size_t>(c_.queues->getBufSize(BufQueId::MicrRaw)));
    std::size_t length = std::min<std::size_t>(in.dataLength, capacity);
    // The lead-in at the start of each item is skipped. Data shorter than the lead-in counts as
    // empty; subtracting without this check would wrap the unsigned length to a huge value.
    length = length < kMicrLeadInBytes ? 0 : length - kMicrLeadInBytes;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (micrEnabled_ && length != 0) {
            // Whole samples only: an odd last byte is dropped by the division, and the size of
            // samples_ bounds the copy.
            const std::size_t count = std::min(length / 2, samples_.size());
            const uint8_t* data = itemData(raw) + kMicrLeadInBytes;
            for (std::size_t i = 0; i < count; ++i) samples_[i] = static_cast<int16_t>(wire::loadLe16(data + 2 * i));
            char text[kMicrMaxLine + 1] = {};
            int textLength = 0, peaks[2] = {};
            // Works in both directions: it goes in as 1 or 0 for flip-rotate on or off, and comes
            // back as the read direction stored in the result.
            int direction = flipRotate_ ? 1 : 0;
            decoder_.DecodeMicr(static_cast<int>(count), samples_.data(), text, &textLength, peaks, &direction);
            // The buffer has one byte more than kMicrMaxLine, so after the clamp the terminator
            // always fits, and the copy below includes it.
            textLength = std::clamp(textLength, 0, kMicrMaxLine);
            text[textLength] = 0;
            wire::storeLe32(out + kResultLengthAt, static_cast<uint32_t>(textLength));
            wire::storeLe32(out + kResultExtNegAt, static_cast<uint32_t>(peaks[0]));
            wire::storeLe32(out + kResultExtPosAt, static_cast<uint32_t>(peaks[1]));
            wire::storeLe32(out + kResultDirectionAt, static_cast<uint32_t>(direction));
            std::memcpy(out + kResultTextAt, text, static_cast<std::size_t>(textLength) + 1);
            if (c_.trace) c_.trace->TraceText(text, kTraceMicr, in.documentId);
        }
    }
    // The result bytes are still 0 from the clearing, so any failure of the raw item passes
    // straight through, whether or not the decoder ran. The item is published in both cases, and
    // the receiver gets an answer for the document.
    mergeResult(out, in);
    c_.queues->closeOldestBufQue(BufQueId::MicrRaw);
    c_.queues->freeOldestBufQue(BufQueId::MicrRaw);
    publishBufQue(*c_.queues, BufQueId::MicrResult, c_.semaphores->get(InterThreadSem::Sem2MicrResultAvail));
    return true;
}

// ---- The double-document detector ------------------------------------------------------------

bool ReaderWorkers::ProcessDblDocItem() {
    uint8_t* raw = takeOldest(static_cast<int>(BufQueId::DoubleDocRaw));
    if (raw == nullptr) return false;
    uint8_t* out = openNew(static_cast<int>(BufQueId::DoubleDocResult));
    if (out == nullptr) {
        c_.queues->closeOldestBufQue(BufQueId::DoubleDocRaw);
        c_.queues->freeOldestBufQue(BufQueId::DoubleDocRaw);
        return false;
    }
    const BufferItemHeader in = headerOf(raw);
    const std::size_t size = static_cast<std::size_t>(c_.queues->getBufSize(BufQueId::DoubleDocResult));
    std::memset(out, 0, std::min(size, kBufferItemHeaderSize + kDdocDetailBytes));
    BufferItemHeader h{};
    h.documentId = in.documentId;
    h.openTick = in.openTick;
    h.completeTick = in.completeTick;
    std::memcpy(out, &h, sizeof h);
    std::array<uint8_t, kDdocDetailBytes> detail{};
    const std::size_t capacity = itemDataCapacity(static_cast<std::size_t>(c_.queues->getBufSize(BufQueId::DoubleDocRaw)));
    const std::size_t length = std::min<std::size_t>(in.dataLength, capacity);
    const int kind = SensorKind().load();
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The detector runs only for sensor kinds 1 to 3 and for an item that has data. Otherwise
        // the result goes out with its fields cleared, and the history below gets an entry of
        // zeros.
        if (length != 0 && kind >= 1 && kind <= 3) {
            uint8_t lower = 0, upper = 0;
            if (ddocMode_ == kDdocCompensationCalibrated) {
                lower = ddocCalibration_[0];
                upper = ddocCalibration_[1];
            }
            const uint8_t status = detector_.ParseAndRun({itemData(raw), length}, detail, lower, upper);
            // Set a second time so that the levels reported below are the calibration itself,
            // whatever the detector left in the two variables. In the other modes the detector's
            // values stand.
            if (ddocMode_ == kDdocCompensationCalibrated) {
                lower = ddocCalibration_[0];
                upper = ddocCalibration_[1];
            }
            wire::storeLe32(out + kDdocStatusAt, status);
            out[kDdocLedLowerAt] = lower;
            out[kDdocLedUpperAt] = upper;
            // Detail is passed on only in the per-document and calibrated modes, and only if the
            // detector found data. In other cases the header's data length stays 0, which tells
            // the receiver that no detail follows, and the array is zeroed so that the history
            // shows the same.
            const bool detailValid = (ddocMode_ == kDdocCompensationPerDocument ||
                                      ddocMode_ == kDdocCompensationCalibrated) &&
                                     status != kDdocNoData;
            if (detailValid) {
                wire::storeLe32(out + offsetof(BufferItemHeader, dataLength), kDdocDetailBytes);
                if (size >= kBufferItemHeaderSize + kDdocDetailBytes)
                    std::memcpy(itemData(out), detail.data(), kDdocDetailBytes);
            } else {
                detail.fill(0);
            }
            const DdocStatistics& st = detector_.statistics();
            auto& levels = DdocLevelBytes();
            // Clamped before the cast, since a bare cast would wrap: 256 would turn into 0 where
            // the clamp gives 255.
            levels[kDdocLevelA] = static_cast<uint8_t>(std::clamp(st.lowerMin, 0, 255));
            levels[kDdocLevelB] = static_cast<uint8_t>(std::clamp(st.lowerMaxOfMin5, 0, 255));
            levels[kDdocLevelC] = static_cast<uint8_t>(std::clamp(st.upperMin, 0, 255));
            levels[kDdocLevelD] = static_cast<uint8_t>(std::clamp(st.upperMaxOfMin5, 0, 255));
        }
        // Has its own index and fill count, because this thread runs independently of the splitter
        // and may lag behind it by several documents.
        AdcHistoryEntry& e = adcHistory_[static_cast<std::size_t>(adcIndex_)];
        e.docId = static_cast<uint8_t>(in.documentId);
        e.bytes = kDdocDetailBytes;
        e.data = detail;
        adcIndex_ = (adcIndex_ + 1) % kHistoryEntries;
        adcFill_ = std::min(adcFill_ + 1, kHistoryEntries);
    }
    c_.queues->closeOldestBufQue(BufQueId::DoubleDocRaw);
    c_.queues->freeOldestBufQue(BufQueId::DoubleDocRaw);
    publishBufQue(*c_.queues, BufQueId::DoubleDocResult, c_.semaphores->get(InterThreadSem::Sem2DoubleDocResultAvail));
    return true;
}

// ---- The OCR reader ------------------------------------------------------------------------

namespace {
constexpr uint8_t kOcrBandException = 19;  // front image
constexpr uint8_t kOcrBandSecondary = 1;   // image geometry
}  // namespace

bool ReaderWorkers::ProcessOcrItem() {
    uint8_t* raw = takeOldest(static_cast<int>(BufQueId::OcrRaw));
    if (raw == nullptr) return false;
    uint8_t* out = openNew(static_cast<int>(BufQueId::OcrResult));
    if (out == nullptr) {
        c_.queues->closeOldestBufQue(BufQueId::OcrRaw);
        c_.queues->freeOldestBufQue(BufQueId::OcrRaw);
        return false;
    }
    const BufferItemHeader in = headerOf(raw);
    const std::size_t size = static_cast<std::size_t>(c_.queues->getBufSize(BufQueId::OcrResult));
    // The whole item is cleared, the three words the thread leaves included.
    std::memset(out, 0, std::min<std::size_t>(size, kOcrResultItemBytes));
    wire::storeLe32(out, in.documentId);
    wire::storeLe32(out + 7, in.openTick);
    wire::storeLe32(out + 11, in.completeTick);
    out[kResultReaderKindAt] = kReaderKindOptical;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A failed band passes its failure on only if at least one optical reader is enabled; with
        // both off, the result goes out with result 0. Recognition below runs only for bands that
        // arrived without a failure.
        const bool anyEnabled = ocr_.settings(0).state != kOcrStateDisabled || ocr_.settings(1).state != kOcrStateDisabled;
        if (anyEnabled && in.result != 0) {
            out[4] = in.result;
            out[5] = in.exceptionType;
            out[6] = in.secondaryCode;
        }
        if (in.result == 0) {
            int32_t bytesPerLine = 0, lines = 0;
            // In a band item the words at 7 and 11 hold bytes per line and line count, the places
            // where the other items carry their ticks.
            std::memcpy(&bytesPerLine, raw + 7, 4);
            std::memcpy(&lines, raw + 11, 4);
            const std::size_t capacity = itemDataCapacity(static_cast<std::size_t>(c_.queues->getBufSize(BufQueId::OcrRaw)));
            const std::size_t data = std::min<std::size_t>(in.dataLength, capacity);
            // A band larger than the data it came with is read nowhere: the
            // item fails as a front-image geometry fault.
            const bool oversized = bytesPerLine < 0 || lines < 0 ||
                                   static_cast<std::size_t>(bytesPerLine) * static_cast<std::size_t>(lines) > data;
            if (oversized) {
                bytesPerLine = lines = 0;
                out[4] = kItemResultFailed;
                out[5] = kOcrBandException;
                out[6] = kOcrBandSecondary;
            }
            if (!oversized && ocr_.micrByOcrReader() >= 0) {
                // The magnetic decoder read this document before the band came.
                MagneticLine line;
                for (const MicrCharRecord& rec : decoder_.records()) {
                    // The three lists run in parallel: entry i in each describes the same
                    // character.
                    line.chars.push_back(rec.character);
                    line.positions.push_back(rec.start);
                    line.alternatives.push_back({rec.templateBest, rec.featureBest});
                }
                // The blanks left of the line are no part of the magnetic
                // code line the merge runs over.
                while (!line.chars.empty() && line.chars.back() == kMicrBlank) {
                    // All three lists must shrink together, or positions and alternatives would no
                    // longer match their characters.
                    line.chars.pop_back();
                    line.positions.pop_back();
                    line.alternatives.pop_back();
                }
                ocr_.setMagneticLine(line);
            }
            for (int reader = 0; reader < 2 && !oversized; ++reader) {
                if (ocr_.settings(reader).state == kOcrStateDisabled) continue;
                std::string text, mocr;
                ocr_.RecognizeOcrLine(lines, reader, bytesPerLine, itemData(raw), text, mocr);
                char name[48];
                std::snprintf(name, sizeof name, "-rdr%d-%03u.bin", reader, static_cast<unsigned>(in.documentId));
                ocr_.DumpOcrRawData(reader, runtimePath("\\bin\\tempOCR\\OCR") + timeStamp() + name);
                // Leaves room for the terminator, which the copy below takes along with size() +
                // 1. The stored length does not count it.
                if (text.size() > static_cast<std::size_t>(kOcrMaxText)) text.resize(kOcrMaxText);
                wire::storeLe32(out + kOcrLengthAt[static_cast<std::size_t>(reader)], static_cast<uint32_t>(text.size()));
                std::memcpy(out + kOcrTextAt[static_cast<std::size_t>(reader)], text.c_str(), text.size() + 1);
                if (c_.trace) {
                    const std::string line = (reader == 0 ? "OCR 1> " : "OCR 2> ") + text;
                    c_.trace->TraceText(line.c_str(), kTraceOcr, in.documentId);
                }
                if (!mocr.empty()) {
                    if (mocr.size() > static_cast<std::size_t>(kOcrMaxText)) mocr.resize(kOcrMaxText);
                    // The merged line goes into the third text slot, beside the plain readings of
                    // the two readers, and the changed reader kind tells the receiver that this
                    // slot is filled.
                    wire::storeLe32(out + kOcrLengthAt[2], static_cast<uint32_t>(mocr.size()));
                    std::memcpy(out + kOcrTextAt[2], mocr.c_str(), mocr.size() + 1);
                    out[kResultReaderKindAt] = kReaderKindOpticalWithMocr;
                    if (c_.trace) {
                        const std::string line = "MOCR " + std::to_string(reader + 1) + "> " + mocr;
                        c_.trace->TraceText(line.c_str(), kTraceOcr, in.documentId);
                    }
                }
            }
        }
    }
    c_.queues->closeOldestBufQue(BufQueId::OcrRaw);
    c_.queues->freeOldestBufQue(BufQueId::OcrRaw);
    publishBufQue(*c_.queues, BufQueId::OcrResult, c_.semaphores->get(InterThreadSem::Sem2OcrResultAvail));
    // The image pipeline waits for the band's result before its next band.
    platform::setEvent(c_.semaphores->waitOcrCompleteEvent());
    return true;
}

// ---- The diagnostic report -------------------------------------------------------------------

void ReaderWorkers::DumpMicrDblDocHistory() {
    // Held for the whole report, so neither ring can move on between two files; the workers wait
    // until the report is written.
    std::lock_guard<std::mutex> guard(lock_);
    const std::string folder = runtimePath("\\traces\\");
    std::FILE* ids = openForWriting(folder + "micr_dbldoc_ids.txt", "w");
    if (ids)
        std::fputs("Micr/DblDoc FileName X maps to DocId Y:\n(FileName 0 is the most recent document, i.e., the last "
                   "doc fed)\n\nSTART-OF-LIST\n\n",
                   ids);
    for (int j = 0; j < historyFill_; ++j) {
        // Counts back from the newest entry, and adding twice the ring's size keeps the sum from
        // going negative. In a ring of 10 with the index at 2, j = 3 gives 2 - 1 - 3 + 20 = 18,
        // which is slot 8.
        const int slot = (historyIndex_ - 1 - j + 2 * kHistoryEntries) % kHistoryEntries;
        const HistoryEntry& m = micrHistory_[static_cast<std::size_t>(slot)];
        const HistoryEntry& d = dblDocHistory_[static_cast<std::size_t>(slot)];
        const std::string digit(1, static_cast<char>('0' + j));
        if (std::FILE* f = openForWriting(folder + "micr" + digit + ".txt", "w")) {
            for (int i = 0; i + 1 < m.bytes; i += 2) std::fprintf(f, "%04X\n", wire::loadLe16(m.data.data() + i));
            std::fclose(f);
        }
        if (std::FILE* f = openForWriting(folder + "dbldoc" + digit + ".bin", "wb")) {
            std::fwrite(d.data.data(), 1, d.bytes, f);
            std::fclose(f);
        }
        if (ids) {
            // With the adjustment disabled, the stored value is what would have been applied and
            // not what was, so the report words it differently.
            if (micrAdjustmentDisabled_)
                std::fprintf(ids,
                             "Filename %d => DocId %d   MICR adjustment DISABLED (all samples adjusted by 2048). For "
                             "samples after the first 256, the MICR adjustment would have been %d \n",
                             j, m.docId, m.baseline);
            else
                std::fprintf(ids,
                             "Filename %d => DocId %d   First 256 samples: MICR adjustment was 2048. Remaining "
                             "samples: the MICR adjustment was %d \n",
                             j, m.docId, m.baseline);
        }
    }
    if (ids) std::fputs("\n\n", ids);
    for (int j = 0; j < adcFill_; ++j) {
        // The same backward count over the detector's own ring. File j here need not belong to the
        // same document as micr j, which is why these entries list their ids separately.
        const int slot = (adcIndex_ - 1 - j + 2 * kHistoryEntries) % kHistoryEntries;
        const AdcHistoryEntry& e = adcHistory_[static_cast<std::size_t>(slot)];
        const std::string digit(1, static_cast<char>('0' + j));
        if (std::FILE* f = openForWriting(folder + "dbldocAdc" + digit + ".bin", "wb")) {
            std::fwrite(e.data.data(), 1, e.bytes, f);
            std::fclose(f);
        }
        if (ids) std::fprintf(ids, "ADC Filename %d => DocId %d\n", j, e.docId);
    }
    if (ids) {
        std::fputs("\nEND-OF-LIST\n", ids);
        std::fclose(ids);
    }
}

}  // namespace kvmgr::readers
