// The driver kit's interface (kvdriver.h) over the simulated scanner: the
// library "libkvdriver_sim.so". Arrivals and removals reach the kit's
// callbacks on a thread of the kit, never while a lock of the kit or of the
// simulator is held, in the order they happened; transfers go to the
// simulator with the caller's time-outs.
//
// The first start in a process presents the scanner of the settings file
// (simulator_settings.h) unless a test drives the simulator.
//
// Device handles name one arrival of one function, so a handle of a removed
// device stays harmless: every transfer on it answers "device not found".
#include "managers/controller/usb/kvdriver/kvdriver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/usb_scanner/scenario.h"
#include "sim/usb_scanner/simulated_scanner.h"
#include "sim/usb_scanner/simulator_settings.h"

namespace {

using sim::AttachEvent;
using sim::ScannerFunction;
using sim::SimPipe;
using sim::SimulatedScanner;

constexpr uint32_t kInitialCallbacksTimeoutMs = 5000;
constexpr uintptr_t kHandleBase = 0x5C000000;  // keeps handles away from 0 and -1
constexpr uint32_t kNumPipes = 3;
constexpr uint16_t kResponseMaxPacket = 64;

// ---- Device handles ------------------------------------------------------------

WDU_DEVICE_HANDLE handleOf(ScannerFunction f, uint32_t serial) {
    const uintptr_t value = kHandleBase + (static_cast<uintptr_t>(serial) << 1) +
                            (f == ScannerFunction::TrackController ? 0 : 1);
    return reinterpret_cast<WDU_DEVICE_HANDLE>(value);
}

bool decodeHandle(WDU_DEVICE_HANDLE handle, ScannerFunction& f, uint32_t& serial) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value < kHandleBase + 2 || value - kHandleBase > (uintptr_t{0xFFFFFFFF} << 1) + 1) return false;
    f = (value - kHandleBase) & 1 ? ScannerFunction::EndorserBoard : ScannerFunction::TrackController;
    serial = static_cast<uint32_t>((value - kHandleBase) >> 1);
    return true;
}

bool pipeOfAddress(uint32_t address, SimPipe& pipe) {
    switch (address) {
    case 0: pipe = SimPipe::Control; return true;
    case sim::kEndpointDocumentData: pipe = SimPipe::DocumentData; return true;
    case sim::kEndpointEndorsementOut: pipe = SimPipe::EndorsementOut; return true;
    case sim::kEndpointCommandResponse: pipe = SimPipe::CommandResponse; return true;
    default: return false;
    }
}

void describe(ScannerFunction f, uint16_t vendorId, WDU_DEVICE& info) {
    info = WDU_DEVICE{};
    info.VendorId = vendorId;
    info.ProductId = f == ScannerFunction::TrackController ? kvmgr::usb::kProductIdTrackController
                                                          : kvmgr::usb::kProductIdTeb;
    info.InterfaceNumber = 0;
    info.AlternateSetting = 0;
    info.NumPipes = kNumPipes;
    info.Pipes[0] = {sim::kEndpointDocumentData, 2, sim::kBulkMaxPacket};
    info.Pipes[1] = {sim::kEndpointEndorsementOut, 2, sim::kBulkMaxPacket};
    info.Pipes[2] = {sim::kEndpointCommandResponse, 2, kResponseMaxPacket};
}

// ---- The kit -------------------------------------------------------------------

class Kit {
public:
    Kit(std::vector<WDU_MATCH_TABLE> match, WDU_EVENT_TABLE events)
        : match_(std::move(match)), events_(events) {}

    void start() {
        const auto present = SimulatedScanner::instance().setAttachListener([this](const AttachEvent& e) { post(e); });
        for (const auto& e : present) post(e);
        thread_ = std::thread([this] { run(); });
    }

    void stop() {
        SimulatedScanner::instance().clearAttachListener();
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // closed from inside a callback: the thread ends by itself
            detachedFromInside_ = true;
        } else if (thread_.joinable()) {
            thread_.join();
        }
    }

    bool waitIdle(uint32_t timeoutMs) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [this] { return stopping_ || (queue_.empty() && !busy_); }) &&
               !stopping_;
    }

    bool detachedThread() const { return detachedFromInside_; }

