// Document completion: three threads finish each document after its
// read-complete event while later documents are fed and read. The front
// thread sends the front image event once the front renditions are in; the
// all-images thread sends the rear image event (front and rear images) once
// the rear renditions are in and the application has processed the document;
// the document-complete thread completes the oldest document once it is
// pocketed: storage, statistics, the process-document-complete event and the
// record's removal, or the no-image and no-pocket exceptions when it does not
// get that far in time.
//
// Each walk holds DocumentListLock for the whole walk; exceptions are raised
// after it is left, so the exception record's lock is never taken inside.
#include <algorithm>
#include <cstring>
#include <memory>

#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/buffer_item_header.h"
#include "managers/controller/document_events.h"
#include "managers/controller/flow_queue_plan.h"
#include "managers/controller/w_controller.h"
#include "managers/imaging/image_memory.h"
#include "managers/imaging/image_processing.h"
#include "managers/shell/rq_manager.h"
#include "managers/shell/manager_threads.h"
#include "managers/shell/storage_bridge.h"
#include "managers/storage/downstream_imager.h"
#include "managers/shell/trace_facility.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/timing.h"

namespace kvmgr {

namespace {

using namespace requested;

// The document-complete thread looks at the list at least this often even when nothing is
// signalled, because a document that runs out of time releases no semaphore.
constexpr uint32_t kCompletionLookMs = 1000;
constexpr int kTraceFrontImageEvent = 58;
constexpr int kTraceRearImageEvent = 59;
constexpr int kTraceDocComplete = 74;
constexpr int kTraceDiskFull = 97;
constexpr int kTraceTransportCount = 461;
constexpr uint32_t kWarningStorageFull = 25;
constexpr int kTraceRoiStart = 381;
constexpr int kTraceRoiBuilt = 382;
constexpr int kTraceRoiLocked = 383;
constexpr int kTraceRoiFailed = 384;
constexpr int kTraceRoiFreed = 385;
constexpr uint32_t kExcStorage = 0x1010101;
constexpr uint32_t kExcStorageQualityStop = 0x4040404;
constexpr int kStorageQualityStop = 68;
constexpr uint32_t kStorageExceptionDevice = 4;
constexpr uint32_t kExcNoPocketInTime = 0x800000;
constexpr uint32_t kExcNoRearImage = 0x800404;
constexpr uint32_t kExcNoFrontImage = 0x800403;
// Exception types and the secondary code of an image event the rings could
// not take.
constexpr uint32_t kImageEventFrontType = 19;
constexpr uint32_t kImageEventRearType = 20;
constexpr uint32_t kImageEventSecondary = 4;
// Compared with the requested devices as a whole: one common bit is enough for a completed
// document to be considered for storage.
constexpr uint32_t kAnyRendition = 0xE07C;
constexpr uint32_t kAddingMachineTape = 0x100;
constexpr uint8_t kPageMachineType = 2;
constexpr int kTraceFlipRotateItems = 365;
constexpr int kTraceFlipRotateMarks = 366;  // to 369, one per mark
constexpr int kTraceMicrFrontBottom = 370;
constexpr int kTraceMicrRearBottom = 371;
constexpr int kTraceFlipRotateSizes = 372;
constexpr int kTraceFrontRecompressResult = 373;
constexpr int kTraceRearRecompressResult = 374;
constexpr int kTraceNowUsingFront = 375;
constexpr int kTraceNowUsingRear = 376;
constexpr int kTraceLockedFront = 377;
constexpr int kTraceLockedRear = 378;
constexpr int kTraceFreeingFront = 379;
constexpr int kTraceFreeingRear = 380;

// Ties one bit of the requested devices to the record slot that its image arrives in, so that one
// loop can test a whole side.
struct RenditionBit {
    uint32_t bit;
    RecordImage image;
};
constexpr std::array<RenditionBit, 7> kFrontRenditions{{
    {kFront1, kImgFront1}, {kFront2, kImgFront2}, {kFront3, kImgFront3}, {kFront1Alt, kImgFront1Alt},
    {kFront2Alt, kImgFront2Alt}, {kFrontGreyBmp, kImgFrontBmp}, {kFrontUvGreyBmp, kImgFrontUvBmp},
}};
constexpr std::array<RenditionBit, 5> kRearRenditions{{
    {kRear1, kImgRear1}, {kRear2, kImgRear2}, {kRear1Alt, kImgRear1Alt}, {kRear2Alt, kImgRear2Alt},
    {kRearGreyBmp, kImgRearBmp},
}};
// The alternate renditions are missing from these two masks on purpose of the walks' first test:
// with only kFront1Alt requested, the front event counts as not wanted and the document passes at
// once. Once any bit here is requested, the tables above apply and a requested alternate is waited
// for too.
constexpr uint32_t kFrontEventBits = kFront1 | kFront2 | kFront3 | kFrontGreyBmp | kFrontUvGreyBmp;
constexpr uint32_t kRearEventBits = kRear1 | kRear2 | kRearGreyBmp;

// Rows that were not requested are skipped, so the result is true when none of them was. The test
// is on the slot's present flag and not on its data: a slot marked present with no bytes still
// counts as in, and put then sends it as null with length 0.
template <std::size_t N>
bool renditionsIn(const TrackDocumentRecord& record, uint32_t requested, const std::array<RenditionBit, N>& rows) {
    for (const RenditionBit& row : rows)
        if ((requested & row.bit) != 0 && !record.images[row.image].present) return false;
    return true;
}

// Nothing is copied: the event field points into the record's own vector, which must stay alive
// and unchanged while the event is being sent. The const_cast is there because the event's fields
// are plain void pointers. An empty vector gives null and 0 whatever slot.size says, which matters
// after FreeImageMemory, since that leaves the size as it was.
void put(void*& address, uint32_t& bytes, const RecordImageSlot& slot) {
    address = slot.data.empty() ? nullptr : const_cast<uint8_t*>(slot.data.data());
    bytes = slot.data.empty() ? 0 : slot.size;
}

}  // namespace

// Any side other than 'f' builds the rear event, which carries the front images again beside the
// rear ones. The event borrows the record's image memory, while the small record next to it holds
// only ids, so the caller keeps the document record in place until the send returns.
ImageEventRecord BuildImageEvent(char side, const TrackDocumentRecord& record, uint32_t sorterId,
                                 bool colourRequested) {
    ImageEventRecord out;
    RqEvent& e = out.event;
    e.id = side == 'f' ? (colourRequested ? RQ_E_FRONTCOLORIMAGE : RQ_E_FRONTIMAGE)
                       : (colourRequested ? RQ_E_REARCOLORIMAGE : RQ_E_REARIMAGE);
    e.sorterId = sorterId;
    e.images.release = 0;
    RqImageBuffers& b = e.images;
    // A colour configuration sends images 1 and front image 2 in the bitmap
    // positions instead of the bitmaps.
    put(colourRequested ? b.colour[0] : b.grey[0], colourRequested ? b.colourBytes[0] : b.greyBytes[0],
        record.images[kImgFront1]);
    put(colourRequested ? b.colour[1] : b.grey[1], colourRequested ? b.colourBytes[1] : b.greyBytes[1],
        record.images[kImgFront2]);
    put(b.grey[2], b.greyBytes[2], record.images[kImgFront3]);
    // The bitmaps go out only when the colour positions are free. For a rear event with colour
    // requested, colour 0, 1 and 2 hold front 1, front 2 and rear 1, while grey 2 and 4 hold front
    // 3 and rear 2. Without colour, grey 0 to 4 hold the five images and colour 0 to 2 the
    // bitmaps.
    if (!colourRequested) {
        put(b.colour[0], b.colourBytes[0], record.images[kImgFrontBmp]);
        put(b.colour[1], b.colourBytes[1], record.images[kImgFrontUvBmp]);
    }
    if (side != 'f') {
        put(colourRequested ? b.colour[2] : b.grey[3], colourRequested ? b.colourBytes[2] : b.greyBytes[3],
            record.images[kImgRear1]);
        put(b.grey[4], b.greyBytes[4], record.images[kImgRear2]);
        if (!colourRequested) put(b.colour[2], b.colourBytes[2], record.images[kImgRearBmp]);
    }
    out.record.id = e.id;
    out.record.sorterId = sorterId;
    out.record.docId = record.docId;
    return out;
}

// Returns a full copy that borrows nothing from the record, so DocumentCompleteStep can build it
// first, remove the record and send it afterwards.
zqlink::EventProcessDocComplete BuildProcessDocComplete(const TrackDocumentRecord& record, uint32_t sorterId) {
    zqlink::EventProcessDocComplete e{};
    e.id = zqlink::E_PROCESSDOCCOMPLETE;
    e.sorterId = sorterId;
    // The document id travels in the field named unused8 as raw bytes, and the size of that field
    // decides how many bytes are read from docId.
    std::memcpy(e.unused8, &record.docId, sizeof e.unused8);
    e.docCompleteDevInfo = static_cast<int32_t>(record.docCompleteStatus);
    e.appDocDin = static_cast<int32_t>(record.appDocDIN);
    e.appDocDataLength = static_cast<int16_t>(record.appDocDataLength);
    // The whole array is copied whatever the length; appDocDataLength tells the receiver how much
    // of it counts.
    std::memcpy(e.appDocData, record.appDocData.data(), sizeof e.appDocData);
    e.stkPocket = static_cast<int16_t>(record.pStkPocket);
    e.endRearSequenceNumber = record.endorserSequenceNumber;
    return e;
}

// ---- The threads -----------------------------------------------------------------------

bool CWController::CreateDocumentThreads(ManagerThreads* threads) {
    // Without a thread manager the call reports success, but it starts nothing and does not reach
    // ClearException.
    if (threads == nullptr) return true;
    struct Row {
        const char* name;
        uint32_t (CWController::*body)();
    };
    // The order matters: a row's position is also its index in documentThreads_.
    static constexpr Row kRows[] = {
        {"t_WaitFrontImageAvailableThread", &CWController::t_WaitFrontImageAvailableThread},
        {"t_WaitAllImagesAvailableThread", &CWController::t_WaitAllImagesAvailableThread},
        {"t_WaitDocumentCompleteThread", &CWController::t_WaitDocumentCompleteThread},
    };
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        const Row& row = kRows[i];
        platform::debugOutput((std::string("ThreadMgr: Creating thread ") + row.name + "\n").c_str());
        // The thread body captures this as a plain pointer, so the controller must outlive the
        // three threads. If one cannot be created the method returns at once; those started before
        // it keep running and their handles stay in documentThreads_.
        TrackedThread thread;
        if (!CreateTrackedThread(*threads, context_.trace, row.name, [this, body = row.body] { return (this->*body)(); },
                                 thread, platform::ThreadPriority::Highest))
            return false;
        documentThreads_[i].handle = std::move(thread.handle);
        documentThreads_[i].id = thread.id;
    }
    ClearException();
    return true;
}

