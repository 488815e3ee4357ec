// The simulated USB scanner: its two USB functions (the track controller,
// product 0x0031, and the endorser board, 0x0033), each attachable and
// detachable, with their pipes, the device models of scanner_models.h behind
// them, fault injection, and a log of every transfer.
//
// There is one simulator per process and it lives in libkvdriver_sim.so,
// which also serves the driver kit's interface (kvdriver.h) over it. A test
// that loaded the library, directly or through the transport, drives the same
// instance through SimulatedScanner::instance().
//
// Without a test to drive it, the simulator presents the scanner the settings
// file describes (simulator_settings.h) when the kit first starts; a test that
// resets, attaches or detaches before that keeps the scanner to itself.
//
// Pipes, by the endpoint list of the functions' interface:
//   control pipe 0          vendor requests (device commands)
//   endpoint index 0, 0x81  bulk in: document data, the bandwidth pattern
//   endpoint index 1, 0x02  bulk out: endorsement and prime-pattern images
//   endpoint index 2, 0x83  bulk in: one 129-byte response per command
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "managers/controller/usb/usb_ids.h"
#include "managers/controller/usb/usb_protocol.h"
#include "sim/usb_scanner/scanner_behaviour.h"
#include "sim/usb_scanner/scanner_models.h"

#define SIM_API __attribute__((visibility("default")))

namespace sim {

enum class SimPipe : uint8_t { Control, DocumentData, EndorsementOut, CommandResponse };
inline constexpr std::size_t kSimPipeCount = 4;

// Endpoint addresses of the pipes at endpoint indexes 0, 1 and 2.
inline constexpr uint8_t kEndpointDocumentData = 0x81;
inline constexpr uint8_t kEndpointEndorsementOut = 0x02;
inline constexpr uint8_t kEndpointCommandResponse = 0x83;
inline constexpr uint16_t kBulkMaxPacket = 512;

// Kit statuses the simulator returns (the values of kvdriver.h).
namespace kit_status {
inline constexpr uint32_t kSuccess = 0x00000000u;
inline constexpr uint32_t kInvalidParameter = 0x2000000Du;
inline constexpr uint32_t kDeviceNotFound = 0x2000000Fu;
inline constexpr uint32_t kTimeout = 0x20000015u;
inline constexpr uint32_t kCancelled = 0x20000016u;
inline constexpr uint32_t kTransactionError = 0xC0000011u;
inline constexpr uint32_t kBabble = 0xC0000012u;
inline constexpr uint32_t kStall = 0xC0000004u;
}  // namespace kit_status

// An injected time-out waits the caller's time-out, but never longer than
// this, so tests of time-outs stay quick; setFaultWaitCapMs changes it.
inline constexpr uint32_t kDefaultFaultWaitCapMs = 50;
inline constexpr std::size_t kTransferLogLimit = 100000;

// One transfer as the device saw it.
struct TransferRecord {
    ScannerFunction function;
    SimPipe pipe;
    bool read;
    kvmgr::usb::Ep0SetupPacket setup;  // control transfers only
    uint32_t size;
    uint32_t transferred;
    uint32_t timeoutMs;
    uint32_t status;
    std::vector<uint8_t> payload;  // control OUT data
};

// An arrival or removal of one function.
struct AttachEvent {
    ScannerFunction function;
    bool attached;
    uint32_t serial;  // a new serial per arrival; transfers name it
    uint16_t vendorId;
    uint16_t productId;
};

class SIM_API SimulatedScanner {
public:
    static SimulatedScanner& instance();

    SimulatedScanner();
    ~SimulatedScanner();
    SimulatedScanner(const SimulatedScanner&) = delete;
    SimulatedScanner& operator=(const SimulatedScanner&) = delete;

    // ---- Test control ------------------------------------------------------------
    // Power-on state: both functions detached, fresh models, no faults, an
    // empty log. Ends every transfer in progress first. Like attach and
    // detach, it tells the simulator that a test drives it, so the kit's
    // start leaves the settings file's scanner out.
    void reset();

