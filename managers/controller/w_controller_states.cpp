// The track controller's state machine: StateMachineThread runs the handler
// of the current state again and again; each handler waits for what its
// state accepts, acts on the device through synchronous track commands and
// moves on. This file holds the core (thread, transitions, the shared
// wake-ups), the power and connection states with the reconnect replay, the
// states at rest (idle, MTR, going idle, getting ready, ready) and the
// exception and track-clear states.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "interface/link/link_ids.h"
#include "interface/link/link_records.h"
#include "managers/controller/w_controller.h"
#include "managers/controller/usb/usb_protocol.h"
#include "managers/controller/usb/wire.h"
#include "managers/shell/config_readers.h"
#include "managers/shell/manager_threads.h"
#include "managers/shell/trace_facility.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/timing.h"

namespace kvmgr {

namespace {

// The type argument for the exceptions raised through SetException here: the detaches, the read
// start at an empty entry and the pending calibration.
constexpr uint32_t kAppExceptionDefaultType = 5;
// The bit of m_RequestedDevices that makes st_tc_GoingIdle call GetWRevision again once the motors
// have been told to stop.
constexpr uint32_t kRequestedFlag100 = 0x100;
constexpr uint32_t kTraceTrackNotClearOnce = kTraceTrackNotClear;
constexpr int kMachineTypeIdCard = 4;
// These two flow types let a read start go from the settling track straight to FEEDING, provided
// the matching entry, hopper or card, holds something. See st_tc_TrackSettleDown.
constexpr uint32_t kFlowTypeReadStartHopper = 6;
constexpr uint32_t kFlowTypeReadStartCard = 10;

// The flow's pending states after which WAIT_TRACK_CLEAR resets the device
// even when no document was fed since the last clear.
bool resetsWithoutDocuments(uint32_t pending) {
    // With no document fed, a pending ST_TC_WAIT_START_BUTTON still resets the device, while a
    // pending ST_TC_READY or 0 falls to the default and leaves it alone. A new waiting state that
    // needs the reset has to be added here.
    switch (pending) {
    case ST_TC_WAIT_START_BUTTON: case ST_TC_WAIT_HOPPER_EMPTY: case ST_TC_WAIT_HOPPER_NOT_EMPTY:
    case ST_TC_WAIT_ID_CARD_NOT_EMPTY: case ST_TC_WAIT_HOPPER_OR_ID_CARD_NOT_EMPTY:
    case ST_TC_WAIT_HOPPER_NOT_EMPTY_OR_ID_CARD_EMPTY:
        return true;
    default:
        return false;
    }
}

// Copies a fixed-width field and adds no terminator, so a text that fills the field has no zero at
// its end and callers must bound its length. The offset plus kFittedTextBytes must stay within the
// 99 bytes; nothing checks it here.
std::array<char, kFittedTextBytes> textAt(const std::array<uint8_t, 99>& caps, std::size_t offset) {
    std::array<char, kFittedTextBytes> text{};
    std::memcpy(text.data(), caps.data() + offset, kFittedTextBytes);
    return text;
}

}  // namespace

// ---- Core ----------------------------------------------------------------------

bool CWController::shutdownSet() const {
    // Both waits have a zero timeout, so this is a poll that can be called from any step. The stop
    // event has to stay signalled once set, because many polls and waits look at it in turn and
    // each must find it.
    if (stopEvent_.valid() && platform::waitOne(stopEvent_, 0) == platform::kWaitObject0) return true;
    return context_.shutdownEvent != nullptr &&
           platform::waitOne(*context_.shutdownEvent, 0) == platform::kWaitObject0;
}

// A hook in the context replaces the pause completely. Without one the pause ends early on a stop,
// so callers test for shutdown afterwards rather than trust that the time has passed.
void CWController::stateSleep(uint32_t ms) const {
    if (context_.stateSleep) {
        context_.stateSleep(ms);
        return;
    }
    pauseUntilShutdown(ms);
}

// Waits on the stop handles with the pause as the timeout, which lets a stop cut it short. The
// result is dropped: the caller learns nothing about why the pause ended.
void CWController::pauseUntilShutdown(uint32_t ms) const {
    std::vector<const platform::Handle*> handles;
    if (stopEvent_.valid()) handles.push_back(&stopEvent_);
    if (context_.shutdownEvent != nullptr) handles.push_back(context_.shutdownEvent);
    // With neither handle there is nothing to wait on, so a plain sleep stands in.
    if (handles.empty())
        platform::sleepMs(ms);
    else
        platform::waitAny(std::span<const platform::Handle* const>(handles), ms);
}

// Prepares the semaphores and events and then starts the thread. With null threads it stops after
// the preparation and returns whether that worked, leaving the states to be run by the caller. A
// failure returns false and keeps whatever was already created.
bool CWController::CreateStateMachineThread(ManagerThreads* threads) {
    // State 0 belongs to no handler; RunStateMachine leaves it at once for ST_TC_POWERED_OFF.
    // Clearing the pending, remembered and after-clear states keeps a second start from acting on
    // leftovers of the first.
    m_State = 0;
    m_PendingState = m_RememberedState = m_StateAfterClear = 0;
    ReplayingStates = 0;
    stateMachineStopped_ = false;
    bool ok = createMethodSemaphores();
    // The events must exist before the thread runs, because waitWake silently skips an invalid
    // handle and a state would then wait without that wake. For the same reason one failed
    // creation makes the whole start fail.
    stopEvent_ = platform::createEvent(true, false);
    evtDeviceAttach_ = platform::createEvent(false, false, usb::kEventDeviceAttach);
    evtDeviceDetach_ = platform::createEvent(false, false, usb::kEventDeviceDetach);
    evtTebAttach_ = platform::createEvent(false, false, usb::kEventTebDeviceAttach);
    evtTebDetach_ = platform::createEvent(false, false, usb::kEventTebDeviceDetach);
    ok = ok && stopEvent_.valid() && evtDeviceAttach_.valid() && evtDeviceDetach_.valid() &&
         evtTebAttach_.valid() && evtTebDetach_.valid();
    if (!ok || threads == nullptr) return ok;
    platform::debugOutput("ThreadMgr: Creating thread StateMachineThread\n");
    TrackedThread thread;
    // The thread's function captures this, so the controller must outlive the thread. The handle
    // is moved into stateThread_ only after the creation succeeded.
    if (!CreateTrackedThread(*threads, context_.trace, "StateMachineThread",
                             [this] { return StateMachineThread(); }, thread,
                             platform::ThreadPriority::Highest))
        return false;
    stateThread_.handle = std::move(thread.handle);
    stateThread_.id = thread.id;
    return true;
}

uint32_t CWController::StateMachineThread() {
    RunStateMachine();
    // Set after the loop has returned, so a true value means that no handler is running any more
    // on this thread.
    stateMachineStopped_ = true;
    return 0;
}

// Enters ST_TC_POWERED_OFF through TransitionState, so the first change is traced like the others,
// and then makes passes until RunCurrentState reports a stop.
void CWController::RunStateMachine() {
    TransitionState(ST_TC_POWERED_OFF);
    while (RunCurrentState()) {
    }
}

void CWController::stopStateMachine() {
    // The event is set before the transfers are cancelled, so a handler released by the cancelled
    // transfer already finds the stop when it looks. The other way round it could start another
    // command first.
    if (stopEvent_.valid()) platform::setEvent(stopEvent_);
    // A track command waiting on the device ends with its transfer.
    connection().cancelTransfers();
}

// Makes one pass: it runs the handler of the state found now and reports whether to go on. A
// handler that makes no transition is run again on the next pass, which is how retries and
// repeated waits come about. A transition inside a handler takes effect on the following pass.
bool CWController::RunCurrentState() {
    // Looked at before the handler as well as after it, so no handler starts once a stop is set,
    // even when a caller makes single passes itself.
    if (shutdownSet()) return false;
    settleReceiptPrint();
    switch (m_State.load()) {
    case ST_TC_POWERED_OFF: st_tc_PoweredOff(); break;
    case ST_TC_POWERING_UP: st_tc_PoweringUp(); break;
    case ST_TC_POWERING_OFF: st_tc_PoweringOff(); break;
    case ST_TC_IDLE: st_tc_Idle(); break;
    case ST_TC_MTR: st_tc_Mtr(); break;
    case ST_TC_GOING_IDLE: st_tc_GoingIdle(); break;
    case ST_TC_GETTING_READY: st_tc_GettingReady(); break;
    case ST_TC_READY: st_tc_Ready(); break;
    case ST_TC_TRACK_SETTLE_DOWN: st_tc_TrackSettleDown(); break;
    case ST_TC_WAIT_TRACK_CLEAR: st_tc_WaitTrackClear(); break;
    case ST_TC_EXCEPTION: st_tc_Exception(); break;
    case ST_TC_EXCEPTION_COMPLETE: st_tc_ExceptionComplete(); break;
    case ST_TC_TRACK_DISCONNECTED: st_tc_TrackDisconnected(); break;
    case ST_TC_TRACK_CONNECTED: st_tc_TrackConnected(); break;
    case ST_TC_WAIT_TRK_DISCONNECTED: st_tc_WaitTrkDisconnected(); break;
    case ST_TC_WAIT_HOPPER_NOT_EMPTY: st_tc_WaitHopperNotEmpty(); break;
    case ST_TC_WAIT_ID_CARD_NOT_EMPTY: st_tc_WaitIdCardNotEmpty(); break;
    case ST_TC_WAIT_HOPPER_OR_ID_CARD_NOT_EMPTY: st_tc_WaitHopperOrIdCardNotEmpty(); break;
    case ST_TC_MAKE_READY_TO_FLOW: st_tc_MakeReadyToFlow(); break;
    case ST_TC_MAKE_READY_TO_FLOW_HOPPER_EMPTY: st_tc_MakeReadyToFlowHopperEmpty(); break;
    case ST_TC_WAIT_START_BUTTON: st_tc_WaitStartStopButton(); break;
    case ST_TC_STARTING_TO_FEED: st_tc_StartingToFeed(); break;
    case ST_TC_FEEDING: st_tc_Feeding(); break;
    case ST_TC_WAIT_NEXT_DOC_FED: st_tc_WaitNextDocFed(); break;
    // The three reading waits share one handler, so that handler has to tell them apart by m_State
    // where it matters.
    case ST_TC_WAIT_RAW_MICR_FOR_MOCR:
    case ST_TC_WAIT_MICR_FOR_MOCR:
    case ST_TC_WAIT_RAW_OCR_FOR_MOCR: st_tc_ReadingWait(); break;
    case ST_TC_READ_COMPLETE: st_tc_ReadComplete(); break;
    case ST_TC_WAIT_DOC_ACCEPT_PROCESS: st_tc_WaitDocAcceptProcess(); break;
    case ST_TC_WAIT_DOC_COMPLETE: st_tc_WaitDocComplete(); break;
    case ST_TC_WAIT_HOPPER_EMPTY: st_tc_WaitHopperEmpty(); break;
    case ST_TC_WAIT_RESUME_FEEDING: st_tc_WaitResumeFeeding(); break;
    case ST_TC_WAIT_HOPPER_NOT_EMPTY_OR_ID_CARD_EMPTY: st_tc_WaitHopperNotEmptyOrIdCardEmpty(); break;
    case ST_TC_RECEIPT_WAIT_HOPPER_EMPTY: st_tc_Receipt_Wait_Hopper_Empty(); break;
    case ST_TC_RECEIPT_WAIT_HOPPER_NOT_EMPTY: st_tc_Receipt_Wait_Hopper_Not_Empty(); break;
    case ST_TC_RECEIPT_FEED_DOC: st_tc_Receipt_Feed_Doc(); break;
    case ST_TC_RECEIPT_WAIT_DOC_FED: st_tc_Receipt_Wait_Doc_Fed(); break;
    case ST_TC_RECEIPT_READ_DOC: st_tc_Receipt_Read_Doc(); break;
    case ST_TC_RECEIPT_PROCESS_DOC: st_tc_Receipt_Process_Doc(); break;
    case ST_TC_RECEIPT_WAIT_OCR_COMPLETE: st_tc_Receipt_Wait_Ocr_Complete(); break;
    case ST_TC_RECEIPT_WAIT_DOC_COMPLETE: st_tc_Receipt_Wait_Doc_Complete(); break;
    // Any value without a case, 0 included, lands in a handler that still takes exceptions,
    // detaches and a stop.
    default: st_tc_NotHandled(); break;
    }
    return !shutdownSet();
}

// Changes the state and remembers the one being left, which is what the reconnect replay later
// aims for. It runs no handler: the new state's work starts when its handler is next called.
void CWController::TransitionState(uint32_t state) {
    const uint32_t old = m_State.load();
    const bool replaying = ReplayingStates.load() != 0;
    // States from kFirstUnrememberedState upwards are passing ones such as no replay should return
    // to, so leaving them keeps the older memory. During a replay the memory is frozen too, or the
    // replay's own steps from power-off upwards would overwrite the state it is trying to reach.
    if (old < kFirstUnrememberedState && !replaying) m_RememberedState = old;
    if (context_.trace != nullptr) {
        char text[128];
        std::snprintf(text, sizeof text, "%s To %s", std::string(StateNameOf(old)).c_str(),
                      std::string(StateNameOf(state)).c_str());
        context_.trace->TraceText(text, replaying ? kTraceStateChangeReplay : kTraceStateChange);
    }
    // Stored last, after the trace line, so the change is in the trace before other readers of
    // m_State can act on it.
    m_State = state;
}

// Waits on the slots given plus the stop handles and returns the kind of the slot that fired. A
// method wake has spent one count of its semaphore, and the request's record is left in lastCopy_
// for the handler. Null or invalid handles are left out.
CWController::Wake CWController::waitWake(std::vector<WakeSlot> slots, uint32_t timeoutMs) {
    std::vector<const platform::Handle*> handles;
    // Runs in step with handles, so an index from the wait finds its slot. With slots A, B and C
    // where B has a null handle, handles holds A and C first, and result kWaitObject0 + 1 means
    // used[1], which is C and not B.
    std::vector<WakeSlot> used;
    for (const WakeSlot& slot : slots) {
        if (slot.handle == nullptr || !slot.handle->valid()) continue;
        handles.push_back(slot.handle);
        used.push_back(slot);
    }
    // The stop handles are added here so that no handler has to list them and even an infinite
    // wait ends on a stop.
    if (stopEvent_.valid()) {
        handles.push_back(&stopEvent_);
        used.push_back({WakeKind::Shutdown, 0, &stopEvent_});
    }
    if (context_.shutdownEvent != nullptr) {
        handles.push_back(context_.shutdownEvent);
        used.push_back({WakeKind::Shutdown, 0, context_.shutdownEvent});
    }
    const uint32_t r = platform::waitAny(std::span<const platform::Handle* const>(handles), timeoutMs);
    // Tested before the range check below, which would otherwise take the timeout code for a
    // failed wait. Many handlers do their real work on a timeout, so the two must not be mixed up.
    if (r == platform::kWaitTimeout) return {WakeKind::Timeout};
    if (r >= platform::kWaitObject0 + handles.size()) return {WakeKind::Failed};
    const WakeSlot& slot = used[r - platform::kWaitObject0];
    // A method's copy is taken with its count, so the two stay paired.
    if (slot.kind == WakeKind::Method) lastCopy_ = takeMethodCopy(slot.method);
    return {slot.kind, slot.method, slot.handle};
}

// Takes a wake about a lost application. If the application is connected after all the wake was
// stale and nothing changes; without an appConnected hook it counts as gone. The device is put to
// idle before the state falls back to ST_TC_POWERED_OFF.
void CWController::appGone() {
    if (context_.appConnected && context_.appConnected()) return;
    EnterIdle();
    TransitionState(ST_TC_POWERED_OFF);
}

// Reads a remembered flag rather than the present attachment. The handlers here clear it only
// under attachLock and only while the device is attached, so a loss stays visible until a power-up
// or reconnect step has dealt with it.
bool CWController::trackDetached() { return connection().deviceWasDetached(); }

// A missing board counts as a loss only where the ini file says one is expected. Scanners without
// the board therefore never raise this exception.
bool CWController::boardDetached() { return m_bTebBoardExpected != 0 && !connection().tebAttached(); }

// Records where the exception path must end and raises the exception, but makes no transition: the
// next wait that lists semException_ takes it. A lost board leads to ST_TC_TRACK_DISCONNECTED as
// well, so both losses come back through the same replay.
void CWController::raiseDetach(uint32_t code) {
    m_PendingState = ST_TC_TRACK_DISCONNECTED;
    SetException(code, kExceptionDeviceDefault, kAppExceptionDefaultType);
}

// The direct form of raiseDetach, for states that must not make another pass before handling the
// loss. The wake is checked against the real condition first, so an old detach event changes
// nothing.
void CWController::takeDetachAtOnce(WakeKind kind) {
    if (!(kind == WakeKind::Detach ? trackDetached() : boardDetached())) return;
    // The raised exception's own wake is spent here, so the next state does
    // not wake on an exception already being handled.
    raiseDetach(kind == WakeKind::Detach ? kExcTrackDetached : kExcBoardDetached);
    platform::waitOne(semException_, 0);
    TransitionState(ST_TC_EXCEPTION);
}

// Handles the wakes that mean the same in most states. True means that nothing is left for the
// caller to do; false means a timeout, or a wake or method that the state itself must know.
// Handlers call it last, after their own cases, so they can override any of these.
bool CWController::standardWake(const Wake& wake) {
    switch (wake.kind) {
    case WakeKind::AppGone:
        appGone();
        return true;
    case WakeKind::Detach:
        // An event may be left over from a loss that has already been handled, so the flag
        // decides. A stale wake still returns true because there is nothing more to do about it.
        if (trackDetached()) raiseDetach(kExcTrackDetached);
        return true;
    case WakeKind::TebDetach:
        if (boardDetached()) raiseDetach(kExcBoardDetached);
        return true;
    case WakeKind::Shutdown:
    case WakeKind::Timeout:
    case WakeKind::Failed:
        // A stop and a failed wait count as dealt with although nothing is done: RunCurrentState
        // ends the loop on a stop, and after a failed wait the state is simply run again.
        return wake.kind != WakeKind::Timeout;
    case WakeKind::ResetStats:
        resetStatistics();
        return true;
    case WakeKind::Method:
        switch (wake.method) {
        case zqlink::M_SETLED: HandleSetLed(); return true;
        case zqlink::M_CLEARTRACK: RunMotorsTimed(); return true;
        case zqlink::M_READNVMBLOCK: ReadNvmBlock(); return true;
        case zqlink::M_WRITENVMBLOCK: WriteNvmBlock(); return true;
        // waitWake has already taken the request's count and record, so returning here drops a
        // pocket change that comes outside the states that use it.
        case zqlink::M_CHANGEPOCKET: return true;
        default: return false;
        }
    default:
        return false;
    }
}

// Takes the request from lastCopy_, so it must run before another method wake replaces that copy.
// A record too short for the structure leaves the request at 0, which means LEDs off.
void CWController::HandleSetLed() {
    int16_t requested = 0;
    if (lastCopy_.size() >= sizeof(zqlink::MethodSetLed))
        std::memcpy(&requested, lastCopy_.data() + offsetof(zqlink::MethodSetLed, ledState), sizeof requested);
    // Folds the signed request into three values: 0 stays 0, 1 stays 1, and anything else, such as
    // 7 or -1, becomes 2.
    const uint8_t leds = requested == 0 ? 0 : requested == 1 ? 1 : 2;
    // The command goes out only for a change. Its item carries the current LED pattern in bytes 4
    // to 7 and the user LEDs in byte 8.
    if (leds != m_UserLeds) {
        const TcResult r = transact(TcId::TC_SET_USER_LEDS, [&](uint8_t* item, std::size_t) {
            wire::storeLe32(item + 4, m_LedPattern);
            item[8] = leds;
        }, {});
        if (r.result != 0) reportFailure("WController: ", "SetUserLEDs", r, false);
        // Result 2 leaves m_UserLeds at the old value, so the same request later still counts as a
        // change and is sent again. Other failures are reported but the new value is kept.
        if (r.result == 2) return;
    }
    m_UserLeds = leds;
    // The cast through int32_t keeps the sign of the request, so -1 is traced as 0xFFFFFFFF and
    // not as 65535.
    traceEvent(kTraceSetLed, m_SorterId, static_cast<uint32_t>(static_cast<int32_t>(requested)));
}

void CWController::setLedPattern(uint32_t pattern) { setLedsForFlow(pattern); }

// Names the codes for which the LEDs stay as they are: both st_tc_TrackSettleDown and
// st_tc_ExceptionComplete skip their LED pattern when this returns true.
bool CWController::operatorCode(uint32_t code) const {
    return code == kExcHopperEmpty || code == kExcHopperEmptyIdCard || code == kExcNoLedChange;
}

// Stops the motors and starts them again at the ready setting. The flag is cleared at the end, so
// the next pass of READY or WAIT_TRACK_CLEAR does not restart them a second time.
void CWController::restartMotors() {
    RunMotors(0, 0);
    RunMotors(kMotorSettingReady, kMotorSettingReady);
    m_bMotorsRunning = 0;
}

// Asks the document-data thread to pause and polls until it has. The wait is bounded so a stuck
// thread cannot hold up the state machine. The request stays in force afterwards, also after the
// limit, until powerUpAttempt withdraws it.
void CWController::pauseDocumentData() {
    ControllerConnection& c = connection();
    c.requestDocumentDataPause(true);
    // The time is counted in sleeps of kDocDataPauseLookMs rather than read from a clock, so the
    // limit is approximate. A thread that is already paused costs no sleep at all.
    for (uint32_t waited = 0; !c.documentDataPaused(); waited += kDocDataPauseLookMs) {
        if (shutdownSet()) return;
        if (waited >= kDocDataPauseLimitMs) {
            traceText("WCONTROLLER: document-data thread did not pause within %u ms", kDocDataPauseLimitMs);
            return;
        }
        platform::sleepMs(kDocDataPauseLookMs);
    }
}

void CWController::sendIdOnlyEvent(uint32_t id) {
    // The record is at least 8 bytes, because the id goes to bytes 0 to 3 and the sorter id to
    // bytes 4 to 7 whatever size the event has. The rest stays zero.
    std::vector<uint8_t> record(std::max<std::size_t>(zqlink::eventWriteSize(static_cast<int>(id)), 8), 0);
    wire::storeLe32(record.data(), id);
    wire::storeLe32(record.data() + 4, m_SorterId);
    sendEvent(record.data(), record.size());
}

void CWController::sendConnected() {
    // The pockets and devices are read through the write root and not from the controller's
    // members. powerUpAttempt writes the fitted configuration under that root before it sends this
    // event, and that order must be kept.
    const FittedDevices fitted = ReadFittedDevices(context_.writeRoot);
    zqlink::EventConnected event{};
    event.id = zqlink::E_CONNECTED;
    event.sorterId = m_SorterId;
    // The three texts are, in order, the scanner's serial number, the main board's and the base
    // plate's. The event starts zeroed, so bytes that are not copied stay zero.
    std::memcpy(event.serialNumber[0], m_SerialNumber, sizeof m_SerialNumber);
    std::memcpy(event.serialNumber[1], m_Capabilities.data() + fitted::kCapMainBoardSerial, kFittedTextBytes);
    std::memcpy(event.serialNumber[2], m_Capabilities.data() + fitted::kCapBasePlate, kFittedTextBytes);
    event.numPockets = fitted.stackerPockets;
    event.devicesFitted = fitted.devicesFitted;
    sendEvent(&event, sizeof event);
}

void CWController::sendPoweredUp() {
    const FittedDevices fitted = ReadFittedDevices(context_.writeRoot);
    zqlink::EventPoweredUp event{};
    event.id = zqlink::E_POWEREDUP;
    event.numPockets = fitted.stackerPockets;
    event.devicesFitted = fitted.devicesFitted;
    sendEvent(&event, sizeof event);
}

// Builds a name for this sorter, for example RESET_STATS_SORTERID1 for sorter 1, through which a
// reset can be asked for from outside. IDLE and READY make it anew on each pass and hold it
// through their wait. A failure is only traced, as waitWake leaves out the invalid handle.
platform::Handle CWController::createResetStatsEvent(const char* handler) {
    char name[64];
    std::snprintf(name, sizeof name, "RESET_STATS_SORTERID%d", static_cast<int>(m_SorterId));
    platform::Handle event = platform::createEvent(false, false, name);
    if (!event.valid())
        traceText("CWController::%s() CreateEvent(%s) failed: %d", handler, name, errno);
    return event;
}

// Goes through the flash record format: the counters are copied out, cleared and loaded back,
// which leaves the other contents of the record as they were.
void CWController::resetStatistics() {
    auto record = std::make_unique<StatisticsRecord>();
    m_Statistics.ToFlashRecord(*record);
    constexpr std::size_t kLast = kStatsCounterCount - 1;
    // The last counter survives the reset, so it is set aside before the array is cleared and put
    // back before the record is loaded.
    const uint32_t kept = record->counters[kLast];
    std::memset(record->counters, 0, sizeof record->counters);
    record->counters[kLast] = kept;
    bool empty = false;
    m_Statistics.FromFlashRecord(*record, empty);
    // Saved before it is published, so the stored figures are already the cleared ones when the
    // new statistics go out.
    SaveAppStats();
    PublishStatistics();
}

// ---- Fitted configuration --------------------------------------------------------

FittedInputs CWController::fittedInputs() const {
    // Collects the inputs from the members and from the capability reply. The members must already
    // hold the values of the present power-up; BuildFittedConfiguration fills them before it calls
    // this.
    FittedInputs in;
    in.sorterId = m_SorterId;
    in.machineType = m_MachineType;
    in.stackerPockets = m_StackerPockets;
    in.hopperCapacity = m_HopperCapacity;
    in.endorserCapability = m_Capabilities[fitted::kCapEndorser];
    in.stampCapability = m_Capabilities[fitted::kCapStamp];
    in.fullHeightOcr = m_FullHeightOcr;
    in.imageModuleType = m_ImageModuleType;
    in.maxDocsPerMinute = m_MaxDocsPerMinute;
    in.uvFront = m_UvFront;
    in.uvRear = m_UvRear;
    in.irFront = m_IrFront;
    in.irRear = m_IrRear;
    in.grey300Dpi = m_Grey300Dpi;
    in.firmwareBuild = m_TrackBuildWord;
    std::memcpy(in.revision.data(), m_TrackRevision.data(), in.revision.size());
    in.serialNumber = textAt(m_Capabilities, fitted::kCapSerial);
    in.mainBoardSerial = textAt(m_Capabilities, fitted::kCapMainBoardSerial);
    return in;
}

void CWController::BuildFittedConfiguration() {
    // The replies of the power-up, as the rest of the controller reads them.
    m_ImageModuleType = wire::loadLe32(m_Capabilities.data() + fitted::kCapImageModuleType);
    // These assignments have to come before fittedInputs, which reads the members and not the
    // feature bytes.
    m_MaxDocsPerMinute = m_Capabilities[fitted::kCapRatedSpeed];
    m_StackerPockets = m_Features[fitted::kFeatStackerPockets];
    m_HopperCapacity = m_Features[fitted::kFeatHopperCapacity];
    // The cast makes the byte signed, so 0xFF is read as -1 and not as 255.
    m_UvFront = static_cast<int8_t>(m_Features[fitted::kFeatUvFront]);
    m_UvRear = static_cast<int8_t>(m_Features[fitted::kFeatUvRear]);
    m_IrFront = static_cast<int8_t>(m_Features[fitted::kFeatIrFront]);
    m_IrRear = static_cast<int8_t>(m_Features[fitted::kFeatIrRear]);
    m_FullHeightOcr = m_Features[fitted::kFeatFullHeightOcr];
    m_Grey300Dpi = m_Features[fitted::kFeatGrey300Dpi];
    FittedInputs in = fittedInputs();
    m_FittedConfiguration = kvmgr::BuildFittedConfiguration(in);
    // The build is given the inputs in a variable it can alter, so these values are copied back
    // afterwards. The members then agree with the configuration that was built.
    m_UvFront = in.uvFront;
    m_UvRear = in.uvRear;
    m_IrFront = in.irFront;
    m_IrRear = in.irRear;
    m_Grey300Dpi = in.grey300Dpi;
    // m_SerialNumber is filled here, so sendConnected and writeDdocValues have the scanner's
    // serial number only after a configuration has been built. It may fill its buffer without a
    // terminator.
    std::memcpy(m_SerialNumber, in.serialNumber.data(), sizeof m_SerialNumber);
}

std::string CWController::fittedConfigurationFile() const {
    return runtimeRoot(context_.writeRoot) + "HVE\\QuindleCfg.ini";
}

bool CWController::WriteFittedConfiguration() {
    return kvmgr::WriteFittedConfiguration(m_FittedConfiguration, fittedConfigurationFile());
}

// ---- Power and connection states ------------------------------------------------------

void CWController::st_tc_PoweredOff() {
    peers().markStatusRecord();
    m_bReaderSetUp = 0;
    // Document data stays paused until powerUpAttempt reaches IDLE and withdraws the request.
    pauseDocumentData();
    m_SorterState = SORTER_POWEREDDOWN;
    // M_POWERDOWN is waited for although it changes nothing here. Taking it uses up its count;
    // left waiting, it would be found by st_tc_Idle after the next power-up and switch the scanner
    // straight off again.
    const Wake wake = waitWake({{WakeKind::Exception, 0, &semException_}, methodSlot(zqlink::M_POWERUP),
                                methodSlot(zqlink::M_POWERDOWN)},
                               platform::kInfinite);
    // There is no scanner work to interrupt while powered off, so the exception's record is simply
    // freed and the state stays.
    if (wake.kind == WakeKind::Exception) {
        ClearException();
        return;
    }
    if (wake.kind != WakeKind::Method || wake.method != zqlink::M_POWERUP) return;
    // The power-up request has been taken from its semaphore by now, so the handler holds on to it
    // here until the USB side is ready, instead of returning and losing it.
    while (!connection().usbInitialised()) {
        if (shutdownSet()) return;
        stateSleep(kUsbInitialisedLookMs);
    }
    {
        // The lock keeps an attach or detach from coming between the test and the clearing. If the
        // device is not attached the flag stays set, and powerUpAttempt then raises the detach.
        std::lock_guard<platform::CriticalSection> lock(connection().attachLock());
        if (connection().deviceIsAttached()) connection().clearDeviceWasDetached();
    }
    TransitionState(ST_TC_POWERING_UP);
}

void CWController::st_tc_PoweringUp() {
    peers().markStatusRecord();
    peers().changeCodelineFlag(0);
    peers().changeProcessingExceptionFlag(0);
    peers().changeProcessingWarningFlag(0);
    peers().changeWarningCode(m_bInkWarning != 0 ? 18 : 0);
    // Held at 0 through the power-up; powerUpAttempt sets it to 1 once the configuration has been
    // built.
    peers().changeClearingExceptionEventFlag(0);
    clearLastGoodCodelines();
    // The timeout is the normal way on: it starts an attempt. An attempt that fails makes no
    // transition, so the next pass waits kPoweringUpWaitMs and tries again. No methods are listed,
    // so requests that arrive meanwhile keep their counts for a later state.
    const Wake wake = waitWake({{WakeKind::Exception, 0, &semException_},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                {WakeKind::TebDetach, 0, &evtTebDetach_}},
                               kPoweringUpWaitMs);
    if (wake.kind == WakeKind::Exception) {
        uint32_t type, device, code;
        GetException(type, device, code);
        // With the wrong USB speed another attempt on the same connection is not made: after the
        // exception the machine waits for the scanner to be unplugged. Other exceptions lead back
        // to another power-up attempt.
        if (code == kInvalidUsbSpeed) {
            SetPendingState(ST_TC_WAIT_TRK_DISCONNECTED);
            platform::debugOutput("Invalid USB Speed: Waiting for track to disconnect\n");
        } else {
            SetPendingState(ST_TC_POWERING_UP);
        }
        TransitionState(ST_TC_EXCEPTION);
        return;
    }
    if (wake.kind == WakeKind::Timeout) {
        powerUpAttempt();
        return;
    }
    standardWake(wake);
}

// Runs the whole power-up in order: firmware downloads, revision and capability replies, status,
// configuration, statistics and last the events. It returns false without a transition when a step
// fails, so the caller stays in POWERING_UP and repeats everything from the start. Result 2 is
// what ends the attempt after a download or query.
bool CWController::powerUpAttempt() {
    // Read afresh at each attempt, so a change in the ini file counts from the next one. The board
    // is expected for the value 1 alone; 0, 2 or a missing entry means no board.
    m_bTebBoardExpected = platform::ini::getInt("Devices", "TebBoardExpected", 0, deviceIni()) == 1;
    const auto stopped = [&] { return shutdownSeen() || shutdownSet(); };
    sendIdOnlyEvent(zqlink::E_POWERINGUP);
    // The losses are looked for before anything is sent to the device, and they become exceptions
    // rather than one more silent retry.
    if (trackDetached()) {
        raiseDetach(kExcTrackDetached);
        return false;
    }
    if (boardDetached()) {
        raiseDetach(kExcBoardDetached);
        return false;
    }
    m_SorterState = SORTER_POWERINGUP;
    uint8_t level = 0;
    // The downloads come before the queries, so the revision, capabilities and features are read
    // from a scanner that has its files loaded.
    if (DownloadFile(static_cast<uint32_t>(TcFileType::FILE_WR_LANVET), &level, nullptr) == 2) {
        traceText("WCONTROLLER:  Lanvet Bootloader failed to load on powerup");
        return false;
    }
    if (stopped() || trackDetached()) return false;
    // Sent again after each long step, so the application keeps hearing that the power-up is still
    // going on.
    sendIdOnlyEvent(zqlink::E_POWERINGUP);
    setLedPattern(kLedsReady);
    peers().changeException(m_SorterId, ExceptionBytes{});
    peers().changeState(SORTER_CONNECTED);
    if (DownloadFile(static_cast<uint32_t>(TcFileType::FILE_WR_FPGA), &level, nullptr) == 2) {
        traceText("WCONTROLLER: FPGA failed to load on powerup");
        m_SorterState = SORTER_POWERINGUP;
        return false;
    }
    if (stopped()) return false;
    sendIdOnlyEvent(zqlink::E_POWERINGUP);
    if (GetWRevision(false, false) == 2) {
        traceText("WCONTROLLER: GetBoardRevision failed on powerup");
        return false;
    }
    if (GetMachineCapabilities() == 2) {
        traceText("WManager:  GetMachineCapabilities failed on powerup");
        return false;
    }
    if (GetDeviceFeatures() == 2) {
        traceText("WManager:  GetDeviceFeatures failed on powerup");
        return false;
    }
    if (stopped()) return false;
    traceEvent(kTracePoweredUp, m_SorterId);
    m_SorterState = SORTER_IDLE;
    traceEvent(kTraceIdleState, m_SorterId);
    // The scanner's identity first: readers that look at the status file when
    // the scanner reports powered up find it with the first state written.
    {
        const auto text = [this](std::size_t offset) {
            const auto t = textAt(m_Capabilities, offset);
            // The serial fields may be filled to the last byte with no zero after them, so their
            // length is bounded by the field.
            return std::string(t.data(), ::strnlen(t.data(), t.size()));
        };
        peers().changeSerialNumbers(m_SorterId, text(fitted::kCapSerial), text(fitted::kCapMainBoardSerial),
                                    text(fitted::kCapBasePlate));
    }
    peers().changeFlashVersion(m_TrackRevision[kRevisionMajor], m_TrackRevision[kRevisionMinor],
                               m_TrackRevision[kRevisionPatch], static_cast<uint8_t>(m_TrackBuildWord & 0xFF));
    peers().changeException(m_SorterId, ExceptionBytes{});
    peers().changeState(SORTER_IDLE);
    // The board's file is loaded only when the board is both expected and attached. One lost after
    // the check at the top is skipped here; its detach event is left for a later wait.
    if (m_bTebBoardExpected != 0 && connection().tebAttached()) {
        if (DownloadFile(static_cast<uint32_t>(TcFileType::FILE_WR_TEB), nullptr, nullptr) == 2) {
            traceText("WCONTROLLER: TEB failed to load on powerup");
            m_SorterState = SORTER_POWERINGUP;
            return false;
        }
        if (GetTebRevision() == 2) {
            traceText("WCONTROLLER: GetTebRevision failed on powerup");
            return false;
        }
    }
    m_SorterState = SORTER_IDLE;
    GetWRevision(true, false);
    // Needs the capability and feature replies read above. The file is written and the hook told
    // only after the build, and sendConnected further down relies on the written configuration.
    BuildFittedConfiguration();
    WriteFittedConfiguration();
    if (context_.fittedConfigurationBuilt) context_.fittedConfigurationBuilt(m_FittedConfiguration);
    if (stopped()) return false;
    peers().changeClearingExceptionEventFlag(1);
    // The stored statistics are loaded before any are published, so that the figures sent out are
    // those of this scanner.
    LoadAppStats();
    if (m_bStatsPushEnabled != 0) PublishStatistics();
    // The state is IDLE before the document-data thread is let go, so that thread does not resume
    // while the machine still counts as powering up.
    TransitionState(ST_TC_IDLE);
    connection().requestDocumentDataPause(false);
    stateSleep(kPoweredUpSettleMs);
    // A reader that looks at the status file when it hears of the power-up
    // finds the scanner's serial numbers and firmware version there.
    peers().waitStatusWritten(kPowerUpWriteWaitMs);
    // A stop during the settling pause ends the attempt before any event is sent. The order after
    // it matters too: the application hears of the connection first, then its link state is set to
    // IDLE, and the powered-up event comes last.
    if (stopped()) return false;
    sendConnected();
    if (context_.setAppLinkState) context_.setAppLinkState(ST_TC_IDLE);
    sendPoweredUp();
    return true;
}

// A passing state without a wait: it sends the disconnect and the power-down and moves straight on
// to ST_TC_POWERED_OFF, where a new power-up request is awaited.
void CWController::st_tc_PoweringOff() {
    peers().markStatusRecord();
    sendIdOnlyEvent(zqlink::E_DISCONNECTED);
    sendIdOnlyEvent(zqlink::E_POWEREDDOWN);
    TransitionState(ST_TC_POWERED_OFF);
}

void CWController::st_tc_TrackDisconnected() {
    peers().markStatusRecord();
    m_bReaderSetUp = 0;
    pauseDocumentData();
    // The handler runs again after every kDisconnectWaitMs, so this flag makes sure the response
    // thread is stopped once per loss. st_tc_TrackConnected resets it when it restarts the thread.
    if (!responseStopped_) {
        // The response thread finishes the documents of the lost scanner and
        // ends; TRACK_CONNECTED starts it again. The application learnt of the
        // loss through the exception path: the replay, not the response
        // thread, tells it where the scanner is once it is back.
        responseStopped_ = true;
        m_SorterState = SORTER_DISCONNECTED;
        stopResponseThread();
    }
    const Wake wake = waitWake({{WakeKind::Exception, 0, &semException_},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Attach, 0, &evtDeviceAttach_},
                                {WakeKind::TebAttach, 0, &evtTebAttach_}},
                               kDisconnectWaitMs);
    ControllerConnection& c = connection();
    switch (wake.kind) {
    // With the scanner gone there is nothing to recover, so an exception raised now is freed and
    // the wait goes on.
    case WakeKind::Exception:
        ClearException();
        return;
    case WakeKind::AppGone:
        if (context_.appConnected && context_.appConnected()) return;
        // This state can be reached from a replay that failed. If the flag stayed set,
        // TransitionState would go on treating later changes as replayed ones and would remember
        // none of them.
        ReplayingStates = 0;
        EnterIdle();
        TransitionState(ST_TC_POWERED_OFF);
        return;
    case WakeKind::Attach:
    case WakeKind::TebAttach: {
        // Either attach event is only a reason to look. If the track comes back first its flag is
        // cleared but the state stays; the board's event then finds both present and moves on. The
        // lock keeps the attachment from changing during the check.
        std::lock_guard<platform::CriticalSection> lock(c.attachLock());
        const bool attached = c.deviceIsAttached();
        if (attached) c.clearDeviceWasDetached();
        if (attached && (m_bTebBoardExpected == 0 || c.tebAttached())) TransitionState(ST_TC_TRACK_CONNECTED);
        return;
    }
    // Finds a scanner whose attach event went by before the wait began. This look covers the track
    // alone; an expected board that is still missing is found by the power-up within the replay,
    // which raises its detach.
    case WakeKind::Timeout: {
        std::lock_guard<platform::CriticalSection> lock(c.attachLock());
        if (c.deviceIsAttached()) {
            c.clearDeviceWasDetached();
            TransitionState(ST_TC_TRACK_CONNECTED);
        }
        return;
    }
    default:
        return;
    }
}

