// The network manager's TCP sockets, always the listening side: a connected
// socket (`CClientSocket`) with looping reads and writes, a read with a
// bounded wait and a single-shot write, and a listening socket
// (`CServerSocket`) bound to the manager's address that hands out a new
// connected socket per accepted connection.
//
// Results and texts are those of the Winsock layer the protocol was made
// for: -1 for a socket error, the Winsock code of the failure as the last
// error (system errors are mapped to them), and every error text as a trace
// record. Nothing throws out of these classes.
//
// One thread owns a socket. Another thread may only interrupt it, which makes
// a blocked read, write or accept return; the owner closes the handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kvomgr {

// Winsock error codes that callers look at.
inline constexpr uint32_t kWsaInterrupted = 10004;
inline constexpr uint32_t kWsaBadHandle = 10009;
inline constexpr uint32_t kWsaInvalidArgument = 10022;
inline constexpr uint32_t kWsaWouldBlock = 10035;
inline constexpr uint32_t kWsaAddressInUse = 10048;
inline constexpr uint32_t kWsaAddressNotAvailable = 10049;
inline constexpr uint32_t kWsaConnectionAborted = 10053;
inline constexpr uint32_t kWsaConnectionReset = 10054;
inline constexpr uint32_t kWsaNotConnected = 10057;
inline constexpr uint32_t kWsaTimedOut = 10060;
inline constexpr uint32_t kWsaConnectionRefused = 10061;

// The Winsock code of a system error number.
uint32_t winsockError(int systemError);

// One file-transfer header: the most one ReadFrom takes.
inline constexpr int kReadFromMaxBytes = 327;
inline constexpr uint32_t kReadFromWaitMs = 15000;
inline constexpr int kListenBacklog = 32;
inline constexpr int kInvalidSocket = -1;
inline constexpr int kSocketError = -1;

class CClientSocket {
public:
    CClientSocket();
    ~CClientSocket();
    CClientSocket(const CClientSocket&) = delete;
    CClientSocket& operator=(const CClientSocket&) = delete;

    // Reads exactly count bytes unless the peer closes first: the bytes read,
    // or -1 on a socket error.
    int Read(void* buffer, int count);
    // Sends all count bytes: count, or -1 on a socket error.
    int Write(const void* buffer, int count);
    // Waits up to 15 s for data, then one receive of at most 327 bytes: the
    // bytes received, 0 on a time-out or a failed receive, -1 when the wait
    // itself failed (the socket is closed then). address and port play no part.
    int ReadFrom(void* buffer, const char* address, uint16_t port);
    // Reads exactly count bytes within waitMs in all: count, fewer when the
    // wait passed or the peer closed first, -1 on a socket error.
    int ReadWithin(void* buffer, int count, uint32_t waitMs);
    // One send of the whole buffer: what the send gave, or -1.
    int WriteTo(const void* buffer, int count, const char* address, uint16_t port);

    // Makes a blocked call of the owner return; safe from any thread.
    void Interrupt();
    // Closes the handle (the owner's thread, or once the owner has ended).
    void Close();

    int handle() const { return socket_.load(); }
    uint32_t lastError() const { return lastError_; }
    const char* peerAddress() const { return peerAddress_; }
    // As the socket address carries it: network byte order.
    uint16_t peerPort() const { return peerPort_; }

    // Takes over an accepted connection.
    void adopt(int socket, const char* peerAddress, uint16_t peerPort);

    // Socket objects alive in the process, and whether the socket layer is up.
    static int liveObjects();
    static bool winsockReady();

    // The wait of ReadFrom; tests shorten it.
    static void setReadFromWaitMs(uint32_t ms);

protected:
    void fail(uint32_t error) { lastError_ = error; }
    void traceSocketError(const char* call, uint32_t error) const;

    std::atomic<int> socket_{kInvalidSocket};
    std::atomic<bool> interrupted_{false};
    mutable std::mutex handleLock_;  // closing against interrupting
    std::atomic<uint32_t> lastError_{0};  // a reader and a writer thread may both fail
    char peerAddress_[20] = {};
    uint16_t peerPort_ = 0;
};

class CServerSocket : public CClientSocket {
public:
    // Creates a TCP socket bound to address (dotted text) and port, listening
    // with a backlog of 32. On failure nothing stays open; Open may run again.
    bool Open(int port, const char* address);
    // Blocks until a connection comes: the new socket (the caller owns it),
    // or null on an error or once interrupted.
    std::unique_ptr<CClientSocket> AwaitForConnection();
    // Allows waits again after an interrupt (a new run of the listener).
    void Rearm() { interrupted_ = false; }
};

// This computer's first IPv4 address for hostName as dotted text into
// address (at most addressSize-1 characters); false leaves it unchanged.
bool ResolveLocalAddress(const char* hostName, char* address, size_t addressSize);

// The IPv4 addresses of a host name or dotted address as dotted texts; empty
// when it does not resolve.
std::vector<std::string> ResolveHostAddresses(const std::string& host);

}  // namespace kvomgr
