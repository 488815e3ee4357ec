// t_waitWTrackRspThread: collects every result the other threads produce for
// a document after it was fed (the reader data details, the code lines, the
// double-document decision, the renditions, the machine and document status
// events), files it in the document's record and tells the state machine and
// the completion threads through the controller's semaphores.
//
// Exceptions that a result raises are built after DocumentListLock is left,
// so the exception record's lock is never taken inside the list's.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "interface/link/link_ids.h"
#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/commands/command_records.h"
#include "managers/controller/flow_queue_plan.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/controller/usb/wire.h"
#include "managers/controller/w_controller.h"
#include "managers/shell/manager_threads.h"
#include "managers/shell/trace_facility.h"
#include "managers/shell/wc_trace.h"
#include "platform/timing.h"

namespace kvmgr {

namespace {

constexpr int kTraceRspStart = 50;
constexpr int kTraceRspRunCleared = 51;
constexpr int kTraceRspEnded = 293;
constexpr int kTraceLengthNoDoc = 95;
constexpr int kTraceLengthOtherDoc = 116;
constexpr int kTraceLength = 117;
constexpr int kTraceRawMicrNoDoc = 118;
constexpr int kTraceRawMicr = 119;
constexpr int kTraceMicrNoDoc = 120;
constexpr int kTraceMicr = 121;
constexpr int kTraceDdocNoDoc = 122;
constexpr int kTraceDdoc = 123;
constexpr int kTraceHopperEmpty = 125;
constexpr int kTraceHopperNotEmpty = 126;
constexpr int kTraceIdCardEmpty = 127;
constexpr int kTraceIdCardPresent = 128;
constexpr int kTraceDocStatusNoDoc = 129;
constexpr int kTraceDocStatus = 130;
constexpr int kTracePocketed = 142;
constexpr int kTracePocketedFlowEnding = 143;
constexpr int kTraceFrontImage = 145;
constexpr int kTraceRearImage = 146;
constexpr int kTraceImageNoDoc = 147;
constexpr int kTraceImage = 148;
constexpr int kTraceOcrNoDoc = 151;
constexpr int kTraceOcr = 152;
constexpr int kTraceButtonPressed = 168;
constexpr int kTraceInvalidReader = 330;
constexpr int kTraceJamExitCovered = 456;
constexpr int kTraceTrackCleared = 458;
constexpr int kTraceFlowStoppedAfterDisconnect = 109;
constexpr int kTraceReadyAfterDisconnect = 110;

// Tested against m_RequestedDevices in GetDocumentLength. When the bit is set, the document is
// auto-disposed whatever the device replied.
constexpr uint32_t kAddingMachineTape = 0x100;
constexpr uint32_t kMicrReaderRequested = 0x1;
// One less than the record's buffer, because CopyCodeline always writes a terminating zero after
// the last character it keeps.
constexpr std::size_t kCodeLineMax = kRecordCodeLineBytes - 1;
// The character that stands in a code line for a symbol the reader could not recognise.
// CopyCodeline counts it but still copies it, so the position stays visible.
constexpr char kCantRead = 0x1A;
constexpr char kBlank = 0x20;
// Layout of the length reply: four bytes of document id, two bytes of length with the low byte
// first, then one auto-dispose byte.
constexpr std::size_t kReplyDocId = kResultDataOffset;
constexpr std::size_t kReplyLength = kResultDataOffset + 4;
constexpr std::size_t kReplyAutoDispose = kResultDataOffset + 6;
// Device length units to tenths of an inch: (length x 5055) >> 15, minus 5.
constexpr uint32_t kLengthScale = 5055;
// A 16-bit length times 5055 is at most 331,279,425, so the product fits in 32 bits before the
// shift.
constexpr uint32_t kLengthShift = 15;
constexpr int32_t kLengthOffset = 5;

// Index of the shutdown event in the wait list.
constexpr uint32_t kWaitShutdown = 10;
// Sizes both the handle list and the queue table in t_waitWTrackRspThread. A position must mean
// the same result in both, and the thread's own wake event sits one past it, at index 18.
constexpr std::size_t kWaitSlots = 18;

// Links one image queue to the slot it fills in the document's record. The number is the rendition
// within its side; it is traced and also decides whether a tag is stored. usingTrace is the event
// for a stored image, and usingTrace + 1 is the event for a repeat.
struct ImageQueueRow {
    BufQueId queue;
    RecordImage image;
    bool front;
    uint32_t number;
    int usingTrace;
    const char* notFound;
};
// The trace numbers go up in steps of two because the number after each is used for a duplicate: a
// first Front1 image traces 509, a second one for the same document 510. A new row must leave that
// gap.
constexpr std::array<ImageQueueRow, 12> kImageQueues{{
    {BufQueId::Front1, kImgFront1, true, 1, 509, "WCONTROLLER: Front1Image docid was not found in the doc queue"},
    {BufQueId::Front2, kImgFront2, true, 2, 511, "WCONTROLLER: Front2Image docid was not found in the doc queue"},
    {BufQueId::Front3, kImgFront3, true, 3, 513, "WCONTROLLER: Front3 docid was not found in the doc queue"},
    {BufQueId::Front1Alt, kImgFront1Alt, true, 4, 515,
     "WCONTROLLER: Front 1 Alt Image docid was not found in the doc queue"},
    {BufQueId::Front2Alt, kImgFront2Alt, true, 5, 517,
     "WCONTROLLER: Front 2 Alt Image docid was not found in the doc queue"},
    {BufQueId::FrontBMP, kImgFrontBmp, true, 6, 519,
     "WCONTROLLER: Front1 Bmp Image docid was not found in the doc queue"},
    {BufQueId::FrontUvBMP, kImgFrontUvBmp, true, 7, 521,
     "WCONTROLLER: Front2 Bmp Image docid was not found in the doc queue"},
    {BufQueId::Rear1, kImgRear1, false, 1, 523, "WCONTROLLER: Rear1Image docid was not found in the doc queue"},
    {BufQueId::Rear2, kImgRear2, false, 2, 525, "WCONTROLLER: Rear2Image docid was not found in the doc queue"},
    {BufQueId::Rear1Alt, kImgRear1Alt, false, 4, 527,
     "WCONTROLLER: Rear 1 Alt Image docid was not found in the doc queue"},
    {BufQueId::Rear2Alt, kImgRear2Alt, false, 5, 529,
     "WCONTROLLER: Rear 2 Alt Image docid was not found in the doc queue"},
    {BufQueId::RearBMP, kImgRearBmp, false, 6, 531,
     "WCONTROLLER: Rear1 Bmp Image docid was not found in the doc queue"},
}};

// Gives null for a queue that carries no image. The thread's default case uses the result without
// a check, so every queue listed for an image slot there needs a row in kImageQueues.
const ImageQueueRow* imageRow(BufQueId queue) {
    for (const ImageQueueRow& row : kImageQueues)
        if (row.queue == queue) return &row;
    return nullptr;
}

// The jam bits of a document status, in the order they are raised.
struct JamBit {
    // Index into the jamBytes array that HandleDocumentStatusChange builds from the two halves of
    // documentHalf.
    int byteIndex;  // 0: status byte 11, 1: status byte 12
    uint8_t mask;
    int trace;
    uint32_t device;
    uint32_t code;
};
// The order matters, because each set bit raises its own exception in this order. The first three
// entries name device 1, the others device 256.
constexpr std::array<JamBit, 11> kJamBits{{
    {0, 0x01, 131, 1, 0x800343},   {0, 0x02, 132, 1, 0x800344},   {0, 0x04, 133, 1, 0x800345},
    {0, 0x08, 134, 256, 0x800352}, {0, 0x10, 135, 256, 0x800353}, {0, 0x20, 136, 256, 0x800354},
    {0, 0x40, 137, 256, 0x800355}, {0, 0x80, 138, 256, 0x800356}, {1, 0x01, 139, 256, 0x800357},
    {1, 0x02, 140, 256, 0x800358}, {1, 0x04, 141, 256, 0x800359},
}};

// Reader types as the slots see them.
bool invalidReaderType(int32_t type) { return type == 5 || type == 7 || type > 12; }
// True for types 0, 1, 2, 3, 8, 9 and 11. The test for negative numbers is needed here because
// invalidReaderType lets them through.
bool magneticReaderType(int32_t type) {
    return !invalidReaderType(type) && type != 4 && type != 6 && type != 10 && type != 12 && type >= 0;
}

// Carries a failure out of the locked block. It is filled while DocumentListLock is held and
// turned into an exception once the lock is gone.
struct PendingException {
    bool build = false;
    TcResult result{};
};

}  // namespace

// ---- The thread ------------------------------------------------------------------

bool CWController::CreateResponseThread(ManagerThreads* threads) {
    // Kept so that restartResponseThread can create the next thread from the same owner.
    responseThreads_ = threads;
    // Must be set before the thread exists, since the loop tests it first and would otherwise end
    // at once.
    m_bResponseThreadRun = true;
    // A new event for each start, so a signal left by an earlier stopResponseThread cannot reach
    // the new thread.
    responseWake_ = platform::createEvent(true, false);
    if (!responseWake_.valid()) return false;
    // Without a thread owner the flag and the event are still prepared and the call succeeds, but
    // no thread runs.
    if (threads == nullptr) return true;
    TrackedThread thread;
    if (!CreateTrackedThread(*threads, context_.trace, "t_waitWTrackRspThread",
                             [this] { return t_waitWTrackRspThread(); }, thread, platform::ThreadPriority::Highest))
        return false;
    responseThread_.handle = std::move(thread.handle);
    responseThread_.id = thread.id;
    return true;
}

// Replaces a response thread that has been told to stop. It does not stop the thread itself, so
// stopResponseThread has to come first or the wait runs out and the call fails.
bool CWController::restartResponseThread() {
    constexpr uint32_t kResponseEndWaitMs = 2000;
    // The old thread has to be gone first. It waits on responseWake_ by address, which
    // CreateResponseThread replaces, and two threads would take results from the same queues.
    if (responseThread_.handle.valid() &&
        platform::waitOne(responseThread_.handle, kResponseEndWaitMs) != platform::kWaitObject0) {
        traceText("WCONTROLLER: response thread did not end within %u ms, not restarted", kResponseEndWaitMs);
        return false;
    }
    responseThread_ = TrackedThreadInfo{};
    return CreateResponseThread(responseThreads_);
}

void CWController::stopResponseThread() {
    // The flag is cleared before the event is set, so the woken thread already finds it false. The
    // call does not wait for the thread to end.
    m_bResponseThreadRun = false;
    if (responseWake_.valid()) platform::setEvent(responseWake_);
}

// Runs until the run flag is cleared, the shutdown event is set or a wait fails. Only the cleared
// flag leads to FinishAfterDisconnect; the other two return straight from the loop and leave the
// document list and the sorter state as they are. The return value is 1 in each case.
uint32_t CWController::t_waitWTrackRspThread() {
    traceEvent(kTraceRspStart);
    const InterThreadSemaphores& sems = *context_.semaphores;
    // Fills the shutdown position when the context has no shutdown event. Nothing sets it, and it
    // keeps the later slots from moving up by one.
    const platform::Handle never = platform::createEvent(true, false);
    // The positions are fixed by the switch below, by kWaitShutdown and by kQueueOfSlot. Adding or
    // moving a handle means changing all of them together.
    const std::array<const platform::Handle*, kWaitSlots> slots{
        &sems.get(InterThreadSem::Sem2RawMicrDblDocAvail),
        &sems.get(InterThreadSem::Sem2MicrResultAvail),
        &sems.get(InterThreadSem::Sem2OcrResultAvail),
        &sems.get(InterThreadSem::Sem2DoubleDocResultAvail),
        &sems.get(InterThreadSem::Sem2Front1Avail),
        &sems.get(InterThreadSem::Sem2Front2Avail),
        &sems.get(InterThreadSem::Sem2Front3Avail),
        &sems.get(InterThreadSem::Sem2Rear1Avail),
        &sems.get(InterThreadSem::Sem2Rear2Avail),
        &sems.get(InterThreadSem::Sem2DeviceStatusAvail),
        context_.shutdownEvent != nullptr ? context_.shutdownEvent : &never,
        &sems.get(InterThreadSem::Sem2Front1AltAvail),
        &sems.get(InterThreadSem::Sem2Front2AltAvail),
        &sems.get(InterThreadSem::Sem2Rear1AltAvail),
        &sems.get(InterThreadSem::Sem2Rear2AltAvail),
        &sems.get(InterThreadSem::Sem2FrontBmp1Avail),
        &sems.get(InterThreadSem::Sem2FrontBmp2Avail),
        &sems.get(InterThreadSem::Sem2RearBmp1Avail),
    };
    std::vector<const platform::Handle*> waits(slots.begin(), slots.end());
    // The run flag's own wake comes last, so that it never hides a result.
    waits.push_back(&responseWake_);
    // Only the image slots are looked up here, from the switch's default case. The other positions
    // are filled so that the indexes line up with the handle list.
    constexpr std::array<BufQueId, kWaitSlots> kQueueOfSlot{
        BufQueId::MicrDblDocRaw, BufQueId::MicrResult, BufQueId::OcrResult, BufQueId::DoubleDocResult,
        BufQueId::Front1,        BufQueId::Front2,     BufQueId::Front3,    BufQueId::Rear1,
        BufQueId::Rear2,         BufQueId::ErrorQueue, BufQueId::ErrorQueue, BufQueId::Front1Alt,
        BufQueId::Front2Alt,     BufQueId::Rear1Alt,   BufQueId::Rear2Alt,  BufQueId::FrontBMP,
        BufQueId::FrontUvBMP,    BufQueId::RearBMP,
    };
    while (m_bResponseThreadRun.load()) {
        traceText("t_waitWTrackRspThread: Before Wait");
        const uint32_t r = platform::waitAny(std::span<const platform::Handle* const>(waits), platform::kInfinite);
        // The subtraction is unsigned, so one comparison with kWaitSlots catches both the wake
        // event at index 18 and return values that are not a slot at all.
        const uint32_t index = r - platform::kWaitObject0;
        if (index >= kWaitSlots) {
            if (r == platform::kWaitFailed) return 1;
            continue;  // the run flag's wake: looked at above
        }
        traceText("t_waitWTrackRspThread: After Wait - res = %d", static_cast<int>(index));
        // A status event is taken before the result that woke the thread: the
        // entry flags must not wait behind a document's images, or the state
        // machine feeds from a hopper that is already empty.
        if (index != 9 && index != kWaitShutdown)
            while (platform::waitOne(*slots[9], 0) == platform::kWaitObject0) HandleDeviceStatus();
        // Each case takes one item from its queue per wake, which keeps the semaphore counts and
        // the queue contents in step.
        switch (index) {
        case 0:
            if (HandleRawMicrDD() == 2) traceText("WCONTROLLER: MicrRawDD failed.");
            break;
        case 1: HandleMicrResults(); break;
        case 2: HandleOCRResults(); break;
        case 3: HandleDDResults(); break;
        case 9: HandleDeviceStatus(); break;
        // Leaves at once. Results still queued are not filed, and no closing event is sent to the
        // application.
        case kWaitShutdown: return 1;
        default: {
            const BufQueId queue = kQueueOfSlot[index];
            if (HandleProcessedImage(queue) == 2) traceText("%s", imageRow(queue)->notFound);
            break;
        }
        }
    }
    const uint32_t threadId = platform::currentThreadId();
    traceEvent(kTraceRspRunCleared, threadId);
    // Reached only when the loop ended through the run flag. It runs on this thread, after the
    // last handler has returned, so no result is being filed while the list is flushed.
    FinishAfterDisconnect();
    traceEvent(kTraceRspEnded, threadId);
    return 1;
}

// ---- Taking items ------------------------------------------------------------------

namespace {

// The oldest item of a queue, read in place by read(item, length) and then
// released; retried every millisecond until it is there or the shutdown
// event is set. False when there was none to read.
template <typename Read>
bool readItem(CBufQueMgr& queues, BufQueId id, const platform::Handle* shutdown, Read read) {
    const uint8_t* item;
    // The semaphore may be seen before the item can be opened, so a null here means try again, not
    // that the queue is empty for good.
    while ((item = queues.openOldestBufQue(id)) == nullptr) {
        // A queue that does not exist will never deliver an item, so waiting for it would not end.
        if (queues.queue(id) == nullptr) return false;
        // Checked on each round, because a thread waiting here is not in waitAny and would
        // otherwise miss the shutdown.
        if (shutdown != nullptr && platform::waitOne(*shutdown, 0) == platform::kWaitObject0) return false;
        platform::sleepMs(kBufQueRetryIntervalMs);
    }
    // A negative size is taken as 0, since converting it to an unsigned type would give a huge
    // length.
    const auto size = static_cast<std::size_t>(std::max(queues.getBufSize(id), 0));
    std::size_t length = size;
    // For queues with an item header only the used part is handed on: the header plus dataLength,
    // but never more than the buffer holds. Other queues hand on the whole buffer.
    if (kBufQueTable[static_cast<int>(id)].itemKind == BufQueItemKind::WithHeader && size >= kBufferItemHeaderSize) {
        const uint32_t dataLength = wire::loadLe32(item + offsetof(BufferItemHeader, dataLength));
        length = std::min<std::size_t>(size, kBufferItemHeaderSize + dataLength);
    }
    // The pointer is valid only until the item is closed and freed below, so the callback must
    // copy whatever it wants to keep.
    read(item, length);
    queues.closeOldestBufQue(id);
    queues.freeOldestBufQue(id);
    return true;
}

// The oldest item of a queue, copied out and released.
std::optional<std::vector<uint8_t>> takeItem(CBufQueMgr& queues, BufQueId id, const platform::Handle* shutdown) {
    // Copying first lets the queue buffer go back before the caller takes DocumentListLock. An
    // empty optional means that nothing could be taken, which differs from an item of length zero.
    std::vector<uint8_t> copy;
    if (!readItem(queues, id, shutdown, [&](const uint8_t* item, std::size_t length) { copy.assign(item, item + length); }))
        return std::nullopt;
    return copy;
}

// The result triple lies right after the four-byte document id. An item too short to hold it gives
// zeros, which the handlers treat as success.
TcResult resultOf(const std::vector<uint8_t>& item) {
    TcResult r{};
    if (item.size() >= 7) std::memcpy(&r, item.data() + 4, sizeof r);
    return r;
}

// Reading past the end gives 0 instead of failing, so a short item shows up as zero ids, ticks and
// words.
uint32_t u32At(const std::vector<uint8_t>& item, std::size_t at) {
    return at + 4 <= item.size() ? wire::loadLe32(item.data() + at) : 0;
}

}  // namespace

// ---- Handlers --------------------------------------------------------------------------

int CWController::HandleRawMicrDD() {
    // Returns 2 when no item came or the document is unknown, and 0 when the record was marked as
    // fed.
    const auto item = takeItem(*context_.queues, BufQueId::MicrRawDetails, context_.shutdownEvent);
    if (!item) return 2;
    // Record ids are compared as 16-bit values, so the upper half of the item's id word is
    // dropped.
    const auto docId = static_cast<uint16_t>(u32At(*item, 0));
    {
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        auto it = std::find_if(m_DocumentList.begin(), m_DocumentList.end(),
                               [&](const TrackDocumentRecord& r) { return r.docId == docId; });
        if (it == m_DocumentList.end()) {
            traceEvent(kTraceRawMicrNoDoc, docId);
            // Given back for an unknown document as well as for a known one, so the count does not
            // depend on whether the record still exists.
            context_.semaphores->release(InterThreadSem::Sem1RawMicrDblDocAvail);
            return 2;
        }
        traceEvent(kTraceRawMicr, docId);
        context_.semaphores->release(InterThreadSem::Sem1RawMicrDblDocAvail);
        it->fed = true;
        it->fedTick = platform::tickCount();
    }
    // Called with the list lock released, because it runs a device transaction and then takes the
    // same lock itself.
    GetDocumentLength(docId);
    // Released after the length step, so whoever waits on it finds the length filed, or marked as
    // unknown, if the record is still in the list.
    platform::releaseSemaphore(object(ControllerObject::DocumentHasBeenFed));
    return 0;
}

void CWController::GetDocumentLength(uint32_t docId) {
    // Zero means that no document answered. It also stays zero when the transaction fails before
    // the reply is read, so both cases are covered by the test below.
    uint32_t replyId = 0;
    uint16_t length = 0;
    uint8_t autoDispose = 0;
    const TcResult r = transact(TcId::TC_GET_DOCUMENT_LENGTH, {}, [&](const uint8_t* reply, std::size_t) {
        replyId = wire::loadLe32(reply + kReplyDocId);
        // Low byte first: the bytes 34 12 (hex) give 0x1234.
        length = static_cast<uint16_t>(reply[kReplyLength] | (reply[kReplyLength + 1] << 8));
        autoDispose = reply[kReplyAutoDispose];
    });
    if (r.result != 0 || replyId == 0) {
        if (r.result != 0 && !shutdownSeen_.load())
            traceText("WCONTROL: GetDocumentLength Exception, Res = %d, Exc = %d, Sec = %d", r.result,
                      r.exceptionType, r.secondary);
        if (replyId == 0 && r.result == 0) traceEvent(kTraceLengthOtherDoc, docId, replyId);
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        auto it = std::find_if(m_DocumentList.begin(), m_DocumentList.end(),
                               [&](const TrackDocumentRecord& rec) { return rec.docId == docId; });
        // The record is marked rather than left alone, so an unavailable length can be told apart
        // from a length of zero.
        if (it != m_DocumentList.end()) it->lengthUnknown = true;
        return;
    }
    if (replyId != docId) traceEvent(kTraceLengthOtherDoc, docId, replyId);
    // The order of these two lines is a priority. Machine types 3 and 4 ignore the device's
    // auto-dispose byte, but a requested adding machine tape switches it on again even for them.
    if (m_MachineType == 3 || m_MachineType == 4) autoDispose = 0;
    if ((m_RequestedDevices.load() & kAddingMachineTape) != 0) autoDispose = 1;
    // The record is looked up only after the transaction, because the list is not locked while the
    // device answers and the record may be gone by then.
    std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
    auto it = std::find_if(m_DocumentList.begin(), m_DocumentList.end(),
                           [&](const TrackDocumentRecord& rec) { return rec.docId == docId; });
    if (it == m_DocumentList.end()) {
        traceEvent(kTraceLengthNoDoc, m_SorterId, docId);
        return;
    }
    it->docLength = length;
    // A length too short for the conversion is stored as 0 tenths: a negative
    // value would reach the application as a huge length.
    const int32_t tenths = static_cast<int32_t>((static_cast<uint32_t>(length) * kLengthScale) >> kLengthShift) -
                           kLengthOffset;
    // Example: a device length of 1000 gives 5,055,000 >> 15 = 154, minus 5 = 149 tenths, so 14.9
    // inches. Lengths up to 38 come out as 0, and 39 is the first to give 1. The largest input
    // gives 10104, which fits in 16 bits.
    it->lengthTenths = static_cast<uint16_t>(std::max(tenths, 0));
    it->autoDispose = autoDispose != 0;
    if (it->autoDispose) {
        // These are additions, not ORs, so filing the length twice for one record would add the
        // values twice and change other bits.
        it->docRdrStatus += kRdrAutoDispose;
        it->docCompleteStatus += kDocPageOrTape;
    }
    // Independent of auto-dispose: a document fed from the ID card entry can carry both marks.
    if (m_bFeedingFromIdCard != 0) {
        it->docRdrStatus += kRdrIdCard;
        it->docCompleteStatus += kDocIdCard;
    }
    traceEvent(kTraceLength, it->lengthTenths, docId, autoDispose);
}

// Copies a code line into a record buffer and counts its unread characters. The destination must
// have room for kRecordCodeLineBytes, and the source must have length readable bytes. With blanks
// removed, the four characters '1', blank, '2', 0x1A become three, with a can't-read count of 1.
uint32_t CWController::CopyCodeline(uint32_t length, char* destination, uint16_t& cantReads, const char* source,
                                    bool removeBlanks) const {
    uint32_t copied = 0;
    cantReads = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const char c = source[i];
        // Blanks are skipped before the room check, so removed blanks do not use up space in the
        // slot.
        if (removeBlanks && c == kBlank) continue;
        // A line longer than a slot is cut: the slot keeps what fits.
        if (copied >= kCodeLineMax) break;
        // Counted after the cut-off test, so the count covers only characters that are really in
        // the slot.
        if (c == kCantRead) ++cantReads;
        destination[copied++] = c;
    }
    // The cut-off keeps copied at or below kCodeLineMax, so the terminator lands at the latest in
    // the buffer's last byte.
    destination[copied] = '\0';
    traceText("WCONTROL: CopyCodeline: Can't reads processed, number of can't reads = %d", cantReads);
    return copied;
}

