// The receipt-print endpoint: another program of this user on the same
// machine opens unit 0, starts a print job and sends a receipt image; the
// manager hands the image to the track controller as a receipt print and
// answers with the outcome once the receipt has passed through the scanner.
//
// One print runs at a time: a second PrintToScanner while one runs is
// refused as busy and reaches no controller. Every print the controller takes
// ends with exactly one outcome (ReceiptPrintDone); the wait for it also ends
// at shutdown. At most 20 connections are served at once, each on a thread
// of its own whose waits end on the stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "managers/shell/receipt_protocol.h"
#include "platform/kernel_objects.h"
#include "platform/local_socket.h"

namespace kvmgr {

class WCTrace;

inline constexpr uint32_t kReceiptMaxConnections = 20;
inline constexpr uint32_t kReceiptPrintWaitSliceMs = 2000;
inline constexpr int kReceiptTraceId = 207;

// What the controller gets of a print: its own copy of the image.
struct ReceiptPrintJob {
    uint32_t unit = 0;
    std::vector<uint8_t> image;
    uint32_t option = 0;
    int32_t value = 0;
};

struct ReceiptServerOptions {
    std::string endpoint = std::string(receipt::kEndpointName);
    WCTrace* trace = nullptr;  // borrowed; null: nothing traced
    // The print status of a unit (GetPrintStatus): 0 ready, 2 not ready, 3 busy.
    std::function<int32_t(uint32_t unit)> printStatus;
    // Hands a print to the controller; false when it could not be posted.
    std::function<bool(const ReceiptPrintJob& job)> submit;
};

class ReceiptServer {
public:
    explicit ReceiptServer(ReceiptServerOptions options);
    ~ReceiptServer();
    ReceiptServer(const ReceiptServer&) = delete;
    ReceiptServer& operator=(const ReceiptServer&) = delete;

    // Listens on the endpoint; the body of the listener thread runs until stop.
    bool listen(std::string* error = nullptr);
    uint32_t ReceiptServerThread();
    // Ends every connection and any print's wait (1723) and has the listener
    // thread end within a second.
    void stop();

    // The procedures, as the endpoint runs them.
    uint32_t PingRPC();
    uint32_t OpenScannerPrint(const char* name, uint64_t& context);
    uint32_t CloseScannerPrint(uint64_t context);
    uint32_t StartPrintJob(uint64_t context);
    uint32_t EndPrintJob(uint64_t context);
    uint32_t GetScannerPrintStatus(uint64_t context, int32_t& status);
    uint32_t PrintToScanner(uint64_t context, const uint8_t* image, uint32_t length, uint32_t option, int32_t value,
                            int32_t& status);

    // The controller's outcome of the print it took.
    void ReceiptPrintDone(uint32_t outcome);

private:
    struct Unit {
        uint64_t context = 0;
        bool open = false;
        bool jobStarted = false;
    };
    int findUnit(uint64_t context) const;  // -1: none
    // Runs `act` on the unit of `context` under the lock (its answer is the
    // result; an unknown context answers kUnknownContext) and traces the
    // operation `name` with the unit and result.
    uint32_t onUnit(uint64_t context, const char* name, const std::function<uint32_t(Unit&)>& act);
    // busy: refused because another print runs.
    uint32_t SendReceiptPrint(uint32_t unit, const uint8_t* image, uint32_t length, uint32_t option, int32_t value,
                              bool& busy);
    void serve(platform::LocalConnection connection);
    bool call(platform::LocalConnection& connection, uint32_t procedure);
    void trace(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    ReceiptServerOptions options_;
    platform::LocalListener listener_;
    platform::Handle stopEvent_;
    platform::Handle printDone_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex lock_;  // the unit table, the print in progress and its outcome
    std::array<Unit, 5> units_{};
    bool printing_ = false;
    bool outcomeReady_ = false;
    uint32_t outcome_ = 0;

    std::mutex connectionsLock_;
    std::list<platform::Handle> connections_;
    std::atomic<uint32_t> activeConnections_{0};
};

}  // namespace kvmgr