// Holds the machine after a wrong USB speed until the scanner is unplugged. The only ways out are
// the detach, which leads to ST_TC_TRACK_DISCONNECTED, and a lost application.
void CWController::st_tc_WaitTrkDisconnected() {
    const Wake wake = waitWake({{WakeKind::Exception, 0, &semException_},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                {WakeKind::TebDetach, 0, &evtTebDetach_}},
                               kDisconnectWaitMs);
    switch (wake.kind) {
    case WakeKind::Exception:
        ClearException();
        return;
    case WakeKind::AppGone:
        appGone();
        return;
    case WakeKind::Detach:
    case WakeKind::TebDetach:
    case WakeKind::Timeout: {
        // The timeout looks at the track flag alone and so catches a detach whose event was
        // missed. After a detach wake with a board expected, the board has to be gone as well:
        // track lost but board still attached keeps waiting until the next look.
        bool go = trackDetached();
        if (wake.kind != WakeKind::Timeout && m_bTebBoardExpected != 0) go = go && !connection().tebAttached();
        if (go) TransitionState(ST_TC_TRACK_DISCONNECTED);
        return;
    }
    default:
        return;
    }
}

// Brings a reconnected scanner back to the remembered state by posting the methods an application
// would send and calling the state handlers directly, outside RunCurrentState. The first exception
// or a stop makes the remaining steps do nothing. Handlers called this way must work when run for
// a single pass.
void CWController::st_tc_TrackConnected() {
    if (responseStopped_) {
        responseStopped_ = false;
        restartResponseThread();
    }
    // Saved because the replay of an MTR session goes through st_tc_Idle, which sets the flag to 0
    // on M_MTRENTER.
    const uint8_t normalisation = m_bNormalisation;
    // One entry more than there are methods, because the ids count from 1 and serve as the index.
    std::array<bool, kMethodCount + 1> marks{};
    // Read before the replay starts. The flag is set before the transition to ST_TC_POWERED_OFF,
    // so neither that transition nor the ones that follow change the remembered state.
    const uint32_t target = m_RememberedState;
    ReplayingStates = 1;
    TransitionState(ST_TC_POWERED_OFF);
    // Both post and run look at this first, so a failed step leaves no later request behind and
    // starts no later handler.
    const auto clean = [&] { return exceptionCode() == 0 && !shutdownSet(); };
    // Posts a record with just its id and sorter id, the rest zero, at least 8 bytes long. The
    // mark notes that the request came from the replay, so that it can be told from the
    // application's own when the leftovers are cleared.
    const auto post = [&](int id) {
        if (!clean()) return;
        std::vector<uint8_t> record(std::max<std::size_t>(zqlink::methodRecordSize(id), 8), 0);
        wire::storeLe32(record.data(), static_cast<uint32_t>(id));
        wire::storeLe32(record.data() + 4, m_SorterId);
        if (postMethod(record.data(), record.size()) == PostResult::Posted) marks[static_cast<std::size_t>(id)] = true;
    };
    // The request was posted just before, so the wait inside the handler should end at once on it.
    // For POWERING_UP nothing is posted and the handler does its work when its wait times out.
    const auto run = [&](void (CWController::*handler)()) {
        if (clean()) (this->*handler)();
    };
    const auto powerUp = [&] {
        post(zqlink::M_POWERUP);
        run(&CWController::st_tc_PoweredOff);
        run(&CWController::st_tc_PoweringUp);
    };
    const auto ready = [&] {
        powerUp();
        post(zqlink::M_READYTOPROCESS);
        run(&CWController::st_tc_Idle);
        run(&CWController::st_tc_GettingReady);
    };
    switch (target) {
    // Both end in IDLE, since a successful power-up goes there by itself.
    case ST_TC_POWERING_UP:
    case ST_TC_IDLE:
        powerUp();
        break;
    case ST_TC_MTR:
        powerUp();
        post(zqlink::M_MTRENTER);
        run(&CWController::st_tc_Idle);
        // Puts back the value from before the loss, which st_tc_Idle has just cleared on its way
        // into MTR.
        m_bNormalisation = normalisation;
        break;
    case ST_TC_GOING_IDLE:
        powerUp();
        run(&CWController::st_tc_GoingIdle);
        break;
    case ST_TC_GETTING_READY:
    case ST_TC_READY:
        ready();
        break;
    // The replay goes only as far as READY and lets M_MAKEREADYTOFLOW choose the next state. The
    // main loop then carries on from there by itself.
    case ST_TC_MAKE_READY_TO_FLOW:
    case ST_TC_MAKE_READY_TO_FLOW_HOPPER_EMPTY:
        ready();
        post(zqlink::M_MAKEREADYTOFLOW);
        run(&CWController::st_tc_Ready);
        break;
    default:
        // The range depends on the numeric order of the states, so a state added between these two
        // is replayed as part of a flow. The flow starts anew from READY; the exact waiting state
        // from before the loss is not rebuilt.
        if ((target >= ST_TC_WAIT_START_BUTTON && target <= ST_TC_WAIT_HOPPER_NOT_EMPTY_OR_ID_CARD_EMPTY) ||
            target == ST_TC_WAIT_TRACK_CLEAR) {
            ready();
            post(zqlink::M_STARTFLOW);
            run(&CWController::st_tc_Ready);
            // When the replay ended in an exception, a clear-track request that is already waiting
            // is carried out now, before the exception path below waits for the track.
            if (exceptionCode() != 0 &&
                platform::waitOne(methodSemaphore(zqlink::M_CLEARTRACK), 0) == platform::kWaitObject0)
                RunMotorsTimed();
        }
        break;
    }
    // A handler that woke for another reason leaves its posted request behind, and a later state
    // would obey it as if the application had sent it. Count and copy are taken together so the
    // two stay paired. Methods the replay did not post are left alone.
    for (int id = 1; id <= kMethodCount; ++id) {
        if (!marks[static_cast<std::size_t>(id)]) continue;
        if (platform::waitOne(methodSemaphore(id), 0) != platform::kWaitObject0) continue;
        takeMethodCopy(id);
        traceText("Tossing replay method %s <ZQ_METHODS #%d> ", std::string(zqlink::methodName(id)).c_str(), id);
    }
    if (shutdownSet()) return;
    const bool appConnected = !context_.appConnected || context_.appConnected();
    const bool excepted = exceptionCode() != 0;
    if (appConnected && excepted) {
        // Spends the wake of the exception handled here, so that the next state does not wake on
        // it again.
        platform::waitOne(semException_, kReplayExceptionTakeMs);
        // Chooses where the exception path ends: a scanner lost again goes back to waiting for it,
        // a wrong USB speed waits for the unplugging, and anything else runs the whole replay once
        // more.
        if (trackDetached()) {
            m_PendingState = ST_TC_TRACK_DISCONNECTED;
        } else if (exceptionCode() == kInvalidUsbSpeed) {
            platform::debugOutput("Invalid USB Speed: Waiting for track to disconnect\n");
            if (m_PendingState == 0) m_PendingState = ST_TC_WAIT_TRK_DISCONNECTED;
        } else {
            m_PendingState = ST_TC_TRACK_CONNECTED;
        }
        // Runs the exception path by direct calls in the order the state machine would take.
        // ReplayingStates stays 1 throughout, so these steps do not touch the remembered state
        // either.
        st_tc_TrackSettleDown();
        st_tc_Exception();
        st_tc_WaitTrackClear();
        st_tc_ExceptionComplete();
    } else {
        ReplayingStates = 0;
    }
    // Put back so that a repeated replay aims for the same state as this one.
    m_RememberedState = target;
    if (!appConnected) {
        EnterIdle();
        TransitionState(ST_TC_POWERED_OFF);
        return;
    }
    // Reported only after a replay without an exception and with the scanner still there. The
    // extra event is the one the target's own handler ends with: a target of GOING_IDLE, for
    // example, gets E_IDLE as st_tc_GoingIdle sends it.
    if (!excepted && !trackDetached()) {
        sendConnected();
        if (target == ST_TC_POWERING_UP) sendPoweredUp();
        if (target == ST_TC_GOING_IDLE) sendIdOnlyEvent(zqlink::E_IDLE);
        if (target == ST_TC_GETTING_READY) sendIdOnlyEvent(zqlink::E_READYTOPROCESS);
    }
}

