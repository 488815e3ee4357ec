/*
 * Plays the kit from one process-wide state behind one mutex: the kvfake controls write the script
 * into it, and the exported kit functions act on it and record what they were asked. A transfer is
 * logged, takes a scripted failure if there is one, and otherwise waits on the condition variable
 * until it has data, is cancelled, loses its device or times out. Queuing data, detaching,
 * changing the block, cancelling and closing wake the waiters. Attach and detach callbacks run
 * with the mutex released, so they may call back into the kit.
 */
#include "managers/controller/usb/testing/kvdriver_fake.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace {


struct FakeDevice {
    WDU_DEVICE info{};
    bool announced = false;  // the attach callback has taken it
    // One entry answers one read. The read takes the entry off the queue even when its buffer is
    // too short for all of it.
    std::deque<std::vector<uint8_t>> responses;
    std::deque<std::vector<uint8_t>> bulkIn;
};

struct Fake {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    WDU_EVENT_TABLE events{};
    // Starts at 1 so that no handle is null. reset() leaves it alone, so a handle kept from an
    // earlier test never names a newer device.
    uintptr_t nextHandle = 1;
    // Ordered by handle, hence by arrival, which is the order WDU_Init announces devices in.
    std::map<uintptr_t, FakeDevice> devices;
    std::map<uint32_t, WD_STATUS> failNext;
    bool block = false;
    int blocked = 0;
    // A counter instead of a flag: each transfer compares it with the value it started from, so a
    // cancel ends the transfers waiting at that moment and nothing has to be cleared for later
    // ones.
    uint64_t cancelGeneration = 0;
    bool refuseName = false;
    int initFailures = 0;
    WD_STATUS initFailure = KVD_STATUS_INTERNAL_ERROR;
    int initCalls = 0;
    std::vector<kvfake::TransferCall> transfers;
    std::vector<uint32_t> resetPipes;
};

// Built on first use. The reference comes back unlocked; callers take the lock themselves.
Fake& F() {
    static Fake fake;
    return fake;
}

// The pipe order must match EndpointIndex in usb_protocol.h, since the transport finds an endpoint
// address by its index in this list.
WDU_DEVICE describe(uint16_t vendor, uint16_t product) {
    WDU_DEVICE info{};
    info.VendorId = vendor;
    info.ProductId = product;
    info.NumPipes = 3;
    info.Pipes[0] = {static_cast<uint8_t>(kvfake::kPipeDocumentData), 2, 512};
    info.Pipes[1] = {static_cast<uint8_t>(kvfake::kPipeEndorsementOut), 2, 512};
    info.Pipes[2] = {static_cast<uint8_t>(kvfake::kPipeResponse), 2, 512};
    return info;
}

// Reports a device to the attach callback at most once per opening of the kit. The flag is set
// under the lock before the call, so two threads cannot both report it. The callback gets a copy
// of the info and runs unlocked, because the mutex is not recursive. A result of 0 refuses the
// device and removes it.
void announce(uintptr_t handle) {
    Fake& f = F();
    WDU_DEVICE info{};
    {
        std::lock_guard guard(f.lock);
        auto it = f.devices.find(handle);
        // With the kit closed the device stays unannounced, and the next WDU_Init picks it up.
        if (!f.open || it == f.devices.end() || it->second.announced) return;
        it->second.announced = true;
        info = it->second.info;
    }
    if (f.events.pfDeviceAttach != nullptr &&
        f.events.pfDeviceAttach(reinterpret_cast<WDU_DEVICE_HANDLE>(handle), &info, f.events.pUserData) == 0) {
        std::lock_guard guard(f.lock);
        f.devices.erase(handle);
    }
}

}  // namespace