// Each wake-up walks the whole list instead of one document, so one signal can serve several
// documents and a later signal may find nothing left to do. A signal therefore means "look again"
// and does not name a document.
uint32_t CWController::t_WaitFrontImageAvailableThread() {
    for (;;) {
        const uint32_t r = platform::waitAny({&object(ControllerObject::ReadCompleteSent),
                                              &object(ControllerObject::FrontImageRenditionAvail),
                                              context_.shutdownEvent},
                                             platform::kInfinite);
        // Positions 0 and 1 are work. Position 2 is shutdown, and it ends the thread just as a
        // failed wait does.
        if (r != platform::kWaitObject0 && r != platform::kWaitObject0 + 1) return 0;
        FrontImageWalk();
    }
}

uint32_t CWController::t_WaitAllImagesAvailableThread() {
    for (;;) {
        const uint32_t r = platform::waitAny({&object(ControllerObject::FrontImageCompleteSent),
                                              &object(ControllerObject::RearImageRenditionAvail),
                                              &object(ControllerObject::DocumentProcessed), context_.shutdownEvent},
                                             platform::kInfinite);
        // Three work objects come before the shutdown event here, so the last working position is
        // 2. An object added to the list has to go before the shutdown event, and this limit has
        // to move with it.
        if (r > platform::kWaitObject0 + 2) return 0;
        AllImagesWalk();
    }
}

