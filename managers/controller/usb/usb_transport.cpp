// The USB transport over the kit `kvdriver`, loaded at run time.
//
// Two departures from the plain design, both for a manager that must close
// within seconds whatever the scanner does:
// - A track controller is accepted when it is the only track controller
//   listed; an endorser board listed before it does not count, so a scanner
//   whose board enumerates first still works.
// - Every wait has an end: reading past other commands' responses stops after
//   kMaxSkippedResponses records or the response's own time-out overall; a
//   removal waits at most kDetachTransferWaitMs for the transfers on the
//   device; CancelTransfers ends the transfers in progress and fails every
//   later one, so a track command blocked on a silent scanner returns.
#include "managers/controller/usb/usb_transport.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <strings.h>
#include <utility>
#include <vector>

#include "managers/controller/usb/kvdriver/kvdriver.h"
#include "managers/controller/usb/usb_ids.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/library_loader.h"
#include "platform/settings_store.h"
#include "platform/timing.h"

namespace kvmgr::usb {

// Raised by UsbBandwidthTest to ask the document reader to leave the document pipe, and lowered
// again on each way out of that test.
std::atomic<bool> docDataStopRequested{false};
// The reader's answer to the stop request: UsbBandwidthTest starts no transfer until this is true.
std::atomic<bool> docDataPaused{false};
std::atomic<bool> docDataPauseRequested{true};

namespace {

using Clock = std::chrono::steady_clock;

// The ids come in two sets, one for the track controller and one for the TEB, so that the traffic
// of the two devices can be told apart in one trace.
constexpr int kTraceTcXmt = 313;
constexpr int kTraceTcRcv = 314;
constexpr int kTraceTcError = 315;
constexpr int kTraceUsbArrival = 316;
constexpr int kTraceUsbRemoval = 317;
constexpr int kTraceTebXmt = 320;
constexpr int kTraceTebRcv = 321;
constexpr int kTraceTebError = 322;
constexpr int kTraceTebArrival = 323;
constexpr int kTraceTebRemoval = 324;

constexpr const char* kDriverVersion = "1.0";
// A longer buffer is cut in the trace only: a 129-byte response shows its first 50 bytes, while
// the traced length argument still gives the full count.
constexpr uint32_t kTracedBytesMax = 50;
// UsbIn clears no more than this at the head of a buffer. Callers that depend on the rest being
// zero clear it themselves, as ReadEp0Response and UsbBandwidthTest do.
constexpr uint32_t kUsbInClearBytes = 100;
constexpr uint8_t kMtrResultOpcode = 16;
constexpr uint8_t kMtrRequestOpcode = 15;
constexpr uint16_t kMtrRequestLength = 128;
constexpr size_t kTextMax = 512;

// The kit's functions, bound by name from its library.
struct KitApi {
    // decltype takes each type from the kit's header without using the function itself, so nothing
    // here needs the kit's library at link time.
    decltype(&WDU_Init) init = nullptr;
    decltype(&WDU_Uninit) uninit = nullptr;
    decltype(&WDU_Transfer) transfer = nullptr;
    decltype(&WDU_GetDeviceInfo) getDeviceInfo = nullptr;
    decltype(&WDU_PutDeviceInfo) putDeviceInfo = nullptr;
    decltype(&WDU_ResetPipe) resetPipe = nullptr;
    decltype(&WDU_CancelTransfers) cancelTransfers = nullptr;
    decltype(&WD_DriverName) driverName = nullptr;
    decltype(&Stat2Str) stat2Str = nullptr;
    decltype(&OsEventCreate) eventCreate = nullptr;
    decltype(&OsEventClose) eventClose = nullptr;
    decltype(&OsEventWait) eventWait = nullptr;
    decltype(&OsEventSignal) eventSignal = nullptr;
    decltype(&OsEventReset) eventReset = nullptr;
    decltype(&OsMutexCreate) mutexCreate = nullptr;
    decltype(&OsMutexClose) mutexClose = nullptr;
    decltype(&OsMutexLock) mutexLock = nullptr;
    decltype(&OsMutexUnlock) mutexUnlock = nullptr;
};

// Held by shared pointer from the list and from each running TransferFrame, so the record and its
// count outlive the removal from the list while DeviceDetach waits on them.
struct AttachedDevice {
    WDU_DEVICE_HANDLE handle = nullptr;
    uint32_t vendorId = 0;
    uint32_t productId = 0;
    uint32_t interfaceNumber = 0;
    uint32_t alternateSetting = 0;
    bool accepted = false;  // the track controller the transport talks to
    int transfersInFlight = 0;  // guarded by Transport::transferLock
};

// The user data of the kit's callbacks.
struct DeviceListContext {
    // Signalled by DeviceAttach for each listed device, whatever its kind; WaitForConnect waits on
    // it.
    KVD_OS_EVENT attachEvent = nullptr;
    // Guards the list, the count and the current device. A null value also tells TransferFrame and
    // SelectAttachedDevice that DriverInit has not created the kit's objects or that they are
    // closed again.
    KVD_OS_MUTEX listMutex = nullptr;
    uint32_t deviceCount = 0;
    std::vector<std::shared_ptr<AttachedDevice>> list;  // in order of arrival
    // The device whose handle SelectAttachedDevice refreshes: the earliest arrival still listed
    // when it was chosen, and empty again once that device is removed.
    std::shared_ptr<AttachedDevice> current;
    // Signalled while no transfer runs on any device; reset when the first one starts.
    KVD_OS_EVENT transferIdleEvent = nullptr;
};

// State shared by the kit's callback threads, the track-command thread and the thread that shuts
// down. Where locks nest, the order is ep0Lock, then the list mutex, then either attachLock or
// transferLock; taking them the other way round could deadlock.
struct Transport {
    platform::Library library;
    KitApi kit;
    std::string kitPathOverride;
    // Set by the track-command thread as it brings the kit up; read by the
    // thread that shuts the manager down (CancelTransfers), which may come
    // while the set-up still runs.
    std::atomic<WDU_DRIVER_HANDLE> driver{nullptr};
    // The kit's functions are bound in full and may be called from any thread.
    std::atomic<bool> kitBound{false};

    // DeviceDetach leaves this handle in place, so it may name a device that has gone.
    // TransferFrame therefore looks a handle up in the list before the kit sees it.
    std::atomic<DeviceHandle> trackController{kInvalidDevice};
    std::atomic<DeviceHandle> teb{kInvalidDevice};
    std::atomic<bool> deviceIsAttached{false};
    std::atomic<bool> tebAttached{false};
    // A latch: a new attach does not clear it, so a quick unplug and replug is still noticed. It
    // starts true and goes false only through ClearDeviceWasDetached.
    std::atomic<bool> deviceWasDetached{true};
    std::atomic<bool> usbInitialised{false};
    // This flag and the next are plain variables that InitComms reads and writes without a lock,
    // so InitComms must not run on two threads at once.
    bool initPending = true;
    bool reportInitFailure = true;
    // Once set, each new TransferFrame refuses to start; only ResetTransportForTesting clears it.
    std::atomic<bool> cancelled{false};