    // A new arrival starts with empty pipes, none halted or held; the other
    // armed faults stay. A function that is attached already stays as it is.
    void attach(ScannerFunction function, uint16_t vendorId = kvmgr::usb::kVendorIdPrimary);
    // Ends the function's transfers in progress with kDeviceNotFound.
    void detach(ScannerFunction function);
    bool isAttached(ScannerFunction function) const;
    // The serial of the function's current arrival; 0 while it is detached.
    uint32_t serialOf(ScannerFunction function) const;

    // Reads or changes a model's state under the simulator's lock; f must not
    // call back into the simulator.
    template <typename F>
    auto withTrackController(F&& f) {
        std::lock_guard lock(mutex_);
        return f(track_->state);
    }
    template <typename F>
    auto withEndorserBoard(F&& f) {
        std::lock_guard lock(mutex_);
        return f(board_->state);
    }
    TrackControllerState trackController() const;
    EndorserBoardState endorserBoard() const;

    void setMemoryWord(uint32_t address, uint32_t value);
    std::optional<uint32_t> memoryWord(uint32_t address) const;

    // Bytes the host reads next on endpoint index 0 (document data), not
    // before readyAt.
    void queueDocumentData(std::vector<uint8_t> data, std::chrono::steady_clock::time_point readyAt = {});
    // ---- Paper path (paper_path.h) -------------------------------------------------
    // Every change that shows in the four machine-status bytes sends one
    // machine-status event on endpoint index 0 (kept only while the track
    // controller is attached).
    // The hopper's documents, replaced or added to at its end. A test that
    // loads an entry keeps it through the kit's start.
    void loadHopper(std::vector<HopperDocument> documents);
    void addToHopper(HopperDocument document);
    // A card into the ID-card entry (behind any there), or every card out.
    void insertIdCard(HopperDocument card);
    void removeIdCards();
    // One machine-status event with the button byte set.
    void pressStartStopButton();
    // The operator takes every document out of the track: a jam is cleared.
    void clearTrack();
    // Every disposed sheet, in order.
    std::vector<PocketedDocument> pockets() const;
    // What the kit's start puts into the entries, unless a test loaded them
    // since the last reset; the scanner has them as it appears, so no event.
    void loadEntriesAtKitStart(std::vector<HopperDocument> hopper, std::vector<HopperDocument> idCards);

    // A response the device sends on its own (endpoint index 2).
    void queueResponse(ScannerFunction function, const kvmgr::usb::Ep0Response& response);

    // ---- Faults ------------------------------------------------------------------
    // The next `times` commands with this opcode are answered with the device
    // result `deviceResult` (the rest of the answer as usual).
    void failCommand(ScannerFunction function, uint8_t opcode, uint8_t deviceResult, uint32_t times = 1);
    // The next `times` transfers on the pipe time out (for the control pipe:
    // only those carrying `opcode`, when given).
    void timeOutTransfers(ScannerFunction function, SimPipe pipe, uint32_t times = 1,
                          std::optional<uint8_t> opcode = std::nullopt);
    // The pipe stalls every transfer until the host resets it.
    void haltPipe(ScannerFunction function, SimPipe pipe);
    // The next `count` transfers on the pipe fail with a transaction error,
    // each leaving the pipe halted until the host resets it.
    void transactionErrors(ScannerFunction function, SimPipe pipe, uint32_t count);
    // Before the response of its next command the function sends `count`
    // responses that answer `otherOpcode`.
    void answerOtherOpcodesFirst(ScannerFunction function, uint32_t count, uint8_t otherOpcode);
    // While held, responses are kept back: reads of endpoint index 2 wait.
    void holdResponses(ScannerFunction function, bool hold);
    void setFaultWaitCapMs(uint32_t ms);
    void clearFaults();

