#include "managers/shell/receipt_server.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "managers/controller/usb/wire.h"
#include "managers/shell/wc_trace.h"
#include "platform/debug_output.h"
#include "platform/threads.h"

namespace kvmgr {

namespace {

using namespace receipt;

constexpr uint32_t kListenLookMs = 1000;
constexpr uint32_t kCallLookMs = 200;
// A call's parameters follow its number at once; a peer that stops inside a
// frame is dropped after this.
constexpr uint32_t kFrameMs = 10000;
constexpr uint32_t kNoUnitTrace = 6;

struct Writer {
    std::vector<uint8_t> bytes;
    void u32(uint32_t v) {
        uint8_t b[4];
        wire::storeLe32(b, v);
        bytes.insert(bytes.end(), b, b + 4);
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v));
        u32(static_cast<uint32_t>(v >> 32));
    }
};

bool readU32(platform::LocalConnection& c, uint32_t& v) {
    uint8_t b[4];
    if (!c.receiveAll(b, sizeof b, kFrameMs)) return false;
    v = wire::loadLe32(b);
    return true;
}

bool readU64(platform::LocalConnection& c, uint64_t& v) {
    uint32_t low, high;
    if (!readU32(c, low) || !readU32(c, high)) return false;
    v = static_cast<uint64_t>(high) << 32 | low;
    return true;
}

}  // namespace

ReceiptServer::ReceiptServer(ReceiptServerOptions options)
    : options_(std::move(options)),
      stopEvent_(platform::createEvent(true, false)),
      printDone_(platform::createEvent(false, false)) {}

ReceiptServer::~ReceiptServer() {
    stop();
    listener_.close();
}