private:
    bool matches(const AttachEvent& e) const {
        return std::any_of(match_.begin(), match_.end(), [&](const WDU_MATCH_TABLE& m) {
            return m.VendorId == e.vendorId && m.ProductId == e.productId;
        });
    }

    void post(const AttachEvent& e) {
        if (!matches(e)) return;
        std::lock_guard lock(mutex_);
        queue_.push_back(e);
        changed_.notify_all();
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            const AttachEvent e = queue_.front();
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            deliver(e);
            lock.lock();
            busy_ = false;
            changed_.notify_all();
        }
    }

    // Runs on the kit's thread with no lock held.
    void deliver(const AttachEvent& e) {
        const WDU_DEVICE_HANDLE handle = handleOf(e.function, e.serial);
        if (e.attached) {
            if (!events_.pfDeviceAttach) return;
            WDU_DEVICE info;
            describe(e.function, e.vendorId, info);
            if (events_.pfDeviceAttach(handle, &info, events_.pUserData) != 0) taken_.push_back(handle);
            return;
        }
        const auto it = std::find(taken_.begin(), taken_.end(), handle);
        if (it == taken_.end()) return;  // only devices the callback took are reported gone
        taken_.erase(it);
        if (events_.pfDeviceDetach) events_.pfDeviceDetach(handle, events_.pUserData);
    }

    const std::vector<WDU_MATCH_TABLE> match_;
    const WDU_EVENT_TABLE events_;
    std::vector<WDU_DEVICE_HANDLE> taken_;  // the kit thread's own
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<AttachEvent> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    bool detachedFromInside_ = false;
    std::thread thread_;
};

std::mutex g_kitMutex;
std::shared_ptr<Kit> g_kit;  // the one open kit; the driver handle points to it

// ---- The kit's statuses, as the simulator names them ------------------------

static_assert(sim::kit_status::kDeviceNotFound == KVD_STATUS_DEVICE_NOT_FOUND);
static_assert(sim::kit_status::kTimeout == KVD_STATUS_TIMEOUT);
static_assert(sim::kit_status::kCancelled == KVD_STATUS_CANCELLED);
static_assert(sim::kit_status::kTransactionError == KVD_STATUS_TRANSACTION_ERROR);
static_assert(sim::kit_status::kBabble == KVD_STATUS_BABBLE);
static_assert(sim::kit_status::kStall == KVD_STATUS_STALL);
static_assert(sim::kit_status::kInvalidParameter == KVD_STATUS_INVALID_PARAMETER);

}  // namespace

namespace sim {
bool waitForKitCallbacks(uint32_t timeoutMs) {
    std::shared_ptr<Kit> kit;
    {
        std::lock_guard lock(g_kitMutex);
        kit = g_kit;
    }
    return kit != nullptr && kit->waitIdle(timeoutMs);
}
}  // namespace sim