uint32_t CWController::t_WaitDocumentCompleteThread() {
    for (;;) {
        const uint32_t r = platform::waitAny({&object(ControllerObject::FrontRearImageCompleteSent),
                                              &object(ControllerObject::DocumentPocketed), context_.shutdownEvent},
                                             kCompletionLookMs);
        // A time-out is let through by name because its value lies above the object positions and
        // would otherwise end the thread. It leads to the same step as a signal, which is how the
        // time limits get checked.
        if (r != platform::kWaitTimeout && r > platform::kWaitObject0 + 1) return 0;
        // Looks at shutdown once more, since the wait may have reported a time-out or a semaphore
        // while the event was set too. No new document is then completed after shutdown has been
        // signalled.
        if (platform::waitOne(*context_.shutdownEvent, 0) == platform::kWaitObject0) return 0;
        DocumentCompleteStep();
    }
}

// ---- The walks ------------------------------------------------------------------------

void CWController::FrontImageWalk() {
    // Both settings are read once, before the lock, so every document in this walk is judged by
    // the same devices and the same flip/rotate choice.
    const uint32_t requested = m_RequestedDevices.load();
    const bool flipRotate = flipRotateEnabled();
    bool failed = false;
    {
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        for (TrackDocumentRecord& r : m_DocumentList) {
            // The list runs from the oldest document to the newest. Stopping here instead of
            // skipping keeps the front events in document order.
            if (!r.readCompleteSent) break;
            if (r.frontImageEventSent || r.frontImageDelayed) continue;
            if ((requested & kFrontEventBits) == 0) {
                traceText("WaitFrontImageAvailable: no front images enabled - docId = %d and m_CurrentDocIdFed = %d",
                          r.docId, static_cast<int>(m_CurrentDocIdFed.load()));
                // No event goes out, but the document is marked as if one had, and the semaphore
                // is released as usual. Otherwise AllImagesWalk would stop at this document for
                // good.
                r.frontImageEventSent = true;
                platform::releaseSemaphore(object(ControllerObject::FrontImageCompleteSent));
                continue;
            }
            // A document that is not ready holds back those behind it. With 5 already sent, 6
            // still short of front image 2 and 7 complete, the walk passes 5 and stops at 6; 7
            // goes out in the walk that finds 6 complete. An earlier image failure stops the walk
            // in the same way, so a failed event is not tried again.
            if (!renditionsIn(r, requested, kFrontRenditions) || r.imageFailure) break;
            if (flipRotate) {
                traceText("WaitFrontImageAvailable: front images available, but delaying for flip/rotate - docId = %d "
                          "and m_CurrentDocIdFed = %d",
                          r.docId, static_cast<int>(m_CurrentDocIdFed.load()));
                // Flip/rotate needs the rear side as well, so the front event is held.
                // frontImageEventSent stays false while this flag lets AllImagesWalk past the
                // document; that walk then sends the front event itself, just before the rear one.
                r.frontImageDelayed = true;
                platform::releaseSemaphore(object(ControllerObject::FrontImageCompleteSent));
                continue;
            }
            // Has to come before the send: it fills the alternate slots that SendImageComplete
            // moves into the normal ones.
            ProcessRegionsOfInterest(r);
            if (!SendImageComplete('f', r)) {
                // inException makes DocumentCompleteStep stop at this document, and imageFailure
                // stops both image walks there. The exception itself waits in the local flag until
                // the lock has been left.
                r.inException = true;
                r.imageFailure = true;
                traceText("WaitFrontImageAvailable: Can't send front image event - docId = %d and m_CurrentDocIdFed = %d",
                          r.docId, static_cast<int>(m_CurrentDocIdFed.load()));
                failed = true;
                break;
            }
            traceText("WaitFrontImageAvailable: front images available - docId = %d and m_CurrentDocIdFed = %d",
                      r.docId, static_cast<int>(m_CurrentDocIdFed.load()));
            r.frontImageEventSent = true;
            platform::releaseSemaphore(object(ControllerObject::FrontImageCompleteSent));
        }
    }
    if (failed) BuildExceptionCode(kImageEventSecondary, kImageEventFrontType);
}

