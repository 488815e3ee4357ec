// Local stream endpoints: a named listening endpoint that only programs of
// the same machine reach (a Unix-domain stream socket), in place of a local
// remote-procedure-call endpoint.
//
// Names go through the object namespace (ZQ_OBJECT_PREFIX applies, as for the
// kernel objects), and the socket lies in a folder of the user's own, mode
// 0700, under XDG_RUNTIME_DIR or /tmp. Every accepted peer is checked: only a
// process of the same user is served (its credentials are asked of the
// kernel, never taken from the peer). Every wait has a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class LocalConnection {
public:
    LocalConnection() = default;
    explicit LocalConnection(int fd) : fd_(fd) {}
    LocalConnection(LocalConnection&& other) noexcept;
    LocalConnection& operator=(LocalConnection&& other) noexcept;
    LocalConnection(const LocalConnection&) = delete;
    LocalConnection& operator=(const LocalConnection&) = delete;
    ~LocalConnection();

    // Connects to the endpoint of that name; an invalid connection when none listens.
    static LocalConnection connect(std::string_view name);

    bool valid() const { return fd_ >= 0; }
    // Sends all bytes; false when the peer is gone.
    bool sendAll(const void* data, std::size_t size);
    // Receives exactly size bytes, waiting at most timeoutMs for each piece
    // (and ending early when stop() is called); false on time-out, end or error.
    bool receiveAll(void* data, std::size_t size, uint32_t timeoutMs);
    // Waits at most timeoutMs for bytes to read (or the end); false on time-out.
    bool readable(uint32_t timeoutMs) const;
    void close();

private:
    int fd_ = -1;
};

class LocalListener {
public:
    LocalListener() = default;
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;
    ~LocalListener();

    // Listens under the name, replacing a stale endpoint of that name; false
    // with error set when the folder or the socket cannot be had.
    bool listen(std::string_view name, std::string* error = nullptr);
    // The next peer of this user within timeoutMs; an invalid connection on
    // time-out. Peers of another user are closed at once and not returned.
    LocalConnection accept(uint32_t timeoutMs);
    // Ends a wait in accept at once (from another thread), and every later
    // one until listen is called again.
    void interrupt();
    void close();
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    int wake_[2] = {-1, -1};  // interrupt() writes, accept() watches
    std::string path_;
};

// The socket path of a name (the folder is created on demand by listen).
std::string localEndpointPath(std::string_view name);

}  // namespace platform
