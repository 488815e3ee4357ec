#include "sim/network_scanner/file_transfer_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace sim::net {
namespace {

namespace fio = kvomgr::fileio;
using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

FileTransferClient::FileTransferClient(const std::string& address, int port, const std::string& sourceAddress) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (!sourceAddress.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, sourceAddress.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
}

FileTransferClient::~FileTransferClient() { close(); }

void FileTransferClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

fio::FileIoHeader FileTransferClient::request(int32_t opcode, const std::string& name, int32_t size, bool append) {
    fio::FileIoHeader h{};
    h.opcode = opcode;
    h.append = append ? 1 : 0;
    std::memcpy(h.name, name.data(), std::min(name.size(), sizeof h.name));
    h.size = size;
    return h;
}

bool FileTransferClient::send(const void* bytes, size_t size) {
    const auto* at = static_cast<const uint8_t*>(bytes);
    while (size > 0 && fd_ >= 0) {
        const ssize_t sent = ::send(fd_, at, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        at += sent;
        size -= static_cast<size_t>(sent);
    }
    return size == 0;
}

bool FileTransferClient::receive(void* bytes, size_t size, uint32_t limitMs) {
    auto* at = static_cast<uint8_t*>(bytes);
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    while (size > 0 && fd_ >= 0) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t got = ::recv(fd_, at, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= static_cast<size_t>(got);
    }
    return size == 0;
}

std::optional<FileReply> FileTransferClient::receiveReply(uint32_t limitMs) {
    FileReply reply;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    if (!receive(&reply.header, sizeof reply.header, limitMs)) return std::nullopt;
    const int32_t size = reply.header.size;
    const int32_t error = reply.header.error;
    if (reply.header.opcode == fio::kReadReply && error == 0 && size > 0) {
        reply.data.resize(static_cast<size_t>(size));
        if (!receive(reply.data.data(), reply.data.size(), static_cast<uint32_t>(remainingMs(deadline))))
            return std::nullopt;
    }
    return reply;
}

std::optional<FileReply> FileTransferClient::read(const std::string& name, uint32_t limitMs) {
    if (!sendHeader(request(fio::kReadRequest, name))) return std::nullopt;
    return receiveReply(limitMs);
}

std::optional<FileReply> FileTransferClient::write(const std::string& name, const std::vector<uint8_t>& data,
                                                   bool append, uint32_t limitMs) {
    if (!sendHeader(request(fio::kWriteRequest, name, static_cast<int32_t>(data.size()), append))) return std::nullopt;
    if (!data.empty() && !send(data.data(), data.size())) return std::nullopt;
    return receiveReply(limitMs);
}

bool FileTransferClient::anythingWithin(uint32_t limitMs) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limitMs)) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK) > 0;
}

bool FileTransferClient::closedWithin(uint32_t limitMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    char buffer[4096];
    while (fd_ >= 0) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return true;  // the end, or a reset
    }
    return true;
}

}  // namespace sim::net
