// The flow states: the start of a flow in READY, make-ready-to-flow, the
// start waits that decide when feeding begins and from which entry, feeding
// one document at a time, the length check, the reading waits and the
// read-complete event, the application's accept and process-document
// methods with the disposal into a pocket, and the pauses of a flow. The flow
// ends through TRACK_SETTLE_DOWN, with m_StateAfterClear saying where to go.
#include <algorithm>
#include <cstring>
#include <memory>

#include "interface/link/link_ids.h"
#include "interface/link/link_records.h"
#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/flow_queue_plan.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/controller/w_controller.h"
#include "managers/shell/rq_manager.h"
#include "platform/timing.h"

namespace kvmgr {

namespace {

using namespace requested;

constexpr uint32_t kMakeReadyLookMs = 300;
constexpr uint32_t kMakeReadyEmptyLookMs = 2000;
constexpr uint32_t kStartingToFeedLookMs = 10;
// The wait before the entries are looked at when the start button is disabled and no auto-feed
// time is set.
constexpr uint32_t kDisabledButtonFeedMs = 1000;
constexpr uint32_t kIdCardLookMs = 25;
constexpr uint32_t kHopperEmptyLookMs = 100;
constexpr uint32_t kResumeLookMs = 500;
constexpr uint32_t kDocCompleteLookMs = 100;
// The most documents the list may hold before feeding stops to let the track clear. For adding
// machine tape st_tc_Feeding uses 1 instead.
constexpr std::size_t kMaxDocsInList = 4;
// The count of documents fed stops here, so it cannot run over in a long flow.
constexpr uint16_t kMaxDocsFedCount = 99;
// While fewer than this many documents are in flight, st_tc_WaitNextDocFed goes back to feed
// another one before it starts to read.
constexpr uint32_t kOverlappedDocsInFlight = 2;

// Traces.
constexpr int kTraceStartFeeding = 35;
constexpr int kTraceResumed = 36;
constexpr int kTraceDisposing = 39;
constexpr int kTraceButtonIgnored = 392;
constexpr int kTraceButtonStop = 393;
constexpr int kTraceButtonStart = 394;
constexpr int kTraceButtonEmpty = 395;
constexpr int kTraceSpecialPocket = 389;
constexpr int kTraceMicrPeaks = 413;
constexpr int kTraceRejectThreshold = 414;
constexpr int kTracePeakThresholds = 415;
constexpr int kTraceDocCounter = 461;
constexpr int kTraceAltThresholdSearch = 489;
constexpr int kTraceAltThresholdFound = 490;
constexpr int kTraceAltThresholdNotFound = 491;
constexpr int kTraceReadTimeout = 493;
constexpr int kTraceLengthCheck = 494;
constexpr int kTraceIdCardLength = 495;
constexpr int kTraceReadResult = 501;
constexpr int kTraceReadDocument = 502;
constexpr int kTraceProcessed = 503;
constexpr int kTraceEndorseIncomplete = 504;
constexpr int kTraceNotPrimed = 505;

// Exceptions of the flow.
constexpr uint32_t kExcTooLong = 0x800001;
constexpr uint32_t kExcDoubleByLength = 0x800002;
constexpr uint32_t kExcTooShort = 0x800003;
constexpr uint32_t kExcNoFeed = 0x800500;
constexpr uint32_t kExcNoRead = 0x800401;
constexpr uint32_t kExcHopperNotEmpty = 0x800601;
// Lengths in tenths of an inch.
constexpr uint16_t kMaxLength = 97;
constexpr uint16_t kMaxLengthPage = 160;
constexpr uint16_t kMinLength = 23;
// A bit of the requested devices. It turns off the double-by-length and too-long checks; the check
// for a sheet that is too short still runs.
constexpr uint32_t kSkipLengthChecks = 0x100;
constexpr uint32_t kAddingMachineTape = 0x100;

// Pockets of M_PROCESSDOC.
constexpr uint32_t kPocketHold = 0;
// 129 and 130 ask for a pause after the document, 254 and 255 for a stop. On a machine with one
// pocket 130 is treated as 129 and 254 as 255, and the document is marked as not having had its
// pocket honoured.
constexpr uint32_t kPocketPause = 129;
constexpr uint32_t kPocketPause2 = 130;
constexpr uint32_t kPocketStop2 = 254;
constexpr uint32_t kPocketStop = 255;

constexpr uint8_t kPageMachineType = 2;
constexpr uint8_t kMachineSmall = 0;
constexpr uint8_t kMachineTypeCard = 4;

// Both ends belong to the range, so (6, 7) covers exactly the flow types 6 and 7.
bool flowTypeIn(uint32_t type, uint32_t low, uint32_t high) { return type >= low && type <= high; }

// Reader types as the completeness check sees them.
bool invalidReader(int32_t type) { return type == 5 || type == 7 || type > 12; }
// The types that pass are 0, 1, 2, 3, 8, 9 and 11. readCompleteStep takes the first reader of such
// a type as the source of the can't-read count.
bool magneticReader(int32_t type) {
    return type >= 0 && !invalidReader(type) && type != 4 && type != 6 && type != 10 && type != 12;
}

}  // namespace

// ---- Shared -----------------------------------------------------------------------------

uint32_t CWController::readingState() const {
    // A mode that reads the magnetic font by OCR needs the raw MICR data first, so reading then
    // starts with the raw waits of st_tc_ReadingWait. Otherwise the flow goes straight to the
    // read-complete state.
    const auto& modes = OcrReaderSetupEntries();
    return (modes[0] == kOcrModeReadsMagneticFont || modes[1] == kOcrModeReadsMagneticFont)
               ? ST_TC_WAIT_RAW_MICR_FOR_MOCR
               : ST_TC_READ_COMPLETE;
}

// Ends the flow with an exception. The pending state is written before the exception is raised, so
// that it is in place when the exception is handled; during a replay it is the connected state,
// whatever the caller asked for.
void CWController::raiseFlowStop(uint32_t code, uint32_t device, uint32_t type, uint32_t pending) {
    m_PendingState = ReplayingStates.load() != 0 ? ST_TC_TRACK_CONNECTED : pending;
    SetException(code, device, type);
    TransitionState(ST_TC_TRACK_SETTLE_DOWN);
}

// Tells the application about an empty hopper in the form it asked for. As an event the flow ends
// in READY at once; as an exception the flow goes on in the pending state once the exception is
// dealt with.
void CWController::reportEmptyHopper(uint32_t pending) {
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    if (settings->ENABLEHOPPEREMPTYEVENT != 0) {
        traceText("st_tc_WaitStartStopButton: Sending hopper empty event to app");
        ReportHopperEmpty();
        TransitionState(ST_TC_READY);
        return;
    }
    traceText("st_tc_WaitStartStopButton: Sending hopper empty exception to the application");
    SetPendingState(ReplayingStates.load() != 0 ? ST_TC_TRACK_CONNECTED : pending);
    SetException(kExcHopperEmpty, kExceptionDeviceTrack, kAppExceptionDefault);
    // The next line enters the exception state directly. A count still on the semaphore is taken
    // here without waiting, so that the same exception does not wake a later wait a second time.
    platform::waitOne(exceptionSemaphore(), 0);
    TransitionState(ST_TC_EXCEPTION);
}

bool CWController::entryEmpty() const {
    // The method is const but the lock has to change, hence the cast. The lock keeps the choice of
    // entry and that entry's flag together.
    std::lock_guard<platform::CriticalSection> lock(const_cast<platform::CriticalSection&>(EntryStatusLock));
    if (m_bFeedingFromIdCard != 0) return m_bIdCardPresent == 0;
    return m_bDocsInHopper == 0;
}

// ---- READY's start of flow -------------------------------------------------------------

void CWController::startOfFlow() {
    // Starts a flow from the copy of the application's start method. It brings the machine to
    // ready, tells the peers what lies in the entries, and then either reports an empty hopper or
    // moves to the wait for a start.
    zqlink::MethodStartFlow method{};
    // At most the size of the struct is copied. A shorter message leaves the remaining fields at
    // zero.
    std::memcpy(&method, lastCopy_.data(), std::min(lastCopy_.size(), sizeof method));
    // The options are cut to 16 bits, and the mask removes the sign extension: -1 becomes 65535
    // and not 4294967295.
    m_FlowType = static_cast<uint32_t>(static_cast<int16_t>(method.flowOptions)) & 0xFFFFu;
    m_bStopRequested = m_bStopAfterDocument = 0;
    m_bResumeRequested = m_bMotorsRunning = 0;
    m_bAutoFeedBlocked = 0;
    // The chain ends at the first step that fails, because each step builds on the one before. The
    // failure is traced and the flow still starts; flowInit runs the idle and ready steps again
    // before feeding.
    if (WGoIdle() != 0)
        traceText("WCONTROLLER: GoIdle failed at start flow.");
    else if (CompensateSensors() != 0)
        traceText("WCONTROLLER: CompensateSensors failed at start flow.");
    else if (GoReadyToProcess() != 0)
        traceText("WCONTROLLER: GoReadyToProcess failed at start flow.");
    setLedPattern(kLedsFlowing);

    // Both entries are read once here, so the status given to the peers and the decisions below
    // rest on the same values.
    const bool card = m_bIdCardPresent != 0;
    const bool documents = m_bDocsInHopper != 0;
    peers().SetTrackStatusIdCardPresent(card);
    m_bHopperEmpty = documents ? 0 : 1;
    peers().SetTrackStatusHopperEmpty(!documents);

    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    const bool buttonDisabled = GetDisableStartButton(*settings, m_MachineType) != 0;
    const bool autoFeed = GetAutoFeedTimeout(*settings, m_MachineType) != 0;
    // An empty hopper is reported at once when the application wants the event, or when no button
    // press would be waited for. Flow types 8 to 11 are left out, as they feed from the ID card
    // entry. The return leaves the state unchanged.
    if (!documents && settings->DISABLEFEEDEREMPTYDETECT == 0 &&
        (settings->ENABLEHOPPEREMPTYEVENT != 0 || buttonDisabled || autoFeed) && !flowTypeIn(m_FlowType, 8, 11)) {
        ReportHopperEmpty();
        return;
    }
    if (m_Capabilities[fitted::kCapEndorser] != 0) {
        // When feeding is about to begin by itself, the cartridge query is skipped here to save
        // time; flowInit asks for the cartridge again in the cases where it is used.
        const bool quickStart = (m_FlowType <= 1 || m_FlowType == 12 || m_FlowType == 13) && documents &&
                                (buttonDisabled || autoFeed);
        if (!quickStart) {
            EndorserCartridgeInfo info;
            // The stored cartridge data is replaced only by an answer with a serial number, so a
            // failed query keeps the last known cartridge.
            if (GetEndorserInfo(info) && info.serialNumber != 0) {
                m_CartridgeInfo = info;
                if (info.cartridgeId == 4) UpdateInkCartridge(&info);
            }
        }
    }
    TransitionState(ST_TC_WAIT_START_BUTTON);
}

// ---- Make ready to flow ------------------------------------------------------------------

void CWController::st_tc_MakeReadyToFlow() {
    // Prepares the machine ahead of a flow, in steps repeated at each 300 ms time-out. The state
    // ends when documents lie in the hopper or the application terminates it; both ways send the
    // same complete event and return to READY.
    const Wake wake = waitWake({{WakeKind::Exception, 0, &exceptionSemaphore()},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                methodSlot(zqlink::M_MAKEREADYTOFLOWTERMINATE),
                                {WakeKind::TebDetach, 0, &evtTebDetach_},
                                methodSlot(zqlink::M_CLEARTRACK)},
                               kMakeReadyLookMs);
    const auto complete = [&] {
        traceText("st_tc_MakeReadyToFlow: Sending MakeReadyToFlowComplete event to the application");
        sendIdOnlyEvent(zqlink::E_MAKEREADYTOFLOWCOMPLETE);
        TransitionState(ST_TC_READY);
    };
    switch (wake.kind) {
    case WakeKind::Exception:
        // Once the exception is cleared, the preparation is to go on from this state.
        SetPendingState(ST_TC_MAKE_READY_TO_FLOW);
        TransitionState(ST_TC_EXCEPTION);
        return;
    case WakeKind::Method:
        if (wake.method == zqlink::M_MAKEREADYTOFLOWTERMINATE) return complete();
        break;
    case WakeKind::Timeout:
        // A step that fails just returns. The state is unchanged, so the whole sequence is tried
        // again from idle at the next time-out.
        if (WGoIdle() != 0) {
            traceText("st_tcMakeReadyToFlow: GoIdle failed at MakeReadyToFlow.");
            return;
        }
        if (CompensateSensors() != 0) {
            traceText("st_tcMakeReadyToFlow: CompensateSensors failed.");
            return;
        }
        if (GoReadyToProcess() != 0) {
            traceText("st_tcMakeReadyToFlow: GoReadyToProcess failed.");
            return;
        }
        // The hopper is looked at after the three steps, so the complete event also means that the
        // machine is ready to process.
        if (m_bDocsInHopper != 0) return complete();
        traceText("st_tc_MakeReadyToFlow: Sending hopper empty exception to the application");
        // Only the pending state and the exception are set here. The change of state is left to
        // the exception slot of a later pass.
        m_PendingState = ST_TC_MAKE_READY_TO_FLOW_HOPPER_EMPTY;
        SetException(kExcHopperEmptyIdCard, kExceptionDeviceTrack, kAppExceptionDefault);
        return;
    default:
        break;
    }
    standardWake(wake);
}

void CWController::st_tc_MakeReadyToFlowHopperEmpty() {
    // Waits with slow looks for documents to be put in after the hopper was found empty. The
    // sensors are not compensated again in this state; that happens on the way back through
    // MAKE_READY_TO_FLOW.
    const Wake wake = waitWake({{WakeKind::Exception, 0, &exceptionSemaphore()},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                methodSlot(zqlink::M_MAKEREADYTOFLOWTERMINATE),
                                {WakeKind::TebDetach, 0, &evtTebDetach_},
                                methodSlot(zqlink::M_CLEARTRACK)},
                               kMakeReadyEmptyLookMs);
    switch (wake.kind) {
    case WakeKind::Exception:
        SetPendingState(ST_TC_MAKE_READY_TO_FLOW);
        TransitionState(ST_TC_EXCEPTION);
        return;
    case WakeKind::Method:
        if (wake.method == zqlink::M_MAKEREADYTOFLOWTERMINATE) {
            traceText("st_tc_MakeReadyToFlow: Sending MakeReadyToFlowComplete event to the application");
            sendIdOnlyEvent(zqlink::E_MAKEREADYTOFLOWCOMPLETE);
            TransitionState(ST_TC_READY);
            return;
        }
        break;
    case WakeKind::Timeout:
        // Documents lead back to the full preparation and not straight to the complete event, as
        // the machine may have stood for a long time.
        if (m_bDocsInHopper != 0) TransitionState(ST_TC_MAKE_READY_TO_FLOW);
        return;
    default:
        break;
    }
    standardWake(wake);
}

// ---- WAIT_START_BUTTON ----------------------------------------------------------------------

void CWController::st_tc_WaitStartStopButton() {
    // Chooses the entries, the use of the button and the time-out from the flow type, waits once,
    // and handles what came. A button press, a ReadStart or the time-out can start feeding; the
    // handler is run again while the state stays the same.
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    bool buttonDisabled = GetDisableStartButton(*settings, m_MachineType) != 0;
    // A negative auto-feed time is treated as 0, which means off.
    const uint32_t autoFeed = static_cast<uint32_t>(std::max(GetAutoFeedTimeout(*settings, m_MachineType), 0));
    bool emptyDetect = settings->DISABLEFEEDEREMPTYDETECT == 0;
    m_bUseHopper = 1;
    m_bUseIdCardEntry = 0;
    uint32_t timeout = platform::kInfinite;
    // Types 6 and 7 ignore the button and have no time-out here, so feeding waits for a ReadStart
    // from the application.
    if (flowTypeIn(m_FlowType, 6, 7)) {
        buttonDisabled = true;
    } else if (flowTypeIn(m_FlowType, 8, 11)) {
        // Types 8 to 11 use the ID card entry alone. Types 8 and 9 look at it every 25 ms and feed
        // a card by themselves; types 10 and 11 keep the endless wait and need a ReadStart.
        m_bUseHopper = 0;
        m_bUseIdCardEntry = 1;
        emptyDetect = false;
        buttonDisabled = true;
        if (m_FlowType <= 9) timeout = kIdCardLookMs;
    } else if (flowTypeIn(m_FlowType, 12, 13)) {
        // Types 12 and 13 accept documents from either entry and look every 25 ms. The hopper
        // stays in use from the default above.
        m_bUseIdCardEntry = 1;
        emptyDetect = false;
        buttonDisabled = true;
        timeout = kIdCardLookMs;
    } else if (buttonDisabled) {
        // With an auto-feed time of 3000 the wait is 3000 ms; with 0 it is 1000 ms. It cannot stay
        // endless, because without a button nothing else but a ReadStart would start the flow.
        timeout = autoFeed != 0 ? autoFeed : kDisabledButtonFeedMs;
    } else if (autoFeed != 0) {
        timeout = autoFeed;
    }
    m_SorterState = SORTER_WAITSTARTSTOPBTN;
    const Wake wake = waitWake({{WakeKind::Exception, 0, &exceptionSemaphore()},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                methodSlot(zqlink::M_STOPFLOW),
                                methodSlot(zqlink::M_SETLED),
                                {WakeKind::Button, 0, &object(ControllerObject::StartStopButton)},
                                {WakeKind::TebDetach, 0, &evtTebDetach_},
                                methodSlot(zqlink::M_CLEARTRACK),
                                methodSlot(zqlink::M_READSTART),
                                methodSlot(zqlink::M_READNVMBLOCK),
                                methodSlot(zqlink::M_WRITENVMBLOCK),
                                methodSlot(zqlink::M_RECEIPTPRINT)},
                               timeout);
    // The flags are read after the wait, so they show the entries as they are at the wake and not
    // as they were before a long wait.
    const bool documents = m_bDocsInHopper != 0;
    const bool card = m_bIdCardPresent != 0;
    const bool replay = ReplayingStates.load() != 0;
    // Sets the pending state and the exception but does not change the state; the exception slot
    // of a later pass does that.
    const auto raise = [&](uint32_t code) {
        SetPendingState(replay ? ST_TC_TRACK_CONNECTED : ST_TC_WAIT_START_BUTTON);
        SetException(code, kExceptionDeviceTrack, kAppExceptionDefault);
    };
    switch (wake.kind) {
    case WakeKind::Exception:
        SetPendingState(ST_TC_WAIT_START_BUTTON);
        TransitionState(ST_TC_EXCEPTION);
        return;
    case WakeKind::Button: {
        // The press is taken before the test for a disabled button, so that an ignored press does
        // not wake the handler again. It also lifts the block on automatic feeding.
        takeButtonPress();
        m_bAutoFeedBlocked = 0;
        if (buttonDisabled) {
            traceEvent(kTraceButtonIgnored, m_SorterId);
            return;
        }
        traceEvent(kTraceButtonStart, m_SorterId);
        if (documents) {
            TransitionState(ST_TC_STARTING_TO_FEED);
            return;
        }
        traceEvent(kTraceButtonEmpty, m_SorterId);
        // The press on an empty hopper is passed over in silence only when empty detection is off
        // and auto-feed is on; the timer then looks at the hopper again.
        if (emptyDetect || autoFeed == 0) reportEmptyHopper(ST_TC_WAIT_START_BUTTON);
        return;
    }
    case WakeKind::Method:
        switch (wake.method) {
        case zqlink::M_STOPFLOW:
            // The flow has not fed anything from this state, yet it still ends through the
            // settle-down state like other stops, with READY as the goal.
            m_bStopRequested = 1;
            m_StateAfterClear = ST_TC_READY;
            TransitionState(ST_TC_TRACK_SETTLE_DOWN);
            return;
        case zqlink::M_CLEARTRACK:
            RunMotorsTimed();
            setLedPattern(kLedsFlowing);
            m_bAutoFeedBlocked = 0;
            return;
        case zqlink::M_RECEIPTPRINT:
            acceptReceiptPrint(ST_TC_WAIT_START_BUTTON, false);
            return;
        case zqlink::M_READSTART:
            m_bAutoFeedBlocked = 0;
            // This test fails when the flow uses the ID card entry alone and that entry is empty;
            // the code after the block then reports the empty entry.
            if (m_bUseHopper != 0 || card) {
                if (m_bUseIdCardEntry == 0) {
                    if (documents) {
                        TransitionState(ST_TC_STARTING_TO_FEED);
                        return;
                    }
                    traceText("st_tc_WaitStartStopButton: ReadStart method received when hopper empty");
                    raise(kExcHopperEmpty);
                    return;
                }
                // A card goes first here, even with documents in the hopper. The exception below
                // is reached when both entries are in use and both are empty.
                if (card || m_bUseHopper == 0 || documents) {
                    m_bFeedingFromIdCard = card ? 1 : 0;
                    TransitionState(ST_TC_STARTING_TO_FEED);
                    return;
                }
                traceText("st_tc_WaitStartStopButton: ReadStart method received when both entry points empty");
                raise(kExcHopperEmpty);
                return;
            }
            traceText("st_tc_WaitStartStopButton: ReadStart method received when ID Card Entry empty");
            raise(kExcIdCardEntryEmpty);
            return;
        default:
            break;
        }
        break;
    case WakeKind::Timeout: {
        // On these two machine types the block is lifted at each time-out, so automatic feeding
        // tries again without a button press. The other types stay blocked until a press, a
        // ReadStart or a cleared track.
        if (m_MachineType == kMachineSmall || m_MachineType == kMachineTypeCard) m_bAutoFeedBlocked = 0;
        if (m_bAutoFeedBlocked != 0) return;
        m_bFeedingFromIdCard = 0;
        // With a card present the card is fed, except on machine type 4 when the hopper is in use
        // and holds documents: there the hopper goes first. After a ReadStart the card wins on
        // that type as well.
        if (m_bUseIdCardEntry != 0 && card) {
            m_bFeedingFromIdCard = 1;
            if (m_MachineType == kMachineTypeCard && m_bUseHopper != 0 && documents) m_bFeedingFromIdCard = 0;
            TransitionState(ST_TC_STARTING_TO_FEED);
            return;
        }
        // No card is waiting for this flow from here on. The branches choose between the wait for
        // a card, the wait for either entry, and feeding from the hopper.
        if (m_bUseIdCardEntry != 0 || documents) {
            if (m_bUseHopper == 0 && !card) {
                traceText("st_tc_WaitStartStopButton: ID Card Entry empty");
                TransitionState(ST_TC_WAIT_ID_CARD_NOT_EMPTY);
            } else if (!documents && m_bUseIdCardEntry != 0 && !card) {
                traceText("st_tc_WaitStartStopButton: Both Hopper and ID Card Entry empty");
                TransitionState(ST_TC_WAIT_HOPPER_OR_ID_CARD_NOT_EMPTY);
            } else {
                TransitionState(ST_TC_STARTING_TO_FEED);
            }
            return;
        }
        // Reached with the hopper as the only entry and nothing in it. After the report as an
        // exception, the flow is to go on with the wait for documents and not with the wait for
        // the button.
        if (emptyDetect) {
            reportEmptyHopper(ST_TC_WAIT_HOPPER_NOT_EMPTY);
            return;
        }
        traceText("st_tc_WaitStartStopButton: Not sending hopper empty event/exception, app didn't request");
        TransitionState(ST_TC_WAIT_HOPPER_NOT_EMPTY);
        return;
    }
    default:
        break;
    }
    standardWake(wake);
}

// ---- STARTING_TO_FEED and FEEDING --------------------------------------------------------

void CWController::st_tc_StartingToFeed() {
    // Clears out old signals, sets up the flow and checks the chosen entry once more before the
    // first feed. The 10 ms time-out is the sign that no signal is left, so the set-up runs only
    // then.
    std::vector<WakeSlot> slots{{WakeKind::Exception, 0, &exceptionSemaphore()},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                methodSlot(zqlink::M_STOPFLOW),
                                methodSlot(zqlink::M_SETLED)};
    // Counts left over from an earlier flow are taken and dropped here.
    for (ControllerObject o : {ControllerObject::DocumentHasBeenFed, ControllerObject::MicrCodelineAvailable,
                               ControllerObject::OcrCodelineAvailable, ControllerObject::DblDocAvailable,
                               ControllerObject::DocumentProcessed, ControllerObject::AllGoodDocsCompleted,
                               ControllerObject::DocumentCompleteSent})
        slots.push_back({WakeKind::Object, 0, &object(o)});
    slots.push_back({WakeKind::TebDetach, 0, &evtTebDetach_});
    slots.push_back(methodSlot(zqlink::M_CHANGEPOCKET));
    const Wake wake = waitWake(std::move(slots), kStartingToFeedLookMs);
    switch (wake.kind) {
    case WakeKind::Exception:
        SetPendingState(ST_TC_WAIT_START_BUTTON);
        TransitionState(ST_TC_EXCEPTION);
        return;
    // One old count has been taken. The state is unchanged, so the handler runs again until the
    // wait finds nothing more.
    case WakeKind::Object:
        return;
    case WakeKind::Method:
        if (wake.method == zqlink::M_STOPFLOW) {
            m_bStopRequested = 1;
            m_StateAfterClear = ST_TC_READY;
            TransitionState(ST_TC_TRACK_SETTLE_DOWN);
            return;
        }
        break;
    case WakeKind::Timeout: {
        // A requested device that failed stops the start before the set-up. The block on automatic
        // feeding keeps a timer from starting the flow straight away again on most machine types.
        if (context_.requestedDevicesFailed && context_.requestedDevicesFailed()) {
            SetException(kExcRequestedDevicesFailed, kExceptionDeviceDefault, kAppExceptionDefault);
            m_bAutoFeedBlocked = 1;
            return;
        }
        flowInit();
        MachineStatus status;
        GetMachineStatus(status);
        // Without compensated sensors the state is kept, and flowInit runs again after the next 10
        // ms time-out.
        if (m_bSensorsCompensated == 0) return;
        // The entry is tested again after the set-up, because a card or the documents may have
        // been taken out since the start was decided. The flow then returns to the wait for a
        // start and raises no exception.
        if (m_bFeedingFromIdCard != 0 && m_bIdCardPresent == 0) {
            traceText("st_tc_StartingToFeed: ID Card Entry empty");
            TransitionState(ST_TC_WAIT_START_BUTTON);
            return;
        }
        if (m_bFeedingFromIdCard == 0 && m_bDocsInHopper == 0) {
            traceText("st_tc_StartingToFeed: Hopper empty");
            TransitionState(ST_TC_WAIT_START_BUTTON);
            return;
        }
        // The peers get an empty exception and the present state before the first document moves,
        // so that nothing from an earlier flow is still on show.
        peers().changeException(m_SorterId, ExceptionBytes{});
        peers().changeState(m_SorterState.load());
        peers().changeClearingExceptionEventFlag(1);
        traceEvent(kTraceStartFeeding, m_SorterId, m_FlowType);
        TransitionState(ST_TC_FEEDING);
        return;
    }
    default:
        break;
    }
    standardWake(wake);
}

// Feeds one document per pass. A wait of zero first picks up a signal that is already there; with
// none, the checks run in order and the document is fed. With documents in flight, a reason to
// stop is recorded and the flow moves to reading, as those documents must still be processed.
void CWController::st_tc_Feeding() {
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    // The button is also out of use for flow types 6 to 11, whatever the setting says.
    const bool buttonDisabled = flowTypeIn(m_FlowType, 6, 11) || GetDisableStartButton(*settings, m_MachineType) != 0;
    const Wake wake = waitWake({{WakeKind::Exception, 0, &exceptionSemaphore()},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                methodSlot(zqlink::M_STOPFLOW),
                                {WakeKind::Button, 0, &object(ControllerObject::StartStopButton)},
                                {WakeKind::Object, 0, &object(ControllerObject::DocumentCompleteSent)},
                                {WakeKind::TebDetach, 0, &evtTebDetach_},
                                methodSlot(zqlink::M_SETLED),
                                methodSlot(zqlink::M_CHANGEPOCKET)},
                               0);
    const bool inFlight = m_bOverlappedFeeding != 0 && m_DocsInFlight > 0;
    switch (wake.kind) {
    case WakeKind::Exception:
        // When documents in flight keep the flow going, the handler does not feed any more but
        // moves on to read them.
        if (ExceptionFlowStop())
            TransitionState(ST_TC_TRACK_SETTLE_DOWN);
        else if (m_bFlowStopPending != 0)
            TransitionState(readingState());
        return;
    case WakeKind::Detach:
    case WakeKind::TebDetach:
        standardWake(wake);
        TransitionState(ST_TC_TRACK_SETTLE_DOWN);
        return;
    case WakeKind::Button: {
        takeButtonPress();
        if (buttonDisabled) return;
        traceEvent(kTraceButtonStop, m_SorterId);
        // The track cannot be settled while a document still awaits its reading. The reason is
        // noted, and the next pass finds the pending stop and goes to the reading state.
        if (inFlight) {
            SetFlowStopReason(FLOWSTOP_BUTTON);
            return;
        }
        m_StateAfterClear = ST_TC_WAIT_START_BUTTON;
        TransitionState(ST_TC_TRACK_SETTLE_DOWN);
        return;
    }
    case WakeKind::Object:
        // The signal that a document is complete needs no action here; it is taken so that it does
        // not hold up feeding.
        return;
    case WakeKind::Method:
        if (wake.method == zqlink::M_STOPFLOW) {
            m_bStopRequested = 1;
            if (inFlight) {
                SetFlowStopReason(FLOWSTOP_APP_REQUEST);
                return;
            }
            m_StateAfterClear = ST_TC_READY;
            TransitionState(ST_TC_TRACK_SETTLE_DOWN);
            return;
        }
        break;
    case WakeKind::Timeout:
        break;
    default:
        standardWake(wake);
        return;
    }
    if (wake.kind != WakeKind::Timeout) {
        standardWake(wake);
        return;
    }

    // Feed one document.
    const bool replay = ReplayingStates.load() != 0;
    {
        bool exceeded = false;
        uint16_t fed;
        {
            std::lock_guard<platform::CriticalSection> lock(FeedCountLock);
            // The count stops at 99. It is raised before the document is fed, so a capacity of 50
            // is exceeded on the pass for document 51.
            if (m_DocsFedSinceHopperEmpty < kMaxDocsFedCount) ++m_DocsFedSinceHopperEmpty;
            fed = m_DocsFedSinceHopperEmpty;
            // A capacity of 0 turns the check off, and feeds from the ID card entry do not trigger
            // it.
            exceeded = m_HopperCapacity != 0 && fed > m_HopperCapacity && m_bFeedingFromIdCard == 0;
        }
        if (exceeded) {
            traceText("st_tc_Feeding: Hopper Capacity Exceeded: docsFed = %d threshold = %d", fed, m_HopperCapacity);
            // Feeding goes on if SetException does not take the exception. Otherwise the flow
            // waits for an empty hopper, or for the connected state during a replay.
            if (SetException(kExcHopperNotEmpty, kExceptionDeviceTrack, kAppExceptionDefault)) {
                m_PendingState = replay ? ST_TC_TRACK_CONNECTED : ST_TC_WAIT_HOPPER_EMPTY;
                TransitionState(ST_TC_TRACK_SETTLE_DOWN);
                return;
            }
        }
    }
    const bool overlappedInFlight = m_bOverlappedFeeding != 0 && m_DocsInFlight > 0;
    {
        // The lock keeps the entry flags steady while the entry is judged. An empty ID card entry
        // ends the feeding at once; an empty hopper does so only with nothing in flight.
        std::lock_guard<platform::CriticalSection> lock(EntryStatusLock);
        if (m_bFeedingFromIdCard != 0 && m_bIdCardPresent == 0) {
            traceText("st_tc_Feeding: ID Card Empty");
            m_StateAfterClear = ST_TC_WAIT_START_BUTTON;
            TransitionState(ST_TC_TRACK_SETTLE_DOWN);
            return;
        }
        if (m_bFeedingFromIdCard == 0 && m_bDocsInHopper == 0) {
            traceText("st_tc_Feeding: Hopper Empty");
            if (!overlappedInFlight) {
                m_StateAfterClear = ST_TC_WAIT_START_BUTTON;
                TransitionState(ST_TC_TRACK_SETTLE_DOWN);
                return;
            }
            SetFlowStopReason(FLOWSTOP_HOPPER_EMPTY);
        }
    }
    // This flag comes from a pocket value of an earlier document that asked for a stop. It is
    // honoured here, before the next feed, so that earlier document has already been disposed of.
    if (m_bStopAfterDocument != 0) {
        if (!overlappedInFlight) {
            m_StateAfterClear = ST_TC_WAIT_START_BUTTON;
            TransitionState(ST_TC_TRACK_SETTLE_DOWN);
            return;
        }
        SetFlowStopReason(FLOWSTOP_BUTTON);
    }
    {
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        // Tape is fed one piece at a time, as its length leaves no room for a second record.
        const std::size_t limit = settings->AddingMachineTape != 0 ? 1 : kMaxDocsInList;
        if (m_DocumentList.size() >= limit) {
            traceText("st_tc_Feeding: Too Many Docs - DocList size = %d", static_cast<int>(m_DocumentList.size()));
            if (!overlappedInFlight) {
                // This stop ends by itself: once the track is clear the flow goes back to
                // STARTING_TO_FEED and needs no button press.
                m_StateAfterClear = ST_TC_STARTING_TO_FEED;
                TransitionState(ST_TC_TRACK_SETTLE_DOWN);
                return;
            }
            SetFlowStopReason(FLOWSTOP_TOO_MANY_DOCS);
        }
    }
    // The checks above only note a stop when documents are in flight. It takes effect here, after
    // the last of them, and leaves the document unfed.
    if (m_bFlowStopPending != 0) {
        TransitionState(readingState());
        return;
    }
    const uint32_t before = m_CurrentDocIdFed.load();
    traceEvent(kTraceDocCounter, before, nextDocId(before));
    {
        // One time is taken per pass and used both for the page endorsement and for the next
        // document's endorsement, so the two cannot show different times.
        const std::time_t now = std::time(nullptr);
        localtime_r(&now, &m_EndorseDate);
    }
    SetupPageEndorse(m_EndorseDate);
    // The number is saved before AddNextDocument, so PrepareNextDocEndorsement gets it as it stood
    // before this document was added.
    const uint32_t sequence = m_EndorserSequenceNumber;
    const uint32_t docId = AddNextDocument();
    // The endorsement is stored before the document moves, since useOwnEndorsement looks for it in
    // the record when the document is processed.
    StoreNextDocEndorsement(docId);
    const TcResult r = FeedNextDoc(docId, m_bFeedingFromIdCard);
    // Result 2 is turned into an exception. The code below still counts the document and goes to
    // the wait, where the exception is picked up.
    if (r.result == 2) {
        traceText("WCONTROLLER: FeedNextDoc on M_StartFlow failed");
        BuildExceptionCode(r.secondary, r.exceptionType);
    } else {
        m_SorterState = SORTER_FLOWING;
        m_bMotorsRunning = 0;
        // Next-document endorsement is prepared only on machine type 3 and only for single sheets
        // from the hopper.
        if (m_MachineType == 3 && m_bFeedingFromIdCard == 0 && settings->AddingMachineTape == 0)
            PrepareNextDocEndorsement(m_EndorseDate, docId, sequence);
    }
    // nextStateAfterProcessing relies on this count to know whether documents remain to be read;
    // st_tc_WaitDocAcceptProcess takes it down again.
    ++m_DocsInFlight;
    TransitionState(ST_TC_WAIT_NEXT_DOC_FED);
}

// ---- WAIT_NEXT_DOC_FED ------------------------------------------------------------------------

bool CWController::checkFedDocument() {
    // Checks the length of the document just fed. False means that its record is gone, and the
    // caller then settles the track; a bad length still returns true and is reported as an
    // exception.
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    // A negative setting becomes 0, and 0 turns the double-by-length check off.
    const uint16_t doubleLength = static_cast<uint16_t>(std::max<int16_t>(GetReportDoubleDocBasedOnLen(*settings, m_MachineType), 0));
    const bool skipLong = (m_RequestedDevices.load() & kSkipLengthChecks) != 0;
    uint32_t code = 0;
    {
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        auto it = std::find_if(m_DocumentList.begin(), m_DocumentList.end(),
                               [&](const TrackDocumentRecord& rec) { return rec.docId == m_CurrentDocIdFed.load(); });
        if (it == m_DocumentList.end()) return false;
        // One exception per document is enough. The caller goes on, and the exception wake ends
        // the flow.
        if (it->inException) return true;
        traceEvent(kTraceLengthCheck, it->lengthTenths, it->docId);
        // Lengths are not judged for the ID card entry. The zero also goes into the read-complete
        // event as the document's length.
        if (m_bFeedingFromIdCard != 0) {
            it->lengthTenths = 0;
            traceEvent(kTraceIdCardLength, it->docId);
            return true;
        }
        // Without a length from the scanner (a sheet the operator took out
        // before its length was asked) there is nothing to check.
        if (it->lengthUnknown) return true;
        const uint16_t length = it->lengthTenths;
        const uint16_t longest = m_MachineType == kPageMachineType ? kMaxLengthPage : kMaxLength;
        // The order decides which code is given. With a double limit of 80, a length of 100 is a
        // double by length; with that limit off it is too long for the 97 limit, and a length of
        // 20 is too short.
        if (!skipLong && doubleLength != 0 && doubleLength < length)
            code = kExcDoubleByLength;
        else if (!skipLong && length > longest)
            code = kExcTooLong;
        else if (length < kMinLength)
            code = kExcTooShort;
        if (code != 0) {
            // The record is marked under the lock, so that the other users of the list see the
            // exception. The exception itself is raised after the lock is released.
            it->inException = true;
            it->lengthException = true;
            it->exceptionCode = code;
        }
    }
    if (code != 0) {
        SetException(code, kExceptionDeviceTrack, kAppExceptionDefault);
        m_bAutoFeedBlocked = 1;
    }
    return true;
}

void CWController::st_tc_WaitNextDocFed() {
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    const FlowTimeouts& t = m_FlowParameters.timeouts;
    // The time allowed depends on the machine type, and tape replaces it with a time of its own,
    // whatever the type.
    uint32_t timeout = m_MachineType == kMachineSmall || m_MachineType == kMachineTypeCard ? t.NoFeedTimeoutNolvan
                       : m_MachineType == kPageMachineType                                 ? t.NoFeedTimeoutPage
                                                                                           : t.NoFeedTimeout;
    if (settings->AddingMachineTape != 0) timeout = t.NoFeedTimeoutAddingMachineTape;
    const Wake wake = waitWake({{WakeKind::Exception, 0, &exceptionSemaphore()},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                methodSlot(zqlink::M_SETLED),
                                {WakeKind::Object, 0, &object(ControllerObject::DocumentHasBeenFed)},
                                {WakeKind::TebDetach, 0, &evtTebDetach_},
                                methodSlot(zqlink::M_CHANGEPOCKET)},
                               timeout);
    switch (wake.kind) {
    case WakeKind::Exception:
        if (ExceptionFlowStop())
            TransitionState(ST_TC_TRACK_SETTLE_DOWN);
        else if (m_bFlowStopPending != 0)
            TransitionState(readingState());
        return;
    case WakeKind::Detach:
    case WakeKind::TebDetach:
        standardWake(wake);
        TransitionState(ST_TC_TRACK_SETTLE_DOWN);
        return;
    case WakeKind::Object:
        if (!checkFedDocument()) {
            TransitionState(ST_TC_TRACK_SETTLE_DOWN);
            return;
        }
        ++m_DocsFedCount;
        // In overlapped feeding the first document makes the count 1, so a second is fed; at 2 the
        // flow turns to reading. Without overlap each document is read before the next is fed.
        if (m_bOverlappedFeeding != 0 && m_DocsInFlight < kOverlappedDocsInFlight)
            TransitionState(ST_TC_FEEDING);
        else
            TransitionState(readingState());
        return;
    case WakeKind::Timeout:
        // The document did not arrive in time. The block keeps a timer from feeding again into a
        // track that may be jammed.
        m_bAutoFeedBlocked = 1;
        raiseFlowStop(kExcNoFeed, kExceptionDeviceTrack, kAppExceptionTrack, ST_TC_WAIT_START_BUTTON);
        return;
    default:
        break;
    }
    standardWake(wake);
}

// ---- Reading -------------------------------------------------------------------------------

void CWController::st_tc_ReadingWait() {
    // One handler serves three states: raw MICR, then MICR code line, then raw OCR. Each waits for
    // its own signal, and the last leads on to the read-complete state.
    const uint32_t state = m_State.load();
    // Documents are read in the order in which they were fed, so with two in flight the older one
    // is taken.
    m_DocIdBeingRead = OldestDocIdInFlight();
    const InterThreadSemaphores& sems = *context_.semaphores;
    const platform::Handle* own = state == ST_TC_WAIT_RAW_MICR_FOR_MOCR ? &sems.get(InterThreadSem::Sem2MicrRawAvailForMocr)
                                  : state == ST_TC_WAIT_MICR_FOR_MOCR   ? &object(ControllerObject::MicrCodelineAvailable)
                                                                        : &sems.get(InterThreadSem::Sem2OcrRawAvailForMocr);
    const uint32_t timeout =
        m_MachineType == kPageMachineType ? m_FlowParameters.timeouts.NoReadTimeoutPage : m_FlowParameters.timeouts.NoReadTimeout;
    const Wake wake = waitWake({{WakeKind::Exception, 0, &exceptionSemaphore()},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                {WakeKind::TebDetach, 0, &evtTebDetach_},
                                {WakeKind::Object, 0, own},
                                methodSlot(zqlink::M_CHANGEPOCKET)},
                               timeout);
    switch (wake.kind) {
    case WakeKind::Exception:
        if (ExceptionFlowStop()) TransitionState(ST_TC_TRACK_SETTLE_DOWN);
        return;
    case WakeKind::Detach:
    case WakeKind::TebDetach:
        // The signal alone is not believed: the connection is asked again, and if the device is
        // still there the wait simply goes on.
        if (wake.kind == WakeKind::Detach ? !connection().deviceIsAttached() : boardDetached()) {
            m_PendingState = ST_TC_TRACK_DISCONNECTED;
            SetException(wake.kind == WakeKind::Detach ? kExcTrackDetached : kExcBoardDetached,
                         kExceptionDeviceDefault, kAppExceptionDefault);
            TransitionState(ST_TC_TRACK_SETTLE_DOWN);
        }
        return;
    case WakeKind::Object:
        if (state == ST_TC_WAIT_RAW_MICR_FOR_MOCR) {
            // The wake took the first signal. The second is released in turn, but only when the
            // queue holds raw data, so that a waiter on it is not woken for nothing. The OCR
            // branch below works in the same way.
            if (context_.queues->getQueCount(BufQueId::MicrRaw) > 0) sems.release(InterThreadSem::Sem1MicrRawAvail);
            TransitionState(ST_TC_WAIT_MICR_FOR_MOCR);
        } else if (state == ST_TC_WAIT_MICR_FOR_MOCR) {
            // When MICR is read by OCR the raw OCR wait is left out and the document goes on to
            // the read-complete state.
            TransitionState(m_bMicrByOcr != 0 ? ST_TC_READ_COMPLETE : ST_TC_WAIT_RAW_OCR_FOR_MOCR);
        } else {
            if (context_.queues->getQueCount(BufQueId::OcrRaw) > 0) sems.release(InterThreadSem::Sem1OcrRawAvail);
            TransitionState(ST_TC_READ_COMPLETE);
        }
        return;
    case WakeKind::Timeout:
        m_bAutoFeedBlocked = 1;
        raiseFlowStop(kExcNoRead, kExceptionDeviceDefault, kAppExceptionTrack, ST_TC_WAIT_START_BUTTON);
        return;
    default:
        break;
    }
    standardWake(wake);
}

void CWController::LookUpAltThresholdRegions(TrackDocumentRecord& r, std::size_t magnetic) {
    if (!context_.findAltThresholdRegions) return;
    const auto& line = r.codeLine[magnetic];
    // The code line may fill its array without a terminator, so the length is limited to the
    // array's size.
    const std::string codeLine(line.data(), strnlen(line.data(), line.size()));
    AltThresholdRegion found[kRecordAltRegions]{};
    int count = 0;
    const int outcome = context_.findAltThresholdRegions(codeLine, found, &count);
    if (outcome < 0) return;  // a configuration without a list searches nothing
    traceEvent(kTraceAltThresholdSearch);
    // The count is held between 0 and the room in the record before it is used for the copy. A
    // search that found nothing clears a count from before.
    r.altRegionCount = outcome > 0 ? std::clamp(count, 0, kRecordAltRegions) : 0;
    std::copy_n(found, r.altRegionCount, r.altRegions.begin());
    traceEvent(outcome > 0 ? kTraceAltThresholdFound : kTraceAltThresholdNotFound);
}

// Checks whether the results of the document being read are all in, looks for a double document,
// and sends the read-complete event. It returns 0 while something is still missing, and otherwise
// the next state.
uint32_t CWController::readCompleteStep() {
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    const uint32_t requested = m_RequestedDevices.load();
    // Stays empty when no magnetic reader is set up. The peak check and the search for threshold
    // regions are then left out.
    std::optional<std::size_t> magnetic;
    for (std::size_t i = 0; i < static_cast<std::size_t>(kReaderCount); ++i) {
        const int32_t type = settings->readers[i].type;
        if (invalidReader(type)) continue;
        if (magneticReader(type)) {
            magnetic = i;
            break;
        }
    }
    zqlink::EventDocReadComplete event{};
    bool send = false;
    bool doubleException = false;
    {
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        auto it = std::find_if(m_DocumentList.begin(), m_DocumentList.end(),
                               [&](const TrackDocumentRecord& r) { return r.docId == m_DocIdBeingRead; });
        if (it == m_DocumentList.end()) return ST_TC_TRACK_SETTLE_DOWN;
        TrackDocumentRecord& r = *it;
        traceEvent(kTraceReadDocument, r.lengthTenths, r.docId);
        if (r.inException) return ST_TC_TRACK_SETTLE_DOWN;
        // The event goes out once per document. A later call for the same one leads straight to
        // the wait for the application.
        if (r.readCompleteSent) return ST_TC_WAIT_DOC_ACCEPT_PROCESS;
        const bool micrFullyRead = magnetic && r.cantReadCount[*magnetic] == 0;
        // OCR counts as present when it is done, was not requested, is not wanted for this
        // document, or is replaced by a magnetic line read without a gap.
        const bool ocrPresent = r.ocrDone || (requested & kOcrReader) == 0 || r.noOcrWanted ||
                                (m_bMicrByOcr != 0 && micrFullyRead);
        // MICR and double-document results are required for each document, whatever the devices
        // requested.
        if (!r.micrDone || !r.doubleDocDone || !ocrPresent) return 0;

        const bool tape = settings->AddingMachineTape != 0;
        // The peak check is a second way to find a double document. It runs when the sensors saw
        // none and the document is not tape.
        if ((r.doubleDocBits & kDdocBitDouble) == 0 && !tape && magnetic) {
            const FlowParameters& p = m_FlowParameters;
            const uint32_t cantReads = r.cantReadCount[*magnetic];
            const uint32_t negative = r.micrWords[0], positive = r.micrWords[1];
            traceEvent(kTraceMicrPeaks, cantReads, positive, negative);
            // A reject threshold of 3 is passed by 4 unread characters. With thresholds of 10 in
            // total, 1 positive and 1 negative, 8 positive and 2 negative peaks are suspect, while
            // 10 positive and 0 negative are not. A total of 0 turns the peak rule off.
            const bool suspected =
                (p.MicrRejectThreshold != 0 && static_cast<uint32_t>(p.MicrRejectThreshold) < cantReads) ||
                (p.TotalExtraneousPeaksThreshold > 0 &&
                 positive + negative >= static_cast<uint32_t>(p.TotalExtraneousPeaksThreshold) &&
                 positive >= static_cast<uint32_t>(p.PositiveExtraneousPeaksThreshold) &&
                 negative >= static_cast<uint32_t>(p.NegativeExtraneousPeaksThreshold));
            if (suspected && GetDisableDoubleDocDetect(*settings, m_MachineType) == 0) {
                // Without an outsort pocket the suspect document becomes an exception. With one,
                // it is marked so that st_tc_WaitDocAcceptProcess sends it to that pocket without
                // asking the application.
                if (p.doubleDocOutsortPocket == 0) {
                    r.inException = true;
                    doubleException = true;
                } else {
                    r.docRdrStatus |= kRdrDoubleDocOutsort;
                    r.autoOutsorted = true;
                }
                // Marked as the sensors would have marked it, so that processDocument picks the
                // outsort pocket and this check does not run twice.
                r.doubleDocBits = 1;
                traceEvent(kTraceRejectThreshold, static_cast<uint32_t>(p.MicrRejectThreshold));
                traceEvent(kTracePeakThresholds, static_cast<uint32_t>(p.TotalExtraneousPeaksThreshold),
                           static_cast<uint32_t>(p.PositiveExtraneousPeaksThreshold),
                           static_cast<uint32_t>(p.NegativeExtraneousPeaksThreshold));
            }
        }
        bool ocrConfigured = false;
        for (const ReaderSettings& reader : settings->readers) ocrConfigured |= reader.type == 4 || reader.type == 6;
        // A reader for OCR is set up but the device was not requested, so the document is reported
        // as incomplete in that respect.
        if (ocrConfigured && (requested & kOcrReader) == 0) r.docCompleteStatus |= kDocOcrIncomplete;
        r.readCompleteTick = platform::tickCount();
        // The application gets no read-complete event for a double document, since it is not to
        // answer for it.
        if (!doubleException && !r.autoOutsorted) {
            PrepareReadCompleteCodelines(r);
            event.id = zqlink::E_DOCREADCOMPLETE;
            event.sorterId = m_SorterId;
            event.docId = r.docId;
            event.read.docLength = static_cast<int16_t>(r.lengthTenths);
            bool cantRead = false;
            for (std::size_t i = 0; i < kRecordCodeLines; ++i) {
                // An unread line is an empty string whose data() may be null.
                if (!r.codeLine[i].empty())
                    std::memcpy(event.read.reader[i].codeLine, r.codeLine[i].data(),
                                std::min(sizeof event.read.reader[i].codeLine, r.codeLine[i].size()));
                event.read.reader[i].cantReadCount = static_cast<int16_t>(r.cantReadCount[i]);
                cantRead |= r.cantReadCount[i] != 0;
            }
            event.read.docStatus = r.docRdrStatus;
            if (!r.doubleDocDetails.empty())
                std::memcpy(event.doubleDocAdcs, r.doubleDocDetails.data(),
                            std::min(sizeof event.doubleDocAdcs, r.doubleDocDetails.size()));
            event.endRearSequenceNumber = r.endorserSequenceNumber;
            m_LastReadSequenceNumber = r.endorserSequenceNumber;
            // The statistic counts the document once, however many of its lines have unread
            // characters.
            if (cantRead) m_Statistics.AddCount(kAddCantRead, 1);
            send = true;
        }
        // The calibration request serves one document: it is moved from enabled to pending here.
        if (m_bDdocCalibrationEnabled != 0) {
            m_bDdocCalibrationPending = 1;
            m_bDdocCalibrationEnabled = 0;
        }
    }
    if (doubleException) {
        // Raised after the lock is released, like the length exception in checkFedDocument.
        m_bAutoFeedBlocked = 1;
        SetException(kExcDoubleDocument, kExceptionDeviceTrack, kAppExceptionJam);
    }
    // The event goes out before the record says so, so that the front image
    // event can never reach the application ahead of it.
    if (send) sendEvent(&event, sizeof event);
    std::optional<TcResult> pendingFailure;
    {
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        // The record is looked up again because the lock was free during the sending and the
        // document may have left the list.
        auto it = std::find_if(m_DocumentList.begin(), m_DocumentList.end(),
                               [&](const TrackDocumentRecord& r) { return r.docId == m_DocIdBeingRead; });
        if (it != m_DocumentList.end()) {
            // The regions are in the record before the front image thread
            // can see the document.
            if ((requested & kAltThresholdCopies) != 0 && magnetic) LookUpAltThresholdRegions(*it, *magnetic);
            it->readCompleteSent = true;
            // A failure kept with the record is taken out under the lock and turned into an
            // exception below, after the event has gone out.
            pendingFailure = takePendingFailure(*it);
        }
    }
    // Released after readCompleteSent is set, so that a thread woken by it finds the flag in the
    // record. It is also released for a double document.
    platform::releaseSemaphore(object(ControllerObject::ReadCompleteSent));
    if (pendingFailure) BuildExceptionCode(pendingFailure->secondary, pendingFailure->exceptionType);
    return ST_TC_WAIT_DOC_ACCEPT_PROCESS;
}

// Tries the step once before waiting, then once for each result that arrives. The numbers 1 to 3
// in the slots only serve the trace; each of these results leads to the same check.
void CWController::st_tc_ReadComplete() {
    m_DocIdBeingRead = OldestDocIdInFlight();
    // A document whose results are all in already needs no wake.
    if (const uint32_t next = readCompleteStep(); next != 0) {
        TransitionState(next);
        return;
    }
    const uint32_t timeout =
        m_MachineType == kPageMachineType ? m_FlowParameters.timeouts.NoReadTimeoutPage : m_FlowParameters.timeouts.NoReadTimeout;
    const Wake wake = waitWake({{WakeKind::Exception, 0, &exceptionSemaphore()},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                {WakeKind::Object, 1, &object(ControllerObject::MicrCodelineAvailable)},
                                {WakeKind::Object, 2, &object(ControllerObject::OcrCodelineAvailable)},
                                {WakeKind::Object, 3, &object(ControllerObject::DblDocAvailable)},
                                {WakeKind::TebDetach, 0, &evtTebDetach_},
                                methodSlot(zqlink::M_CHANGEPOCKET)},
                               timeout);
    switch (wake.kind) {
    case WakeKind::Exception:
        if (ExceptionFlowStop()) TransitionState(ST_TC_TRACK_SETTLE_DOWN);
        return;
    case WakeKind::Detach:
        if (!connection().deviceIsAttached()) {
            m_PendingState = ST_TC_TRACK_DISCONNECTED;
            SetException(kExcTrackDetached, kExceptionDeviceDefault, kAppExceptionDefault);
            TransitionState(ST_TC_TRACK_SETTLE_DOWN);
        }
        return;
    case WakeKind::Object: {
        traceEvent(kTraceReadResult, static_cast<uint32_t>(wake.method));
        // While the step gives 0 the state is kept, and the next pass waits with a fresh time-out.
        if (const uint32_t next = readCompleteStep(); next != 0) TransitionState(next);
        return;
    }
    case WakeKind::Timeout:
        m_bAutoFeedBlocked = 1;
        traceEvent(kTraceReadTimeout, m_DocIdBeingRead);
        raiseFlowStop(kExcNoRead, kExceptionDeviceDefault, kAppExceptionTrack, ST_TC_WAIT_START_BUTTON);
        return;
    default:
        break;
    }
    standardWake(wake);
}

// ---- WAIT_DOC_ACCEPT_PROCESS -------------------------------------------------------------------

uint32_t CWController::nextStateAfterProcessing() {
    // Chooses the way on after a document, in order of rank: single-document flow types end first,
    // then a requested pause, then a pending stop, and otherwise the next feed. The caller has
    // already lowered the in-flight count that is tested here.
    if (m_FlowType == 1 || m_FlowType == 7 || m_FlowType == 9 || m_FlowType == 11 || m_FlowType == 13) {
        m_bStopRequested = 1;
        m_StateAfterClear = ST_TC_READY;
        return ST_TC_TRACK_SETTLE_DOWN;
    }
    // These types also stop after each document, but the flow stays open and waits for the next
    // start.
    if (m_FlowType == 6 || m_FlowType == 10) {
        m_StateAfterClear = ST_TC_WAIT_START_BUTTON;
        return ST_TC_TRACK_SETTLE_DOWN;
    }
    if (m_bResumeRequested != 0) {
        // Cleared on use, so one pause request gives one pause.
        m_bResumeRequested = 0;
        return ST_TC_WAIT_RESUME_FEEDING;
    }
    if (m_bFlowStopPending == 0) return ST_TC_FEEDING;
    // A stop waits until the other fed documents are read and processed. With one left in flight
    // the flow goes back to reading and comes here again.
    if (m_DocsInFlight > 0) return readingState();
    switch (m_FlowStopReason) {
    case FLOWSTOP_APP_REQUEST: m_StateAfterClear = ST_TC_READY; break;
    case FLOWSTOP_TOO_MANY_DOCS: m_StateAfterClear = ST_TC_STARTING_TO_FEED; break;
    case FLOWSTOP_EXCEPTION: m_StateAfterClear = ST_TC_EXCEPTION; break;
    // A stop by the button or an empty hopper returns to the wait for a start, which then deals
    // with the entries as it finds them.
    default: m_StateAfterClear = ST_TC_WAIT_START_BUTTON; break;
    }
    return ST_TC_TRACK_SETTLE_DOWN;
}

// Replaces the endorsement in the application's method by the one that belongs to the document, if
// there is one. Without a stored endorsement or a preset the block is left as the application gave
// it.
void CWController::useOwnEndorsement(zqlink::EndorsementParams& block) {
    bool stored = false;
    zqlink::EndorsementParams next{};
    uint32_t sequence = 0;
    std::tm date{};
    {
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        // The first record without a process method is the oldest one waiting. processDocument
        // searches in the same way, so both calls mean the same document.
        auto it = std::find_if(m_DocumentList.begin(), m_DocumentList.end(),
                               [](const TrackDocumentRecord& r) { return !r.processDocReceived; });
        if (it == m_DocumentList.end()) return;
        // The values are copied out under the lock, so that the endorsement can be built after it
        // is released.
        stored = it->nextEndorsementStored;
        next = it->nextEndorsement;
        sequence = it->endorserSequenceNumber;
        date = it->endorseDate;
    }
    // The endorsement the application gave with the previous method, or the
    // preset lines, take the place of the one it gives with this document.
    if (stored) {
        SetNextDocEndorsement(next, block);
        return;
    }
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    if (settings->PRESETENDORSEMENT != 0) SetPredefinedEndorsement(sequence, date, block);
}

// Applies one process method to the oldest document waiting: notes the application's data, settles
// the pocket and hands the document on for disposal. False means the answer was dropped as late;
// the other outcomes give true, even when nothing was waiting.
bool CWController::processDocument() {
    zqlink::MethodProcessDoc copy{};
    std::memcpy(&copy, lastCopy_.data(), std::min(lastCopy_.size(), sizeof copy));
    const uint16_t answered = zqlink::processDocAnsweredId(lastCopy_.data(), lastCopy_.size());
    const bool singlePocket = m_StackerPockets == 1;
    uint32_t docId = 0;
    bool autoOutsorted = false, doubleUnhandled = false;
    bool dispose = true;
    int32_t position = 0;
    // The receipt is the endorsement of the receipt document.
    if (m_bReceiptActive == 0) useOwnEndorsement(copy.rear);
    {
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        auto it = std::find_if(m_DocumentList.begin(), m_DocumentList.end(),
                               [](const TrackDocumentRecord& r) { return !r.processDocReceived; });
        if (it == m_DocumentList.end()) {
            // Nothing awaits processing: the method changes nothing.
            traceText("WCONTROL: WaitDocAcceptProcess: M_PROCESSDOC without a document awaiting processing");
            return true;
        }
        // An answer that names no document has the id 0 and is accepted for the one that waits.
        if (answered != 0 && answered != it->docId) {
            // A late answer to a document an exception has already finished:
            // it never becomes the answer of the document read after it.
            traceText("WCONTROL: WaitDocAcceptProcess: M_PROCESSDOC for docId %d dropped, docId %d awaits processing",
                      static_cast<int>(answered), static_cast<int>(it->docId));
            return false;
        }
        TrackDocumentRecord& r = *it;
        // From here on the searches pass over this record, and the next method goes to the
        // document after it.
        r.processDocReceived = true;
        r.processDocTick = m_LastProcessDocTick = platform::tickCount();
        docId = r.docId;
        autoOutsorted = r.autoOutsorted;
        r.appDocDIN = static_cast<uint32_t>(copy.appDocDin);
        r.docCompleteDIN = r.appDocDIN;
        r.pImgOptions = static_cast<uint32_t>(copy.imgOptions);
        r.endorsement = copy.rear;
        r.hasEndorsement = true;
        if (copy.appDocDataLength != 0) {
            std::memcpy(r.appDocData.data(), copy.appDocData, r.appDocData.size());
            r.appDocDataLength = copy.appDocDataLength;
        }
        // The cast keeps the special values positive. A pocket of -1 becomes 65535, falls into the
        // default branch and ends up in pocket 1, marked as not honoured.
        uint32_t pocket = static_cast<uint16_t>(copy.stkPocket);
        bool incomplete = false;
        switch (pocket) {
        case kPocketHold:
            traceEvent(kTraceSpecialPocket, pocket, docId);
            // The stop takes effect in st_tc_Feeding, before another document is fed; this
            // document is still disposed of.
            m_bStopAfterDocument = 1;
            break;
        case 1:
            break;
        case 2:
            // With one pocket the document goes to pocket 1, and the application learns from the
            // status that its choice was not kept.
            if (singlePocket) {
                pocket = 1;
                incomplete = true;
            }
            break;
        case kPocketPause:
        case kPocketPause2:
            traceEvent(kTraceSpecialPocket, pocket, docId);
            // nextStateAfterProcessing turns this flag into the wait for a resume.
            m_bResumeRequested = 1;
            if (pocket == kPocketPause2 && singlePocket) {
                pocket = kPocketPause;
                incomplete = true;
            }
            break;
        case kPocketStop2:
        case kPocketStop:
            traceEvent(kTraceSpecialPocket, pocket, docId);
            m_bStopAfterDocument = 1;
            if (pocket == kPocketStop2 && singlePocket) {
                pocket = kPocketStop;
                incomplete = true;
            }
            break;
        default:
            pocket = 1;
            incomplete = true;
            break;
        }
        const uint32_t outsort = m_FlowParameters.doubleDocOutsortPocket;
        // A double document overrides the pocket chosen above, but not a stop or pause asked for
        // with it. In overlapped feeding the application's pocket is kept.
        if ((r.doubleDocBits & kDdocBitDouble) != 0 && outsort != 0 && m_bOverlappedFeeding == 0) {
            pocket = outsort;
            r.docCompleteStatus |= kDocDoubleOutsorted;
        }
        if (incomplete) r.docCompleteStatus |= kDocPocketNotHonoured;
        // The application is told when it asked for an endorsement or a stamp that the machine has
        // no device for.
        if ((copy.rear.options & 0x1) != 0 && m_Capabilities[fitted::kCapEndorser] == 0)
            r.docCompleteStatus |= kDocEndorseIncomplete;
        if ((copy.stmpOptions & 0x4) != 0 && m_Capabilities[fitted::kCapStamp] == 0)
            r.docCompleteStatus |= kDocStampIncomplete;
        // The pocket goes into the record and into the copy, since the disposal works from the
        // copy.
        r.pStkPocket = static_cast<uint16_t>(pocket);
        copy.stkPocket = static_cast<int16_t>(pocket);
        // A double document without an outsort pocket is not disposed of here. The method has been
        // noted, but neither the disposal nor the processed signal follows.
        doubleUnhandled = (r.doubleDocBits & kDdocBitDouble) != 0 && outsort == 0;
        dispose = !doubleUnhandled;
        position = endorseDevicePosition(copy.rear.position);
    }
    if (!dispose) return true;
    traceEvent(kTraceDisposing, m_SorterId, static_cast<uint32_t>(copy.appDocDin), docId);
    // A document the controller sorts out itself gets no print, so the whole endorsement block is
    // cleared.
    if (autoOutsorted) std::memset(&copy.rear, 0, sizeof copy.rear);
    bool stop = false, changed = false;
    // Called after the lock is released, so the list is not held up while the device works.
    HandleDisposeDoc(copy, stop, docId, position, changed, autoOutsorted, {true, true, true, true});
    traceEvent(kTraceProcessed, docId);
    if (m_bReceiptActive != 0) traceText("Set m_evtDocumentProcessed");
    // Signalled after the disposal, so that a waiter finds the document already handed on.
    platform::releaseSemaphore(object(ControllerObject::DocumentProcessed));
    (void)changed;
    (void)kTraceEndorseIncomplete;
    (void)kTraceNotPrimed;
    return true;
}

void CWController::st_tc_WaitDocAcceptProcess() {
    {
        // The controller processes an auto-outsorted document itself, with a
        // cleared copy of its own: the application's method and copy stay
        // paired for the documents it answers.
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        // Waits for the application's accept and process methods, after first making a process
        // method for each document that is to be sorted out without it.
        for (TrackDocumentRecord& r : m_DocumentList) {
            if (r.processDocReceived || !r.autoOutsorted || r.autoDisposeQueued) continue;
            // The mark keeps a document from being queued twice when the handler runs again. The
            // accept is taken as given, since the application is not asked.
            r.autoDisposeQueued = true;
            acceptReceived_ = true;
            zqlink::MethodProcessDoc copy{};
            copy.id = zqlink::M_PROCESSDOC;
            copy.stkPocket = static_cast<int16_t>(m_FlowParameters.doubleDocOutsortPocket);
            ownProcessCopies_.emplace_back(reinterpret_cast<const uint8_t*>(&copy),
                                           reinterpret_cast<const uint8_t*>(&copy) + sizeof copy);
        }
    }
    // One own copy is used per pass. It stands in for the application's method in lastCopy_, which
    // processDocument reads.
    if (!ownProcessCopies_.empty()) {
        lastCopy_ = std::move(ownProcessCopies_.front());
        ownProcessCopies_.erase(ownProcessCopies_.begin());
        processDocument();
    } else {
        const Wake wake = waitWake({{WakeKind::Exception, 0, &exceptionSemaphore()},
                                    {WakeKind::AppGone, 0, context_.appGoneEvent},
                                    {WakeKind::Detach, 0, &evtDeviceDetach_},
                                    methodSlot(zqlink::M_ACCEPT),
                                    methodSlot(zqlink::M_PROCESSDOC),
                                    {WakeKind::TebDetach, 0, &evtTebDetach_},
                                    methodSlot(zqlink::M_CHANGEPOCKET)},
                                   platform::kInfinite);
        switch (wake.kind) {
        case WakeKind::Exception:
            // If other documents keep the flow going, the state is kept and the application can
            // still answer.
            if (ExceptionFlowStop()) TransitionState(ST_TC_TRACK_SETTLE_DOWN);
            return;
        case WakeKind::Detach:
            if (trackDetached()) {
                m_PendingState = ST_TC_TRACK_DISCONNECTED;
                SetException(kExcTrackDetached, kExceptionDeviceDefault, kAppExceptionDefault);
                TransitionState(ST_TC_TRACK_SETTLE_DOWN);
            }
            return;
        case WakeKind::TebDetach:
            standardWake(wake);
            TransitionState(ST_TC_TRACK_SETTLE_DOWN);
            return;
        case WakeKind::Method:
            // An accept is only noted. The state is left after a process method, when the flag is
            // found set below.
            if (wake.method == zqlink::M_ACCEPT) {
                acceptReceived_ = true;
                return;
            }
            if (wake.method == zqlink::M_PROCESSDOC) {
                // A dropped late answer leaves the document waiting for its own.
                if (!processDocument()) return;
                break;
            }
            standardWake(wake);
            return;
        default:
            standardWake(wake);
            return;
        }
    }
    if (!acceptReceived_) return;
    // The count is lowered before the next state is chosen, because the choice depends on how many
    // documents remain. It does not go below 0.
    if (m_DocsInFlight > 0) --m_DocsInFlight;
    acceptReceived_ = false;
    TransitionState(nextStateAfterProcessing());
}

// ---- Pauses and waits of a flow --------------------------------------------------------------

void CWController::st_tc_WaitResumeFeeding() {
    // Holds the flow after a document that asked for a pause. A resume leads back to feeding; a
    // stop, an exception or an entry that has become empty ends the flow through the settle-down
    // state.
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    const Wake wake = waitWake({{WakeKind::Exception, 0, &exceptionSemaphore()},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                methodSlot(zqlink::M_STOPFLOW),
                                methodSlot(zqlink::M_SETLED),
                                {WakeKind::Button, 0, &object(ControllerObject::StartStopButton)},
                                {WakeKind::Object, 0, &object(ControllerObject::DocumentCompleteSent)},
                                methodSlot(zqlink::M_RESUME),
                                {WakeKind::TebDetach, 0, &evtTebDetach_},
                                methodSlot(zqlink::M_CHANGEPOCKET)},
                               kResumeLookMs);
    switch (wake.kind) {
    case WakeKind::Exception:
        SetPendingState(ST_TC_WAIT_START_BUTTON);
        TransitionState(ST_TC_TRACK_SETTLE_DOWN);
        return;
    case WakeKind::Detach:
    case WakeKind::TebDetach:
        standardWake(wake);
        TransitionState(ST_TC_TRACK_SETTLE_DOWN);
        return;
    case WakeKind::Button: {
        takeButtonPress();
        // The button is ignored for types 6 to 13 here, a wider range than in st_tc_Feeding, which
        // stops at 11.
        if (flowTypeIn(m_FlowType, 6, 13) || GetDisableStartButton(*settings, m_MachineType) != 0) return;
        traceEvent(kTraceButtonStop, m_SorterId);
        m_StateAfterClear = ST_TC_WAIT_START_BUTTON;
        TransitionState(ST_TC_TRACK_SETTLE_DOWN);
        return;
    }
    case WakeKind::Object:
        return;
    case WakeKind::Method:
        if (wake.method == zqlink::M_STOPFLOW) {
            m_bStopRequested = 1;
            m_StateAfterClear = ST_TC_READY;
            TransitionState(ST_TC_TRACK_SETTLE_DOWN);
            return;
        }
        if (wake.method == zqlink::M_RESUME) {
            m_ResumeTick = platform::tickCount();
            traceEvent(kTraceResumed, m_SorterId);
            TransitionState(ST_TC_FEEDING);
            return;
        }
        break;
    // Every 500 ms the entry in use is checked under its lock. While it still holds something the
    // pause goes on.
    case WakeKind::Timeout: {
        std::lock_guard<platform::CriticalSection> lock(EntryStatusLock);
        if (m_bFeedingFromIdCard == 0 && m_bDocsInHopper == 0) {
            traceText("st_tc_WaitResumeFeeding: Hopper Empty");
        } else if (m_bFeedingFromIdCard != 0 && m_bIdCardPresent == 0) {
            traceText("st_tc_WaitResumeFeeding: ID Card Entry Empty");
        } else {
            return;
        }
        m_StateAfterClear = ST_TC_WAIT_START_BUTTON;
        TransitionState(ST_TC_TRACK_SETTLE_DOWN);
        return;
    }
    default:
        break;
    }
    standardWake(wake);
}

void CWController::st_tc_WaitDocComplete() {
    // Holds feeding until the complete event of the document last read has gone out.
    const Wake wake = waitWake({{WakeKind::Exception, 0, &exceptionSemaphore()},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                {WakeKind::Object, 0, &object(ControllerObject::DocumentCompleteSent)},
                                {WakeKind::TebDetach, 0, &evtTebDetach_},
                                methodSlot(zqlink::M_CHANGEPOCKET)},
                               kDocCompleteLookMs);
    switch (wake.kind) {
    case WakeKind::Exception:
        SetPendingState(ST_TC_WAIT_START_BUTTON);
        TransitionState(ST_TC_TRACK_SETTLE_DOWN);
        return;
    case WakeKind::Detach:
    case WakeKind::TebDetach:
        standardWake(wake);
        TransitionState(ST_TC_TRACK_SETTLE_DOWN);
        return;
    case WakeKind::Object:
    case WakeKind::Timeout: {
        // The record is tested after a signal and also every 100 ms, so a signal that came for
        // another document, or before this wait, does no harm. A record that is gone counts as
        // complete.
        const std::optional<TrackDocumentRecord> record = findDocument(static_cast<uint16_t>(m_DocIdBeingRead));
        if (!record || record->docCompleteSent) TransitionState(ST_TC_FEEDING);
        return;
    }
    default:
        break;
    }
    standardWake(wake);
}

void CWController::st_tc_WaitHopperEmpty() {
    // Waits until the operator has emptied the hopper after its capacity was exceeded. Attempts to
    // start meanwhile are answered with the exception that the hopper is not empty.
    const Wake wake = waitWake({{WakeKind::Exception, 0, &exceptionSemaphore()},
                                {WakeKind::AppGone, 0, context_.appGoneEvent},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                methodSlot(zqlink::M_STOPFLOW),
                                methodSlot(zqlink::M_SETLED),
                                {WakeKind::Button, 0, &object(ControllerObject::StartStopButton)},
                                {WakeKind::TebDetach, 0, &evtTebDetach_},
                                methodSlot(zqlink::M_CLEARTRACK),
                                methodSlot(zqlink::M_READSTART)},
                               kHopperEmptyLookMs);
    const auto notEmpty = [&](const char* text) {
        traceText("%s", text);
        // The flow is to come back to this state after the exception, as the hopper must still be
        // emptied.
        m_PendingState = ST_TC_WAIT_HOPPER_EMPTY;
        SetException(kExcHopperNotEmpty, kExceptionDeviceTrack, kAppExceptionDefault);
    };
    switch (wake.kind) {
    case WakeKind::Exception:
        SetPendingState(ST_TC_WAIT_START_BUTTON);
        TransitionState(ST_TC_EXCEPTION);
        return;
    case WakeKind::Button: {
        takeButtonPress();
        m_bAutoFeedBlocked = 0;
        notEmpty("Button pressed while waiting hopper empty: Sending hopper not empty exception to the application");
        return;
    }
    case WakeKind::Method:
        switch (wake.method) {
        case zqlink::M_STOPFLOW:
            m_bStopRequested = 1;
            m_StateAfterClear = ST_TC_READY;
            TransitionState(ST_TC_TRACK_SETTLE_DOWN);
            return;
        case zqlink::M_READSTART:
            notEmpty("ReadStart received while waiting hopper empty: Sending hopper not empty exception to the application");
            return;
        case zqlink::M_CLEARTRACK:
            RunMotorsTimed();
            m_bAutoFeedBlocked = 0;
            return;
        default:
            break;
        }
        break;
    case WakeKind::Timeout:
        // An empty hopper leads to the wait for new documents and not to feeding, so the old stack
        // has to be taken out before a new one counts.
        if (m_bDocsInHopper == 0) TransitionState(ST_TC_WAIT_HOPPER_NOT_EMPTY);
        return;
    default:
        break;
    }
    standardWake(wake);
}

void CWController::st_tc_WaitHopperNotEmptyOrIdCardEmpty() {
    // Waits while a card lies in its entry and the hopper is empty, until either changes.
    // Documents lead back to the wait for a start, and a removed card leads to the wait for either
    // entry.
    const Wake wake = waitWake({{WakeKind::Exception, 0, &exceptionSemaphore()},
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
    const bool documents = m_bDocsInHopper != 0;
    const bool card = m_bIdCardPresent != 0;
    switch (wake.kind) {
    case WakeKind::Exception:
        // No pending state is set on this path, unlike in the other waits; one set earlier stays
        // in force.
        TransitionState(ST_TC_EXCEPTION);
        return;
    case WakeKind::Detach:
    case WakeKind::TebDetach:
        takeDetachAtOnce(wake.kind);
        return;
    case WakeKind::Button: {
        takeButtonPress();
        m_bAutoFeedBlocked = 0;
        return;
    }
    case WakeKind::Timeout:
        if (documents) {
            TransitionState(ST_TC_WAIT_START_BUTTON);
        } else if (card) {
            // Neither entry has changed. The handler pauses and then asks the machine for its
            // status, so the polling does not run without a break.
            stateSleep(kEntryPollPauseMs);
            MachineStatus status;
            GetMachineStatus(status);
        } else {
            TransitionState(ST_TC_WAIT_HOPPER_OR_ID_CARD_NOT_EMPTY);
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
            RunMotorsTimed();
            setLedPattern(kLedsFlowing);
            m_bAutoFeedBlocked = 0;
            return;
        case zqlink::M_RECEIPTPRINT:
            acceptReceiptPrint(ST_TC_WAIT_HOPPER_NOT_EMPTY_OR_ID_CARD_EMPTY, false);
            return;
        case zqlink::M_READSTART:
            if (documents) {
                TransitionState(ST_TC_WAIT_START_BUTTON);
                // The wake has used up the ReadStart signal. It is released again after the change
                // of state, so that st_tc_WaitStartStopButton finds it and starts feeding.
                platform::releaseSemaphore(methodSemaphore(zqlink::M_READSTART));
            } else {
                traceText("st_tc_WaitHopperOrIdCardNotEmpty: ReadStart method received while hopper empty");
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

}  // namespace kvmgr
