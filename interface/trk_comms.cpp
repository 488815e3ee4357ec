/*
 * Connects the application to the device manager through named shared memory and events.
 * ConnectToTrack opens what the manager has created, publishes the properties block and starts a
 * thread that waits for events and runs the dispatcher; getNextEvent copies one event record out
 * of its ring. In the other direction sendMethodToTrk lets ClientStateMachine accept or refuse a
 * method, writes it into the method ring and signals the manager. The state machine and the trace
 * file have locks of their own, and methodLock_ keeps method writers in line. Image rings are
 * attached separately by ConnectToOIM and read through ImageAddress.
 */
#include "interface/trk_comms.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interface/common/thread_manager.h"
#include "interface/link/link_ids.h"
#include "interface/link/link_objects.h"
#include "interface/link/link_ring.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/settings_store.h"
#include "platform/threads.h"
#include "platform/timing.h"

using namespace zqlink;

namespace {

// States are single bits, so a set of legal states is an OR of them and one AND tells whether the
// current state belongs to it.
constexpr uint32_t kProcessingStates =
    kClientReadyToProcess | kClientFlowing | kClientReadComplete | kClientRemoveFromView2 |
    kClientGettingCodeLineImage;
constexpr uint32_t kAuxiliaryStates = kClientIdle | kClientReadying | kClientGoingIdle | kProcessingStates;

// What a method needs beyond its legal states.
enum class MethodRule : uint8_t {
    None,
    // Both document counts go back to zero, so a read left over from the last run cannot be
    // accepted in the next one.
    ResetCounters,       // M_READYTOPROCESS
    AcceptReadComplete,  // M_ACCEPT: one read-complete count becomes an accepted one
    RejectReadComplete,  // M_DOCREJECT
    ProcessAccepted,     // M_PROCESSDOC
    // Needs an outstanding read-complete but does not use it up.
    NeedsReadComplete,   // M_GETCLI
    MtrEnter,            // new state depends on the current one
    MtrExit,
};

// One row is found by using the method id as the index. The new state is applied only after the
// rule has passed, and the two MTR rules replace it with one that depends on the current state.
struct MethodRow {
    uint32_t legalStates;  // 0: never legal
    uint32_t newState;     // 0: no change
    MethodRule rule;
};

// Legality of each method id 0-51 in the client states, and the state it moves to.
constexpr MethodRow kMethodRows[] = {
    /*  0 (none)                    */ {0, 0, MethodRule::None},
    /*  1 M_POWERUP                 */ {kClientPoweredOff, kClientPoweringUp, MethodRule::None},
    /*  2 M_POWERDOWN               */ {kClientIdle, kClientPoweringDown, MethodRule::None},
    /*  3 M_READYTOPROCESS          */ {kClientIdle, kClientReadying, MethodRule::ResetCounters},
    /*  4 M_IDLE                    */ {kClientReadyToProcess, kClientGoingIdle, MethodRule::None},
    /*  5 M_SLEWMICROFILM           */ {kProcessingStates, 0, MethodRule::None},
    /*  6 M_HORIZONTALANNOTATE      */ {kProcessingStates, 0, MethodRule::None},
    /*  7 M_VERTICALANNOTATE        */ {kProcessingStates, 0, MethodRule::None},
    /*  8 M_IMAGEENDOFFILE          */ {kClientReadyToProcess, 0, MethodRule::None},
    /*  9 M_STARTFLOW               */ {kClientReadyToProcess, kClientFlowing, MethodRule::None},
    /* 10 M_STOPFLOW                */ {kProcessingStates, 0, MethodRule::None},
    /* 11 M_ACCEPT                  */ {kClientReadComplete, kClientReadComplete, MethodRule::AcceptReadComplete},
    /* 12 M_DOCREJECT               */ {kClientReadComplete, kClientRemoveFromView2, MethodRule::RejectReadComplete},
    /* 13 M_PROCESSDOC              */ {kProcessingStates, 0, MethodRule::ProcessAccepted},
    /* 14 M_DOCCOMPLETEACK          */ {kClientGoingIdle | kProcessingStates, 0, MethodRule::None},
    /* 15 M_RESUME                  */ {kProcessingStates, 0, MethodRule::None},
    /* 16 M_RECOVER                 */ {kClientIdle, kClientRecovering, MethodRule::None},
    /* 17 M_GETFILMLENGTH           */ {kProcessingStates, 0, MethodRule::None},
    /* 18 M_MTRENTER                */ {kClientPoweredOff | kClientIdle, 0, MethodRule::MtrEnter},
    /* 19 M_MTREXIT                 */ {kClientMtrTcpMode | kClientMtr, 0, MethodRule::MtrExit},
    /* 20 M_MTRSEND                 */ {kClientMtrTcpMode | kClientMtr, 0, MethodRule::None},
    /* 21 M_PRINTLINE               */ {kAuxiliaryStates, 0, MethodRule::None},
    /* 22 M_GETCLI                  */ {kClientReadComplete, kClientGettingCodeLineImage, MethodRule::NeedsReadComplete},
    /* 23 M_MERGEFEED               */ {kProcessingStates, 0, MethodRule::None},
    /* 24 M_REPASSVERIFY            */ {kClientGoingIdle | kProcessingStates, 0, MethodRule::None},
    /* 25 M_MAKEREADYTOFLOW         */ {kClientReadyToProcess, kClientMakeReadyToFlow, MethodRule::None},
    /* 26 M_MAKEREADYTOFLOWTERMINATE*/ {kClientMakeReadyToFlow, 0, MethodRule::None},
    /* 27 M_STKRESETPOCKETS         */ {kProcessingStates, 0, MethodRule::None},
    /* 28 M_DISPLAYLINE             */ {kAuxiliaryStates, 0, MethodRule::None},
    /* 29 M_READSTART               */ {kProcessingStates, 0, MethodRule::None},
    /* 30 M_EXCEPTSTART             */ {kProcessingStates, 0, MethodRule::None},
    /* 31 M_PLAYSOUND               */ {kAuxiliaryStates, 0, MethodRule::None},
    /* 32 M_SETLED                  */ {kAuxiliaryStates, 0, MethodRule::None},
    /* 33 M_GETCONFIG               */ {kClientIdle, 0, MethodRule::None},
    /* 34 M_SETCONFIG               */ {kClientIdle, 0, MethodRule::None},
    /* 35 M_DUMPTRACE               */ {0, 0, MethodRule::None},
    /* 36 M_HEARTBEAT               */ {0, 0, MethodRule::None},
    /* 37 M_CHANGEPOCKET            */ {kProcessingStates, 0, MethodRule::None},
    /* 38 M_CHANGEENCODE            */ {kProcessingStates, 0, MethodRule::None},
    /* 39 M_SWITCHHOST              */ {0, 0, MethodRule::None},
    /* 40 M_RESETSTATS              */ {0, 0, MethodRule::None},
    /* 41 M_GETCONFIG2              */ {0, 0, MethodRule::None},
    /* 42 M_SETCONFIG2              */ {0, 0, MethodRule::None},
    /* 43 M_READAPPNVM              */ {0, 0, MethodRule::None},
    /* 44 M_WRITEAPPNVM             */ {0, 0, MethodRule::None},
    /* 45 M_RESETSTAT               */ {0, 0, MethodRule::None},
    /* 46 M_MTRCOMMANDBINARY        */ {kClientMtr, 0, MethodRule::None},
    /* 47 M_CLEARTRACK              */ {kProcessingStates, 0, MethodRule::None},
    /* 48 M_RECEIPTPRINT            */ {kProcessingStates, 0, MethodRule::None},
    /* 49 M_READNVMBLOCK            */ {kClientIdle | kClientReadyToProcess, 0, MethodRule::None},
    /* 50 M_WRITENVMBLOCK           */ {kClientIdle | kClientReadyToProcess, 0, MethodRule::None},
    /* 51 M_END                     */ {0, 0, MethodRule::None},
};
// Rows are found by position, so a missing or extra row would give the later ids the rules of
// their neighbours.
static_assert(std::size(kMethodRows) == 52);

// The state each event id 0-48 moves the client to (0: no change). Events 12,
// 21 and 22 have extra rules in StateForEvent.
constexpr uint32_t kEventStates[49] = {
    /* 0 */ 0, 0, kClientIdle, kClientPoweredOff, 0, kClientReadyToProcess, kClientIdle,
    /* 7 */ kClientReadyToProcess, kClientReadyToProcess, kClientMachineDead, kClientReadyToProcess,
    /* 11 */ kClientFlowing, kClientReadComplete, 0, kClientException, kClientExceptionComplete,
    /* 16 */ 0, 0, 0, kClientIdle, 0, kClientMtr, kClientIdle, 0, kClientReadComplete,
    /* 25 */ kClientReadyToProcess, 0, kClientReadyToProcess,
};

// Takes the method name first and the state name second.
constexpr const char* kIllegalInState = "%s method illegal during state %s";
constexpr const char* kNoReadComplete = "%s method illegal when no outstanding Read Complete Events";

// Past this the trace file becomes "ZQOcxOld.txt".
constexpr off_t kTraceFileLimitBytes = 1000000;
// Also the buffer size in TraceF, so longer text is cut.
constexpr size_t kTraceLineMax = 2048;

// A full method ring is waited out in rounds of kMethodRingFullPollMs; past
// this bound the manager is taken as gone and the method is not sent.
constexpr uint32_t kMethodRingFullLimitMs = 30000;

// Registry keys looked at, in order, for the image-storage path.
constexpr const char* kStorageKeys[] = {
    "SOFTWARE\\MIREVALE\\Quindle",
    "SOFTWARE\\MIREVALE\\ZQIMAGING",
    "SOFTWARE\\MIREVALE\\Trivo Imaging",
};

// Counts the terminating null, so paths are cut to 259 characters.
constexpr size_t kTrkMaxPath = 260;

// Cuts text that does not fit and always ends it with a null: "PoweredUp" in a field of 8 bytes
// becomes "Powered". The size must be at least 1, and bytes after the null are left as they were.
void copyText(char* target, size_t size, std::string_view text) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(target, text.data(), n);
    target[n] = '\0';
}

