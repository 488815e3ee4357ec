// CWController: the track controller of one USB scanner. One object holds
// everything the controller's threads share about that scanner: identity and
// coarse state, the documents in flight, the flow flags, the exception record,
// the method copies, the named events and semaphores, the locks, the time-outs
// and the statistics; and the operations that the state handlers stand on:
// posting methods, the device operations (one track command each), the
// exception codes and their arbitration, the settle times, the flow
// initialisation, the machine configuration and the statistics bookkeeping.
#pragma once

#include <array>
#include <ctime>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "managers/controller/app_statistics.h"
#include "managers/controller/commands/nvm_app_blocks.h"
#include "managers/controller/commands/tc_ids.h"
#include "managers/controller/commands/tc_result.h"
#include "managers/controller/controller_connection.h"
#include "managers/controller/controller_peers.h"
#include "managers/controller/exception_codes.h"
#include "managers/controller/fitted_configuration.h"
#include "managers/controller/machine_config.h"
#include "managers/controller/buf_que_id.h"
#include "managers/controller/reader_services.h"
#include "managers/controller/rq_state_ids.h"
#include "managers/controller/track_document_record.h"
#include "managers/controller/usb/doc_data.h"
#include "managers/shell/application_settings.h"
#include "managers/shell/config_readers.h"
#include "managers/shell/controller_interface.h"
#include "platform/critical_section.h"
#include "platform/kernel_objects.h"
#include "platform/threads.h"