// Gives the first slot with a magnetic reader. Invalid types met on the way are reported through
// the callback and passed over; slots after the match are not looked at. With types 4, 13, 2 in
// order, 13 is reported for slot 1 and the result is slot 2.
std::optional<std::size_t> magneticReaderSlot(const ApplicationSettings& s,
                                              const std::function<void(int32_t, std::size_t)>& traceInvalid) {
    for (std::size_t i = 0; i < kReaderCount; ++i) {
        const int32_t type = s.readers[i].type;
        if (invalidReaderType(type)) {
            traceInvalid(type, i);
            continue;
        }
        if (magneticReaderType(type)) return i;
    }
    return std::nullopt;
}

namespace {

// If several slots have the wanted type, only the first is used, so the others never receive a
// line.
std::optional<std::size_t> slotOfType(const ApplicationSettings& s, int32_t wanted) {
    for (std::size_t i = 0; i < kReaderCount; ++i)
        if (s.readers[i].type == wanted) return i;
    return std::nullopt;
}

}  // namespace

void CWController::HandleMicrResults() {
    // The settings are copied before DocumentListLock is taken, and the whole result is handled
    // with that one copy even if they change meanwhile.
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    const auto trace330 = [this](int32_t type, std::size_t i) {
        traceEvent(kTraceInvalidReader, static_cast<uint32_t>(type), static_cast<uint32_t>(i));
    };
    const std::optional<std::size_t> slot = magneticReaderSlot(*settings, trace330);
    // Taken even when no magnetic slot is configured. The result has to leave its queue, or the
    // next wake would read this one instead.
    const auto item = takeItem(*context_.queues, BufQueId::MicrResult, context_.shutdownEvent);
    if (!item) return;
    std::vector<uint8_t> data = *item;
    // Pads a short item up to the start of the text, so that the subtraction in the length limit
    // below cannot wrap around.
    data.resize(std::max<std::size_t>(data.size(), kCodelineText), 0);
    const auto docId = static_cast<uint16_t>(u32At(data, 0));
    const TcResult r = resultOf(data);
    // The length byte comes with the item, so it is limited to the text bytes that are really
    // there.
    const uint32_t length = std::min<uint32_t>(data[kCodelineLength], static_cast<uint32_t>(data.size() - kCodelineText));
    const char* text = reinterpret_cast<const char*>(data.data() + kCodelineText);
    std::array<char, kRecordCodeLineBytes> first{}, second{};
    uint16_t firstCount = 0, secondCount = 0;
    // Two copies are made of one line. The first follows the NOSPACESFROMREADER setting and goes
    // to the reader's slot; the second keeps its blanks and goes to codeLineWithSpaces.
    CopyCodeline(length, first.data(), firstCount, text, settings->NOSPACESFROMREADER != 0);
    CopyCodeline(length, second.data(), secondCount, text, false);

    PendingException pending;
    {
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        auto it = std::find_if(m_DocumentList.begin(), m_DocumentList.end(),
                               [&](const TrackDocumentRecord& rec) { return rec.docId == docId; });
        if (it == m_DocumentList.end()) {
            traceEvent(kTraceMicrNoDoc, docId);
            return;
        }
        traceEvent(kTraceMicr, docId);
        // Without a magnetic slot the text has no place in the record, but the result still counts
        // as arrived: micrDone and the ticks are set either way.
        if (slot) {
            it->codeLine[*slot] = first;
            it->cantReadCount[*slot] = firstCount;
            it->cantReadCount2[*slot] = firstCount;
            for (std::size_t w = 0; w < kCodelineMicrWordCount; ++w)
                it->micrWords[w] = u32At(data, kCodelineMicrWords + 4 * w);
            it->codeLineWithSpaces = second;
            it->cantReadWithSpaces = secondCount;
            // The reverse check says on which side's bottom the line passed the head.
            const uint32_t direction = it->micrWords[kCodelineMicrWordCount - 1];
            // An empty line has no position, whatever direction the last word gives. Of the
            // direction values only 1 and 2 name a side; others are filed as no position.
            it->micrCodeLineAt = length == 0      ? kMicrLineNone
                                 : direction == 1 ? kMicrLineFrontBottom
                                 : direction == 2 ? kMicrLineRearBottom
                                                  : kMicrLineNone;
        }
        it->micrDone = true;
        // A failed read matters only if the magnetic reader was asked for. Otherwise the document
        // is neither marked incomplete nor made to raise an exception.
        if ((m_RequestedDevices.load() & kMicrReaderRequested) != 0 && r.result == 2) {
            traceText("WCONTROL: HandleMicrResults Exception for docId = %d, Res = %d, Exc = %d, Sec = %d", docId,
                      r.result, r.exceptionType, r.secondary);
            it->docCompleteStatus |= kDocMicrIncomplete;
            pending = {true, r};
        }
        it->micrTicks = {u32At(data, kCodelineTickOpen), u32At(data, kCodelineTickComplete)};
    }
    if (pending.build) BuildExceptionCode(pending.result.secondary, pending.result.exceptionType);
    // The record is complete before the semaphore is released and the state machine is called. A
    // result for an unknown document returns earlier and triggers neither.
    platform::releaseSemaphore(object(ControllerObject::MicrCodelineAvailable));
    peers().changeState(m_SorterState.load());
}