// A variable that is not set comes back as an empty string, the same as one that is set but empty.
std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value).substr(0, kTrkMaxPath - 1) : std::string();
}

// The configuration base and short name of each device type.
struct DeviceTypeRow {
    const char* environment;  // null: the write folder of the open
    const char* shortName;
};

DeviceTypeRow deviceTypeRow(uint32_t type) {
    switch (type) {
        case 1: return {"ZQ71TRKBASE", "ZQ71"};
        case 2:
        case 3: return {"ZQ8TRKBASE", "ZQ820"};
        case 4:
        case 5: return {"ZQ4X40TRKBASE", "ZQ4X40"};
        case 6: return {"VMTRKBASE", "VMRL"};
        case 7: return {nullptr, "Quindle"};
        case 8: return {nullptr, "DeridezOdarud"};
        case 9: return {"KVPELLINTRKBASE", "QuindlePellin"};
        default: return {"", ""};
    }
}

// The first key that exists decides, even when it has no drive letter; later keys are then not
// tried. Drive "D" with path "\Images" gives "D:\Images", and a missing path gives "D:".
std::string imageStoragePath() {
    for (const char* key : kStorageKeys) {
        if (!platform::settings::keyExists(key)) continue;
        std::string drive;
        if (platform::settings::queryString(key, "DriveLetter", drive) != 0) return {};
        std::string path;
        if (platform::settings::queryString(key, "StoragePathName", path) != 0) path.clear();
        return drive + ":" + path;
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Client state machine
// ---------------------------------------------------------------------------

uint32_t ClientStateMachine::State() const {
    std::lock_guard<std::mutex> lock(lock_);
    return state_;
}

// Documents read but neither accepted nor rejected yet: raised by E_DOCREADCOMPLETE, lowered by
// M_ACCEPT and M_DOCREJECT.
uint32_t ClientStateMachine::ReadCompletePending() const {
    std::lock_guard<std::mutex> lock(lock_);
    return readCompletePending_;
}

// Documents accepted but not yet processed: raised by M_ACCEPT, lowered by M_PROCESSDOC.
uint32_t ClientStateMachine::AcceptedPending() const {
    std::lock_guard<std::mutex> lock(lock_);
    return acceptedPending_;
}

void ClientStateMachine::Reset() {
    std::lock_guard<std::mutex> lock(lock_);
    state_ = kClientPoweredOff;
    readCompletePending_ = 0;
    acceptedPending_ = 0;
}

// Sets the state without a legality check and without calling the sink; the caller gets the track
// code as the result.
int32_t ClientStateMachine::SetState(uint32_t state) {
    std::lock_guard<std::mutex> lock(lock_);
    return setStateLocked(state);
}

// The caller must hold lock_, which is not recursive.
int32_t ClientStateMachine::setStateLocked(uint32_t state) {
    // An exception is shown but never stored, so its completion brings the
    // track state back to what it was before.
    if (state == kClientException) return kTrackException;
    if (state == kClientExceptionComplete) return trackStateCode(state_);
    // After an exception while flowing, state_ is still kClientFlowing, so CheckMethod goes on
    // judging methods by that state.
    state_ = state;
    return trackStateCode(state);
}

int ClientStateMachine::resultForNewState(uint32_t newState, int32_t* trackState) {
    *trackState = kTrackNoCode;
    // A move to the current state counts as no move, so the sink stays quiet. M_ACCEPT ends here,
    // since its row names the read-complete state both as legal and as new.
    if (newState == 0 || newState == state_) return kLegal;
    *trackState = setStateLocked(newState);
    // Runs with lock_ held, so the sink must not call back into this object. Codes of zero or
    // below are not passed on.
    if (*trackState > 0 && sink_) sink_(*trackState);
    return kLegalMoved;
}

void ClientStateMachine::SetTrackStateSink(std::function<void(int32_t)> sink) {
    std::lock_guard<std::mutex> lock(lock_);
    sink_ = std::move(sink);
}

// Decides whether a method may be sent and moves the state in the same locked step. Because this
// happens before the record is written, an event that answers the method finds the state already
// moved. On refusal the state and both counts stay as they were, and the message says why.
int ClientStateMachine::CheckMethod(int methodId, char* message, size_t messageSize, int32_t* trackState) {
    *trackState = kTrackNoCode;
    if (message && messageSize) message[0] = '\0';
    const std::string name(isMethodId(methodId) ? methodName(methodId) : std::string_view(" "));

    std::lock_guard<std::mutex> lock(lock_);
    // Ids outside the table get a row without legal states, so they are refused like any other
    // illegal method and never used as an index.
    const MethodRow row = methodId >= 0 && methodId < static_cast<int>(std::size(kMethodRows))
                              ? kMethodRows[methodId]
                              : MethodRow{0, 0, MethodRule::None};
    if ((row.legalStates & state_) == 0) {
        if (message) std::snprintf(message, messageSize, kIllegalInState, name.c_str(),
                                   std::string(clientStateName(state_)).c_str());
        return kIllegal;
    }

    uint32_t newState = row.newState;
    auto refuse = [&] {
        if (message) std::snprintf(message, messageSize, kNoReadComplete, name.c_str());
        return kIllegal;
    };
    // Traced with two documents read: pending 2, accepted 0. M_ACCEPT makes it 1 and 1,
    // M_DOCREJECT 0 and 1, M_PROCESSDOC 0 and 0; a further M_PROCESSDOC is refused. The test for
    // zero before each decrement keeps the unsigned counts from wrapping.
    switch (row.rule) {
        case MethodRule::None: break;
        case MethodRule::ResetCounters:
            readCompletePending_ = 0;
            acceptedPending_ = 0;
            break;
        case MethodRule::AcceptReadComplete:
            if (readCompletePending_ == 0) return refuse();
            --readCompletePending_;
            ++acceptedPending_;
            break;
        case MethodRule::RejectReadComplete:
            if (readCompletePending_ == 0) return refuse();
            --readCompletePending_;
            break;
        case MethodRule::ProcessAccepted:
            if (acceptedPending_ == 0) return refuse();
            --acceptedPending_;
            break;
        case MethodRule::NeedsReadComplete:
            // Not lowered here, as the document must still be accepted or rejected afterwards.
            if (readCompletePending_ == 0) return refuse();
            break;
        case MethodRule::MtrEnter:
            // The current state is remembered in the choice of mode, so that E_MTREXITED can later
            // tell whether to return to powered off or to idle.
            newState = state_ == kClientPoweredOff ? kClientMtrTcpMode : kClientMtr;
            break;
        case MethodRule::MtrExit:
            // In TCP mode the state stays until E_MTREXITED arrives and moves it to powered off;
            // from kClientMtr it goes to idle at once.
            newState = state_ == kClientMtrTcpMode ? kClientMtrTcpMode : kClientIdle;
            break;
    }
    return resultForNewState(newState, trackState);
}

// Applies an event the manager has sent. Unlike a method an event is not refused: an id outside
// the table, or one whose entry is 0, leaves the state alone and returns kLegal.
int ClientStateMachine::StateForEvent(int eventId, int32_t* trackState) {
    std::lock_guard<std::mutex> lock(lock_);
    *trackState = kTrackNoCode;
    if (eventId < 0 || eventId >= static_cast<int>(std::size(kEventStates))) return kLegal;
    uint32_t newState = kEventStates[eventId];
    // Counted apart from the state, because several documents can be outstanding while the state
    // holds a single value.
    if (eventId == E_DOCREADCOMPLETE) ++readCompletePending_;
    // The table entry leads to kClientMtr, which would lose the fact that the mode was entered
    // from powered off.
    if (eventId == E_MTRENTERED && state_ == kClientMtrTcpMode) newState = kClientMtrTcpMode;
    if (eventId == E_MTREXITED) newState = state_ == kClientMtrTcpMode ? kClientPoweredOff : kClientIdle;
    return resultForNewState(newState, trackState);
}

// ---------------------------------------------------------------------------
// Trace file
// ---------------------------------------------------------------------------

void ClientTrace::SetBase(const std::string& traceBase) {
    // A new base does not test access again; allowed_ keeps its value until TestAccess runs.
    std::lock_guard<std::mutex> lock(lock_);
    base_ = traceBase;
}

// Takes no lock itself, because TestAccess and Trace call it while holding lock_.
std::string ClientTrace::FilePath() const { return platform::resolvePath(base_ + "\\Traces\\ZQOcx.txt"); }

std::string ClientTrace::OldFilePath() const {
    return platform::resolvePath(base_ + "\\Traces\\ZQOcxOld.txt");
}

bool ClientTrace::TestAccess() {
    std::lock_guard<std::mutex> lock(lock_);
    allowed_ = false;
    if (base_.empty()) return false;
    // Tests by really opening for append, so a successful test leaves an empty file behind if
    // there was none.
    const int fd = ::open(FilePath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    allowed_ = true;
    return true;
}

void ClientTrace::Trace(const char* text) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!allowed_ || base_.empty()) return;

    const uint32_t now = platform::tickCount();
    // Numbers the lines written within one millisecond so their order stays visible. At tick 12345
    // the first line starts with 0012.34501 and the second with 0012.34502.
    if (now != lastMillisecond_) linesInMillisecond_ = 0;
    lastMillisecond_ = now;
    ++linesInMillisecond_;

    char line[kTraceLineMax];
    int length = std::snprintf(line, sizeof line - 2, "%08.3f%2.2d\t%s", now / 1000.0,
                               static_cast<int>(linesInMillisecond_), text ? text : "");
    if (length < 0) return;
    // snprintf returns the length the whole text would have had. A result of 3000 is brought back
    // to 2045, the index of the null, where the line end then goes.
    length = std::min(length, static_cast<int>(sizeof line) - 3);
    line[length++] = '\r';
    line[length++] = '\n';

    const std::string path = FilePath();
    // Opened anew for each line, so the first line after a rotation creates a fresh file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const ssize_t written = ::write(fd, line, static_cast<size_t>(length));
    (void)written;  // a lost trace line is not worth failing a method for
    struct stat info {};
    // Measured after the write, so the file can pass the limit by the last line.
    const bool rotate = ::fstat(fd, &info) == 0 && info.st_size > kTraceFileLimitBytes;
    ::close(fd);
    // Removes the previous old file first, so at most one old file is kept.
    if (rotate) {
        const std::string old = OldFilePath();
        ::unlink(old.c_str());
        ::rename(path.c_str(), old.c_str());
    }
}

// ---------------------------------------------------------------------------
// CTRKCOMMS
// ---------------------------------------------------------------------------

CTRKCOMMS::CTRKCOMMS() = default;

CTRKCOMMS::~CTRKCOMMS() {
    DisconnectFromOIM();
    DisconnectFromTrack();
}

ZqLinkBlock* CTRKCOMMS::LinkView() const { return static_cast<ZqLinkBlock*>(linkView_.data()); }

// Falls back to the substitute record when the manager's block is not mapped, so callers get a
// usable pointer. ConnectToTrack fills that record before anything else.
const ZqStatusRecord* CTRKCOMMS::StatusView() const {
    return statusView_ ? static_cast<const ZqStatusRecord*>(statusView_.data()) : &substituteStatus_;
}

PrandekPropertiesBlock* CTRKCOMMS::PropertiesView() const {
    return static_cast<PrandekPropertiesBlock*>(propertiesView_.data());
}

// Returns a signed 64-bit value so that -1 for "no link" cannot be mistaken for a 32-bit process
// id.
int64_t CTRKCOMMS::OwnerProcessId() const {
    ZqLinkBlock* link = LinkView();
    return link ? static_cast<int64_t>(loadAppProcessId(link)) : -1;
}

int64_t CTRKCOMMS::ManagerProcessId() const {
    const ZqLinkBlock* link = LinkView();
    return link ? static_cast<int64_t>(link->managerProcessId) : -1;
}

void CTRKCOMMS::SetOwnerProcessId(uint32_t pid) {
    if (ZqLinkBlock* link = LinkView()) storeAppProcessId(link, pid);
}

void CTRKCOMMS::WriteApplicationPath() {
    if (ZqLinkBlock* link = LinkView()) copyText(link->appModulePath, sizeof link->appModulePath, platform::currentProgramPath());
}

void CTRKCOMMS::TraceF(const char* format, ...) {
    // Checked before formatting, so a switched-off trace costs little.
    if (!trace_.Allowed()) return;
    char text[kTraceLineMax];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    trace_.Trace(text);
}

// Runs fn on the block while holding its lock, which is an event: waiting takes it and setEvent
// gives it back. fn has to return normally, since an exception would skip setEvent and leave the
// block locked. False means fn did not run.
bool CTRKCOMMS::WithPropertiesLocked(const std::function<void(PrandekPropertiesBlock&)>& fn) {
    PrandekPropertiesBlock* block = PropertiesView();
    if (!block || !propertiesNotBusy_) return false;
    if (platform::waitOne(propertiesNotBusy_, kPropertiesLockTimeoutMs) != platform::kWaitObject0) {
        // Another writer holds the block: give up rather than write through
        // its lock.
        Trace("CTRKCOMMS: PRANDEKPROPERTIESNOTBUSY busy, properties block not written");
        platform::debugOutput("CTRKCOMMS: properties block lock busy, block not written\n");
        return false;
    }
    fn(*block);
    platform::setEvent(propertiesNotBusy_);
    return true;
}

// Returns 1 once the properties block is written, 0 if that block or its lock cannot be had. A
// missing link or status mapping is not a failure here; methods are then reported as not sent and
// the status comes from the substitute.
int CTRKCOMMS::ConnectToTrack() {
    substituteStatus_ = substituteStatusRecord();

    if (!statusMapping_) {
        statusMapping_ = platform::openFileMapping(kTrkStatusMemoryName);
        if (statusMapping_) statusView_ = platform::MappedView::map(statusMapping_, 0, kTrkStatusMemorySize);
    }
    if (!linkMapping_) {
        linkMapping_ = platform::openFileMapping(kZqMemoryName);
        if (linkMapping_) linkView_ = platform::MappedView::map(linkMapping_, 0, kZqMemorySize);
    }
    trackOut_ = platform::openEvent(kZqTrackOutName);
    trackIn_ = platform::openEvent(kZqTrackInName);
    {
        // sendMethodToTrk uses this handle while holding methodLock_, so it is replaced under the
        // same lock.
        std::lock_guard<platform::CriticalSection> lock(methodLock_);
        methodRingLock_ = platform::openMutex(kZqMethodRingLockName);
    }

    if (!propertiesMapping_) {
        // Created rather than opened, unlike the link and status blocks, which must already exist.
        propertiesMapping_ = platform::createFileMapping(kPropertiesMemorySize, kPropertiesMemoryName);
        if (!propertiesMapping_) return 0;
        propertiesView_ = platform::MappedView::map(propertiesMapping_, 0, kPropertiesMemorySize);
        if (!propertiesView_) return 0;
    }
    if (!propertiesNotBusy_) {
        propertiesNotBusy_ = platform::createEvent(false, true, kPropertiesNotBusyName);
        if (!propertiesNotBusy_) return 0;
    }

    ZqLinkBlock* link = LinkView();
    if (link) {
        WriteApplicationPath();
        // sendMethodToTrk takes an empty handle here to mean that no manager is there.
        managerProcess_ = platform::openProcess(link->managerProcessId);
    }

    // Waits on trackIn_, so it is started only when that event and the link exist. An existing
    // thread handle keeps a repeated connect from starting a second reader.
    if (link && trackIn_ && !eventThread_) {
        platform::debugPrintf("[Thread-%d] CTRKCOMMS::ConnectToTrack creating GetAppMsg thread\n",
                              static_cast<int>(platform::currentThreadId()));
        if (threadManager_) {
            eventThread_ = threadManager_->CreateThread("GetAppMsg", [this] { return runEventThread(); });
        }
    }

    deviceType_ = StatusView()->deviceType;
    std::string traceBase = environmentValue("TRKBASEWRITE");

    const DeviceTypeRow row = deviceTypeRow(deviceType_);
    if (row.environment) {
        configurationBase_ = *row.environment ? environmentValue(row.environment) : std::string();
    } else {
        configurationBase_ = openWriteFolder_.substr(0, kTrkMaxPath - 1);
        traceBase = configurationBase_;
    }
    // With TRKBASEWRITE set to "D:\w", device type 1 traces under "D:\w\ZQ71"; with it unset, the
    // configuration base is used without the short name. Device type 7 opened with write folder
    // "D:\out" traces under "D:\out\Quindle".
    traceBase = traceBase.empty() ? configurationBase_ : traceBase + "\\" + row.shortName;
    trace_.SetBase(traceBase);

    const std::string storagePath = imageStoragePath();
    if (!PropertiesView()) return 0;
    const bool written = WithPropertiesLocked([&](PrandekPropertiesBlock& block) {
        // copyText writes no further than its null, so without the clearing the tail of a longer
        // earlier path would stay in the block.
        std::memset(&block, 0, sizeof block);
        block.valid = kPropertiesValid;
        copyText(block.configPath, sizeof block.configPath, configurationBase_);
        copyText(block.writePath, sizeof block.writePath, traceBase);
        copyText(block.imageStoragePath, sizeof block.imageStoragePath, storagePath);
    });
    if (!written) return 0;

    // Reached only when the connect has succeeded; the client then starts as powered off with no
    // documents outstanding.
    states_.Reset();
    return 1;
}

// Views are unmapped before their mappings are closed. The ring lock is closed under methodLock_,
// so a sender that is using it finishes first.
void CTRKCOMMS::DisconnectFromTrack() {
    statusView_.unmap();
    statusMapping_.close();
    linkView_.unmap();
    linkMapping_.close();
    trackOut_.close();
    trackIn_.close();
    {
        std::lock_guard<platform::CriticalSection> lock(methodLock_);
        methodRingLock_.close();
    }
    managerProcess_.close();
    propertiesView_.unmap();
    propertiesMapping_.close();
    propertiesNotBusy_.close();
    smlView_.unmap();
    smlMapping_.close();
    smlOut_.close();
    smlIn_.close();
    eventThread_.close();
}

void CTRKCOMMS::ConnectToOIM() {
    // One open ring is enough to treat the rings as connected; DisconnectFromOIM has to run before
    // they can be opened again.
    for (const platform::Handle& mapping : ringMappings_)
        if (mapping) return;

    for (size_t i = 0; i < kImageRingOrder.size(); ++i) {
        const ImageTypeNumbers type = kImageRingOrder[i];
        ringMappings_[i] = platform::openFileMapping(imageRingName(type));
        // A missing ring is skipped and its place stays empty, which ImageAddress answers with
        // null. Only the first five are worth a trace line.
        const bool grey = i < 5;
        if (!ringMappings_[i]) {
            if (grey) TraceF("CTRKCOMMS::ConnectToOIM OpenFileMapping OIMMEM%zu failed GetLastError=%d", i + 1, 2);
            continue;
        }
        ringViews_[i] = platform::MappedView::map(ringMappings_[i]);
        if (!ringViews_[i] && grey)
            TraceF("CTRKCOMMS::ConnectToOIM MapViewOfFile OIMMEM%zu failed GetLastError=%d", i + 1, 8);
    }
    // Optional: without this table ImageAddress computes where an image lies instead of looking it
    // up.
    slotTableMapping_ = platform::openFileMapping(kOimSlotTableName);
    if (slotTableMapping_) slotTableView_ = platform::MappedView::map(slotTableMapping_, 0, kOimSlotTableSize);
    TraceF("CTRKCOMMS::ConnectToOIM ARRAY_OF_OIM_POINTERS=0x%X Virtual Memory=%u bytes",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(slotTableView_.data())), 0u);
}

