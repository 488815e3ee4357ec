// The simulated scanner's end of a file-transfer connection (the manager's
// ports P+1 and P+4): it sends 327-byte request headers, the data of write
// requests, and reads the manager's reply headers and read data. Built on the
// header record alone (managers/network/file_io_protocol.h).
//
// Every receive has a time limit, so a test never hangs on a silent manager.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "managers/network/file_io_protocol.h"

namespace sim::net {

struct FileReply {
    kvomgr::fileio::FileIoHeader header{};
    std::vector<uint8_t> data;  // the bytes after a read reply of error 0
};

class FileTransferClient {
public:
    // Connects to address:port, from sourceAddress when given.
    FileTransferClient(const std::string& address, int port, const std::string& sourceAddress = {});
    ~FileTransferClient();
    FileTransferClient(const FileTransferClient&) = delete;
    FileTransferClient& operator=(const FileTransferClient&) = delete;

    bool connected() const { return fd_ >= 0; }

    // A request header with the name copied into its field (at most 260 bytes,
    // no end added when it fills the field).
    static kvomgr::fileio::FileIoHeader request(int32_t opcode, const std::string& name, int32_t size = 0,
                                                bool append = false);

    // A read request and its reply (with its data).
    std::optional<FileReply> read(const std::string& name, uint32_t limitMs = 10000);
    // A write request with its data and its reply.
    std::optional<FileReply> write(const std::string& name, const std::vector<uint8_t>& data, bool append = false,
                                   uint32_t limitMs = 10000);

    // Raw pieces.
    bool send(const void* bytes, size_t size);
    bool sendHeader(const kvomgr::fileio::FileIoHeader& header) { return send(&header, sizeof header); }
    // A reply header, and for a read reply of error 0 its data.
    std::optional<FileReply> receiveReply(uint32_t limitMs = 10000);
    // Whether anything at all arrives within limitMs (a reply that should not come).
    bool anythingWithin(uint32_t limitMs);
    // Whether the manager closes the connection within limitMs (bytes that
    // arrive meanwhile are dropped).
    bool closedWithin(uint32_t limitMs);
    void close();

private:
    bool receive(void* bytes, size_t size, uint32_t limitMs);

    int fd_ = -1;
};

}  // namespace sim::net
