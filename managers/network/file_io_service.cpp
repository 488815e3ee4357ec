#include "managers/network/file_io_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <new>
#include <optional>

#include "managers/network/net_trace.h"
#include "managers/network/network_manager.h"
#include "platform/file_system.h"
#include "platform/paths.h"
#include "platform/timing.h"

namespace kvomgr {
namespace {

namespace fio = fileio;

constexpr uint32_t kFileIOListenerWaitMs = 5000;
constexpr uint32_t kHeaderPauseMs = 50;
constexpr int kTraceCreatingConnection = 171;
constexpr int kTraceCreatingConnection2 = 172;
constexpr int kTraceGotCommand = 166;
constexpr int kTraceGotCommand2 = 167;
constexpr int kTraceHandlingRead = 168;
constexpr int kTraceHandlingWrite = 169;
constexpr int kTraceFinishedCommand = 170;
constexpr int kTraceCommExiting = 231;
constexpr int kTraceCommExiting2 = 232;
constexpr int32_t kErrorReadFault = 30;
constexpr size_t kReadChunk = 1 << 20;

struct FileIOState {
    std::mutex lock;  // everything below
    bool running = false;
    bool started = false;
    bool usbMode = false;
    int port1 = 0, port2 = 0;
    FileIOSettings settings;
    std::list<std::unique_ptr<CFileIOService>> connections;
};

FileIOState& fileIOState() {
    static FileIOState state;
    return state;
}

// The settings the threads read; fixed between start and shutdown.
FileIOSettings fileIOSettings() {
    FileIOState& s = fileIOState();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.settings;
}

bool fileIORunning() {
    FileIOState& s = fileIOState();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.running;
}

std::string fioFormat(const char* f, auto... args) {
    char text[1200];
    std::snprintf(text, sizeof text, f, args...);
    return text;
}

bool hasDrive(std::string_view name) {
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

bool isPathSeparator(char c) { return c == '\\' || c == '/'; }

bool hasParentComponent(std::string_view name) {
    size_t i = 0;
    while (i <= name.size()) {
        size_t end = i;
        while (end < name.size() && !isPathSeparator(name[end])) ++end;
        if (name.substr(i, end - i) == "..") return true;
        i = end + 1;
    }
    return false;
}

// Characters no file name may hold (the drive's colon aside).
bool hasForbiddenCharacter(std::string_view name) {
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 32 || std::strchr("<>\"|?*", c)) return true;
        if (c == ':' && !(i == 1 && hasDrive(name))) return true;
    }
    return false;
}

// Printable text of a name field for traces: at most its 260 bytes.
std::string printableName(const char* field) {
    std::string text;
    for (size_t i = 0; i < fio::kNameBytes && field[i]; ++i) {
        const auto c = static_cast<unsigned char>(field[i]);
        text += c >= 32 && c < 127 ? static_cast<char>(c) : '?';
    }
    return text;
}

std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool isFolderPath(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The reply code of a failed file call.
int32_t replyErrorOf(int error, const std::string& path) {
    switch (error) {
    case ENOENT: return isFolderPath(parentOf(path)) ? fio::kErrorFileNotFound : fio::kErrorPathNotFound;
    case ENOTDIR: return fio::kErrorPathNotFound;
    case EACCES: case EPERM: case EROFS: case EISDIR: return fio::kErrorAccessDenied;
    case ENOMEM: return fio::kErrorNotEnoughMemory;
    case EWOULDBLOCK: return fio::kErrorSharingViolation;
    case ENAMETOOLONG: return fio::kErrorFilenameTooLong;
    case EFBIG: case EOVERFLOW: return fio::kErrorFileTooLarge;
    default: return static_cast<int32_t>(platform::systemErrorFromErrno(error));
    }
}

bool writeWhole(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Where a file call failed: the step (for the texts) and its reply code.
struct FileResult {
    enum Step { Ok, Open, Size, Memory, Transfer } step = Ok;
    int32_t error = 0;
    int64_t bytes = 0;  // the file's size, once known
};

FileResult readTransferFile(const std::string& path, std::vector<uint8_t>& data) {
    FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return {FileResult::Open, replyErrorOf(errno, path)};
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return {FileResult::Size, replyErrorOf(errno, path)};
    if (S_ISDIR(st.st_mode)) return {FileResult::Open, fio::kErrorAccessDenied};
    // Shared for reading: a writer of the same file waits its turn elsewhere.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return {FileResult::Open, fio::kErrorSharingViolation};
    if (st.st_size > INT32_MAX) return {FileResult::Size, fio::kErrorFileTooLarge, st.st_size};
    if (st.st_size > fio::kMaxTransferBytes) return {FileResult::Memory, fio::kErrorNotEnoughMemory, st.st_size};
    try {
        data.assign(static_cast<size_t>(st.st_size), 0);
    } catch (const std::bad_alloc&) {
        return {FileResult::Memory, fio::kErrorNotEnoughMemory, st.st_size};
    }
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::pread(fd.get(), data.data() + done, std::min(kReadChunk, data.size() - done),
                                  static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {FileResult::Transfer, replyErrorOf(errno, path)};
        if (n == 0) return {FileResult::Transfer, kErrorReadFault};  // the file shrank meanwhile
        done += static_cast<size_t>(n);
    }
    return {};
}

// An append writes in place (and is cut back when it fails); any other
// write goes to a new file beside the target, renamed over it when whole.
FileResult writeTransferFile(const std::string& path, const std::vector<uint8_t>& data, bool append) {
    if (append) {
        FdGuard fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        if (fd.get() < 0) return {FileResult::Open, replyErrorOf(errno, path)};
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {FileResult::Open, fio::kErrorSharingViolation};
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return {FileResult::Open, replyErrorOf(errno, path)};
        if (st.st_size + static_cast<off_t>(data.size()) > INT32_MAX) return {FileResult::Open, fio::kErrorFileTooLarge};
        if (!writeWhole(fd.get(), data.data(), data.size())) {
            const int error = errno;
            if (::ftruncate(fd.get(), st.st_size) != 0) TraceText("FileIOService: Can not cut back " + path);
            return {FileResult::Transfer, replyErrorOf(error, path)};
        }
        return {};
    }
    // The target, when it exists, is locked for the time of the replacement.
    mode_t mode = 0644;
    FdGuard target(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (target.get() >= 0) {
        struct stat st;
        if (::fstat(target.get(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return {FileResult::Open, fio::kErrorAccessDenied};
            mode = st.st_mode & 07777;
        }
        if (::flock(target.get(), LOCK_EX | LOCK_NB) != 0) return {FileResult::Open, fio::kErrorSharingViolation};
    } else if (errno != ENOENT) {
        return {FileResult::Open, replyErrorOf(errno, path)};
    }
    const size_t slash = path.rfind('/');
    std::string temp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return {FileResult::Open, replyErrorOf(errno, path)};
    bool ok = ::fchmod(fd, mode) == 0 && writeWhole(fd, data.data(), data.size());
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return {FileResult::Transfer, replyErrorOf(error, path)};
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
        ::unlink(temp.c_str());
        return {FileResult::Open, replyErrorOf(error, path)};
    }
    return {};
}

}  // namespace

TransferPath composeTransferPath(const std::string& writeRoot, const char* nameField) {
    TransferPath path;
    const void* end = std::memchr(nameField, '\0', fio::kNameBytes);
    if (!end) {
        path.error = fio::kErrorInvalidName;
        path.refusal = "no end within its 260 bytes";
        return path;
    }
    const std::string_view name(nameField, static_cast<const char*>(end) - nameField);
    if (name.empty() || hasForbiddenCharacter(name)) {
        path.error = fio::kErrorInvalidName;
        path.refusal = "not a file name";
        return path;
    }
    const bool drive = hasDrive(name);
    if (!drive && isPathSeparator(name[0])) {
        path.error = fio::kErrorAccessDenied;
        path.refusal = "an absolute path";
        return path;
    }
    path.composed = drive ? std::string(name) : writeRoot + "\\bin\\" + std::string(name);
    if (path.composed.size() > fio::kMaxPathChars) {
        path.error = fio::kErrorFilenameTooLong;
        path.refusal = "a path past 259 characters";
        return path;
    }
    if (hasParentComponent(name)) {
        path.error = fio::kErrorAccessDenied;
        path.refusal = "a path out of the folder bin";
        return path;
    }
    const std::string bin = platform::resolvePath(writeRoot + "\\bin");
    if (drive) {
        // Served only where the drive mapping puts it under "bin".
        const std::string resolved = platform::resolvePath(name);
        const std::string inside = bin.back() == '/' ? bin : bin + "/";
        if (resolved.size() <= inside.size() || resolved.compare(0, inside.size(), inside) != 0) {
            path.error = fio::kErrorAccessDenied;
            path.refusal = "a drive path outside the folder bin";
            return path;
        }
        path.resolved = resolved;
        return path;
    }
    const std::optional<std::string> joined = platform::checkedJoin(bin, name);
    if (!joined) {
        path.error = fio::kErrorAccessDenied;
        path.refusal = "a path out of the folder bin";
        return path;
    }
    // "." and its like name the folder itself, not a file in it.
    if (std::filesystem::path(*joined).lexically_normal() / "" == std::filesystem::path(bin).lexically_normal() / "") {
        path.error = fio::kErrorAccessDenied;
        path.refusal = "the folder bin itself";
        return path;
    }
    path.resolved = *joined;
    return path;
}

// ---- The service ----------------------------------------------------------------

bool CFileIOService::start(int port2, int port1, FileIOSettings settings) {
    FileIOState& s = fileIOState();
    bool usb;
    std::string address;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.started) return true;
        s.running = true;
        s.started = true;
        s.usbMode = settings.usbMode;
        s.port1 = port1;
        s.port2 = port2;
        s.settings = std::move(settings);
        usb = s.usbMode;
        address = s.settings.bindAddress;
    }
    if (usb) {
        TraceText("FileIOService: USB Mode Started");
        return true;
    }
    TraceText(fioFormat("FileIOService: starting socket listening threads, Port %d Port2 %d Addr %s", port1, port2,
                        address.c_str()));
    ManagerStatics& statics = Statics();
    for (CServerSocket* listener : {&statics.fileIOListener1, &statics.fileIOListener2}) listener->Rearm();
    if (!statics.fileIOListenerThread.run([] { return t_fileIOListener(false); })) {
        say("Can not start socket listening thread\n");
        TraceText("FileIOService: Can not start socket listening thread");
        return false;
    }
    if (!statics.fileIOListenerThread2.run([] { return t_fileIOListener(true); })) {
        say("Can not start socket listening thread 2\n");
        TraceText("FileIOService: Can not start socket listening thread 2");
        return false;
    }
    return true;
}

bool CFileIOService::started() {
    FileIOState& s = fileIOState();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.started;
}

size_t CFileIOService::connectionCount() {
    FileIOState& s = fileIOState();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.connections.size();
}

void CFileIOService::shutdown() {
    FileIOState& s = fileIOState();
    bool usb;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.started) return;
        s.running = false;
        s.started = false;
        usb = s.usbMode;
    }
    if (!usb) {
        ManagerStatics& statics = Statics();
        const std::pair<CServerSocket*, CThread*> listeners[] = {
            {&statics.fileIOListener1, &statics.fileIOListenerThread},
            {&statics.fileIOListener2, &statics.fileIOListenerThread2},
        };
        for (const auto& [socket, thread] : listeners) {
            socket->Interrupt();
            if (thread->wait(kFileIOListenerWaitMs) != kThreadWaitEnded) {
                say("  WARNING: Timed out waiting for " + thread->name() + " to exit.\n");
                thread->wait(platform::kInfinite);  // an interrupted accept ends; nothing else blocks it
            }
        }
    }
    // No listener runs now: the connections are all there are. Each ends once
    // its socket is interrupted.
    std::list<std::unique_ptr<CFileIOService>> connections;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        connections.swap(s.connections);
    }
    for (const auto& c : connections) c->connection_->Interrupt();
    for (const auto& c : connections) c->thread_.wait(platform::kInfinite);
    connections.clear();
    std::lock_guard<std::mutex> guard(s.lock);
    s.settings = {};
}