namespace kvmgr {

class CBufQueMgr;
class CDownstreamImager;
class ImageProcessing;
class InterThreadSemaphores;
class WCTrace;
class ManagerThreads;

inline constexpr int kFreeTextTrace = 207;

// Coarse states shown by the status monitor.
enum SorterStateIds : uint32_t {
    SORTER_UNKNOWN = 0,
    SORTER_DISCONNECTED = 1,
    SORTER_CONNECTED = 2,
    SORTER_IDLE = 3,
    SORTER_READY = 4,
    SORTER_FLOWING = 5,
    SORTER_POWEREDDOWN = 6,
    SORTER_POWERINGDOWN = 7,
    SORTER_POWERINGUP = 8,
    SORTER_STOPPINGFLOW = 9,
    SORTER_WAITSTARTSTOPBTN = 10,
};

// Flow-stop reasons.
enum FlowStopReason : uint32_t {
    FLOWSTOP_IS_FALSE = 0,
    FLOWSTOP_APP_REQUEST = 1,
    FLOWSTOP_BUTTON = 2,
    FLOWSTOP_HOPPER_EMPTY = 3,
    FLOWSTOP_TOO_MANY_DOCS = 4,
    FLOWSTOP_EXCEPTION = 5,
};

// LED patterns.
inline constexpr uint32_t kLedsOff = 0;
inline constexpr uint32_t kLedsFlowing = 2;
inline constexpr uint32_t kLedsExceptionComplete = 3;
inline constexpr uint32_t kLedsReady = 5;
inline constexpr uint32_t kLedsException = 6;

// Methods.
inline constexpr int kMethodCount = 50;
inline constexpr int32_t kMethodSemaphoreMaximum = 30;
inline constexpr int32_t kExceptionSemaphoreMaximum = 30;
inline constexpr int32_t kControllerSemaphoreMaximum = 5;
inline constexpr uint32_t kNvmBlockIndexMask = 0x7;
inline constexpr std::size_t kNvmMethodBytes = 4064;

// The receipt-print request that the receipt endpoint posts as method 48:
// the controller writes its outcome through resultWord, a full-width pointer.
// The image travels beside the record (postReceiptPrint); word8 names it.
struct ReceiptPrintRequest {
    uint32_t id;    // 48
    uint32_t unit;  // controller index
    uint32_t word8;   // the print's number (0: no image)
    uint32_t word12;  // image length
    uint32_t word16;  // option: the darkness preset of the conversion
    uint32_t word20;  // value: the rear endorsement position
    uint32_t* resultWord;  // where the outcome goes; owned by the requester, may be null
};
inline constexpr uint32_t kReceiptPrintMethod = 48;

// Outcomes of a receipt print besides the exception codes.
inline constexpr uint32_t kReceiptDone = 0;
inline constexpr uint32_t kReceiptHopperEmpty = 4;
inline constexpr uint32_t kReceiptCancelled = 11;
// A print posted but never run: drained when the controller fell back to
// idle (the endpoint's "cannot print now").
inline constexpr uint32_t kReceiptNotRun = 1723;
// The operator gets this many passes of the hopper waits (100 ms each) to
// empty the hopper and put the receipt in.
inline constexpr uint32_t kReceiptWaitPasses = 151;
inline constexpr uint32_t kReceiptHopperLookMs = 100;
inline constexpr uint32_t kReceiptFeedLookMs = 10;
inline constexpr uint32_t kReceiptFedLookMs = 4000;
inline constexpr uint32_t kReceiptReadLookMs = 3000;
// The receipt is printed as this logo number (the prepared receipt image).
inline constexpr int16_t kReceiptLogoNumber = 2720;
inline constexpr int32_t kReceiptDin = 9999;

// Outcome of a post.
enum class PostResult : uint8_t { Posted, Invalid, Refused };

// The 19 named objects, in creation order.
enum class ControllerObject : uint8_t {
    StartStopButton,
    HopperStatusChange,
    AppStopFlowMethodIssued,
    DocumentHasBeenFed,
    MicrCodelineAvailable,
    OcrCodelineAvailable,
    DblDocAvailable,
    FrontImageRenditionAvail,
    RearImageRenditionAvail,
    DocumentProcessed,
    DocumentPocketed,
    DocumentCompleteSent,
    HopperEmpty,
    HopperNotEmpty,
    ReadCompleteSent,
    FrontImageCompleteSent,
    FrontRearImageCompleteSent,
    AllGoodDocsCompleted,
    NeverSignalled,
};
inline constexpr int kControllerObjectCount = 19;
struct ControllerObjectInfo {
    const char* name;
    bool isEvent;  // else a semaphore
};
inline constexpr std::array<ControllerObjectInfo, kControllerObjectCount> kControllerObjects{{
    {"EVT_START_STOP_BUTTON_NAME", true},
    {"EVT_HOPPER_STATUS_CHANGE", true},
    {"EVT_APP_STOP_FLOW_METHOD_ISSUED", true},
    {"EVT_DOCUMENT_HAS_BEEN_FED", false},
    {"EVT_MICR_CODELINE_AVAILABLE", false},
    {"EVT_OCR_CODELINE_AVAILABLE", false},
    {"EVT_DBL_DOC_AVAILABLE", false},
    {"EVT_FIMAGE_RENDITION_AVAIL", false},
    {"EVT_RIMAGE_RENDITION_AVAIL", false},
    {"EVT_DOC_PROCESSED", false},
    {"EVT_DOC_POCKETED", false},
    {"EVT_DOCUMENT_COMPLETE_SENT", false},
    {"EVT_HOPPER_EMPTY", false},
    {"EVT_HOPPER_NOT_EMPTY", false},
    {"EVT_READ_COMPLETE_SENT", false},
    {"EVT_FRONT_IMAGE_COMPLETE_SENT", false},
    {"EVT_FRONT_REAR_IMAGE_COMPLETE_SENT", false},
    {"EVT_ALL_GOOD_DOCS_COMPLETED", false},
    {"EVT_THIS_EVENT_IS_NEVER_SIGNALLED", true},
}};

// The thirteen flow time-outs (ms) and their "Device.ini" [Track] keys.
struct FlowTimeouts {
    uint32_t NoFeedTimeout = 4000;
    uint32_t NoFeedTimeoutNolvan = 8000;
    uint32_t NoFeedTimeoutPage = 10000;
    uint32_t NoFeedTimeoutAddingMachineTape = 45000;
    uint32_t NoReadTimeout = 3000;
    uint32_t NoReadTimeoutPage = 15000;
    uint32_t NoReadTimeoutAddingMachineTape = 68000;
    uint32_t NoPocketTimeout = 3000;
    uint32_t NoPocketTimeoutPage = 4500;
    uint32_t NoPocketTimeoutAddingMachineTape = 20500;
    uint32_t NoImageTimeout = 5000;
    uint32_t NoImageTimeoutPage = 25000;
    uint32_t NoImageTimeoutAddingMachineTape = 25000;
};

// What a flow reads from "Device.ini" besides the time-outs.
struct FlowParameters {
    FlowTimeouts timeouts;
    bool printWhenInkEmpty = true;
    uint32_t doubleDocOutsortPocket = 0;
    bool displayDoubleDocExceptionWhenOutsorting = false;
    int32_t MicrRejectThreshold = 0;
    int32_t NegativeExtraneousPeaksThreshold = 1;
    int32_t PositiveExtraneousPeaksThreshold = 1;
    int32_t TotalExtraneousPeaksThreshold = 0;
    int32_t CardStockUsed = 0;
    int32_t TwentyPoundPaperUsed = 0;
    int32_t ProOcrEmulation = 0;
    int32_t MocrAllDocs = 0;
};
// Reads them; pockets is the scanner's stacker pocket count.
FlowParameters readFlowParameters(const std::string& deviceIni, uint32_t pockets);

// The flow's reading mode decisions.
struct FlowModeInputs {
    uint8_t machineType = 0;
    uint8_t endorserCapability = 0;
    std::array<uint8_t, 2> ocrReaderModes{};  // the two OCR reader set-up entries
    uint32_t flowType = 0;
    int32_t options = 0;
    int32_t ProOcrEmulation = 0;
    int32_t MocrAllDocs = 0;
};
bool decideOverlappedFeeding(const FlowModeInputs& in);
bool decideMicrByOcr(const FlowModeInputs& in);

// Settle times of "Device.ini" [Track].
struct SettleTimes {
    uint32_t NoOutstandingDocsSettle = 200;
    uint32_t OutstandingDocsBaseSettle = 5500;
    uint32_t StoppedDocBaseSettle = 1500;
    uint32_t JamBaseSettle = 500;
    uint32_t ExceptionDefaultBaseSettle = 5500;
    uint32_t CodelineIncrementalSettle = 50;
    uint32_t RawImageIncrementalSettle = 1200;
    uint32_t ProcessedImageIncrementalSettle = 80;
    uint32_t ProcessedHiResImageIncrementalSettle = 150;
};
SettleTimes readSettleTimes(const std::string& deviceIni);

// The double-document calibration of "DdocValues.log".
inline constexpr std::size_t kDdocTableBins = 256;
inline constexpr int kDdocTableCount = 6;
struct DdocCalibration {
    uint32_t validEntries = 0;
    std::array<uint8_t, 2> sensorLevels{0xFF, 0xFF};
    std::array<std::array<int32_t, kDdocTableBins>, kDdocTableCount> tables{};
};
// Reads the file; a foreign, damaged or missing file gives no calibration.
DdocCalibration readDdocCalibration(const std::string& path, const char* serialNumber);
// The two detection thresholds (0xFF when none is computed).
std::array<uint8_t, 2> computeDdocThresholds(const DdocCalibration& calibration,
                                             uint8_t lowerCompensated, uint8_t upperCompensated,
                                             int32_t cardStockUsed, int32_t twentyPoundUsed,
                                             int32_t* algorithmNumber);

// GetMachineStatus reply.
struct MachineStatus {
    uint32_t word = 0;
    uint16_t half = 0;
    std::array<uint8_t, 5> bytes{};
};

// The state machine's thread as the manager's registry started it.
struct TrackedThreadInfo {
    platform::Handle handle;
    uint32_t id = 0;
};

// What the controller needs from the manager. Everything is borrowed and
// outlives the controller.
// The slot of the reader set-up's first magnetic reader; readers of an
// invalid type are given to traceInvalid (type, slot) and passed over.
std::optional<std::size_t> magneticReaderSlot(const ApplicationSettings& settings,
                                              const std::function<void(int32_t, std::size_t)>& traceInvalid);

struct ControllerContext {
    CBufQueMgr* queues = nullptr;
    const InterThreadSemaphores* semaphores = nullptr;
    const platform::Handle* shutdownEvent = nullptr;  // the ThreadManager's
    WCTrace* trace = nullptr;
    ControllerPeers* peers = nullptr;  // null: a silent peer
    std::string writeRoot;             // trkBaseWrite
    ManagerSwitches switches;
    // Fills a snapshot of the current configuration; empty: zero settings.
    std::function<void(ApplicationSettings&)> snapshotSettings;
    // Pauses of the operations (motor runs, hopper-empty report); empty:
    // platform::sleepMs. Tests record them instead of waiting.
    std::function<void(uint32_t)> sleep;
    // The scanner's attachment; null: always attached (borrowed).
    ControllerConnection* connection = nullptr;
    // Image storage (the manager's bridge); null: documents are not stored
    // (borrowed).
    CDownstreamImager* storage = nullptr;
    // The preset endorsement token tables the method handling compiles;
    // null: no tokens (borrowed).
    const EndorserTokenTable* documentTokens = nullptr;
    const EndorserTokenTable* pageTokens = nullptr;
    // Set by the application link when the application's process has ended;
    // null: never (borrowed).
    const platform::Handle* appGoneEvent = nullptr;
    // Whether an application is connected; empty: always.
    std::function<bool()> appConnected;
    // The application link's state after a power-up; empty: none kept.
    std::function<void(int)> setAppLinkState;
    // One priming pass: the prime pattern of the lines of lineMask, drawn by
    // the endorser renderer and sent while the track-command thread is idle;
    // 0, or 2 when it failed. Empty: nothing is sent (the pattern stays blank).
    std::function<uint8_t(uint8_t inkType, uint32_t lineMask, uint32_t elapsedMs, int32_t gaugeLevel)>
        primeEndorserLines;
    // The requested devices of the current configuration; empty: none.
    std::function<uint32_t()> requestedDevices;
    // The regions of interest of a document by its magnetic code line: -1
    // when no alternate-threshold document list is loaded, 0 when the
    // document is not in it, 1 with its regions (at most kRecordAltRegions)
    // in out and their number in count. Empty: no list.
    std::function<int(const std::string& codeLine, AltThresholdRegion* out, int* count)> findAltThresholdRegions;
    // Takes the oldest saved front image (the region-of-interest source) and,
    // with count above 0, rebuilds the alternate renditions of front images 1
    // and 2 from it with the regions into out. False when none was saved;
    // else the saved image's document id and the rebuild's result. Empty:
    // none is ever saved.
    std::function<bool(int count, const AltThresholdRegion* regions, uint32_t* savedDocId, TcResult* result,
                       std::array<std::optional<std::vector<uint8_t>>, 2>& out)>
        regionsOfInterest;
    // Whether the configuration asks for a colour bitmap as front or rear
    // image 1 (its image events then carry the images in the bitmap
    // positions); empty: never.
    std::function<bool()> code7Requested;
    // Whether the method handling failed to set up the requested devices;
    // empty: never.
    std::function<bool()> requestedDevicesFailed;
    // The state machine's own pauses (power-up, replay); empty: platform::sleepMs.
    std::function<void(uint32_t)> stateSleep;
    // Copies the method handling's document parameter area (400 bytes: the
    // next document's endorsement block) and whether M_STARTFLOW filled it;
    // empty: a cleared area.
    std::function<void(uint8_t*, bool&)> documentParameters;
    // The trace trigger, consulted with the code of each exception entered
    // (it may run the trace-dump tool and wait for it); empty: none.
    std::function<void(uint32_t)> checkTraceTrigger;
    // Converts a receipt picture (darkness preset, input, output; paths under
    // the write root as the manager names them) into the endorser's logo
    // file; false when it cannot. Empty: every receipt fails to load.
    std::function<bool(int preset, const std::string& input, const std::string& output)> convertReceiptImage;
    // Told when a receipt print starts and ends (the method handling's
    // receipt mode); empty: nobody.
    std::function<void(bool)> receiptModeChanged;
    // Told the fitted configuration each power-up builds, before the
    // application hears the scanner is powered up; empty: nobody listens.
    std::function<void(const FittedConfiguration&)> fittedConfigurationBuilt;
};

// Time-outs and pauses of the state handlers (ms).
inline constexpr uint32_t kPoweringUpWaitMs = 10;
inline constexpr uint32_t kGoingIdleWaitMs = 10;
inline constexpr uint32_t kGettingReadyWaitMs = 10;
// The entry waits (22, 24, 25) look at their entry this often, and without
// compensated sensors ask the scanner for its status after this pause.
inline constexpr uint32_t kEntryWaitMs = 50;
inline constexpr uint32_t kEntryPollPauseMs = 900;
inline constexpr uint32_t kDisconnectWaitMs = 2000;
inline constexpr uint32_t kUsbInitialisedLookMs = 100;
inline constexpr uint32_t kDocDataPauseLookMs = 5;
// A document-data thread that never answers the pause does not hold the
// power states for longer than this.
inline constexpr uint32_t kDocDataPauseLimitMs = 2000;
inline constexpr uint32_t kPoweredUpSettleMs = 200;
// How long power-up waits, before it reports the scanner powered up, for the
// status monitor to have written the scanner's identity and versions: it
// covers a busy file mutex and the monitor's pause after an exception event.
inline constexpr uint32_t kPowerUpWriteWaitMs = 3000;
inline constexpr uint32_t kTrackClearLookMs = 500;
// WAIT_TRACK_CLEAR gives up waiting for the operator after this long and
// raises the exception below instead of waiting for ever.
inline constexpr uint32_t kTrackClearLimitMs = 120000;
inline constexpr uint32_t kReplayExceptionTakeMs = 5;
inline constexpr uint32_t kMotorSettingReady = 2;
inline constexpr uint32_t kInvalidUsbSpeed = 0x163001F;
inline constexpr uint32_t kEndorserInfoException = 0x960000;
// Raised when WAIT_TRACK_CLEAR or EXCEPTION_COMPLETE find nothing to move to:
// a device exception of the track that the exception path reports and ends.
inline constexpr uint32_t kExcTrackNotCleared = 0x1610006;

// Trace ids of the state handlers.
inline constexpr int kTraceStateChange = 429;
inline constexpr int kTraceStateChangeReplay = 430;
inline constexpr int kTraceSetLed = 44;
inline constexpr int kTraceReadyToProcess = 33;
inline constexpr int kTraceGoneIdle = 34;
inline constexpr int kTracePoweredUp = 52;
inline constexpr int kTraceIdleState = 102;
inline constexpr int kTraceIdleAgain = 105;
inline constexpr int kTraceButton = 169;
inline constexpr int kTraceTrackNotClear = 457;
inline constexpr int kTraceSettleTime = 507;

// The names of the set bits of a document completion status, in table order.
std::string CompletionStatusNames(uint32_t status);

class CWController {
public:
    explicit CWController(ControllerContext context);
    ~CWController();
    CWController(const CWController&) = delete;
    CWController& operator=(const CWController&) = delete;