// ---- At rest ------------------------------------------------------------------------

void CWController::st_tc_Idle() {
    // Kept in a local because the wait below holds a pointer to it; it must live until waitWake
    // returns.
    const platform::Handle reset = createResetStatsEvent("st_tc_Idle");
    const Wake wake = waitWake({{WakeKind::Exception, 0, &semException_},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                methodSlot(zqlink::M_READYTOPROCESS),
                                methodSlot(zqlink::M_MTRENTER),
                                methodSlot(zqlink::M_POWERDOWN),
                                methodSlot(zqlink::M_SETLED),
                                {WakeKind::TebDetach, 0, &evtTebDetach_},
                                methodSlot(zqlink::M_READNVMBLOCK),
                                methodSlot(zqlink::M_WRITENVMBLOCK),
                                {WakeKind::ResetStats, 0, &reset}},
                               platform::kInfinite);
    if (wake.kind == WakeKind::Exception) {
        // The state to return to once the exception has been reported and the track is clear.
        SetPendingState(ST_TC_IDLE);
        TransitionState(ST_TC_EXCEPTION);
        return;
    }
    if (wake.kind == WakeKind::Method) {
        switch (wake.method) {
        case zqlink::M_READYTOPROCESS:
            // Announces the work before it begins: the setup itself is done in GETTING_READY,
            // which reports again when it is ready.
            sendIdOnlyEvent(zqlink::E_READYING);
            TransitionState(ST_TC_GETTING_READY);
            return;
        case zqlink::M_MTRENTER:
            // Normalisation is switched off for the MTR session before the application hears that
            // it may send commands.
            DisableWNormalization();
            m_bNormalisation = 0;
            sendIdOnlyEvent(zqlink::E_MTRENTERED);
            TransitionState(ST_TC_MTR);
            return;
        case zqlink::M_POWERDOWN:
            m_UserLeds = 0;
            setLedPattern(kLedsOff);
            m_SorterState = SORTER_POWEREDDOWN;
            traceEvent(103, m_SorterId);
            peers().changeException(m_SorterId, ExceptionBytes{});
            peers().changeState(SORTER_POWEREDDOWN);
            peers().closeExceptionHandler();
            TransitionState(ST_TC_POWERING_OFF);
            return;
        default:
            break;
        }
    }
    standardWake(wake);
}