uint32_t CFileIOService::t_fileIOListener(bool second) {
    ManagerStatics& statics = Statics();
    CServerSocket& listener = second ? statics.fileIOListener2 : statics.fileIOListener1;
    FileIOSettings settings = fileIOSettings();
    int port;
    {
        std::lock_guard<std::mutex> guard(fileIOState().lock);
        port = second ? fileIOState().port2 : fileIOState().port1;
    }
    std::atomic<bool>* running = second ? settings.listener2Running : settings.listener1Running;
    if (!listener.Open(port, settings.bindAddress.c_str())) {
        say("KVOstrel Manager can not open fileIO listening socket\n");
        TraceText(second ? "FileIOService: Socket 2 open failure" : "FileIOService: Socket open failure");
        return 0;
    }
    if (running) *running = true;
    while (fileIORunning()) {
        std::unique_ptr<CClientSocket> peer = listener.AwaitForConnection();
        if (!fileIORunning()) break;
        if (!peer) {
            TraceText(second ? "FileIOService: Socket 2 connect failure" : "FileIOService: Socket connect failure");
            platform::sleepMs(kHeaderPauseMs);
            continue;
        }
        if (settings.admit && !settings.admit(*peer, port)) {
            peer->Close();
            continue;
        }
        TraceEvent(second ? kTraceCreatingConnection2 : kTraceCreatingConnection);
        if (second) say("FileIO Service: Accepting connection from Ostrel scanner\n");
        FileIOState& s = fileIOState();
        std::lock_guard<std::mutex> guard(s.lock);
        // Connections that have ended are joined and freed here.
        for (auto it = s.connections.begin(); it != s.connections.end();) {
            if ((*it)->finished_) {
                (*it)->thread_.wait(platform::kInfinite);
                it = s.connections.erase(it);
            } else {
                ++it;
            }
        }
        auto connection = std::make_unique<CFileIOService>(std::move(peer), second, settings);
        CFileIOService* c = connection.get();
        if (c->thread_.run([c] { return c->t_fileIOComm(); })) s.connections.push_back(std::move(connection));
    }
    say(second ? "The File IO 2 socket listening thread exited\n" : "The File IO socket listening thread exited\n");
    listener.Close();
    if (running) *running = false;
    return 0;
}