void CTRKCOMMS::DisconnectFromOIM() {
    for (size_t i = 0; i < kImageRingCount; ++i) {
        ringViews_[i].unmap();
        ringMappings_[i].close();
    }
    slotTableView_.unmap();
    slotTableMapping_.close();
}

// Finds the ring of the type and adds the offset of the slot. Only the start is checked against
// the view, so the caller gets no promise about the length; the overload with a size checks the
// whole image.
const uint8_t* CTRKCOMMS::ImageAddress(ImageTypeNumbers type, uint32_t slot) const {
    for (size_t i = 0; i < kImageRingOrder.size(); ++i) {
        if (kImageRingOrder[i] != type) continue;
        const platform::MappedView& view = ringViews_[i];
        if (!view) return nullptr;
        const uint8_t* base = static_cast<const uint8_t*>(view.data());
        uint64_t offset = 0;
        if (slotTableView_) {
            const ImageSlotEntry* entry =
                slotTableEntry(static_cast<const ImageSlotTable*>(slotTableView_.data()), slot, type);
            if (!entry) return nullptr;
            offset = entry->offset;
        } else {
            offset = networkRingImageOffset(type, slot);
        }
        return offset < view.size() ? base + offset : nullptr;
    }
    return nullptr;
}

// On entry size holds the bytes wanted, on return the bytes that may be read, which can be fewer.
// It is set to 0 first, so each null result comes with a size of 0.
const uint8_t* CTRKCOMMS::ImageAddress(ImageTypeNumbers type, uint32_t slot, uint32_t* size) const {
    const uint32_t wanted = *size;
    *size = 0;
    if (wanted == 0 || slot >= kSlotTableRows) return nullptr;
    for (size_t i = 0; i < kImageRingOrder.size(); ++i) {
        if (kImageRingOrder[i] != type) continue;
        const platform::MappedView& view = ringViews_[i];
        if (!view) return nullptr;
        uint64_t offset = 0;
        uint64_t bytes = wanted;
        if (slotTableView_) {
            const ImageSlotEntry* entry =
                slotTableEntry(static_cast<const ImageSlotTable*>(slotTableView_.data()), slot, type);
            if (!entry) return nullptr;
            offset = entry->offset;
            // The table knows the real length, so a caller asking for 5000 bytes of a 3000-byte
            // image gets 3000.
            bytes = std::min<uint64_t>(bytes, entry->byteCount);
        } else {
            offset = networkRingImageOffset(type, slot);
        }
        // Subtracting instead of adding avoids overflow, and the test of the offset before it
        // keeps the subtraction from wrapping. In a view of 1000 bytes, offset 900 with 200 bytes
        // fails because only 100 remain.
        if (bytes == 0 || offset > view.size() || bytes > view.size() - offset) return nullptr;
        *size = static_cast<uint32_t>(bytes);
        return static_cast<const uint8_t*>(view.data()) + offset;
    }
    return nullptr;
}