// Serves MTR commands one per pass and stays until M_MTREXIT. Requests such as M_SETLED or
// M_POWERDOWN are not listed, so they keep their counts until a state that waits for them.
void CWController::st_tc_Mtr() {
    const Wake wake = waitWake({{WakeKind::Exception, 0, &semException_},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                methodSlot(zqlink::M_MTRCOMMANDBINARY),
                                methodSlot(zqlink::M_MTREXIT),
                                {WakeKind::TebDetach, 0, &evtTebDetach_}},
                               platform::kInfinite);
    if (wake.kind == WakeKind::Exception) {
        SetPendingState(ST_TC_MTR);
        TransitionState(ST_TC_EXCEPTION);
        return;
    }
    if (wake.kind == WakeKind::Method && wake.method == zqlink::M_MTRCOMMANDBINARY) {
        // lastCopy_ holds the record of the request that ended this wait, so it must be used
        // before the next wait.
        MtrCommandProcessor(lastCopy_);
        return;
    }
    if (wake.kind == WakeKind::Method && wake.method == zqlink::M_MTREXIT) {
        sendIdOnlyEvent(zqlink::E_MTREXITED);
        TransitionState(ST_TC_IDLE);
        return;
    }
    standardWake(wake);
}

// The idle work starts when the wait times out, so a detach or an exception that is already there
// is dealt with before commands go to the device.
void CWController::st_tc_GoingIdle() {
    const Wake wake = waitWake({{WakeKind::Exception, 0, &semException_},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                methodSlot(zqlink::M_SETLED),
                                {WakeKind::TebDetach, 0, &evtTebDetach_}},
                               kGoingIdleWaitMs);
    switch (wake.kind) {
    case WakeKind::Exception:
        SetPendingState(ST_TC_GOING_IDLE);
        TransitionState(ST_TC_EXCEPTION);
        break;
    case WakeKind::Detach:
    case WakeKind::TebDetach:
        // Taken at once, so the idle work does not start on a scanner that is gone.
        takeDetachAtOnce(wake.kind);
        break;
    case WakeKind::Timeout:
        // The work is done only for a track that st_tc_GettingReady has set running. Otherwise the
        // state stays and goes on waiting for one of the other wakes.
        if (m_bTrackRunning == 0) break;
        // Failures of going idle and of stopping the motors are traced but do not hold the machine
        // here; it reaches IDLE and tells the application in either case.
        traceEvent(WGoIdle() == 0 ? 155 : 156);
        traceText(RunMotors(0, 0) == 0 ? "WCONTROLLER: RunMotors turned off successfully on idle"
                                       : "WCONTROLLER: RunMotors failed to turn off on idle");
        if ((m_RequestedDevices.load() & kRequestedFlag100) != 0) GetWRevision(true, false);
        traceEvent(kTraceGoneIdle, m_SorterId);
        m_SorterState = SORTER_IDLE;
        traceEvent(kTraceIdleAgain, m_SorterId);
        peers().changeException(m_SorterId, ExceptionBytes{});
        peers().changeState(SORTER_IDLE);
        if (m_bStatsClientLoaded != 0) {
            traceText("WCONTROLLER: Hexwicks Shutting Down");
            peers().shutDownStatisticsClient();
            traceText("WCONTROLLER: Hexwicks has shut down.");
            m_bStatsClientLoaded = 0;
        }
        sendIdOnlyEvent(zqlink::E_IDLE);
        TransitionState(ST_TC_IDLE);
        break;
    default:
        standardWake(wake);
        break;
    }
    // Reached after every case of the switch, including the ones that moved on to EXCEPTION or
    // stayed here, so statistics go out on those passes as well.
    if (m_bStatsPushEnabled != 0 && m_State.load() != ST_TC_TRACK_DISCONNECTED) PublishStatistics();
}