// ---- One connection ---------------------------------------------------------------

CFileIOService::CFileIOService(std::unique_ptr<CClientSocket> connection, bool second, FileIOSettings settings)
    : connection_(std::move(connection)),
      second_(second),
      settings_(std::move(settings)),
      thread_(second ? "CFileIOService.fileIOThread2" : "CFileIOService.fileIOThread") {}

CFileIOService::~CFileIOService() = default;

uint32_t CFileIOService::t_fileIOComm() {
    while (running_) {
        if (second_) {
            platform::sleepMs(kHeaderPauseMs);
            GetCommandFromRQ2();
        } else {
            GetCommandFromRQ();
        }
    }
    connection_->Close();
    data_ = {};
    TraceEvent(second_ ? kTraceCommExiting2 : kTraceCommExiting, thread_.threadId());
    finished_ = true;
    return 0;
}

void CFileIOService::text(const std::string& line) const {
    // On P+4 the texts are echoed to the debugger as well.
    TraceText(line, NetTraceCatalogue::kFreeTextId, second_);
}

std::string CFileIOService::nameAsSent() const { return printableName(header_.name); }

void CFileIOService::GetCommandFromRQ() {
    const int got = connection_->Read(&header_, fio::kHeaderBytes);
    if (got == fio::kHeaderBytes) {
        bool lost = false;
        serve(&lost);
        if (lost) running_ = false;
        return;
    }
    running_ = false;
    if (got <= 0)
        TraceText(fioFormat("FileIOService: Socket %d closed or aborted by client %s", connection_->handle(),
                            connection_->peerAddress()));
    else
        TraceText(fioFormat("FileIOService: Socket %d closed by client %s in the middle of a header (%d bytes)",
                            connection_->handle(), connection_->peerAddress(), got));
}