void CWController::HandleOCRResults() {
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    const auto trace330 = [this](int32_t type, std::size_t i) {
        traceEvent(kTraceInvalidReader, static_cast<uint32_t>(type), static_cast<uint32_t>(i));
    };
    const std::optional<std::size_t> slot4 = slotOfType(*settings, 4);
    const std::optional<std::size_t> slot6 = slotOfType(*settings, 6);
    const std::optional<std::size_t> magnetic = magneticReaderSlot(*settings, trace330);
    const std::optional<std::size_t> slot12 = slotOfType(*settings, 12);

    const auto item = takeItem(*context_.queues, BufQueId::OcrResult, context_.shutdownEvent);
    if (!item) return;
    std::vector<uint8_t> data = *item;
    // Pads the item to the end of the third text field, so the last line can be read at its fixed
    // offset even from a short item.
    data.resize(std::max<std::size_t>(data.size(), kOcrTextAt[2] + kOcrTextBytes), 0);
    const auto docId = static_cast<uint16_t>(u32At(data, 0));
    const TcResult r = resultOf(data);
    const bool noSpaces = settings->NOSPACESFROMREADER != 0;
    std::array<std::array<char, kRecordCodeLineBytes>, kOcrLines> lines{};
    std::array<uint16_t, kOcrLines> counts{};
    std::array<uint32_t, kOcrLines> lengths{};
    for (std::size_t i = 0; i < kOcrLines; ++i) {
        const uint32_t length = std::min<uint32_t>(data[kOcrLengthAt[i]], static_cast<uint32_t>(kOcrTextBytes));
        // The stored length is the number of characters kept. With blanks removed, a line of
        // blanks alone therefore counts as empty in the test on lengths[2] below.
        lengths[i] = CopyCodeline(length, lines[i].data(), counts[i],
                                  reinterpret_cast<const char*>(data.data() + kOcrTextAt[i]), noSpaces);
    }
    std::array<char, kRecordCodeLineBytes> magneticWithSpaces{};
    uint16_t magneticWithSpacesCount = 0;
    // The third line is copied again with its blanks, because it may replace codeLineWithSpaces as
    // well as the slot's own text.
    CopyCodeline(std::min<uint32_t>(data[kOcrLengthAt[2]], static_cast<uint32_t>(kOcrTextBytes)),
                 magneticWithSpaces.data(), magneticWithSpacesCount,
                 reinterpret_cast<const char*>(data.data() + kOcrTextAt[2]), false);

    PendingException pending;
    {
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        auto it = std::find_if(m_DocumentList.begin(), m_DocumentList.end(),
                               [&](const TrackDocumentRecord& rec) { return rec.docId == docId; });
        if (it == m_DocumentList.end()) {
            traceEvent(kTraceOcrNoDoc, docId);
            return;
        }
        traceEvent(kTraceOcr, docId);
        if (slot4) {
            it->codeLine[*slot4] = lines[0];
            it->cantReadCount[*slot4] = counts[0];
        }
        if (slot6) {
            it->codeLine[*slot6] = lines[1];
            it->cantReadCount[*slot6] = counts[1];
        }
        // An empty third line must not replace anything, or it would wipe out what the magnetic
        // reader filed in this slot.
        if (magnetic && lengths[2] != 0) {
            // The slot's old line is saved before it is overwritten. If the magnetic slot holds
            // 123 and the optical line reads 128, slot 12 ends with 123 and the magnetic slot with
            // 128. In the opposite order both would hold 128.
            if (slot12) {
                it->codeLine[*slot12] = it->codeLine[*magnetic];
                it->cantReadCount[*slot12] = it->cantReadCount[*magnetic];
            }
            it->codeLine[*magnetic] = lines[2];
            it->cantReadCount[*magnetic] = counts[2];
            it->codeLineWithSpaces = magneticWithSpaces;
            it->cantReadWithSpaces = magneticWithSpacesCount;
        }
        if (r.result == 2) {
            traceText("WCONTROL: HandleOCRResults Exception for docId = %d, Res = %d, Exc = %d, Sec = %d", docId,
                      r.result, r.exceptionType, r.secondary);
            it->docCompleteStatus |= kDocOcrIncomplete;
            // The incomplete mark is set at once, but the exception is raised now only if the
            // application has already been shown the document.
            pending = {!holdUntilShown(*it, r), r};
        }
        // Set for failed reads too, so ocrDone means that the result has arrived, not that the
        // line was read well.
        it->ocrDone = true;
        it->ocrTicks = {u32At(data, kCodelineTickOpen), u32At(data, kCodelineTickComplete)};
    }
    if (pending.build) BuildExceptionCode(pending.result.secondary, pending.result.exceptionType);
    platform::releaseSemaphore(object(ControllerObject::OcrCodelineAvailable));
    peers().changeState(m_SorterState.load());
}