// Sends the whole setup for a run when its wait times out: machine, image, reader, endorser, page
// endorsement and then the motors. The motors come last so that the track does not run with a
// half-sent setup.
void CWController::st_tc_GettingReady() {
    const Wake wake = waitWake({{WakeKind::Exception, 0, &semException_},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                methodSlot(zqlink::M_SETLED),
                                {WakeKind::TebDetach, 0, &evtTebDetach_}},
                               kGettingReadyWaitMs);
    if (wake.kind == WakeKind::Exception) {
        SetPendingState(ST_TC_GETTING_READY);
        TransitionState(ST_TC_EXCEPTION);
        return;
    }
    // Any other wake is handled and the state kept; the next pass waits the full time again before
    // the setup starts.
    if (wake.kind != WakeKind::Timeout) {
        standardWake(wake);
        return;
    }
    // Traces the step and leaves the state alone, so the setup is repeated from its first step
    // after the next wait unless an exception takes over.
    const auto failed = [&](const char* text) {
        traceText("%s", text);
        m_SorterState = SORTER_IDLE;
    };
    // Stays 0 until the motors have started, so a setup that fails does not leave the track marked
    // as running for st_tc_GoingIdle.
    m_SorterState = SORTER_IDLE;
    m_bTrackRunning = 0;
    // Asked for again on every setup, so a change by the application counts from the next ready.
    // Without the hooks no devices are requested and the code 7 flag is off.
    m_RequestedDevices = context_.requestedDevices ? context_.requestedDevices() : 0;
    m_bCode7Requested = context_.code7Requested && context_.code7Requested();
    if (ConfigureMachine() != 0) return failed("WMANAGER: Configure Machine failed on ready to process");
    if (SendImageSetup() != 0) return failed("WCONTROLLER:  Image setup failed on ready to process");
    m_bReaderSetUp = 1;
    if (SendReaderSetup() != 0) return failed("WCONTROLLER: Reader setup failed on ready to process");
    if (SendEndorserSetup() != 0) return failed("WCONTROLLER: Endorser setup failed on ready to process");
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    // A replay keeps the running number and the date, so documents after a reconnect carry on in
    // the same series instead of starting over.
    if (ReplayingStates.load() == 0) {
        const uint32_t start = static_cast<uint32_t>(settings->endRearSequenceNumberStart);
        m_EndorserSequenceIncrement = static_cast<uint32_t>(settings->endRearSequenceNumberIncrement);
        // A start of 0, or one at or above the limit, begins at the increment. With an increment
        // of 1, a start of 0 gives 1, while a start of 500 below the limit gives 500.
        // m_EndorserSequenceStart keeps the value as set.
        m_EndorserSequenceNumber =
            (start == 0 || start >= m_EndorserSequenceLimit) ? m_EndorserSequenceIncrement : start;
        m_EndorserSequenceStart = start;
        const std::time_t now = std::time(nullptr);
        // The date is fixed here for the whole run, and SetupPageEndorse uses this same value also
        // when the setup is sent again in a replay.
        localtime_r(&now, &m_EndorseDate);
    }
    if (SetupPageEndorse(m_EndorseDate) != 0)
        return failed("WMANAGER: Setup Page Endorse failed on ready to process");
    if (RunMotors(kMotorSettingReady, kMotorSettingReady) != 0)
        return failed("WMANAGER: Run Motors at ReadyToProcess failed");
    if (shutdownSeen()) return;
    // Tells st_tc_GoingIdle that there is a running track to stop; it is set only once the motors
    // have been started.
    m_bTrackRunning = 1;
    traceEvent(kTraceReadyToProcess, m_SorterId);
    m_SorterState = SORTER_READY;
    peers().changeException(m_SorterId, ExceptionBytes{});
    peers().changeState(SORTER_READY);
    peers().changeCodelineFlag(0);
    peers().changeProcessingExceptionFlag(0);
    clearLastGoodCodelines();
    peers().changeClearingExceptionEventFlag(1);
    m_bDdocCalibrationEnabled = settings->ENABLEDOUBLEDOCCALIBRATE != 0 ? 1 : 0;
    m_bDdocCalibrationPending = 0;
    sendIdOnlyEvent(zqlink::E_READYTOPROCESS);
    TransitionState(ST_TC_READY);
}

