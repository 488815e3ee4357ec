#include "managers/shell/ocx_comms.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "interface/link/image_slots.h"
#include "interface/link/link_ids.h"
#include "interface/link/link_objects.h"
#include "interface/link/link_ring.h"
#include "managers/shell/trace_catalogue.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/memory_lock.h"
#include "platform/threads.h"
#include "platform/timing.h"

namespace kvmgr {

using namespace zqlink;

namespace {

// A trace dump waits this long for the event ring between two writes.
constexpr uint32_t kDumpEventRingWaitMs = 200;

// What the link thread does with a method id.
enum class MethodAction : uint8_t {
    Drop,       // consumed, trace 213
    DropQuiet,  // consumed without a trace
    IdOnly,     // the id alone is handed on
    Copy,       // the record's first copyBytes are handed on
    Special,    // handled by its own code below
};

struct MethodRule {
    MethodAction action;
    int traceId;  // 0: none
};

// Indexed by method id (row 0 unused).
constexpr std::array<MethodRule, kLastMethodId + 1> kMethodRules = [] {
    std::array<MethodRule, kLastMethodId + 1> t{};
    for (auto& r : t) r = {MethodAction::Drop, 0};
    t[M_POWERUP] = {MethodAction::Special, 1};
    t[M_POWERDOWN] = {MethodAction::IdOnly, 2};
    t[M_READYTOPROCESS] = {MethodAction::Copy, 3};
    t[M_IDLE] = {MethodAction::IdOnly, 4};
    t[M_IMAGEENDOFFILE] = {MethodAction::Copy, 16};
    t[M_STARTFLOW] = {MethodAction::Special, 5};
    t[M_STOPFLOW] = {MethodAction::IdOnly, 6};
    t[M_ACCEPT] = {MethodAction::IdOnly, 0};
    t[M_PROCESSDOC] = {MethodAction::Special, 8};
    t[M_DOCCOMPLETEACK] = {MethodAction::IdOnly, 0};
    t[M_RESUME] = {MethodAction::IdOnly, 7};
    t[M_MTRENTER] = {MethodAction::Special, 9};
    t[M_MTREXIT] = {MethodAction::Special, 10};
    t[M_MTRSEND] = {MethodAction::DropQuiet, 0};
    t[M_MAKEREADYTOFLOW] = {MethodAction::IdOnly, 20};
    t[M_MAKEREADYTOFLOWTERMINATE] = {MethodAction::IdOnly, 21};
    t[M_READSTART] = {MethodAction::IdOnly, 19};
    t[M_PLAYSOUND] = {MethodAction::Special, 12};
    t[M_SETLED] = {MethodAction::Special, 13};
    t[M_CHANGEPOCKET] = {MethodAction::Special, 18};
    t[M_MTRCOMMANDBINARY] = {MethodAction::Copy, 0};
    t[M_CLEARTRACK] = {MethodAction::IdOnly, 17};
    t[M_READNVMBLOCK] = {MethodAction::Special, 0};
    t[M_WRITENVMBLOCK] = {MethodAction::Special, 0};
    return t;
}();

template <typename T>
T readAt(const uint8_t* bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

template <typename T>
void writeAt(uint8_t* bytes, size_t offset, T value) {
    std::memcpy(bytes + offset, &value, sizeof value);
}

// The rear endorsement fields of M_STARTFLOW and M_PROCESSDOC, starting at
// the endorsement's options word.
void liftEndorsement(const uint8_t* block, size_t offset, EndorsementWorkingCopy& out) {
    const size_t options = offset;
    out.options = readAt<int32_t>(block, options + offsetof(EndorsementParams, options));
    out.position = readAt<int16_t>(block, options + offsetof(EndorsementParams, position));
    out.fontNumber = readAt<int16_t>(block, options + offsetof(EndorsementParams, fontNumber));
    for (int i = 0; i < kEndorseLineCount; ++i) {
        out.lineLength[i] = readAt<int16_t>(
            block, options + offsetof(EndorsementParams, lineLength) + i * sizeof(uint16_t));
        std::memset(out.line[i], 0, kEndorseLineBytes);
        std::memcpy(out.line[i], block + options + offsetof(EndorsementParams, line) + i * kEndorsementLineSize,
                    std::min(kEndorseLineBytes, kEndorsementLineSize));
    }
}

constexpr size_t kStartFlowDocumentCountOffset = 4;
constexpr size_t kStartFlowEndorsementOffset = 8;
constexpr size_t kProcessDocSorterOffset = 4;
constexpr size_t kProcessDocEndorsementOffset = 642;
constexpr size_t kProcessDocImageOptionsOffset = 1076;
constexpr size_t kProcessDocAppDocDinOffset = 1080;
constexpr size_t kProcessDocCarDocTypeOffset = 1084;
constexpr size_t kProcessDocPocketOffset = 1342;
constexpr size_t kProcessDocNextEndorsementOffset = 2585;
constexpr size_t kMethodSorterOffset = 4;
constexpr size_t kSetLedStateOffset = 8;
constexpr size_t kChangePocketDocOffset = 4;
constexpr size_t kChangePocketPocketOffset = 8;
constexpr size_t kSetLedRecordBytes = 10;
constexpr size_t kPlaySoundNameOffset = 8;

// Exception codes that are not pushed to the statistics client.
constexpr uint8_t kUnpushedException1[kRqExceptionCodeBytes] = {0x00, 0x00, 0x80, 0x06, 0x00};
constexpr uint8_t kUnpushedException2[kRqExceptionCodeBytes] = {0x00, 0x00, 0x80, 0x08, 0x00};

// Image types of the internal image event's buffers.
constexpr std::array<ImageTypeNumbers, kRqGreyImages> kGreyTypes = {
    kImageFront1, kImageFront2, kImageFront3, kImageRear1, kImageRear2};
constexpr std::array<ImageTypeNumbers, kRqColourImages> kColourTypes = {
    kImageFrontColourBmp, kImageFrontUvBmp, kImageRearColourBmp};

constexpr size_t kSnippetRecordTailOffset = 58;  // the eight u32 copied into the snippet record
constexpr size_t kSnippetRecordTailWords = 8;

}  // namespace

COcxComms::COcxComms(OcxCommsOptions options)
    : options_(std::move(options)), link_(&linkShutdownEvent_) {}

COcxComms::~COcxComms() {
    requestShutdown();
    waitStopped(platform::kInfinite);
    shutdown_ocxComms();
}

void COcxComms::trace(int id, uint32_t d1, uint32_t d2, uint32_t d3) const {
    if (options_.trace) options_.trace->TraceEvent(id, d1, d2, d3);
}

void COcxComms::traceText(const char* text) const {
    if (options_.trace) options_.trace->TraceText(text, TraceCatalogue::kFreeTextId);
}

ControllerInterface* COcxComms::controller(int n) const {
    if (!options_.controllers || n < 0 || static_cast<size_t>(n) >= options_.controllers->size())
        return nullptr;
    return (*options_.controllers)[n].get();
}

bool COcxComms::init_ocxComms() {
    appProcessHandle_.close();
    destructorEvent_.close();
    linkShutdownEvent_ = platform::createEvent(false, false);
    if (!linkShutdownEvent_) {
        trace(ocxtrace::kEventsCreateFailed, static_cast<uint32_t>(errno));
        return false;
    }
    if (!link_.create()) {
        traceText("Failed to create file mapping!");
        trace(ocxtrace::kMappingFailed, static_cast<uint32_t>(errno));
        linkShutdownEvent_.close();
        return false;
    }
    storeAppProcessId(link_.block(), 0);
    char text[128];
    std::snprintf(text, sizeof text, "init_ocxComms m_hAppFileMemoryMap=0x%X m_pTrkMem=0x%X", 1u,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(link_.block())));
    traceText(text);