void CWController::HandleDDResults() {
    const auto item = takeItem(*context_.queues, BufQueId::DoubleDocResult, context_.shutdownEvent);
    if (!item) return;
    std::vector<uint8_t> data = *item;
    // Pads the item to the end of the details block, which is copied below by fixed offsets.
    data.resize(std::max<std::size_t>(data.size(), kDdocDetailsAt + kDdocDetailsBytes), 0);
    const auto docId = static_cast<uint16_t>(u32At(data, 0));
    const TcResult r = resultOf(data);
    uint32_t bits = u32At(data, kDdocBitsAt);
    const std::array<uint8_t, 2> calibration{data[kDdocCalibrationAt], data[kDdocCalibrationAt + 1]};
    const std::array<uint32_t, 2> ticks{u32At(data, offsetof(BufferItemHeader, openTick)),
                                        u32At(data, offsetof(BufferItemHeader, completeTick))};

    const auto& levels = DdocLevelBytes();
    // The four levels are taken from DdocLevelBytes, not from the queue item, and are counted
    // before the document is looked up. Results for unknown documents are therefore part of the
    // statistics.
    const uint8_t a = levels[kDdocLevelA], b = levels[kDdocLevelB], c = levels[kDdocLevelC],
                  d = levels[kDdocLevelD];
    ++m_DdocHistograms.tables[0][a];
    ++m_DdocHistograms.tables[1][c];
    ++m_DdocHistograms.tables[2][b];
    ++m_DdocHistograms.tables[3][d];
    // The differences are unsigned table indexes, so a pair in falling order is left out. With a =
    // 40 and b = 55, entry 15 of table 4 goes up by one; with the values swapped, nothing is
    // counted there.
    if (b >= a) ++m_DdocHistograms.tables[4][b - a];
    if (d >= c) ++m_DdocHistograms.tables[5][d - c];
    ++m_DdocHistograms.results;

    // Raised before the record is searched, so a failed detection is reported even if its document
    // has left the list.
    if (r.result != 0) {
        traceText("WCONTROL: HandleDDResults Exception for docId = %d, Res = %d, Exc = %d, Sec = %d", docId, r.result,
                  r.exceptionType, r.secondary);
        BuildExceptionCode(r.secondary, r.exceptionType);
    }
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    bool raise = false;
    {
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        auto it = std::find_if(m_DocumentList.begin(), m_DocumentList.end(),
                               [&](const TrackDocumentRecord& rec) { return rec.docId == docId; });
        if (it == m_DocumentList.end()) {
            traceEvent(kTraceDdocNoDoc, docId);
        } else {
            traceEvent(kTraceDdoc, bits, docId);
            it->doubleDocDone = true;
            it->doubleDocTicks = ticks;
            // With calibration on or detection off the measurements are kept in the record, but
            // the decision is cleared, so such a document is never treated as a double.
            if (settings->ENABLEDOUBLEDOCCALIBRATE != 0 || settings->DISABLEDOUBLEDOCDETECT != 0) {
                // The item has two calibration bytes and the record four places, so the pair is
                // stored twice.
                it->doubleDocCalibration = {calibration[0], calibration[1], calibration[0], calibration[1]};
                it->doubleDocDetails.assign(data.begin() + kDdocDetailsAt,
                                            data.begin() + kDdocDetailsAt + kDdocDetailsBytes);
                bits = 0;
            }
            if (settings->AddingMachineTape != 0) bits = 0;
            it->doubleDocBits = bits;
            if ((bits & kDdocBitDouble) != 0) {
                // With an outsort pocket configured, a double document is sent there and the flow
                // goes on without an exception. With pocket 0 it is marked as detected and the
                // exception is raised below.
                if (m_FlowParameters.doubleDocOutsortPocket != 0) {
                    it->docRdrStatus |= kRdrDoubleDocOutsort;
                    it->autoOutsorted = true;
                } else {
                    it->doubleDocDetected = true;
                    it->inException = true;
                    raise = true;
                }
            }
        }
    }
    // Done outside the list lock, with the decision carried out in the local flag.
    if (raise) {
        m_bExceptionPending = 1;
        SetException(kExcDoubleDocument, kExceptionDeviceTrack, kAppExceptionJam);
    }
    // Released for unknown documents too, unlike the semaphores of the two code line handlers.
    platform::releaseSemaphore(object(ControllerObject::DblDocAvailable));
}

