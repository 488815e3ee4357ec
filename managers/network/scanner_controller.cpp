#include "managers/network/scanner_controller.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "interface/link/link_ids.h"
#include "interface/link/link_records.h"
#include "managers/network/handshake.h"
#include "managers/network/net_monitor.h"
#include "managers/network/net_trace.h"
#include "managers/network/scanner_protocol.h"
#include "managers/shell/storage_bridge.h"
#include "platform/debug_output.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/timing.h"

namespace kvomgr {
namespace {

namespace fs = std::filesystem;
using rq::get;
using rq::put;
namespace ro = rq::off;

constexpr const char* kScannerKind = "KVOstrel";
// Internal event ids of the manager's own.
constexpr uint32_t kInternalExceptionComplete = 15;
constexpr uint32_t kInternalConnected = 29;
constexpr uint32_t kInternalDisconnected = 30;
constexpr uint32_t kInternalWarning = 36;
constexpr int32_t kStatusFlushed = 4;
constexpr int32_t kStatusImageIncomplete = 0x40;

std::string fixedText(const uint8_t* at, size_t size) {
    return std::string(reinterpret_cast<const char*>(at), ::strnlen(reinterpret_cast<const char*>(at), size));
}

std::string controllerFormat(const char* f, auto... args) {
    char text[1200];
    std::snprintf(text, sizeof text, f, args...);
    return text;
}

uint32_t appId(const std::vector<uint8_t>& app) { return app.size() >= 4 ? get<uint32_t>(app.data(), 0) : 0; }

// The application's endorsement block (400 bytes) widened into a scanner
// record at the given offsets.
void putEndorsement(uint8_t* out, const uint8_t* block, size_t options, size_t position, size_t font, size_t lengths,
                    size_t lines, size_t logo, size_t second) {
    put<int32_t>(out, options, get<int32_t>(block, 0));
    put<int32_t>(out, position, get<int16_t>(block, 4));
    put<int32_t>(out, font, get<int16_t>(block, 6));
    for (int i = 0; i < 4; ++i) {
        put<int32_t>(out, lengths + i * 4, get<uint16_t>(block, 12 + i * 2));
        std::memcpy(out + lines + i * ro::kLineChars, block + 20 + i * 95, 95);
    }
    put<int16_t>(out, logo, get<int16_t>(block, 8));
    put<int16_t>(out, second, get<int16_t>(block, 10));
}

}  // namespace

bool isEnhancedSerial(const std::string& serial) {
    const unsigned long long number = std::strtoull(serial.c_str(), nullptr, 10);
    return number > 513999999ULL && !(number >= 514612555ULL && number <= 514615038ULL);
}

const char* stateName(int state) {
    static constexpr const char* kNames[] = {"UNKNOWN",      "DISCONNECTED", "CONNECTED",    "IDLE",
                                             "READY",        "FLOWING",      "POWEREDDOWN",  "POWERINGDOWN",
                                             "POWERINGUP",   "STOPPINGFLOW", "MAINTENANCE"};
    return state >= 0 && state <= 10 ? kNames[state] : "UNKNOWN";
}

CScannerController::CScannerController(ControllerHost& host, ControllerSettings settings)
    : host_(host), settings_(settings), basePort_(settings.basePort) {
    frontAttached_ = platform::createEvent(false, false);
    rearAttached_ = platform::createEvent(false, false);
    documentReady_ = platform::createEvent(false, false);
    stopConnecting_ = platform::createEvent(false, false);
    lastEventTime_ = platform::tickCount();
}

CScannerController::~CScannerController() { stop(); }

std::shared_ptr<CClientSocket> CScannerController::controlSocket() const {
    std::lock_guard<std::mutex> guard(socketLock_);
    return control_;
}

std::string CScannerController::serialNumber() const {
    std::lock_guard<std::mutex> guard(invitationLock_);
    return serial_;
}

bool CScannerController::holdsUnprocessedDocument() const {
    std::lock_guard<std::recursive_mutex> guard(docLock_);
    return std::any_of(documents_.begin(), documents_.end(), [](const DocumentRecord& d) { return !d.processDocSent; });
}

void CScannerController::setState(int state) {
    state_ = state;
    if (scanner_ >= 0) MonitorChangeState(static_cast<uint32_t>(scanner_.load()), static_cast<uint32_t>(state));
}

void CScannerController::sendInternal(uint32_t id, const uint8_t* payload, size_t length) {
    std::vector<uint8_t> record(std::max<size_t>(8, 4 + length), 0);
    if (payload && length) std::memcpy(record.data() + 4, payload, length);
    put<uint32_t>(record.data(), 0, id);
    put<uint32_t>(record.data(), 4, static_cast<uint32_t>(std::max(0, scanner_.load())));
    host_.SendEventToApp(record.data(), record.size());
}

void CScannerController::sendException(uint32_t scanner, uint8_t byte, int32_t appDocDin, int32_t code) {
    uint8_t in[zqlink::eventWriteSize(zqlink::E_EXCEPTIONINPROGRESS)] = {};
    put<uint32_t>(in, 0, rq::RQ_E_EXCEPTIONINPROGRESS);
    put<uint32_t>(in, 4, scanner);
    put<int32_t>(in, 8, code);
    put<int32_t>(in, 12, appDocDin);
    std::memset(in + 16, byte, 5);
    host_.SendEventToApp(in, sizeof in);
    uint8_t done[12] = {};
    put<uint32_t>(done, 0, kInternalExceptionComplete);
    put<uint32_t>(done, 4, scanner);
    host_.SendEventToApp(done, sizeof done);
}

// ---- The invitation ----------------------------------------------------------

void CScannerController::setInvitation(const std::string& host, const std::string& managerAddress, int basePort) {
    {
        std::lock_guard<std::mutex> guard(invitationLock_);
        scannerHost_ = host;
        managerAddress_ = managerAddress;
        basePort_ = basePort;
    }
    if (state_ == kDisconnected) startConnectionMonitor();
}

void CScannerController::startConnectionMonitor() {
    std::lock_guard<std::mutex> guard(monitorLock_);
    if (stopping_ || (monitorThread_.is_running() && monitorInviting_)) return;
    // A monitor that has just succeeded is on its way out: it ends by itself.
    monitorThread_.wait(platform::kInfinite);
    platform::resetEvent(stopConnecting_);
    httpStop_ = false;
    monitorThread_.run([this] { return t_connectionMonitor(); });
}

void CScannerController::stopConnectionMonitor() {
    std::lock_guard<std::mutex> guard(monitorLock_);
    if (!monitorThread_.holdsThread()) return;
    TraceEvent(268);
    platform::setEvent(stopConnecting_);
    httpStop_ = true;
    if (monitorThread_.wait(kMonitorStopWaitMs) != kThreadWaitEnded) monitorThread_.wait(platform::kInfinite);
}

uint32_t CScannerController::t_connectionMonitor() {
    std::string host;
    {
        std::lock_guard<std::mutex> guard(invitationLock_);
        host = scannerHost_;
    }
    TraceText(host, 265);
    int failures = 0;
    monitorInviting_ = true;
    while (!connected_) {
        if (sendHandshake()) {
            TraceText(host, 266);
            break;
        }
        const uint32_t wait = invitationWaitMs(++failures);
        TraceEvent(267, wait);
        platform::debugOutput("Failed to connect\n");
        if (platform::waitOne(stopConnecting_, wait) != platform::kWaitTimeout) break;
    }
    monitorInviting_ = false;
    TraceText(host, 269);
    return 0;
}

bool CScannerController::sendHandshake() {
    std::string host, address;
    int port;
    {
        std::lock_guard<std::mutex> guard(invitationLock_);
        host = scannerHost_;
        address = managerAddress_;
        port = basePort_;
    }
    const std::string path =
        handshakePath(address, {port, settings_.separateFrontSocket, settings_.separateRearSocket});
    const HttpResult result = httpGet(host, path, &httpStop_);
    if (result.status == kHttpOk) {
        const HandshakeReply reply = parseHandshakeReply(result.body);
        const uint32_t line = reply.productLine == kEnhancedProductLine ? kEnhancedProductLine : kPlainProductLine;
        productLine_ = line;
        enhanced_ = line == kEnhancedProductLine;
        {
            std::lock_guard<std::mutex> guard(invitationLock_);
            serial_ = reply.serialNumber.substr(0, 27);
        }
        // The text record carries the serial number after its own text.
        TraceText(controllerFormat("FNDX: Received response from scanner. ProductLine: %u, serial#: %s", line,
                                   reply.serialNumber.substr(0, 27).c_str()));
        return true;
    }
    if (result.status == kHttpUnavailable && result.error == 0)
        TraceText(host, 264);
    else if (result.status == kHttpUnavailable)
        TraceText(controllerFormat("WinHTTP: Error %u occurred while attempting to connect to the sorter: %s", result.error,
                                   host.c_str()));
    else
        TraceText(controllerFormat("WinHTTP: Error %d occurred while attempting to connect to the sorter: %s", result.status,
                                   host.c_str()));
    return false;
}

// ---- A connection --------------------------------------------------------------

void CScannerController::BeginServiceRQ(std::unique_ptr<CClientSocket> socket) {
    TraceEvent(86, static_cast<uint32_t>(socket->handle()));
    // Never beside the previous connection: wait for its end, or for shutdown.
    for (int round = 1; !readyForService_; ++round) {
        if (!host_.keepListening() || stopping_) {
            socket->Close();
            return;
        }
        settings_.pause(kServiceWaitRoundMs);
        if (round % 10 == 0) TraceEvent(91, static_cast<uint32_t>(round));
    }
    eventThread_.wait(platform::kInfinite);  // the previous connection's event thread has ended its work
    readyForService_ = false;
    platform::resetEvent(frontAttached_);
    platform::resetEvent(rearAttached_);
    {
        std::lock_guard<std::mutex> guard(socketLock_);
        control_ = std::shared_ptr<CClientSocket>(std::move(socket));
    }
    scanner_ = 0;
    {
        std::lock_guard<std::mutex> guard(heartbeatLock_);
        eventSinceHeartbeat_ = true;
        lastEventTime_ = platform::tickCount();
    }
    connected_ = true;
    setState(kConnected);
    TraceEvent(79, 0);
    const std::string serial = serialNumber();
    {
        std::lock_guard<std::recursive_mutex> guard(kvmgr::MonitorLock());
        TheNetworkMonitor().changeProductLine(0, productLine_);
        TheNetworkMonitor().changeIPAddress(0, controlSocket()->peerAddress());
        TheNetworkMonitor().changeWriteToErrorLog(0, 1);
    }
    MonitorChangeMBSerialNumber(0, serial.c_str());
    TraceEvent(80, 0);
    // The completion thread first: a connection that ends at once ends on the
    // event thread, which waits for the completion thread only if it is there;
    // started after that end, it would be left running with nobody to wait
    // for it, past the controller's own end.
    processDocThread_.run([this] { return t_ProcessDocThread(); });
    eventThread_.run([this] { return t_waitForRQEventThread(); });
    say(std::string("New thread was started to service new ") + kScannerKind + " connection\n");
    TraceText(controllerFormat("SCANCTRL: RQ #%d: Sorter Serial #=%s", 0, serial.c_str()));

    // Enhanced by the serial number.
    enhanced_ = isEnhancedSerial(serial);

    bool attached = true;
    if (settings_.separateFrontSocket && platform::waitOne(frontAttached_, settings_.attachWaitMs) != platform::kWaitObject0) {
        TraceEvent(88, 0);
        attached = false;
    }
    if (attached && settings_.separateRearSocket &&
        platform::waitOne(rearAttached_, settings_.attachWaitMs) != platform::kWaitObject0) {
        TraceEvent(89, 0);
        attached = false;
    }
    if (!attached) {
        TraceEvent(90, 0);
        if (auto control = controlSocket()) control->Interrupt();
        return;
    }
    host_.replayAfter(0);
}

void CScannerController::attachFrontImageSocket(std::unique_ptr<CClientSocket> socket) {
    attachImageSocket(true, std::move(socket));
}

void CScannerController::attachRearImageSocket(std::unique_ptr<CClientSocket> socket) {
    attachImageSocket(false, std::move(socket));
}

void CScannerController::attachImageSocket(bool front, std::unique_ptr<CClientSocket> socket) {
    std::lock_guard<std::mutex> guard(attachLock_);
    CThread& thread = front ? frontThread_ : rearThread_;
    if (!connected_ || thread.holdsThread()) {
        TraceEvent(90, 0);
        socket->Close();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(socketLock_);
        (front ? front_ : rear_) = std::shared_ptr<CClientSocket>(std::move(socket));
    }
    thread.run([this, front] { return t_socketImage(front); });
    platform::setEvent(front ? frontAttached_ : rearAttached_);
}

uint32_t CScannerController::t_waitForRQEventThread() {
    TraceEvent(46, 0);
    while (connected_ && GetEventFromRQ()) {
    }
    TraceEvent(47, 0);
    finishPending();
    EndServiceRQ();
    TraceEvent(230, 0);
    return 0;
}

uint32_t CScannerController::t_socketImage(bool front) {
    while (connected_ && readImageEvent(front)) {
    }
    TraceEvent(front ? 228 : 227, 0);
    return 0;
}

uint32_t CScannerController::t_ProcessDocThread() {
    for (;;) {
        platform::waitOne(documentReady_, platform::kInfinite);
        for (;;) {
            std::vector<uint8_t> record;
            {
                std::lock_guard<std::mutex> guard(pendingLock_);
                if (!connected_ || pending_.empty()) break;
                record = std::move(pending_.front());
                pending_.pop_front();
            }
            ProcessDocComplete(record);
        }
        if (!connected_) break;
    }
    TraceEvent(229, 0);
    return 0;
}

void CScannerController::EndServiceRQ() {
    TraceEvent(87, 0);
    connected_ = false;
    setState(kDisconnected);
    finishPending();
    MonitorChangeException(0, nullptr);
    TraceEvent(84, 0);
    {
        uint8_t record[zqlink::eventWriteSize(zqlink::E_DISCONNECTED)] = {};
        put<uint32_t>(record, 0, kInternalDisconnected);
        put<uint32_t>(record, 4, static_cast<uint32_t>(std::max(0, scanner_.load())));
        const std::string serial = serialNumber();
        std::memcpy(record + 8, serial.data(), std::min<size_t>(serial.size(), 27));
        host_.SendEventToApp(record, sizeof record);
    }
    TraceEvent(85, 0);
    if (!stopping_) {
        sayf("SCANCTRL: RQ #%d: Disconnected from %s Manager\n", 0, kScannerKind);
        TraceEvent(93, 0);
    }
    std::shared_ptr<CClientSocket> control, front, rear;
    {
        std::lock_guard<std::mutex> guard(socketLock_);
        control = control_;
        front = front_;
        rear = rear_;
    }
    for (const auto& s : {control, front, rear})
        if (s) s->Interrupt();
    {
        std::lock_guard<std::mutex> guard(pendingLock_);
        pending_.clear();
    }
    platform::setEvent(documentReady_);
    {
        std::lock_guard<std::mutex> guard(attachLock_);
        frontThread_.wait(platform::kInfinite);
        rearThread_.wait(platform::kInfinite);
    }
    processDocThread_.wait(platform::kInfinite);
    {
        std::lock_guard<std::recursive_mutex> guard(sendLock_);
        std::lock_guard<std::mutex> lock(socketLock_);
        for (auto* s : {&control_, &front_, &rear_}) {
            if (*s) (*s)->Close();
            s->reset();
        }
    }
    {
        std::lock_guard<std::recursive_mutex> guard(docLock_);
        documents_.clear();
    }
    readyForService_ = true;
}

void CScannerController::stop() {
    stopping_ = true;
    if (connected_) {
        TraceEvent(90, 0);
        if (auto control = controlSocket()) control->Interrupt();
    } else if (auto control = controlSocket()) {
        control->Interrupt();  // a missed heartbeat left the event thread reading
    }
    eventThread_.wait(platform::kInfinite);
    stopConnectionMonitor();
}

// ---- Documents -------------------------------------------------------------------

void CScannerController::archiveDocument(DocumentRecord& document) {
    DocumentRecord& slot = processed_[static_cast<size_t>(processedIndex_)];
    slot = document;
    slot.frontBlock.reset();
    slot.rearBlock.reset();
    if (++processedIndex_ >= kProcessedRingSize) {
        processedIndex_ = 0;
        processedWrapped_ = true;
    }
    document.frontBlock.reset();
    document.rearBlock.reset();
}

ImageEvent CScannerController::imageEventOf(const DocumentRecord& d, bool) const {
    using namespace imagerecord;
    ImageEvent e;
    put<uint32_t>(e.record, 0, kInternalFrontImageEvent);
    put<uint32_t>(e.record, kSorter, static_cast<uint32_t>(std::max(0, scanner_.load())));
    put<uint16_t>(e.record, kDocId, d.docId);
    if (d.frontBlock) {
        put<int32_t>(e.record, kFront1Length, d.frontSize[0]);
        put<int32_t>(e.record, kFront2Length, d.frontSize[1]);
        put<int32_t>(e.record, kSnippetLength, d.frontSize[2]);
        std::memcpy(e.record + kSnippetValues, d.corners, sizeof d.corners);
        e.frontBlock = d.frontBlock->data();
    }
    if (d.rearBlock) {
        put<int32_t>(e.record, kRear1Length, d.rearSize[0]);
        put<int32_t>(e.record, kRear2Length, d.rearSize[1]);
        e.rearBlock = d.rearBlock->data();
    }
    return e;
}

void CScannerController::flushDocuments() {
    std::lock_guard<std::recursive_mutex> flush(flushLock_);
    struct Prepared {
        bool image;
        ImageEvent event;
        std::vector<uint8_t> record;
    };
    std::vector<Prepared> prepared;
    {
        std::lock_guard<std::recursive_mutex> guard(docLock_);
        for (DocumentRecord& d : documents_) {
            d.inException = true;
            const bool noFront = !d.frontPresent[0];
            const bool noRear = !d.rearPresent[0];
            for (bool side : {true, false}) {
                if (side ? !noFront : !noRear) continue;
                ImageEvent e;
                put<uint32_t>(e.record, 0, side ? kInternalFrontImageEvent : kInternalRearImageEvent);
                put<uint32_t>(e.record, imagerecord::kSorter, static_cast<uint32_t>(std::max(0, scanner_.load())));
                put<uint16_t>(e.record, imagerecord::kDocId, d.docId);
                prepared.push_back({true, e, {}});
            }
            std::vector<uint8_t> done(zqlink::eventWriteSize(zqlink::E_PROCESSDOCCOMPLETE), 0);
            put<uint32_t>(done.data(), 0, kInternalProcessDocComplete);
            put<uint32_t>(done.data(), 4, static_cast<uint32_t>(std::max(0, scanner_.load())));
            put<uint16_t>(done.data(), 8, d.docId);
            put<int32_t>(done.data(), 10, kStatusFlushed);
            if (d.processDocSent) {
                put<int32_t>(done.data(), 14, d.appDocDIN);
                put<int16_t>(done.data(), 18, d.appDocDataLen);
                std::memcpy(done.data() + 20, d.appDocData, sizeof d.appDocData);
                put<int16_t>(done.data(), 251, static_cast<int16_t>(d.pStkPocket));
            }
            prepared.push_back({false, {}, std::move(done)});
            d.docCompleteStatus = kStatusFlushed;
            archiveDocument(d);
        }
        documents_.clear();
    }
    for (const Prepared& p : prepared) {
        if (p.image)
            host_.SendImageEvent(p.event);
        else
            host_.SendEventToApp(p.record.data(), p.record.size());
    }
}

void CScannerController::finishPending() {
    // Completions already read are handled first, in order.
    for (;;) {
        std::vector<uint8_t> record;
        {
            std::lock_guard<std::mutex> guard(pendingLock_);
            if (pending_.empty()) break;
            record = std::move(pending_.front());
            pending_.pop_front();
        }
        ProcessDocComplete(record);
    }
    flushDocuments();
    // The state before the break decides: a read error has set DISCONNECTED already.
    int state = stateBeforeBreak_.exchange(kUnknown);
    if (state == kUnknown) state = state_.load();
    if (state == kStoppingFlow) {
        if (state_ != kDisconnected) setState(kReady);
        TraceEvent(111, 0);
        sendInternal(rq::RQ_E_FLOWSTOPPED);
    } else if (state == kReady) {
        TraceEvent(112, 0);
        sendInternal(rq::RQ_E_READYTOPROCESS);
    }
}

void CScannerController::ProcessDocComplete(const std::vector<uint8_t>& pending) {
    const uint32_t id = get<uint32_t>(pending.data(), 0);
    const uint16_t docId = get<uint16_t>(pending.data(), ro::kDoneDocId);
    const int32_t status = get<int32_t>(pending.data(), ro::kDoneStatus);
    const int32_t din = get<int32_t>(pending.data(), ro::kDoneDin);
    TraceEvent(73, static_cast<uint32_t>(din), docId, static_cast<uint32_t>(status));
    if (settings_.separateFrontSocket || settings_.separateRearSocket) {
        // Images on their own connections may still be on their way: a
        // bounded wait for the wanted ones.
        for (uint32_t waited = 0; waited < kImageSocketWaitMs; waited += kCompletionWaitRoundMs) {
            {
                std::lock_guard<std::recursive_mutex> guard(docLock_);
                auto it = std::find_if(documents_.begin(), documents_.end(),
                                       [docId](const DocumentRecord& d) { return d.docId == docId; });
                if (it == documents_.end()) break;
                const bool frontDone = !settings_.separateFrontSocket || !(it->pImgOptions & 0x3) || it->frontArrived;
                const bool rearDone = !settings_.separateRearSocket || !(it->pImgOptions & 0xC) || it->rearArrived;
                if (frontDone && rearDone) break;
            }
            if (!connected_) break;
            settings_.pause(kCompletionWaitRoundMs);
        }
    }
    DocumentRecord copy;
    {
        std::lock_guard<std::recursive_mutex> service(serviceLock_);
        std::lock_guard<std::recursive_mutex> guard(docLock_);
        auto it = std::find_if(documents_.begin(), documents_.end(),
                               [docId](const DocumentRecord& d) { return d.docId == docId; });
        if (it == documents_.end()) {
            sayf("SCANCTRL: FROM RQ #%d RQ_E_PROCESSDOCCOMPLETE: Can not find the docId=%d in the document list\n", 0,
                 docId);
            TraceEvent(98, 0, docId);
            return;
        }
        copy = *it;
    }
    std::vector<uint8_t> done(zqlink::eventWriteSize(zqlink::E_PROCESSDOCCOMPLETE), 0);
    copy.docCompleteStatus = status;
    copy.docCompleteDIN = din;
    if (id == rq::RQ_E_PROCESSDOCCOMPLETE2) copy.cEndorserSequenceNumber = get<int32_t>(pending.data(), ro::kDone2Sequence);

    // Image options decide which images count.
    const int32_t options = copy.pImgOptions;
    if (!(options & 0x1)) copy.frontPresent[0] = false;
    if (!(options & 0x2)) copy.frontPresent[1] = false;
    if (!(options & 0x40)) copy.frontPresent[2] = false;
    if (!(options & 0x4)) copy.rearPresent[0] = false;
    if (!(options & 0x8)) copy.rearPresent[1] = false;
    const bool anyCounted = copy.frontPresent[0] || copy.frontPresent[1] || copy.frontPresent[2] ||
                            copy.rearPresent[0] || copy.rearPresent[1];
    if (anyCounted) {
        copy.keepA = options & 0x20;
        copy.keepB = options & 0x10;
    }
    const bool anySize = copy.frontSize[0] || copy.frontSize[1] || copy.frontSize[2] || copy.rearSize[0] ||
                         copy.rearSize[1];
    if (host_.storageEnabled() && anySize && host_.storage()) {
        storage::StorageDocument doc;
        doc.documentId = static_cast<int16_t>(copy.docId);
        doc.din = static_cast<uint32_t>(copy.appDocDIN);
        doc.documentType = copy.pImgCarDocType;
        std::memcpy(doc.userData, copy.appDocData, std::min(sizeof doc.userData, sizeof copy.appDocData));
        doc.userDataLength = static_cast<uint8_t>(std::min<int>(copy.appDocDataLen, sizeof doc.userData));
        const uint8_t* front = copy.frontBlock ? copy.frontBlock->data() : nullptr;
        const uint8_t* rear = copy.rearBlock ? copy.rearBlock->data() : nullptr;
        if (front) {
            doc.images[storage::kDocFront1] = copy.frontPresent[0] ? front : nullptr;
            doc.images[storage::kDocFront2] = copy.frontPresent[1] ? front + copy.frontSize[0] : nullptr;
            doc.images[storage::kDocSnippet] =
                copy.frontPresent[2] ? front + copy.frontSize[0] + copy.frontSize[1] : nullptr;
            doc.sizes[storage::kDocFront1] = copy.frontPresent[0] ? static_cast<uint32_t>(copy.frontSize[0]) : 0;
            doc.sizes[storage::kDocFront2] = copy.frontPresent[1] ? static_cast<uint32_t>(copy.frontSize[1]) : 0;
            doc.sizes[storage::kDocSnippet] = copy.frontPresent[2] ? static_cast<uint32_t>(copy.frontSize[2]) : 0;
        }
        if (rear) {
            doc.images[storage::kDocRear1] = copy.rearPresent[0] ? rear : nullptr;
            doc.images[storage::kDocRear2] = copy.rearPresent[1] ? rear + copy.rearSize[0] : nullptr;
            doc.sizes[storage::kDocRear1] = copy.rearPresent[0] ? static_cast<uint32_t>(copy.rearSize[0]) : 0;
            doc.sizes[storage::kDocRear2] = copy.rearPresent[1] ? static_cast<uint32_t>(copy.rearSize[1]) : 0;
        }
        std::memcpy(doc.snippetCorners.data(), copy.corners, sizeof copy.corners);
        const int result = host_.storage()->storeImages(doc);
        if (result == 1) {
            TraceEvent(99, 0, docId);
            uint8_t warning[8] = {};
            put<uint32_t>(warning, 0, kInternalWarning);
            put<uint32_t>(warning, 4, 25);
            host_.SendEventToApp(warning, sizeof warning);
        } else if (result == 68) {
            copy.docCompleteStatus |= kStatusImageIncomplete;
            sendException(0, 4, copy.appDocDIN, 68);
        } else if (result != 0) {
            copy.docCompleteStatus |= kStatusImageIncomplete;
            sendException(0, 1, copy.appDocDIN, result);
        }
    }
    put<uint32_t>(done.data(), 0, kInternalProcessDocComplete);
    put<uint32_t>(done.data(), 4, static_cast<uint32_t>(std::max(0, scanner_.load())));
    put<uint16_t>(done.data(), 8, copy.docId);
    put<int32_t>(done.data(), 10, copy.docCompleteStatus);
    put<int32_t>(done.data(), 14, copy.appDocDIN);
    put<int16_t>(done.data(), 18, copy.appDocDataLen);
    std::memcpy(done.data() + 20, copy.appDocData, sizeof copy.appDocData);
    put<int16_t>(done.data(), 251, static_cast<int16_t>(copy.pStkPocket));
    put<int32_t>(done.data(), 1255, copy.cEndorserSequenceNumber);
    {
        std::lock_guard<std::recursive_mutex> service(serviceLock_);
        std::lock_guard<std::recursive_mutex> guard(docLock_);
        auto it = std::find_if(documents_.begin(), documents_.end(),
                               [docId](const DocumentRecord& d) { return d.docId == docId; });
        if (it == documents_.end()) {
            sayf("SCANCTRL: FROM RQ #%d RQ_E_PROCESSDOCCOMPLETE: Can not find the docId=%d in the document list\n", 0,
                 docId);
            TraceEvent(98, 0, docId);
            return;
        }
        *it = copy;
        if (host_.exceptionHandlerEnabled())
            for (int line = 0; line < 3; ++line) MonitorChangeCodeline(0, line, it->pStkPocket, it->codeLine[line]);
        MonitorChangeCodelineFlag(0, 0);
        archiveDocument(*it);
        documents_.erase(it);
    }
    host_.SendEventToApp(done.data(), done.size());
}

size_t CScannerController::documentsAwaitingProcess() const {
    std::lock_guard<std::recursive_mutex> guard(docLock_);
    return static_cast<size_t>(std::count_if(documents_.begin(), documents_.end(),
                                             [](const DocumentRecord& d) { return !d.processDocSent; }));
}

void CScannerController::waitForCompletions(int rounds) {
    for (int round = 0; round < rounds; ++round) {
        {
            std::lock_guard<std::mutex> guard(pendingLock_);
            if (pending_.empty()) return;
        }
        settings_.pause(kCompletionWaitRoundMs);
    }
    // Completions are never discarded: they are handled here, in order.
    for (;;) {
        std::vector<uint8_t> record;
        {
            std::lock_guard<std::mutex> guard(pendingLock_);
            if (pending_.empty()) return;
            record = std::move(pending_.front());
            pending_.pop_front();
        }
        ProcessDocComplete(record);
    }
}

// ---- Receiving -------------------------------------------------------------------

void CScannerController::readError(int got, size_t expected) {
    auto control = controlSocket();
    TraceText(controllerFormat("SCANCTRL: FROM RQ #%d: rqEvent.ID read error, WSAGetLastError() return %d, the ID size read "
                               "from socket=%d, the expected size=%d",
                               0, control ? static_cast<int>(control->lastError()) : 0, got, static_cast<int>(expected)));
    int expectedState = state_.load();
    if (expectedState != kDisconnected) stateBeforeBreak_ = expectedState;
    connected_ = false;
    setState(kDisconnected);
    if (!stopping_ && host_.keepListening()) {
        say("m_FNDXConnectionThread.run\n");
        startConnectionMonitor();
    }
    TraceEvent(110, 0);
    MonitorChangeException(0, nullptr);
}

bool CScannerController::GetEventFromRQ() {
    std::lock_guard<std::mutex> read(readLock_);
    auto control = controlSocket();
    if (!control) return false;
    uint8_t idBytes[4];
    const int got = control->Read(idBytes, 4);
    if (got != 4) {
        readError(got, 4);
        return false;
    }
    const uint32_t id = get<uint32_t>(idBytes, 0);
    const int payload = rq::eventPayload(id);
    if (payload < 0) {
        TraceEvent(152, id);
        sayf("WARNING: Rx'ed unknown event from scanner: (%d)\n", static_cast<int>(id));
        readError(4, 4);
        return false;
    }
    std::vector<uint8_t> record(4 + static_cast<size_t>(payload));
    std::memcpy(record.data(), idBytes, 4);
    const int body = control->Read(record.data() + 4, payload);
    if (body != payload) {
        readError(body, static_cast<size_t>(payload));
        return false;
    }
    put<uint32_t>(record.data(), 4, 0);  // the manager's own scanner number
    const uint8_t* r = record.data();
    switch (id) {
    case rq::RQ_E_POWEREDUP: {
        TraceEvent(48, 0);
        setState(kIdle);
        TraceEvent(104, 0);
        MonitorChangeException(0, nullptr);
        MonitorChangeTrackControlwareVersion(0, r[8], r[9], r[10], r[11]);
        MonitorChangeFlashVersion(0, r[95], r[96], r[97], r[98]);
        {
            char board[29] = {};
            std::memcpy(board, r + ro::kUpBoardSerial, 28);
            MonitorChangeMBSerialNumber(0, board);
        }
        WriteFittedConfiguration(host_.writeRoot(), r, productLine_);
        host_.SendEventToApp(r, record.size());
        {
            std::vector<uint8_t> connected(zqlink::eventWriteSize(zqlink::E_CONNECTED), 0);
            put<uint32_t>(connected.data(), 0, kInternalConnected);
            const std::string serial = serialNumber();
            std::memcpy(connected.data() + 8, serial.data(), std::min<size_t>(serial.size(), 27));
            host_.SendEventToApp(connected.data(), connected.size());
        }
        host_.replayAfter(id);
        break;
    }
    case rq::RQ_E_POWEREDDOWN:
        TraceEvent(49, 0);
        setState(kPoweredDown);
        TraceEvent(105, 0);
        host_.SendEventToApp(r, record.size());
        host_.replayAfter(id);
        break;
    case rq::RQ_E_READYTOPROCESS:
        readyAcknowledged_ = true;
        TraceEvent(50, 0);
        setState(kReady);
        TraceEvent(106, 0);
        host_.replayAfter(id);
        break;
    case rq::RQ_E_IDLE:
        TraceEvent(51, 0);
        setState(kIdle);
        TraceEvent(107, 0);
        host_.SendEventToApp(r, record.size());
        break;
    case rq::RQ_E_HOPPEREMPTY:
        if (!host_.hopperEmptyEnabled()) {
            TraceText("SCANCTRL: FROM RQ #0: RQ_E_HOPPEREMPTY while hopper-empty events are not enabled");
            readError(4, 4);
            return false;
        }
        TraceEvent(78, 0);
        waitForCompletions(kCompletionWaitRounds);
        setState(kReady);
        host_.SendEventToApp(r, record.size());
        break;
    case rq::RQ_E_FLOWSTOPPED:
        TraceEvent(52, 0);
        waitForCompletions(kCompletionWaitRounds);
        setState(kReady);
        TraceEvent(108, 0);
        host_.SendEventToApp(r, record.size());
        break;
    case rq::RQ_E_DOCREADCOMPLETE:
    case rq::RQ_E_DOCREADCOMPLETE2: {
        MonitorChangeException(0, nullptr);
        TraceEvent(id == rq::RQ_E_DOCREADCOMPLETE ? 53 : 54, 0);
        setState(kFlowing);
        TraceEvent(109, 0);
        DocumentRecord d;
        d.docId = get<uint16_t>(r, ro::kReadDocId);
        d.docLength = get<uint16_t>(r, ro::kReadLength);
        d.readTime = platform::tickCount();
        for (int line = 0; line < 3; ++line) {
            const uint8_t* at = r + ro::kReadLines + line * ro::kReadLineStride;
            std::memcpy(d.codeLine[line], at, ro::kCodeLineChars);  // terminated by the extra byte
            d.cantRead[line] = get<int16_t>(at, ro::kCodeLineChars);
        }
        d.docRdrStatus = get<uint32_t>(r, ro::kReadStatus);
        if (id == rq::RQ_E_DOCREADCOMPLETE2) d.rEndorserSequenceNumber = get<int32_t>(r, ro::kRead2Sequence);
        TraceEvent(68, d.docId, d.docRdrStatus);
        {
            std::lock_guard<std::recursive_mutex> guard(docLock_);
            documents_.push_back(d);
        }
        MonitorChangeCodeline(0, 0, -1, d.codeLine[0]);
        MonitorChangeClearingExceptionEventFlag(0, 1);
        std::vector<uint8_t> out(zqlink::eventWriteSize(zqlink::E_DOCREADCOMPLETE), 0);
        put<uint32_t>(out.data(), 0, id);
        put<uint16_t>(out.data(), 8, d.docId);
        put<int16_t>(out.data(), 10, static_cast<int16_t>(d.docLength));
        for (int line = 0; line < 3; ++line) {
            std::memcpy(out.data() + 12 + line * 98, d.codeLine[line], ro::kCodeLineChars);
            out[12 + line * 98 + 95] = 0;  // a line without its NUL is cut, never read past
            put<int16_t>(out.data(), 12 + line * 98 + 96, d.cantRead[line]);
        }
        put<uint32_t>(out.data(), 306, d.docRdrStatus);
        std::memcpy(out.data() + 338, r + ro::kReadDoubleDoc, 512);
        put<int32_t>(out.data(), 850, d.rEndorserSequenceNumber);
        host_.SendEventToApp(out.data(), out.size());
        break;
    }
    case rq::RQ_E_PROCESSDOCCOMPLETE:
    case rq::RQ_E_PROCESSDOCCOMPLETE2: {
        TraceEvent(id == rq::RQ_E_PROCESSDOCCOMPLETE ? 57 : 58, 0);
        {
            std::lock_guard<std::mutex> guard(pendingLock_);
            pending_.push_back(record);
            TraceEvent(74, get<uint32_t>(r, ro::kDoneDin), get<uint16_t>(r, ro::kDoneDocId),
                       static_cast<uint32_t>(pending_.size()));
        }
        platform::setEvent(documentReady_);
        break;
    }
    case rq::RQ_E_EXCEPTIONINPROGRESS: {
        TraceEvent(59, 0);
        waitForCompletions(kExceptionCompletionWaitRounds);
        const uint8_t* code = r + ro::kExcCode;
        TraceText(controllerFormat("SCANCTRL: FROM RQ #%d: RQ_E_EXCEPTIONINPROGRESS ErrCode=%2.2x %2.2x %2.2x %2.2x %2.2x, "
                                   "ExceptionType=%d, ExceptionDevice=%xx",
                                   0, code[0], code[1], code[2], code[3], code[4], get<int32_t>(r, ro::kExcType),
                                   get<int32_t>(r, ro::kExcDevice)));
        host_.SendEventToApp(r, record.size());
        MonitorChangeException(0, code);
        MonitorChangeWriteToErrorLog(0, 1);
        flushDocuments();
        uint8_t done[12] = {};
        put<uint32_t>(done, 0, kInternalExceptionComplete);
        host_.SendEventToApp(done, sizeof done);
        break;
    }
    case rq::RQ_E_MTRENTERED:
        TraceEvent(60, 0);
        host_.SendEventToApp(r, record.size());
        setState(kMaintenance);
        host_.replayAfter(id);
        break;
    case rq::RQ_E_MTREXITED:
        TraceEvent(61, 0);
        host_.SendEventToApp(r, record.size());
        setState(kIdle);
        break;
    case rq::RQ_E_MTRRESPONSE:
        TraceEvent(62, 0);
        host_.SendEventToApp(r, record.size());
        break;
    case rq::RQ_E_FRONTIMAGE:
    case rq::RQ_E_REARIMAGE:
        TraceEvent(id == rq::RQ_E_FRONTIMAGE ? 55 : 56, 0);
        if (!readImage(id == rq::RQ_E_FRONTIMAGE, r, *control)) {
            readError(0, 0);
            return false;
        }
        break;
    case rq::RQ_E_GETCONFIG:
    case rq::RQ_E_GETCONFIG2:
        TraceEvent(64, 0);
        TraceText(controllerFormat("FROM RQ# %d: RQ_E_GETCONFIG Config=%xx, SerialNumber=%s", 0, get<uint32_t>(r, 12),
                                   fixedText(r + 16, 28).c_str()));
        host_.SendEventToApp(r, record.size());
        break;
    case rq::RQ_E_SETCONFIG:
        TraceEvent(65, 0);
        host_.SendEventToApp(r, record.size());
        break;
    case rq::RQ_E_STATS: {
        TraceEvent(66, 0);
        TraceEvent(76, get<uint32_t>(r, ro::kStatsHours), get<uint32_t>(r, ro::kStatsDocCount));
        TraceEvent(77, get<uint32_t>(r, ro::kStatsInkDrops), get<uint32_t>(r, ro::kStatsInkThreshold));
        uint32_t block[32];
        std::memcpy(block, r + ro::kStatsBlock, sizeof block);
        MonitorChangeStatistics(0, block);
        MonitorChangeWriteToErrorLog(0, 0);
        checkInkLow(get<uint32_t>(r, ro::kStatsInkDrops), get<uint32_t>(r, ro::kStatsInkThreshold));
        lifeDocCount_ = get<uint32_t>(r, ro::kStatsDocCount);
        break;
    }
    case rq::RQ_E_DUMPTRACE:
        TraceEvent(67, 0);
        host_.collectDumpFile(fixedText(r + ro::kDumpName, 2600), get<uint16_t>(r, ro::kDumpFlag));
        dumpAnswered_ = true;
        break;
    case rq::RQ_E_KEEPALIVE:
        break;
    case rq::RQ_E_MTRRESPONSEBINARY: {
        const int32_t packet = get<int32_t>(r, ro::kBinPacketLength);
        const char* result = reinterpret_cast<const char*>(r + ro::kBinResult);
        TraceEvent(63, 0);
        TraceText(controllerFormat("MTR Response packetlength = %d, result = %c%c%c%c", packet, result[0], result[1], result[2],
                                   result[3]));
        std::vector<uint8_t> collected;
        {
            std::lock_guard<std::mutex> guard(binaryLock_);
            if (binaryActive_) {
                binaryActive_ = false;
                const bool ok = packet > 3 && std::memcmp(result, "OKOK", 4) == 0;
                const size_t data = ok ? static_cast<size_t>(packet - 4) : 0;
                if (ok && data <= rq::off::kBinaryDataBytes && binaryOffset_ + data <= kBinaryCollectBytes) {
                    if (binary_.size() < kBinaryCollectBytes) binary_.resize(kBinaryCollectBytes);
                    std::memcpy(binary_.data() + binaryOffset_, r + ro::kBinData, data);
                    TraceText(controllerFormat("Rcv'ed PacketSize = %d, Write to Offset = %d, Total size = %d", packet,
                                               static_cast<int>(binaryOffset_), static_cast<int>(binaryTotal_)));
                    binaryOffset_ += data;
                    if (binaryTotal_ > 0 && binaryOffset_ >= binaryTotal_)
                        collected.assign(binary_.begin(), binary_.begin() + static_cast<long>(binaryTotal_));
                } else {
                    TraceText(controllerFormat("MTR Response failed, PacketLen = %d", packet));
                }
            }
        }
        if (!collected.empty()) {
            ImageEvent e;
            put<uint32_t>(e.record, 0, kInternalFrontImageEvent);
            put<int32_t>(e.record, imagerecord::kFront1Length, static_cast<int32_t>(collected.size()));
            e.frontBlock = collected.data();
            host_.SendImageEvent(e);
        }
        host_.SendEventToApp(r, record.size());
        break;
    }
    default:
        break;
    }
    std::lock_guard<std::mutex> guard(heartbeatLock_);
    eventSinceHeartbeat_ = true;
    lastEventTime_ = platform::tickCount();
    return true;
}

bool CScannerController::readImageEvent(bool front) {
    std::shared_ptr<CClientSocket> socket;
    {
        std::lock_guard<std::mutex> guard(socketLock_);
        socket = front ? front_ : rear_;
    }
    if (!socket) return false;
    uint8_t record[182] = {};
    const int got = socket->Read(record, 4);
    const uint32_t want = front ? rq::RQ_E_FRONTIMAGE : rq::RQ_E_REARIMAGE;
    bool ok = false;
    if (got != 4) {
        TraceText(controllerFormat(front ? "SCANCTRL: FROM RQ #%d: Front Image rqEvent.ID read error, WSAGetLastError() return "
                                 "%d, the ID size read from socket=%d, the expected size=%d"
                               : "SCANCTRL: FROM RQ #%d: Rear Image Event rqEvent.ID read error, WSAGetLastError() "
                                 "return %d, the ID size read from socket=%d, the expected size=%d",
                         0, static_cast<int>(socket->lastError()), got, 4));
    } else if (get<uint32_t>(record, 0) != want) {
        TraceEvent(152, get<uint32_t>(record, 0));
    } else {
        TraceEvent(front ? 55 : 56, 0);
        if (socket->Read(record + 4, 178) == 178) ok = readImage(front, record, *socket);
    }
    if (ok) return true;
    TraceEvent(158, 0);
    TraceEvent(90, 0);
    if (auto control = controlSocket()) control->Interrupt();
    return false;
}

bool CScannerController::readImage(bool front, const uint8_t* event, CClientSocket& connection) {
    const uint16_t docId = get<uint16_t>(event, ro::kImgDocId);
    const int count = front ? 3 : 2;
    int32_t sizes[3] = {get<int32_t>(event, ro::kImgSize1), get<int32_t>(event, ro::kImgSize2),
                        front ? get<int32_t>(event, ro::kImgSize3) : 0};
    TraceEvent(front ? 69 : 70, docId, static_cast<uint32_t>(sizes[0]), static_cast<uint32_t>(sizes[1]));
    int64_t total = 0;
    bool large = false;
    for (int i = 0; i < count; ++i) {
        if (sizes[i] < 0) {
            TraceText(controllerFormat("SCANCTRL: FROM RQ #%d: docId=%d, negative image size %d", 0, docId, sizes[i]));
            return false;
        }
        total += sizes[i];
        large = large || sizes[i] > kLargeImageBytes;
    }
    if (total > kMaxImageBlockBytes) {
        TraceText(controllerFormat("SCANCTRL: FROM RQ #%d: docId=%d, image sizes of %lld bytes in all are past the limit", 0,
                                   docId, static_cast<long long>(total)));
        return false;
    }
    if (total == 0) {
        if (front)
            TraceEvent(100, 0, docId);
        else
            TraceText(controllerFormat("SCANCTRL: FROM RQ #%d: The Rear Image size are all 0s for docId=%d", 0, docId));
    }
    if (large) {
        const std::string text =
            front ? controllerFormat("SCANCTRL: FROM RQ #%d: docId=%d, Front Image sizes are too large: \tImageSize=%ld, "
                                     "Image2Size=%ld, Image3Size=%ld",
                                     0, docId, long(sizes[0]), long(sizes[1]), long(sizes[2]))
                  : controllerFormat("SCANCTRL: FROM RQ #%d: docId=%d, The Rear Image sizes are too large: \n\tImageSize=%ld, "
                                     "Image2Size=%ld",
                                     0, docId, long(sizes[0]), long(sizes[1]));
        TraceText(text, NetTraceCatalogue::kFreeTextId, true);
    }
    std::shared_ptr<std::vector<uint8_t>> block;
    if (total > 0) {
        // The block grows with the bytes that come: sizes announced in an
        // event cost memory only once the scanner sends the data for them.
        block = std::make_shared<std::vector<uint8_t>>();
        int64_t got = 0;
        for (int64_t step = kImageReadStepBytes; got < total; step *= 2) {
            const int64_t want = std::min(step, total - got);
            block->resize(static_cast<size_t>(got + want), uint8_t{0x22});
            const int n = connection.Read(block->data() + got, static_cast<int>(want));
            if (n > 0) got += n;
            if (n != want) break;
        }
        if (got != total) {
            sayf("SCANCTRL: FROM RQ %d: Read Front Image Data Failed for docId=%d. Expected %d bytes, read %d bytes.\n",
                 0, docId, static_cast<int>(total), static_cast<int>(got));
            TraceEvent(101, 0, docId);
            return false;
        }
    }
    // On a connection of its own an image may overtake its document's read
    // event on the control connection: a bounded wait for the document.
    const bool ownConnection = front ? settings_.separateFrontSocket : settings_.separateRearSocket;
    for (uint32_t waited = 0; ownConnection && waited < kImageSocketWaitMs && connected_;
         waited += kCompletionWaitRoundMs) {
        {
            std::lock_guard<std::recursive_mutex> guard(docLock_);
            if (std::any_of(documents_.begin(), documents_.end(),
                            [docId](const DocumentRecord& d) { return d.docId == docId; }))
                break;
        }
        settings_.pause(kCompletionWaitRoundMs);
    }
    ImageEvent e;
    {
        std::unique_lock<std::recursive_mutex> service(serviceLock_, std::defer_lock);
        if (!front) service.lock();
        std::lock_guard<std::recursive_mutex> guard(docLock_);
        auto it = std::find_if(documents_.begin(), documents_.end(),
                               [docId](const DocumentRecord& d) { return d.docId == docId; });
        if (it == documents_.end()) {
            sayf(front ? "SCANCTRL: FROM RQ #%d RQ_E_FRONTIMAGE: Can not find the docId=%d in the document list\n"
                       : "SCANCTRL: FROM RQ #%d RQ_E_REARIMAGE: Can not find the docId=%d in the document list\n",
                 0, docId);
            TraceEvent(front ? 102 : 97, 0, docId);
            return true;  // the block goes with it
        }
        (front ? it->frontArrived : it->rearArrived) = true;
        if (total > 0) {
            if (front) {
                it->frontBlock = block;
                for (int i = 0; i < 3; ++i) {
                    it->frontSize[i] = sizes[i];
                    it->frontPresent[i] = sizes[i] > 0;
                }
                std::memcpy(it->corners, event + ro::kImgCorners, sizeof it->corners);
                if (sizes[0] < 2 || (*block)[0] != 'I' || (*block)[1] != 'I') TraceEvent(103, 0, docId);
            } else {
                it->rearBlock = block;
                for (int i = 0; i < 2; ++i) {
                    it->rearSize[i] = sizes[i];
                    it->rearPresent[i] = sizes[i] > 0;
                }
            }
        }
        e = imageEventOf(*it, front);
        if (!front) put<uint32_t>(e.record, 0, kInternalRearImageEvent);
        // The event's blocks stay alive while it is written.
        e.frontKeep = it->frontBlock;
        e.rearKeep = it->rearBlock;
    }
    if (!host_.storageOnlyMode()) host_.SendImageEvent(e);
    return true;
}

// ---- Sending ---------------------------------------------------------------------

bool CScannerController::write(const void* record, size_t length) {
    auto control = controlSocket();
    if (!control) return false;
    return control->Write(record, static_cast<int>(length)) > 0;
}

void CScannerController::gateMethod(const std::vector<uint8_t>& app, const std::vector<uint8_t>& scanner) {
    std::lock_guard<std::recursive_mutex> gate(gateLock_);
    const uint32_t id = appId(app);
    const int state = state_.load();
    bool send = false;
    switch (id) {
    case zqlink::M_POWERUP: send = state == kConnected || state == kPoweredDown; break;
    case zqlink::M_POWERDOWN:
    case zqlink::M_READYTOPROCESS:
    case zqlink::M_MTRENTER: send = state == kIdle; break;
    case zqlink::M_IDLE:
    case zqlink::M_STARTFLOW: send = state == kReady; break;
    case zqlink::M_STOPFLOW:
        send = state == kFlowing;
        if (!send && connected_) {
            sendInternal(rq::RQ_E_FLOWSTOPPED);
            return;
        }
        break;
    case zqlink::M_MTREXIT: send = state == kMaintenance; break;
    default: break;
    }
    if (send) SendMethodToRQ(app, scanner);
}

void CScannerController::SendMethodToRQ(const std::vector<uint8_t>& app, const std::vector<uint8_t>& prepared) {
    std::lock_guard<std::recursive_mutex> sendGuard(sendLock_);
    const uint32_t id = appId(app);
    if (!connected_) {
        sayf("SCANCTRL: RQ #%d: Not connected, discard method %d\n", 0, static_cast<int>(id));
        TraceEvent(95, 0, id);
        return;
    }
    std::vector<uint8_t> out;
    // The state changes before the record goes out: the scanner's answer may
    // be read before the write returns. A failed send restores it.
    auto sendIn = [&](const std::vector<uint8_t>& record, int newState) {
        const int before = state_.load();
        if (newState != kUnknown) setState(newState);
        if (write(record.data(), record.size())) return true;
        if (newState != kUnknown) setState(before);
        return false;
    };
    auto simple = [&](uint32_t rqId, int newState = kUnknown) {
        out.assign(rq::methodSize(rqId), 0);
        put<uint32_t>(out.data(), 0, rqId);
        put<uint32_t>(out.data(), 4, 0);
        return sendIn(out, newState);
    };
    switch (id) {
    case zqlink::M_POWERUP:
        if (simple(rq::M_POWERUP, kPoweringUp)) TraceEvent(23, 0);
        break;
    case zqlink::M_POWERDOWN:
        if (simple(rq::M_POWERDOWN, kPoweringDown)) TraceEvent(24, 0);
        break;
    case zqlink::M_READYTOPROCESS:
        readyAcknowledged_ = false;
        if (prepared.size() == rq::ready::kBytes && sendIn(prepared, kReady)) {
            TraceEvent(25, 0);
            MonitorChangeException(0, nullptr);
            MonitorChangeCodelineFlag(0, 0);
            MonitorChangeClearingExceptionEventFlag(0, 1);
        }
        break;
    case zqlink::M_IDLE:
        if (readyAcknowledged_ && simple(rq::M_IDLE, kIdle)) TraceEvent(26, 0);
        break;
    case zqlink::M_STARTFLOW: {
        endorsementFromFlowStart_ = false;
        const uint32_t rqId = prepared.size() >= 4 ? get<uint32_t>(prepared.data(), 0) : rq::M_STARTFLOW;
        if (rqId == rq::M_STARTFLOW2 && app.size() >= 408) {
            endorsementFromFlowStart_ = true;
            std::memcpy(savedEndorsement_.data(), app.data() + 8, savedEndorsement_.size());
        }
        if (sendIn(prepared, kFlowing))
            TraceEvent(rqId == rq::M_STARTFLOW2 ? 28 : 27, 0, get<uint32_t>(prepared.data(), ro::kFlowType));
        break;
    }
    case zqlink::M_STOPFLOW:
        if (simple(rq::M_STOPFLOW, kStoppingFlow)) TraceEvent(29, 0);
        break;
    case zqlink::M_PROCESSDOC: {
        if (app.size() < sizeof(zqlink::MethodProcessDoc)) break;
        const uint8_t* a = app.data();
        const int32_t din = get<int32_t>(a, offsetof(zqlink::MethodProcessDoc, appDocDin));
        const bool ahead = host_.oneDocumentAhead();
        const uint8_t* own = a + offsetof(zqlink::MethodProcessDoc, rear);
        const uint8_t* next = a + offsetof(zqlink::MethodProcessDoc, nextEndRear);
        out.assign(rq::methodSize(rq::M_PROCESSDOC), 0);
        put<uint32_t>(out.data(), 0, rq::M_PROCESSDOC);
        uint16_t docId = 0;
        {
            std::lock_guard<std::recursive_mutex> guard(docLock_);
            auto it = std::find_if(documents_.begin(), documents_.end(),
                                   [](const DocumentRecord& d) { return !d.processDocSent; });
            if (it == documents_.end()) {
                TraceEvent(279, static_cast<uint32_t>(din));
                return;
            }
            DocumentRecord& d = *it;
            docId = d.docId;
            d.processDocSent = true;
            d.processTime = platform::tickCount();
            d.pImgOptions = get<int32_t>(a, offsetof(zqlink::MethodProcessDoc, imgOptions));
            d.pImgCarDocType = get<int16_t>(a, offsetof(zqlink::MethodProcessDoc, imgCarDocType));
            std::memcpy(d.pImgFilename, a + offsetof(zqlink::MethodProcessDoc, imgFilename), 256);
            d.appDocDIN = din;
            std::memcpy(d.appDocData, a + offsetof(zqlink::MethodProcessDoc, appDocData), sizeof d.appDocData);
            d.appDocDataLen = static_cast<int16_t>(get<uint16_t>(a, offsetof(zqlink::MethodProcessDoc, appDocDataLength)));
            d.pStkPocket = get<int16_t>(a, offsetof(zqlink::MethodProcessDoc, stkPocket));
            std::array<uint8_t, 400> endorsement{};
            if (ahead) {
                endorsement = savedEndorsement_;
                std::memcpy(savedEndorsement_.data(), next, savedEndorsement_.size());
                d.oneDocAhead = true;
                d.endorsementFromFlowStart = endorsementFromFlowStart_;
                endorsementFromFlowStart_ = false;
            } else {
                std::memcpy(endorsement.data(), own, endorsement.size());
            }
            d.endOptions = get<int32_t>(endorsement.data(), 0);
            d.endPosition = get<int16_t>(endorsement.data(), 4);
            d.endFontNumber = get<int16_t>(endorsement.data(), 6);
            for (int i = 0; i < 4; ++i) {
                d.endLineLength[i] = get<uint16_t>(endorsement.data(), 12 + i * 2);
                std::memcpy(d.endLine[i], endorsement.data() + 20 + i * 95, 95);
            }
            if (enhanced_) {
                d.endlogoNumber = get<int16_t>(endorsement.data(), 8);
                d.secondEndorsementValue = get<int16_t>(endorsement.data(), 10);
                d.stmpOptions = get<int32_t>(a, offsetof(zqlink::MethodProcessDoc, stmpOptions));
            }
            putEndorsement(out.data(), ahead ? next : own, ro::kDocEndOptions, ro::kDocEndPosition, ro::kDocEndFont,
                           ro::kDocLineLengths, ro::kDocLines, ro::kDocLogoNumber, ro::kDocSecondValue);
            put<int32_t>(out.data(), ro::kDocImageOptions, d.pImgOptions);
            put<int32_t>(out.data(), ro::kDocDin, din);
            put<int32_t>(out.data(), ro::kDocPocket, d.pStkPocket);
            const int32_t car = host_.configuredCarDocType();
            put<int32_t>(out.data(), ro::kDocCarType, car != 0 ? car : d.pImgCarDocType);
            put<int32_t>(out.data(), ro::kDocStampOptions, d.stmpOptions);
        }
        if (write(out.data(), out.size())) TraceEvent(30, 0, static_cast<uint32_t>(din), docId);
        break;
    }
    case zqlink::M_MTRENTER:
        if (simple(rq::M_MTRENTER)) TraceEvent(31, 0);
        break;
    case zqlink::M_MTREXIT: {
        {
            std::lock_guard<std::mutex> guard(binaryLock_);
            binaryActive_ = false;
        }
        if (simple(rq::M_MTREXIT, enhanced_ ? kIdle : kUnknown) && enhanced_) TraceEvent(32, 0);
        break;
    }
    case zqlink::M_DISPLAYLINE:
        if (!enhanced_ || app.size() < sizeof(zqlink::MethodDisplayLine)) break;
        out.assign(rq::methodSize(rq::M_DISPLAYLINE), 0);
        put<uint32_t>(out.data(), 0, rq::M_DISPLAYLINE);
        std::memcpy(out.data() + ro::kDisplayTop, app.data() + 8, 40);
        if (write(out.data(), out.size()))
            TraceText(controllerFormat("SCANCTRL: TO RQ #%d: M_DISPLAYLINE Top=%s Bottom=%s", 0,
                                       fixedText(out.data() + 8, 20).c_str(), fixedText(out.data() + 28, 20).c_str()));
        break;
    case zqlink::M_PLAYSOUND:
        out.assign(rq::methodSize(rq::M_PLAYSOUND), 0);
        put<uint32_t>(out.data(), 0, rq::M_PLAYSOUND);
        std::memcpy(out.data() + 8, app.data() + 8, std::min<size_t>(256, app.size() - 8));
        if (write(out.data(), out.size()))
            TraceText(controllerFormat("SCANCTRL: TO RQ #%d: M_PLAYSOUND SoundFile=%s", 0, fixedText(out.data() + 8, 260).c_str()));
        break;
    case zqlink::M_SETLED:
        out.assign(rq::methodSize(rq::M_SETLED), 0);
        put<uint32_t>(out.data(), 0, rq::M_SETLED);
        if (app.size() >= 10) std::memcpy(out.data() + 8, app.data() + 8, 2);
        if (write(out.data(), out.size())) TraceEvent(36, 0, static_cast<uint32_t>(get<int16_t>(out.data(), 8)));
        break;
    case zqlink::M_HEARTBEAT: heartbeat(); break;
    case zqlink::M_RESETSTATS:
        if (simple(rq::M_RESETSTATS)) {
            say("SCANCTRL: TO RQ #0: M_RESETSTATS\n");
            TraceEvent(45, 0);
        }
        break;
    case zqlink::M_MTRCOMMANDBINARY: {
        if (app.size() < 12) break;
        out.assign(rq::methodSize(rq::M_MTRCOMMANDBINARY), 0);
        put<uint32_t>(out.data(), 0, rq::M_MTRCOMMANDBINARY);
        const uint32_t length = std::min<uint32_t>(get<uint32_t>(app.data(), 8), ro::kBinaryDataBytes);
        put<uint32_t>(out.data(), ro::kBinaryLength, length);
        std::memcpy(out.data() + ro::kBinaryData, app.data() + 12, std::min<size_t>(app.size() - 12, ro::kBinaryDataBytes));
        const uint8_t* data = out.data() + ro::kBinaryData;
        TraceText(controllerFormat("MTR opcode = %c%c%c%c", data[0], data[1], data[2], data[3]));
        {
            std::lock_guard<std::mutex> guard(binaryLock_);
            binaryActive_ = false;
            if (std::memcmp(data, "SLFC", 4) == 0 || std::memcmp(data, "SLRC", 4) == 0) {
                binaryTotal_ = std::min<size_t>(size_t{data[4]} * kBinaryPacketData, kBinaryCollectBytes);
                binaryOffset_ = 0;
            } else if (std::memcmp(data, "SLTZ", 4) == 0) {
                if (data[4] != 0) binaryOffset_ = 0;
                binaryActive_ = true;
            }
        }
        if (write(out.data(), out.size())) TraceEvent(34, 0);
        break;
    }
    case zqlink::M_CLEARTRACK:
        if (productLine_ == kPlainProductLine) {
            TraceEvent(38, 0);
            break;
        }
        if (simple(rq::M_CLEARTRACK)) TraceEvent(37, 0);
        break;
    default:
        TraceText(controllerFormat("SCANCTRL: RQ #%d: Invalid method %d", 0, static_cast<int>(id)), NetTraceCatalogue::kFreeTextId,
                  true);
        break;
    }
}

void CScannerController::sendDumpTrace() {
    std::lock_guard<std::recursive_mutex> sendGuard(sendLock_);
    if (!connected_) return;
    dumpAnswered_ = false;
    uint8_t out[8] = {};
    put<uint32_t>(out, 0, rq::M_DUMPTRACE);
    if (write(out, sizeof out)) {
        TraceEvent(41, 0);
        say("SCANCTRL: TO RQ #0: M_DUMPTRACE\n");
    }
}

void CScannerController::markActivity() {
    std::lock_guard<std::mutex> guard(heartbeatLock_);
    eventSinceHeartbeat_ = true;
}

void CScannerController::heartbeat() {
    std::lock_guard<std::mutex> guard(heartbeatLock_);
    const uint32_t now = platform::tickCount();
    const uint32_t elapsed = now >= lastEventTime_ ? now - lastEventTime_ : lastEventTime_ - now;
    const uint32_t interval = settings_.heartbeatIntervalMs;
    if (eventSinceHeartbeat_ && elapsed >= interval) {
        eventSinceHeartbeat_ = false;
        uint8_t out[8] = {};
        put<uint32_t>(out, 0, rq::M_HEARTBEAT);
        if (write(out, sizeof out))
            lastEventTime_ = now;
        else
            TraceText("Error: failed to send M_HEARTBEAT!");
    } else if (elapsed > interval) {
        TraceEvent(94, 0, lastEventTime_, now);
        TraceEvent(96, interval);
        // A stalled scanner ends as a broken one: the event thread's read fails.
        const int state = state_.load();
        if (state != kDisconnected) stateBeforeBreak_ = state;
        connected_ = false;
        setState(kDisconnected);
        if (auto control = controlSocket()) control->Interrupt();
    }
}

void CScannerController::checkInkLow(uint32_t drops, uint32_t threshold) {
    if (threshold == 0) threshold = host_.inkLowThreshold() ? host_.inkLowThreshold() : kDefaultInkLowThreshold;
    uint8_t warning[8] = {};
    put<uint32_t>(warning, 0, kInternalWarning);
    bool changed = false;
    if (drops > threshold) {
        changed = !inkLow_.exchange(true);
        put<uint32_t>(warning, 4, 18);
        host_.SendEventToApp(warning, sizeof warning);
    } else if (inkLow_.exchange(false)) {
        changed = true;
        put<uint32_t>(warning, 4, 0);
        host_.SendEventToApp(warning, sizeof warning);
    }
    if (host_.exceptionHandlerEnabled()) {
        std::lock_guard<std::recursive_mutex> guard(kvmgr::MonitorLock());
        TheNetworkMonitor().changeWarningCode(0, inkLow_ ? 18 : 0);
        if (changed) TheNetworkMonitor().changeProcessingWarningFlag(0, 1);
    }
}

void CScannerController::writeMgrErrorLog(const uint8_t* code) {
    const uint32_t word = (uint32_t{code[0]} << 24) | (uint32_t{code[1]} << 16) | (uint32_t{code[2]} << 8) | code[3];
    if (word == 0x00800600 || word == 0x00800602) return;
    std::lock_guard<std::mutex> guard(logLock_);
    const std::string path = platform::resolvePath(host_.writeRoot() + "\\bin\\MgrError.log");
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string line = controllerFormat("%04d/%02d/%02d @ %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    line += "Erc=";
    for (int i = 0; i < 5; ++i) line += controllerFormat("%2.2x ", code[i]);
    line += controllerFormat(",, Life Doc Count= %u, ", lifeDocCount_.load());
    line += "SerialNumber=" + serialNumber() + "\n";
    {
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << line;
    }
    std::error_code ec;
    if (static_cast<int64_t>(fs::file_size(path, ec)) > kMgrErrorLogLimit && !ec) {
        fs::copy_file(path, platform::resolvePath(host_.writeRoot() + "\\bin\\MgrError2.log"),
                      fs::copy_options::overwrite_existing, ec);
        fs::remove(path, ec);
    }
}

std::string CScannerController::dumpContent() const {
    std::string out = "\r\n\r\n>>>>>>>>>>>>>>>>>> Scanner Controller Content <<<<<<<<<<<<<<<<<<<<<\r\n\r\n";
    out += controllerFormat("Sorter Id: %d, %s state: %d\r\n", scanner_.load(), kScannerKind, state_.load());
    const std::string serial = serialNumber();
    if (scanner_ < 0) {
        out += "Sorter Serial #: N/A\r\n Sorter IPAddress: N/A\r\n";
    } else if (connected_) {
        auto control = controlSocket();
        out += controllerFormat("Sorter Serial #: %s\r\nSorter IPAddress: %s\r\n", serial.c_str(),
                                control ? control->peerAddress() : "");
    } else {
        out += controllerFormat("Sorter Serial #: %s\r\nSorter IPAddress: N/A\r\n", serial.c_str());
    }
    out += controllerFormat("\r\n%s connection state: %s", kScannerKind, connected_ ? "connected" : "disconnected");
    auto describe = [&](const DocumentRecord& d, bool active) {
        if (active) {
            out += controllerFormat("\r\n[ActiveDocId=%d]\r\n", d.docId);
        } else {
            out += controllerFormat("\r\n[ProcessedDocId=%d]", d.docId);
            if (d.inException) out += "....................................DOC IS IN AN EXCEPTION";
        }
        const int delta = d.processDocSent ? static_cast<int>(d.processTime - d.readTime) : 0;
        out += controllerFormat("\r\nE_ReadComplete received @ %d\r\nM_ProcessDoc received   @ %d\r\n           Delta (msec) = "
                                "%d\r\n",
                                static_cast<int>(d.readTime), static_cast<int>(d.processTime), delta);
        if (active)
            out += controllerFormat("docRdrStatus=%xx\r\n", d.docRdrStatus);
        else
            out += controllerFormat("docRdrStatus=%xx %s %s %s\r\n", d.docRdrStatus, d.docRdrStatus & 0x6 ? "(Primary feeder)" : "",
                                    d.docRdrStatus & 0x10000 ? "(Skewed)" : "", d.docRdrStatus & 0x40000 ? "(ID Card)" : "");
        out += controllerFormat("docLength=%d\r\n", d.docLength);
        for (int i = 0; i < 3; ++i)
            out += controllerFormat("codeLine%d=%s\r\ncantReadCount%d=%d\r\n", i + 1, d.codeLine[i], i + 1, d.cantRead[i]);
        out += controllerFormat("appDocDIN=%d\r\nappDocDataLen=%d\r\n", d.appDocDIN, d.appDocDataLen);
        out += "appDocData=" + fixedText(d.appDocData, sizeof d.appDocData) + "\r\n";
        out += controllerFormat("pStkPocket=%d\r\npImgCarDocType=%d\r\npImgOptions=%xx\r\npImgFilename=%s\r\n", d.pStkPocket,
                                d.pImgCarDocType, d.pImgOptions, d.pImgFilename);
        out += controllerFormat("frontImageSize1/2=%ld/%ld\r\nrearImageSize1/2=%ld/%ld\r\n", long(d.frontSize[0]),
                                long(d.frontSize[1]), long(d.rearSize[0]), long(d.rearSize[1]));
        out += controllerFormat("snippetImageSize=%ld skew: tlc(%d,%d), trc(%d,%d), blc(%d,%d), brc(%d,%d)\r\n",
                                long(d.frontSize[2]), d.corners[4], d.corners[5], d.corners[6], d.corners[7], d.corners[0],
                                d.corners[1], d.corners[2], d.corners[3]);
        out += controllerFormat("One Doc Ahead Endorsement Mode=%s\r\n", d.oneDocAhead ? "Enabled" : "Disabled");
        if (d.oneDocAhead)
            out += controllerFormat("Endorsement was received from %s\r\n",
                                    d.endorsementFromFlowStart ? "FlowStart" : "previous DocProcess");
        out += controllerFormat("endOptions=%xx\r\nendPosition=%d\r\nendFontNumber=%d\r\nendlogoNumber=%d\r\nstmpOptions=%xx\r\n",
                                d.endOptions, d.endPosition, d.endFontNumber, d.endlogoNumber, d.stmpOptions);
        for (int i = 0; i < 4; ++i)
            out += controllerFormat("endlineLen%d=%d\r\nendorseLine%d=%s\r\n", i + 1, d.endLineLength[i], i + 1, d.endLine[i]);
        out += controllerFormat("rEndorserSequenceNumber (if preset endorsement)=%d\r\n", d.rEndorserSequenceNumber);
        out += controllerFormat("cEndorserSequenceNumber (if preset endorsement)=%d\r\n", d.cEndorserSequenceNumber);
        out += controllerFormat("docCompleteDIN=%d\r\ndocCompleteStatus=%xx\r\n", d.docCompleteDIN, d.docCompleteStatus);
        if (d.docCompleteStatus != 0) {
            static constexpr std::pair<int32_t, const char*> kBits[] = {
                {0x1, "XPORT_EXCEPTION"}, {0x2, "Hand pocketed"}, {0x4, "Deleted"}, {0x8, "Outsort"},
                {0x10, "DCS_FEEDCHECK"}, {0x20, "DCS_HSEM_INCOMPLETE"}, {0x40, "Image incomplete"},
                {0x80, "DCS_MFILM_INCOMPLETE"}, {0x100, "DCS_FEND_INCOMPLETE"}, {0x200, "Rear endorser incomplete"},
                {0x400, "Pocket incomplete"}, {0x800, "DCS_FSTAMP_INCOMPLETE"}, {0x1000, "DCS_RSTAMP_INCOMPLETE"},
                {0x2000, "CAR incomplete"}, {0x4000, "DCS_LSEM_INCOMPLETE"}, {0x8000, "MICR incomplete"},
                {0x10000, "OCR incomplete"}, {0x200000, "ID Card"}};
            out += "                  [";
            for (const auto& [bit, name] : kBits)
                if (d.docCompleteStatus & bit) out += std::string(name) + " ";
            out += "]\r\n";
        }
    };
    out += "\r\n\r\nProcessed Document List:\r\n";
    {
        std::lock_guard<std::recursive_mutex> guard(docLock_);
        const int count = processedWrapped_ ? kProcessedRingSize : processedIndex_;
        const int first = processedWrapped_ ? processedIndex_ : 0;
        for (int i = 0; i < count; ++i) describe(processed_[static_cast<size_t>((first + i) % kProcessedRingSize)], false);
        out += "\r\nActive Document List:\r\n";
        for (const DocumentRecord& d : documents_) describe(d, true);
    }
    return out;
}

}  // namespace kvomgr

namespace kvomgr {

void WriteFittedConfiguration(const std::string& writeRoot, const uint8_t* r, uint32_t productLine) {
    const std::string file = writeRoot + "\\Quindle\\HVE\\QuindleCfg.ini";
    std::vector<std::pair<std::string, std::string>> keys;
    auto put = [&keys](const char* key, const std::string& value) { keys.emplace_back(key, value); };
    auto num = [&put](const char* key, long long v) { put(key, std::to_string(v)); };
    auto flag = [&num, r](const char* key, size_t at) { num(key, r[at] != 0 ? 1 : 0); };
    auto i32 = [r](size_t at) { return static_cast<long long>(get<int32_t>(r, at)); };
    num("MajorReleaseLevel", 9);
    num("MinorReleaseLevel", 3);
    num("PatchReleaseLevel", 3);
    num("BuildLevel", 1);
    flag("FeederFitted", ro::kUpFeeder);
    flag("ReaderFitted", ro::kUpReader);
    flag("EncoderFitted", ro::kUpEncoder);
    num("EndorserFitted", (r[16] || r[17]) ? 1 : 0);
    flag("FrontStampFitted", ro::kUpFrontStamp);
    flag("RearStampFitted", ro::kUpRearStamp);
    flag("ICMFitted", ro::kUpImage);
    flag("UpstreamImageFitted", ro::kUpImage);
    flag("MasterPrinterFitted", ro::kUpMasterPrinter);
    flag("BlackBandFitted", ro::kUpBlackBand);
    flag("DocSeatedSensorFitted", ro::kUpDocSeated);
    num("CLIFitted", 0);
    flag("ZezizFilmerFitted", ro::kUpFilmer);
    flag("HSEMFitted", ro::kUpHsem);
    flag("CARFitted", ro::kUpCar);
    flag("SecondaryFeederFitted", ro::kUpSecondaryFeeder);
    const bool fullHeight = r[ro::kUpFullHeightOcr] != 0 || i32(ro::kUpReader1) == 2 || i32(ro::kUpReader2) == 2 ||
                            i32(ro::kUpReader3) == 2;
    num("FullHeightOCRFitted", fullHeight ? 1 : 0);
    num("StackerPockets", i32(ro::kUpStackerPockets));
    num("EndorserType", i32(ro::kUpEndorserType));
    num("EncoderType", i32(ro::kUpEncoderType));
    num("ImageModuleType", i32(ro::kUpImageModuleType));
    num("CARType", 0);
    static constexpr const char* kTypes[] = {"FrontImageType", "Front2ImageType", "Front3ImageType",
                                             "RearImageType",  "Rear2ImageType",  "Rear3ImageType"};
    static constexpr const char* kUTypes[] = {"FrontUImageType", "Front2UImageType", "Front3UImageType",
                                              "RearUImageType",  "Rear2UImageType",  "Rear3UImageType"};
    for (int i = 0; i < 6; ++i) num(kTypes[i], i32(ro::kUpFrontImageType + static_cast<size_t>(i) * 4));
    for (int i = 0; i < 6; ++i) num(kUTypes[i], i32(ro::kUpFrontImageType + static_cast<size_t>(i) * 4));
    put("DownstreamImageEmulation", "1");
    num("NumberOfRearImages", i32(ro::kUpRearImages));
    num("Reader1ID", i32(ro::kUpReader1));
    num("Reader2ID", i32(ro::kUpReader2));
    num("Reader3ID", i32(ro::kUpReader3));
    num("ImgBuildLevel", i32(ro::kUpImgBuildLevel));
    num("HopperCapacity", r[ro::kUpHopperCapacity]);
    put("TrackControlVersion", "9.3.3 Build 1");
    num("MachineType", 8);
    num("MaxDocsPerMinute", i32(ro::kUpMaxDocs));
    put("DoubleDocumentSensorsFitted", "1");
    num("IDCardEntryFitted", productLine == 21 ? 0 : 1);
    put("CheckBatchModeEndorsement", "1");
    num("CheckCurrentDocDynamicEndorsement", productLine == 21 ? 1 : 0);
    num("CheckOneDocAheadDynamicEndorsement", productLine == 21 ? 0 : 1);
    for (const char* key :
         {"PageBatchModeEndorsement", "PageCurrentDocDynamicEndorsement", "PageOneDocAheadEndorsement",
          "Front4ImageType", "Rear4ImageType", "Front4UImageType", "Rear4UImageType", "FrontColorImageFitted",
          "RearColorImageFitted", "OIMFrontColorImageFitted", "OIMRearColorImageFitted", "FrontGrayBMPImageFitted",
          "RearGrayBMPImageFitted", "FrontUvBMPImageFitted", "OIMFrontGrayBMPImageFitted", "OIMRearGrayBMPImageFitted",
          "OIMFrontUvBMPImageFitted", "Front_UV_ImageFitted", "Rear_UV_ImageFitted", "UV_OverlayFitted",
          "Front_IR_ImageFitted", "Rear_IR_ImageFitted"})
        put(key, "0");
    num("ProductLine", productLine);
    platform::ini::writeStrings("ACTUAL", keys, file);
    platform::ini::flush(file.c_str());
}

}  // namespace kvomgr