namespace kvfake {

void reset() {
    Fake& f = F();
    std::lock_guard guard(f.lock);
    f.devices.clear();
    f.failNext.clear();
    f.block = false;
    f.refuseName = false;
    f.initFailures = 0;
    f.initCalls = 0;
    f.transfers.clear();
    f.resetPipes.clear();
}

void clearRecords() {
    Fake& f = F();
    std::lock_guard guard(f.lock);
    f.failNext.clear();
    f.transfers.clear();
    f.resetPipes.clear();
    for (auto& [handle, device] : f.devices) device.responses.clear();
}

WDU_DEVICE_HANDLE attach(uint16_t vendorId, uint16_t productId) {
    Fake& f = F();
    uintptr_t handle = 0;
    {
        std::lock_guard guard(f.lock);
        handle = f.nextHandle++;
        f.devices[handle].info = describe(vendorId, productId);
    }
    // announce takes the lock itself, so it must be free here. If the callback refuses the device,
    // the handle returned is already unknown.
    announce(handle);
    return reinterpret_cast<WDU_DEVICE_HANDLE>(handle);
}

void detach(WDU_DEVICE_HANDLE device) {
    Fake& f = F();
    bool announced = false;
    {
        std::lock_guard guard(f.lock);
        auto it = f.devices.find(reinterpret_cast<uintptr_t>(device));
        if (it == f.devices.end()) return;
        // Noted before the erase, which destroys the flag. A device the callback was never told of
        // leaves without a detach callback.
        announced = it->second.announced && f.open;
        f.devices.erase(it);
    }
    f.changed.notify_all();
    if (announced && f.events.pfDeviceDetach != nullptr) f.events.pfDeviceDetach(device, f.events.pUserData);
}

void queueResponse(WDU_DEVICE_HANDLE device, const std::vector<uint8_t>& record) {
    Fake& f = F();
    {
        std::lock_guard guard(f.lock);
        auto it = f.devices.find(reinterpret_cast<uintptr_t>(device));
        if (it != f.devices.end()) it->second.responses.push_back(record);
    }
    f.changed.notify_all();
}

void queueBulkIn(WDU_DEVICE_HANDLE device, const std::vector<uint8_t>& data) {
    Fake& f = F();
    {
        std::lock_guard guard(f.lock);
        auto it = f.devices.find(reinterpret_cast<uintptr_t>(device));
        if (it != f.devices.end()) it->second.bulkIn.push_back(data);
    }
    f.changed.notify_all();
}

// One status is held per pipe, and a second call replaces it. Transfers look at it only on entry,
// so one already waiting is not affected.
void failNextTransfer(uint32_t pipe, WD_STATUS status) {
    std::lock_guard guard(F().lock);
    F().failNext[pipe] = status;
}

void blockTransfers(bool block) {
    {
        std::lock_guard guard(F().lock);
        F().block = block;
    }
    F().changed.notify_all();
}

int blockedTransfers() {
    std::lock_guard guard(F().lock);
    return F().blocked;
}

void refuseDriverName(bool refuse) {
    std::lock_guard guard(F().lock);
    F().refuseName = refuse;
}

void failInit(int count, WD_STATUS status) {
    std::lock_guard guard(F().lock);
    F().initFailures = count;
    F().initFailure = status;
}

int initCalls() {
    std::lock_guard guard(F().lock);
    return F().initCalls;
}

bool kitOpen() {
    std::lock_guard guard(F().lock);
    return F().open;
}

// Hands out a copy made under the lock, so a test can walk it while transfers go on being logged.
std::vector<TransferCall> transfers() {
    std::lock_guard guard(F().lock);
    return F().transfers;
}

std::vector<uint32_t> resetPipes() {
    std::lock_guard guard(F().lock);
    return F().resetPipes;
}

}  // namespace kvfake