// Decides when a read failure may be raised. True means that it was stored in the record for
// takePendingFailure; false means that the caller raises it now. It changes the record, so its
// callers here hold DocumentListLock.
bool CWController::holdUntilShown(TrackDocumentRecord& record, const TcResult& failure) {
    if (record.readCompleteSent) return false;
    // Raised now, the exception would flush a document the application was
    // never shown.
    if (!record.failurePending) {
        // The first failure is kept. If an optical read fails and then an image does, the record
        // still holds the optical codes, and the second call also returns true.
        record.failurePending = true;
        record.pendingExceptionType = failure.exceptionType;
        record.pendingSecondary = failure.secondary;
    }
    return true;
}

// Hands out the stored failure once. The pending mark is cleared and the document put in
// exception, so a second call returns nothing. The result code is always 2, because only failures
// with that code are held.
std::optional<TcResult> CWController::takePendingFailure(TrackDocumentRecord& record) {
    if (!record.failurePending) return std::nullopt;
    record.failurePending = false;
    record.inException = true;
    return TcResult{2, record.pendingExceptionType, record.pendingSecondary};
}

int CWController::HandleProcessedImage(BufQueId queue) {
    const ImageQueueRow* row = imageRow(queue);
    if (row == nullptr) return 2;
    traceEvent(row->front ? kTraceFrontImage : kTraceRearImage, row->number);
    // The image is copied straight from the queue's item into its record:
    // images are large, and this thread also brings every reader result in.
    bool taken = false, found = false, allocationFailed = false, deferred = false;
    uint16_t docId = 0;
    TcResult r{};
    // The callback takes DocumentListLock while the queue item is still open, so both stay held
    // for the whole copy. In return the image is copied only once.
    const bool read = readItem(*context_.queues, queue, context_.shutdownEvent, [&](const uint8_t* item,
                                                                                   std::size_t length) {
        // Leaves taken false, so an item too short for its header is released from the queue and
        // reported as a failure without touching any record.
        if (length < kBufferItemHeaderSize) return;
        taken = true;
        BufferItemHeader header{};
        std::memcpy(&header, item, sizeof header);
        docId = static_cast<uint16_t>(header.documentId);
        r = {header.result, header.exceptionType, header.secondaryCode};
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        auto it = std::find_if(m_DocumentList.begin(), m_DocumentList.end(),
                               [&](const TrackDocumentRecord& rec) { return rec.docId == docId; });
        if (it == m_DocumentList.end()) return;
        found = true;
        traceEvent(kTraceImage, docId);
        (row->front ? it->frontImageTicks : it->rearImageTicks) = {header.openTick, header.completeTick};
        RecordImageSlot& slot = it->images[row->image];
        // The first image wins. A repeat for the same slot is traced and its data dropped, though
        // its ticks and a failure result are still taken over.
        if (slot.present) {
            traceEvent(row->usingTrace + 1, docId);
        } else {
            const uint8_t* image = item + kBufferItemHeaderSize;
            const std::size_t size = length - kBufferItemHeaderSize;
            bool allocated;
            // An allocator set from outside must size slot.data to at least the requested bytes
            // when it returns true, because the copy that follows relies on it.
            if (imageAllocator_) {
                allocated = imageAllocator_(slot.data, size);
                if (allocated) std::memcpy(slot.data.data(), image, size);
            } else {
                try {
                    slot.data.assign(image, image + size);
                    allocated = true;
                } catch (const std::bad_alloc&) {
                    // Caught here so that running out of memory costs one image. Escaping from the
                    // callback, the exception would skip the release of the queue item.
                    allocated = false;
                }
            }
            if (allocated) {
                slot.size = static_cast<uint32_t>(size);
                // Front numbers 6 and 7 and rear number 6 are the bitmap renditions, and they get
                // no tag. For the others the tag is built from two header bytes, low byte first.
                if (!(row->front && row->number >= 6) && !(!row->front && row->number == 6))
                    slot.tag = static_cast<uint16_t>(header.queueFields[14] | (header.queueFields[15] << 8));
                traceEvent(row->usingTrace, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(slot.data.data())),
                           docId);
            } else {
                // The image is reported present but empty, and the document
                // as incomplete, so it is never taken as complete and good.
                slot.data.clear();
                slot.size = 0;
                it->docCompleteStatus |= kDocImageIncomplete;
                allocationFailed = true;
            }
            // Set after a failed allocation as well, which also means that a later repeat does not
            // fill the empty slot.
            slot.present = true;
        }
        if (r.result == 2) {
            traceText("WCONTROL: HandleProcessedImage Exception for docId = %d, Res = %d, Exc = %d, Sec = %d", docId,
                      r.result, r.exceptionType, r.secondary);
            it->docCompleteStatus |= kDocImageIncomplete;
            deferred = holdUntilShown(*it, r);
            if (!deferred) it->inException = true;
        }
    });
    // Return value 2 makes the thread trace the queue's own message from kImageQueues. Nothing is
    // released for the completion threads then.
    if (!read || !taken) return 2;
    if (!found) {
        traceEvent(kTraceImageNoDoc, docId);
        return 2;
    }
    if (allocationFailed)
        traceText("WCONTROL: HandleProcessedImage: no memory for image %s %u of docId = %d, image left empty",
                  row->front ? "front" : "rear", row->number, docId);
    // Raised only when the failure was not stored in the record, and after both the list lock and
    // the queue item have been given up.
    if (r.result == 2 && !deferred) BuildExceptionCode(r.secondary, r.exceptionType);
    // Released once for each image filed, including empty and repeated ones, so a waiter counting
    // renditions is not left short.
    platform::releaseSemaphore(
        object(row->front ? ControllerObject::FrontImageRenditionAvail : ControllerObject::RearImageRenditionAvail));
    return 0;
}