extern "C" {

WD_STATUS WDU_Init(WDU_DRIVER_HANDLE* driver, const WDU_MATCH_TABLE* matchTables, uint32_t matchCount,
                   const WDU_EVENT_TABLE* events, const char*, uint32_t) {
    if (driver == nullptr || events == nullptr || (matchCount != 0 && matchTables == nullptr))
        return KVD_STATUS_INVALID_PARAMETER;
    std::shared_ptr<Kit> kit;
    {
        std::lock_guard lock(g_kitMutex);
        if (g_kit != nullptr) return KVD_STATUS_INTERNAL_ERROR;  // one kit per process
        // With no test driving it, the scanner is the settings file's,
        // plugged in before the kit looks for devices.
        auto& scanner = SimulatedScanner::instance();
        if (scanner.claimStartup()) sim::presentScanner(scanner, sim::readSimulatorSettings());
        // The kit's start fills the scanner's entries as the settings ask.
        sim::Scenario scenario = sim::kitStartScenario();
        scanner.loadEntriesAtKitStart(std::move(scenario.hopper), std::move(scenario.idCards));
        kit = std::make_shared<Kit>(std::vector<WDU_MATCH_TABLE>(matchTables, matchTables + matchCount), *events);
        g_kit = kit;
        kit->start();
    }
    // Devices present now are offered before WDU_Init returns; waiting
    // outside g_kitMutex lets the callbacks use the kit.
    kit->waitIdle(kInitialCallbacksTimeoutMs);
    *driver = kit.get();
    return KVD_STATUS_SUCCESS;
}

void WDU_Uninit(WDU_DRIVER_HANDLE driver) {
    std::shared_ptr<Kit> kit;
    {
        std::lock_guard lock(g_kitMutex);
        if (driver == nullptr || driver != g_kit.get()) return;
        kit = std::move(g_kit);
    }
    SimulatedScanner::instance().cancelTransfers();
    kit->stop();
    // A kit closed from inside its own callback keeps its object: the thread
    // that runs the callback still uses it.
    if (kit->detachedThread()) {
        static std::vector<std::shared_ptr<Kit>>* const closedFromInside = new std::vector<std::shared_ptr<Kit>>;
        closedFromInside->push_back(std::move(kit));
    }
}

WD_STATUS WDU_Transfer(WDU_DEVICE_HANDLE device, uint32_t pipe, uint32_t read, uint32_t, void* buffer, uint32_t size,
                       uint32_t* transferred, const uint8_t* setupPacket, uint32_t timeoutMs) {
    ScannerFunction f;
    uint32_t serial;
    if (transferred) *transferred = 0;
    if (!decodeHandle(device, f, serial)) return KVD_STATUS_INVALID_PARAMETER;
    SimPipe simPipe;
    if (!pipeOfAddress(pipe, simPipe)) return KVD_STATUS_INVALID_PARAMETER;
    kvmgr::usb::Ep0SetupPacket setup{};
    if (simPipe == SimPipe::Control) {
        if (setupPacket == nullptr) return KVD_STATUS_INVALID_PARAMETER;
        std::memcpy(&setup, setupPacket, sizeof setup);
    }
    return SimulatedScanner::instance().transfer(f, serial, simPipe, read != 0, static_cast<uint8_t*>(buffer), size,
                                                 transferred, simPipe == SimPipe::Control ? &setup : nullptr,
                                                 timeoutMs);
}

WD_STATUS WDU_GetDeviceInfo(WDU_DEVICE_HANDLE device, WDU_DEVICE** info) {
    ScannerFunction f;
    uint32_t serial;
    if (info == nullptr || !decodeHandle(device, f, serial)) return KVD_STATUS_INVALID_PARAMETER;
    *info = nullptr;
    auto& scanner = SimulatedScanner::instance();
    // The vendor id is the arrival's; a removed arrival has none.
    const auto arrival = scanner.arrival(f, serial);
    if (!arrival) return KVD_STATUS_DEVICE_NOT_FOUND;
    auto* description = new WDU_DEVICE;
    describe(f, arrival->vendorId, *description);
    *info = description;
    return KVD_STATUS_SUCCESS;
}

void WDU_PutDeviceInfo(WDU_DEVICE* info) { delete info; }

WD_STATUS WDU_ResetPipe(WDU_DEVICE_HANDLE device, uint32_t pipe) {
    ScannerFunction f;
    uint32_t serial;
    SimPipe simPipe;
    if (!decodeHandle(device, f, serial) || !pipeOfAddress(pipe, simPipe)) return KVD_STATUS_INVALID_PARAMETER;
    return SimulatedScanner::instance().resetPipe(f, serial, simPipe);
}

void WDU_CancelTransfers(WDU_DRIVER_HANDLE) { SimulatedScanner::instance().cancelTransfers(); }

int WD_DriverName(const char* name) { return name != nullptr && name[0] != '\0' ? 1 : 0; }



}  // extern "C"