extern "C" {

KVD_API WD_STATUS WDU_Init(WDU_DRIVER_HANDLE* driver, const WDU_MATCH_TABLE*, uint32_t,
                           const WDU_EVENT_TABLE* events, const char*, uint32_t) {
    Fake& f = F();
    std::vector<uintptr_t> present;
    {
        std::lock_guard guard(f.lock);
        ++f.initCalls;
        // Scripted failures come before the check for an open kit. With a count of 2, two calls
        // fail as it goes 2, 1, 0, and the third gets through.
        if (f.initFailures > 0) {
            --f.initFailures;
            return f.initFailure;
        }
        if (f.open) return KVD_STATUS_INTERNAL_ERROR;
        f.open = true;
        f.events = *events;
        for (auto& [handle, device] : f.devices) {
            // Cleared so that a reopened kit announces the devices still present again.
            device.announced = false;
            present.push_back(handle);
        }
    }
    *driver = &f;
    // The driver handle is already written when the callbacks run. announce looks each device up
    // again, so one detached since the list was made is skipped.
    for (uintptr_t handle : present) announce(handle);
    return KVD_STATUS_SUCCESS;
}

// Waiting transfers end as cancelled. Devices stay for the next WDU_Init, and no detach callback
// runs.
KVD_API void WDU_Uninit(WDU_DRIVER_HANDLE) {
    Fake& f = F();
    {
        std::lock_guard guard(f.lock);
        f.open = false;
        ++f.cancelGeneration;
    }
    f.changed.notify_all();
}

KVD_API void WDU_CancelTransfers(WDU_DRIVER_HANDLE) {
    {
        std::lock_guard guard(F().lock);
        ++F().cancelGeneration;
    }
    F().changed.notify_all();
}

KVD_API WD_STATUS WDU_Transfer(WDU_DEVICE_HANDLE device, uint32_t pipe, uint32_t read, uint32_t, void* buffer,
                               uint32_t size, uint32_t* transferred, const uint8_t* setupPacket,
                               uint32_t timeoutMs) {
    Fake& f = F();
    // Set first, so that every early return reports nothing moved.
    if (transferred != nullptr) *transferred = 0;
    std::unique_lock guard(f.lock);
    const auto key = reinterpret_cast<uintptr_t>(device);
    kvfake::TransferCall call{device, pipe, read != 0, size, timeoutMs, {}};
    if (setupPacket != nullptr) std::memcpy(call.setup, setupPacket, sizeof call.setup);
    // Logged before any check, so failed calls show up in transfers() too.
    f.transfers.push_back(call);
    if (f.devices.count(key) == 0) return KVD_STATUS_DEVICE_NOT_FOUND;
    // Used up by the first transfer on the pipe. The device check comes first, so a call with an
    // unknown handle leaves the failure in place.
    if (auto it = f.failNext.find(pipe); it != f.failNext.end()) {
        WD_STATUS status = it->second;
        f.failNext.erase(it);
        return status;
    }
    const uint64_t generation = f.cancelGeneration;
    auto deviceGone = [&] { return f.devices.count(key) == 0; };
    auto cancelled = [&] { return f.cancelGeneration != generation; };
    // Only the two input pipes wait for queued data; control and output transfers are ready as
    // soon as nothing blocks them.
    auto ready = [&] {
        if (f.block) return false;
        if (pipe == kvfake::kPipeResponse) return !f.devices[key].responses.empty();
        if (pipe == kvfake::kPipeDocumentData) return !f.devices[key].bulkIn.empty();
        return true;
    };
    // The wait gives up the lock only if it really sleeps, so blockedTransfers() does not see
    // transfers that finish at once.
    ++f.blocked;
    // deviceGone() must be tested before ready(), whose operator[] would otherwise create an entry
    // for the missing device.
    const bool woke = f.changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                         [&] { return deviceGone() || cancelled() || ready(); });
    --f.blocked;
    if (deviceGone()) return KVD_STATUS_DEVICE_NOT_FOUND;
    if (cancelled()) return KVD_STATUS_CANCELLED;
    if (!woke) return KVD_STATUS_TIMEOUT;
    uint32_t moved = size;
    if (pipe == kvfake::kPipeResponse || pipe == kvfake::kPipeDocumentData) {
        auto& queue = pipe == kvfake::kPipeResponse ? f.devices[key].responses : f.devices[key].bulkIn;
        std::vector<uint8_t> record = std::move(queue.front());
        queue.pop_front();
        // A 200-byte record read into 129 bytes moves 129 and loses the other 71; a 4-byte record
        // moves 4.
        moved = static_cast<uint32_t>(std::min<size_t>(record.size(), size));
        std::memcpy(buffer, record.data(), moved);
    } else if (read != 0 && buffer != nullptr) {
        std::memset(buffer, 0, size);
    }
    if (transferred != nullptr) *transferred = moved;
    return KVD_STATUS_SUCCESS;
}

// The caller gets its own copy and returns it through WDU_PutDeviceInfo, so new and delete both
// happen in this library.
KVD_API WD_STATUS WDU_GetDeviceInfo(WDU_DEVICE_HANDLE device, WDU_DEVICE** info) {
    std::lock_guard guard(F().lock);
    auto it = F().devices.find(reinterpret_cast<uintptr_t>(device));
    if (it == F().devices.end()) return KVD_STATUS_DEVICE_NOT_FOUND;
    *info = new WDU_DEVICE(it->second.info);
    return KVD_STATUS_SUCCESS;
}

KVD_API void WDU_PutDeviceInfo(WDU_DEVICE* info) {
    delete info;
}

KVD_API WD_STATUS WDU_ResetPipe(WDU_DEVICE_HANDLE, uint32_t pipe) {
    std::lock_guard guard(F().lock);
    F().resetPipes.push_back(pipe);
    return KVD_STATUS_SUCCESS;
}

KVD_API int WD_DriverName(const char*) {
    std::lock_guard guard(F().lock);
    return F().refuseName ? 0 : 1;
}


}  // extern "C"