void CWController::HandleDeviceStatus() {
    const auto item = takeItem(*context_.queues, BufQueId::ErrorQueue, context_.shutdownEvent);
    // A shorter item cannot fill the status structure and is dropped.
    if (!item || item->size() < sizeof(usb::DeviceStatusItem)) return;
    usb::DeviceStatusItem status{};
    std::memcpy(&status, item->data(), sizeof status);
    // Machine and document events share one queue and are told apart by the kind field. Any other
    // kind is ignored.
    if (status.kind == static_cast<uint32_t>(usb::DeviceStatusKind::Machine))
        HandleMachineStatusChange(status);
    else if (status.kind == static_cast<uint32_t>(usb::DeviceStatusKind::Document))
        HandleDocumentStatusChange(status);
}

// Unpacks the status word from the lowest byte up: feeder exit, hopper, button, ID card. The word
// 0x00010100 thus means covered feeder exit, documents in the hopper, button pressed and no ID
// card.
void CWController::HandleMachineStatusChange(const usb::DeviceStatusItem& item) {
    std::array<uint8_t, 4> s{};
    wire::storeLe32(s.data(), item.statusWord);
    if (s[1] != 0) {
        m_bHopperEmpty = 0;
        m_bDocsInHopper = 1;
        traceEvent(kTraceHopperNotEmpty);
    } else {
        m_bHopperEmpty = 1;
        m_bDocsInHopper = 0;
        {
            // The count starts over each time the hopper is reported empty, under its own lock.
            std::lock_guard<platform::CriticalSection> lock(FeedCountLock);
            m_DocsFedSinceHopperEmpty = 0;
        }
        traceEvent(kTraceHopperEmpty);
    }
    // The flag and the event are set together under ButtonLock. Only the value 1 counts as a
    // press.
    if (s[2] == 1) {
        traceEvent(kTraceButtonPressed, m_bButtonPressed);
        std::lock_guard<platform::CriticalSection> lock(ButtonLock);
        m_bButtonPressed = 1;
        if (!platform::setEvent(object(ControllerObject::StartStopButton)))
            traceText("Can't set m_evtStartStopButton - GetLastError = %d", errno);
    }
    traceEvent(s[3] == 0 ? kTraceIdCardEmpty : kTraceIdCardPresent);
    m_FeederExitByte = s[0];
    m_bIdCardPresent = s[3];
    {
        std::lock_guard<platform::CriticalSection> lock(TrackClearLock);
        // The counterpart of the jam handling in HandleDocumentStatusChange: a track marked as not
        // clear is released as soon as a machine status shows a nonzero feeder exit byte.
        if (m_bTrackNotClear != 0 && s[0] != 0) {
            m_bTrackNotClear = 0;
            traceEvent(kTraceTrackCleared);
        }
    }
    if (item.result != 0) BuildExceptionCode(item.secondary, item.exceptionType);
    // Passed on last, when the members above already hold the new state.
    peers().SetTrackStatusHopperEmpty(m_bHopperEmpty != 0);
    peers().SetTrackStatusIdCardPresent(s[3] != 0);
}