void CFileIOService::GetCommandFromRQ2() {
    const auto started = platform::tickCount();
    int got = connection_->ReadFrom(&header_, connection_->peerAddress(), connection_->peerPort());
    if (got > 0 && got < fio::kHeaderBytes) {
        // The rest of a header that came in pieces, within the same wait.
        const uint32_t spent = platform::tickCount() - started;
        const uint32_t wait = spent < kReadFromWaitMs ? kReadFromWaitMs - spent : 0;
        const int rest = connection_->ReadWithin(reinterpret_cast<uint8_t*>(&header_) + got, fio::kHeaderBytes - got,
                                                 wait);
        got = rest < 0 ? rest : got + rest;
    }
    if (got == fio::kHeaderBytes) {
        bool lost = false;
        serve(&lost);
        if (lost) {
            running_ = false;
            text(fioFormat("FileIOService: Socket %d closed or aborted by client %s during Read/Write Request",
                           connection_->handle(), connection_->peerAddress()));
            text(fioFormat("FileIOService: Socket %d closed or aborted by client %s. Error=%d", connection_->handle(),
                           connection_->peerAddress(), static_cast<int>(connection_->lastError())));
        }
        return;
    }
    running_ = false;
    text(fioFormat("FileIOService: Socket %d closed or aborted by client %s. Error=%d", connection_->handle(),
                   connection_->peerAddress(), static_cast<int>(connection_->lastError())));
}