void CWController::AllImagesWalk() {
    const uint32_t requested = m_RequestedDevices.load();
    const bool flipRotate = flipRotateEnabled();
    bool failed = false;
    uint32_t failedType = kImageEventRearType;
    {
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        for (TrackDocumentRecord& r : m_DocumentList) {
            // Two conditions open the rear event: the front event is done or held, and the
            // application has processed the document. The first document that lacks either one
            // ends the walk, which keeps the rear events in document order.
            if ((!r.frontImageEventSent && !r.frontImageDelayed) || !r.processDocReceived) break;
            if (r.rearImageEventSent) continue;
            if ((requested & kRearEventBits) == 0) {
                traceText("WaitAllImagesAvailable: No rear images enabled - docId = %d and m_CurrentDocIdFed = %d",
                          r.docId, static_cast<int>(m_CurrentDocIdFed.load()));
                r.rearImageEventSent = true;
                platform::releaseSemaphore(object(ControllerObject::FrontRearImageCompleteSent));
                continue;
            }
            if (!renditionsIn(r, requested, kRearRenditions) || r.imageFailure) break;
            // Pays off the front event that FrontImageWalk held back. The order is fixed: a
            // successful rebuild empties every image slot, so regions applied before it would be
            // lost, and the front event must carry the final images and leave before the rear
            // event.
            if (r.frontImageDelayed && !r.frontImageEventSent) {
                // The setting may have been turned off since the document was held. Its front
                // event is still sent then, with the images as they were read.
                if (flipRotate) ProcessFlipRotate(r);
                ProcessRegionsOfInterest(r);
                if (!SendImageComplete('f', r)) {
                    r.inException = true;
                    r.imageFailure = true;
                    traceText("WaitAllImagesAvailable: Can't send front image event - docId = %d and "
                              "m_CurrentDocIdFed = %d",
                              r.docId, static_cast<int>(m_CurrentDocIdFed.load()));
                    failed = true;
                    // Within this walk the failing event may be the front one, so the exception
                    // type is changed from its rear default.
                    failedType = kImageEventFrontType;
                    break;
                }
                r.frontImageEventSent = true;
            }
            if (!SendImageComplete('r', r)) {
                r.inException = true;
                r.imageFailure = true;
                traceText("WaitAllImagesAvailable: Can't send rear image event - docId = %d and m_CurrentDocIdFed = %d",
                          r.docId, static_cast<int>(m_CurrentDocIdFed.load()));
                failed = true;
                break;
            }
            traceText("WaitAllImagesAvailable: rear images available - docId = %d and m_CurrentDocIdFed = %d",
                      r.docId, static_cast<int>(m_CurrentDocIdFed.load()));
            r.rearImageEventSent = true;
            platform::releaseSemaphore(object(ControllerObject::FrontRearImageCompleteSent));
        }
    }
    if (failed) BuildExceptionCode(kImageEventSecondary, failedType);
}

void CWController::ProcessRegionsOfInterest(TrackDocumentRecord& r) {
    // The builder is an optional callback; without it the normal renditions are sent unchanged.
    if (!context_.regionsOfInterest) return;
    // One optional buffer for each of front images 1 and 2. An entry left empty means that this
    // image was not rebuilt, and its alternate slot is then left alone.
    std::array<std::optional<std::vector<uint8_t>>, 2> built;
    uint32_t savedDocId = 0;
    TcResult result{};
    if (!context_.regionsOfInterest(r.altRegionCount, r.altRegions.data(), &savedDocId, &result, built)) return;
    if (r.altRegionCount <= 0) return;
    traceEvent(kTraceRoiStart, r.docId, savedDocId, static_cast<uint32_t>(r.altRegionCount));
    const auto address = [&](std::size_t k) {
        // Addresses go into the trace as their low 32 bits, enough to match trace lines with each
        // other but not a full pointer on a 64-bit platform.
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(built[k] ? built[k]->data() : nullptr));
    };
    const auto bytes = [&](std::size_t k) { return static_cast<uint32_t>(built[k] ? built[k]->size() : 0); };
    // A failure here does not stop the document: altRegionsApplied is not set by this call, and
    // the event goes out with what the record already holds.
    if (result.result != 0) {
        traceEvent(kTraceRoiFailed, result.result, result.exceptionType, result.secondary);
        traceEvent(kTraceRoiFreed, address(0), address(1));
        return;
    }
    // Addresses and sizes are traced before the loop, because moving the buffers into the record
    // empties them.
    traceEvent(kTraceRoiBuilt, address(0), address(1));
    traceEvent(kTraceRoiLocked, bytes(0), bytes(1));
    for (std::size_t k = 0; k < built.size(); ++k) {
        if (!built[k]) continue;
        RecordImageSlot& slot = r.images[k == 0 ? kImgFront1Alt : kImgFront2Alt];
        slot.size = static_cast<uint32_t>(built[k]->size());
        slot.data = std::move(*built[k]);
        slot.present = true;
    }
    // This flag is what makes SendImageComplete exchange the slots; filling the alternates alone
    // would change nothing in the event.
    r.altRegionsApplied = true;
}

bool CWController::SendImageComplete(char side, TrackDocumentRecord& record) {
    // The time is noted on every call, also for documents whose event is then left out and for
    // sends that fail.
    const uint32_t now = platform::tickCount();
    (side == 'f' ? record.frontImageTick : record.rearImageTick) = now;
    if (record.altRegionsApplied) {
        // The alternate renditions, with the regions thresholded at their own
        // levels, take the normal renditions' place.
        const uint32_t requested = m_RequestedDevices.load();
        struct Swap {
            uint32_t bit;
            RecordImage copy, normal;
            int number;
        };
        const Swap swaps[] = {{kFront1Alt, kImgFront1Alt, kImgFront1, 1}, {kFront2Alt, kImgFront2Alt, kImgFront2, 2},
                              {kRear1Alt, kImgRear1Alt, kImgRear1, 1}, {kRear2Alt, kImgRear2Alt, kImgRear2, 2}};
        for (const Swap& w : swaps) {
            const bool front = w.normal == kImgFront1 || w.normal == kImgFront2;
            // Each call handles its own side only. For 'f' with kFront1Alt requested and present,
            // the alternate moves into kImgFront1; the rear rows wait for the 'r' call. A
            // rendition that was not requested or did not arrive leaves the normal image in place.
            if (front != (side == 'f') || (requested & w.bit) == 0 || !record.images[w.copy].present) continue;
            RecordImageSlot& normal = record.images[w.normal];
            traceText("WCONTROL: SendImageComplete: Using alt ptrs - Free p%c%d=0x%X", front ? 'F' : 'R', w.number,
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(normal.data.data())));
            // The move replaces the normal image's buffer, so its old address is traced first. The
            // alternate slot is then reset as a whole, because moving the vector out would leave
            // its size and present flag set, and the rear call or the storage step could take it
            // for an image.
            normal = std::move(record.images[w.copy]);
            record.images[w.copy] = RecordImageSlot{};
        }
    }
    // Returning true without sending lets the walks mark these documents as done and go on to the
    // next. The exchange above has already happened, so storage still gets the alternate
    // renditions.
    if (record.receiptDocFed || record.autoOutsorted) return true;
    ImageEventRecord built = BuildImageEvent(side, record, m_SorterId, m_bCode7Requested.load());
    traceEvent(side == 'f' ? kTraceFrontImageEvent : kTraceRearImageEvent, m_SorterId);
    return peers().SendImageEvent(built.event, &built.record, sizeof built.record);
}

