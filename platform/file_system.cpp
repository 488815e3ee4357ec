#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "platform/paths.h"

namespace platform {

uint32_t systemErrorFromErrno(int error) {
    switch (error) {
        case 0: return 0;
        case ENOENT: return kErrorFileNotFound;
        case ENOTDIR: return kErrorPathNotFound;
        case EACCES:
        case EPERM:
        case EROFS: return kErrorAccessDenied;
        case EEXIST: return kErrorAlreadyExists;
        case ENOSPC:
        case EDQUOT: return kErrorDiskFull;
        case EBADF: return kErrorInvalidHandle;
        default: return 1000u + static_cast<uint32_t>(error);
    }
}

namespace {

class PosixFileSystem final : public FileSystem {
public:
    uint32_t open(std::string_view path, const OpenOptions& options, FileHandle& handle) override {
        handle = kNoFile;
        int flags = O_CLOEXEC;
        flags |= options.read && options.write ? O_RDWR : options.write ? O_WRONLY : O_RDONLY;
        switch (options.mode) {
            case OpenMode::OpenAlways: flags |= O_CREAT; break;
            case OpenMode::CreateAlways: flags |= O_CREAT | O_TRUNC; break;
            case OpenMode::CreateNew: flags |= O_CREAT | O_EXCL; break;
            case OpenMode::OpenExisting: break;
        }
        if (options.writeThrough) flags |= O_DSYNC;
        const std::string resolved = resolvePath(path);
        const int fd = ::open(resolved.c_str(), flags, 0644);
        if (fd < 0) {
            if (errno == EEXIST) return kErrorFileExists;
            return systemErrorFromErrno(errno);
        }
        handle = fd;
        return 0;
    }

    uint32_t close(FileHandle handle) override {
        if (handle < 0) return kErrorInvalidHandle;
        return ::close(static_cast<int>(handle)) == 0 ? 0 : systemErrorFromErrno(errno);
    }

    uint32_t writeAt(FileHandle handle, uint64_t position, const void* data, size_t length,
                     size_t& written) override {
        written = 0;
        const auto* bytes = static_cast<const uint8_t*>(data);
        while (written < length) {
            const ssize_t n = ::pwrite(static_cast<int>(handle), bytes + written, length - written,
                                       static_cast<off_t>(position + written));
            if (n < 0) {
                if (errno == EINTR) continue;
                return systemErrorFromErrno(errno);
            }
            if (n == 0) return kErrorDiskFull;
            written += static_cast<size_t>(n);
        }
        return 0;
    }

    uint32_t readAt(FileHandle handle, uint64_t position, void* data, size_t length, size_t& read) override {
        read = 0;
        auto* bytes = static_cast<uint8_t*>(data);
        while (read < length) {
            const ssize_t n =
                ::pread(static_cast<int>(handle), bytes + read, length - read, static_cast<off_t>(position + read));
            if (n < 0) {
                if (errno == EINTR) continue;
                return systemErrorFromErrno(errno);
            }
            if (n == 0) break;
            read += static_cast<size_t>(n);
        }
        return 0;
    }

    uint32_t size(FileHandle handle, uint64_t& bytes) override {
        struct stat st {};
        if (::fstat(static_cast<int>(handle), &st) != 0) return systemErrorFromErrno(errno);
        bytes = static_cast<uint64_t>(st.st_size);
        return 0;
    }

    uint32_t truncate(FileHandle handle, uint64_t bytes) override {
        if (::ftruncate(static_cast<int>(handle), static_cast<off_t>(bytes)) != 0) return systemErrorFromErrno(errno);
        return 0;
    }

    bool exists(std::string_view path) override {
        struct stat st {};
        return ::stat(resolvePath(path).c_str(), &st) == 0;
    }

    uint32_t createDirectory(std::string_view path) override {
        const std::string resolved = resolvePath(path);
        if (::mkdir(resolved.c_str(), 0755) == 0) return 0;
        return systemErrorFromErrno(errno);
    }

    uint32_t remove(std::string_view path) override {
        return ::unlink(resolvePath(path).c_str()) == 0 ? 0 : systemErrorFromErrno(errno);
    }

    uint32_t copy(std::string_view from, std::string_view to) override {
        std::error_code error;
        std::filesystem::copy_file(resolvePath(from), resolvePath(to),
                                   std::filesystem::copy_options::overwrite_existing, error);
        return error ? systemErrorFromErrno(error.value()) : 0;
    }

    std::vector<std::string> list(std::string_view folder) override {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(resolvePath(folder), error)) {
            std::error_code typeError;
            if (entry.is_regular_file(typeError)) names.push_back(entry.path().filename().string());
        }
        return names;
    }

    std::optional<uint64_t> freeSpace(std::string_view path) override {
        std::string resolved = resolvePath(path);
        // The nearest folder that exists decides the volume.
        std::filesystem::path probe(resolved.empty() ? "." : resolved);
        std::error_code error;
        while (!std::filesystem::exists(probe, error) && probe.has_parent_path() && probe != probe.parent_path())
            probe = probe.parent_path();
        struct statvfs vfs {};
        if (::statvfs(probe.c_str(), &vfs) != 0) return std::nullopt;
        return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    }
};

PosixFileSystem& posix() {
    static PosixFileSystem instance;
    return instance;
}

std::atomic<FileSystem*> installed{nullptr};

}  // namespace

FileSystem& realFileSystem() { return posix(); }

FileSystem& fileSystem() {
    FileSystem* current = installed.load(std::memory_order_acquire);
    return current ? *current : posix();
}

void setFileSystem(FileSystem* replacement) { installed.store(replacement, std::memory_order_release); }

}  // namespace platform
