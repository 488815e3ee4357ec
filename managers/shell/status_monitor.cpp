/*
 * Keeps one record per sorter and publishes changed records to an ini file shared with other
 * processes. Callers change a record under regLock_, mark it and wake the writer thread, which
 * copies the marked records, writes their sections while it holds a named mutex, and then sets
 * named events. Two counters, changesMarked_ and changesWritten_, let a caller wait until its
 * changes are in the file. The free functions at the end reach the library's single monitor,
 * mostly under MonitorLock(). The monitor also starts and ends the exception-handler process,
 * whose state has its own lock, handlerLock_.
 */
#include "managers/shell/status_monitor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/threads.h"
#include "platform/timing.h"

namespace kvmgr {

namespace {

namespace ini = platform::ini;

constexpr char kExceptionFormat[] = "%2.2x %2.2x %2.2x %2.2x %2.2x";
// Must equal what kExceptionFormat prints for five zero bytes, because updateVarlen compares the
// two texts to decide whether an exception is present.
constexpr char kNoException[] = "00 00 00 00 00";
constexpr char kExceptionTimeFormat[] = "%04d/%02d/%02d @ %02d:%02d:%02d";
constexpr char kStatKeyFormat[] = "Stat%ld";
constexpr char kCodelineKeyFormat[] = "LastGoodCodeline%d-Pocket%d";
constexpr char kInkSerialDefault[] = "00000000";
constexpr char kInkTypeDefault[] = "00";
constexpr size_t kInkSerialDigits = 8;
constexpr size_t kInkTypeDigits = 2;
constexpr size_t kHexTextChars = 16;
constexpr long kStat9Number = 9;
// Pause after a wait that failed outright, so that a broken handle cannot
// make the writer spin.
constexpr uint32_t kFailedWaitPauseMs = 10;

// Code-line bytes of the readers and what the file shows for them.
constexpr unsigned char kCodelineSubstitute = 0x1A;
constexpr char kCodelineSubstituteShown = 'p';
constexpr unsigned char kCodelineLetterFirst = 0x91;
constexpr unsigned char kCodelineLetterLast = 0x9F;
// Maps 0x91 to 'a' (0x61) and 0x9F to 'o' (0x6F); the substitute byte is shown as 'p', the letter
// after them.
constexpr unsigned char kCodelineLetterShift = 0x30;
constexpr unsigned char kCodelineBlankFrom = 0xA0;

constexpr char kInkTypeNames[][16] = {"HJ_Standard", "HJ_Starter", "TM1_Standard"};
// Runs parallel to kInkTypeNames, so both must grow together: id 5 sits at index 2 and gives
// "TM1_Standard".
constexpr uint8_t kInkTypeIds[] = {0, 1, 5};

// The clock used when the settings bring none. localtime_r fills the caller's own struct, so no
// static buffer is shared between threads.
std::tm localNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return tm;
}

std::string sectionName(long number) {
    char name[32];
    std::snprintf(name, sizeof name, kSorterSectionFormat.data(), number);
    return name;
}

// The format must take exactly one unsigned long, such as %lu or %08lX; narrower values are
// widened by the parameter.
std::string number(const char* format, unsigned long value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A field filled to its last byte has no terminator, so the length is bounded by the field size.
std::string fieldText(const char* field, size_t size) { return std::string(field, ::strnlen(field, size)); }

// Clears the whole field first, so nothing of a longer old text remains. Null leaves it empty. A
// text of size characters or more fills the field without a terminator, which fieldText copes
// with.
void copyField(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    if (text) std::memcpy(field, text, ::strnlen(text, size));
}

// Reads up to maxDigits hex digits and stops at the first other character: "1A" gives 1 * 16 + 10
// = 26, "12G4" gives 0x12, and an empty text gives 0. Eight digits just fill the 32 bits; with
// more, the leading ones would be shifted out.
uint32_t parseHex(const char* text, size_t maxDigits) {
    uint32_t value = 0;
    for (size_t i = 0; i < maxDigits && text[i]; ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else break;  // the digits before it count
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return value;
}

const char* inkTypeName(uint8_t typeId) {
    for (size_t i = 0; i < std::size(kInkTypeIds); ++i)
        if (kInkTypeIds[i] == typeId) return kInkTypeNames[i];
    return "";
}

// An abandoned mutex counts as acquired: its holder ended without releasing it, and the waiter now
// owns it and must release it.
bool owned(uint32_t waitResult) { return waitResult == platform::kWaitObject0 || waitResult == platform::kWaitAbandoned0; }

}  // namespace

// Cuts the text at the first null character or at kCodelineKeptChars, whichever comes first.
// Trailing blanks go before the bytes are mapped, so a blank that the mapping makes at the end
// stays: the bytes 31 91 A5 20 lose the 20 and become "1a ".
std::string CleanCodeline(std::string_view text) {
    std::string line(text.substr(0, std::min(text.find('\0'), std::min(text.size(), kCodelineKeptChars))));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    for (char& ch : line) {
        // Plain char may be signed; without the cast a byte such as 0x91 would be negative and
        // miss the comparisons below.
        const auto c = static_cast<unsigned char>(ch);
        if (c == kCodelineSubstitute) ch = kCodelineSubstituteShown;
        else if (c >= kCodelineLetterFirst && c <= kCodelineLetterLast) ch = static_cast<char>(c - kCodelineLetterShift);
        else if (c >= kCodelineBlankFrom) ch = ' ';
    }
    return line;
}

MonitorRegulator::MonitorRegulator() = default;

MonitorRegulator::~MonitorRegulator() { shutdown(); }

std::string MonitorRegulator::latestEventsPath() const { return path_; }

// The writer reads the switches again for each record, so a change takes effect with the next
// record it handles. Neither starting nor ending the handler process is done here.
void MonitorRegulator::setSwitches(bool enableExceptionHandler, bool enableHexwicks) {
    enableExceptionHandler_ = enableExceptionHandler;
    enableHexwicks_ = enableHexwicks;
}

// The format may use at most one int. The pointer is loaded once, because shutdown() may clear
// trace_ between a test and a second load.
void MonitorRegulator::traceText(const char* format, int value) {
    WCTrace* trace = trace_.load();
    if (!trace) return;
    char text[256];
    std::snprintf(text, sizeof text, format, value);
    trace->TraceText(text, settings_.traceIds.text);
}

// Creates the events, starts the writer and then loads the records 0 to scannerCount - 1. Failures
// go through fail, which closes whatever was already created, so that init can be called again;
// the exception is a call on a running monitor, whose handles must stay open.
bool MonitorRegulator::init(const StatusMonitorSettings& settings, int scannerCount, std::string* error) {
    auto fail = [&](const std::string& text) {
        if (error) *error = text;
        closeHandles();
        trace_ = nullptr;
        return false;
    };
    // Refused without touching the running monitor's handles.
    if (running_) {
        if (error) *error = "the status monitor already runs";
        return false;
    }
    if (!settings.threads) return fail("no thread registry");

    settings_ = settings;
    // updateVarlen calls localTime without testing it, so it has to be set before the writer
    // starts.
    if (!settings_.localTime) settings_.localTime = localNow;
    trace_ = settings.trace;
    setSwitches(settings.enableExceptionHandler, settings.enableHexwicks);

    // Trailing separators are removed so that exactly one stands before the file name. A root made
    // of separators alone becomes empty and is refused further down.
    std::string root = settings.runtimeRoot;
    while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    path_ = root + "\\" + std::string(kLatestEventsName);

    updateInterval_ = static_cast<uint32_t>(
        ini::getInt(kGeneralSection, kUpdateIntervalKey, static_cast<int32_t>(kDefaultUpdateIntervalMs), path_));
    // Writing the value back puts the key into the file with its default when it was absent, where
    // others can find and change it.
    ini::writeString(kGeneralSection, kUpdateIntervalKey, number("%lu", updateInterval_.load()), path_);
    ini::writeString(kGeneralSection, kMaxNumberOfScannersKey, number("%lu", static_cast<unsigned long>(scannerCount)),
                     path_);

    stopEvent_ = platform::createEvent(false, false);
    {
        // wake() tests and sets dataAvailable_ under regLock_, and other threads may already be
        // changing records, so the handle is replaced under the same lock.
        std::lock_guard<std::mutex> guard(regLock_);
        dataAvailable_ = platform::createEvent(false, false);
    }
    if (!stopEvent_ || !dataAvailable_) return fail("cannot create the monitor's events");

    // Changes that others make to the file are noticed by watching the file;
    // there is nothing to watch without the folder.
    std::error_code ec;
    if (root.empty() || !std::filesystem::is_directory(platform::resolvePath(root), ec)) {
        traceText("::FindFirstChangeNotification() failed, throwing - ERROR", 0);
        return fail("cannot set fileChangeNotification_");
    }
    seenFileStamp_.clear();
    // Called for its side effect: it takes the stamp of the file after the two writes above, so
    // that the writer's first idle check does not mistake them for someone else's change.
    fileChangedSinceSeen();

    // These objects have names, so other processes can open them. The mutex may therefore be held
    // by a reader outside this process at any moment.
    updateEvent_ = platform::createEvent(false, false, kUpdateMonitorEventName);
    fileMutex_ = platform::createMutex(false, kUpdateMonitorMutexName);
    exceptionDetected_ = platform::createEvent(false, false, kExceptionDetectedEventName);
    exceptionCleared_ = platform::createEvent(false, false, kExceptionClearedEventName);
    warningDetected_ = platform::createEvent(false, false, kWarningDetectedEventName);
    kviExceptionDetected_ = platform::createEvent(false, false, kKviExceptionDetectedEventName);
    kviExceptionCleared_ = platform::createEvent(false, false, kKviExceptionClearedEventName);
    if (!updateEvent_ || !fileMutex_ || !exceptionDetected_ || !exceptionCleared_ || !warningDetected_ ||
        !kviExceptionDetected_ || !kviExceptionCleared_) {
        return fail("cannot create the monitor's named objects");
    }

    // The writer's own state is set before it starts.
    exceptionFired_ = false;
    exceptionFirePending_ = false;
    retryPending_ = false;

    {
        std::lock_guard<std::mutex> guard(regLock_);
        // Set before the thread exists, because the thread clears it when it ends. Set afterwards,
        // it could overwrite the mark of a thread that had already left, and waitWritten() would
        // then sit out its whole limit.
        writerRunning_ = true;
    }
    platform::debugOutput("ThreadMgr: Creating thread " + std::string(kWriterThreadName));
    // The thread works on this object through the captured pointer, so the monitor must not go
    // away before shutdown() has waited for the thread.
    if (!CreateTrackedThread(*settings.threads, settings.trace, std::string(kWriterThreadName),
                             [this] { return WaitDataAvailThread(); }, writer_)) {
        {
            std::lock_guard<std::mutex> guard(regLock_);
            writerRunning_ = false;
        }
        return fail("cannot start " + std::string(kWriterThreadName));
    }
    running_ = true;

    {
        // handlerStarted() and StartExceptionHandler() take this mutex themselves, and it is not
        // recursive, so the guard has to end before the next statement.
        std::lock_guard<std::mutex> guard(handlerLock_);
        handlerWindowOpen_ = false;
    }
    // A handler that fails to start is traced but does not make init fail.
    if (enableHexwicks_ && !handlerStarted()) StartExceptionHandler();

    for (int i = 0; i < scannerCount; ++i) loadRecord(i);
    {
        // Changes made before the monitor ran are written now.
        std::lock_guard<std::mutex> guard(regLock_);
        // For those earlier changes wake() had no event to set, so the mark in the record is the
        // only thing that tells of them.
        if (std::any_of(records_.begin(), records_.end(), [](const auto& e) { return e.second.changed; })) wake();
    }

    if (WCTrace* trace = trace_.load()) trace->TraceEvent(settings_.traceIds.initDone);
    return true;
}

// Takes up what the file says about one scanner and marks the record to be written again. A
// section without a SorterId yields kNoSorterId and is passed over, so no record appears for it.
void MonitorRegulator::loadRecord(int index) {
    const std::string section = sectionName(index);
    const auto sorterId = static_cast<uint32_t>(
        ini::getInt(section, "SorterId", static_cast<int32_t>(kNoSorterId), path_));
    if (sorterId == kNoSorterId) return;

    KnownSorter record(sorterId);
    const char* file = path_.c_str();
    ini::getString(section.c_str(), "SerialNumber", "", record.serialNumber, kSerialNumberChars, file);
    ini::getString(section.c_str(), "MBSerialNumber", "", record.mbSerialNumber, kSerialNumberChars, file);
    ini::getString(section.c_str(), "BasePlateNumber", "", record.basePlateNumber, kSerialNumberChars, file);
    char hex[kHexTextChars] = {};
    ini::getString(section.c_str(), "InkCartridgeSerialNumber", kInkSerialDefault, hex, sizeof hex, file);
    // A missing key gives the default text of zeros, which parses to 0. The buffer is used again
    // for the type id, of which two digits count.
    record.inkCartridgeSerialNumber = parseHex(hex, kInkSerialDigits);
    ini::getString(section.c_str(), "InkCartridgeTypeID", kInkTypeDefault, hex, sizeof hex, file);
    record.inkCartridgeTypeId = static_cast<uint8_t>(parseHex(hex, kInkTypeDigits));
    ini::getString(section.c_str(), "IP", "", record.ip, kIpChars, file);
    auto getInt = [&](const char* key, uint32_t fallback) {
        return static_cast<uint32_t>(ini::getInt(section.c_str(), key, static_cast<int32_t>(fallback), file));
    };
    // From here on a missing key falls back to the value a new KnownSorter starts with.
    record.writeToErrorLog = getInt("WriteToErrorLog", record.writeToErrorLog);
    const char* flashKeys[] = {"FlashMajorVersion", "FlashMinorVersion", "FlashPatchVersion", "FlashBuildNumber"};
    const char* controlwareKeys[] = {"TrackControlwareMajorVersion", "TrackControlwareMinorVersion",
                                     "TrackControlwareBuildVersion", "TrackControlwareRevisionVersion"};
    for (size_t i = 0; i < 4; ++i) {
        record.flashVersion[i] = static_cast<uint8_t>(getInt(flashKeys[i], record.flashVersion[i]));
        record.controlwareVersion[i] = static_cast<uint8_t>(getInt(controlwareKeys[i], record.controlwareVersion[i]));
    }
    for (size_t i = 0; i < kPublishedStatistics; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, kStatKeyFormat, static_cast<long>(i + 1));
        record.statistics[i] = getInt(key, record.statistics[i]);
    }
    char key9[16];
    std::snprintf(key9, sizeof key9, kStatKeyFormat, kStat9Number);
    record.stat9 = getInt(key9, record.stat9);
    // Marked by hand, because changeState() below returns without marking when the record already
    // has that state.
    record.changed = true;

    // Kept under the index, as the controllers number their scanners.
    {
        std::lock_guard<std::mutex> guard(regLock_);
        records_.insert_or_assign(static_cast<uint32_t>(index), record);
    }
    // Called outside the block above, as changeState() locks regLock_ itself and that mutex is not
    // recursive.
    changeState(static_cast<uint32_t>(index), kLoadedSorterState);
}

// The order matters: the writer uses the handles, the settings and the trace, so it has to be gone
// before they are closed or cleared. Without a writer the wait is skipped, and the trace event is
// sent only if the monitor was running, so a second call reports nothing.
void MonitorRegulator::shutdown() {
    if (writer_.handle) {
        platform::setEvent(stopEvent_);
        // The first wait is limited just so that a slow stop leaves a trace; the second has no
        // limit, since the writer must not outlive the handles.
        if (platform::waitOne(writer_.handle, kWriterStopNoticeMs) == platform::kWaitTimeout) {
            traceText("::shutdown - waiting for the writer thread to finish its round", 0);
            platform::waitOne(writer_.handle, platform::kInfinite);
        }
    }
    const bool wasRunning = running_.exchange(false);
    closeHandles();
    TerminateExceptionHandler();
    CloseExceptionHandlerWindow();
    if (wasRunning) {
        if (WCTrace* trace = trace_.load()) trace->TraceEvent(settings_.traceIds.shutdownDone);
    }
    trace_ = nullptr;
}

// The caller makes sure that no writer is running. dataAvailable_ is closed under regLock_ because
// change operations may still come from other threads; wake() then finds it empty and does
// nothing.
void MonitorRegulator::closeHandles() {
    writer_ = TrackedThread{};
    stopEvent_.close();
    {
        std::lock_guard<std::mutex> guard(regLock_);
        dataAvailable_.close();
    }
    updateEvent_.close();
    fileMutex_.close();
    exceptionDetected_.close();
    exceptionCleared_.close();
    warningDetected_.close();
    kviExceptionDetected_.close();
    kviExceptionCleared_.close();
}

// ---------------------------------------------------------------------------
// Change operations.

KnownSorter& MonitorRegulator::recordFor(uint32_t sorterId) {
    // Creates the record on first use, so naming an unknown sorter is enough to add it. The caller
    // holds regLock_ for as long as it uses the reference.
    return records_.try_emplace(sorterId, sorterId).first->second;
}

// The caller holds regLock_. Before init() and after shutdown() there is no event, and a marked
// record simply waits for the next init().
void MonitorRegulator::wake() {
    if (dataAvailable_) platform::setEvent(dataAvailable_);
}

void MonitorRegulator::markAndWake(KnownSorter& record) {
    record.changed = true;
    // Counts changes, not records: two changes to one sorter raise it by two even if a single
    // write covers both. waitWritten() relies on this count.
    ++changesMarked_;
    wake();
}

// Waits for the changes marked up to now and not for later ones: with 5 marked and 3 written it
// waits for 5, even if the count rises to 8 meanwhile. The wait gives regLock_ up, which the
// writer needs to make progress. It ends early when the writer leaves, and the result then tells
// whether the target was still reached.
bool MonitorRegulator::waitWritten(uint32_t limitMs) {
    std::unique_lock<std::mutex> guard(regLock_);
    const uint64_t target = changesMarked_;
    written_.wait_for(guard, std::chrono::milliseconds(limitMs),
                      [&] { return changesWritten_ >= target || !writerRunning_; });
    return changesWritten_ >= target;
}

// The old and new texts are not compared, so the same number given again causes another write.
void MonitorRegulator::changeSerialNumber(uint32_t sorterId, const char* serialNumber) {
    std::lock_guard<std::mutex> guard(regLock_);
    KnownSorter& r = recordFor(sorterId);
    copyField(r.serialNumber, kSerialNumberChars, serialNumber);
    markAndWake(r);
}

void MonitorRegulator::changeMBSerialNumber(uint32_t sorterId, const char* serialNumber) {
    std::lock_guard<std::mutex> guard(regLock_);
    KnownSorter& r = recordFor(sorterId);
    copyField(r.mbSerialNumber, kSerialNumberChars, serialNumber);
    markAndWake(r);
}

void MonitorRegulator::changeBasePlateNumber(uint32_t sorterId, const char* basePlateNumber) {
    std::lock_guard<std::mutex> guard(regLock_);
    KnownSorter& r = recordFor(sorterId);
    copyField(r.basePlateNumber, kSerialNumberChars, basePlateNumber);
    markAndWake(r);
}

void MonitorRegulator::changeState(uint32_t sorterId, uint32_t state) {
    std::lock_guard<std::mutex> guard(regLock_);
    KnownSorter& r = recordFor(sorterId);
    // A repeated state causes no write, though a sorter named for the first time has already got
    // its record by now.
    if (r.state == state) return;
    r.state = state;
    markAndWake(r);
}

// A code given here must have kMonitorExceptionBytes bytes. Null clears it to zeros, which
// updateVarlen() publishes as no exception.
void MonitorRegulator::changeException(uint32_t sorterId, const uint8_t* exceptionCode) {
    std::lock_guard<std::mutex> guard(regLock_);
    KnownSorter& r = recordFor(sorterId);
    if (exceptionCode) std::copy_n(exceptionCode, kMonitorExceptionBytes, r.exceptionCode.begin());
    else r.exceptionCode.fill(0);
    markAndWake(r);
}

// All three values change under one lock, so the writer cannot copy a new serial number together
// with an old type.
void MonitorRegulator::changeInkCartridge(uint32_t sorterId, uint32_t serialNumber, uint8_t typeId, uint32_t stat9) {
    std::lock_guard<std::mutex> guard(regLock_);
    KnownSorter& r = recordFor(sorterId);
    r.inkCartridgeSerialNumber = serialNumber;
    r.inkCartridgeTypeId = typeId;
    r.stat9 = stat9;
    markAndWake(r);
}

// Line and pocket count from 1, and values out of range are ignored. The record is not marked: the
// line reaches the file once changeCodelineFlag() sets a nonzero flag, so a caller stores its
// lines first and sets the flag last.
void MonitorRegulator::changeLastGoodCodeline(uint32_t sorterId, int line, int pocket, const char* text) {
    const std::string cleaned = CleanCodeline(text ? std::string_view(text, ::strnlen(text, kCodelineKeptChars))
                                                   : std::string_view());
    std::lock_guard<std::mutex> guard(regLock_);
    KnownSorter& r = recordFor(sorterId);
    if (line < 1 || line > static_cast<int>(kCodelineLines) || pocket < 1 || pocket > static_cast<int>(kCodelinePockets))
        return;
    char* slot = r.lastGoodCodelines[(pocket - 1) * kCodelineLines + (line - 1)];
    std::memset(slot, 0, kCodelineBytes);
    std::memcpy(slot, cleaned.data(), cleaned.size());
}

void MonitorRegulator::changeCodelineFlag(uint32_t sorterId, uint32_t flag) {
    std::lock_guard<std::mutex> guard(regLock_);
    KnownSorter& r = recordFor(sorterId);
    // The writer sets the flag back to 0 when it copies the record, so the same value given after
    // a write counts as a new change.
    if (r.codelineFlag == flag) return;
    r.codelineFlag = flag;
    markAndWake(r);
}

void MonitorRegulator::changeProcessingExceptionFlag(uint32_t sorterId, uint32_t flag) {
    traceText("::changeProcessingExceptionFlag, Flag = %d", static_cast<int>(flag));
    std::lock_guard<std::mutex> guard(regLock_);
    KnownSorter& r = recordFor(sorterId);
    if (r.processingExceptionFlag == flag) return;
    r.processingExceptionFlag = flag;
    markAndWake(r);
}

// Stores the code and wakes the writer without marking the record. The code goes to the file with
// the next marked change, for example that of changeProcessingWarningFlag(), so it is given before
// the flag.
void MonitorRegulator::changeWarningCode(uint32_t sorterId, uint32_t code) {
    traceText("::changeWarningCode, Code = %d", static_cast<int>(code));
    std::lock_guard<std::mutex> guard(regLock_);
    recordFor(sorterId).warningCode = code;
    wake();
}

// Unlike the exception flag, this one marks the record even when the value is the same, so a
// repeated warning is written again.
void MonitorRegulator::changeProcessingWarningFlag(uint32_t sorterId, uint32_t flag) {
    traceText("::changeProcessingWarningFlag, Flag = %d", static_cast<int>(flag));
    std::lock_guard<std::mutex> guard(regLock_);
    KnownSorter& r = recordFor(sorterId);
    r.processingWarningFlag = flag;
    markAndWake(r);
}

// Does not mark the record; the flag takes effect in the next write of this sorter. It therefore
// has to be set before the change that clears the exception code, or that write finds it still 0
// and fires no cleared event.
void MonitorRegulator::changeClearingExceptionEventFlag(uint32_t sorterId, uint32_t flag) {
    traceText("::changeClearingExceptionEventFlag, Flag = %d", static_cast<int>(flag));
    std::lock_guard<std::mutex> guard(regLock_);
    recordFor(sorterId).clearingExceptionEventFlag = flag;
    wake();
}

// Expects kStatisticsValues values and keeps them all; updateVarlen() writes the first
// kPublishedStatistics of them. Null changes nothing.
void MonitorRegulator::changeStatistics(uint32_t sorterId, const uint32_t* values) {
    if (!values) return;
    std::lock_guard<std::mutex> guard(regLock_);
    KnownSorter& r = recordFor(sorterId);
    std::copy_n(values, kStatisticsValues, r.statistics.begin());
    markAndWake(r);
}

void MonitorRegulator::changeFlashVersion(uint32_t sorterId, uint8_t major, uint8_t minor, uint8_t patch,
                                          uint8_t build) {
    std::lock_guard<std::mutex> guard(regLock_);
    KnownSorter& r = recordFor(sorterId);
    r.flashVersion = {major, minor, patch, build};
    markAndWake(r);
}

// The order in the array, with build before revision, has to match the key order in loadRecord()
// and the indexes in updateVarlen().
void MonitorRegulator::changeTrackControlwareVersion(uint32_t sorterId, uint8_t major, uint8_t minor, uint8_t build,
                                                     uint8_t revision) {
    std::lock_guard<std::mutex> guard(regLock_);
    KnownSorter& r = recordFor(sorterId);
    r.controlwareVersion = {major, minor, build, revision};
    markAndWake(r);
}

void MonitorRegulator::changeWriteToErrorLog(uint32_t sorterId) {
    std::lock_guard<std::mutex> guard(regLock_);
    KnownSorter& r = recordFor(sorterId);
    r.writeToErrorLog = 1;
    markAndWake(r);
}

// Returns copies made under the lock, so later changes do not show in them.
std::vector<std::pair<uint32_t, KnownSorter>> MonitorRegulator::records() const {
    std::lock_guard<std::mutex> guard(regLock_);
    return {records_.begin(), records_.end()};
}

// ---------------------------------------------------------------------------
// The writer.

uint32_t MonitorRegulator::WaitDataAvailThread() {
    const platform::Handle& shutdownEvent = settings_.threads->ShutdownEvent();
    for (;;) {
        const uint32_t timeout = retryPending_ ? kMutexRetryMs : kFileWatchIntervalMs;
        const uint32_t r = platform::waitAny({&stopEvent_, &shutdownEvent, &dataAvailable_}, timeout);
        // The result gives the position in the list above: 0 is this monitor's stop, 1 the
        // shutdown of all tracked threads, 2 new data.
        if (r == platform::kWaitObject0 || r == platform::kWaitObject0 + 1) break;
        if (r == platform::kWaitObject0 + 2 || (r == platform::kWaitTimeout && retryPending_)) {
            // False means that a stop arrived during the delay inside, so the loop is left at
            // once.
            if (!writeChangedRecords()) break;
        } else if (r == platform::kWaitTimeout) {
            // Someone else wrote the file: take up their update interval.
            if (fileChangedSinceSeen() && owned(platform::waitOne(fileMutex_, kMutexWaitMs))) {
                rereadUpdateInterval();
                platform::releaseMutex(fileMutex_);
            }
        } else {
            platform::waitOne(stopEvent_, kFailedWaitPauseMs);
        }
    }
    {
        // Cleared under the lock and announced below, so that callers in waitWritten() do not wait
        // for a writer that is gone.
        std::lock_guard<std::mutex> guard(regLock_);
        writerRunning_ = false;
    }
    written_.notify_all();
    platform::debugOutput("MonitorRegulator thread exited\n");
    return 0;
}

// One round of the writer: wait out the distance to the last exception event, take the file mutex,
// copy and unmark the changed records, write them, then fire the events. The result is false only
// when the writer has to stop; a round with nothing to write and one that finds the mutex busy
// both return true.
bool MonitorRegulator::writeChangedRecords() {
    {
        std::lock_guard<std::mutex> guard(regLock_);
        if (std::none_of(records_.begin(), records_.end(), [](const auto& e) { return e.second.changed; })) {
            // A wake without a marked record, as after a warning code alone, ends here. Nothing is
            // outstanding, so the counters are made equal and waiting callers let go.
            retryPending_ = false;
            changesWritten_ = changesMarked_;
            written_.notify_all();
            return true;
        }
    }

    // Keep the section that follows an exception-detected event apart from
    // it. Waited out here, holding nothing, and cut short by a stop.
    if (exceptionFired_ && exceptionFirePending_) {
        // The unsigned difference also holds when the tick counter has wrapped: fired at
        // 0xFFFFFF00 and now at 0x64 gives 0x164, that is 356 ms.
        const uint32_t elapsed = platform::tickCount() - lastExceptionFireTime_;
        if (elapsed < kExceptionFireDistanceMs) {
            const uint32_t remaining = kExceptionFireDistanceMs - elapsed;
            traceText("::WaitDataAvailThread - delaying %d ms after firing Exception Detected event",
                      static_cast<int>(remaining));
            const uint32_t r = platform::waitAny({&stopEvent_, &settings_.threads->ShutdownEvent()}, remaining);
            if (r != platform::kWaitTimeout) return false;
            traceText("::WaitDataAvailThread - %d ms delay complete", static_cast<int>(remaining));
        }
    }
    exceptionFirePending_ = false;

    // Readers hold the mutex while they read: without it nothing is written,
    // the records stay marked and the round is tried again shortly.
    const uint32_t got = platform::waitOne(fileMutex_, kMutexWaitMs);
    if (!owned(got)) {
        // Traced on the first failed try only; retryPending_ stays set through the following ones
        // and keeps them quiet.
        if (!retryPending_) traceText("::WaitDataAvailThread - update mutex busy, retrying in %d ms",
                                     static_cast<int>(kMutexRetryMs));
        retryPending_ = true;
        return true;
    }
    retryPending_ = false;
    if (got == platform::kWaitAbandoned0) traceText("::WaitDataAvailThread - update mutex was abandoned by its holder", 0);

    std::vector<KnownSorter> batch;
    uint64_t batchChanges = 0;
    {
        std::lock_guard<std::mutex> guard(regLock_);
        // Read under the same lock as the copies, so the number covers the changes in this batch
        // and none that come later.
        batchChanges = changesMarked_;
        for (auto& [key, record] : records_) {
            if (!record.changed) continue;
            // The copy comes before the resets: it carries the flags to updateVarlen(), while the
            // kept record starts again from 0. Each flag thus counts for one write. From here a
            // new change marks the record again and is left for the next round, and the file is
            // written without holding regLock_.
            batch.push_back(record);
            record.changed = false;
            record.processingExceptionFlag = 0;
            record.codelineFlag = 0;
            record.clearingExceptionEventFlag = 0;
            record.processingWarningFlag = 0;
        }
    }

    Decisions decisions;
    for (const KnownSorter& record : batch) {
        // Read once per record, so that the write and the decision below it go by the same value
        // even if the switch changes in between.
        const bool handlerOn = enableExceptionHandler_;
        updateVarlen(record, handlerOn);
        decisions = {};
        if (handlerOn || enableHexwicks_) {
            decisions.exception = record.processingExceptionFlag == 1;
            // Within one record an exception outranks a warning: with both flags at 1 the warning
            // event is not chosen.
            decisions.warning = record.processingWarningFlag == 1 && !decisions.exception;
        }
    }

    {
        std::lock_guard<std::mutex> guard(regLock_);
        // The maximum keeps the count from ever going back.
        changesWritten_ = std::max(changesWritten_, batchChanges);
    }
    written_.notify_all();

    rereadUpdateInterval();
    // Set after the sections are written, so whoever wakes finds the new values. The file mutex is
    // still held and is released at the end of the round.
    if (!batch.empty()) platform::setEvent(updateEvent_);
    if (decisions.exception) {
        platform::setEvent(exceptionDetected_);
        platform::setEvent(kviExceptionDetected_);
        exceptionFired_ = true;
        exceptionFirePending_ = true;
        // The next round measures its delay from this moment.
        lastExceptionFireTime_ = platform::tickCount();
        traceText("::WaitDataAvailThread - Fired Exception Detected Event(s)", 0);
    }
    if (decisions.warning) {
        platform::setEvent(warningDetected_);
        traceText("::WaitDataAvailThread - Fired Warning Detected Event", 0);
    }
    fileChangedSinceSeen();  // our own writes are no news
    platform::releaseMutex(fileMutex_);
    return true;
}

// Writes the section of one sorter from the writer's copy, so regLock_ is not needed, but the
// caller must hold fileMutex_. It may also fire the exception-cleared events. Code lines and
// warnings are written only with the exception handler switched on.
void MonitorRegulator::updateVarlen(const KnownSorter& r, bool exceptionHandlerOn) {
    const std::string section = sectionName(static_cast<long>(r.sorterId));
    // The section's keys go to the file in a few rewrites, not one a key; each
    // rewrite sets its keys in order, as that many single writes would.
    std::vector<std::pair<std::string, std::string>> keys;
    auto put = [&](std::string_view key, std::string value) { keys.emplace_back(key, std::move(value)); };
    // Empties the list after writing, so it can be called in the middle of the section and again
    // later without repeating keys.
    auto write = [&] {
        if (!keys.empty()) ini::writeStrings(section, keys, path_);
        keys.clear();
    };

    put("SorterId", number("%lu", r.sorterId));
    put("SerialNumber", fieldText(r.serialNumber, kSerialNumberChars));
    put("MBSerialNumber", fieldText(r.mbSerialNumber, kSerialNumberChars));
    put("BasePlateNumber", fieldText(r.basePlateNumber, kSerialNumberChars));
    put("InkCartridgeSerialNumber", number("%08lX", r.inkCartridgeSerialNumber));
    put("InkCartridgeTypeID", number("%02lX", r.inkCartridgeTypeId));
    // Derived from the type id for readers of the file; loadRecord() does not read it back. An
    // unknown id gives an empty text.
    put("InkCartridgeType", inkTypeName(r.inkCartridgeTypeId));
    put("IP", fieldText(r.ip, kIpChars));
    put("State", number("%lu", r.state));
    put("WriteToErrorLog", number("%lu", r.writeToErrorLog));
    put("FlashMajorVersion", number("%lu", r.flashVersion[0]));
    put("FlashMinorVersion", number("%lu", r.flashVersion[1]));
    put("FlashPatchVersion", number("%lu", r.flashVersion[2]));
    put("FlashBuildNumber", number("%lu", r.flashVersion[3]));
    put("TrackControlwareMajorVersion", number("%lu", r.controlwareVersion[0]));
    put("TrackControlwareMinorVersion", number("%lu", r.controlwareVersion[1]));
    put("TrackControlwareBuildVersion", number("%lu", r.controlwareVersion[2]));
    put("TrackControlwareRevisionVersion", number("%lu", r.controlwareVersion[3]));

    char exception[32];
    const auto& e = r.exceptionCode;
    // Two hex digits a byte: the code 0, 1, 0x61, 0, 3 prints as "00 01 61 00 03".
    std::snprintf(exception, sizeof exception, kExceptionFormat, e[0], e[1], e[2], e[3], e[4]);
    put("Exception", exception);
    if (std::strcmp(exception, kNoException) != 0) {
        // This is the time of writing, taken afresh at each write of the section while the code is
        // not zero.
        const std::tm tm = settings_.localTime();
        char when[48];
        // tm_year counts from 1900 and tm_mon from 0, so both are corrected before printing.
        std::snprintf(when, sizeof when, kExceptionTimeFormat, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        put("ExceptionTime", when);
    } else {
        put("ExceptionTime", "");
        // The cleared events answer an earlier detected event: without one having been fired, or
        // without the caller's flag, clearing the code is only written. exceptionFired_ is one
        // flag for all sorters.
        if (exceptionFired_ && r.clearingExceptionEventFlag) {
            write();  // who wakes on the event finds the cleared exception written
            platform::setEvent(exceptionCleared_);
            platform::setEvent(kviExceptionCleared_);
            exceptionFired_ = false;
            traceText("::updateVarlen - Fired Exception Cleared Event", 0);
        }
    }

    for (size_t i = 0; i < kPublishedStatistics; ++i) {
        char key[16];
        // The keys count from 1, so statistics[0] is written as Stat1.
        std::snprintf(key, sizeof key, kStatKeyFormat, static_cast<long>(i + 1));
        put(key, number("%lu", r.statistics[i]));
    }
    char key9[16];
    std::snprintf(key9, sizeof key9, kStatKeyFormat, kStat9Number);
    // Stat9 has its own field, set together with the ink cartridge, and does not come from the
    // array.
    put(key9, number("%lu", r.stat9));
    write();
    ini::writeString(kGeneralSection, kUpdateIntervalKey, number("%lu", updateInterval_.load()), path_);

    if (!exceptionHandlerOn) return;
    // Writes the lines of all pockets, the empty ones too, so that old text in the file is
    // replaced.
    if (r.codelineFlag) {
        traceText("::updateVarlen - updating codelines in LatestEvents.ini", 0);
        for (size_t pocket = 1; pocket <= kCodelinePockets; ++pocket) {
            for (size_t line = 1; line <= kCodelineLines; ++line) {
                char key[40];
                // The key names the line first and the pocket second, while the array is ordered
                // by pocket: index 0 becomes LastGoodCodeline1-Pocket1.
                std::snprintf(key, sizeof key, kCodelineKeyFormat, static_cast<int>(line), static_cast<int>(pocket));
                put(key, fieldText(r.lastGoodCodelines[(pocket - 1) * kCodelineLines + line - 1], kCodelineBytes));
            }
        }
    }
    put("WarningFlag", number("%lu", r.processingWarningFlag));
    put("WarningCode", number("%lu", r.warningCode));
    write();
}

void MonitorRegulator::rereadUpdateInterval() {
    updateInterval_ = static_cast<uint32_t>(
        ini::getInt(kGeneralSection, kUpdateIntervalKey, static_cast<int32_t>(kDefaultUpdateIntervalMs), path_));
}

// Compares the file's write time and size with those last seen and remembers the new ones, so a
// change is reported once. A file that cannot be examined has an empty stamp; appearing or
// vanishing therefore counts as a change too.
bool MonitorRegulator::fileChangedSinceSeen() {
    std::error_code ec;
    const std::filesystem::path file = platform::resolvePath(path_);
    std::string stamp;
    const auto when = std::filesystem::last_write_time(file, ec);
    if (!ec) {
        const auto size = std::filesystem::file_size(file, ec);
        stamp = std::to_string(when.time_since_epoch().count()) + "/" + std::to_string(ec ? 0 : size);
    }
    if (stamp == seenFileStamp_) return false;
    seenFileStamp_ = std::move(stamp);
    return true;
}

// ---------------------------------------------------------------------------
// The exception-handler program.

bool MonitorRegulator::handlerStarted() const {
    // Takes handlerLock_, so functions that already hold it read handlerStarted_ directly instead
    // of calling this.
    std::lock_guard<std::mutex> guard(handlerLock_);
    return handlerStarted_;
}

int MonitorRegulator::handlerProcessId() const {
    std::lock_guard<std::mutex> guard(handlerLock_);
    return handlerStarted_ ? static_cast<int>(handler_.pid()) : 0;
}

// Does nothing while the program is still running, and starts it again if it has ended by itself
// in the meantime. On failure the reason is traced and the flags tell that no handler was started.
bool MonitorRegulator::StartExceptionHandler() {
    std::lock_guard<std::mutex> guard(handlerLock_);
    if (handlerStarted_ && handler_.isRunning()) return true;
    handlerStarted_ = false;
    std::string error;
    // Cleared first, so that a nonzero value afterwards stems from this start and not from some
    // earlier call. If the start fails without setting it, ENOENT is reported.
    errno = 0;
    if (!handler_.start(settings_.exceptionHandlerProgram, {}, settings_.exceptionHandlerFolder, &error)) {
        const int code = errno != 0 ? errno : ENOENT;
        if (WCTrace* trace = trace_.load()) {
            char text[96];
            std::snprintf(text, sizeof text, "MonitorRegulator:: KVI Exception Handler Start-up Failed- %d", code);
            trace->TraceText(text, settings_.traceIds.freeText);
            trace->TraceText(error.c_str(), settings_.traceIds.freeText);
        }
        return false;
    }
    handlerStarted_ = true;
    handlerWindowOpen_ = true;
    if (WCTrace* trace = trace_.load()) trace->TraceText("MonitorRegulator:: KVI Exception Handler Started", settings_.traceIds.freeText);
    return true;
}

// The caller holds handlerLock_. A started program is asked to close and given the grace time;
// then a fresh object replaces the old one and both flags are cleared.
void MonitorRegulator::endHandler() {
    if (handlerStarted_) handler_.requestClose(settings_.handlerCloseGraceMs);
    handler_ = platform::ChildProcess();
    handlerStarted_ = false;
    handlerWindowOpen_ = false;
}

void MonitorRegulator::TerminateExceptionHandler() {
    std::lock_guard<std::mutex> guard(handlerLock_);
    if (handlerStarted_) endHandler();
}

void MonitorRegulator::CloseExceptionHandlerWindow() {
    std::lock_guard<std::mutex> guard(handlerLock_);
    // After TerminateExceptionHandler() has ended the program this flag is already clear, and
    // nothing more happens.
    if (handlerWindowOpen_) endHandler();
}

// ---------------------------------------------------------------------------
// The library's monitor.

namespace {

std::atomic<MonitorRegulator*> theMonitor{nullptr};

// Ties the monitor to the library: its constructor runs when the library is loaded and its
// destructor when the library goes.
struct LibraryMonitor {
    LibraryMonitor() { MonitorRegulatorStaticInit(); }
    ~LibraryMonitor() { MonitorRegulatorStaticExit(); }
} libraryMonitor;

// Runs the operation on the monitor with MonitorLock() held, so the monitor cannot be deleted
// meanwhile. The operation then takes regLock_, which fixes the order of the two locks. Without a
// monitor the call is dropped silently.
template <typename Operation>
void locked(Operation operation) {
    std::lock_guard<std::recursive_mutex> guard(MonitorLock());
    if (MonitorRegulator* monitor = theMonitor.load()) operation(*monitor);
}

}  // namespace

void MonitorRegulatorStaticInit() {
    // Called for its effect alone: the lock is built before the libraryMonitor object is complete
    // and is therefore destroyed after it, as MonitorRegulatorStaticExit() still needs it.
    MonitorLock();
    if (!theMonitor.load()) theMonitor = new MonitorRegulator();
}

void MonitorRegulatorStaticExit() {
    std::lock_guard<std::recursive_mutex> guard(MonitorLock());
    // The pointer becomes null before the object is deleted; the destructor then runs shutdown()
    // and waits for the writer.
    delete theMonitor.exchange(nullptr);
}

// Gives the pointer without taking the lock; it is null before the static start and after the
// static exit.
MonitorRegulator* TheMonitorRegulator() { return theMonitor.load(); }

std::recursive_mutex& MonitorLock() {
    // Destroyed with the library, after the monitor (it is built first). No
    // thread takes it then: manager_shutdown joins every manager thread
    // before Prandek may unload the library, and a lock allocated here and
    // never freed would be lost at every unload.
    static std::recursive_mutex lock;
    return lock;
}

void MonitorChangeState(uint32_t sorterId, uint32_t state) {
    locked([&](MonitorRegulator& m) { m.changeState(sorterId, state); });
}

void MonitorChangeException(uint32_t sorterId, const uint8_t* exceptionCode) {
    locked([&](MonitorRegulator& m) { m.changeException(sorterId, exceptionCode); });
}

void MonitorChangeCodeline(uint32_t sorterId, int line, int pocket, const char* text) {
    locked([&](MonitorRegulator& m) { m.changeLastGoodCodeline(sorterId, line, pocket, text); });
}

void MonitorChangeSerialNumbers(uint32_t sorterId, const char* serial, const char* mainBoard, const char* basePlate) {
    // The three changes share one MonitorLock(), but each takes regLock_ separately, so the writer
    // may publish the first before the others are made.
    locked([&](MonitorRegulator& m) {
        m.changeSerialNumber(sorterId, serial);
        m.changeMBSerialNumber(sorterId, mainBoard);
        m.changeBasePlateNumber(sorterId, basePlate);
    });
}

void MonitorChangeCodelineFlag(uint32_t sorterId, uint32_t flag) {
    locked([&](MonitorRegulator& m) { m.changeCodelineFlag(sorterId, flag); });
}

void MonitorChangeProcessingExceptionFlag(uint32_t sorterId, uint32_t flag) {
    locked([&](MonitorRegulator& m) { m.changeProcessingExceptionFlag(sorterId, flag); });
}

void MonitorChangeClearingExceptionEventFlag(uint32_t sorterId, uint32_t flag) {
    locked([&](MonitorRegulator& m) { m.changeClearingExceptionEventFlag(sorterId, flag); });
}

void MonitorChangeFlashVersion(uint32_t sorterId, uint8_t major, uint8_t minor, uint8_t patch, uint8_t build) {
    locked([&](MonitorRegulator& m) { m.changeFlashVersion(sorterId, major, minor, patch, build); });
}

bool MonitorWaitWritten(uint32_t limitMs) {
    // The monitor lives as long as the library, which outlives every thread
    // that calls this; the wait must not hold up the other callers.
    MonitorRegulator* monitor = theMonitor.load();
    // False can mean that the time ran out, that the writer has ended, or that there is no
    // monitor.
    return monitor && monitor->waitWritten(limitMs);
}

void MonitorChangeTrackControlwareVersion(uint32_t sorterId, uint8_t major, uint8_t minor, uint8_t build,
                                          uint8_t revision) {
    locked([&](MonitorRegulator& m) { m.changeTrackControlwareVersion(sorterId, major, minor, build, revision); });
}

}  // namespace kvmgr