// Empties the three queues whose items are fetched by looking rather than by waiting. Each group
// is freed under its own lock when the imaging object exists, and the first lock is released
// before the second is taken. context_.queues must be set, as it is not checked here.
void CWController::drainPolledImageQueues() {
    CBufQueMgr& queues = *context_.queues;
    {
        // A default-constructed unique_lock owns nothing, so without an imaging object the queues
        // are emptied with no lock held.
        std::unique_lock<platform::CriticalSection> lock;
        if (imaging_ != nullptr) lock = std::unique_lock<platform::CriticalSection>(imaging_->FlipRotateLock());
        queues.freeAllBufQue(BufQueId::FrontFlipRotate);
        queues.freeAllBufQue(BufQueId::RearFlipRotate);
    }
    std::unique_lock<platform::CriticalSection> lock;
    if (imaging_ != nullptr) lock = std::unique_lock<platform::CriticalSection>(imaging_->RoiSaveLock());
    queues.freeAllBufQue(BufQueId::FrontRawAlt);
}

bool CWController::flipRotateEnabled() const {
    if (imaging_ == nullptr) return false;
    // The settings are copied to the heap to keep the structure off the thread's stack. An unset
    // front UV callback counts as 0.
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    return IsFlipRotateEnabled(*settings, frontUvSetting_ ? frontUvSetting_() : 0);
}

// Finds the queue item that belongs to this record, or returns null. The caller holds the
// flip/rotate lock for the queue and DocumentListLock for the list search. On success the queue's
// oldest item is still open, so the caller must copy what it needs, then close and free it; on
// null nothing is left open.
const uint8_t* CWController::flipRotateItem(BufQueId queue, const TrackDocumentRecord& record) {
    CBufQueMgr& queues = *context_.queues;
    if (queues.queue(queue) == nullptr) return nullptr;
    for (;;) {
        const uint8_t* item = queues.openOldestBufQue(queue);
        if (item == nullptr) return nullptr;
        uint32_t id = 0;
        // An item starts with its document id, so the owner is known without reading the whole
        // header.
        std::memcpy(&id, item, sizeof id);
        if (id == record.docId) return item;
        queues.closeOldestBufQue(queue);
        // Decides whether an item for another document is kept or dropped. For record 12 and a
        // queue holding 10 and 13, with 10 gone from the list, item 10 is freed and the loop goes
        // on; 13 is still listed, so its item stays for its own turn and the result is null.
        const bool later = std::any_of(m_DocumentList.begin(), m_DocumentList.end(),
                                       [&](const TrackDocumentRecord& other) { return other.docId == id; });
        if (later) return nullptr;
        queues.freeOldestBufQue(queue);
    }
}