    // ---- Inspection --------------------------------------------------------------
    std::vector<TransferRecord> transfers() const;
    // Setup packets of the control transfers to one function, in order.
    std::vector<kvmgr::usb::Ep0SetupPacket> setupPackets(ScannerFunction function) const;
    void clearTransfers();
    bool pipeHalted(ScannerFunction function, SimPipe pipe) const;
    std::size_t pendingResponses(ScannerFunction function) const;
    // Waits until at least `count` transfers are blocked inside the simulator
    // (held responses, time-outs), so a test cancels or detaches a transfer
    // that is really in progress. False when the bound passes first.
    bool waitForBlockedTransfers(std::size_t count, uint32_t timeoutMs);

    // ---- The kit's side ----------------------------------------------------------
    // True the first time the kit asks, unless a test has driven the
    // simulator before: the caller then presents the settings file's scanner.
    bool claimStartup();

    using AttachListener = std::function<void(const AttachEvent&)>;
    // Installs the one listener and returns the functions attached now, as
    // arrivals, so that none is missed or reported twice. The listener runs on
    // the thread that attaches or detaches, without the simulator's lock.
    std::vector<AttachEvent> setAttachListener(AttachListener listener);
    void clearAttachListener();
    // The arrival `serial` of a function while it is still attached.
    std::optional<AttachEvent> arrival(ScannerFunction function, uint32_t serial) const;

    // One transfer to the arrival `serial` of a function; a status of
    // kit_status. setup is required for the control pipe.
    uint32_t transfer(ScannerFunction function, uint32_t serial, SimPipe pipe, bool read, uint8_t* buffer,
                      uint32_t size, uint32_t* transferred, const kvmgr::usb::Ep0SetupPacket* setup,
                      uint32_t timeoutMs);
    uint32_t resetPipe(ScannerFunction function, uint32_t serial, SimPipe pipe);
    // Ends every transfer in progress with kCancelled.
    void cancelTransfers();

private:
    struct Function;
    class Pipes;

    Function& function(ScannerFunction f);
    const Function& function(ScannerFunction f) const;
    ScannerBehaviour& behaviour(ScannerFunction f);
    // Waits under `lock` until `ready` or the deadline, a cancel, or the
    // arrival's removal; returns kSuccess when ready.
    uint32_t waitFor(std::unique_lock<std::mutex>& lock, ScannerFunction f, uint32_t serial,
                     std::chrono::steady_clock::time_point deadline, const std::function<bool()>& ready);
    uint32_t control(std::unique_lock<std::mutex>& lock, ScannerFunction f, uint32_t serial, bool read,
                     uint8_t* buffer, uint32_t size, uint32_t* transferred, const kvmgr::usb::Ep0SetupPacket& setup,
                     uint32_t timeoutMs);
    void log(TransferRecord record);
    // Changes the paper path under the lock and reports what shows.
    template <typename F>
    void changePaper(F&& change, bool buttonPressed = false);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::unique_ptr<Function> functions_[2];
    std::unique_ptr<TrackControllerModel> track_;
    std::unique_ptr<EndorserBoardModel> board_;
    std::deque<TransferRecord> log_;
    uint64_t cancelGeneration_ = 0;
    uint64_t resets_ = 0;  // reset() calls: a document drawn across one is dropped
    std::size_t blockedTransfers_ = 0;  // callers inside waitFor
    uint32_t nextSerial_ = 1;
    uint32_t faultWaitCapMs_ = kDefaultFaultWaitCapMs;
    bool drivenByTest_ = false;    // reset, attach or detach has been called
    bool startupClaimed_ = false;  // claimStartup has answered true once

    // Taken before mutex_ and held while the listener runs, so arrivals and
    // removals reach the kit in the order they happened.
    std::mutex listenerMutex_;
    AttachListener listener_;
};

// Waits until the simulated kit has delivered every arrival and removal so far
// to its callbacks; false when that took longer than timeoutMs or no kit is
// open. Implemented by the kit in kvdriver_sim.cpp.
SIM_API bool waitForKitCallbacks(uint32_t timeoutMs);

}  // namespace sim
