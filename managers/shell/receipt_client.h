// The client of the receipt-print endpoint: what another program of this
// user links to print a receipt on the scanner. Each function is one call;
// a connection that breaks or cannot be made answers kClientBroken.
#pragma once

#include <cstdint>
#include <string_view>

#include "managers/shell/receipt_protocol.h"
#include "platform/local_socket.h"

namespace kvmgr::receipt {

inline constexpr uint32_t kClientBroken = 1753;  // no endpoint, or it went away
// A print waits as long as the operator takes; each read of its answer is
// bounded by this, so a vanished manager ends the call.
inline constexpr uint32_t kClientAnswerMs = 600000;

class ReceiptClient {
public:
    // Connects and names the interface; false when no endpoint listens.
    bool connect(std::string_view endpoint = "QuindleScannerPrint");
    // Names another interface version first (for tests of the refusal).
    bool connectWithVersion(std::string_view endpoint, uint16_t major, uint16_t minor);

    uint32_t PingRPC();
    // name null: no name.
    uint32_t OpenScannerPrint(const char* name, uint64_t& context);
    uint32_t CloseScannerPrint(uint64_t context);
    uint32_t StartPrintJob(uint64_t context);
    uint32_t EndPrintJob(uint64_t context);
    uint32_t GetScannerPrintStatus(uint64_t context, int32_t& status);
    uint32_t PrintToScanner(uint64_t context, const uint8_t* image, int32_t length, uint32_t option, int32_t value,
                            int32_t& status);

private:
    uint32_t contextCall(uint32_t procedure, uint64_t context);
    bool readU32(uint32_t& value);
    platform::LocalConnection connection_;
};

}  // namespace kvmgr::receipt