    images_ = std::make_unique<COIMSharedQueue>(options_.trace);
    resetAppRings();
    AppConnected = false;
    bAppGoingIdle = false;
    AppLinkState = kLinkStarted;
    for (auto& flag : ReadCompletePending) flag = false;
    bReadying = false;

    if (!options_.threads) return true;
    platform::debugOutput("ThreadMgr: Creating thread t_ocxComm\n");
    // Set before the thread runs, so that a shutdown right after start-up
    // still waits for it.
    bOCXCommRunning = true;
    if (!CreateTrackedThread(*options_.threads, options_.trace, "t_ocxComm", [this] { return t_ocxComm(); },
                             thread_, platform::ThreadPriority::Highest)) {
        bOCXCommRunning = false;
        images_.reset();
        link_.close();
        linkShutdownEvent_.close();
        return false;
    }
    return true;
}

void COcxComms::requestShutdown() {
    if (linkShutdownEvent_) platform::setEvent(linkShutdownEvent_);
}

bool COcxComms::waitStopped(uint32_t timeoutMs) {
    if (!thread_.handle) return true;
    if (platform::waitOne(thread_.handle, timeoutMs) != platform::kWaitObject0) return false;
    thread_.handle.close();
    return true;
}

void COcxComms::shutdown_ocxComms() {
    std::lock_guard<std::recursive_mutex> guard(appLinkLock_);
    images_.reset();
    appProcessHandle_.close();
    destructorEvent_.close();
    link_.close();
    linkShutdownEvent_.close();
}

uint32_t COcxComms::t_ocxComm() {
    bOCXCommRunning = true;
    ApplicationSettings settings{};
    auto method = std::make_unique<MethodRecord>();
    for (;;) {
        const int result = getMethodFromApp(settings, *method);
        if (result == kMethodTaken) {
            if (options_.rqManager) options_.rqManager(settings, *method);
        } else if (result == kLinkShuttingDown) {
            break;
        } else if (result == kAppVanished) {
            VanishedApplicationRecovery(settings, *method);
        }
    }
    platform::debugOutput("OcxComm thread exited\n");
    bOCXCommRunning = false;
    return 0;
}

void COcxComms::attachApplication() {
    bAppGoingIdle = false;
    for (auto& flag : ReadCompletePending) flag = false;
    bool connected = false;
    if (options_.controllers)
        for (const auto& c : *options_.controllers)
            if (c && c->m_bConnected) connected = true;
    if (connected) AppConnected = true;
}

int COcxComms::getMethodFromApp(ApplicationSettings& settings, MethodRecord& method) {
    if (!link_.isOpen()) return kLinkShuttingDown;
    LinkRing ring = LinkRing::methods(link_.block());
    if (!appProcessHandle_) {
        if (ring.empty()) {
            const uint32_t r =
                platform::waitAny({&link_.methodEvent(), &linkShutdownEvent_}, platform::kInfinite);
            if (r == platform::kWaitObject0 + 1) return kLinkShuttingDown;
            if (r != platform::kWaitObject0) return kNoMethod;
        } else if (platform::waitOne(linkShutdownEvent_, 0) == platform::kWaitObject0) {
            return kLinkShuttingDown;
        }
        attachApplication();
        return readMethod(settings, method);
    }
    if (ring.empty()) {
        std::array<const platform::Handle*, 4> waits = {&link_.methodEvent(), &appProcessHandle_,
                                                        &linkShutdownEvent_, &destructorEvent_};
        const size_t count = destructorEvent_ ? 4 : 3;
        const uint32_t r = platform::waitAny(std::span(waits.data(), count), platform::kInfinite);
        if (r == platform::kWaitObject0 + 2) return kLinkShuttingDown;
        if (r == platform::kWaitObject0 + 1) return applicationWatchEnding(true);
        if (r == platform::kWaitObject0 + 3) return applicationWatchEnding(false);
        if (r != platform::kWaitObject0) return kNoMethod;
    }
    return readMethod(settings, method);
}

void COcxComms::watchApplication() {
    appProcessHandle_.close();
    const uint32_t pid = loadAppProcessId(link_.block());
    platform::Handle process = pid != 0 ? platform::openProcess(pid) : platform::Handle{};
    if (!process) {
        platform::debugOutput("App Powered Up but Process ID invalid\n");
        trace(ocxtrace::kAppProcessInvalid, pid, static_cast<uint32_t>(errno));
    } else {
        platform::debugOutput("App Connected/Powering Up\n");
        trace(ocxtrace::kAppWatched, pid);
        appProcessHandle_ = std::move(process);
        AppConnected = true;
    }
    if (!destructorEvent_) destructorEvent_ = platform::openEvent(kZqOcxDestructorCalledName);
}

int COcxComms::applicationWatchEnding(bool processEnded) {
    appProcessHandle_.close();
    destructorEvent_.close();
    AppConnected = false;
    storeAppProcessId(link_.block(), 0);
    trace(processEnded ? ocxtrace::kAppProcessEnded : ocxtrace::kAppDestructorEvent,
          static_cast<uint32_t>(lastMethodId_));
    platform::setEvent(link_.appGoneEvent());
    int result = kNoMethod;
    if (lastMethodId_ == M_POWERUP || lastMethodId_ == M_POWERDOWN || lastMethodId_ == M_IDLE ||
        lastMethodId_ == M_MTREXIT) {
        platform::debugOutput("App Disconnected in IDLE or POWERED DOWN. Waiting for next app...\n");
    } else {
        platform::debugOutput("App Disconnected in an illegal state.  Bringing all sorters to POWERED DOWN.\n");
        trace(ocxtrace::kIllegalState);
        result = kAppVanished;
    }
    resetAppRings();
    return result;
}

void COcxComms::handOn(ApplicationSettings& settings, MethodRecord& method, int16_t id) {
    settings.methodId = id;
    method.id = id;
    writeAt<uint32_t>(method.bytes, 0, static_cast<uint16_t>(id));
    if (method.length < kIdOnlyRecordSize) method.length = kIdOnlyRecordSize;
}

int COcxComms::readMethod(ApplicationSettings& settings, MethodRecord& method) {
    LinkRing ring = LinkRing::methods(link_.block());
    const uint8_t* slot = ring.consumerSlot();
    if (!slot) return kNoMethod;
    const int16_t id = recordId(slot);
    lastMethodId_ = id;
    method.id = id;

    if (!isMethodId(id)) {
        // Not written by the library; handed on by its id so that the method
        // handling discards it with its own trace.
        ring.release();
        method.length = kIdOnlyRecordSize;
        handOn(settings, method, id);
        return kMethodTaken;
    }

    const MethodRule rule = kMethodRules[id];
    const size_t size = methodRecordSize(id);
    if (rule.action == MethodAction::Drop || rule.action == MethodAction::DropQuiet) {
        ring.release();
        if (rule.action == MethodAction::Drop) trace(ocxtrace::kMethodDropped, static_cast<uint32_t>(id));
        return kNoMethod;
    }

    // Copy first, then give the slot back: the library may reuse it at once.
    std::memcpy(method.bytes, slot, size);
    ring.release();
    const uint8_t* block = method.bytes;
    method.length = size;
    MethodWorkingCopy& work = settings.method;

    switch (rule.action) {
    case MethodAction::IdOnly:
        if (rule.traceId) trace(rule.traceId);
        method.length = kIdOnlyRecordSize;
        break;
    case MethodAction::Copy:
        if (rule.traceId) trace(rule.traceId);
        if (id == M_READYTOPROCESS) bReadying = true;
        break;
    default:
        switch (id) {
        case M_POWERUP:
            trace(rule.traceId);
            watchApplication();
            method.length = kIdOnlyRecordSize;
            break;
        case M_STARTFLOW:
            work.flowDocumentCount = readAt<uint32_t>(block, kStartFlowDocumentCountOffset);
            liftEndorsement(block, kStartFlowEndorsementOffset, work.flowEndorsement);
            trace(rule.traceId, work.flowDocumentCount);
            if (AppLinkState == kLinkReady) AppLinkState = kLinkFlowing;
            break;
        case M_PROCESSDOC: {
            const uint32_t sorter = readAt<uint32_t>(block, kProcessDocSorterOffset);
            settings.sorterId = static_cast<int32_t>(sorter);
            liftEndorsement(block, kProcessDocEndorsementOffset, work.documentEndorsement);
            work.imageOptions = readAt<int32_t>(block, kProcessDocImageOptionsOffset);
            work.appDocDIN = readAt<int32_t>(block, kProcessDocAppDocDinOffset);
            work.stackerPocket = readAt<int16_t>(block, kProcessDocPocketOffset);
            const int32_t oimDocType = options_.carDocType ? options_.carDocType() : 0;
            work.carDocType = oimDocType != 0 ? oimDocType : readAt<int16_t>(block, kProcessDocCarDocTypeOffset);
            liftEndorsement(block, kProcessDocNextEndorsementOffset, work.nextEndorsement);
            trace(rule.traceId, static_cast<uint32_t>(work.appDocDIN));
            if (sorter < static_cast<uint32_t>(kSupportedSorters)) ReadCompletePending[sorter] = false;
            break;
        }
        case M_MTRENTER:
        case M_MTREXIT:
            trace(rule.traceId);
            settings.sorterId = readAt<int32_t>(block, kMethodSorterOffset);
            break;
        case M_PLAYSOUND: {
            trace(rule.traceId, readAt<uint32_t>(block, kMethodSorterOffset));
            settings.sorterId = readAt<int32_t>(block, kMethodSorterOffset);
            const size_t n = std::min(size - kPlaySoundNameOffset, kPlaySoundNameBytes - 1);
            std::memset(work.soundFileName, 0, sizeof work.soundFileName);
            std::memcpy(work.soundFileName, block + kPlaySoundNameOffset, n);
            break;
        }
        case M_SETLED:
            settings.sorterId = readAt<int32_t>(block, kMethodSorterOffset);
            work.ledState = readAt<int16_t>(block, kSetLedStateOffset);
            method.length = kSetLedRecordBytes;
            trace(rule.traceId, static_cast<uint32_t>(work.ledState));
            break;
        case M_CHANGEPOCKET:
            trace(rule.traceId, readAt<uint32_t>(block, kChangePocketDocOffset),
                  readAt<uint16_t>(block, kChangePocketPocketOffset));
            break;
        case M_READNVMBLOCK:
        case M_WRITENVMBLOCK:
            std::memcpy(work.nvmBlock, block, std::min(size, sizeof work.nvmBlock));
            break;
        default:
            break;
        }
    }
    handOn(settings, method, id);
    return kMethodTaken;
}

void COcxComms::VanishedApplicationRecovery(ApplicationSettings& settings, MethodRecord& method) {
    bAppGoingIdle = true;
    bool stopFlowArmed = true, idleArmed = true, powerDownArmed = true;
    auto send = [&](int16_t id) {
        std::memset(method.bytes, 0, kIdOnlyRecordSize);
        method.length = kIdOnlyRecordSize;
        handOn(settings, method, id);
        if (options_.rqManager) options_.rqManager(settings, method);
    };
    auto shuttingDown = [&](uint32_t ms) {
        return platform::waitOne(linkShutdownEvent_, ms) == platform::kWaitObject0;
    };
    for (;;) {
        const int state = AppLinkState;
        const bool inWork = state == kLinkFlowing || state == kLinkReady || state == kLinkIdle;
        if (!inWork && !bReadying) break;
        if (state == kLinkFlowing && stopFlowArmed) {
            trace(ocxtrace::kRecoveryStopFlow);
            send(M_STOPFLOW);
            stopFlowArmed = false;
        } else if (state == kLinkReady && idleArmed) {
            trace(ocxtrace::kRecoveryIdle);
            send(M_IDLE);
            idleArmed = false;
        } else if (state == kLinkIdle && powerDownArmed && !bReadying) {
            trace(ocxtrace::kRecoveryPowerDown);
            send(M_POWERDOWN);
            powerDownArmed = false;
        } else if (!inWork) {
            while (bReadying)
                if (shuttingDown(kRecoveryReadyingPollMs)) return;
        }
        if (shuttingDown(kRecoveryStepMs)) return;
        for (int sorter = 0; sorter < kSupportedSorters; ++sorter) {
            if (!ReadCompletePending[sorter].exchange(false)) continue;
            std::memset(method.bytes, 0, methodRecordSize(M_PROCESSDOC));
            method.length = methodRecordSize(M_PROCESSDOC);
            settings.sorterId = sorter;
            settings.method.stackerPocket = 0;
            handOn(settings, method, M_PROCESSDOC);
            method.length = methodRecordSize(M_PROCESSDOC);
            if (options_.rqManager) options_.rqManager(settings, method);
        }
        // A state whose step was used already waits for the controller to move on.
        if (state == AppLinkState && !stopFlowArmed && !idleArmed && !powerDownArmed) {
            if (shuttingDown(kRecoveryStepMs)) return;
        }
    }
    if (bAppGoingIdle.exchange(false)) {
        trace(ocxtrace::kRecoveryDone);
        platform::debugOutput("App now in POWERDOWN. Waiting for next app...\n");
    } else {
        trace(ocxtrace::kRecoveryIdleAlready);
        platform::debugOutput("App Disconnected in IDLE or POWERED DOWN. Waiting for next app...\n");
    }
}

bool COcxComms::writeEventToApp(const void* record, size_t bytes) {
    if (!AppConnected) return true;
    const EventWriteResult r = link_.writeEvent(record, bytes, options_.eventRoomWaitMs);
    if (r == EventWriteResult::Timeout) {
        char text[96];
        std::snprintf(text, sizeof text, "OCXCOMM: event ring full, event id = %d not written",
                      recordId(record));
        traceText(text);
        return false;
    }
    return r == EventWriteResult::Written;
}

void COcxComms::resetAppRings() {
    ZqLinkBlock* block = link_.block();
    if (!block) return;
    auto* base = reinterpret_cast<uint8_t*>(block);
    for (size_t offset : {offsetof(ZqLinkBlock, eventWriteIndex), offsetof(ZqLinkBlock, eventReadIndex),
                          offsetof(ZqLinkBlock, methodWriteIndex), offsetof(ZqLinkBlock, methodReadIndex)})
        detail::storeWord(detail::wordAt(base, offset), 0, std::memory_order_release);
    block->appModulePath[0] = '\0';
    if (images_) images_->emptyRings();
}

int COcxComms::SetTrackStatusHopperEmpty(int on) {
    if (!link_.status()) return 0;
    link_.setStatusFlag(kStatusHopperEmpty, on != 0);
    return 1;
}

int COcxComms::SetTrackStatusIdCardPresent(int idCardEntryEmpty) {
    if (!link_.status()) return 0;
    link_.setStatusFlag(kStatusIdCardPresent, idCardEntryEmpty == 0);
    return 1;
}

void COcxComms::setImageSwitches(bool jpegWithoutTiff, bool snippetsEarly) {
    jpegWithoutTiff_ = jpegWithoutTiff;
    snippetsEarly_ = snippetsEarly;
}

bool COcxComms::postEventToApp(const RqEvent& event, void* record, size_t length) {
    std::lock_guard<std::recursive_mutex> guard(appLinkLock_);
    const uint32_t id = event.id;

    if (!AppConnected) {
        if (!bAppGoingIdle) {
            trace(ocxtrace::kEventNoApp, id);
            return true;
        }
        switch (id) {
        case E_POWEREDUP: trace(177); AppLinkState = kLinkIdle; break;
        case E_POWEREDDOWN: trace(178); AppLinkState = kLinkPoweredDown; break;
        case E_READYTOPROCESS: trace(179); bReadying = false; AppLinkState = kLinkReady; break;
        case E_IDLE: trace(180); AppLinkState = kLinkIdle; break;
        case E_HOPPEREMPTY: trace(197); AppLinkState = kLinkIdle; break;
        case E_FLOWSTOPPED: AppLinkState = kLinkReady; break;
        case E_DOCREADCOMPLETE:
            if (event.sorterId < static_cast<uint32_t>(kSupportedSorters)) ReadCompletePending[event.sorterId] = true;
            break;
        default: {
            char text[64];
            std::snprintf(text, sizeof text, "OCXCOMM: App going idle ignoring event id = %d", static_cast<int>(id));
            traceText(text);
        }
        }
        return true;
    }

    // The record as the caller filled it, in a slot-sized buffer so that
    // every id's full size can be written whatever the caller passed.
    alignas(8) uint8_t out[kEventSlotSize] = {};
    if (record) std::memcpy(out, record, std::min(length, kEventSlotSize));
    const ControllerInterface* c0 = controller(0);
    const uint32_t sorter0 = c0 ? c0->m_SorterId.load() : 0;
    auto setId = [&](uint32_t eventId) { writeAt<uint32_t>(out, 0, eventId); };
    auto setSorter = [&] { writeAt<uint32_t>(out, 4, sorter0); };
    auto write = [&](uint32_t eventId) {
        setId(eventId);
        return writeEventToApp(out, eventWriteSize(static_cast<int>(eventId)));
    };

    switch (id) {
    case E_POWERINGUP:
    case E_READYING:
        write(id);
        return true;
    case E_POWEREDUP:
        AppLinkState = kLinkIdle;
        write(id);
        trace(177);
        return true;
    case E_POWEREDDOWN:
        AppLinkState = kLinkPoweredDown;
        write(id);
        trace(178);
        return true;
    case E_READYTOPROCESS:
        write(id);
        trace(179);
        AppLinkState = kLinkReady;
        bReadying = false;
        return true;
    case E_IDLE:
        if (images_) images_->close(true);
        AppLinkState = kLinkIdle;
        write(id);
        trace(180);
        return true;
    case E_HOPPEREMPTY:
        AppLinkState = kLinkIdle;
        write(id);
        trace(197);
        return true;
    case E_FLOWSTOPPED:
        AppLinkState = kLinkReady;
        write(id);
        trace(181);
        return true;
    case E_DOCREADCOMPLETE: {
        const uint32_t sorter = readAt<uint32_t>(out, offsetof(EventDocReadComplete, sorterId));
        if (sorter < static_cast<uint32_t>(kSupportedSorters)) ReadCompletePending[sorter] = true;
        AppLinkState = kLinkFlowing;
        write(id);
        trace(182, sorter, readAt<uint16_t>(out, offsetof(EventDocReadComplete, docId)));
        return true;
    }
    case E_PROCESSDOCCOMPLETE:
        write(id);
        trace(185, readAt<uint32_t>(out, 4), readAt<uint16_t>(out, 8),
              readAt<uint32_t>(out, offsetof(EventProcessDocComplete, appDocDin)));
        return true;
    case E_EXCEPTIONINPROGRESS: {
        writeAt<uint32_t>(out, 4, c0 ? sorter0 : 0);
        writeAt<int32_t>(out, offsetof(EventExceptionInProgress, exceptionType), event.exceptionType);
        writeAt<int32_t>(out, offsetof(EventExceptionInProgress, exceptionDevice), event.exceptionDevice);
        std::memcpy(out + offsetof(EventExceptionInProgress, exceptionCode), event.exceptionCode,
                    kRqExceptionCodeBytes);
        write(id);
        // \todo The manager's error log (WriteMgrErrorLog) takes the exception here.
        if (c0 && c0->m_bStatsClientLoaded && options_.statistics &&
            std::memcmp(event.exceptionCode, kUnpushedException1, kRqExceptionCodeBytes) != 0 &&
            std::memcmp(event.exceptionCode, kUnpushedException2, kRqExceptionCodeBytes) != 0)
            options_.statistics->PushExceptionInfoFromCode(event.exceptionCode);
        trace(186, sorter0);
        return true;
    }
    case E_EXCEPTIONCOMPLETE:
        setSorter();
        write(id);
        trace(187, sorter0);
        return true;
    case E_WARNING:
        write(id);
        trace(196, static_cast<uint32_t>(readAt<int16_t>(out, offsetof(EventWarning, warningCode))));
        return true;
    case E_MTRENTERED: {
        setSorter();
        if (images_) {
            ImageRingUsage& usage = images_->usage();
            usage = ImageRingUsage{};
            const uint32_t size = c0 && c0->productLine == kProductLineLarge ? kMtrRingSlotSizeLine2 : kMtrRingSlotSize;
            usage.slotSize[kImageFront1] =
                (size + kAllocationGranularity - 1) / kAllocationGranularity * kAllocationGranularity;
            usage.slotCount[kImageFront1] = kMtrRingSlots;
            std::array<bool, kImageRingOrder.size()> requested{};
            requested[0] = true;
            images_->setupImageUsage(requested);
        }
        write(id);
        trace(188, sorter0);
        return true;
    }
    case E_MTREXITED:
        setSorter();
        if (images_) images_->close(true);
        write(id);
        trace(189, sorter0);
        return true;
    case E_MTRRESPONSE:
        setSorter();
        std::memcpy(out + offsetof(EventMtrResponse, response), event.mtrResponse, kRqMtrResponseBytes);
        write(id);
        trace(190, sorter0);
        return true;
    case E_MAKEREADYTOFLOWCOMPLETE:
        AppLinkState = kLinkReady;
        write(id);
        trace(198);
        return true;
    case E_CONNECTED:
        setSorter();
        std::memset(out + 8, 0, offsetof(EventConnected, numPockets) - 8);
        if (c0) std::memcpy(out + 8, c0->serialNumber, kSerialNumberBytes);
        out[35] = 0;
        write(id);
        trace(192, sorter0, readAt<uint16_t>(out, offsetof(EventConnected, numPockets)),
              readAt<uint32_t>(out, offsetof(EventConnected, devicesFitted)));
        return true;
    case E_DISCONNECTED:
        setSorter();
        std::memset(out + 8, 0, eventWriteSize(E_DISCONNECTED) - 8);
        write(id);
        trace(193, sorter0);
        return true;
    case E_GETCONFIG:
    case RQ_E_CONFIG2:
        setSorter();
        writeAt<uint32_t>(out, 8, event.configWord[0]);
        writeAt<uint32_t>(out, 12, event.configWord[1]);
        std::memcpy(out + 16, event.configText, kRqConfigTextBytes);
        if (id == RQ_E_CONFIG2) {
            std::memcpy(out + 44, event.configText2, kRqConfigTextBytes);
            writeAt<uint32_t>(out, 72, event.configWord3);
            writeAt<uint16_t>(out, 76, event.configHalf);
        }
        write(E_GETCONFIG);
        trace(194, sorter0);
        return true;
    case E_SETCONFIG:
        setSorter();
        writeAt<uint32_t>(out, 8, event.configWord[0]);
        write(id);
        trace(195, sorter0);
        return true;
    case E_MTRRESPONSEBINARY:
        setSorter();
        write(id);
        trace(191, sorter0);
        return true;
    case E_NVMREADCOMPLETE:
        setSorter();
        write(id);
        return true;
    case RQ_E_FRONTIMAGE:
    case RQ_E_REARIMAGE:
    case RQ_E_FRONTCOLORIMAGE:
    case RQ_E_REARCOLORIMAGE:
        return postImageEvent(event, out);
    default:
        trace(ocxtrace::kEventRejected, id);
        return true;
    }
}

bool COcxComms::postImageEvent(const RqEvent& event, uint8_t* out) {
    auto& record = *reinterpret_cast<EventDocImageComplete*>(out);
    const uint16_t docId = readAt<uint16_t>(out, offsetof(EventDocImageComplete, docId));
    const uint32_t sorter = readAt<uint32_t>(out, offsetof(EventDocImageComplete, sorterId));
    writeAt<uint32_t>(out, 0, E_DOCIMAGECOMPLETE);

    DocumentImages images{};
    for (size_t i = 0; i < kRqGreyImages; ++i) images[kGreyTypes[i]] = {event.images.grey[i], event.images.greyBytes[i]};
    for (size_t i = 0; i < kRqColourImages; ++i)
        images[kColourTypes[i]] = {event.images.colour[i], event.images.colourBytes[i]};

    auto frontCountsZero = [&](bool withColour) {
        for (size_t i = 0; i < kRqFrontGreyImages; ++i)
            if (event.images.greyBytes[i] != 0) return false;
        if (withColour)
            for (size_t i = 0; i < kRqFrontColourImages; ++i)
                if (event.images.colourBytes[i] != 0) return false;
        return true;
    };

    bool ok = true;
    if (images_) {
        switch (event.id) {
        case RQ_E_FRONTIMAGE:
            images_->forgetDocument(docId);
            images_->setJpegOnly(jpegWithoutTiff_);
            ok = images_->queueGreyImages(record, images) && ok;
            ok = images_->queueColourImages(record, images) && ok;
            break;
        case RQ_E_REARIMAGE:
            if (frontCountsZero(true)) images_->forgetDocument(docId);
            ok = images_->queueGreyImages(record, images) && ok;
            ok = images_->queueColourImages(record, images) && ok;
            break;
        case RQ_E_FRONTCOLORIMAGE:
            images_->forgetDocument(docId);
            ok = images_->queueColourImages(record, images) && ok;
            break;
        default:  // RQ_E_REARCOLORIMAGE
            if (frontCountsZero(false)) images_->forgetDocument(docId);
            ok = images_->queueColourImages(record, images) && ok;
            break;
        }
    }
    if (!ok) {
        trace(ocxtrace::kImageCopyFailed, sorter, docId);
        return false;
    }
    if (event.id == RQ_E_FRONTIMAGE && snippetsEarly_) {
        uint8_t snippet[sizeof(EventDocImageSnippetComplete)] = {};
        writeAt<uint32_t>(snippet, 0, E_DOCIMAGESNIPPETCOMPLETE);
        writeAt<uint16_t>(snippet, offsetof(EventDocImageSnippetComplete, docId), docId);
        const ImageSlotRef& pair = record.pair[kSnippetPairIndex];
        // The snippet's pair gives the size first.
        writeAt<uint32_t>(snippet, offsetof(EventDocImageSnippetComplete, slot), pair.second);
        writeAt<uint32_t>(snippet, offsetof(EventDocImageSnippetComplete, size), pair.first);
        std::memcpy(snippet + offsetof(EventDocImageSnippetComplete, unused14), out + kSnippetRecordTailOffset,
                    kSnippetRecordTailWords * sizeof(uint32_t));
        writeEventToApp(snippet, sizeof snippet);
    }
    writeEventToApp(out, eventWriteSize(E_DOCIMAGECOMPLETE));
    trace(ocxtrace::kImageEventWritten, sorter, docId);
    if (event.images.release == 1) releaseImages(event, docId);
    return true;
}

void COcxComms::releaseImages(const RqEvent& event, uint16_t docId) {
    // The buffers belong to the controller's image threads, which allocate
    // them with new[] and lock them in memory; the event hands them over.
    RqEvent copy = event;
    auto address = [](void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
    auto freeOne = [](void*& p, uint32_t& bytes) {
        if (!p) return;
        platform::unlockMemory(p, bytes);
        delete[] static_cast<uint8_t*>(p);
        p = nullptr;
        bytes = 0;
    };
    RqImageBuffers& b = copy.images;
    const char* text = nullptr;
    size_t greyFrom = 0, greyTo = 0, colourTo = 0;
    switch (copy.id) {
    case RQ_E_FRONTIMAGE:
        trace(26, address(b.grey[0]), address(b.grey[1]), address(b.grey[2]));
        trace(27, address(b.colour[0]), address(b.colour[1]));
        text = "COcxComms: Deleted front image pointers on RQ_E_FRONTIMAGE event for docId = %d";
        greyTo = kRqFrontGreyImages;
        colourTo = kRqFrontColourImages;
        break;
    case RQ_E_REARIMAGE:
        trace(28, address(b.grey[0]), address(b.grey[1]), address(b.grey[2]));
        trace(29, address(b.grey[3]), address(b.grey[4]));
        trace(30, address(b.colour[0]), address(b.colour[1]), address(b.colour[2]));
        text = "COcxComms: Deleted front & rear image pointers on RQ_E_REARIMAGE event for docId = %d";
        greyTo = kRqGreyImages;
        colourTo = kRqColourImages;
        break;
    case RQ_E_FRONTCOLORIMAGE:
        trace(26, address(b.grey[0]), address(b.grey[1]), address(b.grey[2]));
        text = "COcxComms: Deleted front image pointers on RQ_E_FRONTCOLORIMAGE event for docId = %d";
        greyTo = kRqFrontGreyImages;
        break;
    default:
        trace(28, address(b.grey[0]), address(b.grey[1]), address(b.grey[2]));
        trace(29, address(b.grey[3]), address(b.grey[4]));
        trace(30, address(b.colour[0]), address(b.colour[1]), address(b.colour[2]));
        text = "COcxComms: Deleted front & rear image pointers on RQ_E_REARCOLORIMAGE event for docId = %d";
        greyFrom = kRqFrontGreyImages;
        greyTo = kRqGreyImages;
        colourTo = kRqColourImages;
        break;
    }
    for (size_t i = greyFrom; i < greyTo; ++i) freeOne(b.grey[i], b.greyBytes[i]);
    for (size_t i = 0; i < colourTo; ++i) freeOne(b.colour[i], b.colourBytes[i]);
    char line[128];
    std::snprintf(line, sizeof line, text, docId);
    traceText(line);
}

namespace {

// One ring of the report: the slots from the newest backwards; the slots the
// reader has taken follow the old-slots heading.
template <typename Describe>
void dumpRing(TraceDumpSink& sink, uint32_t write, uint32_t read, const char* name, const char* newHeading,
              const char* oldHeading, const uint8_t* slots, size_t slotSize, Describe describe) {
    char line[512];
    std::snprintf(line, sizeof line, "%s: Head=%d, Tail=%d\r\n", name, static_cast<int>(write),
                  static_cast<int>(read));
    sink.write(line);
    sink.write(newHeading);
    const uint32_t firstOld = (read + kRingSlots - 1) % kRingSlots;
    for (uint32_t step = 0; step < kRingSlots; ++step) {
        const uint32_t index = (write + kRingSlots - 1 - step) % kRingSlots;
        if (index == firstOld) sink.write(oldHeading);
        describe(line, sizeof line, static_cast<int>(index), slots + static_cast<size_t>(index) * slotSize);
        sink.write(line);
    }
}

void describeEvent(char* line, size_t size, int index, const uint8_t* slot) {
    const int id = recordId(slot);
    if (id == E_EXCEPTIONINPROGRESS) {
        const uint8_t* code = slot + offsetof(EventExceptionInProgress, exceptionCode);
        std::snprintf(line, size,
                      "   %2.2d: E_EXCEPTIONINPROGRESS event (%d), SorterId=%d, exceptionType=%d, "
                      "error=%xx,%xx,%xx,%xx,%xx\r\n",
                      index, id, static_cast<int>(readAt<uint32_t>(slot, 4)),
                      readAt<int32_t>(slot, offsetof(EventExceptionInProgress, exceptionType)), code[0], code[1],
                      code[2], code[3], code[4]);
        return;
    }
    const std::string name(eventName(id));
    if (name.empty())
        std::snprintf(line, size, "   %2.2d: UNKNOWN event (%d)\r\n", index, id);
    else
        std::snprintf(line, size, "   %2.2d: %s event (%d)\r\n", index, name.c_str(), id);
}

void describeMethod(char* line, size_t size, int index, const uint8_t* slot) {
    const int id = recordId(slot);
    if (id == M_PROCESSDOC) {
        std::snprintf(line, size, "   %2.2d: M_PROCESSDOC method (%d, p_ImgDIN=%xx), SorterId=%d\r\n", index, id,
                      static_cast<unsigned>(readAt<int32_t>(slot, offsetof(MethodProcessDoc, appDocDin))),
                      readAt<int32_t>(slot, offsetof(MethodProcessDoc, sorterId)));
        return;
    }
    const std::string name(methodName(id));
    if (name.empty())
        std::snprintf(line, size, "   %2.2d: UNKNOWN Method (%d)\r\n", index, id);
    else
        std::snprintf(line, size, "   %2.2d: %s method (%d)\r\n", index, name.c_str(), id);
}

}  // namespace

void COcxComms::dumpAppQueue(TraceDumpSink& sink) const {
    sink.write("\r\n\r\n>>>>>>>>>>>>>>>>>> APPLICATION OCX QUEUE <<<<<<<<<<<<<<<<<<<<<\r\n\r\n");
    ZqLinkBlock* block = link_.block();
    if (!block) {
        sink.write("Track/OCX shared memory not created yet.\r\n");
        return;
    }
    char path[kAppModulePathSize + 1] = {};
    std::memcpy(path, block->appModulePath, kAppModulePathSize);
    sink.write("Application Name=");
    sink.write(path);
    sink.write("\r\n");
    EventRingCopy events;
    if (link_.copyEventRing(events, kDumpEventRingWaitMs))
        dumpRing(sink, events.write, events.read, "App Events", "New Events that the app is yet to process:\r\n",
                 "Old Events that have been processed by the app:\r\n", events.slots.data(), kEventSlotSize,
                 describeEvent);
    else
        sink.write("App Events: not read, an event is waiting for room\r\n");
    EventRingCopy methods;
    if (link_.copyMethodRing(methods, kMethodRingLockWaitMs))
        dumpRing(sink, methods.write, methods.read, "App Methods", "New Methods that the cage is yet to process:\r\n",
                 "Old Methods that have been processed by the cage:\r\n", methods.slots.data(), kMethodSlotSize,
                 describeMethod);
    else
        sink.write("App Methods: not read, a method is being written\r\n");
    const uint32_t flags = link_.statusFlags();
    sink.write("\r\nHopper Empty property value = ");
    sink.write((flags & kStatusHopperEmpty) ? "TRUE" : "FALSE");
    sink.write("\r\n");
    sink.write("\r\nID Card Empty property value = ");
    sink.write((flags & kStatusIdCardPresent) ? "FALSE" : "TRUE");
    sink.write("\r\n");
}

}  // namespace kvmgr