    // Creates the exception semaphore and the 50 method semaphores (the state
    // machine's set-up); postMethod refuses every method before it.
    bool createMethodSemaphores();
    // Clears m_bConnected and closes the 19 named objects.
    void closeEvents();
    bool namedObjectsOpen() const;
    // The manager switches, as a reader set-up file may change them; set
    // before the controller's threads run.
    void setSwitches(const ManagerSwitches& switches) { context_.switches = switches; }

    // ---- Posting methods ---------------------------------------------------
    // Keeps the record's copy and wakes the state machine. A second post of
    // the same method queues a second copy; a post past the semaphore's
    // maximum is refused and traced.
    PostResult postMethod(const void* record, std::size_t length);
    // The oldest pending copy of a method, taken after its semaphore; empty
    // for methods without a copy or when none is pending.
    std::vector<uint8_t> takeMethodCopy(int methodId);
    std::size_t pendingCopies(int methodId) const;
    const platform::Handle& methodSemaphore(int methodId) const {
        return methodSemaphores_[static_cast<std::size_t>(methodId - 1)];
    }
    const platform::Handle& exceptionSemaphore() const { return semException_; }
    // The state machine's event road: dropped while replaying, except 15.
    void sendEvent(const void* record, std::size_t size);

    // ---- Exceptions ----------------------------------------------------------
    // storage: an exception of image storage, whose type is a document's
    // identification number.
    bool SetException(uint32_t code, uint32_t device, uint32_t type, bool storage = false);
    void GetException(uint32_t& type, uint32_t& device, uint32_t& code) const;
    void ClearException();
    void SetPendingState(uint32_t state);
    void BuildExceptionCode(uint32_t secondary, uint32_t exceptionType);
    // A shown record's failure that waited for its read complete: the
    // record goes into its exception and the failure is handed out once (the
    // caller holds DocumentListLock and raises it after leaving the lock).
    static std::optional<TcResult> takePendingFailure(TrackDocumentRecord& record);
    // Keeps a document's failure for its read complete when it has not been
    // shown yet (true); for a shown one (false) the caller raises it at once.
    static bool holdUntilShown(TrackDocumentRecord& record, const TcResult& failure);
    void ReportExceptionInProgress(uint32_t type, uint32_t device, uint32_t code);
    uint32_t GetTrackSettleTime();
    uint32_t GetExceptionSettleTime();
    void WriteMgrErrorLog(const ExceptionBytes& bytes);
    static bool AllocImageBuffer(std::unique_ptr<uint8_t[]>& buffer, std::size_t size);

