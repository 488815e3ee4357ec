// The status monitor: publishes the state of each scanner to programs outside
// the manager (the maker's exception-handler program, the demo program, the
// plug-in) through "LatestEvents.ini" and named events, and starts and ends
// the exception-handler program.
//
// The controller changes fields of a scanner's record through the change
// operations, which only touch memory and wake the writer thread; the writer
// thread `_WaitDataAvailThread` writes every changed record as section
// "Quindle<sorter id>" and then signals the events. Readers of the file hold
// "Mirevale_UpdateMonitor_Mutex" while they read, so the writer writes only
// while it owns that mutex: when it cannot get it within kMutexWaitMs it keeps
// the records marked and tries again kMutexRetryMs later. It never waits or
// sleeps while holding the regulator lock, so a controller thread is never
// held up by a slow reader or by the pause after an exception event.
//
// Lock order: the monitor lock (MonitorLock(), taken by callers around the
// change operations) before the regulator lock (inside every operation). The
// writer takes the file mutex and the regulator lock one after the other,
// never waiting for one while holding the other.
//
// The exception-handler program is taken from the installation folder only
// and is ended by a close request to the process the monitor started, then
// forcibly after a grace time; no other process is ever looked up or ended.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "managers/shell/manager_threads.h"
#include "managers/shell/trace_facility.h"
#include "platform/kernel_objects.h"
#include "platform/process.h"

namespace kvmgr {

class WCTrace;

inline constexpr std::string_view kLatestEventsName = "LatestEvents.ini";
inline constexpr std::string_view kGeneralSection = "GENERAL";
inline constexpr std::string_view kSorterSectionFormat = "Quindle%ld";
inline constexpr std::string_view kUpdateIntervalKey = "UpdateInterval";
inline constexpr std::string_view kMaxNumberOfScannersKey = "MaxNumberOfScanners";
inline constexpr uint32_t kDefaultUpdateIntervalMs = 20000;

inline constexpr std::string_view kUpdateMonitorEventName = "Mirevale_UpdateMonitor_Event";
inline constexpr std::string_view kUpdateMonitorMutexName = "Mirevale_UpdateMonitor_Mutex";
inline constexpr std::string_view kExceptionDetectedEventName = "Global\\Mirevale_ExceptionDetected_Event";
inline constexpr std::string_view kExceptionClearedEventName = "Global\\Mirevale_ExceptionCleared_Event";
inline constexpr std::string_view kWarningDetectedEventName = "Global\\Mirevale_WarningDetected_Event";
inline constexpr std::string_view kKviExceptionDetectedEventName = "Global\\Mirevale_kviExceptionDetected_Event";
inline constexpr std::string_view kKviExceptionClearedEventName = "Global\\Mirevale_kviExceptionCleared_Event";

inline constexpr std::string_view kExceptionHandlerProgram = "KVExceptionHandler.exe";
inline constexpr std::string_view kWriterThreadName = "_WaitDataAvailThread";

// How long the writer waits for the file mutex before it gives up this round.
inline constexpr uint32_t kMutexWaitMs = 250;
// How soon a round that could not get the file mutex is tried again.
inline constexpr uint32_t kMutexRetryMs = 250;
// Distance kept between an exception-detected event and the next section
// write, so that slow readers see the event before the section that follows.
inline constexpr uint32_t kExceptionFireDistanceMs = 1500;
// How often the writer looks whether someone else changed "LatestEvents.ini"
// (it then re-reads "UpdateInterval").
inline constexpr uint32_t kFileWatchIntervalMs = 1000;
// How long shutdown waits for the writer before it says so (and waits on:
// every wait of the writer is bounded).
inline constexpr uint32_t kWriterStopNoticeMs = 3000;

inline constexpr size_t kSerialNumberChars = 28;
inline constexpr size_t kIpChars = 20;
inline constexpr size_t kStatisticsValues = 32;
inline constexpr size_t kPublishedStatistics = 8;  // "Stat1" to "Stat8"; "Stat9" is the cartridge value
inline constexpr size_t kMonitorExceptionBytes = 5;
inline constexpr size_t kCodelineSlots = 6;        // lines 1 to 3 of pockets 1 and 2
inline constexpr size_t kCodelineLines = 3;
inline constexpr size_t kCodelinePockets = 2;
inline constexpr size_t kCodelineBytes = 105;
inline constexpr size_t kCodelineKeptChars = 96;
inline constexpr uint32_t kNoSorterId = 255;        // "SorterId" of a section that holds no scanner
inline constexpr uint32_t kLoadedSorterState = 6;   // POWEREDDOWN, the state a loaded record starts in

// Trace numbers of the monitor.
inline constexpr int kTraceMonitorText = 275;       // free text after "MonitorRegulator"
inline constexpr int kTraceMonitorInitDone = 277;
inline constexpr int kTraceMonitorShutdownDone = 279;

// One scanner's record. Copying a record copies every field.
struct KnownSorter {
    explicit KnownSorter(uint32_t id = 0) : sorterId(id) {}
    virtual ~KnownSorter() = default;
    KnownSorter(const KnownSorter&) = default;
    KnownSorter& operator=(const KnownSorter&) = default;

