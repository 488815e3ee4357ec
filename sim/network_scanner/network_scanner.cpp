#include "sim/network_scanner/network_scanner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>

#include "managers/network/scanner_protocol.h"
#include "sim/documents/document_render.h"
#include "sim/network_scanner/image_encoding.h"

namespace sim::net {
namespace {

namespace rq = kvomgr::rq;
using rq::get;
using rq::put;

constexpr int kHttpReadWaitMs = 2000;
constexpr int kAcceptPollMs = 100;

bool readExact(int fd, void* buffer, size_t size) {
    auto* at = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t got = ::recv(fd, at, size, 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            return false;
        }
        at += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool writeAll(int fd, const void* buffer, size_t size) {
    const auto* at = static_cast<const uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t sent = ::send(fd, at, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            if (sent < 0 && errno == EINTR) continue;
            return false;
        }
        at += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

int connectTo(const std::string& address, int port, const std::string& source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!source.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::map<std::string, std::string> queryOf(const std::string& path) {
    std::map<std::string, std::string> values;
    const size_t q = path.find('?');
    if (q == std::string::npos) return values;
    size_t at = q + 1;
    while (at < path.size()) {
        size_t end = path.find('&', at);
        if (end == std::string::npos) end = path.size();
        const std::string pair = path.substr(at, end - at);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos) values[pair.substr(0, eq)] = pair.substr(eq + 1);
        at = end + 1;
    }
    return values;
}

}  // namespace

SimulatedNetworkScanner::SimulatedNetworkScanner(ScannerOptions options) : options_(std::move(options)) {
    for (const documents::DocumentSpec& d : documents::defaultHopper()) hopper_.push_back(d);
}

SimulatedNetworkScanner::~SimulatedNetworkScanner() { stop(); }

std::string SimulatedNetworkScanner::sorterIdentifier() const {
    return options_.bindAddress + ":" + std::to_string(httpPort_.load());
}

bool SimulatedNetworkScanner::start() {
    if (running_) return true;
    listenSocket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenSocket_ < 0) return false;
    const int one = 1;
    ::setsockopt(listenSocket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(options_.httpPort));
    ::inet_pton(AF_INET, options_.bindAddress.c_str(), &at.sin_addr);
    if (::bind(listenSocket_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listenSocket_, 8) != 0) {
        ::close(listenSocket_);
        listenSocket_ = -1;
        return false;
    }
    socklen_t length = sizeof at;
    ::getsockname(listenSocket_, reinterpret_cast<sockaddr*>(&at), &length);
    httpPort_ = ntohs(at.sin_port);
    running_ = true;
    httpThread_ = std::thread([this] { httpLoop(); });
    return true;
}

void SimulatedNetworkScanner::stop() {
    if (!running_.exchange(false)) return;
    if (httpThread_.joinable()) httpThread_.join();
    cutNow();
    {
        std::lock_guard<std::mutex> guard(sessionLock_);
        if (sessionThread_.joinable()) sessionThread_.join();
    }
    if (listenSocket_ >= 0) ::close(listenSocket_);
    listenSocket_ = -1;
}

void SimulatedNetworkScanner::loadHopper(std::vector<documents::DocumentSpec> documents) {
    std::lock_guard<std::mutex> guard(lock_);
    hopper_.assign(documents.begin(), documents.end());
}

size_t SimulatedNetworkScanner::hopperLeft() const {
    std::lock_guard<std::mutex> guard(lock_);
    return hopper_.size();
}

std::vector<std::vector<uint8_t>> SimulatedNetworkScanner::methods() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::vector<uint8_t>> all;
    all.reserve(methods_.size());
    for (size_t i = 0; i < methods_.size(); ++i) all.push_back(methods_.at(i));
    return all;
}

std::vector<uint32_t> SimulatedNetworkScanner::methodIds() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < methods_.size(); ++i) ids.push_back(methods_.idAt(i));
    return ids;
}

std::vector<std::string> SimulatedNetworkScanner::httpRequests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