    // ---- Flow ----------------------------------------------------------------
    void flowInit();
    // The priming passes of a flow's start for the lines of the lines word:
    // the prime pattern, then a nose blow, per line due.
    void PrimeEndorser(const EndorserCartridgeInfo& info, uint32_t lines);
    void SetFlowStopReason(uint32_t reason);
    // True when the handler should go to TRACK_SETTLE_DOWN; false when it
    // stays to let overlapped documents finish.
    bool ExceptionFlowStop();
    void SendExceptionComplete();

    // ---- Documents -------------------------------------------------------------
    // Appends a record (the feeding operations' business; tests use it too).
    void addDocument(const TrackDocumentRecord& record);
    std::size_t documentCount() const;
    // A copy of the first record with this docId, if any.
    std::optional<TrackDocumentRecord> findDocument(uint16_t docId) const;
    void FlushDocumentList();
    void RememberProcessedDocument(const TrackDocumentRecord& record);
    // The finished records, oldest first: all 100 once the ring has wrapped.
    std::vector<TrackDocumentRecord> processedDocuments() const;
    // The controller's section of a trace dump (w_controller_dump.cpp).
    std::string dumpContent() const;

    // ---- Response thread ---------------------------------------------------------
    // Starts t_waitWTrackRspThread through the registry.
    bool CreateResponseThread(ManagerThreads* threads);
    uint32_t t_waitWTrackRspThread();
    // Clears the run flag and wakes the thread, which finishes the documents
    // in flight (FinishAfterDisconnect) and ends.
    void stopResponseThread();
    const TrackedThreadInfo& responseThread() const { return responseThread_; }
    // After a disconnect: waits (bounded) for the stopped thread to end and
    // starts it again with its run flag set.
    bool restartResponseThread();
    int HandleRawMicrDD();
    void HandleMicrResults();
    void HandleOCRResults();
    void HandleDDResults();
    int HandleProcessedImage(BufQueId queue);
    void HandleDeviceStatus();
    void HandleMachineStatusChange(const usb::DeviceStatusItem& item);
    void HandleDocumentStatusChange(const usb::DeviceStatusItem& item);
    // Copies a code line into a record slot (at most kRecordCodeLineBytes - 1
    // characters and the terminator), counting the unreadable characters;
    // returns the characters copied.
    uint32_t CopyCodeline(uint32_t length, char* destination, uint16_t& cantReads, const char* source,
                          bool removeBlanks) const;
    void PrepareReadCompleteCodelines(TrackDocumentRecord& record);
    void FinishAfterDisconnect();
    void GetDocumentLength(uint32_t docId);
    // The histograms of the double-document levels.
    struct DdocHistograms {
        std::array<std::array<uint32_t, kDdocTableBins>, 6> tables{};
        uint32_t results = 0;
    };
    DdocHistograms m_DdocHistograms;

    // ---- Feeding, endorsement and disposal ----------------------------------------
    uint8_t PrepareStartFlow();
    uint32_t AddNextDocument();
    uint32_t OldestDocIdInFlight() const;
    TcResult FeedNextDoc(uint32_t docId, uint8_t byte);
    // What the endorsement of one document needs besides the block.
    struct EndorseMode {
        bool pageSetup = false;
        bool autoDispose = false;
        bool send = true;
        bool countInk = false;
    };
    bool HandleEndorseDoc(std::array<bool, 4> lineTimes, uint32_t docId, const zqlink::EndorsementParams& block,
                          int32_t position, bool& changed, const EndorseMode& mode);
    void HandleDisposeDoc(const zqlink::MethodProcessDoc& parameters, bool& stopOut, uint32_t docId,
                          int32_t position, bool& changedOut, bool autoDispose, std::array<bool, 4> lineTimes);
    // Preset endorsement lines: the tokens of one set of lines filled in.
    static void FormatTwoDigitToken(uint32_t value, std::span<const int16_t> positions, char* line);
    static void FillEndorseDateTokens(const EndorserTokenTable& table, const std::tm& date,
                                      char (&lines)[kEndorseLineCount][kEndorseLineBytes]);
    // Returns the number the tokens got.
    uint32_t FillEndorseSequenceTokens(const EndorserTokenTable& table, uint32_t number,
                                       char (&lines)[kEndorseLineCount][kEndorseLineBytes],
                                       const ApplicationSettings& settings);
    // The page endorsement of the settings, its tokens filled; always 0.
    uint8_t BuildPresetEndorsement(uint32_t sequence, const std::tm& date, zqlink::EndorsementParams& out);
    // Sends the page endorsement (scanner class 2 with a page preset); 0 or 2.
    uint8_t SetupPageEndorse(const std::tm& date);
    // The check endorsement of the settings' preset lines, filled with the
    // document's sequence number and date, moved into block (the process-
    // document copy's endorsement).
    void SetPredefinedEndorsement(uint32_t sequence, const std::tm& date, zqlink::EndorsementParams& block);
    // The application's next-document endorsement (given) moved into block,
    // in next-document endorsement mode.
    void SetNextDocEndorsement(zqlink::EndorsementParams given, zqlink::EndorsementParams& block);
    // In next-document endorsement mode the document's record keeps the
    // document parameter area's endorsement as it is when it is fed.
    void StoreNextDocEndorsement(uint32_t docId);
    // The one-document-ahead endorsement of scanner classes 3 and 4, drawn
    // and counted when the document is fed; 0 or 2.
    uint8_t PrepareNextDocEndorsement(const std::tm& date, uint32_t docId, uint32_t sequence);
    // The endorsement of the document M_PROCESSDOC answers when the preset or
    // the next-document endorsement replaces the application's own.
    void useOwnEndorsement(zqlink::EndorsementParams& block);
    // The device position of an endorsement block position (tenths of an inch).
    static int32_t endorseDevicePosition(int32_t blockPosition);
    // The pocket byte of the dispose command for an application pocket.
    static uint8_t disposePocketByte(uint32_t pocket, bool swap);
    // The endorser renderer; empty: GenerateEndorserBMP.
    using EndorserRenderer = std::function<bool(const std::array<std::string, 4>& lines, const std::string& logo,
                                                int32_t column, int32_t blockPosition, EndorserImage& image,
                                                std::span<uint8_t> out)>;
    void setEndorserRenderer(EndorserRenderer renderer) { endorserRenderer_ = std::move(renderer); }
    // Gives a record's image buffer its size; false when the memory cannot be
    // had. Empty: the heap.
    using ImageAllocator = std::function<bool(std::vector<uint8_t>& buffer, std::size_t size)>;
    void setImageAllocator(ImageAllocator allocator) { imageAllocator_ = std::move(allocator); }
    // The image library: its flip/rotate rebuilder, the locks it shares with
    // the controller, and the front UV setting that decides with the settings
    // whether flip/rotate is on. Null: no flip/rotate step. Set before the
    // threads start (borrowed).
    void setImaging(ImageProcessing* imaging, std::function<int32_t()> frontUvSetting) {
        imaging_ = imaging;
        frontUvSetting_ = std::move(frontUvSetting);
    }