    uint32_t sorterId;
    char ip[kIpChars] = {};
    char serialNumber[kSerialNumberChars] = {};
    uint32_t inkCartridgeSerialNumber = 0xFFFFFFFFu;
    uint8_t inkCartridgeTypeId = 255;
    uint32_t stat9 = 0;
    bool changed = true;  // the record still has to be written
    std::array<uint32_t, kStatisticsValues> statistics{};
    uint32_t state = 0;
    uint32_t writeToErrorLog = 1;
    std::array<uint8_t, kMonitorExceptionBytes> exceptionCode{};
    std::array<uint8_t, 4> flashVersion{};        // major, minor, patch, build
    char mbSerialNumber[kSerialNumberChars] = {};
    std::array<uint8_t, 4> controlwareVersion{};  // major, minor, build, revision
    char basePlateNumber[kSerialNumberChars] = {};
    char lastGoodCodelines[kCodelineSlots][kCodelineBytes] = {};
    uint32_t codelineFlag = 0;
    uint32_t processingExceptionFlag = 0;
    uint32_t processingWarningFlag = 0;
    uint32_t clearingExceptionEventFlag = 0;
    uint32_t warningCode = 0;
    uint32_t productLine = 0;  // network scanners: 23 changes how the controlware revision is written
};

// A code line as the monitor keeps it: at most kCodelineKeptChars characters,
// trailing blanks dropped, the reader's special bytes made readable.
std::string CleanCodeline(std::string_view text);

struct StatusMonitorSettings {
    // The runtime root (write root followed by "\Quindle\"); any trailing
    // separators are dropped.
    std::string runtimeRoot;
    WCTrace* trace = nullptr;             // borrowed until shutdown returns; null traces nothing
    ManagerThreads* threads = nullptr;    // borrowed until shutdown returns
    // The manager switches (only the value 1 counts as on).
    bool enableExceptionHandler = false;
    bool enableHexwicks = false;
    // The exception-handler program, a plain name looked up in the
    // installation folder, and its working folder (empty: the installation
    // folder).
    std::string exceptionHandlerProgram = std::string(kExceptionHandlerProgram);
    std::string exceptionHandlerFolder;
    uint32_t handlerCloseGraceMs = platform::kDefaultCloseGraceMs;
    std::function<std::tm()> localTime;  // default: the local time now
    // The trace numbers the monitor writes, in the catalogue of its manager.
    struct TraceIds {
        int text = kTraceMonitorText;
        int initDone = kTraceMonitorInitDone;
        int shutdownDone = kTraceMonitorShutdownDone;
        int freeText = kTraceFreeText;
    } traceIds;
};

class MonitorRegulator {
public:
    MonitorRegulator();
    virtual ~MonitorRegulator();
    MonitorRegulator(const MonitorRegulator&) = delete;
    MonitorRegulator& operator=(const MonitorRegulator&) = delete;