void CFileIOService::serve(bool* lost) {
    const int32_t opcode = header_.opcode;
    TraceEvent(second_ ? kTraceGotCommand2 : kTraceGotCommand, static_cast<uint32_t>(opcode));
    if (opcode == fio::kReadRequest || opcode == fio::kWriteRequest) {
        if (settings_.markActivity) settings_.markActivity();
        TraceEvent(opcode == fio::kReadRequest ? kTraceHandlingRead : kTraceHandlingWrite);
        const bool ok = opcode == fio::kReadRequest ? handleReadRequest() : handleWriteRequest();
        if (!ok) *lost = true;
    } else {
        text(fioFormat("FileIOService: From RQ IpAddress %s, Invalid Opcode %d for File IO service",
                       connection_->peerAddress(), static_cast<int>(opcode)));
    }
    TraceEvent(kTraceFinishedCommand, static_cast<uint32_t>(opcode));
}

bool CFileIOService::sendReply(const void* data, int size) {
    if (second_)
        return connection_->WriteTo(data, size, connection_->peerAddress(), connection_->peerPort()) == size;
    return connection_->Write(data, size) == size;
}

bool CFileIOService::handleError(bool write, int32_t code) {
    header_.opcode = write ? fio::kWriteReply : fio::kReadReply;
    header_.append = 0;
    header_.size = 0;
    header_.error = code;
    std::memset(header_.reserved, 0, sizeof header_.reserved);
    const bool sent = sendReply(&header_, fio::kHeaderBytes);
    if (!sent) {
        const char* name = write ? (second_ ? "handleWriteError2" : "handleWriteError")
                                 : (second_ ? "handleReadError2" : "handleReadError");
        text(fioFormat("%s: Socket error %d in %s: Failed to write file io header to socket (IpAddress = %s)", name,
                       static_cast<int>(connection_->lastError()), name, connection_->peerAddress()));
    }
    data_ = {};
    return sent || !second_;
}

bool CFileIOService::handleReadRequest() {
    const TransferPath path = composeTransferPath(settings_.writeRoot, header_.name);
    if (path.error) {
        text(fioFormat("FileIOService: From RQ IpAddress %s, refused the file name \"%s\": %s (error %d)",
                       connection_->peerAddress(), nameAsSent().c_str(), path.refusal.c_str(),
                       static_cast<int>(path.error)));
        return handleError(false, path.error);
    }
    text(second_ ? fioFormat("RQFILEIO: RQ IpAddress %s READ_REQUEST_2 : %s", connection_->peerAddress(),
                             path.composed.c_str())
                 : fioFormat("RQFILEIO: RQ IpAddress %s READ_REQUEST - The file to be opened for read is: %s",
                             connection_->peerAddress(), path.composed.c_str()));
    const FileResult result = readTransferFile(path.resolved, data_);
    if (result.step != FileResult::Ok) {
        switch (result.step) {
        case FileResult::Open:
            if (second_)
                text(result.error == fio::kErrorFileNotFound
                         ? std::string("handleReadRequest2: File Not Found")
                         : fioFormat("handleReadRequest2: Can not open file for reading, error=%d", result.error));
            else
                text(fioFormat("handleReadRequest: Can not open file for reading, file name: %s (err=%d)",
                               path.composed.c_str(), result.error));
            break;
        case FileResult::Size:
            text(second_ ? "handleReadRequest2: Can not get file size\n" : "handleReadRequest: Can not get file size");
            break;
        case FileResult::Memory:
            text(fioFormat(second_ ? "handleReadRequest2: Can not allocate memory of size: %d\n"
                                   : "handleReadRequest: Can not allocate memory of size: %d",
                           static_cast<int>(result.bytes)));
            break;
        default:
            text(fioFormat(second_ ? "handleReadRequest2: Can not read file from disk, GetLastError() return %d"
                                   : "handleReadRequest: Can not read file from disk, GetLastError() return %d",
                           result.error));
            break;
        }
        return handleError(false, result.error);
    }
    const int size = static_cast<int>(data_.size());
    text(fioFormat(second_ ? "RQFILEIO: RQ IpAddress %s READ_REQUEST_2 - The file size is %d"
                           : "RQFILEIO: RQ IpAddress %s READ_REQUEST - The file size is %d",
                   connection_->peerAddress(), size));
    header_.opcode = fio::kReadReply;
    header_.append = 0;
    header_.size = size;
    header_.error = 0;
    std::memset(header_.reserved, 0, sizeof header_.reserved);
    bool ok = true;
    if (!sendReply(&header_, fio::kHeaderBytes)) {
        text(second_ ? "handleReadRequest2: Failed to write file read response header to socket"
                     : "handleReadRequest: Failed to write file read response header to socket");
        ok = false;
    }
    if ((ok || !second_) && size > 0 && !sendReply(data_.data(), size)) {
        text(fioFormat(second_ ? "handleReadRequest2: Failed to write file read response data to socket (IpAddress = %s)"
                               : "handleReadRequest: Failed to write file read response data to socket (IpAddress = %s)",
                       connection_->peerAddress()));
        ok = false;
    }
    data_ = {};
    return ok || !second_;
}