void CWController::st_tc_Ready() {
    const platform::Handle reset = createResetStatsEvent("st_tc_Ready");
    if (m_bMotorsRunning != 0) restartMotors();
    // Raised before the wait, so the wait below can end on it straight away. The flag stays set
    // until st_tc_ExceptionComplete has finished with this code.
    if (m_bCalibrationExceptionPending != 0)
        SetException(kExcCalibrationPending, kExceptionDeviceEndorser, kAppExceptionDefaultType);
    const Wake wake = waitWake({{WakeKind::Exception, 0, &semException_},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                methodSlot(zqlink::M_IDLE),
                                methodSlot(zqlink::M_STARTFLOW),
                                methodSlot(zqlink::M_STOPFLOW),
                                methodSlot(zqlink::M_MAKEREADYTOFLOW),
                                methodSlot(zqlink::M_SETLED),
                                {WakeKind::Button, 0, &object(ControllerObject::StartStopButton)},
                                {WakeKind::TebDetach, 0, &evtTebDetach_},
                                methodSlot(zqlink::M_CLEARTRACK),
                                methodSlot(zqlink::M_PROCESSDOC),
                                methodSlot(zqlink::M_READSTART),
                                methodSlot(zqlink::M_READNVMBLOCK),
                                methodSlot(zqlink::M_WRITENVMBLOCK),
                                methodSlot(zqlink::M_RECEIPTPRINT),
                                {WakeKind::ResetStats, 0, &reset}},
                               platform::kInfinite);
    if (wake.kind == WakeKind::Exception) {
        SetPendingState(ST_TC_READY);
        TransitionState(ST_TC_EXCEPTION);
        return;
    }
    if (wake.kind == WakeKind::Button) {
        // The wait has spent the button's signal; this clears the flag that goes with it. A press
        // in READY starts nothing.
        takeButtonPress();
        return;
    }
    if (wake.kind == WakeKind::Method) {
        switch (wake.method) {
        case zqlink::M_IDLE:
            TransitionState(ST_TC_GOING_IDLE);
            return;
        case zqlink::M_MAKEREADYTOFLOW:
            TransitionState(ST_TC_MAKE_READY_TO_FLOW);
            return;
        case zqlink::M_STARTFLOW:
            startOfFlow();
            return;
        case zqlink::M_RECEIPTPRINT:
            acceptReceiptPrint(ST_TC_READY, true);
            return;
        // Without a flow these have nothing to act on. They are listed in the wait so that their
        // counts are used up here and cannot surprise the next flow.
        case zqlink::M_STOPFLOW:
        case zqlink::M_PROCESSDOC:
        case zqlink::M_READSTART:
            return;
        default:
            break;
        }
    }
    standardWake(wake);
}

void CWController::st_tc_NotHandled() {
    // A state without a handler still takes exceptions, detaches and a stop.
    const uint32_t state = m_State.load();
    const Wake wake = waitWake({{WakeKind::Exception, 0, &semException_},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                methodSlot(zqlink::M_STOPFLOW),
                                methodSlot(zqlink::M_SETLED),
                                {WakeKind::TebDetach, 0, &evtTebDetach_}},
                               platform::kInfinite);
    if (wake.kind == WakeKind::Exception) {
        // A state that may be remembered is returned to after the exception; a passing one gives
        // READY instead.
        SetPendingState(state < kFirstUnrememberedState ? state : ST_TC_READY);
        TransitionState(ST_TC_EXCEPTION);
        return;
    }
    if (wake.kind == WakeKind::Method && wake.method == zqlink::M_STOPFLOW) {
        // The usual way to stop: the request is noted, READY is set as the state after the clear,
        // and the track settles first. st_tc_WaitTrackClear then reports the stopped flow and
        // clears the request.
        m_bStopRequested = 1;
        m_StateAfterClear = ST_TC_READY;
        TransitionState(ST_TC_TRACK_SETTLE_DOWN);
        return;
    }
    standardWake(wake);
}

// ---- Waiting for an empty entry ----------------------------------------------------

void CWController::st_tc_WaitHopperNotEmpty() { waitEntryNotEmpty(ST_TC_WAIT_HOPPER_NOT_EMPTY); }

void CWController::st_tc_WaitIdCardNotEmpty() { waitEntryNotEmpty(ST_TC_WAIT_ID_CARD_NOT_EMPTY); }