// Decides from the code line marks of both sides whether the document went through back to front
// or upside down, and if so replaces the record's images with rebuilt ones. Each early way out
// leaves the images untouched. AllImagesWalk calls it with DocumentListLock held, which the search
// in flipRotateItem depends on.
void CWController::ProcessFlipRotate(TrackDocumentRecord& r) {
    if (imaging_ == nullptr || context_.queues == nullptr) return;
    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    if (settings->AutoFlip == 0 && settings->AutoRotate == 0) return;
    CBufQueMgr& queues = *context_.queues;
    // The items are copied out under the lock and rebuilt after it: the image
    // threads take the lock inside their own set-up lock, which the rebuilder
    // takes too.
    std::vector<uint8_t> frontCopy, rearCopy;
    {
        std::lock_guard<platform::CriticalSection> lock(imaging_->FlipRotateLock());
        for (auto [queue, copy] : {std::pair{BufQueId::FrontFlipRotate, &frontCopy},
                                   std::pair{BufQueId::RearFlipRotate, &rearCopy}}) {
            const uint8_t* item = flipRotateItem(queue, r);
            if (item == nullptr) continue;
            BufferItemHeader h{};
            std::memcpy(&h, item, sizeof h);
            const std::size_t capacity = static_cast<std::size_t>(std::max(0, queues.getBufSize(queue)));
            // The length comes from the item's own header, so the copy is cut at the queue's
            // buffer size; a negative size counts as 0.
            copy->assign(item, item + std::min<std::size_t>(capacity, kBufferItemHeaderSize + h.dataLength));
            queues.closeOldestBufQue(queue);
            queues.freeOldestBufQue(queue);
        }
    }
    const uint8_t* front = frontCopy.empty() ? nullptr : frontCopy.data();
    const uint8_t* rear = rearCopy.empty() ? nullptr : rearCopy.data();
    // Both sides are needed for a decision. If one is missing the document keeps its images as
    // read; an item that was found has already been taken off its queue by then.
    if (front != nullptr && rear != nullptr) {
        BufferItemHeader fh{}, rh{};
        std::memcpy(&fh, front, sizeof fh);
        std::memcpy(&rh, rear, sizeof rh);
        traceEvent(kTraceFlipRotateItems, r.docId, fh.documentId, rh.documentId);
        // The end marks stand for a code line along the top edge and the start marks for one along
        // the bottom, for both E13B and CMC-7.
        const auto top = [](const uint8_t* item) {
            return item[kFlipRotateE13bEndAt] != 0 || item[kFlipRotateCmc7EndAt] != 0;
        };
        const auto bottom = [](const uint8_t* item) {
            return item[kFlipRotateE13bStartAt] != 0 || item[kFlipRotateCmc7StartAt] != 0;
        };
        // The order must follow the kCodeLine constants, since the loop below uses them as the
        // index and as the offset of the trace number. Marks at front bottom and rear top, for
        // example, trace 366 and 369 and give a count of 2.
        r.codeLineMarks = {bottom(front), top(front), bottom(rear), top(rear)};
        int marks = 0;
        for (int m = kCodeLineFrontBottom; m <= kCodeLineRearTop; ++m) {
            if (!r.codeLineMarks[static_cast<std::size_t>(m)]) continue;
            ++marks;
            traceEvent(kTraceFlipRotateMarks + m, r.docId);
        }
        if (r.micrCodeLineAt == kMicrLineFrontBottom) traceEvent(kTraceMicrFrontBottom, r.docId);
        if (r.micrCodeLineAt == kMicrLineRearBottom) traceEvent(kTraceMicrRearBottom, r.docId);
        // A MICR line at the front bottom means the document lies the right way round, so flipped
        // and rotated are not touched.
        if (r.micrCodeLineAt != kMicrLineFrontBottom) {
            const bool idCard = (r.docRdrStatus & kRdrIdCard) != 0;
            const uint32_t frontBytes = fh.dataLength, rearBytes = rh.dataLength;
            traceEvent(kTraceFlipRotateSizes, frontBytes, rearBytes, idCard ? 1 : 0);
            // With more than one mark the position is ambiguous and nothing is changed, unless the
            // MICR reader places the line at the rear bottom. Identity cards and items without
            // image data on either side are left alone.
            if ((marks == 1 || r.micrCodeLineAt == kMicrLineRearBottom) && !idCard && frontBytes != 0 &&
                rearBytes != 0) {
                // Worked through with both settings on and no MICR position: a single E13B end
                // mark on the rear gives flipped and rotated, a start mark on the rear gives
                // flipped only, and an end mark on the front gives rotated only. A MICR line at
                // the rear bottom flips but does not rotate.
                r.flipped = settings->AutoFlip != 0 &&
                            (r.micrCodeLineAt == kMicrLineRearBottom || rear[kFlipRotateE13bStartAt] != 0 ||
                             rear[kFlipRotateE13bEndAt] != 0);
                r.rotated = settings->AutoRotate != 0 && r.micrCodeLineAt == kMicrLineNone &&
                            (front[kFlipRotateE13bEndAt] != 0 || rear[kFlipRotateE13bEndAt] != 0);
            }
        }
        if (r.flipped || r.rotated) {
            // A flipped document's sides change places: each side is rebuilt
            // from what the other camera saw.
            std::array<RebuiltRendition, 3> newFront, newRear;
            const TcResult f = imaging_->RecompressFlipRotate(r.flipped ? rear : front, 'f', r.rotated, newFront);
            // The rear is rebuilt only once the front has succeeded. After a front failure this
            // result keeps its default value, and the check below relies on the front result as
            // well.
            const TcResult b = f.succeeded() ? imaging_->RecompressFlipRotate(r.flipped ? front : rear, 'r',
                                                                               r.rotated, newRear)
                                             : TcResult{};
            const auto address = [](const RebuiltRendition& x) {
                return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(x.buffer.get()));
            };
            // Both sides are replaced or neither is, so the record cannot end up with one rebuilt
            // side beside one as it was read.
            if (!f.succeeded() || !b.succeeded()) {
                traceEvent(kTraceFrontRecompressResult, f.result, f.exceptionType, f.secondary);
                traceEvent(kTraceRearRecompressResult, b.result, b.exceptionType, b.secondary);
                traceEvent(kTraceFreeingFront, address(newFront[0]), address(newFront[1]), address(newFront[2]));
                traceEvent(kTraceFreeingRear, address(newRear[0]), address(newRear[1]), address(newRear[2]));
            } else {
                // Empties every slot, including the bitmaps and alternates that are not rebuilt,
                // so images from before the rebuild cannot go out beside the new ones.
                FreeImageMemory(r);
                const auto take = [&](RecordImage slot, RebuiltRendition& x) {
                    RecordImageSlot& s = r.images[slot];
                    // The bytes are copied into the record, which leaves the rebuilt buffer free
                    // to be unlocked and released below. An image that was not rebuilt gets size
                    // 0.
                    if (x.buffer) s.data.assign(x.buffer.get(), x.buffer.get() + x.bytes);
                    s.size = x.buffer ? x.bytes : 0;
                };
                traceEvent(kTraceNowUsingFront, address(newFront[0]), address(newFront[1]), address(newFront[2]));
                traceEvent(kTraceNowUsingRear, address(newRear[0]), address(newRear[1]), address(newRear[2]));
                traceEvent(kTraceLockedFront, newFront[0].capacity, newFront[1].capacity, newFront[2].capacity);
                traceEvent(kTraceLockedRear, newRear[0].capacity, newRear[1].capacity);
                take(kImgFront1, newFront[0]);
                take(kImgFront2, newFront[1]);
                take(kImgFront3, newFront[2]);
                take(kImgRear1, newRear[0]);
                take(kImgRear2, newRear[1]);
                // FreeImageMemory set this flag when it cleared the old images. Left set, it would
                // make the later call on completion return at once and skip the new ones.
                r.imagesReleased = false;
            }
            // Runs after success and failure alike, while the buffers still exist; the arrays
            // release them when this block ends.
            for (auto* set : {&newFront, &newRear})
                for (RebuiltRendition& x : *set)
                    if (x.buffer) UnlockBuffer(x.buffer.get(), x.capacity);
        }
    }
}

