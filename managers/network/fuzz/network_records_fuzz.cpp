// The network manager's end of a scanner connection over arbitrary streams:
// the control connection's events (each read by its id's size), the image
// events and image data on it or on the separate front and rear image
// connections, and one file-transfer header read. The scanner's streams end
// with the input; the controller must then have ended the connection and
// stopped every thread it started.
//
// Input: byte 0 holds the switches (1: a front image connection, 2: a rear
// one, 4: one document ahead); each image connection then takes a 16-bit
// little-endian length and that many bytes; the rest is the control stream.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "managers/network/scanner_controller.h"
#include "managers/network/sockets.h"

namespace {

using namespace kvomgr;

const std::string& writeRoot() {
    static const std::string& root = *new std::string([] {
        std::filesystem::path d = std::string(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") +
                                  "/zq_network_fuzz_" + std::to_string(::getpid());
        std::filesystem::create_directories(d);
        std::atexit([] {
            std::error_code error;
            std::filesystem::remove_all(writeRoot(), error);
        });
        return d.string();
    }());
    return root;
}

class Host : public ControllerHost {
public:
    bool oneAhead = false;
    void SendEventToApp(const uint8_t* record, size_t length) override {
        if (record == nullptr || length < 4) std::abort();
        checksum_ += record[0] + record[length - 1];
    }
    void SendImageEvent(const ImageEvent& event) override { checksum_ += event.record[0]; }
    void replayAfter(uint32_t) override {}
    kvmgr::CDownstreamImager* storage() override { return nullptr; }
    bool storageEnabled() const override { return false; }
    bool hopperEmptyEnabled() const override { return true; }
    bool storageOnlyMode() const override { return false; }
    int32_t configuredCarDocType() const override { return 0; }
    bool oneDocumentAhead() const override { return oneAhead; }
    bool exceptionHandlerEnabled() const override { return true; }
    uint32_t inkLowThreshold() const override { return kDefaultInkLowThreshold; }
    std::string writeRoot() const override { return ::writeRoot(); }
    bool keepListening() const override { return false; }
    void collectDumpFile(const std::string&, uint16_t) override {}

private:
    std::atomic<uint32_t> checksum_{0};
};

// A connected socket whose peer has sent bytes; the socket buffers are made
// large enough to take the whole stream at once. The peer's end is returned
// in `peer` (closed when null).
std::unique_ptr<CClientSocket> streamOf(const uint8_t* bytes, size_t length, int* peer = nullptr) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    const int buffer = 1 << 20;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    size_t sent = 0;
    while (sent < length) {
        const ssize_t n = ::send(pair[0], bytes + sent, length - sent, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        sent += static_cast<size_t>(n);
    }
    if (peer != nullptr)
        *peer = pair[0];
    else
        ::close(pair[0]);
    auto socket = std::make_unique<CClientSocket>();
    socket->adopt(pair[1], "127.0.0.1", 0);
    return socket;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CClientSocket::setReadFromWaitMs(100);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1000000) return -1;
    const uint8_t switches = data[0];
    size_t at = 1;
    const auto take = [&](bool wanted, std::vector<uint8_t>& out) {
        if (!wanted) return true;
        if (size - at < 2) return false;
        const size_t length = std::min<size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
        out.assign(data + at + 2, data + at + 2 + length);
        at += 2 + length;
        return true;
    };
    std::vector<uint8_t> front, rear;
    ControllerSettings settings;
    // The controller's polling waits at a five-hundredth of their length:
    // their rounds and bounds stay, each input costs milliseconds, not seconds.
    settings.pause = [](uint32_t milliseconds) { ::usleep(milliseconds * 2); };
    settings.attachWaitMs = 20;
    settings.separateFrontSocket = (switches & 1) != 0;
    settings.separateRearSocket = (switches & 2) != 0;
    if (!take(settings.separateFrontSocket, front) || !take(settings.separateRearSocket, rear)) return -1;

    Host host;
    host.oneAhead = (switches & 4) != 0;
    {
        CScannerController controller(host, settings);
        // The control stream stays open until the image connections are
        // attached: a stream that ended at once would otherwise leave them
        // nothing to attach to. A connection the controller ends itself
        // waits for them only briefly.
        int controlPeer = -1;
        std::unique_ptr<CClientSocket> control = streamOf(data + at, size - at, &controlPeer);
        std::atomic<bool> served{false};
        std::thread attach;
        if (settings.separateFrontSocket || settings.separateRearSocket) {
            attach = std::thread([&] {
                while (!controller.connected() && !served) std::this_thread::yield();
                if (settings.separateFrontSocket) controller.attachFrontImageSocket(streamOf(front.data(), front.size()));
                if (settings.separateRearSocket) controller.attachRearImageSocket(streamOf(rear.data(), rear.size()));
                ::close(controlPeer);
            });
        } else {
            ::close(controlPeer);
        }
        controller.BeginServiceRQ(std::move(control));
        served = true;
        if (attach.joinable()) attach.join();
        // The streams are finite: the connection ends by itself.
        while (controller.connected()) ::usleep(100);
        controller.stop();
        if (controller.connected() || controller.state() != kDisconnected) std::abort();
    }

    // One file-transfer header: at most its size is taken, whatever was sent.
    uint8_t header[kReadFromMaxBytes + 16];
    std::memset(header, 0xA5, sizeof header);
    auto socket = streamOf(data, std::min<size_t>(size, 2 * kReadFromMaxBytes));
    const int got = socket->ReadFrom(header, "127.0.0.1", 0);
    if (got > kReadFromMaxBytes) std::abort();
    for (size_t i = kReadFromMaxBytes; i < sizeof header; ++i)
        if (header[i] != 0xA5) std::abort();
    socket->Close();
    return 0;
}