void CWController::st_tc_WaitHopperOrIdCardNotEmpty() { waitEntryNotEmpty(ST_TC_WAIT_HOPPER_OR_ID_CARD_NOT_EMPTY); }

// Raises an exception for a read start at an empty entry and goes to its handling in the same
// pass. Afterwards the machine waits for the start button.
void CWController::raiseEntryException(uint32_t code) {
    SetPendingState(ST_TC_WAIT_START_BUTTON);
    SetException(code, kExceptionDeviceTrack, kAppExceptionDefaultType);
    // Taken at once: on the next pass the empty entry would count the
    // state's own exception among those it ignores.
    platform::waitOne(semException_, 0);
    TransitionState(ST_TC_EXCEPTION);
}

// The shared wait of the three entry states; the argument says which entry counts. A filled entry
// is noticed when the wait times out, or at once when a read start arrives, and both lead to
// WAIT_START_BUTTON.
void CWController::waitEntryNotEmpty(uint32_t state) {
    const Wake wake = waitWake({{WakeKind::Exception, 0, &semException_},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                methodSlot(zqlink::M_STOPFLOW),
                                methodSlot(zqlink::M_SETLED),
                                {WakeKind::Button, 0, &object(ControllerObject::StartStopButton)},
                                {WakeKind::TebDetach, 0, &evtTebDetach_},
                                methodSlot(zqlink::M_CLEARTRACK),
                                methodSlot(zqlink::M_READSTART),
                                methodSlot(zqlink::M_RECEIPTPRINT)},
                               kEntryWaitMs);
    // The response thread keeps the entry flags; they are read as the wait ends.
    const bool hopper = m_bDocsInHopper != 0;
    const bool card = m_bIdCardPresent != 0;
    // With documents in the hopper and no card, the hopper state and the either-entry state are
    // filled while the card state is not.
    const bool filled = state == ST_TC_WAIT_HOPPER_NOT_EMPTY    ? hopper
                        : state == ST_TC_WAIT_ID_CARD_NOT_EMPTY ? card
                                                                : hopper || card;
    switch (wake.kind) {
    case WakeKind::Exception:
        // Without compensated sensors the entry flags may lag behind the scanner, so there an
        // exception is handled even when the entry looks empty.
        if (!filled && m_bSensorsCompensated != 0) {
            // An empty entry is what this state waits out, so the exception is
            // dropped; its record is freed too, or every later exception
            // would be tossed as a second one and never wake a state.
            traceText("%s: exception 0x%x ignored while the entry is empty",
                      std::string(StateNameOf(state)).c_str(), exceptionCode());
            ClearException();
            return;
        }
        // By now the entry is filled or its flag cannot be relied on, so the flow resumes at the
        // start button and not in this empty wait.
        SetPendingState(ST_TC_WAIT_START_BUTTON);
        TransitionState(ST_TC_EXCEPTION);
        return;
    case WakeKind::Detach:
    case WakeKind::TebDetach:
        // Taken at once so the empty entry cannot swallow it.
        takeDetachAtOnce(wake.kind);
        return;
    case WakeKind::Button: {
        takeButtonPress();
        m_bAutoFeedBlocked = 0;
        return;
    }
    case WakeKind::Timeout:
        // Checked again at every timeout, so a filled entry is noticed within one kEntryWaitMs,
        // provided the flag is up to date.
        if (filled) {
            TransitionState(ST_TC_WAIT_START_BUTTON);
        } else if (m_bSensorsCompensated == 0) {
            // Without compensated sensors the scanner does not report a filled
            // entry by itself; its status reply updates the entry flags.
            stateSleep(kEntryPollPauseMs);
            MachineStatus status;
            GetMachineStatus(status);
        }
        return;
    case WakeKind::Method:
        switch (wake.method) {
        case zqlink::M_STOPFLOW:
            m_bStopRequested = 1;
            m_StateAfterClear = ST_TC_READY;
            TransitionState(ST_TC_TRACK_SETTLE_DOWN);
            return;
        case zqlink::M_CLEARTRACK:
            // Runs the track clear but stays in this state, with the LEDs put back to the flowing
            // pattern because the flow is still on.
            RunMotorsTimed();
            setLedPattern(kLedsFlowing);
            m_bAutoFeedBlocked = 0;
            return;
        case zqlink::M_RECEIPTPRINT:
            acceptReceiptPrint(state, false);
            return;
        case zqlink::M_READSTART:
            if (filled) {
                // WAIT_START_BUTTON takes the read start as its own.
                TransitionState(ST_TC_WAIT_START_BUTTON);
                // waitWake has used up the request's count, so it is given back for the next state
                // to find.
                platform::releaseSemaphore(methodSemaphore(zqlink::M_READSTART));
            } else if (state == ST_TC_WAIT_HOPPER_NOT_EMPTY) {
                traceText("st_tc_WaitHopperNotEmpty: ReadStart method received while hopper empty");
                raiseEntryException(kExcHopperEmpty);
            } else if (state == ST_TC_WAIT_ID_CARD_NOT_EMPTY) {
                traceText("st_tc_WaitIdCardNotEmpty: ReadStart method received while ID Card empty");
                raiseEntryException(kExcIdCardEntryEmpty);
            } else {
                traceText("st_tc_WaitHopperOrIdCardNotEmpty: ReadStart method received while both entries empty");
                raiseEntryException(kExcIdCardEntryEmpty);
            }
            return;
        default:
            break;
        }
        break;
    default:
        break;
    }
    standardWake(wake);
}

// ---- Exception and track clear --------------------------------------------------------

void CWController::st_tc_TrackSettleDown() {
    // Waits until the track has been quiet for the settle time, then goes on to EXCEPTION when a
    // state is pending or to WAIT_TRACK_CLEAR when none is. Nearly any other wake starts the
    // settle time afresh on the next pass.
    const uint32_t code = exceptionCode();
    if (m_PendingState != 0 && !operatorCode(code)) setLedPattern(kLedsException);
    // Chooses what the read-start slot listens to. For flow type 6 with an empty hopper it becomes
    // an object that is not signalled, so the read start keeps its count for a later state. With
    // documents in the hopper the real semaphore is used and the request leads to FEEDING.
    const platform::Handle* readStart = &methodSemaphore(zqlink::M_READSTART);
    const bool readStartFlow = (m_FlowType == kFlowTypeReadStartHopper || m_FlowType == kFlowTypeReadStartCard) &&
                               m_PendingState == 0 && m_StateAfterClear == ST_TC_WAIT_START_BUTTON;
    if (readStartFlow && !((m_FlowType == kFlowTypeReadStartHopper && m_bDocsInHopper != 0) ||
                           (m_FlowType == kFlowTypeReadStartCard && m_bIdCardPresent != 0)))
        readStart = &object(ControllerObject::NeverSignalled);
    const uint32_t settle = GetTrackSettleTime();
    traceEvent(kTraceSettleTime, settle);
    // For Object slots the number in the middle is a local label, 1 to 3, and not a method id, so
    // the kind must be tested along with it.
    const Wake wake = waitWake({{WakeKind::Exception, 0, &semException_},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                methodSlot(zqlink::M_SETLED),
                                {WakeKind::Object, 1, &object(ControllerObject::AllGoodDocsCompleted)},
                                {WakeKind::Object, 2, &object(ControllerObject::DocumentCompleteSent)},
                                methodSlot(zqlink::M_PROCESSDOC),
                                {WakeKind::TebDetach, 0, &evtTebDetach_},
                                {readStart == &methodSemaphore(zqlink::M_READSTART) ? WakeKind::Method : WakeKind::Object,
                                 readStart == &methodSemaphore(zqlink::M_READSTART) ? zqlink::M_READSTART : 3, readStart},
                                methodSlot(zqlink::M_CHANGEPOCKET)},
                               settle);
    // Label 1 means that all good documents are complete, so there is no need to sit out the rest
    // of the settle time.
    if (wake.kind == WakeKind::Timeout || (wake.kind == WakeKind::Object && wake.method == 1)) {
        TransitionState(m_PendingState != 0 ? ST_TC_EXCEPTION : ST_TC_WAIT_TRACK_CLEAR);
        return;
    }
    if (wake.kind == WakeKind::Exception) {
        // An exception during settling does not leave the state: the pending state is set and the
        // track settles once more before EXCEPTION. A stop asked for earlier makes READY the place
        // to return to.
        SetPendingState(m_bStopRequested != 0 ? ST_TC_READY : ST_TC_WAIT_START_BUTTON);
        return;
    }
    if (wake.kind == WakeKind::Method && wake.method == zqlink::M_PROCESSDOC) {
        // A late process-document: the oldest unprocessed document is taken
        // as processed in an exception, without a disposal; one that names
        // another document answers a document already finished.
        const uint16_t answered = zqlink::processDocAnsweredId(lastCopy_.data(), lastCopy_.size());
        // The list is locked for the whole search, so the record found cannot be removed between
        // the test and the marking.
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        // With document 5 processed and 6 waiting, an answer of 6 or of 0 marks 6, while an answer
        // of 7 is traced and dropped. Just the oldest waiting document is considered, so the loop
        // ends there.
        for (TrackDocumentRecord& r : m_DocumentList) {
            if (r.processDocReceived) continue;
            if (answered != 0 && answered != r.docId) {
                traceText("WCONTROL: TrackSettleDown: M_PROCESSDOC for docId %d dropped, docId %d awaits processing",
                          static_cast<int>(answered), static_cast<int>(r.docId));
                break;
            }
            r.processDocReceived = true;
            r.inException = true;
            break;
        }
        return;
    }
    if (wake.kind == WakeKind::Method && wake.method == zqlink::M_READSTART) {
        // The next document may follow at once, without the track clear and the device reset
        // between them.
        if (readStartFlow) TransitionState(ST_TC_FEEDING);
        return;
    }
    // Label 2, a document-complete that was sent, only restarts the settle time.
    if (wake.kind == WakeKind::Object) return;
    standardWake(wake);
}

// Reports the exception and sends the machine to the track clear with EXCEPTION_COMPLETE to
// follow. The exception's record is kept until that last state, which still needs its code.
void CWController::st_tc_Exception() {
    uint32_t type, device, code;
    GetException(type, device, code);
    ReportExceptionInProgress(type, device, code);
    if (context_.checkTraceTrigger) context_.checkTraceTrigger(code);
    // Forgets the cartridge, so that the ink check after the track clear does not work from the
    // old cartridge data.
    if (code == kEndorserInfoException) m_CartridgeInfo = EndorserCartridgeInfo{};
    m_StateAfterClear = ST_TC_EXCEPTION_COMPLETE;
    TransitionState(ST_TC_WAIT_TRACK_CLEAR);
}