    // Starts the monitor for scannerCount scanners: the file's "GENERAL"
    // section, the events and the file mutex, the writer thread, the
    // exception-handler program (when EnableHexwicks is on) and the records
    // saved by the last run. False with error set when it cannot run (the
    // runtime root is not a folder, an object or the thread cannot be
    // created); everything started is undone then.
    bool init(const StatusMonitorSettings& settings, int scannerCount, std::string* error = nullptr);
    // Stops the writer, closes every handle and ends the exception-handler
    // program. Records stay; init may run again.
    void shutdown();
    bool running() const { return running_.load(); }

    // The switches may change while the monitor runs (a reader set-up file
    // may switch the exception handler on).
    void setSwitches(bool enableExceptionHandler, bool enableHexwicks);

    // Change operations: each creates the record with its defaults when the
    // sorter id has none. Callers outside the monitor hold MonitorLock().
    void changeSerialNumber(uint32_t sorterId, const char* serialNumber);
    void changeMBSerialNumber(uint32_t sorterId, const char* serialNumber);
    void changeBasePlateNumber(uint32_t sorterId, const char* basePlateNumber);
    void changeState(uint32_t sorterId, uint32_t state);
    void changeException(uint32_t sorterId, const uint8_t* exceptionCode);  // kMonitorExceptionBytes bytes
    void changeInkCartridge(uint32_t sorterId, uint32_t serialNumber, uint8_t typeId, uint32_t stat9);
    void changeLastGoodCodeline(uint32_t sorterId, int line, int pocket, const char* text);
    void changeCodelineFlag(uint32_t sorterId, uint32_t flag);
    void changeProcessingExceptionFlag(uint32_t sorterId, uint32_t flag);
    void changeWarningCode(uint32_t sorterId, uint32_t code);
    void changeProcessingWarningFlag(uint32_t sorterId, uint32_t flag);
    void changeClearingExceptionEventFlag(uint32_t sorterId, uint32_t flag);
    void changeStatistics(uint32_t sorterId, const uint32_t* values);  // kStatisticsValues values or null
    void changeFlashVersion(uint32_t sorterId, uint8_t major, uint8_t minor, uint8_t patch, uint8_t build);
    void changeTrackControlwareVersion(uint32_t sorterId, uint8_t major, uint8_t minor, uint8_t build,
                                       uint8_t revision);
    void changeWriteToErrorLog(uint32_t sorterId);
    // Waits until every record changed before the call is in the file, for
    // at most limitMs: true once written, false when the time ran out or the
    // writer is not running (or stops meanwhile).
    bool waitWritten(uint32_t limitMs);

    // The exception-handler program. Start does nothing while the program it
    // started still runs; a failed start is traced and not retried until the
    // next call. Terminate and CloseWindow both end the started program: a
    // close request, then the forced end after the grace time.
    bool StartExceptionHandler();
    void TerminateExceptionHandler();
    void CloseExceptionHandlerWindow();
    bool handlerStarted() const;
    // Process id of the started program, 0 when none was started.
    int handlerProcessId() const;

    // Copies of the records by key (tests, the diagnostic report).
    std::vector<std::pair<uint32_t, KnownSorter>> records() const;
    uint32_t updateInterval() const { return updateInterval_.load(); }
    std::string latestEventsPath() const;

protected:
    // Writes one record's section of "LatestEvents.ini" (on the writer
    // thread); a manager with its own keys replaces it.
    virtual void updateVarlen(const KnownSorter& record, bool exceptionHandlerOn);

    struct Decisions {
        bool exception = false;
        bool warning = false;
    };