// The flag makes a second call do nothing. Only the bytes go: size and present keep their values,
// so code that reads a slot afterwards has to test data.empty(). shrink_to_fit is needed because
// clear alone keeps the vector's memory.
void CWController::FreeImageMemory(TrackDocumentRecord& record) {
    if (record.imagesReleased) return;
    record.imagesReleased = true;
    for (RecordImageSlot& slot : record.images) {
        slot.data.clear();
        slot.data.shrink_to_fit();
    }
    traceText("Deleted front & rear image pointers on Doc Complete event for docId = %d", record.docId);
}

// Runs under DocumentListLock, so a failure is not raised here but queued in
// pendingStorageExceptions_, which DocumentCompleteStep empties after its walk.
void CWController::StoreDocumentImages(TrackDocumentRecord& record, const ApplicationSettings& settings) {
    // Bits 0, 1, 2, 3 and 6 of the image options select the images to store.
    constexpr uint32_t kStoreSelection = 0x4F;
    if ((record.pImgOptions & kStoreSelection) == 0 || context_.storage == nullptr) return;
    CDownstreamImager& storage = *context_.storage;
    // Marks the record as failed and incomplete and hands back the code and device to queue. The
    // status bit reaches the application because the completion event is built after this method
    // returns.
    const auto exception = [&](uint32_t code, uint32_t device) {
        record.inException = true;
        record.docCompleteStatus |= kDocImageIncomplete;
        return std::pair<uint32_t, uint32_t>{code, device};
    };
    std::pair<uint32_t, uint32_t> raised{0, 0};
    if (!storage.processing()) {
        raised = exception(kExcStorage, kStorageExceptionDevice);
    } else {
        bool any = false;
        for (const RecordImageSlot& slot : record.images) any |= slot.size != 0;
        // A document without any image bytes is not an error: it is left without storing and
        // without an exception.
        if (!any) return;
        storage::StorageDocument document;
        document.documentId = static_cast<int16_t>(record.docId);
        document.din = record.appDocDIN;
        // The application's document data, indexed with its own length.
        const std::size_t userLength =
            std::min<std::size_t>({record.appDocDataLength, record.appDocData.size(), storage::kUserDataBytes});
        std::memcpy(document.userData, record.appDocData.data(), userLength);
        document.userDataForm = 0x04;
        document.userDataLength = static_cast<uint8_t>(userLength);
        // Storage takes images by position, so this order is part of the interface. The bitmaps
        // and alternates are not passed on; alternates that were applied already sit in the normal
        // slots. The pointers borrow the record's memory for the length of the call.
        const std::array<RecordImage, 5> order{kImgFront1, kImgFront2, kImgFront3, kImgRear1, kImgRear2};
        for (std::size_t i = 0; i < order.size(); ++i) {
            const RecordImageSlot& slot = record.images[order[i]];
            document.images[i] = slot.data.empty() ? nullptr : slot.data.data();
            document.sizes[i] = slot.data.empty() ? 0 : slot.size;
        }
        const auto dpi = static_cast<uint16_t>(settings.imageResolution);
        storage.updateResolutions(dpi, dpi, dpi, dpi, dpi);
        // The thresholds are passed on only when an alternate rendition was requested; otherwise
        // storage keeps those it had.
        if ((m_RequestedDevices.load() & (kFront1Alt | kFront2Alt | kRear1Alt | kRear2Alt)) != 0) {
            const auto threshold = [&](int image) {
                return static_cast<uint8_t>(settings.images[image].bitonal.threshold);
            };
            storage.updateThresholds(threshold(kFrontImage1), threshold(kFrontImage2), threshold(kRearImage1),
                                     threshold(kRearImage2));
        }
        const int result = storage.storeImages(document);
        // A full disk sends the application a warning in addition to the exception chosen below.
        if (result == kStorageDiskFull) {
            traceEvent(kTraceDiskFull);
            zqlink::EventWarning warning{};
            warning.id = zqlink::E_WARNING;
            warning.warningCode = static_cast<int16_t>(kWarningStorageFull);
            peers().SendEventToApp(&warning, sizeof warning);
        }
        // The result itself goes out as the exception's device value; only the quality stop has a
        // code of its own.
        if (result != 0)
            raised = exception(result == kStorageQualityStop ? kExcStorageQualityStop : kExcStorage,
                               static_cast<uint32_t>(result));
    }
    // The DIN is copied because the record will have been removed from the list by the time the
    // exception is raised.
    if (raised.first != 0) pendingStorageExceptions_.push_back({raised.first, raised.second, record.appDocDIN});
}