// Waits for a blocked track, resets the device where needed, stores what the flow has gathered and
// goes on to m_StateAfterClear. It returns early on a stop or a detach, without a transition, and
// on a lost application.
void CWController::st_tc_WaitTrackClear() {
    // On the exception path the report is left to st_tc_ExceptionComplete, so the application
    // hears of the stop after the exception has been completed.
    if (m_bStopRequested != 0 && m_StateAfterClear != ST_TC_EXCEPTION_COMPLETE) {
        ReportFlowStopped();
        m_bStopRequested = 0;
    }
    if (m_bMotorsRunning != 0) restartMotors();
    // Only machine type 0 and the ID card machine wait for the track to be cleared; for other
    // types the flag is not looked at.
    if (m_MachineType == 0 || m_MachineType == kMachineTypeIdCard) {
        bool traced = false;
        uint32_t waited = 0;
        for (;;) {
            {
                // The flag is read and written under the lock here. The lock is held for the test
                // alone and not through the wait below, so another thread can clear the flag
                // meanwhile.
                std::lock_guard<platform::CriticalSection> lock(TrackClearLock);
                if (m_bTrackNotClear == 0) break;
            }
            if (!traced) traceEvent(kTraceTrackNotClearOnce, m_SorterId);
            traced = true;
            if (waited >= kTrackClearLimitMs) {
                // The operator had long enough; the device reset below
                // reports a track that is still blocked.
                traceText("WCONTROLLER: track not cleared within %u ms", kTrackClearLimitMs);
                std::lock_guard<platform::CriticalSection> lock(TrackClearLock);
                m_bTrackNotClear = 0;
                break;
            }
            // Exceptions are not among the wakes, so one raised during this wait keeps its signal
            // for a later state.
            const Wake wake = waitWake({{WakeKind::AppGone, 0, context_.appGoneEvent},
                                        {WakeKind::Detach, 0, &evtDeviceDetach_},
                                        {WakeKind::TebDetach, 0, &evtTebDetach_},
                                        methodSlot(zqlink::M_CLEARTRACK),
                                        methodSlot(zqlink::M_STOPFLOW)},
                                       kTrackClearLookMs);
            // A full look is added whatever ended the wait, so frequent wakes reach the limit in
            // less real time than kTrackClearLimitMs.
            waited += kTrackClearLookMs;
            const auto clearFlag = [&] {
                std::lock_guard<platform::CriticalSection> lock(TrackClearLock);
                m_bTrackNotClear = 0;
            };
            if (wake.kind == WakeKind::Shutdown || wake.kind == WakeKind::Failed) return;
            if (wake.kind == WakeKind::AppGone) {
                if (context_.appConnected && context_.appConnected()) continue;
                EnterIdle();
                TransitionState(ST_TC_POWERED_OFF);
                return;
            }
            // The flag is cleared so that the next pass gets past this loop at once. The state is
            // still WAIT_TRACK_CLEAR then, now with TRACK_DISCONNECTED pending.
            if (wake.kind == WakeKind::Detach && trackDetached()) {
                clearFlag();
                raiseDetach(kExcTrackDetached);
                return;
            }
            if (wake.kind == WakeKind::TebDetach && boardDetached()) {
                clearFlag();
                raiseDetach(kExcBoardDetached);
                return;
            }
            if (wake.kind == WakeKind::Method && wake.method == zqlink::M_CLEARTRACK) {
                RunMotorsTimed();
                continue;
            }
            if (wake.kind == WakeKind::Method && wake.method == zqlink::M_STOPFLOW) {
                // A stop ends the wait without the track being cleared. The count goes back so
                // that the state after the clear finds the stop request itself.
                clearFlag();
                platform::releaseSemaphore(methodSemaphore(zqlink::M_STOPFLOW));
                break;
            }
        }
    }
    // Compares with the count at the last clear: 12 fed now and 12 then means nothing new went
    // through, and the steps below that depend on documents are skipped.
    const bool fed = m_DocsFedCount != m_DocsFedAtLastClear;
    if (fed || resetsWithoutDocuments(m_PendingState)) {
        WGoIdle();
        // Made ready again only with compensated sensors; otherwise the device stays idle after
        // the reset.
        if (m_bSensorsCompensated != 0) GoReadyToProcess();
    }
    if (fed) {
        writeDdocValues();
        // With both entries in use the ID card machine must first see documents in the hopper or
        // an empty card entry, so the start button gives way to that wait.
        if (m_MachineType == kMachineTypeIdCard && m_bUseHopper != 0 && m_bUseIdCardEntry != 0 &&
            m_StateAfterClear == ST_TC_WAIT_START_BUTTON)
            m_StateAfterClear = ST_TC_WAIT_HOPPER_NOT_EMPTY_OR_ID_CARD_EMPTY;
        m_DocsFedAtLastClear = m_DocsFedCount;
        // Skipped when the scanner is lost. The ink warning is checked only if an endorser is
        // fitted, the cartridge id is 4 and the level marks were updated with result 0.
        if (m_bStatsPushEnabled != 0 && m_PendingState != ST_TC_TRACK_DISCONNECTED) {
            PublishStatistics();
            if (m_Capabilities[fitted::kCapEndorser] != 0 && m_CartridgeInfo.cartridgeId == 4 &&
                UpdateInkLevelMarks() == 0)
                CheckInkWarning();
        }
    }
    // Calibration results are stored with the device idle. Result 2 keeps the flag set, so the
    // store is tried again at the next track clear.
    if (m_bDdocCalibrationPending != 0) {
        WGoIdle();
        if (StoreDblDocCalResults(m_CompensationBytes[0], m_CompensationBytes[1]) != 2)
            m_bDdocCalibrationPending = 0;
        if (m_bSensorsCompensated != 0) GoReadyToProcess();
    }
    if (shutdownSet()) return;
    uint32_t next = m_StateAfterClear;
    if (next == 0) {
        // Nothing says where to go: an exception path ends as exceptions do,
        // anything else returns to READY rather than clearing for ever.
        next = (m_PendingState != 0 || exceptionCode() != 0) ? ST_TC_EXCEPTION_COMPLETE : ST_TC_READY;
        traceText("WCONTROLLER: no state after clear, going to %s", std::string(StateNameOf(next)).c_str());
    }
    // Reset before leaving, so that a later clear cannot follow a target meant for this one.
    m_StateAfterClear = 0;
    TransitionState(next);
}

// Writes the calibration tables to a log file that is replaced each time. Without valid entries,
// or with a first sensor level of 0xFF, the previous file is left as it is, and a file that cannot
// be opened is passed over silently.
void CWController::writeDdocValues() {
    const DdocCalibration& c = m_DdocCalibration;
    if (c.validEntries == 0 || c.sensorLevels[0] == 0xFF) return;
    const std::string path = platform::resolvePath(binFile("DdocValues.log"));
    std::FILE* file = std::fopen(path.c_str(), "wt");
    if (file == nullptr) return;
    std::fprintf(file, "%s\n", std::string(m_SerialNumber, ::strnlen(m_SerialNumber, sizeof m_SerialNumber)).c_str());
    std::fprintf(file, "VALID ENTRIES\n%u\n", c.validEntries);
    std::fprintf(file, "SENSOR LEVEL\n%u\n%u\n", c.sensorLevels[0], c.sensorLevels[1]);
    std::fprintf(file, "THRESHOLD LEVEL\n%u\n%u\n", m_DdocThresholds[0], m_DdocThresholds[1]);
    // The titles are matched to the tables by position, so their order must follow that of
    // c.tables.
    static constexpr const char* kTitles[kDdocTableCount] = {"LOWER SENSOR MIN", "UPPER SENSOR MIN",
                                                             "LOWER SENSOR MAX", "UPPER SENSOR MAX",
                                                             "LOWER SENSOR DIFF", "UPPER SENSOR DIFF"};
    for (int t = 0; t < kDdocTableCount; ++t) {
        std::fprintf(file, "%s\n", kTitles[t]);
        for (int32_t count : c.tables[static_cast<std::size_t>(t)]) std::fprintf(file, "%d\n", count);
    }
    std::fclose(file);
}

// Clears the flag under the lock that guards it. The caller has already spent the button's signal
// in its wait, so signal and flag are dropped together.
void CWController::takeButtonPress() {
    std::lock_guard<platform::CriticalSection> lock(ButtonLock);
    traceEvent(kTraceButton, m_SorterId);
    m_bButtonPressed = 0;
}

void CWController::st_tc_ExceptionComplete() {
    // Throws away a press made while the exception was being handled, so that it does not start
    // feeding as soon as the flow resumes.
    if (platform::waitAny({&object(ControllerObject::StartStopButton)}, 0) == platform::kWaitObject0) {
        takeButtonPress();
    }
    if (shutdownSet()) return;
    if (m_PendingState == 0) {
        // Nothing pending: return to where the trouble began instead of
        // polling for a pending state nobody will set.
        m_PendingState = ReplayingStates.load() != 0 ? ST_TC_TRACK_CONNECTED
                         : m_RememberedState != 0   ? m_RememberedState
                                                    : ST_TC_POWERED_OFF;
        traceText("WCONTROLLER: exception complete without a pending state, going to %s",
                  std::string(StateNameOf(m_PendingState)).c_str());
    }
    // Sent while the exception still has its record. The code is read before ClearException as
    // well, because the LED choice and the calibration flag depend on it.
    SendExceptionComplete();
    const uint32_t code = exceptionCode();
    if (!operatorCode(code)) setLedPattern(kLedsExceptionComplete);
    if (code == kExcCalibrationPending) m_bCalibrationExceptionPending = 0;
    ClearException();
    const uint32_t pending = m_PendingState;
    if (m_bStopRequested != 0) {
        ReportFlowStopped();
        m_bStopRequested = 0;
        // With the scanner still there, a stop ends here and the pending state is entered
        // directly. When it is lost, the code below runs as well.
        if (pending != ST_TC_TRACK_DISCONNECTED) {
            m_PendingState = 0;
            TransitionState(pending);
            return;
        }
        traceText("Set Connected Return State to READY");
        // Passes through READY and then goes on to TRACK_DISCONNECTED further down. Leaving READY
        // makes it the remembered state outside a replay, so the reconnect returns there and does
        // not restart the flow that was stopped.
        TransitionState(ST_TC_READY);
    }
    // The application hears of the loss here, after the exception is complete;
    // st_tc_TrackDisconnected itself does not send this event.
    if (pending == ST_TC_TRACK_DISCONNECTED) sendIdOnlyEvent(zqlink::E_DISCONNECTED);
    // Cleared before the transition, so st_tc_TrackSettleDown does not take the next normal stop
    // for an exception path.
    m_PendingState = 0;
    TransitionState(pending);
}

}  // namespace kvmgr
