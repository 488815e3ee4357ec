// The kit over libusb-1.0, for real scanners.
//
// libusb runs hot-plug callbacks inside its event handling, and a
// synchronous transfer completes only through that same handling. So the
// hot-plug callback only queues the event; a dispatcher thread of ours takes
// it from the queue, drops what it has seen already (libusb may report one
// arrival twice, once from the enumeration and once from the hot-plug), opens
// or forgets the device and runs the owner's attach and detach callbacks,
// which are free to wait for transfers. A third thread runs libusb's event
// handling, which completes the transfers. Where hot-plug is unsupported the
// dispatcher compares the device list at a fixed interval instead.
//
// Device handles are small numbers, never pointers: a handle that outlives its
// device (the owner keeps it after the detach) finds nothing and gives
// KVD_STATUS_DEVICE_NOT_FOUND rather than touching freed memory.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "managers/controller/usb/kvdriver/kvdriver.h"
#include "managers/controller/usb/kvdriver/kvdriver_status.h"

namespace {
using kvdriver::statusOfLibusbError;
using kvdriver::statusOfTransfer;

using std::chrono::milliseconds;

// Without hot-plug support, how often the device list is compared.
constexpr uint32_t kDevicePollMs = 1000;
// One slice of libusb's event handling; stopping waits at most this long.
constexpr int kEventSliceMs = 100;
// libusb ends a transfer at its own time-out; we give it this much longer
// before we cancel it ourselves, so a stalled event loop cannot hang a caller.
constexpr uint32_t kTransferGraceMs = 2000;
// After a cancel, how long the completion may take before we give up on it
// (the completion still frees the transfer when it comes).
constexpr uint32_t kCancelCompletionMs = 5000;
// How long WDU_Init waits for the attach callbacks of the devices present.
constexpr uint32_t kInitialAttachWaitMs = 10000;
// How long WDU_Uninit waits for cancelled transfers to end.
constexpr uint32_t kUninitTransferWaitMs = 5000;
constexpr size_t kSetupPacketSize = 8;
constexpr uint8_t kEndpointTypeInterrupt = 3;
constexpr int kInterfaceIndex = 0;  // the scanner's functions have one interface

struct Device {
    libusb_device* usbDevice = nullptr;
    libusb_device_handle* handle = nullptr;
    WDU_DEVICE info{};
    uint16_t location = 0;  // bus << 8 | address: what duplicates are told by
    bool claimed = false;

    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device() {
        if (handle != nullptr) {
            if (claimed) libusb_release_interface(handle, static_cast<int>(info.InterfaceNumber));
            libusb_close(handle);
        }
        if (usbDevice != nullptr) libusb_unref_device(usbDevice);
    }
};

// One transfer in flight. The waiter and libusb's completion each hold a
// reference, so whichever finishes last frees it.
struct Pending {
    std::mutex lock;
    std::condition_variable done;
    bool completed = false;
    bool cancelledByOwner = false;
    libusb_transfer* transfer = nullptr;
    std::vector<uint8_t> buffer;
    std::shared_ptr<Device> device;  // keeps the device open while it runs

    ~Pending() {
        if (transfer != nullptr) libusb_free_transfer(transfer);
    }
};

struct HotplugEvent {
    bool arrival = false;
    libusb_device* usbDevice = nullptr;  // one reference held
};

struct Kit {
    libusb_context* context = nullptr;
    std::vector<WDU_MATCH_TABLE> matches;
    WDU_EVENT_TABLE events{};

    std::mutex lock;  // devices, queue, counters
    std::map<uintptr_t, std::shared_ptr<Device>> devices;
    uintptr_t nextHandle = 1;
    std::deque<HotplugEvent> queue;
    std::condition_variable queueChanged;
    uint64_t queued = 0;
    uint64_t processed = 0;
    std::condition_variable processedChanged;
    bool stopDispatch = false;
    bool polling = false;

    std::mutex activeLock;
    std::set<std::shared_ptr<Pending>> active;
    std::condition_variable activeChanged;