void CWController::HandleDocumentStatusChange(const usb::DeviceStatusItem& item) {
    // In a document event the low half of the status word is the document id, while a machine
    // event uses the same word for its four flags.
    const uint16_t docId = static_cast<uint16_t>(item.statusWord);
    const std::array<uint8_t, 2> jamBytes{static_cast<uint8_t>(item.documentHalf),
                                          static_cast<uint8_t>(item.documentHalf >> 8)};
    const bool pocketed = item.documentByte10 != 0;
    const uint8_t feederExit = item.documentByte11;
    std::vector<const JamBit*> jams;
    {
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        auto it = std::find_if(m_DocumentList.begin(), m_DocumentList.end(),
                               [&](const TrackDocumentRecord& rec) { return rec.docId == docId; });
        // Everything below depends on the record, so for an unknown document neither jams nor
        // pocketing nor a failure in the item is reported.
        if (it == m_DocumentList.end()) {
            traceEvent(kTraceDocStatusNoDoc, docId);
            return;
        }
        traceEvent(kTraceDocStatus, docId);
        if (pocketed) {
            it->pocketed = true;
            it->pocketedTick = platform::tickCount();
        }
        // Jam bytes 0x09 and 0x01 match three entries and lead to the codes 0x800343, 0x800352 and
        // 0x800357. The matches are collected here and raised after the lock.
        for (const JamBit& bit : kJamBits) {
            if ((jamBytes[static_cast<std::size_t>(bit.byteIndex)] & bit.mask) == 0) continue;
            it->jammed = true;
            jams.push_back(&bit);
        }
    }
    // Raised in table order: the exception record keeps what its rules say.
    for (const JamBit* bit : jams) {
        traceEvent(bit->trace, docId);
        m_bExceptionPending = 1;
        SetException(bit->code, bit->device, kAppExceptionJam);
    }
    // Handled after the jams, so the exception is already set when a waiter learns that the
    // document has reached its pocket.
    if (pocketed) {
        traceEvent(kTracePocketed, docId);
        m_bPocketedSeen = 1;
        if (m_bStopRequested != 0 || m_bHopperEmpty != 0 || m_bStopAfterDocument != 0)
            traceEvent(kTracePocketedFlowEnding, m_CurrentDocIdFed);
        // Stored before the semaphore is released, so a thread woken by it finds the current
        // document's id.
        m_LastPocketedDocId = docId;
        traceText("Set m_evtDocumentPocketed");
        platform::releaseSemaphore(object(ControllerObject::DocumentPocketed));
    }
    // Only a jam can mark the track as not clear, and only with a feeder exit byte of 0. A status
    // without jam bits leaves the flag as it was.
    if (!jams.empty()) {
        std::lock_guard<platform::CriticalSection> lock(TrackClearLock);
        m_bTrackNotClear = feederExit == 0 ? 1 : 0;
        if (m_bTrackNotClear != 0) traceEvent(kTraceJamExitCovered);
    }
    if (item.result != 0) BuildExceptionCode(item.secondary, item.exceptionType);
}

