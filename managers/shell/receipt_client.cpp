#include "managers/shell/receipt_client.h"

#include <cstring>
#include <vector>

#include "managers/controller/usb/wire.h"
#include "managers/shell/receipt_protocol.h"

namespace kvmgr::receipt {

namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[4];
    wire::storeLe32(b, v);
    out.insert(out.end(), b, b + 4);
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
    put32(out, static_cast<uint32_t>(v));
    put32(out, static_cast<uint32_t>(v >> 32));
}

}  // namespace

bool ReceiptClient::connect(std::string_view endpoint) {
    return connectWithVersion(endpoint, kVersionMajor, kVersionMinor);
}

bool ReceiptClient::connectWithVersion(std::string_view endpoint, uint16_t major, uint16_t minor) {
    connection_ = platform::LocalConnection::connect(endpoint);
    if (!connection_.valid()) return false;
    uint8_t bind[kBindFrameBytes];
    std::memcpy(bind, kInterfaceId.data(), kInterfaceId.size());
    wire::storeLe16(bind + 16, major);
    wire::storeLe16(bind + 18, minor);
    return connection_.sendAll(bind, sizeof bind);
}

bool ReceiptClient::readU32(uint32_t& value) {
    uint8_t b[4];
    if (!connection_.receiveAll(b, sizeof b, kClientAnswerMs)) return false;
    value = wire::loadLe32(b);
    return true;
}

uint32_t ReceiptClient::PingRPC() {
    std::vector<uint8_t> out;
    put32(out, kPingRPC);
    uint32_t erc;
    return connection_.sendAll(out.data(), out.size()) && readU32(erc) ? erc : kClientBroken;
}

uint32_t ReceiptClient::OpenScannerPrint(const char* name, uint64_t& context) {
    std::vector<uint8_t> out;
    put32(out, kOpenScannerPrint);
    const uint32_t length = name == nullptr ? kNoName : static_cast<uint32_t>(std::strlen(name));
    put32(out, length);
    if (name != nullptr) out.insert(out.end(), name, name + length);
    uint32_t erc, low, high;
    if (!connection_.sendAll(out.data(), out.size()) || !readU32(erc) || !readU32(low) || !readU32(high))
        return kClientBroken;
    if (erc == kOk) context = static_cast<uint64_t>(high) << 32 | low;
    return erc;
}

uint32_t ReceiptClient::contextCall(uint32_t procedure, uint64_t context) {
    std::vector<uint8_t> out;
    put32(out, procedure);
    put64(out, context);
    uint32_t erc;
    return connection_.sendAll(out.data(), out.size()) && readU32(erc) ? erc : kClientBroken;
}

uint32_t ReceiptClient::CloseScannerPrint(uint64_t context) { return contextCall(kCloseScannerPrint, context); }
uint32_t ReceiptClient::StartPrintJob(uint64_t context) { return contextCall(kStartPrintJob, context); }
uint32_t ReceiptClient::EndPrintJob(uint64_t context) { return contextCall(kEndPrintJob, context); }

uint32_t ReceiptClient::GetScannerPrintStatus(uint64_t context, int32_t& status) {
    const uint32_t erc = contextCall(kGetScannerPrintStatus, context);
    uint32_t s;
    if (erc == kClientBroken || !readU32(s)) return kClientBroken;
    status = static_cast<int32_t>(s);
    return erc;
}

uint32_t ReceiptClient::PrintToScanner(uint64_t context, const uint8_t* image, int32_t length, uint32_t option,
                                       int32_t value, int32_t& status) {
    std::vector<uint8_t> out;
    put32(out, kPrintToScanner);
    put64(out, context);
    const uint32_t bytes = length > 0 ? static_cast<uint32_t>(length) : 0;
    put32(out, bytes);
    if (bytes > 0) out.insert(out.end(), image, image + bytes);
    put32(out, static_cast<uint32_t>(length));
    put32(out, option);
    put32(out, static_cast<uint32_t>(value));
    uint32_t erc, s;
    if (!connection_.sendAll(out.data(), out.size()) || !readU32(erc) || !readU32(s)) return kClientBroken;
    status = static_cast<int32_t>(s);
    return erc;
}

}  // namespace kvmgr::receipt