    // ---- Receipt print (w_controller_receipt.cpp) ---------------------------------
    // Posts a receipt print of the endpoint as method 48. The controller
    // keeps the image and calls done exactly once: with the outcome when it
    // ran the print, with kReceiptNotRun when it dropped the method unrun.
    // Nothing is kept when the post is refused.
    PostResult postReceiptPrint(uint32_t unit, std::vector<uint8_t> image, uint32_t option, int32_t value,
                                std::function<void(uint32_t)> done);
    // Writes the receipt picture to the runtime "bin\Receipt.bmp" and
    // converts it into "ReceiptConv.bmp"; marks the receipt print active.
    // False (with the load exception raised) when the picture cannot be used.
    bool PrepareReceiptImage();
    // Whether a receipt requester still waits for its outcome.
    bool receiptAnswerPending() const { return receiptAnswerPending_; }
    bool receiptActive() const { return m_bReceiptActive.load() != 0; }
    void st_tc_Receipt_Wait_Hopper_Empty();
    void st_tc_Receipt_Wait_Hopper_Not_Empty();
    void st_tc_Receipt_Feed_Doc();
    void st_tc_Receipt_Wait_Doc_Fed();
    void st_tc_Receipt_Read_Doc();
    void st_tc_Receipt_Process_Doc();
    void st_tc_Receipt_Wait_Ocr_Complete();
    void st_tc_Receipt_Wait_Doc_Complete();
    uint32_t m_ReceiptWaitCounter = 0;

    // ---- MTR service commands (w_controller_mtr.cpp) ------------------------------
    // Runs one M_MTRCOMMANDBINARY block and answers it with E_MTRRESPONSEBINARY.
    void MtrCommandProcessor(std::span<const uint8_t> block);
    // One chunk of the raw scan captured by SLFC or SLRC (restart: from its
    // start); complete is 1 once all of it has arrived, which hands it to the
    // application as front image 1. False when the device failed.
    bool RawScanTransfer(uint8_t restart, uint8_t& complete);
    void traceMtrFile(const char* file) const;

    // ---- Device operations -------------------------------------------------------
    uint8_t WGoIdle();
    uint8_t DownloadFile(uint32_t fileType, uint8_t* level, const char* path);
    uint8_t ReadWMemory(uint32_t address, uint32_t& value);
    uint8_t WriteWMemory(uint32_t address, uint32_t value);
    uint8_t RetrieveWScanline(std::span<const uint8_t> record, std::span<uint8_t> out,
                              int cameraPixelMode);
    uint8_t StoreWCalLevels(uint32_t camera, uint8_t backup, uint32_t tableType,
                            std::span<const uint8_t> levels);
    uint8_t GetCalResults(uint32_t word, uint8_t byte, const char* fileName);
    uint8_t WRunMtrTest(std::span<const uint8_t> record, std::span<uint8_t> out);
    uint8_t GetWRevision(bool openFlag, bool extra);
    uint8_t SetWCameraLevels(std::span<const uint8_t> record);
    TcResult GetMachineStatistics(std::span<uint8_t> out);
    uint8_t SetMachineStatistics(std::span<const uint8_t> in);
    uint8_t GetMachineStatus(MachineStatus& status);
    uint8_t SetUserLEDs(uint32_t pattern, uint8_t userLeds, bool force);
    uint8_t ConfigureMachine();
    uint8_t CompensateSensors();
    uint8_t GoReadyToProcess();
    uint8_t RunMotors(uint32_t mode1, uint32_t mode2);
    uint8_t GetMachineCapabilities();
    uint8_t SendImageSetup();
    uint8_t SendReaderSetup();
    uint8_t SendEndorserSetup();
    uint8_t SendCalibrate(uint32_t side);
    bool GetEndorserInfo(EndorserCartridgeInfo& info);
    uint8_t WriteEndorserMemory(uint8_t byteAddress, uint8_t bit);
    TcResult GetTrackAppStats(std::span<uint8_t> out);
    bool SetTrackAppStats(std::span<const uint8_t> in);
    uint8_t SendEndorserNoseBlow(uint8_t lines);
    uint8_t StoreDblDocCalResults(uint8_t a, uint8_t b);
    uint8_t SetupWRawScanline(uint32_t side, uint8_t planes);
    uint8_t GetWRawScanline(uint8_t byte, uint16_t length, std::span<uint8_t> buffer);
    uint8_t GetWCalLevels(uint32_t camera, uint8_t backup, uint32_t tableType,
                          std::span<uint8_t> buffer);
    uint8_t DisableWNormalization();
    uint8_t GetTebRevision();
    uint8_t RetrieveNVMAppData();
    uint8_t StoreNVMAppData();
    TcResult CheckForDocumentAtImagers();
    uint8_t GetDeviceFeatures();
    uint8_t GetDeviceParameters(std::span<uint8_t> out);
    uint8_t StoreDeviceParameters(std::span<const uint8_t> in);
    uint8_t RunMotorsTimed();

    uint8_t UpdateInkLevelMarks();
    uint8_t WriteInkLevelMark(uint32_t position);
    void CheckInkWarning();
    void EnterIdle();
    void ReportFlowStopped();
    void ReportHopperEmpty();

    // ---- Statistics and bookkeeping --------------------------------------------
    void LoadAppStats();
    void SaveAppStats();
    void PublishStatistics();
    // Empty last good code lines at the status monitor (lines 1 to 3, both pocket kinds).
    void clearLastGoodCodelines();
    // A completed document's code lines to the status monitor.
    void publishCodelines(const TrackDocumentRecord& record);
    // A completed document's statistics to the statistics client.
    void HexwicksPushItemStats(const TrackDocumentRecord& record);
    void CountExceptionStatistics(uint32_t code);
    void CountIncompleteDocument(uint32_t status);
    void UpdateInkCartridge(const EndorserCartridgeInfo* info);
    void LogEndorserCartridge(uint32_t number, const EndorserCartridgeInfo& info, uint32_t dots,
                              int entryType, uint32_t previousDots);
    void ReadNvmBlock();
    void WriteNvmBlock();