// ---- Code lines at read complete --------------------------------------------------

void CWController::PrepareReadCompleteCodelines(TrackDocumentRecord& record) {
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    const auto trace330 = [this](int32_t type, std::size_t i) {
        traceEvent(kTraceInvalidReader, static_cast<uint32_t>(type), static_cast<uint32_t>(i));
    };
    std::vector<std::size_t> replaced;
    const std::array<int32_t, 2> ocrTypes{4, 6};
    for (std::size_t entry = 0; entry < ocrTypes.size(); ++entry) {
        // The setup entries are in the order of ocrTypes: entry 0 belongs to reader type 4, entry
        // 1 to type 6.
        if (OcrReaderSetupEntries()[entry] != kOcrModeReadsMagneticFont) continue;
        for (std::size_t i = 0; i < kReaderCount; ++i) {
            const int32_t type = settings->readers[i].type;
            if (invalidReaderType(type)) {
                trace330(type, i);
                continue;
            }
            if (type == ocrTypes[entry]) {
                replaced.push_back(i);
                break;
            }
        }
    }
    if (replaced.empty()) return;
    // Text and count are cleared together, or an empty line would still report unread characters.
    for (std::size_t i : replaced) {
        record.codeLine[i].fill('\0');
        record.cantReadCount[i] = 0;
    }
    // The callback is empty because the scan above has already traced the invalid types it met.
    const std::optional<std::size_t> magnetic = magneticReaderSlot(*settings, [](int32_t, std::size_t) {});
    const std::optional<std::size_t> slot12 = slotOfType(*settings, 12);
    // Copied after the clearing step. If either slot is not configured, nothing is copied.
    if (magnetic && slot12) {
        record.codeLine[*slot12] = record.codeLine[*magnetic];
        record.cantReadCount[*slot12] = record.cantReadCount[*magnetic];
    }
}

// ---- After a disconnect -------------------------------------------------------------

void CWController::FinishAfterDisconnect() {
    FlushDocumentList();
    // Read after the flush, so a state change made during the flush is taken into account.
    const uint32_t state = m_SorterState.load();
    const auto send = [this](uint32_t id) {
        // Eight bytes is the least that holds the event id and the sorter id. Larger events are
        // sent with the rest set to zero.
        std::vector<uint8_t> record(std::max<std::size_t>(zqlink::eventWriteSize(static_cast<int>(id)), 8), 0);
        wire::storeLe32(record.data(), id);
        wire::storeLe32(record.data() + 4, m_SorterId);
        peers().SendEventToApp(record.data(), record.size());
    };
    if (state == SORTER_STOPPINGFLOW) {
        // The state changes before the event goes out, so an application that reacts at once meets
        // a sorter that is already ready.
        m_SorterState = SORTER_READY;
        traceEvent(kTraceFlowStoppedAfterDisconnect);
        send(zqlink::E_FLOWSTOPPED);
    } else if (state == SORTER_READY) {
        traceEvent(kTraceReadyAfterDisconnect);
        send(zqlink::E_READYTOPROCESS);
    }
}

}  // namespace kvmgr