void ReceiptServer::trace(const char* format, ...) const {
    if (options_.trace == nullptr) return;
    char text[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    options_.trace->TraceText(text, kReceiptTraceId);
}

bool ReceiptServer::listen(std::string* error) { return listener_.listen(options_.endpoint, error); }

uint32_t ReceiptServer::ReceiptServerThread() {
    platform::debugOutput("Start RPC Listening...\n");
    while (!stopping_.load()) {
        platform::LocalConnection connection = listener_.accept(kListenLookMs);
        std::lock_guard<std::mutex> guard(connectionsLock_);
        connections_.remove_if([](platform::Handle& h) { return platform::waitOne(h, 0) == platform::kWaitObject0; });
        if (!connection.valid()) continue;
        if (activeConnections_.load() >= kReceiptMaxConnections || stopping_.load()) continue;  // closed here
        ++activeConnections_;
        auto shared = std::make_shared<platform::LocalConnection>(std::move(connection));
        connections_.push_back(platform::createThread(
            "ReceiptConnection",
            [this, shared] {
                serve(std::move(*shared));
                --activeConnections_;
                return 0u;
            },
            platform::ThreadPriority::Normal, nullptr));
    }
    platform::debugOutput("Stop RPC Listening...\n");
    return 0;
}

void ReceiptServer::stop() {
    stopping_ = true;
    platform::setEvent(stopEvent_);
    listener_.interrupt();
    std::list<platform::Handle> threads;
    {
        std::lock_guard<std::mutex> guard(connectionsLock_);
        threads.swap(connections_);
    }
    for (platform::Handle& h : threads) platform::waitOne(h, platform::kInfinite);
}

void ReceiptServer::serve(platform::LocalConnection connection) {
    uint8_t bind[kBindFrameBytes];
    if (!connection.receiveAll(bind, sizeof bind, kFrameMs)) return;
    if (std::memcmp(bind, kInterfaceId.data(), kInterfaceId.size()) != 0 ||
        wire::loadLe16(bind + 16) != kVersionMajor || wire::loadLe16(bind + 18) != kVersionMinor)
        return;
    while (!stopping_.load()) {
        if (!connection.readable(kCallLookMs)) continue;
        uint32_t procedure;
        if (!readU32(connection, procedure) || !call(connection, procedure)) return;
    }
}

bool ReceiptServer::call(platform::LocalConnection& c, uint32_t procedure) {
    Writer out;
    uint64_t context = 0;
    switch (procedure) {
    case kPingRPC: out.u32(PingRPC()); break;
    case kOpenScannerPrint: {
        uint32_t length;
        if (!readU32(c, length)) return false;
        std::string name;
        if (length != kNoName) {
            if (length > kMaxNameBytes) return false;
            name.resize(length);
            if (length > 0 && !c.receiveAll(name.data(), length, kFrameMs)) return false;
        }
        out.u32(OpenScannerPrint(length == kNoName ? nullptr : name.c_str(), context));
        out.u64(context);
        break;
    }
    case kCloseScannerPrint:
    case kStartPrintJob:
    case kEndPrintJob: {
        if (!readU64(c, context)) return false;
        out.u32(procedure == kCloseScannerPrint ? CloseScannerPrint(context)
                : procedure == kStartPrintJob   ? StartPrintJob(context)
                                                : EndPrintJob(context));
        break;
    }
    case kGetScannerPrintStatus: {
        if (!readU64(c, context)) return false;
        int32_t status = 0;
        out.u32(GetScannerPrintStatus(context, status));
        out.u32(static_cast<uint32_t>(status));
        break;
    }
    case kPrintToScanner: {
        uint32_t bytes, length, option, value;
        if (!readU64(c, context) || !readU32(c, bytes)) return false;
        // An image whose count disagrees with its length, or that is larger
        // than any receipt, ends the connection.
        if (bytes > kMaxImageBytes) return false;
        std::vector<uint8_t> image(bytes);
        if (bytes > 0 && !c.receiveAll(image.data(), bytes, kFrameMs)) return false;
        if (!readU32(c, length) || !readU32(c, option) || !readU32(c, value) || length != bytes) return false;
        int32_t status = 0;
        out.u32(PrintToScanner(context, image.data(), length, option, static_cast<int32_t>(value), status));
        out.u32(static_cast<uint32_t>(status));
        break;
    }
    default: return false;
    }
    return c.sendAll(out.bytes.data(), out.bytes.size());
}

int ReceiptServer::findUnit(uint64_t context) const {
    for (std::size_t i = 0; i < units_.size(); ++i)
        if (units_[i].context == context) return static_cast<int>(i);
    return -1;
}

uint32_t ReceiptServer::PingRPC() {
    trace("RECEIPT: PingRPC erc=%d", 0);
    return kOk;
}

uint32_t ReceiptServer::OpenScannerPrint(const char* name, uint64_t& context) {
    uint32_t erc;
    {
        std::lock_guard<std::mutex> guard(lock_);
        units_[0].context = kUnitContext;
        if (name != nullptr && std::strcmp(name, "0") == 0) {
            context = kUnitContext;
            units_[0].open = true;
            erc = kOk;
        } else {
            erc = kWrongScannerName;
        }
    }
    trace("RECEIPT: OpenScannerPrint unit=%d erc=%d", 0, static_cast<int>(erc));
    return erc;
}

uint32_t ReceiptServer::onUnit(uint64_t context, const char* name, const std::function<uint32_t(Unit&)>& act) {
    uint32_t erc = kUnknownContext;
    int unit;
    {
        std::lock_guard<std::mutex> guard(lock_);
        unit = findUnit(context);
        if (unit >= 0) erc = act(units_[static_cast<std::size_t>(unit)]);
    }
    trace("RECEIPT: %s unit=%d erc=%d", name, unit >= 0 ? unit : static_cast<int>(kNoUnitTrace),
          static_cast<int>(erc));
    return erc;
}

uint32_t ReceiptServer::CloseScannerPrint(uint64_t context) {
    return onUnit(context, "CloseScannerPrint", [](Unit& u) {
        const uint32_t erc = u.open ? kOk : kUnknownContext;
        u.open = false;
        u.context = 0;
        return erc;
    });
}

uint32_t ReceiptServer::StartPrintJob(uint64_t context) {
    return onUnit(context, "StartPrintJob", [](Unit& u) {
        u.jobStarted = true;
        return kOk;
    });
}

uint32_t ReceiptServer::EndPrintJob(uint64_t context) {
    return onUnit(context, "EndPrintJob", [](Unit& u) {
        const uint32_t erc = u.jobStarted ? kOk : kUnknownContext;
        u.jobStarted = false;
        return erc;
    });
}

uint32_t ReceiptServer::GetScannerPrintStatus(uint64_t context, int32_t& status) {
    status = 0;
    uint32_t erc = kUnknownContext;
    int unit;
    bool open;
    {
        std::lock_guard<std::mutex> guard(lock_);
        unit = findUnit(context);
        open = unit >= 0 && units_[static_cast<std::size_t>(unit)].open;
    }
    if (open) {
        status = options_.printStatus ? options_.printStatus(static_cast<uint32_t>(unit)) : kNotReady;
        erc = kOk;
    }
    trace("RECEIPT: GetScannerPrintStatus unit=%d erc=%d status=%d",
          unit >= 0 ? unit : static_cast<int>(kNoUnitTrace), static_cast<int>(erc), static_cast<int>(status));
    return erc;
}

uint32_t ReceiptServer::PrintToScanner(uint64_t context, const uint8_t* image, uint32_t length, uint32_t option,
                                       int32_t value, int32_t& status) {
    status = 0;
    uint32_t erc = kCannotPrintNow;
    int unit;
    bool started;
    {
        std::lock_guard<std::mutex> guard(lock_);
        unit = findUnit(context);
        started = unit >= 0 && units_[static_cast<std::size_t>(unit)].jobStarted;
    }
    if (started) {
        status = options_.printStatus ? options_.printStatus(static_cast<uint32_t>(unit)) : kNotReady;
        if (status == kReadyToPrint) {
            bool busy = false;
            erc = SendReceiptPrint(static_cast<uint32_t>(unit), image, length, option, value, busy);
            status = busy ? kBusy : static_cast<int32_t>(erc);
        }
    }
    trace("RECEIPT: PrintToScanner unit=%d erc=%d status=%d", unit >= 0 ? unit : static_cast<int>(kNoUnitTrace),
          static_cast<int>(erc), static_cast<int>(status));
    return erc;
}

uint32_t ReceiptServer::SendReceiptPrint(uint32_t unit, const uint8_t* image, uint32_t length, uint32_t option,
                                         int32_t value, bool& busy) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The unit table, the done event and the outcome serve one print: a
        // second one meanwhile finds the scanner busy.
        busy = printing_;
        if (printing_) return kCannotPrintNow;
        printing_ = true;
        outcomeReady_ = false;
        outcome_ = 0;
    }
    platform::resetEvent(printDone_);
    ReceiptPrintJob job;
    job.unit = unit;
    job.image.assign(image, image + length);
    job.option = option;
    job.value = value;
    uint32_t result = kCannotPrintNow;
    if (options_.submit && options_.submit(job)) {
        for (;;) {
            const uint32_t r = platform::waitAny({&printDone_, &stopEvent_}, kReceiptPrintWaitSliceMs);
            if (r == platform::kWaitObject0 + 1 || r == platform::kWaitFailed) break;
            std::lock_guard<std::mutex> guard(lock_);
            if (outcomeReady_) {
                result = outcome_;
                break;
            }
        }
    }
    std::lock_guard<std::mutex> guard(lock_);
    printing_ = false;
    return result;
}

void ReceiptServer::ReceiptPrintDone(uint32_t outcome) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        outcome_ = outcome;
        outcomeReady_ = true;
    }
    platform::setEvent(printDone_);
}

}  // namespace kvmgr
