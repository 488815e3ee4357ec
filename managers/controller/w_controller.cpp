/*
 * Takes method records from the shell, keeps one exception at a time, works out how long to wait
 * for documents still in flight, and clears the document list when an exception is reported. A
 * posted method becomes a queued copy plus a semaphore count, and the two are kept paired so that
 * one wake-up matches one copy. SetException stores the exception and signals its semaphore;
 * ReportExceptionInProgress then tells the peers and ends by flushing the documents. The settle
 * time functions read the stored exception and the same document list. The exception fields and
 * the list each have their own lock, and the event sending of a flush runs after the list lock is
 * released.
 */
#include "managers/controller/w_controller.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "interface/link/link_ids.h"
#include "managers/controller/buf_que_mgr.h"
#include "managers/controller/flow_queue_plan.h"
#include "managers/controller/inter_thread_semaphores.h"
#include "managers/controller/usb/wire.h"
#include "managers/imaging/image_memory.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/timing.h"

namespace kvmgr {

using namespace requested;

namespace {

constexpr int kTraceExceptionInProgress = 61;
constexpr int kTraceLedState = 45;
// The limit is 1,048,576 bytes and is tested after a line is written, so the log can pass it by
// part of one entry before it is moved aside.
constexpr uint32_t kMgrErrorLogLimit = 0x100000;
constexpr uint32_t kEventExceptionInProgress = 14;
constexpr uint32_t kEventExceptionComplete = 15;
constexpr std::size_t kTextBytes = 1024;

// What postMethod keeps of each accepted method: the bytes of its copy (0:
// only the semaphore).
std::size_t methodCopyBytes(int id) {
    // The size depends on the method alone, not on what the caller passed. Methods that fall to
    // the default carry no data to the state machine beyond the fact that they were posted.
    switch (id) {
    case zqlink::M_READYTOPROCESS:
    case zqlink::M_IDLE:
    case zqlink::M_STARTFLOW:
    case zqlink::M_PROCESSDOC:
    case zqlink::M_MTRENTER:
    case zqlink::M_MTREXIT:
    case zqlink::M_PLAYSOUND:
    case zqlink::M_SETLED:
    case zqlink::M_CHANGEPOCKET:
    case zqlink::M_MTRCOMMANDBINARY:
    case zqlink::M_READNVMBLOCK:
    case zqlink::M_WRITENVMBLOCK:
        return zqlink::methodRecordSize(id);
    case zqlink::M_RECEIPTPRINT:
        return sizeof(ReceiptPrintRequest);
    default:
        return 0;
    }
}

// This gate also protects the array indexing in postMethod, which uses id - 1. Id 0, which a null
// or short record yields, is refused here, and the highest accepted id is 50. A method added here
// that carries data also needs a case in methodCopyBytes.
bool methodAccepted(int id) {
    switch (id) {
    case 1: case 2: case 3: case 4: case 9: case 10: case 11: case 13: case 14: case 15:
    case 18: case 19: case 25: case 26: case 29: case 31: case 32: case 37: case 46: case 47:
    case 48: case 49: case 50:
        return true;
    default:
        return false;
    }
}

}  // namespace

CWController::CWController(ControllerContext context)
    : context_(std::move(context)),
      peers_(context_.peers ? context_.peers : &silentPeers_),
      connection_(context_.connection ? context_.connection : &attachedConnection_) {
    m_Statistics.setTrace(context_.trace);
    // A failed creation is not reported here; it shows up as an invalid handle that
    // namedObjectsOpen finds.
    for (int i = 0; i < kControllerObjectCount; ++i) {
        const ControllerObjectInfo& info = kControllerObjects[static_cast<std::size_t>(i)];
        objects_[static_cast<std::size_t>(i)] =
            info.isEvent ? platform::createEvent(false, false, info.name)
                         : platform::createSemaphore(0, kControllerSemaphoreMaximum, info.name);
    }
}

CWController::~CWController() { closeEvents(); }

// Creation carries on after a failure, so every semaphore has been attempted when false is
// returned. This has to run before postMethod can release a method semaphore.
bool CWController::createMethodSemaphores() {
    bool ok = true;
    semException_ = platform::createSemaphore(0, kExceptionSemaphoreMaximum);
    ok = ok && semException_.valid();
    for (platform::Handle& semaphore : methodSemaphores_) {
        semaphore = platform::createSemaphore(0, kMethodSemaphoreMaximum);
        ok = ok && semaphore.valid();
    }
    return ok;
}

// The connected flag drops before the handles go. The method semaphores and the exception
// semaphore are not touched here.
void CWController::closeEvents() {
    m_bConnected = 0;
    for (platform::Handle& handle : objects_) handle.close();
}

bool CWController::namedObjectsOpen() const {
    for (const platform::Handle& handle : objects_)
        if (!handle.valid()) return false;
    return true;
}

// Text beyond 1023 characters is cut off, since vsnprintf keeps the last of the 1024 bytes for the
// terminator.
void CWController::traceText(const char* format, ...) const {
    if (context_.trace == nullptr) return;
    char text[kTextBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    context_.trace->TraceText(text, kFreeTextTrace);
}

void CWController::traceEvent(int id, uint32_t d1, uint32_t d2, uint32_t d3) const {
    if (context_.trace != nullptr) context_.trace->TraceEvent(id, d1, d2, d3);
}

void CWController::sleep(uint32_t ms) const {
    if (context_.sleep)
        context_.sleep(ms);
    else
        platform::sleepMs(ms);
}

// An injected sleep receives the full time and is responsible for any early return; without one
// the pause can end at shutdown, unlike the one in sleep.
void CWController::sleepUnlessShutdown(uint32_t ms) const {
    if (context_.sleep)
        context_.sleep(ms);
    else
        pauseUntilShutdown(ms);
}

// The structure is cleared first, so without a settings callback the caller reads zeros rather
// than indeterminate memory. Clearing by memset means ApplicationSettings has to remain a plain
// structure without members such as strings or vectors.
void CWController::snapshot(ApplicationSettings& settings) const {
    std::memset(&settings, 0, sizeof settings);
    if (context_.snapshotSettings) context_.snapshotSettings(settings);
}

std::string CWController::deviceIni() const { return context_.writeRoot + "\\BIN\\Device.ini"; }

std::string CWController::binFile(const char* name) const {
    return runtimeRoot(context_.writeRoot) + "bin\\" + name;
}

// ---- Posting methods -----------------------------------------------------------

PostResult CWController::postMethod(const void* record, std::size_t length) {
    // The id is the first four bytes of every record. It is copied out rather than read through a
    // cast, so the record needs no particular alignment.
    uint32_t id = 0;
    if (record != nullptr && length >= sizeof id) std::memcpy(&id, record, sizeof id);
    if (!methodAccepted(static_cast<int>(id))) {
        traceText("WCTRL: W #%d: Invalid method %d", static_cast<int>(m_SorterId),
                  static_cast<int>(id));
        return PostResult::Invalid;
    }
    const int methodId = static_cast<int>(id);
    // Method ids count from 1 and the arrays from 0, so method 1 uses slot 0 and method 50 uses
    // slot 49.
    const std::size_t index = static_cast<std::size_t>(methodId - 1);
    const std::size_t bytes = methodCopyBytes(methodId);

    // The lock covers both the queueing and the release. A thread woken by the release waits in
    // takeMethodCopy until the post is finished, and the pop_back on refusal is certain to remove
    // this post's copy and not one from another thread.
    std::lock_guard<std::mutex> lock(copiesLock_);
    if (bytes != 0) {
        std::vector<uint8_t> copy(bytes, 0);
        // A record shorter than its method's size is padded with zeros, and a longer one is cut to
        // that size.
        std::memcpy(copy.data(), record, std::min(bytes, length));
        // The block index is normalised in the stored copy, leaving the caller's record unchanged.
        // All ones and the application block index pass through whole; any other value is reduced
        // to the bits of kNvmBlockIndexMask.
        if (methodId == zqlink::M_READNVMBLOCK || methodId == zqlink::M_WRITENVMBLOCK) {
            uint32_t block = wire::loadLe32(copy.data() + offsetof(zqlink::MethodNvmBlock, blockIndex));
            if (block != 0xFFFFFFFFu && block != kNvmAppBlockIndex) block &= kNvmBlockIndexMask;
            wire::storeLe32(copy.data() + offsetof(zqlink::MethodNvmBlock, blockIndex), block);
        }
        copies_[index].push_back(std::move(copy));
    }
    int32_t previous = 0;
    if (!platform::releaseSemaphore(methodSemaphores_[index], 1, &previous)) {
        // The copy of a post the state machine will never be woken for is
        // dropped again, so the copies stay paired with the counts.
        if (bytes != 0) copies_[index].pop_back();
        traceText("WCTRL: W #%d: Method %d refused, %d already pending",
                  static_cast<int>(m_SorterId), methodId, kMethodSemaphoreMaximum);
        return PostResult::Refused;
    }
    return PostResult::Posted;
}

// Copies come out in the order they were posted, so the caller should take one for each semaphore
// count it consumes. An empty vector means an id out of range, a method that keeps no copy, or
// nothing queued.
std::vector<uint8_t> CWController::takeMethodCopy(int methodId) {
    if (methodId < 1 || methodId > kMethodCount) return {};
    std::lock_guard<std::mutex> lock(copiesLock_);
    auto& queue = copies_[static_cast<std::size_t>(methodId - 1)];
    if (queue.empty()) return {};
    std::vector<uint8_t> copy = std::move(queue.front());
    queue.pop_front();
    // The NVM methods also leave their record in a member that outlives the returned vector. The
    // smaller of the two sizes is copied, and the next take of the same method overwrites it.
    if (methodId == zqlink::M_READNVMBLOCK)
        std::memcpy(m_NvmReadCopy.data(), copy.data(), std::min(copy.size(), m_NvmReadCopy.size()));
    if (methodId == zqlink::M_WRITENVMBLOCK)
        std::memcpy(m_NvmWriteCopy.data(), copy.data(), std::min(copy.size(), m_NvmWriteCopy.size()));
    return copy;
}

std::size_t CWController::pendingCopies(int methodId) const {
    if (methodId < 1 || methodId > kMethodCount) return 0;
    std::lock_guard<std::mutex> lock(copiesLock_);
    return copies_[static_cast<std::size_t>(methodId - 1)].size();
}

// While states are being replayed, events are dropped except for the completion of an exception,
// id 15. A record too short to hold an id counts as id 0, so it is dropped during a replay and
// forwarded otherwise.
void CWController::sendEvent(const void* record, std::size_t size) {
    uint32_t id = 0;
    if (size >= sizeof id) std::memcpy(&id, record, sizeof id);
    if (ReplayingStates.load() != 0 && id != kEventExceptionComplete) return;
    peers().postEventToApp(record, size);
}

// ---- Exceptions -----------------------------------------------------------------

bool CWController::SetException(uint32_t code, uint32_t device, uint32_t type, bool storage) {
    // The first exception normally wins and later ones are traced and tossed. True is returned
    // just for the one that fills the empty slot; false covers both a tossed exception and one
    // that overwrote the stored one, so it does not mean the new code was ignored.
    std::lock_guard<platform::CriticalSection> lock(ExceptionLock);
    // A storage exception carries the document's identification number as its
    // type: whatever that number is, it is arbitrated as an ordinary exception.
    const bool storedJam = Exception_ != 0 && ExceptionType_ == kAppExceptionJam && !exceptionIsStorage_;
    // This test must come before the overwrite rule below: a double document reported with the jam
    // type would otherwise replace the jam already stored.
    if (code == kExcDoubleDocument && storedJam) {
        traceText("SetException: Jam Exception exists. Keeping original exception: Exception=0x%x "
                  "ExceptionType=%d, ExceptionDevice=%xx",
                  Exception_, ExceptionType_, ExceptionDevice_);
        traceText("SetException: Tossing new Double Doc exception: Tossed Exception=0x%x "
                  "ExceptionType=%d, ExceptionDevice=%xx",
                  code, type, device);
        return false;
    }
    // A non-zero Exception_ is what marks the slot as taken, so callers need to pass a code other
    // than 0.
    if (Exception_ == 0) {
        traceText("SetException: New exception: Exception=0x%x ExceptionType=%d, "
                  "ExceptionDevice=%xx",
                  code, type, device);
        ExceptionType_ = type;
        ExceptionDevice_ = device;
        Exception_ = code;
        exceptionIsStorage_ = storage;
        // The semaphore is signalled once per filled slot. The three fields are set before it, and
        // the lock is still held, so a woken thread that calls GetException sees the complete set.
        platform::releaseSemaphore(semException_);
        return true;
    }
    // A real jam and the two detach codes outrank what is stored. They replace it without a second
    // release, because the signal for the first exception already stands for this slot and
    // GetException will deliver the newer values. A storage exception whose type number happens to
    // equal the jam type does not qualify.
    if ((type == kAppExceptionJam && !storage) || code == kExcTrackDetached || code == kExcBoardDetached) {
        traceText("SetException: Overwriting. Original exception: Exception=0x%x "
                  "ExceptionType=%d, ExceptionDevice=%xx",
                  Exception_, ExceptionType_, ExceptionDevice_);
        traceText("SetException: New exception: Exception=0x%x ExceptionType=%d, "
                  "ExceptionDevice=%xx",
                  code, type, device);
        ExceptionType_ = type;
        ExceptionDevice_ = device;
        Exception_ = code;
        exceptionIsStorage_ = false;
        return false;
    }
    traceText("SetException: Exception exists. Keeping original exception: Exception=0x%x "
              "ExceptionType=%d, ExceptionDevice=%xx",
              Exception_, ExceptionType_, ExceptionDevice_);
    traceText("SetException: Tossing new exception: Tossed Exception=0x%x ExceptionType=%d, "
              "ExceptionDevice=%xx",
              code, type, device);
    return false;
}

// All three values are read under one lock, so an overwrite cannot mix the type of one exception
// with the code of another.
void CWController::GetException(uint32_t& type, uint32_t& device, uint32_t& code) const {
    std::lock_guard<platform::CriticalSection> lock(ExceptionLock);
    type = ExceptionType_;
    device = ExceptionDevice_;
    code = Exception_;
}

// This frees the slot for the next SetException. It does not take back a semaphore count that
// nobody has waited for yet.
void CWController::ClearException() {
    std::lock_guard<platform::CriticalSection> lock(ExceptionLock);
    ExceptionType_ = ExceptionDevice_ = Exception_ = 0;
    exceptionIsStorage_ = false;
}

// The first pending state is kept and a track disconnect replaces it. During a replay, any state
// other than the two disconnect states is turned into ST_TC_TRACK_CONNECTED, even over a state
// already pending.
void CWController::SetPendingState(uint32_t state) {
    if (m_PendingState == 0 || state == ST_TC_TRACK_DISCONNECTED) m_PendingState = state;
    if (ReplayingStates.load() != 0 && state != ST_TC_TRACK_DISCONNECTED &&
        state != ST_TC_WAIT_TRK_DISCONNECTED)
        m_PendingState = ST_TC_TRACK_CONNECTED;
}

// A result code that cannot be mapped is traced but still raised as an exception, with whatever
// code the mapping returned.
void CWController::BuildExceptionCode(uint32_t secondary, uint32_t exceptionType) {
    const ApplicationException e = exceptionFromTcResult(exceptionType, secondary);
    switch (e.trace) {
    case ExceptionTraceKind::ReservedSecondary:
        traceText("%s", kReservedSecondaryText.data());
        break;
    case ExceptionTraceKind::UnknownSecondary:
        traceText("BuildExceptionCode: Unknown secondary type=%d for typeError=%d",
                  static_cast<int>(secondary), static_cast<int>(exceptionType));
        break;
    case ExceptionTraceKind::UnknownType:
        traceText("BuildExceptionCode: Unknown error type=%d", static_cast<int>(exceptionType));
        break;
    case ExceptionTraceKind::None:
        break;
    }
    // The flag is set whether or not SetException keeps this exception, since an earlier one may
    // hold the slot.
    m_bExceptionPending = 1;
    SetException(e.code, e.device, e.type);
}

// The order here is lights, statistics, the exception event, the peers' flags, and the flush. The
// application therefore gets the exception before the completion events of the documents it cost.
void CWController::ReportExceptionInProgress(uint32_t type, uint32_t device, uint32_t code) {
    traceEvent(kTraceExceptionInProgress, m_SorterId);
    if (code != kExcHopperEmpty && code != kExcHopperEmptyIdCard && code != kExcNoLedChange) {
        // When the exception pattern is already lit, the state is traced again without another
        // transaction to the track.
        if (m_LedPattern == kLedsException) {
            traceEvent(kTraceLedState, m_SorterId, kLedsException);
        } else {
            const TcResult r = transact(
                TcId::TC_SET_USER_LEDS,
                [&](uint8_t* item, std::size_t) {
                    // The pattern goes into bytes 4 to 7 of the item and the user LED byte follows
                    // at offset 8.
                    wire::storeLe32(item + 4, kLedsException);
                    item[8] = m_UserLeds;
                },
                {});
            if (r.result != 0) reportFailure("WController: ", "SetUserLEDs", r, false);
            // Result 2 leaves m_LedPattern as it was, so the next exception tries the lights
            // again. Other failures are reported, yet the pattern counts as set and is not resent.
            if (r.result != 2) {
                m_LedPattern = kLedsException;
                traceEvent(kTraceLedState, m_SorterId, kLedsException);
            }
        }
    }
    CountExceptionStatistics(code);

    zqlink::EventExceptionInProgress event{};
    event.id = kEventExceptionInProgress;
    event.sorterId = m_SorterId;
    event.exceptionType = static_cast<int32_t>(type);
    event.exceptionDevice = static_cast<int32_t>(device);
    const ExceptionBytes bytes = exceptionBytes(code);
    std::memcpy(event.exceptionCode, bytes.data(), bytes.size());
    traceText("WCONTROL: FROM W #%d: RQ_E_EXCEPTIONINPROGRESS ErrCode=%2.2x %2.2x %2.2x %2.2x "
              "%2.2x, ExceptionType=%d, ExceptionDevice=%xx",
              static_cast<int>(m_SorterId), bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
              static_cast<int>(type), device);
    if (m_bReceiptActive != 0) {
        // The receipt requester learns the exception instead of the
        // application; the receipt print ends with the exception's completion.
        answerReceipt(code);
        platform::debugPrintf("Print Scanner response sent exception %x\n", code);
    } else {
        peers().SendEventToApp(&event, sizeof event);
    }
    peers().changeException(m_SorterId, bytes);
    peers().changeWriteToErrorLog();
    // The exception handler switch takes precedence when both are on. Both raise the processing
    // flag, but the codeline flag is 1 for the first and 0 for the second; with neither switch the
    // flags are left alone.
    if (context_.switches.EnableExceptionHandler == 1) {
        peers().changeCodelineFlag(1);
        peers().changeProcessingExceptionFlag(1);
    } else if (context_.switches.EnableHexwicks == 1) {
        peers().changeCodelineFlag(0);
        peers().changeProcessingExceptionFlag(1);
    }
    FlushDocumentList();
    m_SorterState = SORTER_READY;
    peers().changeState(SORTER_READY);
}

// An empty hopper is ordinary operation and gets no entry. If the file cannot be opened the entry
// is dropped without an error to the caller.
void CWController::WriteMgrErrorLog(const ExceptionBytes& bytes) {
    const uint32_t code = exceptionCodeFromBytes(bytes);
    if (code == kExcHopperEmpty || code == kExcHopperEmptyIdCard) return;
    std::lock_guard<platform::CriticalSection> lock(ErrorLogLock);
    const std::string path = platform::resolvePath(binFile("MgrError.log"));
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr) return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::fprintf(file, "%04d/%02d/%02d @ %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::fprintf(file, "Erc=");
    for (uint8_t b : bytes) std::fprintf(file, "%2.2x ", b);
    std::fprintf(file, ",, Life Doc Count= %d, ", static_cast<int>(m_Statistics.lifetimeDocuments()));
    // The serial number field may fill its array with no terminator, so its length is bounded
    // before it becomes a string.
    std::fprintf(file, "SerialNumber=%s\n",
                 std::string(m_SerialNumber, ::strnlen(m_SerialNumber, sizeof m_SerialNumber)).c_str());
    // After an append the position is the size of the whole file. It has to be read before fclose,
    // and the file is closed before it is copied and removed.
    const long position = std::ftell(file);
    std::fclose(file);
    if (position > static_cast<long>(kMgrErrorLogLimit)) {
        std::error_code ec;
        // One older log is kept: each move overwrites the previous MgrError2.log. File system
        // errors go into ec, so they do not throw out of the exception handling.
        const std::string older = platform::resolvePath(binFile("MgrError2.log"));
        std::filesystem::copy_file(path, older, std::filesystem::copy_options::overwrite_existing, ec);
        std::filesystem::remove(path, ec);
    }
}

bool CWController::AllocImageBuffer(std::unique_ptr<uint8_t[]>& buffer, std::size_t size) {
    // The leading qualification selects the namespace function; an unqualified name would find
    // this member and recurse.
    return ::kvmgr::AllocImageBuffer(buffer, size);
}

// ---- Settle times ---------------------------------------------------------------

SettleTimes readSettleTimes(const std::string& ini) {
    SettleTimes t;
    // Each field's initial value is passed to getInt as the default, so a new setting needs its
    // default in SettleTimes and one line here.
    const auto read = [&](const char* key, uint32_t& value) {
        value = static_cast<uint32_t>(platform::ini::getInt("Track", key, static_cast<int32_t>(value), ini));
    };
    read("NoOutstandingDocsSettle", t.NoOutstandingDocsSettle);
    read("OutstandingDocsBaseSettle", t.OutstandingDocsBaseSettle);
    read("StoppedDocBaseSettle", t.StoppedDocBaseSettle);
    read("JamBaseSettle", t.JamBaseSettle);
    read("ExceptionDefaultBaseSettle", t.ExceptionDefaultBaseSettle);
    read("CodelineIncrementalSettle", t.CodelineIncrementalSettle);
    read("RawImageIncrementalSettle", t.RawImageIncrementalSettle);
    read("ProcessedImageIncrementalSettle", t.ProcessedImageIncrementalSettle);
    read("ProcessedHiResImageIncrementalSettle", t.ProcessedHiResImageIncrementalSettle);
    return t;
}

// The wait grows with what is outstanding. An empty list gives the short fixed time, a pending
// state gives the exception time alone, and otherwise the base for outstanding documents is added
// on top of the exception time.
uint32_t CWController::GetTrackSettleTime() {
    std::size_t count;
    {
        // The count is taken in its own scope because GetExceptionSettleTime acquires the same
        // lock later on.
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        count = m_DocumentList.size();
    }
    if (count == 0) return readSettleTimes(deviceIni()).NoOutstandingDocsSettle;
    if (m_PendingState != 0) return GetExceptionSettleTime();
    return readSettleTimes(deviceIni()).OutstandingDocsBaseSettle + GetExceptionSettleTime();
}

// The exception code picks a base time and decides which data is still expected from documents
// caught in the exception. The document list is then walked, and each missing item adds its
// increment to the base.
uint32_t CWController::GetExceptionSettleTime() {
    const SettleTimes t = readSettleTimes(deviceIni());
    uint32_t type, device, code;
    GetException(type, device, code);
    uint32_t base;
    // These three flags matter just for records marked inException. Documents not caught in the
    // exception are counted for all groups whatever the code.
    bool codeLines = true, front = true, rear = true;
    switch (code) {
    case 0x800001: case 0x800002: case 0x800003: case 0x830000: case 0x8605FF: case 0x960000:
    case 0x970000:
        base = t.StoppedDocBaseSettle;
        rear = false;
        break;
    case 0x800343: case 0x800344:
        base = t.JamBaseSettle;
        codeLines = front = rear = false;
        break;
    case 0x800352: case 0x800353:
        base = t.JamBaseSettle;
        front = rear = false;
        break;
    case 0x800345: case 0x800354: case 0x800355: case 0x800356: case 0x800357:
        base = t.JamBaseSettle;
        rear = false;
        break;
    case 0x800358: case 0x800359:
        base = t.JamBaseSettle;
        break;
    default:
        // Codes not listed above, including 0 for no exception, get a flat time and the document
        // list is not examined.
        return t.ExceptionDefaultBaseSettle;
    }

    auto settings = std::make_unique<ApplicationSettings>();
    snapshot(*settings);
    const auto type_ = [&](int i) { return settings->images[i].compressionType; };
    // One flag serves both sides: a rear type of 7 or 8 also makes front image 1 count as large,
    // and below it makes rear image 1 large too.
    const bool largeFront = type_(kFrontImage1) == 7 || type_(kFrontImage1) == 8 ||
                            type_(kFrontImage2) == 8 || type_(kRearImage1) == 7 ||
                            type_(kRearImage1) == 8 || type_(kRearImage2) == 8;
    const bool largeRear1 = type_(kRearImage1) == 5;
    // Type 5 on rear image 2 counts as large just when rear image 1 does not have that type.
    const bool largeRear2 = !largeRear1 && type_(kRearImage2) == 5;
    const uint32_t requested = m_RequestedDevices.load();

    uint32_t codeLineItems = 0, rawItems = 0, normalItems = 0, largeItems = 0;
    {
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        for (const TrackDocumentRecord& r : m_DocumentList) {
            if (r.docCompleteSent) continue;
            const int id = r.docId;
            // The group is skipped when the document is in the exception and the code rules the
            // data out; the same pattern guards the front and rear groups.
            if (!(r.inException && !codeLines)) {
                if (!r.micrDone) {
                    ++codeLineItems;
                    traceText("Exception Time: DocID %d waiting for MICR", id);
                }
                if (!r.doubleDocDone) {
                    ++codeLineItems;
                    traceText("Exception Time: DocID %d waiting for DblDoc", id);
                }
            }
            if (!(r.inException && !front)) {
                bool missing = false;
                // An item counts when it was requested and has not arrived. Passing counted as
                // false still marks the document as missing front data, which adds a raw image
                // increment, but adds no processed image increment.
                const auto want = [&](uint32_t bit, bool present, bool large, const char* what,
                                      bool counted = true) {
                    if ((requested & bit) == 0 || present) return;
                    missing = true;
                    if (counted) ++(large ? largeItems : normalItems);
                    traceText(what, id);
                };
                want(kOcrReader, r.ocrDone, false, "Exception Time: DocID %d waiting for OCR");
                // Front image 1 is written out instead of going through want because its trace
                // text takes a second argument for the size.
                if ((requested & kFront1) != 0 && !r.images[kImgFront1].present) {
                    missing = true;
                    ++(largeFront ? largeItems : normalItems);
                    traceText("Exception Time: DocID %d waiting for %sFront Image 1", id,
                              largeFront ? "Large " : "");
                }
                want(kFront2, r.images[kImgFront2].present, false,
                     "Exception Time: DocID %d waiting for Front Image 2");
                want(kFront3, r.images[kImgFront3].present, true,
                     "Exception Time: DocID %d waiting for Large Front Image 3");
                want(kFront1Alt, r.images[kImgFront1Alt].present, false,
                     "Exception Time: DocID %d waiting for Front Image 1 Alt");
                want(kFront2Alt, r.images[kImgFront2Alt].present, false,
                     "Exception Time: DocID %d waiting for Front Image 2 Alt");
                want(kFrontGreyBmp, r.images[kImgFrontBmp].present, false,
                     "Exception Time: DocID %d waiting for Front BMP Image 1");
                want(kFrontUvGreyBmp, r.images[kImgFrontUvBmp].present, false,
                     "Exception Time: DocID %d waiting for Front BMP Image 2", false);
                // The raw increment is added once per side of a document, however many images of
                // that side are missing. Outstanding OCR counts towards the front side here.
                if (missing) ++rawItems;
            }
            // A soft jam ends the walk after this document's front, so neither its rear images nor
            // any document behind it adds time.
            if (r.softJam) break;
            if (!(r.inException && !rear)) {
                bool missing = false;
                const bool large1 = largeFront || largeRear1;
                if ((requested & kRear1) != 0 && !r.images[kImgRear1].present) {
                    missing = true;
                    ++(large1 ? largeItems : normalItems);
                    traceText("Exception Time: DocID %d waiting for %sRear Image 1", id,
                              large1 ? "Large " : "");
                }
                if ((requested & kRear2) != 0 && !r.images[kImgRear2].present) {
                    missing = true;
                    ++(largeRear2 ? largeItems : normalItems);
                    traceText("Exception Time: DocID %d waiting for %sRear Image 2", id,
                              largeRear2 ? "Large " : "");
                }
                if ((requested & kRear1Alt) != 0 && !r.images[kImgRear1Alt].present) {
                    missing = true;
                    ++normalItems;
                    traceText("Exception Time: DocID %d waiting for Rear Image 1 Alt", id);
                }
                if ((requested & kRear2Alt) != 0 && !r.images[kImgRear2Alt].present) {
                    missing = true;
                    ++normalItems;
                    traceText("Exception Time: DocID %d waiting for Rear Image 2 Alt", id);
                }
                // A missing rear BMP adds to the raw count alone, with no processed image
                // increment.
                if ((requested & kRearGreyBmp) != 0 && !r.images[kImgRearBmp].present) {
                    missing = true;
                    traceText("Exception Time: DocID %d waiting for Rear BMP Image 1", id);
                }
                if (missing) ++rawItems;
            }
            // The first document in the exception is the last one counted; records behind it in
            // the list add no time.
            if (r.inException) break;
        }
    }
    // Take code 0x800358 and one document lacking MICR, front image 1 and rear image 1, both of
    // normal size. That gives 1 codeline item, 2 raw items and 2 processed items. With increments
    // of 10, 20 and 30 the total is base + 10 + 40 + 60, or base + 110.
    uint32_t total = base;
    const auto add = [&](uint32_t count, uint32_t each, const char* text) {
        if (count == 0) return;
        total += count * each;
        traceText(text, static_cast<int>(count), static_cast<int>(count * each));
    };
    add(codeLineItems, t.CodelineIncrementalSettle,
        "Exception Time: Micr/DblDoc Count = %d, Increment time by %d");
    add(rawItems, t.RawImageIncrementalSettle,
        "Exception Time: Raw Image Count = %d, Increment time by %d");
    add(normalItems, t.ProcessedImageIncrementalSettle,
        "Exception Time: Processed Image Count = %d, Increment time by %d");
    add(largeItems, t.ProcessedHiResImageIncrementalSettle,
        "Exception Time: Processed Large Image Count = %d, Increment time by %d");
    return total;
}

// ---- Documents ------------------------------------------------------------------

void CWController::addDocument(const TrackDocumentRecord& record) {
    std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
    m_DocumentList.push_back(record);
}

std::size_t CWController::documentCount() const {
    std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
    return m_DocumentList.size();
}

// The result is a copy, so it stays valid after the lock is released or the list is flushed, but
// changes made to it do not reach the list.
std::optional<TrackDocumentRecord> CWController::findDocument(uint16_t docId) const {
    std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
    for (const TrackDocumentRecord& record : m_DocumentList)
        if (record.docId == docId) return record;
    return std::nullopt;
}

void CWController::RememberProcessedDocument(const TrackDocumentRecord& record) {
    // The processed documents form a ring of kMaxDocId slots, where the newest record replaces the
    // oldest once all are filled.
    TrackDocumentRecord& slot = m_ProcessedDocs[processedNext_];
    slot = record;
    // The dump shows sizes, never the image bytes.
    for (RecordImageSlot& image : slot.images) {
        image.data.clear();
        // clear alone would keep the capacity, and the ring would hold on to image-sized buffers
        // for every slot.
        image.data.shrink_to_fit();
    }
    processedNext_ = static_cast<uint16_t>((processedNext_ + 1) % kMaxDocId);
    // Returning to slot 0 means every slot has been written once. From then on processedNext_
    // points at the oldest record instead of marking the end of the filled part.
    if (processedNext_ == 0) processedWrapped_ = true;
}

std::vector<TrackDocumentRecord> CWController::processedDocuments() const {
    std::vector<TrackDocumentRecord> out;
    // Records are returned oldest first. In a ring of 5 slots that has wrapped, with the next slot
    // at 2, the order is 2, 3, 4, 0, 1.
    if (processedWrapped_) {
        for (uint32_t i = 0; i < kMaxDocId; ++i)
            out.push_back(m_ProcessedDocs[(processedNext_ + i) % kMaxDocId]);
    } else {
        for (uint32_t i = 0; i < processedNext_; ++i) out.push_back(m_ProcessedDocs[i]);
    }
    return out;
}

// Works in two phases: under the list lock it settles each record and collects events, then it
// sends them with that lock released, so a receiver may use the document list while handling an
// event.
void CWController::FlushDocumentList() {
    // The record is held by value, since the list is cleared before sending. Each event also keeps
    // the status as it stood when built, so later changes to the record do not show in earlier
    // events.
    struct Built {
        FlushEventKind kind;
        TrackDocumentRecord record;
    };
    // Every built event is sent, however many records the flush finds.
    std::vector<Built> events;
    // FlushLock is held through the sending, which keeps the events of two flushes from
    // interleaving. It is taken before DocumentListLock, and other code that needs both must keep
    // that order.
    std::lock_guard<platform::CriticalSection> flush(FlushLock);
    {
        std::lock_guard<platform::CriticalSection> lock(DocumentListLock);
        const uint32_t requested = m_RequestedDevices.load();
        const bool hadDocuments = !m_DocumentList.empty();
        for (TrackDocumentRecord& r : m_DocumentList) {
            r.inException = true;
            if (r.readCompleteSent && !r.processDocReceived && !r.autoOutsorted && !r.receiptDocFed) {
                // The application was shown the document and has not answered
                // yet: it learns that the document was deleted, rather than
                // waiting for it for ever. Its answer, when it comes, names a
                // document no longer in the list and is dropped.
                r.docCompleteStatus |= kDocDeleted;
                m_Statistics.AddCount(kAddDocuments, 1);
                events.push_back({FlushEventKind::ProcessDocComplete, r});
                RememberProcessedDocument(r);
                CountIncompleteDocument(r.docCompleteStatus);
                continue;
            }
            // Records that were never answered and do not meet the case above, and those outsorted
            // automatically, leave the list without an event or a deleted count.
            if (!r.processDocReceived || r.autoOutsorted) continue;
            // With both sides requested and neither reported, a document yields three events in
            // order: front, rear, then process complete. The first two carry the incomplete bit,
            // and the third adds the deleted bit. The sent flags stop a side that was already
            // reported from being reported twice.
            if ((requested & (kFront1 | kFront2 | kFront3 | kFrontGreyBmp | kFrontUvGreyBmp)) != 0 &&
                !r.frontImageEventSent) {
                // With no rear image requested, the front event closes the rear side as well;
                // otherwise the record notes that this event covers the front alone.
                if ((requested & (kRear1 | kRear2 | kRearGreyBmp)) == 0)
                    r.rearImageEventSent = true;
                else
                    r.frontImageOnly = true;
                r.frontImageEventSent = true;
                r.docCompleteStatus |= kDocImageIncomplete;
                events.push_back({FlushEventKind::FrontImageComplete, r});
            }
            if ((requested & (kRear1 | kRear2 | kRearGreyBmp)) != 0 && !r.rearImageEventSent) {
                r.rearImageEventSent = true;
                r.docCompleteStatus |= kDocImageIncomplete;
                events.push_back({FlushEventKind::RearImageComplete, r});
            }
            r.docCompleteStatus |= kDocDeleted;
            m_Statistics.AddCount(kAddDocuments, 1);
            events.push_back({FlushEventKind::ProcessDocComplete, r});
            RememberProcessedDocument(r);
            CountIncompleteDocument(r.docCompleteStatus);
        }
        // The endorser sequence goes back to the last number read, so numbers given to flushed
        // documents can be used again. An empty list leaves it alone, as do machine types 2, 3 and
        // 4.
        if (hadDocuments && m_MachineType != 2 && m_MachineType != 3 && m_MachineType != 4)
            m_EndorserSequenceNumber = m_LastReadSequenceNumber;
        m_DocumentList.clear();
        if (context_.queues != nullptr) drainPolledImageQueues();
    }
    // During a receipt print the events are discarded, matching ReportExceptionInProgress, which
    // answers the receipt requester instead of the application. The statistics and the processed
    // ring have been updated by then all the same.
    if (m_bReceiptActive == 0)
        for (const Built& built : events) peers().SendFlushEvent(built.kind, built.record);
}

}  // namespace kvmgr
