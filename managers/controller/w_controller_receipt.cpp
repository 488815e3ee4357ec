// The receipt print: another program of the machine hands the controller a
// picture through the receipt endpoint (method 48). READY, WAIT_START_BUTTON
// and the entry waits take it; the controller converts the picture into the
// endorser's receipt logo, waits for the operator to empty the hopper and put
// one document in, feeds it, reads it, disposes of it with the receipt as its
// rear endorsement and answers the requester, then goes back to the state
// that took the print. The application sees none of it: the receipt
// document's events are withheld, and an exception is answered to the
// requester instead of reported to the application.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "interface/link/link_ids.h"
#include "interface/link/link_records.h"
#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/controller/w_controller.h"
#include "managers/shell/rq_manager.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "platform/timing.h"

namespace kvmgr {

namespace {

// Event code that st_tc_Receipt_Feed_Doc traces just before it adds and feeds the receipt
// document.
constexpr int kTraceReceiptFeeding = 35;
constexpr uint32_t kReceiptPocket = 1;
constexpr int32_t kReceiptRearOptions = 1;
// Lengths of a receipt in tenths of an inch, as the flow checks them.
constexpr uint16_t kReceiptMaxLength = 97;
// With lengths in tenths of an inch, the limits are 9.7 inches in general, 16.0 for machine type
// kReceiptPageMachine, and at least 2.3 for both. A length equal to a limit passes.
constexpr uint16_t kReceiptMaxLengthPage = 160;
constexpr uint16_t kReceiptMinLength = 23;
constexpr uint8_t kReceiptPageMachine = 2;
// The first three are raised by the length checks once the document is fed, the last when reader
// data fails to arrive in time. The requester gets such a code as its outcome.
constexpr uint32_t kReceiptExcTooLong = 0x800001;
constexpr uint32_t kReceiptExcDoubleByLength = 0x800002;
constexpr uint32_t kReceiptExcTooShort = 0x800003;
constexpr uint32_t kReceiptExcNoRead = 0x800401;

// A plain range test, so the receipt states must stay contiguous in the enumeration, from the
// hopper wait to the document-complete wait. A receipt state numbered outside the range would look
// to settleReceiptPrint like the end of the print, which would then be cancelled.
bool isReceiptState(uint32_t state) {
    return state >= ST_TC_RECEIPT_WAIT_HOPPER_EMPTY && state <= ST_TC_RECEIPT_WAIT_DOC_COMPLETE;
}

// The states of the exception path a receipt print passes through before its
// outcome is given and its receipt mode ends.
bool isReceiptExceptionPath(uint32_t state) {
    return state == ST_TC_TRACK_SETTLE_DOWN || state == ST_TC_WAIT_TRACK_CLEAR || state == ST_TC_EXCEPTION ||
           state == ST_TC_EXCEPTION_COMPLETE;
}

// Texts of the receipt print go to the debug sink (the console of the system
// this stands in for).
void receiptSay(const char* format, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf cuts the text at 599 characters and ends it with a zero, so a long path shortens the
// message and does not overrun the buffer.
void receiptSay(const char* format, ...) {
    char text[600];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    platform::debugOutput(text);
}

}  // namespace

// ---- Posting and answering ---------------------------------------------------------

PostResult CWController::postReceiptPrint(uint32_t unit, std::vector<uint8_t> image, uint32_t option, int32_t value,
                                          std::function<void(uint32_t)> done) {
    // The record carries only plain words. The picture and the callback stay in receiptJobs_ under
    // the number in word8, and takeReceiptJob joins the two again. The zeroed record leaves
    // resultWord null, so a print posted here is answered through done alone.
    ReceiptPrintRequest request{};
    request.id = kReceiptPrintMethod;
    request.unit = unit;
    request.word12 = static_cast<uint32_t>(image.size());
    request.word16 = option;
    request.word20 = static_cast<uint32_t>(value);
    {
        // The job is stored before the record is posted, since the controller may take the record
        // at once and would otherwise find no picture for it.
        std::lock_guard<std::mutex> lock(copiesLock_);
        request.word8 = nextReceiptNumber_++;
        // Zero is skipped when the counter wraps, because takeReceiptJob reads word8 == 0 as a
        // request with no job beside it.
        if (nextReceiptNumber_ == 0) nextReceiptNumber_ = 1;
        receiptJobs_[request.word8] = ReceiptJob{std::move(image), std::move(done)};
    }
    // If posting fails, the job is removed again and done is dropped uncalled. The caller then
    // learns of the failure from the return value.
    const PostResult r = postMethod(&request, sizeof request);
    if (r != PostResult::Posted) {
        std::lock_guard<std::mutex> lock(copiesLock_);
        receiptJobs_.erase(request.word8);
    }
    return r;
}

// Hands over the job that belongs to a copied request and removes it from the map, so a second
// call with the same copy finds nothing. A copy too short for the record, a zero number and an
// unknown number all give nullopt, which PrepareReceiptImage later treats as a missing picture.
std::optional<CWController::ReceiptJob> CWController::takeReceiptJob(const std::vector<uint8_t>& copy) {
    if (copy.size() < sizeof(ReceiptPrintRequest)) return std::nullopt;
    ReceiptPrintRequest request;
    std::memcpy(&request, copy.data(), sizeof request);
    std::lock_guard<std::mutex> lock(copiesLock_);
    const auto it = receiptJobs_.find(request.word8);
    if (request.word8 == 0 || it == receiptJobs_.end()) return std::nullopt;
    ReceiptJob job = std::move(it->second);
    receiptJobs_.erase(it);
    return job;
}

// The callback is optional and runs on each call, even when the mode does not change.
void CWController::setReceiptActive(bool active) {
    m_bReceiptActive = active ? 1 : 0;
    if (context_.receiptModeChanged) context_.receiptModeChanged(active);
}

// Gives the requester its outcome at most once per accepted print. The pending flag is cleared
// before the callback runs, so a call that comes back in here returns at once. The result word is
// written first, so done can already rely on it; the word must stay valid until then.
void CWController::answerReceipt(uint32_t outcome) {
    if (!receiptAnswerPending_) return;
    receiptAnswerPending_ = false;
    if (receiptRequest_.resultWord != nullptr) *receiptRequest_.resultWord = outcome;
    if (receipt_ && receipt_->done) receipt_->done(outcome);
    // The picture was written to its file when the print was taken; the
    // requester may free it now.
    receipt_.reset();
}

// The common end of a print that was cancelled, found the hopper empty or finished well. The
// answer is given and receipt mode ended before the state changes, so settleReceiptPrint finds
// nothing left to do in the state returned to.
void CWController::ReportReceiptOutcome(uint32_t outcome, const char* text) {
    answerReceipt(outcome);
    receiptSay("%s", text);
    setReceiptActive(false);
    // Lifts the feed block that a length exception or a read timeout may have set, so that it does
    // not outlast the print.
    m_bAutoFeedBlocked = 0;
    if (m_ReceiptReturnState == ST_TC_READY) m_SorterState = SORTER_READY;
    TransitionState(m_ReceiptReturnState);
}

// Catches a print that left its states without an outcome, for example after receiptSettleDown
// with no exception recorded. It judges by the current state, so it has to run after the state has
// changed. Within the receipt states and the exception path it does nothing, because an outcome
// can still come there.
void CWController::settleReceiptPrint() {
    const uint32_t state = m_State.load();
    if (isReceiptState(state) || isReceiptExceptionPath(state)) return;
    if (receiptAnswerPending_) {
        traceText("Receipt Print: ended in %s without an outcome", std::string(StateNameOf(state)).c_str());
        answerReceipt(kReceiptCancelled);
    }
    if (m_bReceiptActive != 0) setReceiptActive(false);
}

// Starts a print from the request in lastCopy_, which must still hold it when this is called.
// returnState is where the controller goes when the print ends, and prepareTrack says whether the
// track has to be made ready first.
void CWController::acceptReceiptPrint(uint32_t returnState, bool prepareTrack) {
    m_ReceiptReturnState = returnState;
    // Only as many bytes as the copy holds are taken over. Clearing the record first leaves the
    // fields of a shorter copy at zero, including a null resultWord, and keeps nothing of the
    // previous print.
    std::memset(&receiptRequest_, 0, sizeof receiptRequest_);
    std::memcpy(&receiptRequest_, lastCopy_.data(), std::min(lastCopy_.size(), sizeof receiptRequest_));
    receipt_ = takeReceiptJob(lastCopy_);
    // Set before the picture is prepared, so that a load failure already has a requester waiting
    // for its code.
    receiptAnswerPending_ = true;
    // The low 16 bits are read back as a signed position: 40 stays 40, and -5, posted as
    // 0xFFFFFFFB, is masked to 0xFFFB and becomes -5 again.
    m_ReceiptEndorsePosition = static_cast<int16_t>(receiptRequest_.word20 & 0xFFFFu);
    // A picture that cannot be used raises its exception, which the first
    // hopper wait takes to the exception path and its answer.
    PrepareReceiptImage();
    // The three track steps run in this order and stop at the first that fails. A failure is only
    // traced here, and the print still goes on to its hopper wait.
    if (prepareTrack) {
        if (WGoIdle() != 0)
            traceText("WCONTROLLER: GoIdle failed at start flow.");
        else if (CompensateSensors() != 0)
            traceText("WCONTROLLER: CompensateSensors failed at start flow.");
        else if (GoReadyToProcess() != 0)
            traceText("WCONTROLLER: GoReadyToProcess failed at start flow.");
    }
    peers().changeException(m_SorterId, ExceptionBytes{});
    peers().changeState(SORTER_READY);
    m_ReceiptWaitCounter = 0;
    // Documents already in the hopper must come out first. The feed then takes something put in
    // after the print was accepted, not a document left from earlier work.
    TransitionState(m_bDocsInHopper != 0 ? ST_TC_RECEIPT_WAIT_HOPPER_EMPTY : ST_TC_RECEIPT_WAIT_HOPPER_NOT_EMPTY);
}

// Writes the picture to Receipt.bmp and has it converted into ReceiptConv.bmp. A failure at any
// step ends in the one load exception, with the state left unchanged. acceptReceiptPrint ignores
// the return value, because the recorded exception carries the failure onward.
bool CWController::PrepareReceiptImage() {
    const int preset = static_cast<int>(receiptRequest_.word16);
    // Receipt mode is switched on before anything can fail, so the load exception below is raised
    // with the mode already active.
    setReceiptActive(true);
    m_ReceiptWaitCounter = 0;
    m_bUseIdCardEntry = 0;
    m_bFeedingFromIdCard = 0;
    const std::string picture = binFile("Receipt.bmp");
    // Only the open uses the resolved path. The messages and the converter get the unresolved
    // name, so the converter has to resolve it itself.
    const std::string path = platform::resolvePath(picture);
    bool loaded = false;
    // Opening for writing empties the file, so a request without a usable picture leaves an empty
    // file and not the picture of an earlier print.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        receiptSay("Receipt Print: Cannot open %s\n", picture.c_str());
    } else {
        bool written = false;
        // receipt_ is empty when the request named no stored job. The length shown is then only
        // what the requester put in its record.
        if (!receipt_) {
            receiptSay("Receipt Print: buffer length = %d, bmp buffer = 0x%X after not writing\n",
                       static_cast<int>(receiptRequest_.word12), 0u);
            receiptSay("Receipt Print: null pointer from driver\n");
        } else if (receipt_->image.empty()) {
            receiptSay("Receipt Print: buffer length = 0 from driver\n");
        } else {
            written = std::fwrite(receipt_->image.data(), 1, receipt_->image.size(), file) == receipt_->image.size();
        }
        // fclose stands first so that the file is closed even after a short write. Its result
        // counts too, since buffered bytes may fail to reach the disk only at this point.
        written = std::fclose(file) == 0 && written;
        // The converter runs after the close, when the whole picture is in the file. With no
        // converter set, the load counts as failed.
        loaded = written && context_.convertReceiptImage &&
                 context_.convertReceiptImage(preset, picture, binFile("ReceiptConv.bmp"));
    }
    if (loaded) return true;
    receiptSay("Receipt Print: Load failed\n");
    SetException(kExcReceiptLoadFailed, kExceptionDeviceEndorser, kAppExceptionReceipt);
    return false;
}

// ---- Shared wakes ---------------------------------------------------------------------

bool CWController::receiptSharedWake(const Wake& wake) {
    // True means the wake is dealt with and the calling state must return at once; false leaves a
    // timeout or an object to the caller. Shutdown and a failed wait change nothing here and only
    // make the state return.
    switch (wake.kind) {
    case WakeKind::Exception:
        SetPendingState(m_ReceiptReturnState);
        TransitionState(ST_TC_EXCEPTION);
        return true;
    case WakeKind::Detach:
        // A detach signal that finds the device attached again is swallowed, and the state simply
        // runs once more.
        if (!connection().deviceIsAttached()) {
            SetPendingState(ST_TC_WAIT_TRK_DISCONNECTED);
            // Overwrites any recorded exception; the semaphore is released
            // only for the first.
            SetException(kExcTrackDetached, kExceptionDeviceDefault, kAppExceptionDefault);
        }
        return true;
    case WakeKind::Shutdown:
    case WakeKind::Failed:
        return true;
    default:
        return false;
    }
}

void CWController::receiptSettleDown() {
    // Whatever ends the print early, the controller comes back to the state
    // that took it: the exception path's pending state, or the state after
    // the clear (where the print, still unanswered, is cancelled).
    if (exceptionCode() != 0)
        SetPendingState(m_ReceiptReturnState);
    else
        m_StateAfterClear = m_ReceiptReturnState;
    // The state entered here belongs to isReceiptExceptionPath, so the print stays unanswered
    // while the track clears and is not cancelled too early.
    TransitionState(ST_TC_TRACK_SETTLE_DOWN);
}

// Ends a print whose reader data did not arrive within kReceiptReadLookMs. Both the read state and
// the OCR wait come here.
void CWController::receiptTimedOut() {
    m_bAutoFeedBlocked = 1;
    // WAIT_START_BUTTON would start feeding where only a receipt was asked
    // for: the print returns to the state that took it.
    SetPendingState(ReplayingStates.load() != 0 ? ST_TC_TRACK_CONNECTED : m_ReceiptReturnState);
    // The pending state is chosen before the exception is recorded, so the exception path already
    // knows where to return.
    SetException(kReceiptExcNoRead, kExceptionDeviceDefault, kAppExceptionTrack);
    TransitionState(ST_TC_TRACK_SETTLE_DOWN);
}

// ---- 35 and 36: the hopper waits ---------------------------------------------------------

void CWController::st_tc_Receipt_Wait_Hopper_Empty() {
    // The hopper flag is looked at once per timeout, and only timeouts count as passes. The
    // operator therefore has about kReceiptWaitPasses times kReceiptHopperLookMs before the print
    // is cancelled.
    const Wake wake = waitWake({{WakeKind::Exception, 0, &semException_}, {WakeKind::Detach, 0, &evtDeviceDetach_}},
                               kReceiptHopperLookMs);
    if (receiptSharedWake(wake) || wake.kind != WakeKind::Timeout) return;
    ++m_ReceiptWaitCounter;
    // The hopper is tested before the limit, so emptying it during the last pass still continues
    // the print. The counter goes back to zero to give the next wait its full number of passes.
    if (m_bDocsInHopper == 0) {
        m_ReceiptWaitCounter = 0;
        TransitionState(ST_TC_RECEIPT_WAIT_HOPPER_NOT_EMPTY);
        return;
    }
    if (m_ReceiptWaitCounter >= kReceiptWaitPasses) {
        traceText("st_tc_Receipt_Wait_Hopper_Empty: Sending last print cancelled event to receipt app");
        ReportReceiptOutcome(kReceiptCancelled, "Print Scanner response sent LAST PRINT CANCELLED\n");
    }
}

// The mirror image of the previous wait: it polls in the same way until a document lies in the
// hopper, and cancels after the same number of passes.
void CWController::st_tc_Receipt_Wait_Hopper_Not_Empty() {
    const Wake wake = waitWake({{WakeKind::Exception, 0, &semException_}, {WakeKind::Detach, 0, &evtDeviceDetach_}},
                               kReceiptHopperLookMs);
    if (receiptSharedWake(wake) || wake.kind != WakeKind::Timeout) return;
    ++m_ReceiptWaitCounter;
    // Here too the hopper comes before the limit, so a document put in during the last pass is
    // still fed.
    if (m_bDocsInHopper != 0) {
        m_ReceiptWaitCounter = 0;
        TransitionState(ST_TC_RECEIPT_FEED_DOC);
        return;
    }
    if (m_ReceiptWaitCounter >= kReceiptWaitPasses) {
        traceText("st_tc_Receipt_Wait_Hopper_Not_Empty: Sending last print cancelled event to receipt app");
        ReportReceiptOutcome(kReceiptCancelled, "Print Scanner response sent LAST PRINT CANCELLED\n");
    }
}

// ---- 37 and 38: feeding the receipt --------------------------------------------------------

void CWController::st_tc_Receipt_Feed_Doc() {
    // The timeout is the go-ahead here. The look time gives an exception or a detach the chance to
    // stop the print before anything is fed.
    const Wake wake = waitWake({{WakeKind::Exception, 0, &semException_}, {WakeKind::Detach, 0, &evtDeviceDetach_}},
                               kReceiptFeedLookMs);
    if (receiptSharedWake(wake) || wake.kind != WakeKind::Timeout) return;
    // The flags below are tested after these calls and not before. A hopper emptied since the last
    // wait is thus noticed before AddNextDocument creates a record.
    flowInit();
    MachineStatus status;
    GetMachineStatus(status);
    // Without compensated sensors nothing is fed and the state stays, so the next pass tries again
    // from the wait.
    if (m_bSensorsCompensated == 0) return;
    if (m_bDocsInHopper == 0) {
        traceText("st_tc_Receipt_Feed_Doc: Sending hopper empty event to receipt app");
        ReportReceiptOutcome(kReceiptHopperEmpty, "Print Scanner response sent HOPPER EMPTY\n");
        return;
    }
    traceEvent(kTraceReceiptFeeding, m_SorterId, m_FlowType);
    // Read before the document is added and fed, so the endorsement below gets the number as it
    // stood at this point.
    const uint32_t sequence = m_EndorserSequenceNumber;
    const uint32_t docId = AddNextDocument();
    const TcResult r = FeedNextDoc(docId, 0);
    // A result of 2 is a failed feed. Its exception is only recorded here; the state still moves
    // on, and the first wait of the next state takes the exception to its path.
    if (r.result == 2) {
        traceText("WCONTROLLER: FeedNextDoc on M_StartFlow failed");
        BuildExceptionCode(r.secondary, r.exceptionType);
    } else {
        m_SorterState = SORTER_FLOWING;
        m_bMotorsRunning = 0;
    }
    // Scanner classes 3 and 4 draw the endorsement as the document is fed:
    // here the receipt logo.
    if (m_MachineType == 3 || m_MachineType == 4) PrepareNextDocEndorsement(m_EndorseDate, docId, sequence);
    TransitionState(ST_TC_RECEIPT_WAIT_DOC_FED);
}

void CWController::st_tc_Receipt_Wait_Doc_Fed() {
    // Only the fed signal leads on. A timeout leaves the state as it is and looks again.
    const Wake wake = waitWake({{WakeKind::Exception, 0, &semException_},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                {WakeKind::Object, 0, &object(ControllerObject::DocumentHasBeenFed)}},
                               kReceiptFedLookMs);
    if (receiptSharedWake(wake) || wake.kind != WakeKind::Object) return;
    uint32_t code = 0;
    {
        // The record is found and changed under the list lock. The code is kept in a local, so
        // that the length exception is raised after the lock is released.
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        auto it = std::find_if(m_DocumentList.begin(), m_DocumentList.end(),
                               [&](const TrackDocumentRecord& r) { return r.docId == m_CurrentDocIdFed.load(); });
        if (it == m_DocumentList.end()) {
            receiptSettleDown();
            return;
        }
        it->receiptDocFed = true;
        // A document already in exception keeps its own code, and its length is not judged.
        if (!it->inException) {
            traceText("st_tc_Receipt_Wait_Doc_Fed: docLength = %d for docId = %d", it->lengthTenths, it->docId);
            // The flow's length checks, without the exemptions of the flow.
            auto settings = std::make_unique<ApplicationSettings>();
            snapshot(*settings);
            const int16_t configured = GetReportDoubleDocBasedOnLen(*settings, m_MachineType);
            // A negative setting becomes 0, which switches the double-document check off.
            const uint16_t doubleLength = static_cast<uint16_t>(std::max<int16_t>(configured, 0));
            const uint16_t longest = m_MachineType == kReceiptPageMachine ? kReceiptMaxLengthPage : kReceiptMaxLength;
            const uint16_t length = it->lengthTenths;
            // The double-document check comes first: with a setting of 80, a length of 100 reports
            // a double and not a receipt that is too long. With the setting at 0, 98 is too long
            // and 97 passes, while 22 is too short and 23 passes. On kReceiptPageMachine 98 passes
            // as well, as the limit there is 160.
            if (doubleLength != 0 && doubleLength < length)
                code = kReceiptExcDoubleByLength;
            else if (length > longest)
                code = kReceiptExcTooLong;
            else if (length < kReceiptMinLength)
                code = kReceiptExcTooShort;
            if (code != 0) {
                // The mark on the record makes the later states settle the track instead of
                // completing the document.
                it->inException = true;
                it->lengthException = true;
                it->exceptionCode = code;
            }
        }
    }
    if (code != 0) {
        SetException(code, kExceptionDeviceTrack, kAppExceptionDefault);
        m_bAutoFeedBlocked = 1;
    }
    // The document counts as fed even when its length was refused, since it has physically left
    // the hopper.
    ++m_DocsFedCount;
    TransitionState(ST_TC_RECEIPT_READ_DOC);
}

// ---- 39: reading ------------------------------------------------------------------------------

void CWController::st_tc_Receipt_Read_Doc() {
    // Each signal is one pass: the wait ends, the record is looked at, and the state repeats until
    // both MICR and double-document results are in, in whichever order. The timeout starts anew
    // with each pass, so it means silence for that long and not a limit on the whole read.
    const InterThreadSemaphores& sems = *context_.semaphores;
    const Wake wake = waitWake({{WakeKind::Exception, 0, &semException_},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                {WakeKind::Object, 1, &object(ControllerObject::MicrCodelineAvailable)},
                                {WakeKind::Object, 2, &object(ControllerObject::DblDocAvailable)},
                                {WakeKind::Object, 3, &sems.get(InterThreadSem::Sem2OcrRawAvailForMocr)},
                                {WakeKind::Object, 4, &sems.get(InterThreadSem::Sem2MicrRawAvailForMocr)}},
                               kReceiptReadLookMs);
    if (receiptSharedWake(wake)) return;
    if (wake.kind == WakeKind::Timeout) {
        receiptTimedOut();
        return;
    }
    if (wake.kind != WakeKind::Object) return;
    // The raw reader data the controller hands on to its readers.
    if (wake.method == 3 && context_.queues->getQueCount(BufQueId::OcrRaw) > 0)
        sems.release(InterThreadSem::Sem1OcrRawAvail);
    // The method field holds the number given in the wait list, here 4 for raw MICR data. The
    // reader is woken only if the queue really holds something. The code then goes on to the
    // record check in the same pass.
    if (wake.method == 4 && context_.queues->getQueCount(BufQueId::MicrRaw) > 0)
        sems.release(InterThreadSem::Sem1MicrRawAvail);
    // A copy of the record is enough here, because it is only read. It is fetched after the wake
    // so that it shows what the signal announced.
    const std::optional<TrackDocumentRecord> record = findDocument(static_cast<uint16_t>(m_CurrentDocIdFed.load()));
    if (!record) {
        receiptSettleDown();
        return;
    }
    traceText("st_tc_ReadComplete: docLength = %d for docId = %d", record->lengthTenths, record->docId);
    if (record->inException) {
        receiptSettleDown();
        return;
    }
    if (record->micrDone && record->doubleDocDone) TransitionState(ST_TC_RECEIPT_PROCESS_DOC);
}

// ---- 40: the disposal with the receipt -----------------------------------------------------------

void CWController::st_tc_Receipt_Process_Doc() {
    // A process-document block of the controller's own: the application's
    // copy stays untouched.
    zqlink::MethodProcessDoc block{};
    block.id = zqlink::M_PROCESSDOC;
    block.rear.options = kReceiptRearOptions;
    // The position was taken from the request's word20 when the print was accepted.
    block.rear.position = m_ReceiptEndorsePosition;
    block.rear.logoNumber = kReceiptLogoNumber;
    block.imgOptions = 0;
    block.appDocDin = kReceiptDin;
    block.stkPocket = static_cast<int16_t>(kReceiptPocket);
    // processDocument takes no argument, so the block is handed over in lastCopy_. This overwrites
    // the receipt request there, which is why acceptReceiptPrint saved it in receiptRequest_.
    lastCopy_.assign(reinterpret_cast<const uint8_t*>(&block), reinterpret_cast<const uint8_t*>(&block) + sizeof block);
    processDocument();
    TransitionState(ST_TC_RECEIPT_WAIT_OCR_COMPLETE);
}

// ---- 41 and 42: completing the receipt document ----------------------------------------------------

void CWController::st_tc_Receipt_Wait_Ocr_Complete() {
    // Runs in two stages. While OCR is requested and not yet done, each pass waits for one signal
    // and returns; once nothing is left to wait for, the same method completes the read. A missing
    // record or one in exception skips the wait and is settled below.
    const bool ocrRequested = (m_RequestedDevices.load() & requested::kOcrReader) != 0;
    const uint16_t docId = static_cast<uint16_t>(m_CurrentDocIdFed.load());
    {
        const std::optional<TrackDocumentRecord> record = findDocument(docId);
        const bool waiting = ocrRequested && record && !record->inException && !record->ocrDone && !record->noOcrWanted;
        if (waiting) {
            const InterThreadSemaphores& sems = *context_.semaphores;
            const Wake wake = waitWake({{WakeKind::Exception, 0, &semException_},
                                        {WakeKind::Detach, 0, &evtDeviceDetach_},
                                        {WakeKind::Object, 1, &object(ControllerObject::OcrCodelineAvailable)},
                                        {WakeKind::Object, 3, &sems.get(InterThreadSem::Sem2OcrRawAvailForMocr)}},
                                       kReceiptReadLookMs);
            if (receiptSharedWake(wake)) return;
            if (wake.kind == WakeKind::Timeout) {
                receiptTimedOut();
                return;
            }
            // A codeline signal needs no action, because the next pass sees ocrDone in the record.
            if (wake.method == 3 && context_.queues->getQueCount(BufQueId::OcrRaw) > 0)
                sems.release(InterThreadSem::Sem1OcrRawAvail);
            return;
        }
    }
    bool settle = false;
    std::optional<TcResult> pendingFailure;
    {
        // The record is looked up again under the lock, as the one above was only a copy and the
        // list may have changed since.
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        auto it = std::find_if(m_DocumentList.begin(), m_DocumentList.end(),
                               [&](const TrackDocumentRecord& r) { return r.docId == docId; });
        if (it == m_DocumentList.end() || it->inException) {
            settle = true;
        } else {
            // As a read completes, without the read-complete event.
            PrepareReadCompleteCodelines(*it);
            it->readCompleteTick = platform::tickCount();
            bool cantRead = false;
            // The document counts once however many characters were unreadable: counts of 0, 3 and
            // 1 add 1 to the statistic, not 4.
            for (uint16_t count : it->cantReadCount) cantRead |= count != 0;
            if (cantRead) m_Statistics.AddCount(kAddCantRead, 1);
            // Turns an enabled calibration into a pending one and clears the request, so a later
            // document does not trigger it again.
            if (m_bDdocCalibrationEnabled != 0) {
                m_bDdocCalibrationPending = 1;
                m_bDdocCalibrationEnabled = 0;
            }
            it->readCompleteSent = true;
            // Taken from the record under the lock but raised further down, after the read is
            // marked complete and its semaphore released.
            pendingFailure = takePendingFailure(*it);
        }
    }
    if (settle) {
        receiptSettleDown();
        return;
    }
    platform::releaseSemaphore(object(ControllerObject::ReadCompleteSent));
    if (pendingFailure) BuildExceptionCode(pendingFailure->secondary, pendingFailure->exceptionType);
    if (ocrRequested) platform::setEvent(context_.semaphores->waitOcrCompleteEvent());
    TransitionState(ST_TC_RECEIPT_WAIT_DOC_COMPLETE);
}

// Unlike in the read states, a timeout is no failure here but just another reason to look at the
// record.
void CWController::st_tc_Receipt_Wait_Doc_Complete() {
    const Wake wake = waitWake({{WakeKind::Exception, 0, &semException_},
                                {WakeKind::Detach, 0, &evtDeviceDetach_},
                                {WakeKind::Object, 0, &object(ControllerObject::DocumentCompleteSent)}},
                               kReceiptReadLookMs);
    if (receiptSharedWake(wake)) return;
    if (wake.kind != WakeKind::Object && wake.kind != WakeKind::Timeout) return;
    const std::optional<TrackDocumentRecord> record = findDocument(static_cast<uint16_t>(m_CurrentDocIdFed.load()));
    // A record that is gone counts as finished, whereas the earlier states settle the track in
    // that case. Only a record still present without docCompleteSent keeps the print waiting.
    if (record && !record->docCompleteSent) return;
    ReportReceiptOutcome(kReceiptDone, "Print Scanner response sent OK\n");
}

}  // namespace kvmgr