    bool hotplugRegistered = false;
    libusb_hotplug_callback_handle hotplug{};
    std::atomic<bool> stopEvents{false};
    std::thread eventThread;
    std::thread dispatchThread;
};

std::mutex gKitLock;  // WDU_Init and WDU_Uninit
std::atomic<Kit*> gKit{nullptr};
std::mutex gNameLock;
std::string gDriverName;

bool matches(const Kit& kit, uint16_t vendor, uint16_t product) {
    return std::any_of(kit.matches.begin(), kit.matches.end(), [&](const WDU_MATCH_TABLE& m) {
        return m.VendorId == vendor && m.ProductId == product;
    });
}

uint16_t locationOf(libusb_device* device) {
    return static_cast<uint16_t>(libusb_get_bus_number(device) << 8 | libusb_get_device_address(device));
}

std::shared_ptr<Device> lookup(Kit& kit, WDU_DEVICE_HANDLE handle) {
    std::lock_guard guard(kit.lock);
    auto it = kit.devices.find(reinterpret_cast<uintptr_t>(handle));
    return it == kit.devices.end() ? nullptr : it->second;
}

void enqueue(Kit& kit, bool arrival, libusb_device* usbDevice) {
    libusb_ref_device(usbDevice);
    std::lock_guard guard(kit.lock);
    kit.queue.push_back({arrival, usbDevice});
    ++kit.queued;
    kit.queueChanged.notify_all();
}

// Inside libusb's event handling: nothing but queueing.
int LIBUSB_CALL onHotplug(libusb_context*, libusb_device* usbDevice, libusb_hotplug_event event,
                          void* userData) {
    enqueue(*static_cast<Kit*>(userData), event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, usbDevice);
    return 0;
}

// Opens and claims the device and fills its description; null when it cannot
// be used (it stays unclaimed for whoever can).
std::shared_ptr<Device> openDevice(libusb_device* usbDevice, const libusb_device_descriptor& d) {
    auto device = std::make_shared<Device>();
    device->usbDevice = libusb_ref_device(usbDevice);
    device->location = locationOf(usbDevice);
    device->info.VendorId = d.idVendor;
    device->info.ProductId = d.idProduct;
    int rc = libusb_open(usbDevice, &device->handle);
    if (rc != LIBUSB_SUCCESS) {
        std::fprintf(stderr, "kvdriver: cannot open USB device %04x:%04x: %s\n", d.idVendor, d.idProduct,
                     libusb_error_name(rc));
        return nullptr;
    }
    libusb_set_auto_detach_kernel_driver(device->handle, 1);
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(usbDevice, &config) == LIBUSB_SUCCESS && config != nullptr) {
        if (config->bNumInterfaces > kInterfaceIndex && config->interface[kInterfaceIndex].num_altsetting > 0) {
            const libusb_interface_descriptor& setting = config->interface[kInterfaceIndex].altsetting[0];
            device->info.InterfaceNumber = setting.bInterfaceNumber;
            device->info.AlternateSetting = setting.bAlternateSetting;
            device->info.NumPipes = std::min<uint32_t>(setting.bNumEndpoints, WDU_MAX_PIPES);
            for (uint32_t i = 0; i < device->info.NumPipes; ++i) {
                const libusb_endpoint_descriptor& ep = setting.endpoint[i];
                device->info.Pipes[i] = {ep.bEndpointAddress,
                                         static_cast<uint8_t>(ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK),
                                         ep.wMaxPacketSize};
            }
        }
        libusb_free_config_descriptor(config);
    }
    rc = libusb_claim_interface(device->handle, static_cast<int>(device->info.InterfaceNumber));
    if (rc != LIBUSB_SUCCESS) {
        std::fprintf(stderr, "kvdriver: cannot claim USB device %04x:%04x: %s\n", d.idVendor, d.idProduct,
                     libusb_error_name(rc));
        return nullptr;
    }
    device->claimed = true;
    return device;
}

void handleArrival(Kit& kit, libusb_device* usbDevice) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(usbDevice, &d) != LIBUSB_SUCCESS) return;
    if (!matches(kit, d.idVendor, d.idProduct)) return;
    const uint16_t location = locationOf(usbDevice);
    {
        std::lock_guard guard(kit.lock);
        for (const auto& [handle, device] : kit.devices)
            if (device->location == location) return;  // reported twice
    }
    std::shared_ptr<Device> device = openDevice(usbDevice, d);
    if (!device) return;
    uintptr_t handle = 0;
    {
        std::lock_guard guard(kit.lock);
        handle = kit.nextHandle++;
        kit.devices.emplace(handle, device);
    }
    const WDU_DEVICE info = device->info;
    bool taken = kit.events.pfDeviceAttach == nullptr ||
                 kit.events.pfDeviceAttach(reinterpret_cast<WDU_DEVICE_HANDLE>(handle), &info,
                                           kit.events.pUserData) != 0;
    if (!taken) {
        std::lock_guard guard(kit.lock);
        kit.devices.erase(handle);
    }
}