std::vector<uint8_t> SimulatedNetworkScanner::frontImageOf(uint16_t docId) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = fed_.rbegin(); it != fed_.rend(); ++it)
        if (it->docId == docId) return it->front1;
    return {};
}

std::vector<uint8_t> SimulatedNetworkScanner::rearImageOf(uint16_t docId) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = fed_.rbegin(); it != fed_.rend(); ++it)
        if (it->docId == docId) return it->rear1;
    return {};
}

bool SimulatedNetworkScanner::waitForMethod(uint32_t id, size_t times, uint32_t limitMs) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(limitMs), [&] {
        size_t n = 0;
        for (size_t i = 0; i < methods_.size(); ++i) n += methods_.idAt(i) == id ? 1 : 0;
        return n >= times;
    });
}

bool SimulatedNetworkScanner::waitForConnections(int count, uint32_t limitMs) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(limitMs),
                             [&] { return connections_ >= count && connected_; });
}

std::unique_ptr<FileTransferClient> SimulatedNetworkScanner::openFileTransfer(bool announcedPort,
                                                                            const std::string& source) const {
    std::string address;
    int port;
    {
        std::lock_guard<std::mutex> guard(lock_);
        address = managerAddress_;
        port = announcedPort ? fileIoPort_ : (controlPort_ ? controlPort_ + 1 : 0);
    }
    if (address.empty() || port == 0) return nullptr;
    return std::make_unique<FileTransferClient>(address, port, source.empty() ? options_.sourceAddress : source);
}

std::string SimulatedNetworkScanner::managerAddress() const {
    std::lock_guard<std::mutex> guard(lock_);
    return managerAddress_;
}

int SimulatedNetworkScanner::managerBasePort() const {
    std::lock_guard<std::mutex> guard(lock_);
    return controlPort_;
}

void SimulatedNetworkScanner::setDumpFileName(std::string name) {
    std::lock_guard<std::mutex> guard(lock_);
    dumpFileName_ = std::move(name);
}

void SimulatedNetworkScanner::dropAtDocument(int index, DropPoint point) {
    std::lock_guard<std::mutex> guard(lock_);
    dropIndex_ = index;
    dropPoint_ = point;
}

void SimulatedNetworkScanner::dropAfterDocuments(int count, DropPoint point) {
    std::lock_guard<std::mutex> guard(lock_);
    dropIndex_ = fedThisConnection_ + count;
    dropPoint_ = point;
}

std::size_t SimulatedNetworkScanner::documentsFed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fedCount_;
}

std::size_t SimulatedNetworkScanner::documentsPocketed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pocketedCount_;
}

