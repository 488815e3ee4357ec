// The file-transfer request loop of one connection over an arbitrary stream
// of requests, on either port's loop: read and write requests (whole,
// appended, with data shorter or longer than announced, sizes past the
// limit), other opcodes and cut headers, on names of files under the write
// root's "bin" or on any name. Every request gets its reply or ends the
// connection; the loop ends with the stream. What a read request answers is
// what the earlier writes of the same input left in the file.
//
// Input, per request: opcode choice, append flag, name choice (or a name's
// length and bytes), size choice, data length (16-bit) and the data. The
// rest of an input too short for a request is sent as it is.
#include <fuzzer/FuzzedDataProvider.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "managers/network/file_io_protocol.h"
#include "managers/network/file_io_service.h"
#include "managers/network/sockets.h"

namespace {

namespace fio = kvomgr::fileio;

const std::string& transferRoot() {
    static const std::string& root = *new std::string([] {
        std::filesystem::path d = std::string(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") +
                                  "/zq_transfer_requests_fuzz_" + std::to_string(::getpid());
        std::filesystem::create_directories(d / "bin" / "sub");
        std::atexit([] {
            std::error_code error;
            std::filesystem::remove_all(transferRoot(), error);
        });
        return d.string();
    }());
    return root;
}

// A few names that reach files, so that writes and reads meet.
constexpr const char* kNames[] = {"A.BIN", "sub\\B.TXT", "bin\\sub\\c.ini", "C:\\bin\\D.DAT", "a.bin"};

// The largest size announced beyond the data: larger ones cost an allocation
// of that size each and end as the shorter ones do.
constexpr int32_t kLargestShortSize = 1 << 20;

std::vector<uint8_t> requestStream(FuzzedDataProvider& in) {
    std::vector<uint8_t> stream;
    while (in.remaining_bytes() >= 4) {
        fio::FileIoHeader header{};
        const uint8_t op = in.ConsumeIntegral<uint8_t>();
        header.opcode = op < 0x70 ? fio::kReadRequest : op < 0xE0 ? fio::kWriteRequest : static_cast<int32_t>(op & 7);
        header.append = in.ConsumeIntegral<uint8_t>() & 1;
        const uint8_t nameChoice = in.ConsumeIntegral<uint8_t>();
        if (nameChoice < 0xC0) {
            std::strncpy(header.name, kNames[nameChoice % std::size(kNames)], sizeof header.name);
        } else {
            const std::string name = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, sizeof header.name));
            std::memcpy(header.name, name.data(), name.size());
        }
        const uint8_t sizeChoice = in.ConsumeIntegral<uint8_t>();
        const std::vector<uint8_t> data = in.ConsumeBytes<uint8_t>(in.ConsumeIntegral<uint16_t>());
        header.size = static_cast<int32_t>(data.size());
        if (sizeChoice == 0xFF) header.size = fio::kMaxTransferBytes + 1;
        else if (sizeChoice == 0xFE) header.size = -1;
        else if (sizeChoice >= 0xF0) header.size = in.ConsumeIntegralInRange<int32_t>(0, kLargestShortSize);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
        // Now and then a header cut short, as a connection that breaks.
        const size_t headerBytes = sizeChoice == 0xE0 ? in.ConsumeIntegralInRange<size_t>(0, sizeof header) : sizeof header;
        stream.insert(stream.end(), bytes, bytes + headerBytes);
        if (header.opcode == fio::kWriteRequest) stream.insert(stream.end(), data.begin(), data.end());
    }
    const std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();
    stream.insert(stream.end(), rest.begin(), rest.end());
    return stream;
}

}  // namespace

namespace kvomgr {

// The scanner's end, one thread for the whole run (a thread per input would
// cost more than the input): sends an input's requests, then reads every
// reply until the service closes the connection.
class ScannerEnd {
public:
    ScannerEnd() { std::thread([this] { serve(); }).detach(); }

    void begin(int peer, const std::vector<uint8_t>& stream) {
        std::lock_guard<std::mutex> guard(lock_);
        peer_ = peer;
        stream_ = &stream;
        done_ = false;
        changed_.notify_all();
    }
    void end() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return done_; });
    }

private:
    void serve() {
        for (;;) {
            int peer;
            const std::vector<uint8_t>* stream;
            {
                std::unique_lock<std::mutex> guard(lock_);
                changed_.wait(guard, [this] { return peer_ >= 0; });
                peer = peer_;
                stream = stream_;
            }
            // Sends and reads at once, as a scanner that reads each reply
            // would: replies that fill the socket while the requests are
            // still going out would otherwise stop both ends.
            ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) | O_NONBLOCK);
            size_t sent = 0;
            bool sending = true;
            uint8_t replies[65536];
            for (;;) {
                if (sending && sent == stream->size()) {
                    ::shutdown(peer, SHUT_WR);
                    sending = false;
                }
                pollfd watch{peer, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
                if (::poll(&watch, 1, -1) < 0 && errno != EINTR) break;
                if (watch.revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t got = ::recv(peer, replies, sizeof replies, 0);
                    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
                }
                if (sending && (watch.revents & POLLOUT)) {
                    const ssize_t n = ::send(peer, stream->data() + sent, stream->size() - sent, MSG_NOSIGNAL);
                    if (n > 0) sent += static_cast<size_t>(n);
                    else if (errno != EAGAIN && errno != EINTR) sent = stream->size();  // the rest is lost
                }
            }
            ::close(peer);
            std::lock_guard<std::mutex> guard(lock_);
            peer_ = -1;
            done_ = true;
            changed_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    int peer_ = -1;
    const std::vector<uint8_t>* stream_ = nullptr;
    bool done_ = true;
};

class FileTransferRequestsFuzzer {
public:
    static void run(const std::vector<uint8_t>& stream, bool second) {
        static ScannerEnd* scanner = new ScannerEnd;
        // Each input starts from an empty folder: what a read answers comes
        // from this input's writes.
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(transferRoot() + "/bin", error))
            if (entry.is_regular_file(error)) std::filesystem::remove(entry.path(), error);
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
        scanner->begin(pair[0], stream);
        auto connection = std::make_unique<CClientSocket>();
        connection->adopt(pair[1], "127.0.0.1", 0);
        FileIOSettings settings;
        settings.writeRoot = transferRoot();
        CFileIOService service(std::move(connection), second, settings);
        // The connection's loop, without the pause the second port's loop
        // takes before each header.
        while (service.running_) second ? service.GetCommandFromRQ2() : service.GetCommandFromRQ();
        service.connection_->Close();
        scanner->end();
    }
};

}  // namespace kvomgr

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool second = in.ConsumeBool();
    const std::vector<uint8_t> stream = requestStream(in);
    kvomgr::FileTransferRequestsFuzzer::run(stream, second);
    return 0;
}