    KnownSorter& recordFor(uint32_t sorterId);  // under regLock_
    void markAndWake(KnownSorter& record);      // under regLock_
    void wake();                                // under regLock_
    void traceText(const char* format, int value);
    void loadRecord(int index);
    uint32_t WaitDataAvailThread();
    // One round of writing; false when the writer was told to stop meanwhile.
    bool writeChangedRecords();
    void rereadUpdateInterval();
    bool fileChangedSinceSeen();
    void closeHandles();
    void endHandler();

    StatusMonitorSettings settings_;
    std::string path_;  // LatestEventsPath, as the profile functions take it
    std::atomic<bool> running_{false};
    std::atomic<bool> enableExceptionHandler_{false};
    std::atomic<bool> enableHexwicks_{false};
    std::atomic<uint32_t> updateInterval_{kDefaultUpdateIntervalMs};
    std::atomic<WCTrace*> trace_{nullptr};

    // Writer-thread state (and init, before the writer runs).
    bool exceptionFired_ = false;
    bool exceptionFirePending_ = false;
    uint32_t lastExceptionFireTime_ = 0;
    bool retryPending_ = false;
    std::string seenFileStamp_;

    platform::Handle stopEvent_;
    platform::Handle updateEvent_;
    platform::Handle fileMutex_;
    platform::Handle exceptionDetected_;
    platform::Handle exceptionCleared_;
    platform::Handle warningDetected_;
    platform::Handle kviExceptionDetected_;
    platform::Handle kviExceptionCleared_;
    TrackedThread writer_;

    mutable std::mutex regLock_;  // the regulator lock: records_ and dataAvailable_
    platform::Handle dataAvailable_;
    std::map<uint32_t, KnownSorter> records_;
    // Changes marked and changes written, counted for waitWritten.
    uint64_t changesMarked_ = 0;
    uint64_t changesWritten_ = 0;
    bool writerRunning_ = false;
    std::condition_variable written_;

    mutable std::mutex handlerLock_;  // the exception-handler program
    platform::ChildProcess handler_;
    bool handlerStarted_ = false;
    bool handlerWindowOpen_ = false;
};

// The library's one monitor and the monitor lock. The instance is built when
// the library is loaded and destroyed when it is unloaded;
// MonitorRegulatorStaticInit and MonitorRegulatorStaticExit do that and may
// be called again (tests). TheMonitorRegulator() is null outside that time.
void MonitorRegulatorStaticInit();
void MonitorRegulatorStaticExit();
MonitorRegulator* TheMonitorRegulator();
std::recursive_mutex& MonitorLock();

// The locked entry points: each takes the monitor lock, calls the operation
// on the library's monitor and leaves the lock.
void MonitorChangeState(uint32_t sorterId, uint32_t state);
void MonitorChangeException(uint32_t sorterId, const uint8_t* exceptionCode);
void MonitorChangeCodeline(uint32_t sorterId, int line, int pocket, const char* text);
void MonitorChangeCodelineFlag(uint32_t sorterId, uint32_t flag);
void MonitorChangeSerialNumbers(uint32_t sorterId, const char* serial, const char* mainBoard, const char* basePlate);
void MonitorChangeProcessingExceptionFlag(uint32_t sorterId, uint32_t flag);
void MonitorChangeClearingExceptionEventFlag(uint32_t sorterId, uint32_t flag);
void MonitorChangeFlashVersion(uint32_t sorterId, uint8_t major, uint8_t minor, uint8_t patch, uint8_t build);
void MonitorChangeTrackControlwareVersion(uint32_t sorterId, uint8_t major, uint8_t minor, uint8_t build,
                                          uint8_t revision);
// Waits, without the monitor lock, until the changes made so far are in the
// file (MonitorRegulator::waitWritten); false without a monitor.
bool MonitorWaitWritten(uint32_t limitMs);

}  // namespace kvmgr