void SimulatedNetworkScanner::dropNow() {
    // What was written still arrives; the session ends once the manager closes too.
    std::lock_guard<std::mutex> guard(lock_);
    for (int fd : {controlSocket_, frontSocket_, rearSocket_})
        if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void SimulatedNetworkScanner::cutNow() {
    std::lock_guard<std::mutex> guard(lock_);
    for (int fd : {controlSocket_, frontSocket_, rearSocket_})
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void SimulatedNetworkScanner::closeSockets() {
    std::lock_guard<std::mutex> write(writeLock_);
    std::lock_guard<std::mutex> guard(lock_);
    for (int* fd : {&controlSocket_, &frontSocket_, &rearSocket_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// ---- The web service --------------------------------------------------------------

void SimulatedNetworkScanner::httpLoop() {
    while (running_) {
        pollfd p{listenSocket_, POLLIN, 0};
        if (::poll(&p, 1, kAcceptPollMs) <= 0) continue;
        const int client = ::accept4(listenSocket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        serveHttp(client);
        ::close(client);
    }
}

void SimulatedNetworkScanner::serveHttp(int client) {
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, kHttpReadWaitMs) <= 0) return;
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        request.append(buffer, static_cast<size_t>(got));
    }
    const size_t space = request.find(' ');
    const size_t end = request.find(' ', space + 1);
    std::string path = request.substr(space + 1, end - space - 1);
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(path);
        changed_.notify_all();
    }
    const HttpMode mode = httpMode_;
    if (mode == HttpMode::Refuse) return;
    if (mode == HttpMode::Unavailable) {
        const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        writeAll(client, reply.data(), reply.size());
        return;
    }
    std::string body;
    if (mode == HttpMode::Unquoted) {
        body = "<rqcommcfg serial=none/>";
    } else {
        const std::string pieces[] = {"<rqcommcfg ", "serial", "=", options_.serialNumber, " ", "ready", "=",
                                      "true", " ", "model", "=", options_.model, " ", "productline", "=",
                                      std::to_string(options_.productLine), "/>"};
        for (size_t i = 0; i < std::size(pieces); ++i) body += (i ? "\"" : "") + pieces[i];
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    writeAll(client, reply.data(), reply.size());
    const auto query = queryOf(path);
    auto port = [&query](const char* key) {
        auto it = query.find(key);
        return it == query.end() ? 0 : std::atoi(it->second.c_str());
    };
    const auto address = query.find("mgrip");
    if (address == query.end()) return;
    // A connection the manager has already given up ends on its own first.
    std::lock_guard<std::mutex> guard(sessionLock_);
    if (sessionThread_.joinable()) sessionThread_.join();
    const std::string mgr = address->second;
    const int control = port("rqeventport"), front = port("rqfimgport"), rear = port("rqrimgport");
    {
        std::lock_guard<std::mutex> state(lock_);
        managerAddress_ = mgr;
        controlPort_ = control;
        fileIoPort_ = port("rqfileioport");
    }
    sessionThread_ = std::thread([this, mgr, control, front, rear] { connectBack(mgr, control, front, rear); });
}

void SimulatedNetworkScanner::connectBack(std::string address, int controlPort, int frontPort, int rearPort) {
    if (const uint32_t delay = connectBackDelayMs_) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const int control = connectTo(address, controlPort, options_.sourceAddress);
    if (control < 0) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        controlSocket_ = control;
        fedThisConnection_ = 0;
        openDocs_.clear();
        heldCompletions_.clear();
        awaitingProcessDoc_ = false;
        flowing_ = false;
        stalled_ = false;  // a stall lasts one connection
        connected_ = true;
        ++connections_;
        changed_.notify_all();
    }
    if (options_.imageConnectDelayMs && (frontPort || rearPort))
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.imageConnectDelayMs));
    const int front = frontPort ? connectTo(address, frontPort, options_.sourceAddress) : -1;
    const int rear = rearPort ? connectTo(address, rearPort, options_.sourceAddress) : -1;
    {
        std::lock_guard<std::mutex> guard(lock_);
        frontSocket_ = front;
        rearSocket_ = rear;
    }
    session(control);
    closeSockets();
    std::lock_guard<std::mutex> guard(lock_);
    connected_ = false;
    changed_.notify_all();
}

// ---- The control connection --------------------------------------------------------

std::vector<uint8_t> SimulatedNetworkScanner::event(uint32_t id) const {
    std::vector<uint8_t> record(4 + static_cast<size_t>(rq::eventPayload(id)), 0);
    put<uint32_t>(record.data(), 0, id);
    return record;
}

bool SimulatedNetworkScanner::writeEvent(const std::vector<uint8_t>& record) {
    std::lock_guard<std::mutex> write(writeLock_);
    int fd;
    {
        std::lock_guard<std::mutex> guard(lock_);
        fd = controlSocket_;
    }
    return fd >= 0 && writeAll(fd, record.data(), record.size());
}

bool SimulatedNetworkScanner::sendRaw(const std::vector<uint8_t>& bytes, bool onFrontImageSocket) {
    std::lock_guard<std::mutex> write(writeLock_);
    int fd;
    {
        std::lock_guard<std::mutex> guard(lock_);
        fd = onFrontImageSocket ? frontSocket_ : controlSocket_;
    }
    return fd >= 0 && writeAll(fd, bytes.data(), bytes.size());
}