bool CFileIOService::handleWriteRequest() {
    const int32_t size = header_.size;
    const char* self = second_ ? "handleWriteRequest2" : "handleWriteRequest";
    // The announced data cannot be told apart from the next header: a size
    // that is not served ends the connection after its reply.
    if (size < 0 || size > fio::kMaxTransferBytes) {
        text(fioFormat("%s: Refused a file size of %d from RQ IpAddress %s", self, static_cast<int>(size),
                       connection_->peerAddress()));
        handleError(true, fio::kErrorInvalidParameter);
        return false;
    }
    try {
        data_.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        text(fioFormat("%s: Can not allocate memory size of %d", self, static_cast<int>(size)));
        handleError(true, fio::kErrorNotEnoughMemory);
        return false;
    }
    if (second_) text(fioFormat("Reading File %s from RQ.  File Size is %d", nameAsSent().c_str(), static_cast<int>(size)));
    const int got = size > 0 ? connection_->Read(data_.data(), size) : 0;
    if (got != size) {
        if (second_) {
            text(fioFormat("handleWriteRequest2: socket read error. Expected file size of %d, got %d",
                           static_cast<int>(size), got));
        } else {
            text("handleWriteRequest: socket read error");
        }
        handleError(true, static_cast<int32_t>(connection_->lastError()));
        return false;
    }
    // The data is in: a refused name gets its reply and the connection goes on.
    const TransferPath path = composeTransferPath(settings_.writeRoot, header_.name);
    if (path.error) {
        text(fioFormat("FileIOService: From RQ IpAddress %s, refused the file name \"%s\": %s (error %d)",
                       connection_->peerAddress(), nameAsSent().c_str(), path.refusal.c_str(),
                       static_cast<int>(path.error)));
        return handleError(true, path.error);
    }
    const bool append = header_.append != 0;
    text(second_ ? fioFormat("RQFILEIO: RQ IpAddress %s WRITE_REQUEST_2 (Append:%s): %s", connection_->peerAddress(),
                             append ? "yes" : "no", path.composed.c_str())
                 : fioFormat("RQFILEIO: RQ IpAddress %s WRITE_REQUEST - The file to be written is: %s",
                             connection_->peerAddress(), path.composed.c_str()));
    const FileResult result = writeTransferFile(path.resolved, data_, append);
    if (result.step != FileResult::Ok) {
        text(fioFormat(result.step == FileResult::Open ? "%s: Can not open file, GetLastError() return %d"
                                                       : "%s: Can not write file to disk, GetLastError() return %d",
                       self, result.error));
        return handleError(true, result.error);
    }
    text(fioFormat(second_ ? "RQFILEIO: RQ IpAddress %s WRITE_REQUEST_2 - File size: %d"
                           : "RQFILEIO: RQ IpAddress %s WRITE_REQUEST - The written file size is %d",
                   connection_->peerAddress(), static_cast<int>(size)));
    header_.opcode = fio::kWriteReply;
    header_.append = 0;
    header_.size = 0;
    header_.error = 0;
    std::memset(header_.reserved, 0, sizeof header_.reserved);
    data_ = {};
    if (!sendReply(&header_, fio::kHeaderBytes)) {
        text(fioFormat("%s: Failed to write file write response header to socket (IpAddress = %s)", self,
                       connection_->peerAddress()));
        return !second_;
    }
    return true;
}

}  // namespace kvomgr