void handleRemoval(Kit& kit, uint16_t location) {
    uintptr_t handle = 0;
    std::shared_ptr<Device> device;
    {
        std::lock_guard guard(kit.lock);
        for (auto it = kit.devices.begin(); it != kit.devices.end(); ++it) {
            if (it->second->location == location) {
                handle = it->first;
                device = it->second;
                kit.devices.erase(it);
                break;
            }
        }
    }
    if (!device) return;  // never taken, or reported twice
    if (kit.events.pfDeviceDetach != nullptr)
        kit.events.pfDeviceDetach(reinterpret_cast<WDU_DEVICE_HANDLE>(handle), kit.events.pUserData);
    // Closed when the last transfer on it lets go.
}

// Without hot-plug: arrivals and removals from two looks at the device list.
void pollDevices(Kit& kit) {
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(kit.context, &list);
    if (count < 0) return;
    std::set<uint16_t> present;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) != LIBUSB_SUCCESS) continue;
        if (!matches(kit, d.idVendor, d.idProduct)) continue;
        present.insert(locationOf(list[i]));
        handleArrival(kit, list[i]);
    }
    libusb_free_device_list(list, 1);
    std::vector<uint16_t> gone;
    {
        std::lock_guard guard(kit.lock);
        for (const auto& [handle, device] : kit.devices)
            if (present.count(device->location) == 0) gone.push_back(device->location);
    }
    for (uint16_t location : gone) handleRemoval(kit, location);
}

void dispatchLoop(Kit& kit) {
    std::unique_lock guard(kit.lock);
    while (!kit.stopDispatch) {
        if (kit.queue.empty()) {
            if (kit.polling) {
                kit.queueChanged.wait_for(guard, milliseconds(kDevicePollMs),
                                          [&] { return kit.stopDispatch || !kit.queue.empty(); });
                if (kit.stopDispatch) break;
                if (kit.queue.empty()) {
                    guard.unlock();
                    pollDevices(kit);
                    guard.lock();
                    continue;
                }
            } else {
                kit.queueChanged.wait(guard, [&] { return kit.stopDispatch || !kit.queue.empty(); });
                continue;
            }
        }
        HotplugEvent event = kit.queue.front();
        kit.queue.pop_front();
        guard.unlock();
        if (event.arrival)
            handleArrival(kit, event.usbDevice);
        else
            handleRemoval(kit, locationOf(event.usbDevice));
        libusb_unref_device(event.usbDevice);
        guard.lock();
        ++kit.processed;
        kit.processedChanged.notify_all();
    }
    for (const HotplugEvent& event : kit.queue) libusb_unref_device(event.usbDevice);
    kit.queue.clear();
}

void eventLoop(Kit& kit) {
    timeval slice{0, kEventSliceMs * 1000};
    while (!kit.stopEvents.load()) libusb_handle_events_timeout_completed(kit.context, &slice, nullptr);
}

void LIBUSB_CALL onTransferDone(libusb_transfer* transfer) {
    auto* ref = static_cast<std::shared_ptr<Pending>*>(transfer->user_data);
    {
        std::lock_guard guard((*ref)->lock);
        (*ref)->completed = true;
    }
    (*ref)->done.notify_all();
    delete ref;
}

void cancelAll(Kit& kit) {
    std::lock_guard guard(kit.activeLock);
    for (const auto& pending : kit.active) {
        std::lock_guard one(pending->lock);
        if (pending->completed) continue;
        pending->cancelledByOwner = true;
        libusb_cancel_transfer(pending->transfer);
    }
}

}  // namespace