bool SimulatedNetworkScanner::sendException(const uint8_t code[5], int32_t type, int32_t device) {
    std::vector<uint8_t> e = event(rq::RQ_E_EXCEPTIONINPROGRESS);
    put<int32_t>(e.data(), rq::off::kExcType, type);
    put<int32_t>(e.data(), rq::off::kExcDevice, device);
    std::memcpy(e.data() + rq::off::kExcCode, code, 5);
    return writeEvent(e);
}

bool SimulatedNetworkScanner::sendStats(uint32_t docCount, uint32_t inkDrops, uint32_t inkThreshold) {
    std::vector<uint8_t> e = event(rq::RQ_E_STATS);
    put<uint32_t>(e.data(), rq::off::kStatsDocCount, docCount);
    put<uint32_t>(e.data(), rq::off::kStatsInkDrops, inkDrops);
    put<uint32_t>(e.data(), rq::off::kStatsInkThreshold, inkThreshold);
    return writeEvent(e);
}

bool SimulatedNetworkScanner::secondConnectionRefused(uint32_t limitMs) {
    std::string address;
    int port = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (controlSocket_ < 0) return false;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        ::getpeername(controlSocket_, reinterpret_cast<sockaddr*>(&peer), &length);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        address = text;
        port = ntohs(peer.sin_port);
    }
    const int fd = connectTo(address, port, {});
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    bool closed = false;
    if (::poll(&p, 1, static_cast<int>(limitMs)) > 0) {
        char byte;
        closed = ::recv(fd, &byte, 1, 0) <= 0;
    }
    ::close(fd);
    return closed;
}

void SimulatedNetworkScanner::session(int control) {
    for (;;) {
        uint8_t idBytes[4];
        if (!readExact(control, idBytes, 4)) break;
        const uint32_t id = get<uint32_t>(idBytes, 0);
        const size_t size = rq::methodSize(id);
        if (size == 0) break;  // not a method of the protocol: the scanner drops the link
        std::vector<uint8_t> method(size);
        std::memcpy(method.data(), idBytes, 4);
        if (!readExact(control, method.data() + 4, size - 4)) break;
        {
            std::lock_guard<std::mutex> guard(lock_);
            methods_.append(method.data(), method.size());
            changed_.notify_all();
        }
        if (id == rq::M_PROCESSDOC && stallAfter_ > 0) {
            std::lock_guard<std::mutex> guard(lock_);
            if (fedThisConnection_ >= stallAfter_) {
                stallAfter_ = 0;
                stalled_ = true;
            }
        }
        if (stalled_) continue;
        answer(method);
    }
}

