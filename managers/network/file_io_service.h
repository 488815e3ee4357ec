// `CFileIOService`: the manager's file server for the scanner. Two listeners
// (P+1 and P+4) accept the scanner's file-transfer connections; each
// connection gets its own object and thread, which serves one read or write
// request per 327-byte header on files in the folder "bin" under the write
// root, and answers with a reply header.
//
// Nothing outside "bin" can be reached: names with ".." components, absolute
// names, drive letters that do not map under "bin", names without their end
// and paths past 259 characters are refused with an error reply. Sizes are
// bounded. A replaced file is written beside its target and renamed over it
// when whole, so a failed write never leaves a cut file. Reads and writes
// take a shared or an exclusive advisory lock on the file, so two requests
// never interleave on one file.
//
// The service owns its connection threads: shutdown ends every connection
// and joins its thread before it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "managers/network/file_io_protocol.h"
#include "managers/network/named_thread.h"
#include "managers/network/sockets.h"

namespace kvomgr {

struct FileIOSettings {
    std::string writeRoot;  // the manager's write root (Windows-style or not)
    bool usbMode = false;
    std::string bindAddress;
    // Whether the peer of a connection accepted on port may be served; a peer
    // refused is closed by the listener.
    std::function<bool(const CClientSocket& peer, int port)> admit;
    // Called before every read and write request: the scanner is alive.
    std::function<void()> markActivity;
    // The manager's running indicators of the two listeners.
    std::atomic<bool>* listener1Running = nullptr;
    std::atomic<bool>* listener2Running = nullptr;
};

// A request's file: the composed path (as traced), the file system path, or
// the error of a refused name.
struct TransferPath {
    std::string composed;
    std::string resolved;
    int32_t error = 0;
    std::string refusal;  // why the name was refused
};
// The path of the 260-byte name field of a request under writeRoot's "bin".
TransferPath composeTransferPath(const std::string& writeRoot, const char* nameField);

class CFileIOService {
    // The request loop over arbitrary streams (fuzz/file_transfer_requests_fuzz.cpp).
    friend class FileTransferRequestsFuzzer;

public:
    // The service: starts the listeners on P+1 and P+4 once (not in USB mode).
    static bool start(int port2, int port1, FileIOSettings settings);
    // Closes the listeners and every connection and joins their threads.
    static void shutdown();
    static bool started();
    // Connections alive now (tests).
    static size_t connectionCount();

    CFileIOService(std::unique_ptr<CClientSocket> connection, bool second, FileIOSettings settings);
    ~CFileIOService();
    CFileIOService(const CFileIOService&) = delete;
    CFileIOService& operator=(const CFileIOService&) = delete;

private:
    static uint32_t t_fileIOListener(bool second);
    uint32_t t_fileIOComm();

    void GetCommandFromRQ();
    void GetCommandFromRQ2();
    void serve(bool* lost);
    // Each gives false when the connection is lost (P+4) or must end.
    bool handleReadRequest();
    bool handleWriteRequest();
    bool handleError(bool write, int32_t code);
    bool sendReply(const void* data, int size);
    void text(const std::string& line) const;
    std::string nameAsSent() const;

    std::unique_ptr<CClientSocket> connection_;
    const bool second_;
    const FileIOSettings settings_;
    CThread thread_;
    fileio::FileIoHeader header_{};
    std::vector<uint8_t> data_;
    bool running_ = true;               // the connection's thread only
    std::atomic<bool> finished_{false};  // the thread has done its work
};

}  // namespace kvomgr