    platform::Handle eventAttach, eventDetach, eventTebAttach, eventTebDetach;
    platform::CriticalSection attachLock;
    platform::CriticalSection ep0Lock;
    DeviceListContext context;

    // Guards the total count below as well as the count in each AttachedDevice, so the two change
    // together.
    std::mutex transferLock;
    std::condition_variable transferEnded;
    int transfersInFlight = 0;

    std::atomic<WCTrace*> trace{nullptr};
    std::atomic<const platform::Handle*> shutdownEvent{nullptr};
};

// Not a static object: at process exit, static objects are destroyed while
// an exit handler of the application may still have the device open, with the
// kit's threads calling back into the transport and the track-command thread
// inside the kit. The library's destructor frees it, after every exit handler
// has run, or at the unload of the manager.
Transport* transportInstance = nullptr;

// A function-local static is initialised once even when several threads make the first call. The
// second pointer exists so that freeTransport can find the object.
Transport& T() {
    static Transport* const transport = transportInstance = new Transport;
    return *transport;
}

// Deleting null does nothing, so this also holds when T() was never called. T() must not be used
// afterwards, because its own static pointer still has the old address.
__attribute__((destructor)) void freeTransport() {
    delete std::exchange(transportInstance, nullptr);
}

// ep0Lock is taken in SendEp0Command and left in ReadEp0Response; a read that
// follows no successful send must not leave a lock it does not hold.
thread_local int tEp0Held = 0;

// The count goes up only once the lock is in hand, which lets leaveEp0 tell whether the calling
// thread holds it.
void enterEp0() {
    T().ep0Lock.enter();
    ++tEp0Held;
}

// Does nothing on a thread that holds no lock. As the count is per thread, a command's send and
// the read of its response must run on the same thread.
void leaveEp0() {
    if (tEp0Held == 0) return;
    --tEp0Held;
    T().ep0Lock.leave();
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut off; vsnprintf still ends it with a zero byte.
std::string format(const char* fmt, ...) {
    char text[kTextMax];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// The pointer is loaded once, so the null test and the call use the same object even if
// SetTransportEnvironment changes it in between. Without a trace the call does nothing.
void traceText(const std::string& text, int id, uint32_t d1 = 0, uint32_t d2 = 0, uint32_t d3 = 0) {
    if (WCTrace* trace = T().trace.load()) trace->TraceText(text.c_str(), id, d1, d2, d3);
}

void traceEvent(int id, uint32_t d1 = 0, uint32_t d2 = 0, uint32_t d3 = 0) {
    if (WCTrace* trace = T().trace.load()) trace->TraceEvent(id, d1, d2, d3);
}

void traceBytes(const void* bytes, uint32_t length, int id, uint32_t d1, uint32_t d2, uint32_t d3) {
    if (WCTrace* trace = T().trace.load())
        trace->TraceBuffer(static_cast<int>(std::min(length, kTracedBytesMax)), id, bytes, false, d1, d2, d3);
}

// Yields an empty string instead of null, because the result goes straight into %s formats, also
// at times when no kit is bound.
const char* statusText(KitStatus status) {
    const char* text = T().kit.stat2Str != nullptr ? T().kit.stat2Str(status) : nullptr;
    return text != nullptr ? text : "";
}

// The acquire pairs with the release in loadKit: a thread that sees true also sees the complete
// function table.
bool kitLoaded() {
    return T().kitBound.load(std::memory_order_acquire);
}

template <typename F>
bool bindOne(const platform::Library& library, F& f, const char* name, std::string& missing) {
    // A missing name does not stop the binding. The names gather in one list, such as "WDU_Init,
    // WDU_Transfer", so a single error reports them all.
    f = reinterpret_cast<F>(library.symbol(name));
    if (f == nullptr) missing += std::string(missing.empty() ? "" : ", ") + name;
    return f != nullptr;
}

// Returns at once when a kit is bound. On failure the shared state is untouched and error says
// why, so the caller may simply try again.
bool loadKit(std::string& error) {
    if (kitLoaded()) return true;
    Transport& t = T();
    const std::string path = t.kitPathOverride.empty() ? KitLibraryPath() : t.kitPathOverride;
    if (path.empty()) {
        error = "the manager's folder is unknown";
        return false;
    }
    // Loaded and bound aside, then published whole: a shutdown may read the
    // kit from another thread while this one loads it.
    platform::Library library = platform::Library::load(path, &error);
    if (!library) return false;
    KitApi k;
    std::string missing;
    bindOne(library, k.init, "WDU_Init", missing);
    bindOne(library, k.uninit, "WDU_Uninit", missing);
    bindOne(library, k.transfer, "WDU_Transfer", missing);
    bindOne(library, k.getDeviceInfo, "WDU_GetDeviceInfo", missing);
    bindOne(library, k.putDeviceInfo, "WDU_PutDeviceInfo", missing);
    bindOne(library, k.resetPipe, "WDU_ResetPipe", missing);
    bindOne(library, k.cancelTransfers, "WDU_CancelTransfers", missing);
    bindOne(library, k.driverName, "WD_DriverName", missing);
    bindOne(library, k.stat2Str, "Stat2Str", missing);
    bindOne(library, k.eventCreate, "OsEventCreate", missing);
    bindOne(library, k.eventClose, "OsEventClose", missing);
    bindOne(library, k.eventWait, "OsEventWait", missing);
    bindOne(library, k.eventSignal, "OsEventSignal", missing);
    bindOne(library, k.eventReset, "OsEventReset", missing);
    bindOne(library, k.mutexCreate, "OsMutexCreate", missing);
    bindOne(library, k.mutexClose, "OsMutexClose", missing);
    bindOne(library, k.mutexLock, "OsMutexLock", missing);
    bindOne(library, k.mutexUnlock, "OsMutexUnlock", missing);
    if (!missing.empty()) {
        error = path + " lacks " + missing;
        return false;
    }
    // The flag must come last: a reader that sees it set uses the table without a lock. The
    // library is kept next to the table because the pointers lead into it.
    t.library = std::move(library);
    t.kit = k;
    t.kitBound.store(true, std::memory_order_release);
    return true;
}

// Holds the kit's list mutex for a scope. The kit must be bound and the mutex created beforehand;
// code outside the callbacks tests for both, and the callbacks are registered only after the mutex
// exists.
class ListLock {
public:
    ListLock() { T().kit.mutexLock(T().context.listMutex); }
    ~ListLock() { T().kit.mutexUnlock(T().context.listMutex); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;
};

// The stored TEB handle is kInvalidDevice while no board has attached; without the first test that
// value would pass for the board.
bool isTeb(DeviceHandle device) {
    return device != kInvalidDevice && device == T().teb.load();
}

// Takes the current device's handle into the handle of its kind. A track
// controller that was not accepted never replaces the accepted one.
void takeCurrentHandle(const AttachedDevice& device) {
    std::lock_guard guard(T().attachLock);
    if (device.productId == kProductIdTeb)
        T().teb.store(device.handle);
    else if (device.productId == kProductIdTrackController && device.accepted)
        T().trackController.store(device.handle);
}

// The null tests let DriverInit call this after any step that failed, and the pointers set to null
// make a second call harmless. The kit must still be bound, since its own functions close the
// objects.
void closeKitObjects() {
    Transport& t = T();
    DeviceListContext& c = t.context;
    if (c.attachEvent != nullptr) t.kit.eventClose(c.attachEvent);
    if (c.listMutex != nullptr) t.kit.mutexClose(c.listMutex);
    if (c.transferIdleEvent != nullptr) t.kit.eventClose(c.transferIdleEvent);
    c.attachEvent = nullptr;
    c.listMutex = nullptr;
    c.transferIdleEvent = nullptr;
    t.eventAttach.close();
    t.eventDetach.close();
    t.eventTebAttach.close();
    t.eventTebDetach.close();
}

// ---- The frame of every transfer -------------------------------------------

// One transfer on a listed device: counted while it runs, so that a removal
// can wait for it and a cancel knows when all have ended.
class TransferFrame {
public:
    // A null device stands for the track controller. The frame ends up refused as cancelled,
    // refused as not found, or counted with node_ set; callers must test ready() before they touch
    // the kit.
    explicit TransferFrame(DeviceHandle device) {
        Transport& t = T();
        device_ = device == nullptr ? t.trackController.load() : device;
        if (t.cancelled.load()) {
            status_ = KVD_STATUS_CANCELLED;
            return;
        }
        // SelectAttachedDevice takes the list lock and gives it back before the ListLock below
        // takes it again.
        if (!kitLoaded() || t.context.listMutex == nullptr || !SelectAttachedDevice()) {
            platform::sleepMs(0);
            status_ = kKitDeviceNotFound;
            return;
        }
        // The lock is held from the search until the count is raised. DeviceDetach unlists a
        // device under the same lock, so either the search misses the device or the removal sees
        // the transfer and waits for it.
        ListLock list;
        for (const auto& node : t.context.list)
            if (node->handle == device_) node_ = node;
        if (!node_) {
            // The handle outlived its device (or never had one): the kit must
            // not see it.
            status_ = kKitDeviceNotFound;
            return;
        }
        std::lock_guard guard(t.transferLock);
        ++node_->transfersInFlight;
        // Only the step from 0 to 1 resets the idle event. It happens under transferLock, so it
        // cannot cross with the signal that a last ending transfer gives.
        if (t.transfersInFlight++ == 0) t.kit.eventReset(t.context.transferIdleEvent);
    }
    ~TransferFrame() {
        // A refused frame was never counted and must not lower the counts.
        if (!node_) return;
        Transport& t = T();
        {
            std::lock_guard guard(t.transferLock);
            --node_->transfersInFlight;
            if (--t.transfersInFlight == 0) t.kit.eventSignal(t.context.transferIdleEvent);
        }
        // A removal and a cancel may both be waiting, each for a different count, so all waiters
        // are woken. The lock is already free by then, and they can take it at once.
        t.transferEnded.notify_all();
    }
    TransferFrame(const TransferFrame&) = delete;
    TransferFrame& operator=(const TransferFrame&) = delete;

    bool ready() const { return node_ != nullptr; }
    KitStatus status() const { return status_; }
    // The handle with null already resolved. Calls into the kit must use this one, not the
    // caller's argument.
    DeviceHandle device() const { return device_; }

    // A host-controller status leaves the pipe halted: clear it where it
    // happened; the caller still gets the status.
    void resetIfHalted(KitStatus status, uint32_t pipe) const {
        // Must run while the frame still counts the transfer, so that a removal keeps waiting for
        // it. A plain time-out lacks the two top bits and leaves the pipe as it is.
        if (!isPipeHaltedStatus(status)) return;
        platform::debugPrintf(
            isTeb(device_) ? "Resetting halted TEB USB pipe 0x%x\n" : "Resetting halted ORVANE USB pipe 0x%x\n", pipe);
        T().kit.resetPipe(device_, pipe);
    }

private:
    DeviceHandle device_ = nullptr;
    std::shared_ptr<AttachedDevice> node_;
    KitStatus status_ = kKitSuccess;
};

// ---- The kit's callbacks ---------------------------------------------------

int DeviceAttach(WDU_DEVICE_HANDLE device, const WDU_DEVICE* info, void* userData) {
    // The user data is the Transport's own context, handed over in DriverInit's event table. This
    // runs on a thread of the kit, so everything shared is changed under the list lock and
    // attachLock.
    auto& c = *static_cast<DeviceListContext*>(userData);
    Transport& t = T();
    const uint32_t vendor = info != nullptr ? info->VendorId : 0;
    const uint32_t product = info != nullptr ? info->ProductId : 0;
    platform::debugPrintf(
        "\nDeviceAttach: received and accepted attach for vendor id 0x%x, product id 0x%x, interface %ld, "
        "device handle 0x%p\n",
        vendor, product, static_cast<long>(info != nullptr ? info->InterfaceNumber : 0), device);
    // The nothrow form gives null when the record cannot be allocated; the device is then turned
    // down with 0 and nothing has been listed.
    std::shared_ptr<AttachedDevice> node(new (std::nothrow) AttachedDevice);
    if (!node) {
        platform::debugOutput("DeviceAttach: failed allocating memory\n");
        return 0;
    }
    node->handle = device;
    node->vendorId = vendor;
    node->productId = product;
    if (info != nullptr) {
        node->interfaceNumber = info->InterfaceNumber;
        node->alternateSetting = info->AlternateSetting;
    }
    {
        ListLock list;
        // Listed before the count below, so the new device is included in it. A board followed by
        // a controller gives one controller, which is accepted; a second controller gives two and
        // is ignored.
        c.list.push_back(node);
        ++c.deviceCount;
        std::lock_guard guard(t.attachLock);
        if (product == kProductIdTrackController) {
            // Only track controllers count: the board may be listed first.
            const auto controllers = std::count_if(c.list.begin(), c.list.end(), [](const auto& n) {
                return n->productId == kProductIdTrackController;
            });
            if (controllers == 1) {
                node->accepted = true;
                // Flag and handle are stored before the event is set, so a thread woken by the
                // event finds both in place.
                t.deviceIsAttached.store(true);
                t.trackController.store(device);
                platform::setEvent(t.eventAttach);
                traceText(format(" DeviceCount=%d Vendor=0x%x Product=0x%x", static_cast<int>(c.deviceCount),
                                 vendor, product),
                          kTraceUsbArrival);
            } else {
                platform::debugOutput("Device already attached - ignore\n");
                traceText(format(" IGNORE DeviceCount=%d Vendor=0x%x Product=0x%x",
                                 static_cast<int>(c.deviceCount), vendor, product),
                          kTraceUsbArrival);
            }
        } else if (product == kProductIdTeb) {
            // There is no acceptance rule for this kind: a board that arrives later takes over the
            // handle.
            t.tebAttached.store(true);
            traceEvent(kTraceTebArrival);
            t.teb.store(device);
            platform::setEvent(t.eventTebAttach);
        }
    }
    // Signalled for ignored devices too, and only after the locks are free, so that a woken
    // WaitForConnect can read the list straight away.
    t.kit.eventSignal(c.attachEvent);
    return 1;
}

// Works in two stages: under the list lock the device is unlisted and its removal announced, then
// the lock is given up and the running transfers are waited for. A transfer that starts in the
// meantime no longer finds the device.
void DeviceDetach(WDU_DEVICE_HANDLE device, void* userData) {
    auto& c = *static_cast<DeviceListContext*>(userData);
    Transport& t = T();
    platform::debugPrintf("\nDeviceDetach: received detach for device handle 0x%p\n", device);
    std::shared_ptr<AttachedDevice> node;
    {
        ListLock list;
        auto it = std::find_if(c.list.begin(), c.list.end(), [&](const auto& n) { return n->handle == device; });
        // A device that was never listed, such as one DeviceAttach turned down, has no flags to
        // clear and no transfers to wait for.
        if (it == c.list.end()) return;
        node = *it;
        // Cleared so that the next SelectAttachedDevice chooses from the devices that remain.
        if (c.current == node) c.current.reset();
        {
            std::lock_guard guard(t.attachLock);
            if (node->productId == kProductIdTrackController) {
                if (node->accepted) {
                    t.deviceIsAttached.store(false);
                    t.deviceWasDetached.store(true);
                    // The count is lowered further down, so the traced number still includes the
                    // device that is leaving: with a single device it reads 1.
                    traceText(format(" DeviceCount=%d Vendor=0x%x Product=0x%x", static_cast<int>(c.deviceCount),
                                     node->vendorId, static_cast<unsigned>(kProductIdTrackController)),
                              kTraceUsbRemoval);
                    platform::setEvent(t.eventDetach);
                } else {
                    platform::debugOutput("Detached Device was previously ignored\n");
                    traceText(format(" IGNORE DeviceCount=%d Vendor=0x%x Product=0x%x",
                                     static_cast<int>(c.deviceCount), node->vendorId,
                                     static_cast<unsigned>(kProductIdTrackController)),
                              kTraceUsbRemoval);
                }
            } else if (node->productId == kProductIdTeb) {
                t.tebAttached.store(false);
                traceEvent(kTraceTebRemoval);
                platform::setEvent(t.eventTebDetach);
            }
        }
        // The shared pointer taken above keeps the record alive past this point; the wait below
        // reads its count.
        c.list.erase(it);
        --c.deviceCount;
    }
    // The kit may free the device once this returns: let the transfers on it
    // end first, but never wait without end (a cancel or the kit's own
    // failure of the transfers normally ends them long before).
    std::unique_lock guard(t.transferLock);
    // Waits for this device's own count, so a transfer still running on the other device does not
    // hold up the removal.
    if (!t.transferEnded.wait_for(guard, std::chrono::milliseconds(kDetachTransferWaitMs),
                                  [&] { return node->transfersInFlight == 0; }))
        platform::debugPrintf("DeviceDetach: transfers still running on device handle 0x%p\n", device);
}

}  // namespace

// ---- Queries ----------------------------------------------------------------

DeviceHandle trackControllerHandle() {
    // The handle alone does not show that the device is present, because a removal leaves it set;
    // DeviceIsAttached tells that.
    return T().trackController.load();
}
DeviceHandle tebHandle() {
    return T().teb.load();
}
bool DeviceIsAttached() {
    return T().deviceIsAttached.load();
}
bool TebAttached() {
    return T().tebAttached.load();
}
// While a caller holds this lock, the attach and detach callbacks cannot change the handles and
// flags, so several queries in a row give one consistent picture.
platform::CriticalSection& attachLock() {
    return T().attachLock;
}
bool DeviceWasDetached() {
    return T().deviceWasDetached.load();
}
void ClearDeviceWasDetached() {
    std::lock_guard guard(T().attachLock);
    T().deviceWasDetached.store(false);
}
// Returns a copy, so the text stays valid after the kit's library is unloaded.
std::string KitStatusText(KitStatus status) { return statusText(status); }

bool UsbInitialised() {
    return T().usbInitialised.load();
}

// Both pointers are stored as they are and not owned; the objects must outlive their use by the
// transport, or be replaced by null first.
void SetTransportEnvironment(const TransportEnvironment& environment) {
    T().trace.store(environment.trace);
    T().shutdownEvent.store(environment.shutdownEvent);
}

std::string KitLibraryPath() {
    // The address of this very function identifies the module whose folder is wanted, whichever
    // program has loaded it.
    std::string folder = platform::moduleFolderOf(reinterpret_cast<const void*>(&KitLibraryPath));
    if (folder.empty()) return {};
    std::string choice;
    // The simulator needs both a setting that can be read and a matching value, upper or lower
    // case. A failed read or any other value selects the real kit.
    const bool simulator =
        platform::settings::queryString(kKitSettingsKey, kKitSettingName, choice) == platform::settings::kOk &&
        ::strcasecmp(choice.c_str(), kKitSimulatorSetting) == 0;
    return folder + (simulator ? kKitSimulatorLibraryName : kKitLibraryName);
}

// Counts from the next load on: loadKit returns early while a kit is bound. An empty path brings
// back the normal choice of library.
void SetKitLibraryPathForTesting(std::string path) {
    T().kitPathOverride = std::move(path);
}

void UnloadDriverKit() {
    Transport& t = T();
    if (t.driver.load() != nullptr) return;  // still open: DriverUninit first
    // The flag goes first, so that threads asking kitLoaded() stop using the table before the
    // pointers and the library behind them disappear.
    t.kitBound.store(false);
    t.kit = KitApi{};
    t.library.unload();
}

// ---- Opening and closing ----------------------------------------------------

KitStatus DriverInit(const char* version) {
    // Loads the kit, creates the objects the callbacks rely on, and opens the driver last. Each
    // failure after the first object is created closes what exists, so the next attempt starts
    // from nothing.
    Transport& t = T();
    if (t.driver.load() != nullptr) return kKitSuccess;  // open already; a second open would lose the first
    std::string error;
    if (!loadKit(error)) {
        platform::debugPrintf("DriverInit Version %s: could not load the USB kit: %s\n", version, error.c_str());
        return kKitInternalError;
    }
    const KitApi& k = t.kit;
    DeviceListContext& c = t.context;
    if (k.driverName(kKitDriverName.data()) == 0) {
        platform::debugPrintf("DriverInit Version %s: Could not set driver name to %s\n", version,
                              kKitDriverName.data());
        return kKitInternalError;
    }
    // The message is built before the clean-up, and closeKitObjects skips whatever had not been
    // created yet.
    auto eventFailed = [&](KVD_OS_EVENT* event, KitStatus status) {
        platform::debugPrintf("DriverInit Version %s: OsEventCreate() failed on event 0x%p: error 0x%lx (\"%s\")\n",
                              version, static_cast<void*>(event), static_cast<unsigned long>(status),
                              statusText(status));
        closeKitObjects();
        return status;
    };
    if (KitStatus s = k.eventCreate(&c.attachEvent); s != kKitSuccess) return eventFailed(&c.attachEvent, s);
    if (KitStatus s = k.mutexCreate(&c.listMutex); s != kKitSuccess) {
        platform::debugPrintf("DriverInit Version %s: OsMutexCreate() failed on mutex 0x%p: error 0x%lx (\"%s\")\n",
                              version, static_cast<void*>(&c.listMutex), static_cast<unsigned long>(s), statusText(s));
        closeKitObjects();
        return s;
    }
    if (KitStatus s = k.eventCreate(&c.transferIdleEvent); s != kKitSuccess)
        return eventFailed(&c.transferIdleEvent, s);
    t.eventAttach = platform::createEvent(false, false, kEventDeviceAttach);
    t.eventDetach = platform::createEvent(false, false, kEventDeviceDetach);
    t.eventTebAttach = platform::createEvent(false, false, kEventTebDeviceAttach);
    t.eventTebDetach = platform::createEvent(false, false, kEventTebDeviceDetach);
    // No transfer runs yet, so the idle event starts out signalled; the first TransferFrame resets
    // it.
    k.eventSignal(c.transferIdleEvent);

    WDU_MATCH_TABLE matches[UsbMatchTable.size()];
    for (size_t i = 0; i < UsbMatchTable.size(); ++i)
        matches[i] = {UsbMatchTable[i].vendorId, UsbMatchTable[i].productId};
    // The address of the context comes back to both callbacks as their user data. They can run as
    // soon as the driver is opened with this table, which is why the events and the mutex are made
    // above.
    const WDU_EVENT_TABLE events{&DeviceAttach, &DeviceDetach, nullptr, &c};
    WDU_DRIVER_HANDLE driver = nullptr;
    const KitStatus status =
        k.init(&driver, matches, static_cast<uint32_t>(UsbMatchTable.size()), &events, "", WD_ACKNOWLEDGE);
    std::string text;
    if (status != kKitSuccess) {
        text = format("DriverInit Version %s: failed to initialize USB driver %s: error 0x%lx (\"%s\")\n", version,
                      kKitDriverName.data(), static_cast<unsigned long>(status), statusText(status));
        // The next attempt creates everything afresh.
        closeKitObjects();
    } else {
        text = format("DriverInit Version %s: SUCCESS\n", version);
        // Stored on success only. A handle other than null is the mark of an open driver that
        // DriverInit, UnloadDriverKit and CancelTransfers go by.
        t.driver.store(driver);
    }
    platform::debugOutput(text);
    return status;
}

// May be called when nothing is open: the handle is then null, uninit is left out and only the
// objects that exist are closed.
void DriverUninit() {
    Transport& t = T();
    {
        std::lock_guard guard(t.attachLock);
        t.trackController.store(kInvalidDevice);
        t.teb.store(kInvalidDevice);
    }
    // The kit is closed before its objects: its callbacks use them.
    const WDU_DRIVER_HANDLE driver = t.driver.exchange(nullptr);
    // The exchange hands the driver to one caller only, so two calls cannot close it twice. Null
    // and the all-ones value both mean there is nothing to close.
    if (driver != nullptr && driver != reinterpret_cast<WDU_DRIVER_HANDLE>(-1)) {
        platform::debugOutput("DriverUninit: WDU_Uninit start\n");
        t.kit.uninit(driver);
        platform::debugOutput("DriverUninit: WDU_Uninit complete\n");
    }
    if (kitLoaded()) closeKitObjects();
    // The list mutex has just been closed, so the list is emptied without it. This relies on
    // uninit having ended the callbacks.
    t.context.list.clear();
    t.context.current.reset();
    t.context.deviceCount = 0;
}

// Tries to open the driver until it succeeds or the shutdown event is set, and returns false only
// in the second case. Once it has succeeded, later calls return true at once.
bool InitComms() {
    Transport& t = T();
    if (!t.initPending) return true;
    traceText("Initializing USB", kTraceFreeText);
    for (;;) {
        const KitStatus status = DriverInit(kDriverVersion);
        if (status == kKitSuccess) break;
        // A failure is traced the first time only: ten failed attempts leave one line in the
        // trace, not ten.
        if (t.reportInitFailure) {
            traceText(format("USB failed to initialize. InitComms error = 0x%x", status), kTraceFreeText);
            t.reportInitFailure = false;
        }
        const platform::Handle* shutdown = t.shutdownEvent.load();
        // The wait on the shutdown event is also the pause between attempts, so a shutdown cuts
        // the pause short. Without a valid event the loop ends only when the driver opens.
        if (shutdown != nullptr && shutdown->valid()) {
            if (platform::waitOne(*shutdown, kDriverInitRetryMs) == platform::kWaitObject0) return false;
        } else {
            platform::sleepMs(kDriverInitRetryMs);
        }
    }
    traceText("USB initialized successfully", kTraceFreeText);
    // The result is ignored on purpose of the flow: with no scanner connected the set-up still
    // counts as done, and a device plugged in later is taken up by DeviceAttach.
    WaitForConnect();
    t.usbInitialised.store(true);
    t.initPending = false;
    return true;
}

// Waits a limited time for any device to attach; a board satisfies the wait as well as a
// controller. Success does not prove that a device is there: one that has left again gives a count
// of 0 and still kKitSuccess.
KitStatus WaitForConnect() {
    Transport& t = T();
    DeviceListContext& c = t.context;
    if (!kitLoaded() || c.attachEvent == nullptr) return kKitDeviceNotFound;
    const KitStatus status = t.kit.eventWait(c.attachEvent, kWaitForConnectSeconds);
    if (status == kKitTimeout) {
        platform::debugOutput("Timeout expired for connection with the device.\nCheck that the device is connected.\n");
        return status;
    }
    if (status != kKitSuccess) {
        platform::debugPrintf("WaitForConnect: OsEventWait() failed on event 0x%p: error 0x%lx (\"%s\")\n",
                              c.attachEvent, static_cast<unsigned long>(status), statusText(status));
        return status;
    }
    // Taken only after the wait. DeviceAttach needs this lock to list the device before it
    // signals, so holding it during the wait would block the very event awaited.
    ListLock list;
    if (c.deviceCount == 0) {
        platform::debugOutput("\n");
        platform::debugOutput("No Devices are currently connected.\n");
        return kKitSuccess;
    }
    // If a board arrived first it becomes the current device and only its handle is refreshed
    // here; the controller's handle was already stored by DeviceAttach.
    if (!c.current) c.current = c.list.front();
    takeCurrentHandle(*c.current);
    return kKitSuccess;
}

// Chooses a current device if there is none and stores its handle again. It returns false while
// the kit is not bound, its objects are not created or the list is empty.
bool SelectAttachedDevice() {
    Transport& t = T();
    DeviceListContext& c = t.context;
    if (!kitLoaded() || c.listMutex == nullptr) return false;
    ListLock list;
    if (c.deviceCount == 0) return false;
    if (!c.current) c.current = c.list.front();
    takeCurrentHandle(*c.current);
    return true;
}

// ---- Transfers --------------------------------------------------------------

KitStatus UsbIn(DeviceHandle device, uint32_t size, uint32_t endpointIndex, void* buffer, uint32_t* transferred,
                uint32_t timeoutMs) {
    // The outputs are cleared before anything can fail, so a refused read reports 0 bytes. Only
    // the head of a large buffer is cleared: of 129 bytes, the first 100.
    if (transferred != nullptr) *transferred = 0;
    if (buffer != nullptr) std::memset(buffer, 0, std::min(size, kUsbInClearBytes));
    TransferFrame frame(device);
    if (!frame.ready()) return frame.status();
    const KitApi& k = T().kit;
    WDU_DEVICE* info = nullptr;
    KitStatus status = k.getDeviceInfo(frame.device(), &info);
    if (status != kKitSuccess) {
        platform::debugPrintf("USB In: WDU_GetDeviceInfo() failed: error 0x%lx (\"%s\")\n",
                              static_cast<unsigned long>(status), statusText(status));
        return status;
    }
    // The index is a position in the device's pipe table, not an endpoint address: with three
    // pipes, 0 to 2 are valid. From here on each way out must give the device information back.
    if (endpointIndex >= info->NumPipes) {
        k.putDeviceInfo(info);
        return KVD_STATUS_INVALID_PARAMETER;
    }
    const uint32_t pipe = info->Pipes[endpointIndex].address;
    uint32_t moved = 0;
    status = k.transfer(frame.device(), pipe, 1, 0, buffer, size, &moved, nullptr, timeoutMs);
    // Passed on even when the read failed, so the caller learns how much arrived before the error.
    if (transferred != nullptr) *transferred = moved;
    // Failed reads on the document pipe are not printed here; their status still goes to the
    // caller.
    if (status != kKitSuccess && endpointIndex != static_cast<uint32_t>(EndpointIndex::DocumentData))
        platform::debugPrintf("In: WDU_Transfer() failed: error 0x%lx (\"%s\")\n", static_cast<unsigned long>(status),
                              statusText(status));
    frame.resetIfHalted(status, pipe);
    k.putDeviceInfo(info);
    return status;
}

// Writes to the track controller's endorsement pipe only; the null device makes TransferFrame
// choose the controller.
KitStatus UsbOut(const void* data, uint32_t size) {
    TransferFrame frame(nullptr);
    if (!frame.ready()) return frame.status();
    const KitApi& k = T().kit;
    WDU_DEVICE* info = nullptr;
    KitStatus status = k.getDeviceInfo(frame.device(), &info);
    if (status != kKitSuccess) {
        platform::debugPrintf("USB Out: WDU_GetDeviceInfo() failed: error 0x%lx (\"%s\")\n",
                              static_cast<unsigned long>(status), statusText(status));
        return status;
    }
    const auto index = static_cast<uint32_t>(EndpointIndex::EndorsementOut);
    if (index >= info->NumPipes) {
        k.putDeviceInfo(info);
        return KVD_STATUS_INVALID_PARAMETER;
    }
    const uint32_t pipe = info->Pipes[index].address;
    uint32_t moved = 0;
    // The kit's transfer function has one buffer parameter for both directions, which is why const
    // is cast away; the 0 after the pipe marks this as a write.
    status = k.transfer(frame.device(), pipe, 0, 0, const_cast<void*>(data), size, &moved, nullptr, kUsbOutTimeoutMs);
    if (status != kKitSuccess)
        platform::debugPrintf("Out: WDU_Transfer() failed: error 0x%lx (\"%s\")\n", static_cast<unsigned long>(status),
                              statusText(status));
    frame.resetIfHalted(status, pipe);
    k.putDeviceInfo(info);
    return status;
}

// Uses the fixed control pipe, so no pipe table is needed. The time-out follows the opcode: 4000
// ms for opcode 20, 30000 ms for opcode 8. It does not take ep0Lock itself; SendEp0Command does
// that around it.
KitStatus UsbControl(DeviceHandle device, const Ep0SetupPacket& setup, void* buffer, uint32_t size,
                     uint32_t* transferred, bool read) {
    if (transferred != nullptr) *transferred = 0;
    TransferFrame frame(device);
    if (!frame.ready()) return frame.status();
    uint32_t moved = 0;
    const KitStatus status = T().kit.transfer(frame.device(), kControlPipe, read ? 1 : 0, 0, buffer, size, &moved,
                                              reinterpret_cast<const uint8_t*>(&setup),
                                              controlTimeoutMs(setup.bRequest));
    if (transferred != nullptr) *transferred = moved;
    if (status != kKitSuccess)
        platform::debugPrintf("Control: WDU_Transfer() failed: error 0x%lx (\"%s\")\n",
                              static_cast<unsigned long>(status), statusText(status));
    frame.resetIfHalted(status, kControlPipe);
    return status;
}

// On success the calling thread still holds ep0Lock, so no other thread's command can slip in
// before the response is read. The caller must then call ReadEp0Response on the same thread; after
// a failure the lock has already been left.
KitStatus SendEp0Command(Ep0SetupPacket& setup, void* receiveBuffer, const void* sendBuffer, uint32_t sendLength,
                         uint32_t receiveLength, DeviceHandle device, bool trace) {
    enterEp0();
    // The check can only turn tracing off; a caller that passed false stays untraced.
    if (!isSetupPacketTraced(setup)) trace = false;
    // The receive length alone decides the direction, and when it is not 0 the send buffer is
    // ignored. The request type in the caller's packet is overwritten to match, but its length
    // field is not, so that must already be right.
    const bool reads = receiveLength != 0;
    setup.bmRequestType = reads ? kRequestTypeVendorIn : kRequestTypeVendorOut;
    const bool teb = isTeb(device);
    const int xmtId = teb ? kTraceTebXmt : kTraceTcXmt;
    const uint8_t opcode = setup.bRequest;
    // Traced before the transfer, so a command that gets stuck still shows up.
    if (trace) traceBytes(&setup, sizeof setup, xmtId, opcode, 0, sizeof setup);

    uint32_t moved = 0;
    const KitStatus status =
        reads ? UsbControl(device, setup, receiveBuffer, receiveLength, &moved, true)
              : UsbControl(device, setup, const_cast<void*>(sendBuffer), sendLength, &moved, false);
    // A read traces what arrived and a write traces its data, both with the status. A command
    // without data adds an empty entry only when it failed, as its packet has been traced already.
    if (trace) {
        if (reads)
            traceBytes(receiveBuffer, moved, teb ? kTraceTebRcv : kTraceTcRcv, opcode, status, moved);
        else if (sendLength != 0)
            traceBytes(sendBuffer, sendLength, xmtId, opcode, status, sendLength);
        else if (status != kKitSuccess)
            traceBytes(nullptr, 0, xmtId, opcode, status, 0);
    }
    if (status == kKitSuccess) return kKitSuccess;  // ep0Lock stays held for the response

    std::string text;
    if (reads)
        text = format("EP0 Opcode 0x%02X: Expected to receive %d; received %d; WDU_Transfer() = %s", opcode,
                      static_cast<int>(receiveLength), static_cast<int>(moved), statusText(status));
    else if (sendLength != 0)
        text = format("EP0 Opcode 0x%02X: Expected to send %d; sent %d; WDU_Transfer() = %s", opcode,
                      static_cast<int>(sendLength), static_cast<int>(moved), statusText(status));
    else
        text = format("EP0 Opcode 0x%02X: WDU_Transfer() = %s", opcode, statusText(status));
    platform::debugOutput(text + "\n");
    traceText(text, teb ? kTraceTebError : kTraceTcError);
    // The caller does not read a response after a failed send, so the lock has to be given up
    // here.
    leaveEp0();
    return status;
}

// Returns true only when the record for this opcode arrives with a success result. False covers a
// transfer error, a time-out, too many foreign records and a refusal by the device; the result
// field of the response helps to tell the last apart.
bool ReadEp0Response(uint8_t opcode, Ep0Response* response, bool trace, DeviceHandle device) {
    const bool teb = isTeb(device);
    const uint32_t timeoutMs = responseTimeoutMs(opcode);
    // One deadline covers all the records read. For opcode 7 it lies 120000 ms ahead: if other
    // commands' records use up 20000 ms, the next read gets the remaining 100000.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool result = false;
    uint32_t skipped = 0;
    Ep0Response scratch{};
    // A caller without interest in the record may pass null; the opcode and the result still need
    // somewhere to be read from.
    Ep0Response* record = response != nullptr ? response : &scratch;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Stands when no time is left, so the loop ends through the error path without another
        // read. A negative remainder must not reach the cast below, where it would become a huge
        // time-out.
        KitStatus status = kKitTimeout;
        uint32_t moved = 0;
        // Clears the whole record on each round, because UsbIn clears only its head and the tail
        // of a skipped record could otherwise remain.
        std::memset(record, 0, sizeof *record);
        if (left > 0) {
            status = UsbIn(device, kEp0ResponseSize, static_cast<uint32_t>(EndpointIndex::CommandResponse), record,
                           &moved, static_cast<uint32_t>(left));
            if (trace) traceBytes(record, moved, teb ? kTraceTebRcv : kTraceTcRcv, opcode, status, moved);
        }
        if (status != kKitSuccess) {
            traceText(format("USB error on response for opcode 0x%02X: WDU_Transfer() = %s", opcode,
                             statusText(status)),
                      teb ? kTraceTebError : kTraceTcError);
            break;
        }
        if (record->opcode != opcode) {
            // Another command's late answer: read past it, but not forever.
            if (++skipped > kMaxSkippedResponses) {
                traceText(format("USB error on response for opcode 0x%02X: %u responses for other opcodes",
                                 opcode, skipped),
                          teb ? kTraceTebError : kTraceTcError);
                break;
            }
            continue;
        }
        result = record->result == kDeviceResultSuccess;
        break;
    }
    // The device sends opcode 16 on its own; no send took the lock for it.
    if (opcode != kMtrResultOpcode) leaveEp0();
    return result;
}

// Meant to be called from another thread than the one that is blocked. The flag comes first so
// that new transfers are refused, then those already in the kit are ended. The flag stays set
// afterwards.
void CancelTransfers() {
    Transport& t = T();
    t.cancelled.store(true);
    // With no driver open there is nothing to end, yet the flag remains and refuses transfers that
    // come after a set-up still in progress.
    const WDU_DRIVER_HANDLE driver = t.driver.load();
    if (!kitLoaded() || driver == nullptr) return;
    // A transfer that passed the cancelled check just before it was set may
    // enter the kit after a cancel: cancel again until none runs.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kCancelTransfersWaitMs);
    for (;;) {
        // Called without transferLock, because each transfer that ends needs that lock in its
        // TransferFrame destructor to lower the count.
        t.kit.cancelTransfers(driver);
        std::unique_lock guard(t.transferLock);
        if (t.transferEnded.wait_for(guard, std::chrono::milliseconds(kCancelTransfersRetryMs),
                                     [&] { return t.transfersInFlight == 0; }))
            return;
        // Tested only after a full retry period, so the call can last slightly longer than
        // kCancelTransfersWaitMs before it gives up on transfers that do not end.
        if (Clock::now() >= deadline) return;
    }
}

// ---- Diagnostics ------------------------------------------------------------

void PrintDeviceConfigurations() {
    // Without a listed device there is nothing to print, and the kit is not asked about a stale
    // handle.
    if (!SelectAttachedDevice()) return;
    const KitApi& k = T().kit;
    WDU_DEVICE* info = nullptr;
    const KitStatus status = k.getDeviceInfo(trackControllerHandle(), &info);
    if (status != kKitSuccess) {
        platform::debugPrintf("PrintDeviceConfigurations: WDU_GetDeviceInfo failed: error 0x%lx (\"%s\")\n",
                              static_cast<unsigned long>(status), statusText(status));
        return;
    }
    // The kit describes the active configuration and interface setting only,
    // so there is one of each to show and nothing to choose.
    platform::debugPrintf("This device has %d configurations:\n", 1);
    platform::debugPrintf("  %d. configuration value %d (has %ld interfaces)\n", 0, 1, 1L);
    platform::debugPrintf("The configuration indexed %d has %ld interface(s):\n", 0, 1L);
    platform::debugPrintf("interface no. %d has %ld alternate settings:\n", static_cast<int>(info->InterfaceNumber),
                          1L);
    platform::debugPrintf("  alternate: %d, endpoints: %d, class: 0x%x, subclass: 0x%x, protocol: 0x%x\n",
                          static_cast<int>(info->AlternateSetting), static_cast<int>(info->NumPipes), 0u, 0u, 0u);
    // Bounded by the size of the pipe array as well as by the count the device reports, so a
    // larger count cannot lead past the array.
    for (uint32_t i = 0; i < info->NumPipes && i < WDU_MAX_PIPES; ++i)
        platform::debugPrintf("    end-point address: 0x%02x, attributes: 0x%x, max packet %d, Interval: %d\n",
                              info->Pipes[i].address, info->Pipes[i].type, info->Pipes[i].maxPacketSize, 0);
    platform::debugOutput("\n");
    platform::debugOutput("\n");
    k.putDeviceInfo(info);
}

// Pauses the document reader, asks the device with opcode 15 for a run of transfers, then times
// and checks them on the document pipe and collects the final opcode 16 record. The return value
// rests on the host's own checks; the device's final result is only printed.
bool UsbBandwidthTest(uint32_t bytesPerTransfer) {
    platform::debugOutput("\n\nUSB Bandwidth Test\n");
    PrintDeviceConfigurations();
    // A request for 4096 bytes becomes 4100. With 512-byte packets its last packet carries only 4
    // bytes, and such a short packet ends a bulk read even though the buffer has room left.
    const uint32_t size = bandwidthTransferSize(bytesPerTransfer);
    std::vector<uint8_t> expected(size);
    for (uint32_t j = 0; j < size; ++j) expected[j] = bandwidthPatternByte(j);
    // More than twice the expected size, 8201 bytes for 4100, so that a transfer that is too long
    // shows up as a wrong count.
    std::vector<uint8_t> received(size_t{size} * 2 + 1);

    // Lowers the stop request on each return below, so that an aborted test does not leave the
    // document reader paused.
    struct Unpause {
        ~Unpause() { docDataStopRequested.store(false); }
    } unpause;
    docDataStopRequested.store(true);
    platform::debugOutput("Waiting for Doc Data thread to pause...\n");
    const auto pauseDeadline = Clock::now() + std::chrono::milliseconds(kBandwidthPauseWaitMs);
    while (!docDataPaused.load()) {
        // A cancel also ends the wait, so that a shutdown is not held up until the deadline.
        if (Clock::now() >= pauseDeadline || T().cancelled.load()) {
            platform::debugOutput("Doc Data thread did not pause - Test aborted\n");
            return false;
        }
        platform::sleepMs(kBandwidthPausePollMs);
    }
    platform::debugOutput("Doc Data thread paused. Starting USB Test...\n");
    const uint64_t frequency = platform::performanceFrequency();

    // Byte 0 is the sub-command, bytes 2 and 3 the number of transfers and bytes 4 to 7 the size,
    // low byte first: 4100 is 0x1004 and is stored as 04 10 00 00.
    uint8_t request[kMtrRequestLength] = {};
    request[0] = kBandwidthSubCommand;
    wire::storeLe16(&request[2], static_cast<uint16_t>(kBandwidthTransfers));
    wire::storeLe32(&request[4], size);
    Ep0SetupPacket setup = makeSetupPacket(kMtrRequestOpcode, 0, 0, kMtrRequestLength, 0);
    if (SendEp0Command(setup, nullptr, request, kMtrRequestLength, 0, nullptr, true) != kKitSuccess) {
        platform::debugOutput("Transport Error on USB Bandwidth MTR Request - Test aborted\n");
        return false;
    }
    Ep0Response response{};
    // This read also leaves the ep0Lock that the send above took.
    if (!ReadEp0Response(kMtrRequestOpcode, &response, true, nullptr)) {
        platform::debugOutput("Transport Error on USB Bandwidth MTR Response - Test aborted\n");
        return false;
    }

    const uint64_t start = platform::performanceCounter();
    uint64_t totalBytes = 0;
    bool verified = true;
    bool lastReadOk = true;
    uint32_t iteration = 0;
    // A failed read ends the loop, whereas a wrong size or wrong content only spoils the verdict
    // and the run goes on.
    while (iteration < kBandwidthTransfers && lastReadOk) {
        ++iteration;
        // Clears the previous round's data, which would otherwise match the pattern again. As the
        // pattern holds no zero, a byte that did not arrive is detected.
        std::fill(received.begin(), received.end(), 0);
        uint32_t moved = 0;
        const KitStatus status =
            UsbIn(nullptr, static_cast<uint32_t>(received.size()), static_cast<uint32_t>(EndpointIndex::DocumentData),
                  received.data(), &moved, kBandwidthReadTimeoutMs);
        lastReadOk = status == kKitSuccess;
        if (!lastReadOk) {
            platform::debugPrintf("USB Failed. Status = %s\n", statusText(status));
            traceText(format("USB Bandwidth. io_rslt = 0x%x, (/%s/)", status, statusText(status)), kTraceFreeText);
        } else {
            traceBytes(received.data(), moved, kTraceTcRcv, kMtrRequestOpcode, status, moved);
        }
        totalBytes += moved;
        // The size is checked first, so the contents are compared only when exactly the expected
        // number of bytes came in.
        if (moved != size) {
            platform::debugPrintf(
                "Size of transfer incorrect on iteration #%d. Expected size = %d Actual size = %d\n\n",
                static_cast<int>(iteration), static_cast<int>(size), static_cast<int>(moved));
            verified = false;
        } else if (!std::equal(expected.begin(), expected.end(), received.begin())) {
            platform::debugPrintf("Verification failed on iteration #%d.\n\n", static_cast<int>(iteration));
            verified = false;
        }
    }
    const uint64_t end = platform::performanceCounter();
    platform::debugOutput("\n");
    const double seconds = frequency == 0 ? 0.0 : static_cast<double>(end - start) / static_cast<double>(frequency);
    const double milliseconds = seconds * 1000.0;
    // Whole kilobytes, the remainder dropped: 4100 bytes count as 4.
    const uint64_t kilobytes = totalBytes / 1024;

    Ep0Response result{};
    // Read even after a failed loop, so that the record does not stay queued ahead of the next
    // command's response. A failure here is printed and does not change the return value.
    if (!ReadEp0Response(kMtrResultOpcode, &result, true, nullptr)) {
        // The record is cleared before each read, so a value other than 0 is a code the device
        // sent.
        if (result.result != 0)
            platform::debugPrintf("Transport reported USB Test Result 0x%x\n", result.result);
        else
            platform::debugOutput("Transport USB Error on MTR Results response - Test aborted\n");
    }
    if (!lastReadOk) {
        platform::debugPrintf("USB Bandwidth MTR Test failed on iteration #%d.\n\n", static_cast<int>(iteration));
        return false;
    }
    platform::debugPrintf("Elapsed time: %f msec\n", milliseconds);
    // Kilobytes divided by 1024 and by the seconds: 2048 KB in 0.5 s give 4 MB/sec. With no
    // measurable time, 0 is printed instead of dividing by zero.
    platform::debugPrintf("Throughput = %f MB/sec\n",
                          seconds > 0.0 ? static_cast<double>(kilobytes) / 1024.0 / seconds : 0.0);
    platform::debugPrintf("Data verification %s\n", verified ? "SUCCESSFUL" : "UNSUCCESSFUL");
    platform::debugOutput("USB Bandwidth MTR Test complete.\n\n");
    return verified;
}

// The driver is closed first because UnloadDriverKit does nothing while it is open. The library
// path override and the trace and shutdown pointers are kept, so a test that needs others must set
// them itself.
void ResetTransportForTesting() {
    Transport& t = T();
    DriverUninit();
    UnloadDriverKit();
    t.initPending = true;
    t.reportInitFailure = true;
    t.usbInitialised.store(false);
    t.deviceIsAttached.store(false);
    t.tebAttached.store(false);
    t.deviceWasDetached.store(true);
    t.cancelled.store(false);
    docDataStopRequested.store(false);
    docDataPaused.store(false);
    docDataPauseRequested.store(true);
}

}  // namespace kvmgr::usb