void SimulatedNetworkScanner::answer(const std::vector<uint8_t>& method) {
    const uint32_t id = get<uint32_t>(method.data(), 0);
    switch (id) {
    case rq::M_POWERUP: {
        namespace ro = rq::off;
        std::vector<uint8_t> e = event(rq::RQ_E_POWEREDUP);
        uint8_t* r = e.data();
        r[8] = 3, r[9] = 1, r[10] = 4, r[11] = 1;  // track controlware version
        r[ro::kUpFeeder] = 1;
        r[ro::kUpReader] = 1;
        r[ro::kUpEndorser] = 1;
        r[ro::kUpImage] = 1;
        r[ro::kUpDocSeated] = 1;
        r[ro::kUpHopperCapacity] = 100;
        put<int32_t>(r, ro::kUpStackerPockets, options_.stackerPockets);
        put<int32_t>(r, ro::kUpEndorserType, 1);
        put<int32_t>(r, ro::kUpImageModuleType, 1);
        put<int32_t>(r, ro::kUpMaxDocs, 100);
        put<int32_t>(r, ro::kUpFrontImageType, 2);
        put<int32_t>(r, ro::kUpRearImageType, 2);
        put<int32_t>(r, ro::kUpRearImages, 1);
        put<int32_t>(r, ro::kUpReader1, 1);
        put<int32_t>(r, ro::kUpImgBuildLevel, 1);
        r[95] = 5, r[96] = 6, r[97] = 7, r[98] = 8;  // flash version
        std::memcpy(r + ro::kUpBoardSerial, "MB0001", 6);
        writeEvent(e);
        break;
    }
    case rq::M_POWERDOWN: writeEvent(event(rq::RQ_E_POWEREDDOWN)); break;
    case rq::M_READYTOPROCESS:
        {
            std::lock_guard<std::mutex> guard(lock_);
            front2Type_ = get<int32_t>(method.data(), rq::ready::kFront2Type);
            rear2Type_ = get<int32_t>(method.data(), rq::ready::kRear2Type);
            hopperEmptyEvents_ = get<int32_t>(method.data(), rq::ready::kHopperEmptyEnabled) == 1;
        }
        writeEvent(event(rq::RQ_E_READYTOPROCESS));
        break;
    case rq::M_IDLE: writeEvent(event(rq::RQ_E_IDLE)); break;
    case rq::M_STARTFLOW:
    case rq::M_STARTFLOW2: {
        bool feed;
        {
            std::lock_guard<std::mutex> guard(lock_);
            flowing_ = true;
            stopRequested_ = false;
            feed = !awaitingProcessDoc_;
        }
        if (feed) feedNext();
        break;
    }
    case rq::M_STOPFLOW: {
        bool now;
        {
            std::lock_guard<std::mutex> guard(lock_);
            now = !awaitingProcessDoc_;
            if (now)
                flowing_ = false;
            else
                stopRequested_ = true;
        }
        if (now) writeEvent(event(rq::RQ_E_FLOWSTOPPED));
        break;
    }
    case rq::M_PROCESSDOC: {
        std::vector<std::vector<uint8_t>> send;
        bool stopNow = false, feed = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (openDocs_.empty()) break;
            const uint16_t docId = openDocs_.front();
            openDocs_.pop_front();
            ++pocketedCount_;
            std::vector<uint8_t> done = event(rq::RQ_E_PROCESSDOCCOMPLETE);
            put<uint16_t>(done.data(), rq::off::kDoneDocId, docId);
            put<uint32_t>(done.data(), rq::off::kDoneStatus, completionStatus_.load());
            put<int32_t>(done.data(), rq::off::kDoneDin, get<int32_t>(method.data(), rq::off::kDocDin));
            heldCompletions_.push_back(std::move(done));
            awaitingProcessDoc_ = false;
            const bool more = flowing_ && !stopRequested_ && !hopper_.empty();
            if (static_cast<int>(heldCompletions_.size()) >= completionBatch_ || !more) send.swap(heldCompletions_);
            if (stopRequested_) {
                flowing_ = false;
                stopRequested_ = false;
                stopNow = true;
            } else {
                feed = flowing_;
            }
        }
        for (const auto& record : send) writeEvent(record);
        if (stopNow) writeEvent(event(rq::RQ_E_FLOWSTOPPED));
        if (feed) feedNext();
        break;
    }
    case rq::M_HEARTBEAT: writeEvent(event(rq::RQ_E_KEEPALIVE)); break;
    case rq::M_MTRENTER: writeEvent(event(rq::RQ_E_MTRENTERED)); break;
    case rq::M_MTREXIT: writeEvent(event(rq::RQ_E_MTREXITED)); break;
    case rq::M_MTRCOMMANDBINARY: {
        std::vector<uint8_t> e = event(rq::RQ_E_MTRRESPONSEBINARY);
        const uint8_t* data = method.data() + rq::off::kBinaryData;
        int32_t packet = 4;
        if (std::memcmp(data, "SLTZ", 4) == 0) packet = options_.binaryPacketLength;
        put<int32_t>(e.data(), rq::off::kBinPacketLength, packet);
        std::memcpy(e.data() + rq::off::kBinResult, "OKOK", 4);
        for (int i = 0; i + 4 < packet && rq::off::kBinData + static_cast<size_t>(i) < e.size(); ++i)
            e[rq::off::kBinData + static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
        writeEvent(e);
        break;
    }
    case rq::M_DUMPTRACE: {
        std::vector<uint8_t> e = event(rq::RQ_E_DUMPTRACE);
        put<uint16_t>(e.data(), rq::off::kDumpFlag, 1);
        {
            std::lock_guard<std::mutex> guard(lock_);
            std::memcpy(e.data() + rq::off::kDumpName, dumpFileName_.data(), std::min<size_t>(dumpFileName_.size(), 2599));
        }
        writeEvent(e);
        break;
    }
    default: break;
    }
}

