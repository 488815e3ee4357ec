/*
 * Carries traffic between the manager and an application over a shared link block: methods come in
 * through a ring read by one thread, and events and images go out through the posting calls. The
 * link thread sleeps on the stop event, the method event and, once an application has powered up,
 * on signs that it has gone. Each method is copied out of the ring, traced and handed to the
 * dispatch callback. Outgoing records and the reset after an application leaves share writerLock_,
 * and the connection flag decides whether events are accepted at all.
 */
#include "managers/network/net_ocx_comms.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "interface/link/link_ids.h"
#include "interface/link/link_objects.h"
#include "interface/link/link_ring.h"
#include "managers/network/net_trace.h"

namespace kvomgr {
namespace {

using namespace zqlink;

// The trace record of each method read, 0 for none.
struct MethodTrace {
    int16_t method;
    int record;
};
// A method absent from this table counts as untraced. readOneMethod rejects it unless it is also
// named in the list of methods that pass without a trace.
constexpr std::array<MethodTrace, 18> kMethodTraces = {{
    {M_POWERUP, 1},        {M_POWERDOWN, 2},   {M_READYTOPROCESS, 3},  {M_IDLE, 4},
    {M_STARTFLOW, 5},      {M_STOPFLOW, 6},    {M_PROCESSDOC, 7},      {M_MTRENTER, 8},
    {M_MTREXIT, 9},        {M_MTRSEND, 10},    {M_MTRCOMMANDBINARY, 11}, {M_PLAYSOUND, 12},
    {M_SETLED, 13},        {M_GETCONFIG, 14},  {M_SETCONFIG, 15},      {M_IMAGEENDOFFILE, 16},
    {M_DISPLAYLINE, 17},   {M_CLEARTRACK, 22},
}};

int traceOf(int16_t id) {
    for (const MethodTrace& t : kMethodTraces)
        if (t.method == id) return t.record;
    return 0;
}

// Events of the core that the writer passes through as records of their own
// application id with the size that id has.
struct PlainEvent {
    int internal;
    int16_t application;
    int record;
};
// Several internal numbers may lead to the same application id, such as 12 and 43. A record of 0
// means the event is passed on without a trace.
constexpr std::array<PlainEvent, 20> kPlainEvents = {{
    {2, E_POWEREDUP, 113},
    {3, E_POWEREDDOWN, 114},
    {5, E_READYTOPROCESS, 115},
    {6, E_IDLE, 116},
    {8, E_HOPPEREMPTY, 132},
    {10, E_FLOWSTOPPED, 117},
    {12, E_DOCREADCOMPLETE, 0},
    {43, E_DOCREADCOMPLETE, 0},
    {14, E_EXCEPTIONINPROGRESS, 0},
    {15, E_EXCEPTIONCOMPLETE, 0},
    {20, E_MTRENTERED, 0},
    {21, E_MTREXITED, 0},
    {22, E_MTRRESPONSE, 0},
    {29, E_CONNECTED, 0},
    {30, E_DISCONNECTED, 0},
    {31, E_GETCONFIG, 0},
    {38, E_GETCONFIG, 0},
    {32, E_SETCONFIG, 0},
    {36, E_WARNING, 0},
    {40, E_MTRRESPONSEBINARY, 0},
}};

// Copies the bytes instead of casting the pointer, because some fields lie at offsets that are not
// multiples of four, such as 6 and 10 in the snippet event.
uint32_t word(const uint8_t* record, size_t offset) {
    uint32_t v;
    std::memcpy(&v, record + offset, sizeof v);
    return v;
}

void putWord(uint8_t* record, size_t offset, uint32_t v) { std::memcpy(record + offset, &v, sizeof v); }

}  // namespace

// link_ receives the address of stop_, which is still empty at this point; init_ocxComms creates
// the event before it creates the link.
COcxComms::COcxComms(CThread& thread, std::atomic<bool>& running, MethodDispatch dispatch)
    : thread_(thread), running_(running), dispatch_(std::move(dispatch)), link_(&stop_) {}

COcxComms::~COcxComms() { shutdown_ocxComms(); }

// Each failing step closes what the earlier ones opened, so false leaves neither the link nor the
// stop event open. With startThread false, the link and the rings are ready but no thread reads
// methods.
bool COcxComms::init_ocxComms(bool startThread) {
    stop_ = platform::createEvent(true, false);
    if (!stop_ || !link_.create(kNetworkDeviceType)) {
        link_.close();
        stop_.close();
        return false;
    }
    // 0 means that no application has registered its process, which is how watchApplication reads
    // it.
    storeAppProcessId(link_.block(), 0);
    appConnected_ = false;
    {
        std::lock_guard<std::recursive_mutex> guard(writerLock_);
        if (!rings().create()) {
            link_.close();
            stop_.close();
            return false;
        }
        rings().resetAll();
    }
    if (!startThread) return true;
    // Set before the thread runs, so that a shutdown right after start-up
    // still waits for it.
    running_ = true;
    if (!thread_.run([this] { return t_ocxComm(); })) {
        running_ = false;
        link_.close();
        stop_.close();
        return false;
    }
    return true;
}

void COcxComms::shutdown_ocxComms() {
    // The handle is tested because shutdown also runs from the destructor, where init may never
    // have been called or may have failed.
    if (stop_) platform::setEvent(stop_);
    bool ended = !thread_.holdsThread();
    // Waits in bounded rounds first, so that a slow stop leaves a console text before the
    // unlimited wait. The link must not be closed while the thread may still read from its block.
    for (int round = 0; round < kLinkStopRounds && !ended; ++round)
        ended = thread_.wait(kLinkStopRoundMs) == kThreadWaitEnded;
    if (!ended) {
        say("COcxComms::shutdown - the link thread has not ended yet, waiting\n");
        thread_.wait(platform::kInfinite);
    }
    // Taken only after the thread has ended: applicationGone needs this lock on that thread, so
    // holding it during the wait could block both sides for good.
    std::lock_guard<std::recursive_mutex> guard(writerLock_);
    appProcess_.close();
    destructorEvent_.close();
    link_.close();
    stop_.close();
    appConnected_ = false;
}

// Looks at the ring before it sleeps, so records that arrived without a fresh signal are still
// read. The loop ends on the stop event or on a failed wait.
uint32_t COcxComms::t_ocxComm() {
    running_ = true;
    for (;;) {
        LinkRing ring = LinkRing::methods(link_.block());
        if (ring.empty()) {
            // The first two positions are fixed, 0 for stop and 1 for methods, and the result
            // checks below depend on that. The optional handles follow without gaps.
            std::array<const platform::Handle*, 4> waits = {&stop_, &link_.methodEvent(), nullptr, nullptr};
            size_t count = 2;
            if (appProcess_) waits[count++] = &appProcess_;
            if (destructorEvent_) waits[count++] = &destructorEvent_;
            const uint32_t r = platform::waitAny(std::span(waits.data(), count), platform::kInfinite);
            if (r == platform::kWaitObject0 || r == platform::kWaitFailed) break;
            if (r >= platform::kWaitObject0 + 2 && r < platform::kWaitObject0 + count) {
                // Position 2 is the process only if its handle is open; with just the destructor
                // event it is that event. Comparing the pointer tells them apart whichever handles
                // are present.
                applicationGone(waits[r - platform::kWaitObject0] == &appProcess_);
                continue;
            }
            if (r != platform::kWaitObject0 + 1) continue;
        } else if (platform::waitOne(stop_, 0) == platform::kWaitObject0) {
            break;
        }
        while (readOneMethod()) {
        }
    }
    say("OcxComm thread exited\n");
    running_ = false;
    return 0;
}

// Takes one record from the ring and returns false only when the ring is empty. Ignored and
// invalid methods return true as well, so the draining loop carries on past them.
bool COcxComms::readOneMethod() {
    LinkRing ring = LinkRing::methods(link_.block());
    const uint8_t* slot = ring.consumerSlot();
    if (!slot) return false;
    const int16_t id = recordId(slot);
    // An id that is not a known method has no size of its own, so only its id part is copied.
    const size_t size = isMethodId(id) ? methodRecordSize(id) : kIdOnlyRecordSize;
    // Copied before release, because the application may reuse the slot as soon as it is given
    // back.
    std::vector<uint8_t> record(slot, slot + size);
    ring.release();
    // The first record of any kind counts as the arrival of an application and opens the way for
    // events.
    if (!appConnected_) applicationArrived();
    lastMethod_ = id;

    // Acknowledgements end here without trace or dispatch, yet they have already become
    // lastMethod_.
    if (id == M_ACCEPT || id == M_DOCCOMPLETEACK) return true;
    const int traced = traceOf(id);
    // These methods have no trace record but are still dispatched. Any other id without one is
    // traced as invalid and dropped.
    if (traced == 0 && id != M_HEARTBEAT && id != M_RESETSTATS && id != M_MAKEREADYTOFLOW &&
        id != M_MAKEREADYTOFLOWTERMINATE && id != M_READSTART && id != M_RESUME) {
        TraceEvent(nettrace::kInvalidMethod, static_cast<uint32_t>(id));
        return true;
    }
    if (traced != 0) TraceEvent(traced);
    // Done before the dispatch, so the process is already being watched when the power-up handler
    // runs.
    if (id == M_POWERUP) watchApplication();
    if (dispatch_) dispatch_(record.data(), record.size());
    return true;
}

void COcxComms::watchApplication() {
    // Drops the process of an earlier power-up, so a repeated M_POWERUP watches the id now in the
    // block.
    appProcess_.close();
    const uint32_t pid = loadAppProcessId(link_.block());
    platform::Handle process = pid != 0 ? platform::openProcess(pid) : platform::Handle{};
    if (!process) {
        say("App Powered Up but Process ID invalid\n");
        TraceEvent(nettrace::kAppProcessInvalid, pid, static_cast<uint32_t>(errno));
    } else {
        TraceEvent(nettrace::kAppConnected, pid);
        appProcess_ = std::move(process);
    }
    // Opened once and kept until applicationGone closes it; a repeated power-up does not open it
    // again.
    if (!destructorEvent_) destructorEvent_ = platform::openEvent(kZqOcxDestructorCalledName);
}

void COcxComms::applicationArrived() { appConnected_ = true; }

void COcxComms::applicationGone(bool processEnded) {
    TraceEvent(processEnded ? nettrace::kAppGone : nettrace::kAppDestructor, static_cast<uint32_t>(lastMethod_));
    // Both handles are closed whichever one fired. A handle that stayed signalled would otherwise
    // wake the thread again at once.
    appProcess_.close();
    destructorEvent_.close();
    {
        // Clearing the flag, the process id, the four ring indices and the image rings under one
        // lock keeps a writer from placing an event between these steps. The next application
        // therefore starts with empty rings.
        std::lock_guard<std::recursive_mutex> guard(writerLock_);
        appConnected_ = false;
        if (ZqLinkBlock* block = link_.block()) {
            storeAppProcessId(block, 0);
            for (size_t offset : {offsetof(ZqLinkBlock, eventWriteIndex), offsetof(ZqLinkBlock, eventReadIndex),
                                  offsetof(ZqLinkBlock, methodWriteIndex), offsetof(ZqLinkBlock, methodReadIndex)})
                detail::storeWord(detail::wordAt(block, offset), 0, std::memory_order_release);
        }
        rings().resetAll();
    }
    // Outside the writer's lock: the methods it dispatches take the manager's
    // lock, under which other threads write events.
    if (processEnded && vanished_) vanished_();
    if (lastMethod_ == M_POWERDOWN || lastMethod_ == 0) {
        say("App now in POWERDOWN. Waiting for next app...\n");
        TraceEvent(nettrace::kWaitingNextAppPoweredDown);
    } else {
        say("App Disconnected in IDLE or POWERED DOWN. Waiting for next app...\n");
        TraceEvent(nettrace::kWaitingNextApp);
    }
}

// Called with writerLock_ held, so while it waits for room in the event ring other writers wait
// too. Any result but Written becomes false.
bool COcxComms::write(const void* record, size_t length) {
    const kvmgr::EventWriteResult r = link_.writeEvent(record, length, kEventRoomWaitMs);
    return r == kvmgr::EventWriteResult::Written;
}

bool COcxComms::postEventToApp(const void* record, size_t length) {
    // The internal event number is read from the first word, so a record too short to hold an id
    // is refused before the lock is taken.
    if (!record || length < kIdOnlyRecordSize) return false;
    std::lock_guard<std::recursive_mutex> guard(writerLock_);
    const auto* in = static_cast<const uint8_t*>(record);
    const auto internal = static_cast<int>(word(in, 0));
    if (!appConnected_) {
        TraceEvent(nettrace::kEventNoApp, static_cast<uint32_t>(internal));
        return false;
    }
    for (const PlainEvent& e : kPlainEvents) {
        if (e.internal != internal) continue;
        // The output has the size of the application's event: a shorter input is filled up with
        // zeros, a longer one is cut. The internal number in the first word is then replaced by
        // the application id.
        std::vector<uint8_t> out(eventWriteSize(e.application), 0);
        std::memcpy(out.data(), in, std::min(length, out.size()));
        putWord(out.data(), 0, static_cast<uint32_t>(e.application));
        if (e.internal == 36) {
            // The warning code is the record's second field, a 16-bit value here.
            const auto code = static_cast<int16_t>(word(in, 4));
            std::memset(out.data() + 4, 0, out.size() - 4);
            std::memcpy(out.data() + 4, &code, sizeof code);
        }
        if (e.record) TraceEvent(e.record);
        return write(out.data(), out.size());
    }
    if (internal == kInternalProcessDocComplete || internal == kInternalProcessDocComplete2) {
        // The image rings are released before the completion event goes out, so this step precedes
        // anything the application does in response to it.
        rings().releaseAll(2);
        std::vector<uint8_t> out(eventWriteSize(E_PROCESSDOCCOMPLETE), 0);
        std::memcpy(out.data(), in, std::min(length, out.size()));
        putWord(out.data(), 0, E_PROCESSDOCCOMPLETE);
        return write(out.data(), out.size());
    }
    TraceEvent(nettrace::kEventInvalid, static_cast<uint32_t>(internal));
    return false;
}

// Queues the images first, then writes an event that tells the application in which slot each
// image lies and how many bytes were kept. The caller's record is copied, so it stays unchanged,
// and it must hold kBytes bytes.
bool COcxComms::postImageEvent(const ImageEvent& event) {
    using namespace imagerecord;
    std::lock_guard<std::recursive_mutex> guard(writerLock_);
    uint8_t out[kBytes];
    std::memcpy(out, event.record, kBytes);
    const uint32_t internal = word(out, 0);
    if (!appConnected_) {
        TraceEvent(nettrace::kEventNoApp, internal);
        return false;
    }
    ImageRings& r = rings();
    // Puts one image into its ring; its slot and the length kept go into the record.
    auto queue = [&](CImageQueue& ring, const uint8_t* image, size_t lengthAt, size_t slotAt) {
        // A length of 0 or less passes a null image, but enqueue is still called, and its slot and
        // kept length go into the record.
        const auto length = static_cast<int32_t>(word(out, lengthAt));
        int32_t kept = 0;
        const int slot = ring.enqueue(length > 0 ? image : nullptr, length, &kept);
        putWord(out, slotAt, static_cast<uint32_t>(slot));
        putWord(out, lengthAt, static_cast<uint32_t>(kept));
    };
    const uint8_t* front = event.frontBlock;
    const uint8_t* rear = event.rearBlock;
    if (event.colour) {
        queue(r.m_frontColorImageQueue, front, kFrontColourLength, kFrontColourSlot);
        queue(r.m_rearColorImageQueue, rear, kRearColourLength, kRearColourSlot);
    } else {
        // These lengths are saved before any queueing, because queue overwrites the length fields
        // with the bytes kept. They locate the later images in the block: with lengths 1000 and
        // 400 the second image starts at front + 1000 and the snippet at front + 1400.
        const uint32_t front1 = word(out, kFront1Length);
        const uint32_t front2 = word(out, kFront2Length);
        const uint32_t rear1 = word(out, kRear1Length);
        queue(r.m_frontImageQueue, front, kFront1Length, kFront1Slot);
        queue(r.m_front2ImageQueue, front ? front + front1 : nullptr, kFront2Length, kFront2Slot);
        queue(r.m_front3ImageQueue, front ? front + front1 + front2 : nullptr, kSnippetLength, kSnippetSlot);
        queue(r.m_rearImageQueue, rear, kRear1Length, kRear1Slot);
        queue(r.m_rear2ImageQueue, rear ? rear + rear1 : nullptr, kRear2Length, kRear2Slot);
    }
    // The internal number was read into a local above, so the snippet test below still works after
    // the id is replaced.
    putWord(out, 0, E_DOCIMAGECOMPLETE);
    uint16_t docId;
    std::memcpy(&docId, out + kDocId, sizeof docId);
    // The snippet event goes out before the image event for the same document. Its layout is
    // packed: id at 0, document at 4, slot at 6, length at 10 and 32 bytes of values from 14.
    if (!event.colour && snippets_ && internal == kInternalFrontImageEvent) {
        uint8_t snippet[kSnippetEventBytes] = {};
        putWord(snippet, 0, E_DOCIMAGESNIPPETCOMPLETE);
        std::memcpy(snippet + 4, &docId, sizeof docId);
        putWord(snippet, 6, word(out, kSnippetSlot));
        putWord(snippet, 10, word(out, kSnippetLength));
        std::memcpy(snippet + 14, out + kSnippetValues, 32);
        write(snippet, sizeof snippet);
    }
    // Only this write decides the return value; the outcome of the snippet event does not enter
    // into it.
    const bool written = write(out, kBytes);
    TraceEvent(nettrace::kImageEventWritten, word(out, kSorter), docId);
    return written;
}

}  // namespace kvomgr