    // ---- Document completion (w_controller_completion.cpp) ----------------------
    // Starts the three completion threads through the registry.
    bool CreateDocumentThreads(ManagerThreads* threads);
    uint32_t t_WaitFrontImageAvailableThread();
    uint32_t t_WaitAllImagesAvailableThread();
    uint32_t t_WaitDocumentCompleteThread();
    // One pass of each thread's walk (the threads run them on every wake).
    void FrontImageWalk();
    void AllImagesWalk();
    void DocumentCompleteStep();
    bool SendImageComplete(char side, TrackDocumentRecord& record);
    // The alternate renditions of front images 1 and 2 rebuilt with the
    // document's regions of interest from the saved front image.
    void ProcessRegionsOfInterest(TrackDocumentRecord& record);
    void FreeImageMemory(TrackDocumentRecord& record);
    // Whether the current settings turn flip/rotate on (needs the image library).
    bool flipRotateEnabled() const;
    // Frees every item of the queues the completion polls (the flip/rotate
    // items and the saved fronts), each under the lock the image threads
    // write it under.
    void drainPolledImageQueues();
    // The document's code-line check items: decides whether it was fed
    // reversed or turned and then rebuilds both sides' renditions. Under
    // DocumentListLock.
    void ProcessFlipRotate(TrackDocumentRecord& record);
    // The oldest item of a flip/rotate queue when it is the document's; items
    // of documents no longer in the list are freed on the way, one of a later
    // document is left for it. Under DocumentListLock and the flip/rotate lock.
    const uint8_t* flipRotateItem(BufQueId queue, const TrackDocumentRecord& record);
    void StoreDocumentImages(TrackDocumentRecord& record, const ApplicationSettings& settings);
    // Whether the completion keeps the images for storage (OUTPUTTYPE not 0).
    std::atomic<bool> ImageBuffersKeptForStorage{false};

    // ---- Paths -----------------------------------------------------------------
    std::string deviceIni() const;      // write root "\BIN\Device.ini"
    std::string binFile(const char* name) const;  // runtime root "\bin\" + name

    // ---- State machine ---------------------------------------------------------
    // Clears the state words, creates the method and exception semaphores and
    // opens the attach and detach events; with threads, starts
    // StateMachineThread there. False when something could not be made.
    bool CreateStateMachineThread(ManagerThreads* threads);
    // The thread's body: runs the handlers until the shutdown event is set.
    uint32_t StateMachineThread();
    void RunStateMachine();
    // Calls the handler of the current state once; false once shutdown is seen.
    bool RunCurrentState();
    void TransitionState(uint32_t state);
    void HandleSetLed();
    // The state handlers.
    void st_tc_PoweredOff();
    void st_tc_PoweringUp();
    void st_tc_PoweringOff();
    void st_tc_Idle();
    void st_tc_Mtr();
    void st_tc_GoingIdle();
    void st_tc_GettingReady();
    void st_tc_Ready();
    void st_tc_TrackSettleDown();
    void st_tc_WaitTrackClear();
    void st_tc_Exception();
    void st_tc_ExceptionComplete();
    void st_tc_TrackDisconnected();
    void st_tc_TrackConnected();
    void st_tc_WaitTrkDisconnected();
    // The waits for an empty entry to be filled (22, 24, 25).
    void st_tc_WaitHopperNotEmpty();
    void st_tc_WaitIdCardNotEmpty();
    void st_tc_WaitHopperOrIdCardNotEmpty();
    // The flow: make-ready-to-flow, the start waits, feeding, reading and
    // processing (w_controller_flow_states.cpp).
    void st_tc_MakeReadyToFlow();
    void st_tc_MakeReadyToFlowHopperEmpty();
    void st_tc_WaitStartStopButton();
    void st_tc_StartingToFeed();
    void st_tc_Feeding();
    void st_tc_WaitNextDocFed();
    void st_tc_ReadingWait();  // 15 to 17
    void st_tc_ReadComplete();
    void st_tc_WaitDocAcceptProcess();
    void st_tc_WaitDocComplete();
    void st_tc_WaitHopperEmpty();
    void st_tc_WaitResumeFeeding();
    void st_tc_WaitHopperNotEmptyOrIdCardEmpty();
    // A state without a handler of its own: waits for what ends any state.
    void st_tc_NotHandled();
    // The fitted configuration from the kept replies; written to the runtime
    // "HVE\QuindleCfg.ini".
    FittedInputs fittedInputs() const;
    void BuildFittedConfiguration();
    bool WriteFittedConfiguration();
    std::string fittedConfigurationFile() const;
    // Stops the state machine's waits and the device's transfers (shutdown).
    void stopStateMachine();
    bool stateMachineStopped() const { return stateMachineStopped_.load(); }
    const TrackedThreadInfo& stateMachineThread() const { return stateThread_; }

    // True once an operation ended on the shutdown event.
    bool shutdownSeen() const { return shutdownSeen_.load(); }

    // Requested devices of the current flow (set at every M_READYTOPROCESS).
    std::atomic<uint32_t> m_RequestedDevices{0};
    std::atomic<bool> m_bCode7Requested{false};

    // ---- Members shared by the controller's threads ---------------------------------
    uint32_t m_SorterId = 0;
    std::atomic<uint32_t> m_SorterState{SORTER_DISCONNECTED};
    std::atomic<uint8_t> m_bConnected{0};
    char m_SerialNumber[28] = {};

    std::atomic<uint32_t> m_CurrentDocIdFed{0};  // traced by the completion threads
    uint32_t m_DocIdBeingRead = 0;
    uint32_t m_DocsInFlight = 0;
    uint32_t m_DocsFedCount = 0;
    uint32_t m_DocsFedAtLastClear = 0;
    uint16_t m_DocsFedSinceHopperEmpty = 0;
    uint32_t m_LastReadSequenceNumber = 0;
    uint32_t m_EndorserSequenceNumber = 0;

    uint32_t m_FlowType = 0;
    uint8_t m_bFlowStopPending = 0;
    uint32_t m_FlowStopReason = 0;
    std::atomic<uint8_t> m_bStopRequested{0}, m_bStopAfterDocument{0};
    uint8_t m_bResumeRequested = 0;
    uint8_t m_bButtonStop = 0;
    std::atomic<uint8_t> m_bAutoFeedBlocked{0};  // also set by the completion threads
    uint8_t m_bMotorsRunning = 0, m_bTrackRunning = 0, m_bReaderSetUp = 0;
    uint8_t m_bOverlappedFeeding = 0, m_bMicrByOcr = 0;
    uint8_t m_bUseHopper = 1, m_bUseIdCardEntry = 0, m_bFeedingFromIdCard = 0;
    uint32_t m_LastProcessDocTick = 0, m_ResumeTick = 0;
    std::atomic<uint8_t> m_bTrackNotClear{0};
    uint8_t m_bSensorsCompensated = 0;
    std::atomic<uint8_t> m_bExceptionPending{0};
    std::atomic<uint8_t> m_bReceiptActive{0};  // read by the method handling's receipt mode
    std::array<uint8_t, 2> m_OcrReaderModes{};  // the reader set-up's two OCR entries