// True needs both events and the mapping. Whatever did open stays open until DisconnectFromTrack,
// also after a false result.
bool CTRKCOMMS::ConnectToSML() {
    smlOut_ = platform::openEvent(kSmlOutName);
    smlIn_ = platform::openEvent(kSmlInName);
    smlMapping_ = platform::openFileMapping(kSmlMemoryName);
    if (smlMapping_) smlView_ = platform::MappedView::map(smlMapping_);
    return smlMapping_ && smlOut_ && smlIn_;
}

// Without a link the ring counts as empty, so a caller that loops until it is empty ends.
bool CTRKCOMMS::EventRingEmpty() const {
    ZqLinkBlock* link = LinkView();
    return !link || LinkRing::events(link).empty();
}

// Returns 1 with one record in eventBuffer_, or 0 when there is no link or no event. The buffer
// holds a single event, so it must be handled before the next call.
int CTRKCOMMS::getNextEvent() {
    ZqLinkBlock* link = LinkView();
    if (!link) return 0;
    LinkRing ring = LinkRing::events(link);
    const uint8_t* slot = ring.consumerSlot();
    if (!slot) return 0;

    // Ids outside the table are never used as an index: the dispatcher sees
    // them as the unknown event and reads 4 bytes.
    int id = recordId(slot);
    const bool known = id >= kFirstEventId && id <= kLastAcceptedEventId;
    if (!known) id = kUnknownEventId;

    if (id == E_POWERINGUP || id == E_POWEREDUP) {
        TraceF("CTRKCOMMS::getNextEvent from Lanvet: %s", id == E_POWERINGUP ? "E_POWERINGUP" : "E_POWEREDUP");
        TraceF("CTRKCOMMS::getNextEvent containerForgotEvent=%d", 0);
    } else if (id == E_NVMREADCOMPLETE) {
        Trace("CTRKCOMMS::getNextEvent from Lanvet: E_NVMREADCOMPLETE");
    }

    // The length comes from the id's table entry, capped at the buffer. Bytes past it may still
    // belong to an earlier, longer event.
    const size_t bytes = std::min<size_t>(known ? eventReadSize(id) : kIdOnlyRecordSize, kEventBufferSize);
    std::memcpy(eventBuffer_.data(), slot, bytes);
    // Replaces the copied id, so a reader of the buffer sees the unknown-event id rather than the
    // number the manager sent.
    if (!known) {
        const uint32_t unknown = kUnknownEventId;
        std::memcpy(eventBuffer_.data(), &unknown, sizeof unknown);
    }
    // Given back only after the copy, since the manager may then write over the slot.
    ring.release();
    return 1;
}