extern "C" {

KVD_API WD_STATUS WDU_Init(WDU_DRIVER_HANDLE* driver, const WDU_MATCH_TABLE* matchTables, uint32_t matchCount,
                           const WDU_EVENT_TABLE* events, const char* /*license*/, uint32_t /*options*/) {
    if (driver == nullptr || events == nullptr || (matchCount != 0 && matchTables == nullptr))
        return KVD_STATUS_INVALID_PARAMETER;
    std::lock_guard kitGuard(gKitLock);
    if (gKit.load() != nullptr) return KVD_STATUS_INTERNAL_ERROR;  // one open kit per process
    auto kit = std::make_unique<Kit>();
    kit->matches.assign(matchTables, matchTables + matchCount);
    kit->events = *events;
    int rc = libusb_init(&kit->context);
    if (rc != LIBUSB_SUCCESS) {
        std::fprintf(stderr, "kvdriver: libusb cannot start: %s\n", libusb_error_name(rc));
        return KVD_STATUS_INTERNAL_ERROR;
    }
    Kit& k = *kit;
    k.eventThread = std::thread([&k] { eventLoop(k); });

    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        // Registered before the list is read, so nothing that arrives in
        // between is missed; what is seen twice is dropped by the dispatcher.
        rc = libusb_hotplug_register_callback(
            k.context,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            onHotplug, &k, &k.hotplug);
        k.hotplugRegistered = rc == LIBUSB_SUCCESS;
    }
    k.polling = !k.hotplugRegistered;

    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(k.context, &list);
    for (ssize_t i = 0; i < count; ++i) enqueue(k, true, list[i]);
    if (count >= 0) libusb_free_device_list(list, 1);

    k.dispatchThread = std::thread([&k] { dispatchLoop(k); });
    {
        std::unique_lock guard(k.lock);
        const uint64_t present = k.queued;
        k.processedChanged.wait_for(guard, milliseconds(kInitialAttachWaitMs),
                                    [&] { return k.processed >= present; });
    }
    *driver = kit.get();
    gKit.store(kit.release());
    return KVD_STATUS_SUCCESS;
}

KVD_API void WDU_Uninit(WDU_DRIVER_HANDLE driver) {
    std::lock_guard kitGuard(gKitLock);
    Kit* kit = gKit.load();
    if (kit == nullptr || driver != kit) return;
    {
        std::lock_guard guard(kit->lock);
        kit->stopDispatch = true;
        kit->queueChanged.notify_all();
    }
    kit->dispatchThread.join();
    if (kit->hotplugRegistered) libusb_hotplug_deregister_callback(kit->context, kit->hotplug);
    cancelAll(*kit);
    {
        std::unique_lock guard(kit->activeLock);
        kit->activeChanged.wait_for(guard, milliseconds(kUninitTransferWaitMs), [&] { return kit->active.empty(); });
    }
    {
        std::lock_guard guard(kit->lock);
        kit->devices.clear();
    }
    kit->stopEvents.store(true);
    libusb_interrupt_event_handler(kit->context);
    kit->eventThread.join();
    gKit.store(nullptr);
    libusb_exit(kit->context);
    delete kit;
}

KVD_API void WDU_CancelTransfers(WDU_DRIVER_HANDLE driver) {
    Kit* kit = gKit.load();
    if (kit != nullptr && kit == driver) cancelAll(*kit);
}