void SimulatedNetworkScanner::feedNext() {
    documents::DocumentSpec paper;
    uint16_t docId;
    int index;
    DropPoint drop = DropPoint::None;
    bool hopperEmpty = false, emptyEvents = false;
    int32_t front2Type, rear2Type;
    int frontFd, rearFd;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (hopper_.empty()) {
            flowing_ = false;
            hopperEmpty = true;
            emptyEvents = hopperEmptyEvents_;
        } else {
            paper = hopper_.front();
            hopper_.pop_front();
            docId = nextDocId_++;
            ++fedCount_;
            index = fedThisConnection_++;
            if (index == dropIndex_) {
                drop = dropPoint_;
                dropIndex_ = -1;
            }
            openDocs_.push_back(docId);
            awaitingProcessDoc_ = true;
        }
        front2Type = front2Type_;
        rear2Type = rear2Type_;
        frontFd = frontSocket_;
        rearFd = rearSocket_;
    }
    if (hopperEmpty) {
        if (emptyEvents) writeEvent(event(rq::RQ_E_HOPPEREMPTY));
        writeEvent(event(rq::RQ_E_FLOWSTOPPED));
        return;
    }
    const documents::GreyImage front = documents::renderSide(paper, documents::Side::Front, options_.dpi);
    const documents::GreyImage rear = documents::renderSide(paper, documents::Side::Rear, options_.dpi);
    Fed fed{docId, encodeTiffG4(front), encodeTiffG4(rear)};
    const std::vector<uint8_t> front2 = front2Type == 3 ? encodeJpeg(front) : std::vector<uint8_t>{};
    const std::vector<uint8_t> rear2 = rear2Type == 3 ? encodeJpeg(rear) : std::vector<uint8_t>{};
    {
        std::lock_guard<std::mutex> guard(lock_);
        fed_.push_back(fed);
    }
    namespace ro = rq::off;
    std::vector<uint8_t> read = event(rq::RQ_E_DOCREADCOMPLETE);
    put<uint16_t>(read.data(), ro::kReadDocId, docId);
    put<uint16_t>(read.data(), ro::kReadLength, static_cast<uint16_t>(paper.lengthTenths * 10));
    std::memcpy(read.data() + ro::kReadLines, paper.codeLine.data(), std::min<size_t>(paper.codeLine.size(), 95));
    put<uint32_t>(read.data(), ro::kReadStatus, 0x2);
    writeEvent(read);
    if (drop == DropPoint::AfterRead) {
        dropNow();
        return;
    }
    auto sendImages = [&](bool isFront, const std::vector<std::vector<uint8_t>>& images, int fd) {
        std::vector<uint8_t> e = event(isFront ? rq::RQ_E_FRONTIMAGE : rq::RQ_E_REARIMAGE);
        put<uint16_t>(e.data(), ro::kImgDocId, docId);
        size_t at = ro::kImgSize1;
        for (const auto& image : images) {
            put<int32_t>(e.data(), at, static_cast<int32_t>(image.size()));
            at += 4;
        }
        for (const auto& image : images) e.insert(e.end(), image.begin(), image.end());
        if (drop == DropPoint::MidImage && isFront) e.resize(182 + images[0].size() / 2);
        std::lock_guard<std::mutex> write(writeLock_);
        int target = fd;
        if (target < 0) {
            std::lock_guard<std::mutex> guard(lock_);
            target = controlSocket_;
        }
        if (target >= 0) writeAll(target, e.data(), e.size());
    };
    sendImages(true, {fed.front1, front2, {}}, frontFd);
    if (drop == DropPoint::MidImage) {
        dropNow();
        return;
    }
    sendImages(false, {fed.rear1, rear2}, rearFd);
    if (drop == DropPoint::AfterImages) dropNow();
}

}  // namespace sim::net
