/*
 * Moves bytes over blocking TCP sockets and reports failures as Winsock codes. A listener is
 * opened, waits for a connection in short slices and hands the accepted handle to a new
 * CClientSocket through adopt, after which the owner reads and writes on it. Failing calls turn
 * errno into a Winsock code, keep it as the last error and trace it. Interrupt only shuts a
 * connection down and leaves the handle open, so the owner still has to close it. A process-wide
 * object count decides whether the socket layer counts as up, which Open requires.
 */
#include "managers/network/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "managers/network/net_trace.h"

namespace kvomgr {
namespace {

// Counts objects, not open handles: a CClientSocket without a connection counts too, and so does a
// listener through its base class.
std::atomic<int> liveSockets{0};
std::atomic<bool> socketLayerUp{false};
// Shared by all sockets of the process; ReadFrom loads it once per call, so a change does not
// affect a wait already running.
std::atomic<uint32_t> readFromWaitMs{kReadFromWaitMs};

// How often a blocked accept looks whether it was interrupted.
constexpr int kAcceptSliceMs = 200;
// A would-block result on a blocking socket is retried after this pause.
constexpr int kWouldBlockPauseMs = 10;

// Text beyond 511 characters is cut, not overrun.
[[gnu::format(printf, 1, 2)]] void socketText(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    TraceText(text, NetTraceCatalogue::kSocketTextId);
}

// Clears just the one flag and keeps the others. Read and Write count on a blocking handle; on a
// non-blocking one they would trace an error and pause at each would-block.
void setBlocking(int socket) {
    const int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags >= 0) ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

// Codes without a case become 10000 plus the system number, so ENOENT (2) gives 10002. Zero gives
// 10000, which is therefore not a sign of a real failure.
uint32_t winsockError(int e) {
    switch (e) {
    case EINTR: return kWsaInterrupted;
    case EBADF: return kWsaBadHandle;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return kWsaInvalidArgument;
    case EMFILE: case ENFILE: return 10024;
    // EWOULDBLOCK has the same value on Linux; a case of its own would be a duplicate label.
    case EAGAIN: return kWsaWouldBlock;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EMSGSIZE: return 10040;
    case EPROTONOSUPPORT: return 10043;
    case EOPNOTSUPP: return 10045;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return kWsaAddressInUse;
    case EADDRNOTAVAIL: return kWsaAddressNotAvailable;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ECONNABORTED: return kWsaConnectionAborted;
    // EPIPE comes from sending on a connection that is already shut down. Sharing the reset code
    // lets callers handle both as a lost connection.
    case ECONNRESET: case EPIPE: return kWsaConnectionReset;
    case ENOBUFS: case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return kWsaNotConnected;
    case ETIMEDOUT: return kWsaTimedOut;
    case ECONNREFUSED: return kWsaConnectionRefused;
    case EHOSTUNREACH: return 10065;
    default: return 10000u + static_cast<uint32_t>(e);
    }
}

CClientSocket::CClientSocket() {
    // The first object brings the socket layer up (nothing to start on this
    // platform); the last one takes it down again.
    if (liveSockets.fetch_add(1) == 0) socketLayerUp = true;
}

CClientSocket::~CClientSocket() {
    Close();
    // fetch_sub returns the count before the subtraction, so 1 means this was the last object.
    if (liveSockets.fetch_sub(1) == 1) socketLayerUp = false;
}

int CClientSocket::liveObjects() { return liveSockets.load(); }
bool CClientSocket::winsockReady() { return socketLayerUp.load(); }
void CClientSocket::setReadFromWaitMs(uint32_t ms) { readFromWaitMs = ms; }

// The lock keeps Close from releasing the handle between the load and the shutdown; otherwise the
// number might by then belong to another descriptor. After the shutdown a blocked Read sees an end
// of stream and returns what it has, while a Write fails with EPIPE. The flag stays set until a
// listener is rearmed.
void CClientSocket::Interrupt() {
    std::lock_guard<std::mutex> guard(handleLock_);
    interrupted_ = true;
    const int s = socket_.load();
    if (s != kInvalidSocket) ::shutdown(s, SHUT_RDWR);
}

void CClientSocket::Close() {
    std::lock_guard<std::mutex> guard(handleLock_);
    // Swapping in the invalid value first makes a second Close harmless, so the destructor may run
    // after an explicit one.
    const int s = socket_.exchange(kInvalidSocket);
    if (s != kInvalidSocket) ::close(s);
}

// A handle held before is closed, not leaked. A null address is stored as empty text, and one
// longer than 19 characters is cut.
void CClientSocket::adopt(int socket, const char* peerAddress, uint16_t peerPort) {
    Close();
    socket_ = socket;
    std::snprintf(peerAddress_, sizeof peerAddress_, "%s", peerAddress ? peerAddress : "");
    peerPort_ = peerPort;
}

void CClientSocket::traceSocketError(const char* call, uint32_t error) const {
    if (error == kWsaConnectionReset)
        socketText("The socket %d was closed by the remote host", socket_.load());
    else
        socketText("The socket %d CClientSocket::%s, WSAGetLastError() return : %d - ERROR", socket_.load(), call,
                   static_cast<int>(error));
}

// Loops because a stream may deliver a record in pieces. If 12 bytes are asked for and the peer
// closes after 8, the result is 8, so callers must compare it with count. A socket error gives -1
// even when some bytes have already arrived.
int CClientSocket::Read(void* buffer, int count) {
    lastError_ = 0;
    auto* at = static_cast<uint8_t*>(buffer);
    int left = count;
    while (left > 0) {
        const ssize_t got = ::recv(socket_.load(), at, static_cast<size_t>(left), 0);
        if (got > 0) {
            at += got;
            left -= static_cast<int>(got);
            continue;
        }
        if (got == 0) break;  // the peer closed
        if (errno == EINTR) continue;
        fail(winsockError(errno));
        traceSocketError("Read()", lastError_);
        // Only would-block is retried. The last error keeps that code even if the retry succeeds,
        // so success has to be judged by the return value.
        if (lastError_ != kWsaWouldBlock) return kSocketError;
        ::poll(nullptr, 0, kWouldBlockPauseMs);
    }
    return count - left;
}

int CClientSocket::Write(const void* buffer, int count) {
    lastError_ = 0;
    const auto* at = static_cast<const uint8_t*>(buffer);
    int left = count;
    while (left > 0) {
        // MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE; without it SIGPIPE
        // would by default end the process.
        const ssize_t sent = ::send(socket_.load(), at, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (sent >= 0) {
            at += sent;
            left -= static_cast<int>(sent);
            continue;
        }
        if (errno == EINTR) continue;
        fail(winsockError(errno));
        traceSocketError("Write()", lastError_);
        if (lastError_ != kWsaWouldBlock) return kSocketError;
        ::poll(nullptr, 0, kWouldBlockPauseMs);
    }
    return count - left;
}

// The buffer must hold kReadFromMaxBytes, as no size is passed. A result of 0 covers a time-out, a
// peer that closed and a failed receive; of these only the failed receive sets the last error.
int CClientSocket::ReadFrom(void* buffer, const char*, uint16_t) {
    lastError_ = 0;
    const int s = socket_.load();
    const uint32_t waitMs = readFromWaitMs.load();
    pollfd watch{s, POLLIN | POLLPRI, 0};
    int ready;
    do {
        ready = ::poll(&watch, 1, static_cast<int>(waitMs));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        socketText("The socket %d CClientSocket::ReadFrom(), call to select() returned 0 for timed wait %d", s,
                   static_cast<int>(waitMs));
        return 0;
    }
    // For a handle that is not open, poll succeeds and flags POLLNVAL without setting errno, hence
    // the fixed code. The local copy of the handle is what the trace shows, since Close has reset
    // the member.
    if (ready < 0 || (watch.revents & POLLNVAL)) {
        fail(ready < 0 ? winsockError(errno) : kWsaBadHandle);
        Close();
        socketText("The socket %d CClientSocket::ReadFrom(), select() returned error : %d - ERROR", s,
                   static_cast<int>(lastError_));
        return kSocketError;
    }
    // A hang-up is read as well: data sent before it may still be queued, and once that is drained
    // the receive gives 0.
    if (watch.revents & (POLLIN | POLLHUP)) {
        const ssize_t got = ::recv(s, buffer, kReadFromMaxBytes, 0);
        if (got < 0) {
            fail(winsockError(errno));
            socketText("The socket %d CClientSocket::ReadFrom(), WSAGetLastError() return : %d - ERROR", s,
                       static_cast<int>(lastError_));
            return 0;
        }
        return static_cast<int>(got);
    }
    // Reached when poll reported an error or urgent data but nothing to read. SO_ERROR fetches the
    // pending error and clears it; with none pending the trace shows 10000.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
    if (watch.revents & (POLLERR | POLLPRI))
        socketText("Socket %d had an error of %d", s, static_cast<int>(winsockError(error)));
    else
        socketText("Socket %d had an unknown error of %d", s, static_cast<int>(winsockError(error)));
    return 0;
}

int CClientSocket::ReadWithin(void* buffer, int count, uint32_t waitMs) {
    lastError_ = 0;
    const int s = socket_.load();
    auto* at = static_cast<uint8_t*>(buffer);
    int left = count;
    // Fixed once for the whole call, so neither data trickling in nor a signal extends the wait.
    // With a wait of 0 the loop ends before its first poll, even if data is queued.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (left > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd watch{s, POLLIN, 0};
        // The cast drops fractions: 0.4 ms left becomes 0, and poll would return at once and spin
        // until the deadline. The floor of 1 ms prevents that, at the cost of a tiny overrun.
        const int ready = ::poll(&watch, 1, static_cast<int>(std::max<int64_t>(1, remaining)));
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        if (ready < 0 || (watch.revents & POLLNVAL)) {
            fail(ready < 0 ? winsockError(errno) : kWsaBadHandle);
            traceSocketError("Read()", lastError_);
            return kSocketError;
        }
        const ssize_t got = ::recv(s, at, static_cast<size_t>(left), 0);
        if (got > 0) {
            at += got;
            left -= static_cast<int>(got);
            continue;
        }
        if (got == 0) break;  // the peer closed
        // No pause is needed as in Read, because the next poll does the waiting.
        if (errno == EINTR || errno == EAGAIN) continue;
        fail(winsockError(errno));
        traceSocketError("Read()", lastError_);
        return kSocketError;
    }
    return count - left;
}

// Does not loop: the result may be less than count, and a signal comes back as kWsaInterrupted
// instead of being retried.
int CClientSocket::WriteTo(const void* buffer, int count, const char*, uint16_t) {
    lastError_ = 0;
    const ssize_t sent = ::send(socket_.load(), buffer, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (sent < 0) {
        fail(winsockError(errno));
        socketText("The socket %d CClientSocket::WriteTo(), WSAGetLastError() return : %d - ERROR", socket_.load(),
                   static_cast<int>(lastError_));
        return kSocketError;
    }
    return static_cast<int>(sent);
}

bool CServerSocket::Open(int port, const char* address) {
    lastError_ = 0;
    if (!winsockReady()) {
        socketText("CServerSocket::Open() failed, Winsock is not initialized - ERROR");
        return false;
    }
    // Drops the listener of an earlier Open, so the same object can be opened repeatedly.
    Close();
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fail(winsockError(errno));
        socketText("CServerSocket::Open() failed, socket() return: INVALID_SOCKET, Error returned: %d - ERROR",
                   static_cast<int>(lastError_));
        return false;
    }
    TraceEvent(nettrace::kSocketOpened, static_cast<uint32_t>(s), static_cast<uint32_t>(port));
    // A listener reopened after a close binds again at once; a port that a
    // live listener holds still fails.
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    // Takes dotted text only, with no name lookup; ResolveLocalAddress produces such text. The
    // result is already in network byte order, unlike the port, which needs htons.
    local.sin_addr.s_addr = ::inet_addr(address ? address : "");
    if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // Taken before the trace and the close, either of which could overwrite errno.
        fail(winsockError(errno));
        socketText("CServerSocket::Open(%s:%d) failed, bind() return: SOCKET_ERROR,  WSAGetLastError() return: %d "
                   "- ERROR",
                   address ? address : "", port, static_cast<int>(lastError_));
        ::close(s);
        return false;
    }
    if (::listen(s, kListenBacklog) != 0) {
        fail(winsockError(errno));
        socketText("CServerSocket::Open() failed, listen() return: SOCKET_ERROR,  WSAGetLastError() return: %d - "
                   "ERROR",
                   static_cast<int>(lastError_));
        ::close(s);
        return false;
    }
    // The handle is published only now, so the failure paths above leave the member invalid.
    // Storing it and testing the flag under one lock covers both orders: an earlier Interrupt is
    // seen here, and a later one finds the handle.
    std::lock_guard<std::mutex> guard(handleLock_);
    socket_ = s;
    // An interrupt that came before the socket existed still ends the wait.
    if (interrupted_) ::shutdown(s, SHUT_RDWR);
    return true;
}

std::unique_ptr<CClientSocket> CServerSocket::AwaitForConnection() {
    const int s = socket_.load();
    lastError_ = 0;
    int accepted = -1;
    sockaddr_in peer{};
    for (;;) {
        // Tested once per slice, so an interrupt is noticed within about 200 ms even if the
        // shutdown did not wake the poll.
        if (interrupted_) {
            fail(kWsaInterrupted);
            return nullptr;
        }
        pollfd watch{s, POLLIN, 0};
        const int ready = ::poll(&watch, 1, kAcceptSliceMs);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        socklen_t length = sizeof peer;
        // When poll itself failed, accept is skipped so that errno still holds the reason.
        accepted = ready < 0 ? -1 : ::accept4(s, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (accepted >= 0) break;
        // An aborted connection concerns only the peer that gave up; the listener is still good
        // and waits on.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        fail(winsockError(errno));
        // Shutting the listener down can make accept fail before the flag is tested again. That is
        // a wanted end, so it leaves no error text, though the last error may then differ from
        // kWsaInterrupted.
        if (lastError_ != kWsaWouldBlock && !interrupted_)
            socketText("CServerSocket::AwaitForConnection(), hSocket == INVALID_SOCKET, WSAGetLastError() return: %d - "
                       "ERROR",
                       static_cast<int>(lastError_));
        if (lastError_ == kWsaWouldBlock) continue;
        return nullptr;
    }
    setBlocking(accepted);
    // Records go out whole, each in one send: none waits for the peer's
    // acknowledgement of the one before (a heartbeat right after a method).
    const int noDelay = 1;
    ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    // Kept in network byte order: port 5000 (0x1388) reads as 34835 (0x8813) on a little-endian
    // machine.
    peerPort_ = peer.sin_port;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    // The listener also remembers its latest peer. The longest dotted address has 15 characters,
    // so it fits the 20 bytes.
    std::snprintf(peerAddress_, sizeof peerAddress_, "%s", text);
    // Once adopted, the handle is closed by this object, also when the caller simply drops it.
    auto client = std::make_unique<CClientSocket>();
    client->adopt(accepted, peerAddress_, peerPort_);
    TraceEvent(nettrace::kSocketAccepted, static_cast<uint32_t>(accepted), peer.sin_addr.s_addr, peerPort_);
    return client;
}

// Looks at the first result only. Text that does not fit is cut and still counts as resolved, so
// pass room for 16 bytes.
bool ResolveLocalAddress(const char* hostName, char* address, size_t addressSize) {
    if (!hostName || !address || addressSize == 0) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(hostName, nullptr, &hints, &found) != 0 || !found) return false;
    bool resolved = false;
    if (found->ai_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
            std::snprintf(address, addressSize, "%s", text);
            resolved = true;
        }
    }
    ::freeaddrinfo(found);
    return resolved;
}

// Keeps the resolver's order and drops repeats; a failed lookup gives the same empty list as an
// empty name.
std::vector<std::string> ResolveHostAddresses(const std::string& host) {
    std::vector<std::string> addresses;
    if (host.empty()) return addresses;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type the resolver would list an address once for each type it supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return addresses;
}

}  // namespace kvomgr
