#include "managers/network/handshake.h"

#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "managers/network/net_trace.h"
#include "platform/debug_output.h"

namespace kvomgr {
namespace {

void curlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t n = size * count;
    // A piece counts up to its first NUL.
    size_t used = 0;
    while (used < n && data[used] != '\0') ++used;
    body->append(data, used);
    platform::debugOutput(std::string(data, used));
    return n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* stop = static_cast<const std::atomic<bool>*>(user);
    return stop && stop->load() ? 1 : 0;
}

}  // namespace

HttpResult httpGet(const std::string& host, const std::string& path, const std::atomic<bool>* stop) {
    curlOnce();
    HttpResult result;
    std::string name = host;
    int port = kDefaultHttpPort;
    if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
        name = host.substr(0, colon);
        port = std::atoi(host.c_str() + colon + 1);
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.error = ENOMEM;
        return result;
    }
    const std::string url = "http://" + name + ":" + std::to_string(port) + "/" + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kHandshakeUserAgent);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kHandshakeTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, stop);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        long os = 0;
        curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os);
        result.error = os != 0 ? static_cast<uint32_t>(os) : static_cast<uint32_t>(rc);
        platform::debugPrintf("Error %u has occurred.\n", result.error);
        result.status = kHttpUnavailable;
        result.body.clear();
    } else {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        result.status = static_cast<int>(code);
    }
    curl_easy_cleanup(curl);
    return result;
}

HandshakeReply parseHandshakeReply(const std::string& body) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (pieces.size() < 17 && start <= body.size()) {
        const size_t quote = body.find('"', start);
        const size_t end = quote == std::string::npos ? body.size() : quote;
        if (end > start) pieces.push_back(body.substr(start, end - start));
        if (quote == std::string::npos) break;
        start = quote + 1;
    }
    for (const std::string& p : pieces) platform::debugOutput(p + "\n");
    HandshakeReply reply;
    if (pieces.size() >= 4) reply.serialNumber = pieces[3];
    if (pieces.size() >= 8) reply.flag = !pieces[7].empty() && pieces[7][0] == 't';
    if (pieces.size() >= 12) reply.model = pieces[11];
    if (pieces.size() >= 16) reply.productLine = static_cast<uint32_t>(std::strtoul(pieces[15].c_str(), nullptr, 10));
    return reply;
}

std::string handshakePath(const std::string& managerAddress, const HandshakePorts& ports) {
    std::string path = "webdeviceservice.asp/rqcommcfgmsg?";
    path += "mgrip=" + managerAddress;
    path += "&rqeventport=" + std::to_string(ports.basePort);
    path += "&rqfileioport=" + std::to_string(ports.basePort + 4);
    if (ports.frontImageSocket) path += "&rqfimgport=" + std::to_string(ports.basePort + 7);
    if (ports.rearImageSocket) path += "&rqrimgport=" + std::to_string(ports.basePort + 8);
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char tail[160];
    std::snprintf(tail, sizeof tail, "&d=%d&dow=%d&h=%d&mi=%d&mo=%d&s=%d&yr=%d&ms=%d", local.tm_mday, local.tm_wday,
                  local.tm_hour, local.tm_min, local.tm_mon + 1, local.tm_sec, local.tm_year + 1900,
                  static_cast<int>(ms));
    return path + tail;
}

std::vector<std::string> get_my_ip_address() {
    std::vector<std::string> addresses;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        sayf("get_my_ip_address() : gethostname(): failed: %d\n", errno);
    TraceText(host, 273);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        TraceEvent(276, static_cast<uint32_t>(errno));
        return addresses;
    }
    TraceText(host, 274);
    int seen = 0;
    for (ifaddrs* a = list; a && seen < 10; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        ++seen;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        TraceText(text, 275);
        if (std::string(text) == "127.0.0.1") {
            say("\n\nget_my_ip_address(): Skipping 127.0.0.1\r\n\r\n");
            continue;
        }
        addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
    say(" #### post gethostname() done enumerating addresses.\n");
    return addresses;
}

std::string resolveManagerAddress(const std::string& applicationAddressBase) {
    TraceText(applicationAddressBase, 270);
    if (!applicationAddressBase.empty()) return applicationAddressBase.substr(0, 15);
    const std::vector<std::string> mine = get_my_ip_address();
    if (mine.empty()) return {};
    TraceText(mine.front(), 272);
    return mine.front();
}

}  // namespace kvomgr
