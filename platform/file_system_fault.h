// A file system for tests that wraps another (the real one by default) and
// injects faults: running out of space after a budget of written bytes (the
// write that crosses it lands in part and fails with 112, as ENOSPC does),
// failing chosen operations with a chosen error, delaying operations, a fixed
// free-space figure, and a hook called before each write (which may block, to
// hold a process inside a write until it is killed).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file_system.h"

namespace platform {

enum class FileOperation : uint8_t { Open, Close, Write, Read, Size, CreateDirectory, Remove, Copy };

class FaultInjectingFileSystem final : public FileSystem {
public:
    explicit FaultInjectingFileSystem(FileSystem& inner = realFileSystem()) : inner_(inner) {}

    // Writes fail with 112 once this many more bytes have been written.
    void setWriteBudget(std::optional<uint64_t> bytes);
    // The next count operations of the kind fail with error (after skip
    // successful ones); a path part, when given, limits it to paths holding it.
    void failOperation(FileOperation operation, uint32_t error, int count = 1, int skip = 0,
                       std::string pathPart = {});
    void setDelayMs(FileOperation operation, uint32_t milliseconds);
    void setFreeSpace(std::optional<uint64_t> bytes);
    // Called with the file's path and the length before every write.
    void setWriteHook(std::function<void(const std::string& path, size_t length)> hook);
    uint64_t bytesWritten() const;
    int operationCount(FileOperation operation) const;

    uint32_t open(std::string_view path, const OpenOptions& options, FileHandle& handle) override;
    uint32_t close(FileHandle handle) override;
    uint32_t writeAt(FileHandle handle, uint64_t position, const void* data, size_t length,
                     size_t& written) override;
    uint32_t readAt(FileHandle handle, uint64_t position, void* data, size_t length, size_t& read) override;
    uint32_t size(FileHandle handle, uint64_t& bytes) override;
    uint32_t truncate(FileHandle handle, uint64_t bytes) override;
    bool exists(std::string_view path) override;
    uint32_t createDirectory(std::string_view path) override;
    uint32_t remove(std::string_view path) override;
    uint32_t copy(std::string_view from, std::string_view to) override;
    std::vector<std::string> list(std::string_view folder) override;
    std::optional<uint64_t> freeSpace(std::string_view path) override;

private:
    struct Fault {
        uint32_t error = 0;
        int count = 0;
        int skip = 0;
        std::string pathPart;
    };
    // The injected error for this operation on path, or 0; counts and delays it.
    uint32_t enter(FileOperation operation, std::string_view path);
    std::string pathOf(FileHandle handle) const;

    FileSystem& inner_;
    mutable std::mutex lock_;
    std::optional<uint64_t> budget_;
    std::optional<uint64_t> freeSpace_;
    uint64_t written_ = 0;
    std::map<FileOperation, Fault> faults_;
    std::map<FileOperation, uint32_t> delays_;
    std::map<FileOperation, int> counts_;
    std::map<FileHandle, std::string> paths_;
    std::function<void(const std::string&, size_t)> writeHook_;
};

}  // namespace platform