KVD_API WD_STATUS WDU_Transfer(WDU_DEVICE_HANDLE handle, uint32_t pipe, uint32_t read, uint32_t /*options*/,
                               void* buffer, uint32_t size, uint32_t* transferred, const uint8_t* setupPacket,
                               uint32_t timeoutMs) {
    if (transferred != nullptr) *transferred = 0;
    Kit* kit = gKit.load();
    if (kit == nullptr) return KVD_STATUS_DEVICE_NOT_FOUND;
    if (size != 0 && buffer == nullptr) return KVD_STATUS_INVALID_PARAMETER;
    std::shared_ptr<Device> device = lookup(*kit, handle);
    if (!device) return KVD_STATUS_DEVICE_NOT_FOUND;

    auto pending = std::make_shared<Pending>();
    pending->device = device;
    pending->transfer = libusb_alloc_transfer(0);
    if (pending->transfer == nullptr) return KVD_STATUS_INTERNAL_ERROR;
    // Transfers run in a buffer of their own: a caller that gave up on a
    // transfer must not have its memory written afterwards.
    size_t dataOffset = 0;
    uint32_t dataSize = size;
    if (pipe == 0) {
        if (setupPacket == nullptr) return KVD_STATUS_INVALID_PARAMETER;
        dataOffset = kSetupPacketSize;
        dataSize = static_cast<uint32_t>(setupPacket[6] | setupPacket[7] << 8);
        pending->buffer.assign(kSetupPacketSize + dataSize, 0);
        std::memcpy(pending->buffer.data(), setupPacket, kSetupPacketSize);
        if (!read && buffer != nullptr && std::min(size, dataSize) != 0)
            std::memcpy(pending->buffer.data() + dataOffset, buffer, std::min(size, dataSize));
        libusb_fill_control_transfer(pending->transfer, device->handle, pending->buffer.data(), onTransferDone,
                                     nullptr, timeoutMs);
    } else {
        const WDU_PIPE_INFO* info = nullptr;
        for (uint32_t i = 0; i < device->info.NumPipes; ++i)
            if (device->info.Pipes[i].address == pipe) info = &device->info.Pipes[i];
        if (info == nullptr) return KVD_STATUS_INVALID_PARAMETER;
        pending->buffer.assign(size, 0);
        if (!read && size != 0) std::memcpy(pending->buffer.data(), buffer, size);
        auto endpoint = static_cast<unsigned char>(pipe);
        auto length = static_cast<int>(size);
        if (info->type == kEndpointTypeInterrupt)
            libusb_fill_interrupt_transfer(pending->transfer, device->handle, endpoint, pending->buffer.data(),
                                           length, onTransferDone, nullptr, timeoutMs);
        else
            libusb_fill_bulk_transfer(pending->transfer, device->handle, endpoint, pending->buffer.data(), length,
                                      onTransferDone, nullptr, timeoutMs);
    }
    auto* completionRef = new std::shared_ptr<Pending>(pending);
    pending->transfer->user_data = completionRef;
    {
        std::lock_guard guard(kit->activeLock);
        kit->active.insert(pending);
    }
    int rc = libusb_submit_transfer(pending->transfer);
    if (rc != LIBUSB_SUCCESS) {
        delete completionRef;
        std::lock_guard guard(kit->activeLock);
        kit->active.erase(pending);
        kit->activeChanged.notify_all();
        return statusOfLibusbError(rc);
    }

    WD_STATUS status = KVD_STATUS_SUCCESS;
    {
        std::unique_lock guard(pending->lock);
        auto finished = [&] { return pending->completed; };
        if (timeoutMs == 0)
            pending->done.wait(guard, finished);
        else if (!pending->done.wait_for(guard, milliseconds(uint64_t{timeoutMs} + kTransferGraceMs), finished)) {
            libusb_cancel_transfer(pending->transfer);
            pending->done.wait_for(guard, milliseconds(kCancelCompletionMs), finished);
        }
        if (!pending->completed) {
            status = KVD_STATUS_TIMEOUT;
        } else {
            status = pending->cancelledByOwner ? KVD_STATUS_CANCELLED : statusOfTransfer(pending->transfer->status);
            auto actual = static_cast<uint32_t>(std::max(pending->transfer->actual_length, 0));
            if (transferred != nullptr) *transferred = actual;
            if (read && actual != 0)
                std::memcpy(buffer, pending->buffer.data() + dataOffset, std::min({actual, size, dataSize}));
        }
    }
    {
        std::lock_guard guard(kit->activeLock);
        kit->active.erase(pending);
        kit->activeChanged.notify_all();
    }
    return status;
}

KVD_API WD_STATUS WDU_GetDeviceInfo(WDU_DEVICE_HANDLE handle, WDU_DEVICE** info) {
    if (info == nullptr) return KVD_STATUS_INVALID_PARAMETER;
    *info = nullptr;
    Kit* kit = gKit.load();
    if (kit == nullptr) return KVD_STATUS_DEVICE_NOT_FOUND;
    std::shared_ptr<Device> device = lookup(*kit, handle);
    if (!device) return KVD_STATUS_DEVICE_NOT_FOUND;
    *info = new WDU_DEVICE(device->info);
    return KVD_STATUS_SUCCESS;
}

KVD_API void WDU_PutDeviceInfo(WDU_DEVICE* info) {
    delete info;
}

KVD_API WD_STATUS WDU_ResetPipe(WDU_DEVICE_HANDLE handle, uint32_t pipe) {
    Kit* kit = gKit.load();
    if (kit == nullptr) return KVD_STATUS_DEVICE_NOT_FOUND;
    std::shared_ptr<Device> device = lookup(*kit, handle);
    if (!device) return KVD_STATUS_DEVICE_NOT_FOUND;
    // A stalled control pipe clears itself with the next setup packet.
    if (pipe == 0) return KVD_STATUS_SUCCESS;
    return statusOfLibusbError(libusb_clear_halt(device->handle, static_cast<unsigned char>(pipe)));
}

KVD_API int WD_DriverName(const char* name) {
    if (name == nullptr || *name == '\0') return 0;
    std::lock_guard guard(gNameLock);
    gDriverName = name;
    return 1;
}

}  // extern "C"