// Called with methodLock_ held, so other senders queue behind it for as long as it waits. False
// means the limit passed or the process is shutting down.
bool CTRKCOMMS::waitForMethodRoom(LinkRing& ring) {
    uint32_t waited = 0;
    while (ring.full()) {
        if (waited >= kMethodRingFullLimitMs) {
            Trace("CTRKCOMMS::sendMethodToTrk method ring stayed full, method not sent");
            return false;
        }
        // Waiting on the shutdown event doubles as the pause between two looks at the ring, so a
        // shutdown ends the wait at once.
        if (threadManager_ && platform::waitOne(threadManager_->ShutdownEvent(), kMethodRingFullPollMs) ==
                                  platform::kWaitObject0) {
            Trace("CTRKCOMMS::sendMethodToTrk shutting down while the method ring is full, method not sent");
            return false;
        }
        if (!threadManager_) platform::sleepMs(kMethodRingFullPollMs);
        waited += kMethodRingFullPollMs;
    }
    return true;
}

// Checks, then sends, and reports through result. An illegal method is told by checkResult alone;
// notSent marks a method that was legal but did not reach the ring. The block must begin with the
// method id.
void CTRKCOMMS::sendMethodToTrk(MethodSendResult* result, const void* block, size_t byteCount) {
    *result = MethodSendResult{};
    const int methodId = recordId(block);
    int32_t trackState = kTrackNoCode;
    result->checkResult = states_.CheckMethod(methodId, result->message, sizeof result->message, &trackState);
    result->trackState = trackState;

    const std::string methodText(isMethodId(methodId) ? methodName(methodId) : std::string_view(" "));
    if (result->checkResult == ClientStateMachine::kIllegal) {
        const std::string state(clientStateName(states_.State()));
        copyText(result->stateName, sizeof result->stateName, state);
        copyText(result->stateNameAgain, sizeof result->stateNameAgain, state);
        copyText(result->methodName, sizeof result->methodName, methodText);
        copyText(result->exceptionText, sizeof result->exceptionText, result->message);
        return;
    }
    if (result->checkResult == ClientStateMachine::kLegalMoved) {
        const std::string state(clientStateName(states_.State()));
        copyText(result->stateName, sizeof result->stateName, state);
        copyText(result->stateNameAgain, sizeof result->stateNameAgain, state);
        result->exceptionText[0] = '\0';
    }

    ZqLinkBlock* link = LinkView();
    if (!managerProcess_ || !link) {
        result->notSent = true;
        return;
    }
    // Held from the wait to the write, so the room this thread found cannot be taken by another
    // sender of this object.
    std::lock_guard<platform::CriticalSection> lock(methodLock_);
    LinkRing ring = LinkRing::methods(link);
    if (!waitForMethodRoom(ring)) {
        result->notSent = true;
        return;
    }
    // The manager's report copies the ring under this lock; a manager without
    // it has no such reader.
    bool locked = false;
    if (methodRingLock_) {
        const uint32_t r = platform::waitOne(methodRingLock_, kMethodRingLockWaitMs);
        // An abandoned mutex still passes to the waiter, so it counts as locked and has to be
        // released below.
        locked = r == platform::kWaitObject0 || r == platform::kWaitAbandoned0;
        if (!locked) {
            result->notSent = true;
            return;
        }
    }
    const bool written = ring.tryWrite(block, std::min(byteCount, kMethodSlotSize));
    if (locked) platform::releaseMutex(methodRingLock_);
    if (!written) {
        result->notSent = true;
        return;
    }
    // Signalled last, so the manager finds the record in the ring when it wakes.
    platform::setEvent(trackOut_);
}

