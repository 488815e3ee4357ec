// The invitation of a network scanner: one HTTP GET to the scanner's web
// service naming the manager's address and ports; the scanner answers with
// its serial number and product line and then connects back to the manager.
//
// Requests go through libcurl: user agent "Olvenic FNDX/1.0", no proxy, 10 s
// for the whole request. A stop flag, read by the transfer's progress
// callback, makes a request in flight return at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kvomgr {

inline constexpr const char* kHandshakeUserAgent = "Olvenic FNDX/1.0";
inline constexpr long kHandshakeTimeoutMs = 10000;
inline constexpr int kHttpOk = 200;
inline constexpr int kHttpUnavailable = 503;
inline constexpr int kDefaultHttpPort = 80;
inline constexpr uint32_t kEnhancedProductLine = 23;
inline constexpr uint32_t kPlainProductLine = 21;

struct HttpResult {
    int status = kHttpUnavailable;
    std::string body;
    uint32_t error = 0;  // system error of a failed transfer
};

// One GET of path from host ("name", "a.b.c.d" or either with ":port"). stop
// set makes it end early (status 503).
HttpResult httpGet(const std::string& host, const std::string& path, const std::atomic<bool>* stop = nullptr);

struct HandshakeReply {
    std::string serialNumber = "999999999";
    bool flag = true;
    std::string model = "Quindle Ostrel";
    uint32_t productLine = kPlainProductLine;
};
// The quoted pieces of the reply: 4 serial number, 8 flag, 12 model, 16
// product line (counting non-empty pieces from 1).
HandshakeReply parseHandshakeReply(const std::string& body);

struct HandshakePorts {
    int basePort = 50001;
    bool frontImageSocket = false;
    bool rearImageSocket = false;
};
// The invitation's path, with the local time of now.
std::string handshakePath(const std::string& managerAddress, const HandshakePorts& ports);

// This computer's IPv4 addresses as dotted texts, without "127.0.0.1".
std::vector<std::string> get_my_ip_address();
// The manager address to announce: the application's text, or this
// computer's first address when the text is empty.
std::string resolveManagerAddress(const std::string& applicationAddressBase);

// The wait after the n-th failed invitation (n from 1): 500 ms more each time, at most 5000.
constexpr uint32_t invitationWaitMs(int failures) {
    const int ms = 500 * failures;
    return static_cast<uint32_t>(ms > 5000 ? 5000 : ms);
}

}  // namespace kvomgr