// Completes documents from the front of the list until one is not ready, so completions go out in
// document order and one call can finish several. What has to be raised is collected on the way
// and raised once the lock is left.
void CWController::DocumentCompleteStep() {
    struct Raised {
        uint32_t code;
        uint32_t device;
        uint32_t type;
    };
    std::vector<Raised> raise;
    const uint32_t requested = m_RequestedDevices.load();
    const bool page = m_MachineType == kPageMachineType;
    const bool tape = (requested & kAddingMachineTape) != 0;
    {
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        while (!m_DocumentList.empty()) {
            TrackDocumentRecord& r = m_DocumentList.front();
            if (r.docCompleteSent) break;
            // A document in exception is not completed here and holds back those behind it. This
            // also makes each time-out below raise once: the next look stops at this line.
            if (r.inException) {
                traceText("WaitDocComplete: Exception Document found - docId = %d and m_CurrentDocIdFed = %d",
                          r.docId, static_cast<int>(m_CurrentDocIdFed.load()));
                break;
            }
            if (!r.processDocReceived) break;
            // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to
            // 0x00000100 gives 0x200, or 512 ms.
            const uint32_t since = platform::tickCount() - r.processDocTick;
            if (!r.rearImageEventSent) {
                // Adding machine tape takes precedence over the page machine type, and the
                // ordinary limit applies to the rest. Since the list may be looked at only once a
                // second, the exception can come up to about that much after the limit.
                const uint32_t limit = tape ? m_FlowParameters.timeouts.NoImageTimeoutAddingMachineTape
                                       : page ? m_FlowParameters.timeouts.NoImageTimeoutPage
                                              : noImageTimeoutMs_.load();
                if (since > limit) {
                    r.inException = true;
                    r.docCompleteStatus |= kDocImageIncomplete;
                    traceText("WaitDocComplete: NoImageTimeout - ProcessDocComplete docId = %d and m_CurrentDocIdFed = %d",
                              r.docId, static_cast<int>(m_CurrentDocIdFed.load()));
                    m_bAutoFeedBlocked = 1;
                    // The code names the side being waited for. A front event held for flip/rotate
                    // counts as in, because that walk holds it only after the front renditions
                    // have arrived.
                    raise.push_back({r.frontImageEventSent || r.frontImageDelayed ? kExcNoRearImage : kExcNoFrontImage,
                                     kExceptionDeviceDefault, kAppExceptionTrack});
                }
                break;
            }
            if (!r.pocketed) {
                // The pocket limit is measured from the same start as the image limit, the moment
                // the document was processed, and not from the rear event.
                const uint32_t limit = tape ? m_FlowParameters.timeouts.NoPocketTimeoutAddingMachineTape
                                       : page ? m_FlowParameters.timeouts.NoPocketTimeoutPage
                                              : noPocketTimeoutMs_.load();
                if (since > limit) {
                    r.inException = true;
                    r.docCompleteStatus |= kDocPocketNotHonoured;
                    traceText("WaitDocComplete: NoPocketTimeout - ProcessDocComplete docId = %d and m_CurrentDocIdFed = %d",
                              r.docId, static_cast<int>(m_CurrentDocIdFed.load()));
                    raise.push_back({kExcNoPocketInTime, kExceptionDeviceDefault, kAppExceptionTrack});
                    m_bAutoFeedBlocked = 1;
                }
                break;
            }
            // Pocketed with its images sent: the document is complete.
            if ((requested & kAnyRendition) != 0 && ImageBuffersKeptForStorage.load()) {
                // Storage comes before the event is built so that a failure can still set the
                // incomplete bit in its status, and before the memory is freed because it reads
                // the record's buffers. A storage failure does not hold the document back: it is
                // completed and removed all the same.
                auto settings = std::make_unique<ApplicationSettings>();
                snapshot(*settings);
                StoreDocumentImages(r, *settings);
                traceText("IDX Files written for - docId = %d and m_CurrentDocIdFed = %d.", r.docId,
                          static_cast<int>(m_CurrentDocIdFed.load()));
                FreeImageMemory(r);
            }
            r.docCompleteSent = true;
            if (peers().statisticsClientLoaded()) {
                traceText("WCONTROLLER:  Need to push stats");
                HexwicksPushItemStats(r);
                traceText("WCONTROLLER:  Done pushing stats");
            }
            // Built while the record still exists, as it is sent only after the record has left
            // the list.
            const zqlink::EventProcessDocComplete event = BuildProcessDocComplete(r, m_SorterId);
            CountIncompleteDocument(r.docCompleteStatus);
            m_Statistics.AddCount(kAddDocuments, 1);
            traceEvent(kTraceDocComplete, m_SorterId, r.docId, r.docCompleteStatus);
            if (context_.switches.EnableExceptionHandler == 1) publishCodelines(r);
            peers().changeCodelineFlag(0);
            if (!(r.autoOutsorted && m_FlowParameters.displayDoubleDocExceptionWhenOutsorting))
                peers().changeProcessingExceptionFlag(0);
            // These values are copied because r is a reference into the list and is no longer
            // valid after pop_front. RememberProcessedDocument has to run before that for the same
            // reason.
            const bool silent = r.receiptDocFed || r.autoOutsorted;
            const uint16_t docId = r.docId;
            RememberProcessedDocument(r);
            m_DocumentList.pop_front();
            const uint32_t inTransport = m_DocsInTransport.load();
            // The test for zero keeps the unsigned count from wrapping round to a huge value.
            if (inTransport != 0) {
                traceEvent(kTraceTransportCount, inTransport, inTransport - 1);
                m_DocsInTransport = inTransport - 1;
            }
            // Receipt and outsorted documents complete without an event, but they have been
            // counted in the statistics and the transport count like the others.
            if (!silent) peers().SendEventToApp(&event, sizeof event);
            traceText("WaitDocComplete: ProcessDocComplete docId = %d and m_CurrentDocIdFed = %d", docId,
                      static_cast<int>(m_CurrentDocIdFed.load()));
            platform::releaseSemaphore(object(ControllerObject::DocumentCompleteSent));
        }
    }
    // The list of storage exceptions is guarded by the document lock, so it is swapped out under
    // it and raised from the local copy. Each entry is thereby raised once.
    std::vector<PendingStorageException> storage;
    {
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        storage.swap(pendingStorageExceptions_);
    }
    // Holds one entry at most, since both time-outs end the walk. It goes before the storage
    // exceptions, which carry their document's DIN with them.
    for (const Raised& r : raise) SetException(r.code, r.device, r.type);
    for (const PendingStorageException& p : storage) SetException(p.code, p.device, p.din, true);
}

}  // namespace kvmgr