// Writes the id over the first four bytes of the block and looks up the record's length. The block
// must therefore be writable and as long as the record of that method.
void CTRKCOMMS::sendMethodToTrkWDataExt(MethodSendResult* result, void* block, int methodId) {
    const uint32_t id = static_cast<uint32_t>(methodId);
    std::memcpy(block, &id, sizeof id);
    switch (methodId) {
        case M_POWERUP:
        case M_READYTOPROCESS:
        case M_IDLE:
        case M_CLEARTRACK:
        case M_READNVMBLOCK:
        case M_WRITENVMBLOCK:
            TraceF("sendMethodToTrkWDataExt: %s", std::string(methodName(methodId)).c_str());
            break;
        default: break;
    }
    size_t size = isMethodId(methodId) ? methodRecordSize(methodId) : 0;
    if (size == 0) {
        TraceF("sendMethodToTrkWDataExt Unknown=%d", methodId);
        size = kMethodSlotSize;
    }
    sendMethodToTrk(result, block, size);
}

uint32_t CTRKCOMMS::runEventThread() {
    // Without a thread manager the same event fills both places, which keeps the array at two
    // entries.
    const platform::Handle* waits[] = {&trackIn_, threadManager_ ? &threadManager_->ShutdownEvent() : &trackIn_};
    for (;;) {
        const uint32_t result = platform::waitAny(waits, platform::kInfinite);
        if (result == platform::kWaitObject0 + 1) return 0;
        if (result != platform::kWaitObject0) {
            platform::debugPrintf("Error waiting for event from manager: %d, %d\n", static_cast<int>(result), 0);
            // A wait that keeps failing would spin without this pause. The loop then still runs
            // the dispatcher, so events already in the ring are not held up.
            platform::sleepMs(500);
        }
        // Two signals before the thread wakes can end in a single wake-up, so the dispatcher has
        // to empty the ring and not take just one event.
        if (dispatcher_) dispatcher_();
    }
}
