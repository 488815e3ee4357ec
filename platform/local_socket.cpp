#include "platform/local_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/kernel_objects.h"

namespace platform {

namespace {

constexpr int kBacklog = 20;
constexpr mode_t kSocketFolderMode = 0700;

std::string endpointFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime != nullptr && *runtime != '\0' ? runtime : "/tmp";
    return base + "/quindle-" + std::to_string(::getuid());
}

// The folder exists, is ours and nobody else may enter it.
bool ownFolder(const std::string& folder, std::string* error) {
    if (::mkdir(folder.c_str(), kSocketFolderMode) != 0 && errno != EEXIST) {
        if (error) *error = "cannot create " + folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 0077) != 0) {
        if (error) *error = folder + " is not a private folder of this user";
        return false;
    }
    return true;
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool waitFor(int fd, short events, uint32_t timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, static_cast<int>(timeoutMs));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

std::string localEndpointPath(std::string_view name) {
    std::string flat = objectName(name);
    for (char& c : flat)
        if (c == '/' || c == '\\') c = '_';
    return endpointFolder() + "/" + flat;
}

LocalConnection::LocalConnection(LocalConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LocalConnection& LocalConnection::operator=(LocalConnection&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

LocalConnection::~LocalConnection() { close(); }

void LocalConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

LocalConnection LocalConnection::connect(std::string_view name) {
    sockaddr_un address;
    if (!fillAddress(localEndpointPath(name), address)) return {};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    return LocalConnection(fd);
}

bool LocalConnection::sendAll(const void* data, std::size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool LocalConnection::receiveAll(void* data, std::size_t size, uint32_t timeoutMs) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        if (!waitFor(fd_, POLLIN, timeoutMs)) return false;
        const ssize_t n = ::recv(fd_, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool LocalConnection::readable(uint32_t timeoutMs) const { return fd_ >= 0 && waitFor(fd_, POLLIN, timeoutMs); }

LocalListener::~LocalListener() { close(); }

void LocalListener::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    fd_ = -1;
    for (int& end : wake_) {
        if (end >= 0) ::close(end);
        end = -1;
    }
}

void LocalListener::interrupt() {
    if (wake_[1] < 0) return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
}

bool LocalListener::listen(std::string_view name, std::string* error) {
    close();
    const std::string folder = endpointFolder();
    if (!ownFolder(folder, error)) return false;
    path_ = localEndpointPath(name);
    sockaddr_un address;
    if (!fillAddress(path_, address)) {
        if (error) *error = "endpoint path too long: " + path_;
        return false;
    }
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        close();
        return false;
    }
    // A socket file left by an ended process blocks bind; the folder is ours.
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, kBacklog) != 0) {
        if (error) *error = path_ + ": " + std::strerror(errno);
        close();
        return false;
    }
    return true;
}

LocalConnection LocalListener::accept(uint32_t timeoutMs) {
    if (fd_ < 0) return {};
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready;
    do {
        ready = ::poll(p, 2, static_cast<int>(timeoutMs));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || (p[1].revents & POLLIN) != 0 || (p[0].revents & POLLIN) == 0) return {};
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return {};
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
        ::close(fd);
        return {};
    }
    return LocalConnection(fd);
}

}  // namespace platform