    // Kept by the response thread from the scanner's status events, read by
    // the state handlers.
    std::atomic<uint8_t> m_bDocsInHopper{0}, m_bHopperEmpty{1}, m_bIdCardPresent{0};
    std::atomic<uint8_t> m_FeederExitByte{0};  // machine status byte 0, kept with the ready status
    std::atomic<uint8_t> m_bPocketedSeen{0};
    std::atomic<uint32_t> m_LastPocketedDocId{0};
    uint32_t m_StopTick = 0;  // with m_ResumeTick: the pause before the next document
    uint8_t m_bPredefinedEndorsementDownloaded = 0;
    // The process-document copy's endorsement the one-document-ahead
    // endorsement builds, and the rear position of the receipt being printed.
    zqlink::EndorsementParams m_ProcessDocEndorsement{};
    int16_t m_ReceiptEndorsePosition = 0;
    std::array<uint32_t, 4> m_LastPrintTime{};
    uint8_t m_bPrintedSinceNoseBlow = 0;
    int64_t m_LastSequenceStartWritten = -1;  // the last start written to "SeqNum.ini"
    uint8_t m_MachineType = 0;
    uint8_t m_StackerPockets = 0;  // from the capabilities at power-up
    std::array<uint8_t, 99> m_Capabilities{};  // reply 7 to 105 of TC_GET_MACHINE_CAPABILITIES
    std::array<uint8_t, 256> m_Features{};
    // Reply 7 to 13 of TC_GET_REVISION: the program's major, minor and patch
    // level, its date (three bytes), the initialisation result.
    std::array<uint8_t, 7> m_TrackRevision{};
    static constexpr std::size_t kRevisionMajor = 0, kRevisionMinor = 1, kRevisionPatch = 2;
    uint16_t m_TrackBuildWord = 0;
    std::array<uint8_t, 7> m_TebRevision{};
    std::array<uint8_t, 3> m_CompensationBytes{};
    std::array<uint8_t, 5> m_ReadyBytes{};  // reply 7, 8, 9, 13, 14 of GoReadyToProcess
    std::array<uint8_t, 2> m_SensorBytes{};
    std::array<uint32_t, 16> m_LogoStatus{};
    uint32_t m_PageLogoStatus = 0;
    uint32_t m_MotorMode1 = 0, m_MotorMode2 = 0;
    uint8_t m_bFast = 0;  // kept by ConfigureMachine for RunMotorsTimed
    uint8_t m_bNoCartridge = 0;
    uint8_t m_bInkWarning = 0;
    uint32_t m_NoseBlowDots = 0;
    uint8_t m_bFirstEndorsingFlow = 1;
    std::array<uint32_t, 4> m_NoseBlowTime{};  // tick of each line's last nose blow, 0 never
    uint32_t m_NoseBlowSerial = 0;             // the cartridge those times belong to
    uint32_t m_PrimedLinesMask = 0;
    uint8_t m_bForcedPrimePending = 0;

    uint32_t m_LedPattern = 0;
    uint8_t m_UserLeds = 0;

    std::atomic<uint32_t> m_State{0};
    uint32_t m_PendingState = 0;
    uint32_t m_RememberedState = 0, m_StateAfterClear = 0, m_ReceiptReturnState = 0;
    std::atomic<uint8_t> ReplayingStates{0};
    uint8_t m_bNormalisation = 1;  // cleared by MTR
    uint8_t m_bCalibrationExceptionPending = 0;
    uint8_t m_bDdocCalibrationEnabled = 0, m_bDdocCalibrationPending = 0;
    std::atomic<uint8_t> m_bButtonPressed{0};
    uint8_t m_bTebBoardExpected = 0;
    uint32_t m_EndorserSequenceLimit = 0xFFFFFFFFu;
    uint32_t m_EndorserSequenceStart = 0, m_EndorserSequenceIncrement = 0;
    std::tm m_EndorseDate{};
    uint8_t m_HopperCapacity = 0;
    uint32_t m_ImageModuleType = 0;
    uint8_t m_MaxDocsPerMinute = 0;
    int8_t m_UvFront = 0, m_UvRear = 0, m_IrFront = 0, m_IrRear = 0;
    uint8_t m_FullHeightOcr = 0, m_Grey300Dpi = 0;
    FittedConfiguration m_FittedConfiguration{};

    FlowParameters m_FlowParameters;
    std::atomic<uint32_t> m_DocsInTransport{0};
    DdocCalibration m_DdocCalibration;
    std::array<uint8_t, 2> m_DdocThresholds{0xFF, 0xFF};
    int32_t m_DdocAlgorithm = 0;

    // Statistics.
    CAppStatistics m_Statistics;
    uint8_t m_bStatsPushEnabled = 0;
    uint8_t m_bStatsClientLoaded = 0;
    uint8_t m_bInkChangedToday = 0, m_bInkEmptyToday = 0, m_bNewCartridge = 0;
    uint32_t m_NewCartridgeSerial = 0;
    uint32_t m_CartridgeCapacity = 0;
    EndorserCartridgeInfo m_CartridgeInfo{};  // the last information read

    // The NVM copies the handlers work on.
    std::array<uint8_t, kNvmMethodBytes> m_NvmReadCopy{};
    std::array<uint8_t, kNvmMethodBytes> m_NvmWriteCopy{};

    // Locks.
    mutable platform::CriticalSection DocumentListLock;
    platform::CriticalSection CommandLock;
    mutable platform::CriticalSection ExceptionLock;
    platform::CriticalSection ButtonLock, TrackClearLock, EntryStatusLock, FeedCountLock;
    platform::CriticalSection FlushLock, CartridgeLock, ErrorLogLock;

    const platform::Handle& object(ControllerObject which) const {
        return objects_[static_cast<std::size_t>(which)];
    }

private:
    // One track command: the command record is filled by fill, the reply
    // handed to take; both run under CommandLock. roundMs and onRound let a
    // long command keep the application informed.
    TcResult transact(TcId id, const std::function<void(uint8_t* item, std::size_t size)>& fill,
                      const std::function<void(const uint8_t* reply, std::size_t size)>& take,
                      uint32_t roundMs = platform::kInfinite,
                      const std::function<void()>& onRound = {});
    // Traces a failure in the house form and raises result 2 as an exception.
    void reportFailure(const char* prefix, const char* name, const TcResult& result,
                       bool buildException = true);
    uint8_t simpleCommand(TcId id, const char* name,
                          const std::function<void(uint8_t*, std::size_t)>& fill = {});
    ControllerPeers& peers() { return *peers_; }
    void traceText(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void traceEvent(int id, uint32_t d1 = 0, uint32_t d2 = 0, uint32_t d3 = 0) const;
    void snapshot(ApplicationSettings& settings) const;
    void setLedsForFlow(uint32_t pattern);
    void sleep(uint32_t ms) const;
    // As sleep, but a shutdown ends the pause early: for pauses after which
    // the state machine only goes on, so that a close need not wait them out.
    void sleepUnlessShutdown(uint32_t ms) const;

    // State machine helpers.
    enum class WakeKind : uint8_t {
        Exception, AppGone, Detach, TebDetach, Attach, TebAttach, Method, ResetStats, Button,
        Object, Shutdown, Timeout, Failed,
    };
    struct WakeSlot {
        WakeKind kind;
        int method = 0;  // Method: its id
        const platform::Handle* handle = nullptr;
    };
    struct Wake {
        WakeKind kind;
        int method = 0;
        const platform::Handle* handle = nullptr;
    };
    Wake waitWake(std::vector<WakeSlot> slots, uint32_t timeoutMs);
    WakeSlot methodSlot(int id) const { return {WakeKind::Method, id, &methodSemaphore(id)}; }
    // The standard wake-ups shared by the handlers; true when handled.
    bool standardWake(const Wake& wake);
    void appGone();
    void raiseDetach(uint32_t code);
    // A track or board detach, when it is real, raised and its exception path
    // taken at once.
    void takeDetachAtOnce(WakeKind kind);
    // Traces a press of the start/stop button and clears its flag.
    void takeButtonPress();
    // Flow helpers (w_controller_flow_states.cpp).
    void startOfFlow();
    uint32_t readingState() const;
    void reportEmptyHopper(uint32_t pending);
    // Raises an exception of the flow with its pending state (33 during a
    // replay) and moves to TRACK_SETTLE_DOWN.
    void raiseFlowStop(uint32_t code, uint32_t device, uint32_t type, uint32_t pending);
    // The length check of the document just fed; false when it is not listed.
    bool checkFedDocument();
    // Completeness and the read-complete event of m_DocIdBeingRead; the next
    // state, or 0 to stay.
    // Step 7 of the read complete: the document's regions of interest from
    // the alternate-threshold document list, by its magnetic code line.
    void LookUpAltThresholdRegions(TrackDocumentRecord& record, std::size_t magneticSlot);
    uint32_t readCompleteStep();
    // The last M_PROCESSDOC copy for the oldest document awaiting processing;
    // false when the copy answers another document and was dropped.
    bool processDocument();
    uint32_t nextStateAfterProcessing();
    bool entryEmpty() const;
    // The body shared by the entry waits; state is 22, 24 or 25.
    void waitEntryNotEmpty(uint32_t state);
    // Raises an operator exception of the flow waits (device 1, type 5) with
    // pending := 11 and takes the exception path at once.
    void raiseEntryException(uint32_t code);
    bool trackDetached();
    bool boardDetached();
    bool shutdownSet() const;
    void stateSleep(uint32_t ms) const;
    // Waits ms, or less when the stop or the shutdown event is set.
    void pauseUntilShutdown(uint32_t ms) const;
    void pauseDocumentData();
    void setLedPattern(uint32_t pattern);
    bool operatorCode(uint32_t code) const;
    void restartMotors();
    bool powerUpAttempt();
    void sendIdOnlyEvent(uint32_t id);
    void sendConnected();
    void sendPoweredUp();
    platform::Handle createResetStatsEvent(const char* handler);
    void resetStatistics();
    ControllerConnection& connection() { return *connection_; }
    uint32_t exceptionCode() const {
        uint32_t type, device, code;
        GetException(type, device, code);
        return code;
    }
    void writeDdocValues();
    // Receipt print helpers (w_controller_receipt.cpp).
    struct ReceiptJob {
        std::vector<uint8_t> image;
        std::function<void(uint32_t)> done;
    };
    void setReceiptActive(bool active);
    // The M_RECEIPTPRINT wake of the states that accept it: the print is
    // taken, its picture prepared and the hopper waits begin.
    void acceptReceiptPrint(uint32_t returnState, bool prepareTrack);
    // Gives the requester its outcome (once) without leaving the state.
    void answerReceipt(uint32_t outcome);
    // The outcome of a receipt state: answered, console text, receipt mode
    // ended, back to the state that accepted the print.
    void ReportReceiptOutcome(uint32_t outcome, const char* text);
    // A print that left the receipt and exception states unanswered gets its
    // outcome here (run before every handler).
    void settleReceiptPrint();
    // The receipt states' exception and track-detach wakes; true when handled.
    bool receiptSharedWake(const Wake& wake);
    // Leaves a receipt state for TRACK_SETTLE_DOWN, to come back to the
    // state that accepted the print.
    void receiptSettleDown();
    void receiptTimedOut();
    // The print a taken copy of method 48 names, if it is still kept.
    std::optional<ReceiptJob> takeReceiptJob(const std::vector<uint8_t>& copy);
    // Prints posted and not yet taken, by their number (under copiesLock_).
    std::map<uint32_t, ReceiptJob> receiptJobs_;
    uint32_t nextReceiptNumber_ = 1;
    // The print being run (state-machine thread): its request, its image (none
    // when the request named none) and whether its requester still waits.
    ReceiptPrintRequest receiptRequest_{};
    std::optional<ReceiptJob> receipt_;
    bool receiptAnswerPending_ = false;
    std::vector<uint8_t> lastCopy_;  // the copy of the method that woke the last wait
    bool acceptReceived_ = false;    // M_ACCEPT taken for the document processed next
    // The controller's own M_PROCESSDOC copies for auto-outsorted documents.
    std::vector<std::vector<uint8_t>> ownProcessCopies_;
    // The completion threads' time-outs, set by flowInit.
    std::atomic<uint32_t> noImageTimeoutMs_{5000}, noPocketTimeoutMs_{3000};
    std::array<TrackedThreadInfo, 3> documentThreads_;

    ControllerContext context_;
    ControllerPeers silentPeers_;
    platform::Handle evtDeviceAttach_, evtDeviceDetach_, evtTebAttach_, evtTebDetach_;
    platform::Handle stopEvent_;  // set by stopStateMachine
    std::atomic<bool> stateMachineStopped_{false};
    TrackedThreadInfo stateThread_;
    TrackedThreadInfo responseThread_;
    std::atomic<bool> m_bResponseThreadRun{true};
    ManagerThreads* responseThreads_ = nullptr;  // the registry that started it (borrowed)
    bool responseStopped_ = false;               // stopped by TRACK_DISCONNECTED
    platform::Handle responseWake_;  // set by stopResponseThread
    EndorserRenderer endorserRenderer_;
    ImageAllocator imageAllocator_;
    ImageProcessing* imaging_ = nullptr;
    std::function<int32_t()> frontUvSetting_;
    ControllerPeers* peers_;
    AttachedConnection attachedConnection_;
    ControllerConnection* connection_;
    std::atomic<bool> shutdownSeen_{false};

    std::array<platform::Handle, kControllerObjectCount> objects_;
    platform::Handle semException_;
    std::array<platform::Handle, kMethodCount> methodSemaphores_;

    // Method copies, oldest first, per method id.
    mutable std::mutex copiesLock_;
    std::array<std::deque<std::vector<uint8_t>>, kMethodCount> copies_;

    // Exception record.
    uint32_t ExceptionType_ = 0, ExceptionDevice_ = 0, Exception_ = 0;
    bool exceptionIsStorage_ = false;
    // Storage exceptions found under DocumentListLock, raised after it.
    struct PendingStorageException {
        uint32_t code, device, din;
    };
    std::vector<PendingStorageException> pendingStorageExceptions_;

    std::list<TrackDocumentRecord> m_DocumentList;
    std::array<TrackDocumentRecord, kMaxDocId> m_ProcessedDocs{};
    uint16_t processedNext_ = 0;
    bool processedWrapped_ = false;
};

}  // namespace kvmgr
